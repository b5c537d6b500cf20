// The Polish client over its own exchange against the in-process TLS server: the request body, the
// code/sent/counts of every kind of reply, local refusals that open nothing, transport failures,
// cancel and the injected deadline, and the budget and cost helpers.
#include "text/polish.h"

#include "core/cancel.h"
#include "core/clock.h"
#include "records/usage.h"
#include "support/https_server.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using vesk::CancelEvent;
using vesk::ManualClock;
using vesk::service::Json;
using vesk::service::account::Session;
using vesk::service::backend::Backend;
using vesk::test::Exchange;
using vesk::test::HttpsServer;
using vesk::test::TestCa;
namespace polish = vesk::text::polish;
namespace px = vesk::service::polish_exchange;

namespace {

// Runs the Polish client against an in-process TLS server, from the session lookup to the parsed
// reply or the PolishError. Each test scripts the server's answer for this path, builds a client
// with make(), and checks the result, or catches the error through failure() and checks its code,
// whether the request was sent, and its token counts. Backend, exchange and client share one
// ManualClock, so budgets run out only when a test advances it. Session and on_session are read at
// the moment of the call, which lets a test sign out or use up time in between.
const char* const PATH = "/functions/v1/polish";

class PolishClientTest : public ::testing::Test {
 protected:
  PolishClientTest() : clock(std::make_shared<ManualClock>()) {
    session = Session{"access-1", "refresh-1", 1e12, "owner@vesk.test"};
  }

  // An empty base means the fixture's own server. The session callback captures this, so a client
  // must not outlive the fixture. The Backend gets an empty Transport; the polish request travels
  // through the exchange built here, which is given the test CA's file.
  polish::Polisher make(const std::string& base = {}, const QString& api_key = "anon-key") {
    auto backend = std::make_shared<Backend>(
        QString::fromStdString(base.empty() ? server.base_url() : base), api_key,
        [this] {
          if (on_session) on_session();
          return session;
        },
        vesk::service::Transport{}, 10.0, clock);
    return polish::Polisher(backend, px::transport({TestCa::shared().ca_path_utf8(), clock}), clock);
  }

  // Returns the error by value so that callers can check it after the throw. When nothing or
  // something else is thrown, ADD_FAILURE has already failed the test, and the "upstream" error
  // returned only lets the remaining checks run; a row that expects "upstream" therefore cannot
  // pass by accident.
  static polish::PolishError failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const polish::PolishError& e) {
      return e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another failure left polish: " << e.what();
      return polish::PolishError("upstream");
    }
    ADD_FAILURE() << "no failure";
    return polish::PolishError("upstream");
  }

  std::shared_ptr<ManualClock> clock;
  std::optional<Session> session;
  // Runs before the session is handed over, so a test can make the lookup itself take time.
  std::function<void()> on_session;
  HttpsServer server;
};

TEST_F(PolishClientTest, SendsTheRequestAndReturnsTheRewriteWithItsCounts) {
  server.reply("POST", PATH, 200,
               R"({"version": 1, "text": "Hello there.", "usage": {"input_tokens": 3.9, "output_tokens": true,
                   "thinking_tokens": 7}})");
  QStringList terms;
  // None of these terms occurs in the text, yet 50 are sent: the client cuts the list to 50 but
  // does not filter it by the passage.
  for (int i = 0; i < 60; ++i) terms << QString("term%1").arg(i);
  const polish::PolishResult result =
      make().polish(QString::fromUtf8("hello there — grüß dich"), "friendly", "de-DE", terms, 8.0);
  EXPECT_EQ(result.text, "Hello there.");
  // A fractional count is cut down, 3.9 to 3.
  EXPECT_EQ(result.input_tokens, 3);
  EXPECT_EQ(result.output_tokens, std::nullopt);  // a boolean is no count
  EXPECT_EQ(result.thinking_tokens, 7);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(requests[0].header("apikey"), "anon-key");
  const Json body = Json::parse(requests[0].body);
  const std::vector<std::string> keys = {"version", "request_id", "style", "language", "text", "protected",
                                         "timeout_ms"};
  std::vector<std::string> got;
  for (const auto& [key, value] : body.items()) got.push_back(key);
  // The expected keys are not in alphabetical order, so this also checks the order in which they
  // were written to the body.
  EXPECT_EQ(got, keys);
  // Checked apart from the value, because 1.0 would compare equal to 1.
  EXPECT_TRUE(body["version"].is_number_integer());
  EXPECT_EQ(body["version"], 1);
  EXPECT_EQ(QString::fromStdString(body["request_id"].get<std::string>()), result.request_id);
  // The form of a version 4 UUID: a 4 opens the third group, and one of 8, 9, a or b opens the
  // fourth.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                  .match(result.request_id)
                  .hasMatch());
  EXPECT_EQ(body["style"], "friendly");
  EXPECT_EQ(body["language"], "de-DE");
  EXPECT_EQ(body["text"], "hello there — grüß dich");
  ASSERT_EQ(body["protected"].size(), 50u);
  EXPECT_EQ(body["protected"][49], "term49");
  EXPECT_TRUE(body["timeout_ms"].is_number_integer());
  EXPECT_EQ(body["timeout_ms"], 8000);
}

