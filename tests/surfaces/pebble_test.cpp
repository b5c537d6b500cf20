// The pebble shell over a voice ribbon host: its layout on a work area, the steady docked window
// while a caption grows, hover with the mode button, an open list and a forced-open pebble, the
// mark following the voice, and its exit with the application-wide set of departing pebbles.
#include "surfaces/pebble.h"

#include "core/clock.h"
#include "render.h"
#include "surface_desktop.h"
#include "surfaces/voice_ribbon.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>

namespace pebble = vesk::surfaces::pebble;
using vesk::surfaces::visuals::VoiceRibbon;
using vesk::test::DISPLAY1;
using vesk::test::DISPLAY2;

namespace {

// A dictation-card-like host: a floating voice ribbon with the pebble mixed in, a word-wrapped
// caption in a scroll area, and a control row of a Finish button and a language list.
class Card final : public pebble::Pebble<VoiceRibbon> {
 public:
  // The same clock goes to the ribbon and to the pebble, so one advance of the manual clock moves
  // both. It is copied to the base and not moved, because init_pebble needs it afterwards.
  Card(std::shared_ptr<vesk::ManualClock> clock, pebble::CursorSource cursor, bool with_controls = true)
      : Pebble(nullptr, true, false, clock) {
    // Must run before the first pebble() call: a host has no pebble until it is initialised.
    init_pebble("dictation", clock, std::move(cursor));
    pebble::PebbleCore& pb = pebble();
    pb._base_width = 312;
    pb._expanded_width = 312;
    pb._expanded_height = 48;
    label = new QLabel;
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    scroll = new QScrollArea;
    scroll->setWidget(label);
    scroll->setWidgetResizable(true);
    pb.caption_layout->addWidget(scroll);
    // The pebble needs both: the label's text height decides the caption height, and the scroll
    // area's bar appears once that height reaches its cap.
    pb.caption_content = label;
    pb.caption_scroll = scroll;
    // Without a layout on the controls the pebble lays out nothing; one test builds such a card on
    // purpose.
    if (with_controls) {
      auto* row = new QHBoxLayout(pb.controls);
      // The left margin of 56 keeps the row clear of the mark.
      row->setContentsMargins(56, 6, 10, 6);
      finish = new QPushButton("Finish");
      finish->setObjectName("primary");
      languages = new QComboBox;
      languages->addItems({"English (US)", "עברית", "Deutsch"});
      row->addWidget(languages);
      row->addStretch();
      row->addWidget(finish);
    }
  }
  // The text and the presence flag are set before fit_popup, which lays out from both. Empty text
  // takes the caption away again.
  void set_caption(const QString& text) {
    label->setText(text);
    pebble()._caption_present = !text.isEmpty();
    pebble().fit_popup();
  }
  // One frame: the ribbon's own step, then the pebble's audio and hover checks. The tests call it
  // by hand with the clock's time instead of waiting for a frame timer.
  void advance(std::optional<double> at = std::nullopt) override {
    VoiceRibbon::advance(at);
    pebble().advance_audio();
  }

  QLabel* label = nullptr;
  QScrollArea* scroll = nullptr;
  QPushButton* finish = nullptr;
  QComboBox* languages = nullptr;
  int hides = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    pebble().paint_pebble(p);
  }
  // Stopping the pebble here makes any hide, from whatever caller, reset a running exit and disarm
  // the reveal.
  void hideEvent(QHideEvent* event) override {
    ++hides;
    pebble().stop_pebble();
    VoiceRibbon::hideEvent(event);
  }
};

QImage picture(QWidget& w) {
  QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(0xC9, 0xD1, 0xD9));
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Numbered words give wrapping text of a chosen length; a large n is sure to pass the caption's
// height cap.
QString words(int n) {
  QStringList out;
  for (int i = 0; i < n; ++i) out << QString("word%1").arg(i);
  return out.join(' ');
}

class PebbleOnDesktop : public vesk::test::SurfaceDesktopTest {
 public:
  void SetUp() override {
    SurfaceDesktopTest::SetUp();
    clock = std::make_shared<vesk::ManualClock>();
    // Taken before any card exists; tests compare against it later to show that the pebble never
    // took the focus.
    before = vesk::platform::capture_target();
    ASSERT_EQ(before.focus, field);
  }
  std::unique_ptr<Card> make(bool with_controls = true) {
    // The card asks for the pointer through this function, so changing the fixture's cursor is
    // enough to move it. It captures the fixture, so a card must not outlive the test.
    auto card = std::make_unique<Card>(clock, [this] { return cursor; }, with_controls);
    card->pebble()._popup_screen = vesk::test::ScreenSet::screen(DISPLAY2);  // a 1280 × 720 work area
    return card;
  }
  // Moves the scripted pointer to a point of the card.
  void point_at(Card& card, QPointF local) { cursor = card.mapToGlobal(local.toPoint()); }

