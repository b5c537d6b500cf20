#pragma once
// Named mutexes: a kernel object that exists while any process holds a handle to it.

#include <QString>

#include <memory>

namespace vesk::os {

// An open handle; closing it (destroying this object) releases ownership, and the mutex ceases to
// exist once the last handle anywhere is closed.
class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
  // The mutex existed before this handle was made (ERROR_ALREADY_EXISTS).
  virtual bool already_existed() const = 0;
  // Whether this handle owns the mutex.
  virtual bool owned() const = 0;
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
