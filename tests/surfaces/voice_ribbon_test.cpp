// The voice ribbon: its growth with the text, its placement on the monitor of the caret or the
// window, its header and body as painted, its hit areas, its tick and its departure.
#include "surfaces/voice_ribbon.h"

#include "core/clock.h"
#include "platform/placement.h"
#include "render.h"
#include "surface_desktop.h"
#include "surfaces/glass.h"
#include "surfaces/visuals.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace visuals = vesk::surfaces::visuals;
namespace theme = vesk::surfaces::theme;
using visuals::VoiceRibbon;

namespace {

// Expected title widths are measured with this font, so family, size and weight must match what
// the ribbon paints its header with, or the geometry checks below drift.
QFont title_font() {
  QFont f(QStringLiteral("Segoe UI"));
  f.setPointSizeF(12);
  f.setWeight(QFont::DemiBold);
  return f;
}

// The widget on a plain desktop-grey backdrop at a pixel ratio, as the owner would see it.
QImage picture(QWidget& w, double dpr = 1.0) {
  // The size rounds up so that a fractional ratio does not cut off the last row or column. Setting
  // the ratio on the image lets the widget go on painting in logical coordinates.
  QImage image(QSize(std::ceil(w.width() * dpr), std::ceil(w.height() * dpr)), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(QColor(0xC9, 0xD1, 0xD9));
  // Leaving out DrawWindowBackground keeps the grey fill visible wherever the ribbon itself paints
  // nothing or is transparent.
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// sendEvent delivers the press before it returns, so a test can read its signal counts on the next
// line. There is no release event: the ribbon acts on the press alone.
void press(QWidget& w, QPointF at) {
  QMouseEvent event(QEvent::MouseButtonPress, at, w.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &event);
}

struct Clocked {
  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();
};

}  // namespace

TEST(VoiceRibbonForm, StartsAtItsFixedSizeWithOneSilentLevel) {
  auto clock = std::make_shared<vesk::ManualClock>();
  // The third constructor argument picks the form: true for the card that can grow a body, false
  // for the compact ribbon.
  VoiceRibbon card(nullptr, false, true, clock);
  VoiceRibbon compact(nullptr, false, false, clock);
  EXPECT_EQ(card.size(), QSize(320, 116));
  EXPECT_EQ(compact.size(), QSize(346, 114));
  // The glass is 76 high in both forms, and the rest of the widget is margin around it. For the
  // card that is 16 + 288 + 16 = 320 across and 22 + 76 + 18 = 116 down.
  EXPECT_EQ(card.glass_rect(), QRectF(16, 22, 288, 76));
  EXPECT_EQ(compact.glass_rect(), QRectF(13, 19, 320, 76));
  EXPECT_EQ(card.meter.history.size(), 1u);
  EXPECT_EQ(card.level(), 0.0);
  EXPECT_EQ(card.accessibleName(), "Dictation status");
  EXPECT_EQ(card.toolTip(), "Click the waveform to finish. Click × or press Escape to cancel.");
  EXPECT_EQ(card.cursor().shape(), Qt::PointingHandCursor);

  card.set_state("recording", QString("en-US"));
  EXPECT_EQ(card.accessibleName(), "recording, English (US)");

  // Levels: NaN is silence, others clamp.
  for (const auto& [given, stored] : std::vector<std::pair<double, double>>{{std::nan(""), 0.0}, {1.7, 1.0}, {-0.3, 0.0}, {0.4, 0.4}}) {
    // NaN needs its own case, because every ordered comparison with it is false and a plain clamp
    // would let it through.
    card.set_level(given);
    EXPECT_EQ(card.level(), stored) << given;
  }

  // A compact ribbon never grows and never shows a body.
  compact.set_transcript(QString("A long line of words that would wrap many times over in a card"), QString("and more"));
  compact.set_notice(QString("A notice"));
  EXPECT_EQ(compact.size(), QSize(346, 114));
  EXPECT_EQ(compact.document, nullptr);
}

TEST(VoiceRibbonGrowth, TheHeaderOnlyWidthFitsEveryTitleAndSubtitle) {
  const QFontMetricsF title(title_font());
  double titles = 0;
  for (const char* t : {"Listening", "Finishing", "Placing", "Done"}) titles = std::max(titles, title.horizontalAdvance(t));
  QFont small(QStringLiteral("Segoe UI"));
  small.setPointSizeF(9);
  const QFontMetricsF sub(small);
  // 599 seconds prints as 9:59, the last time with a one-digit minute. The wider of the English
  // and Hebrew lines sets the need.
  const double subs = std::max(sub.horizontalAdvance(visuals::subtitle_text("en-US", "recording", 599)),
                               sub.horizontalAdvance(visuals::subtitle_text("he-IL", "recording", 599)));
  const double notch = 2 * 21.76 * std::sqrt(1.56);
  // The header has two rows and the wider one wins. Both start 44 px into the glass. The title row
  // must also hold the notch, and the subtitle row the 18 px close box with its 22 px margin. The
  // 32 added below is the 16 px outside the glass on each side, and the result never exceeds the
  // normal 320.
  const double glass = std::max(44 + titles + 10 + notch + 34, 44 + subs + 10 + 18 + 22);
  const int expected = std::min(320, int(std::ceil(glass + 32)));
  EXPECT_EQ(VoiceRibbon::header_only_width(), expected);

  VoiceRibbon card(nullptr, false, true);
  card.set_transcript_visible(false);
  EXPECT_EQ(card.size(), QSize(expected, 116));
  card.set_transcript(QString("Hidden words"), QString());
  EXPECT_EQ(card.size(), QSize(expected, 116)) << "live words off: no body";
  // A notice overrides the setting that hides live words, so a failure still reaches a user who
  // turned them off.
  card.set_notice(QString("Microphone unavailable"));
  EXPECT_NE(card.document, nullptr) << "a notice shows even with live words off";
  EXPECT_GT(card.height(), 116);
}

TEST(VoiceRibbonGrowth, GrowsWithItsLinesStopsAtTheCapAndGoesBackWhenCleared) {
  auto clock = std::make_shared<vesk::ManualClock>();
  VoiceRibbon card(nullptr, false, true, clock);
  card.set_state("recording", QString("en-US"));
  card.set_transcript(QString("First line of the note.\nSecond line.\nThird"), QString("and a tail"));
  ASSERT_NE(card.document, nullptr);
  const double doc_height = card.document->size().height();
  // The body takes the document's height plus 8, capped at 210, and 158 covers everything else. A
  // document 60 px high would give 68 + 158 = 226.
  EXPECT_EQ(card.height(), int(std::floor(std::min(210.0, doc_height + 8))) + 158);
  EXPECT_GE(card.width(), 320);
  EXPECT_LE(card.width(), 560);
  // The text wraps at the card's width less 76 px of padding, so the widest card, 560, leaves 484
  // for a line.
  EXPECT_DOUBLE_EQ(card.document->textWidth(), card.width() - 76);
  // The clock has not moved since the text was set, so the entry fade is still at its start and a
  // point inside the glass shows the bare backdrop. The colour must equal the fill in picture().
  EXPECT_EQ(picture(card).pixelColor(160, 60), QColor(0xC9, 0xD1, 0xD9)) << "a new show starts transparent";
  clock->advance(0.2);
  ASSERT_TRUE(vesk::test::save_render(picture(card), "ribbon_card_three_lines"));

  // Shorter text never shrinks a card with text.
  const QSize grown = card.size();
  card.set_transcript(QString("Hi"), QString());
  EXPECT_EQ(card.size(), grown);

  // Forty sentences need far more than 210 px, so this reaches the height cap whatever the exact
  // font metrics are.
  QString lots;
  for (int i = 0; i < 40; ++i) lots += QString("Sentence number %1 goes on for a while. ").arg(i);
  card.set_transcript(lots, QString("the very last words"));
  EXPECT_EQ(card.height(), 368) << "210 + 158";
  EXPECT_GE(card.width(), 520) << "the widest wrapped line of 484 px and the 76 px of padding";
  EXPECT_LE(card.width(), 560);
  clock->advance(1);
  const QImage capped = picture(card);
  ASSERT_TRUE(vesk::test::save_render(capped, "ribbon_card_capped_last_line_in_view"));

  // Clearing both texts is what lifts the no-shrinking rule: the document goes and the card
  // returns to its starting size.
  card.set_transcript(std::nullopt, std::nullopt);
  EXPECT_EQ(card.document, nullptr);
  EXPECT_EQ(card.size(), QSize(320, 116));
}

TEST(VoiceRibbonGrowth, NoticesWaitingLinesAndRecordingResets) {
  auto clock = std::make_shared<vesk::ManualClock>();
  VoiceRibbon card(nullptr, false, true, clock);
  card.set_state("recording", QString("he-IL"));
  card.set_waiting(true);
  ASSERT_NE(card.document, nullptr);
  EXPECT_TRUE(card.document->toPlainText().contains(visuals::WAITING.value("he-IL")));
  // The waiting line falls back to English for a language that has none of its own.
  card.set_state("transcribing", QString("de-DE"));
  card.set_waiting(true);
  EXPECT_TRUE(card.document->toPlainText().contains(visuals::WAITING.value("en-US")));

  // Entering recording ends the waiting state by itself; the caller does not have to switch it
  // off.
  card.set_state("recording", QString("he-IL"));
  EXPECT_FALSE(card.waiting);
  card.set_transcript(QString("שלום לכולם"), QString());
  // A notice takes the transcript's place in the body but does not erase it. The words come back
  // below once the notice is cleared.
  card.set_notice(QString("The microphone went quiet.\nCheck that it is plugged in."));
  EXPECT_TRUE(card.document->toPlainText().contains("microphone went quiet"));
  EXPECT_FALSE(card.document->toPlainText().contains("שלום"));
  clock->advance(1);
  ASSERT_TRUE(vesk::test::save_render(picture(card), "ribbon_card_hebrew_notice"));
  EXPECT_EQ(card.body_hint(), "הקש לסיום · Esc לביטול");

  card.meter.push(0.8, 5);
  // The phase was already recording, so the reset comes from the call itself, not from a change of
  // phase. It drops the notice and the old voice levels. Leaving out the language is allowed here.
  card.set_state("recording");
  EXPECT_TRUE(card.notice.isEmpty()) << "recording clears a notice";
  EXPECT_TRUE(card.document->toPlainText().contains("שלום")) << "the transcript stays";
  EXPECT_TRUE(card.meter.history.empty());
}

TEST(VoiceRibbonPaint, CompactFormPerPhaseAndTheCheck) {
  auto clock = std::make_shared<vesk::ManualClock>();
  for (const char* phase : {"idle", "recording", "transcribing", "inserting", "success", "error", "warming"}) {
    VoiceRibbon ribbon(nullptr, false, false, clock);
    ribbon.set_state(phase, QString("en-US"));
    // Written straight to the field, because no tick runs here to count the time. In the recording
    // phase 73 seconds reads as 1:13.
    ribbon.elapsed = 73;
    if (QString(phase) == "recording") {
      // The bars shown normally ease towards the meter's heights over several ticks. With no
      // ticks, the picture needs the displayed bars and the smoothed level set by hand.
      ribbon.meter.seed({0.2, 0.5, 0.7, 0.6, 0.5});
      ribbon.displayed_bars = ribbon.meter.heights(5);
      ribbon.smoothed = 0.5;
    }
    clock->advance(1);  // past the entry fade and the check's stroke
    ASSERT_TRUE(vesk::test::save_render(picture(ribbon), QString("ribbon_compact_%1").arg(phase)));
  }
  // A phase name without a title of its own still gets a neutral header, so the ribbon is not left
  // blank.
  VoiceRibbon unknown(nullptr, false, false, clock);
  unknown.set_state("warming");
  EXPECT_EQ(unknown.header_text(), "Preparing");

  VoiceRibbon done(nullptr, false, false, clock);
  // The order matters: this first second lets the entry fade finish, then the success state starts
  // the check's stroke. Setting the state first would leave the stroke already finished in the
  // picture.
  clock->advance(1);  // shown a while ago
  done.set_state("success");
  clock->advance(0.09);  // half of the long stroke
  ASSERT_TRUE(vesk::test::save_render(vesk::test::magnified(picture(done), 3), "ribbon_check_at_90ms"));

  VoiceRibbon dense(nullptr, false, true, clock);
  dense.set_state("recording", QString("en-US"));
  dense.set_transcript(QString("Painted at one and a half"), QString("pixels per point"));
  clock->advance(1);
  const QImage sharp = picture(dense, 1.5);
  EXPECT_EQ(sharp.size(), QSize(std::ceil(dense.width() * 1.5), std::ceil(dense.height() * 1.5)));
  ASSERT_TRUE(vesk::test::save_render(sharp, "ribbon_card_dpr_1_5"));
}

TEST(VoiceRibbonPointer, TheCloseBoxCancelsInEveryPhaseAndTheBodyStopsOnlyWhileListening) {
  auto clock = std::make_shared<vesk::ManualClock>();
  struct Row {
    const char* phase;
    bool stops;
  };
  // A press on the body asks to stop in transcribing as well as in recording. In the other phases
  // it does nothing, while the close box cancels in all six.
  for (const Row row : {Row{"recording", true}, Row{"transcribing", true}, Row{"inserting", false}, Row{"success", false},
                        Row{"error", false}, Row{"idle", false}}) {
    SCOPED_TRACE(row.phase);
    VoiceRibbon ribbon(nullptr, false, false, clock);
    ribbon.set_state(row.phase);
    picture(ribbon);  // measures the title
    QSignalSpy stop(&ribbon, &VoiceRibbon::stop_requested);
    QSignalSpy cancel(&ribbon, &VoiceRibbon::cancel_requested);
    // The box depends on where the title ended in the last paint, hence the picture taken first.
    // With a short title its right edge is 22 px inside the glass: 333 − 22 = 311 for the compact
    // form.
    const QRectF box = ribbon.close_rect();
    EXPECT_EQ(box.size(), QSizeF(18, 18));
    EXPECT_DOUBLE_EQ(box.right(), ribbon.glass_rect().right() - 22);
    // The box lies on the body, so it must be tested first; otherwise one press would send both
    // cancel and stop.
    press(ribbon, box.center());
    EXPECT_EQ(cancel.count(), 1);
    EXPECT_EQ(stop.count(), 0);
    // This point is on the glass but clear of the box, so it counts as the body.
    press(ribbon, QPointF(120, 60));
    EXPECT_EQ(stop.count(), row.stops ? 1 : 0);
    EXPECT_EQ(cancel.count(), 1);
  }
}

namespace {
// Replaces the header text so a test can choose its width. Changing the title field takes effect
// at the next paint, which measures it again.
class LongTitle final : public VoiceRibbon {
 public:
  using VoiceRibbon::VoiceRibbon;
  QString title = QStringLiteral("Listening");
  QString header_text() const override { return title; }
};
}  // namespace

TEST(VoiceRibbonPointer, ALongTitlePushesTheBoxButNeverOffTheGlass) {
  auto clock = std::make_shared<vesk::ManualClock>();
  LongTitle ribbon(nullptr, false, false, clock);
  ribbon.set_state("inserting");
  clock->advance(1);
  const QFontMetricsF m(title_font());
  // A title just wide enough to reach the ×: the box moves to 14 px right of it.
  QString reach = "Placing";
  while (ribbon.glass_rect().left() + 44 + m.horizontalAdvance(reach) + 14 <= ribbon.glass_rect().right() - 40) reach += "e";
  // The box normally starts 40 px from the glass's right edge, its own 18 plus the 22 px margin.
  // The loop stops at the first title whose end plus 14 passes that point. On this glass that is a
  // title wider than 293 − 57 − 14 = 222 px.
  ribbon.title = reach;
  picture(ribbon);
  const double end = ribbon.glass_rect().left() + 44 + m.horizontalAdvance(reach);
  // Painting records the title's right end here, and the close box is then derived from it.
  EXPECT_DOUBLE_EQ(ribbon._bars_right, end);
  EXPECT_DOUBLE_EQ(ribbon.close_rect().left(), end + 14);

  ribbon.title = "Inserting your words into the document you are writing in right now";
  const QImage cut = picture(ribbon);
  ASSERT_TRUE(vesk::test::save_render(cut, "ribbon_long_title_elided"));
  // However long the title, the box stops 8 px short of the glass's edge and the title is
  // shortened instead. The tiny allowance absorbs floating-point rounding.
  EXPECT_LE(ribbon.close_rect().right(), ribbon.glass_rect().right() - 8 + 1e-9);
  QSignalSpy cancel(&ribbon, &VoiceRibbon::cancel_requested);
  // The press area must move with the painted box, so the press goes to its new centre.
  press(ribbon, ribbon.close_rect().center());
  EXPECT_EQ(cancel.count(), 1);
}

TEST(VoiceRibbonTick, EasesTheBarsByTheRealTimeBetweenTicks) {
  auto clock = std::make_shared<vesk::ManualClock>();
  VoiceRibbon ribbon(nullptr, false, false, clock);
  ribbon.set_state("recording");
  ribbon.meter.seed({0.6, 0.6, 0.6, 0.6, 0.6});
  ribbon.set_level(0.5);
  const auto goals = ribbon.meter.heights(5);
  // advance() takes a point in time, not a duration. The first call has nothing to measure from,
  // so the bars stay at their 0.03 start.
  ribbon.advance(10.0);
  for (const double bar : ribbon.displayed_bars) EXPECT_NEAR(bar, 0.03, 1e-15) << "the first tick has dt 0";
  // The smoothed level closes 0.24 of its gap on each tick regardless of the time passed, so it
  // moves to 0.12 even on this first one.
  EXPECT_DOUBLE_EQ(ribbon.smoothed, 0.5 * 0.24);
  // The bars ease with a time constant of 40 ms: after 0.04 s about 37% (e⁻¹) of the distance to
  // each goal remains. Ticks that come late therefore still land on the same curve.
  ribbon.advance(10.04);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(ribbon.displayed_bars[i], goals[i] + (0.03 - goals[i]) * std::exp(-1.0), 1e-12);
  }
  ribbon.advance(9.0);  // a clock step backwards counts as no time
  ribbon.set_state("inserting");
  // Taken after the change of phase, so the comparison shows only what the later tick does.
  const auto kept = ribbon.displayed_bars;
  ribbon.advance(12.0);
  EXPECT_EQ(ribbon.displayed_bars, kept) << "other phases keep the bars";
}

TEST(VoiceRibbonDeparture, FadesTheWindowOpacityThenHides) {
  VoiceRibbon ribbon(nullptr, true, false);
  ribbon.show();
  EXPECT_TRUE(ribbon.tick.isActive());
  ribbon.dismiss();
  ASSERT_EQ(ribbon.departure->state(), QAbstractAnimation::Running);
  // Setting the animation's time by hand avoids a real wait. Half of 160 ms is progress 0.5, where
  // OutCubic gives 0.875, so the opacity is about 0.125. Qt stores window opacity in coarse steps,
  // hence the wide tolerance.
  ribbon.departure->setCurrentTime(80);
  EXPECT_NEAR(ribbon.windowOpacity(), 1 - QEasingCurve(QEasingCurve::OutCubic).valueForProgress(0.5), 0.01);
  // Reaching the end hides the window and stops its tick, so a hidden ribbon does no periodic
  // work.
  ribbon.departure->setCurrentTime(160);
  EXPECT_FALSE(ribbon.isVisible());
  EXPECT_FALSE(ribbon.tick.isActive());

  // The fade left the window opacity near zero. Showing must put it back to 1, or the ribbon would
  // return invisible.
  ribbon.show();
  EXPECT_EQ(ribbon.windowOpacity(), 1.0);
  ribbon.dismiss();
  ribbon.departure->setCurrentTime(40);
  // A new state during the fade calls the departure off. The animation has to stop too, or its end
  // would hide a ribbon that is in use again.
  ribbon.set_state("recording");
  EXPECT_EQ(ribbon.departure->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(ribbon.windowOpacity(), 1.0);
  EXPECT_TRUE(ribbon.isVisible());

  ribbon.reduced = true;
  ribbon.dismiss();
  EXPECT_FALSE(ribbon.isVisible()) << "reduced motion hides at once";
}

// ---- On the simulated desktop -------------------------------------------------------------------

using vesk::test::DISPLAY1;
using vesk::test::DISPLAY2;
using RibbonOnDesktop = vesk::test::SurfaceDesktopTest;

TEST_F(RibbonOnDesktop, IsNonActivatingBeforeItsFirstShowAndNeverTakesTheFocus) {
  // Captured before the ribbon exists, so the comparison at the end covers its creation, placing,
  // showing and growth together.
  const vesk::platform::Target before = vesk::platform::capture_target();
  ASSERT_EQ(before.focus, field);
  VoiceRibbon ribbon(nullptr, true, true);
  // winId() needs a native window, so the handle exists from here on even though nothing has been
  // shown.
  const auto id = static_cast<vesk::os::Hwnd>(ribbon.winId());
  const auto calls = desk->set_window_long_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].window, id);
  EXPECT_EQ(calls[0].index, vesk::os::GWL_EXSTYLE);
  // The no-activate style has to be in place before the first show, since that show could already
  // take the focus from the field being dictated into. Only the needed bits are tested, as other
  // style bits may be set too.
  EXPECT_TRUE(calls[0].value & vesk::os::WS_EX_NOACTIVATE);
  EXPECT_TRUE(calls[0].value & vesk::os::WS_EX_TOOLWINDOW);
  EXPECT_FALSE(desk->is_window_visible(id));
  EXPECT_TRUE(ribbon.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(ribbon.focusPolicy(), Qt::NoFocus);
  EXPECT_TRUE(ribbon.windowFlags() & Qt::WindowDoesNotAcceptFocus);

  ribbon.place(target({100, 80, 1300, 880}));
  ribbon.show();
  // Growing resizes a window that is already visible, which must not activate it either.
  ribbon.set_transcript(QString("Words arrive"), QString("and grow the card"));
  EXPECT_TRUE(desk->is_window_visible(id));
  EXPECT_EQ(vesk::platform::capture_target(), before);
}

TEST_F(RibbonOnDesktop, PlacesBelowACaretOnTheOneAndAHalfScreenOrDocks) {
  VoiceRibbon ribbon(nullptr, true, true);
  ribbon.place(target({2000, 100, 3600, 1000}, vesk::platform::Caret{2400, 300, 20}), "caret");
  ASSERT_FALSE(ribbon.placed_screen.isNull());
  EXPECT_EQ(ribbon.placed_screen->name(), DISPLAY2);
  // (2400 − 1920) / 1.5 − 27 and (300 + 20) / 1.5 − 12 from the screen's origin.
  EXPECT_EQ(ribbon.pos(), QPoint(1920 + 320 - 27, 201));

  // A caret taller than 250 is not trusted: the card docks at the bottom centre of the window's monitor.
  ribbon.place(target({100, 80, 1300, 880}, vesk::platform::Caret{400, 200, 300}), "caret");
  EXPECT_EQ(ribbon.placed_screen->name(), DISPLAY1);
  // 1919 and 1079 are the last pixel of a 1920 × 1080 monitor, as QRect's right() and bottom()
  // report them. The card is centred at (1919 − 320) / 2 = 799.5, cut to 799, and its top is 1079
  // − 116 − 22 = 941.
  EXPECT_EQ(ribbon.pos(), QPoint(int((1919 - 320) / 2.0), 1079 - 116 - 22));

  // Growth re-places a docked card: it grows upwards.
  ribbon.place(target({100, 80, 1300, 880}), "bottom-right");
  ribbon.set_transcript(QString("One\nTwo\nThree"), QString());
  // The expected bottom edge does not contain the card's height: y is 1079 − height − 22 and
  // bottom() is y + height − 1, so the edge stays put while the top rises.
  EXPECT_EQ(ribbon.geometry().bottom(), 1079 - 22 - 1);
  EXPECT_EQ(ribbon.x(), int(1919 - ribbon.width() - 22));

  // With a popup size, a ribbon without a fixed size (as the pebble's host) takes that geometry.
  ribbon.setMinimumSize(0, 0);
  // Both limits must be released. With either still at the fixed size, Qt would force the popup
  // geometry back to it.
  ribbon.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  ribbon.place(target({2000, 100, 3600, 1000}, vesk::platform::Caret{2400, 300, 20}), "caret", QSize(120, 64));
  EXPECT_EQ(ribbon.geometry(), QRect(2213, 201, 120, 64));
}

TEST_F(RibbonOnDesktop, MatchesTheDeviceNameInAnyCaseElseTheNearestOrigin) {
  // Windows reports the second monitor's name in lower case.
  for (const auto& m : desk->monitors()) desk->remove_monitor(m.handle);
  vesk::sim::MonitorSpec first = vesk::test::monitor_of({DISPLAY1, 0, 0, 1920, 1080, 1.0}, true);
  vesk::sim::MonitorSpec second = vesk::test::monitor_of({DISPLAY2, 1920, 0, 1280, 720, 1.5}, false);
  second.device = u"\\\\.\\display2";
  desk->add_monitor(first);
  const auto second_handle = desk->add_monitor(second);
  VoiceRibbon ribbon(nullptr, true, false);
  const vesk::platform::Target aimed = target({2000, 100, 3600, 1000}, vesk::platform::Caret{2400, 300, 20});
  auto found = ribbon.target_screen(aimed, aimed.caret);
  // The lookup can fail and returns an optional. Its pair holds the Qt screen and the top-left of
  // the monitor as Windows reports it.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first->name(), DISPLAY2);
  EXPECT_EQ(found->second, QPoint(1920, 0));

  // A monitor no screen is named after: the screen whose origin is nearest its top-left.
  desk->remove_monitor(second_handle);
  second.device = u"\\\\.\\DISPLAY9";
  // From (1900, 40) the origin of DISPLAY2 at (1920, 0) is about 45 px away and that of DISPLAY1
  // about 1900, so DISPLAY2 wins.
  second.rect = {1900, 40, 3820, 1120};
  second.work = second.rect;
  desk->add_monitor(second);
  found = ribbon.target_screen(aimed, aimed.caret);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first->name(), DISPLAY2);
  // The second value is still the monitor's own corner, not the origin of the screen matched to
  // it.
  EXPECT_EQ(found->second, QPoint(1900, 40));
}

