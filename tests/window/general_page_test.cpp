// The General page: its combos select what is stored, every change saves, the update row, and the
// microphone list read from the simulated audio devices.
#include "window_fixture.h"

#include "platform/sim/audio_devices.h"
#include "records/languages.h"
#include "speech/audio.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

using vesk::test::WindowTest;
using vesk::window::MainWindow;

// Each case sets the stored values before make(), because the combos pick their entries while the
// window is built. A bare language code finds its regional entry, and an unknown one falls back to
// "auto".
TEST_F(WindowTest, CombosSelectTheStoredValues) {
  struct Case {
    QString stored;
    QString selected;
  };
  for (const Case& c : {Case{"he", "he-IL"}, Case{"he-IL", "he-IL"}, Case{"xx-YY", "auto"}, Case{"auto", "auto"}}) {
    settings.language = c.stored;
    settings.shortcut = "ctrl_space";
    MainWindow& w = make();
    EXPECT_EQ(w.language->currentData().toString(), c.selected) << c.stored.toStdString();
    EXPECT_EQ(w.shortcut->currentData().toString(), "ctrl_space");
  }
  MainWindow& w = make();
  EXPECT_EQ(w.language->itemText(0), "Follow the keyboard language");
  const auto choices = vesk::records::languages::choices();
  // The extra entry is the keyboard-language one at index 0, so the stored choices start at index
  // 1.
  ASSERT_EQ(w.language->count(), static_cast<int>(choices.size()) + 1);
  EXPECT_EQ(w.language->itemText(1), choices.front().second);
  EXPECT_EQ(w.shortcut->itemText(0), QStringLiteral("Right Ctrl \u00B7 tap to start and finish"));
  EXPECT_EQ(w.shortcut->itemText(2), QStringLiteral("Ctrl + Space \u00B7 start and finish"));
  EXPECT_EQ(w.shortcut->accessibleName(), "Dictation shortcut");
  EXPECT_EQ(w.language->accessibleName(), "Dictation language");
  EXPECT_EQ(w.launch_at_login->accessibleName(), "Launch Vesk at login");
  EXPECT_EQ(w.sounds->accessibleName(), "Dictation sounds");
  EXPECT_EQ(w.launch_at_login->accent(), vesk::surfaces::theme::CYAN);  // General has no accent
}

// A save writes every control on the page, not just the one that changed, so a value that was only
// shown as a fallback becomes the stored one.
TEST_F(WindowTest, EveryChangeSavesTheWholePageButNothingBeforeTheWindowIsBuilt) {
  settings.launch_at_login = true;
  settings.language = "xx";  // unknown: shows the first entry, whose value the next save stores
  MainWindow& w = make();
  EXPECT_TRUE(w.launch_at_login->isChecked());
  // Filling the controls during construction changes their values too, and none of that may count
  // as a save.
  EXPECT_EQ(w.saves(), 0);
  QSignalSpy changed(&w, &MainWindow::settings_changed);

  w.shortcut->setCurrentIndex(1);
  EXPECT_EQ(w.saves(), 1);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(settings.shortcut, "f8");
  // Only the shortcut was touched, yet "xx" is replaced, because the language combo was showing
  // its first entry when the page was saved.
  EXPECT_EQ(settings.language, "auto");
  EXPECT_TRUE(settings.launch_at_login);

  w.sounds->setChecked(true);
  w.language->setCurrentIndex(w.language->findData("he-IL"));
  // One save for the shortcut, one for the switch and one for the language.
  EXPECT_EQ(w.saves(), 3);
  EXPECT_TRUE(settings.sounds);
  EXPECT_EQ(settings.language, "he-IL");
  // Loads a fresh copy, which shows that the values reached the store and not only the settings
  // object the window shares with the test.
  const auto stored = vesk::records::Settings::load();
  EXPECT_EQ(stored.shortcut, "f8");
  EXPECT_EQ(stored.language, "he-IL");
  EXPECT_TRUE(stored.sounds);
}

