// The Controller's app-health wiring: one runtime at start, the install id in the account request
// and the link confirmed on the worker, counts that never reach a dictation, the switches, closing
// first at shut-down. With the switch off the runtime is there and inert.

#include "app/controller_fixture.h"
#include "core/features.h"
#include "tour/app_health_runtime.h"

#include <QFileInfo>

namespace vesk::app::testing {
namespace {

class ControllerHealthTest : public ControllerTest {
 protected:
  std::vector<test::RecordedRequest> me_requests() const {
    std::vector<test::RecordedRequest> out;
    for (const auto& r : backend_server.requests())
      if (r.path == "/functions/v1/me") out.push_back(r);
    return out;
  }
};

TEST_F(ControllerHealthTest, TheAccountRequestCarriesTheInstallIdUntilTheLinkIsConfirmed) {
  serve({});
  backend_server.reply("POST", "/functions/v1/me", 200,
                       R"({"email": "owner@example.com", "status": "active", "install_linked": true})");
  build();
  ASSERT_NE(controller->health, nullptr);
  EXPECT_EQ(controller->health->parent(), controller.get());
  ASSERT_TRUE(until([&] { return controller->_account_confirmed; }));
  if constexpr (!features::APP_HEALTH_AVAILABLE) {
    for (const auto& r : me_requests()) EXPECT_EQ(r.body.find("install_id"), std::string::npos);
    controller->set_app_health(true);
    EXPECT_FALSE(controller->settings.share_app_health);
    EXPECT_FALSE(QFileInfo::exists(data.file("install.json")));
    return;
  }
  controller->set_app_health(true);
  EXPECT_EQ(window->app_health, true);
  const std::optional<QString> id = controller->health->link_id();
  ASSERT_TRUE(id);
  const std::size_t before = me_requests().size();
  controller->refresh_account();
  ASSERT_TRUE(until([&] { return me_requests().size() > before && !controller->health->link_id(); }));
  EXPECT_EQ(json::Json::parse(me_requests().back().body)["install_id"], id->toStdString());
  // A reader state change is counted by the runtime; the switch off drops the id.
  controller->reader_state_changed("reading");
  ASSERT_FALSE(controller->health->state()->counts().empty());
  EXPECT_EQ(controller->health->state()->counts().front().first, "reader_started");
  controller->set_app_health(false);
  EXPECT_FALSE(controller->health->state()->enabled());
  EXPECT_EQ(window->app_health, false);
  controller->set_app_health(true);
  controller->cleanup();
  EXPECT_FALSE(controller->health->state()->running()) << "closed first at shut-down";
}

}  // namespace
}  // namespace vesk::app::testing
