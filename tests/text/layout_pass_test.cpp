// The hosted Layout pass against an in-process HTTPS server.
#include "core/log.h"
#include "text/formatting.h"
#include "text/hosted_fixture.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace vesk::text::formatting {
namespace {

using test::HttpsServer;
using nlohmann::json;

// gtest builds a fresh fixture, and so a fresh server and client, for each test. A test scripts
// the reply first and then calls run, which goes through the real transport to that same path.
class LayoutPassTest : public ::testing::Test {
 protected:
  // An attempt can outlive the format_layout call that started it, as it does after a timeout, so
  // the server stops after the count of running attempts has dropped to zero. The wait is bounded
  // at five seconds, and running out fails the test instead of hanging it.
  void TearDown() override {
    EXPECT_TRUE(test::wait_until([] { return attempts_running() == 0; }));
    server.stop();
  }

  QString url() const { return QString::fromStdString(server.url("/functions/v1/format")); }

  // The timeout is in seconds: 0.25 ends before a reply that is held back for 800 ms.
  LayoutResult run(const QString& text, double timeout = TIMEOUT, const QString& language = "en-US") {
    return format_layout(text, language, url(), test::signed_in_headers, post_over(client), timeout);
  }

  void answer(int status, const json& body) { server.reply("POST", "/functions/v1/format", status, body.dump()); }

  HttpsServer server;
  std::shared_ptr<service::http::Client> client = test::client_trusting_test_ca();
};

TEST_F(LayoutPassTest, AcceptedParagraphsAndTheRequestFrame) {
  const QString text = "Hi Sam thanks for the notes see you Friday";
  // The proposal changes nothing but spaces into blank lines, which is why it is accepted. The
  // fractional count 31.9 is cut to 31, not rounded to 32.
  answer(200, {{"text", "Hi Sam\n\nthanks for the notes\n\nsee you Friday"},
               {"usage", {{"input_tokens", 120}, {"output_tokens", 31.9}}}});
  // The empty language is deliberate: it must go out as "und" in the body.
  const LayoutResult result = run(text, TIMEOUT, {});
  EXPECT_EQ(result.status, "completed");
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.text, "Hi Sam\n\nthanks for the notes\n\nsee you Friday");
  EXPECT_EQ(result.input_tokens, 120);
  EXPECT_EQ(result.output_tokens, 31);

  // ASSERT rather than EXPECT, because front() on an empty list would be undefined behaviour.
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(request.header("apikey"), "key-1");
  const json body = test::body_of(request);
  EXPECT_EQ(body["version"], 1);
  EXPECT_EQ(body["text"], text.toStdString());
  EXPECT_EQ(body["language"], "und");
  EXPECT_EQ(QString::fromStdString(body["request_id"]), result.request_id);
  // A lowercase version 4 UUID: the third group opens with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                  .match(result.request_id)
                  .hasMatch());
}

// Status and acceptance are separate answers. A refused proposal still ends as "completed", with
// accepted false and the original text placed.
TEST_F(LayoutPassTest, TheLockDecidesWhatIsPlaced) {
  struct Case {
    const char* name;
    QString text;
    QString proposal;
    bool accepted;
    QString placed;
  };
  // In the last row the reply holds a no-break space after "see" and a line break after "you". It
  // is accepted, but the placed text keeps the plain space of the original and takes over just the
  // break.
  const std::vector<Case> cases = {
      {"a changed apostrophe is refused", "don't stop", QString::fromUtf8("don\u2019t\nstop"), false, "don't stop"},
      {"\")\" markers come out as \"n. \"", "eggs milk", "1) eggs\n2) milk", true, "1. eggs\n2. milk"},
      {"a list from 3 is refused", "eggs milk", "3) eggs\n4) milk", false, "eggs milk"},
      {"a break after the comma", QString::fromUtf8("はい、そうです"), QString::fromUtf8("はい、\nそうです"), true,
       QString::fromUtf8("はい、\nそうです")},
      {"no break before a digit", QString::fromUtf8("はい、3時"), QString::fromUtf8("はい、\n3時"), false,
       QString::fromUtf8("はい、3時")},
      {"a reply's no-break space is never placed", "see you soon", QString::fromUtf8("see\u00a0you\nsoon"), true,
       "see you\nsoon"},
  };
  for (const Case& c : cases) {
    answer(200, {{"text", c.proposal.toStdString()}});
    const LayoutResult result = run(c.text);
    EXPECT_EQ(result.status, "completed") << c.name;
    EXPECT_EQ(result.accepted, c.accepted) << c.name;
    EXPECT_EQ(result.text, c.placed) << c.name;
    EXPECT_FALSE(result.request_id.isEmpty()) << c.name;
  }
}

