// The pages under the build switches, both ways: with the assistant the Assistant page is reachable
// and its browser setup opens one non-modal dialog; contacts show their count; the app-health switch
// reports without saving and is set silently. Without them none of this exists.
#include "pages_fixture.h"

#include "core/features.h"
#include "surfaces/glass_widgets.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

using vesk::test::PagesTest;
using namespace vesk::window;
namespace features = vesk::features;

namespace {

// Plays the setup dialog with a field that already holds an id. That preset text lets a test tell
// whether the window wrote the stored id over it or left it alone.
class FakeSetup final : public BrowserSetupDialog {
 public:
  explicit FakeSetup(QWidget* parent) : BrowserSetupDialog(parent) {
    field = new QLineEdit(this);
    field->setMaxLength(32);
    field->setText("found-by-itself");
  }
  QLineEdit* extension_id() const override { return field; }
  // Keeps the window's check so that a test can call it at a chosen moment.
  void set_connection_check(std::function<bool()> check) override { connection_check = std::move(check); }
  QLineEdit* field;
  std::function<bool()> connection_check;
};

// Records what the window asks of the browser link: the ids passed on and the number of starts.
// Tests flip `connected` to change what the connection check reports.
class FakeLink final : public BrowserLink {
 public:
  void paired(const QString& id) override { pairs << id; }
  bool current() const override { return connected; }
  void start() override { ++starts; }
  QStringList pairs;
  bool connected = false;
  int starts = 0;
};

}  // namespace

class SwitchedPagesTest : public PagesTest {
 protected:
  // Builds the window with a word list and the fake dialog. The old window goes first because it
  // holds a plain pointer to the vocabulary that the next line replaces.
  MainWindow& make_switched() {
    window.reset();
    vocabulary = std::make_unique<vesk::text::vocabulary::Vocabulary>(data.file("vocabulary.json"), clock);
    auto s = page_services();
    // The window gets a factory, not a dialog, so `dialogs_made` shows when one is really created.
    // The dialog belongs to the parent it is given.
    s.pages.browser_setup = [this](QWidget* parent) {
      ++dialogs_made;
      return new FakeSetup(parent);
    };
    window = std::make_unique<MainWindow>(settings, history, nullptr, nullptr, vocabulary.get(), nullptr, s);
    return *window;
  }
  int dialogs_made = 0;
};

TEST_F(SwitchedPagesTest, AssistantPageAndItsBrowserSetup) {
  settings.browser_extension_id = "abcdefghijklmnopabcdefghijklmnop";
  MainWindow& w = make_switched();
  const int assistant = static_cast<int>(PAGES.indexOf("Assistant"));
  EXPECT_EQ(w.assistant_status->text(), "Voice assistant is off.");
  EXPECT_EQ(w.assistant_shortcut->currentText(), "None");
  FakeLink link;
  w.app_browser = &link;
  // Clicked in both kinds of build: with the assistant it opens the setup, without it the click
  // must do nothing at all.
  w.browser_setup_button->click();
  // This is not a template, so `if constexpr` still compiles both branches. Every member used here
  // must exist whichever way the switch is set.
  if constexpr (!features::ASSISTANT_AVAILABLE) {
    EXPECT_TRUE(w.nav[assistant]->isHidden());
    EXPECT_EQ(dialogs_made, 0);
    EXPECT_EQ(link.starts, 0);
    EXPECT_TRUE(w.browser_setup_dialog.isNull());
    return;
  }
  EXPECT_FALSE(w.nav[assistant]->isHidden());
  EXPECT_EQ(w.pages->currentIndex(), assistant);
  ASSERT_FALSE(w.browser_setup_dialog.isNull());
  // The cast holds because the factory in `make_switched` makes nothing but `FakeSetup`.
  auto* dialog = static_cast<FakeSetup*>(w.browser_setup_dialog.data());
  EXPECT_FALSE(dialog->isModal());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->parentWidget(), &w);
  EXPECT_EQ(dialog->field->text(), "abcdefghijklmnopabcdefghijklmnop");  // the stored id, on the first opening
  EXPECT_EQ(link.starts, 1);
  ASSERT_TRUE(dialog->connection_check);
  EXPECT_FALSE(dialog->connection_check());
  link.connected = true;
  // The check asks the link again on each call, so the same function turns from false to true once
  // the link is connected.
  EXPECT_TRUE(dialog->connection_check());
  // A finished pairing travels from the dialog's signal through the window to `paired()` on the
  // link, with the id unchanged.
  emit dialog->pairing_completed("ponmlkjihgfedcbaponmlkjihgfedcba");
  EXPECT_EQ(link.pairs, QStringList{"ponmlkjihgfedcbaponmlkjihgfedcba"});

  dialog->field->setText("typed meanwhile");
  dialog->hide();
  // Opening again reuses the hidden dialog and does not write the stored id a second time, which
  // would wipe out what the user had typed. The link is started on every opening, hence 2.
  w.show_browser_setup();
  EXPECT_EQ(dialogs_made, 1);  // the same dialog again
  EXPECT_EQ(w.browser_setup_dialog.data(), dialog);
  EXPECT_EQ(dialog->field->text(), "typed meanwhile");
  EXPECT_EQ(link.starts, 2);
  EXPECT_TRUE(dialog->isVisible());
  // `link` is local to this test while the window lives on in the fixture, so the window must let
  // go of it first.
  w.app_browser = nullptr;
}

