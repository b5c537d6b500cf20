// The signed updater as the Controller wires it: the update row and the one tray notice, no download
// while a dictation runs, the verified hand-off with the Controller's quit, and the close at shut-down.
#include "app/controller_fixture.h"
#include "app/updater_fixture.h"

namespace vesk::app::testing {
namespace {

// A CA that certifies the download host's name; the client maps its port 443 to the local server.
const test::TestCa& host_ca() {
  static const test::TestCa ca("DNS:" + test::host());
  return ca;
}

class RecordingUpdateRow final : public AccountView {
 public:
  std::vector<updater::UpdateText> shown;
  void set_sign_in_state(const QString&, const QString&) override {}
  void set_pending_code_kind(const QString&) override {}
  void clear_password() override {}
  void clear_fields() override {}
  bool confirm_delete_account() override { return false; }
  void set_delete_enabled(bool) override {}
  void set_refresh_enabled(bool) override {}
  void set_account_notice(const QString&) override {}
  void set_reader_filter_available(bool) override {}
  void show_update(const updater::UpdateText& text) override { shown.push_back(text); }
};

using Kind = updater::UpdateText::Kind;

class ControllerUpdateTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    installer = test::installer_bytes(updater::MIN_INSTALLER);
    manifest = test::signed_manifest(test::release_fields("0.3.0", installer.size(), test::sha256_hex(installer)), key);
    download_host.reply("GET", "/downloads/release.json", 200, manifest.toStdString());
    download_host.route("GET", "/downloads/VeskSetup-0.3.0.exe", [this](test::Exchange& ex) {
      ++downloads;
      ex.respond(200, installer.toStdString(), "application/octet-stream");
    });
    customize = [this](ControllerOptions& options) {
      row = new RecordingUpdateRow;
      options.flows.account = row;
      options.flows.updater = true;
      auto& u = options.flows.updater_options;
      u.current_version = QStringLiteral("0.2.11");
      u.frozen = true;
      u.data_folder = data.path();
      u.public_key = key.public_key();
      service::http::ClientOptions client;
      client.ca_bundle = host_ca().ca_path_utf8();
      client.connect_to = {test::host() + ":443:127.0.0.1:" + std::to_string(download_host.port())};
      u.client = std::make_shared<service::http::Client>(client);
      options.flows.update_hooks.launcher = [this](const QString& path) { launched << path; };
      options.flows.update_hooks.quit = [this] { ++quits; };
    };
  }

  void TearDown() override {
    if (HasFailure() && qEnvironmentVariableIsSet("VESK_TEST_LOGS")) {
      std::lock_guard lock(log_mutex);
      for (const QString& line : logs) std::fprintf(stderr, "LOG %s\n", qPrintable(line));
    }
    ControllerTest::TearDown();
  }

  test::HttpsServer download_host{test::HttpsServer::Options{true, &host_ca()}};
  test::SigningKey key;
  QByteArray installer;
  QByteArray manifest;
  RecordingUpdateRow* row = nullptr;
  std::atomic<int> downloads{0};
  QStringList launched;
  int quits = 0;
};

TEST_F(ControllerUpdateTest, AnUpdateIsAnnouncedOnceWaitsForTheDictationAndHandsOffTheVerifiedCopy) {
  serve({});
  build();
  QStringList notices;
  QObject::connect(controller.get(), &Controller::tray_message,
                   [&](const QString& title, const QString& text) { notices << title + "|" + text; });
  ASSERT_NE(controller->updater, nullptr);
  EXPECT_TRUE(controller->updater->enabled());  // the settings' daily check
  ASSERT_TRUE(controller->updater->check());
  ASSERT_TRUE(until([&] { return controller->update_binding->release().has_value(); }));
  ASSERT_EQ(notices.size(), 1);
  EXPECT_TRUE(notices.front().endsWith("Vesk 0.3.0 is ready"));
  ASSERT_FALSE(row->shown.empty());
  EXPECT_EQ(row->shown.back().kind, Kind::available);
  EXPECT_EQ(controller->settings.update_seen, "0.3.0");

  // While a dictation runs the row only says it waits; nothing downloads.
  warm();
  controller->toggle();
  ASSERT_EQ(controller->session.phase, Phase::RECORDING);
  emit row->update_requested();
  EXPECT_EQ(row->shown.back().kind, Kind::waiting_to_install);
  EXPECT_EQ(downloads.load(), 0);

  // Once it ends, the click downloads, checks and starts the private copy, then quits.
  controller->cancel();
  ASSERT_FALSE(controller->active());
  emit row->update_requested();
  ASSERT_TRUE(until([&] { return quits == 1; })) << controller->update_binding->state().toStdString();
  EXPECT_EQ(downloads.load(), 1);
  ASSERT_EQ(launched.size(), 1);
  EXPECT_EQ(controller->update_binding->state(), "launched");

  // Shut-down closes the updater for good.
  controller->cleanup();
  EXPECT_TRUE(controller->updater->closed());
  EXPECT_EQ(notices.size(), 1);
}

TEST_F(ControllerUpdateTest, TheSettingsSwitchTheDailyCheck) {
  build();
  EXPECT_TRUE(controller->updater->enabled());
  controller->settings.check_updates = false;
  emit window->settings_changed();
  EXPECT_FALSE(controller->updater->enabled());
}

}  // namespace
}  // namespace vesk::app::testing
