#pragma once
// Programs run to completion without a window: started by their full path with an argument list
// (never through a shell or the search path), no console, standard input empty and every output
// discarded, ended when they outlive their time.

#include "platform/os/installed.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace vesk::os {

struct HiddenRun {
  enum class Outcome {
    Exited,         // ran to its end; `exit_code` holds its code
    TimedOut,       // outlived its time and was ended
    FailedToStart,  // could not be started at all
  };
  Outcome outcome = Outcome::FailedToStart;
  int exit_code = -1;

  bool succeeded() const { return outcome == Outcome::Exited && exit_code == 0; }
};

class HiddenProcesses {
 public:
  virtual ~HiddenProcesses() = default;
  // The full path of the system's own PowerShell (in the system folder, never found by search path).
  virtual QString powershell() const = 0;
  // Runs `program` with `arguments` and waits up to `timeout_seconds` for it to end; a program still
  // running then is killed (and waited for, briefly). Blocks the calling thread.
  virtual HiddenRun run(const QString& program, const QStringList& arguments, double timeout_seconds) = 0;
};

// The installed runner, or null when none is installed.
inline std::shared_ptr<HiddenProcesses> hidden_processes() { return get<HiddenProcesses>(); }

}  // namespace vesk::os
