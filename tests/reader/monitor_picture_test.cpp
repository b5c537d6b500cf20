// The example reading scene's first monitor as the reader freezes it: the simulated monitor's
// painter is the grab, the snapshot is cropped where a drag would be, and the picture with the crop
// outlined is written to artefacts/reader for a person to look at.
#include "platform/sim/monitor_painter.h"
#include "platform/sim/scene.h"
#include "reader/reader_capture.h"
#include "reader_desktop.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace vesk::reader::capture {
namespace {

class MonitorPictureTest : public test::ReaderDesktopTest {};

TEST_F(MonitorPictureTest, TheExampleScenesMonitorIsPaintedFrozenAndCropped) {
  auto scene = sim::Desktop::create();
  sim::install_desktop(scene);
  const sim::SceneNames names =
      sim::load_scene_file(*scene, QStringLiteral(VESK_TEST_SOURCE_DIR "/tests/support/scenes/reader.json"));
  platform::Target target;
  target.hwnd = names.windows.at("word");
  scene->window_rect(target.hwnd, &target.rect);
  const Grab grab = [&](QScreen* screen) { return sim::paint_monitor(*scene, screen->name().toStdU16String()); };
  const MonitorSnapshot snapshot = capture_foreground_monitor(target, grab);
  EXPECT_EQ(snapshot.screen_name, QStringLiteral("\\\\.\\DISPLAY1"));
  EXPECT_EQ(snapshot.image.size(), QSize(1920, 1080));

  // A drag over the second paragraph of the letter.
  const CaptureFrame frame = crop(snapshot, QRectF(100, 150, 560, 70));
  EXPECT_EQ(frame.physical_rect, (PhysicalRect{100, 150, 660, 220}));
  EXPECT_EQ(frame.image.size(), QSize(560, 70));
  // The crop holds painted text: not all of it is the window's background.
  int dark = 0;
  for (int y = 0; y < frame.image.height(); ++y) {
    for (int x = 0; x < frame.image.width(); ++x) dark += qGray(frame.image.pixel(x, y)) < 100;
  }
  EXPECT_GT(dark, 200);

  QDir().mkpath(VESK_ARTEFACTS_DIR);
  QImage outlined = snapshot.image.copy();
  outlined.setDevicePixelRatio(1.0);
  {
    QPainter painter(&outlined);
    painter.setPen(QPen(QColor(230, 40, 40), 3));
    const PhysicalRect& p = frame.physical_rect;
    painter.drawRect(QRect(p.left, p.top, p.right - p.left, p.bottom - p.top));
  }
  EXPECT_TRUE(outlined.save(VESK_ARTEFACTS_DIR "/reader-scene-monitor-with-crop.png"));
  EXPECT_TRUE(frame.image.save(VESK_ARTEFACTS_DIR "/reader-scene-crop.png"));
  // The second monitor at 150 %: the browser's PDF viewer, painted at the monitor's physical size.
  target.hwnd = names.windows.at("browser");
  scene->window_rect(target.hwnd, &target.rect);
  const MonitorSnapshot second = capture_foreground_monitor(target, grab);
  EXPECT_EQ(second.screen_name, QStringLiteral("\\\\.\\DISPLAY2"));
  EXPECT_DOUBLE_EQ(second.dpr, 1.5);
  EXPECT_EQ(second.image.size(), QSize(1920, 1080));
  QImage plain = second.image.copy();
  plain.setDevicePixelRatio(1.0);
  EXPECT_TRUE(plain.save(VESK_ARTEFACTS_DIR "/reader-scene-second-monitor.png"));
  sim::install_desktop(desk);
}

}  // namespace
}  // namespace vesk::reader::capture
