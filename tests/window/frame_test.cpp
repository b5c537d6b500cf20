// The frameless frame of the main window on the simulated desktop: drags out of the maximized
// state, the strip's edge zones and the grips, double-clicks, WM_NCCALCSIZE and the native set-up.
#include "window_fixture.h"

#include "platform/os/non_client.h"
#include "support/screen_set.h"
#include "render.h"
#include "surfaces/theme.h"

#include <QPainter>

#include <QScrollArea>
#include <QScrollBar>
#include <QScreen>
#include <QStackedWidget>
#include <QStyleHints>
#include <QVBoxLayout>

using vesk::test::WindowTest;
using vesk::window::MainWindow;
namespace os = vesk::os;
namespace sim = vesk::sim;

namespace {

// winId() makes Qt create the native window if there is none yet, so the handle can key the
// simulated desktop's records at any point.
os::Hwnd hwnd(QWidget& w) { return static_cast<os::Hwnd>(w.winId()); }

// One processEvents() call is one turn, the unit in which the tests below measure how long the
// title strip holds a restored window. Later tests count turns exactly, so the helper must not add
// a call of its own.
void turns(int count) {
  for (int i = 0; i < count; ++i) QApplication::processEvents();
}

}  // namespace

// Runs three drags on one window: a full one that ends in the system's move, one released too
// early, and one that never leaves the start-drag distance. The recorded drags must be cleared
// between them, or the first drag's entry would hide a wrong result later.
TEST_F(WindowTest, DragOutOfTheMaximizedStateLandsUnderThePointerThenWindowsTakesOver) {
  MainWindow& w = make();
  w.showMaximized();
  QApplication::processEvents();
  ASSERT_TRUE(w.isMaximized());
  EXPECT_TRUE(desk->is_zoomed(hwnd(w)));
  auto* strip = w.frame().titlebar;
  const int distance = QApplication::startDragDistance();

  QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(600, 20));
  EXPECT_EQ(strip->pull(), QPoint(600, 20));
  EXPECT_TRUE(strip->held());
  // With a distance of 10 this moves 5 across and 4 down, 9 in total, so it stays just short even
  // when both axes are added up.
  QTest::mouseMove(strip, QPoint(600 + distance / 2, 20 + distance / 2 - 1));
  EXPECT_TRUE(w.isMaximized());  // under the start-drag distance nothing happens
  EXPECT_TRUE(drags->drags().empty());

  // Both sizes have to be read before the next move, because that move restores the window and
  // w.size() then no longer gives the maximized size.
  const QSize maximized = w.size();
  const QSize normal = w.normalGeometry().size();
  // Strip coordinates serve as the global cursor position here, which holds only while the
  // maximized window starts at the desktop's origin. The test on the second screen has to map
  // them.
  const QPoint pointer(600 + distance + 30, 24);
  QTest::mouseMove(strip, pointer);
  // The expected place comes from the same function the window uses, so this checks that the frame
  // passes the right inputs. The arithmetic itself is pinned with fixed numbers in
  // frame_logic_test.cpp.
  const QPoint target = vesk::window::restore_origin(pointer, QPoint(600, 20), maximized, normal,
                                                     w.screen()->availableGeometry());
  EXPECT_FALSE(w.isMaximized());
  EXPECT_EQ(w.pos(), target);
  // The grab point is used up by the restore, so further mouse moves of the same press cannot
  // restore the window a second time.
  EXPECT_FALSE(strip->pull().has_value());
  EXPECT_TRUE(drags->drags().empty());  // held first, the system's move only once it stays put

  w.move(900, 300);  // Windows puts the window back at its old place
  turns(1);
  EXPECT_EQ(w.pos(), target);  // and it is held at the target again
  // Stops at the first recorded drag. The cap of 20 turns makes a missing handover fail at the
  // comparison below instead of hanging the test.
  for (int i = 0; i < 20 && drags->drags().empty(); ++i) turns(1);
  const std::vector<sim::SystemDrag> move = {{hwnd(w), os::HTCAPTION}};
  EXPECT_EQ(drags->drags(), move);
  EXPECT_FALSE(desk->is_zoomed(hwnd(w)));
  QTest::mouseRelease(strip, Qt::LeftButton, {}, pointer);
  EXPECT_FALSE(strip->held());

  // Released before the window settled: no system move.
  drags->clear();
  w.showMaximized();
  QApplication::processEvents();
  QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(300, 30));
  QTest::mouseMove(strip, QPoint(300 + distance + 5, 30));
  QTest::mouseRelease(strip, Qt::LeftButton, {}, QPoint(300 + distance + 5, 30));
  // Allows as many turns as the loop above grants a handover, so a system move that was only
  // delayed past the release would still be caught.
  turns(20);
  EXPECT_FALSE(w.isMaximized());
  EXPECT_TRUE(drags->drags().empty());

  // Pressed and released within the distance: nothing changes.
  w.showMaximized();
  QApplication::processEvents();
  QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(300, 30));
  // One pixel on each axis, two in total, stays within the start-drag distance.
  QTest::mouseMove(strip, QPoint(301, 31));
  QTest::mouseRelease(strip, Qt::LeftButton, {}, QPoint(301, 31));
  turns(5);
  EXPECT_TRUE(w.isMaximized());
  EXPECT_TRUE(drags->drags().empty());
}

