// The voice-token reserve on a manual clock with a scripted mint on the reserve's own thread: the
// 5 s margin, another language, failed mints and their retry, closing while a mint runs; and the
// service's mint over real HTTPS against the test backend.
#include "assistant/voice/voice_token.h"

#include "core/threads.h"
#include "service/backend.h"
#include "service/service_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace vesk::assistant::voice {
namespace {

using Result = std::function<std::optional<PreparedVoiceToken>()>;

// A mint that answers from a script, optionally held at a gate until the test opens it. It notes
// each call's language and thread, and every token given to `discard`.
struct ScriptedMint {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::mutex mutex;
  std::condition_variable moved;
  std::deque<Result> script;
  std::vector<QString> languages;
  std::vector<QString> threads;
  std::vector<QString> discarded;
  bool gated = false;
  int waiting = 0;

  // A token "v<n>" that expires `seconds` from now (when the mint runs).
  void lasting(double seconds, const QString& value) {
    std::lock_guard lock(mutex);
    script.push_back([this, seconds, value] { return PreparedVoiceToken(value, clock->monotonic() + seconds, "use-" + value); });
  }
  void then(Result result) {
    std::lock_guard lock(mutex);
    script.push_back(std::move(result));
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    gated = false;
    moved.notify_all();
  }
  bool wait_held(int count) {
    std::unique_lock lock(mutex);
    return moved.wait_for(lock, std::chrono::seconds(5), [&] { return waiting >= count; });
  }
  bool wait_discarded(std::size_t count) {
    std::unique_lock lock(mutex);
    return moved.wait_for(lock, std::chrono::seconds(5), [&] { return discarded.size() >= count; });
  }

  VoiceTokenReserve::Mint mint() {
    return [this](const QString& language) {
      Result next;
      {
        std::unique_lock lock(mutex);
        languages.push_back(language);
        threads.push_back(current_thread_name());
        ++waiting;
        moved.notify_all();
        moved.wait(lock, [&] { return !gated; });
        if (script.empty()) throw std::runtime_error("no scripted token");
        next = std::move(script.front());
        script.pop_front();
      }
      return next();
    };
  }
  VoiceTokenReserve::Discard discard() {
    return [this](const PreparedVoiceToken& token) {
      std::lock_guard lock(mutex);
      discarded.push_back(token.value());
      moved.notify_all();
    };
  }
  // A reserve that lets its last mint finish before it goes, since that mint calls into this script.
  struct Settling {
    void operator()(VoiceTokenReserve* reserve) const {
      reserve->wait_idle(5.0);
      delete reserve;
    }
  };
  using Reserve = std::unique_ptr<VoiceTokenReserve, Settling>;
  Reserve reserve(double retry = TOKEN_RETRY_SECONDS, const QString& language = "en") {
    return Reserve(new VoiceTokenReserve(mint(), language, clock, TOKEN_MARGIN, retry, discard()));
  }
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return languages.size();
  }
  std::vector<QString> discards() {
    std::lock_guard lock(mutex);
    return discarded;
  }
};

void settle(VoiceTokenReserve& reserve) { ASSERT_TRUE(reserve.wait_idle(5.0)); }

TEST(VoiceToken, DebugFormNamesTheTokenRedacted) {
  const PreparedVoiceToken token("live-secret-123", 1042.5, "use-7");
  EXPECT_EQ(token.debug(), "PreparedVoiceToken(value=[REDACTED], expires=1042.500, usage_id=use-7)");
  EXPECT_FALSE(PreparedVoiceToken("live-secret-123", 1.0).debug().contains("secret"));
}

TEST(VoiceTokenReserve, UsableOnlyWhileMoreThanTheMarginRemains) {
  ScriptedMint m;
  m.lasting(30.0, "v1");
  m.lasting(30.0, "v2");
  auto reserve = m.reserve();
  EXPECT_FALSE(reserve->ready());
  reserve->ensure();
  settle(*reserve);
  EXPECT_EQ(m.threads, std::vector<QString>{QString::fromLatin1(TOKEN_THREAD)});
  EXPECT_TRUE(reserve->ready());
  reserve->ensure();  // ready: no second mint
  settle(*reserve);
  EXPECT_EQ(m.calls(), 1u);

  m.clock->advance(24.9);  // 5.1 s left
  EXPECT_TRUE(reserve->ready());
  m.clock->advance(0.1);  // exactly 5 s left: no longer usable
  EXPECT_FALSE(reserve->ready());
  EXPECT_EQ(reserve->take("en"), std::nullopt);
  settle(*reserve);
  EXPECT_EQ(m.discards(), std::vector<QString>{"v1"});
  EXPECT_EQ(m.calls(), 2u);  // taking started the next mint at once
  EXPECT_TRUE(reserve->ready());
}

