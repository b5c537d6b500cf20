// The rail status card on its own rail: the preview, message timing fired by hand (never waited
// for), holding, dismissing, and fitting a rail that is too short.
#include "window/status_card.h"

#include "render.h"
#include "surfaces/theme.h"
#include "window/main_window.h"

#include <QApplication>
#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <memory>

using vesk::window::RailCard;

namespace {

// A 210 px rail like the window's: margins 16, a filler standing for the page buttons, a stretch,
// the card, then the ready line as its companion.
struct Rail {
  // Reduced motion is the default, so the card appears at full opacity at once and tests need not
  // wait for a fade. `filler_height` sets how much of the rail is left for the card.
  explicit Rail(bool reduced = true, int filler_height = 300) {
    rail = std::make_unique<QWidget>();
    rail->setObjectName("rail");
    rail->setStyleSheet(vesk::window::window_style());
    rail->setFixedWidth(210);
    auto* layout = new QVBoxLayout(rail.get());
    layout->setContentsMargins(16, 26, 16, 18);
    layout->setSpacing(2);
    filler = new QWidget();
    filler->setFixedHeight(filler_height);
    layout->addWidget(filler);
    layout->addStretch();
    message = new QLabel("idle");
    message->setObjectName("railMsg");
    copy = new QPushButton("Copy");
    copy->setObjectName("railAct");
    copy->setEnabled(false);
    fix = new QPushButton("Fix a word");
    fix->setObjectName("railAct");
    fix->setEnabled(false);
    // The card works on a label and two buttons made outside it, so tests can drive them through
    // the pointers kept here. The motion setting is passed as a callable, with `reduced` copied
    // into it.
    card = new RailCard(message, copy, fix, [reduced] { return reduced; });
    layout->addWidget(card);
    companion = new QLabel("Ready to dictate");
    companion->setObjectName("railStatus");
    layout->addWidget(companion);
    // Gives the card the ready line, which it hides when the rail gets too short for both.
    card->watch_rail(companion);
    rail->resize(210, 700);
    rail->show();
    // Lets the layout settle before a test reads positions or sizes from the rail.
    QApplication::processEvents();
  }
  // Enables the buttons before refreshing because the card reads their state to decide what to
  // show. Nothing on this rail watches the buttons, so a test that changes one later must call
  // `refresh()` itself.
  void last(const QString& text, bool fixable = true) {
    copy->setEnabled(true);
    fix->setEnabled(fixable);
    card->set_preview(text);
    card->refresh();
  }

  // Owns the rail. The filler, the card and the ready line become its children through the layout
  // and are deleted with it, so the raw pointers are good only as long as this is.
  std::unique_ptr<QWidget> rail;
  QWidget* filler;
  QLabel* message;
  QPushButton* copy;
  QPushButton* fix;
  RailCard* card;
  QLabel* companion;
};

// Joins w1 to wn with two spaces and a tab, so a preview with single spaces proves that runs of
// whitespace are collapsed.
QString words(int n) {
  QStringList list;
  for (int i = 1; i <= n; ++i) list << QStringLiteral("w%1").arg(i);
  return list.join("  \t");
}

}  // namespace

// The limit is ten words: 25 and 11 are both cut to w1 to w10 with an ellipsis, while exactly 10
// are quoted whole without one.
TEST(RailCard, PreviewQuotesTheFirstTenWords) {
  Rail r;
  r.last(words(25));
  EXPECT_EQ(r.card->preview->text(), QStringLiteral("\u201Cw1 w2 w3 w4 w5 w6 w7 w8 w9 w10\u2026\u201D"));
  r.last(words(11));
  EXPECT_EQ(r.card->preview->text(), QStringLiteral("\u201Cw1 w2 w3 w4 w5 w6 w7 w8 w9 w10\u2026\u201D"));
  r.last(words(10));
  EXPECT_EQ(r.card->preview->text(), QStringLiteral("\u201Cw1 w2 w3 w4 w5 w6 w7 w8 w9 w10\u201D"));
  EXPECT_EQ(r.card->preview->textFormat(), Qt::PlainText);
  r.card->close_card();
  EXPECT_TRUE(r.card->isHidden());
  r.last("   ");  // no words: the preview clears, the dismissal stays
  EXPECT_TRUE(r.card->last_dismissed);
  EXPECT_TRUE(r.card->isHidden());
  r.last("<b>next</b> one");  // the next dictation brings it back, as plain text
  EXPECT_FALSE(r.card->isHidden());
  EXPECT_EQ(r.card->preview->text(), QStringLiteral("\u201C<b>next</b> one\u201D"));
}

