/*
 * Turns desktop UI tool calls into provider input and judges from two looks at the window whether
 * they worked. A look is a provider snapshot wrapped as an Observation, whose facts list the
 * controls as JSON rows found by id. The preflight step waits for a window to settle, perform
 * takes its own fresh look before sending input, and verify compares the looks before and after
 * against the action's arguments or expected values. Looking and acting are tied to the thread
 * that built the adapter, while the judging methods work on the records they are given.
 */
#include "assistant/desktop_adapter.h"

#include "platform/os/automation.h"

#include <QUuid>

#include <chrono>
#include <thread>

namespace vesk::assistant {

namespace {

Field element_field() { return Field::text(IDENTIFIER_LENGTH); }

// Id128 gives 32 hex digits without braces or hyphens, well inside the 160 characters an
// observation id may have.
std::string fresh_id() { return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString(); }

// A missing accessibility record or flag reads as null, which is not true, so an unknown
// enumeration counts as incomplete.
bool complete(const Observation& o) {
  return member(o.facts().at("accessibility"), "enumeration_complete") == true;
}

bool foreground(const Observation& o) { return o.facts().at("foreground") == true; }

std::vector<Json> rows(const Observation& o) {
  const Json& controls = o.facts().at("controls");
  return controls.is_array() ? std::vector<Json>(controls.begin(), controls.end()) : std::vector<Json>{};
}

// An empty string still counts as a readable value; a missing or non-string one does not.
bool text_value(const Json& row) { return member(row, "value").is_string(); }

}  // namespace

// The constructing thread becomes the owner, so build the adapter on the thread that will observe
// and perform. A generation below 1 fails with "invalid_integer".
DesktopAdapter::DesktopAdapter(std::shared_ptr<DesktopProvider> provider, std::int64_t generation,
                               std::shared_ptr<Clock> clock)
    : provider_(std::move(provider)),
      generation_(integer(generation)),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      owner_(std::this_thread::get_id()) {}

// The part of a name after "ui." must match the operation a control row offers, since perform
// strips the prefix to look it up. A tool added here also needs a branch in verify, which
// otherwise answers false.
void DesktopAdapter::register_tools(ToolRegistry& registry, const std::shared_ptr<DesktopAdapter>& self) const {
  const Field text = Field::text();
  const auto tool = [&](const char* name, Schema args, Schema expected, const char* effect) {
    registry.register_(Tool{name, std::move(args), std::move(expected), self, effect});
  };
  tool("ui.expand", {{"element", element_field()}, {"expanded", Field::boolean()}}, {}, "navigate");
  tool("ui.reveal_text", {{"element", element_field()}, {"chord", Field::text(40)}}, {}, "interact");
  tool("ui.edit_text", {{"element", element_field()}, {"old_text", text}, {"new_text", text}}, {}, "edit");
  tool("ui.dismiss", {{"element", element_field()}}, {}, "interact");
  tool("ui.replace_text", {{"element", element_field()}, {"text", text}}, {}, "edit");
  tool("ui.set_value", {{"element", element_field()}, {"text", text}}, {}, "edit");
  tool("ui.toggle", {{"element", element_field()}, {"checked", Field::boolean()}}, {}, "edit");
  tool("ui.select", {{"element", element_field()}}, {}, "navigate");
  // A press does not say in its arguments what should change, so the caller names a control, one
  // of its two properties and the value to expect there.
  tool("ui.invoke", {{"element", element_field()}},
       {{"element", element_field()}, {"property", Field::text(DEFAULT_TEXT_LENGTH, {"name", "value"})}, {"value", text}},
       "interact");
  tool("ui.focus", {{"element", element_field()}}, {}, "navigate");
  // The final value is asked for separately because verify compares the whole field with it, not
  // with the typed text.
  tool("ui.type_keys", {{"element", element_field()}, {"text", text}}, {{"value", text}}, "edit");
}

// Cancellation is checked first, so a cancelled call on the wrong thread ends as cancelled, not as
// "wrong_apartment".
void DesktopAdapter::owner_check(const CancelTokenPtr& cancel) const {
  if (cancel) cancel->check();
  if (std::this_thread::get_id() != owner_) throw AssistantError(QStringLiteral("wrong_apartment"));
}

Observation DesktopAdapter::observe(const Target& target, const CancelTokenPtr& cancel) {
  owner_check(cancel);
  Snapshot snap = provider_->snapshot(target, cancel);
  // A cancellation that arrived during the snapshot discards the look instead of returning it.
  owner_check(cancel);
  return Observation(fresh_id(), generation_, snap.target, clock_->monotonic(), snap.bounds.to_json(), snap.dpi,
                     snap.facts);
}

// Hands back the last look without judging it, so the caller must still compare it with the
// earlier one. A moved frame, lost foreground or a handoff ends the wait at once; a difference in
// facts alone earns a pause and another look, up to PREFLIGHT_LOOKS looks in total.
Observation DesktopAdapter::preflight(const Observation& before, const CancelTokenPtr& cancel) {
  for (int look = 1;; ++look) {
    Observation seen = observe(before.target(), cancel);
    const bool frame_moved = !(seen.target() == before.target()) || seen.generation() != before.generation() ||
                             !(seen.bounds() == before.bounds()) || seen.dpi() != before.dpi();
    if (seen.same_state(before) || frame_moved || !foreground(seen) || seen.facts().contains("handoff") ||
        look == PREFLIGHT_LOOKS)
      return seen;
    // Only the facts differ: a control may still be settling.
    std::this_thread::sleep_for(std::chrono::milliseconds(PREFLIGHT_PAUSE_MS));
    // The sleep does not watch the token, so a cancellation during the pause is noticed only once
    // it ends.
    owner_check(cancel);
  }
}

void DesktopAdapter::perform(const Action& action, const Observation& observed, const CancelTokenPtr& cancel) {
  owner_check(cancel);
  const Observation fresh = observe(observed.target(), cancel);
  // Any differing fact refuses the action, even one about another control, because the action was
  // chosen from the older look.
  if (!fresh.same_state(observed) || !foreground(fresh))
    throw BeforeInputChanged(QStringLiteral("target_changed_before_input"));
  const std::string tool = action.tool();
  // For example, "ui.set_value" becomes "set_value", the form used in a row's operations and by
  // the provider.
  const std::string operation = tool.rfind("ui.", 0) == 0 ? tool.substr(3) : tool;
  const Json& args = action.args().json();
  const std::string element = member(args, "element").is_string() ? member(args, "element").get<std::string>() : "";
  const std::optional<Json> row = control(fresh, element);
  bool offered = false;
  if (row) {
    for (const Json& op : member(*row, "operations"))
      if (op == operation) offered = true;
  }
  // A control that is gone and one that does not offer the operation are refused alike, before the
  // provider is asked for input.
  if (!offered) throw NoInputSent(QStringLiteral("unsupported_control"));
  if (tool == "ui.toggle" && member(*row, "checked").is_boolean() && member(*row, "checked") == member(args, "checked"))
    return;  // already as wanted: nothing to send
  owner_check(cancel);
  // The chord must be among the shortcuts the fresh look lists for this very control; an arbitrary
  // key combination is refused.
  if (tool == "ui.reveal_text") {
    bool shown = false;
    for (const Json& chord : member(*row, "shortcuts"))
      if (chord == member(args, "chord")) shown = true;
    if (!shown) throw NoInputSent(QStringLiteral("unobserved_shortcut"));
  }
  if (tool == "ui.edit_text") {
    // An edit goes out as a replacement of the whole text, computed from the fresh row. If the
    // anchor does not fit, edited_text throws before the provider is called.
    provider_->perform("replace_text", Json{{"element", element}, {"text", edited_text(*row, args)}}, cancel);
  } else {
    provider_->perform(operation, args, cancel);
  }
  // A cancellation raised here comes after the provider call, so Cancelled from this method does
  // not prove that no input was sent.
  owner_check(cancel);
}

// Returns a copy of the first row with this id, so it stays valid apart from the observation.
std::optional<Json> DesktopAdapter::control(const Observation& observation, const std::string& element) {
  for (const Json& row : rows(observation)) {
    if (member(row, "id") == element) return row;
  }
  return std::nullopt;
}

// Replaces the single occurrence of old_text: "cat dog" with "dog" to "bird" gives "cat bird",
// while "dog dog" is refused as ambiguous. An empty new_text deletes the anchor. An empty old_text
// must be refused up front, since the search below would never advance.
std::string DesktopAdapter::edited_text(const Json& row, const Json& args) {
  const Json& value = member(row, "value");
  const Json& old_text = member(args, "old_text");
  const Json& new_text = member(args, "new_text");
  if (!value.is_string() || !old_text.is_string() || old_text.get<std::string>().empty() || !new_text.is_string())
    throw AssistantError(QStringLiteral("edit_anchor_not_unique"));
  const std::string& v = value.get_ref<const std::string&>();
  const std::string& old = old_text.get_ref<const std::string&>();
  // Occurrences counted from the start without overlap.
  std::size_t count = 0;
  std::size_t first = std::string::npos;
  // Stepping by the anchor's length skips overlaps: "aa" counts once in "aaa" and twice in "aaaa".
  for (std::size_t at = v.find(old); at != std::string::npos; at = v.find(old, at + old.size())) {
    if (count++ == 0) first = at;
  }
  if (count != 1) throw AssistantError(QStringLiteral("edit_anchor_not_unique"));
  std::string edited = v;
  edited.replace(first, old.size(), new_text.get<std::string>());
  // Both arguments may fit the limit while the combined text does not. The limit counts code
  // points, not bytes.
  if (code_points(edited) > static_cast<std::size_t>(DEFAULT_TEXT_LENGTH)) throw AssistantError(QStringLiteral("argument_size"));
  return edited;
}

// Judges success from the looks alone, with one rule per tool; a control missing from the later
// look fails every rule except those for dismissing and revealing.
bool DesktopAdapter::verify(const Action& action, const Observation& before, const Observation& after) {
  const std::string& tool = action.tool();
  const Json& args = action.args().json();
  const Json& expected = action.expected().json();
  const std::string element = member(args, "element").is_string() ? member(args, "element").get<std::string>() : "";
  const std::optional<Json> now = control(after, element);
  const std::optional<Json> was = control(before, element);

  if (tool == "ui.set_value" || tool == "ui.replace_text")
    return now && text_value(*now) && member(*now, "value") == member(args, "text");
  if (tool == "ui.type_keys") return now && text_value(*now) && member(*now, "value") == member(expected, "value");
  if (tool == "ui.toggle")
    return now && member(*now, "checked").is_boolean() && member(args, "checked").is_boolean() &&
           member(*now, "checked") == member(args, "checked");
  if (tool == "ui.expand")
    return now && member(*now, "expansion") == (member(args, "expanded") == true ? "expanded" : "collapsed");
  if (tool == "ui.select") return now && member(*now, "selected") == true;
  if (tool == "ui.focus") return now && member(*now, "focused") == true;
  if (tool == "ui.edit_text") {
    if (!now || !was) return false;
    try {
      // The wanted text is recomputed from the earlier look, so changes elsewhere in the field
      // also fail the check.
      return member(*now, "value") == edited_text(*was, args);
    } catch (const AssistantError&) {
      return false;
    }
  }
  if (tool == "ui.invoke") {
    const Json& watched = member(expected, "element");
    const Json& property = member(expected, "property");
    if (!watched.is_string() || !property.is_string()) return false;
    const auto a = control(before, watched.get<std::string>());
    const auto b = control(after, watched.get<std::string>());
    if (!a || !b) return false;
    const char* key = property == "name" ? "name" : "value";
    // The watched property must have changed to the expected value. "Play" turning into "Pause"
    // passes; "Pause" before and after fails, as it shows no effect of the press.
    return member(*a, key) != member(expected, "value") && member(*b, key) == member(expected, "value");
  }
  if (tool == "ui.dismiss") {
    if (!was || member(*was, "name").get<std::string>().empty()) return false;
    // A control's absence means something only if the same window is in front and its controls
    // were fully enumerated.
    if (!(after.target() == before.target()) || !foreground(after) || !complete(after)) return false;
    if (now) return false;
    // The id may vanish because the control was merely rebuilt under a new one, so rows with the
    // same name and type are counted too. Two "Close" buttons falling to one passes; two under new
    // ids fails.
    const auto twins = [&](const Observation& o) {
      int n = 0;
      for (const Json& row : rows(o))
        n += member(row, "name") == member(*was, "name") && member(row, "control_type") == member(*was, "control_type");
      return n;
    };
    return twins(after) < twins(before);
  }
  if (tool == "ui.reveal_text") {
    // Applies only to a control whose text could not be read before, so that a readable value
    // afterwards is a real change.
    if (!was || member(*was, "value_status") != "conflicting_text_readback" || was->contains("value")) return false;
    const Json& type = member(*was, "control_type");
    if (type != os::UIA_EditControlTypeId && type != os::UIA_DocumentControlTypeId) return false;
    if (!foreground(after) || !(after.target() == before.target()) || after.generation() != before.generation())
      return false;
    const auto revealed = [](const Json& row) { return text_value(row) && !row.contains("value_status"); };
    if (now) return revealed(*now);
    // With the old id gone, the control may have returned under a new one. Telling a new row from
    // one merely unseen earlier needs both enumerations complete.
    if (!complete(before) || !complete(after)) return false;
    std::vector<Json> fresh;
    for (const Json& row : rows(after)) {
      if (!control(before, member(row, "id").is_string() ? member(row, "id").get<std::string>() : "") &&
          member(row, "focused") == true && member(row, "control_type") == type)
        fresh.push_back(row);
    }
    // Two candidates would leave it open which one replaced the old control, so exactly one new
    // focused row of the same type is accepted.
    return fresh.size() == 1 && revealed(fresh.front());
  }
  return false;
}

// Describes a dismissal where the button stayed but changed its name, say from "Close" to
// "Confirm". Since verify fails when the control is still present, this records what happened
// instead; it does not report success.
std::optional<Json> DesktopAdapter::recovery_evidence(const Action& action, const Observation& before,
                                                      const Observation& after) {
  if (action.tool() != "ui.dismiss") return std::nullopt;
  // The window must be otherwise the same, or the new name could not be tied to the action.
  if (!(before.target() == after.target()) || before.generation() != after.generation() ||
      !(before.bounds() == after.bounds()) || before.dpi() != after.dpi())
    return std::nullopt;
  if (!foreground(after) || after.facts().contains("handoff") || !complete(before) || !complete(after))
    return std::nullopt;
  const Json& element = member(action.args().json(), "element");
  if (!element.is_string()) return std::nullopt;
  const auto a = control(before, element.get<std::string>());
  const auto b = control(after, element.get<std::string>());
  if (!a || !b || member(*a, "control_type") != os::UIA_ButtonControlTypeId ||
      member(*b, "control_type") != os::UIA_ButtonControlTypeId)
    return std::nullopt;
  const Json& old_name = member(*a, "name");
  const Json& new_name = member(*b, "name");
  if (!old_name.is_string() || !new_name.is_string() || old_name.get<std::string>().empty() ||
      new_name.get<std::string>().empty() || old_name == new_name)
    return std::nullopt;
  return Json{{"expected_change", "The activated control disappears"},
              {"observed_before", {{"element", element}, {"name", old_name}}},
              {"observed_after", {{"element", element}, {"name", new_name}}}};
}

void DesktopAdapter::finish_input() {
  if (provider_) provider_->finish_input();
}

}  // namespace vesk::assistant
