// The sign-in client against the HTTPS test server: the shape of every call, how refusals become
// codes, how a token reply becomes a session, network failures, PKCE and the plain `make_request`.
#include "service/account.h"

#include "core/clock.h"
#include "core/log.h"
#include "service_fixture.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <functional>

using namespace std::chrono_literals;
using vesk::ManualClock;
using vesk::service::Json;
using vesk::service::Reply;
using vesk::service::account::AuthClient;
using vesk::service::account::AuthError;
using vesk::service::account::Session;
using vesk::test::Exchange;
using vesk::test::HttpsServer;
using vesk::test::RecordedRequest;

namespace {

// A complete reply for tests that need a sign-in to succeed. The capitals in the email are there
// because a session keeps it in lower case.
const char* const TOKEN_REPLY =
    R"({"access_token": "at-1", "refresh_token": "rt-1", "expires_in": 3600, "user": {"email": "Owner@Example.COM"}})";

// Puts a client in front of the HTTPS test server, with a transport that notes its calls and a
// clock that the test controls. Each test gets its own server, so request counts start at zero.
class AuthFixture : public ::testing::Test {
 protected:
  AuthFixture() : clock(std::make_shared<ManualClock>()) {}

  // The added slash is deliberate: the recorded paths must still begin with a single /auth/v1, so
  // the client has to trim its base address.
  AuthClient client(double timeout = 10.0) {
    return AuthClient(QString::fromStdString(server.base_url()) + "/", "public-key", noting.transport(), timeout,
                      clock);
  }
  // The code of the failure `call` raises ("" when it raises none).
  static QString code_of(const std::function<void()>& call) {
    // Catches AuthError alone. An exception of another type leaves the helper and fails the test,
    // so it cannot pass for a code.
    try {
      call();
    } catch (const AuthError& e) {
      return e.code();
    }
    return {};
  }

  HttpsServer server;
  vesk::test::NotingTransport noting;
  std::shared_ptr<ManualClock> clock;
};

}  // namespace

TEST_F(AuthFixture, EveryCallSendsItsRequest) {
  // Only the calls that return a session need token replies; the rest are content with any
  // success, down to an empty 204.
  server.reply("POST", "/auth/v1/token", 200, TOKEN_REPLY);
  server.reply("POST", "/auth/v1/verify", 200, TOKEN_REPLY);
  server.reply("POST", "/auth/v1/signup", 200, R"({"id": "u1"})");
  server.reply("POST", "/auth/v1/recover", 200, "{}");
  server.reply("PUT", "/auth/v1/user", 200, R"({"id": "u1"})");
  server.reply("POST", "/auth/v1/logout", 204, "");
  const AuthClient auth = client();
  // The two tokens differ so that a mix-up shows: the access token belongs in the Authorization
  // header, the refresh token in the body of refresh.
  const Session held{"at-0", "rt-0", 0.0, "owner@example.com"};

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* path;
    const char* query;
    const char* body;
    const char* authorization;  // nullptr: none
  };
  const Case cases[] = {
      {"exchange_code", [&] { auth.exchange_code("the-code", "the-verifier"); }, "POST", "/auth/v1/token",
       "grant_type=pkce", R"({"auth_code": "the-code", "code_verifier": "the-verifier"})", nullptr},
      {"sign_in", [&] { auth.sign_in("  Owner@Example.COM \t", QString::fromUtf8("P\xC3\xA4ss word ")); }, "POST",
       "/auth/v1/token", "grant_type=password", R"({"email": "owner@example.com", "password": "P\u00e4ss word "})",
       nullptr},
      {"sign_up", [&] { auth.sign_up(" NEW@example.com", "secret-1"); }, "POST", "/auth/v1/signup", "",
       R"({"email": "new@example.com", "password": "secret-1"})", nullptr},
      {"verify_code signup", [&] { auth.verify_code("Owner@Example.com ", " 123456\n", "signup"); }, "POST",
       "/auth/v1/verify", "", R"({"type": "signup", "email": "owner@example.com", "token": "123456"})", nullptr},
      {"verify_code recovery", [&] { auth.verify_code("owner@example.com", "654321", "recovery"); }, "POST",
       "/auth/v1/verify", "", R"({"type": "recovery", "email": "owner@example.com", "token": "654321"})", nullptr},
      {"recover", [&] { auth.recover(" Owner@Example.com "); }, "POST", "/auth/v1/recover", "",
       R"({"email": "owner@example.com"})", nullptr},
      {"set_password", [&] { auth.set_password(held, "new password"); }, "PUT", "/auth/v1/user", "",
       R"({"password": "new password"})", "Bearer at-0"},
      {"refresh", [&] { auth.refresh(held); }, "POST", "/auth/v1/token", "grant_type=refresh_token",
       R"({"refresh_token": "rt-0"})", nullptr},
      {"sign_out", [&] { auth.sign_out(held); }, "POST", "/auth/v1/logout", "", "{}", "Bearer at-0"},
  };
  for (const Case& c : cases) {
    const size_t before = server.request_count();
    c.call();
    const auto requests = server.requests();
    // Exactly one new request for each call, so the last recorded one belongs to this case. It is
    // an ASSERT because the checks below read that entry.
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const RecordedRequest& r = requests.back();
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    EXPECT_EQ(r.query, c.query) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("apikey"), "public-key") << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
    // A null pointer turns into an empty optional, which demands that the header is absent and not
    // merely blank.
    EXPECT_EQ(r.header("Authorization"), c.authorization ? std::optional<std::string>(c.authorization) : std::nullopt)
        << c.name;
  }
  for (const auto& call : noting.calls()) EXPECT_EQ(call.timeout, 10.0) << "the client's time-out is 10 s";
}

