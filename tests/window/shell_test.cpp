// The main window's shell: navigation, the status line's routing, the idle line, the last dictation,
// the microphone list, readiness, saving and closing.
#include "window_fixture.h"

#include "text/vocabulary.h"
#include "window/status_card.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>

#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"

using vesk::test::WindowTest;
using vesk::window::MainWindow;
using vesk::window::PAGES;

// Button `nav[i]` and stack page `i` share one index, which is also the position in `PAGES`; a
// page added to only one of the three breaks every lookup by `PAGES.indexOf`. `navigate` takes
// either a page name or that index.
TEST_F(WindowTest, NavIsInPageOrderAndOnlyTheShownPageIsChecked) {
  MainWindow& w = make();
  ASSERT_EQ(w.nav.size(), 9);
  ASSERT_EQ(w.pages->count(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(w.nav[i]->accessibleName(), PAGES[i]);
  EXPECT_EQ(w.pages->currentIndex(), 0);

  // "Insights" sits at index 4 in `PAGES`, so one click must both bring stack page 4 to the front
  // and leave button 4 as the single checked one.
  QTest::mouseClick(w.nav[PAGES.indexOf("Insights")], Qt::LeftButton);
  EXPECT_EQ(w.pages->currentIndex(), 4);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(w.nav[i]->isChecked(), i == 4) << i;

  // "Words" is fourth in the rail but last in the stack.
  QTest::mouseClick(w.nav[8], Qt::LeftButton);
  EXPECT_EQ(w.pages->currentIndex(), 8);

  // The Assistant button is hidden in this build, yet navigating there checks it.
  EXPECT_TRUE(w.nav[7]->isHidden());
  w.navigate(QStringLiteral("Assistant"));
  EXPECT_EQ(w.pages->currentIndex(), 7);
  EXPECT_TRUE(w.nav[7]->isChecked());
  w.navigate(QStringLiteral("No such page"));
  EXPECT_EQ(w.pages->currentIndex(), 7);
  // An unknown name and an index past the last page (42, where the highest is 8) are both ignored:
  // the Assistant page chosen before them stays current.
  w.navigate(42);
  EXPECT_EQ(w.pages->currentIndex(), 7);
}

// Checks the state a window has before any caller touches it. Pages fill their controls during
// construction, so a control that reported its first value as a user's change would show up here
// as a save.
TEST_F(WindowTest, ConstructionEndsBuiltUnreadyAndTitled) {
  MainWindow& w = make();
  EXPECT_TRUE(w.built());
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Vesk \u2014 live dictation"));
  EXPECT_EQ(w.minimumSize(), QSize(860, 650));
  EXPECT_EQ(w.size(), QSize(1080, 780));
  EXPECT_TRUE(w.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(w.rail_status->text(), "Not ready yet");
  EXPECT_FALSE(w.setup_badge->isHidden());
  EXPECT_EQ(w.version_label->text(), "Vesk 0.2.11");
  EXPECT_EQ(w.message->text(), w.idle_message());
  EXPECT_TRUE(w.status_card->isHidden());  // the first text never reaches the card
  EXPECT_EQ(w.saves(), 0);                 // building the pages saved nothing
}

// The steps run in order on one window and each starts from the state the one before it left, so
// moving or removing a row changes what the later rows should expect. Outside a hold, an ordinary
// text becomes the card's notice, while progress, the empty text and the idle line clear it.
TEST_F(WindowTest, StatusRouting) {
  MainWindow& w = make();
  auto* card = w.status_card;
  // One action on the window, with the notice and the hold the card must have right after it;
  // `what` only labels a failure.
  struct Step {
    const char* what;
    std::function<void()> act;
    QString notice;
    bool held;
  };
  // The idle line is known by its text, so the rows below must send exactly this string. The test
  // changes no setting, which keeps the copy equal to what `idle_message()` would return later.
  const QString idle = w.idle_message();
  const Step steps[] = {
      {"a message shows", [&] { w.message->setText("Imported 3 names."); }, "Imported 3 names.", false},
      {"a progress line clears it", [&] { w.show_progress("Listening\u2026"); }, "", false},
      {"another message", [&] { w.message->setText("Microphone not found."); }, "Microphone not found.", false},
      {"the empty text clears it", [&] { w.message->setText(""); }, "", false},
      {"a message", [&] { w.message->setText("Could not reach Vesk."); }, "Could not reach Vesk.", false},
      {"the idle line clears it", [&] { w.message->setText(idle); }, "", false},
      {"a message, then held", [&] { w.message->setText("Stopped: words kept."); w.hold_status(); }, "Stopped: words kept.", true},
      {"progress keeps the hold", [&] { w.show_progress("Listening\u2026"); }, "Stopped: words kept.", true},
      {"idle keeps the hold", [&] { w.message->setText(idle); }, "Stopped: words kept.", true},
      {"a new message ends it", [&] { w.message->setText("Done."); }, "Done.", false},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(card->notice, s.notice) << s.what;
    EXPECT_EQ(card->held, s.held) << s.what;
    // Checked after the action has returned, even for the two `show_progress` rows: the mark for a
    // progress line must not stay raised, or the next ordinary message could be taken for
    // progress.
    EXPECT_FALSE(w.progress_raised()) << s.what;
  }
}

// Two labels are at work. `message` is the live status line and goes on changing, while
// `held_message` keeps the text that was current when `hold_status` was called. During a hold the
// card shows the second in place of the first.
TEST_F(WindowTest, HeldCardKeepsShowingItsReasonWhileTheStatusLineMovesOn) {
  MainWindow& w = make();
  w.message->setText("Stopped: the microphone went quiet. Your words are ready to copy.");
  w.hold_status();
  w.show_progress("Listening\u2026");
  w.message->setText(w.idle_message());
  EXPECT_EQ(w.message->text(), w.idle_message());  // the status line took the later lines
  // `isVisibleTo` asks whether the label would show if the card did. This test never shows the
  // window, so plain `isVisible()` would be no use for telling the two labels apart.
  EXPECT_TRUE(w.status_card->held_message->isVisibleTo(w.status_card));
  EXPECT_FALSE(w.message->isVisibleTo(w.status_card));
  EXPECT_EQ(w.status_card->held_message->text(), "Stopped: the microphone went quiet. Your words are ready to copy.");
  // Plain text keeps Qt from reading a message that happens to contain tags as rich text.
  EXPECT_EQ(w.status_card->held_message->textFormat(), Qt::PlainText);
}

TEST_F(WindowTest, CopyReleasesAHoldAndTheButtonsStateRefreshesTheCard) {
  MainWindow& w = make();
  w.show();
  // Copy has to be enabled first: a disabled button ignores the click below, and the card offers
  // the last dictation only while Copy is enabled.
  w.copy_last->setEnabled(true);
  w.set_last_text(QStringLiteral("kept words"));
  w.message->setText("Stopped: your words are ready to copy.");
  w.hold_status();
  // One click ends the hold and clears the notice together. The card itself stays up because it
  // still has "kept words" to show.
  QTest::mouseClick(w.copy_last, Qt::LeftButton);
  EXPECT_FALSE(w.status_card->held);
  EXPECT_EQ(w.status_card->notice, "");
  EXPECT_FALSE(w.status_card->isHidden());  // the last dictation stays
  w.copy_last->setEnabled(false);           // the window watches the button
  EXPECT_TRUE(w.status_card->isHidden());
  // No text is set again here. Disabling Copy only hid the last dictation, so enabling it is
  // enough to bring the card back.
  w.copy_last->setEnabled(true);
  EXPECT_FALSE(w.status_card->isHidden());
}

// The idle line is built from the settings during construction, which is why the shortcut is set
// before `make()`. Settings changed afterwards reach the line only through
// `refresh_idle_message()`.
TEST_F(WindowTest, IdleLineFollowsTheSettings) {
  settings.shortcut = "f8";
  MainWindow& w = make();
  EXPECT_EQ(w.shortcut_name(), "F8");
  EXPECT_EQ(w.message->text(),
            "Your keyboard language chooses the dictation language. Tap F8 in a text field. Your words are placed when you finish.");
  settings.language = "he-IL";
  settings.show_live_transcript = true;
  w.refresh_idle_message();
  EXPECT_EQ(w.message->text(), "Dictation language: Hebrew. Tap F8 in a text field. Your words appear in Vesk while you speak.");
  EXPECT_TRUE(w.status_card->notice.isEmpty());  // the new idle line is not a card message

  w.message->setText("Imported 3 names.");
  settings.language = "auto";
  // A refresh replaces the text only while the idle line is the one showing. Here "Imported 3
  // names." is showing, so the changed language must not wipe it out.
  w.refresh_idle_message();
  EXPECT_EQ(w.message->text(), "Imported 3 names.");

  // The name is worked out from the settings on each call, so no refresh is needed between
  // entries. A code without a known name, such as "f13", and an empty one both give the neutral
  // "your shortcut". The first entry spells out `std::pair` because the list's element type is
  // deduced from it.
  for (auto [code, name] : {std::pair{"right_ctrl", "Right Ctrl"}, {"ctrl_space", "Ctrl + Space"}, {"f13", "your shortcut"}, {"", "your shortcut"}}) {
    settings.shortcut = code;
    EXPECT_EQ(w.shortcut_name(), name) << code;
  }
}

// Fix a word needs both a word list and a last text. The first window has the text but no list,
// the second has both, and then loses the text again.
TEST_F(WindowTest, LastTextEnablesFixAWordOnlyWithAWordList) {
  {
    MainWindow& w = make();
    w.copy_last->setEnabled(true);
    w.set_last_text(QStringLiteral("hello there"));
    EXPECT_FALSE(w.fix_last->isEnabled());  // no word list, no Fix a word
    EXPECT_EQ(w.last_text(), "hello there");
    EXPECT_FALSE(w.status_card->isHidden());
    EXPECT_EQ(w.status_card->preview->text(), QStringLiteral("\u201Chello there\u201D"));
  }
  vesk::text::vocabulary::Vocabulary words;
  MainWindow& w = make(&words);
  w.copy_last->setEnabled(true);
  w.set_last_text(QStringLiteral("hello there"));
  EXPECT_TRUE(w.fix_last->isEnabled());
  // `std::nullopt` means there is no last dictation: the text reads back as empty, Fix a word goes
  // off and the preview hides, although Copy is still enabled. `set_last_app` treats it the same
  // way.
  w.set_last_text(std::nullopt);
  EXPECT_FALSE(w.fix_last->isEnabled());
  EXPECT_EQ(w.last_text(), "");
  EXPECT_TRUE(w.status_card->preview->isHidden());
  w.set_last_app(QStringLiteral("notepad.exe"));
  EXPECT_EQ(w.last_app(), "notepad.exe");
  w.set_last_app(std::nullopt);
  EXPECT_EQ(w.last_app(), "");
}

// The list is the default entry, then the connected devices, then the stored device if it is not
// among them. Here that is 1 + 2 + 1 = 4 rows, with the stored one last and selected.
TEST_F(WindowTest, MicrophonesKeepAStoredDeviceThatIsNotConnected) {
  microphone_names = {"Built-in Microphone", "Desk Mic"};
  settings.microphone = "USB Headset";
  MainWindow& w = make();
  auto* combo = w.microphone;
  ASSERT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->itemText(0), "Default Windows microphone");
  EXPECT_EQ(combo->itemData(0).toString(), "");
  EXPECT_EQ(combo->itemText(1), "Built-in Microphone");
  EXPECT_EQ(combo->itemText(2), "Desk Mic");
  EXPECT_EQ(combo->itemText(3), QStringLiteral("Not connected \u00B7 USB Headset"));
  // The label carries the "Not connected" note, but the item's data is the bare device name. The
  // data is what must be stored, or the note would become part of the setting and never match a
  // real device.
  EXPECT_EQ(combo->itemData(3).toString(), "USB Headset");
  EXPECT_EQ(combo->currentIndex(), 3);
  // Counts connected devices alone, so neither the default entry nor the unplugged headset is
  // included in the 2.
  EXPECT_EQ(w.microphones_connected, 2);
  // Filling the list and selecting row 3 moves the combo's index, yet it must not be taken for a
  // choice by the user.
  EXPECT_EQ(w.saves(), 0);

  // A relisting on show saves nothing; a failing lister leaves the default and the stored device.
  microphones_fail = true;
  w.show();
  EXPECT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->currentIndex(), 1);
  EXPECT_EQ(w.microphones_connected, 0);
  EXPECT_EQ(w.saves(), 0);

  // Another setting saved afterwards keeps the unplugged choice.
  w.sounds->toggle();
  // Toggling sounds saves once, and that save must leave the microphone as it was. The selected
  // row is still the unplugged headset, so its name survives even with no device listed.
  EXPECT_EQ(w.saves(), 1);
  EXPECT_EQ(settings.microphone, "USB Headset");
  EXPECT_TRUE(settings.sounds);

  settings.microphone = "";
  microphones_fail = false;
  // With nothing stored there is no extra row: the default and two devices make 3, and the default
  // is selected.
  w.refresh_microphones();
  EXPECT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->currentIndex(), 0);
}

