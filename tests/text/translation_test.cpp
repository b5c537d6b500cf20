// The translation client against an in-process HTTPS server.
#include "text/hosted_fixture.h"
#include "text/translation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace vesk::text::translation {
namespace {

using nlohmann::json;
using service::backend::Backend;

// The lambda is where the backend gets its session. It hands out the same token on each call, or
// an empty optional when `signed_in` is false, which is how the signed-out refusal is provoked.
std::shared_ptr<Backend> backend_at(const std::string& base, bool signed_in = true) {
  return std::make_shared<Backend>(QString::fromStdString(base), QStringLiteral("key-1"), [signed_in] {
    if (!signed_in) return std::optional<service::account::Session>();
    service::account::Session session;
    session.access_token = QStringLiteral("access-1");
    // Read as Unix seconds, 4e9 lies in the year 2096, so the session does not run out while a
    // test is running.
    session.expires_at = 4e9;
    return std::optional<service::account::Session>(session);
  });
}

// The reply a correct server gives: every unit back, in the order given.
json reply_for(const json& request, const std::vector<std::string>& order = {}) {
  json units = json::array();
  // With no `order` the request is echoed and each text comes back in angle brackets, so "hello"
  // gives "<hello>". With an `order` the request is never looked at, so callers may pass `{}` for
  // it and name missing, foreign or repeated ids at will.
  if (order.empty()) {
    for (const json& unit : request["units"])
      units.push_back({{"id", unit["id"]}, {"text", "<" + unit["text"].get<std::string>() + ">"}});
  } else {
    for (const std::string& id : order) units.push_back({{"id", id}, {"text", "t-" + id}});
  }
  return {{"version", 1}, {"units", units}};
}

// gtest builds a new fixture for each test, so the routes and the request count start afresh every
// time. The client trusts the test CA, without which the TLS handshake with the in-process server
// would fail.
class TranslationTest : public ::testing::Test {
 protected:
  // Only the attempt time-out can be changed here; the connect time-out keeps its default. Each
  // call makes a new Translator and Backend over the one shared client.
  Translator translator(double timeout = ATTEMPT_TIMEOUT, bool signed_in = true) const {
    return Translator(backend_at(server.base_url(), signed_in), post_over(client), CONNECT_TIMEOUT, timeout);
  }
  void answer(int status, const json& body) { server.reply("POST", "/functions/v1/translate", status, body.dump()); }
  // The reply is worked out anew from each request, so it can echo the ids that were sent. `make`
  // is captured by value because the handler runs after this method has returned.
  void answer_with(std::function<json(const json&)> make) {
    server.route("POST", "/functions/v1/translate", [make](test::Exchange& exchange) {
      exchange.respond(200, make(json::parse(exchange.request().body)).dump());
    });
  }
  static std::vector<TextUnit> one(const QString& text = "hello") { return {{"segment-1", text}}; }

  // The code of the failure of `call`, or "" when it succeeded.
  template <class F>
  static QString code_of(F&& call) {
    // Only TranslationError becomes a code. Any other exception leaves the helper and fails the
    // test instead of passing for a refusal.
    try {
      call();
    } catch (const TranslationError& failure) {
      return failure.code();
    }
    return {};
  }

