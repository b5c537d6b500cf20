// The backend client against the HTTPS test server: headers, the status and code tables, Live
// tokens with the word-list fall-back, the warm-token cache, the ping and the bodies of each call.
#include "service/backend.h"

#include "core/clock.h"
#include "core/term_digest.h"
#include "service_fixture.h"
#include "vesk/build_config.h"

#include <gtest/gtest.h>

#include <functional>

using namespace std::chrono_literals;
using vesk::ManualClock;
using vesk::service::Headers;
using vesk::service::Json;
using vesk::service::account::Session;
using vesk::service::backend::Backend;
using vesk::service::backend::BackendError;
using vesk::service::backend::LiveToken;
using vesk::service::backend::MalformedReply;
using vesk::test::Exchange;
using vesk::test::HttpsServer;

namespace {

// The expiry of 5000 lies 4000 seconds past the fixture's wall clock of 1000, so a token parsed
// from this reply is far from stale; live_token is expected to hand the number back as 5000.0.
const char* const TOKEN = R"({"token": "live-1", "usage_id": "use-1", "new_session_expires": 5000})";

// Each test runs against its own server, clock and session. The backends built here ask for the
// session through a callback into the fixture, so a test signs out or switches account by changing
// `current`, even after the backend is built.
class BackendTest : public ::testing::Test {
 protected:
  // The second argument is the wall time, which the warm-token tests move with set_wall; expiry
  // times in this file are measured against its start at 1000.
  BackendTest() : clock(std::make_shared<ManualClock>(0.0, 1000.0)) {}

  // An empty transport falls back to the noting one, which records the timeout of every call it
  // carries. A test that passes its own transport leaves no entry in `noting`.
  Backend make(double timeout = 10.0, vesk::service::Transport transport = {}) {
    // The extra slash checks that url() joins base and path with a single slash. The callback
    // captures the fixture and returns a copy of `current` as it stands at the moment of the call.
    return Backend(QString::fromStdString(server.base_url()) + "/", "anon-key", [this] { return current; },
                   transport ? transport : noting.transport(), timeout, clock, "help@vesk.test");
  }
  // Runs the call and returns a copy of the error, so code and message can be compared after the
  // handler has ended. Only BackendError is caught; another exception type escapes and fails the
  // test.
  static BackendError failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const BackendError& e) {
      return e;
    }
    // ADD_FAILURE records the failure but does not stop the test, so a value must still be
    // returned; the caller's own comparison then runs on this placeholder.
    ADD_FAILURE() << "no BackendError";
    return BackendError("none");
  }
  // The token text spells out its key, so a take that returned the wrong entry would show it:
  // en-US, SMART and an empty digest give "tok-en-US-SMART-". The usage id and the fall-back mark
  // keep their defaults.
  static LiveToken token(const char* language, const char* mode, const char* digest, double expires) {
    LiveToken t;
    t.token = QString("tok-%1-%2-%3").arg(language, mode, digest);
    t.language = language;
    t.mode = mode;
    t.digest = digest;
    t.new_session_expires = expires;
    return t;
  }
  // Needs at least one received request, since back() on an empty list is undefined.
  std::string last_body() const { return server.requests().back().body; }

  HttpsServer server;
  vesk::test::NotingTransport noting;
  // Shared with the backend, so moving this clock changes what the backend regards as fresh
  // without any real waiting.
  std::shared_ptr<ManualClock> clock;
  // An empty optional means signed out. The first field is the value expected after "Bearer" in
  // the Authorization header.
  std::optional<Session> current = Session{"at-1", "rt-1", 99999.0, "owner@example.com"};
};

}  // namespace

TEST_F(BackendTest, AddressesAndHeaders) {
  Backend backend = make();
  EXPECT_EQ(backend.url("live-token").toStdString(), server.base_url() + "/functions/v1/live-token");
  // The whole collection is compared, so an added header fails here just as a missing one does.
  EXPECT_EQ(backend.headers(), (Headers{{"Authorization", "Bearer at-1"}, {"apikey", "anon-key"}}));

  server.reply("POST", "/functions/v1/me", 200, R"({"email": "owner@example.com", "status": "active"})");
  EXPECT_EQ(backend.me()["status"], "active");
  const auto sent = server.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Authorization"), "Bearer at-1");
  EXPECT_EQ(sent.header("apikey"), "anon-key");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(noting.calls().back().timeout, 10.0);
}

