// The browser setup dialog as the owner sees it (rendered to artefacts/assistant), the helper id
// derived from a manifest, pairing through the stand-in registration program (success, failure, a
// hang), and the app's browser binding over a real bridge: the status lines, no restart of an open
// connection, and sign-out removing the locator record.
#include "assistant/ui/browser_setup.h"

#include "assistant/browser_bridge.h"
#include "platform/os/process_table.h"
#include "platform/sim/data_protection.h"
#include "platform/sim/hidden_process.h"
#include "platform/sim/named_mutex.h"
#include "platform/sim/named_pipe.h"
#include "platform/sim/process_table.h"
#include "records/storage.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace vesk::assistant {
namespace {

// Takes the first 32 hex digits of the SHA-256, which is half of it, and shifts each into the
// letters a to p: 0 becomes a, 3 becomes d, f becomes p.
QString id_of_key(const QByteArray& public_key) {
  // The browser's own rule, written out independently: hex digit d becomes the letter a + d.
  const QByteArray hex = QCryptographicHash::hash(public_key, QCryptographicHash::Sha256).toHex().left(32);
  QString id;
  const QString digits = QStringLiteral("0123456789abcdef");
  for (const char c : hex) id.append(QChar(char16_t(u'a' + digits.indexOf(QChar(c)))));
  return id;
}

// Creates the folders on the way and replaces an earlier file. A failed ASSERT returns from this
// helper alone; the calling test carries on.
void write(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

void manifest(const QString& root, const QByteArray& json) { write(root + "/browser-extension/manifest.json", json); }

// Turns the event loop while it waits and returns silently when the time is up, so the caller has
// to check the outcome itself.
void wait_until(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QTest::qWait(10);
}

// The layout's posted requests run, as they do between two events of the running program.
void settle() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// A fresh folder for each test under the build tree.
class Scratch {
 public:
  // QTemporaryDir does not create the folders above it, so the left side of the comma makes them
  // before the right side supplies the pattern. Qt replaces the six X's with characters that make
  // the name unique, and the folder is removed with the object.
  Scratch() : dir_((QDir().mkpath(QStringLiteral(VESK_TEST_SCRATCH)), QStringLiteral(VESK_TEST_SCRATCH "/setup-XXXXXX"))) {}
  QString path() const { return dir_.path(); }
  QString file(const QString& name) const { return dir_.filePath(name); }

 private:
  QTemporaryDir dir_;
};

const QByteArray PUBLIC_KEY = QByteArray::fromHex("30819f300d06092a864886f70d010101050003818d0030818902818100c1");
// Holds each of the sixteen allowed letters twice. It is written out rather than derived from
// PUBLIC_KEY, so it stands for an id the owner typed in.
const QString GOOD_ID = QStringLiteral("abcdefghijklmnopabcdefghijklmnop");

TEST(BrowserStatus, EveryStateHasItsLineAndAnyOtherShowsItsName) {
  const std::vector<std::pair<const char*, const char*>> table = {
      {"waiting", "Open a website and click the Vesk extension. Keep the browser in front while it connects."},
      {"verifying", "Checking the connected browser window..."},
      {"connected", "Connected. Vesk verified the browser window."},
      {"disconnected", "Browser disconnected. Reopen browser setup to reconnect."},
      {"verification_failed",
       "Could not verify the tab. Reopen setup, then click the extension with your browser in front."},
      {"unavailable", "Browser connection is unavailable. Another Vesk connection may already be running."},
      {"signed_out", "Sign in to Vesk before connecting your browser."},
      {"unpaired", "Install and pair the helper to connect a tab."},
      {"off", "Browser connection is off."},
      {"something_else", "something_else"},
  };
  // The last row is a state with no line of its own, which comes back as its own name rather than
  // as an empty status.
  for (const auto& [state, line] : table) EXPECT_EQ(browser_status_line(state), QString::fromUtf8(line)) << state;
}

TEST(BundledExtensionId, TheManifestKeyGivesTheBrowsersIdAndAnythingElseGivesNone) {
  Scratch dir;
  manifest(dir.path(), "{\"name\": \"Vesk\", \"key\": \"" + PUBLIC_KEY.toBase64() + "\"}");
  const QString id = bundled_extension_id(dir.path());
  // The expected id comes from the test's own version of the rule, so an error in the program's
  // rule cannot confirm itself.
  EXPECT_EQ(id, id_of_key(PUBLIC_KEY));
  EXPECT_TRUE(valid_extension_id(id));

  // Base64 comes in groups of four characters, so "QUI" needs exactly one "=" and "QUJD" none.
  // QByteArray::fromBase64 skips bad characters by default, so it would decode several of these;
  // the key has to be checked strictly to give no id.
  const std::vector<std::pair<const char*, QByteArray>> bad = {
      {"missing fill", "{\"key\": \"QUI\"}"},
      {"fill too long", "{\"key\": \"QUI==\"}"},
      {"fill where none belongs", "{\"key\": \"QUJD=\"}"},
      {"fill in the middle", "{\"key\": \"QU==QUJD\"}"},
      {"outside the alphabet", "{\"key\": \"QU-D\"}"},
      {"white space", "{\"key\": \"QUJD QUJD\"}"},
      {"url-safe alphabet", "{\"key\": \"QU_D\"}"},
      {"empty", "{\"key\": \"\"}"},
      {"not text", "{\"key\": 12}"},
      {"no key", "{\"name\": \"Vesk\"}"},
      {"not an object", "[\"QUJD\"]"},
      {"not JSON", "{\"key\": "},
      {"too long", "{\"key\": \"" + QByteArray(8196, 'A') + "\"}"},
  };
  for (const auto& [what, json] : bad) {
    // Each round overwrites the same manifest, so an id remembered from the valid key above would
    // show up here.
    manifest(dir.path(), json);
    EXPECT_EQ(bundled_extension_id(dir.path()), QString()) << what;
  }
  // 8,192 characters is still a key.
  manifest(dir.path(), "{\"key\": \"" + QByteArray(8192, 'A') + "\"}");
  // Both lengths are multiples of four, 8,192 and 8,196, so the longer key in the table is refused
  // for its length alone and the limit lies between the two.
  EXPECT_TRUE(valid_extension_id(bundled_extension_id(dir.path())));
  QFile::remove(dir.path() + "/browser-extension/manifest.json");
  EXPECT_EQ(bundled_extension_id(dir.path()), QString());
}

TEST(BrowserExtensionIds, OnlyThirtyTwoLettersFromAToP) {
  EXPECT_TRUE(valid_extension_id(GOOD_ID));
  EXPECT_FALSE(valid_extension_id(GOOD_ID.toUpper()));
  EXPECT_FALSE(valid_extension_id(GOOD_ID.left(31)));
  EXPECT_FALSE(valid_extension_id(GOOD_ID + "a"));
  // Still 32 letters long, so the "q", the first letter past the allowed range, is the one thing
  // wrong.
  EXPECT_FALSE(valid_extension_id(GOOD_ID.left(31) + "q"));
}

// Gives each test its own install folder, a simulated process runner, and callbacks that record
// what the dialog would have sent to the clipboard and the shell.
struct SetupDialog : ::testing::Test {
  Scratch dir;
  // Built from `dir`, so it has to stay declared after it: members are initialised in the order
  // they are declared.
  QString root = dir.file("install");
  std::shared_ptr<sim::HiddenProcessesSim> runner = sim::install_hidden_processes();
  std::vector<QString> copied;
  std::vector<QUrl> opened;
  // What the open_folder callback returns; false plays a shell that could not open the folder.
  bool shell_answer = true;

  // The folder starts out empty. Tests that need the helper call install_helper(), and the others
  // see an installation without it.
  void SetUp() override { QDir().mkpath(root); }
  // The runner is installed for the whole process, so it is taken out again before the next test.
  void TearDown() override { os::install<os::HiddenProcesses>(nullptr); }

  // The callbacks capture the fixture, so the dialog must not outlive the test. The time limit is
  // a parameter so that the hanging case need not wait for the normal one.
  std::unique_ptr<BrowserSetupDialog> dialog(double pairing_seconds = PAIRING_SECONDS) {
    BrowserSetupDialog::Options options;
    options.root = root;
    options.copy_text = [this](const QString& text) { copied.push_back(text); };
    options.open_folder = [this](const QUrl& url) {
      opened.push_back(url);
      return shell_answer;
    };
    options.pairing_seconds = pairing_seconds;
    return std::make_unique<BrowserSetupDialog>(nullptr, std::move(options));
  }
  void install_helper() {
    manifest(root, "{\"key\": \"" + PUBLIC_KEY.toBase64() + "\"}");
    write(root + "/browser-extension/register.ps1", "# registration");
    write(root + "/assets/assistant/vesk-browser-host.exe", "host");
  }
  // The registration stand-in: records its arguments, waits, exits with the code.
  QString script(int code, int delay_ms) {
    const QString record = dir.file("argv.txt");
    // Deletes the previous record, so a file found later can only come from a run started after
    // this call.
    QFile::remove(record);
    runner->set_powershell_stand_in(QStringLiteral(VESK_FAKE_REGISTER),
                                    {"--exit", QString::number(code), "--delay-ms", QString::number(delay_ms),
                                     "--record", record});
    return record;
  }
};

TEST_F(SetupDialog, TheWidgetsStandInTheirOrderWithTheirTextsAndNames) {
  install_helper();
  auto d = dialog();
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Vesk — Browser connection"));
  EXPECT_EQ(d->size(), QSize(610, 610));
  EXPECT_FALSE(d->isModal());
  QLayout* layout = d->content->layout();
  EXPECT_EQ(layout->contentsMargins(), QMargins(28, 24, 28, 24));
  EXPECT_EQ(layout->spacing(), 12);

  // Applies the style sheet now. Before that the fonts, and so the 19-pixel test for headings,
  // would not have their final values.
  d->ensurePolished();
  std::vector<std::string> order;
  const auto add = [&](const QString& row) { order.push_back(row.toStdString()); };
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* w = layout->itemAt(i)->widget();
    // Spacers and nested layouts have no widget, so they are passed over and do not appear in the
    // order.
    if (w == nullptr) continue;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      label->ensurePolished();
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      EXPECT_TRUE(label->wordWrap());
      // Headings are plain labels too; the font size is what tells them apart in the list.
      const bool is_heading = label->font().pixelSize() == 19;
      if (is_heading) {
        EXPECT_EQ(label->font().weight(), QFont::DemiBold);
      }
      add((is_heading ? "heading: " : "label: ") + label->text());
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      add("combo: " + combo->itemText(0) + " / " + combo->itemText(1) + " (" + combo->accessibleName() + ")");
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      add("field: " + edit->placeholderText() + " (" + edit->accessibleName() + ")");
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      add((button->isCheckable() ? "toggle: " : "button: ") + button->text());
    }
  }
  const std::vector<std::string> expected = {
      "heading: Browser connection",
      "label: The helper lets Vesk read pages, use buttons and fields, and verify results. You choose the tab to "
      "connect. Install the helper once, then enable the connection.",
      "combo: Google Chrome / Microsoft Edge (Browser to connect)",
      "heading: 1. Install the helper",
      "label: Open your browser’s extensions page, enable Developer mode, select Load unpacked, and choose the Vesk "
      "helper folder.",
      "button: Copy browser setup address",
      "button: Open Vesk helper folder",
      "heading: 2. Enable the connection",
      "label: Vesk will pair the installed helper automatically. Then open a website and click the Vesk extension to "
      "connect that tab.",
      "field: Extension ID (Vesk browser extension ID)",
      "toggle: Advanced settings",
      "button: Enable browser connection",
      "label: To use more than one website, enable navigation between websites in the extension’s Options.",
      "label: Not connected. Installing or pairing alone does not connect a tab.",
      "button: Check connection",
      "button: Close",
  };
  EXPECT_EQ(order, expected);
  EXPECT_EQ(d->status->accessibleName(), QStringLiteral("Browser connection status"));
  EXPECT_EQ(d->extension_id()->maxLength(), 32);
  // The derived id fills the field, which stays hidden until "Advanced settings" is on.
  EXPECT_EQ(d->extension_id()->text(), id_of_key(PUBLIC_KEY));
  // The manifest gave a valid id, so there is nothing to type in and the advanced part starts
  // closed.
  EXPECT_FALSE(d->advanced->isChecked());
  // Shown before the check, because a widget in an unshown window reports itself as not visible
  // whatever its own setting.
  d->show();
  EXPECT_FALSE(d->extension_id()->isVisible());
  d->advanced->click();
  EXPECT_TRUE(d->extension_id()->isVisible());

