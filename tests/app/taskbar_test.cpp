/*
 * Checks which taskbar properties are written for a window, in which order and when, by reading
 * the write log of a simulated shell. The log keeps growing over a test, so each check compares it
 * with the whole history expected so far, built by joining lists of four writes. Some tests pass
 * the shell in directly; others install it for the process and put nullptr back at the end.
 */
#include "app/app.h"
#include "app/taskbar.h"
#include "core/log.h"
#include "platform/os/installed.h"
#include "platform/sim/shell.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QWidget>

namespace taskbar = vesk::app::taskbar;
namespace os = vesk::os;
using vesk::sim::ShellSim;
using Property = os::ShellProperty;

namespace {

// A window whose native surface a test can destroy and make again.
class Window : public QWidget {
 public:
  using QWidget::create;
  using QWidget::destroy;
};

// The four writes of one configure_window call in the order they must appear, with the app id
// last. Clearing uses the same order, with nullopt in place of each value.
std::vector<ShellSim::Write> expected_writes(std::uintptr_t window, bool clear) {
  const auto v = [clear](const QString& text) { return clear ? std::nullopt : std::optional<QString>(text); };
  return {{window, Property::RelaunchCommand, v('"' + vesk::app::executable_path() + '"')},
          {window, Property::RelaunchDisplayNameResource, v("Vesk")},
          {window, Property::RelaunchIconResource, v(vesk::app::asset_path("vesk.ico") + ",0")},
          {window, Property::AppUserModelId, v("Vesk.Desktop")}};
}

// The sizes are compared first because the loop indexes both lists; a mismatch leaves this helper
// before it can read past the shorter one. The index in each message tells which write differs.
void expect_writes(const std::vector<ShellSim::Write>& got, const std::vector<ShellSim::Write>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].window, want[i].window) << i;
    EXPECT_EQ(got[i].property, want[i].property) << i;
    EXPECT_EQ(got[i].value, want[i].value) << i;
  }
}

// The first list is taken by value, so appending to it leaves the caller's list as it was.
std::vector<ShellSim::Write> concat(std::vector<ShellSim::Write> a, const std::vector<ShellSim::Write>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(Taskbar, ProcessIdentity) {
  auto shell = std::make_shared<ShellSim>();
  os::install<os::Shell>(shell);
  taskbar::configure_process();
  QString id;
  ASSERT_EQ(shell->process_app_id(&id), os::hresult::OK);
  EXPECT_EQ(id, "Vesk.Desktop");
  os::install<os::Shell>(nullptr);
  EXPECT_EQ(taskbar::relaunch_command("C:\\Program Files\\Vesk\\Vesk.exe"), "\"C:\\Program Files\\Vesk\\Vesk.exe\"");
}

TEST(Taskbar, WindowPropertiesAreWrittenInOrderAndClearedOnlyUnderWindows) {
  ShellSim shell;
  taskbar::configure_window(42, false, "offscreen", &shell);
  taskbar::configure_window(42, false, "xcb", &shell);
  EXPECT_TRUE(shell.writes().empty());

  taskbar::configure_window(42, false, "windows", &shell);
  expect_writes(shell.writes(), expected_writes(42, false));
  EXPECT_EQ(shell.property(42, Property::AppUserModelId), "Vesk.Desktop");
  // The four writes share a single commit.
  EXPECT_EQ(shell.commits(42), 1);

  taskbar::configure_window(42, true, "windows", &shell);
  // The log now holds eight entries: four that set the values, then four that clear them.
  expect_writes(shell.writes(), concat(expected_writes(42, false), expected_writes(42, true)));
  EXPECT_FALSE(shell.property(42, Property::RelaunchCommand));
}

TEST(Taskbar, AFailingStoreIsLoggedAndGoesNoFurther) {
  std::vector<QString> warnings;
  const int observer = vesk::log::add_observer([&](vesk::log::Level level, const QString& message) {
    if (level == vesk::log::Level::Warning) warnings.push_back(message);
  });
  ShellSim shell;
  // The icon is the third of the four properties, so the call stops with two writes logged and no
  // commit.
  shell.fail_property(Property::RelaunchIconResource, os::hresult::FAIL);
  taskbar::configure_window(7, false, "windows", &shell);
  // The two properties before the failing one were written; the app id was not.
  ASSERT_EQ(shell.writes().size(), 2u);
  EXPECT_FALSE(shell.property(7, Property::AppUserModelId));
  EXPECT_EQ(shell.commits(7), 0);

  // OK lifts the failure of the property, so the next call fails at the store instead. It adds no
  // write, and the count stays at two.
  shell.fail_property(Property::RelaunchIconResource, os::hresult::OK);
  shell.fail_store(os::hresult::FAIL);
  taskbar::configure_window(7, false, "windows", &shell);
  EXPECT_EQ(shell.writes().size(), 2u);
  vesk::log::remove_observer(observer);

  ASSERT_EQ(warnings.size(), 2u);
  for (const QString& w : warnings) {
    // The number is the failing HRESULT 0x80004005 printed as a signed 32-bit value. Each of the
    // two calls logged one such warning.
    EXPECT_TRUE(w.startsWith("Could not set Vesk taskbar identity\nvesk::os::SystemError: system error -2147467259\n  File "))
        << w.toStdString();
  }
}

TEST(Taskbar, WindowIdentityFollowsTheNativeSurface) {
  auto shell = std::make_shared<ShellSim>();
  Window window;
  // The window is the Qt parent and deletes this object, so the test must not delete it.
  auto* identity = new taskbar::WindowIdentity(&window, "windows", shell);
  EXPECT_EQ(identity->parent(), &window);
  const auto first = static_cast<std::uintptr_t>(window.winId());
  ASSERT_NE(first, 0u);
  expect_writes(shell->writes(), expected_writes(first, false));

  window.destroy();  // cleared while the old surface still exists
  expect_writes(shell->writes(), concat(expected_writes(first, false), expected_writes(first, true)));

  window.create();  // set again on the new surface
  // The handle is read again because the new surface may have another one; the last four writes
  // must carry it.
  const auto second = static_cast<std::uintptr_t>(window.winId());
  auto want = concat(concat(expected_writes(first, false), expected_writes(first, true)), expected_writes(second, false));
  expect_writes(shell->writes(), want);
  EXPECT_EQ(shell->property(second, Property::RelaunchDisplayNameResource), "Vesk");
}

TEST(Taskbar, NothingHappensOnThisMachinesPlatform) {
  // The test rests on this: on the windows platform, writes would be expected and the empty log
  // below would be wrong.
  ASSERT_NE(QGuiApplication::platformName(), "windows");
  auto shell = std::make_shared<ShellSim>();
  os::install<os::Shell>(shell);
  {
    // The inner scope ends the window before the log is checked, so its teardown is covered as
    // well.
    Window window;
    new taskbar::WindowIdentity(&window);
    taskbar::configure_window(static_cast<std::uintptr_t>(window.winId()));
    window.destroy();
    window.create();
  }
  EXPECT_TRUE(shell->writes().empty());
  os::install<os::Shell>(nullptr);
}