// The list takes in the calls that need a session; app_ping is left out because it works without
// one. The request count is read after the whole loop, so a single early send by any call would
// show.
TEST_F(BackendTest, SignedOutFailsBeforeAnythingIsSent) {
  current.reset();
  Backend backend = make();
  const std::vector<std::function<void()>> calls = {
      [&] { backend.headers(); },
      [&] { backend.post("me", Json::object()); },
      [&] { backend.live_token("en-US", "SMART", {"term"}); },
      [&] { backend.finish_dictation("u", 1.0, 1, "completed"); },
      [&] { backend.me("install"); },
      [&] { backend.support_report("r", "m", "d"); },
      [&] { backend.delete_account(); },
  };
  for (const auto& call : calls) {
    const BackendError e = failure(call);
    EXPECT_EQ(e.code(), "signed_out");
    EXPECT_EQ(e.message(), "Please sign in to Vesk.");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// The status picks a default code, and a code in the reply replaces it only where the tables
// accept it for that status. With 403, "report_disabled" is taken over, while "rate" is ignored
// and the default "waitlist" stands.
TEST_F(BackendTest, RefusalsTakeTheirCodeFromTheTables) {
  struct Case {
    int status;
    const char* reply;
    const char* code;
  };
  // Some replies test the parsing more than the tables: a numeric code, a JSON array and an HTML
  // page all fall back to the status. A status without an entry of its own, such as 404 or a bare
  // 409, ends as "upstream".
  const Case cases[] = {
      {400, "{}", "bad_request"},
      {400, R"({"code": "rate"})", "bad_request"},
      {401, R"({"code": 401})", "signed_out"},
      {403, R"({"code": "report_disabled"})", "report_disabled"},
      {403, R"({"code": "rate"})", "waitlist"},
      {403, R"({"code": "reauthentication_required"})", "reauthentication_required"},
      {403, R"(["report_disabled"])", "waitlist"},
      {409, "{}", "upstream"},
      {409, R"({"code": "report_no_email"})", "report_no_email"},
      {429, R"({"code": "report_rate", "message": "slow down"})", "report_rate"},
      {429, "{}", "rate"},
      {500, R"({"code": "upstream"})", "upstream"},
      {502, R"({"code": "bad_request"})", "upstream"},
      {503, R"({"code": "deletion_failed"})", "deletion_failed"},
      {503, R"({"code": "report_capacity"})", "report_capacity"},
      {404, "<html>no such function</html>", "upstream"},
  };
  Backend backend = make();
  for (const Case& c : cases) {
    // Setting the reply again replaces the one of the previous case, so one backend and one path
    // serve the whole table.
    server.reply("POST", "/functions/v1/support-report", c.status, c.reply);
    const BackendError e = failure([&] { backend.post("support-report", Json::object()); });
    EXPECT_EQ(e.code(), c.code) << c.status << " " << c.reply;
  }
  // The server's "slow down" must not reach the user: the client takes the sentence from its own
  // table by code, here the one for "report_rate".
  server.reply("POST", "/functions/v1/support-report", 429, R"({"code": "report_rate", "message": "slow down"})");
  EXPECT_EQ(failure([&] { backend.post("support-report", {}); }).message(),
            "You have sent several reports recently. Try again later.");
  // A plain post() knows no special sentence for this code. delete_account() does, as
  // RefusedDeletionSaysTheAccountStillExists checks with the same reply.
  server.reply("POST", "/functions/v1/support-report", 503, R"({"code": "deletion_failed"})");
  EXPECT_EQ(failure([&] { backend.post("support-report", {}); }).message(), "The service is unavailable. Try again.")
      << "a code without a sentence of its own takes the upstream sentence";
  // Success is not limited to 200; a 201 also returns its parsed body.
  server.reply("POST", "/functions/v1/support-report", 201, R"({"id": "r-1"})");
  EXPECT_EQ(backend.post("support-report", {})["id"], "r-1");
}

// A timeout, a refused connection and a failed certificate check all reach the caller as the one
// code "network", whatever kind the HTTP client reported underneath.
TEST_F(BackendTest, UnreachableBackendIsNetwork) {
  // The server holds the request for 5 seconds against a client timeout of 0.3, so the client's
  // own bound ends the call.
  server.route("POST", "/functions/v1/me", [](Exchange& ex) { ex.hang(5s); });
  EXPECT_EQ(failure([&] { make(0.3).me(); }).code(), "network");

  const Backend refused("https://127.0.0.1:" + QString::number(vesk::test::closed_port()), "k",
                        [this] { return current; }, noting.transport());
  const BackendError e = failure([&] { refused.me(); });
  EXPECT_EQ(e.code(), "network");
  EXPECT_EQ(e.message(), "Could not reach Vesk. Check your internet connection.");

  const vesk::test::TestCa other;
  server.reply("POST", "/functions/v1/me", 200, "{}");
  // Counted here and not compared with zero, because the hanging request above may already have
  // been received.
  const size_t before = server.request_count();
  // The timeout is a generous 10 seconds, so the failure comes from the certificate and not from a
  // slow handshake.
  Backend untrusted = make(10.0, vesk::service::transport_over(vesk::test::trusting_client(other)));
  EXPECT_EQ(failure([&] { untrusted.support_report("r-1", "private words", "diagnostics"); }).code(), "network");
  EXPECT_EQ(server.request_count(), before) << "no body left for a server the client does not trust";
}

// A token request with terms that is refused as "bad_request" or "upstream" is sent once more
// without them. The first part checks the plain success; the table then checks which refusals earn
// the second request and what the caller gets from it.
TEST_F(BackendTest, LiveTokenFallsBackOnceWithoutTheWordList) {
  Backend backend = make();
  const QStringList terms{"Kubernetes", QString::fromUtf8("Zo\xC3\xAB")};
  server.reply("POST", "/functions/v1/live-token", 200, TOKEN);
  const LiveToken plain = backend.live_token("en-US", "SMART", terms);
  // The non-ASCII letter is expected as a JSON escape. In a raw string literal the backslash stays
  // as written, so this compares the six characters of the escape and not the letter itself.
  EXPECT_EQ(last_body(), R"({"language": "en-US", "mode": "SMART", "vocabulary": ["Kubernetes", "Zo\u00eb"]})");
  EXPECT_EQ(plain.token, "live-1");
  EXPECT_EQ(plain.usage_id, "use-1");
  EXPECT_EQ(plain.new_session_expires, 5000.0);
  EXPECT_EQ(plain.language, "en-US");
  EXPECT_EQ(plain.mode, "SMART");
  // The digest ties the token to the word list it was made with; the warm-token cache compares it
  // when a token is taken.
  EXPECT_EQ(plain.digest, vesk::vocabulary_digest(terms));
  EXPECT_FALSE(plain.digest.isEmpty());
  EXPECT_FALSE(plain.fell_back);

  struct Case {
    int first_status;
    const char* first_code;
    bool with_terms;
    int second_status;    // 0: no second request is expected
    const char* outcome;  // "" for a fallen-back token, else the failure's code
  };
  // Refusals for rate, waiting list and sign-in end at the first request, as dropping the words
  // would not change them. Without terms there is nothing to drop, so the 400 in the fifth row is
  // final as well.
  const Case cases[] = {
      {400, "bad_request", true, 200, ""},
      {502, "upstream", true, 200, ""},
      {500, "", true, 200, ""},
      {400, "bad_request", true, 403, "waitlist"},
      {400, "bad_request", false, 0, "bad_request"},
      {429, "rate", true, 0, "rate"},
      {403, "waitlist", true, 0, "waitlist"},
      {401, "signed_out", true, 0, "signed_out"},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.first_status) + " " + c.first_code + (c.with_terms ? " terms" : "");
    // The handler below captures this and the other locals by reference. That holds because it is
    // called only within this pass of the loop, and the next pass registers a new one.
    int second_status = c.second_status;
    server.route("POST", "/functions/v1/live-token", [&](Exchange& ex) {
      // The body tells the two attempts apart: a request naming the vocabulary gets the first
      // reply, a request without it the second. In the row without terms the only request must be
      // refused too, hence the added condition.
      if (ex.request().body.find("\"vocabulary\"") != std::string::npos || !c.with_terms) {
        ex.respond(c.first_status, std::string(R"({"code": ")") + c.first_code + "\"}");
      } else {
        ex.respond(second_status, second_status == 200 ? TOKEN : R"({"code": "waitlist"})");
      }
    });
    const size_t before = server.request_count();
    const QStringList sent_terms = c.with_terms ? terms : QStringList{};
    if (std::string(c.outcome).empty()) {
      const LiveToken t = backend.live_token("de-DE", "VERBATIM", sent_terms);
      // A fallen-back token was made without the words, so its digest is empty although the caller
      // passed terms. Keeping the digest of the list would let it pass for a token that knows
      // them.
      EXPECT_TRUE(t.fell_back) << label;
      EXPECT_EQ(t.digest, "") << label;
      EXPECT_EQ(t.token, "live-1") << label;
    } else {
      EXPECT_EQ(failure([&] { backend.live_token("de-DE", "VERBATIM", sent_terms); }).code(), c.outcome) << label;
    }
    const auto requests = server.requests();
    // The difference counts this row's requests alone: two when a retry is expected, one when the
    // refusal is final.
    ASSERT_EQ(requests.size() - before, c.second_status == 0 ? 1u : 2u) << label;
    if (c.second_status != 0) {
      // The retry leaves the key out altogether and does not send an empty list.
      EXPECT_EQ(requests.back().body, R"({"language": "de-DE", "mode": "VERBATIM"})") << label;
    }
  }
}

// The status is 200, so the error tables are not involved. Each reply breaks one requirement:
// token missing, usage id missing, expiry as a string, usage id as a number, and an array in place
// of the object.
TEST_F(BackendTest, MalformedTokenRepliesAreNoBackendError) {
  Backend backend = make();
  for (const char* reply : {R"({"usage_id": "u", "new_session_expires": 5})",
                            R"({"token": "t", "new_session_expires": 5})",
                            R"({"token": "t", "usage_id": "u", "new_session_expires": "5"})",
                            R"({"token": "t", "usage_id": 7, "new_session_expires": 5})", "[]"}) {
    server.reply("POST", "/functions/v1/live-token", 200, reply);
    EXPECT_THROW(backend.live_token("en-US", "SMART"), MalformedReply) << reply;
  }
}

// A token counts as fresh only with more than 300 seconds left. Take removes what it finds, fresh
// or stale, while needed only looks.
TEST_F(BackendTest, WarmTokensAreHandedOutOnceWhileFresh) {
  Backend backend = make();  // the clock stands at 1,000
  backend.store(token("en-US", "SMART", "", 1300));
  EXPECT_EQ(backend.take("en-US", "SMART"), std::nullopt) << "300 s left is stale";
  // At time 0 the token would have 1300 seconds left, so an empty result can only mean that the
  // earlier take removed it.
  clock->set_wall(0);
  EXPECT_EQ(backend.take("en-US", "SMART"), std::nullopt) << "a stale token is dropped, not put back";
  clock->set_wall(1000);

  // One second more than before: 1301 less 1000 leaves 301, just over the margin.
  backend.store(token("en-US", "SMART", "", 1301));
  const auto fresh = backend.take("en-US", "SMART");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->token, "tok-en-US-SMART-");
  EXPECT_EQ(backend.take("en-US", "SMART"), std::nullopt) << "handed out once";

  // Freshness moves with the clock across the margin.
  backend.store(token("fr-FR", "SMART", "", 2000));
  // 2000 less 1699 leaves 301 seconds, still fresh; a second later 300 are left and the language
  // is reported as needed.
  clock->set_wall(1699);
  EXPECT_TRUE(backend.needed({"fr-FR"}, "SMART").empty());
  clock->set_wall(1700);
  EXPECT_EQ(backend.needed({"fr-FR"}, "SMART"), (std::vector<std::pair<QString, QString>>{{"fr-FR", "SMART"}}));
  clock->set_wall(1000);
  EXPECT_TRUE(backend.take("fr-FR", "SMART").has_value()) << "needed left the stale entry in place";
}

