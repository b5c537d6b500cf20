#pragma once
// The shadow verdict written beside a refused dictation start: would that field have qualified for a
// plain paste without a tracked range? Pure; it never changes what the program does. Also the one
// way an executable name is made safe for logs and diagnostics.

#include "platform/win32.h"

#include <QString>
#include <QVariant>

#include <array>
#include <optional>

namespace vesk::platform {

// Refusal stages of the UI Automation region after which a plain paste could still be considered.
inline constexpr std::array<const char*, 4> ALLOWED_STAGES{"too-long", "text-pattern", "logical-range", "range"};

// Control types that never take a plain paste.
inline constexpr std::array<int, 22> DENIED_CONTROLS{50000, 50002, 50003, 50006, 50007, 50008, 50009, 50010,
                                                     50011, 50013, 50014, 50015, 50018, 50019, 50021, 50023,
                                                     50024, 50028, 50029, 50032, 50036, 50037};

// Terminals, consoles, remote desktops and virtual machines (names without ".exe").
inline constexpr std::array<const char*, 21> DENIED_APPS{
    "alacritty", "anydesk",    "cdviewer",    "cmd",       "conhost",   "mintty",   "msrdc",
    "mstsc",     "openconsole", "parsecd",    "powershell", "putty",    "pwsh",     "teamviewer",
    "virtualboxvm", "vmconnect", "vmware",    "vmware-vmx", "wezterm-gui", "wfica32", "windowsterminal"};

struct Verdict {
  QString action;  // "paste" or "refuse"
  QString reason;  // "handles", "no-identity", "password", "selection", "stage", "control", "process-name", "app", "eligible"
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// `control_type` must be a plain integer to count (a null, text, real or truth value does not);
// `executable` counts only as text.
Verdict unchecked_verdict(const std::optional<Target>& target, const std::optional<QString>& stage,
                          const QVariant& control_type, const QVariant& executable);

// The value lower-cased when it is text of 1 to 40 characters from a-z, 0-9, "_", "." and "-"; else "other".
QString executable_name(const QVariant& value);

}  // namespace vesk::platform
