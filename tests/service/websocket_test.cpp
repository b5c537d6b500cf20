/*
 * Runs the WebSocket client against local servers and checks which addresses it accepts, how it
 * verifies TLS, and how it reports refusals, oversized messages, dropped connections and timeouts.
 * A typical test starts a server, opens a client on the server's address, exchanges text and then
 * compares what both sides saw. Client failures arrive as WebSocketError, and failure_of reduces
 * them to their kind so that they can be compared in one line. Where the server has to notice
 * something first, the test waits for it before reading the server's records.
 */
#include "service/websocket.h"
#include "support/test_ca.h"
#include "support/wss_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace vesk::service {
namespace {

using Kind = WebSocketError::Kind;

// Adds the given CA to the trusted ones and leaves the other options at their defaults. Without it
// a client falls back on the system's store, which does not know the test CA.
WebSocketOptions trusting(const test::TestCa& ca) {
  WebSocketOptions options;
  options.trusted_ca_pem = ca.ca_pem();
  return options;
}

test::WssServer::Options tls_server(const test::TestCa& ca) {
  test::WssServer::Options options;
  options.tls = ca.server_context();
  return options;
}

// Runs f and returns the kind of its WebSocketError. If f throws nothing, the recorded failure
// already fails the test, so the Transport returned at the end is a placeholder, even where
// Transport was expected. Other exception types pass through.
template <class F>
Kind failure_of(F&& f) {
  try {
    f();
  } catch (const WebSocketError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no WebSocketError";
  return Kind::Transport;
}

TEST(WebSocketAddress, OnlyWssOrLoopbackWs) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"wss://example.org/ws?x=1", true, "example.org", "443", "/ws?x=1"},
      {"wss://example.org:8443", true, "example.org", "8443", "/"},
      {"wss://example.org?q=1", true, "example.org", "443", "/?q=1"},
      {"ws://127.0.0.1:9/p", true, "127.0.0.1", "9", "/p"},
      {"ws://localhost/p", true, "localhost", "80", "/p"},
      {"ws://[::1]:7/p", true, "::1", "7", "/p"},
      {"ws://example.org/p", false, "", "", ""},
      {"ws://127.1/p", false, "", "", ""},
      {"ws://10.0.0.1/p", false, "", "", ""},
      {"https://example.org/", false, "", "", ""},
      {"wss://user@example.org/", false, "", "", ""},
      {"wss://example.org:0/", false, "", "", ""},
      {"wss://example.org:99999/", false, "", "", ""},
      {"wss:///path", false, "", "", ""},
      {"wss://example.org/a b", false, "", "", ""},
  };
  for (const Case& c : cases) {
    // For refused addresses the empty host, port and target are fillers and are not compared.
    if (c.ok) {
      const WebSocketAddress a = parse_websocket_address(c.url);
      EXPECT_EQ(a.host, c.host) << c.url;
      EXPECT_EQ(a.port, c.port) << c.url;
      EXPECT_EQ(a.target, c.target) << c.url;
    } else {
      EXPECT_EQ(failure_of([&] { parse_websocket_address(c.url); }), Kind::Address) << c.url;
    }
  }
}

TEST(WebSocket, WssRoundTripWithTheTestCa) {
  const test::TestCa& ca = test::TestCa::shared();
  test::WssServer server(tls_server(ca));
  auto ws = WebSocket::open(server.url() + "?access_token=abc", trusting(ca));
  EXPECT_TRUE(ws->is_open());
  // A wait that runs out gives an empty result and not an error, and the connection stays usable
  // for the exchange that follows.
  EXPECT_FALSE(ws->receive(0.05)) << "nothing arrives before the client speaks";
  ws->send_text(R"({"setup": {}})");
  const auto reply = ws->receive(5.0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"setupComplete": {}})");
  ws->close();
  EXPECT_FALSE(ws->is_open());
  // The server may notice the close later than close() returns on the client, so the test waits
  // for it before reading the server's records.
  ASSERT_TRUE(server.wait_until([](const test::WssServer& s) { return s.closed_by_client() == 1; }));
  EXPECT_EQ(server.texts(), std::vector<std::string>{R"({"setup": {}})"});
  EXPECT_EQ(server.targets(), std::vector<std::string>{std::string(test::LIVE_PATH) + "?access_token=abc"});
  EXPECT_EQ(failure_of([&] { ws->send_text("late"); }), Kind::Closed);
}