// Repeats the drag on a screen whose origin and scale both differ from the first one's, so a
// mix-up of strip, global or physical coordinates shows as a wrong position.
TEST_F(WindowTest, OnTheScreenAt150PercentTheWindowLandsInLogicalPixelsOnThatScreen) {
  MainWindow& w = make();
  QScreen* second = vesk::test::ScreenSet::screen(QStringLiteral("\\\\.\\DISPLAY2"));
  ASSERT_NE(second, nullptr);
  // Stops the test if the fixture's screens change, since at a ratio of 1 logical and physical
  // pixels are the same and the checks would prove nothing.
  ASSERT_EQ(second->devicePixelRatio(), 1.5);
  // The window fills the screen it is on when maximized, so it has to be moved there first.
  w.move(second->geometry().topLeft() + QPoint(20, 20));
  w.showMaximized();
  QApplication::processEvents();
  ASSERT_TRUE(w.isMaximized());
  ASSERT_EQ(w.screen(), second);
  EXPECT_FALSE(w.windowHandle()->startSystemMove());  // the offscreen platform refuses Qt's own move

  auto* strip = w.frame().titlebar;
  QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(1000, 22));
  // The global point is fixed while the window is still maximized. Mapping it after the restore
  // would start from the window's new position and give another point.
  const QPoint pointer = strip->mapToGlobal(QPoint(1000 + QApplication::startDragDistance() + 10, 22));
  const QSize maximized = w.size();
  const QSize normal = w.normalGeometry().size();
  QTest::mouseMove(strip, strip->mapFromGlobal(pointer));
  const QPoint target = vesk::window::restore_origin(pointer, QPoint(1000, 22), maximized, normal, second->availableGeometry());
  EXPECT_EQ(w.pos(), target);
  EXPECT_TRUE(second->availableGeometry().contains(target));
  EXPECT_EQ(target.y(), second->availableGeometry().top());  // taller than the screen: its top edge
  for (int i = 0; i < 20 && drags->drags().empty(); ++i) turns(1);
  const std::vector<sim::SystemDrag> move = {{hwnd(w), os::HTCAPTION}};
  EXPECT_EQ(drags->drags(), move);
  QTest::mouseRelease(strip, Qt::LeftButton);
}