TEST_F(WindowTest, ReadinessBadgeDotAndTooltip) {
  MainWindow& w = make();
  w.refresh_ready(true);
  EXPECT_TRUE(w.setup_badge->isHidden());
  EXPECT_TRUE(w.status_dot->ready());
  EXPECT_EQ(w.status_dot->color(), QColor(vesk::surfaces::theme::MINT));
  EXPECT_EQ(w.rail_status->text(), "Ready to dictate");
  // The tooltip depends on readiness: the idle line when dictation can start, otherwise a pointer
  // to the page where setup is finished.
  EXPECT_EQ(w.rail_status->toolTip(), w.idle_message());
  w.refresh_ready(false);
  EXPECT_FALSE(w.setup_badge->isHidden());
  EXPECT_EQ(w.status_dot->color(), QColor(vesk::surfaces::theme::CORAL));
  EXPECT_EQ(w.rail_status->text(), "Not ready yet");
  EXPECT_EQ(w.rail_status->toolTip(), "Finish setup on the General page.");
  w.refresh_cost(0.5, 3.0, true, {{"dictation", 1.0}});  // accepted, shows nothing
}

// Closing normally only takes the window off the screen, so the same object can be shown again.
// Setting `quitting` first lets a close go through.
TEST_F(WindowTest, CloseHidesUntilQuitting) {
  MainWindow& w = make();
  w.show();
  QTest::mouseClick(w.close_button, Qt::LeftButton);
  EXPECT_FALSE(w.isVisible());
  w.show();
  w.quitting = true;
  // The window ends up invisible in both cases, so visibility cannot tell them apart. `close()`
  // returns whether the close was accepted, and that is the result that matters when quitting.
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.isVisible());
}

TEST_F(WindowTest, SignalsOfTheRail) {
  MainWindow& w = make();
  QSignalSpy help(&w, &MainWindow::help_requested);
  QSignalSpy quit(&w, &MainWindow::quit_requested);
  QTest::mouseClick(w.help_button, Qt::LeftButton);
  QTest::mouseClick(w.quit_button, Qt::LeftButton);
  EXPECT_EQ(help.count(), 1);
  EXPECT_EQ(quit.count(), 1);
  // Equal numbers mean no class between `QMainWindow` and `MainWindow` adds meta-methods, so the
  // loop below, which starts at this offset, sees exactly the window's own.
  EXPECT_EQ(w.metaObject()->methodOffset(), QMainWindow::staticMetaObject.methodCount());
  int signal_count = 0;
  for (int i = w.metaObject()->methodOffset(); i < w.metaObject()->methodCount(); ++i) {
    if (w.metaObject()->method(i).methodType() == QMetaMethod::Signal) ++signal_count;
  }
  // Adding or removing a signal must change this number too. Qt's meta-object lists a signal with
  // default arguments once for each way it can be called, so one declaration can add more than
  // one.
  EXPECT_EQ(signal_count, 23);
}
