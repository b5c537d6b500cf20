#pragma once
// The simulated desktop's monitors follow a ScreenSet: one monitor per screen, under the screen's
// name, covering its physical pixels (the origin plus the size times the pixel ratio), with the work
// area equal to the whole monitor and the first screen primary. Header-only: the tests that include
// it link the simulated desktop.

#include "platform/sim/desktop.h"
#include "support/screen_set.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

inline std::u16string device_name(const QString& name) {
  return std::u16string(reinterpret_cast<const char16_t*>(name.utf16()), static_cast<std::size_t>(name.size()));
}

inline sim::MonitorSpec monitor_of(const ScreenSpec& screen, bool primary) {
  sim::MonitorSpec monitor;
  monitor.device = device_name(screen.name);
  monitor.rect = screen.physical();
  monitor.work = monitor.rect;
  monitor.primary = primary;
  return monitor;
}

// Makes the desktop's monitors those of `screens`: a monitor that stays as it was keeps its handle,
// every other one is unplugged, and the new ones are plugged in.
inline void sync_monitors(sim::Desktop& desk, const std::vector<ScreenSpec>& screens) {
  std::vector<sim::MonitorSpec> wanted;
  for (std::size_t i = 0; i < screens.size(); ++i) wanted.push_back(monitor_of(screens[i], i == 0));
  const auto same = [](const sim::MonitorSpec& a, const sim::MonitorSpec& b) {
    return a.device == b.device && a.rect == b.rect && a.work == b.work && a.primary == b.primary;
  };
  for (const sim::MonitorSpec& present : desk.monitors()) {
    const auto kept = std::find_if(wanted.begin(), wanted.end(), [&](const sim::MonitorSpec& w) { return same(w, present); });
    if (kept == wanted.end()) {
      desk.remove_monitor(present.handle);
    } else {
      wanted.erase(kept);
    }
  }
  for (const sim::MonitorSpec& monitor : wanted) desk.add_monitor(monitor);
}

// The desktop follows the set now and after each of its changes, for as long as the desktop lives.
inline void mirror_screens(ScreenSet& set, const std::shared_ptr<sim::Desktop>& desk) {
  std::weak_ptr<sim::Desktop> weak = desk;
  set.on_change([weak](const std::vector<ScreenSpec>& screens) {
    if (auto d = weak.lock()) sync_monitors(*d, screens);
  });
}

}  // namespace vesk::test
