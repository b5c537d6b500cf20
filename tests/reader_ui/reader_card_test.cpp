// The reader card on the simulated desktop: its widgets, every phase, the pause toggle, speed and its
// row, notes, the loading look and the frame timer, docking and the entrance on the 150 % screen,
// Translate, and the caption: hold and appearance, cross-fade, the spoken word and the reading
// direction. Pictures of the phases and forms the owner sees.
#include "reader/ui/reader_card.h"

#include "core/clock.h"
#include "records/languages.h"
#include "surfaces/render.h"
#include "surfaces/surface_desktop.h"

#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace ui = vesk::reader::ui;
using ui::ReaderOverlay;
using vesk::reader::ReaderContent;
using vesk::reader::ReaderPhase;
using vesk::reader::ReaderSource;
using vesk::test::DISPLAY2;

namespace {

// Draws a widget into an image without needing it on a screen. The pixel size is the widget's size
// times dpr, so a widget 368 wide gives 736 pixels at 2.0. Setting the device pixel ratio lets
// render() keep working in widget coordinates and fill the larger image. DrawChildren alone leaves
// out the window's own background, so the grey fill shows wherever the card paints nothing.
QImage picture(QWidget& w, double dpr = 2.0) {
  QImage image(w.size() * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(QColor(0xC9, 0xD1, 0xD9));
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Delivers a timeout now instead of after the real interval. The connected slots run, but the
// timer itself is neither stopped nor restarted, so isActive() afterwards tells what the slot
// decided and not what Qt's event loop did.
void fire(QTimer* timer) { QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection); }
// Jumps an animation to its last value without waiting. Reaching the end of a running animation
// also stops it and emits finished, so work hung on that signal is done when this returns. The
// assertion leaves this helper alone: after a null pointer the calling test records the failure
// and carries on.
void finish(QVariantAnimation* a) {
  ASSERT_NE(a, nullptr);
  a->setCurrentTime(a->duration());
}

// Fixture for the card tests. Time and the pointer come from members here, not from the machine,
// so hover decisions do not depend on the real mouse. Cards read the pointer through a lambda that
// holds this fixture, so a card must not outlive its test; the tests keep theirs in local
// unique_ptrs.
class Card : public vesk::test::SurfaceDesktopTest {
 public:
  // The base class runs first, so the capture target is read with the simulated desktop in place.
  // It is noted before any card exists, which makes it a baseline for showing that a card leaves
  // the target alone.
  void SetUp() override {
    SurfaceDesktopTest::SetUp();
    before = vesk::platform::capture_target();
  }
  // The lambda returns the cursor member as it is at the moment of the call, so point_at and
  // point_away affect cards that are already built. With reduced set, changes land at once, and
  // tests that pass true need not step most animations.
  std::unique_ptr<ReaderOverlay> make(bool reduced = false) {
    return std::make_unique<ReaderOverlay>(nullptr, reduced, clock, [this] { return cursor; });
  }
  // A reading started as the engine starts one, on the 150 % monitor.
  void start(ReaderOverlay& card, const QString& text = "The committee met on Tuesday to review the plans.",
             const QString& language = "en-US") {
    // The content comes first and the sentence last. The card is already in BUFFERING and shown
    // when the sentence arrives, so the caption is held back, and a test that then moves to
    // READING sees it appear.
    card.set_content(ReaderContent(text, ReaderSource::accessible, true, language));
    card.set_translation_available(true);
    card.set_output_language(std::nullopt);
    card.set_voice("Kore");
    card.set_text_visible(true);
    card.set_speed(1.0);
    card.set_phase(ReaderPhase::buffering);
    // Placed before it is shown, so the entrance starts from the right resting place on the chosen
    // screen.
    card.place_on_screen(vesk::test::ScreenSet::screen(DISPLAY2));
    card.show();
    // Ends the entrance so that position and opacity are settled before a test measures anything.
    // The check is needed because finish() reports a null animation as a failure.
    if (card._enter) finish(card._enter);
    card.set_sentence(text);
  }
  // Expands the card as hovering would and moves a running morph on to 180 ms, so sizes can be
  // read straight away. A morph that is not running is left untouched.
  void open(ReaderOverlay& card) {
    card.set_expanded(true);
    if (card.pebble()._morph->state() == QAbstractAnimation::Running) card.pebble()._morph->setCurrentTime(180);
  }
  // The pointer over a widget of the card, or far away.
  void point_at(QWidget* widget) { cursor = widget->mapToGlobal(widget->rect().center()); }
  void point_away() { cursor = QPoint(-5000, -5000); }

  // Shared with each card that make() builds. No test here moves it; animations are stepped with
  // setCurrentTime and timers with fire().
  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();
  // Starts far from the card, so nothing is held open by hovering unless a test points at it.
  QPoint cursor{-5000, -5000};
  // The capture target as SetUp found it.
  vesk::platform::Target before;
};

}  // namespace

// Checks the card as built, before it is shown, and then that going through the phases leaves the
// capture target unchanged.
TEST_F(Card, BuildsItsControlsWithoutTakingTheFocus) {
  auto card = make();
  // winId() gives the native handle, which is needed to match the recorded style call to this
  // window.
  const auto id = static_cast<vesk::os::Hwnd>(card->winId());
  const auto calls = desk->set_window_long_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().window, id);
  // A window with this extended style does not become the foreground window when clicked, so the
  // application being read keeps the keyboard. Setting it after the first show would leave a
  // moment in which the card could take the focus.
  EXPECT_TRUE(calls.front().value & vesk::os::WS_EX_NOACTIVATE) << "before the first show";
  EXPECT_EQ(card->objectName(), "readerOverlay");
  EXPECT_EQ(card->accessibleName(), "Vesk reader controls");
  EXPECT_EQ(card->phase, "buffering");
  EXPECT_DOUBLE_EQ(card->pebble()._loading, 1.0) << "hidden: the loading look at once";

