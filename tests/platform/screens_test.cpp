// The offscreen screens every test program starts with, their run-time changes, and the simulated
// desktop's monitors that follow them.
#include "desktop_fixture.h"
#include "platform/win32.h"
#include "support/screen_set.h"
#include "support/sim_screens.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

namespace vesk::test {
namespace {

// With the escapes read, this is \\.\DISPLAY1, the Windows form of a display device name. The same
// constants are compared with the toolkit's screen names and with the simulated monitors' device
// names, so both sides must use exactly this spelling.
const QString D1 = QStringLiteral("\\\\.\\DISPLAY1");
const QString D2 = QStringLiteral("\\\\.\\DISPLAY2");
const QString D3 = QStringLiteral("\\\\.\\DISPLAY3");

TEST(ScreenSetTest, ProgramsStartWithTwoMonitorsAtOneHundredAndOneHundredFiftyPercent) {
  ASSERT_TRUE(ScreenSet::available());
  EXPECT_EQ(ScreenSet::started_screens(), standard_screens());
  ASSERT_EQ(QGuiApplication::screens().size(), 2);
  EXPECT_EQ(QGuiApplication::primaryScreen()->name(), D1);

  // One monitor in both coordinate systems: geometry is in the toolkit's logical pixels, given as
  // origin and size, while physical is in device pixels, given as left, top, right and bottom
  // edges.
  struct Row {
    QString name;
    QRect geometry;
    double dpr;
    os::Rect physical;
  };
  // Only the size is scaled, not the origin. For the second monitor, 1280 * 1.5 = 1920 and 720 *
  // 1.5 = 1080, so its right edge is 1920 + 1920 = 3840 and its bottom edge 1080.
  const Row rows[] = {
      {D1, QRect(0, 0, 1920, 1080), 1.0, {0, 0, 1920, 1080}},
      {D2, QRect(1920, 0, 1280, 720), 1.5, {1920, 0, 3840, 1080}},
  };
  const std::vector<ScreenSpec> standard = standard_screens();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.toStdString());
    QScreen* screen = ScreenSet::screen(row.name);
    // An assertion that stops the test, because the pointer is dereferenced on the next lines.
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->geometry(), row.geometry) << "logical, at the native origin";
    EXPECT_EQ(screen->availableGeometry(), row.geometry);
    EXPECT_DOUBLE_EQ(screen->devicePixelRatio(), row.dpr);
    const auto spec = std::find_if(standard.begin(), standard.end(), [&](const ScreenSpec& s) { return s.name == row.name; });
    ASSERT_NE(spec, standard.end());
    EXPECT_EQ(spec->physical(), row.physical);
  }
}