// Pins the upper bound of the hold: a window that is moved away on every turn is still given to
// the system's move, after exactly SETTLE_LIMIT turns.
TEST_F(WindowTest, AWindowThatNeverSettlesIsHandedOverAfterTwelveTurns) {
  MainWindow& w = make();
  w.showMaximized();
  QApplication::processEvents();
  auto* strip = w.frame().titlebar;
  QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(600, 20));
  QTest::mouseMove(strip, QPoint(600 + QApplication::startDragDistance() + 40, 20));
  ASSERT_FALSE(w.isMaximized());
  int turns_taken = 0;
  // The cap of 40 only ends the loop when no handover comes; turns_taken would then be 40 and fail
  // the comparison below.
  while (drags->drags().empty() && turns_taken < 40) {
    // The shift is applied before each turn, so no turn finds the window at rest where it was last
    // held.
    w.move(w.pos() + QPoint(7, 0));  // Windows keeps moving it away
    turns(1);
    ++turns_taken;
  }
  EXPECT_EQ(turns_taken, vesk::window::TitleBar::SETTLE_LIMIT);
  const std::vector<sim::SystemDrag> move = {{hwnd(w), os::HTCAPTION}};
  EXPECT_EQ(drags->drags(), move);
  QTest::mouseRelease(strip, Qt::LeftButton);
}

TEST_F(WindowTest, EdgeZonesAndGripsStartTheSystemResize) {
  MainWindow& w = make();
  // The points below are chosen for this size. On a width of 1080 the strip's right zone starts at
  // 1074, in the way 994 is the first right-edge pixel of a 1000-wide strip.
  w.resize(1080, 780);
  w.show();
  QApplication::processEvents();
  const os::Hwnd h = hwnd(w);
  struct Case {
    QPoint at;  // window coordinates
    os::UIntPtr code;
  };
  const Case cases[] = {
      {{4, 30}, os::HTLEFT},  // the strip's left zone, though the cursor there shows no resize shape
      {{540, 3}, os::HTTOP},
      {{2, 2}, os::HTTOPLEFT},
      {{1078, 3}, os::HTTOPRIGHT},
      {{1077, 40}, os::HTRIGHT},
      {{2, 400}, os::HTLEFT},          // left grip
      {{1077, 400}, os::HTRIGHT},      // right grip
      {{540, 777}, os::HTBOTTOM},      // bottom grip
      {{2, 777}, os::HTBOTTOMLEFT},    // corner grips stack above the side ones
      {{1077, 777}, os::HTBOTTOMRIGHT},
      {{540, 30}, os::HTCAPTION},      // the strip elsewhere moves the normal window
  };
  for (const Case& c : cases) {
    drags->clear();
    // childAt() picks the topmost widget at the point, so each case also tests the stacking of
    // strip, side grips and corner grips, not only the code that one widget sends.
    QWidget* under = w.childAt(c.at);
    ASSERT_NE(under, nullptr);
    QTest::mousePress(under, Qt::LeftButton, {}, under->mapFrom(&w, c.at));
    // Ends the press before the next case begins. The comparison below expects exactly one entry,
    // so the release must not start a drag either.
    QTest::mouseRelease(under, Qt::LeftButton, {}, under->mapFrom(&w, c.at));
    const std::vector<sim::SystemDrag> expected = {{h, c.code}};
    EXPECT_EQ(drags->drags(), expected) << c.at.x() << "," << c.at.y();
  }
  // A right press starts nothing.
  drags->clear();
  QTest::mousePress(w.frame().titlebar, Qt::RightButton, {}, QPoint(540, 30));
  EXPECT_TRUE(drags->drags().empty());
  QTest::mouseRelease(w.frame().titlebar, Qt::RightButton, {}, QPoint(540, 30));
  // The strip takes the top 44 px; the grips the rest of the edges.
  EXPECT_EQ(w.childAt(QPoint(2, 20)), w.frame().titlebar);
  // The left grip runs from y 6 down to 780 and so reaches behind the strip. The point (2, 20)
  // lies in both and must go to the strip, which therefore has to stay above the grip.
  EXPECT_EQ(w.frame().grips[0]->geometry(), QRect(0, 6, 6, 774));
  // The bottom grip leaves 6 pixels free at each end for the corners: 1080 - 2 * 6 = 1068, at y
  // 780 - 6 = 774.
  EXPECT_EQ(w.frame().grips[2]->geometry(), QRect(6, 774, 1068, 6));
  EXPECT_EQ(w.frame().grips[4]->geometry(), QRect(1074, 774, 6, 6));
}

