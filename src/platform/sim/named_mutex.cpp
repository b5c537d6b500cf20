#include "platform/sim/named_mutex.h"

#include "platform/os/registry.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vesk::sim {
namespace {

// A file name for any mutex name: letters, digits, "." and "-" as they are, the rest as %XX.
QString encoded(const QString& name) {
  return QString::fromLatin1(name.toUtf8().toPercentEncoding());
}

int open_file(const QString& path) {
  return ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

class MutexHandle : public os::NamedMutex {
 public:
  MutexHandle(int exists_fd, int owner_fd, bool already_existed)
      : exists_fd_(exists_fd), owner_fd_(owner_fd), already_existed_(already_existed) {}
  ~MutexHandle() override {
    if (owner_fd_ >= 0) ::close(owner_fd_);
    ::close(exists_fd_);
  }
  MutexHandle(const MutexHandle&) = delete;
  MutexHandle& operator=(const MutexHandle&) = delete;

  bool already_existed() const override { return already_existed_; }
  bool owned() const override { return owner_fd_ >= 0; }

 private:
  int exists_fd_;
  int owner_fd_;
  bool already_existed_;
};

}  // namespace

NamedMutexSim::NamedMutexSim(const QString& folder) : folder_(folder) {}

QString NamedMutexSim::lock_file(const QString& name) const {
  return QDir(folder_).filePath(encoded(name) + ".lock");
}

std::unique_ptr<os::NamedMutex> NamedMutexSim::create(const QString& name, bool initially_owned, long* error) {
  if (error != nullptr) *error = os::win_error::SUCCESS;
  QDir().mkpath(folder_);
  const int fd = open_file(lock_file(name));
  if (fd < 0) {
    if (error != nullptr) *error = os::win_error::ACCESS_DENIED;
    return nullptr;
  }
  // Nobody else holds a handle when an exclusive lock can be had at once.
  bool already_existed = true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) already_existed = false;
  int status;
  do {
    status = ::flock(fd, LOCK_SH);
  } while (status != 0 && errno == EINTR);
  if (status != 0) {
    ::close(fd);
    if (error != nullptr) *error = os::win_error::ACCESS_DENIED;
    return nullptr;
  }
  int owner_fd = -1;
  if (initially_owned) {
    owner_fd = open_file(QDir(folder_).filePath(encoded(name) + ".owner"));
    if (owner_fd >= 0 && ::flock(owner_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(owner_fd);
      owner_fd = -1;
    }
  }
  return std::make_unique<MutexHandle>(fd, owner_fd, already_existed);
}

bool NamedMutexSim::exists(const QString& name) {
  const int fd = ::open(QFile::encodeName(lock_file(name)).constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // closing drops the probe's lock
  return !free;
}

}  // namespace vesk::sim
