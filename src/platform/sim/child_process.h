#pragma once
// Child processes on this machine: posix_spawn with pipes for standard input and output, standard
// error sent to /dev/null. Writing to a child that has gone reports false instead of raising SIGPIPE.

#include "platform/os/child_process.h"

namespace vesk::sim {

class ChildProcessesSim final : public os::ChildProcesses {
 public:
  ChildProcessesSim();
  std::unique_ptr<os::ChildProcess> start(const QString& program, const QStringList& arguments) override;
};

}  // namespace vesk::sim