TEST_F(RibbonOnDesktop, AFailedMonitorLookupMovesNothingButKeepsTheTargetForLater) {
  VoiceRibbon ribbon(nullptr, true, false);
  // A position that no docking rule would give, so any move by the failed placement shows up.
  ribbon.move(50, 60);
  desk->fail("GetMonitorInfoW", 5);
  const vesk::platform::Target aimed = target({100, 80, 1300, 880});
  ribbon.place(aimed, "bottom-left");
  EXPECT_EQ(ribbon.pos(), QPoint(50, 60));
  EXPECT_TRUE(ribbon.placed_screen.isNull());
  // Target and mode are stored even though the lookup failed. They are what reposition() works
  // from once it succeeds.
  ASSERT_TRUE(ribbon.placed_target);
  EXPECT_EQ(*ribbon.placed_target, aimed);
  EXPECT_EQ(ribbon.placed_mode, "bottom-left");

  desk->clear_rules();
  ribbon.reposition();
  // Bottom-left docks 22 px from both edges, with the compact height of 114: 1079 − 114 − 22 =
  // 943.
  EXPECT_EQ(ribbon.pos(), QPoint(22, 1079 - 114 - 22));
  EXPECT_EQ(ribbon.placed_screen->name(), DISPLAY1);
}

TEST_F(RibbonOnDesktop, AnUnpluggedScreenIsForgottenAndTheNextPlaceUsesTheOther) {
  VoiceRibbon ribbon(nullptr, true, false);
  const vesk::platform::Target aimed = target({2000, 100, 3600, 1000}, vesk::platform::Caret{2400, 300, 20});
  ribbon.place(aimed, "caret");
  ASSERT_EQ(ribbon.placed_screen->name(), DISPLAY2);
  ribbon.show();
  // Removing the screen clears the ribbon's pointer to it, so later code finds null and not a
  // dangling screen.
  ASSERT_TRUE(screens->remove(DISPLAY2));
  EXPECT_TRUE(ribbon.placed_screen.isNull());
  // The stored target still has its caret on the lost monitor. Placement must settle on the
  // remaining screen and keep the whole ribbon inside it, not use the old coordinates.
  ribbon.reposition();
  ASSERT_FALSE(ribbon.placed_screen.isNull());
  EXPECT_EQ(ribbon.placed_screen->name(), DISPLAY1);
  EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(ribbon.geometry()));
  ribbon.hide();
}
