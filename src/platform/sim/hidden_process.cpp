#include "platform/sim/hidden_process.h"

#include "platform/os/installed.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::sim {
namespace {

// A killed program is waited for this long at most before it is left to the system.
constexpr auto KILL_WAIT = std::chrono::seconds(2);

// Reaps `pid` if it has ended; true with its status then. A child that can no longer be waited for
// (someone else reaped it) has ended with no status: `lost` tells so.
bool reaped(pid_t pid, int* status, bool* lost) {
  while (true) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *lost = true;
      return true;
    }
    return false;
  }
}

}  // namespace

void HiddenProcessesSim::set_powershell_stand_in(const QString& program, const QStringList& leading) {
  std::lock_guard guard(mutex_);
  stand_in_ = program;
  leading_ = leading;
}

os::HiddenRun HiddenProcessesSim::run(const QString& program, const QStringList& arguments, double timeout_seconds) {
  os::HiddenRun result;
  QString path = program;
  QStringList argv_rest = arguments;
  if (program.compare(SYSTEM_POWERSHELL, Qt::CaseInsensitive) == 0) {
    std::lock_guard guard(mutex_);
    if (stand_in_.isEmpty()) return result;  // no PowerShell on this machine
    path = stand_in_;
    argv_rest = leading_ + arguments;
  }
  // Only a full path runs: nothing is looked up on the search path.
  if (!path.startsWith(u'/')) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const QByteArray file = QFile::encodeName(path);
  std::vector<QByteArray> args{file};
  for (const QString& a : argv_rest) args.push_back(a.toUtf8());
  std::vector<char*> argv;
  for (QByteArray& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, file.constData(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;

  int status = 0;
  bool lost = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, timeout_seconds));
  while (!reaped(pid, &status, &lost)) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      const auto kill_until = std::chrono::steady_clock::now() + KILL_WAIT;
      while (!reaped(pid, &status, &lost) && std::chrono::steady_clock::now() < kill_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      result.outcome = os::HiddenRun::Outcome::TimedOut;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (lost) return result;  // no exit code to tell: never taken for success
  if (WIFEXITED(status)) {
    // A program whose image could not be run at all exits 127 from the spawned child.
    result.outcome = os::HiddenRun::Outcome::Exited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.outcome = os::HiddenRun::Outcome::Exited;
    result.exit_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return result;
}

std::shared_ptr<HiddenProcessesSim> install_hidden_processes() {
  auto runner = std::make_shared<HiddenProcessesSim>();
  os::install<os::HiddenProcesses>(runner);
  return runner;
}

}  // namespace vesk::sim