  struct Control {
    QPushButton* button;
    const char* text;
    const char* name;
    const char* tip;
    bool shown;
  };
  for (const Control& c : std::vector<Control>{
           {card->previous_button, "Previous", "Previous sentence", "Previous sentence", true},
           {card->play_pause_button, "Pause", "Pause reading", "", true},
           {card->next_button, "Next", "Next sentence", "Next sentence", true},
           {card->speed, "1×", "Reading speed 1 times. Change speed", "Reading speed", true},
           {card->language_button, "Translate", "Choose the language to read in", "Choose the language to read in", false},
           {card->stop_button, "Stop", "Stop reading", "", true}}) {
    EXPECT_EQ(c.button->text(), c.text);
    EXPECT_EQ(c.button->accessibleName(), c.name) << c.text;
    EXPECT_EQ(c.button->toolTip(), c.tip) << c.text;
    // isHidden() and not isVisible(): the card itself has not been shown, so isVisible() would be
    // false for every child. Translate is the one control hidden here, as no translation has been
    // made available yet.
    EXPECT_EQ(!c.button->isHidden(), c.shown) << c.text;
    // Without this a click on a button could move the keyboard focus into the card.
    EXPECT_EQ(c.button->focusPolicy(), Qt::NoFocus) << c.text;
  }
  EXPECT_EQ(card->previous_button->width(), 34);
  EXPECT_EQ(card->next_button->width(), 34);
  EXPECT_EQ(card->play_pause_button->minimumWidth(), 66);
  EXPECT_EQ(card->play_pause_button->objectName(), "primary");
  EXPECT_EQ(card->speed->objectName(), "speedButton");
  EXPECT_EQ(card->speed->minimumWidth(), 52);
  const std::vector<const char*> chips = {"0.75×", "1×", "1.25×", "1.5×", "1.75×", "2×"};
  const std::vector<const char*> chip_names = {"Read at 0.75 times speed", "Read at 1 times speed", "Read at 1.25 times speed",
                                               "Read at 1.5 times speed", "Read at 1.75 times speed", "Read at 2 times speed"};
  ASSERT_EQ(card->speed_chips.size(), chips.size());
  for (std::size_t i = 0; i < chips.size(); ++i) {
    EXPECT_EQ(card->speed_chips[i]->text(), chips[i]);
    EXPECT_EQ(card->speed_chips[i]->accessibleName(), chip_names[i]);
    EXPECT_EQ(card->speed_chips[i]->objectName(), "speedChip");
    EXPECT_TRUE(card->speed_chips[i]->isCheckable());
    // Index 1 is the 1× chip, which matches the "1×" on the speed button of a new card.
    EXPECT_EQ(card->speed_chips[i]->isChecked(), i == 1);
  }
  EXPECT_TRUE(card->speed_row->isHidden());
  EXPECT_EQ(card->sentence->objectName(), "readerSentence");
  EXPECT_EQ(card->sentence->accessibleName(), "Current reader sentence");
  EXPECT_EQ(card->status->accessibleName(), "Reader status");
  EXPECT_EQ(card->source->accessibleName(), "Reader source");
  // The caption is the one rich-text label; what else the card shows is plain and opens no link.
  EXPECT_EQ(card->sentence->textFormat(), Qt::RichText);
  // Status text can come from outside the card, as the error messages below do. As plain text, a
  // message with angle brackets is shown as written and not read as markup.
  for (QLabel* l : {card->status, card->source}) {
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
    EXPECT_FALSE(l->openExternalLinks());
  }
  // The pebble works on the card's own scroll area and reveal, not on copies, so both classes act
  // on the same two objects.
  EXPECT_EQ(card->pebble().caption_scroll, card->sentence_scroll);
  EXPECT_EQ(card->pebble().reveal, card->reveal);
  EXPECT_EQ(card->pebble()._base_width, 368);

  start(*card);
  open(*card);
  // Run on a shown, expanded card, since that is when it would be most likely to disturb the
  // target. The error phase gets a message so that its status line is filled too.
  for (const ReaderPhase phase : {ReaderPhase::reading, ReaderPhase::paused, ReaderPhase::success, ReaderPhase::error}) {
    card->set_phase(phase, phase == ReaderPhase::error ? "The voice is not available." : "");
    EXPECT_EQ(vesk::platform::capture_target(), before) << vesk::reader::phase_text(phase).toStdString();
  }
}

