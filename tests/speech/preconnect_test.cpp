#include "speech/preconnect.h"

#include "core/log.h"
#include "speech/gemini.h"
#include "support/test_ca.h"
#include "support/wss_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vesk::speech::preconnect {
namespace {

bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The real socket, with what the background thread's reads saw counted: a read that starts after
// the setup answer came is the hold polling, so the socket is ready. Its closing can be slowed, so
// the moment between the end of a hold and its socket going is wide enough for a take to land in.
class WatchedSocket : public LiveSocket {
 public:
  struct Seen {
    std::atomic<int> messages{0};
    std::atomic<int> failures{0};
    std::atomic<int> polls{0};  // reads begun after the first message
    std::atomic<int> close_delay_ms{0};
  };
  WatchedSocket(std::unique_ptr<LiveSocket> inner, std::shared_ptr<Seen> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  void send_text(const std::string& text) override { inner_->send_text(text); }
  std::optional<std::string> receive(double timeout) override {
    if (seen_->messages > 0) ++seen_->polls;
    try {
      auto message = inner_->receive(timeout);
      if (message) ++seen_->messages;
      return message;
    } catch (...) {
      ++seen_->failures;
      throw;
    }
  }
  void close() noexcept override {
    std::this_thread::sleep_for(std::chrono::milliseconds(seen_->close_delay_ms.load()));
    inner_->close();
  }
  bool is_open() const noexcept override { return inner_->is_open(); }

 private:
  std::unique_ptr<LiveSocket> inner_;
  std::shared_ptr<Seen> seen_;
};

class PreconnectTest : public ::testing::Test {
 public:
  void serve(test::WssServer::Options options = {}) {
    seen = std::make_shared<WatchedSocket::Seen>();
    options.tls = test::TestCa::shared().server_context();
    server = std::make_unique<test::WssServer>(options);
  }
  Connector connector() {
    return [this](const QString& token) -> std::unique_ptr<LiveSocket> {
      ++connects;
      return std::make_unique<WatchedSocket>(
          connect_live(LiveEndpoint{server->url(), test::TestCa::shared().ca_pem()}, token), seen);
    };
  }
  // The setup is confirmed and the hold polls the socket: it is ready.
  bool holding() const { return seen->polls > 0; }
  std::unique_ptr<Preconnect> make(bool enabled = true) {
    return std::make_unique<Preconnect>(connector(), WINDOW, clock, enabled);
  }
  bool open(Preconnect& p, const QString& key = "en-US|SMART|") {
    LiveToken t;
    t.token = "tok";
    t.usage_id = "usage-1";
    return p.open(t, key, gemini::live_setup("en-US", true), [this](const LiveToken& token) {
      std::lock_guard lock(mutex);
      unused << token.usage_id;
    });
  }
  QStringList unused_calls() {
    std::lock_guard lock(mutex);
    return unused;
  }
  // Waits until the candidate is ready (take succeeds) and returns what take gave.
  std::optional<std::pair<LiveToken, std::shared_ptr<Prepared>>> take_when_ready(Preconnect& p,
                                                                                 const QString& key = "en-US|SMART|") {
    std::optional<std::pair<LiveToken, std::shared_ptr<Prepared>>> taken;
    eventually([&] { return (taken = p.take(key)).has_value(); });
    return taken;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<WatchedSocket::Seen> seen = std::make_shared<WatchedSocket::Seen>();
  std::unique_ptr<test::WssServer> server;
  std::atomic<int> connects{0};
  std::mutex mutex;
  QStringList unused;
};

TEST_F(PreconnectTest, InertWhileTheSwitchIsOff) {
  serve();
  EXPECT_EQ(Preconnect(connector()).enabled(), features::PRECONNECT);
  auto p = make(false);
  EXPECT_FALSE(open(*p));
  EXPECT_FALSE(p->take("en-US|SMART|").has_value());
  EXPECT_FALSE(p->occupied());
  p->discard();
  p->join();
  EXPECT_EQ(connects, 0);
  EXPECT_TRUE(server->targets().empty());
  EXPECT_TRUE(unused_calls().isEmpty());
}

TEST_F(PreconnectTest, TakeClaimsAReadySocketOnceForItsKey) {
  serve();
  auto p = make();
  ASSERT_TRUE(open(*p));
  EXPECT_TRUE(p->occupied());
  EXPECT_FALSE(open(*p)) << "one candidate at a time";
  ASSERT_TRUE(eventually([&] { return server->texts().size() == 1; }));
  EXPECT_EQ(server->texts()[0], gemini::wire_text(gemini::live_setup("en-US", true)));
  // Once the setup is confirmed another key gets nothing while the right one gets the socket (as
  // soon as the hold is between two polls: take never waits for one).
  ASSERT_TRUE(eventually([&] { return holding(); }));
  std::optional<std::pair<LiveToken, std::shared_ptr<Prepared>>> taken;
  ASSERT_TRUE(eventually([&] {
    EXPECT_FALSE(p->take("he-IL|SMART|").has_value());
    EXPECT_FALSE(p->take("en-US|VERBATIM|").has_value());
    return (taken = p->take("en-US|SMART|")).has_value();
  }));
  EXPECT_EQ(taken->first.usage_id, "usage-1");
  EXPECT_FALSE(p->occupied());
  EXPECT_FALSE(p->take("en-US|SMART|").has_value()) << "handed out once";
  EXPECT_FALSE(open(*p)) << "the earlier thread still holds the claimed socket";

  // The worker's use: the socket is live; leaving the scope releases it and the thread closes it.
  {
    auto use = taken->second->use();
    use.socket().send_text(gemini::wire_text(gemini::activity_start()));
  }
  ASSERT_TRUE(server->wait_until([](const test::WssServer& s) { return s.closed_by_client() == 1; }));
  p->join();
  EXPECT_TRUE(unused_calls().isEmpty()) << "a used socket returns no token";
  EXPECT_EQ(server->texts().size(), 2u);
  EXPECT_TRUE(open(*p)) << "a new candidate once the thread has ended";
  p->discard();
  p->join();
}

TEST_F(PreconnectTest, NotReadyBeforeTheSetupIsConfirmed) {
  test::WssServer::Options options;
  options.setup_reply.reset();
  serve(options);
  auto p = make();
  ASSERT_TRUE(open(*p));
  ASSERT_TRUE(server->wait_frames(1));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(p->take("en-US|SMART|").has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A discard while the setup is outstanding gives it up after the current step and returns the token.
  p->discard();
  ASSERT_TRUE(eventually([&] { return !p->occupied(); }));
  p->join();
  EXPECT_EQ(unused_calls(), QStringList{"usage-1"});
  EXPECT_TRUE(server->wait_until([](const test::WssServer& s) { return s.closed_by_client() == 1; }));
}

TEST_F(PreconnectTest, TheHoldEnds) {
  struct Case {
    const char* name;
    std::function<void(PreconnectTest&)> end;
  };
  const std::vector<Case> cases = {
      {"the window passes unclaimed", [](PreconnectTest& t) { t.clock->advance(WINDOW + 1); }},
      {"a message on the idle socket", [](PreconnectTest& t) { t.server->send(R"({"goAway": {}})"); }},
      {"the service closes it", [](PreconnectTest& t) { t.server->drop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unused.clear();
    serve();
    auto p = make();
    ASSERT_TRUE(open(*p));
    ASSERT_TRUE(server->wait_frames(1));
    // The setup is confirmed, so the hold is what ends.
    ASSERT_TRUE(eventually([&] { return holding(); }));
    c.end(*this);
    ASSERT_TRUE(eventually([&] { return !p->occupied(); }));
    EXPECT_FALSE(p->take("en-US|SMART|").has_value());
    p->join();
    EXPECT_EQ(unused_calls(), QStringList{"usage-1"});
  }
}

TEST_F(PreconnectTest, AHoldThatHasEndedCannotBeClaimed) {
  struct Case {
    const char* name;
    std::vector<test::WssRule> rules;  // what ends the hold right after the setup is confirmed
    bool by_failure;
  };
  const std::vector<Case> cases = {
      {"a message on the idle socket", {{test::WssTrigger::Setup, 0, 1, {{0.05, R"({"goAway": {}})"}}}}, false},
      {"the service drops it", {{test::WssTrigger::Setup, 0, 1, {{0.05, "", true}}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unused.clear();
    test::WssServer::Options options;
    options.rules = c.rules;
    serve(options);
    seen->close_delay_ms = 40;
    auto p = make();
    ASSERT_TRUE(open(*p));
    // The hold's poll has seen the message (or the loss); its socket is now on its way out.
    ASSERT_TRUE(eventually([&] { return c.by_failure ? seen->failures > 0 : seen->messages > 1; }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    while (std::chrono::steady_clock::now() < until) EXPECT_FALSE(p->take("en-US|SMART|").has_value());
    p->join();
    EXPECT_EQ(unused_calls(), QStringList{"usage-1"});
  }
}

TEST_F(PreconnectTest, ATakeAfterTheWindowGetsNothing) {
  serve();
  auto p = make();
  ASSERT_TRUE(open(*p));
  ASSERT_TRUE(eventually([&] { return holding(); }));
  clock->advance(WINDOW + 0.5);
  EXPECT_FALSE(p->take("en-US|SMART|").has_value());
  p->discard();
  p->join();
  EXPECT_EQ(unused_calls(), QStringList{"usage-1"});
}

TEST_F(PreconnectTest, FailuresAndAbortsReturnTheToken) {
  QStringList logged;
  const int observer = log::add_observer([&](log::Level, const QString& m) { logged << m; });
  {
    test::WssServer::Options options;
    options.refuse_status = 403;
    serve(options);
    auto p = make();
    ASSERT_TRUE(open(*p));
    ASSERT_TRUE(eventually([&] { return !p->occupied(); }));
    p->join();
    EXPECT_EQ(unused_calls(), QStringList{"usage-1"});
    EXPECT_TRUE(logged.contains("preconnect: failed=1"));
  }
  {
    unused.clear();
    logged.clear();
    test::WssServer::Options options;
    options.setup_reply = R"({"nope": {}})";
    serve(options);
    auto p = make();
    ASSERT_TRUE(open(*p));
    ASSERT_TRUE(eventually([&] { return !p->occupied(); }));
    p->join();
    EXPECT_EQ(unused_calls(), QStringList{"usage-1"});
  }
  {
    // Claimed but never used: the caller aborts it.
    unused.clear();
    serve();
    auto p = make();
    ASSERT_TRUE(open(*p));
    auto taken = take_when_ready(*p);
    ASSERT_TRUE(taken.has_value());
    taken->second->abort();
    p->join();
    EXPECT_EQ(unused_calls(), QStringList{"usage-1"});
  }
  {
    // A failing unused callback is logged.
    logged.clear();
    serve();
    auto p = make();
    LiveToken t;
    t.token = "tok";
    ASSERT_TRUE(p->open(t, "k", gemini::live_setup("en-US", true), [](const LiveToken&) { throw std::runtime_error("x"); }));
    ASSERT_TRUE(server->wait_frames(1));
    p->discard();
    p->join();
    EXPECT_TRUE(logged.contains("preconnect: unused_finish_failed=1"));
  }
  log::remove_observer(observer);
  for (const QString& line : logged) EXPECT_FALSE(line.contains("tok")) << line.toStdString();
}

}  // namespace
}  // namespace vesk::speech::preconnect