TEST_F(AuthFixture, RefusalsNameTheirCodeInOrder) {
  struct Case {
    int status;
    const char* reply;
    const char* code;
  };
  // The fields are tried in the order error_code, code, error. Empty text, null and 0 are passed
  // over, so the third case reaches "otp_expired". A number such as 400 ends the search: with
  // "code": 400 the result is "unknown" although error holds a known name. A name outside the
  // known codes, a reply that is no object and an HTML page also give "unknown".
  const Case cases[] = {
      {400, R"({"error_code": "invalid_credentials", "code": "weak_password", "error": "otp_expired"})",
       "invalid_credentials"},
      {400, R"({"error_code": "", "code": "weak_password", "error": "otp_expired"})", "weak_password"},
      {400, R"({"error_code": null, "code": 0, "error": "otp_expired"})", "otp_expired"},
      {422, R"({"code": 422, "error_code": "user_already_exists"})", "user_already_exists"},
      {400, R"({"code": 400})", "unknown"},
      {400, R"({"code": 400, "error": "invalid_credentials"})", "unknown"},
      {400, R"({"error": "no_such_code"})", "unknown"},
      {429, R"({"error_code": "over_request_rate_limit"})", "over_request_rate_limit"},
      {500, "{}", "unknown"},
      {400, R"(["invalid_credentials"])", "unknown"},
      {404, "<html><body>Not found</body></html>", "unknown"},
  };
  const AuthClient auth = client();
  for (const Case& c : cases) {
    // Replaces the reply set for the same route in the pass before.
    server.reply("POST", "/auth/v1/token", c.status, c.reply);
    EXPECT_EQ(code_of([&] { auth.sign_in("a@b.c", "pw"); }), c.code) << c.reply;
  }
  server.reply("POST", "/auth/v1/token", 400, R"({"error_code": "invalid_credentials"})");
  try {
    auth.sign_in("a@b.c", "pw");
    // FAIL() records the failure and returns from the test without throwing, so the handler below
    // does not swallow it.
    FAIL();
  } catch (const AuthError& e) {
    EXPECT_EQ(e.message(), "Wrong email or password.");
  }
  // An unlisted code has no text of its own and gets the general sentence.
  server.reply("POST", "/auth/v1/token", 400, R"({"error": "no_such_code"})");
  try {
    auth.sign_in("a@b.c", "pw");
    FAIL();
  } catch (const AuthError& e) {
    EXPECT_EQ(e.message(), "Sign-in failed. Please try again.");
  }
}