// With no id stored there is nothing to fill in, and an empty value must not replace the one the
// dialog found.
TEST_F(SwitchedPagesTest, StoredIdLeavesTheDialogsOwnWhenThereIsNone) {
  if constexpr (!features::ASSISTANT_AVAILABLE) GTEST_SKIP() << "no assistant in this build";
  MainWindow& w = make_switched();
  FakeLink link;
  w.app_browser = &link;
  w.show_browser_setup();
  EXPECT_EQ(static_cast<FakeSetup*>(w.browser_setup_dialog.data())->field->text(), "found-by-itself");
  w.app_browser = nullptr;
}

TEST_F(SwitchedPagesTest, ContactsCountAndTheirButtons) {
  MainWindow& w = make_switched();
  if constexpr (!features::CONTACTS_AVAILABLE) {
    EXPECT_EQ(w.contacts_count, nullptr);
    return;
  }
  ASSERT_NE(w.contacts_count, nullptr);
  EXPECT_EQ(w.contacts_count->text(), "0 contacts imported.");
  vocabulary->add("Ada Lovelace", "contact");
  // The contact goes straight into the vocabulary, so the label catches up only on this refresh.
  // The counts 0, 1 and 2 cover the singular as well as the plural.
  w.refresh_vocabulary();
  EXPECT_EQ(w.contacts_count->text(), "1 contact imported.");
  vocabulary->add("Grace Hopper", "contact");
  w.refresh_vocabulary();
  EXPECT_EQ(w.contacts_count->text(), "2 contacts imported.");
  QSignalSpy import(&w, &MainWindow::contacts_import_requested);
  QSignalSpy remove(&w, &MainWindow::contacts_remove_requested);
  // Looks the two buttons up on the Words page by accessible name, so renaming either one makes
  // its signal count below 0.
  for (QPushButton* b : w.pages->widget(static_cast<int>(PAGES.indexOf("Words")))->findChildren<QPushButton*>()) {
    if (b->accessibleName() == "Import Google contacts" || b->accessibleName() == "Remove contacts") b->click();
  }
  // An assert, because the next line reads the first recorded signal and needs it to exist.
  ASSERT_EQ(import.count(), 1);
  EXPECT_EQ(import[0][0].toString(), "google");
  EXPECT_EQ(remove.count(), 1);
}

TEST_F(SwitchedPagesTest, AppHealthReportsWithoutSavingAndIsSetSilently) {
  settings.share_app_health = true;
  MainWindow& w = make_switched();
  if constexpr (!features::APP_HEALTH_AVAILABLE) {
    EXPECT_EQ(w.app_health_switch, nullptr);
    // There is no switch in this build, so the setter must cope with a null one.
    w.set_app_health(false);
    return;
  }
  ASSERT_NE(w.app_health_switch, nullptr);
  EXPECT_TRUE(w.app_health_switch->isChecked());
  QSignalSpy health(&w, &MainWindow::app_health_changed);
  QSignalSpy changed(&w, &MainWindow::settings_changed);
  // Setting the switch from code turns it off without a signal. The click then turns it on again,
  // which gives exactly one report, with true, and still neither a settings change nor a save.
  w.set_app_health(false);
  EXPECT_FALSE(w.app_health_switch->isChecked());
  EXPECT_EQ(health.count(), 0);
  w.app_health_switch->click();
  ASSERT_EQ(health.count(), 1);
  EXPECT_TRUE(health[0][0].toBool());
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(w.saves(), 0);
}

TEST_F(SwitchedPagesTest, PrivacyPageSaysWhatTheAssistantSends) {
  MainWindow& w = make_switched();
  bool diagnostics = false;
  for (QLabel* l : w.pages->widget(static_cast<int>(PAGES.indexOf("Privacy & usage")))->findChildren<QLabel*>()) {
    diagnostics = diagnostics || l->text().startsWith("Assistant diagnostics:");
  }
  // Compared with the build switch itself, so the paragraph must be present with the assistant and
  // absent without it.
  EXPECT_EQ(diagnostics, features::ASSISTANT_AVAILABLE);
  if constexpr (features::ASSISTANT_AVAILABLE) {
    EXPECT_EQ(w.privacy_subtitle->text(), "Audio and your word list go to Vesk's speech service. Assistant requests and "
                                          "relevant screen context go to its AI services.");
    // The subtitle follows the switch at once: with the word list no longer sent, it must stop
    // saying that it is.
    w.send_vocabulary->setChecked(false);
    EXPECT_EQ(w.privacy_subtitle->text(), "Audio goes to Vesk's speech service. Assistant requests and relevant screen "
                                          "context go to its AI services.");
    EXPECT_TRUE(render_page("Privacy & usage", 1080, "switched_privacy_1080", 1100));
    EXPECT_TRUE(render_page("Assistant", 1080, "switched_assistant_1080", 900));
    EXPECT_TRUE(render_page("Words", 1080, "switched_words_1080", 900));
  }
}