  // Opening the advanced part has changed the layout, so the picture waits until the new layout is
  // applied.
  settle();
  QDir().mkpath(VESK_ARTEFACTS_DIR);
  const QString png = QStringLiteral(VESK_ARTEFACTS_DIR "/browser_setup_dialog.png");
  EXPECT_TRUE(d->grab().toImage().save(png));
  // The end of the page, where the status line and the last buttons are.
  auto* scroll = d->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // The maximum depends on the height of the laid-out page, so this comes after the first
  // settle(); the second lets the scroll take effect before the picture.
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  settle();
  EXPECT_TRUE(d->grab().toImage().save(QStringLiteral(VESK_ARTEFACTS_DIR "/browser_setup_dialog_end.png")));
}

TEST_F(SetupDialog, AManifestWithoutAValidKeyOpensWithAnEmptyFieldAndAdvancedSettingsOn) {
  manifest(root, "{\"key\": \"QUI\"}");
  auto d = dialog();
  d->show();
  // "QUI" lacks its fill character, so no id can be derived. The field is then the one way to
  // supply it, which is why it is open from the start.
  EXPECT_EQ(d->extension_id()->text(), QString());
  EXPECT_TRUE(d->advanced->isChecked());
  EXPECT_TRUE(d->extension_id()->isVisible());
}

