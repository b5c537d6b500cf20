// Monitor snapshots, crops, the point-to-read strip and the conversions between physical, global
// logical and overlay-local logical pixels, on the two offscreen screens (100 % and 150 %).
#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "reader/reader_capture.h"
#include "support/screen_set.h"
#include "support/sim_screens.h"

#include <QColor>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::reader::capture {
namespace {

const QString D1 = QStringLiteral("\\\\.\\DISPLAY1");
const QString D2 = QStringLiteral("\\\\.\\DISPLAY2");

// Each pixel's colour encodes its own position, so a copied pixel tells where it came from.
QImage coded_image(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x / 256) * 16 + y / 256));
  }
  return image;
}

MonitorSnapshot snapshot_of(QRect logical, PhysicalRect physical, double dpr) {
  MonitorSnapshot s;
  s.image = coded_image(physical.right - physical.left, physical.bottom - physical.top);
  s.image.setDevicePixelRatio(dpr == 0 ? 1.0 : dpr);
  s.logical_geometry = logical;
  s.physical_geometry = physical;
  s.dpr = dpr;
  s.screen_name = D2;
  return s;
}

platform::Target window_at(PhysicalRect rect) {
  platform::Target t;
  t.rect = rect;
  return t;
}

std::vector<QScreen*> screens() {
  const auto list = QGuiApplication::screens();
  return {list.begin(), list.end()};
}

TEST(ScreenChoiceTest, TheMonitorSharingMostOfTheWindowWinsAndTiesGoToTheEarlierScreen) {
  const std::map<QString, PhysicalRect> named = {{D1, {0, 0, 1920, 1080}}, {D2, {1920, 0, 3840, 1080}}};
  const std::map<QString, PhysicalRect> only_first = {{D1, {0, 0, 1920, 1080}}};
  struct Row {
    const char* what;
    PhysicalRect window;
    const std::map<QString, PhysicalRect>* monitors;
    QString expected;
  };
  const Row rows[] = {
      {"wholly on the first", {100, 100, 900, 700}, &named, D1},
      {"mostly on the second", {1800, 100, 2600, 700}, &named, D2},
      {"mostly on the first", {1200, 100, 2000, 700}, &named, D1},
      {"an exact tie", {1520, 100, 2320, 700}, &named, D1},
      {"off every monitor", {5000, 5000, 5600, 5400}, &named, D1},
      {"an empty rectangle", {0, 0, 0, 0}, &named, D1},
      // Unnamed, the second monitor is its logical bounds times its own ratio: (2880, 0)-(4800, 1080).
      {"past the second's real edge, unnamed", {4000, 100, 4500, 500}, &only_first, D2},
      {"past the second's real edge, named", {4000, 100, 4500, 500}, &named, D1},
  };
  for (const Row& row : rows) {
    QScreen* chosen = screen_for_target(window_at(row.window), screens(), *row.monitors);
    ASSERT_NE(chosen, nullptr) << row.what;
    EXPECT_EQ(chosen->name(), row.expected) << row.what;
  }
  try {
    screen_for_target(window_at({0, 0, 10, 10}), {}, named);
    ADD_FAILURE() << "no screen must fail";
  } catch (const CaptureError& failure) {
    EXPECT_STREQ(failure.what(), NO_SCREEN);
  }
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk = sim::Desktop::create();
    sim::install_desktop(desk);
    test::sync_monitors(*desk, test::standard_screens());
  }
  std::shared_ptr<sim::Desktop> desk;
};

TEST_F(CaptureTest, TheSnapshotIsADetachedPhysicalSizedPictureOfTheChosenMonitor) {
  QImage source = coded_image(1920, 1080);
  QScreen* asked = nullptr;
  const Grab grab = [&](QScreen* screen) {
    asked = screen;
    return source;  // ratio left at 1: the screen's ratio stands
  };
  const MonitorSnapshot s = capture_foreground_monitor(window_at({2000, 100, 3000, 900}), grab);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->name(), D2);
  EXPECT_EQ(s.screen_name, D2);
  EXPECT_EQ(s.logical_geometry, QRect(1920, 0, 1280, 720));
  EXPECT_EQ(s.physical_geometry, (PhysicalRect{1920, 0, 3840, 1080}));
  EXPECT_DOUBLE_EQ(s.dpr, 1.5);
  EXPECT_DOUBLE_EQ(s.image.devicePixelRatio(), 1.5);
  EXPECT_EQ(s.image.size(), QSize(1920, 1080));
  source.setPixel(5, 5, qRgb(255, 0, 255));  // the grab's own buffer changes afterwards
  EXPECT_EQ(s.image.pixel(5, 5), qRgb(5, 5, 0));

  // A grab that names its own ratio keeps it.
  const MonitorSnapshot primary = capture_foreground_monitor(window_at({10, 10, 200, 200}), [&](QScreen*) {
    QImage image = coded_image(1920, 1080);
    image.setDevicePixelRatio(1.25);
    return image;
  });
  EXPECT_EQ(primary.screen_name, D1);
  EXPECT_DOUBLE_EQ(primary.dpr, 1.25);
}