TEST_F(PolishClientTest, EveryReplyGetsItsCodeSentFlagAndCounts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    qsizetype chars;  // length of the passage
    QString code;
    // Three sources, by case: zero when the code says the request was refused before the provider,
    // even if the reply has usage (the 429 row reports 50 and 5 but yields 0); the reply's own
    // counts when it has usage; otherwise an estimate from the passage length.
    std::optional<long long> in, out;
    bool estimated;
  };
  // An estimate takes a third of the characters, rounded up, as output and adds 360 for input: 90
  // characters give 390 and 30, 3 give 361 and 1. A known code in the body beats the status, while
  // an unknown one such as "exploded" falls back to it. Usage with one unusable count is still no
  // estimate: 120.7 becomes 120 and -1 becomes no count.
  const std::vector<Case> cases = {
      {"401 without a body", 401, "", 10, "signed_out", 0, 0, false},
      {"403 waitlist", 403, R"({"code": "waitlist"})", 10, "waitlist", 0, 0, false},
      {"429 rate with usage", 429, R"({"code": "rate", "usage": {"input_tokens": 50, "output_tokens": 5}})", 10,
       "rate", 0, 0, false},
      {"400 unsupported language", 400, R"({"code": "unsupported_language"})", 10, "unsupported_language", 0, 0,
       false},
      {"502 without usage", 502, R"({"code": "upstream"})", 90, "upstream", 390, 30, true},
      {"503 with usage", 503, R"({"usage": {"input_tokens": 12, "output_tokens": 4}})", 90, "upstream", 12, 4, false},
      {"500 with an unknown code", 500, R"({"code": "exploded"})", 300, "upstream", 460, 100, true},
      {"504 by the status map", 504, "", 3, "timeout", 361, 1, true},
      {"499 by the status map", 499, "{}", 3, "cancelled", 361, 1, true},
      {"a known code beats the status map", 500, R"({"code": "timeout"})", 3, "timeout", 361, 1, true},
      {"a pre-provider code on any status", 500, R"({"code": "too_large"})", 3, "too_large", 0, 0, false},
      {"200 with version \"1\"", 200, R"({"version": "1", "text": "fine"})", 3, "invalid_response", 361, 1, true},
      {"200 with version true", 200, R"({"version": true, "text": "fine"})", 3, "invalid_response", 361, 1, true},
      {"200 with version 2 and counts", 200,
       R"({"version": 2, "text": "fine", "usage": {"input_tokens": 120.7, "output_tokens": -1}})", 3,
       "invalid_response", 120, std::nullopt, false},
      {"200 with a blank text", 200, R"({"version": 1, "text": " \n\t"})", 3, "invalid_response", 361, 1, true},
      {"200 without a text", 200, R"({"version": 1})", 3, "invalid_response", 361, 1, true},
      {"200 that is not JSON", 200, "Hello", 3, "invalid_response", 361, 1, true},
      {"200 that is a list", 200, "[1]", 3, "invalid_response", 361, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("POST", PATH, c.status, c.body);
    const polish::PolishError e =
        failure([&] { make().polish(QString(c.chars, QChar('a')), "clearer", "en-US"); });
    EXPECT_EQ(e.code(), c.code);
    // The server answered in each row, so the request counts as sent even when it was refused.
    EXPECT_TRUE(e.sent());
    EXPECT_FALSE(e.request_id().isEmpty());
    EXPECT_EQ(e.input_tokens(), c.in);
    EXPECT_EQ(e.output_tokens(), c.out);
    EXPECT_EQ(e.estimated(), c.estimated);
  }
}