TEST_F(SetupDialog, TheAddressTheFolderAndTheCheck) {
  auto d = dialog();
  // Index 1 is Microsoft Edge, so the copied address has to be Edge's own and not Chrome's.
  d->browser->setCurrentIndex(1);
  d->copy_button->click();
  EXPECT_EQ(copied, std::vector<QString>{"edge://extensions"});
  EXPECT_EQ(d->status->text(), QStringLiteral("Address copied. Paste it into your browser’s address bar."));

  d->folder_button->click();
  EXPECT_EQ(d->status->text(), QStringLiteral("The browser helper is missing from this installation."));
  // The folder is checked before the shell is asked, so a missing helper never reaches the
  // open_folder callback.
  EXPECT_TRUE(opened.empty());
  // Installed after the dialog was made, and the same dialog finds it: the folder is looked up at
  // the click and not remembered from the start.
  install_helper();
  shell_answer = false;
  d->folder_button->click();
  EXPECT_EQ(d->status->text(), QStringLiteral("The helper folder could not be opened."));
  // The shell was asked this time, with the right folder, and the message comes from its refusal.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(root + "/browser-extension"));

  // No connection check has been set yet, so the button has nothing to ask and says so.
  d->check_button->click();
  EXPECT_EQ(d->status->text(), QStringLiteral("No active Vesk browser session. Connection checks become available when "
                                              "an assistant browser session is running."));
  // A check that throws reads the same as one that returns false, and the exception must not
  // escape from the click.
  const std::vector<std::pair<std::function<bool()>, const char*>> checks = {
      {[] { return true; }, "Connected — Vesk verified the active browser window."},
      {[] { return false; }, "Not connected. Open a website, click the Vesk toolbar button, then check again."},
      {[]() -> bool { throw std::runtime_error("x"); }, "Not connected. Open a website, click the Vesk toolbar button, "
                                                         "then check again."},
  };
  for (const auto& [check, line] : checks) {
    d->set_connection_check(check);
    d->check_button->click();
    EXPECT_EQ(d->status->text(), QString::fromUtf8(line));
  }
}

