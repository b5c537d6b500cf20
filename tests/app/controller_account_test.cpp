// The Controller's account side against the in-process auth API and edge functions: the session
// provider on several threads, refreshes lost to the network or refused, every sign-in flow's local
// checks, Google through the loopback listener, deletion, the account details and the refresh after use.
#include "app/controller_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <thread>

namespace vesk::app::testing {
namespace {

// Stands in for the account card: it keeps the latest value of each call and shows nothing on
// screen. Tests read the fields directly, so a field shows what the Controller last told the view.
class RecordingAccount final : public AccountView {
 public:
  QString state;
  QString sentence;
  // Holds one "state|sentence" entry per call, so a state that is soon replaced can still be found
  // after `state` has moved on.
  QStringList states;
  QString code_kind;
  int fields_cleared = 0;
  int password_cleared = 0;
  bool confirm = true;
  // Empty until the first call. A test can therefore tell "never told" from "told false", and
  // comparing with true fails in both cases.
  std::optional<bool> delete_enabled;
  std::optional<bool> refresh_enabled;
  QString notice;
  std::optional<bool> reader_filter;

  void set_sign_in_state(const QString& s, const QString& text) override {
    state = s;
    sentence = text;
    states << s + "|" + text;
  }
  void set_pending_code_kind(const QString& kind) override { code_kind = kind; }
  void clear_password() override { ++password_cleared; }
  void clear_fields() override { ++fields_cleared; }
  // Answers at once in place of a dialog. The default is yes, so a deletion goes ahead unless a
  // test sets `confirm` to false.
  bool confirm_delete_account() override { return confirm; }
  void set_delete_enabled(bool on) override { delete_enabled = on; }
  void set_refresh_enabled(bool on) override { refresh_enabled = on; }
  void set_account_notice(const QString& text) override { notice = text; }
  void set_reader_filter_available(bool on) override { reader_filter = on; }
};

// Builds the token endpoint's JSON by joining strings with no escaping, so the arguments must not
// contain quotes or backslashes. `expires_in` is written as a bare number, for example 3600, and
// the other values as strings.
std::string session_reply(const std::string& access, const std::string& refresh, int expires_in = 3600,
                          const std::string& email = "owner@example.com") {
  return R"({"access_token": ")" + access + R"(", "refresh_token": ")" + refresh +
         R"(", "expires_in": )" + std::to_string(expires_in) + R"(, "user": {"email": ")" + email + R"("}})";
}

class AccountFlowsTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // This hook edits the options of the Controller being built. It makes a new view when it runs,
    // so after a rebuild `account` points at the new view and nothing recorded earlier carries
    // over.
    customize = [this](ControllerOptions& options) {
      account = new RecordingAccount;
      options.flows.account = account;
      options.updates = false;
      // The hook reads `browser_opens` when it is called, so a test may change the answer after
      // the build. The address is recorded even when the answer is false.
      options.flows.open_browser = [this](const QString& url) {
        opened << url;
        return browser_opens;
      };
      // Copied when the options are made, unlike `browser_opens`. Changing the fixture's member
      // after the build has no effect; a later change has to go through
      // `controller->flow_options()`.
      options.flows.google_wait = google_wait;
    };
  }

  // The signed-in owner with a session that expires in `seconds`.
  void build_expiring(double seconds) {
    auto store = std::make_shared<service::account::SessionStore>(data.file("session.dpapi"), protection);
    // The expiry is counted from the fixture's clock, so the session's remaining life does not
    // depend on the machine's time.
    store->save({"access-old", "refresh-old", clock->wall() + seconds, "owner@example.com"});
    // `build` saves its own session first: hand it this one through a fresh store.
    ControllerTest::build(false);
    // Session provider calls read the account from other threads, so the test replaces it under
    // the same lock that `signed_in` takes.
    std::lock_guard lock(controller->_account_lock);
    controller->account = store->load();
  }

  // Copies the recorded requests for one exact path. An empty `query` matches any query; otherwise
  // the whole query string must be equal, so a part of it finds nothing.
  std::vector<test::RecordedRequest> requests_to(const std::string& path, const std::string& query = {}) const {
    std::vector<test::RecordedRequest> out;
    for (const auto& r : backend_server.requests()) {
      if (r.path == path && (query.empty() || r.query == query)) out.push_back(r);
    }
    return out;
  }

  bool signed_in() {
    std::lock_guard lock(controller->_account_lock);
    return controller->account.has_value();
  }

  RecordingAccount* account = nullptr;
  QStringList opened;
  bool browser_opens = true;
  double google_wait = 180.0;
};

