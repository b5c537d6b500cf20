/*
 * Carries one chosen action from a stored look to native input and back to a checked result. The
 * action names the look it was decided on; run fetches that look, has the tool's adapter look
 * again, asks the policy, performs, then polls the adapter until the effect reads back or time
 * runs out. The last look goes into the store, so the next action can bind to it. Exceptions from
 * run become results in execute, where a flag set just before perform helps separate a refusal
 * from an uncertain outcome. Registry and store have their own locks because session cleanups
 * reach them too.
 */
#include "assistant/executor.h"

#include <algorithm>

namespace vesk::assistant {

// ---------------------------------------------------------------- effects

bool has_line_break(const Json& text) {
  return text.is_string() && text.get_ref<const std::string&>().find_first_of("\r\n") != std::string::npos;
}

// Expects arguments that already passed the tool's schema, as at("text") throws when the field is
// absent. Typing "ls\n" gives "interact", while "ls" keeps the tool's own effect.
std::string action_effect(const Tool& tool, const Action& action) {
  if ((tool.name == "ui.type_keys" || tool.name == "screen.type_text") && has_line_break(action.args().at("text")))
    return "interact";
  return tool.effect;
}

// ---------------------------------------------------------------- registry

void ToolRegistry::register_(Tool tool) {
  std::lock_guard lock(mutex_);
  const bool taken = std::any_of(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == tool.name; });
  if (taken || !is_effect(tool.effect)) throw AssistantError(QStringLiteral("duplicate_tool"));
  tools_.push_back(std::move(tool));
}

const Tool& ToolRegistry::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const Tool& t : tools_) {
    if (t.name == name) return t;  // tools are never removed, so the reference stays valid
  }
  throw AssistantError(QStringLiteral("unknown_tool"));
}

std::vector<std::string> ToolRegistry::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Tool& t : tools_) out.push_back(t.name);
  return out;
}

void ToolRegistry::clear_observations() const {
  // Adapters are collected under the lock but called after its release, so one that calls back
  // into the registry cannot deadlock. The copied pointers keep them alive meanwhile.
  std::vector<ToolAdapterPtr> adapters;
  {
    std::lock_guard lock(mutex_);
    for (const Tool& t : tools_) {
      if (t.adapter && std::find(adapters.begin(), adapters.end(), t.adapter) == adapters.end())
        adapters.push_back(t.adapter);
    }
  }
  for (const auto& adapter : adapters) adapter->clear_observations();
}

// ---------------------------------------------------------------- store

ObservationStore::ObservationStore(int capacity) : capacity_(capacity) {
  if (capacity < 1) throw AssistantError(QStringLiteral("capacity"));
}

void ObservationStore::put(const Observation& observation) {
  std::lock_guard lock(mutex_);
  // An older look at the same window goes first, so its id no longer resolves. The new one joins
  // at the back, which leaves the oldest in front for eviction: with capacity 2 and looks at A and
  // B, a new look at A leaves B, A, and then C evicts B.
  looks_.erase(std::remove_if(looks_.begin(), looks_.end(),
                              [&](const Observation& o) { return o.target().hwnd() == observation.target().hwnd(); }),
               looks_.end());
  looks_.push_back(observation);
  while (static_cast<int>(looks_.size()) > capacity_) looks_.erase(looks_.begin());
}

std::optional<Observation> ObservationStore::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const Observation& o : looks_) {
    if (o.id() == id) return o;
  }
  return std::nullopt;
}

void ObservationStore::clear() {
  std::lock_guard lock(mutex_);
  looks_.clear();
}

void ObservationStore::clear(std::int64_t generation) {
  std::lock_guard lock(mutex_);
  looks_.erase(std::remove_if(looks_.begin(), looks_.end(),
                              [&](const Observation& o) { return o.generation() == generation; }),
               looks_.end());
}

std::size_t ObservationStore::size() const {
  std::lock_guard lock(mutex_);
  return looks_.size();
}

// ---------------------------------------------------------------- executor

namespace {

Result blocked(const Action& action, const char* code) {
  return Result(action.id(), "blocked", std::nullopt, nullptr, std::string(code));
}

}  // namespace

