#include "platform/sim/named_pipe.h"

#include "platform/os/installed.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk::sim {
namespace {

const QString PIPE_NAME_PREFIX = QStringLiteral("\\\\.\\pipe\\");
// Room for one whole message and the socket's own bookkeeping.
constexpr int SOCKET_BUFFER = 4 * static_cast<int>(os::PIPE_MESSAGE_LIMIT);

// Opens the folder, making it with mode 0700 when missing. It must be a real directory (no symbolic
// link) of this user with no access for anyone else; the check is made on the open folder itself, so
// the socket is made in exactly the folder that was checked. -1 otherwise.
int open_private_folder(const QString& folder) {
  const QByteArray path = QFile::encodeName(folder);
  if (path.isEmpty()) return -1;
  struct stat info {};
  if (::lstat(path.constData(), &info) != 0) {
    if (errno != ENOENT) return -1;
    QDir().mkpath(QFileInfo(folder).absolutePath());
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return -1;
  }
  const int fd = ::open(path.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The socket's address: its whole path when that fits the 108 bytes of a socket address, else the
// same file reached through the open folder (/proc/self/fd/<folder>/<file>), which is short
// whatever the folder's own length.
bool fill_address(const QString& path, int folder_fd, const QByteArray& file_name, sockaddr_un* address) {
  QByteArray bytes = QFile::encodeName(path);
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (bytes.isEmpty() || static_cast<std::size_t>(bytes.size()) >= sizeof address->sun_path) {
    bytes = "/proc/self/fd/" + QByteArray::number(folder_fd) + "/" + file_name;
  }
  if (static_cast<std::size_t>(bytes.size()) >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
  return true;
}

// The peer of a connected socket runs as this user.
bool same_user_peer(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

void size_buffers(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
}

class SocketConnection final : public os::PipeConnection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override { ::close(fd_); }
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  bool send(const QByteArray& message) override {
    if (closed_.load() || message.isEmpty() || message.size() > os::PIPE_MESSAGE_LIMIT) return false;
    while (true) {
      const ssize_t sent = ::send(fd_, message.constData(), static_cast<std::size_t>(message.size()), MSG_NOSIGNAL);
      if (sent == message.size()) return true;
      if (sent < 0 && errno == EINTR) continue;
      return false;
    }
  }

  bool wait(int milliseconds) override {
    if (closed_.load()) return true;
    pollfd p{fd_, POLLIN, 0};
    while (true) {
      const int ready = ::poll(&p, 1, milliseconds);
      if (ready < 0 && errno == EINTR) continue;
      return ready != 0;  // data, the end, or an error: receive answers at once
    }
  }

  std::optional<QByteArray> receive(qsizetype max_bytes) override {
    if (closed_.load() || max_bytes <= 0) return std::nullopt;
    QByteArray buffer(max_bytes, Qt::Uninitialized);
    while (true) {
      const ssize_t n = ::recv(fd_, buffer.data(), static_cast<std::size_t>(max_bytes), 0);
      if (n < 0 && errno == EINTR) continue;
      // A message longer than asked for is cut (the rest is dropped, as the socket keeps boundaries).
      if (n <= 0 || closed_.load()) return std::nullopt;
      buffer.truncate(n);
      return buffer;
    }
  }

  void close() override {
    // Shutting down wakes a poll or recv on another thread; the descriptor closes with this object,
    // so no other thread ever uses a reused descriptor number.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

class SocketListener final : public os::PipeListener {
 public:
  SocketListener(int fd, int wake, int folder_fd, QByteArray file_name, dev_t device, ino_t inode)
      : fd_(fd), wake_(wake), folder_fd_(folder_fd), file_name_(std::move(file_name)), device_(device),
        inode_(inode) {}
  ~SocketListener() override {
    shutdown();
    ::close(fd_);
    ::close(wake_);
    ::close(folder_fd_);
  }
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  std::unique_ptr<os::PipeConnection> accept() override {
    while (!stopped_.load()) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(p, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || stopped_.load() || (p[1].revents & POLLIN) != 0) return nullptr;
      if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return nullptr;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return nullptr;
      }
      if (!same_user_peer(client)) {  // another user's client never gets a word
        ::close(client);
        continue;
      }
      size_buffers(client);
      return std::make_unique<SocketConnection>(client);
    }
    return nullptr;
  }

  void shutdown() override {
    std::lock_guard guard(mutex_);
    if (stopped_.exchange(true)) return;
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {}  // the flag alone stops the next wait
    // Remove the socket file only while it is still the one this listener bound, in the folder it
    // was bound in.
    struct stat info {};
    if (::fstatat(folder_fd_, file_name_.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == device_ && info.st_ino == inode_) {
      ::unlinkat(folder_fd_, file_name_.constData(), 0);
    }
  }

 private:
  int fd_;
  int wake_;
  int folder_fd_;
  QByteArray file_name_;
  dev_t device_;
  ino_t inode_;
  std::mutex mutex_;
  std::atomic<bool> stopped_{false};
};

void set_error(long* error, long code) {
  if (error != nullptr) *error = code;
}

}  // namespace

NamedPipesSim::NamedPipesSim(QString folder) : folder_(folder.isEmpty() ? default_folder() : std::move(folder)) {}

QString NamedPipesSim::default_folder() {
  const QString configured = qEnvironmentVariable("VESK_SIM_PIPE_DIR");
  if (!configured.isEmpty()) return configured;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return QDir(runtime).filePath(QStringLiteral("vesk-pipes"));
  return QStringLiteral("/tmp/vesk-pipes-%1").arg(::geteuid());
}

QString NamedPipesSim::socket_path(const QString& name) const {
  if (!name.startsWith(PIPE_NAME_PREFIX)) return {};
  const QString rest = name.mid(PIPE_NAME_PREFIX.size());
  if (rest.isEmpty()) return {};
  const QString plain = QString::fromLatin1(rest.toUtf8().toPercentEncoding());
  const QString path = QDir(folder_).filePath(plain);
  if (QFile::encodeName(path).size() < static_cast<qsizetype>(sizeof(sockaddr_un::sun_path))) return path;
  // Too long for a socket address: the name's digest stands in for it.
  const QByteArray digest = QCryptographicHash::hash(rest.toUtf8(), QCryptographicHash::Sha256).toHex();
  return QDir(folder_).filePath(QString::fromLatin1(digest.left(40)));
}

int NamedPipesSim::open_socket(const QString& name, sockaddr_un* address, int* folder_fd, QByteArray* file_name,
                               long* error) const {
  set_error(error, os::pipe_error::SUCCESS);
  *folder_fd = -1;
  const QString path = socket_path(name);
  if (path.isEmpty()) {
    set_error(error, os::pipe_error::BAD_PATHNAME);
    return -1;
  }
  *file_name = QFile::encodeName(QFileInfo(path).fileName());
  const int folder = open_private_folder(folder_);
  if (folder < 0) {
    set_error(error, os::pipe_error::ACCESS_DENIED);
    return -1;
  }
  if (!fill_address(path, folder, *file_name, address)) {
    ::close(folder);
    set_error(error, os::pipe_error::BAD_PATHNAME);
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::close(folder);
    set_error(error, os::pipe_error::ACCESS_DENIED);
    return -1;
  }
  size_buffers(fd);
  *folder_fd = folder;
  return fd;
}

std::unique_ptr<os::PipeListener> NamedPipesSim::listen(const QString& name, long* error) {
  sockaddr_un address{};
  int folder = -1;
  QByteArray file_name;
  const int fd = open_socket(name, &address, &folder, &file_name, error);
  if (fd < 0) return nullptr;
  // bind never replaces an existing file: a name in use stays with its owner.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const bool busy = errno == EADDRINUSE;
    ::close(fd);
    ::close(folder);
    set_error(error, busy ? os::pipe_error::PIPE_BUSY : os::pipe_error::ACCESS_DENIED);
    return nullptr;
  }
  struct stat info {};
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (::fstatat(folder, file_name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || ::listen(fd, 4) != 0 || wake < 0) {
    if (wake >= 0) ::close(wake);
    ::unlinkat(folder, file_name.constData(), 0);  // just bound by us
    ::close(fd);
    ::close(folder);
    set_error(error, os::pipe_error::ACCESS_DENIED);
    return nullptr;
  }
  return std::make_unique<SocketListener>(fd, wake, folder, std::move(file_name), info.st_dev, info.st_ino);
}

std::unique_ptr<os::PipeConnection> NamedPipesSim::connect(const QString& name, long* error) {
  sockaddr_un address{};
  int folder = -1;
  QByteArray file_name;
  const int fd = open_socket(name, &address, &folder, &file_name, error);
  if (fd < 0) return nullptr;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  const int connect_errno = errno;
  ::close(folder);  // the address is resolved once connected
  if (rc != 0) {
    const bool missing = connect_errno == ENOENT || connect_errno == ECONNREFUSED;
    ::close(fd);
    set_error(error, missing ? os::pipe_error::FILE_NOT_FOUND : os::pipe_error::ACCESS_DENIED);
    return nullptr;
  }
  // The listening end must be this user's too.
  if (!same_user_peer(fd)) {
    ::close(fd);
    set_error(error, os::pipe_error::ACCESS_DENIED);
    return nullptr;
  }
  return std::make_unique<SocketConnection>(fd);
}

std::shared_ptr<NamedPipesSim> install_named_pipes(const QString& folder) {
  auto pipes = std::make_shared<NamedPipesSim>(folder);
  os::install<os::NamedPipes>(pipes);
  return pipes;
}

}  // namespace vesk::sim