// The cache has one slot per language and mode, and the digest is compared on top of that. A token
// with a new digest therefore takes the place of the old one instead of standing beside it.
TEST_F(BackendTest, StoreKeepsOneTokenPerLanguageAndMode) {
  Backend backend = make();
  backend.store(token("en-US", "SMART", "", 5000));
  backend.store(token("en-US", "VERBATIM", "", 5000));
  backend.store(token("de-DE", "SMART", "A", 5000));
  // Replaces the first token, which had an empty digest. The other mode and the other language
  // keep their entries.
  backend.store(token("en-US", "SMART", "A", 5000));
  // The slot now holds digest "A", so asking with an empty digest finds nothing. The mismatch does
  // not remove the entry, as the take with "A" further down succeeds.
  EXPECT_EQ(backend.take("en-US", "SMART", ""), std::nullopt);
  EXPECT_TRUE(backend.take("en-US", "VERBATIM", "").has_value());
  EXPECT_TRUE(backend.take("de-DE", "SMART", "A").has_value());
  EXPECT_TRUE(backend.take("en-US", "SMART", "A").has_value());

  backend.store(token("en-US", "SMART", "D", 5000));
  // en-US has a fresh token for this digest and is left out; only he-IL comes back, paired with
  // the mode that was asked for.
  EXPECT_EQ(backend.needed({"en-US", "he-IL"}, "SMART", "D"),
            (std::vector<std::pair<QString, QString>>{{"he-IL", "SMART"}}));
  EXPECT_EQ(backend.needed({"en-US"}, "SMART", "other").size(), 1u) << "another digest is another key";
  backend.clear();
  EXPECT_EQ(backend.needed({"en-US"}, "SMART", "D").size(), 1u);
}