TEST_F(LayoutPassTest, ALateReplyIsCancelledWithItsId) {
  server.route("POST", "/functions/v1/format", [](test::Exchange& exchange) {
    exchange.delay(std::chrono::milliseconds(800));
    exchange.respond(200, R"({"text": "a\nb", "usage": {"input_tokens": 5, "output_tokens": 5}})");
  });
  // The limit of 250 ms passes while the server holds the reply for 800 ms. The request has
  // already left, so the result is "cancelled" with an id, not "skipped".
  const LayoutResult result = run("a b", 0.25);
  EXPECT_EQ(result.status, "cancelled");
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.text, "a b");
  // The late reply reports 5 tokens, but the result was settled before it came, so the count stays
  // 0.
  EXPECT_EQ(result.input_tokens, 0);
  // run may return before the server has the request on record, hence the bounded wait before
  // front() is read.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(2)));
  EXPECT_EQ(QString::fromStdString(test::body_of(server.requests().front())["request_id"]), result.request_id);
}

// The time limit covers fetching the headers as well: 100 ms run out during a call that takes 400
// ms. Nothing has been sent by then, so the status is "skipped" and there is no request id.
TEST_F(LayoutPassTest, SlowHeadersSkipAndTheRequestNeverLeaves) {
  answer(200, {{"text", "a\nb"}});
  // slow_headers holds a reference to this local and is still running when format_layout returns.
  // The wait for attempts_running below must therefore stay, or the callback could write to a
  // variable that is gone.
  std::atomic<bool> headers_done{false};
  const auto slow_headers = [&headers_done] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    headers_done = true;
    return test::signed_in_headers();
  };
  const LayoutResult result = format_layout("a b", "en", url(), slow_headers, post_over(client), 0.1);
  EXPECT_EQ(result.status, "skipped");
  EXPECT_TRUE(result.request_id.isEmpty());
  // A request count of zero proves something only after the abandoned attempt has ended; checked
  // earlier, it could miss a request that leaves late.
  EXPECT_TRUE(test::wait_until([] { return attempts_running() == 0; }));
  EXPECT_TRUE(headers_done.load());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(LayoutPassTest, SignedOutAndUnsendableTextsSendNothing) {
  // A reply stands ready, so a request that did slip out would be answered and would show in the
  // count checked below.
  answer(200, {{"text", "a\nb"}});
  const auto signed_out = []() -> service::Headers { throw std::runtime_error("signed out"); };
  EXPECT_EQ(format_layout("a b", "en", url(), signed_out, post_over(client)).status, "skipped");
  EXPECT_EQ(run(QString::fromUtf8(" \u00a0\n ")).status, "skipped");
  // One character over the limit skips the whole text; it is not shortened to fit.
  EXPECT_EQ(run(QString("x").repeated(MAX_CHARS + 1)).status, "skipped");
  EXPECT_EQ(server.request_count(), 0u);
  // Exactly the limit in code points (astral characters count once) is sent.
  answer(200, {{"text", "x"}});
  // The emoji takes two UTF-16 units in a QString, so this text has a size() of twice MAX_CHARS.
  // It passes because the limit counts code points.
  EXPECT_EQ(run(QString::fromUtf8("😀").repeated(MAX_CHARS)).status, "completed");
  EXPECT_EQ(server.request_count(), 1u);
}

