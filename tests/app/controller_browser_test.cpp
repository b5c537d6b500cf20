// The Controller's browser link. With the assistant built in it is made once and handed to the
// window; the settings and the account details start it for the paired extension, and signing out
// closes it and removes its locator record. With the assistant left out nothing of it is built.

#include "app/controller_fixture.h"
#include "app/views_window.h"
#include "window/main_window.h"
#include "assistant/browser_bridge.h"
#include "assistant/browser_locator.h"
#include "assistant/ui/browser_setup.h"
#include "core/features.h"
#include "platform/os/process_table.h"
#include "platform/sim/named_mutex.h"
#include "platform/sim/named_pipe.h"
#include "platform/sim/process_table.h"

#include <QFile>

namespace vesk::app::testing {
namespace {

const QString PAIRED = QStringLiteral("abcdefghijklmnopabcdefghijklmnop");

class ControllerBrowserTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    previous_local_ = qgetenv("LOCALAPPDATA");
    qputenv("LOCALAPPDATA", data.file("local").toUtf8());
    sim::install_named_pipes(data.file("pipes"));
    os::install<os::NamedMutexes>(std::make_shared<sim::NamedMutexSim>(data.file("mutexes")));
    sim::install_process_table();
  }
  void TearDown() override {
    ControllerTest::TearDown();
    os::install<os::NamedPipes>(nullptr);
    os::install<os::NamedMutexes>(nullptr);
    os::install<os::ProcessTable>(nullptr);
    if (previous_local_.isEmpty()) qunsetenv("LOCALAPPDATA");
    else qputenv("LOCALAPPDATA", previous_local_);
  }
  QString locator() const { return data.file("local") + "/Vesk/" + assistant::LOCATOR_FILE; }

 private:
  QByteArray previous_local_;
};

TEST_F(ControllerBrowserTest, TheLinkFollowsTheAccountAndSignOutRemovesTheLocator) {
  serve({});
  backend_server.reply("POST", "/functions/v1/me", 200, R"({"email": "owner@example.com", "status": "active"})");
  build();
  if constexpr (!features::ASSISTANT_AVAILABLE) {
    EXPECT_EQ(controller->app_browser, nullptr);
    EXPECT_EQ(window->browser_link, nullptr);
    ASSERT_TRUE(until([&] { return controller->_account_confirmed; }));
    controller->apply_settings();
    controller->sign_out();
    EXPECT_FALSE(QFile::exists(locator()));
    return;
  }
  ASSERT_NE(controller->app_browser, nullptr);
  EXPECT_EQ(window->browser_link, controller->app_browser);
  controller->settings.assistant_enabled = true;
  controller->settings.browser_extension_id = PAIRED;
  // The account details arriving start the link for the paired extension.
  ASSERT_TRUE(until([&] { return controller->_account_confirmed; }));
  assistant::BrowserConnection* connection = controller->app_browser->connection();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->state(), "waiting");
  EXPECT_EQ(controller->app_browser->origin(), "chrome-extension://" + PAIRED + "/");
  EXPECT_TRUE(QFile::exists(locator()));
  EXPECT_FALSE(controller->app_browser->current());
  // Settings applied again keep the waiting bridge.
  const assistant::BrowserBridgePtr bridge = connection->bridge();
  controller->apply_settings();
  EXPECT_EQ(connection->bridge(), bridge);

  controller->sign_out();
  EXPECT_EQ(connection->state(), "off");
  EXPECT_TRUE(bridge->closed());
  EXPECT_FALSE(QFile::exists(locator()));
  EXPECT_FALSE(controller->app_browser->current());
  // Signed out, the settings start nothing.
  controller->apply_settings();
  EXPECT_EQ(connection->bridge(), nullptr);

  controller->cleanup();
  EXPECT_TRUE(controller->app_browser->closed());
}

// The program's own window: "Set up browser" makes the guided setup dialog once, starts the link and
// shows the dialog, only with the assistant built in.
TEST(BrowserSetupWindow, TheProgramsWindowMakesTheRealDialogOnlyWithTheAssistant) {
  struct Link final : window::BrowserLink {
    int starts = 0;
    void paired(const QString&) override {}
    bool current() const override { return false; }
    void start() override { ++starts; }
  } link;
  test::TempDataDir data;
  records::Settings settings;
  records::History history;
  std::unique_ptr<WindowView> view(make_main_window(settings, history, nullptr, nullptr, nullptr, nullptr));
  view->set_browser_link(&link);
  auto* main = qobject_cast<window::MainWindow*>(view->dialog_parent());
  ASSERT_NE(main, nullptr);
  main->show_browser_setup();
  if constexpr (!features::ASSISTANT_AVAILABLE) {
    EXPECT_EQ(view->browser_setup_dialog(), nullptr);
    EXPECT_EQ(link.starts, 0);
    return;
  }
  auto* dialog = qobject_cast<assistant::BrowserSetupDialog*>(view->browser_setup_dialog());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->parent(), main);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(link.starts, 1);
  main->show_browser_setup();
  EXPECT_EQ(view->browser_setup_dialog(), dialog);
  EXPECT_EQ(link.starts, 2);
}

}  // namespace
}  // namespace vesk::app::testing
