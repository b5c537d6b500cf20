#pragma once
// The system's table of running processes, as far as a process of the same user may read it, and
// the user's local application data folder.

#include "platform/os/installed.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace vesk::os {

namespace process_error {
inline constexpr long SUCCESS = 0;
inline constexpr long ACCESS_DENIED = 5;
inline constexpr long INVALID_PARAMETER = 87;  // there is no process with that id
}  // namespace process_error

// 100-nanosecond units between 1601-01-01 and 1970-01-01 (UTC), the offset of the system's times.
inline constexpr std::uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The id of this process.
  virtual std::uint32_t current_process_id() = 0;
  // The creation time of process `pid` in 100-nanosecond units since 1601-01-01 UTC, opening it with
  // the limited-query right; nothing with the reason in `error` (INVALID_PARAMETER when there is no
  // such process, another code when it exists but cannot be read).
  virtual std::optional<std::uint64_t> creation_time(std::uint32_t pid, long* error) = 0;
};

// The installed process table, or null when none is installed.
inline std::shared_ptr<ProcessTable> process_table() { return get<ProcessTable>(); }

// The user's local application data folder: $LOCALAPPDATA, else the home folder. It never follows
// the data folder's override (VESK_DATA_DIR).
QString local_app_data();

}  // namespace vesk::os
