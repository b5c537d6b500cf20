#pragma once
// Named mutexes: a kernel object that exists while any process holds a handle to it.

#include <QString>

#include <memory>

namespace vesk::os {

namespace wait_result {
inline constexpr long OBJECT_0 = 0;     // the mutex was free; the caller owns it now
inline constexpr long ABANDONED = 128;  // its last owner ended without releasing it; the caller owns it now
inline constexpr long TIMEOUT = 258;
inline constexpr long FAILED = -1;
}  // namespace wait_result

// An open handle; closing it (destroying this object) releases ownership, and the mutex ceases to
// exist once the last handle anywhere is closed.
class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
  // The mutex existed before this handle was made (ERROR_ALREADY_EXISTS).
  virtual bool already_existed() const = 0;
  // Whether this handle owns the mutex.
  virtual bool owned() const = 0;
  // Waits up to `milliseconds` for ownership; a wait_result code. Waiting while owning answers
  // OBJECT_0 at once.
  virtual long wait(int milliseconds) = 0;
  // Gives ownership up; false when this handle does not own the mutex.
  virtual bool release() = 0;
};

class NamedMutexes {
 public:
  virtual ~NamedMutexes() = default;
  // Creates the mutex or opens the existing one. With `initially_owned`, the caller owns it when no
  // one else does. Null when the system refuses; `error` then holds its code.
  virtual std::unique_ptr<NamedMutex> create(const QString& name, bool initially_owned, long* error) = 0;
  // Whether a mutex of that name exists (some handle to it is open).
  virtual bool exists(const QString& name) = 0;
};

}  // namespace vesk::os
