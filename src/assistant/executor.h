#pragma once
// The one place where a chosen action becomes native input. Each surface of a task has one Executor,
// which lets one action at a time through: it looks at the window again just before input, asks the
// policy, calls the adapter once and has the adapter read the effect back. Nothing is sent twice; a
// failure after the adapter was called is "uncertain", never "failed".

#include "assistant/contracts.h"
#include "assistant/policy.h"
#include "assistant/session.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk::assistant {

// A refusal that sent nothing, raised by an adapter or an input function before its first event (an
// unsupported control, an unobserved shortcut, a held modifier, a failed guard). Like
// BeforeInputChanged it promises that no input went in; unlike it, it keeps its own code.
class NoInputSent : public AssistantError {
 public:
  using AssistantError::AssistantError;
};

// The interface of a tool family. The optional operations answer whether the adapter has them.
class ToolAdapter {
 public:
  virtual ~ToolAdapter() = default;
  virtual Observation observe(const Target& target, const CancelTokenPtr& cancel) = 0;
  // Must look again right before any input and raise BeforeInputChanged when the state moved, and
  // check the token between input steps.
  virtual void perform(const Action& action, const Observation& observed, const CancelTokenPtr& cancel) = 0;
  virtual bool verify(const Action& action, const Observation& before, const Observation& after) = 0;

  virtual bool has_preflight() const { return false; }
  virtual Observation preflight(const Observation& before, const CancelTokenPtr& cancel) {
    return observe(before.target(), cancel);
  }
  virtual bool has_observe_result() const { return false; }
  virtual Observation observe_result(const Action&, const Observation& before, const CancelTokenPtr& cancel) {
    return observe(before.target(), cancel);
  }
  virtual bool has_finish_input() const { return false; }
  virtual void finish_input() {}
  // Drops the looks the adapter keeps; may be called from another thread than its user.
  virtual void clear_observations() {}
  virtual std::optional<Json> recovery_evidence(const Action&, const Observation&, const Observation&) {
    return std::nullopt;
  }
};
using ToolAdapterPtr = std::shared_ptr<ToolAdapter>;

struct Tool {
  std::string name;
  Schema args;
  Schema expected;
  ToolAdapterPtr adapter;
  std::string effect;
};

// Whether typed text holds a line break (a carriage return or a line feed).
bool has_line_break(const Json& text);
// The effect the policy judges one action by: its tool's, except that text typed by "ui.type_keys"
// or "screen.type_text" holding a line break presses Enter in the window (it can send a message or
// run a command), so it is reviewed as a key press ("interact") is.
std::string action_effect(const Tool& tool, const Action& action);

class ToolRegistry {
 public:
  // A name already registered, or an effect outside EFFECTS: "duplicate_tool".
  void register_(Tool tool);
  // An unknown name: "unknown_tool".
  const Tool& get(const std::string& name) const;
  std::vector<std::string> names() const;
  // Each distinct adapter's clear_observations, once.
  void clear_observations() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Tool> tools_;
};

// The recent looks actions are bound to: one per window handle, at most `capacity`, oldest first,
// under a lock of its own (cleanups empty it from other threads).
class ObservationStore {
 public:
  explicit ObservationStore(int capacity = 32);
  void put(const Observation& observation);
  std::optional<Observation> get(const std::string& id) const;
  void clear();
  void clear(std::int64_t generation);
  std::size_t size() const;

 private:
  const int capacity_;
  mutable std::mutex mutex_;
  std::vector<Observation> looks_;
};

class Executor {
 public:
  static constexpr int MAX_STEPS = 64;
  static constexpr double MAX_AGE = 10.0;
  static constexpr double READBACK_SECONDS = 1.5;
  static constexpr double READBACK_PAUSE = 0.02;

  // Registers three cleanups on the session: empty the store, empty the policy, drop the adapters' looks.
  Executor(SessionPtr session, std::shared_ptr<ToolRegistry> registry, std::shared_ptr<ObservationStore> store,
           std::shared_ptr<Policy> policy = nullptr, int max_steps = MAX_STEPS, double max_age = MAX_AGE);

  // Runs one action; never raises.
  Result execute(const Action& action, const CancelTokenPtr& cancel);

  const SessionPtr& session() const { return session_; }
  const std::shared_ptr<ToolRegistry>& registry() const { return registry_; }
  const std::shared_ptr<ObservationStore>& observations() const { return store_; }
  const std::shared_ptr<Policy>& policy() const { return policy_; }

  // The codes an adapter's failure keeps in the result.
  static const std::set<std::string>& passed_codes();

 private:
  Result run(const Action& action, const CancelTokenPtr& cancel, bool& dispatched, const Tool*& tool);

  SessionPtr session_;
  std::shared_ptr<ToolRegistry> registry_;
  std::shared_ptr<ObservationStore> store_;
  std::shared_ptr<Policy> policy_;
  const int max_steps_;
  const double max_age_;
  std::mutex lane_;
  std::optional<std::int64_t> last_generation_;
  std::set<std::string> executed_;
};

}  // namespace vesk::assistant