TEST(VoiceTokenReserve, AnExpiredTokenIsDiscardedBeforeTheNextMint) {
  ScriptedMint m;
  m.lasting(10.0, "old");
  m.lasting(60.0, "new");
  auto reserve = m.reserve();
  reserve->ensure();
  settle(*reserve);
  m.clock->advance(6.0);
  reserve->ensure();
  settle(*reserve);
  EXPECT_EQ(m.discards(), std::vector<QString>{"old"});
  EXPECT_EQ(reserve->take("en"), QString("new"));
}

TEST(VoiceTokenReserve, AnotherLanguageGetsNothingAndTheTokenStays) {
  ScriptedMint m;
  m.lasting(60.0, "v1");
  m.lasting(60.0, "v2");
  auto reserve = m.reserve(TOKEN_RETRY_SECONDS, "he-IL");
  reserve->ensure();
  settle(*reserve);
  EXPECT_EQ(m.languages, std::vector<QString>{"he-IL"});
  EXPECT_EQ(reserve->take_record("en-US"), std::nullopt);
  EXPECT_TRUE(reserve->ready());
  EXPECT_EQ(m.calls(), 1u);

  const auto token = reserve->take_record("he-IL");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->value(), "v1");
  EXPECT_EQ(token->usage_id(), "use-v1");
  settle(*reserve);
  // A token handed out is never handed out again; the next one is already minted.
  EXPECT_EQ(reserve->take("he-IL"), QString("v2"));
  EXPECT_TRUE(m.discards().empty());
}

TEST(VoiceTokenReserve, AFailedMintIsRetriedOnlyAfterTheRetryTime) {
  struct Case {
    const char* name;
    Result result;
    std::vector<QString> discarded;  // the unusable candidate goes to discard
  };
  const std::vector<Case> cases = {
      {"a failure", [] () -> std::optional<PreparedVoiceToken> { throw std::runtime_error("network"); }, {}},
      {"no token", [] { return std::optional<PreparedVoiceToken>(); }, {}},
      {"an empty value", [] { return PreparedVoiceToken("", 1e9); }, {""}},
      {"expiring within the margin", [] { return PreparedVoiceToken("short", 1005.0); }, {"short"}},
  };
  for (const Case& c : cases) {
    ScriptedMint m;  // its clock starts at 1000
    m.then(c.result);
    m.lasting(60.0, "good");
    auto reserve = m.reserve(30.0);
    reserve->ensure();
    settle(*reserve);
    EXPECT_TRUE(reserve->failed()) << c.name;
    EXPECT_FALSE(reserve->ready()) << c.name;
    EXPECT_EQ(m.discards(), c.discarded) << c.name;

    m.clock->advance(29.9);
    reserve->ensure();
    EXPECT_EQ(reserve->take("en"), std::nullopt) << c.name;  // also starts nothing before the retry time
    settle(*reserve);
    EXPECT_EQ(m.calls(), 1u) << c.name;

    m.clock->advance(0.1);
    reserve->ensure();
    settle(*reserve);
    EXPECT_EQ(m.calls(), 2u) << c.name;
    EXPECT_FALSE(reserve->failed()) << c.name;
    EXPECT_EQ(reserve->take("en"), QString("good")) << c.name;
  }
}

TEST(VoiceTokenReserve, ClosingDiscardsTheHeldTokenAndOneStillBeingMinted) {
  ScriptedMint m;
  m.lasting(60.0, "held");
  auto reserve = m.reserve();
  reserve->ensure();
  settle(*reserve);
  reserve->close();
  EXPECT_EQ(m.discards(), std::vector<QString>{"held"});
  EXPECT_FALSE(reserve->ready());
  EXPECT_EQ(reserve->take("en"), std::nullopt);

  ScriptedMint slow;
  slow.gated = true;
  slow.lasting(60.0, "late");
  auto minting = slow.reserve();
  minting->ensure();
  ASSERT_TRUE(slow.wait_held(1));
  EXPECT_TRUE(minting->minting());
  minting->close();
  EXPECT_TRUE(slow.discards().empty());
  slow.open_gate();
  settle(*minting);
  EXPECT_EQ(slow.discards(), std::vector<QString>{"late"});
  EXPECT_FALSE(minting->ready());
  EXPECT_FALSE(minting->failed());
  minting->ensure();  // closed for good
  settle(*minting);
  EXPECT_EQ(slow.calls(), 1u);
}