// One card goes through all the rows in turn, so a value left over from the phase before would
// show up as a mismatch in the next row.
TEST_F(Card, EachPhaseShowsItsStatusAndControls) {
  auto card = make();
  start(*card);
  struct Row {
    ReaderPhase phase;
    const char* status;  // "" when the line is hidden
    const char* described;
    const char* play;
    const char* play_name;
    bool play_on, steps_on, forced;
  };
  for (const Row& r : std::vector<Row>{
           {ReaderPhase::extracting, "Finding text", "Finding text", "Pause", "Pause reading", false, false, false},
           {ReaderPhase::buffering, "Preparing speech", "Preparing speech", "Pause", "Pause reading", false, false, false},
           {ReaderPhase::reading, "", "Reading", "Pause", "Pause reading", true, true, false},
           {ReaderPhase::paused, "Paused", "Paused", "Resume", "Resume reading", true, true, false},
           {ReaderPhase::success, "Finished", "Finished", "Replay", "Replay reading", true, false, true},
           {ReaderPhase::error, "Reader needs attention", "Reader needs attention", "Retry", "Retry reading", true, false, true},
           {ReaderPhase::idle, "Preparing reader", "Preparing reader", "Pause", "Pause reading", false, false, false},
           {ReaderPhase::selecting, "Preparing reader", "Preparing reader", "Pause", "Pause reading", false, false, false}}) {
    const std::string name = vesk::reader::phase_text(r.phase).toStdString();
    card->set_phase(r.phase);
    EXPECT_EQ(card->status->text(), r.status) << name;
    // READING has an empty status, so the line takes no room while the words are spoken. The
    // accessible description still says "Reading", so a screen reader is not left without a state.
    EXPECT_EQ(card->status->isHidden(), QString(r.status).isEmpty()) << name;
    EXPECT_EQ(card->accessibleDescription(), r.described) << name;
    EXPECT_EQ(card->play_pause_button->text(), r.play) << name;
    EXPECT_EQ(card->play_pause_button->accessibleName(), r.play_name) << name;
    EXPECT_EQ(card->play_pause_button->isEnabled(), r.play_on) << name;
    EXPECT_EQ(card->pebble().mode_button->isEnabled(), r.play_on) << name;
    // The collapsed button names its action when it can be pressed and the state when it cannot:
    // "Resume reading" in PAUSED, but "Finding text" in EXTRACTING.
    EXPECT_EQ(card->pebble().mode_button->accessibleName(), r.play_on ? r.play_name : r.described) << name;
    EXPECT_EQ(card->pebble().mode_button->toolTip(), card->pebble().mode_button->accessibleName()) << name;
    EXPECT_EQ(card->previous_button->isEnabled(), r.steps_on) << name;
    EXPECT_EQ(card->next_button->isEnabled(), r.steps_on) << name;
    // Held open in the two phases that end a reading, where Replay or Retry has to stay within
    // reach.
    EXPECT_EQ(card->pebble()._force_open, r.forced) << name;
  }
  // A message given with the phase wins over the phase's own text, so even READING shows its line.
  // The phase is given here by its string name.
  card->set_phase("reading", "Reading the next paragraph");
  EXPECT_FALSE(card->status->isHidden());
  EXPECT_EQ(card->status->text(), "Reading the next paragraph");
}

// Follows one card through ERROR, SUCCESS, Replay and PAUSED to separate an expansion forced by
// the phase from one made by the pointer.
TEST_F(Card, TheErrorStaysOpenWithRetryAndLeavingTheFinishCollapses) {
  auto card = make(true);
  start(*card);
  QSignalSpy plays(card.get(), &ReaderOverlay::play_requested);
  card->set_phase(ReaderPhase::error, "Vesk could not reach the voice service. Try again.");
  EXPECT_TRUE(card->is_expanded());
  EXPECT_EQ(card->status->text(), "Vesk could not reach the voice service. Try again.");
  EXPECT_EQ(card->accessibleDescription(), "Vesk could not reach the voice service. Try again.");
  EXPECT_EQ(card->play_pause_button->text(), "Retry");
  EXPECT_TRUE(vesk::test::save_render(picture(*card), "reader card ERROR with a message and Retry"));
  card->play_pause_button->click();
  EXPECT_EQ(plays.count(), 1);
  point_away();
  // Asks directly for the collapse that follows when the pointer leaves. The forced state has to
  // win over the pointer being away.
  card->pebble().collapse_if_away();
  EXPECT_TRUE(card->is_expanded()) << "held open when the pointer leaves";

  card->set_phase(ReaderPhase::success);
  EXPECT_TRUE(card->is_expanded());
  card->set_phase(ReaderPhase::buffering);  // Replay
  EXPECT_FALSE(card->is_expanded()) << "leaving SUCCESS collapses the card";
  card->set_phase(ReaderPhase::reading);
  // Expanded by the pointer's route this time, not forced by a phase. The change to PAUSED must
  // leave that alone, or the card would close under the user's hand when they press Pause.
  open(*card);
  card->set_phase(ReaderPhase::paused);
  EXPECT_TRUE(card->is_expanded()) << "other changes keep the pointer's expansion";
}

