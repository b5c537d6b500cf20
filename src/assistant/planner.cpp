/*
 * Turns a model's proposed tool calls into actions bound to one look and obtains one choice among
 * them. A request body describes the tools and the look, a hosted client or a supplied function
 * answers it, and validation turns the reply into keyed options. The choice comes either in the
 * same reply or from a second call to the selector. Cancellation is checked between these steps,
 * and a refused combined request switches the shared client to the separate form.
 */
#include "assistant/planner.h"

#include "assistant/desktop_adapter.h"
#include "assistant/input.h"

#include <QUuid>

#include <algorithm>

namespace vesk::assistant {
namespace {

AssistantError fail(const char* code) { return AssistantError(QString::fromLatin1(code)); }

// Id128 gives 32 hexadecimal digits without braces or hyphens.
std::string fresh_id() { return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString(); }

// A missing member or one that is not an array counts as not listing the value, so incomplete rows
// lead to refusal.
bool lists(const Json& row, const char* member, const std::string& value) {
  if (!row.is_object() || !row.contains(member) || !row[member].is_array()) return false;
  for (const Json& item : row[member])
    if (item == value) return true;
  return false;
}

// Returns the first element with this id, or null when the look has no page elements or the id is
// not a string.
const Json* page_element(const Observation& look, const Json& id) {
  const Json& page = look.facts().at("page");
  if (!page.is_object() || !page.contains("elements") || !page["elements"].is_array() || !id.is_string())
    return nullptr;
  for (const Json& element : page["elements"])
    if (element.is_object() && element.contains("id") && element["id"] == id) return &element;
  return nullptr;
}

}  // namespace

PlannedChoice Planner::plan_and_select(const std::string& request, const Observation& look,
                                       const std::vector<Json>& history, const CancelTokenPtr& token,
                                       const HostedSelector& selector) {
  // Asks the derived planner through the virtual call. The selector is consulted even when no
  // candidate survived.
  Options options = candidates(request, look, history, token);
  std::string choice = selector.select(request, look, options, history, token);
  return {std::move(options), std::move(choice)};
}

CandidatePlanner::CandidatePlanner(std::shared_ptr<ToolRegistry> registry, const std::vector<std::string>& tools,
                                   std::shared_ptr<HostedProposals> proposals)
    : registry_(std::move(registry)), names_(tools), proposals_(std::move(proposals)) {
  for (const std::string& name : names_) tools_.push_back(registry_->get(name));
}

// Leaves proposals_ null, which turns off the combined path and makes candidates() call propose_.
CandidatePlanner::CandidatePlanner(std::shared_ptr<ToolRegistry> registry, const std::vector<std::string>& tools,
                                   Propose propose)
    : registry_(std::move(registry)), names_(tools), propose_(std::move(propose)) {
  for (const std::string& name : names_) tools_.push_back(registry_->get(name));
}

// Bounds the schema does not set are sent as null, so the five members are present for every
// field. An integer field with only a minimum of 1 reads type "integer", minimum 1, maximum null.
Json CandidatePlanner::describe(const Schema& schema) {
  Json out = Json::object();
  for (const auto& [name, field] : schema.fields()) {
    const char* type = field.kind == Field::Kind::Text      ? "string"
                       : field.kind == Field::Kind::Boolean ? "boolean"
                       : field.kind == Field::Kind::Integer ? "integer"
                                                            : "number";
    Json choices = Json::array();
    for (const Json& c : field.choices) choices.push_back(c);
    out[name] = {{"type", type},
                 {"max_length", field.max_length},
                 {"minimum", field.minimum ? Json(*field.minimum) : Json(nullptr)},
                 {"maximum", field.maximum ? Json(*field.maximum) : Json(nullptr)},
                 {"choices", choices}};
  }
  return out;
}

// Shared by both request forms; the combined one adds "routes" to it afterwards. History is
// limited by PROPOSAL_HISTORY to keep the request bounded.
Json CandidatePlanner::proposal_body(const std::string& request, const Observation& look,
                                     const std::vector<Json>& history) const {
  Json tools = Json::object();
  for (const Tool& tool : tools_) tools[tool.name] = {{"args", describe(tool.args)}, {"expected", describe(tool.expected)}};
  return Json{{"request", request},
              {"observation", plain(look.facts())},
              {"current_target", look.target().window().to_json()},
              {"history", last_rows(history, PROPOSAL_HISTORY)},
              {"tools", tools}};
}

bool CandidatePlanner::grounded(const Observation& look) const {
  // One tool outside "ui." is enough to make the look usable, since that tool may not need a
  // control.
  const bool all_ui = std::all_of(names_.begin(), names_.end(), [](const std::string& n) { return n.rfind("ui.", 0) == 0; });
  if (!all_ui) return true;
  const Json& accessibility = look.facts().at("accessibility");
  // A look that does not state enumeration_complete is not treated as incomplete. With the flag
  // false and one control present, the look still counts as grounded.
  const bool incomplete = accessibility.is_object() && accessibility.contains("enumeration_complete") &&
                          accessibility["enumeration_complete"] == false;
  const Json& controls = look.facts().at("controls");
  const bool none = !controls.is_array() || controls.empty();
  return !(incomplete && none);
}

PlannedChoice CandidatePlanner::plan_and_select(const std::string& request, const Observation& look,
                                                const std::vector<Json>& history, const CancelTokenPtr& token,
                                                const HostedSelector& selector) {
  if (token) token->check();
  // Only the presence of the client is tested here, not combined_available(); a caller learns that
  // from supports_combined_selection().
  if (!proposals_) return Planner::plan_and_select(request, look, history, token, selector);
  // With nothing to aim at, no proposal is requested and the selector decides with an empty list.
  if (!grounded(look)) return {{}, selector.select(request, look, {}, history, token)};
  Json body = proposal_body(request, look, history);
  body["routes"] = selector.routes_for(look);
  Frozen reply;
  try {
    reply = proposals_->post("propose_select", body, token);
  } catch (const BackendError& e) {
    // Other backend errors pass to the caller. Only "bad_request" means that the combined form is
    // refused and the separate one is worth trying.
    if (e.code() != QStringLiteral("bad_request")) throw;
    // Checked before the flag changes, so a cancelled request does not switch the client over.
    if (token) token->check();
    proposals_->combined_refused();
    Options options = candidates(request, look, history, token);
    std::string choice = selector.select(request, look, options, history, token);
    return {std::move(options), std::move(choice)};
  }
  // Not dense: the reply's choice was made before any row was dropped, so the keys must keep the
  // rows' original positions.
  Options options = validate(reply, look, false, true);
  if (token) token->check();
  std::string choice = selector.validate_choice(reply, look, options);
  return {std::move(options), std::move(choice)};
}

Options CandidatePlanner::candidates(const std::string& request, const Observation& look,
                                     const std::vector<Json>& history, const CancelTokenPtr& token) {
  if (token) token->check();
  if (!grounded(look)) return {};
  const Json body = proposal_body(request, look, history);
  // The reply holds candidates without a choice, so the survivors can be renumbered without gaps.
  const Frozen reply = proposals_ ? proposals_->post("propose", body, token) : propose_(body, token);
  return validate(reply, look, true, false);
}

// Two kinds of rejection are kept apart: a throw refuses the whole reply, while continue drops one
// row and keeps the rest. Malformed or ungrounded rows throw; well-formed rows that cannot be used
// on this look are dropped.
Options CandidatePlanner::validate(const Frozen& reply, const Observation& look, bool dense, bool with_choice) const {
  const Json& whole = reply.json();
  // The member count must match exactly, so an unexpected extra member also fails. 24 candidates
  // pass and 25 are refused.
  const std::size_t members = with_choice ? 2 : 1;
  if (!whole.is_object() || whole.size() != members || !whole.contains("candidates") ||
      (with_choice && !whole.contains("choice")) || !whole["candidates"].is_array() ||
      whole["candidates"].size() > CANDIDATE_LIMIT)
    throw fail("invalid_plan");
  const Json& spreadsheet = look.facts().at("spreadsheet");
  const Json& page = look.facts().at("page");
  Options options;
  std::size_t position = 0;
  for (const Json& row : whole["candidates"]) {
    // Advanced before any row can be skipped, so a dropped row still uses up its position.
    const std::size_t index = position++;
    if (!row.is_object() || row.size() != 3 || !row.contains("tool") || !row.contains("args") || !row.contains("expected"))
      throw fail("invalid_plan_action");
    if (!row["tool"].is_string()) throw fail("unavailable_plan_tool");
    const std::string name = row["tool"].get<std::string>();
    // Searched among this planner's own tools, not the registry, so a tool registered for another
    // surface is refused.
    const auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
    if (tool == tools_.end()) throw fail("unavailable_plan_tool");
    const Frozen args = tool->args.validate(row["args"]);
    const Frozen expected = tool->expected.validate(row["expected"]);
    // Called for its error only; a chord that cannot be parsed refuses the reply here, before
    // anything is sent as input.
    if (name == "screen.press_key" && args.at("chord").is_string()) input::chord_codes(args.at("chord").get<std::string>());
    if (name == "screen.scroll" && args.at("delta").is_number() && args.at("delta").get<double>() == 0)
      throw fail("invalid_scroll_delta");
    // A missing save_available counts as false, and the row is dropped.
    if (name == "sheet.save" && !(spreadsheet.is_object() && spreadsheet.value("save_available", Json(false)) == true))
      continue;
    const bool ui = name.rfind("ui.", 0) == 0;
    // These two sheet tools are not checked against a control's operations.
    const bool sheet = name.rfind("sheet.", 0) == 0 && name != "sheet.show_cell" && name != "sheet.save";
    if (ui || sheet) {
      const Json& element = args.at("element");
      const Json* target = element.is_string() ? control_row(look, element.get<std::string>()) : nullptr;
      // The part after the dot is what the control must list: "ui.edit_text" needs "edit_text".
      const std::string operation = name.substr(name.find('.') + 1);
      if (!target || !lists(*target, "operations", operation)) throw fail("ungrounded_plan_element");
      // The control must list the chord itself among its shortcuts, not just the operation.
      if (name == "ui.reveal_text" && !lists(*target, "shortcuts", args.at("chord").is_string() ? args.at("chord").get<std::string>() : ""))
        continue;
      if (name == "ui.edit_text") {
        try {
          // A trial run whose result is discarded: an edit that cannot be applied to the control's
          // row drops the candidate.
          DesktopAdapter::edited_text(*target, args.json());
        } catch (const AssistantError&) {
          continue;
        }
      }
    }
    if (name.rfind("browser.", 0) == 0) {
      if (args.contains("element") && !page_element(look, args.at("element"))) throw fail("ungrounded_plan_element");
      // For this tool the element in the expected result must exist on the page too, not only the
      // one in the arguments.
      if (name == "browser.activate" && !page_element(look, expected.at("element"))) throw fail("ungrounded_plan_element");
      // If the page is already at the expected address, reaching it would not show that the action
      // worked, so the row is dropped.
      if (name == "browser.invoke" && page.is_object() && expected.contains("url") && page.contains("url") &&
          expected.at("url") == page["url"])
        continue;
    }
    // With rows 0, 1 and 2 and row 1 dropped, the keys are a0 and a2, or a0 and a1 when dense.
    const std::string key = "a" + std::to_string(dense ? options.size() : index);
    // The look's id and generation go into the action, tying it to the state it was checked
    // against.
    options.emplace_back(key, Action(fresh_id(), name, args.json(), look.id(), look.generation(), expected.json()));
  }
  return options;
}

}  // namespace vesk::assistant