// Calls `expire()` directly in place of the timer running out. Each call looks at the pointer and
// the focus at that moment: it either starts a shorter wait of `HOVER_MS` or clears the notice.
TEST(RailCard, MessageTimingReArmsWhileHoveredOrFocused) {
  Rail r;
  // The point (5, 5) lies in the rail's margin, well away from the card at the bottom, so the
  // pointer does not hold the message before the test wants it to.
  QCursor::setPos(r.rail->mapToGlobal(QPoint(5, 5)));
  r.card->show_notice("Imported 3 names.");
  EXPECT_TRUE(r.card->timer->isActive());
  EXPECT_EQ(r.card->timer->interval(), RailCard::SHOW_MS);
  EXPECT_TRUE(r.card->timer->isSingleShot());

  QCursor::setPos(r.card->mapToGlobal(r.card->rect().center()));
  r.card->expire();  // six seconds up, the pointer rests on the card
  EXPECT_EQ(r.card->notice, "Imported 3 names.");
  EXPECT_EQ(r.card->timer->interval(), RailCard::HOVER_MS);
  EXPECT_TRUE(r.card->timer->isActive());
  r.card->expire();  // still there: another two seconds
  EXPECT_EQ(r.card->notice, "Imported 3 names.");
  QCursor::setPos(r.rail->mapToGlobal(QPoint(5, 5)));
  r.card->expire();
  EXPECT_EQ(r.card->notice, "");
  // Nothing has been dictated on this rail yet, so once the notice goes the card has nothing left
  // to show. The second half repeats this with a last dictation, and there the card stays.
  EXPECT_TRUE(r.card->isHidden());

  // Keyboard focus inside the card holds the message the same way.
  r.last("some words here");
  r.card->show_notice("Microphone not found.");
  // A widget gets the keyboard focus only in the active window, so the rail is activated first.
  QApplication::setActiveWindow(r.rail.get());
  r.card->close_button->setFocus(Qt::TabFocusReason);
  // Stops the test here if the focus did not arrive, since the checks below would then say nothing
  // about focus.
  ASSERT_EQ(QApplication::focusWidget(), r.card->close_button);
  r.card->expire();
  EXPECT_EQ(r.card->notice, "Microphone not found.");
  EXPECT_EQ(r.card->timer->interval(), RailCard::HOVER_MS);
  r.card->close_button->clearFocus();
  r.card->expire();
  EXPECT_EQ(r.card->notice, "");
  EXPECT_FALSE(r.card->isHidden());  // the last dictation stays
  EXPECT_FALSE(r.card->heading->isHidden());
}

// Goes through a hold and the three ways out of it: a new message, `release()` and closing the
// card. The first starts a fresh notice, the second keeps the last dictation, the third dismisses
// that too.
TEST(RailCard, HoldCopyAndClose) {
  Rail r;
  r.last("the words stay ready to copy", true);
  r.card->show_notice("Stopped: your words are ready to copy.");
  r.card->hold();
  EXPECT_FALSE(r.card->timer->isActive());
  EXPECT_EQ(r.card->dot->color(), QColor(vesk::surfaces::theme::CORAL));
  // Neither running out nor clearing may touch a held notice, so both calls here must leave it as
  // it is.
  r.card->expire();
  r.card->clear_notice();
  EXPECT_EQ(r.card->notice, "Stopped: your words are ready to copy.");
  EXPECT_TRUE(r.card->held);

  // A new message replaces the held one, ends the hold and runs its own six seconds.
  r.card->show_notice("Could not reach Vesk.");
  EXPECT_FALSE(r.card->held);
  EXPECT_EQ(r.card->timer->interval(), RailCard::SHOW_MS);
  r.card->hold();

  r.card->release();  // Copy: the hold and the message end, the preview stays
  EXPECT_FALSE(r.card->held);
  EXPECT_EQ(r.card->notice, "");
  EXPECT_FALSE(r.card->preview->isHidden());
  EXPECT_FALSE(r.card->isHidden());

  r.card->show_notice("Again.");
  r.card->hold();
  QTest::mouseClick(r.card->close_button, Qt::LeftButton);
  EXPECT_TRUE(r.card->isHidden());
  EXPECT_FALSE(r.card->held);
  EXPECT_TRUE(r.card->last_dismissed);
}