TEST_F(SetupDialog, AnUpperCaseIdOrAMissingInstallerStartsNothing) {
  const QString record = script(0, 0);
  auto d = dialog();
  // The upper-case id is refused with a message, not quietly turned into lower case.
  d->extension_id()->setText(GOOD_ID.toUpper());
  d->pair_button->click();
  EXPECT_EQ(d->status->text(), QStringLiteral("Paste the 32-letter ID from the Vesk extension card."));
  // The id is valid now, so the pairing gets as far as looking for the installer, which this empty
  // installation lacks.
  d->extension_id()->setText(GOOD_ID);
  d->pair_button->click();
  EXPECT_EQ(d->status->text(), QStringLiteral("The browser helper installer is unavailable in this build."));
  // A refusal before the run starts must leave the button usable for another try.
  EXPECT_TRUE(d->pair_button->isEnabled());
  // A registration run, had one started, would have written its record by the time it ended.
  d->join_pairing();
  EXPECT_FALSE(QFile::exists(record));
}

TEST_F(SetupDialog, PairingRunsThePowerShellScriptWithTheExactArgumentsAndReportsItsExitCode) {
  install_helper();
  struct Row {
    int code;
    int delay_ms;
    const char* status;
  };
  const std::vector<Row> rows = {
      {0, 0, "Paired. Open a website and click the Vesk extension, then check the connection."},
      {1, 0, "Pairing failed. Check the extension ID and try again."},
  };
  for (const Row& row : rows) {
    // Each row gets a fresh record and a fresh dialog, so nothing from the successful run can pass
    // for the failing one.
    const QString record = script(row.code, row.delay_ms);
    auto d = dialog();
    QSignalSpy completed(d.get(), &BrowserSetupDialog::pairing_completed);
    d->extension_id()->setText(GOOD_ID);
    d->pair_button->click();
    // The click returns while the registration is still under way. The button and the field stay
    // disabled until it ends, so neither a second run nor a changed id can get in between.
    EXPECT_EQ(d->status->text(), QStringLiteral("Pairing the helper with Vesk…"));
    EXPECT_FALSE(d->pair_button->isEnabled());
    EXPECT_FALSE(d->extension_id()->isEnabled());
    // The button coming back is the sign that the run is over; its result arrives through the
    // event loop, which this wait turns.
    wait_until([&] { return d->pair_button->isEnabled(); });
    EXPECT_EQ(d->status->text(), QString::fromUtf8(row.status));
    EXPECT_TRUE(d->extension_id()->isEnabled());
    // Asserted because the next check reads the first entry. Exit code 0 is the one that announces
    // a pairing.
    ASSERT_EQ(completed.count(), row.code == 0 ? 1 : 0);
    if (row.code == 0) {
      EXPECT_EQ(completed.at(0).at(0).toString(), GOOD_ID);
    }
    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList argv = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // PowerShell passes whatever follows the script's path after -File to the script itself, so
    // -ExtensionId and -HostExe have to come after it. Both paths are in native form.
    EXPECT_EQ(argv, (QStringList{"-NoProfile", "-File", QDir::toNativeSeparators(root + "/browser-extension/register.ps1"),
                                 "-ExtensionId", GOOD_ID, "-HostExe",
                                 QDir::toNativeSeparators(root + "/assets/assistant/vesk-browser-host.exe")}));
  }
}

