#pragma once
// What the operating system says about itself: the owner's home region (as GetUserDefaultGeoName
// answers it) and the system's name, release, version and build number.

#include <QString>

namespace vesk::os {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // False when the system has no home-region function at all.
  virtual bool has_geo_name() const = 0;
  // Writes the home region into `buffer` (at most `size` UTF-16 units, a terminating zero included)
  // and answers the units written with the zero, or 0 or less on failure.
  virtual int user_default_geo_name(char16_t* buffer, int size) = 0;
  virtual QString system_name() const = 0;   // "Windows"
  virtual QString release() const = 0;       // "11"
  virtual QString version() const = 0;       // "10.0.22631"
  virtual QString build_number() const = 0;  // "22631", as the system reports it (may be anything)
};

}  // namespace vesk::os