TEST_F(WindowTest, DoubleClickOnTheStripTogglesOutsideTheEdgeZones) {
  MainWindow& w = make();
  w.show();
  QApplication::processEvents();
  auto* strip = w.frame().titlebar;
  EXPECT_EQ(w.maximize_button->accessibleName(), "Maximize Vesk");
  // y 4 lies in the top edge zone, which ends at y 6, so this double-click must not maximize; y 20
  // below is clear of it.
  QTest::mouseDClick(strip, Qt::LeftButton, {}, QPoint(500, 4));
  EXPECT_FALSE(w.isMaximized());
  QTest::mouseDClick(strip, Qt::LeftButton, {}, QPoint(500, 20));
  EXPECT_TRUE(w.isMaximized());
  EXPECT_EQ(w.maximize_button->accessibleName(), "Restore Vesk");
  EXPECT_EQ(w.maximize_button->toolTip(), "Restore");
  // The button and the strip switch the same state, and the button's name and tooltip must follow
  // whichever of them caused the change.
  QTest::mouseClick(w.maximize_button, Qt::LeftButton);
  EXPECT_FALSE(w.isMaximized());
  EXPECT_EQ(w.maximize_button->accessibleName(), "Maximize Vesk");
  EXPECT_EQ(w.maximize_button->toolTip(), "Maximize");
}

TEST_F(WindowTest, WheelOverTheStripScrollsTheShownPage) {
  MainWindow& w = make();
  // Small enough that the settings page overflows its viewport. The assertion on maximum() guards
  // this, since a page that fits could not scroll.
  w.resize(860, 650);
  w.show();
  QApplication::processEvents();
  QScrollBar* bar = w.settings_scroll->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), 0);
  const QPoint at(400, 20);
  // An angle delta of -120 is one wheel notch towards the user, which scrolls down. The event goes
  // straight to the strip, so the bar moves only if the strip passes it on.
  QWheelEvent turn(at, w.frame().titlebar->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QApplication::sendEvent(w.frame().titlebar, &turn);
  EXPECT_GT(bar->value(), 0);
}

// Sends the message by hand and checks both the answer and the rectangle, which the handler
// changes in place. The inset applies only while the window is maximized.
TEST_F(WindowTest, NcCalcSizeMakesTheWholeWindowClientArea) {
  // The two frame metrics differ so that swapped axes would show. With the padding added, the
  // inset is 4 + 4 = 8 across and 5 + 4 = 9 down: -8 becomes 0, -9 becomes 0, 1928 becomes 1920
  // and 1089 becomes 1080.
  desk->set_metric(os::SM_CXSIZEFRAME, 4);
  desk->set_metric(os::SM_CYSIZEFRAME, 5);
  desk->set_metric(os::SM_CXPADDEDBORDER, 4);
  MainWindow& w = make();
  w.showMaximized();
  QApplication::processEvents();
  ASSERT_TRUE(desk->is_zoomed(hwnd(w)));

  os::NcCalcSizeParams params;
  params.rgrc[0] = {-8, -9, 1928, 1089};
  os::Msg msg;
  msg.hWnd = hwnd(w);
  msg.message = os::WM_NCCALCSIZE;
  // A nonzero wParam means lParam points to the parameter block. rgrc[0] goes in as the proposed
  // window rectangle and comes back as the client area.
  msg.wParam = 1;
  msg.lParam = reinterpret_cast<os::LongPtr>(&params);
  EXPECT_EQ(vesk::test::send_native_message(w.windowHandle(), msg), qintptr{0});
  EXPECT_EQ(params.rgrc[0], (os::Rect{0, 0, 1920, 1080}));  // inset by the frame and padding on every side

  msg.wParam = 0;  // the default handling runs
  EXPECT_EQ(vesk::test::send_native_message(w.windowHandle(), msg), std::nullopt);

  w.showNormal();
  QApplication::processEvents();
  msg.wParam = 1;
  // Filled again because the first answer overwrote it. A normal window has no part hanging off
  // the screen, so the rectangle must come back unchanged.
  params.rgrc[0] = {100, 100, 900, 700};
  EXPECT_EQ(vesk::test::send_native_message(w.windowHandle(), msg), qintptr{0});
  EXPECT_EQ(params.rgrc[0], (os::Rect{100, 100, 900, 700}));

  os::Msg other = msg;
  other.message = 0x0084;  // WM_NCHITTEST is not answered
  EXPECT_EQ(vesk::test::send_native_message(w.windowHandle(), other), std::nullopt);
}

