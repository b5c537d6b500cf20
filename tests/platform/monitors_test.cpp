// The nearest monitor to a point or a window, unplugging a monitor, and the record of style writes.
#include "desktop_fixture.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vesk::test {
namespace {

const QString D1 = QStringLiteral("\\\\.\\DISPLAY1");
const QString D2 = QStringLiteral("\\\\.\\DISPLAY2");

// The left monitor is 1920 × 1080 at the origin; the right one is 2560 × 1440, joins it at x =
// 1920 and starts 200 pixels higher, so tests also meet negative coordinates. The window spans x
// 1800 to 2600, with 120 pixels on the left monitor and 680 on the right.
class MonitorsTest : public DesktopTest {
 public:
  void SetUp() override {
    DesktopTest::SetUp();
    left = desk->add_monitor({0, u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true});
    right = desk->add_monitor({0, u"\\\\.\\DISPLAY2", {1920, -200, 4480, 1240}, {1920, -200, 4480, 1200}});
    sim::WindowSpec spec;
    spec.process_id = 4242;
    spec.thread_id = 7001;
    spec.rect = {1800, 100, 2600, 700};  // mostly on the right monitor
    window = desk->add_window(spec);
  }
  os::Hmonitor left = 0;
  os::Hmonitor right = 0;
  os::Hwnd window = 0;
};

TEST_F(MonitorsTest, NearestMonitorToAPointOrAWindowWithItsNameAndRectangles) {
  const platform::Monitor first{left, D1, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
  const platform::Monitor second{right, D2, {1920, -200, 4480, 1240}, {1920, -200, 4480, 1200}};
  struct Row {
    os::Point point;
    platform::Monitor expected;
  };
  // The right edge of a rectangle belongs to the next monitor: x = 1919 is still on the first and
  // x = 1920 is on the second.
  const Row rows[] = {
      {{100, 100}, first},
      {{1919, 1079}, first},  // the last pixel of the first
      {{1920, 0}, second},    // the first pixel of the second
      {{6000, 0}, second},    // off every monitor: the nearest
      {{-500, 2000}, first},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.point.x << ", " << row.point.y);
    EXPECT_EQ(platform::monitor_nearest_point(row.point), row.expected);
  }
  EXPECT_EQ(platform::monitor_nearest_window(window), second) << "the monitor holding most of the window";
  // The window now ends at x = -100 and overlaps no monitor, so distance decides: 100 pixels to
  // the first, over 2000 to the second.
  desk->set_window_rect(window, {-900, 100, -100, 700});
  EXPECT_EQ(platform::monitor_nearest_window(window), first) << "off every monitor: the nearest";
}

TEST_F(MonitorsTest, GivesNothingWhenWindowsCannotSayAndNeverRaises) {
  struct Row {
    const char* what;
    std::function<void(sim::Desktop&)> arrange;
  };
  const Row rows[] = {
      {"lookup fails", [](sim::Desktop& d) {
         d.fail("MonitorFromPoint", 5);
         d.fail("MonitorFromWindow", 5);
       }},
      {"description fails", [](sim::Desktop& d) { d.fail("GetMonitorInfoW", 87); }},
      {"lookup raises",
       [](sim::Desktop& d) {
         // One row raises a standard exception and another a ComError, since both kinds must end
         // as an empty result and not reach the caller.
         d.raise("MonitorFromPoint", [] { throw std::runtime_error("x"); });
         d.raise("MonitorFromWindow", [] { throw std::runtime_error("x"); });
       }},
      {"description raises", [](sim::Desktop& d) { d.raise("GetMonitorInfoW", [] { throw os::ComError(os::E_FAIL); }); }},
      {"unplugged between lookup and description",  // last: it leaves no monitor
       [this](sim::Desktop& d) {
         // The hook runs as the description is asked for, after the lookup has already given a
         // handle, so that handle is stale by the time it is used.
         d.before("GetMonitorInfoW", [&d, this] {
           d.remove_monitor(left);
           d.remove_monitor(right);
         });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The rules of the row before are dropped, so each row shows its own failure alone. Monitors
    // that a row removed do not come back.
    desk->clear_rules();
    row.arrange(*desk);
    EXPECT_EQ(platform::monitor_nearest_point({100, 100}), std::nullopt);
    EXPECT_EQ(platform::monitor_nearest_window(window), std::nullopt);
  }
}

TEST_F(MonitorsTest, AnUnpluggedMonitorIsGoneFromEveryLookup) {
  EXPECT_TRUE(desk->remove_monitor(right));
  // Removing the same handle a second time reports false.
  EXPECT_FALSE(desk->remove_monitor(right));
  EXPECT_EQ(desk->display_monitors(), std::vector<os::Hmonitor>{left});
  // This point lay on the right monitor, and the window lay mostly there; both lookups now fall
  // back to the one that is left.
  EXPECT_EQ(platform::monitor_nearest_point({3000, 0})->device, D1);
  EXPECT_EQ(platform::monitor_nearest_window(window)->device, D1);
  os::MonitorInfoEx info{};
  // Windows requires the size to be filled in before the call, so the failure below comes from the
  // stale handle and not from the structure.
  info.cbSize = sizeof(info);
  EXPECT_FALSE(desk->monitor_info(right, &info));
  EXPECT_EQ(desk->last_error(), os::ERROR_INVALID_HANDLE);

  ASSERT_TRUE(desk->remove_monitor(left));
  EXPECT_EQ(platform::monitor_nearest_point({0, 0}), std::nullopt) << "no monitor at all";
  EXPECT_TRUE(platform::monitor_rectangles().empty());
}

// Absolute pointer input spans the virtual screen, so a desktop with monitors answers its metrics
// as Windows does: the rectangle around every monitor, following a plug or an unplug, unless a
// metric of its own is set.
TEST_F(MonitorsTest, TheVirtualScreenIsTheRectangleAroundEveryMonitor) {
  const auto virtual_screen = [&] {
    return std::vector<int>{desk->system_metrics(76), desk->system_metrics(77), desk->system_metrics(78),
                            desk->system_metrics(79)};
  };
  // Left, top, width and height: the top is the right monitor's -200, and the height is 1240 -
  // (-200) = 1440.
  EXPECT_EQ(virtual_screen(), (std::vector<int>{0, -200, 4480, 1440}));
  ASSERT_TRUE(desk->remove_monitor(right));
  EXPECT_EQ(virtual_screen(), (std::vector<int>{0, 0, 1920, 1080}));
  // Only the width is overridden; the other three values are still worked out from the monitors.
  desk->set_metric(78, 3);
  EXPECT_EQ(virtual_screen(), (std::vector<int>{0, 0, 3, 1080}));
  ASSERT_TRUE(desk->remove_monitor(left));
  EXPECT_EQ(desk->system_metrics(79), 0) << "no monitor at all";
}

TEST_F(MonitorsTest, ADeviceNameFillsTheWholeFieldButItsTerminator) {
  // The Windows field holds 32 units, so 31 units and the terminator fill it exactly, and a copy
  // that stops one unit early would lose the last digit.
  const std::u16string name = u"\\\\.\\DISPLAY01234567890123456789";  // 31 units
  ASSERT_EQ(name.size(), 31u);
  desk->remove_monitor(left);
  desk->remove_monitor(right);
  desk->add_monitor({0, name, {0, 0, 800, 600}, {0, 0, 800, 560}, true});
  EXPECT_EQ(platform::monitor_nearest_point({0, 0})->device,
            QString::fromUtf16(name.data(), static_cast<qsizetype>(name.size())));
}

TEST_F(MonitorsTest, EverySetWindowLongPtrIsRecordedRefusedOnesIncluded) {
  platform::make_no_activate(window);
  desk->set_window_long_ptr(0xDEAD, os::GWL_EXSTYLE, 0x80);
  desk->set_window_long_ptr(window, -21, 7);  // GWLP_USERDATA: not a style word here
  desk->fail("SetWindowLongPtrW", 5, 1);
  platform::make_no_activate(window);
  desk->raise("SetWindowLongPtrW", [] { throw os::ComError(os::E_FAIL); }, 1);
  platform::make_no_activate(window);  // raises inside; the boundary swallows it

  const os::LongPtr bits = os::WS_EX_NOACTIVATE | os::WS_EX_TOOLWINDOW;
  const auto calls = desk->set_window_long_calls();
  // The loop below indexes the five expected entries by the position of the call, so a different
  // count has to stop the test here.
  ASSERT_EQ(calls.size(), 5u);
  // A refused or raising write keeps the value it tried to set. The last two entries also show
  // that make_no_activate writes again although its first call already set the bits.
  const sim::SetWindowLongCall expected[] = {
      {window, os::GWL_EXSTYLE, bits, true}, {0xDEAD, os::GWL_EXSTYLE, 0x80, false}, {window, -21, 7, false},
      {window, os::GWL_EXSTYLE, bits, false}, {window, os::GWL_EXSTYLE, bits, false},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].window, expected[i].window);
    EXPECT_EQ(calls[i].index, expected[i].index);
    EXPECT_EQ(calls[i].value, expected[i].value);
    EXPECT_EQ(calls[i].succeeded, expected[i].succeeded);
  }
}

}  // namespace
}  // namespace vesk::test
