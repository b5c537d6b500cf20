#pragma once
// The locator record that tells the browser's native host where the running program waits: one
// file in the user's local application data folder holding the record sealed by the user's data
// protection. Every replacement of the record happens under a named mutex shared by every program
// of the user, and a record is removed only when its owner process is provably gone.

#include "assistant/contracts.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vesk::os {
class NamedMutex;
}

namespace vesk::assistant {

// The description sealed with the record.
inline const QString LOCATOR_DESCRIPTION = QStringLiteral("Vesk browser session");
inline const QString LOCATOR_FILE = QStringLiteral("assistant-browser.dpapi");
inline constexpr int LOCATOR_LOCK_WAIT_MS = 1000;

// "assistant-browser.dpapi" in "Vesk" in the local application data folder (never the data folder).
QString locator_path();
// True only for "chrome-extension://" + exactly 32 letters from a to p + "/".
bool valid_origin(const QString& text);

// The creation time of process `pid` in seconds since 1970-01-01 UTC (with a fraction), 0 when
// there is no such process, nothing when it cannot be told.
std::optional<double> process_started(std::uint32_t pid);
using StartedLookup = std::function<std::optional<double>(std::uint32_t)>;

// The "owner" object for this process: {"pid": id, "started": seconds}; "browser_owner_unavailable"
// when its start time cannot be read.
Json current_owner();

// The name of the locator's mutex: "Local\Vesk-browser-locator-" + the lower-case hexadecimal
// SHA-256 of the locator's absolute path, resolved and lower-cased.
QString locator_mutex_name(const QString& path);

// Holds the locator's named mutex for its lifetime (locator_lock): waits at most 1,000 ms; an
// abandoned mutex counts as held. "browser_locator_busy" when it is not obtained.
class LocatorLock {
 public:
  explicit LocatorLock(const QString& path);
  ~LocatorLock();
  LocatorLock(const LocatorLock&) = delete;
  LocatorLock& operator=(const LocatorLock&) = delete;

 private:
  std::unique_ptr<os::NamedMutex> mutex_;
  bool held_ = false;
};

// With the mutex held: deletes the record at `path` when its owner is gone (no such process, or one
// started at another time) and its bytes are unchanged since they were read; leaves it alone when
// it cannot be read, opened or judged.
void recover_stale(const QString& path, const StartedLookup& started = process_started);

}  // namespace vesk::assistant
