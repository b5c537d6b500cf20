/*
 * Drives a request by repeating cycle until it returns an ending, something throws, or the cycle
 * budget runs out. A cycle takes one look, gets options and a choice bound to that look, and then
 * finishes, asks, changes surface or executes; an empty return means "look again". The history
 * rows carry what happened from one cycle to the next, and the two sets of failed inputs keep the
 * same attempt from being offered again. run turns exceptions into a status and reason, then
 * empties the history, counters and sets. Slow calls are followed by live, so a cancelled or
 * superseded run stops before acting on their answer.
 */
#include "assistant/runner.h"

#include "assistant/source_context.h"
#include "core/canonical_json.h"

#include <algorithm>
#include <cmath>

namespace vesk::assistant {
namespace {

// Error codes that run reports unchanged as the result's reason. An AssistantError with another
// code still ends as "blocked", but its reason becomes "decision_or_observation_failure".
const std::set<std::string> PASSED = {"invalid_plan",
                                      "argument_size",
                                      "argument_type",
                                      "argument_range",
                                      "argument_choice",
                                      "argument_fields",
                                      "invalid_plan_action",
                                      "unavailable_plan_tool",
                                      "ungrounded_plan_element",
                                      "invalid_completion_value",
                                      "invalid_completion_review",
                                      "invalid_completion_evidence",
                                      "missing_completion_evidence"};

const char* const CHANGE_MEMBERS[] = {"name", "value", "checked", "selected"};

std::string code_of(const AssistantError& e) { return e.code().toStdString(); }

// The element an action aims at: the expected "element" when the expectation names one, else the
// argument "element".
std::optional<std::string> aimed_element(const Action& action) {
  if (action.expected().at("element").is_string()) return action.expected().at("element").get<std::string>();
  if (action.args().at("element").is_string()) return action.args().at("element").get<std::string>();
  return std::nullopt;
}

// Searches the control rows first and the browser page's elements second. The pointer refers into
// the look's own facts, so the look must outlive it.
const Json* look_element(const Observation& look, const std::string& id) {
  if (const Json* row = control_row(look, id)) return row;
  const Json& page = look.facts().at("page");
  if (page.is_object() && page.contains("elements") && page["elements"].is_array())
    for (const Json& e : page["elements"])
      if (e.is_object() && e.contains("id") && e["id"] == id) return &e;
  return nullptr;
}

// Names an input so that a repeat can be recognised. Invoking and dismissing the same element
// share the name "ui.activate", so recording one also rules out the other; for other tools the
// full arguments count, and a click with different arguments is a different input.
std::string input_identity(const Target& target, const Action& action) {
  const Json where = target.window().to_json();
  if (action.tool() == "ui.invoke" || action.tool() == "ui.dismiss")
    return *json::canonical(Json::array({where, "ui.activate", action.args().at("element")}));
  return *json::canonical(Json::array({where, action.tool(), action.args().json()}));
}

bool browser_page_without_challenge(const Observation& look) {
  const Json& page = look.facts().at("page");
  return page.is_object() && member(page, "challenge") == "none";
}

bool has_controls(const Observation& look) {
  const Json& controls = look.facts().at("controls");
  return controls.is_array() && !controls.empty();
}

// Keeps four decimals: 1.23456 becomes 12345.6, rounds to 12346 and returns 1.2346.
double rounded(double seconds) { return std::round(seconds * 10000.0) / 10000.0; }

}  // namespace

std::string backend_reason(const QString& code) {
  const std::string c = code.toStdString();
  if (c == "rate" || c == "signed_out" || c == "network" || c == "waitlist") return "backend_" + c;
  return "backend_upstream";
}

Runner::Runner(SessionPtr session, Surface surface, std::shared_ptr<HostedSelector> selector,
               std::shared_ptr<GoalVerifier> verifier, std::shared_ptr<TaskWorkspace> workspace, Emit on_progress,
               Review review_action, int max_steps)
    : session_(std::move(session)),
      surface_(std::move(surface)),
      selector_(std::move(selector)),
      verifier_(std::move(verifier)),
      workspace_(std::move(workspace)),
      emit_(std::move(on_progress)),
      review_(std::move(review_action)),
      max_steps_(max_steps) {}

// Throws Cancelled both for a cancelled token and for a generation the session no longer accepts,
// so a superseded run ends as "cancelled" too. A null token skips the first test.
void Runner::live(std::int64_t generation, const CancelTokenPtr& token) const {
  if (token) token->check();
  if (!session_->accept(generation)) throw Cancelled();
}

void Runner::send(Json event) const {
  if (!emit_) return;
  try {
    // Freezing happens inside the try as well, so an event that cannot be frozen is dropped
    // instead of ending the run.
    emit_(freeze(event));
  } catch (...) {
    // The progress callback's outcome is ignored.
  }
}

void Runner::move_to(Surface surface) {
  // The surface being left keeps no looks: neither its store nor its adapters'.
  surface_.executor->observations()->clear();
  surface_.executor->registry()->clear_observations();
  surface_ = std::move(surface);
}

void Runner::fall_back(const std::string& code, std::int64_t generation, const CancelTokenPtr& token) {
  // The route is obtained before anything is given up: if it throws, the present surface and its
  // looks are still in place.
  Surface next = workspace_->route(*current_, "accessibility", generation, token);
  move_to(std::move(next));
  history_.push_back(Json{{"tool", "surface.route"}, {"status", "verified"}, {"mode", "accessibility"}, {"reason", code}});
}

void Runner::prune_inspect_rows() {
  std::size_t kept = 0;
  // Walks from the newest row back to the first one added by this run, leaving the caller's
  // initial rows alone. With 2 initial rows and 6 in total it visits 5, 4, 3, 2. Going backwards
  // means an erase does not shift the rows still to be visited.
  for (std::size_t i = history_.size(); i-- > initial_rows_;) {
    const Json tool = member(history_[i], "tool");
    if (tool != "browser.inspect" && tool != "native.inspect") continue;
    if (++kept > 2) history_.erase(history_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void Runner::strip_old_route_sources() {
  std::size_t kept = 0;
  for (std::size_t i = history_.size(); i-- > initial_rows_;) {
    Json& row = history_[i];
    const Json tool = member(row, "tool");
    if (!tool.is_string() || tool.get<std::string>().rfind("route.", 0) != 0 || !row.contains("source")) continue;
    // Only the bulky part goes: the two newest sources stay, and older rows remain without theirs,
    // so the history still shows that the route was taken.
    if (++kept > 2) row.erase("source");
  }
}

Json Runner::action_row(const Action& action, const Observation& look, const Result& result) const {
  Json row{{"tool", action.tool()}, {"status", result.status()}, {"args", action.args().json()}};
  std::string name;
  // The name comes from the look before the action, because the control may be gone afterwards. It
  // stays empty when the action has no element or the element has no string name.
  if (const auto element = action.args().at("element"); element.is_string())
    if (const Json* aimed = look_element(look, element.get<std::string>()); aimed && member(*aimed, "name").is_string())
      name = (*aimed)["name"].get<std::string>();
  row["control_name"] = name;
  if (result.error_code()) row["error_code"] = *result.error_code();
  // Readback and changes are recorded for verified results alone, and only if the aimed element is
  // still found in the look after the action.
  if (result.status() == "verified" && result.observation()) {
    const Observation& after = *result.observation();
    const auto element = aimed_element(action);
    const Json* now = element ? look_element(after, *element) : nullptr;
    if (now) {
      row["readback"] = *now;
      const Json* was = look_element(look, *element);
      // A member must be present in both looks to be compared. If "value" goes from "a" to "b" and
      // "name" stays the same, the row gets just {"value": {"before": "a", "after": "b"}}.
      Json changes = Json::object();
      if (was)
        for (const char* m : CHANGE_MEMBERS)
          if (was->contains(m) && now->contains(m) && !same_json((*was)[m], (*now)[m]))
            changes[m] = {{"before", (*was)[m]}, {"after", (*now)[m]}};
      if (!changes.empty()) row["verified_changes"] = changes;
      row["target"] = current_->window().to_json();
      const Json& page_after = after.facts().at("page");
      if (page_after.is_object()) {
        row["source_url"] = member(page_after, "url");
        row["previous_url"] = member(look.facts().at("page"), "url");
      }
    }
  }
  return row;
}

RunResult Runner::run(const std::string& request, const Target& target, std::int64_t generation,
                      const CancelTokenPtr& token, const std::vector<Json>& initial) {
  if (initial.size() > INITIAL_ROW_LIMIT) throw AssistantError(QStringLiteral("history_limit"));
  // Rows are frozen into a local vector first, so a rejected row throws to the caller before the
  // runner's own state is touched.
  std::vector<Json> frozen;
  for (const Json& row : initial) frozen.push_back(freeze(row).json());
  const double started = session_->clock()->monotonic();
  history_ = std::move(frozen);
  initial_rows_ = history_.size();
  steps_ = 0;
  current_ = target.window();
  // This ending stands if the loop runs out without another one.
  Ended ended{"blocked", "step_limit"};
  try {
    bool finished = false;
    // The budget counts cycles, not steps: a cycle that falls back or finds the state changed uses
    // one up without raising steps_, so "step_limit" can come with fewer steps than max_steps_.
    for (int i = 0; i < max_steps_ && !finished; ++i) {
      if (auto end = cycle(request, generation, token)) {
        ended = *end;
        finished = true;
      }
    }
  } catch (const Cancelled&) {
    ended = {"cancelled", "cancelled"};
  } catch (const BackendError& e) {
    ended = {"blocked", backend_reason(e.code())};
  } catch (const AssistantError& e) {
    log_failure(QStringLiteral("runner_contract"), std::current_exception());
    const std::string code = code_of(e);
    ended = {"blocked", PASSED.count(code) ? code : "decision_or_observation_failure"};
  } catch (...) {
    log_failure(QStringLiteral("runner_observation_or_decision"), std::current_exception());
    ended = {"failed", "decision_or_observation_failure"};
  }
  RunResult result;
  result.status = ended.status;
  result.reason = ended.reason;
  result.steps = steps_;
  result.seconds = rounded(session_->clock()->monotonic() - started);
  if (result.status == "verified" && verifier_) result.answer = verifier_->answer();
  // Must come before the history is cleared below. The initial rows are part of that history, so
  // they can appear in the context too.
  result.context = last_rows(history_, CONTEXT_ROWS);
  history_.clear();
  initial_rows_ = 0;
  fingerprints_.clear();
  ineffective_.clear();
  uncertain_.clear();
  steps_ = 0;
  return result;
}

// Returns an ending to stop the run, or nothing to have run start another cycle with a fresh look.
// Failures that it does not recover from leave as exceptions for run to translate.
std::optional<Runner::Ended> Runner::cycle(const std::string& request, std::int64_t generation,
                                           const CancelTokenPtr& token) {
  live(generation, token);
  // Look at the current target; an Excel window without its object model moves to UI Automation.
  std::optional<Observation> seen;
  try {
    seen = surface_.observer->observe(*current_, token);
  } catch (const AssistantError& e) {
    // Without a workspace there is no other surface to turn to, so even a capability code goes up
    // to run.
    if (!CAPABILITY_UNAVAILABLE.count(code_of(e)) || !workspace_) throw;
    fall_back(code_of(e), generation, token);
    return std::nullopt;
  }
  const Observation look = *seen;
  if (look.generation() != generation) return Ended{"blocked", "observation_generation"};
  send(Json{{"stage", "target"}, {"target", current_->window().to_json()}});
  // Any handoff fact stops the run here, before the look is stored or passed to the planner or
  // selector.
  if (look.facts().contains("handoff")) return Ended{"awaiting_user", "surface_handoff"};
  session_->publish(generation, [&] { surface_.executor->observations()->put(look); });

  // Propose and choose.
  Options options;
  std::optional<std::string> choice;
  try {
    // A planner that supports it proposes and chooses in one call. Otherwise choice stays empty
    // and the selector is asked further down, after the options have been filtered.
    if (surface_.candidates->supports_combined_selection()) {
      PlannedChoice planned = surface_.candidates->plan_and_select(request, look, history_, token, *selector_);
      options = std::move(planned.options);
      choice = std::move(planned.choice);
    } else {
      options = surface_.candidates->candidates(request, look, history_, token);
    }
  } catch (const AssistantError& e) {
    if (code_of(e) != "ungrounded_plan_element") throw;
    if (token) token->check();
    // An ungrounded plan does not end the run. The selector is still asked, with no options, and
    // can answer with a choice that needs none, such as "ask"; the history row tells it what was
    // rejected.
    options.clear();
    choice.reset();
    history_.push_back(Json{{"tool", "planning"}, {"status", "rejected"}, {"reason", "ungrounded_plan_element"}});
  }
  if (options.size() > OPTION_LIMIT) throw AssistantError(QStringLiteral("invalid_candidates"));

  // Leave out what already failed to take effect in this run.
  Options kept;
  for (auto& [key, action] : options) {
    // Keyed by window and element without the text, so after one ineffective attempt any further
    // ui.set_value on that field is left out, whatever it would write.
    const bool setter = action.tool() == "ui.set_value" && action.args().at("element").is_string() &&
                        ineffective_.count({*current_, action.args().at("element").get<std::string>()});
    const bool activation = (action.tool() == "screen.click" || action.tool() == "ui.invoke" ||
                             action.tool() == "ui.dismiss") &&
                            uncertain_.count(input_identity(*current_, action));
    if (setter || activation) {
      // A combined choice may point at an option that is being removed. Clearing it makes the
      // selector choose again from what is kept.
      if (choice && *choice == key) choice.reset();
      continue;
    }
    kept.emplace_back(key, action);
  }
  options = std::move(kept);
  if (!choice) choice = selector_->select(request, look, options, history_, token);
  live(generation, token);

  if (*choice == "finish") {
    const Observation reviewed = surface_.observer->observe(*current_, token);
    if (!(reviewed.target().window() == *current_) || reviewed.generation() != generation)
      return Ended{"blocked", "completion_target_changed"};
    const bool confirmed = verifier_->check(request, reviewed, history_, token);
    const Observation last = surface_.observer->observe(*current_, token);
    // The goal counts as verified only if the check passes and a further look shows the same state
    // as the one checked, so a window that changed during the check ends as "goal_unverified".
    const bool verified = confirmed && last.same_state(reviewed);
    live(generation, token);
    return verified ? Ended{"verified", "goal_verified"} : Ended{"blocked", "goal_unverified"};
  }
  if (*choice == "ask") return Ended{"awaiting_user", "selector_needs_information"};
  // Without a workspace these words are treated as option keys, and end as "invalid_selection" if
  // no option has that key.
  if ((*choice == "visual" || *choice == "structured") && workspace_) {
    const Observation fresh = surface_.observer->observe(*current_, token);
    // The choice was made for a state that has since changed, so it is dropped and the next cycle
    // looks again.
    if (!fresh.same_state(look)) return std::nullopt;
    Surface next = workspace_->route(*current_, *choice, generation, token);
    live(generation, token);
    move_to(std::move(next));
    ++steps_;
    Json row{{"tool", "route." + *choice}, {"status", "observed"}};
    if (auto source = route_source(fresh)) row["source"] = *source;
    history_.push_back(std::move(row));
    strip_old_route_sources();
    send(Json{{"stage", "route"}, {"status", "observed"}, {"step", steps_}});
    return std::nullopt;
  }
  if (*choice == "switch" && workspace_) {
    const Observation fresh = surface_.observer->observe(*current_, token);
    if (!fresh.same_state(look)) return std::nullopt;
    // What is on screen is saved before leaving, so that switch_to and later cycles can read it
    // from the history. Page text is taken when the page reports no challenge, else the native
    // controls if there are some; with neither, no row is added.
    if (browser_page_without_challenge(fresh)) {
      const Json& page = fresh.facts().at("page");
      const Json text = member(page, "text");
      history_.push_back(Json{{"tool", "browser.inspect"},
                              {"status", "observed"},
                              {"source",
                               {{"url", member(page, "url")},
                                {"title", member(page, "title")},
                                {"text", text.is_string() ? cut_text(text.get<std::string>(), NATIVE_SOURCE_LIMIT) : ""}}},
                              {"target", current_->window().to_json()}});
    } else if (has_controls(fresh)) {
      history_.push_back(Json{{"tool", "native.inspect"}, {"status", "observed"}, {"source", native_source(fresh)}});
    }
    prune_inspect_rows();
    auto [next, opened] = workspace_->switch_to(request, history_, token);
    live(generation, token);
    // Read the target before next is moved from on the following line. move_to replaces the
    // surface but leaves current_ alone.
    current_ = next.target.window();
    move_to(std::move(next));
    ++steps_;
    history_.push_back(opened);
    send(Json{{"stage", "application"}, {"status", "verified"}, {"step", steps_}});
    return std::nullopt;
  }

  const auto chosen = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == *choice; });
  if (chosen == options.end()) return Ended{"blocked", "invalid_selection"};
  const Action action = chosen->second;
  // The option must have been built from this very look and generation; an action made for an
  // earlier look is refused before policy or executor see it.
  if (action.observation_id() != look.id() || action.generation() != generation)
    return Ended{"blocked", "candidate_binding"};

  const std::string fingerprint =
      *json::canonical(Json::array({action.tool(), action.args().json(), look.facts().json()}));
  // Counts the same tool and arguments on the same facts across the whole run, not just in a row.
  // The first two attempts pass with counts 1 and 2; the third reaches 3 and ends the run before
  // it is executed.
  if (++fingerprints_[fingerprint] >= 3) return Ended{"blocked", "repeated_state"};

  const Tool& tool = surface_.executor->registry()->get(action.tool());
  const auto& policy = surface_.executor->policy();
  const std::string effect = action_effect(tool, action);
  // Only a "review" verdict asks the owner. Other verdicts, and a runner without a review
  // callback, go straight on to the executor.
  if (review_ && policy && policy->decide(action, look, effect) == "review") {
    send(Json{{"stage", "review"}, {"status", "requested"}, {"tool", action.tool()}});
    const bool approved = review_(request, action, look, token) == true;
    send(Json{{"stage", "review"}, {"status", approved ? "approved" : "declined"}, {"tool", action.tool()}});
    live(generation, token);
    if (!approved) return Ended{"awaiting_user", "action_review_declined"};
    // Uses the same action, look and effect as decide above, since the approval is found again by
    // their digest. It is recorded after live, so an answer that arrives for a cancelled run
    // leaves no approval behind.
    policy->approve(action, look, effect);
  }

  const Result result = surface_.executor->execute(action, token);
  // The source is the look from before the action, so what that look held stays in the history
  // after the sheet has moved to another cell.
  if (action.tool() == "sheet.show_cell" && result.status() == "verified")
    history_.push_back(Json{{"tool", "native.inspect"}, {"status", "observed"}, {"source", native_source(look)}});
  ++steps_;
  send(Json{{"stage", "action"}, {"status", result.status()}, {"step", steps_}, {"tool", action.tool()}});
  Json row = action_row(action, look, result);

  bool recovery = false;
  const bool unconfirmed = result.status() == "uncertain" && result.error_code() == std::string("postcondition_failed") &&
                           result.observation().has_value();
  // At most two such inputs are forgiven in a run; a third ends it as "uncertain". Recovery also
  // needs evidence from the observer that something changed. ui.invoke is not recovered here,
  // though a recorded ui.dismiss also keeps it from being offered for that element.
  if (unconfirmed && (action.tool() == "screen.click" || action.tool() == "ui.dismiss") && uncertain_.size() < 2) {
    if (auto evidence = surface_.observer->recovery_evidence(action, look, *result.observation())) {
      uncertain_.insert(input_identity(*current_, action));
      row["recovery"] = action.tool() == "screen.click" ? "changed_visual_state_after_unverified_click"
                                                        : "changed_native_control_after_unverified_activation";
      row["recovery_evidence"] = *evidence;
      recovery = true;
    }
  }
  if (unconfirmed && action.tool() == "ui.set_value" && ineffective_.size() < 2) {
    const Observation& after = *result.observation();
    // The later look can serve as proof only if it shows the same window and generation, in the
    // foreground and without a handoff.
    const bool usable = after.target().window() == *current_ && after.generation() == generation &&
                        after.facts().at("foreground") == true && !after.facts().contains("handoff");
    const Json element = action.args().at("element");
    if (usable && element.is_string()) {
      const Json* now = control_row(after, element.get<std::string>());
      const Json* was = control_row(look, element.get<std::string>());
      // The field must be provably untouched and not already hold the wanted text. With "a" in the
      // field and "b" requested, reading "a" again allows recovery; reading "ab" means something
      // was written, so the run ends as uncertain.
      if (now && was && member(*was, "value").is_string() && member(*now, "value") == member(*was, "value") &&
          member(*was, "value") != action.args().at("text")) {
        ineffective_.insert({*current_, element.get<std::string>()});
        row["recovery"] = "field_unchanged_after_set_value";
        row["readback"] = *now;
        recovery = true;
      }
    }
  }
  // Added before the outcome is judged, so the result's history includes the action that ended the
  // run.
  history_.push_back(std::move(row));

  if (result.status() == "verified") return std::nullopt;
  const std::string code = result.error_code().value_or("");
  if (result.status() == "blocked" && CAPABILITY_UNAVAILABLE.count(code) && workspace_) {
    fall_back(code, generation, token);
    return std::nullopt;
  }
  // A recovered input, or a look that went stale or expired before use, calls for a new look
  // rather than an end. Anything left over ends the run with the executor's own status and code.
  if (recovery || code == "stale_observation" || code == "expired_observation") return std::nullopt;
  return Ended{result.status(), code.empty() ? "execution_stopped" : code};
}

}  // namespace vesk::assistant
