#pragma once
// Launch at login through the one value "Vesk" of the per-user Run key. Nothing else of the key is
// ever touched, and the value always starts the program hidden in the tray.

#include "app/app.h"
#include "platform/os/registry.h"

#include <QString>

#include <optional>

namespace vesk::app::startup {

inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";  // of the current user
inline constexpr const char* VALUE = "Vesk";

// The executable's full path (the running one by default) in double quotes, a space and "--tray".
QString launch_command(const QString& executable = executable_path());

// Writes VALUE with the command (the launch command by default) when enabled, deletes it when not (a
// missing value is no failure). A key that cannot be opened or a value that cannot be written fails
// with os::SystemError carrying the system's code. `registry` defaults to the installed one.
void set_launch_at_login(bool enabled, const std::optional<QString>& command = std::nullopt,
                         os::Registry* registry = nullptr);

// Whether VALUE exists under RUN_KEY, whatever it holds; false on a missing key or value and on any
// other failure of the registry.
bool launch_at_login_enabled(os::Registry* registry = nullptr);

}  // namespace vesk::app::startup