TEST_F(WindowTest, UpdateRowAndItsButton) {
  MainWindow& w = make();
  EXPECT_TRUE(w.update_row->isHidden());
  EXPECT_EQ(w.update_button->text(), "Update");
  QSignalSpy update(&w, &MainWindow::update_requested);
  QSignalSpy tour(&w, &MainWindow::tour_requested);

  // An empty detail hides its label instead of leaving a blank line. The button's accessible name
  // is worded apart from its text, so both need checking.
  w.show_update("Downloading update", "", "Cancel download");
  EXPECT_FALSE(w.update_row->isHidden());
  EXPECT_TRUE(w.update_detail->isHidden());
  EXPECT_EQ(w.update_button->accessibleName(), "Cancel update download");
  w.show_update(vesk::window::product_copy::update_available(false));
  EXPECT_FALSE(w.update_detail->isHidden());
  EXPECT_EQ(w.update_button->text(), "Open website");
  EXPECT_EQ(w.update_button->accessibleName(), "Open Vesk website");
  // Plain text format makes the tags appear as typed instead of being rendered as italics.
  w.show_update(QStringLiteral("<i>A newer version</i>"), "Detail", "Download update");
  EXPECT_EQ(w.update_title->textFormat(), Qt::PlainText);
  EXPECT_EQ(w.update_detail->textFormat(), Qt::PlainText);
  EXPECT_EQ(w.update_button->accessibleName(), "Download update");
  // Without a button text the row returns to "Update" and does not keep the label of the previous
  // call.
  w.show_update("Title");
  EXPECT_EQ(w.update_button->text(), "Update");

  QTest::mouseClick(w.update_button, Qt::LeftButton);
  QTest::mouseClick(w.tour_button, Qt::LeftButton);
  EXPECT_EQ(update.count(), 1);
  EXPECT_EQ(tour.count(), 1);
  EXPECT_EQ(w.saves(), 0);  // buttons never save
}

TEST_F(WindowTest, MicrophonesFromTheSimulatedDevices) {
  auto devices = vesk::sim::install_audio_devices();
  devices->connect(vesk::sim::ScriptedDevice{.name = "Built-in Microphone"});
  devices->connect(vesk::sim::ScriptedDevice{.name = "Desk Mic"});
  settings.microphone = "USB Headset";
  // The fixture's window has to go first, as the new one is built with other services and takes
  // its place.
  window.reset();
  vesk::window::WindowServices s;  // the speech module's own listing
  s.animations_enabled = [] { return true; };
  window = std::make_unique<MainWindow>(settings, history, nullptr, nullptr, nullptr, nullptr, s);
  MainWindow& w = *window;
  // Four entries: the default, the two connected devices and the stored one that is missing.
  ASSERT_EQ(w.microphone->count(), 4);
  EXPECT_EQ(w.microphone->itemText(1), "Built-in Microphone");
  EXPECT_EQ(w.microphone->itemText(2), "Desk Mic");
  EXPECT_EQ(w.microphone->itemText(3), QStringLiteral("Not connected \u00B7 USB Headset"));
  // The missing microphone stays selected, so the user's choice is not lost while the headset is
  // unplugged.
  EXPECT_EQ(w.microphone->currentIndex(), 3);
  // Counts real devices only, so neither the default entry nor the missing one is included.
  EXPECT_EQ(w.microphones_connected, 2);
  EXPECT_EQ(w.saves(), 0);

  devices->fail_initialize(-9999);
  vesk::speech::devices_changed();
  w.refresh_microphones();
  EXPECT_EQ(w.microphone->itemText(0), "Default Windows microphone");
  EXPECT_EQ(w.microphones_connected, 0);
  // A failed listing must not save, or the shortened list would overwrite the stored microphone.
  EXPECT_EQ(w.saves(), 0);
  // The window is destroyed while the simulated devices are still installed, so it never outlives
  // them.
  window.reset();
  vesk::os::install<vesk::os::AudioDevices>(nullptr);
}
