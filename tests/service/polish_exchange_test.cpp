// The Polish exchange against the in-process TLS server: the exact request head, the three reply
// framings, a session ticket pushed while the client waits, malformed and oversized replies, the
// checks made before a socket exists, certificate verification, cancel and the injected deadline.
#include "service/polish_exchange.h"

#include "core/cancel.h"
#include "core/clock.h"
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using vesk::CancelEvent;
using vesk::ManualClock;
using vesk::service::Headers;
using vesk::service::Json;
namespace px = vesk::service::polish_exchange;
using vesk::test::Exchange;
using vesk::test::HttpsServer;
using vesk::test::TestCa;

namespace {

// Runs each exchange with a real client call against a loopback server that records requests and
// lets a handler write the reply, then compares what both ends saw. A fixture is built per test,
// so request counts start from zero. The clock is shared between the fixture and the client
// options, so a deadline computed here and its check in the client use the same time. Failures
// fall into two groups, split by whether the request went out: one helper returns the kind of a
// failure after sending, the other the code of a refusal before it.
class PolishExchangeTest : public ::testing::Test {
 protected:
  PolishExchangeTest() : clock(std::make_shared<ManualClock>()) {}

  px::ExchangeOptions options() const { return {TestCa::shared().ca_path_utf8(), clock}; }
  QString url(const HttpsServer& s, const std::string& path = "/functions/v1/polish") const {
    return QString::fromStdString(s.url(path));
  }
  px::ExchangeReply post(const HttpsServer& s, const Headers& headers = {}, const Json& body = Json::object(),
                         vesk::CancelEventPtr cancel = CancelEvent::make(), double budget = 8.0) {
    // The deadline is an absolute reading of the manual clock, not a duration: with the default
    // budget it lies 8 seconds past the clock's value at the moment of the call.
    return px::post(options(), url(s), headers, body, clock->monotonic() + budget, cancel);
  }
  // The failure of a call that must fail after sending.
  static px::FailureKind failure_after_sending(const std::function<void()>& call, std::string* reason = nullptr) {
    // Exceptions of other types pass through to the test framework, which reports them as a
    // failure of the test.
    try {
      call();
    } catch (const px::NotSent&) {
      ADD_FAILURE() << "failed before sending";
      return px::FailureKind::failed;
    } catch (const px::ConnectionFailure& e) {
      if (reason) *reason = e.what();
      return e.kind();
    }
    ADD_FAILURE() << "no failure";
    // The returned kind is only a filler that some tests also expect, so their comparison would
    // pass; the failure recorded one line earlier is what marks the test as failed.
    return px::FailureKind::failed;
  }
  static QString not_sent_code(const std::function<void()>& call) {
    try {
      call();
    } catch (const px::NotSent& e) {
      return e.code();
    } catch (const std::exception& e) {
      // An exception that is not a NotSent may mean that bytes already left, so it is reported
      // with its text rather than treated as a refusal.
      ADD_FAILURE() << "not a NotSent: " << e.what();
      return {};
    }
    ADD_FAILURE() << "no failure";
    return {};
  }

  std::shared_ptr<ManualClock> clock;
  HttpsServer server;
};

TEST_F(PolishExchangeTest, WritesTheHeadInItsOrderWithTheBodyLengthInBytes) {
  server.reply("POST", "/functions/v1/polish", 200, R"({"ok": true})");
  const Headers headers = {{"Authorization", "Bearer tok-1"}, {"apikey", "anon"}};
  const Json body = {{"text", "Grüße — 日本"}};
  const px::ExchangeReply reply = post(server, headers, body);
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(reply.body.has_value());
  EXPECT_EQ((*reply.body)["ok"], true);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/functions/v1/polish");
  // Exactly six headers: four that the exchange writes itself, then the caller's two. An extra
  // default header would fail here, before the full comparison.
  ASSERT_EQ(r.headers.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"Content-Type", "application/json"},
      {"Content-Length", std::to_string(r.body.size())},
      {"Connection", "close"},
      {"Authorization", "Bearer tok-1"},
      {"apikey", "anon"}};
  // Comparing whole vectors checks order and spelling as well as values.
  EXPECT_EQ(r.headers, expected);
  // UTF-8 as itself: the length counts bytes, not characters.
  EXPECT_EQ(r.body, R"({"text":"Grüße — 日本"})");
  // Nine bytes of opening JSON, 18 for the text and two to close make 29. The text is only 10
  // characters, since ü and ß take two bytes each, the dash three and the two ideographs three
  // each.
  EXPECT_EQ(r.body.size(), 29u);
}