TEST_F(SetupDialog, ARegistrationThatHangsIsEndedAtItsTimeAndFails) {
  install_helper();
  script(0, 60000);
  auto d = dialog(/*pairing_seconds=*/0.4);
  QSignalSpy completed(d.get(), &BrowserSetupDialog::pairing_completed);
  d->extension_id()->setText(GOOD_ID);
  QElapsedTimer timer;
  timer.start();
  d->pair_button->click();
  wait_until([&] { return d->pair_button->isEnabled(); }, 10000);
  EXPECT_LT(timer.elapsed(), 5000);
  EXPECT_EQ(d->status->text(), QStringLiteral("Pairing failed. Check the extension ID and try again."));
  EXPECT_EQ(completed.count(), 0);
}

TEST_F(SetupDialog, WithoutAStandInForPowerShellPairingFails) {
  install_helper();
  runner->set_powershell_stand_in(QString());
  auto d = dialog();
  d->extension_id()->setText(GOOD_ID);
  d->pair_button->click();
  // With nothing to run, pairing must still come to an end and give the button back.
  wait_until([&] { return d->pair_button->isEnabled(); });
  EXPECT_EQ(d->status->text(), QStringLiteral("Pairing failed. Check the extension ID and try again."));
}

// ---------------------------------------------------------------- the app's binding, real bridges