TEST_F(Card, ThePauseToggleAsksByPhase) {
  auto card = make(true);
  start(*card);
  // One list for all three signals, so the comparison covers their order as well as their number.
  std::vector<QString> said;
  QObject::connect(card.get(), &ReaderOverlay::pause_requested, [&] { said.push_back("pause"); });
  QObject::connect(card.get(), &ReaderOverlay::resume_requested, [&] { said.push_back("resume"); });
  QObject::connect(card.get(), &ReaderOverlay::play_requested, [&] { said.push_back("play"); });
  struct Row {
    ReaderPhase phase;
    std::vector<QString> emits;
  };
  for (const Row& r : std::vector<Row>{{ReaderPhase::reading, {"pause"}},
                                       {ReaderPhase::paused, {"resume", "play"}},
                                       {ReaderPhase::success, {"play"}},
                                       {ReaderPhase::error, {"play"}}}) {
    card->set_phase(r.phase);
    // Cleared after set_phase and again between the two clicks, so each comparison holds the
    // signals of a single click.
    said.clear();
    card->play_pause_button->click();
    EXPECT_EQ(said, r.emits) << vesk::reader::phase_text(r.phase).toStdString();
    said.clear();
    card->pebble().mode_button->click();  // the collapsed pebble's button does the same
    EXPECT_EQ(said, r.emits) << vesk::reader::phase_text(r.phase).toStdString();
  }
  QSignalSpy steps(card.get(), &ReaderOverlay::next_requested);
  QSignalSpy back(card.get(), &ReaderOverlay::previous_requested);
  QSignalSpy stops(card.get(), &ReaderOverlay::stop_requested);
  QSignalSpy language(card.get(), &ReaderOverlay::language_requested);
  card->set_phase(ReaderPhase::reading);
  card->next_button->click();
  card->previous_button->click();
  card->stop_button->click();
  card->language_button->click();
  // Four clicks on four buttons, each with its own signal, add up to 4.
  EXPECT_EQ(steps.count() + back.count() + stops.count() + language.count(), 4);
}

// Follows the speed from set_speed through the button and its row to a chosen chip, and then the
// row's closing.
TEST_F(Card, SpeedsComeFromTheTableAndTheRowLingers) {
  auto card = make();
  start(*card);
  card->set_phase(ReaderPhase::reading);
  finish(card->_appear);
  open(*card);
  QSignalSpy asked(card.get(), &ReaderOverlay::speed_requested);
  // 1.1 has no chip, so the call changes nothing and the label stays at 1×. It is not rounded to a
  // neighbour such as 1× or 1.25×; the next call, with 2.0, does change it.
  card->set_speed(1.1);
  EXPECT_EQ(card->speed->text(), "1×") << "not a speed of the table";
  card->set_speed(2.0);
  EXPECT_EQ(card->speed->text(), "2×");
  EXPECT_EQ(card->speed->accessibleName(), "Reading speed 2 times. Change speed");
  EXPECT_TRUE(card->speed_chips.back()->isChecked());
  EXPECT_EQ(std::count_if(card->speed_chips.begin(), card->speed_chips.end(), [](QPushButton* b) { return b->isChecked(); }), 1);
  // set_speed reports nothing back. The signal is for the user's choice, so an engine that answers
  // speed_requested with set_speed does not start a loop.
  EXPECT_EQ(asked.count(), 0);

  // The button opens the row over 180 ms; it stays until a speed is chosen.
  const int closed_height = card->height();
  card->speed->click();
  EXPECT_FALSE(card->speed_row->isHidden());
  EXPECT_EQ(card->_speed_anim->duration(), 180);
  // Halfway through the 180 ms: the height has left its closed value of 106 and the row is still
  // partly transparent.
  card->_speed_anim->setCurrentTime(90);
  EXPECT_GT(card->pebble()._expanded_height, 106);
  EXPECT_LT(card->speed_row_opacity->opacity(), 1.0);
  finish(card->_speed_anim);
  // The open height is the closed 106 plus the row's own size hint, so a larger font or taller
  // chips make the card grow with them.
  EXPECT_EQ(card->pebble()._expanded_height, 106 + card->speed_row->sizeHint().height());
  EXPECT_DOUBLE_EQ(card->speed_row_opacity->opacity(), 1.0);
  EXPECT_FALSE(card->_linger.isActive()) << "opened by the button: no linger";
  EXPECT_GE(card->height(), closed_height);
  EXPECT_TRUE(vesk::test::save_render(picture(*card), "reader card speed row open"));

  // Index 3 in the table is 1.5×. A click on a chip does three things: it sends the speed, updates
  // the label and starts the linger count.
  card->speed_chips[3]->click();
  ASSERT_EQ(asked.count(), 1);
  EXPECT_DOUBLE_EQ(asked[0][0].toDouble(), 1.5);
  EXPECT_EQ(card->speed->text(), "1.5×");
  EXPECT_TRUE(card->_linger.isActive());
  EXPECT_EQ(card->_linger.interval(), 3000);
  // Any point on the row counts as hovering, so this need not be the chip that was chosen.
  point_at(card->speed_chips[2]);
  fire(&card->_linger);
  EXPECT_TRUE(card->_linger.isActive()) << "the pointer on the row: it looks again in 3 s";
  EXPECT_TRUE(card->speed_row_open);
  point_away();
  // The timeout is what closes the row. With the pointer gone the open flag falls at once, while
  // the row itself stays visible until the closing animation ends.
  fire(&card->_linger);
  EXPECT_FALSE(card->speed_row_open);
  finish(card->_speed_anim);
  EXPECT_TRUE(card->speed_row->isHidden());
  EXPECT_EQ(card->pebble()._expanded_height, 106);

  // Under reduced motion the row opens and closes at once.
  auto still = make(true);
  start(*still);
  still->speed->click();
  EXPECT_FALSE(still->speed_row->isHidden());
  EXPECT_EQ(still->pebble()._expanded_height, 106 + still->speed_row->sizeHint().height());
  // The speed button is a toggle: a second click closes the row without a speed being chosen.
  still->speed->click();
  EXPECT_TRUE(still->speed_row->isHidden());
}