TEST_F(PolishExchangeTest, AHostNameIsResolvedAndVerifiedByName) {
  server.reply("POST", "/p", 200, "{}");
  const QString by_name = QString("https://localhost:%1/p").arg(server.port());
  EXPECT_EQ(px::post(options(), by_name, {}, Json::object(), clock->monotonic() + 8.0, CancelEvent::make()).status, 200);
  // Stops the test here if nothing arrived, because the next line indexes the first request.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST_F(PolishExchangeTest, ParsesEachFramingOfAReply) {
  struct Case {
    const char* name;
    std::string bytes;
    bool hold_open;  // the server keeps the connection open after the reply
  };
  // The chunk sizes are hexadecimal: 7 covers the opening brace and the quoted key, A covers the
  // remaining 10 bytes. Together they give the same 17 bytes that the length-framed case
  // announces.
  const std::vector<Case> cases = {
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: Chunked\r\nTrailer: X-Check\r\n\r\n"
       "7;name=value\r\n{\"text\"\r\n"
       "A\r\n: \"hello\"}\r\n"
       "0\r\nX-Check: done\r\n\r\n",
       true},
      {"length-framed", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"text\": \"hello\"}", true},
      {"delimited by closing", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"text\": \"hello\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case lets the connection end straight away, because closing is what marks the
    // end of that body. The other two must be recognised as complete from their framing.
    server.route("POST", "/functions/v1/polish", [&](Exchange& ex) {
      ex.raw(c.bytes);
      if (c.hold_open) ex.delay(5s);  // a whole reply never waits for the connection to end
    });
    const auto started = std::chrono::steady_clock::now();
    const px::ExchangeReply reply = post(server);
    // Measured in real time, since the manual clock stands still here. Three seconds is less than
    // the five the server holds the connection, so a client that read on until the close would
    // fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.body.has_value());
    EXPECT_EQ(*reply.body, Json({{"text", "hello"}}));
  }
}

TEST_F(PolishExchangeTest, ABodyThatIsNotJsonGivesTheStatusAlone) {
  server.reply("POST", "/functions/v1/polish", 502, "<html>bad gateway</html>", "text/html");
  const px::ExchangeReply reply = post(server);
  EXPECT_EQ(reply.status, 502);
  EXPECT_FALSE(reply.body.has_value());
}

TEST_F(PolishExchangeTest, ASessionTicketPushedWhileWaitingIsNoEndOfTheReply) {
  std::atomic<bool> pushed{false};
  // A ticket makes the socket readable without carrying any reply bytes. The pauses let each
  // ticket arrive by itself, at about 0 and 150 ms, with the reply following at about 300 ms, so
  // the client must go back to waiting twice.
  server.route("POST", "/functions/v1/polish", [&](Exchange& ex) {
    pushed = ex.push_session_ticket();
    ex.delay(150ms);
    pushed = pushed && ex.push_session_ticket();
    ex.delay(150ms);
    ex.respond(200, R"({"text": "after the tickets"})");
  });
  const px::ExchangeReply reply = post(server);
  // Both pushes must have succeeded; otherwise the reply would arrive without the situation under
  // test ever occurring.
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(reply.body.has_value());
  EXPECT_EQ((*reply.body)["text"], "after the tickets");
}