// ---- the session provider ----

TEST_F(AccountFlowsTest, TwoThreadsWithAnExpiringSessionShareOneRefreshAndBothGetIt) {
  // The handler runs while the test thread is blocked in `join`, so it counts on another thread
  // and the counter has to be atomic.
  std::atomic<int> refreshes{0};
  backend_server.route("POST", "/auth/v1/token", [&](test::Exchange& ex) {
    ++refreshes;
    ex.delay(std::chrono::milliseconds(150));  // long enough for the second thread to arrive
    ex.respond(200, session_reply("access-new", "refresh-new"));
  });
  build_expiring(30.0);  // within the 60 s margin

  std::optional<service::account::Session> first, second;
  std::thread a([&] { first = controller->current_session(); });
  std::thread b([&] { second = controller->current_session(); });
  a.join();
  b.join();

  EXPECT_EQ(refreshes.load(), 1);
  // Both results are checked before they are dereferenced below: an empty optional here means a
  // thread was told it is signed out.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->access_token, "access-new");
  EXPECT_EQ(second->access_token, "access-new");
  // A third call gets the same session. Its 3600 s lifetime is far outside the margin, so it needs
  // no further refresh.
  EXPECT_EQ(controller->current_session()->refresh_token, "refresh-new");
  // The refreshed session is the one saved.
  EXPECT_EQ(controller->session_store->load()->access_token, "access-new");
  // Runs whatever the refresh queued for the main thread, so that a wrongly queued sign-out would
  // show in the next check.
  QCoreApplication::processEvents();
  EXPECT_TRUE(signed_in());
}

