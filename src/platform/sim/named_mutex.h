#pragma once
// Named mutexes stood in for by per-user lock files: a handle holds a shared flock on
// "<folder>/<name>.lock" for as long as it is open, so the mutex exists exactly while some process
// holds a handle; ownership is an exclusive flock on "<folder>/<name>.owner". The folder is the
// user's own (the sim's folder), which stands for the session-local namespace. Waiting polls the
// exclusive lock; the owner file holds the owner's process id while owned, so a holder that ended
// (or closed its handle) without releasing leaves the mutex abandoned. With no folder given, no mutex
// can be made. Not modelled: security.

#include "platform/os/named_mutex.h"

namespace vesk::sim {

class NamedMutexSim : public os::NamedMutexes {
 public:
  explicit NamedMutexSim(const QString& folder);
  std::unique_ptr<os::NamedMutex> create(const QString& name, bool initially_owned, long* error) override;
  bool exists(const QString& name) override;

  // The lock file that stands for the mutex `name`.
  QString lock_file(const QString& name) const;

 private:
  QString folder_;
};

}  // namespace vesk::sim