TEST_F(PolishExchangeTest, MalformedOrOversizedRepliesFailAfterSending) {
  // The body alone fills the limit plus its slack, and the status line and blank line push the
  // total past it. No length is announced, so the client has to notice the excess while reading.
  const std::string big_body(px::MAX_RESPONSE_BYTES + px::RESPONSE_SLACK_BYTES, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // In the case with two lengths the first one matches the body, so taking either value without
  // comparing them would not do. The case cut short delivers 8 of the 40 announced bytes.
  const std::vector<Case> cases = {
      {"too large", "HTTP/1.1 200 OK\r\n\r\n" + big_body, "reply too large"},
      {"garbled status line", "HTTP/1.1 OK two hundred\r\nContent-Length: 2\r\n\r\n{}", "malformed reply"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n{}", "bad length"},
      {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n{}", "bad length"},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "bad length"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"text\":", "connection closed mid-reply"},
      {"no head at all", "", "connection closed mid-reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("POST", "/functions/v1/polish", [&](Exchange& ex) { ex.raw(c.bytes); });
    std::string reason;
    EXPECT_EQ(failure_after_sending([&] { post(server); }, &reason), px::FailureKind::failed);
    // The kind is the same for all these cases, so the reason text is what shows that each was
    // rejected by the intended check.
    EXPECT_EQ(reason, c.reason);
  }
}

TEST_F(PolishExchangeTest, RefusesBeforeAnySocketWhatMustNotBeSent) {
  const QString port = QString::number(server.port());
  struct Case {
    const char* name;
    QString url;
    Headers headers;
    QString code;
  };
  const std::vector<Case> cases = {
      {"http off loopback", "http://api.vesk.test:" + port + "/functions/v1/polish", {}, "network"},
      {"another scheme", "ftp://127.0.0.1:" + port + "/x", {}, "network"},
      {"no scheme", "127.0.0.1:" + port + "/x", {}, "network"},
      {"a line break in a header", url(server), {{"apikey", "anon\r\nX-Injected: 1"}}, "invalid_request"},
      {"a NUL in a header name", url(server), {{QString("api") + QChar(0) + "key", "anon"}}, "invalid_request"},
      {"beyond Latin-1", url(server), {{"Authorization", QString::fromUtf8("Bearer \u20ac")}}, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(not_sent_code([&] {
                px::post(options(), c.url, c.headers, Json::object(), clock->monotonic() + 8.0, CancelEvent::make());
              }),
              c.code);
  }
  // Counts connections rather than requests, so even a connection opened and dropped without a
  // request would show up.
  EXPECT_EQ(server.connections_accepted(), 0);
  // Plain http to loopback is how tests reach a plain server, and it works.
  HttpsServer plain(HttpsServer::Options{false});
  plain.reply("POST", "/p", 200, "{}");
  EXPECT_EQ(px::post(options(), QString::fromStdString(plain.url("/p")), {}, Json::object(),
                     clock->monotonic() + 8.0, CancelEvent::make())
                .status,
            200);
}

TEST_F(PolishExchangeTest, AnUntrustedOrMisnamedServerAndAClosedPortAreNotSent) {
  // This CA issues a certificate for a DNS name only, while the request goes to 127.0.0.1.
  TestCa other_names("DNS:api.vesk.test");
  HttpsServer misnamed(HttpsServer::Options{true, &other_names});
  misnamed.reply("POST", "/functions/v1/polish", 200, "{}");
  // Trusting the CA that signed it is not enough: the certificate names another host.
  const px::ExchangeOptions trusting{other_names.ca_path_utf8(), clock};
  EXPECT_EQ(not_sent_code([&] {
              px::post(trusting, url(misnamed), {}, Json::object(), clock->monotonic() + 8.0, CancelEvent::make());
            }),
            "network");
  // A server whose CA is not trusted.
  TestCa stranger;
  HttpsServer untrusted(HttpsServer::Options{true, &stranger});
  // The helper's options trust the shared test CA, which did not sign this server's certificate.
  EXPECT_EQ(not_sent_code([&] { post(untrusted); }), "network");
  // Connections may well have been accepted for the handshake, so requests are counted: no head
  // may be written before the certificate has been verified.
  EXPECT_EQ(misnamed.request_count() + untrusted.request_count(), 0u);

  // Binding to port 0 lets the system choose a free port; once the listener is closed, connecting
  // to that port is refused.
  const int fd = vesk::test::listen_on(0);
  const int port = vesk::test::port_of(fd);
  ::close(fd);
  EXPECT_EQ(not_sent_code([&] {
              px::post(options(), QString("https://127.0.0.1:%1/p").arg(port), {}, Json::object(),
                       clock->monotonic() + 8.0, CancelEvent::make());
            }),
            "network");
}

TEST_F(PolishExchangeTest, CancelBeforeSendingOrAPassedDeadlineSendsNothing) {
  auto cancel = CancelEvent::make();
  cancel->set();
  EXPECT_EQ(not_sent_code([&] { post(server, {}, Json::object(), cancel); }), "cancelled");
  // A budget of 0.0 puts the deadline exactly at the clock's current reading, which already counts
  // as passed.
  EXPECT_EQ(not_sent_code([&] { post(server, {}, Json::object(), CancelEvent::make(), 0.0); }), "timeout");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PolishExchangeTest, CancelWhileTheServerHangsClosesTheConnectionAtOnce) {
  std::atomic<bool> closed{false};
  std::atomic<long long> waited_ms{0};
  server.route("POST", "/functions/v1/polish", [&](Exchange& ex) {
    const auto start = std::chrono::steady_clock::now();
    closed = ex.wait_for_close(20s);
    waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  });
  auto cancel = CancelEvent::make();
  std::thread canceller([&] {
    // Cancelling only after the request has arrived makes this a failure after sending; an earlier
    // cancel would end as a NotSent.
    server.wait_for_requests(1, 10s);
    std::this_thread::sleep_for(100ms);
    cancel->set();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_after_sending([&] { post(server, {}, Json::object(), cancel); }), px::FailureKind::aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  canceller.join();
  // The handler stores its two results after the client has already returned, so the server is
  // stopped before they are read.
  server.stop();
  EXPECT_TRUE(closed.load());
  // The handler would wait up to 20 seconds, so a short wait shows that the client's close reached
  // the server promptly.
  EXPECT_LT(waited_ms.load(), 3000);
}

TEST_F(PolishExchangeTest, TheDeadlineIsReadFromTheInjectedClock) {
  server.route("POST", "/functions/v1/polish", [](Exchange& ex) { ex.hang(20s); });
  std::thread mover([&] {
    server.wait_for_requests(1, 10s);
    // The deadline was set to 8 seconds before the request went out, so advancing by 8.5 puts the
    // clock half a second past it while the client is waiting for the reply.
    clock->advance(8.5);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_after_sending([&] { post(server); }), px::FailureKind::timeout);
  // Three real seconds are less than both the 8-second budget and the 20-second hang, so only the
  // jump of the manual clock can end the call in time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  mover.join();
}

}  // namespace