// Consulted for a plain AssistantError; NoInputSent keeps its code without being listed. Codes
// absent here, such as the registry's "unknown_tool", reach the caller as "invalid_tool_data".
const std::set<std::string>& Executor::passed_codes() {
  static const std::set<std::string> codes = {
      "input_rejected",         "capture_changed",          "wrong_apartment",
      "capture_occluded",       "not_excel_window",         "key_input_rejected",
      "physical_input_held",    "excel_window_changed",     "scroll_move_rejected",
      "scroll_input_rejected",  "scroll_target_changed",    "capture_not_foreground",
      "physical_modifier_held", "keyboard_target_changed",  "pixels_or_geometry_changed",
      "excel_document_window_changed", "ambiguous_excel_document_window", "excel_native_object_unavailable",
      // A pointer action stopped after its first event says why, as a scroll or a key press does.
      "pointer_target_changed", "mouse_move_rejected",    "mouse_input_rejected",
  };
  return codes;
}

Executor::Executor(SessionPtr session, std::shared_ptr<ToolRegistry> registry, std::shared_ptr<ObservationStore> store,
                   std::shared_ptr<Policy> policy, int max_steps, double max_age)
    : session_(std::move(session)),
      registry_(std::move(registry)),
      store_(std::move(store)),
      policy_(policy ? std::move(policy) : std::make_shared<Policy>()),
      max_steps_(max_steps),
      max_age_(max_age) {
  // Weak pointers let the session keep these callbacks without keeping the three objects alive; a
  // cleanup that runs after they are gone does nothing.
  std::weak_ptr<ObservationStore> store_ref = store_;
  std::weak_ptr<Policy> policy_ref = policy_;
  std::weak_ptr<ToolRegistry> registry_ref = registry_;
  session_->on_clear([store_ref] {
    if (auto s = store_ref.lock()) s->clear();
  });
  session_->on_clear([policy_ref] {
    if (auto p = policy_ref.lock()) p->clear();
  });
  session_->on_clear([registry_ref] {
    if (auto r = registry_ref.lock()) r->clear_observations();
  });
}

Result Executor::execute(const Action& action, const CancelTokenPtr& cancel) {
  // A second caller is turned away at once instead of queueing behind an action that may change
  // the window. The lock lasts past finish_input and also guards last_generation_ and executed_.
  std::unique_lock lane(lane_, std::try_to_lock);
  if (!lane.owns_lock()) return blocked(action, "executor_busy");
  bool dispatched = false;
  const Tool* tool = nullptr;
  std::optional<Result> result;
  const std::int64_t generation = action.generation();
  const auto effect_evidence = [&](bool effect) { return Json{{"effect_may_have_occurred", effect}}; };
  try {
    result = run(action, cancel, dispatched, tool);
  } catch (const Cancelled&) {
    store_->clear(generation);
    result = Result(action.id(), "cancelled", std::nullopt, effect_evidence(dispatched));
  } catch (const BeforeInputChanged&) {
    store_->clear(generation);
    result = Result(action.id(), "blocked", std::nullopt, effect_evidence(false), "stale_observation");
  } catch (const NoInputSent& e) {
    // Has to be caught ahead of its base AssistantError: dispatched may already be true here, and
    // the base handler would then report "uncertain" although nothing went in.
    result = Result(action.id(), "blocked", std::nullopt, effect_evidence(false), e.code().toStdString());
  } catch (const AssistantError& e) {
    const std::string code = e.code().toStdString();
    const bool passed = passed_codes().count(code) != 0;
    result = Result(action.id(), dispatched ? "uncertain" : "blocked", std::nullopt, nullptr,
                    passed ? code : std::string("invalid_tool_data"));
  } catch (...) {
    result = Result(action.id(), dispatched ? "uncertain" : "failed", std::nullopt, effect_evidence(dispatched),
                    std::string("adapter_failure"));
  }
  // The pointer is null when run stopped before the registry lookup, for example on a duplicate
  // id. After the lookup, finish_input runs whatever the outcome.
  if (tool != nullptr && tool->adapter && tool->adapter->has_finish_input()) {
    try {
      tool->adapter->finish_input();
    } catch (...) {
      // The lane is released all the same; the result already says what happened.
    }
  }
  return *result;
}