// A refresh can fail without the server having refused the token. These rows must raise an error
// to the caller and leave the account, its generation and the saved session as they were.
TEST_F(AccountFlowsTest, ARefreshLostToTheNetworkOrTheServerKeepsTheOwnerSignedInAndFailsOnlyThatCall) {
  struct Row {
    const char* what;
    std::function<void(test::Exchange&)> answer;
    QString code;
  };
  // The code separates the two causes: "network" when no reply came at all, "upstream" when the
  // server answered with a fault or a rate limit.
  const std::vector<Row> rows{
      {"dropped connection", [](test::Exchange& ex) { ex.drop(); }, "network"},
      {"server fault", [](test::Exchange& ex) { ex.respond(500, R"({"error": "boom"})"); }, "upstream"},
      {"rate limit", [](test::Exchange& ex) { ex.respond(429, R"({"error_code": "over_request_rate_limit"})"); },
       "upstream"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    backend_server.route("POST", "/auth/v1/token", row.answer);
    build_expiring(10.0);
    try {
      controller->current_session();
      // Reached only if no exception was thrown. Without it, a call that quietly returned would
      // pass the row.
      ADD_FAILURE() << "the call should fail";
    } catch (const service::backend::BackendError& failure) {
      EXPECT_EQ(failure.code(), row.code);
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(signed_in());
    // The generation rises when the account changes, as the sign-in tests show. Still being 0
    // means no sign-out or sign-in took place behind the error.
    EXPECT_EQ(controller->_account_generation, 0);
    EXPECT_TRUE(controller->session_store->load().has_value());
    // Ends this row's Controller before the next row writes a new session and builds again.
    controller.reset();
  }
}

// The opposite case to the lost refresh: the server says the token itself is unknown. The call
// returns an empty optional and does not throw, and the owner is signed out with a sentence.
TEST_F(AccountFlowsTest, ARefusedRefreshSignsOutWithItsSentence) {
  backend_server.reply("POST", "/auth/v1/token", 400, R"({"error_code": "refresh_token_not_found"})");
  build_expiring(10.0);
  std::optional<service::account::Session> got = controller->current_session();
  EXPECT_FALSE(got.has_value());
  // The sign-out is waited for because the provider call may return before the main thread has
  // carried it out. The view, the file and the window are checked after it.
  ASSERT_TRUE(until([&] { return !signed_in(); }));
  EXPECT_EQ(account->state, "idle");
  EXPECT_EQ(account->sentence, "Sign-in failed. Please try again.");
  EXPECT_FALSE(controller->session_store->load().has_value());
  EXPECT_EQ(window->account_email, std::nullopt);
  EXPECT_EQ(window->ready_mark, false);
}

// A refresh of the first session is held at the server while a second account signs in, then
// refused. The refusal belongs to generation 0 and the account is by then generation 1, so it must
// not sign out the new owner.
TEST_F(AccountFlowsTest, ARefreshThatFailsAfterANewSignInSignsNobodyOut) {
  std::atomic<bool> release{false};
  backend_server.route("POST", "/auth/v1/token", [&](test::Exchange& ex) {
    // One route serves both grants. The password sign-in is answered at once and the refresh falls
    // through to the wait below, which is what makes the two overlap.
    if (ex.request().query == "grant_type=password") {
      ex.respond(200, session_reply("access-second", "refresh-second", 3600, "second@example.com"));
      return;
    }
    while (!release.load() && ex.delay(std::chrono::milliseconds(5))) {
    }  // a stopping server ends the wait, so a failed check cannot hang the teardown
    ex.respond(400, R"({"error_code": "refresh_token_not_found"})");
  });
  build_expiring(10.0);
  // The refresh needs its own thread because `current_session` blocks until the held reply
  // arrives, and this thread still has to sign in.
  std::thread refreshing([&] { controller->current_session(); });
  // Other requests may come first: wait for the refresh itself.
  ASSERT_TRUE(until([&] { return !requests_to("/auth/v1/token").empty(); }));

  controller->sign_in_email("second@example.com", "password-2");
  // Generation 1 shows that the new session is in place. Releasing the refusal before this point
  // would test an ordinary refused refresh.
  ASSERT_TRUE(until([&] { return controller->_account_generation == 1; }));
  // Has to come before `join`: the refreshing thread cannot finish while its reply is held.
  release = true;
  refreshing.join();
  QCoreApplication::processEvents();
  // A sign-out that should not happen cannot be waited for, so the loop handles events in up to 20
  // further turns before the account is checked.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

  ASSERT_TRUE(signed_in());
  EXPECT_EQ(controller->current_session()->access_token, "access-second");
  EXPECT_EQ(window->account_email, QString("second@example.com"));
}

// ---- sign-in flows ----

TEST_F(AccountFlowsTest, LocalChecksRefuseBeforeAnyRequestWithTheirSentences) {
  backend_server.reply("POST", "/auth/v1/verify", 200, session_reply("access-v", "refresh-v"));
  backend_server.reply("POST", "/auth/v1/signup", 200, "{}");
  build(false);
  struct Row {
    std::function<void()> act;
    QString state;
    QString sentence;
  };
  const QString code_sentence = "Enter the code from the email (6 to 8 digits).";
  // The values sit just outside the limits: 7 characters against a minimum of 8, and 5 and 9
  // digits against 6 to 8. "12345a" has a valid length but a letter, and two spaces count as an
  // empty email.
  const std::vector<Row> refused{
      {[&] { controller->sign_in_email("", "secret"); }, "idle", "Enter your email and password."},
      {[&] { controller->sign_in_email("a@example.com", ""); }, "idle", "Enter your email and password."},
      {[&] { controller->sign_up_email("a@example.com", "1234567"); }, "idle",
       "Enter your email and a password of at least 8 characters."},
      {[&] { controller->recover("  "); }, "idle", "Enter your email first."},
      {[&] { controller->verify_code("a@example.com", "12345", "signup"); }, "code", code_sentence},
      {[&] { controller->verify_code("a@example.com", "123456789", "signup"); }, "code", code_sentence},
      {[&] { controller->verify_code("a@example.com", "12345a", "signup"); }, "code", code_sentence},
  };
  // State and sentence are read straight after the call with no waiting, so the refusal has to
  // happen inside the call. A refused code stays on "code", so the owner can type it again.
  for (const Row& row : refused) {
    row.act();
    EXPECT_EQ(account->state, row.state);
    EXPECT_EQ(account->sentence, row.sentence);
  }
  EXPECT_TRUE(requests_to("/auth/v1/verify").empty());
  EXPECT_TRUE(requests_to("/auth/v1/signup").empty());

  // 6, 7 and 8 digits are sent.
  for (const char* code : {"123456", "1234567", "12345678"}) controller->verify_code("a@example.com", code, "signup");
  ASSERT_TRUE(until([&] { return requests_to("/auth/v1/verify").size() == 3; }));

  // An 8-character sign-up is sent and the card asks for the e-mailed code.
  controller->sign_up_email("a@example.com", "12345678");
  // "waiting" and the code kind are set before the reply arrives; the state turns to "code" once
  // the server has answered.
  EXPECT_EQ(account->state, "waiting");
  EXPECT_EQ(account->code_kind, "signup");
  ASSERT_TRUE(until([&] { return account->state == "code"; }));
  EXPECT_EQ(requests_to("/auth/v1/signup").size(), 1u);
}

// A recovery code yields a session, but the owner counts as signed in only after the new password
// is saved. The session from the verify step is held back until then and is the one used
// afterwards.
TEST_F(AccountFlowsTest, RecoveryVerifiesTheCodeThenSavesEqualPasswordsAndSignsIn) {
  backend_server.reply("POST", "/auth/v1/recover", 200, "{}");
  backend_server.reply("POST", "/auth/v1/verify", 200, session_reply("access-r", "refresh-r"));
  backend_server.reply("PUT", "/auth/v1/user", 200, "{}");
  backend_server.reply("POST", "/functions/v1/me", 200, R"({"email": "owner@example.com", "status": "active"})");
  build(false);

  controller->recover("owner@example.com");
  EXPECT_EQ(account->code_kind, "recovery");
  ASSERT_TRUE(until([&] { return account->state == "code"; }));
  controller->verify_code("owner@example.com", "123456", "recovery");
  ASSERT_TRUE(until([&] { return account->state == "password"; }));
  EXPECT_EQ(account->password_cleared, 1);
  // The verify reply already carried valid tokens, so this guards against signing in one step too
  // early.
  EXPECT_FALSE(signed_in());

  // Each refused pair breaks one rule. The first is long enough and differs only in the case of
  // its last letter; the second is equal but has 5 characters.
  controller->set_password("long-enough", "long-enougH");
  EXPECT_EQ(account->sentence, "The passwords do not match.");
  controller->set_password("short", "short");
  EXPECT_EQ(account->sentence, "Choose a password of at least 8 characters.");
  EXPECT_TRUE(requests_to("/auth/v1/user").empty());

  controller->set_password("long-enough", "long-enough");
  EXPECT_EQ(account->sentence, QString::fromUtf8("Saving your new password…"));
  ASSERT_TRUE(until([&] { return signed_in(); }));
  EXPECT_EQ(controller->current_session()->access_token, "access-r");
  EXPECT_EQ(controller->_account_generation, 1);
  // Confirmation is waited for separately because it can come later than the sign-in, and
  // `ready()` is checked after it.
  ASSERT_TRUE(until([&] { return controller->_account_confirmed; }));
  EXPECT_TRUE(controller->ready());
}

TEST_F(AccountFlowsTest, CancelDropsTheLateResultOfASignIn) {
  // The reply is held until the test lets it go, also when the test ends early.
  const auto held = std::make_shared<std::atomic<bool>>(true);
  backend_server.route("POST", "/auth/v1/token", [held](test::Exchange& ex) {
    // Holds the reply for at most 4000 turns of 5 ms, about 20 s, so a flag that is never cleared
    // cannot block the server forever.
    for (int i = 0; i < 4000 && held->load(); ++i) ex.delay(std::chrono::milliseconds(5));
    ex.respond(200, session_reply("access-late", "refresh-late"));
  });
  // Its destructor clears the flag on every way out of the test, including the early return of a
  // failed ASSERT. The flag is shared because the handler may still be reading it then.
  struct LetGo {
    std::shared_ptr<std::atomic<bool>> held;
    ~LetGo() { *held = false; }
  } let_go{held};
  build(false);
  controller->sign_in_email("owner@example.com", "password-1");
  EXPECT_EQ(account->state, "waiting");
  // The request must have reached the server before the cancel. Otherwise there would be no late
  // reply to drop.
  ASSERT_TRUE(backend_server.wait_for_requests(1, std::chrono::seconds(10)));
  controller->cancel_sign_in();
  EXPECT_EQ(account->state, "idle");
  *held = false;
  ASSERT_TRUE(until([&] { return !requests_to("/auth/v1/token").empty(); }));
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(account->state, "idle");
}

// Covers two ways a Google sign-in ends without a redirect: the browser does not open, which ends
// it at once and removes the listener, or the wait runs out.
TEST_F(AccountFlowsTest, GoogleSignInWithABrowserThatWontOpenOrThatNeverRedirects) {
  browser_opens = false;
  build(false);
  controller->sign_in_google();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_TRUE(opened.front().contains("/auth/v1/authorize?provider=google"));
  EXPECT_EQ(account->state, "idle");
  EXPECT_EQ(account->sentence, "Could not open your browser. Use email and password instead.");
  EXPECT_EQ(controller->listener, nullptr);

  // The browser opens but no redirect comes within the wait.
  browser_opens = true;
  // Shortens the wait from 180 s to 0.2 s on the live options, since the fixture's value was
  // already copied at the build.
  controller->flow_options().google_wait = 0.2;
  controller->sign_in_google();
  EXPECT_EQ(account->sentence, "Finish signing in with Google in your browser.");
  ASSERT_TRUE(until([&] { return account->state == "idle"; }));
  EXPECT_EQ(account->sentence, "Sign-in was cancelled.");
}

TEST_F(AccountFlowsTest, GoogleSignInExchangesTheRedirectsCodeAndCancelDropsALateOne) {
  backend_server.reply("POST", "/auth/v1/token", 200, session_reply("access-g", "refresh-g"));
  // The redirect's connection leaves its port in TIME_WAIT for a minute, which would keep the
  // listener's own tests from binding the program's ports: this test listens on others.
  customize = [this, inner = customize](ControllerOptions& options) {
    inner(options);
    options.flows.loopback_ports = {48791, 48792, 48793};
  };
  build(false);
  controller->sign_in_google();
  ASSERT_NE(controller->listener, nullptr);
  const int port = controller->listener->port();
  // Cancel first: the listener stops and the state is idle at once.
  controller->cancel_sign_in();
  EXPECT_EQ(account->state, "idle");
  EXPECT_EQ(controller->listener, nullptr);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(account->state, "idle");
  EXPECT_TRUE(requests_to("/auth/v1/token").empty());

  // A second attempt whose redirect arrives.
  controller->sign_in_google();
  ASSERT_NE(controller->listener, nullptr);
  // Read again for the second attempt: the new listener may have taken another of the three ports.
  const int again = controller->listener->port();
  static_cast<void>(port);
  service::http::Client plain;
  service::http::Request request;
  // Plays the browser's part by requesting the loopback callback with a code. The checks below
  // look for that code in the body of the single token exchange.
  request.url = QStringLiteral("http://127.0.0.1:%1/callback?code=the-code").arg(again).toStdString();
  plain.send(request);
  ASSERT_TRUE(until([&] { return signed_in(); }));
  ASSERT_EQ(requests_to("/auth/v1/token", "grant_type=pkce").size(), 1u);
  EXPECT_TRUE(requests_to("/auth/v1/token")[0].body.find("the-code") != std::string::npos);
}

// ---- deletion ----

TEST_F(AccountFlowsTest, ARefusedDeletionKeepsTheAccountAndASuccessSignsOut) {
  backend_server.reply("POST", "/functions/v1/account-delete", 503, R"({"code": "upstream"})");
  build();
  controller->delete_account();
  EXPECT_EQ(account->delete_enabled, false);
  EXPECT_EQ(account->notice, QString::fromUtf8("Deleting your account…"));
  // The button being enabled again marks the end of the refused attempt. The notice must by then
  // hold something other than the progress text.
  ASSERT_TRUE(until([&] { return account->delete_enabled == true; }));
  EXPECT_TRUE(signed_in());
  EXPECT_FALSE(account->notice.isEmpty());
  EXPECT_NE(account->notice, QString::fromUtf8("Deleting your account…"));

  // Declined: nothing is sent.
  account->confirm = false;
  // The refused attempt already left a request behind, so the declined one is checked against this
  // count and not against zero.
  const std::size_t before = requests_to("/functions/v1/account-delete").size();
  controller->delete_account();
  EXPECT_EQ(requests_to("/functions/v1/account-delete").size(), before);

  account->confirm = true;
  backend_server.reply("POST", "/functions/v1/account-delete", 200, R"({"deleted": true})");
  controller->delete_account();
  ASSERT_TRUE(until([&] { return !signed_in(); }));
  EXPECT_EQ(account->sentence, "Your Vesk account has been deleted.");
  EXPECT_EQ(window->account_email, std::nullopt);
}

// ---- account details ----

TEST_F(AccountFlowsTest, AccountDetailsAreAcceptedOnlyWhenWellFormed) {
  struct Row {
    const char* reply;
    bool accepted;
    bool polish;
    QString status;
  };
  const std::vector<Row> rows{
      {R"({"email": "o@example.com", "status": "active", "polish": true, "reader_filter": true})", true, true, "active"},
      {R"({"email": "o@example.com", "status": "active", "polish": "true"})", true, false, "active"},
      {R"({"email": "o@example.com", "status": "  "})", false, false, "active"},
      {R"({"status": "active"})", false, false, "active"},
      {R"(["o@example.com", "active"])", false, false, "active"},
      {R"({"email": "o@example.com", "status": "waitlist"})", true, false, "waitlist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    backend_server.reply("POST", "/functions/v1/me", 200, row.reply);
    build();
    ASSERT_TRUE(until([&] { return account->refresh_enabled == true; }));
    EXPECT_EQ(controller->account_snapshot.has_value(), row.accepted);
    EXPECT_EQ(controller->polish_offered(), row.polish);
    EXPECT_EQ(controller->account_status, row.status);
    EXPECT_EQ(controller->ready(), row.status == "active");
    if (!row.accepted) {
      EXPECT_FALSE(account->notice.isEmpty());
    }
    if (row.status == "waitlist") {
      EXPECT_EQ(window->account_shown, "waitlist");
      // On the waitlist the toggle shows the sentence and must not start a recording, so the phase
      // stays idle.
      controller->toggle();
      EXPECT_EQ(window->status, "You're on the list. We'll email you when your invite is ready.");
      EXPECT_EQ(controller->session.phase, Phase::IDLE);
    }
    controller.reset();
  }
}

TEST_F(AccountFlowsTest, ARefusedReplyKeepsTheLastDetailsAndASignedOutReplySignsOut) {
  backend_server.reply("POST", "/functions/v1/me", 200, R"({"email": "o@example.com", "status": "active", "polish": true})");
  build();
  ASSERT_TRUE(until([&] { return controller->account_snapshot.has_value(); }));
  // The empty email makes this reply malformed. The earlier details stay, which `polish_offered()`
  // shows, since this reply has no polish field at all.
  backend_server.reply("POST", "/functions/v1/me", 200, R"({"email": "", "status": "active"})");
  controller->refresh_account();
  ASSERT_TRUE(until([&] { return !account->notice.isEmpty(); }));
  EXPECT_TRUE(controller->polish_offered());
  EXPECT_TRUE(signed_in());

  backend_server.reply("POST", "/functions/v1/me", 401, R"({"code": "signed_out"})");
  controller->refresh_account();
  ASSERT_TRUE(until([&] { return !signed_in(); }));
  EXPECT_EQ(account->sentence, "Please sign in to Vesk.");
  EXPECT_FALSE(controller->account_snapshot.has_value());
}

// Two rules: of overlapping refreshes the newest decides, whatever order the replies land in, and
// a burst of usage reports leads to one request.
TEST_F(AccountFlowsTest, OnlyTheNewestRefreshCountsAndTenReportsCostOneRefresh) {
  std::atomic<int> calls{0};
  backend_server.route("POST", "/functions/v1/me", [&](test::Exchange& ex) {
    // Numbers the requests by arrival: 1 comes from the build, 2 and 3 from the two refreshes.
    // Only request 2 says "waitlist", so that status would show that the older reply had won.
    const int n = ++calls;
    if (n == 2) ex.delay(std::chrono::milliseconds(200));  // the older of two overlapping replies lands last
    ex.respond(200, n == 2 ? R"({"email": "o@example.com", "status": "waitlist"})"
                           : R"({"email": "o@example.com", "status": "active"})");
  });
  build();
  ASSERT_TRUE(until([&] { return calls.load() == 1 && controller->account_snapshot.has_value(); }));
  controller->refresh_account();
  controller->refresh_account();
  ASSERT_TRUE(until([&] { return calls.load() == 3; }));
  for (int i = 0; i < 80; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(controller->account_status, "active");

  const int before = calls.load();
  // Ten reports 0.1 s apart take 1.0 s on the fixture's timers and send nothing. The further 0.6 s
  // brings the time since the last report to 0.7 s, and one request goes out.
  for (int i = 0; i < 10; ++i) {
    controller->refresh_after_usage(controller->_account_generation);
    timers->advance(0.1);
  }
  EXPECT_EQ(calls.load(), before);
  timers->advance(0.6);
  ASSERT_TRUE(until([&] { return calls.load() == before + 1; }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(calls.load(), before + 1);
  // A report of an older account generation restarts nothing.
  controller->refresh_after_usage(controller->_account_generation - 1);
  // 1.0 s is longer than the 0.7 s that was enough above, so a request from the outdated report
  // would have come due.
  timers->advance(1.0);
  EXPECT_EQ(calls.load(), before + 1);
}

}  // namespace
}  // namespace vesk::app::testing