TEST(CropTest, EdgesRoundOutwardAndTheHeightIsTheScaledLogicalHeightRoundedUp) {
  struct Row {
    QRect logical;
    PhysicalRect physical;
    double dpr;
    QRectF chosen;
    QRect source;  // image pixels copied
  };
  const Row rows[] = {
      {{0, 0, 100, 100}, {0, 0, 150, 150}, 1.5, QRectF(1, 1, 5, 5), QRect(1, 1, 8, 8)},
      {{100, 50, 400, 300}, {125, 62, 625, 437}, 1.25, QRectF(101, 51, 100, 30), QRect(1, 1, 126, 38)},
      // Dragged up and to the left: normalized first.
      {{0, 0, 100, 100}, {0, 0, 150, 150}, 1.5, QRectF(6, 6, -5, -5), QRect(1, 1, 8, 8)},
      // Reaching past the right and bottom edges: cut at the monitor.
      {{0, 0, 100, 100}, {0, 0, 100, 100}, 1.0, QRectF(90, 95, 40, 40), QRect(90, 95, 10, 5)},
  };
  for (const Row& row : rows) {
    const MonitorSnapshot s = snapshot_of(row.logical, row.physical, row.dpr);
    const CaptureFrame f = crop(s, row.chosen);
    EXPECT_EQ(f.image.size(), row.source.size()) << row.chosen.x();
    EXPECT_EQ(f.image.pixel(0, 0), s.image.pixel(row.source.topLeft()));
    EXPECT_EQ(f.physical_rect, (PhysicalRect{row.physical.left + row.source.left(), row.physical.top + row.source.top(),
                                             row.physical.left + row.source.left() + row.source.width(),
                                             row.physical.top + row.source.top() + row.source.height()}));
    EXPECT_EQ(f.logical_rect, clamp_selection(row.chosen, QRectF(row.logical)).value());
    EXPECT_EQ(f.screen_name, D2);
  }
  // Ties round to even nowhere here: physical_crop only floors and ceils.
  EXPECT_EQ(physical_crop({1, 1, 6, 6}, 1.5, {0, 0, 100, 100}), (ImageSource{1, 1, 9, 8}));
}

TEST(CropTest, TooSmallOutsideAndUnmeasurableCropsFailWithTheirSentences) {
  const MonitorSnapshot s = snapshot_of({0, 0, 100, 100}, {0, 0, 150, 150}, 1.5);
  struct Row {
    const char* what;
    MonitorSnapshot snapshot;
    QRectF chosen;
    const char* sentence;
  };
  MonitorSnapshot small_image = s;
  small_image.image = coded_image(20, 20);  // the picture covers less than the geometry says
  MonitorSnapshot no_ratio = s;
  no_ratio.dpr = 0;  // never taken as 1 by a crop
  const Row rows[] = {
      {"3 by 50", s, QRectF(10, 10, 3, 50), TOO_SMALL},
      {"wholly outside", s, QRectF(200, 200, 50, 50), TOO_SMALL},
      {"a sliver inside the edge", s, QRectF(97, 10, 50, 50), TOO_SMALL},
      {"past the picture", small_image, QRectF(50, 50, 20, 20), OUTSIDE},
      {"ratio 0", no_ratio, QRectF(10, 10, 20, 20), OUTSIDE},
  };
  for (const Row& row : rows) {
    try {
      crop(row.snapshot, row.chosen);
      ADD_FAILURE() << row.what;
    } catch (const CropError& failure) {
      EXPECT_STREQ(failure.what(), row.sentence) << row.what;
    }
  }
}