TEST(ScreenSetTest, AWidgetOnTheSecondScreenPaintsAtItsRatio) {
  QWidget card(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  // x = 2000 falls in the second screen's logical range, which starts at 1920 and is 1280 wide.
  card.setGeometry(2000, 100, 100, 50);
  card.show();
  EXPECT_EQ(card.screen()->name(), D2);
  EXPECT_DOUBLE_EQ(card.devicePixelRatioF(), 1.5);
  const QPixmap picture = card.grab();
  // The grabbed picture is measured in device pixels: 100 * 1.5 = 150 by 50 * 1.5 = 75.
  EXPECT_EQ(picture.size(), QSize(150, 75));
  card.move(100, 100);
  // Pending events are handled before the new screen and ratio are read, so the checks do not
  // depend on the move taking effect at once.
  QCoreApplication::processEvents();
  EXPECT_EQ(card.screen()->name(), D1);
  EXPECT_DOUBLE_EQ(card.devicePixelRatioF(), 1.0);
}

TEST(ScreenSetTest, PlugsAndUnplugsAtRunTimeAndPutsTheStartBack) {
  // QPointer becomes null when its object is deleted. A raw pointer would be left dangling by the
  // unplugging below and could not be tested.
  QPointer<QScreen> first = ScreenSet::screen(D1);
  QPointer<QScreen> second = ScreenSet::screen(D2);
  QPointer<QScreen> third;
  {
    // The inner block limits the life of this object: its end puts the starting screens back, and
    // the checks after the block depend on that.
    ScreenSet set;
    EXPECT_EQ(ScreenSet::screen(D1), first.data()) << "giving the same screens keeps their objects";
    EXPECT_EQ(ScreenSet::screen(D2), second.data());

    // The position is native and the size logical. 1280 * 1.25 = 1600 device pixels, so a monitor
    // starting at -1600 ends at 0, exactly where the first one begins.
    set.add({D3, -1600, 0, 1280, 720, 1.25});
    third = ScreenSet::screen(D3);
    ASSERT_FALSE(third.isNull());
    EXPECT_EQ(third->geometry(), QRect(-1600, 0, 1280, 720));
    EXPECT_DOUBLE_EQ(third->devicePixelRatio(), 1.25);
    EXPECT_EQ(QGuiApplication::screens().size(), 3);

    EXPECT_TRUE(set.remove(D2));
    EXPECT_TRUE(second.isNull()) << "the toolkit deletes an unplugged screen's object";
    EXPECT_FALSE(first.isNull());
    // The screen is already gone, so a second removal reports false and changes nothing: the first
    // and third screens remain.
    EXPECT_FALSE(set.remove(D2));
    EXPECT_EQ(set.screens().size(), 2u);
  }
  EXPECT_TRUE(third.isNull());
  ASSERT_EQ(QGuiApplication::screens().size(), 2);
  // The second screen is looked up again by name because its earlier object was deleted. What
  // returns is a new object, and the old QPointer stays null.
  ASSERT_NE(ScreenSet::screen(D2), nullptr);
  EXPECT_EQ(ScreenSet::screen(D2)->geometry(), QRect(1920, 0, 1280, 720));
  EXPECT_EQ(QGuiApplication::primaryScreen()->name(), D1);
}

using ScreensOnDesktopTest = DesktopTest;

TEST_F(ScreensOnDesktopTest, TheDesktopGetsTheSameMonitorsInPhysicalPixels) {
  ScreenSet set;
  // The link lasts beyond this call: the screens added to or removed from the set later reach the
  // desktop without mirroring again.
  mirror_screens(set, desk);
  const auto monitors = platform::monitor_rectangles();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors.at(D1), (os::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(monitors.at(D2), (os::Rect{1920, 0, 3840, 1080}));
  // Taken before the third screen is added, so that the handles can be compared across the change.
  const auto kept = desk->monitors();

  set.add({D3, -1600, -200, 1280, 720, 1.25});
  const auto third = platform::monitor_nearest_point({-10, 0});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->device, D3);
  // The size is 1280 * 1.25 = 1600 by 720 * 1.25 = 900, so the edges are -1600 + 1600 = 0 on the
  // right and -200 + 900 = 700 at the bottom. The point (-10, 0) asked for above lies inside.
  EXPECT_EQ(third->rect, (os::Rect{-1600, -200, 0, 700}));
  EXPECT_EQ(third->work, third->rect) << "the work area equals the monitor, as the available geometry does";
  const auto now = desk->monitors();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].handle, kept[0].handle) << "an unchanged monitor keeps its handle";
  EXPECT_TRUE(now[0].primary);
  EXPECT_FALSE(now[2].primary);
}

// A card remembers the screen it was placed on; the monitor is unplugged. The remembered screen
// reads null, and Windows, asked again for the caret's or the window's monitor, names the other one.
TEST_F(ScreensOnDesktopTest, AnUnpluggedScreenReadsNullAndTheDesktopAnswersTheOtherMonitor) {
  ScreenSet set;
  mirror_screens(set, desk);
  sim::WindowSpec editor;
  editor.process_id = 4242;
  editor.thread_id = 7001;
  // Wholly inside the second monitor, whose physical range is 1920 to 3840, so the answer before
  // the unplugging is not in doubt.
  editor.rect = {2000, 100, 3000, 800};
  const os::Hwnd window = desk->add_window(editor);

  QPointer<QScreen> placed = ScreenSet::screen(D2);
  const auto before = platform::monitor_nearest_point({2500, 600});
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->device, D2);
  EXPECT_EQ(before->rect, (os::Rect{1920, 0, 3840, 1080}));
  ASSERT_TRUE(platform::monitor_nearest_window(window).has_value());
  EXPECT_EQ(platform::monitor_nearest_window(window)->device, D2);

  ASSERT_TRUE(set.remove(D2));

  EXPECT_TRUE(placed.isNull());
  // The handle is read from the desktop after the removal, when the first monitor is the only one
  // left. The work area is the same rectangle as the monitor.
  const platform::Monitor first{desk->monitors().at(0).handle, D1, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  // The point now lies on no monitor, as the remaining one ends at x = 1920. The nearest one is
  // still returned, not an empty result; the same holds for the window, which has not moved.
  EXPECT_EQ(platform::monitor_nearest_point({2500, 600}), first);
  EXPECT_EQ(platform::monitor_nearest_window(window), first);
  os::MonitorInfoEx info{};
  // The Windows call requires the structure's size to be filled in beforehand. Without it, the
  // failure expected below could have this cause and not the stale handle.
  info.cbSize = sizeof(info);
  EXPECT_FALSE(desk->monitor_info(before->handle, &info)) << "the unplugged monitor's handle no longer answers";
}

}  // namespace
}  // namespace vesk::test
