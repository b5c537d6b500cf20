// The dictation card on the simulated desktop: its control row, what each phase shows, the Translate
// and Polish texts, the error form with Copy and Report, a new dictation or a refused start during
// the last card's exit, levels, notices, placement, and that it never takes the focus.
#include "surfaces/dictation_popup.h"

#include "core/clock.h"
#include "render.h"
#include "surface_desktop.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>

#include <gtest/gtest.h>

using vesk::surfaces::DictationPopup;
using vesk::test::DISPLAY2;
namespace pebble = vesk::surfaces::pebble;

namespace {

// Puts a dictation card through its phases and reads back its texts, visibility, geometry and
// focus. Tests get a card from make(), bring most of them up with start(), then change them
// through setters and look at the child widgets and at the pebble core inside. The fixture shares
// its clock and pointer position with the card and keeps the target captured before any card
// existed, so focus can be compared later. Time is moved by hand: animations jump with
// setCurrentTime and the level meter follows the manual clock. Several states are also saved as
// pictures through the function below.
QImage picture(QWidget& w, double dpr = 2.0) {
  QImage image(w.size() * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  // The widget background is not rendered, so this grey shows wherever the card itself paints
  // nothing or is translucent.
  image.fill(QColor(0xC9, 0xD1, 0xD9));
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

class CardOnDesktop : public vesk::test::SurfaceDesktopTest {
 public:
  void SetUp() override {
    // The base set-up comes first because the capture and the field compared below rely on the
    // desktop it prepares.
    SurfaceDesktopTest::SetUp();
    before = vesk::platform::capture_target();
    // If the field did not hold the focus to begin with, later comparisons with `before` would
    // prove nothing about the card.
    ASSERT_EQ(before.focus, field);
  }
  std::unique_ptr<DictationPopup> make() {
    // The lambda reads the fixture's `cursor` at each call, so a test could move the pointer after
    // the card is built. The card must not outlive the fixture, because `this` is captured.
    return std::make_unique<DictationPopup>(nullptr, clock, [this] { return cursor; });
  }
  // A dictation started as the core starts one, on the 150 % monitor, docked.
  void start(DictationPopup& card, const QString& language = "en-US") {
    card.set_state("recording", language);
    card.set_transcript(QString(), QString());
    card.set_output_language(std::nullopt);
    card.set_polish_style(std::nullopt);
    card.set_translation_available(true);
    card.set_polish_available(true);
    card.place(target({2000, 100, 3600, 1000}), "bottom-center");
    card.show();
  }
  void open(DictationPopup& card) {
    // Expanding starts an animation. Jumping it to 180 ms, its end, gives the open layout at once
    // without waiting on an event loop.
    card.set_expanded(true);
    card.pebble()._morph->setCurrentTime(180);
  }

  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();
  // Far outside the monitors, so the pointer counts as away from the card unless a test says
  // otherwise.
  QPoint cursor{-5000, -5000};
  vesk::platform::Target before;
};

}  // namespace

TEST_F(CardOnDesktop, BuildsItsControlRowWithoutTakingTheFocus) {
  auto card = make();
  // Asking for winId() makes Qt create the native window, so the extended style calls are recorded
  // although the card has not been shown.
  const auto id = static_cast<vesk::os::Hwnd>(card->winId());
  const auto calls = desk->set_window_long_calls();
  // Must stop the test here, since front() on an empty list is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().window, id);
  // The first recorded call must already carry the flag. A window that got it only after showing
  // could have taken the focus once.
  EXPECT_TRUE(calls.front().value & vesk::os::WS_EX_NOACTIVATE) << "before the first show";
  EXPECT_FALSE(desk->is_window_visible(id));

  struct Control {
    QPushButton* button;
    const char* text;
    const char* name;
    const char* tip;
    bool shown;
  };
  for (const Control& c : std::vector<Control>{
           {card->translate_button, "Translate", "Choose the language to write in",
            "Choose the language to write this dictation in", false},
           {card->polish_button, "Polish", "Polish this dictation in another tone",
            "Rewrite this dictation in another tone when you finish", false},
           {card->finish_button, "Finish", "Finish dictation", "", true},
           {card->report_button, "Report", "Report an insertion problem", "", false},
           {card->cancel_button, "×", "Cancel dictation", "Cancel · Escape", true}}) {
    EXPECT_EQ(c.button->text(), c.text);
    EXPECT_EQ(c.button->accessibleName(), c.name);
    EXPECT_EQ(c.button->toolTip(), c.tip) << c.text;
    // isHidden() tells whether a control itself was hidden. isVisible() would be false for all of
    // them here, because their parent has not been shown yet.
    EXPECT_EQ(!c.button->isHidden(), c.shown) << c.text;
    // With Qt::NoFocus neither a click nor the Tab key gives the button the keyboard focus.
    EXPECT_EQ(c.button->focusPolicy(), Qt::NoFocus) << c.text;
  }
  EXPECT_EQ(card->finish_button->objectName(), "primary");
  EXPECT_EQ(card->cancel_button->width(), 32);
  EXPECT_EQ(card->status_label->text(), "Listening");
  EXPECT_EQ(card->language_label->text(), "EN");
  EXPECT_EQ(card->language_label->toolTip(), "English (US)");
  // Only the caption is rich text; nothing opens a link.
  EXPECT_EQ(card->status_label->textFormat(), Qt::PlainText);
  EXPECT_EQ(card->language_label->textFormat(), Qt::PlainText);
  EXPECT_EQ(card->caption_content->textFormat(), Qt::RichText);
  EXPECT_FALSE(card->caption_content->openExternalLinks());
  EXPECT_EQ(card->caption_content->textInteractionFlags(), Qt::NoTextInteraction);
  EXPECT_EQ(card->caption_content->accessibleName(), "Live dictation text");
  EXPECT_EQ(card->toolTip(), "Hover for controls. Click the microphone to finish. Escape cancels.");
  EXPECT_EQ(card->pebble().mode_button->accessibleName(), "Finish dictation");
  // The card and its pebble must hold the same reveal object, or arming it through one would have
  // no effect on what the other draws.
  EXPECT_EQ(card->pebble().reveal, card->reveal);

  // Through every phase of a dictation the field being written in keeps the focus.
  start(*card);
  EXPECT_TRUE(desk->is_window_visible(id));
  // The whole captured target is compared, not just its focus field, so a change of any compared
  // part shows up.
  EXPECT_EQ(vesk::platform::capture_target(), before);
  card->set_transcript(QString("Hello there"), QString("and"));
  open(*card);
  for (const char* phase : {"transcribing", "inserting", "success", "error", "idle"}) {
    card->set_state(phase);
    EXPECT_EQ(vesk::platform::capture_target(), before) << phase;
  }
}

TEST_F(CardOnDesktop, EachPhaseShowsItsStatusControlsAndForm) {
  auto card = make();
  start(*card);
  QSignalSpy stops(card.get(), &DictationPopup::stop_requested);
  // One row for each phase. `described` is separate from `status` because recording hides the
  // visible status yet still describes itself as Listening to assistive tools.
  struct Row {
    const char* phase;
    const char* status;  // "" when hidden
    const char* described;
    bool choosers_shown;
    bool enabled;  // Translate, Polish, Finish and the microphone
    const char* finish;
    bool finish_shown;
    bool forced;
  };
  // The last row is a phase name the card does not know: it falls back to Preparing with the
  // controls disabled. The rows run on one card, so each also proves that the row before leaves
  // nothing behind, such as the hidden choosers of the error phase being shown again after it.
  for (const Row& r : std::vector<Row>{{"idle", "Ready", "Ready", true, false, "Finish", true, false},
                                       {"recording", "", "Listening", true, true, "Finish", true, false},
                                       {"transcribing", "Finishing", "Finishing", true, false, "Finish", true, false},
                                       {"inserting", "Placing", "Placing", true, false, "Finish", true, false},
                                       {"success", "Done", "Done", true, false, "Finish", true, false},
                                       {"error", "Stopped", "Stopped", false, false, "Copy", false, true},
                                       {"odd", "Preparing", "Preparing", true, false, "Finish", true, false}}) {
    card->set_state(r.phase, QString("en-US"));
    EXPECT_EQ(card->status_label->text(), r.status) << r.phase;
    EXPECT_EQ(!card->status_label->isHidden(), QString(r.status) != "") << r.phase;
    EXPECT_EQ(card->accessibleDescription(), r.described) << r.phase;
    EXPECT_EQ(!card->translate_button->isHidden(), r.choosers_shown) << r.phase;
    EXPECT_EQ(!card->polish_button->isHidden(), r.choosers_shown) << r.phase;
    EXPECT_EQ(card->translate_button->isEnabled(), r.enabled) << r.phase;
    EXPECT_EQ(card->polish_button->isEnabled(), r.enabled) << r.phase;
    EXPECT_EQ(card->pebble().mode_button->isEnabled(), r.enabled) << r.phase;
    EXPECT_EQ(card->finish_button->text(), r.finish) << r.phase;
    EXPECT_EQ(!card->finish_button->isHidden(), r.finish_shown) << r.phase;
    EXPECT_EQ(card->finish_button->isEnabled(), r.enabled) << r.phase;
    // Hidden even in the error row, since this test does not make a report available.
    EXPECT_TRUE(card->report_button->isHidden()) << r.phase;
    EXPECT_EQ(card->pebble()._force_open, r.forced) << r.phase;
    EXPECT_EQ(card->accessibleName(), QString(r.phase) + ", English (US)");
  }

  // Finish and the microphone finish only while recording; a press on the body does nothing.
  card->set_state("recording");
  card->finish_button->click();
  card->pebble().mode_button->click();
  // One signal from each of the two controls.
  EXPECT_EQ(stops.count(), 2);
  card->set_state("transcribing");
  // The microphone is disabled in this phase, and click() on a disabled button emits nothing, so
  // the count stays at 2.
  card->pebble().mode_button->click();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(40, 40), card->mapToGlobal(QPointF(40, 40)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  // The event goes straight to the card, past any child under the point. It starts out accepted,
  // so isAccepted() being false afterwards means the card ignored the press.
  QCoreApplication::sendEvent(card.get(), &press);
  EXPECT_FALSE(press.isAccepted());
  EXPECT_EQ(stops.count(), 2);

  // The activity replaces the status while the card finishes; a new phase clears it.
  card->set_activity("Polishing…");
  EXPECT_EQ(card->status_label->text(), "Polishing…");
  // An empty activity brings back the status of the current phase, here transcribing.
  card->set_activity("");
  EXPECT_EQ(card->status_label->text(), "Finishing");
  card->set_activity("Polishing…");
  // The activity is set again first, so that this change of phase has something to clear.
  card->set_state("inserting");
  EXPECT_EQ(card->activity, "");
  EXPECT_EQ(card->status_label->text(), "Placing");
}

TEST_F(CardOnDesktop, NamesTheStyleTheLanguageAndTheTag) {
  auto card = make();
  start(*card);
  card->set_polish_style(QString("shorter"));
  EXPECT_EQ(card->polish_button->text(), "Polish: Shorter");
  EXPECT_EQ(card->polish_button->accessibleName(), "Polish: Shorter. Choose another style");
  EXPECT_EQ(card->polish_button->toolTip(), "Rewrite this dictation in another tone when you finish");
  card->set_polish_style(QString("formal"));
  EXPECT_EQ(card->polish_button->text(), "Polish: Formal");
  // An unknown style is stored as no style at all, and the button goes back to its plain text and
  // accessible name.
  card->set_polish_style(QString("poetic"));
  EXPECT_EQ(card->polish_style, std::nullopt);
  EXPECT_EQ(card->polish_button->text(), "Polish");
  EXPECT_EQ(card->polish_button->accessibleName(), "Polish this dictation in another tone");

  card->set_output_language(QString("ja-JP"));
  EXPECT_EQ(card->translate_button->text(), "Translate to Japanese");
  EXPECT_EQ(card->translate_button->accessibleName(), "Writing in Japanese. Choose another language");
  EXPECT_EQ(card->translate_button->toolTip(), "Choose the language to write this dictation in");
  card->set_output_language(QString("he-IL"));
  EXPECT_EQ(card->translate_button->text(), "Translate to Hebrew");
  card->set_output_language(std::nullopt);
  EXPECT_EQ(card->translate_button->text(), "Translate");

  // A long name widens the row so it shows whole.
  card->set_output_language(QString("zh-HK"));
  // The check needs the expanded layout, because that is where the row is given its width.
  open(*card);
  EXPECT_GE(card->translate_button->width(), card->translate_button->sizeHint().width());

  // The tag is the part before the hyphen in capitals, whatever its length: fil-PH gives FIL and
  // he gives HE. It does not depend on the name lookup, so xx-YY still shows XX while its name is
  // Unknown.
  for (const auto& [code, tag, name] : std::vector<std::tuple<QString, QString, QString>>{
           {"pt-BR", "PT", "Portuguese (Brazil)"}, {"fil-PH", "FIL", "Filipino"}, {"he", "HE", "Hebrew"},
           {"xx-YY", "XX", "Unknown"}, {"auto", "AUTO", "Unknown"}}) {
    card->set_state("recording", code);
    EXPECT_EQ(card->language_label->text(), tag) << code.toStdString();
    EXPECT_EQ(card->language_label->toolTip(), name) << code.toStdString();
  }
  EXPECT_EQ(DictationPopup::language_tag("fil-PH"), "FIL") << "not the two-letter history chip";
}

TEST_F(CardOnDesktop, AnErrorOpensAndHoldsTheCardWithCopyAndReport) {
  auto card = make();
  start(*card);
  QSignalSpy copies(card.get(), &DictationPopup::copy_requested);
  // Availability alone is not enough: the card is still recording, so the button must stay hidden.
  card->set_report_available(true);
  EXPECT_TRUE(card->report_button->isHidden()) << "Report shows only in the error phase";

  card->set_state("error");
  card->set_notice("The words could not be placed.");
  EXPECT_TRUE(card->finish_button->isHidden()) << "nothing to copy";
  // No one called set_expanded here. Moving the animation to its end shows that the error phase
  // itself started the opening.
  card->pebble()._morph->setCurrentTime(180);
  EXPECT_TRUE(card->is_expanded()) << "opened with the pointer away";
  // Plays the pointer leaving, with the cursor far outside. The forced-open flag has to win over
  // it.
  card->pebble().collapse_if_away();
  EXPECT_TRUE(card->is_expanded()) << "hovering out does not close it";

  // The one button serves as Finish and as Copy. In the error phase it stays hidden until there
  // are words to copy.
  card->set_copy_available(true);
  card->set_report_available(true);
  EXPECT_FALSE(card->finish_button->isHidden());
  EXPECT_EQ(card->finish_button->text(), "Copy");
  EXPECT_EQ(card->finish_button->accessibleName(), "Copy the dictated words");
  EXPECT_FALSE(card->report_button->isHidden());
  ASSERT_TRUE(vesk::test::save_render(picture(*card), "card_error_copy_report"));
  // In this phase the click asks for a copy, and the label changes to confirm it.
  card->finish_button->click();
  EXPECT_EQ(copies.count(), 1);
  EXPECT_EQ(card->finish_button->text(), "Copied");

  // The next phase closes it and hides Report whatever the phase.
  card->set_state("idle");
  EXPECT_TRUE(card->report_button->isHidden());
  // The flag is released at once, but the card is closed only when the animation has run back,
  // hence the jump before the last check.
  EXPECT_FALSE(card->pebble()._force_open);
  card->pebble()._morph->setCurrentTime(180);
  EXPECT_FALSE(card->is_expanded());
  EXPECT_EQ(card->finish_button->text(), "Finish");
}

TEST_F(CardOnDesktop, ADepartingCardKeepsItsLookUntilANewDictationOrARefusedStart) {
  auto card = make();
  start(*card);
  card->set_transcript(QString("First dictation words"), QString());
  card->set_state("success");
  card->dismiss();
  pebble::PebbleCore& pb = card->pebble();
  ASSERT_TRUE(pb._exiting);
  // Taking on the new phase here would change the look of a card that is still fading from view,
  // so it is left out until the exit ends or is called off.
  card->set_state("idle");
  EXPECT_EQ(card->phase, "success") << "a departing card keeps its last phase";

  // A new dictation takes the card back at once, its controls with it.
  card->set_state("recording");
  EXPECT_FALSE(pb._exiting);
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(card->phase, "recording");
  // Moves the exit animation far on to show that an exit called off no longer hides the card.
  pb._exit_animation->setCurrentTime(400);
  EXPECT_TRUE(card->isVisible());

  // A refused start during the exit: place and show, then the error. The card is still visible, so
  // the show alone brings no show event; the placement takes it back from the exit.
  card->set_state("success");
  card->dismiss();
  ASSERT_TRUE(pb._exiting);
  card->place(target({2000, 100, 3600, 1000}), "bottom-center");
  card->show();
  card->set_state("error");
  card->set_notice("Vesk can't type into this window.");
  // Unlike the idle phase above, the error was taken up, because the placement had already ended
  // the exit.
  EXPECT_EQ(card->phase, "error");
  EXPECT_FALSE(pb._exiting);
  pb._exit_animation->setCurrentTime(400);
  EXPECT_TRUE(card->isVisible()) << "the refused start stays on screen";
  EXPECT_TRUE(pb._force_open);
}

TEST_F(CardOnDesktop, TheMarkFollowsLevelsOnlyWhileRecording) {
  auto card = make();
  start(*card);
  pebble::PebbleCore& pb = card->pebble();
  // A quiet room, then a voice.
  const auto speak = [&] {
    // A hundred steps of 16 ms make 1.6 s: 40 steps (0.64 s) at 0.01, then 60 steps (0.96 s) at
    // 0.6. The clock moves first, so that each level and each advance belong to the new time.
    for (int i = 0; i < 100; ++i) {
      clock->advance(0.016);
      card->set_level(i < 40 ? 0.01 : 0.6);
      card->advance(clock->monotonic());
    }
  };
  card->set_state("transcribing");
  speak();
  EXPECT_GT(card->level(), 0.0) << "the ribbon's meter still moves";
  // Exactly zero: the loud part must not have moved the mark even slightly outside recording.
  EXPECT_EQ(pb._audio_morph, 0.0);
  card->set_state("recording");
  // The same sounds once more, now in the recording phase, must move the mark.
  speak();
  EXPECT_GT(pb._audio_morph, 0.0);
}

TEST_F(CardOnDesktop, ANoticeShowsWithLiveWordsOffAndClearingItLeavesThePill) {
  auto card = make();
  start(*card);
  card->set_transcript_visible(false);
  card->set_transcript(QString("words that stay private"), QString());
  // Taken with the private words already set but not shown. The exact comparison below then proves
  // that a cleared notice leaves no extra height or width.
  const QSize pill = card->size();
  EXPECT_TRUE(card->pebble().caption->isHidden());
  card->set_notice("Your microphone is muted.");
  EXPECT_TRUE(card->pebble().caption->isVisible());
  EXPECT_TRUE(card->caption_content->text().contains("muted"));
  // A notice opens the caption although live words are off, so the words held back must not come
  // into view with it.
  EXPECT_FALSE(card->caption_content->text().contains("private"));
  card->set_notice("");
  EXPECT_TRUE(card->pebble().caption->isHidden());
  EXPECT_EQ(card->size(), pill);

  // Docked with live words on: the caption shows the newest words and the reveal images it first.
  card->set_transcript_visible(true);
  card->begin_translation_reveal();
  // The steps depend on their order: arming first, then a text that makes the reveal take its
  // picture, then the translated text, and only then the wipe from one to the other.
  ASSERT_TRUE(card->reveal->armed);
  card->set_transcript(QString("Good morning, everyone."), QString());
  ASSERT_TRUE(card->reveal->_snapshot);
  card->set_transcript(QString("Buenos días a todos."), QString());
  card->reveal_translation();
  EXPECT_TRUE(card->reveal->_wiping);
  // Cancelled in the middle of the wipe, which must also disarm it, so that the next text does not
  // start another reveal.
  card->cancel_translation_reveal();
  EXPECT_FALSE(card->reveal->armed);
}

TEST_F(CardOnDesktop, PlacesAtTheCaretOrDocksAndSurvivesAnUnpluggedMonitor) {
  auto card = make();
  card->set_state("recording");
  card->place(target({2000, 100, 3600, 1000}, vesk::platform::Caret{2400, 300, 20}), "caret");
  card->show();
  EXPECT_EQ(card->placed_screen, vesk::test::ScreenSet::screen(DISPLAY2));
  // The caret is given in physical pixels and the card in logical ones. At 150 % a top of 300 is
  // 300 / 1.5 = 200, so the card has to lie between 200 and 300. Leaving out the conversion would
  // put it below 300.
  EXPECT_GT(card->y(), 300 / 1.5) << "below the caret";
  EXPECT_LT(card->y(), 300);

  // A caret taller than 250 px is not usable: docked at the bottom by the ribbon's rules.
  card->place(target({2000, 100, 3600, 1000}, vesk::platform::Caret{2400, 300, 400}), "caret");
  // (The editor's own window, which decides the monitor without a caret, is on the primary screen.)
  ASSERT_FALSE(card->placed_screen.isNull());
  QRect area = card->placed_screen->availableGeometry();
  // QRect::bottom() is the last row inside, one less than top plus height. With an area whose
  // bottom() is 999, the card's own bottom() is 976 here and 980 for the pebble's docking below.
  EXPECT_EQ(card->geometry().bottom() + 1, area.bottom() - 22) << "docked 22 above the last row, as the ribbon docks";

  card->place(target({2000, 100, 3600, 1000}), "bottom-center");
  area = card->placed_screen->availableGeometry();
  EXPECT_EQ(card->geometry().bottom(), area.bottom() - 18 - 1) << "the pebble's own docking";
  // QRect::center() rounds to whole pixels, so an odd and an even width may differ by one.
  EXPECT_LE(std::abs(card->geometry().center().x() - area.center().x()), 1) << "centred";
  screens->remove(DISPLAY2);
  // Changing the text forces a new layout after a monitor has gone, which must not rely on the
  // removed screen.
  card->set_transcript(QString("Still here"), QString());  // lays out on its current screen
  EXPECT_TRUE(card->isVisible());
}

TEST_F(CardOnDesktop, RendersItsPhases) {
  auto card = make();
  start(*card);
  ASSERT_TRUE(vesk::test::save_render(picture(*card), "card_recording_collapsed"));
  card->set_transcript(QString("Let's meet on Thursday at ten and go through the plan"), QString(" together"));
  card->set_polish_style(QString("shorter"));
  open(*card);
  // Jumps the caption's growth forward, so that the saved picture does not depend on how fast the
  // test runs.
  card->pebble()._caption_growth->setCurrentTime(140);
  ASSERT_TRUE(vesk::test::save_render(picture(*card), "card_recording_words"));
  card->set_state("transcribing");
  card->set_activity("Polishing…");
  ASSERT_TRUE(vesk::test::save_render(picture(*card), "card_polishing"));
}

// A notice that wraps shows every line whole: the caption takes the height its text is laid out to,
// within the caption's caps, once its growth has run, and nothing of the text lies out of sight.
TEST_F(CardOnDesktop, ANoticeThatWrapsShowsEveryLineWhole) {
  struct Case {
    const char* name;
    QString language;
    QString notice;
    int lines;  // at least
    // Selects the order of calls below: notice first and show later, or a running dictation that
    // fails.
    bool before_show = false;  // a refused start: the notice is set before the card first shows
  };
  const std::vector<Case> cases = {
      {"translation_failed", "en-US", "Translation couldn't finish. Retry translation, or copy the original.", 2},
      {"cannot_place", "en-US",
       "Vesk could not place the text. Your words are ready to copy. The writing field changed before the words "
       "arrived.",
       2},
      {"right_to_left", "he-IL",
       QString::fromUtf8("התרגום לא הושלם. נסו לתרגם שוב, או העתיקו את הטקסט המקורי שנאמר בהכתבה הזאת."), 2},
      {"refused_start", "en-US",
       "The field you were typing in has closed. Click into the field you want to dictate into, then try again.", 2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = make();
    // In this branch the caption is filled while the card has no place on screen yet, so its
    // height has to come out right on the first show. In the other, the caption already holds a
    // short text and must grow to fit the longer notice.
    if (c.before_show) {
      card->set_state("error", c.language);
      card->set_transcript(QString(), QString(), c.language);
      card->set_notice(c.notice);
      card->place(target({2000, 100, 3600, 1000}), "bottom-center");
      card->show();
    } else {
      start(*card, c.language);
      card->set_transcript("Good morning, everyone.", QString(), c.language);
      card->set_state("error", c.language);
      card->set_notice(c.notice);
      card->set_copy_available(true);
    }
    open(*card);
    pebble::PebbleCore& pb = card->pebble();
    // The growth may not be running, for example when the height was already right, so it is only
    // moved to its end when there is one.
    if (pb._caption_growth->state() == QAbstractAnimation::Running) {
      pb._caption_growth->setCurrentTime(pb._caption_growth->duration());
    }
    // Lets posted layout events run, so that the viewport sizes read below are current.
    QApplication::processEvents();
    QLabel* text = card->caption_content;
    QScrollArea* scroll = card->caption_scroll;
    // Asks the label how tall its text is when wrapped at the width it really has, rather than
    // guessing from the length of the notice.
    const int needed = text->heightForWidth(scroll->viewport()->width());
    const QFontMetrics metrics(text->font());
    // Guards the case itself: a notice that fitted on one line would pass the checks below without
    // testing any wrapping.
    EXPECT_GE(needed, c.lines * metrics.lineSpacing()) << "the notice wraps";
    EXPECT_GE(scroll->viewport()->height(), needed) << "every line whole";
    // A range of zero means there is nothing to scroll to.
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "nothing out of sight";
    // The cap is a third of the screen's usable height, but at least 80: a height of 1000 allows
    // 333, while 200 would give 66 and so allows 80.
    EXPECT_LE(pb.caption_rect.height(), std::max(80.0, std::floor(card->screen()->availableGeometry().height() / 3.0)));
    ASSERT_TRUE(vesk::test::save_render(picture(*card), QStringLiteral("card_notice_%1").arg(c.name)));
  }
}
