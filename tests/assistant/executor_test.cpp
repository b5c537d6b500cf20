/*
 * Runs an Executor against a fake window and a fake clock, and checks each result's status, code
 * and evidence together with the adapter's counts of looks, performs and finishes. A typical test
 * takes a look and stores it, binds an action to that look's id and generation, and executes it;
 * the executor then looks again, performs, and reads back until the adapter verifies. The session,
 * the adapter and the pauses share one clock, so ages and deadlines can be worked out exactly.
 * Session, looks and grant must agree on the generation, so a test that restarts the session sets
 * the others again. The last two tests use ObservationStore and Policy::digest without an
 * executor.
 */
#include "assistant/executor.h"
#include "assistant/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace vesk::assistant {
namespace {

// A monotonic clock whose pauses move it on at once, so the read-back loop runs in no real time.
class SteppingClock final : public Clock {
 public:
  double monotonic() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Takes no lock itself: monotonic() does, and the mutex is not recursive. It starts at
  // 1700000500 and moves in step with the monotonic time.
  double wall() const override { return 1.7e9 + monotonic(); }
  void sleep(double seconds) const override { advance(seconds); }
  // Const because sleep() overrides a const method and calls it, which is why the time and its
  // mutex are mutable.
  void advance(double seconds) const {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }

 private:
  mutable std::mutex mutex_;
  mutable double now_ = 500.0;
};

// A window whose facts are one "value" the fake adapter changes when it performs.
class FakeAdapter : public ToolAdapter {
 public:
  explicit FakeAdapter(std::shared_ptr<SteppingClock> clock) : clock_(std::move(clock)) {}

  Target target{7, 70, 1.7e9};
  // Stamped on each look. It has to equal the session's generation, so tests that start the
  // session again set it by hand.
  std::int64_t generation = 1;
  // The whole state of the window. perform() overwrites it, and a test can set it directly to act
  // as a change from outside.
  std::string value = "old";
  // While this is not empty, each look reports it as a fact, which the policy answers with a
  // handoff.
  std::string handoff;
  int looks = 0;
  int performs = 0;
  int finishes = 0;
  // Runs before the value changes: a hook that throws leaves the old value, and one that returns
  // lets the edit go through.
  std::function<void(const Action&, const CancelTokenPtr&)> on_perform;
  // Replaces the comparison in verify(). Tools without a "text" argument need it, since the
  // default returns false for them.
  std::function<bool(const Action&, const Observation&)> verifier;
  double look_cost = 0;  // clock seconds each look takes

  // The counter makes the ids look1, look2 and so on, so no two looks of an adapter share one. The
  // cost is added before the time is read, so a look is stamped with its end and starts at age
  // zero.
  Observation look() {
    ++looks;
    clock_->advance(look_cost);
    Json facts = {{"value", value}};
    if (!handoff.empty()) facts["handoff"] = handoff;
    return Observation(std::string("look") + std::to_string(looks), generation, target, clock_->monotonic(),
                       {0, 0, 100, 100}, 96, facts);
  }

  Observation observe(const Target&, const CancelTokenPtr& cancel) override {
    // Checked before look(), so an observation stopped here is not counted. Tests that call look()
    // directly bypass this check.
    cancel->check();
    return look();
  }
  void perform(const Action& action, const Observation&, const CancelTokenPtr& cancel) override {
    // Counted before the hook, so an attempt that throws still shows as one that reached the
    // adapter.
    ++performs;
    if (on_perform) on_perform(action, cancel);
    if (action.args().contains("text")) value = action.args().at("text").get<std::string>();
  }
  bool verify(const Action& action, const Observation&, const Observation& after) override {
    if (verifier) return verifier(action, after);
    return action.args().contains("text") && after.facts().at("value") == action.args().at("text");
  }
  bool has_finish_input() const override { return true; }
  void finish_input() override { ++finishes; }

 private:
  std::shared_ptr<SteppingClock> clock_;
};

struct ExecutorFixture : ::testing::Test {
  // Must stay the first member: the session and the adapter are built from it, and members are
  // initialized in the order of declaration.
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  SessionPtr session = std::make_shared<Session>(clock);
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  std::shared_ptr<ObservationStore> store = std::make_shared<ObservationStore>();
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>(clock);
  std::unique_ptr<Executor> executor;
  // Gives every action built by the fixture its own id, since the executor refuses an id it has
  // already run.
  int next_action = 0;

