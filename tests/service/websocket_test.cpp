#include "service/websocket.h"
#include "support/wss_server.h"

#include <gtest/gtest.h>

namespace vesk::service {
namespace {
TEST(WebSocket, Smoke) {
  test::WssServer server;
  auto ws = WebSocket::open(server.url() + "?access_token=abc");
  ws->send_text(R"({"setup": {}})");
  auto reply = ws->receive(2.0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"setupComplete":{}})");
  ws->close();
}
}  // namespace
}  // namespace vesk::service