struct Binding : ::testing::Test {
  Scratch dir;
  // Saved when the fixture is built, before SetUp changes the variable, so that TearDown can put
  // it back.
  QByteArray previous_local = qgetenv("LOCALAPPDATA");
  records::Settings settings;
  bool signed_in = true;
  int saves = 0;
  // Becomes null by itself when the dialog is destroyed. The tests declare the dialog after the
  // AppBrowser, so it goes first, and the browser then finds no dialog instead of a dangling one.
  QPointer<window::BrowserSetupDialog> shown;

  void SetUp() override {
    // Points the local data folder into the scratch folder, so files written under it do not land
    // in the real profile.
    qputenv("LOCALAPPDATA", dir.file("local").toUtf8());
    sim::install_data_protection(dir.file("keys"));
    os::install<os::NamedMutexes>(std::make_shared<sim::NamedMutexSim>(dir.file("mutexes")));
    sim::install_named_pipes(dir.file("pipes"));
    sim::install_process_table();
  }
  void TearDown() override {
    // Runs after the test body's own objects are gone, so the bridges still had the simulated
    // pipes and mutexes while they closed.
    os::install<os::NamedPipes>(nullptr);
    os::install<os::NamedMutexes>(nullptr);
    os::install<os::DataProtection>(nullptr);
    os::install<os::ProcessTable>(nullptr);
    // An empty saved value is taken to mean the variable was not set, so it is removed rather than
    // set to nothing.
    if (previous_local.isEmpty()) qunsetenv("LOCALAPPDATA");
    else qputenv("LOCALAPPDATA", previous_local);
  }
  // The functions read the fixture at each call, so a test can change signed_in or the settings
  // and the browser sees it at its next step. The settings are passed by reference so that a
  // paired id lands in them.
  BrowserHost host() {
    return BrowserHost{[this] { return signed_in; }, [this]() -> records::Settings& { return settings; },
                       [this] { ++saves; }, [this]() -> window::BrowserSetupDialog* { return shown.data(); }};
  }
};