TEST(ConversionTest, PointsAndRectanglesRoundTiesToEvenAndARatioOfZeroCountsAsOne) {
  const MonitorSnapshot s = snapshot_of({1920, 0, 1280, 720}, {1920, 0, 3840, 1080}, 1.5);
  // 1 × 1.5 = 1.5 → 2; 3 × 1.5 = 4.5 → 4 (ties to even).
  EXPECT_EQ(to_physical_point(s, {1, 3}), (PhysicalPoint{1922, 4}));
  EXPECT_EQ(from_physical_point(s, {1922, 4}), QPointF(1920 + 2 / 1.5, 4 / 1.5));
  for (const QPointF local : {QPointF(0, 0), QPointF(640.4, 359.6), QPointF(1279, 719)}) {
    const PhysicalPoint p = to_physical_point(s, local);
    const QPointF back = from_physical_point(s, QPointF(p.x, p.y));
    EXPECT_NEAR(back.x(), 1920 + local.x(), 0.5 / 1.5 + 1e-9);
    EXPECT_NEAR(back.y(), local.y(), 0.5 / 1.5 + 1e-9);
  }
  EXPECT_EQ(to_physical_rect(s, QRectF(1921, 1, 3, 5)), (PhysicalSpan{1922, 2, 4, 8}));  // 1.5 → 2, 4.5 → 4, 7.5 → 8
  EXPECT_EQ(to_overlay_rects(s, {{1950, 30, 15, 45}, {1920, 0, 3, 3}}),
            (std::vector<QRectF>{QRectF(20, 20, 10, 30), QRectF(0, 0, 2, 2)}));

  MonitorSnapshot zero = snapshot_of({0, 0, 960, 540}, {0, 0, 960, 540}, 0);
  EXPECT_EQ(to_physical_point(zero, {10, 20}), (PhysicalPoint{10, 20}));
  EXPECT_EQ(from_physical_point(zero, {10, 20}), QPointF(10, 20));
  EXPECT_EQ(to_physical_rect(zero, QRectF(1, 2, 3, 4)), (PhysicalSpan{1, 2, 3, 4}));
  EXPECT_EQ(to_overlay_rects(zero, {{1, 2, 3, 4}}), (std::vector<QRectF>{QRectF(1, 2, 3, 4)}));
}

TEST(LineFrameTest, TheStripSpansTheWindowOnThisMonitorFromJustAboveTheClickDown) {
  const MonitorSnapshot s = snapshot_of({1920, 0, 1280, 720}, {1920, 0, 3840, 1080}, 1.5);
  // A window from physical (2070, 150) to (3000, 900): logical 100 .. 720 across, bottom 600.
  CaptureFrame f = line_frame(s, {300, 200}, PhysicalRect{2070, 150, 3000, 900});
  EXPECT_EQ(f.logical_rect, QRectF(2020, 172, 620, 428));
  // A click 10 px below the monitor's top: the allowance is cut by the clamp.
  f = line_frame(s, {300, 10}, PhysicalRect{2070, 150, 3000, 900});
  EXPECT_EQ(f.logical_rect.top(), 0);
  // No window rectangle: the monitor's whole width down to its bottom.
  f = line_frame(s, {300, 100}, PhysicalRect{0, 0, 0, 0});
  EXPECT_EQ(f.logical_rect, QRectF(1920, 72, 1280, 648));
  // A window reaching past the monitor is cut at its edge.
  f = line_frame(s, {300, 100}, PhysicalRect{1500, 0, 4500, 2000});
  EXPECT_EQ(f.logical_rect, QRectF(1920, 72, 1280, 648));
  // A ratio of 0 is taken as 1 for the strip's edges (the crop then cannot measure it).
  MonitorSnapshot zero = snapshot_of({0, 0, 960, 540}, {0, 0, 960, 540}, 0);
  EXPECT_THROW(line_frame(zero, {10, 100}, PhysicalRect{10, 10, 500, 500}), CropError);
  MonitorSnapshot synthetic = snapshot_of({0, 0, 960, 540}, {0, 0, 960, 540}, 1.0);
  f = line_frame(synthetic, {10, 100}, PhysicalRect{10, 10, 500, 500});
  EXPECT_EQ(f.logical_rect, QRectF(10, 72, 490, 428));
  EXPECT_EQ(f.physical_rect, (PhysicalRect{10, 72, 500, 500}));
}

}  // namespace
}  // namespace vesk::reader::capture
