#pragma once
// The process table of this machine, read from /proc: a process's creation time is the boot time
// plus its start in clock ticks, as a count of 100-nanosecond units since 1601 like the system's.

#include "platform/os/process_table.h"

#include <memory>

namespace vesk::sim {

class ProcessTableSim final : public os::ProcessTable {
 public:
  std::uint32_t current_process_id() override;
  std::optional<std::uint64_t> creation_time(std::uint32_t pid, long* error) override;
};

// Installs the process table and returns it.
std::shared_ptr<ProcessTableSim> install_process_table();

}  // namespace vesk::sim
