#pragma once
// The shell's identity of the process and its windows: the explicit app user model id of the process
// and each top-level window's property store. Calls answer an HRESULT (0 for success).

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace vesk::os {

using HResult = std::int32_t;
namespace hresult {
inline constexpr HResult OK = 0;
inline constexpr HResult FAIL = static_cast<HResult>(0x80004005u);
inline constexpr HResult INVALID_ARG = static_cast<HResult>(0x80070057u);
}  // namespace hresult
inline bool succeeded(HResult hr) { return hr >= 0; }

// The window properties the program writes.
enum class ShellProperty {
  RelaunchCommand,              // PKEY_AppUserModel_RelaunchCommand
  RelaunchDisplayNameResource,  // PKEY_AppUserModel_RelaunchDisplayNameResource
  RelaunchIconResource,         // PKEY_AppUserModel_RelaunchIconResource
  AppUserModelId,               // PKEY_AppUserModel_ID
};

// A window's property store. A value is a string, or empty (no value) to clear the property.
class ShellPropertyStore {
 public:
  virtual ~ShellPropertyStore() = default;
  virtual HResult set_value(ShellProperty property, const std::optional<QString>& value) = 0;
  virtual HResult commit() = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual HResult set_process_app_id(const QString& app_id) = 0;
  // The process's explicit app id; a failure when none was set.
  virtual HResult process_app_id(QString* app_id) = 0;
  // The property store of a top-level window, given its native handle.
  virtual HResult window_property_store(std::uintptr_t window, std::shared_ptr<ShellPropertyStore>* store) = 0;
};

}  // namespace vesk::os