TEST(VoiceTokenReserve, AReserveDestroyedMidMintLeavesTheMintToFinishAndDiscard) {
  ScriptedMint m;
  m.gated = true;
  m.lasting(60.0, "orphan");
  {
    VoiceTokenReserve reserve(m.mint(), "en", m.clock, TOKEN_MARGIN, TOKEN_RETRY_SECONDS, m.discard());
    reserve.ensure();
    ASSERT_TRUE(m.wait_held(1));
  }  // does not wait for the network
  m.open_gate();
  EXPECT_TRUE(m.wait_discarded(1));
  EXPECT_EQ(m.discards(), std::vector<QString>{"orphan"});
}

TEST(VoiceTokenReserve, AFailingDiscardIsIgnored) {
  ScriptedMint m;
  m.lasting(6.0, "soon");
  m.lasting(60.0, "next");
  VoiceTokenReserve reserve(m.mint(), "en", m.clock, TOKEN_MARGIN, TOKEN_RETRY_SECONDS,
                            [](const PreparedVoiceToken&) { throw std::runtime_error("discard"); });
  reserve.ensure();
  settle(reserve);
  m.clock->advance(2.0);
  EXPECT_EQ(reserve.take("en"), std::nullopt);
  settle(reserve);
  EXPECT_EQ(reserve.take("en"), QString("next"));
  settle(reserve);
}

// The service's mint over HTTPS: a "VERBATIM" token for the language, its expiry moved onto the
// monotonic clock, and the backend's refusals and malformed replies counted as failed mints.
struct BackendMint : ::testing::Test {
  test::HttpsServer server;
  test::NotingTransport noting;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(500.0, 1'767'225'600.0);
  std::shared_ptr<service::backend::Backend> backend = std::make_shared<service::backend::Backend>(
      QString::fromStdString(server.base_url()) + "/", "anon-key",
      [] { return std::optional<service::account::Session>(service::account::Session{"at-1", "rt-1", 1e12, "o@example.com"}); },
      noting.transport(), 45.0, clock);
  std::vector<QString> discarded;

  void reply(double expires_in, int status = 200, const std::string& body = {}) {
    server.reply("POST", "/functions/v1/live-token", status,
                 body.empty() ? R"({"token": "live-1", "usage_id": "use-1", "new_session_expires": )" +
                                    std::to_string(1'767'225'600.0 + expires_in) + "}"
                              : body);
  }
  VoiceTokenReserve reserve(const QString& language) {
    return VoiceTokenReserve(backend_mint(backend, clock), language, clock, TOKEN_MARGIN, 30.0,
                             [this](const PreparedVoiceToken& t) { discarded.push_back(t.value()); });
  }
};

TEST_F(BackendMint, MintsAVerbatimTokenOnTheMonotonicClock) {
  reply(600.0);
  const auto token = backend_mint(backend, clock)("he-IL");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->value(), "live-1");
  EXPECT_EQ(token->usage_id(), "use-1");
  EXPECT_DOUBLE_EQ(token->expires(), 1100.0);
  const auto body = service::Json::parse(server.requests().back().body);
  EXPECT_EQ(body["language"], "he-IL");
  EXPECT_EQ(body["mode"], "VERBATIM");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer at-1");

  reply(-30.0);  // already past: never a negative remainder
  EXPECT_DOUBLE_EQ(backend_mint(backend, clock)("en-US")->expires(), 500.0);
}

TEST_F(BackendMint, RefusalsAndMalformedRepliesLeaveTheReserveFailed) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    double expires_in;
  };
  const std::vector<Case> cases = {
      {"signed out", 401, R"({"code": "signed_out"})", 0},
      {"a malformed reply", 200, R"({"token": "t", "new_session_expires": 5})", 0},
      {"a token about to expire", 200, "", 4.0},
  };
  for (const Case& c : cases) {
    reply(c.expires_in, c.status, c.body);
    auto r = reserve("en-US");
    r.ensure();
    ASSERT_TRUE(r.wait_idle(10.0));
    EXPECT_TRUE(r.failed()) << c.name;
    EXPECT_FALSE(r.ready()) << c.name;
  }
  EXPECT_EQ(discarded, std::vector<QString>{"live-1"});  // only the token that was minted but unusable

  reply(600.0);
  auto r = reserve("en-US");
  r.ensure();
  ASSERT_TRUE(r.wait_idle(10.0));
  EXPECT_TRUE(r.ready());
  EXPECT_EQ(r.take("en-US"), QString("live-1"));
  EXPECT_TRUE(r.wait_idle(10.0));  // taking minted the next one at once
  EXPECT_EQ(server.request_count(), 5u);
}

}  // namespace
}  // namespace vesk::assistant::voice
