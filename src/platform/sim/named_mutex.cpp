#include "platform/sim/named_mutex.h"

#include "platform/os/registry.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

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

// The owner file holds the owner's process id while it is owned: a holder that ended without
// releasing leaves it behind (its flock went with it), which the next owner reads as abandoned.
bool take_owner_lock(int fd, bool* abandoned) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  char mark[32] = {};
  *abandoned = ::pread(fd, mark, sizeof mark - 1, 0) > 0;
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return true;
}

class MutexHandle : public os::NamedMutex {
 public:
  MutexHandle(int exists_fd, QString owner_path, int owner_fd, bool already_existed)
      : exists_fd_(exists_fd), owner_path_(std::move(owner_path)), owner_fd_(owner_fd),
        already_existed_(already_existed) {}
  ~MutexHandle() override {
    // Closing while owning leaves the owner mark: the mutex is abandoned, as when its thread ends.
    if (owner_fd_ >= 0) ::close(owner_fd_);
    ::close(exists_fd_);
  }
  MutexHandle(const MutexHandle&) = delete;
  MutexHandle& operator=(const MutexHandle&) = delete;

  bool already_existed() const override { return already_existed_; }
  bool owned() const override { return owner_fd_ >= 0; }

  long wait(int milliseconds) override {
    if (owner_fd_ >= 0) return os::wait_result::OBJECT_0;
    const int fd = open_file(owner_path_);
    if (fd < 0) return os::wait_result::FAILED;
    // flock has no time-out: try at once, then every 5 ms until the time is up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (true) {
      bool abandoned = false;
      if (take_owner_lock(fd, &abandoned)) {
        owner_fd_ = fd;
        return abandoned ? os::wait_result::ABANDONED : os::wait_result::OBJECT_0;
      }
      if (errno != EWOULDBLOCK && errno != EINTR && errno != 0) {
        ::close(fd);
        return os::wait_result::FAILED;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    return os::wait_result::TIMEOUT;
  }

  bool release() override {
    if (owner_fd_ < 0) return false;
    if (::ftruncate(owner_fd_, 0) != 0) {}  // an owner mark left behind only reads as abandoned
    ::flock(owner_fd_, LOCK_UN);
    ::close(owner_fd_);
    owner_fd_ = -1;
    return true;
  }

 private:
  int exists_fd_;
  QString owner_path_;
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
  // With no folder the lock files would land in whatever the working folder is.
  if (folder_.isEmpty()) {
    if (error != nullptr) *error = os::win_error::ACCESS_DENIED;
    return nullptr;
  }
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
  const QString owner_path = QDir(folder_).filePath(encoded(name) + ".owner");
  int owner_fd = -1;
  if (initially_owned) {
    owner_fd = open_file(owner_path);
    bool abandoned = false;
    if (owner_fd >= 0 && !take_owner_lock(owner_fd, &abandoned)) {
      ::close(owner_fd);
      owner_fd = -1;
    }
  }
  return std::make_unique<MutexHandle>(fd, owner_path, owner_fd, already_existed);
}

bool NamedMutexSim::exists(const QString& name) {
  if (folder_.isEmpty()) return false;
  const int fd = ::open(QFile::encodeName(lock_file(name)).constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // closing drops the probe's lock
  return !free;
}

}  // namespace vesk::sim
