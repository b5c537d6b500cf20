// Where a window dragged out of the maximized state lands, the title strip's edge zones, and the
// hit-test codes of the system's move and size loop.
#include "platform/os/non_client.h"
#include "platform/sim/system_drag.h"
#include "platform/window_drag.h"
#include "window/frame.h"

#include <gtest/gtest.h>

using vesk::window::restore_origin;
using vesk::window::title_edges;

TEST(RestoreOrigin, KeepsTheShareOfTheWidthAndTheDepthIntoTheStrip) {
  struct Case {
    QPoint cursor, grab;
    QSize maximized, normal;
    QRect available;
    QPoint expected;
  };
  const QRect hd(0, 0, 1920, 1040);
  const QRect wide(0, 0, 2560, 1400);
  const Case cases[] = {
      {{1500, 20}, {1500, 20}, {1920, 1040}, {1080, 780}, hd, {656, 0}},
      {{1900, 30}, {1900, 30}, {1920, 1040}, {1080, 780}, hd, {831, 0}},  // hangs left of the pointer
      {{1500, 500}, {1500, 20}, {1920, 1040}, {1080, 780}, hd, {656, 260}},  // y clamped from above
      {{2000, 15}, {2000, 15}, {2560, 1400}, {1200, 800}, wide, {1062, 0}},  // 1062.5 rounds to even
      {{2000, 900}, {2000, 15}, {2560, 1400}, {1200, 800}, wide, {1062, 600}},
      {{960, 20}, {960, 20}, {1920, 1040}, {1081, 780}, hd, {420, 0}},  // 540.5 rounds to 540
      {{500, 20}, {500, 20}, {1920, 1040}, {2000, 780}, hd, {0, 0}},  // wider than the area: left edge
      // A 1400-wide window on a 1280-wide monitor that starts at x 1920 starts at the monitor's left.
      {{2500, 10}, {600, 10}, {1280, 1000}, {1400, 700}, QRect(1920, 0, 1280, 1000), {1920, 0}},
      {{100, 10}, {50, 10}, {0, 1000}, {800, 600}, hd, {100, 0}},  // a zero width gives share 0
      {{-50, -40}, {10, 10}, {1920, 1040}, {800, 600}, QRect(-1280, -100, 1280, 1024), {-800, -50}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restore_origin(c.cursor, c.grab, c.maximized, c.normal, c.available), c.expected)
        << c.cursor.x() << "," << c.cursor.y();
  }
}

TEST(TitleStrip, EdgeZones) {
  const int w = 1000;
  struct Case {
    QPoint point;
    Qt::Edges edges;
  };
  const Case cases[] = {
      {{500, 6}, Qt::TopEdge},
      {{500, 7}, {}},
      {{6, 20}, Qt::LeftEdge},
      {{3, 3}, Qt::TopEdge | Qt::LeftEdge},
      {{994, 20}, Qt::RightEdge},
      {{993, 20}, {}},
      {{999, 0}, Qt::TopEdge | Qt::RightEdge},
      {{4, 30}, Qt::LeftEdge},
  };
  for (const Case& c : cases) EXPECT_EQ(title_edges(c.point, w), c.edges) << c.point.x() << "," << c.point.y();
  // A strip narrower than both zones counts the left one only.
  EXPECT_EQ(title_edges({5, 20}, 8), Qt::Edges(Qt::LeftEdge));
}

TEST(SystemDrag, HitTestCodesAndTheRecordedLoop) {
  using namespace vesk;
  EXPECT_EQ(platform::hit_test_code(Qt::LeftEdge), os::HTLEFT);
  EXPECT_EQ(platform::hit_test_code(Qt::RightEdge), os::HTRIGHT);
  EXPECT_EQ(platform::hit_test_code(Qt::TopEdge), os::HTTOP);
  EXPECT_EQ(platform::hit_test_code(Qt::BottomEdge), os::HTBOTTOM);
  EXPECT_EQ(platform::hit_test_code(Qt::TopEdge | Qt::LeftEdge), os::HTTOPLEFT);
  EXPECT_EQ(platform::hit_test_code(Qt::TopEdge | Qt::RightEdge), os::HTTOPRIGHT);
  EXPECT_EQ(platform::hit_test_code(Qt::BottomEdge | Qt::LeftEdge), os::HTBOTTOMLEFT);
  EXPECT_EQ(platform::hit_test_code(Qt::BottomEdge | Qt::RightEdge), os::HTBOTTOMRIGHT);
  EXPECT_EQ(platform::hit_test_code(Qt::LeftEdge | Qt::RightEdge), 0u);
  EXPECT_EQ(platform::hit_test_code({}), 0u);

  os::install<os::NonClientInput>(nullptr);
  EXPECT_FALSE(platform::start_system_move(0x10010));  // nothing installed: refused, never raised

  auto drags = sim::install_system_drags();
  EXPECT_TRUE(platform::start_system_move(0x10010));
  EXPECT_TRUE(platform::start_system_resize(0x10010, Qt::BottomEdge | Qt::RightEdge));
  EXPECT_FALSE(platform::start_system_resize(0x10010, {}));
  EXPECT_FALSE(platform::start_system_move(0));
  const std::vector<sim::SystemDrag> expected = {{0x10010, os::HTCAPTION}, {0x10010, os::HTBOTTOMRIGHT}};
  EXPECT_EQ(drags->drags(), expected);
  EXPECT_EQ(drags->captures_released(), 2);

  drags->set_raises(true);
  EXPECT_FALSE(platform::start_system_move(0x10010));
  os::install<os::NonClientInput>(nullptr);
}