TEST_F(WindowTest, NativeSetUpOnWindows10AndWindows11) {
  for (auto version : {sim::WindowsVersion::Windows11, sim::WindowsVersion::Windows10}) {
    desk->set_windows_version(version);
    // The desktop's call lists keep growing over both passes, so each pass counts from where it
    // started.
    const auto dwm_before = desk->dwm_calls().size();
    const auto longs_before = desk->set_window_long_calls().size();
    // Stays -1 if the style is never set, which fails the comparison with 2 below.
    int dwm_at_style = -1;
    bool native_at_identity = false;
    // Notes how many DWM calls have been made when the style is about to be set, which turns the
    // required order into a number.
    desk->before("SetWindowLongPtrW", [&] { dwm_at_style = static_cast<int>(desk->dwm_calls().size() - dwm_before); });
    vesk::window::WindowServices s = services();
    window.reset();
    // The lambda runs at once and hands over the fixture's services with only the identity hook
    // replaced. The hook writes to locals of this pass, which outlive the constructor call.
    auto made = std::make_unique<MainWindow>(settings, history, nullptr, nullptr, nullptr, nullptr, [&] {
      s.identity = [&](QWidget* top) {
        native_at_identity = top->testAttribute(Qt::WA_WState_Created);
        identity_attached_at = static_cast<int>(desk->dwm_calls().size() - dwm_before);
      };
      return s;
    }());
    // The rule holds references to this pass's locals and must be gone before they are.
    desk->clear_rules();
    const os::Hwnd h = hwnd(*made);
    EXPECT_TRUE(native_at_identity);   // the native window exists first
    EXPECT_EQ(identity_attached_at, 0);  // the identity before the corners
    const auto dwm = desk->dwm_calls();
    // Both Windows versions are expected to get the same two calls. The assertion also guards the
    // two indexed reads below.
    ASSERT_EQ(dwm.size() - dwm_before, 2u);
    EXPECT_EQ(dwm[dwm_before].window, h);
    EXPECT_EQ(dwm[dwm_before].attribute, os::DWMWA_WINDOW_CORNER_PREFERENCE);
    EXPECT_EQ(dwm[dwm_before + 1].attribute, os::DWMWA_BORDER_COLOR);
    EXPECT_EQ(dwm_at_style, 2);  // the corners before the frame
    ASSERT_GT(desk->set_window_long_calls().size(), longs_before);
    const auto style = static_cast<std::uint32_t>(desk->window_long_ptr(h, os::GWL_STYLE));
    for (auto bit : {os::WS_THICKFRAME, os::WS_CAPTION, os::WS_SYSMENU, os::WS_MINIMIZEBOX, os::WS_MAXIMIZEBOX}) {
      EXPECT_TRUE(style & bit) << bit;
    }
    EXPECT_TRUE(made->built());
    made.reset();
  }
}

TEST_F(WindowTest, MaximizeGlyphsRender) {
  MainWindow& w = make();
  w.show();
  QApplication::processEvents();
  // Grabbed before maximizing, since it is the same button that changes its glyph.
  QImage normal = w.maximize_button->grab().toImage();
  w.showMaximized();
  QApplication::processEvents();
  QImage restore = w.maximize_button->grab().toImage();
  EXPECT_NE(normal, restore);
  QImage strip(normal.width() * 2 + 10, normal.height(), QImage::Format_ARGB32);
  strip.fill(QColor(vesk::surfaces::theme::WINDOW_BG));
  {
    // The painter lives in its own block so that it has finished with the image before the image
    // is scaled and saved.
    QPainter p(&strip);
    p.drawImage(0, 0, normal);
    p.drawImage(normal.width() + 10, 0, restore);
  }
  EXPECT_TRUE(strip.scaled(strip.size() * 6).save(vesk::test::window_artefact("maximize_and_restore_glyphs.png")));
}