  std::shared_ptr<vesk::ManualClock> clock;
  // Starts far from every card, so that a new card is not hovered by accident.
  QPoint cursor{-5000, -5000};
  vesk::platform::Target before;
};

}  // namespace

// In the docked placement the window takes its largest size at once, and the caption and the
// controls then move inside it. The geometry saved as docked must therefore hold through the first
// caption, its growth and the expansion.
TEST_F(PebbleOnDesktop, LaysOutFromTheWorkAreaAndDocksWithItsFullHeightAtOnce) {
  auto card = make();
  pebble::PebbleCore& pb = card->pebble();
  EXPECT_EQ(card->styleSheet(), pebble::POPUP_STYLE);
  EXPECT_EQ(card->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  EXPECT_EQ(pb.mode_button->accessibleName(), "Finish dictation");
  card->show();
  pb.fit_popup();
  // Captions on, docked: the largest window at once, 380 + 24 by 48 + 240 + 11 + 24.
  EXPECT_EQ(card->size(), QSize(404, 323));
  // Centred on the second screen, 1920 + 640 = 2560, less half of 404. The bottom edge stays 18 px
  // above 719, the last row of the work area.
  EXPECT_EQ(card->pos(), QPoint(1920 + 640 - 202, 719 - 323 - 18));
  // The 96 by 40 pill is centred in the window and sits 12 px above its bottom edge, at (154,
  // 271).
  EXPECT_EQ(pb.control_rect, QRectF(202 - 48, 323 - 12 - 40, 96, 40));
  EXPECT_FALSE(pb.caption->isVisible());
  EXPECT_TRUE(pb.mode_button->isVisible());
  // The button starts 44 px from the pill's right edge, here at x = 250 - 44 = 206, and 18 px
  // above the pill's centre line, which centres its height of 36.
  EXPECT_EQ(pb.mode_button->pos(), QPoint(int(std::lround(pb.control_rect.right() - 44)), int(std::lround(pb.control_rect.center().y() - 18))));
  ASSERT_TRUE(vesk::test::save_render(picture(*card), "pebble_collapsed"));

  // The first caption shows at once at its height; the window keeps its size and place.
  const QRect docked = card->geometry();
  card->set_caption("Hello there");
  const double first = pb._caption_height;
  EXPECT_EQ(first, 48) << "one line: at least 48";
  EXPECT_EQ(card->geometry(), docked);
  EXPECT_TRUE(pb.caption->isVisible());
  EXPECT_EQ(pb.caption_rect.bottom(), pb.control_rect.top() - 11);

  // Later text grows it over 140 ms.
  card->set_caption(words(60));
  const int text = card->label->heightForWidth(340);
  // The wrapped text plus 26 px, held between 48 and 240: a text height of 100 gives 126, and one
  // of 230 gives 240. The text wraps at 340, which is 40 less than the caption's 380.
  const double goal = std::max(48.0, std::min(240.0, text + 26.0));
  ASSERT_GT(goal, first);
  // The new text alone does not move the height; growth starts from the height shown so far.
  EXPECT_EQ(pb._caption_height, first);
  ASSERT_EQ(pb._caption_growth->state(), QAbstractAnimation::Running);
  // Setting the animation's time by hand gives exact positions without running the event loop; the
  // tests below do the same for the morph and the exit.
  pb._caption_growth->setCurrentTime(70);
  EXPECT_GT(pb._caption_height, first);
  EXPECT_LT(pb._caption_height, goal);
  EXPECT_EQ(card->geometry(), docked);
  pb._caption_growth->setCurrentTime(140);
  EXPECT_EQ(pb._caption_height, goal);
  EXPECT_EQ(card->geometry(), docked);
  // The scroll bar is kept off below the cap, since the caption still grows to fit its text there.
  EXPECT_EQ(card->scroll->verticalScrollBarPolicy(), goal >= 240 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  clock->advance(1);
  ASSERT_TRUE(vesk::test::save_render(picture(*card), "pebble_captioned"));

  // Expansion keeps the docked window too.
  pb.set_expanded(true);
  pb._morph->setCurrentTime(180);
  EXPECT_TRUE(pb.is_expanded());
  EXPECT_EQ(card->geometry(), docked);
  EXPECT_EQ(vesk::platform::capture_target(), before) << "show, caption and expansion leave the focus alone";
}

// In caret placement the window is no larger than what it shows, so it changes size with each
// caption and goes back to the bare pill when the caption empties.
TEST_F(PebbleOnDesktop, InCaretPlacementTheWindowFollowsThePillAndTheCaption) {
  auto card = make();
  pebble::PebbleCore& pb = card->pebble();
  card->placed_mode = "caret";
  card->show();
  pb.fit_popup();
  // The pill plus 12 px on every side.
  EXPECT_EQ(card->size(), QSize(96 + 24, 40 + 24));
  card->set_caption("Hello there");
  // As wide as the caption with its margins, and as high as pill, caption, the gap of 11 and
  // margins: 40 + 48 + 11 + 24 = 123.
  EXPECT_EQ(card->size(), QSize(380 + 24, 40 + 48 + 11 + 24));
  card->set_caption(words(400));
  EXPECT_EQ(pb.caption_rect.height(), 240) << "the cap at once: a caret caption does not animate";
  EXPECT_EQ(pb._caption_growth->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(card->scroll->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  card->set_caption("");
  EXPECT_EQ(card->size(), QSize(120, 64));

  // Captions off: the same, and the caption never shows.
  card->placed_mode = "bottom";
  // With captions off, even the "bottom" placement uses the small window, since there is no
  // caption to reserve room for.
  pb.set_text_visible(false);
  card->set_caption("Hidden");
  EXPECT_FALSE(pb.caption->isVisible());
  EXPECT_EQ(card->size(), QSize(120, 64));
}

TEST_F(PebbleOnDesktop, NarrowAndShortWorkAreasKeepTheirFloors) {
  // At 250 by 200 px this work area is too small for the usual caption of 380 by up to 240 and for
  // the 312 px controls.
  vesk::test::ScreenSpec narrow{"\\\\.\\DISPLAY3", -250, 0, 250, 200, 1.0};
  screens->add(narrow);
  auto card = make();
  pebble::PebbleCore& pb = card->pebble();
  pb._popup_screen = vesk::test::ScreenSet::screen(narrow.name);
  card->placed_mode = "caret";
  card->show();
  card->set_caption(words(300));
  EXPECT_EQ(pb.caption_rect.width(), 240) << "available width 240, not 210";
  EXPECT_EQ(pb.caption_rect.height(), 80) << "cap of at least 80";
  pb.set_expanded(true);
  pb._morph->setCurrentTime(180);
  EXPECT_EQ(pb.controls->width(), 240);
  // The margins come on top of the 240 px controls, so the window is 264 px wide, more than the
  // work area itself.
  EXPECT_EQ(card->width(), 240 + 24);
}

// Walks through the two hover timers. Their actions are called directly, and each asks for the
// pointer's position again before it acts, so a timer that fires late cannot expand or collapse
// against the pointer.
TEST_F(PebbleOnDesktop, HoverSkipsTheModeButtonWaitsForAnOpenListAndHoldsWhenForced) {
  auto card = make();
  pebble::PebbleCore& pb = card->pebble();
  card->show();
  pb.fit_popup();

  // Resting on the microphone does not open the controls.
  point_at(*card, pb.mode_button->geometry().center());
  // Entering the card arms the timer even over the mode button; the button's own enter event, sent
  // next, stops it.
  pb.on_enter();
  EXPECT_TRUE(pb._hover_in.isActive());
  QEvent enter(QEvent::Enter);
  QCoreApplication::sendEvent(pb.mode_button, &enter);
  EXPECT_FALSE(pb._hover_in.isActive()) << "entering the mode button stops the hover-in timer";
  // Stands for a timer that fires anyway: the pointer is still on the mode button, so nothing
  // opens.
  pb.expand_after_hover();
  EXPECT_FALSE(pb._expanded);
  card->advance(clock->monotonic());
  EXPECT_FALSE(pb._hover_in.isActive()) << "the frame check skips the mode button too";

  // Onto the pill beside it: the frame check arms the timer, which expands.
  point_at(*card, QPointF(pb.control_rect.left() + 20, pb.control_rect.center().y()));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(pb.mode_button, &leave);
  EXPECT_TRUE(pb._hover_in.isActive());
  // Stopped by hand so that the next check proves the frame step arms the timer without an enter
  // event.
  pb._hover_in.stop();
  card->advance(clock->monotonic());
  EXPECT_TRUE(pb._hover_in.isActive());
  pb.expand_after_hover();
  EXPECT_TRUE(pb._expanded);
  EXPECT_EQ(pb._morph->state(), QAbstractAnimation::Running);
  // Halfway through the 180 ms morph.
  pb._morph->setCurrentTime(90);
  EXPECT_FALSE(pb.controls->isVisible());
  EXPECT_FALSE(pb.mode_button->isVisible()) << "neither shows while morphing";
  pb._morph->setCurrentTime(180);
  EXPECT_TRUE(pb.controls->isVisible());
  ASSERT_TRUE(vesk::test::save_render(picture(*card), "pebble_expanded"));

  EXPECT_EQ(vesk::platform::capture_target(), before) << "hover and expansion leave the focus alone";

  // Leaving with the language list open: the hover-out waits for the list.
  point_at(*card, QPointF(-300, -300));
  pb.on_leave();
  EXPECT_TRUE(pb._hover_out.isActive());
  // A pointer in the open list is outside the pill, so without this wait the controls would close
  // under the list.
  card->languages->showPopup();
  ASSERT_NE(QApplication::activePopupWidget(), nullptr);
  pb.collapse_if_away();
  EXPECT_TRUE(pb._expanded);
  EXPECT_TRUE(pb._hover_out.isActive()) << "started again";
  card->languages->hidePopup();
  ASSERT_EQ(QApplication::activePopupWidget(), nullptr);

  // Back within 8 px of the pill: stays.
  point_at(*card, QPointF(pb.control_rect.right() + 6, pb.control_rect.top() - 6));
  pb.collapse_if_away();
  EXPECT_TRUE(pb._expanded);
  card->advance(clock->monotonic());
  EXPECT_FALSE(pb._hover_out.isActive()) << "a pointer over the pebble stops the hover-out timer";

  // Forced open: away and the timer fires, it stays expanded.
  pb._force_open = true;
  point_at(*card, QPointF(-300, -300));
  card->advance(clock->monotonic());
  EXPECT_TRUE(pb._hover_out.isActive());
  pb.collapse_if_away();
  EXPECT_TRUE(pb._expanded);
  // A direct request to collapse is refused too, not just the one from the timer.
  pb.set_expanded(false);
  EXPECT_TRUE(pb._expanded) << "a forced-open pebble keeps its expanded goal";

  pb._force_open = false;
  pb.collapse_if_away();
  // The goal changes at once; the drawn expansion follows over the morph and reaches 0 at 180 ms.
  EXPECT_FALSE(pb._expanded);
  pb._morph->setCurrentTime(180);
  EXPECT_EQ(pb._expansion, 0.0);
  EXPECT_TRUE(pb.mode_button->isVisible());
}

TEST_F(PebbleOnDesktop, TheMarkRisesWithAVoiceFallsAfterAndRestsUnderReducedMotion) {
  auto card = make();
  pebble::PebbleCore& pb = card->pebble();
  card->show();
  pb.fit_popup();
  // A quiet room, then a voice.
  for (int i = 0; i < 40; ++i) {
    pb.set_audio_level(0.01);
    clock->advance(0.016);
    card->advance(clock->monotonic());
  }
  EXPECT_EQ(pb._audio_morph, 0.0);
  double last = 0;
  int rising = 0;
  // Speech is detected after some frames and not at a fixed one, so the loop stops at the first
  // frame that reports it, with 30 as the limit.
  for (int i = 0; i < 30 && !pb._wave.speaking(); ++i) {
    pb.set_audio_level(0.6);
    clock->advance(0.016);
    card->advance(clock->monotonic());
  }
  ASSERT_TRUE(pb._wave.speaking());
  for (int i = 0; i < 5; ++i) {
    last = pb._audio_morph;
    pb.set_audio_level(0.6);
    clock->advance(0.016);
    card->advance(clock->monotonic());
    if (pb._wave.speaking()) {
      // The rise takes 0.32 s, so a 16 ms frame adds 0.016 / 0.32 = 0.05, capped at 1.
      EXPECT_NEAR(pb._audio_morph, std::min(1.0, last + 0.016 / 0.32), 1e-9);
      ++rising;
    }
  }
  // The check above runs only while a voice is detected; this makes sure that it ran at all.
  EXPECT_GT(rising, 0);
  // 40 frames could add 2.0 in total, twice what a full rise needs, so the mark must end at
  // exactly 1.
  for (int i = 0; i < 40; ++i) {
    pb.set_audio_level(0.6);
    clock->advance(0.016);
    card->advance(clock->monotonic());
  }
  EXPECT_EQ(pb._audio_morph, 1.0);
  ASSERT_TRUE(vesk::test::save_render(vesk::test::magnified(picture(*card), 2), "pebble_collapsed_speaking"));

  // A late frame counts at most 0.1 s.
  clock->advance(5);
  card->advance(clock->monotonic());
  if (!pb._wave.speaking()) {
    EXPECT_NEAR(pb._audio_morph, 1.0 - 0.1 / 0.46, 1e-9);
  }

  // Reduced motion puts the mark at rest in a single frame, even at a loud level, instead of
  // letting it fall over 0.46 s.
  card->reduced = true;
  pb.set_audio_level(0.9);
  clock->advance(0.016);
  card->advance(clock->monotonic());
  EXPECT_EQ(pb._audio_morph, 0.0);
  EXPECT_EQ(pb._audio_smooth, 0.0);
  // Reduced motion: expanding and captions jump.
  pb.set_expanded(true);
  EXPECT_EQ(pb._expansion, 1.0);
  card->set_caption(words(30));
  EXPECT_EQ(pb._caption_growth->state(), QAbstractAnimation::Stopped);
}

TEST_F(PebbleOnDesktop, LoadingMarkAndTheReaderPebbleAtOneAndAHalf) {
  auto card = make();
  pebble::PebbleCore& pb = card->pebble();
  card->show();
  card->set_caption("Reading the second paragraph aloud, sentence by sentence.");
  pb._loading = 1.0;
  pb._loading_born = clock->monotonic();
  clock->advance(0.9);
  // The image has 1.5 times the card's pixels and the same ratio set on it, so the card paints in
  // its own coordinates at the higher resolution.
  QImage image(card->size() * 1.5, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(1.5);
  image.fill(QColor(0xC9, 0xD1, 0xD9));
  card->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  ASSERT_TRUE(vesk::test::save_render(image, "pebble_loading_captioned_dpr_1_5"));
}

// fit_popup, set_expanded and fit_controls may be called before the controls have a layout. They
// keep the width and the goal they are given, but move nothing until a layout exists.
TEST_F(PebbleOnDesktop, LayoutWaitsForTheControlLayoutAndKeepsTheRepaintSetting) {
  auto card = make(false);
  pebble::PebbleCore& pb = card->pebble();
  const QRect geometry = card->geometry();
  pb.fit_popup();
  pb.set_expanded(true);
  pb.fit_controls(330);
  EXPECT_EQ(pb._expanded_width, 330);
  EXPECT_TRUE(pb._expanded);
  EXPECT_TRUE(pb.control_rect.isNull()) << "nothing laid out";
  EXPECT_EQ(card->geometry(), geometry);
  // With no pill to point at, the anchor is the middle of the card's top edge.
  EXPECT_EQ(pb.chooser_anchor(), card->mapToGlobal(QPoint(card->width() / 2, 0)));

  new QHBoxLayout(pb.controls);
  // Layout may switch repainting off while it moves things. It must then restore the value it
  // found: turning updates on regardless would undo a host that had them off.
  card->setUpdatesEnabled(false);
  pb.fit_popup();
  EXPECT_FALSE(pb.control_rect.isNull());
  EXPECT_FALSE(card->updatesEnabled()) << "the host's own setting comes back";
  card->setUpdatesEnabled(true);
  pb.fit_popup();
  EXPECT_TRUE(card->updatesEnabled());
  // Once laid out, the anchor is the middle of the pill's top edge.
  const QPointF top(pb.control_rect.center().x(), pb.control_rect.top());
  EXPECT_EQ(pb.chooser_anchor(), card->mapToGlobal(top).toPoint());
}

TEST_F(PebbleOnDesktop, AnUnpluggedLayoutScreenFallsBackToTheWidgetsOwn) {
  auto card = make();
  pebble::PebbleCore& pb = card->pebble();
  card->show();
  pb.fit_popup();
  ASSERT_EQ(card->screen()->name(), DISPLAY2);
  ASSERT_TRUE(screens->remove(DISPLAY2));
  // The remembered screen is a guarded pointer, which turns null when the screen goes away and is
  // not left dangling.
  EXPECT_TRUE(pb._popup_screen.isNull());
  // The next layout finds no remembered screen and takes the one the widget is on now, then
  // remembers it.
  card->set_caption("Still here");
  ASSERT_FALSE(pb._popup_screen.isNull());
  EXPECT_EQ(pb._popup_screen->name(), DISPLAY1);
  // Docked as before, 18 px above 1079, the last row of the first screen's work area.
  EXPECT_EQ(card->pos().y(), 1079 - card->height() - 18);
}

namespace {
class Reveal final : public pebble::RevealLayer {
 public:
  using RevealLayer::RevealLayer;
  QTimer tick;
  void arm() { tick.start(16); }
  // The running timer stands for an armed reveal, so the test can see whether the pebble called
  // this.
  void disarm() override { tick.stop(); }
};
}  // namespace

TEST_F(PebbleOnDesktop, TheRevealCoversTheCaptionAndIsDisarmedWhenThePebbleStops) {
  auto card = make();
  pebble::PebbleCore& pb = card->pebble();
  // The caption is the parent, so it deletes the reveal, and the reveal is clipped to it.
  auto* reveal = new Reveal(pb.caption);
  pb.reveal = reveal;
  card->show();
  card->set_caption("Translated words arrive");
  EXPECT_EQ(reveal->geometry(), pb.caption->rect());
  // Qt paints later children above earlier ones, so the last child is the one on top.
  EXPECT_EQ(pb.caption->children().last(), reveal) << "raised above the caption's content";
  reveal->arm();
  // Reaches the reveal by way of the card's hideEvent and stop_pebble.
  card->hide();
  EXPECT_FALSE(reveal->tick.isActive()) << "a hidden host keeps no armed reveal";
}

// ---- Exit -------------------------------------------------------------------------------------------

namespace {

// One kind of exit with the times it should get, in milliseconds. An empty cancelled leaves the
// choice to the phase: "success" gives the full exit, another phase the short one of 110.
struct ExitRow {
  const char* name;
  std::optional<bool> cancelled;
  const char* phase;
  bool moving;
  bool reduced;
  double settle;
  double total;
};

}  // namespace

TEST_F(PebbleOnDesktop, ExitTimelinesPerKind) {
  // The settle time comes first and adds to the exit: 120 + 230 = 350 when the mark is moving. A
  // still mark, reduced motion or a cancel needs no settling.
  const ExitRow rows[] = {
      {"success, mark moving", std::nullopt, "success", true, false, 120, 350},
      {"success, mark still", std::nullopt, "success", false, false, 0, 230},
      {"success, reduced", std::nullopt, "success", true, true, 0, 230},
      {"cancelled by phase", std::nullopt, "recording", true, false, 0, 110},
      {"cancelled explicitly", true, "success", true, false, 0, 110},
  };
  // Smoothstep with clamped input: 0 before the start, 1 after the end and 0.5 halfway.
  const auto ease = [](double v) {
    const double t = std::clamp(v, 0.0, 1.0);
    return t * t * (3 - 2 * t);
  };
  for (const ExitRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto card = make();
    pebble::PebbleCore& pb = card->pebble();
    card->show();
    card->set_caption("Done and placed");
    card->phase = row.phase;
    card->reduced = row.reduced;
    if (row.moving) {
      pb._audio_morph = 0.8;
      pb._audio_smooth = 0.5;
    }
    pb.dismiss(row.cancelled);
    ASSERT_TRUE(pb._exiting);
    EXPECT_EQ(pb._exit_settle, row.settle);
    EXPECT_EQ(pb.exit_duration(), row.total);
    // In this table the total of 110 belongs to the cancelled rows alone, so it serves as their
    // mark.
    const bool cancelled = row.total == 110;
    const bool drift = !cancelled && !row.reduced;
    for (const double ms : {60.0, 200.0, 300.0}) {
      if (ms > row.total) continue;
      pb._exit_animation->setCurrentTime(int(ms));
      // The fades start once the mark has settled. In the first row at 200 ms, e is 80, so c is
      // ease(80 / 120), about 0.74, and p is ease(30 / 180), about 0.07. The second starts 50 ms
      // later and ends at 50 + 180 = 230.
      const double e = std::max(0.0, ms - row.settle);
      const double c = cancelled ? ease(e / 110) : ease(e / 120);
      const double p = cancelled ? ease(e / 110) : ease((e - 50) / 180);
      SCOPED_TRACE(ms);
      EXPECT_NEAR(pb._exit_values[0], 1 - c, 1e-9);
      // The drift of 3 and 4 px belongs to the full exit; a cancel or reduced motion fades in
      // place.
      EXPECT_NEAR(pb._exit_values[1], drift ? 3 * c : 0, 1e-9);
      EXPECT_NEAR(pb._exit_values[2], 1 - p, 1e-9);
      EXPECT_NEAR(pb._exit_values[3], drift ? 4 * p : 0, 1e-9);
      if (row.settle > 0 && ms <= row.settle) {
        // While settling, the mark eases from its morph at dismissal down to rest: at 60 of 120 ms
        // it is at 0.8 * 0.5 = 0.4.
        EXPECT_NEAR(pb._audio_morph, 0.8 * (1 - ease(ms / row.settle)), 1e-9);
      }
      if (std::string(row.name) == "success, mark moving") {
        ASSERT_TRUE(vesk::test::save_render(picture(*card), QString("pebble_exit_%1ms").arg(ms)));
      }
    }
    // Reaching the end hides the card, clears the state and takes the pebble out of the departing
    // set, all in this call.
    pb._exit_animation->setCurrentTime(int(row.total));
    EXPECT_FALSE(card->isVisible());
    EXPECT_FALSE(pb._exiting);
    EXPECT_TRUE(vesk::surfaces::pebble::departing_pebbles().empty());
  }
}

// During an exit the children are hidden and kept as layers, and the window lets input through.
// reset_exit must undo every part of that, or a card used again would be missing its children or
// ignore clicks.
TEST_F(PebbleOnDesktop, AnExitGrabsItsChildrenLetsClicksThroughAndResetsCleanly) {
  auto card = make();
  pebble::PebbleCore& pb = card->pebble();
  card->show();
  card->set_caption("Words");
  card->phase = "success";
  const auto id = static_cast<vesk::os::Hwnd>(card->winId());
  // Counts the style calls made so far, so that the check below sees just those caused by the
  // exit.
  const std::size_t styles_before = desk->set_window_long_calls().size();
  int finished = 0;
  pb.dismiss(std::nullopt, [&] { ++finished; });
  EXPECT_EQ(vesk::surfaces::pebble::departing_pebbles(), std::vector<pebble::PebbleCore*>{&pb});
  ASSERT_EQ(pb._exit_layers.size(), 2u) << "caption and mode button";
  EXPECT_EQ(pb._exit_layers[0].child.data(), pb.caption);
  EXPECT_FALSE(pb.caption->isVisible());
  EXPECT_FALSE(pb.mode_button->isVisible());
  EXPECT_TRUE(card->testAttribute(Qt::WA_TransparentForMouseEvents));
  ASSERT_NE(card->windowHandle(), nullptr);
  EXPECT_TRUE(card->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(card->isVisible()) << "the flag goes on the window; the widget stays shown";
  const auto calls = desk->set_window_long_calls();
  ASSERT_GT(calls.size(), styles_before) << "the no-activate bits are put back after the flag change";
  EXPECT_EQ(calls.back().window, id);
  EXPECT_TRUE(calls.back().value & vesk::os::WS_EX_NOACTIVATE);

  // Hover, expansion and layout are idle during the exit.
  EXPECT_FALSE(pb.on_enter());
  pb.set_expanded(true);
  EXPECT_FALSE(pb._expanded);
  const QRect geometry = card->geometry();
  // The text is stored but not laid out, so the window stays where the exit began.
  card->set_caption("More words");
  EXPECT_EQ(card->geometry(), geometry);

  // A second dismiss is dropped with its callback.
  int second = 0;
  pb.dismiss(true, [&] { ++second; });
  // The second call asked for a cancel; the running exit keeps its own kind.
  EXPECT_FALSE(pb._exit_cancelled);

  pb._exit_animation->setCurrentTime(100);
  pb.reset_exit();
  EXPECT_FALSE(pb._exiting);
  // The resting values: both fades at 1 and both drifts at 0.
  EXPECT_EQ(pb._exit_values, (std::array<double, 4>{1, 0, 1, 0}));
  EXPECT_TRUE(pb.caption->isVisible());
  EXPECT_TRUE(pb.mode_button->isVisible());
  EXPECT_TRUE(pb._exit_layers.empty());
  EXPECT_TRUE(vesk::surfaces::pebble::departing_pebbles().empty());
  EXPECT_FALSE(card->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_FALSE(card->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_EQ(pb._exit_animation->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(finished, 0) << "reset_exit never calls finished";
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(vesk::platform::capture_target(), before) << "the exit leaves the focus alone";

  // A hidden pebble: finished at once, no set, no state.
  card->hide();
  // There is nothing on screen to animate, so the callback runs inside dismiss itself, and a
  // caller must be ready for that.
  pb.dismiss(std::nullopt, [&] { ++finished; });
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(pb._exiting);
  EXPECT_TRUE(vesk::surfaces::pebble::departing_pebbles().empty());
}

// The callback may destroy the card, and the pebble with it, so the card must already be hidden
// and out of the departing set, and nothing of the pebble may be used once the callback has run.
TEST_F(PebbleOnDesktop, AFinishedCallbackMayDeleteTheHost) {
  auto owned = make();
  Card* card = owned.release();  // the owner lets go; it deletes the card once the exit is over
  card->show();
  card->set_caption("Bye");
  card->phase = "success";
  // Guarded pointers, which turn null on deletion, so the test can look at the card and the pebble
  // afterwards.
  QPointer<Card> watch(card);
  QPointer<pebble::PebbleCore> core(&card->pebble());
  bool ran = false;
  card->pebble().dismiss(std::nullopt, [&] {
    ran = true;
    EXPECT_FALSE(watch->isVisible()) << "hidden before finished";
    EXPECT_TRUE(vesk::surfaces::pebble::departing_pebbles().empty()) << "out of the set before finished";
    delete watch.data();
  });
  // 230 ms is the whole exit here: the phase is "success" and the mark is still, so there is no
  // settle time. The callback deletes the card while this call is still running.
  card->pebble()._exit_animation->setCurrentTime(230);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(watch.isNull());
  EXPECT_TRUE(core.isNull());
  // Carries out deletions postponed with deleteLater now, so that a late one fails inside this
  // test.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // A host deleted mid-exit leaves the set.
  auto other = make();
  other->show();
  other->pebble().dismiss(true);
  ASSERT_EQ(vesk::surfaces::pebble::departing_pebbles().size(), 1u);
  // The set holds plain pointers, so a pebble destroyed during its exit must remove itself.
  other.reset();
  EXPECT_TRUE(vesk::surfaces::pebble::departing_pebbles().empty());
}

namespace {

// A reader-card-like host on a plain frame: its own phase, reduced motion and status widget.
class ReaderCard final : public pebble::Pebble<QFrame> {
 public:
  // With init false the host stays without a pebble, for the calls made before initialisation.
  ReaderCard(std::shared_ptr<vesk::ManualClock> clock, pebble::CursorSource cursor, bool init = true)
      : Pebble(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
    if (!init) return;
    init_pebble("reader", clock, std::move(cursor));
    pebble::PebbleCore& pb = pebble();
    pb._base_width = 368;
    pb._expanded_width = 368;
    pb._expanded_height = 106;
    auto* rows = new QVBoxLayout(pb.controls);
    rows->setContentsMargins(56, 8, 16, 8);  // room for the mark at the left
    status = new QLabel("Reading 2 of 9");
    rows->addWidget(status);
    rows->addWidget(new QPushButton("Pause"));
  }
  QString phase = "reading";
  bool reduced_motion = false;
  QLabel* status = nullptr;
  // A plain frame has no ribbon to read from, so the host answers the pebble's questions about
  // phase, reduced motion and status itself.
  QString pebble_phase() const override { return phase; }
  bool pebble_reduced() const override { return reduced_motion; }
  QWidget* pebble_status() const override { return status; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paint_pebble(p);
  }
  void hideEvent(QHideEvent* event) override {
    stop_pebble();
    QFrame::hideEvent(event);
  }
};

}  // namespace

TEST_F(PebbleOnDesktop, AReaderPebbleCentresItsMarkOnItsStatusAndANewHostIsSafeBeforeInit) {
  // Each of these calls must do nothing without a pebble, and must not create one.
  ReaderCard bare(clock, nullptr, false);
  bare.fit_popup();
  bare.set_expanded(true);
  bare.fit_controls(300);
  bare.dismiss(true, nullptr);
  EXPECT_FALSE(bare.has_pebble());

  ReaderCard card(clock, [this] { return cursor; });
  pebble::PebbleCore& pb = card.pebble();
  EXPECT_EQ(pb.mode_button->accessibleName(), "Pause or resume reading");
  EXPECT_EQ(pb.mode_button->mode, "reader");
  card.show();
  pb._popup_screen = vesk::test::ScreenSet::screen(DISPLAY2);
  // The screen was chosen after show, so this expansion is also what moves the card onto it.
  card.set_expanded(true);
  pb._morph->setCurrentTime(180);
  ASSERT_TRUE(pb.is_expanded());
  EXPECT_GE(pb.controls->height(), 106);
  // Without a placed mode the pebble lays out as "bottom" and docks at the centre.
  EXPECT_EQ(card.x(), int(std::lround(1920 + 640 - card.width() / 2.0)));
  // The centre of a QRect is a whole pixel index; adding 0.5 gives the middle of that pixel. It is
  // read before the dismissal, while the status is still laid out.
  const double status_y = card.status->mapTo(&card, card.status->rect().center()).y() + 0.5;
  card.reduced_motion = true;
  card.dismiss(std::nullopt, nullptr);
  EXPECT_TRUE(pb._exit_cancelled) << "a phase other than success";
  // The exit remembers the height of the mark at the start, level with the status line.
  EXPECT_EQ(pb._exit_mark_y, status_y);
  EXPECT_EQ(pb._exit_settle, 0);
  EXPECT_EQ(pb.exit_duration(), 110);
  ASSERT_TRUE(vesk::test::save_render(picture(card), "pebble_reader_exit_start"));
  pb._exit_animation->setCurrentTime(110);
  EXPECT_FALSE(card.isVisible());
}

TEST_F(PebbleOnDesktop, TheRibbonsDismissIsThePebblesExitOnACard) {
  auto card = make();
  card->show();
  card->pebble().fit_popup();
  EXPECT_EQ(card->pebble_departure(), card->departure) << "the host's departure, read from the ribbon";
  EXPECT_EQ(card->pebble_phase(), "idle");
  EXPECT_EQ(card->pebble_placed_mode(), "bottom");
  // Started first, so that the check for Stopped below shows that the dismissal ended it.
  card->departure->start();
  // Called through the base type, as code that knows only ribbons would do; it must still end up
  // in the pebble's exit.
  VoiceRibbon& ribbon = *card;
  ribbon.dismiss();
  EXPECT_TRUE(card->pebble()._exiting);
  EXPECT_EQ(card->departure->state(), QAbstractAnimation::Stopped) << "the ribbon's own fade is not used";
  // The window itself stays opaque, since the pebble fades what it paints instead.
  EXPECT_EQ(card->windowOpacity(), 1.0);
  card->hide();
  EXPECT_FALSE(card->pebble()._exiting) << "a hide from elsewhere resets the exit";
  EXPECT_TRUE(vesk::surfaces::pebble::departing_pebbles().empty());
}
