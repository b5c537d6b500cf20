// The settings pages after General: the Dictation page with its Polish card and per-app rules, the
// Screen reader and Appearance pages, Privacy & usage, and the one save that copies all 29 settings.
#include "pages_fixture.h"

#include "core/features.h"
#include "support/temp_dir.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"

#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <QDir>

using vesk::test::PagesTest;
using namespace vesk::window;
namespace theme = vesk::surfaces::theme;

namespace {

// Checks that the controls on the settings pages, the settings in memory, the saved file and the
// per-app memory agree. Each test puts its starting values in place before make_full(), because
// the controls take their state while the window is built. It then moves a control and reads what
// was stored and which signals went out. Changing an ordinary setting saves the controls of all
// pages together, so one flip can show what happens to the others, while per-app rules go to their
// own memory and leave the settings file alone.
QList<QComboBox*> rule_combos(MainWindow& w) {
  QList<QComboBox*> boxes;
  const int index = static_cast<int>(PAGES.indexOf("Dictation"));
  for (QComboBox* box : w.pages->widget(index)->findChildren<QComboBox*>()) {
    // Per-app boxes are told from the page's other boxes by their accessible name, such as "Words
    // for winword.exe".
    if (box->accessibleName().contains(" for ")) boxes << box;
  }
  return boxes;
}

// Null when no box has the name. The tests look a box up anew for each step instead of keeping the
// pointer, since changes to the rules can take boxes away.
QComboBox* rule_combo(MainWindow& w, const QString& name) {
  for (QComboBox* box : rule_combos(w)) {
    if (box->accessibleName() == name) return box;
  }
  return nullptr;
}

// Entries in the order the box lists them, so a comparison also checks the order.
QStringList texts_of(QComboBox* box) {
  QStringList texts;
  for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
  return texts;
}

}  // namespace

TEST_F(PagesTest, PolishCardFollowsItsSwitchAndKeepsGold) {
  // The main switch is off while the option below it is on, so the test can tell a disabled option
  // from a cleared one.
  settings.polish_button = false;
  settings.polish_suggest = true;
  MainWindow& w = make_full();
  EXPECT_FALSE(w.polish_suggest->isEnabled());
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w.polish_rest->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  EXPECT_DOUBLE_EQ(effect->opacity(), 0.45);
  // The dimming applies to the rest of the card, not to its first part, where the switch must stay
  // usable.
  EXPECT_EQ(w.polish_first->graphicsEffect(), nullptr);
  EXPECT_TRUE(w.polish_button_switch->isEnabled());
  // Gold was set on these switches themselves, so the page's cyan does not replace it.
  EXPECT_EQ(w.polish_button_switch->accent(), theme::GOLD);
  EXPECT_EQ(w.polish_suggest->accent(), theme::GOLD);
  EXPECT_EQ(w.format_prose->accent(), theme::CYAN);  // the page's own accent
  ASSERT_EQ(w.style_tiles.size(), 4);
  EXPECT_EQ(w.style_tiles[1]->accessibleName(), "Formal");
  EXPECT_EQ(w.style_tiles[2]->accessibleDescription(), "Warm and relaxed, for chat.");
  EXPECT_EQ(w.style_tiles[3]->property("accent").toString(), theme::MINT);
  EXPECT_TRUE(render_page("Dictation", 1080, "dictation_polish_off", 1500));

  // The switch's signal leads to a save, and the card follows that save.
  w.polish_button_switch->setChecked(true);
  EXPECT_TRUE(w.polish_suggest->isEnabled());
  // The card is brightened by setting the opacity back to 1, not by taking the effect off.
  EXPECT_DOUBLE_EQ(effect->opacity(), 1.0);
  EXPECT_EQ(w.polish_rest->graphicsEffect(), effect);  // made once, reused
  EXPECT_TRUE(settings.polish_suggest);
}