// The ping differs from the other calls: it needs no session, sends no Authorization header, has a
// shorter timeout and takes its error code from the status alone.
TEST_F(BackendTest, AppPingCarriesOnlyTheKey) {
  Backend backend = make();
  struct Case {
    int status;
    const char* reply;
    const char* code;  // "" for success
  };
  // Only 204 is accepted; a 200 with a body is already "upstream". The codes in the replies are
  // ignored: "report_rate" with 429 becomes "rate" here, where post() would keep it.
  const Case cases[] = {
      {204, "", ""},
      {200, "{}", "upstream"},
      {429, R"({"code": "report_rate"})", "rate"},
      {403, R"({"code": "report_disabled"})", "waitlist"},
      {503, "{}", "upstream"},
  };
  for (const Case& c : cases) {
    server.reply("POST", "/functions/v1/app-ping", c.status, c.reply);
    if (std::string(c.code).empty()) {
      EXPECT_NO_THROW(backend.app_ping(Json{{"counts", {{"started", 3}}}}));
    } else {
      EXPECT_EQ(failure([&] { backend.app_ping(Json::object()); }).code(), c.code) << c.status;
    }
    const auto sent = server.requests().back();
    EXPECT_FALSE(sent.has_header("Authorization")) << "never tied to the signed-in account";
    EXPECT_EQ(sent.header("apikey"), "anon-key");
    // The ping uses 3 seconds of its own, not the 10 the backend was built with.
    EXPECT_EQ(noting.calls().back().timeout, 3.0);
  }
  // The first row is the only one that sends counts, so its body is looked up at the front of the
  // list.
  EXPECT_EQ(server.requests().front().body, R"({"counts": {"started": 3}})");
  current.reset();
  server.reply("POST", "/functions/v1/app-ping", 204, "");
  EXPECT_NO_THROW(backend.app_ping(Json::object())) << "no session needed";
}