  test::HttpsServer server;
  std::shared_ptr<service::http::Client> client = test::client_trusting_test_ca();
};

TEST_F(TranslationTest, LocalRefusalsSendNothing) {
  // The server would answer correctly, so a request that slipped past the local checks would show
  // up as an empty code as well as in the request count.
  answer_with([](const json& request) { return reply_for(request); });
  const Translator t = translator();
  std::vector<TextUnit> nine;
  // The ids u0 to u8 are distinct and the texts are not empty, which leaves the number of units as
  // the only thing to refuse.
  for (int i = 0; i < 9; ++i) nine.push_back({QString("u%1").arg(i), "x"});
  struct Case {
    const char* name;
    std::vector<TextUnit> units;
    QString purpose;
    QString target;
    QString code;
  };
  // The length limit applies to the sum over the units and counts code points: 4000 + 4001 = 8001
  // is too large although neither unit is too long alone. The last row breaks the rules for
  // purpose, units and target at once; "invalid_request" rather than "unsupported_language" shows
  // that the target is not checked first.
  const std::vector<Case> cases = {
      {"purpose chat", one(), "chat", "de", "invalid_request"},
      {"empty target", one(), "dictation", "", "unsupported_language"},
      {"no unit", {}, "dictation", "de", "invalid_request"},
      {"nine units", nine, "dictation", "de", "invalid_request"},
      {"a repeated id", {{"a", "x"}, {"a", "y"}}, "dictation", "de", "invalid_request"},
      {"an empty id", {{"", "x"}}, "dictation", "de", "invalid_request"},
      {"an empty text", {{"a", ""}}, "reader", "de", "invalid_request"},
      {"over 8000 characters", {{"a", QString("x").repeated(4000)}, {"b", QString::fromUtf8("😀").repeated(4001)}},
       "reader", "de", "too_large"},
      // The first check that fails decides.
      {"a bad purpose before a bad target", {}, "chat", "", "invalid_request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { t.translate(c.units, c.purpose, "und", c.target); }), c.code) << c.name;
  }
  // The event is set before the call, so the cancel has to be noticed before the request goes out,
  // not while a reply is awaited.
  const auto cancelled = CancelEvent::make();
  cancelled->set();
  EXPECT_EQ(code_of([&] { t.translate(one(), "dictation", {}, "de", {}, {}, cancelled); }), "cancelled");
  EXPECT_EQ(code_of([&] { translator(ATTEMPT_TIMEOUT, false).translate(one(), "dictation", {}, "de"); }), "signed_out");
  // The count runs over the whole test, so this one check covers every refusal above.
  EXPECT_EQ(server.request_count(), 0u);
  // Exactly 8000 code points are sent.
  EXPECT_EQ(code_of([&] { t.translate({{"a", QString::fromUtf8("😀").repeated(MAX_SOURCE_CHARS)}}, "reader", {}, "de"); }),
            "");
  // 8000 of these emoji take 16000 UTF-16 units in a QString, yet they pass, because the limit is
  // in code points.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TranslationTest, TheRequestFrameAndShuffledUnitsComeBackInOrder) {
  answer_with([](const json&) {
    // The units come back as c, a, b. The client has to match them by id and restore the order of
    // the request.
    json reply = reply_for({}, {"c", "a", "b"});
    // A fractional count is accepted and cut down to a whole number: 12.7 is expected as 12, not
    // 13.
    reply["usage"] = {{"input_tokens", 30}, {"output_tokens", 12.7}};
    return reply;
  });
  // Both contexts are 1500 characters long and are cut to 1000 on the side away from the text. The
  // lower-case 500 at the start of `before` and at the end of `after` must be gone, leaving the
  // upper-case 1000 nearest to the units.
  const QString before = QString("b").repeated(500) + QString("B").repeated(1000);
  const QString after = QString("A").repeated(1000) + QString("a").repeated(500);
  const TranslationResult result = translator().translate({{"a", "one"}, {"b", "two"}, {"c", "three"}}, "reader", {},
                                                          "fr-FR", before, after);
  ASSERT_EQ(result.units.size(), 3u);
  EXPECT_EQ(result.units[0], (TextUnit{"a", "t-a"}));
  EXPECT_EQ(result.units[1], (TextUnit{"b", "t-b"}));
  EXPECT_EQ(result.units[2], (TextUnit{"c", "t-c"}));
  // The reply names no target language, so the result reports the one that was asked for.
  EXPECT_EQ(result.target_language, "fr-FR");
  EXPECT_EQ(result.input_tokens, 30);
  EXPECT_EQ(result.output_tokens, 12);

  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(request.header("apikey"), "key-1");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const json body = test::body_of(request);
  EXPECT_EQ(body["version"], 1);
  // The reply carries no id of its own either, so the result keeps the one the client made up and
  // sent.
  EXPECT_EQ(QString::fromStdString(body["request_id"]), result.request_id);
  EXPECT_EQ(body["purpose"], "reader");
  // The source language was left empty in the call and goes out as "und".
  EXPECT_EQ(body["source_language"], "und");
  EXPECT_EQ(body["target_language"], "fr-FR");
  EXPECT_EQ(body["units"], json::parse(R"([{"id": "a", "text": "one"}, {"id": "b", "text": "two"}, {"id": "c", "text": "three"}])"));
  EXPECT_EQ(body["context_before"], std::string(1000, 'B'));
  EXPECT_EQ(body["context_after"], std::string(1000, 'A'));
}

TEST_F(TranslationTest, ServerNamesItsIdAndTargetAndUsageMayBeMissing) {
  answer_with([](const json& request) {
    json reply = reply_for(request);
    // What the server names wins over what was requested: the call asks for "de" and the result
    // says "de-CH".
    reply["request_id"] = "server-id";
    reply["target_language"] = "de-CH";
    return reply;
  });
  const TranslationResult result = translator().translate(one(), "dictation", "en", "de");
  EXPECT_EQ(result.request_id, "server-id");
  EXPECT_EQ(result.target_language, "de-CH");
  // Missing usage stays distinct from a count of 0, while the cost of unknown counts is still 0.0,
  // so callers can add it up without a check.
  EXPECT_EQ(result.input_tokens, std::nullopt);
  EXPECT_EQ(translation_cost(result.input_tokens, result.output_tokens), 0.0);
  EXPECT_GT(translation_cost(1000, 1000), 0.0);
}

TEST_F(TranslationTest, RepliesAreValidatedStrictly) {
  // The request always holds units a and b, and each reply departs from a correct one. Version 1.0
  // needs a check of the type, since nlohmann holds 1.0 and 1 to be equal. The list `{{"a", "x"}}`
  // becomes the object {"a": "x"}, which is how `units` stops being a list.
  const std::vector<std::pair<const char*, std::function<json(const json&)>>> cases = {
      {"a requested unit missing", [](const json&) { return reply_for({}, {"a"}); }},
      {"a unit added", [](const json&) { return reply_for({}, {"a", "b", "x"}); }},
      {"a foreign id", [](const json&) { return reply_for({}, {"a", "x"}); }},
      {"an id twice", [](const json&) { return reply_for({}, {"a", "b", "b"}); }},
      {"an empty text",
       [](const json&) { return json{{"version", 1}, {"units", {{{"id", "a"}, {"text", ""}}, {{"id", "b"}, {"text", "y"}}}}}; }},
      {"version 2", [](const json& r) { json j = reply_for(r); j["version"] = 2; return j; }},
      {"version 1.0", [](const json& r) { json j = reply_for(r); j["version"] = 1.0; return j; }},
      {"version true", [](const json& r) { json j = reply_for(r); j["version"] = true; return j; }},
      {"no version", [](const json& r) { json j = reply_for(r); j.erase("version"); return j; }},
      {"units not a list", [](const json&) { return json{{"version", 1}, {"units", {{"a", "x"}}}}; }},
      {"an id that is a number",
       [](const json&) { return json{{"version", 1}, {"units", {{{"id", 1}, {"text", "x"}}, {{"id", "b"}, {"text", "y"}}}}}; }},
      {"over 32000 translated characters",
       [](const json&) {
         // 16000 + 16001 = 32001: the limit is on the sum over the units, as it is for the source
         // text.
         return json{{"version", 1},
                     {"units", {{{"id", "a"}, {"text", std::string(16000, 'x')}}, {{"id", "b"}, {"text", std::string(16001, 'y')}}}}};
       }},
      {"an array", [](const json&) { return json::array({1}); }},
      {"nested past the limit",
       [](const json& r) {
         // The rest of the reply is correct, so the refusal has to come from the 40 nested arrays,
         // although they sit under an extra key.
         json j = reply_for(r);
         json deep = 1;
         for (int i = 0; i < 40; ++i) deep = json::array({deep});
         j["extra"] = deep;
         return j;
       }},
  };
  for (const auto& [name, make] : cases) {
    answer_with(make);
    try {
      translator().translate({{"a", "x"}, {"b", "y"}}, "dictation", {}, "de");
      ADD_FAILURE() << name << ": accepted";
    } catch (const TranslationError& failure) {
      EXPECT_EQ(failure.code(), "invalid_response") << name;
      // The request did go out, so the failure must say so and still carry an id, even though the
      // reply itself was unusable.
      EXPECT_TRUE(failure.sent()) << name;
      EXPECT_FALSE(failure.request_id().isEmpty()) << name;
    }
  }
  // Exactly 32000 is accepted.
  answer_with([](const json&) {
    return json{{"version", 1},
                {"units", {{{"id", "a"}, {"text", std::string(16000, 'x')}}, {{"id", "b"}, {"text", std::string(16000, 'y')}}}}};
  });
  EXPECT_EQ(code_of([&] { translator().translate({{"a", "x"}, {"b", "y"}}, "dictation", {}, "de"); }), "");
}

TEST_F(TranslationTest, StatusTable) {
  struct Case {
    int status;
    json body;
    QString code;
  };
  // A known code in the body overrides the status: 500 with "too_large" gives "too_large". An
  // unknown one ("teapot") or one that is not a string (7) is ignored and the status decides.
  // Statuses without a meaning of their own, such as 404, 418 and 302, end as "upstream".
  const std::vector<Case> cases = {
      {401, json::object(), "signed_out"},   {403, json::object(), "waitlist"},  {400, json::object(), "invalid_request"},
      {404, json::object(), "upstream"},     {413, json::object(), "too_large"}, {429, {{"code", "teapot"}}, "rate"},
      {499, json::object(), "cancelled"},    {504, json::object(), "timeout"},   {418, json::object(), "upstream"},
      {500, {{"code", "too_large"}}, "too_large"}, {502, {{"code", 7}}, "upstream"},
      {503, {{"code", "upstream"}, {"usage", {{"input_tokens", 9}, {"output_tokens", 0}}}}, "upstream"},
      {302, json::object(), "upstream"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    try {
      translator().translate(one(), "dictation", {}, "de");
      ADD_FAILURE() << c.status;
    } catch (const TranslationError& failure) {
      EXPECT_EQ(failure.code(), c.code) << c.status;
      EXPECT_EQ(failure.message(), MESSAGES().message(c.code)) << c.status;
      // what() carries the short code, while the text for the user comes from message().
      EXPECT_EQ(QString::fromUtf8(failure.what()), c.code) << c.status;
      EXPECT_TRUE(failure.sent());
      // Usage sent along with an error is kept, and an output count of 0 is a real count, not a
      // missing one.
      if (c.status == 503) {
        EXPECT_EQ(failure.input_tokens(), 9);
        EXPECT_EQ(failure.output_tokens(), 0);
      }
    }
  }
  EXPECT_EQ(MESSAGES().message("signed_out"), "Please sign in to Vesk.");
  // A code outside the known set is replaced when the error is built, so code() gives "upstream"
  // and not "teapot".
  const TranslationError unknown("teapot");
  EXPECT_EQ(unknown.code(), "upstream");
  EXPECT_EQ(unknown.message(), "Translation is unavailable right now. Try again.");
}

TEST_F(TranslationTest, AReplyOverTheBoundIsReadByItsStatus) {
  // A length-framed body one byte over the bound: a success status makes it a malformed reply, an
  // error status keeps the status's own code.
  const std::string big = R"({"version": 1, "pad": ")" + std::string(MAX_RESPONSE_BYTES, 'x') + R"("})";
  const std::vector<std::pair<int, QString>> cases = {{200, "invalid_response"}, {429, "rate"}, {413, "too_large"}};
  for (const auto& [status, code] : cases) {
    server.reply("POST", "/functions/v1/translate", status, big);
    EXPECT_EQ(code_of([&] { translator().translate(one(), "dictation", {}, "de"); }), code) << status;
  }
}

TEST_F(TranslationTest, TransportFailures) {
  // Nothing listens: "network".
  const Translator refused(backend_at("https://127.0.0.1:1"), post_over(client));
  EXPECT_EQ(code_of([&] { refused.translate(one(), "dictation", {}, "de"); }), "network");
  // The server stays silent past the read time-out: "timeout"; with the event set meanwhile,
  // "cancelled".
  server.route("POST", "/functions/v1/translate", [](test::Exchange& exchange) { exchange.hang(std::chrono::seconds(3)); });
  EXPECT_EQ(code_of([&] { translator(0.3).translate(one(), "dictation", {}, "de"); }), "timeout");
  const auto cancel = CancelEvent::make();
  // The event is set after 100 ms, well inside the 400 ms attempt. When the read then times out,
  // the cancel takes precedence over "timeout".
  std::thread setter([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel->set();
  });
  EXPECT_EQ(code_of([&] { translator(0.4).translate(one(), "dictation", {}, "de", {}, {}, cancel); }), "cancelled");
  // A std::thread that is still joinable when destroyed ends the program, so it is joined before
  // the test returns.
  setter.join();
}

TEST_F(TranslationTest, ACancelDuringASlowReplyWaitsForItAndKeepsTheCounts) {
  server.route("POST", "/functions/v1/translate", [](test::Exchange& exchange) {
    // The reply leaves after 300 ms and the cancel comes at 50 ms, so the event is set while the
    // request is under way.
    exchange.delay(std::chrono::milliseconds(300));
    json reply = reply_for(json::parse(exchange.request().body));
    reply["usage"] = {{"input_tokens", 11}, {"output_tokens", 4}};
    exchange.respond(200, reply.dump());
  });
  const auto cancel = CancelEvent::make();
  std::thread setter([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel->set();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    translator().translate(one(), "dictation", {}, "de", {}, {}, cancel);
    ADD_FAILURE() << "not cancelled";
  } catch (const TranslationError& failure) {
    EXPECT_EQ(failure.code(), "cancelled");
    EXPECT_TRUE(failure.sent());
    EXPECT_EQ(failure.input_tokens(), 11);  // charged: the caller can book it
    EXPECT_EQ(failure.output_tokens(), 4);
    EXPECT_FALSE(failure.request_id().isEmpty());
  }
  // The request in flight was not interrupted: the reply was waited for.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  setter.join();
}

TEST_F(TranslationTest, AReplyThatIsNotHttpIsUpstream) {
  // A bare TCP socket plays the server here, because the reply must not be HTTP at all.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system picks a free one on bind; getsockname then writes the chosen
  // port back into `address` for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the thread does, so a client that connects before accept is reached
  // waits in the backlog instead of being refused.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  std::thread peer([listener] {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[4096];
    (void)::recv(connection, buffer, sizeof buffer, 0);
    // The size less one leaves out the closing NUL, and MSG_NOSIGNAL keeps a connection already
    // closed by the client from raising SIGPIPE.
    const char garbage[] = "SSH-2.0-nothing-like-http\r\n\r\n";
    (void)::send(connection, garbage, sizeof garbage - 1, MSG_NOSIGNAL);
    ::shutdown(connection, SHUT_RDWR);
    ::close(connection);
  });
  // The address is plain http: under https the same bytes would break the TLS handshake and never
  // be read as a reply.
  const Translator t(backend_at("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))), post_over(client), 2.0,
                     2.0);
  EXPECT_EQ(code_of([&] { t.translate(one(), "dictation", {}, "de"); }), "upstream");
  // The thread uses the listener in accept, so it has to finish before the descriptor is closed.
  peer.join();
  ::close(listener);
}

}  // namespace
}  // namespace vesk::text::translation