TEST_F(AuthFixture, TokenRepliesBecomeSessions) {
  const AuthClient auth = client();
  // Read once for all cases: the manual clock does not move unless told to, so each expiry must
  // equal this time plus expires_in.
  const double now = clock->wall();
  struct Case {
    const char* reply;
    double expires_in;  // < 0: the reply fails with "unknown"
    const char* email;
  };
  // A missing expires_in counts as 3600 s and a missing email as empty text. An expires_in that is
  // present must be a number: "3600" and true are refused instead of converted. Both tokens are
  // required, and neither an array around a good record nor an empty body will do.
  const Case cases[] = {
      {R"({"access_token": "a", "refresh_token": "r"})", 3600, ""},
      {R"({"access_token": "a", "refresh_token": "r", "expires_in": 60, "user": {"email": "MiXed@Example.org"}})", 60,
       "mixed@example.org"},
      {R"({"access_token": "a", "refresh_token": "r", "expires_in": 12.5, "user": {}})", 12.5, ""},
      {R"({"access_token": "a", "refresh_token": "r", "expires_in": "3600"})", -1, ""},
      {R"({"access_token": "a", "refresh_token": "r", "expires_in": true})", -1, ""},
      {R"({"access_token": "a", "expires_in": 3600})", -1, ""},
      {R"({"refresh_token": "r"})", -1, ""},
      {R"([{"access_token": "a", "refresh_token": "r"}])", -1, ""},
      {"", -1, ""},
  };
  for (const Case& c : cases) {
    server.reply("POST", "/auth/v1/token", 200, c.reply);
    // The failing cases leave the loop here, as they produce no session to look at.
    if (c.expires_in < 0) {
      EXPECT_EQ(code_of([&] { auth.sign_in("a@b.c", "pw"); }), "unknown") << c.reply;
      continue;
    }
    const Session s = auth.sign_in("a@b.c", "pw");
    EXPECT_EQ(s.access_token, "a");
    EXPECT_EQ(s.refresh_token, "r");
    EXPECT_DOUBLE_EQ(s.expires_at, now + c.expires_in) << c.reply;
    EXPECT_EQ(s.email, c.email) << c.reply;
  }
  // With expires_in 60 the session is expiring at once; with 61 it is not.
  server.reply("POST", "/auth/v1/token", 200, R"({"access_token": "a", "refresh_token": "r", "expires_in": 60})");
  EXPECT_TRUE(auth.sign_in("a@b.c", "pw").expiring(clock->wall()));
  server.reply("POST", "/auth/v1/token", 200, R"({"access_token": "a", "refresh_token": "r", "expires_in": 61})");
  EXPECT_FALSE(auth.sign_in("a@b.c", "pw").expiring(clock->wall()));
}

TEST_F(AuthFixture, TokensAndEmailAreRedactedFromTheLog) {
  server.reply("POST", "/auth/v1/token", 200,
               R"({"access_token": "at-secret-77", "refresh_token": "rt-secret-78", "user": {"email": "who@example.net"}})");
  // The session is thrown away; what counts is the side effect of signing in, which makes the log
  // know these values. The client is a temporary and already gone when redact() runs, so the
  // values must be held outside it.
  client().sign_in("who@example.net", "pw");
  const QString line = vesk::log::redact("got at-secret-77 and rt-secret-78 for who@example.net");
  // In the line built above "secret" occurs inside the two tokens and nowhere else, so one search
  // covers both.
  EXPECT_FALSE(line.contains("secret")) << line.toStdString();
  EXPECT_FALSE(line.contains("who@example.net")) << line.toStdString();
}

