// The program's screen grab on the simulated desktop, as a grab of the whole screen sees it on
// Windows: the other programs' windows as the monitor's painter paints them and the program's own
// shown windows among them, in their stacking order, as the toolkit paints them; a hidden one is not
// there. Through it the assistant's capture of a window leaves out its own card, which it hides
// while it grabs.
#include "app/screen_picture.h"
#include "assistant/accessibility.h"
#include "assistant/ui/capture.h"
#include "platform/sim/compositor.h"
#include "platform/sim/install.h"
#include "platform/sim/monitor_painter.h"
#include "platform/sim/own_windows.h"
#include "platform/sim/session.h"
#include "support/sim_screens.h"
#include "surfaces/render.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

namespace vesk::app {
namespace {

const QString D1 = QStringLiteral("\\\\.\\DISPLAY1");
const QString D2 = QStringLiteral("\\\\.\\DISPLAY2");

QScreen* screen_named(const QString& name) {
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen->name() == name) return screen;
  }
  return nullptr;
}

// A frameless window of the program filled with one colour.
struct Panel : QWidget {
  Panel(QColor colour, QRect geometry) {
    setWindowFlag(Qt::FramelessWindowHint);
    fill = colour;
    setGeometry(geometry);
  }
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), fill); }
  QColor fill;
};

class ScreenPictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = sim::install_session(desk);
    compositor = sim::install_compositor(desk);
    test::sync_monitors(*desk, test::standard_screens());
    desk->add_process({900, u"C:\\Apps\\Ledger.exe"});
    sim::WindowSpec ledger_spec;
    ledger_spec.process_id = 900;
    ledger_spec.thread_id = 901;
    ledger_spec.title = u"Ledger";
    ledger_spec.rect = {100, 100, 900, 700};
    ledger = desk->add_window(ledger_spec);
    // Windows an earlier test of this program left shown are no part of this desktop: out of the way
    // while it lives, shown again after.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->isVisible()) {
        widget->hide();
        left_shown.emplace_back(widget);
      }
    }
    own = std::make_unique<sim::OwnWindowFilter>(desk);
    desk->set_foreground(ledger);
    assistant::set_transparent_overlays({});
    assistant::set_capture_overlays({});
  }
  void TearDown() override {
    own.reset();
    for (const QPointer<QWidget>& widget : left_shown) {
      if (widget) widget->show();
    }
    assistant::set_transparent_overlays({});
    assistant::set_capture_overlays({});
  }
  // What the monitor's painter alone shows there (the other programs' windows; the program's own as
  // plain panels).
  QRgb painted_alone(const QString& device, QPoint at) {
    return sim::paint_monitor(*desk, test::device_name(device)).pixel(at);
  }

  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  sim::Session session;
  std::shared_ptr<sim::SimCompositor> compositor;
  std::unique_ptr<sim::OwnWindowFilter> own;
  std::vector<QPointer<QWidget>> left_shown;
  os::Hwnd ledger = 0;
};

