#pragma once
// Hidden programs on this machine: posix_spawn (never the search path), standard input from and
// every output to /dev/null, SIGKILL when the time is up. The system's PowerShell path has no
// program here, so it maps to a stand-in program (with leading arguments of its own) that tests
// and start-up configure; without one, running it fails to start.

#include "platform/os/hidden_process.h"

#include <QString>
#include <QStringList>

#include <mutex>

namespace vesk::sim {

// The path powershell() answers, as on the system.
inline const QString SYSTEM_POWERSHELL =
    QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");

class HiddenProcessesSim final : public os::HiddenProcesses {
 public:
  QString powershell() const override { return SYSTEM_POWERSHELL; }
  os::HiddenRun run(const QString& program, const QStringList& arguments, double timeout_seconds) override;

  // Runs `program` with `leading` arguments before the caller's whenever PowerShell is asked for.
  void set_powershell_stand_in(const QString& program, const QStringList& leading = {});

 private:
  std::mutex mutex_;
  QString stand_in_;
  QStringList leading_;
};

// Installs a fresh runner and returns it.
std::shared_ptr<HiddenProcessesSim> install_hidden_processes();

}  // namespace vesk::sim
