/*
 * Gives Qt's offscreen platform its monitors, first through a JSON file named in QT_QPA_PLATFORM
 * and later through the plugin's own run-time function; both take the same JSON. The order
 * matters: start_platform, then the application object, then platform_started, and only then a
 * ScreenSet. The start-up list stays in a static that outlives the sets, so the destructor can
 * apply it again.
 */
#include "support/screen_set.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <qpa/qplatformnativeinterface.h>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace vesk::test {

namespace {

// The plugin's own type for the run-time change; its second argument is the native interface.
using SetConfiguration = void (*)(const QJsonObject&, QPlatformNativeInterface*);

std::vector<ScreenSpec>& started() {
  static std::vector<ScreenSpec> screens;
  return screens;
}

// Holds a path only between start_platform and platform_started; empty means there is no file to
// delete.
std::string& start_file() {
  static std::string path;
  return path;
}

// Rounds to the nearest pixel rather than cutting off: 1280 at 1.5 gives 1920.
int scaled(int logical, double dpr) { return static_cast<int>(std::lround(logical * dpr)); }

// Qt scales a screen by its logical DPI over 96, as on Windows, so the plugin is given the monitor's
// physical size and 96 × the ratio; Qt then reports the logical size at the native origin.
QJsonObject configuration(const std::vector<ScreenSpec>& screens) {
  QJsonArray list;
  for (const ScreenSpec& s : screens) {
    QJsonObject screen;
    screen["name"] = s.name;
    screen["x"] = s.x;
    screen["y"] = s.y;
    screen["width"] = scaled(s.width, s.dpr);
    screen["height"] = scaled(s.height, s.dpr);
    // A ratio of 1.5 becomes 144, which Qt divides by the base of 96 to get 1.5 back.
    screen["logicalDpi"] = static_cast<int>(std::lround(96 * s.dpr));
    screen["logicalBaseDpi"] = 96;
    list.append(screen);
  }
  QJsonObject config;
  config["screens"] = list;
  return config;
}

SetConfiguration set_configuration() {
  // The cast below fits only the offscreen plugin's function, so on another platform the answer is
  // null and apply throws.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) return nullptr;
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  if (native == nullptr) return nullptr;
  return reinterpret_cast<SetConfiguration>(native->nativeResourceForIntegration("setConfiguration"));
}

}  // namespace

os::Rect ScreenSpec::physical() const {
  return os::Rect{x, y, x + scaled(width, dpr), y + scaled(height, dpr)};
}

std::vector<ScreenSpec> standard_screens() {
  return {
      {QStringLiteral("\\\\.\\DISPLAY1"), 0, 0, 1920, 1080, 1.0},
      {QStringLiteral("\\\\.\\DISPLAY2"), 1920, 0, 1280, 720, 1.5},
  };
}

void ScreenSet::start_platform(const std::vector<ScreenSpec>& screens) {
  const char* asked = std::getenv("QT_QPA_PLATFORM");
  // The whole value is compared, so "offscreen:" followed by options also counts as a choice of
  // the caller's and is left alone.
  if (asked != nullptr && std::string(asked) != "offscreen") return;
  // The process id keeps test programs that run side by side from overwriting each other's file.
  const std::string path = QDir::tempPath().toStdString() + "/vesk-screens-" + std::to_string(::getpid()) + ".json";
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  file.write(QJsonDocument(configuration(screens)).toJson());
  file.close();
  // Recorded only after the file was opened; on the early returns the list stays empty and a
  // ScreenSet has nothing to restore.
  start_file() = path;
  started() = screens;
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + path).c_str(), 1);
}

void ScreenSet::platform_started() {
  if (!start_file().empty()) QFile::remove(QString::fromStdString(start_file()));
  start_file().clear();
  // Qt's -platform argument can override the variable; the list then describes screens that were
  // never made.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) started().clear();
}

std::vector<ScreenSpec> ScreenSet::started_screens() { return started(); }

bool ScreenSet::available() { return set_configuration() != nullptr; }

ScreenSet::ScreenSet(std::vector<ScreenSpec> screens) { apply(std::move(screens)); }

// Listeners still hear of the restored screens, since this goes through apply. An exception
// leaving a destructor would end the program, so apply's are swallowed.
ScreenSet::~ScreenSet() {
  try {
    if (!started().empty()) apply(started());
  } catch (...) {
  }
}

// Works on a copy, so screens_ is unchanged when apply refuses. The new screen goes last and
// therefore does not become the primary one.
void ScreenSet::add(ScreenSpec screen) {
  std::vector<ScreenSpec> next = screens_;
  next.push_back(std::move(screen));
  apply(std::move(next));
}

// Takes out every screen of that name. Removing the first makes the next one primary; removing the
// last one left makes apply throw, with screens_ unchanged.
bool ScreenSet::remove(const QString& name) {
  std::vector<ScreenSpec> next = screens_;
  const auto gone = std::remove_if(next.begin(), next.end(), [&](const ScreenSpec& s) { return s.name == name; });
  if (gone == next.end()) return false;
  next.erase(gone, next.end());
  apply(std::move(next));
  return true;
}

void ScreenSet::apply(std::vector<ScreenSpec> screens) {
  const SetConfiguration set = set_configuration();
  if (set == nullptr) throw std::runtime_error("the platform cannot change its screens");
  if (screens.empty()) throw std::invalid_argument("a desktop keeps at least one screen");
  set(configuration(screens), QGuiApplication::platformNativeInterface());
  // Screens come and go at once; their geometry changes arrive as window-system events.
  QWindowSystemInterface::flushWindowSystemEvents();
  // Stored after the flush, so listeners run when Qt's screens and this list already agree.
  screens_ = std::move(screens);
  // A listener may call on_change, which grows listeners_; looping over a copy keeps the iteration
  // valid.
  const auto listeners = listeners_;
  for (const auto& listener : listeners) listener(screens_);
}

// Qt owns the result, which is deleted when its monitor goes, so look it up again after a change.
QScreen* ScreenSet::screen(const QString& name) {
  for (QScreen* s : QGuiApplication::screens()) {
    if (s->name() == name) return s;
  }
  return nullptr;
}

void ScreenSet::on_change(std::function<void(const std::vector<ScreenSpec>&)> listener) {
  listeners_.push_back(std::move(listener));
  listeners_.back()(screens_);
}

}  // namespace vesk::test