TEST_F(PolishClientTest, LocalRefusalsOpenNothing) {
  auto cancelled = CancelEvent::make();
  cancelled->set();
  struct Case {
    const char* name;
    QString text;
    QString style;
    vesk::CancelEventPtr cancel;
    bool signed_in;
    QString code;
  };
  const std::vector<Case> cases = {
      {"unknown style", "hello", "poetic", nullptr, true, "invalid_request"},
      {"blank text", QString::fromUtf8(" \u2003\n"), "formal", nullptr, true, "invalid_request"},
      {"too long", QString(8001, QChar('a')), "formal", nullptr, true, "too_large"},
      {"already cancelled", "hello", "formal", cancelled, true, "cancelled"},
      {"signed out", "hello", "formal", nullptr, false, "signed_out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing in the loop signs in again, so a row added after the signed-out one would run
    // without a session.
    if (!c.signed_in) session.reset();
    const polish::PolishError e = failure([&] { make().polish(c.text, c.style, "en-US", {}, 8.0, c.cancel); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_FALSE(e.sent());
    // No count at all, unlike the zeros of a request that the server refused.
    EXPECT_EQ(e.input_tokens(), std::nullopt);
    EXPECT_FALSE(e.estimated());
  }
  // Exactly 8000 characters may go.
  session = Session{"access-1", "refresh-1", 1e12, "owner@vesk.test"};
  server.reply("POST", PATH, 200, R"({"version": 1, "text": "ok"})");
  EXPECT_EQ(make().polish(QString(8000, QChar('a')), "shorter", "en-US").text, "ok");
  // The server saw one connection in the whole test, the one for the 8000 characters, so none of
  // the refusals opened any.
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(PolishClientTest, TransportFailuresTellWhetherTheRequestWentOut) {
  // White space after a JSON value is valid, so this reply would parse if it were read whole; only
  // its size can make it fail.
  const std::string too_big(polish::MAX_RESPONSE_BYTES + 16384 + 1, ' ');
  struct Case {
    const char* name;
    std::string raw;
  };
  const std::vector<Case> after_sending = {
      {"oversized", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"version\": 1, \"text\": \"x\"}" + too_big},
      {"garbled status line", "HTPT/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
      {"Content-Length -1", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n{}"},
      {"hang-up", ""},
  };
  for (const Case& c : after_sending) {
    SCOPED_TRACE(c.name);
    server.route("POST", PATH, [&](Exchange& ex) { ex.raw(c.raw); });
    const polish::PolishError e = failure([&] { make().polish(QString(100, QChar('a')), "formal", "en-US"); });
    EXPECT_EQ(e.code(), "network");
    EXPECT_TRUE(e.sent());
    // 100 characters make 34 output tokens, and 360 more make 394 for input. The request went out
    // and may have been charged, so the error carries an estimate.
    EXPECT_EQ(e.input_tokens(), 394);
    EXPECT_EQ(e.output_tokens(), 34);
    EXPECT_TRUE(e.estimated());
  }
  // Taken after the failures above, which did reach the server, so that the check at the end sees
  // only what the refused rows add.
  const std::size_t reached = server.request_count();

  // Before anything was sent: another host's certificate, plain http off loopback, a header that
  // would break the head.
  TestCa other_names("DNS:api.vesk.test");
  // Its certificate names another host than the one in its address, so the TLS handshake fails and
  // no request is read.
  HttpsServer misnamed(HttpsServer::Options{true, &other_names});
  struct Refused {
    const char* name;
    std::string base;
    QString api_key;
    QString code;
  };
  const std::vector<Refused> refused = {
      {"another host's certificate", misnamed.base_url(), "anon-key", "network"},
      {"http off loopback", "http://api.vesk.test:" + std::to_string(server.port()), "anon-key", "network"},
      {"CR LF in a header", "", "anon\r\nX-Evil: 1", "invalid_request"},
  };
  // The first two rows fail while connecting and report "network". The third uses the fixture's
  // server, but the key would put a line break into the apikey header, so it is refused as an
  // invalid request.
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    const polish::PolishError e = failure([&] { make(c.base, c.api_key).polish("hello", "formal", "en-US"); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_FALSE(e.sent());
    // A request id exists even though nothing was sent.
    EXPECT_FALSE(e.request_id().isEmpty());
    EXPECT_EQ(e.input_tokens(), std::nullopt);
  }
  EXPECT_EQ(server.request_count(), reached);
  EXPECT_EQ(misnamed.request_count(), 0u);
}

TEST_F(PolishClientTest, CancelWhileTheServerHangsIsCancelledSentAndEstimated) {
  std::atomic<bool> closed{false};
  std::atomic<long long> waited_ms{0};
  server.route("POST", PATH, [&](Exchange& ex) {
    const auto start = std::chrono::steady_clock::now();
    closed = ex.wait_for_close(20s);
    waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  });
  auto cancel = CancelEvent::make();
  // Waits until the server has the request. An event set earlier would be refused locally, with
  // nothing sent.
  std::thread canceller([&] {
    server.wait_for_requests(1, 10s);
    cancel->set();
  });
  // Nobody advances the clock here, so the 8 s budget cannot run out and only the event can end
  // the call.
  const polish::PolishError e =
      failure([&] { make().polish(QString(100, QChar('a')), "formal", "en-US", {}, 8.0, cancel); });
  // Joined before the checks: a std::thread that is still joinable when destroyed ends the
  // program.
  canceller.join();
  EXPECT_EQ(e.code(), "cancelled");
  EXPECT_TRUE(e.sent());
  EXPECT_EQ(e.input_tokens(), 394);
  EXPECT_TRUE(e.estimated());
  // The handler writes both atomics on the server's side, so the server is stopped before they are
  // read.
  server.stop();
  EXPECT_TRUE(closed.load());
  EXPECT_LT(waited_ms.load(), 2000);  // the hang would have lasted 20 s
}

TEST_F(PolishClientTest, TheDeadlineRunsOnTheInjectedClockFromBeforeTheHeaders) {
  server.route("POST", PATH, [](Exchange& ex) { ex.hang(20s); });
  // Moving the clock by 5 s once the request has arrived passes the 4 s budget while hardly any
  // real time goes by. The limit of 3 s real time below fails if the client waits on the system
  // clock instead.
  std::thread mover([&] {
    server.wait_for_requests(1, 10s);
    clock->advance(5.0);
  });
  const auto started = std::chrono::steady_clock::now();
  polish::PolishError e = failure([&] { make().polish("hello", "formal", "en-US", {}, 4.0); });
  mover.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(e.code(), "timeout");
  EXPECT_TRUE(e.sent());
  EXPECT_TRUE(e.estimated());

  // A session refresh that used up the budget leaves nothing to send with.
  on_session = [this] { clock->advance(9.0); };
  // The budget starts before the session is fetched: the lookup takes 9 s of the 8 s allowed, so
  // the call times out unsent and the server still counts only the first request.
  e = failure([&] { make().polish("hello", "formal", "en-US", {}, 8.0); });
  EXPECT_EQ(e.code(), "timeout");
  EXPECT_FALSE(e.sent());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(PolishHelpers, BudgetEstimateCostAndFailureText) {
  // One second is added to the base of 3 for each full 150 words, up to 8: 299 words give 4, 750
  // give 8, and 2000 stay at 8. Negative counts are treated like zero.
  const std::vector<std::pair<long long, int>> budgets = {{-5, 3}, {0, 3}, {149, 3}, {150, 4}, {299, 4},
                                                           {750, 8}, {2000, 8}};
  for (const auto& [words, seconds] : budgets) EXPECT_EQ(polish::polish_timeout(words), seconds) << words;

  EXPECT_EQ(polish::estimated_tokens(QString(100, QChar('a'))).input, 394);
  EXPECT_EQ(polish::estimated_tokens(QString(100, QChar('a'))).output, 34);
  // Four emoji are eight UTF-16 units; counting units would give 3 instead of 2.
  EXPECT_EQ(polish::estimated_tokens(QString::fromUtf8("😀😀😀😀")).output, 2);  // characters, not UTF-16 units

  EXPECT_DOUBLE_EQ(polish::polish_cost(1'000'000.0, 1'000'000.0),
                   vesk::records::usage::estimate_translation(1'000'000.0, 1'000'000.0).cost);
  // One million input tokens and no output cost exactly the input price per million.
  EXPECT_DOUBLE_EQ(polish::polish_cost(1'000'000.0, 0.0), vesk::records::usage::TRANSLATION_INPUT_PER_MILLION);

  // An unknown code is replaced by "upstream" in the error itself, so the user's message and the
  // log line both follow from the replacement and the original word appears in neither.
  const polish::PolishError unknown("something_else", true);
  EXPECT_EQ(unknown.code(), "upstream");
  EXPECT_STREQ(unknown.what(), "Polish is unavailable right now.");
  EXPECT_EQ(unknown.log_text(), "PolishError: upstream");
  EXPECT_STREQ(polish::PolishError("signed_out").what(), "Please sign in to Vesk.");
}

}  // namespace