// Bodies are compared as exact text, so key order and spacing count as well as the values.
TEST_F(BackendTest, EachCallSendsItsBody) {
  Backend backend = make();
  for (const char* name : {"dictation-finish", "me", "support-report", "account-delete"}) {
    server.reply("POST", std::string("/functions/v1/") + name, 200, R"({"ok": true})");
  }
  struct Case {
    std::function<void()> call;
    const char* path;
    const char* body;
    double timeout;
  };
  // Optional arguments are left out when not given: me() sends an empty object, and a report
  // without diagnostics has no such key. Reports get 30 seconds, the other calls the backend's 10.
  const Case cases[] = {
      {[&] { backend.finish_dictation("use-7", 12.3, 42, "completed"); }, "/functions/v1/dictation-finish",
       R"({"usage_id": "use-7", "seconds": 12.3, "words": 42, "status": "completed"})", 10.0},
      {[&] { backend.me(); }, "/functions/v1/me", "{}", 10.0},
      {[&] { backend.me("install-9"); }, "/functions/v1/me", R"({"install_id": "install-9"})", 10.0},
      {[&] { backend.account_details("install-9"); }, "/functions/v1/me", R"({"install_id": "install-9"})", 10.0},
      {[&] { backend.support_report("rep-1", "It froze"); }, "/functions/v1/support-report",
       R"({"report_id": "rep-1", "message": "It froze"})", 30.0},
      {[&] { backend.support_report("rep-2", "Again", "version 1"); }, "/functions/v1/support-report",
       R"({"report_id": "rep-2", "message": "Again", "diagnostics": "version 1"})", 30.0},
      {[&] { backend.delete_account(); }, "/functions/v1/account-delete", R"({"confirm": true})", 10.0},
  };
  for (const Case& c : cases) {
    c.call();
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.body, c.body) << c.path;
    EXPECT_EQ(noting.calls().back().timeout, c.timeout) << c.path;
  }
}

