#pragma once
// Screens for the offscreen platform. Every test program starts the offscreen plugin with a
// configuration file of two monitors, as Windows names them: "\\.\DISPLAY1" at 100 % and
// "\\.\DISPLAY2" at 150 % to its right. A test that needs other screens, or plugs and unplugs them
// while it runs, holds a ScreenSet; the plugin then changes its screens at run time, deleting the
// QScreen of every monitor that goes, and the set puts the start-up screens back when it ends.
//
// Like Qt on Windows, a screen's geometry is logical with the native origin: a 1280 × 720 screen at
// 150 % whose monitor starts at (1920, 0) has the geometry (1920, 0, 1280, 720) and covers the
// physical pixels (1920, 0) to (3840, 1080). The available geometry equals the geometry.

#include "platform/os/windows.h"

#include <QString>

#include <functional>
#include <vector>

class QScreen;

namespace vesk::test {

struct ScreenSpec {
  QString name;  // the device name, such as "\\.\DISPLAY1"
  int x = 0;     // the native top-left, which is also the logical origin
  int y = 0;
  int width = 0;  // logical size
  int height = 0;
  double dpr = 1.0;  // 1.5 for 150 %

  // The monitor's physical rectangle: the origin plus the size times the pixel ratio.
  os::Rect physical() const;
  friend bool operator==(const ScreenSpec&, const ScreenSpec&) = default;
};

// "\\.\DISPLAY1": 1920 × 1080 at (0, 0), 100 %, the primary screen; "\\.\DISPLAY2": 1280 × 720
// logical at (1920, 0), 150 % (1920 × 1080 physical).
std::vector<ScreenSpec> standard_screens();

class ScreenSet {
 public:
  // Called by the test programs' main before the application exists: when the offscreen platform is
  // asked for (or none), it is started with a configuration file holding `screens`.
  static void start_platform(const std::vector<ScreenSpec>& screens = standard_screens());
  // Called once the application exists: the configuration file has been read and goes.
  static void platform_started();
  // The screens the plugin was started with (empty when it was not started with a file).
  static std::vector<ScreenSpec> started_screens();
  // Whether the running platform can change its screens (the offscreen plugin's "setConfiguration").
  static bool available();

  // Gives the platform `screens` (the first is the primary screen).
  explicit ScreenSet(std::vector<ScreenSpec> screens = standard_screens());
  ~ScreenSet();  // the start-up screens again
  ScreenSet(const ScreenSet&) = delete;
  ScreenSet& operator=(const ScreenSet&) = delete;

  // Run-time changes: plug a monitor in, unplug one by name (false when there is none), or replace
  // the whole configuration. Qt reports each change before the call returns.
  void add(ScreenSpec screen);
  bool remove(const QString& name);
  void apply(std::vector<ScreenSpec> screens);

  const std::vector<ScreenSpec>& screens() const { return screens_; }
  // The toolkit's screen of that name, or null.
  static QScreen* screen(const QString& name);

  // Called with the screens after every change made through this set, and once at once, so a
  // simulated desktop can follow (see sim_screens.h).
  void on_change(std::function<void(const std::vector<ScreenSpec>&)> listener);

 private:
  std::vector<ScreenSpec> screens_;
  std::vector<std::function<void(const std::vector<ScreenSpec>&)>> listeners_;
};

}  // namespace vesk::test