TEST_F(AuthFixture, UnreachableServiceIsNetwork) {
  // Hangs for 5 s, longer than both the client's limit of 0.3 s and the 3 s allowed below. An
  // elapsed time under 3 s shows that the client gave up and did not wait for the server.
  server.route("POST", "/auth/v1/token", [](Exchange& ex) { ex.hang(5s); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { client(0.3).sign_in("a@b.c", "pw"); }), "network");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);

  // Nothing listens on this port, so the connection itself fails. It must give the same code as
  // the time-out above.
  const AuthClient refused("https://127.0.0.1:" + QString::number(vesk::test::closed_port()), "k", noting.transport());
  EXPECT_EQ(code_of([&] { refused.sign_in("a@b.c", "pw"); }), "network");
  try {
    refused.recover("a@b.c");
  } catch (const AuthError& e) {
    EXPECT_EQ(e.message(), "Could not reach the sign-in service. Check your internet connection.");
  }
  // Signing out never fails: not on a refused connection, not on a server error.
  EXPECT_NO_THROW(refused.sign_out(Session{"a", "r", 0, ""}));
  // This time the server is reached and answers with an error, the other way in which a sign-out
  // can go wrong.
  server.reply("POST", "/auth/v1/logout", 500, R"({"error_code": "unexpected_failure"})");
  EXPECT_NO_THROW(client().sign_out(Session{"a", "r", 0, ""}));
}

TEST_F(AuthFixture, UntrustedServerGetsNoPassword) {
  const vesk::test::TestCa other;
  // A good reply stands ready, so if the connection were accepted the sign-in would succeed and
  // code_of would return an empty text.
  server.reply("POST", "/auth/v1/token", 200, TOKEN_REPLY);
  // This client trusts a different certificate authority from the server's, so the TLS handshake
  // fails. HTTP data follows the handshake, so the password never leaves; the request count of 0
  // confirms it.
  const AuthClient auth(QString::fromStdString(server.base_url()), "k",
                        vesk::service::transport_over(vesk::test::trusting_client(other)));
  EXPECT_EQ(code_of([&] { auth.sign_in("a@b.c", "hunter2"); }), "network");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AuthFixture, VerifyCodeTakesOnlyItsTwoKinds) {
  // An unknown kind is a mistake in the calling code, so it raises invalid_argument and not an
  // AuthError. It is thrown before anything is sent.
  EXPECT_THROW(client().verify_code("a@b.c", "123", "magic"), std::invalid_argument);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(AuthGoogle, UrlCarriesItsParametersInOrder) {
  // Both trailing slashes must go. No server is needed, since google_url() just builds text.
  const AuthClient auth("https://auth.example.org//", "k");
  const QString url = auth.google_url(48732, "ch4ll-en_ge");
  // Comparing the whole text pins the order of the parameters and the encoding of the nested
  // address. The port from the call ends up inside redirect_to, where its colon is written %3A.
  EXPECT_EQ(url.toStdString(),
            "https://auth.example.org/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A48732%2F"
            "callback&code_challenge=ch4ll-en_ge&code_challenge_method=s256");
  const QUrlQuery query(QUrl(url).query());
  EXPECT_EQ(query.queryItemValue("redirect_to", QUrl::FullyDecoded), "http://127.0.0.1:48732/callback");
}

TEST(AuthPkce, VerifierAndChallengeMatch) {
  const QRegularExpression url_safe("^[A-Za-z0-9_-]+$");
  const auto [verifier, challenge] = vesk::service::account::pkce_pair();
  EXPECT_EQ(verifier.size(), 64);
  // A SHA-256 digest has 256 bits, and base64 carries 6 in a character: 42 characters hold 252
  // bits and a 43rd the last 4. Padding would make it 44.
  EXPECT_EQ(challenge.size(), 43);
  EXPECT_TRUE(url_safe.match(verifier).hasMatch());
  EXPECT_TRUE(url_safe.match(challenge).hasMatch());

  // S256 computed here independently: SHA-256 of the verifier's ASCII, base64url without padding.
  const QByteArray ascii = verifier.toLatin1();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ascii.constData()), static_cast<size_t>(ascii.size()), digest);
  // The base64 alphabet with - and _ in the last two places, which need no escaping in an address.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string expected;
  // Holds the bits read so far, with the newest at the low end; count says how many of them are
  // not yet written out. Older bits may run off the top, because the mask takes just the six that
  // are due.
  unsigned bits = 0;
  int count = 0;
  for (unsigned char byte : digest) {
    bits = (bits << 8) | byte;
    count += 8;
    // Three bytes make four characters. The first leaves 2 bits over, the second 4, and the third
    // brings the total to 12, enough for two characters.
    while (count >= 6) {
      expected.push_back(alphabet[(bits >> (count - 6)) & 0x3F]);
      count -= 6;
    }
  }
  // 32 bytes leave 4 bits at the end. They are shifted left by 2 to fill a last group of six,
  // which gives the 43rd character.
  if (count > 0) expected.push_back(alphabet[(bits << (6 - count)) & 0x3F]);
  EXPECT_EQ(challenge.toStdString(), expected);
  // A second call must give a new verifier; a fixed one would pass all the checks above.
  EXPECT_NE(vesk::service::account::pkce_pair().first, verifier);
}

