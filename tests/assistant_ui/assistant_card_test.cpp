// The assistant's card: its nine states as painted and announced, the generation filter, the
// follow-up row, the level, the × against a click, and that it never takes the focus.
#include "assistant/ui/assistant_card.h"

#include "core/clock.h"
#include "surfaces/render.h"
#include "surfaces/surface_desktop.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk::assistant::ui {
namespace {

// The backdrop is filled first and DrawChildren is the sole flag, so the widget's own window
// background is left out and the grey shows wherever the card paints nothing or paints
// translucently.
QImage picture(QWidget& w) {
  QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(0xC9, 0xD1, 0xD9));
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// sendEvent delivers the press before it returns and does not take ownership, so the event can
// live on the stack and the caller can check the effect on the next line. No release follows, so
// whatever the card does here it does on the press.
void press(QWidget& w, QPointF at) {
  QMouseEvent event(QEvent::MouseButtonPress, at, w.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &event);
}

using CardOnDesktop = test::SurfaceDesktopTest;

TEST_F(CardOnDesktop, EveryStateHasItsHeaderPhaseBodyAndName) {
  struct Row {
    const char* state;
    const char* header;
    const char* phase;
    bool body;
  };
  // The phase does not identify a state: planning and verifying share "transcribing", listening
  // and speaking share "recording", idle and stopped share "idle". The last column marks the two
  // states that put the detail into the notice.
  const Row rows[] = {
      {"idle", "Ready", "idle", false},
      {"listening", "Listening", "recording", false},
      {"planning", "Understanding", "transcribing", false},
      {"acting", "Working", "inserting", false},
      {"verifying", "Checking", "transcribing", false},
      {"speaking", "Speaking", "recording", false},
      {"awaiting_user", "Over to you", "ready", true},
      {"stopped", "Stopped", "idle", false},
      {"failed", "Couldn\u2019t finish", "error", true},
  };
  AssistantCard card(/*reduced=*/true, std::make_shared<ManualClock>());
  // Updates are accepted for the generation given here, so each update_state below has to pass 7.
  card.begin(7);
  for (const Row& row : rows) {
    const QString detail = QStringLiteral("Detail for %1, a sentence long enough to wrap onto a second line.").arg(row.state);
    // Asserted rather than expected, because after a refused update the lines below would be
    // reading the previous row's card.
    ASSERT_TRUE(card.update_state(7, row.state, detail)) << row.state;
    EXPECT_EQ(card.header_text(), QString::fromUtf8(row.header));
    EXPECT_EQ(card.phase, row.phase);
    EXPECT_EQ(card.notice, row.body ? detail : QString()) << row.state;
    // The accessible name carries the detail in all nine states, including the seven whose notice
    // stays empty, so a screen reader hears what the card does not paint as a body.
    EXPECT_EQ(card.accessibleName(),
              QStringLiteral("Vesk assistant: ") + QString::fromUtf8(row.header) + QStringLiteral(". ") + detail);
    EXPECT_EQ(card.subtitle_text(), QStringLiteral("Vesk assistant \u00b7 Esc to stop"));
    EXPECT_TRUE(test::save_render(picture(card), QStringLiteral("card-%1").arg(row.state)));
  }
  // Listening while an application opens says so.
  ASSERT_TRUE(card.update_state(7, "listening", "Opening Excel for you."));
  // The state is the same "listening" as in the table, where the subtitle was the ordinary one;
  // the detail is what differs here.
  EXPECT_EQ(card.subtitle_text(), QStringLiteral("Opening app \u00b7 still listening"));
  EXPECT_EQ(card.body_hint(), QStringLiteral("Esc to stop \u00b7 \u00d7 to dismiss"));
  EXPECT_TRUE(test::save_render(picture(card), QStringLiteral("card-listening-opening")));
}

TEST_F(CardOnDesktop, OnlyBeginAndClearChangeTheAcceptedGeneration) {
  AssistantCard card(true, std::make_shared<ManualClock>());
  QSignalSpy changes(&card, &AssistantCard::state_changed);
  EXPECT_EQ(card.generation(), 0);
  card.begin(3);
  EXPECT_EQ(card.state(), "listening");
  EXPECT_EQ(card.detail(), "Say your request naturally.");
  card.begin(4);
  // Two separate reasons to refuse: a known state under the replaced generation 3, then the
  // current generation 4 with a state the card does not know. Neither may disturb the state or
  // detail that begin(4) set.
  EXPECT_FALSE(card.update_state(3, "failed", "late"));
  EXPECT_FALSE(card.update_state(4, "preparing", "unknown"));
  EXPECT_EQ(card.state(), "listening");
  EXPECT_EQ(card.detail(), "Say your request naturally.");
  // The level goes through the same generation filter as the state, so 0.8 sent for generation 3
  // leaves it at 0.0.
  card.set_level(3, 0.8);
  EXPECT_EQ(card.level(), 0.0);
  // Infinite and not-a-number levels are ignored; others are clamped.
  card.set_level(4, 3.0);
  EXPECT_EQ(card.level(), 1.0);
  // The level is still 1.0 from the clamped 3.0. Not-a-number compares unequal to everything, so
  // had it been stored the check below would fail.
  card.set_level(4, std::numeric_limits<double>::infinity());
  card.set_level(4, std::nan(""));
  EXPECT_EQ(card.level(), 1.0);
  card.set_level(4, -2.0);
  EXPECT_EQ(card.level(), 0.0);

  card.show();
  card.clear();
  // clear() moves from 4 to 5 by itself, so messages still under way for 4 are refused afterwards,
  // while 5 is accepted without another begin().
  EXPECT_EQ(card.generation(), 5);
  EXPECT_EQ(card.state(), "idle");
  EXPECT_TRUE(card.detail().isEmpty());
  EXPECT_TRUE(card.isHidden());
  EXPECT_FALSE(card.placed_target.has_value());
  EXPECT_FALSE(card.update_state(4, "acting"));
  EXPECT_TRUE(card.update_state(5, "acting"));
  // Every change is announced with its state; a refused update announces nothing.
  QStringList announced;
  for (const QList<QVariant>& args : changes) announced << args.at(0).toString();
  // The two begin() calls give "listening" twice, clear() gives "idle" and the accepted update
  // gives "acting". The three refused updates and the level changes add no entry.
  EXPECT_EQ(announced, (QStringList{"listening", "listening", "idle", "acting"}));
}

TEST_F(CardOnDesktop, ALongDetailIsShownAndAnnouncedCut) {
  AssistantCard card(true, std::make_shared<ManualClock>());
  card.begin(1);
  QString long_detail;
  // Each round adds 8 characters, such as "word003 ", so 187 rounds make 1,496 and "tail" brings
  // the text to 1,500. The cut at 1,000 falls just after the 125th word and its space, so the
  // expected text ends in a space and a card that trimmed it would fail.
  for (int i = 0; i < 187; ++i) long_detail += QStringLiteral("word%1 ").arg(i % 10, 3, 10, QChar('0'));
  long_detail += QStringLiteral("tail"); ASSERT_EQ(long_detail.size(), 1500);
  ASSERT_TRUE(card.update_state(1, "failed", long_detail));
  EXPECT_EQ(card.detail(), long_detail.left(1000));
  EXPECT_EQ(card.notice, long_detail.left(1000));
  EXPECT_EQ(card.accessibleName(), QStringLiteral("Vesk assistant: Couldn\u2019t finish. ") + long_detail.left(1000));
  EXPECT_TRUE(test::save_render(picture(card), QStringLiteral("card-failed-cut-detail")));
}

TEST_F(CardOnDesktop, TheFollowUpRowCountsDownWhileListeningAndTheNextUpdateHidesIt) {
  AssistantCard card(true, std::make_shared<ManualClock>());
  card.begin(2);
  ASSERT_TRUE(card.update_state(2, "failed", "Nope."));
  // The generation is right but the card is in "failed", and the row needs "listening". The call
  // with generation 1 further down has the right state and the wrong generation.
  card.set_followup(2, 9);
  EXPECT_FALSE(card.followup_visible());
  ASSERT_TRUE(card.update_state(2, "listening", "Anything else?"));
  card.set_followup(1, 9);
  EXPECT_FALSE(card.followup_visible());

  const int base = surfaces::visuals::VoiceRibbon::CARD_BASE_HEIGHT;
  struct Case {
    double seconds;
    const char* text;
  };
  // Part seconds round up, so 2.1 reads 3s, and a time already past reads 0s rather than a
  // negative number. Each call replaces the text of the one before.
  for (const Case c : {Case{2.1, "Anything else? 3s"}, Case{-0.4, "Anything else? 0s"}, Case{15, "Anything else? 15s"}}) {
    card.set_followup(2, c.seconds);
    EXPECT_EQ(card.countdown()->text(), c.text);
  }
  EXPECT_TRUE(card.followup_visible());
  // The open row adds 44 to the base height. The width is checked on the next line, since std::max
  // would let a wider card through here.
  EXPECT_EQ(card.size(), QSize(std::max(360, card.width()), base + 44));
  EXPECT_EQ(card.width(), 360);
  // The row is inset by 42 on both sides: 360 - 84 = 276 wide, ending at 318, which leaves 42 on
  // the right.
  EXPECT_EQ(card.followup_row()->geometry(), QRect(42, 103, card.width() - 84, 30));
  EXPECT_EQ(card.extend_button()->accessibleName(), "Extend follow-up listening by 15 seconds");
  EXPECT_EQ(card.end_button()->accessibleName(), "End conversation");
  EXPECT_TRUE(test::save_render(picture(card), QStringLiteral("card-followup")));

  QSignalSpy extended(&card, &AssistantCard::followup_extended);
  QSignalSpy ended(&card, &AssistantCard::followup_ended);
  // The buttons just announce. Generation 2 is still accepted after the end button, so ending the
  // conversation is left to whoever listens to the signal.
  card.extend_button()->click();
  card.end_button()->click();
  EXPECT_EQ(extended.size(), 1);
  EXPECT_EQ(ended.size(), 1);

  // Even an update to the same state hides the row, so a countdown has to be set again after each
  // update.
  ASSERT_TRUE(card.update_state(2, "listening", "Still listening."));
  EXPECT_FALSE(card.followup_visible());
}

TEST_F(CardOnDesktop, TheCrossStopsAndHidesWhileAClickOnlyStops) {
  // Captured before the card exists, so the comparisons after each show() would reveal a change of
  // foreground window or focus.
  const platform::Target before = platform::capture_target();
  ASSERT_EQ(before.focus, field);
  AssistantCard card(/*reduced=*/true, std::make_shared<ManualClock>());
  QSignalSpy stopped(&card, &AssistantCard::stopped);
  card.begin(1);
  // Placed before it is shown, because an unplaced card picks the foreground window when it is
  // shown.
  card.place(target({100, 80, 1300, 880}));
  card.show();
  EXPECT_FALSE(card.tick.isActive());  // reduced motion stops the tick on every show
  EXPECT_EQ(platform::capture_target(), before);

  // A click on the glass of a listening card: only stopped.
  const QRectF glass = card.glass_rect();
  // A point low on the glass, away from the ×. The same point is pressed again in the failed
  // state, so the state alone makes the difference.
  press(card, QPointF(glass.left() + 30, glass.bottom() - 10));
  EXPECT_EQ(stopped.size(), 1);
  EXPECT_TRUE(card.isVisible());
  // A click while failed does nothing.
  ASSERT_TRUE(card.update_state(1, "failed", "No."));
  press(card, QPointF(glass.left() + 30, glass.bottom() - 10));
  EXPECT_EQ(stopped.size(), 1);
  // The ×: stopped and hidden.
  press(card, card.close_rect().center());
  // The × still stops in the failed state, where a press on the glass did nothing.
  EXPECT_EQ(stopped.size(), 2);
  EXPECT_TRUE(card.isHidden());
  // The hidden stop button stops too.
  card.stop_button()->click();
  EXPECT_EQ(stopped.size(), 3);

  // Shown a second time, because both the tick and the focus must be left alone on later shows as
  // well as on the first.
  card.show();
  EXPECT_FALSE(card.tick.isActive());
  EXPECT_EQ(platform::capture_target(), before);
  EXPECT_EQ(card.focusPolicy(), Qt::NoFocus);
}

TEST_F(CardOnDesktop, PlacesAtTheTargetWindowOrElseTheForegroundWindow) {
  AssistantCard card(true, std::make_shared<ManualClock>());
  card.set_target(std::nullopt);
  EXPECT_FALSE(card.placed_target.has_value());
  card.set_target(Target(Json(static_cast<std::int64_t>(editor)), Json(4242), Json(1.0)));
  ASSERT_TRUE(card.placed_target.has_value());
  EXPECT_EQ(card.placed_target->hwnd, editor);
  // A window that does not exist is ignored.
  card.clear();
  // clear() has just emptied the placement, so a value here could come from this call alone and
  // not from the editor above.
  card.set_target(Target(Json(987654), Json(4242), Json(1.0)));
  EXPECT_FALSE(card.placed_target.has_value());
  // Shown unplaced: placed at the foreground window first.
  card.begin(card.generation());
  // begin() takes the number clear() left behind and does not place the card; the placement
  // checked below happens during show().
  card.show();
  ASSERT_TRUE(card.placed_target.has_value());
  EXPECT_EQ(card.placed_target->hwnd, editor);
}

}  // namespace
}  // namespace vesk::assistant::ui