TEST_F(PagesTest, PerAppRulesWriteTheirMemoryOnly) {
  // Created before make_full(), which keeps an existing memory, so the rule is already there when
  // the page is built.
  apps = std::make_unique<vesk::records::AppMemory>(data.file("apps.json"), clock);
  // An application name that looks like markup would show up in italics if a label read it as rich
  // text.
  apps->set("<i>notepad</i>", {{"cleanup_mode", "exact"}, {"polish", "formal"}});
  MainWindow& w = make_full();
  QSignalSpy changed(&w, &MainWindow::settings_changed);
  QSignalSpy rule(&w, &MainWindow::app_rule_requested);
  // Built with the stored fields selected, and nothing saved or asked for.
  QComboBox* words_box = rule_combo(w, "Words for <i>notepad</i>");
  ASSERT_NE(words_box, nullptr);
  EXPECT_EQ(words_box->currentText(), "Exact");
  EXPECT_EQ(rule_combo(w, "Layout for <i>notepad</i>")->currentText(), "Default");
  EXPECT_EQ(rule_combo(w, "Polish for <i>notepad</i>")->currentText(), "Formal");
  EXPECT_EQ(texts_of(rule_combo(w, "Polish for <i>notepad</i>")),
            (QStringList{"Default", "Clearer", "Formal", "Friendly", "Shorter"}));
  EXPECT_EQ(rule.count(), 0);
  // The application's name is shown as it is, never as markup.
  bool literal = false;
  for (QLabel* l : w.pages->widget(1)->findChildren<QLabel*>()) {
    // Plain text format is what makes the label show the tags as characters; left to itself,
    // QLabel detects markup.
    if (l->text() == "<i>notepad</i>") literal = l->textFormat() == Qt::PlainText;
  }
  EXPECT_TRUE(literal);

  // Writes the settings file once, so that its bytes can be compared after a rule has changed.
  w.save_settings();
  const QByteArray settings_file = vesk::test::read_bytes(data.file("settings.json"));
  // Drops any signal from the save just made. From here on the count speaks for the rule changes
  // alone.
  changed.clear();
  rule_combo(w, "Layout for <i>notepad</i>")->setCurrentIndex(2);  // Plain
  // The box has three states behind two stored values: Default stores nothing, and Plain stores
  // false.
  EXPECT_EQ(apps->get("<i>notepad</i>").format_prose, std::optional<bool>(false));
  EXPECT_EQ(rule.count(), 1);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(vesk::test::read_bytes(data.file("settings.json")), settings_file);

  // Three Defaults drop the rule and its block at once (the combo that asked goes later).
  rule_combo(w, "Words for <i>notepad</i>")->setCurrentIndex(0);
  rule_combo(w, "Polish for <i>notepad</i>")->setCurrentIndex(0);
  EXPECT_EQ(apps->get("<i>notepad</i>").cleanup_mode, std::nullopt);
  // Two fields are back at Default, but Layout is still Plain, so the application keeps its entry.
  // It goes with the third.
  EXPECT_TRUE(apps->apps().contains("<i>notepad</i>"));
  rule_combo(w, "Layout for <i>notepad</i>")->setCurrentIndex(0);
  EXPECT_FALSE(apps->apps().contains("<i>notepad</i>"));
  // One change to Plain and three back to Default, each reported once.
  EXPECT_EQ(rule.count(), 4);
  // Boxes due for deferred deletion stay findable until that event is handled. A box cannot be
  // deleted directly while its own signal is still running, so the event is sent here by hand.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(rule_combos(w).isEmpty());
  bool empty_sentence = false;
  for (QLabel* l : w.pages->widget(1)->findChildren<QLabel*>()) {
    // Keeps a match once found, since later labels on the page have other texts.
    empty_sentence = empty_sentence ||
                     l->text() == "No per-app rules yet. Dictate in an app, then press \"Remember for this app\".";
  }
  EXPECT_TRUE(empty_sentence);
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(PagesTest, RememberForThisAppStoresTheStoredChoices) {
  settings.cleanup_mode = "raw";
  settings.format_prose = false;
  MainWindow& w = make_full();
  QSignalSpy rule(&w, &MainWindow::app_rule_requested);
  EXPECT_FALSE(w.remember_app->isEnabled());
  // The button needs an application to remember, so it stays disabled until one is known.
  w.set_last_app(QString("winword.exe"));
  EXPECT_TRUE(w.remember_app->isEnabled());
  w.remember_app->click();
  const vesk::records::AppRow row = apps->get("winword.exe");
  EXPECT_EQ(row.cleanup_mode, std::optional<QString>("raw"));
  EXPECT_EQ(row.format_prose, std::optional<bool>(false));
  // The button stores the word mode and the layout. Polish is left without a value, which means
  // Default.
  EXPECT_EQ(row.polish, std::nullopt);
  EXPECT_EQ(rule.count(), 1);
  EXPECT_EQ(rule_combo(w, "Words for winword.exe")->currentText(), "Raw");
  EXPECT_EQ(rule_combo(w, "Layout for winword.exe")->currentText(), "Plain");
  // Forget: the card is rebuilt without a signal.
  for (QPushButton* b : w.pages->widget(1)->findChildren<QPushButton*>()) {
    if (b->accessibleName() == "Forget winword.exe") b->click();
  }
  EXPECT_TRUE(apps->apps().isEmpty());
  // Still the one signal from remembering; forgetting adds none.
  EXPECT_EQ(rule.count(), 1);
}

TEST_F(PagesTest, StoredValuesNoEntryHoldsSurviveOtherSaves) {
  struct Case {
    bool keep;
    int limit;
    int seconds;
    QString history_text;
    QString length_text;
  };
  // Values the boxes do not normally offer: 40 entries and 90 seconds. In the last case the odd
  // limit sits behind a history that is off.
  for (const Case& c : {Case{true, 40, 120, "Last 40", "2 minutes"}, Case{true, 100, 90, "Last 100", "90 seconds"},
                        Case{false, 40, 180, "Off", "3 minutes"}}) {
    // Starts each case from default settings, so nothing carries over from the saves of the one
    // before.
    settings = vesk::records::Settings();
    settings.reduced_motion = true;
    settings.keep_history = c.keep;
    settings.history_limit = c.limit;
    settings.max_seconds = c.seconds;
    MainWindow& w = make_full();
    EXPECT_EQ(w.history_limit->currentText(), c.history_text);
    EXPECT_EQ(w.max_length->currentText(), c.length_text);
    // A save copies the boxes' values into the settings. If 40 had been shown as the nearest usual
    // entry, this unrelated flip would overwrite it.
    w.sounds->setChecked(!w.sounds->isChecked());  // an unrelated save
    EXPECT_EQ(settings.keep_history, c.keep);
    EXPECT_EQ(settings.history_limit, c.limit);
    EXPECT_EQ(settings.max_seconds, c.seconds);
  }
  // Entries for an odd stored value stand in value order.
  EXPECT_EQ(texts_of(window->history_limit), (QStringList{"Off", "Last 25", "Last 100", "Last 500"}));
  settings.keep_history = true;
  settings.history_limit = 40;
  MainWindow& w = make_full();
  EXPECT_EQ(texts_of(w.history_limit), (QStringList{"Off", "Last 25", "Last 40", "Last 100", "Last 500"}));
  // "Off" keeps the limit and turns history off; "Last 500" turns it back on with 500.
  w.history_limit->setCurrentIndex(0);
  EXPECT_FALSE(settings.keep_history);
  EXPECT_EQ(settings.history_limit, 40);
  // Found by its value, not its position, because the extra entry for 40 has moved those after it.
  w.history_limit->setCurrentIndex(w.history_limit->findData(500));
  EXPECT_TRUE(settings.keep_history);
  EXPECT_EQ(settings.history_limit, 500);
}

TEST_F(PagesTest, ReaderAndAppearanceShowWhatIsStored) {
  // A position the box has no entry for. It is shown as bottom-center, and the next save stores
  // what is shown.
  settings.overlay_position = "left";
  settings.reader_speed = 2.0;
  settings.reader_skip_unrelated = true;
  MainWindow& w = make_full();
  EXPECT_EQ(w.position->currentText(), "Bottom-center of the screen");
  EXPECT_EQ(w.reader_speed->currentText(), QStringLiteral("2\u00D7"));
  QStringList speeds = texts_of(w.reader_speed);
  EXPECT_EQ(speeds, (QStringList{QStringLiteral("0.75\u00D7"), QStringLiteral("1\u00D7"), QStringLiteral("1.25\u00D7"),
                                 QStringLiteral("1.5\u00D7"), QStringLiteral("1.75\u00D7"), QStringLiteral("2\u00D7")}));
  // Hidden until the filter is reported available, though its stored value is true.
  EXPECT_TRUE(w.reader_skip_row->isHidden());
  EXPECT_TRUE(w.reader_skip_divider->isHidden());
  // Any ordinary control would do here: its change triggers the save that the next two checks look
  // at.
  w.motion->setChecked(!w.motion->isChecked());
  EXPECT_EQ(settings.overlay_position, "bottom-center");
  EXPECT_TRUE(settings.reader_skip_unrelated);  // hidden, and saved unchanged
  w.set_reader_filter_available(true);
  EXPECT_FALSE(w.reader_skip_row->isHidden());

  auto* chooser = qobject_cast<BasicVoiceChooser*>(w.reader_voice_picker);
  ASSERT_NE(chooser, nullptr);
  EXPECT_TRUE(chooser->preview_enabled());
  // While the reader is busy, no voice preview can be started.
  w.set_reader_busy(true);
  EXPECT_FALSE(chooser->preview_enabled());
  w.set_reader_busy(false);
  EXPECT_TRUE(chooser->preview_enabled());
  QSignalSpy preview(&w, &MainWindow::voice_preview_requested);
  QSignalSpy changed(&w, &MainWindow::settings_changed);
  chooser->voices->setCurrentIndex(chooser->voices->findData("Puck"));
  EXPECT_EQ(settings.reader_voice, "Puck");
  EXPECT_EQ(changed.count(), 1);
  // The chooser's signal is sent by hand to check that the window passes it on with the language
  // as second argument.
  emit chooser->preview_requested("Puck", "he-IL");
  ASSERT_EQ(preview.count(), 1);
  EXPECT_EQ(preview[0][1].toString(), "he-IL");
  // A different signal from the voice preview above: this one belongs to the button that previews
  // the popup.
  QSignalSpy popup(&w, &MainWindow::preview_requested);
  w.preview_button->click();
  EXPECT_EQ(popup.count(), 1);
}

TEST_F(PagesTest, PrivacySubtitleFollowsTheWordsSwitch) {
  // Skipped at run time in builds with the assistant, whose subtitle has other sentences.
  if constexpr (vesk::features::ASSISTANT_AVAILABLE) GTEST_SKIP() << "the assistant's sentences: switched_pages_test";
  MainWindow& w = make_full();
  EXPECT_EQ(w.privacy_subtitle->text(), "Dictation audio and your word list go to Vesk's speech service. The reader sends "
                                        "selected text or a cropped image when needed.");
  // With the switch off the word list stays on the computer, so the sentence no longer mentions
  // it.
  w.send_vocabulary->setChecked(false);
  EXPECT_EQ(w.privacy_subtitle->text(), "Dictation audio goes to Vesk's speech service. The reader sends selected text or a "
                                        "cropped image when needed.");
  if constexpr (!vesk::features::APP_HEALTH_AVAILABLE) {
    // In such a build the switch is not created, so the setter called next has to cope with a null
    // pointer.
    EXPECT_EQ(w.app_health_switch, nullptr);
    w.set_app_health(true);  // nothing to set
  }
}

TEST_F(PagesTest, OpenHandsOnlyAnExistingFolderToTheShell) {
  MainWindow& w = make_full();
  EXPECT_EQ(w.data_folder, vesk::records::data_dir());
  w.open_folder_button->click();
  ASSERT_EQ(opened.size(), 1);
  // Compared by canonical path, since the temporary folder may be reached through a link or a
  // short name.
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QFileInfo(data.path()).canonicalFilePath()));
  EXPECT_TRUE(opened[0].isLocalFile());
  // A folder gone since the page was built, or a file in its place, opens nothing.
  w.data_folder = data.file("missing");
  w.open_folder_button->click();
  // Creates an empty file. The unnamed QFile closes it at the end of the statement, so the path
  // exists but is no folder.
  QFile(data.file("plain")).open(QIODevice::WriteOnly);
  w.data_folder = data.file("plain");
  w.open_folder_button->click();
  // Still the one address from the first click: neither the missing path nor the file was handed
  // on.
  EXPECT_EQ(opened.size(), 1);
}