// A note borrows the status line and expands the card, then gives both back to the current phase.
TEST_F(Card, NotesShowForFourSecondsAndRestart) {
  auto card = make(true);
  start(*card);
  card->set_phase(ReaderPhase::reading);
  card->show_note("Reading everything on this page");
  EXPECT_EQ(card->status->text(), "Reading everything on this page");
  EXPECT_FALSE(card->status->isHidden());
  EXPECT_EQ(card->accessibleDescription(), "Reading everything on this page");
  EXPECT_TRUE(card->is_expanded());
  ASSERT_NE(card->_note_timer, nullptr);
  EXPECT_EQ(card->_note_timer->interval(), 4000);
  card->show_note("A second note");
  EXPECT_TRUE(card->_note_timer->isActive()) << "the count starts again";
  // The pointer has to be away before the timeout; otherwise hovering would keep the card open and
  // the collapse could not be seen.
  point_away();
  fire(card->_note_timer);
  EXPECT_TRUE(card->status->isHidden()) << "READING again: the line hides";
  EXPECT_EQ(card->accessibleDescription(), "Reading");
  EXPECT_FALSE(card->is_expanded());

  card->show_note("Held open by the pointer");
  point_at(card.get());
  // Called directly in place of the timeout. The note's own hold ends, but the pointer is over the
  // card, so it stays expanded.
  card->end_note();
  EXPECT_TRUE(card->is_expanded());
}

TEST_F(Card, TheFrameTimerRunsOnlyWhileSomethingMovesOnAShownCard) {
  auto card = make();
  EXPECT_FALSE(card->_frame_timer.isActive()) << "hidden";
  start(*card);
  card->set_phase(ReaderPhase::reading);
  EXPECT_TRUE(card->_frame_timer.isActive());
  EXPECT_EQ(card->_frame_timer.interval(), 16);
  card->set_phase(ReaderPhase::paused);
  finish(card->_loading_anim);
  // The loading animation and the audio morph can both still be moving after a pause. Both are
  // brought to rest by hand, so that the tick finds nothing left to draw and the timer can stop.
  card->pebble()._audio_morph = 0;
  card->frame_tick();
  EXPECT_FALSE(card->_frame_timer.isActive()) << "paused and settled: nothing moves";
  // Waiting is set while still PAUSED and takes effect on entering READING: speech should be
  // playing, but the next audio is not there yet.
  card->set_waiting(true);
  card->set_phase(ReaderPhase::reading);
  EXPECT_EQ(card->_loading_anim->state(), QAbstractAnimation::Running) << "waiting in READING loads the mark";
  EXPECT_EQ(card->_loading_anim->duration(), 240);
  // Hiding has to stop the animation as well as the timer, or a card nobody sees would go on using
  // the processor.
  card->hide();
  EXPECT_FALSE(card->_frame_timer.isActive());
  EXPECT_NE(card->_loading_anim->state(), QAbstractAnimation::Running);

  auto still = make(true);
  start(*still);
  still->set_phase(ReaderPhase::reading);
  still->set_waiting(true);
  EXPECT_DOUBLE_EQ(still->pebble()._loading, 1.0) << "the loading look switches at once";
  EXPECT_FALSE(still->_frame_timer.isActive()) << "never under reduced motion";
}

// Works out the expected place from the available area of the screen, so the numbers hold whatever
// its size or origin.
TEST_F(Card, DocksAtTheBottomCentreOfItsScreenAndRisesIntoPlace) {
  QScreen* wide = vesk::test::ScreenSet::screen(DISPLAY2);
  ASSERT_NE(wide, nullptr);
  const QRect area = wide->availableGeometry();
  auto card = make();
  card->set_phase(ReaderPhase::extracting);
  card->place_on_screen(wide);
  EXPECT_EQ(card->placed_screen, wide);
  card->show();
  ASSERT_NE(card->_enter, nullptr);
  EXPECT_EQ(card->_enter->duration(), 220);
  const QSize size = card->size();
  // Centres the card and rounds to a whole pixel. With an area starting at 0 and 1280 wide, a card
  // 368 wide lands at 640 - 184 = 456. Halves go to the even neighbour, as nearbyint does by
  // default, so a change to another rounding could shift the result by one pixel.
  const int x = static_cast<int>(std::nearbyint(area.left() + area.width() / 2.0 - size.width() / 2.0));
  // top + height - 1 is the last row inside the area, as QRect counts it, and 18 is the gap below
  // the card. In an area 720 high from 0, a card 106 high gets 720 - 1 - 106 - 18 = 595.
  const int y = area.top() + area.height() - 1 - size.height() - 18;
  EXPECT_EQ(card->_rest, QPoint(x, y));
  EXPECT_DOUBLE_EQ(card->windowOpacity(), 0.0);
  EXPECT_EQ(card->pos(), QPoint(x, y + 10)) << "10 px low as the entrance starts";
  card->_enter->setCurrentTime(110);
  // Time 110 is exactly half of 220, where a linear fade would give 0.5. More than that means the
  // entrance is fast at first and slows down.
  EXPECT_GT(card->windowOpacity(), 0.5);
  finish(card->_enter);
  EXPECT_EQ(card->pos(), QPoint(x, y));
  EXPECT_DOUBLE_EQ(card->windowOpacity(), 1.0);
  EXPECT_TRUE(vesk::test::save_render(picture(*card), "reader card EXTRACTING"));

  // The language chooser hangs from the card on the card's own screen.
  open(*card);
  // Read after expanding, since the anchor belongs to the open card. It must lie inside this
  // screen, or the chooser could open on the neighbouring one.
  const QPoint anchor = card->chooser_anchor();
  EXPECT_TRUE(area.contains(anchor)) << anchor.x() << "," << anchor.y();
  EXPECT_EQ(QGuiApplication::screenAt(anchor), wide);

  auto still = make(true);
  still->place_on_screen(wide);
  still->show();
  EXPECT_DOUBLE_EQ(still->windowOpacity(), 1.0);
  // Under reduced motion there is no 10 px offset and no fade: the first visible frame is already
  // the final one.
  EXPECT_EQ(still->pos(), *still->_rest) << "in place at once";
}

