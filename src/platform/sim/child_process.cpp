/*
 * Starts a child program with its standard input and output joined to pipes, and hands back an
 * object that owns the process id and the parent's two pipe ends. Bytes given to write reach the
 * child's input, read collects its output, and wait or exited reaps it. Input, output and process
 * state are guarded separately, so a blocked write doesn't hold up read or terminate.
 */
#include "platform/sim/child_process.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::sim {
namespace {

class PosixChild final : public os::ChildProcess {
 public:
  PosixChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  // Kills before waiting so that the wait, limited to 2 seconds, normally finds the child ready to
  // reap.
  ~PosixChild() override {
    terminate();
    wait(2.0);
    close_input();
    close_output();
  }

  bool write(const QByteArray& bytes) override {
    std::lock_guard guard(in_mutex_);
    if (in_ < 0) return false;
    const char* at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(in_, at, static_cast<size_t>(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // A pipe may take only part of the data: if 4096 of 10000 bytes go through, the loop carries
      // on with the other 5904.
      at += n;
      left -= n;
    }
    return true;
  }

  // Returns as soon as some bytes arrive, so 10 ready bytes give 10 even when max_bytes is 4096.
  // An empty result means end of output, an error or a closed pipe.
  QByteArray read(qsizetype max_bytes) override {
    // Polls with a short time-out so close_output from another thread ends the wait.
    while (true) {
      const int fd = out_.load();
      if (fd < 0) return {};
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready < 0 && errno != EINTR) return {};
      if (ready <= 0) continue;
      QByteArray buffer(max_bytes, Qt::Uninitialized);
      const ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(max_bytes));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      buffer.truncate(n);
      return buffer;
    }
  }

  void terminate() override {
    std::lock_guard guard(wait_mutex_);
    // Once reaped, the pid may belong to another process, so no signal is sent.
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  bool wait(double seconds) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      {
        std::lock_guard guard(wait_mutex_);
        if (reaped_) return true;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // ECHILD means there is no such child left to collect, which counts as exited.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
          reaped_ = true;
          return true;
        }
      }
      // Tested after the waitpid call, so wait(0) still checks once without sleeping.
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool exited() override { return wait(0); }

  void close_input() override {
    std::lock_guard guard(in_mutex_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  void close_output() override {
    // The exchange lets just one caller obtain the descriptor, so repeated calls close it once.
    const int fd = out_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  pid_t pid_;
  std::mutex in_mutex_;
  int in_;
  std::atomic<int> out_;
  std::mutex wait_mutex_;
  bool reaped_ = false;
};

}  // namespace

ChildProcessesSim::ChildProcessesSim() {
  // A write to a child that has exited must fail, not end this program.
  std::signal(SIGPIPE, SIG_IGN);
}

std::unique_ptr<os::ChildProcess> ChildProcessesSim::start(const QString& program, const QStringList& arguments) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the child from inheriting the spare pipe ends; the dup2 copies on its
  // standard streams lack the flag and stay open.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw os::ChildProcessError("pipe");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw os::ChildProcessError("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const QByteArray path = QFile::encodeName(program);
  std::vector<QByteArray> args{path};
  for (const QString& a : arguments) args.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  // These pointers refer into args, which must stay unchanged until the spawn returns.
  for (QByteArray& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the program is never looked up on the search path.
  const int rc = ::posix_spawn(&pid, path.constData(), &actions, nullptr, argv.data(), environ);
  // With the parent's copy of out_pipe[1] closed, read can see end of file once the child's side
  // is closed.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw os::ChildProcessError("spawn");
  }
  return std::make_unique<PosixChild>(pid, in_pipe[1], out_pipe[0]);
}

}  // namespace vesk::sim