Result Executor::run(const Action& action, const CancelTokenPtr& cancel, bool& dispatched, const Tool*& tool_out) {
  const std::int64_t generation = action.generation();
  const SessionPtr session = session_;
  auto combined = CancelToken::make([session, generation] { return session->accept(generation); }, {cancel});
  const auto check = [&] { combined->check(); };
  const auto& clock = session_->clock();

  check();
  if (!last_generation_ || *last_generation_ != generation) {
    last_generation_ = generation;
    executed_.clear();
  }
  if (executed_.count(action.id()) != 0) return blocked(action, "duplicate_action");
  // A step is used up only by the insert further down, so earlier refusals cost nothing. With a
  // limit of 64, the 65th action is refused.
  if (static_cast<int>(executed_.size()) >= max_steps_) return blocked(action, "step_limit");

  const Tool& tool = registry_->get(action.tool());
  tool_out = &tool;
  tool.args.validate(action.args());
  tool.expected.validate(action.expected());

  const std::optional<Observation> stored = store_->get(action.observation_id());
  if (!stored || stored->generation() != generation) return blocked(action, "missing_observation");
  const auto fresh_enough = [&](const Observation& o) {
    // A negative age, meaning a capture time ahead of the clock, is refused too. With a limit of
    // 10.0, an age of 10.0 passes and 10.1 does not.
    const double age = clock->monotonic() - o.captured_at();
    return age >= 0 && age <= max_age_;
  };
  if (!fresh_enough(*stored)) return blocked(action, "expired_observation");

  ToolAdapter& adapter = *tool.adapter;
  const Observation fresh = adapter.has_preflight() ? adapter.preflight(*stored, combined)
                                                    : adapter.observe(stored->target(), combined);
  check();
  if (!stored->same_state(fresh)) return blocked(action, "stale_observation");
  if (!fresh_enough(fresh)) return blocked(action, "expired_observation");

  const std::string effect = action_effect(tool, action);
  const std::string decision = policy_->decide(action, fresh, effect);
  if (decision != "allow") return Result(action.id(), "blocked", std::nullopt, nullptr, "policy_" + decision);

  // The id is spent before input starts, so a failure from here on cannot lead to a second
  // dispatch under the same id in this generation.
  executed_.insert(action.id());
  store_->clear(generation);  // no action bound to an earlier look can run after this one
  policy_->consume(action, fresh, effect);
  check();

  session_->transition(generation, "acting");
  // Set before the call because perform may throw after part of its input went in; a throw in the
  // steps above still counts as not dispatched.
  dispatched = true;
  adapter.perform(action, fresh, combined);
  check();
  session_->transition(generation, "verifying");

  const double deadline = clock->monotonic() + READBACK_SECONDS;
  int looks = 0;
  bool verified = false;
  std::optional<Observation> last;
  for (;;) {
    Observation look = adapter.has_observe_result() ? adapter.observe_result(action, *stored, combined)
                                                    : adapter.observe(stored->target(), combined);
    check();
    ++looks;
    // A look at another target or generation says nothing about this action, so it is neither
    // verified nor stored.
    if (!(look.target() == stored->target()) || look.generation() != generation)
      return Result(action.id(), "uncertain", look, nullptr, std::string("verification_target_changed"));
    verified = adapter.verify(action, *stored, look);
    last = std::move(look);
    // Without success at least two looks are taken, even when the first outlasts the 1.5 second
    // deadline: one that returns after 2.0 seconds is still followed by a pause and another look.
    if (verified || (looks >= 2 && clock->monotonic() >= deadline)) break;
    clock->sleep(READBACK_PAUSE);
  }

  check();
  session_->publish(generation, [&] { store_->put(*last); });
  check();
  session_->transition(generation, "planning");
  const Json evidence = {{"dispatched", true}};
  if (verified) return Result(action.id(), "verified", last, evidence);
  return Result(action.id(), "uncertain", last, evidence, std::string("postcondition_failed"));
}

}  // namespace vesk::assistant