TEST_F(Card, SourceAndTranslateFollowTheContentAndTheTarget) {
  auto card = make(true);
  start(*card);
  EXPECT_EQ(card->source->text(), "Full accessible content");
  card->set_content(ReaderContent("Words in a picture", ReaderSource::visual, false));
  EXPECT_EQ(card->source->text(), "Visible content only");
  EXPECT_FALSE(card->source->isHidden());
  // Without content the label is emptied as well as hidden, so the old source cannot come back
  // when the label is next shown.
  card->set_content(std::nullopt);
  EXPECT_TRUE(card->source->isHidden());
  EXPECT_TRUE(card->source->text().isEmpty());

  EXPECT_FALSE(card->language_button->isHidden());
  card->set_output_language("he-IL");
  EXPECT_EQ(card->language_button->text(), "Read in Hebrew");
  EXPECT_EQ(card->language_button->accessibleName(), "Reading in Hebrew. Choose another language");
  EXPECT_EQ(card->language_button->toolTip(), "Choose the language to read in");
  // The content's language is English while the target is Hebrew. The button follows the target,
  // not the content.
  card->set_content(ReaderContent("The committee met on Tuesday to review the plans.", ReaderSource::point, true, "en-US"));
  card->set_phase(ReaderPhase::reading);
  open(*card);
  EXPECT_GE(card->pebble()._expanded_width, 368);
  EXPECT_TRUE(vesk::test::save_render(picture(*card), "reader card Read in Hebrew"));
  card->set_output_language("fil-PH");
  const QFontMetrics metrics(card->language_button->font());
  // Measured with the button's own font, so the check holds at any font size. The card has to
  // widen for the text, as a fixed width could cut the name.
  EXPECT_GE(card->language_button->width(), metrics.horizontalAdvance("Read in " + vesk::records::languages::english_name("fil-PH")))
      << "a long name is never cut";
  card->set_output_language(std::nullopt);
  EXPECT_EQ(card->language_button->text(), "Translate");
  EXPECT_GE(card->pebble()._expanded_width, 368) << "never narrower than the design width";
  card->set_translation_available(false);
  EXPECT_TRUE(card->language_button->isHidden());
}

// Steps through the caption's whole life: held, appearing, replaced, replaced again during the
// fade, and hidden.
TEST_F(Card, TheCaptionWaitsForTheVoiceThenFadesIn) {
  auto card = make();
  start(*card);  // BUFFERING, then the first sentence
  EXPECT_FALSE(card->pebble()._caption_present) << "held while speech is prepared";
  EXPECT_EQ(card->sentence->plain_text(), "The committee met on Tuesday to review the plans.");
  card->set_phase(ReaderPhase::reading);
  // Present but still at alpha 0: the bubble takes its place at once and the animation then brings
  // it up.
  EXPECT_TRUE(card->pebble()._caption_present);
  EXPECT_EQ(card->_appear->state(), QAbstractAnimation::Running);
  EXPECT_EQ(card->_appear->duration(), 220);
  EXPECT_DOUBLE_EQ(card->pebble()._caption_alpha, 0.0);
  EXPECT_FALSE(card->_sentence_ghost->isVisible()) << "no cross-fade for the first words";
  card->_appear->setCurrentTime(110);
  EXPECT_GT(card->pebble()._caption_alpha, 0.0);
  EXPECT_NEAR(card->_sentence_text_fade->opacity(), card->pebble()._caption_alpha, 1e-9) << "words and bubble together";
  finish(card->_appear);
  EXPECT_DOUBLE_EQ(card->pebble()._caption_alpha, 1.0);
  // At full opacity the effect is switched off, so the text is painted directly and not through an
  // offscreen copy.
  EXPECT_FALSE(card->_sentence_text_fade->isEnabled());

  // The same sentence again: no cross-fade, the highlight cleared.
  card->set_word(2);
  card->set_sentence("The committee met on Tuesday to review the plans.");
  EXPECT_NE(card->_fade->state(), QAbstractAnimation::Running);
  EXPECT_EQ(card->_highlight_index, -1);

  // A new sentence cross-fades; a newer one during the fade keeps the oldest picture.
  card->set_sentence("After a long discussion, the members agreed.");
  ASSERT_EQ(card->_fade->state(), QAbstractAnimation::Running);
  EXPECT_EQ(card->_fade->duration(), 260);
  ASSERT_TRUE(card->_sentence_ghost->isVisible());
  // A copy of the ghost's picture, which shows the sentence being replaced. It is compared after
  // the next change to see that the ghost was not taken anew.
  const QImage oldest = card->_sentence_ghost->pixmap().toImage();
  // The fade has two halves: the old picture goes from 1 to 0 in the first, the new words from 0
  // to 1 in the second. At 65 of 260 ms the progress is 0.25, so the ghost is at 1 - 0.25 / 0.5 =
  // 0.5.
  card->_fade->setCurrentTime(65);  // a quarter: the ghost at half, the new words not yet
  EXPECT_NEAR(card->_sentence_ghost_opacity->opacity(), 0.5, 0.01);
  EXPECT_DOUBLE_EQ(card->_text_fade, 0.0);
  card->set_sentence("Funding will come from the city.");
  EXPECT_EQ(card->_sentence_ghost->pixmap().toImage(), oldest);
  EXPECT_DOUBLE_EQ(card->_sentence_ghost_opacity->opacity(), 1.0) << "back at full opacity";
  EXPECT_DOUBLE_EQ(card->_text_fade, 0.0) << "the newest words from nothing";
  // Progress is 195 / 260 = 0.75, so the ghost is gone and the words are at (0.75 - 0.5) / 0.5 =
  // 0.5.
  card->_fade->setCurrentTime(195);
  EXPECT_DOUBLE_EQ(card->_sentence_ghost_opacity->opacity(), 0.0);
  EXPECT_NEAR(card->_text_fade, 0.5, 0.01);
  finish(card->_fade);
  EXPECT_FALSE(card->_sentence_ghost->isVisible());
  EXPECT_TRUE(card->_sentence_ghost->pixmap().isNull()) << "the picture goes";

  card->set_sentence("   ");
  EXPECT_FALSE(card->pebble()._caption_present) << "an all-space sentence hides the bubble";
}