TEST(WebSocket, VerificationFailuresStopBeforeTheUpgrade) {
  const test::TestCa& ca = test::TestCa::shared();
  // A separate CA that did not issue the server's certificate, so trusting it must not be enough.
  const test::TestCa stranger;
  test::WssServer server(tls_server(ca));
  const std::string port = std::to_string(server.port());
  const std::string path = std::string(test::LIVE_PATH) + "?access_token=abc";

  // A certificate from a CA the client does not trust.
  EXPECT_EQ(failure_of([&] { WebSocket::open("wss://localhost:" + port + path, trusting(stranger)); }), Kind::Transport);
  // The right CA, but a name the certificate does not carry ("127.1" reaches 127.0.0.1).
  EXPECT_EQ(failure_of([&] { WebSocket::open("wss://127.1:" + port + path, trusting(ca)); }), Kind::Transport);
  // The system's store does not hold the test CA.
  EXPECT_EQ(failure_of([&] { WebSocket::open("wss://localhost:" + port + path); }), Kind::Transport);
  // Plain ws to a TLS server fails too.
  EXPECT_NE(failure_of([&] { WebSocket::open("ws://127.0.0.1:" + port + path, trusting(ca)); }), Kind::Handshake);

  // The access token travels in the target of the upgrade request. An empty list shows that none
  // of the four failed attempts got as far as sending it.
  EXPECT_TRUE(server.targets().empty());
  // Both names the certificate carries verify.
  WebSocket::open("wss://127.0.0.1:" + port + path, trusting(ca))->close();
  WebSocket::open("wss://localhost:" + port + path, trusting(ca))->close();
  // The count covers the two successful opens. The four failed attempts before them add nothing.
  EXPECT_EQ(server.connections(), 2);
}

TEST(WebSocket, RefusedUpgradeCarriesTheStatus) {
  const test::TestCa& ca = test::TestCa::shared();
  auto options = tls_server(ca);
  options.refuse_status = 403;
  test::WssServer server(options);
  try {
    WebSocket::open(server.url() + "?access_token=abc", trusting(ca));
    FAIL() << "opened";
  } catch (const WebSocketError& e) {
    EXPECT_EQ(e.kind(), Kind::Handshake);
    EXPECT_EQ(e.status(), 403);
    // The message is compared in full, so neither the status nor the address with its token can
    // slip into it.
    EXPECT_STREQ(e.what(), "websocket handshake refused");
  }
  // The server's path check refuses other paths.
  test::WssServer plain;
  // origin() carries no path, so "/other" is what the server sees and answers with 404.
  try {
    WebSocket::open(plain.origin() + "/other?access_token=abc");
    FAIL() << "opened";
  } catch (const WebSocketError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

TEST(WebSocket, IncomingMessagesAreBounded) {
  test::WssServer server;
  WebSocketOptions options;
  // The limit is inclusive: a message of 1000 bytes arrives whole and one of 1001 is refused.
  options.max_message = 1000;
  auto ws = WebSocket::open(server.url() + "?access_token=a", options);
  ws->send_text("{}");
  // Once a frame has been read, the upgrade is complete and the server has a connection to send
  // on.
  ASSERT_TRUE(server.wait_frames(1));
  server.send(std::string(1000, 'x'));
  const auto exact = ws->receive(5.0);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1000u);
  server.send(std::string(1001, 'x'));
  // A single short wait may end before the message arrives, so the loop keeps asking until receive
  // throws. 250 waits of 0.02 add up to the 5.0 allowed for a normal reply.
  EXPECT_EQ(failure_of([&] {
              for (int i = 0; i < 250; ++i) ws->receive(0.02);
            }),
            Kind::TooLarge);
}

TEST(WebSocket, ADroppedConnectionIsClosedAndCloseStaysBounded) {
  test::WssServer server;
  auto ws = WebSocket::open(server.url() + "?access_token=a");
  ws->send_text("{}");
  ASSERT_TRUE(server.wait_frames(1));
  server.drop();
  EXPECT_EQ(failure_of([&] {
              for (int i = 0; i < 250; ++i) ws->receive(0.02);
            }),
            Kind::Closed);
  // The peer is gone and cannot answer a closing handshake. close() must still return in under 1.1
  // seconds, and without throwing.
  const auto before = std::chrono::steady_clock::now();
  ws->close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1100));
}

TEST(WebSocket, OpeningIsBoundedInTime) {
  // A listener that takes connections into its backlog and never speaks.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The system completes the TCP connection for the
  // backlog, so connecting succeeds and the time runs out later, in the TLS handshake for wss and
  // while waiting for the upgrade reply for ws.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(silent.local_endpoint().port());
  WebSocketOptions options = trusting(test::TestCa::shared());
  options.open_timeout = 0.3;
  for (const std::string& url : {"wss://127.0.0.1:" + port + "/p", "ws://127.0.0.1:" + port + "/p"}) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { WebSocket::open(url, options); }), Kind::Timeout) << url;
    const auto took = std::chrono::steady_clock::now() - before;
    // The lower bound lies 10 ms under the 0.3 s timeout. It shows that the client really waited
    // and did not fail early for another reason.
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  }
  // Nobody listening at all.
  silent.close();
  EXPECT_EQ(failure_of([&] { WebSocket::open("ws://127.0.0.1:" + port + "/p", options); }), Kind::Transport);
}

}  // namespace
}  // namespace vesk::service