TEST_F(Binding, StartShowsWhyNothingStartsAndNeverRestartsAnOpenConnection) {
  AppBrowser browser(host());
  BrowserSetupDialog dialog(nullptr, BrowserSetupDialog::Options{dir.file("none")});
  shown = &dialog;

  // No id is saved at this point either, yet the line is about signing in: that is checked before
  // pairing.
  signed_in = false;
  browser.start();
  EXPECT_EQ(dialog.status->text(), browser_status_line("signed_out"));
  EXPECT_EQ(browser.connection()->state(), QStringLiteral("off"));

  signed_in = true;
  browser.start();
  EXPECT_EQ(dialog.status->text(), browser_status_line("unpaired"));
  EXPECT_EQ(browser.connection()->bridge(), nullptr);

  // A bad id is refused and never saved; a good one is saved and starts a bridge for its origin.
  browser.paired(GOOD_ID.toUpper());
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(settings.browser_extension_id, QString());
  browser.paired(GOOD_ID);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(settings.browser_extension_id, GOOD_ID);
  // The origin ends in a slash, and the bridge of the last test is built with the same form.
  EXPECT_EQ(browser.origin(), "chrome-extension://" + GOOD_ID + "/");
  EXPECT_EQ(browser.connection()->state(), QStringLiteral("waiting"));
  EXPECT_EQ(dialog.status->text(), browser_status_line("waiting"));
  // Keeping this pointer holds the first bridge alive, so a later one cannot get the same address
  // and the comparisons below mean something.
  const BrowserBridgePtr first = browser.connection()->bridge();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(QFile::exists(first->locator()));
  // The bridge exists, but no browser window has connected through it, so there is no current
  // browser yet.
  EXPECT_FALSE(browser.current());

  // Opening the setup again while it waits keeps the bridge.
  dialog.status->setText("untouched");
  browser.start();
  EXPECT_EQ(browser.connection()->bridge(), first);
  EXPECT_EQ(dialog.status->text(), QStringLiteral("untouched"));

  // A bridge that has ended is noticed at the next poll; a later start makes a new one.
  first->close();
  // Polls by hand instead of waiting for the timer; the state stays as it was until a poll sees
  // that the bridge has closed.
  browser.connection()->poll();
  EXPECT_EQ(browser.connection()->state(), QStringLiteral("disconnected"));
  EXPECT_EQ(dialog.status->text(), browser_status_line("disconnected"));
  browser.start();
  EXPECT_NE(browser.connection()->bridge(), nullptr);
  EXPECT_NE(browser.connection()->bridge(), first);
  EXPECT_EQ(dialog.status->text(), browser_status_line("waiting"));

  browser.close();
  EXPECT_EQ(browser.connection()->bridge(), nullptr);
  EXPECT_EQ(dialog.status->text(), browser_status_line("off"));
  // close() is final: start() made a new bridge after a disconnection, but it makes none here
  // although the id is saved and the owner is signed in.
  browser.start();
  EXPECT_EQ(browser.connection()->bridge(), nullptr);
}

TEST_F(Binding, SyncStartsWhenTheAssistantIsOnAndSignOutRemovesTheLocator) {
  AppBrowser browser(host());
  // Set directly, as for an id saved earlier, so no paired() call is needed before sync() can
  // start.
  settings.browser_extension_id = GOOD_ID;
  settings.assistant_enabled = false;
  browser.sync();
  // Signed in and paired, but the assistant is switched off, and that alone keeps the bridge from
  // starting.
  EXPECT_EQ(browser.connection()->bridge(), nullptr);
  settings.assistant_enabled = true;
  browser.sync();
  const BrowserBridgePtr bridge = browser.connection()->bridge();
  ASSERT_NE(bridge, nullptr);
  // Copied while the bridge is open, so the file can still be looked for after the connection has
  // let go of it.
  const QString locator = bridge->locator();
  EXPECT_TRUE(QFile::exists(locator));
  // Without a dialog the status goes nowhere.
  signed_in = false;
  browser.sync();
  // The same sync() that started the bridge also takes it down when the owner has signed out,
  // although the assistant is still on.
  EXPECT_EQ(browser.connection()->bridge(), nullptr);
  EXPECT_EQ(browser.connection()->state(), QStringLiteral("off"));
  EXPECT_TRUE(bridge->closed());
  EXPECT_FALSE(QFile::exists(locator));
  EXPECT_FALSE(browser.current());
}

TEST_F(Binding, AnotherLiveRecordMakesTheConnectionUnavailable) {
  settings.browser_extension_id = GOOD_ID;
  // Opened before the browser starts, so its live record is already there when start() tries to
  // make a bridge for the same extension.
  auto other = std::make_shared<BrowserBridge>(QStringList{"chrome-extension://" + GOOD_ID + "/"});
  AppBrowser browser(host());
  BrowserSetupDialog dialog(nullptr, BrowserSetupDialog::Options{dir.file("none")});
  shown = &dialog;
  browser.start();
  EXPECT_EQ(browser.connection()->state(), QStringLiteral("unavailable"));
  EXPECT_EQ(dialog.status->text(), browser_status_line("unavailable"));
  // There is no bridge of its own to watch, so the polling timer must not be left running.
  EXPECT_FALSE(browser.connection()->timer().isActive());
  other->close();
}

}  // namespace
}  // namespace vesk::assistant