// Word numbers count from 0, so in "One two three" the word 1 is "two" and 2 is the last valid
// number.
TEST_F(Card, TheSpokenWordIsMarkedAndKeptInView) {
  auto card = make(true);
  start(*card, "One two three");
  card->set_phase(ReaderPhase::reading);
  card->set_word(1);
  EXPECT_EQ(card->sentence->html(), ui::sentence_highlight_html("One two three", 1));
  EXPECT_EQ(card->sentence->plain_text(), "One two three");
  const QString shown = card->sentence->html();
  card->set_word(1);
  EXPECT_EQ(card->sentence->html(), shown);
  // Out of range: the mark is cleared, not kept on the old word or moved to the last one.
  card->set_word(5);
  EXPECT_EQ(card->_highlight_index, -1);
  EXPECT_EQ(card->sentence->html(), ui::sentence_highlight_html("One two three", -1));
  card->set_word(2);
  // SUCCESS draws the sentence plain but keeps the stored word. That is why PAUSED can mark word 2
  // again below without another set_word.
  card->set_phase(ReaderPhase::success);
  EXPECT_EQ(card->sentence->html(), ui::sentence_highlight_html("One two three", -1)) << "a finished reading: plain";
  card->set_phase(ReaderPhase::paused);
  EXPECT_EQ(card->sentence->html(), ui::sentence_highlight_html("One two three", 2)) << "the stored word again";

  // A long sentence: the bubble scrolls so the spoken word stays in view.
  QStringList words;
  for (int i = 0; i < 160; ++i) words << QString("word%1").arg(i);
  const QString long_text = words.join(' ');
  card->set_phase(ReaderPhase::reading);
  card->set_sentence(long_text);
  card->set_phase(ReaderPhase::reading);
  // Lets pending layout work run. Before it the scroll bar's maximum may not yet reflect the new
  // text, and the checks below would measure the old caption.
  QApplication::processEvents();
  QScrollBar* bar = card->sentence_scroll->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the caption is taller than its bubble";
  EXPECT_EQ(bar->value(), 0);
  // Word 150 of 160 lies near the end, well below the visible part, so the bar has to leave 0.
  card->set_word(150);
  EXPECT_GT(bar->value(), 0);
  EXPECT_TRUE(vesk::test::save_render(picture(*card), "reader card READING a long sentence, word 150"));
}

// The letters of the sentence decide. Digits and punctuation have no strong direction, so a
// sentence made of these falls back to the content's language: "12:30 - 14:00" runs right to left
// in he-IL and left to right in en-US.
TEST_F(Card, TheReadingDirectionFollowsTheSentenceThenTheContent) {
  auto card = make(true);
  struct Case {
    const char* what;
    QString language;
    QString sentence;
    Qt::LayoutDirection direction;
  };
  for (const Case& c : std::vector<Case>{
           {"Hebrew with an English term", "he-IL", QString::fromUtf8("הוועדה אישרה את Windows היום."), Qt::RightToLeft},
           {"English during a Hebrew reading", "he-IL", "The committee approved it.", Qt::LeftToRight},
           {"digits in a Hebrew reading", "he-IL", "12:30 - 14:00", Qt::RightToLeft},
           {"digits in an English reading", "en-US", "12:30 - 14:00", Qt::LeftToRight}}) {
    // The content is set before the sentence, because its language is the fallback when the
    // sentence's direction is worked out.
    card->set_content(ReaderContent(c.sentence, ReaderSource::selection, true, c.language));
    card->set_sentence(c.sentence);
    EXPECT_EQ(card->sentence->layoutDirection(), c.direction) << c.what;
  }
  start(*card, QString::fromUtf8("הספרייה החדשה תיפתח בקיץ, ליד הנהר."), "he-IL");
  card->set_phase(ReaderPhase::reading);
  card->set_word(1);
  EXPECT_TRUE(vesk::test::save_render(picture(*card), "reader card Hebrew caption"));
}