TEST_F(BackendTest, RefusedDeletionSaysTheAccountStillExists) {
  Backend backend = make();
  struct Case {
    int status;
    const char* reply;
    const char* code;
    const char* sentence;
  };
  // Only the first two codes get a sentence about the account itself, the first naming the contact
  // address given to the constructor. The last two keep the general sentences of the tables.
  const Case cases[] = {
      {503, R"({"code": "deletion_failed"})", "deletion_failed",
       "Your account was not deleted. Retry deletion or contact help@vesk.test."},
      {403, R"({"code": "reauthentication_required"})", "reauthentication_required",
       "Your account was not deleted. For your security, sign out and sign in again, then retry Delete account "
       "within 10 minutes."},
      {503, "{}", "upstream", "The service is unavailable. Try again."},
      {429, R"({"code": "rate"})", "rate", "Too many dictations recently. Wait a few minutes and try again."},
  };
  for (const Case& c : cases) {
    server.reply("POST", "/functions/v1/account-delete", c.status, c.reply);
    const BackendError e = failure([&] { backend.delete_account(); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.sentence);
  }

  // Without an address of its own the client names the build's support address.
  const Backend plain(QString::fromStdString(server.base_url()), "anon-key", [this] { return current; },
                      noting.transport(), 10.0, clock);
  server.reply("POST", "/functions/v1/account-delete", 503, R"({"code": "deletion_failed"})");
  EXPECT_EQ(failure([&] { plain.delete_account(); }).message(),
            QString("Your account was not deleted. Retry deletion or contact %1.").arg(vesk::build::SUPPORT_ADDRESS));
}

// Binding fixes the session at the moment of the call. The fixture's session is then switched and
// later cleared, and the bound client must go on sending the token it was given.
TEST_F(BackendTest, BoundClientKeepsItsIdentity) {
  Backend backend = make();
  const auto bound = backend.bind_session(Session{"at-bound", "rt", 0, ""});
  current = Session{"at-other", "rt", 0, ""};
  server.reply("POST", "/functions/v1/me", 200, "{}");
  bound->me();
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer at-bound");
  current.reset();
  EXPECT_NO_THROW(bound->me());
  EXPECT_EQ(bound->timeout(), backend.timeout());
  EXPECT_EQ(bound->clock(), backend.clock());

  // Stored through the bound client only, so that tokens fetched for one identity do not turn up
  // in the cache of the other.
  bound->store(token("en-US", "SMART", "", 5000));
  EXPECT_EQ(backend.take("en-US", "SMART"), std::nullopt) << "a bound client has a cache of its own";
  EXPECT_TRUE(bound->take("en-US", "SMART").has_value());
}