TEST_F(PagesTest, OneSaveCopiesEveryControlAndSurvivesAFailingWrite) {
  MainWindow& w = make_full();
  EXPECT_EQ(w.saves(), 0);  // building set every control and saved nothing
  QSignalSpy changed(&w, &MainWindow::settings_changed);
  // Every control off its default, with signals blocked, then one flip saves them all.
  {
    // Each blocker holds back the signals of one control until the closing brace. Without them the
    // first change below would already save, and the single save at the end would prove nothing. A
    // control added to this block needs its own blocker.
    const QSignalBlocker a(w.check_updates), b(w.words), c(w.format_prose), d(w.live_transcript), e(w.max_length),
        f(w.keep_clipboard), g(w.launch_at_login), h(w.reader_enabled), i(w.reader_speed), j(w.reader_word_alignment),
        k(w.reader_text), l(w.reader_skip), m(w.position), n(w.motion), o(w.history_limit), p(w.learn_words),
        q(w.send_vocabulary), r(w.app_memory), s(w.polish_button_switch), t(w.polish_suggest), u(w.assistant_enabled),
        v(w.assistant_shortcut), x(w.shortcut), y(w.language);
    w.check_updates->setChecked(false);
    w.words->set_mode("exact");
    w.format_prose->setChecked(true);
    w.live_transcript->setChecked(true);
    w.max_length->setCurrentIndex(w.max_length->findData(600));
    w.keep_clipboard->setChecked(true);
    w.launch_at_login->setChecked(true);
    w.reader_enabled->setChecked(false);
    // Position 3 in the list 0.75, 1, 1.25, 1.5 is the speed 1.5 checked below.
    w.reader_speed->setCurrentIndex(3);
    w.reader_word_alignment->setChecked(true);
    w.reader_text->setChecked(false);
    w.reader_skip->setChecked(true);
    w.position->setCurrentIndex(0);
    // A checked box means reduced motion, so this stores reduced_motion as false.
    w.motion->setChecked(false);
    // One box stands for two settings: choosing 25 stores that limit and also keeps history on.
    w.history_limit->setCurrentIndex(w.history_limit->findData(25));
    w.learn_words->setChecked(false);
    w.send_vocabulary->setChecked(false);
    w.app_memory->setChecked(false);
    w.polish_button_switch->setChecked(false);
    w.polish_suggest->setChecked(false);
    w.assistant_enabled->setChecked(true);
    // Chosen by position; the checks on the stored file show that 2 is f10 here and that 1 is f8
    // for the dictation shortcut.
    w.assistant_shortcut->setCurrentIndex(2);
    w.shortcut->setCurrentIndex(1);
    w.language->setCurrentIndex(w.language->findData("he-IL"));
  }
  EXPECT_EQ(changed.count(), 0);
  // The sounds switch was not blocked, so this one flip saves, and its save picks up all the
  // silent changes.
  w.sounds->setChecked(true);
  EXPECT_EQ(changed.count(), 1);
  // Read back from the file, not from the settings in memory, so a field lost in writing or in
  // reading is noticed too.
  const vesk::records::Settings stored = vesk::records::Settings::load();
  EXPECT_FALSE(stored.check_updates);
  EXPECT_EQ(stored.language, "he-IL");
  EXPECT_EQ(stored.shortcut, "f8");
  // The microphone, the reader's voice and the preview language were not touched above. They are
  // checked because a save must not disturb them either.
  EXPECT_EQ(stored.microphone, "");
  EXPECT_EQ(stored.cleanup_mode, "exact");
  EXPECT_TRUE(stored.format_prose);
  EXPECT_TRUE(stored.show_live_transcript);
  EXPECT_EQ(stored.max_seconds, 600);
  EXPECT_TRUE(stored.keep_clipboard);
  EXPECT_TRUE(stored.launch_at_login);
  EXPECT_TRUE(stored.sounds);
  EXPECT_TRUE(stored.assistant_enabled);
  EXPECT_EQ(stored.assistant_shortcut, "f10");
  EXPECT_FALSE(stored.reader_enabled);
  EXPECT_EQ(stored.reader_voice, "Kore");
  EXPECT_EQ(stored.preview_language, "auto");
  EXPECT_EQ(stored.reader_speed, 1.5);
  EXPECT_TRUE(stored.reader_word_alignment);
  EXPECT_FALSE(stored.show_reader_text);
  EXPECT_TRUE(stored.reader_skip_unrelated);
  EXPECT_EQ(stored.overlay_position, "caret");
  EXPECT_FALSE(stored.reduced_motion);
  EXPECT_TRUE(stored.keep_history);
  EXPECT_EQ(stored.history_limit, 25);
  EXPECT_FALSE(stored.learn_words);
  EXPECT_FALSE(stored.send_vocabulary);
  EXPECT_FALSE(stored.app_memory);
  EXPECT_FALSE(stored.polish_button);
  EXPECT_FALSE(stored.polish_suggest);
  // The Polish card and the Privacy subtitle follow the save.
  EXPECT_FALSE(w.polish_suggest->isEnabled());
  EXPECT_EQ(w.privacy_subtitle->text().startsWith("Dictation audio goes"), !vesk::features::ASSISTANT_AVAILABLE);

  // A settings file that cannot be replaced (a folder stands in its place; this runs as any user):
  // the sentence, the controls as they were, the signal all the same.
  QFile::remove(data.file("settings.json"));
  // The file is removed first, as a folder cannot be made under a name in use. The inner folder
  // keeps the outer one from being empty, so a file cannot be moved over it.
  ASSERT_TRUE(QDir().mkpath(data.file("settings.json/held")));
  w.keep_clipboard->setChecked(false);
  EXPECT_EQ(w.message->text(), "Could not save this change.");
  EXPECT_FALSE(w.keep_clipboard->isChecked());
  // The settings in memory take the new value although the file could not be written. The change
  // holds while the program runs.
  EXPECT_FALSE(settings.keep_clipboard);
  // The second signal: listeners hear of the change even when saving it failed.
  EXPECT_EQ(changed.count(), 2);
  QDir(data.file("settings.json")).removeRecursively();
}
