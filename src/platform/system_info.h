#pragma once
// The operating system's own description and the owner's home region, through the installed
// facility. Without one, the region is missing and the system describes itself as unknown.

#include <QString>

#include <optional>

namespace vesk::platform {

struct SystemDetails {
  QString system;
  QString release;
  QString version;
};

SystemDetails system_details();

// The home region as the system's function answers it into a 16-unit buffer: nothing when the
// function is missing or answers 0 or less, else the text it wrote (not yet checked).
std::optional<QString> user_default_geo_name();

// The build number as the system reports it, or nothing when it cannot be read.
std::optional<QString> build_number();

}  // namespace vesk::platform