  void SetUp() override {
    // The tools share one adapter and differ in effect. The grant below covers "edit" but not
    // "interact", so ui.set_value runs at once while ui.invoke needs an approval.
    registry->register_(Tool{"ui.set_value", Schema{{"text", Field::text()}}, Schema{}, adapter, "edit"});
    registry->register_(Tool{"ui.invoke", Schema{}, Schema{}, adapter, "interact"});
    registry->register_(Tool{"odd.tool", Schema{}, Schema{}, adapter, "observe"});
    // The adapter's first generation and the grant below are both written as 1, so any other
    // number here would make the later results meaningless.
    ASSERT_EQ(session->start("change the field"), 1);
    executor = std::make_unique<Executor>(session, registry, store);
    executor->policy()->grant(1, adapter->target, {"edit", "navigate"});
  }

  // Takes the look without the executor and stores it, so that an action can name it. The store
  // keeps one look per window, so a second call displaces the first look.
  Observation stored_look() {
    Observation o = adapter->look();
    store->put(o);
    return o;
  }
  Action action(const std::string& tool, const Observation& on, Json args = Json::object()) {
    return Action("action" + std::to_string(++next_action), tool, args, on.id(), on.generation());
  }
  Action set_value(const Observation& on, const std::string& text) {
    return action("ui.set_value", on, {{"text", text}});
  }
  // Turns a missing code into "", so a result without an error can be compared like the others.
  static std::string code(const Result& r) { return r.error_code().value_or(""); }
  static Json evidence(const Result& r) { return r.evidence().json(); }
};

TEST_F(ExecutorFixture, AGrantedEditIsVerifiedAndItsLastLookIsPublished) {
  const Observation on = stored_look();
  const Result r = executor->execute(set_value(on, "new"), CancelToken::make());
  EXPECT_EQ(r.status(), "verified") << code(r);
  EXPECT_EQ(evidence(r), (Json{{"dispatched", true}}));
  ASSERT_TRUE(r.observation());
  EXPECT_EQ(r.observation()->facts().at("value"), "new");
  EXPECT_TRUE(store->get(r.observation()->id()).has_value());
  // The look the action was bound to must be gone, or a second action could still be run on a
  // state that the first has changed.
  EXPECT_FALSE(store->get(on.id()).has_value());
  EXPECT_EQ(session->state(), "planning");
  EXPECT_EQ(adapter->finishes, 1);
}

TEST_F(ExecutorFixture, EachActionRunsOnceAndAGenerationHasAStepLimit) {
  const Observation on = stored_look();
  const Action first = set_value(on, "new");
  EXPECT_EQ(executor->execute(first, CancelToken::make()).status(), "verified");
  store->put(adapter->look());
  // The look of this action has left the store as well, yet the code is "duplicate_action": the id
  // is checked before the look is searched for.
  const Result again = executor->execute(first, CancelToken::make());
  EXPECT_EQ(again.status(), "blocked");
  EXPECT_EQ(code(again), "duplicate_action");

  // Shares the policy, so the grant still holds, but counts its own steps: the edit already run by
  // the other executor does not use up one of its two.
  Executor limited(session, registry, store, executor->policy(), 2);
  for (int i = 0; i < 2; ++i) {
    const Observation o = stored_look();
    EXPECT_EQ(limited.execute(set_value(o, "v" + std::to_string(i)), CancelToken::make()).status(), "verified");
  }
  const Observation o = stored_look();
  EXPECT_EQ(code(limited.execute(set_value(o, "v9"), CancelToken::make())), "step_limit");
  // One edit by the first executor and two by the limited one. The repeated action and the third
  // step were refused before perform().
  EXPECT_EQ(adapter->performs, 3);
}

TEST_F(ExecutorFixture, LooksMustBeStoredCurrentAndYoungerThanTenSeconds) {
  const Observation old = stored_look();
  // The look was stamped at 500 and the clock now reads 510.5, half a second past the limit.
  clock->advance(10.5);
  EXPECT_EQ(code(executor->execute(set_value(old, "x"), CancelToken::make())), "expired_observation");

  // Captured ahead of the session's clock.
  const Observation ahead("ahead", 1, adapter->target, clock->monotonic() + 1, {0, 0, 100, 100}, 96, {{"value", "old"}});
  store->put(ahead);
  EXPECT_EQ(code(executor->execute(set_value(ahead, "x"), CancelToken::make())), "expired_observation");

  // Two candidates bound to one look: once the first was dispatched the second has no look.
  const Observation shared = stored_look();
  const Action a = set_value(shared, "one");
  const Action b = set_value(shared, "two");
  EXPECT_EQ(executor->execute(a, CancelToken::make()).status(), "verified");
  EXPECT_EQ(code(executor->execute(b, CancelToken::make())), "missing_observation");

  // The window changed since the look.
  const Observation before = stored_look();
  // The stored look says "one", left by action a, while the executor's fresh look says "moved".
  // The mismatch stops the edit before any input.
  adapter->value = "moved";
  EXPECT_EQ(code(executor->execute(set_value(before, "x"), CancelToken::make())), "stale_observation");
  EXPECT_EQ(adapter->performs, 1);
}

TEST_F(ExecutorFixture, UngrantedEffectsNeedAOneShotApprovalOfThatExactState) {
  // ui.invoke carries no text, so the default verify() would turn even an approved run into an
  // uncertain one.
  adapter->verifier = [](const Action&, const Observation&) { return true; };
  const Observation on = stored_look();
  const Action invoke = action("ui.invoke", on);
  EXPECT_EQ(code(executor->execute(invoke, CancelToken::make())), "policy_review");
  // The approval is of the look the executor checks: the fresh one, which is in the same state.
  const Observation again = stored_look();
  const Action approved = action("ui.invoke", again);
  // Approval names the action, the look and the effect together. The executor's own look has
  // another id than this one, but the same state, so the approval holds.
  executor->policy()->approve(approved, again, "interact");
  EXPECT_EQ(executor->execute(approved, CancelToken::make()).status(), "verified");
  // Another id, the same tool, arguments and state: asked again, for the approval was consumed.
  const Observation third = stored_look();
  EXPECT_EQ(code(executor->execute(action("ui.invoke", third), CancelToken::make())), "policy_review");
  EXPECT_EQ(adapter->performs, 1);

  // "interact" cannot be granted for a generation, unlike "edit" in SetUp; it has to be approved
  // action by action.
  EXPECT_THROW(executor->policy()->grant(1, adapter->target, {"interact"}), PolicyError);
  try {
    executor->policy()->approve(approved, again, "teleport");
    // Reached only if approve() did not throw. The exception is caught by hand because its code is
    // checked as well as its type.
    ADD_FAILURE();
  } catch (const PolicyError& e) {
    EXPECT_EQ(e.code(), "unknown_effect");
  }
}

TEST_F(ExecutorFixture, AHandoffOrAnUnknownEffectIsNeverAllowed) {
  adapter->handoff = "captcha";
  const Observation on = stored_look();
  const Action a = set_value(on, "x");
  // The action has both the grant from SetUp and this approval, and the handoff still wins over
  // them.
  executor->policy()->approve(a, on, "edit");
  EXPECT_EQ(code(executor->execute(a, CancelToken::make())), "policy_handoff");

  // Cleared so that the next look is ordinary and the "reject" can only come from the unknown
  // effect.
  adapter->handoff.clear();
  Policy policy;
  const Observation plain = adapter->look();
  EXPECT_EQ(policy.decide(a, plain, "levitate"), "reject");
  EXPECT_THROW(registry->register_(Tool{"ui.levitate", Schema{}, Schema{}, adapter, "levitate"}), AssistantError);
  EXPECT_THROW(registry->register_(Tool{"ui.invoke", Schema{}, Schema{}, adapter, "interact"}), AssistantError);
}

TEST_F(ExecutorFixture, FailuresMapToTheirStatusCodeAndEvidence) {
  struct Row {
    const char* name;
    std::function<void(const Action&, const CancelTokenPtr&)> perform;
    const char* status;
    const char* code;
    Json evidence;
  };
  // What counts is what the exception says about input. The two types that mean nothing was sent
  // give "blocked" and rule out an effect; everything else thrown is "uncertain". A listed code is
  // passed on, an unlisted one becomes "invalid_tool_data", and an ordinary exception becomes
  // "adapter_failure". The last row returns normally but ends the session, so the result is
  // "cancelled" with a possible effect.
  const Row rows[] = {
      {"changed before input", [](const Action&, const CancelTokenPtr&) {
         throw BeforeInputChanged(QStringLiteral("target_changed_before_input"));
       }, "blocked", "stale_observation", {{"effect_may_have_occurred", false}}},
      {"refused before any event", [](const Action&, const CancelTokenPtr&) {
         throw NoInputSent(QStringLiteral("unsupported_control"));
       }, "blocked", "unsupported_control", {{"effect_may_have_occurred", false}}},
      {"listed input code", [](const Action&, const CancelTokenPtr&) {
         throw AssistantError(QStringLiteral("input_rejected"));
       }, "uncertain", "input_rejected", Json::object()},
      {"pointer stopped after its move", [](const Action&, const CancelTokenPtr&) {
         throw AssistantError(QStringLiteral("pointer_target_changed"));
       }, "uncertain", "pointer_target_changed", Json::object()},
      {"unlisted code", [](const Action&, const CancelTokenPtr&) {
         throw AssistantError(QStringLiteral("edit_anchor_not_unique"));
       }, "uncertain", "invalid_tool_data", Json::object()},
      {"ordinary failure after input", [](const Action&, const CancelTokenPtr&) {
         throw std::runtime_error("broken");
       }, "uncertain", "adapter_failure", {{"effect_may_have_occurred", true}}},
      {"cancelled while sending", [this](const Action&, const CancelTokenPtr&) { session->cancel(); },
       "cancelled", "", {{"effect_may_have_occurred", true}}},
  };
  for (const Row& row : rows) {
    if (!session->active()) session->start("again");
    // Granted anew for each row, because a session that ended has emptied the policy and a grant
    // is tied to one generation.
    executor->policy()->grant(session->generation(), adapter->target, {"edit"});
    adapter->generation = session->generation();
    adapter->on_perform = row.perform;
    const int finishes = adapter->finishes;
    const Observation on = stored_look();
    const Result r = executor->execute(set_value(on, "new"), CancelToken::make());
    EXPECT_EQ(r.status(), row.status) << row.name;
    EXPECT_EQ(code(r), row.code) << row.name;
    EXPECT_EQ(evidence(r), row.evidence) << row.name;
    // Input is finished exactly once for every row, also when perform() threw before sending
    // anything.
    EXPECT_EQ(adapter->finishes, finishes + 1) << row.name;
  }
  // An unknown tool or bad arguments never reach the adapter.
  session->start("more");
  // No grant is made for this new generation, yet the codes below are not "policy_review": the
  // tool and its arguments are checked before the policy.
  adapter->generation = session->generation();
  // The hook of the last row is still set and would cancel the session.
  adapter->on_perform = nullptr;
  const int performs = adapter->performs;
  const Observation on = stored_look();
  EXPECT_EQ(code(executor->execute(action("no.such", on), CancelToken::make())), "invalid_tool_data");
  EXPECT_EQ(code(executor->execute(action("ui.set_value", on, {{"text", 3}}), CancelToken::make())),
            "invalid_tool_data");
  EXPECT_EQ(adapter->performs, performs);
}

TEST_F(ExecutorFixture, AnEffectNeverReadBackIsUncertainAfterTwoLooksAndTheDeadline) {
  // Never satisfied, so the read-back goes on until its deadline although the edit itself went
  // through.
  adapter->verifier = [](const Action&, const Observation&) { return false; };
  const Observation on = stored_look();
  const int looks_before = adapter->looks;
  const double began = clock->monotonic();
  const Result r = executor->execute(set_value(on, "new"), CancelToken::make());
  EXPECT_EQ(r.status(), "uncertain");
  EXPECT_EQ(code(r), "postcondition_failed");
  EXPECT_EQ(evidence(r), (Json{{"dispatched", true}}));
  ASSERT_TRUE(r.observation());
  EXPECT_GE(clock->monotonic() - began, 1.5);
  // One preflight, then a look every 20 ms of the session clock for 1.5 s.
  const int readbacks = adapter->looks - looks_before - 1;
  EXPECT_GE(readbacks, 2);
  // 1.5 s at 20 ms makes 75 intervals, and the look at the start makes 76. The tolerance absorbs
  // rounding in the summed clock.
  EXPECT_NEAR(readbacks, 76, 2);

  // With slow looks, two are still taken even when the first already passed the deadline.
  adapter->look_cost = 2.0;
  const Observation slow = stored_look();
  const int slow_before = adapter->looks;
  const Result s = executor->execute(set_value(slow, "newer"), CancelToken::make());
  EXPECT_EQ(code(s), "postcondition_failed");
  EXPECT_EQ(adapter->looks - slow_before, 1 + 2);
}

TEST_F(ExecutorFixture, ASecondConcurrentExecuteIsRefusedWithoutWaiting) {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  // Holds the first call inside perform(). A second call that got this far, or that waited for the
  // first, would hang the test, because release is set only after it returns.
  adapter->on_perform = [&](const Action&, const CancelTokenPtr&) {
    inside = true;
    while (!release) std::this_thread::yield();
  };
  const Observation on = stored_look();
  std::thread first([&] { executor->execute(set_value(on, "a"), CancelToken::make()); });
  while (!inside) std::this_thread::yield();
  const Result r = executor->execute(set_value(on, "b"), CancelToken::make());
  EXPECT_EQ(code(r), "executor_busy");
  // Has to come before join(), since the first thread spins until it sees this.
  release = true;
  first.join();
}

TEST_F(ExecutorFixture, SessionEndingsEmptyTheStoreAndThePolicy) {
  const Observation on = stored_look();
  ASSERT_EQ(store->size(), 1u);
  session->cancel();
  // The test never touches the store here: ending the session is what empties it.
  EXPECT_EQ(store->size(), 0u);
  session->start("next");
  adapter->generation = 2;
  const Observation next = stored_look();
  // The grant of generation 1 is gone: generation 2 has none.
  EXPECT_EQ(code(executor->execute(set_value(next, "x"), CancelToken::make())), "policy_review");
}

TEST(ObservationStores, OneLookPerWindowAndTheOldestLeavesFirst) {
  ObservationStore store(32);
  const auto look = [](const std::string& id, int hwnd) {
    return Observation(id, 1, Target(hwnd, 1, 1), 0, {0, 0, 1, 1}, 96, Json::object());
  };
  store.put(look("a", 1));
  store.put(look("b", 1));
  EXPECT_FALSE(store.get("a"));
  EXPECT_TRUE(store.get("b"));
  // Adds 32 windows to the one holding "b", making 33 for a capacity of 32, so exactly one look
  // has to leave.
  for (int w = 2; w <= 33; ++w) store.put(look("w" + std::to_string(w), w));
  EXPECT_EQ(store.size(), 32u);
  EXPECT_FALSE(store.get("b"));  // the 33rd window evicted the oldest
  EXPECT_TRUE(store.get("w2"));
  EXPECT_THROW(ObservationStore(0), AssistantError);
}

TEST(PolicyDigest, SortedCompactAndFreeOfIdsAndTimes) {
  const Target t(3, 4, 5.5);
  const Observation a("first", 1, t, 1.0, {0, 0, 9, 9}, 96, Json::parse(R"({"b": "é", "a": 1})"));
  // Differs from the first look in id, time and order of the keys, and the actions differ in their
  // ids and look ids. The digest must ignore all of that, while a change of effect must alter it.
  const Observation b("second", 1, t, 8.0, {0, 0, 9, 9}, 96, Json::parse(R"({"a": 1, "b": "é"})"));
  const Action x("x1", "ui.invoke", Json::object(), "first", 1);
  const Action y("y2", "ui.invoke", Json::object(), "second", 1);
  EXPECT_EQ(Policy::digest(x, a, "interact"), Policy::digest(y, b, "interact"));
  EXPECT_NE(Policy::digest(x, a, "interact"), Policy::digest(x, a, "edit"));
  EXPECT_EQ(Policy::digest(x, a, "interact").size(), 64u);
}

}  // namespace
}  // namespace vesk::assistant
