#pragma once
// The registry stand-in: keys and string values kept in one JSON file of the sim's folder,
//   {"HKEY_CURRENT_USER": {"Software\\...\\Run": {"Vesk": "\"/path/vesk\" --tray"}}, ...}
// read afresh on every call, so another process's changes are seen. A missing file holds the keys
// every Windows user has (the per-user Run key). Not modelled: value types other than strings,
// sub-key creation, security, concurrent writers in different processes.

#include "platform/os/registry.h"

#include <memory>
#include <optional>

namespace vesk::sim {

class RegistrySim : public os::Registry {
 public:
  explicit RegistrySim(const QString& file);
  long open_key(os::RegistryHive hive, const QString& path, os::RegistryAccess access,
                std::unique_ptr<os::RegistryKey>* key) override;

  // For tests and scenes.
  QString file() const;
  // A value's data, or nothing when the key or the value is missing.
  std::optional<QString> value(os::RegistryHive hive, const QString& path, const QString& name) const;
  void create_key(os::RegistryHive hive, const QString& path);
  void remove_key(os::RegistryHive hive, const QString& path);
  // Every later call answers `code` (SUCCESS ends it).
  void fail_with(long code);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vesk::sim