// Fix a word can go by itself, but Copy decides for the whole last dictation: with Copy off and no
// notice, the card hides although the preview text was never cleared.
TEST(RailCard, DisablingCopyHidesTheLastDictation) {
  Rail r;
  r.last("the words", true);
  EXPECT_FALSE(r.card->fix_button->isHidden());
  r.fix->setEnabled(false);
  r.card->refresh();
  EXPECT_TRUE(r.card->fix_button->isHidden());
  EXPECT_FALSE(r.card->copy_button->isHidden());
  r.copy->setEnabled(false);
  r.card->refresh();
  EXPECT_TRUE(r.card->isHidden());
  EXPECT_FALSE(r.card->timer->isActive());
}

TEST(RailCard, FadesInUnlessMotionIsReduced) {
  {
    Rail r(false);
    r.card->show_notice("Hello.");
    EXPECT_EQ(r.card->fade->state(), QAbstractAnimation::Running);
    EXPECT_EQ(r.card->fade->duration(), 180);
    EXPECT_LT(r.card->opacity->opacity(), 1.0);
    // `settle()` jumps to the end of the fade, so full opacity can be checked without running the
    // animation.
    r.card->settle();
    EXPECT_EQ(r.card->opacity->opacity(), 1.0);
  }
  Rail r(true);
  r.card->show_notice("Hello.");
  EXPECT_NE(r.card->fade->state(), QAbstractAnimation::Running);
  EXPECT_EQ(r.card->opacity->opacity(), 1.0);
}

// Shrinks the rail step by step and notes where each part gives way. The order is the preview
// first, then the ready line, then the message, which is cut to two lines but not hidden.
TEST(RailCard, AShortRailCutsPreviewThenReadyLineThenTheMessage) {
  Rail r(true, 380);
  const QString long_message =
      "Stopped: the microphone went quiet for too long. Your words are ready to copy, and nothing was lost along the way.";
  r.last("please send the quarterly figures to the finance team before Friday afternoon", true);
  // The label and the notice are set separately because the window's wiring between them is not
  // part of this rail.
  r.message->setText(long_message);
  r.card->show_notice(long_message);
  QApplication::processEvents();

  // Holds the first, and so the tallest, height at which a stage was seen; -1 means it never was.
  struct Seen {
    int height = -1;
  } preview_cut, companion_cut, message_cut;
  // Goes from 800 down to 302 in steps of 2 pixels, fine enough to catch each stage alone. Events
  // are processed at every step so that the layout and the card have reacted before anything is
  // read.
  for (int h = 800; h > 300; h -= 2) {
    r.rail->setFixedHeight(h);
    QApplication::processEvents();
    const bool preview = r.card->preview->isVisible();
    const bool companion = r.companion->isVisible();
    // `QWIDGETSIZE_MAX` is Qt's value for no height limit, so a smaller maximum means the card has
    // cut the message.
    const bool capped = r.message->maximumHeight() < QWIDGETSIZE_MAX;
    EXPECT_TRUE(r.copy->isVisible()) << h;  // Copy and Fix a word always stay
    EXPECT_TRUE(r.fix->isVisible()) << h;
    if (!preview && companion && !capped && preview_cut.height < 0) {
      preview_cut.height = h;
      r.card->settle();
      vesk::test::save_grab(r.rail.get(), "rail_cut_1_preview");
    }
    if (!preview && !companion && !capped && companion_cut.height < 0) {
      companion_cut.height = h;
      r.card->settle();
      vesk::test::save_grab(r.rail.get(), "rail_cut_2_ready_line");
    }
    if (capped && message_cut.height < 0) {
      EXPECT_FALSE(preview);
      EXPECT_FALSE(companion);
      message_cut.height = h;
      // The tooltip carries the full text while the label is cut, and it is empty again once there
      // is room.
      EXPECT_EQ(r.message->toolTip(), long_message);
      EXPECT_EQ(r.message->maximumHeight(), 2 * r.message->fontMetrics().lineSpacing());
      r.card->settle();
      vesk::test::save_grab(r.rail.get(), "rail_cut_3_message");
    }
  }
  EXPECT_GT(preview_cut.height, companion_cut.height);
  EXPECT_GT(companion_cut.height, message_cut.height);
  // Together with the two checks above, this also proves that all three stages happened: a stage
  // that was missed would still be -1 and break the chain.
  EXPECT_GT(message_cut.height, 0);

  // Room again: everything comes back.
  r.rail->setFixedHeight(900);
  QApplication::processEvents();
  EXPECT_TRUE(r.card->preview->isVisible());
  EXPECT_TRUE(r.companion->isVisible());
  EXPECT_EQ(r.message->maximumHeight(), QWIDGETSIZE_MAX);
  EXPECT_EQ(r.message->toolTip(), "");
}
