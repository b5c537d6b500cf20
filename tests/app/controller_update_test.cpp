// The signed updater as the Controller wires it, over the real download host: the update row and the
// one tray notice, no download while a dictation runs, and the close at shut-down.
#include "app/controller_fixture.h"
#include "app/updater_fixture.h"

namespace vesk::app::testing {
namespace {

// A CA that certifies the download host's name; the client maps its port 443 to the local server.
const test::TestCa& host_ca() {
  static const test::TestCa ca("DNS:" + test::host());
  return ca;
}

using Row = WindowView::UpdateRow;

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
      options.updates = true;
      auto& u = options.updater_options;
      u.current_version = QStringLiteral("0.2.11");
      u.frozen = true;
      u.data_folder = data.path();
      u.public_key = key.public_key();
      service::http::ClientOptions client;
      client.ca_bundle = host_ca().ca_path_utf8();
      client.connect_to = {test::host() + ":443:127.0.0.1:" + std::to_string(download_host.port())};
      u.client = std::make_shared<service::http::Client>(client);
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
  std::atomic<int> downloads{0};
};

TEST_F(ControllerUpdateTest, AnUpdateIsAnnouncedOnceAndWaitsWhileADictationRuns) {
  serve({});
  build();
  QStringList notices;
  QObject::connect(controller.get(), &Controller::tray_message,
                   [&](const QString& title, const QString& text) { notices << title + "|" + text; });
  ASSERT_NE(controller->updater_core, nullptr);
  EXPECT_TRUE(controller->updater_core->enabled());  // the settings' daily check
  ASSERT_TRUE(controller->updater_core->check());
  ASSERT_TRUE(until([&] { return controller->update_binding->release().has_value(); }));
  ASSERT_EQ(notices.size(), 1);
  EXPECT_TRUE(notices.front().endsWith("Vesk 0.3.0 is ready"));
  ASSERT_FALSE(window->update_rows.empty());
  EXPECT_EQ(window->update_rows.back(), Row::available);
  EXPECT_EQ(controller->settings.update_seen, "0.3.0");

  // While a dictation runs the row only says it waits; nothing downloads.
  warm();
  controller->toggle();
  ASSERT_EQ(controller->session.phase, Phase::RECORDING);
  emit window->update_requested();
  EXPECT_EQ(window->update_rows.back(), Row::waiting_to_install);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(downloads.load(), 0);

  // Shut-down closes the updater for good.
  controller->cancel();
  controller->cleanup();
  EXPECT_TRUE(controller->updater_core->closed());
  EXPECT_EQ(notices.size(), 1);
}

TEST_F(ControllerUpdateTest, TheSettingsSwitchTheDailyCheck) {
  build();
  EXPECT_TRUE(controller->updater_core->enabled());
  controller->settings.check_updates = false;
  emit window->settings_changed();
  EXPECT_FALSE(controller->updater_core->enabled());
}

}  // namespace
}  // namespace vesk::app::testing
