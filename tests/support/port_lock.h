#pragma once
// Tests that bind the sign-in listener's fixed loopback ports (48731–48733) take this lock first, so
// test processes running side by side, in this suite or another checkout's, never race for them.

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vesk::test {

class LoopbackPortsLock {
 public:
  LoopbackPortsLock() {
    const std::string path = (std::filesystem::temp_directory_path() / "vesk-test-loopback-ports.lock").string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~LoopbackPortsLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  LoopbackPortsLock(const LoopbackPortsLock&) = delete;
  LoopbackPortsLock& operator=(const LoopbackPortsLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace vesk::test
