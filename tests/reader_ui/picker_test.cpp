// The screen picker on the simulated desktop: its window, the four gestures and their picks, the
// region crop through the snapshot (at 150 % and 125 %), the hover and drag throttles on a manual
// clock, the marks and their cross-fade, the click and pick animations with their single callback,
// the hint and chip rectangles, and pictures of every state.
#include "reader/ui/picker.h"

#include "core/clock.h"
#include "reader/ui/picker_paint.h"
#include "recording_device.h"
#include "surfaces/render.h"
#include "surfaces/surface_desktop.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace ui = vesk::reader::ui;
namespace capture = vesk::reader::capture;
using Overlay = ui::SelectionOverlay;
using Mode = Overlay::Mode;
using vesk::reader::PickKind;
using vesk::reader::ReaderPick;

namespace {

// A frozen monitor with a few "lines of text" on a light page, `ratio` physical pixels per logical one.
capture::MonitorSnapshot snapshot(QRect logical = QRect(0, 0, 1920, 1080), double ratio = 1.0) {
  capture::MonitorSnapshot s;
  // The image is in physical pixels, rounded up so that a fractional size still covers the
  // monitor: 1536 × 864 at 1.25 becomes 1920 × 1080.
  s.image = QImage(QSize(static_cast<int>(std::ceil(logical.width() * ratio)), static_cast<int>(std::ceil(logical.height() * ratio))),
                   QImage::Format_ARGB32_Premultiplied);
  s.image.fill(QColor(0xF4, 0xF1, 0xEA));
  {
    QPainter p(&s.image);
    // Scaling here lets the page be drawn in logical coordinates. The image's own ratio is set
    // after the painter has ended, because a painter on an image that already has one would scale
    // a second time.
    p.scale(ratio, ratio);
    p.fillRect(QRectF(0, 0, logical.width(), 44), QColor(0x2F, 0x3B, 0x4A));
    QFont font("DejaVu Serif");
    font.setPixelSize(22);
    p.setFont(font);
    p.setPen(QColor(0x22, 0x22, 0x22));
    const QStringList lines = {"The committee met on Tuesday to review the plans for the new library.",
                               "After a long discussion, the members agreed to start building in spring.",
                               "Funding will come from the city and from a campaign among residents.",
                               "The architect promised that the reading room would face the river."};
    // Baselines start at y = 200 and are 40 px apart. They must agree with line(i) below, whose
    // rectangle for the first line runs from 178 to 208.
    for (int i = 0; i < lines.size(); ++i) p.drawText(QPointF(160, 200 + 40 * i), lines[i]);
    // A flat block of one colour, so that the picture tests can compare a pixel such as (1300,
    // 700) exactly.
    p.fillRect(QRectF(1100, 520, 520, 300), QColor(0x7F, 0xB8, 0xD8));
  }
  s.image.setDevicePixelRatio(ratio);
  s.logical_geometry = logical;
  const int left = logical.x(), top = logical.y();
  // The origin is taken over unscaled and just the size is physical: a monitor at (100, 50) with a
  // 1920 × 1080 image gets {100, 50, 2020, 1130}, the last two being right and bottom.
  s.physical_geometry = {left, top, left + s.image.width(), top + s.image.height()};
  s.dpr = ratio;
  s.screen_name = "\\\\.\\DISPLAY1";
  return s;
}

// The line rectangles of the snapshot's text, as the engine would answer.
QRectF line(int i, double width = 740) { return QRectF(158, 178 + 40 * i, width, 30); }

// Calls the paint routine directly, without the window system. The image starts transparent, so a
// pixel that the picker leaves alone keeps alpha 0.
QImage picture(Overlay& picker) {
  QImage image(picker.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  picker.paint_picker(p);
  return image;
}

// Fixture that builds pickers on the simulated desktop, feeds them mouse events synchronously and
// drives time by hand: the throttles read the manual clock, while timers and tweens are pushed to
// their end by flush and finish.
class Picker : public vesk::test::SurfaceDesktopTest {
 public:
  void SetUp() override {
    SurfaceDesktopTest::SetUp();
    // Read after the base class has set up the desktop and before a picker exists, so that a test
    // can show the target did not change.
    before = vesk::platform::capture_target();
  }
  void TearDown() override {
    for (QPointer<Overlay>& p : made) {
      // A test may have disposed of a picker and let it be deleted already. The QPointer is null
      // then, and the entry is skipped.
      if (p) p->dispose();
    }
    // Disposing leaves the deletion to a posted event, and no event loop runs here to deliver it.
    // It is sent by hand while the simulated desktop still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    SurfaceDesktopTest::TearDown();
  }
  Overlay* make(Overlay::Options options = {}, capture::MonitorSnapshot snap = snapshot()) {
    // Overrides whatever clock the options carry, so that each picker made here runs on the
    // fixture's clock.
    options.clock = clock;
    auto* p = new Overlay(std::move(snap), std::nullopt, std::move(options));
    made.emplace_back(p);
    return p;
  }
  // With reduced motion values jump straight to their end, so a test can check the result without
  // finishing tweens.
  Overlay* reduced(Overlay::Options options = {}, capture::MonitorSnapshot snap = snapshot()) {
    options.reduced_motion = true;
    return make(std::move(options), std::move(snap));
  }

  // The event is handled before this returns. The held buttons are the state after the event, as
  // Qt reports it: a press includes its own button, a release does not.
  static void send(Overlay* p, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), QPointF(p->mapToGlobal(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(p, &event);
  }
  static void move(Overlay* p, QPoint at, Qt::MouseButtons held = Qt::NoButton) {
    send(p, QEvent::MouseMove, at, Qt::NoButton, held);
  }
  static void press(Overlay* p, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    send(p, QEvent::MouseButtonPress, at, button, button);
  }
  static void release(Overlay* p, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    send(p, QEvent::MouseButtonRelease, at, button, Qt::NoButton);
  }
  // One move between press and release, straight to the target, so a text drag made this way gives
  // a single drag report.
  static void drag(Overlay* p, QPoint from, QPoint to) {
    press(p, from);
    move(p, to, Qt::LeftButton);
    release(p, to);
  }
  // The timer runs on real time and the throttle on the manual clock, so the timeout is fired by
  // hand. It is invoked by name because QTimer::timeout is a private signal.
  static void flush(Overlay* p) { QMetaObject::invokeMethod(&p->_flush, "timeout", Qt::DirectConnection); }
  static void finish(Overlay* p, const QString& value) {
    // A failed assertion leaves this helper but not the test that called it, so the caller goes on
    // with the tween unfinished.
    ASSERT_TRUE(p->_tweens.count(value)) << value.toStdString();
    QVariantAnimation* tween = p->_tweens.at(value);
    // Reaching the full duration stops the animation and runs what is tied to its end at once.
    // That may start the next tween and drops this one from _tweens, so the pointer must not be
    // used afterwards.
    tween->setCurrentTime(tween->duration());
  }

  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();
  std::vector<QPointer<Overlay>> made;
  vesk::platform::Target before;
};

}  // namespace

TEST_F(Picker, CoversTheMonitorWithoutTakingTheFocus) {
  Overlay* p = make();
  // winId() makes the native window exist without showing it, which is why the style calls can be
  // examined before show().
  const auto id = static_cast<vesk::os::Hwnd>(p->winId());
  const auto calls = desk->set_window_long_calls();
  ASSERT_FALSE(calls.empty());
  // The first recorded call is the one that counts: a window that got its no-activate style after
  // being shown could already have taken the focus.
  EXPECT_EQ(calls.front().window, id);
  EXPECT_TRUE(calls.front().value & vesk::os::WS_EX_NOACTIVATE) << "before the first show";
  EXPECT_TRUE(calls.front().value & vesk::os::WS_EX_TOOLWINDOW);
  const Qt::WindowFlags flags = p->windowFlags();
  for (const Qt::WindowType f : {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus}) {
    EXPECT_TRUE(flags.testFlag(f)) << f;
  }
  EXPECT_TRUE(p->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(p->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(p->focusPolicy(), Qt::StrongFocus);
  EXPECT_TRUE(p->hasMouseTracking());
  EXPECT_EQ(p->cursor().shape(), Qt::CrossCursor);
  EXPECT_EQ(p->accessibleName(), "Reader picker");
  EXPECT_EQ(p->geometry(), QRect(0, 0, 1920, 1080));
  p->show();
  EXPECT_EQ(vesk::platform::capture_target(), before);
  // A whole region drag, since a press on an ordinary window is another moment at which the focus
  // could move.
  drag(p, {100, 100}, {400, 300});
  EXPECT_EQ(vesk::platform::capture_target(), before) << "picking leaves the field its focus";
}

// Two questions decide the pick. Did the pointer travel more than 4 px, counted as |dx| + |dy|,
// and did the press land on a marked line, with 3 px of slack? (2, 2) adds up to 4 and is a click,
// (3, 2) to 5 and is a drag. A drag from text is a range, one from elsewhere a region, which is
// refused when 3 px thin.
TEST_F(Picker, EachGestureMakesItsPick) {
  struct Case {
    const char* what;
    QPoint from, to;
    bool on_text;
    std::optional<PickKind> kind;  // none: no pick
  };
  // This line covers x from 158 and y from 178. A press at (155, 175) is 3 px off on both axes and
  // still counts, while x = 154 is 4 px off and does not.
  const QRectF text = line(0);
  for (const Case& c : {Case{"a 4 px click", {500, 600}, {502, 602}, false, PickKind::point},
                        Case{"a 4 px move from text is still a click", {160, 190}, {162, 192}, true, PickKind::point},
                        Case{"a 5 px move from text is a drag", {160, 190}, {163, 192}, true, PickKind::range},
                        Case{"a region drag", {500, 600}, {900, 700}, false, PickKind::region},
                        Case{"a drag from text", {160, 190}, {600, 240}, true, PickKind::range},
                        Case{"3 px outside a line still starts on text", {155, 175}, {600, 240}, true, PickKind::range},
                        Case{"4 px outside a line is a region", {154, 190}, {600, 240}, false, PickKind::region},
                        Case{"a 5 px drag away from text: a region too small", {500, 600}, {503, 602}, false, std::nullopt},
                        Case{"a region 3 px wide", {500, 600}, {502, 700}, false, std::nullopt}}) {
    // Each case needs a picker of its own, because one that has picked ignores further gestures.
    Overlay* p = reduced();
    p->show();
    // The marks must be set before the press, since the press is tested against them.
    p->show_hover({text});
    QSignalSpy picks(p, &Overlay::picked);
    QSignalSpy drags(p, &Overlay::dragged);
    press(p, c.from);
    EXPECT_EQ(p->press_on_text, c.on_text) << c.what;
    move(p, c.to, Qt::LeftButton);
    const bool dragging = (c.to - c.from).manhattanLength() > 4;
    // Until the distance is passed the mode stays idle even with the button down, so a press alone
    // does not count as a drag.
    EXPECT_EQ(p->mode, !dragging ? Mode::idle : c.on_text ? Mode::text_drag : Mode::rect_drag) << c.what;
    release(p, c.to);
    if (!c.kind) {
      EXPECT_EQ(picks.count(), 0) << c.what;
      EXPECT_EQ(p->mode, Mode::idle) << c.what << ": ready for another try";
      EXPECT_FALSE(p->region);
      continue;
    }
    ASSERT_EQ(picks.count(), 1) << c.what;
    const auto pick = picks[0][0].value<ReaderPick>();
    EXPECT_EQ(pick.kind, *c.kind) << c.what;
    EXPECT_EQ(p->mode, Mode::picked);
    EXPECT_EQ(pick.start, c.from) << c.what << ": the press point";
    if (*c.kind == PickKind::point) {
      EXPECT_FALSE(pick.end);
      EXPECT_EQ(p->_ripple_at, c.from);
    }
    if (*c.kind == PickKind::range) {
      EXPECT_EQ(pick.end, c.to);
      ASSERT_EQ(drags.count(), 1);
      EXPECT_EQ(drags[0][0].toPoint(), c.from);
    }
    if (*c.kind == PickKind::region) {
      ASSERT_TRUE(pick.frame);
      // A QRect made from two points includes both of them: from (500, 600) to (900, 700) it is
      // 401 × 101. The minimum and maximum allow for a drag in either direction.
      const QRect spanned(QPoint(std::min(c.from.x(), c.to.x()), std::min(c.from.y(), c.to.y())),
                          QPoint(std::max(c.from.x(), c.to.x()), std::max(c.from.y(), c.to.y())));
      EXPECT_EQ(pick.frame->logical_rect, QRectF(spanned)) << "both corner pixels inside";
      EXPECT_EQ(pick.frame->image.size(), spanned.size());
      EXPECT_EQ(p->region, spanned);
    }
    EXPECT_EQ(p->cursor().shape(), Qt::ArrowCursor);
    // Nothing more comes once picked.
    QSignalSpy hovers(p, &Overlay::hovered);
    move(p, {900, 900});
    // Far enough for a region, so a picker that had gone back to idle would make a second pick
    // here.
    drag(p, {10, 10}, {300, 300});
    EXPECT_EQ(picks.count(), 1);
    EXPECT_EQ(hovers.count(), 0);
  }
}

TEST_F(Picker, EscapeCancelsAndExtractionHidesTheWindow) {
  Overlay* p = reduced();
  p->show();
  QSignalSpy cancelled(p, &Overlay::cancelled);
  // An ordinary key first, to show that it is Escape that cancels and not just a key press.
  QTest::keyClick(p, Qt::Key_A);
  EXPECT_EQ(cancelled.count(), 0);
  QTest::keyClick(p, Qt::Key_Escape);
  EXPECT_EQ(cancelled.count(), 1);
  EXPECT_FALSE(p->isVisible());
  Overlay* q = reduced();
  q->show();
  // A press and release on one spot, which makes a point pick, so there is a picked state to keep
  // while the window hides.
  press(q, {200, 200});
  release(q, {200, 200});
  q->hide_for_extraction();
  EXPECT_FALSE(q->isVisible());
  EXPECT_EQ(q->mode, Mode::picked) << "state and snapshot stay";
  EXPECT_FALSE(q->snapshot.image.isNull());
}

TEST_F(Picker, OnlyTheLeftButtonPicksAndTheChipPicksAtOnce) {
  Overlay::Options options;
  options.highlight = true;
  options.highlight_rects = {line(1, 500)};
  Overlay* p = reduced(options);
  p->show();
  QSignalSpy picks(p, &Overlay::picked);
  // A right-button drag of 200 px each way: enough for a region if the button were not looked at.
  press(p, {700, 700}, Qt::RightButton);
  move(p, {900, 900}, Qt::RightButton);
  release(p, {900, 900}, Qt::RightButton);
  EXPECT_EQ(picks.count(), 0);
  EXPECT_EQ(p->mode, Mode::idle);
  EXPECT_FALSE(p->press);

  // Copied before the press, because chip_rect() is empty once the pick is made and the release
  // below still needs the place.
  const QRectF chip = *p->chip_rect();
  move(p, chip.center().toPoint());
  EXPECT_TRUE(p->chip_hover);
  EXPECT_EQ(p->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_DOUBLE_EQ(p->_chip_lift, 1.0);
  press(p, chip.center().toPoint());
  ASSERT_EQ(picks.count(), 1) << "before the button comes up";
  EXPECT_EQ(picks[0][0].value<ReaderPick>().kind, PickKind::highlight);
  EXPECT_FALSE(p->chip_rect()) << "no chip once picked";
  // The release that belongs to the chip's press finds the picker already picked and must not add
  // a point pick.
  release(p, chip.center().toPoint());
  EXPECT_EQ(picks.count(), 1);
}

// The crop rounds outwards, so a partly covered pixel is included. At 1.5 the edges 1 and 6 become
// 1.5 and 9, giving 1 to 9, or 8 px. At 1.25 the right edge 101 becomes 126.25 and rounds up to
// 127, so 126 px are copied from pixel 1.
TEST_F(Picker, ARegionIsCroppedFromTheSnapshotInGlobalCoordinates) {
  struct Case {
    QRect logical;
    double ratio;
    QPoint from, to;
    QRect image_rect;  // in the snapshot's image
  };
  // Logical bounds (1, 1, 6, 6) at 1.5 copy 8 × 8 from (1, 1); (101, 51, 201, 81) at 1.25 on a monitor
  // at (100, 50) copy 126 × 38 from (1, 1).
  for (const Case& c : {Case{QRect(0, 0, 1280, 720), 1.5, {1, 1}, {5, 5}, QRect(1, 1, 8, 8)},
                        Case{QRect(100, 50, 1536, 864), 1.25, {1, 1}, {100, 30}, QRect(1, 1, 126, 38)},
                        Case{QRect(100, 50, 1536, 864), 1.25, {100, 30}, {1, 1}, QRect(1, 1, 126, 38)}}) {
    const capture::MonitorSnapshot snap = snapshot(c.logical, c.ratio);
    Overlay* p = reduced({}, snap);
    p->show();
    QSignalSpy picks(p, &Overlay::picked);
    drag(p, c.from, c.to);
    ASSERT_EQ(picks.count(), 1) << c.ratio;
    // The frame is copied out because the pick it belongs to is a temporary that ends with this
    // statement.
    const capture::CaptureFrame frame = *picks[0][0].value<ReaderPick>().frame;
    EXPECT_EQ(frame.image.size(), c.image_rect.size()) << c.ratio;
    // Comparing the pixels, not just the size, catches a crop that is shifted by one.
    EXPECT_EQ(frame.image, snap.image.copy(c.image_rect)) << "exactly those pixels";
    const auto& g = snap.physical_geometry;
    // Physical position is the monitor's origin plus the offset inside the image. For the second
    // case that is {101, 51, 227, 89}.
    EXPECT_EQ(frame.physical_rect, (vesk::platform::Rect{g.left + c.image_rect.left(), g.top + c.image_rect.top(),
                                                          g.left + c.image_rect.left() + c.image_rect.width(),
                                                          g.top + c.image_rect.top() + c.image_rect.height()}));
    // The frame speaks in global coordinates and the region in the picker's own: on the monitor at
    // (100, 50) the same corner is (101, 51) here and (1, 1) there.
    EXPECT_EQ(frame.logical_rect.topLeft(), QPointF(c.logical.topLeft() + QPoint(1, 1)));
    EXPECT_EQ(p->region->topLeft(), QPoint(1, 1)) << "back in the picker's own coordinates";
  }
  // A region dragged partly off the picker is cut to it; a sliver left on the monitor is refused.
  Overlay* p = reduced();
  p->show();
  QSignalSpy picks(p, &Overlay::picked);
  press(p, {1917, 500});
  move(p, {2100, 700}, Qt::LeftButton);
  // The last column of a 1920 px picker is 1919, so the region is cut to columns 1917 to 1919.
  // These 3 px are too few, and the release makes no pick.
  EXPECT_EQ(p->region, QRect(QPoint(1917, 500), QPoint(1919, 700)));
  release(p, {2100, 700});
  EXPECT_EQ(picks.count(), 0);
  EXPECT_EQ(p->mode, Mode::idle);
}

// A hover is reported when it is far enough from the last reported point and at least 50 ms later.
// One that is far enough but too early is kept as pending and sent by the _flush timer, so the
// place where the pointer stops is not lost.
TEST_F(Picker, HoversAreThrottledOnTheClock) {
  Overlay* p = make();
  p->show();
  QSignalSpy hovers(p, &Overlay::hovered);
  move(p, {400, 400});
  ASSERT_EQ(hovers.count(), 1) << "the first at once";
  clock->advance(5);
  // Distance is judged before time: 2 px are too little, and the point is not even kept as
  // pending.
  move(p, {402, 400});
  EXPECT_EQ(hovers.count(), 1) << "2 px from the last report: nothing, even much later";
  EXPECT_FALSE(p->pending_hover);

  clock->advance(0.01);
  move(p, {410, 400});  // 10 px and only 10 ms after the report: held back
  EXPECT_EQ(hovers.count(), 2) << "the report was 5 s ago, so this one goes at once";
  clock->advance(0.01);
  // Far enough from (410, 400), but 10 ms after that report, so it waits for the timer.
  move(p, {420, 400});
  EXPECT_EQ(hovers.count(), 2);
  EXPECT_EQ(p->pending_hover, QPoint(420, 400));
  EXPECT_TRUE(p->_flush.isActive());
  EXPECT_EQ(p->_flush.interval(), 50);
  clock->advance(0.01);
  move(p, {430, 400});
  EXPECT_EQ(p->pending_hover, QPoint(430, 400)) << "the newest held-back point replaces the older";
  // Now 70 ms have passed since the last report, which is past the 50 ms limit when the timer
  // fires.
  clock->advance(0.05);
  flush(p);
  ASSERT_EQ(hovers.count(), 3);
  EXPECT_EQ(hovers[2][0].toPoint(), QPoint(430, 400)) << "where the pointer came to rest";
  // last_hover holds the point and the time of the report. With the older time the next hover
  // would be let through too early.
  EXPECT_EQ(p->last_hover->second, clock->monotonic()) << "reported with the current time";

  // A held-back hover is not flushed once a press is held or a drag began.
  clock->advance(0.01);
  // 10 px and 10 ms from the last report, so again there is a pending point when the button goes
  // down.
  move(p, {440, 400});
  press(p, {440, 400});
  flush(p);
  EXPECT_EQ(hovers.count(), 3);
  // 50 px away by |dx| + |dy| and not on a marked line, so a region drag begins, and that also
  // stops the timer.
  move(p, {460, 430}, Qt::LeftButton);
  EXPECT_EQ(p->mode, Mode::rect_drag);
  EXPECT_FALSE(p->_flush.isActive());
  EXPECT_EQ(hovers.count(), 3) << "no hover during a gesture";
}

// The first report leaves with the move that starts the drag. At 25 ms the next move is dropped,
// and at 50 ms the one after is sent with its own position.
TEST_F(Picker, DragReportsComeAtMostEveryFortyMilliseconds) {
  Overlay* p = make();
  p->show();
  p->show_hover({line(0)});
  QSignalSpy drags(p, &Overlay::dragged);
  press(p, {170, 190});
  move(p, {180, 190}, Qt::LeftButton);
  EXPECT_EQ(p->mode, Mode::text_drag);
  EXPECT_EQ(drags.count(), 1) << "the first at once";
  clock->advance(0.025);
  move(p, {200, 190}, Qt::LeftButton);
  EXPECT_EQ(drags.count(), 1);
  clock->advance(0.025);
  move(p, {220, 190}, Qt::LeftButton);
  ASSERT_EQ(drags.count(), 2);
  // A report carries the press point first and the pointer second.
  EXPECT_EQ(drags[1][1].toPoint(), QPoint(220, 190));
  p->show_range({QRectF(160, 178, 60, 30)});
  EXPECT_EQ(p->range_rects.size(), 1u);
  // The answer to an earlier hover may arrive when a drag has begun. It must not replace the marks
  // that the drag started from.
  p->show_hover({line(2)});
  EXPECT_EQ(p->hover_rects, std::vector<QRectF>{line(0)}) << "hover marks only while idle";
}

// Tweens are kept by the name of the value they move, one for each name, and an entry goes away
// when its tween ends. Looking up "_hover_mix" therefore tells whether a cross-fade is running.
TEST_F(Picker, AChangedHoverCrossFadesTheMarks) {
  Overlay* p = make();
  p->show();
  p->show_hover({line(0)}, false);
  ASSERT_TRUE(p->_tweens.count("_hover_mix"));
  finish(p, "_hover_mix");
  EXPECT_DOUBLE_EQ(p->_hover_mix, 1.0);
  EXPECT_FALSE(p->_tweens.count("_hover_mix"));

  // Repeated answers with equal rectangles come while the pointer stays on a line. A new fade each
  // time would make the marks flicker.
  p->show_hover({line(0)}, false);
  EXPECT_FALSE(p->_tweens.count("_hover_mix")) << "the same rectangles: no cross-fade";

  p->show_hover({}, false);
  // The old marks are kept so that they can fade out while the new ones, here none, fade in.
  EXPECT_EQ(p->_hover_prev, std::vector<QRectF>{line(0)});
  EXPECT_TRUE(p->hover_rects.empty());
  QVariantAnimation* tween = p->_tweens.at("_hover_mix");
  EXPECT_EQ(tween->duration(), 120);
  // Half of the 120 ms: the mix must be between its ends, neither jumped nor still waiting.
  tween->setCurrentTime(60);
  EXPECT_GT(p->_hover_mix, 0.0);
  EXPECT_LT(p->_hover_mix, 1.0);
  p->show_hover({line(1)}, true);
  // The hint's tween is not among them: its start waits on a timer, and no event loop runs here to
  // fire it.
  EXPECT_EQ(p->_tweens.size(), 2u) << "the veil's and one hover tween: the older one stopped";
}

TEST_F(Picker, UnderReducedMotionEverythingIsAtItsEndAtOnce) {
  Overlay* p = reduced();
  p->show();
  EXPECT_DOUBLE_EQ(p->_veil, 1.0);
  EXPECT_DOUBLE_EQ(p->_hint, 1.0);
  EXPECT_FALSE(p->_hint_wait.isActive());
  EXPECT_TRUE(p->_tweens.empty());
  release(p, {0, 0});  // no press held: nothing
  press(p, {300, 600});
  release(p, {300, 600});
  EXPECT_DOUBLE_EQ(p->_ripple, 1.0) << "no ripple is ever painted";
  int called = 0;
  // Watches the object itself, to tell being disposed from being deleted.
  QPointer<Overlay> alive(p);
  // There is no animation to wait for, so the callback runs inside play_click and disposes of the
  // picker while its own method is still on the stack. That works because the deletion is posted
  // for later.
  p->play_click({line(2)}, [&] {
    ++called;
    p->dispose();  // the engine disposes of the picker from its callback
  });
  EXPECT_EQ(called, 1) << "before play_click returns";
  // p may still be read here, since the posted deletion is not delivered until sendPostedEvents
  // below.
  EXPECT_TRUE(p->disposed);
  p->play_pick([&] { ++called; });
  EXPECT_EQ(called, 1) << "nothing after dispose";
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

// The steps are chained: the pulse or the blur ends, the fade starts, and the end of the fade runs
// the callback. Starting the same animation again replaces the running one together with its
// callback.
TEST_F(Picker, TheClickAndPickAnimationsCallBackOnceAtTheEndOfTheFade) {
  Overlay* p = make();
  p->show();
  EXPECT_DOUBLE_EQ(p->_veil, 0.0) << "the veil fades in";
  EXPECT_EQ(p->_tweens.at("_veil")->duration(), 200);
  EXPECT_DOUBLE_EQ(p->_hint, 0.0);
  EXPECT_TRUE(p->_hint_wait.isActive());
  EXPECT_EQ(p->_hint_wait.interval(), 80);
  // Fires the 80 ms wait by hand, after which the hint's own tween exists.
  QMetaObject::invokeMethod(&p->_hint_wait, "timeout", Qt::DirectConnection);
  EXPECT_EQ(p->_tweens.at("_hint")->duration(), 240);

  press(p, {300, 600});
  release(p, {300, 600});
  EXPECT_EQ(p->_tweens.at("_ripple")->duration(), 360);
  int called = 0;
  p->play_click({line(2)}, [&] { ++called; });
  EXPECT_EQ(p->hover_rects, std::vector<QRectF>{line(2)});
  EXPECT_EQ(p->_tweens.at("_pulse")->easingCurve().type(), QEasingCurve::Linear);
  // The fade is created by the end of the pulse, so "_opacity" can be looked up right after this
  // call.
  finish(p, "_pulse");
  ASSERT_TRUE(p->_tweens.count("_opacity"));
  QVariantAnimation* fade = p->_tweens.at("_opacity");
  EXPECT_EQ(fade->duration(), 180);
  EXPECT_EQ(fade->easingCurve().type(), QEasingCurve::InCubic);
  // At half time InCubic has gone 0.5 cubed = 0.125 of the way, so an opacity falling from 1 is
  // still near 0.875. A linear fade would be at 0.5.
  fade->setCurrentTime(90);
  EXPECT_GT(p->_opacity, 0.5) << "InCubic starts slowly";
  EXPECT_EQ(called, 0);
  finish(p, "_opacity");
  EXPECT_EQ(called, 1);
  EXPECT_DOUBLE_EQ(p->_opacity, 0.0);

  // A pick: pulse and blur together, the exit after the blur; a new tween of a value drops the old one's callback.
  Overlay* q = make();
  q->show();
  drag(q, {100, 100}, {500, 400});
  int picked_then = 0;
  q->play_pick([&] { ++picked_then; });
  EXPECT_TRUE(q->_tweens.count("_pulse"));
  EXPECT_EQ(q->_tweens.at("_blur")->duration(), 200);
  // Adds 10 where the first callback adds 1, so the sum names the culprit: 1 is the old one alone,
  // 11 both.
  q->play_pick([&] { picked_then += 10; });
  // Finishing the blur is enough to start the fade, though the pulse has not been brought to its
  // end.
  finish(q, "_blur");
  finish(q, "_opacity");
  EXPECT_EQ(picked_then, 10) << "only the newest callback, once";

  // Disposed before the end: the callback never runs, and no tween is left.
  Overlay* r = make();
  r->show();
  int never = 0;
  r->play_pick([&] { ++never; });
  QVariantAnimation* blur = r->_tweens.at("_blur");
  // Disposing may delete the tween or leave it for later, so the pointer is watched before it is
  // used again.
  QPointer<QVariantAnimation> watched(blur);
  r->dispose();
  EXPECT_TRUE(r->_tweens.empty());
  // If the tween still exists, it is pushed to its full 200 ms. Even then the callback must stay
  // silent.
  if (watched) watched->setCurrentTime(200);
  EXPECT_EQ(never, 0);
  r->dispose();  // a second time does nothing
}

TEST_F(Picker, TheHintAndChipStandWhereTheyFit) {
  // The widths are built from the same fonts and texts the picker uses, not fixed numbers, since
  // the advances depend on the fonts of the machine.
  const double chip_w = QFontMetricsF(ui::picker_font(13, QFont::DemiBold)).horizontalAdvance("Read highlighted") + 46;
  const double hint_w = 36 + QFontMetricsF(ui::picker_font(13, QFont::DemiBold)).horizontalAdvance("Click where to start") +
                        QFontMetricsF(ui::picker_font(13)).horizontalAdvance("  \u00B7  Drag to choose") + 12 +
                        QFontMetricsF(ui::picker_font(11)).horizontalAdvance("Esc") + 14 + 20;
  Overlay* plain = reduced();
  EXPECT_EQ(plain->hint_rect(), QRectF((1920 - hint_w) / 2, 1080 - 96, hint_w, 40));
  EXPECT_FALSE(plain->chip_rect()) << "no highlight, no chip";

  struct Case {
    const char* where;
    std::vector<QRectF> rects;
    QPointF at;
  };
  const QRectF hint = plain->hint_rect();
  // The chip tries a place after the lowest line, then below, then above. Inline: 600 + 12 = 612,
  // centred on y = 355. Below: the line ends at 1890, which leaves no room beside it, so it goes
  // to 370 + 10 = 380. Above: below would need 1070 + 34 = 1104 of 1080, so it goes to 1000 - 10 -
  // 34 = 956.
  for (const Case& c : std::vector<Case>{
           {"inline", {QRectF(200, 300, 800, 30), QRectF(200, 340, 400, 30)}, {612, 355 - 17}},
           {"the tie on the lowest line goes to the right", {QRectF(200, 340, 300, 30), QRectF(600, 340, 100, 30)}, {712, 338}},
           {"below", {QRectF(200, 300, 1600, 30), QRectF(200, 340, 1690, 30)}, {200, 380}},
           {"above", {QRectF(200, 1000, 1600, 30), QRectF(200, 1030, 1690, 30)}, {200, 1000 - 44}},
           {"clamped in from the left edge", {QRectF(2, 1000, 1600, 30), QRectF(2, 1030, 1850, 30)}, {12, 956}},
           {"no rectangles: over the hint", {}, {hint.center().x() - chip_w / 2, hint.top() - 14 - 34}}}) {
    Overlay::Options options;
    options.highlight = true;
    options.highlight_rects = c.rects;
    Overlay* p = reduced(options);
    const auto chip = p->chip_rect();
    ASSERT_TRUE(chip) << c.where;
    EXPECT_NEAR(chip->x(), c.at.x(), 1e-9) << c.where;
    EXPECT_NEAR(chip->y(), c.at.y(), 1e-9) << c.where;
    EXPECT_NEAR(chip->width(), chip_w, 1e-9);
    EXPECT_EQ(chip->height(), 34);
  }
  // On a picker too small for the chip, the lower bound wins.
  Overlay::Options options;
  options.highlight = true;
  // Neither 12 px of margin plus a height of 34 nor the chip's width fits into 60 × 40. The upper
  // limit then lies under the lower one, and the order of clamping decides.
  Overlay* tiny = reduced(options, snapshot(QRect(0, 0, 60, 40)));
  EXPECT_EQ(tiny->chip_rect()->topLeft(), QPointF(12, 12));
}

// The images are saved to be looked at, and a few pixels are checked by value. Some states come
// from gestures, others from setting the fields directly, which gives an exact moment of an
// animation without running it.
TEST_F(Picker, PicturesOfEveryState) {
  Overlay::Options options;
  options.highlight = true;
  options.highlight_rects = {QRectF(158, 258, 690, 30), QRectF(158, 298, 610, 30)};

  // Idle: the highlighted lines underlined, the sentence under the pointer marked, the chip and the hint.
  Overlay* idle = reduced(options);
  idle->show();
  idle->show_hover({line(0), line(1)});
  const QImage idle_image = picture(*idle);
  EXPECT_TRUE(vesk::test::save_render(idle_image, "picker idle with hover mark and chip"));
  // A spot with no text, mark or chip: the picker paints its snapshot there, so the result is
  // opaque although the window itself is translucent.
  EXPECT_EQ(idle_image.pixelColor(40, 500).alpha(), 255);

  // A text drag: its lines underlined, hint and chip still there.
  Overlay* text = reduced(options);
  text->show();
  text->show_hover({line(1)});
  // The press is inside line(1), which covers y from 218 to 248, so the move that follows is a
  // text drag.
  press(text, {170, 230});
  move(text, {500, 310}, Qt::LeftButton);
  text->show_range({QRectF(160, 218, 740, 30), QRectF(158, 258, 345, 30)});
  EXPECT_TRUE(text->chip_rect());
  EXPECT_TRUE(vesk::test::save_render(picture(*text), "picker text-drag"));

  // A region drag: the region clear of the veil inside its frame.
  Overlay* rect = reduced();
  rect->show();
  press(rect, {1080, 500});
  // The region surrounds the flat block at (1100, 520). The pixel (1300, 700) is inside both, and
  // (1000, 700) is plain page to the left.
  move(rect, {1640, 840}, Qt::LeftButton);
  const QImage rect_image = picture(*rect);
  EXPECT_TRUE(vesk::test::save_render(rect_image, "picker rect-drag"));
  EXPECT_EQ(rect_image.pixelColor(1300, 700), QColor(0x7F, 0xB8, 0xD8)) << "inside: the screen itself";
  EXPECT_NE(rect_image.pixelColor(1000, 700), QColor(0xF4, 0xF1, 0xEA)) << "outside: veiled";

  // Posed as the render mode poses them.
  Overlay* point = reduced();
  point->show();
  // No gesture is made, so every field the painting reads for this state has to be set here by
  // hand.
  point->mode = Mode::picked;
  ReaderPick clicked;
  clicked.kind = PickKind::point;
  clicked.start = QPoint(170, 200);
  point->pick = clicked;
  point->hover_rects = {line(0), line(1)};
  point->_pulse = 0.5;
  point->_ripple = 0.45;
  point->_ripple_at = QPoint(170, 200);
  EXPECT_TRUE(vesk::test::save_render(picture(*point), "picker POINT picked, pulse 0.5, ripple 0.45"));
  {
    // Recorded: the start marker at strength 1.7 (its core capped at 255) and a ripple of radius 14.8.
    vesk::test::RecordingDevice device(QSize(1920, 1080));
    QPainter painter(&device);
    point->paint_picker(painter);
    // The device lives in the same block as the painter, so the painter is ended by hand before
    // the strokes are read.
    painter.end();
    std::vector<double> rings;
    bool capped_core = false;
    for (const vesk::test::Stroke& s : device.strokes()) {
      // An ellipse with a pen and no brush is a ring of the ripple. Filled ellipses are left out
      // of the count.
      if (s.kind == vesk::test::Stroke::ellipse && s.brush.style() == Qt::NoBrush && s.pen.style() != Qt::NoPen) {
        rings.push_back(s.bounds.width() / 2);
        EXPECT_EQ(s.alpha(), s.width() == 6 ? 110 / 3 : 110) << "alpha int(200 × 0.55), a third for the wide ring";
      }
      // At strength 1 the core's alpha is 235, and 255 needs at least about 1.09, so an opaque
      // core shows that the pulse strengthens the marker.
      if (s.kind == vesk::test::Stroke::line && s.width() == ui::MARKER_WIDTH && s.alpha() == 255) capped_core = true;
    }
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_NEAR(rings[0], 14.8, 1e-9);
    EXPECT_NEAR(rings[1], 14.8, 1e-9);
    EXPECT_TRUE(capped_core);
  }

  Overlay* region = reduced();
  region->show();
  region->mode = Mode::picked;
  ReaderPick dragged;
  dragged.kind = PickKind::region;
  region->pick = dragged;
  region->region = QRect(1080, 500, 560, 340);
  // The blur at its end, where the surroundings are fully softened but the picked region must keep
  // its exact pixels.
  region->_blur = 1;
  const QImage region_image = picture(*region);
  EXPECT_TRUE(vesk::test::save_render(region_image, "picker REGION picked, blur 1"));
  EXPECT_EQ(region_image.pixelColor(1300, 700), QColor(0x7F, 0xB8, 0xD8)) << "sharp and unveiled";
  EXPECT_TRUE(region->_blurred_image) << "the blur is kept once made";

  Overlay* gone = reduced(options);
  gone->show();
  gone->show_hover({line(0)});
  // The rest of the state stays as it was, with marks, highlight and chip, so the opacity alone
  // has to hide them.
  gone->_opacity = 0;
  const QImage gone_image = picture(*gone);
  EXPECT_TRUE(vesk::test::save_render(gone_image, "picker opacity 0"));
  bool all_clear = true;
  // Every seventh pixel both ways is about 42,600 samples instead of two million. The break leaves
  // just the row, and the flag in the outer condition ends the search.
  for (int y = 0; y < gone_image.height() && all_clear; y += 7) {
    for (int x = 0; x < gone_image.width(); x += 7) {
      if (qAlpha(gone_image.pixel(x, y)) != 0) {
        all_clear = false;
        break;
      }
    }
  }
  EXPECT_TRUE(all_clear) << "nothing of the picker shows, snapshot included";
}