// A translation passes through BUFFERING, which would normally take the caption away. The armed
// reveal is the exception that keeps the old words on the screen until the new ones arrive.
TEST_F(Card, ATranslationWaitsUnderTheRevealAndUnderReducedMotionChangesInPlace) {
  auto card = make();
  start(*card);
  card->set_phase(ReaderPhase::reading);
  finish(card->_appear);
  card->set_phase(ReaderPhase::buffering, "Translating to French…");
  EXPECT_FALSE(card->pebble()._caption_present) << "BUFFERING holds the caption";
  // Called after the phase change has already hidden the caption, so it has to bring the caption
  // back at full alpha as well as arm the reveal.
  card->begin_translation_reveal();
  EXPECT_TRUE(card->reveal->armed);
  EXPECT_TRUE(card->pebble()._caption_present) << "the old words stay under the waiting light";
  EXPECT_DOUBLE_EQ(card->pebble()._caption_alpha, 1.0);
  // A repeated phase update, as a changed status would cause, must not hide the caption again
  // while the reveal is armed.
  card->set_phase(ReaderPhase::buffering, "Translating to French…");
  EXPECT_TRUE(card->pebble()._caption_present) << "no hold while a reveal is armed";
  card->set_sentence("Le comité s'est réuni mardi.");
  EXPECT_NE(card->_fade->state(), QAbstractAnimation::Running) << "the reveal sweeps the new words in, not a fade";
  card->cancel_translation_reveal();
  EXPECT_FALSE(card->reveal->armed);

  auto still = make(true);
  start(*still);
  still->set_phase(ReaderPhase::reading);
  EXPECT_NE(still->_appear->state(), QAbstractAnimation::Running);
  EXPECT_DOUBLE_EQ(still->pebble()._caption_alpha, 1.0);
  // The call is accepted but arms nothing, so callers need not ask about reduced motion first. The
  // next sentence then replaces the old one directly.
  still->begin_translation_reveal();
  EXPECT_FALSE(still->reveal->armed) << "the reveal never arms";
  still->set_sentence("Le comité s'est réuni mardi.");
  EXPECT_NE(still->_fade->state(), QAbstractAnimation::Running);
  EXPECT_EQ(still->sentence->plain_text(), "Le comité s'est réuni mardi.");
}

// Breaks around a sentence are dropped before it is drawn and before its words are counted, so the
// text, the marks and the height all agree with the bare sentence.
TEST_F(Card, ASentenceAfterAParagraphBreakStartsOnTheCaptionsFirstLine) {
  auto card = make(true);
  const QString sentence = QString::fromUtf8("המכירות עלו ברבעון השלישי בשמונה אחוזים.");
  start(*card, QString::fromUtf8("סיכום השנה.\n") + sentence, "he-IL");
  card->set_phase(ReaderPhase::reading);
  // The sentence as the pump hands it on: with the paragraph break before it and after it.
  card->set_sentence("\n" + sentence + "\r\n\n");
  card->set_word(2);
  QApplication::processEvents();
  EXPECT_EQ(card->sentence->plain_text(), sentence);
  EXPECT_FALSE(card->sentence->html().contains("<br")) << "no empty line above or below the sentence";
  EXPECT_EQ(card->sentence->html(), ui::sentence_highlight_html(sentence, 2)) << "the third word is the one marked";
  // Spans are offsets into the trimmed text. Taken from the raw text, they would all be one too
  // high because of the leading break, and the mark would sit one character off.
  EXPECT_EQ(card->_sentence_words, ui::word_spans(sentence));
  // The first word sits on the caption's first line, where the same sentence without the breaks has it.
  const std::optional<QRect> first = ui::plain_text_char_rect(*card->sentence, 0, card->sentence->html());
  ASSERT_TRUE(first);
  // A second card with the bare sentence and the same marked word serves as the reference, so the
  // expected position depends on no fixed pixel number.
  auto plain = make(true);
  start(*plain, sentence, "he-IL");
  plain->set_phase(ReaderPhase::reading);
  plain->set_word(2);
  QApplication::processEvents();
  const std::optional<QRect> expected = ui::plain_text_char_rect(*plain->sentence, 0, plain->sentence->html());
  ASSERT_TRUE(expected);
  // An empty line above would push the first word down by a line. One below would not move it,
  // which is why the height is compared as well.
  EXPECT_EQ(first->top(), expected->top());
  EXPECT_EQ(card->sentence->heightForWidth(card->sentence->width()),
            plain->sentence->heightForWidth(plain->sentence->width()));
  EXPECT_TRUE(vesk::test::save_render(picture(*card), "reader card Hebrew sentence after a paragraph break"));
}

// Saves pictures to be looked at; the checks here prove that each one was written, not how it
// looks.
TEST_F(Card, PicturesOfThePhases) {
  auto card = make(true);
  start(*card, "The committee met on Tuesday to review the plans for the new library.");
  card->set_phase(ReaderPhase::reading);
  // Word 3, counted from 0, is "on".
  card->set_word(3);
  EXPECT_TRUE(vesk::test::save_render(picture(*card), "reader card READING with caption and highlighted word"));
  card->set_phase(ReaderPhase::paused);
  open(*card);
  EXPECT_TRUE(vesk::test::save_render(picture(*card), "reader card PAUSED expanded"));
  // No open() is needed here: SUCCESS holds the card expanded by itself, and the highlight set
  // above is no longer drawn.
  card->set_phase(ReaderPhase::success);
  EXPECT_TRUE(vesk::test::save_render(picture(*card), "reader card SUCCESS"));
}