TEST_F(ScreenPictureTest, TheProgramsOwnShownWindowsArePaintedInTheirPlaceInTheStack) {
  const QColor red(200, 30, 30);
  Panel panel(red, QRect(300, 200, 200, 100));
  panel.show();
  const os::Hwnd panel_window = static_cast<os::Hwnd>(panel.winId());
  ASSERT_TRUE(desk->is_own_window(panel_window));
  ASSERT_EQ(desk->windows_front_to_back().front(), panel_window);

  // In front of the ledger: the panel's own pixels where it lies, the ledger's painting beside it.
  QImage screen = paint_screen(*desk, screen_named(D1));
  ASSERT_EQ(screen.size(), QSize(1920, 1080));
  EXPECT_EQ(QColor(screen.pixel(400, 250)), red);
  EXPECT_EQ(QColor(screen.pixel(300, 200)), red);
  EXPECT_EQ(QColor(screen.pixel(499, 299)), red);
  EXPECT_EQ(screen.pixel(600, 250), painted_alone(D1, {600, 250}));
  EXPECT_EQ(screen.pixel(299, 250), painted_alone(D1, {299, 250}));
  EXPECT_TRUE(test::save_render(screen, QStringLiteral("screen_grab_with_own_window")));

  // The ledger brought to the front covers it.
  desk->set_foreground(ledger);
  screen = paint_screen(*desk, screen_named(D1));
  EXPECT_EQ(screen.pixel(400, 250), painted_alone(D1, {400, 250}));
  EXPECT_NE(QColor(screen.pixel(400, 250)), red);

  // Raised again, then hidden: a hidden window leaves nothing behind.
  desk->set_foreground(panel_window);
  EXPECT_EQ(QColor(paint_screen(*desk, screen_named(D1)).pixel(400, 250)), red);
  panel.hide();
  EXPECT_EQ(paint_screen(*desk, screen_named(D1)).pixel(400, 250), painted_alone(D1, {400, 250}));
}

// On the 150 % screen a window's logical rectangle covers one and a half times as many pixels.
TEST_F(ScreenPictureTest, AWindowOnAScaledScreenCoversItsPhysicalPixels) {
  const QColor blue(30, 60, 200);
  Panel panel(blue, QRect(2000, 100, 100, 50));  // 80, 100 logical from the screen's origin
  panel.show();
  const QImage screen = paint_screen(*desk, screen_named(D2));
  ASSERT_EQ(screen.size(), QSize(1920, 1080));
  EXPECT_EQ(QColor(screen.pixel(120, 150)), blue);
  EXPECT_EQ(QColor(screen.pixel(269, 224)), blue);
  EXPECT_NE(QColor(screen.pixel(271, 150)), blue);
  EXPECT_NE(QColor(screen.pixel(120, 226)), blue);
  // Nothing of it on the other screen.
  const QImage first = paint_screen(*desk, screen_named(D1));
  for (int x = 0; x < first.width(); x += 7) EXPECT_NE(QColor(first.pixel(x, 150)), blue) << x;
}

// The assistant's card over the bottom of its target is hidden while the capture grabs, so the frame
// is the window alone; a window of the program that stays shown is in the picture.
TEST_F(ScreenPictureTest, TheAssistantsCaptureLeavesItsHiddenCardOutOfTheFrame) {
  const QColor red(200, 30, 30);
  Panel card(red, QRect(300, 600, 300, 60));
  card.winId();  // the card never takes the focus, as the real one
  desk->set_window_long_ptr(static_cast<os::Hwnd>(card.winId()), os::GWL_EXSTYLE, os::WS_EX_NOACTIVATE);
  card.show();
  ASSERT_EQ(desk->foreground_window(), ledger);
  EXPECT_EQ(QColor(paint_screen(*desk, screen_named(D1)).pixel(400, 630)), red) << "the card is on screen";

  assistant::CaptureService service([this](QScreen* screen) { return paint_screen(*desk, screen); },
                                    [&] { return std::vector<QWidget*>{&card}; });
  const assistant::Frame frame = service(assistant::WindowsAccessibility::identity(ledger), assistant::CancelToken::make());
  EXPECT_TRUE(card.isVisible()) << "shown again after the capture";
  EXPECT_EQ(frame.bounds, (assistant::Bounds{101, 101, 899, 699}));
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(frame.png, "PNG"));
  ASSERT_EQ(decoded.size(), QSize(798, 598));
  card.hide();
  const QImage alone = paint_screen(*desk, screen_named(D1)).copy(101, 101, 798, 598).convertToFormat(decoded.format());
  EXPECT_EQ(decoded, alone);
  EXPECT_TRUE(test::save_render(decoded, QStringLiteral("assistant_capture_without_its_card")));
}

}  // namespace
}  // namespace vesk::app