TEST(Request, BodiesHeadersAndReplies) {
  HttpsServer server;
  // An error status with a body that is not JSON: the transport must hand back the status and an
  // empty object, and not throw.
  server.reply("GET", "/page", 404, "<html>missing</html>", "text/html");
  server.reply("POST", "/form", 200, R"({"ok": true})");
  server.reply("POST", "/json", 200, R"({"seen": "Zo\u00eb"})");
  server.reply("GET", "/array", 200, "[1, 2]");
  // An ordinary literal, because a raw one would not turn \xE9 into a byte. That byte alone is not
  // valid UTF-8, so the text does not parse although its shape is right.
  server.reply("GET", "/latin1", 200, std::string("{\"name\": \"caf\xE9\"}"));
  server.reply("GET", "/empty", 200, "");
  const auto transport = vesk::service::transport_over(vesk::test::trusting_client());
  const auto url = [&](const char* path) { return QString::fromStdString(server.url(path)); };

  Reply reply = transport("GET", url("/page"), {{"apikey", "k"}}, std::nullopt, 5, false);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, Json::object());
  RecordedRequest sent = server.requests().back();
  EXPECT_EQ(sent.header("Content-Type"), "application/json") << "sent also without a body";
  EXPECT_EQ(sent.body, "");
  // Both start at 0, so if apikey were missing key_at would stay 0 and the comparison below would
  // fail.
  size_t type_at = 0, key_at = 0;
  for (size_t i = 0; i < sent.headers.size(); ++i) {
    if (sent.headers[i].first == "Content-Type") type_at = i;
    if (sent.headers[i].first == "apikey") key_at = i;
  }
  EXPECT_LT(type_at, key_at) << "the caller's headers follow the content type";

  // The last argument asks for a form body. The space becomes +, & becomes %26 and / becomes %2F,
  // so the value cannot break the pairs apart; the number 5 is written as plain text.
  reply = transport("POST", url("/form"), {}, Json{{"grant_type", "authorization_code"}, {"code", "a b&c/d"}, {"n", 5}},
                    5, true);
  EXPECT_EQ(reply.body, Json({{"ok", true}}));
  sent = server.requests().back();
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.body, "grant_type=authorization_code&code=a+b%26c%2Fd&n=5");

  // The name is in lower case on purpose: it must replace the default Content-Type, since header
  // names ignore case.
  reply = transport("POST", url("/json"), {{"content-type", "application/json; charset=utf-8"}},
                    Json{{"name", "Zo\xC3\xAB"}, {"list", {1, 2}}}, 5, false);
  // The server sent the letter as an escape, and the parsed reply holds it as UTF-8 bytes. The
  // request body below goes the opposite way.
  EXPECT_EQ(reply.body["seen"], "Zo\xC3\xAB");
  sent = server.requests().back();
  EXPECT_EQ(sent.body, R"({"name": "Zo\u00eb", "list": [1, 2]})") << "compact, non-ASCII escaped";
  EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=utf-8") << "a caller's header replaces ours";

  // Three successful replies without a usable object: valid JSON of another kind, broken UTF-8 and
  // no text at all. Each becomes an empty object, so a caller can look up keys without checking
  // the kind first.
  for (const char* path : {"/array", "/latin1", "/empty"}) {
    reply = transport("GET", url(path), {}, std::nullopt, 5, false);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, Json::object()) << path;
  }
}