// Token counts are read independently of the status and the text, so a 503 that reports 40 and 2
// still yields 40 and 2 in a "failed" result.
TEST_F(LayoutPassTest, FailedRepliesKeepTheirCounts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    qint64 input;
    qint64 output;
  };
  // A count that is a boolean, negative or too large for qint64 reads as 0. The value
  // 18446744073709551615 would fit an unsigned 64-bit integer but not the signed field.
  const std::vector<Case> cases = {
      {"503 with usage", 503, R"({"usage": {"input_tokens": 40, "output_tokens": 2}})", 40, 2},
      {"500 that is not JSON", 500, "<html>busy</html>", 0, 0},
      {"200 without text", 200, R"({"usage": {"input_tokens": 3, "output_tokens": 1}})", 3, 1},
      {"200 whose text is not a string", 200, R"({"text": 5})", 0, 0},
      {"200 that is not JSON", 200, "a\nb", 0, 0},
      {"200 with an array", 200, R"(["a\nb"])", 0, 0},
      {"counts that are not counts", 200,
       R"({"usage": {"input_tokens": true, "output_tokens": -1}})", 0, 0},
      {"a count past 64 bits", 503, R"({"usage": {"input_tokens": 1e30, "output_tokens": 18446744073709551615}})", 0,
       0},
      {"an empty body", 200, "", 0, 0},
  };
  for (const Case& c : cases) {
    // Uses server.reply directly because answer takes a json value and could not send bodies that
    // are not JSON.
    server.reply("POST", "/functions/v1/format", c.status, c.body);
    const LayoutResult result = run("a b");
    EXPECT_EQ(result.status, "failed") << c.name;
    EXPECT_FALSE(result.accepted) << c.name;
    EXPECT_EQ(result.text, "a b") << c.name;
    EXPECT_FALSE(result.request_id.isEmpty()) << c.name;
    EXPECT_EQ(result.input_tokens, c.input) << c.name;
    EXPECT_EQ(result.output_tokens, c.output) << c.name;
  }
}

TEST_F(LayoutPassTest, AnOversizedReplyReadsAsNothing) {
  // The padding alone fills MAX_REPLY_BYTES, so the JSON around it pushes the body over the bound.
  // The JSON is well formed, which leaves size as the reason for the failure.
  std::string big = R"({"text": "a\nb", "pad": ")" + std::string(MAX_REPLY_BYTES, 'x') + R"("})";
  server.reply("POST", "/functions/v1/format", 200, big);
  LayoutResult result = run("a b");
  EXPECT_EQ(result.status, "failed");
  EXPECT_EQ(result.text, "a b");
  // The transport still tells the status of the reply it could not read, success or refusal.
  for (const int status : {200, 503}) {
    server.reply("POST", "/functions/v1/format", status, big);
    // Calls the transport without format_layout around it, to see the raw pair of status and
    // optional body.
    const LayoutReply reply = post_over(client)(url(), vesk::json::Json::object(), TIMEOUT, test::signed_in_headers());
    EXPECT_EQ(reply.first, status);
    if (status == 200) {
      EXPECT_FALSE(reply.second.has_value());
    }
  }
  // Exactly the bound is read.
  std::string fits = R"({"text": "a\nb", "pad": ")";
  // The 2 leaves room for the closing quote and brace, so the body ends at exactly
  // MAX_REPLY_BYTES.
  fits += std::string(MAX_REPLY_BYTES - fits.size() - 2, 'x') + R"("})";
  ASSERT_EQ(fits.size(), MAX_REPLY_BYTES);
  server.reply("POST", "/functions/v1/format", 200, fits);
  result = run("a b");
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(result.text, "a\nb");
}

TEST_F(LayoutPassTest, ABrokenConnectionIsCancelledAndNoTextIsLogged) {
  std::mutex mutex;
  QStringList lines;
  // The mutex guards lines in case log calls come from another thread than the test's. The
  // observer captures both locals by reference, so it has to be removed before they go out of
  // scope.
  const int observer = log::add_observer([&](log::Level, const QString& line) {
    std::lock_guard lock(mutex);
    lines << line;
  });
  // The connection breaks after the request has reached the server, which gives "cancelled";
  // "failed" is for replies that arrived but could not be used.
  server.route("POST", "/functions/v1/format", [](test::Exchange& exchange) { exchange.drop(); });
  const LayoutResult dropped = run("secret words here");
  EXPECT_EQ(dropped.status, "cancelled");
  EXPECT_FALSE(dropped.request_id.isEmpty());
  // Nothing listens on the address: no connection is also "cancelled", since it was sent.
  const LayoutResult refused =
      format_layout("secret words here", "en", "https://127.0.0.1:1/functions/v1/format", test::signed_in_headers,
                    post_over(client));
  EXPECT_EQ(refused.status, "cancelled");
  log::remove_observer(observer);
  std::lock_guard lock(mutex);
  // Both runs above send a text with "secret" in it, so a log line quoting either one would be
  // caught here.
  for (const QString& line : lines) EXPECT_FALSE(line.contains("secret")) << line.toStdString();
}

}  // namespace
}  // namespace vesk::text::formatting
