/*
 * Asks the hosted model to pick among offered options and accepts only an answer that was on
 * offer. select builds its body with decision_payload and checks the reply with validate_choice,
 * while the application and opening choices share choose. routes_for serves both the offer and the
 * check, so the two agree for the same look. The methods change no state of the selector.
 */
#include "assistant/selector.h"

#include <algorithm>

namespace vesk::assistant {

// The result points into the look's own facts, so the look must outlive it. The first row with the
// id wins; controls that are not an array give null.
const Json* control_row(const Observation& look, const std::string& id) {
  const Json& controls = look.facts().at("controls");
  if (!controls.is_array()) return nullptr;
  for (const Json& row : controls)
    if (row.is_object() && row.contains("id") && row["id"] == id) return &row;
  return nullptr;
}

Json decision_payload(const std::string& request, const Observation& look, const Options& options,
                      const std::vector<Json>& history) {
  // Exactly 96 options pass and 97 fail. The list is refused, not cut, so no option is dropped
  // silently.
  if (options.size() > OPTION_LIMIT) throw AssistantError(QStringLiteral("candidate_limit"));
  Json described = Json::object();
  for (const auto& [key, action] : options) {
    std::string name;
    // An action refers to its control by id. The control's name is sent along so that the model
    // has readable text; it stays empty when there is no matching row or the name is not a string.
    const Json& element = action.args().at("element");
    if (element.is_string()) {
      if (const Json* row = control_row(look, element.get<std::string>()); row && (*row).value("name", Json()).is_string())
        name = (*row)["name"].get<std::string>();
    }
    described[key] = {{"tool", action.tool()},
                      {"args", plain(action.args())},
                      {"control_name", name},
                      {"expected", plain(action.expected())}};
  }
  Json observation = plain(look.facts());
  // Facts that are not an object are replaced by an empty one, so that current_target can be
  // added.
  if (!observation.is_object()) observation = Json::object();
  observation["current_target"] = look.target().window().to_json();
  Json rows = Json::array();
  for (const Json& row : history) rows.push_back(row);
  return Json{{"request", request}, {"observation", observation}, {"history", rows}, {"options", described}};
}

HostedSelector::HostedSelector(BackendClient client, bool offer_switch, bool offer_screen_routes)
    : client_(std::move(client)), offer_switch_(offer_switch), offer_screen_routes_(offer_screen_routes) {}

std::vector<std::string> HostedSelector::routes_for(const Observation& look) const {
  std::vector<std::string> routes;
  if (offer_switch_) routes.push_back("switch");
  // Offers the way of looking that is not in use: a look with an image hash gets "structured",
  // another gets "visual".
  if (offer_screen_routes_) routes.push_back(look.facts().contains("image_sha256") ? "structured" : "visual");
  return routes;
}

std::string HostedSelector::select(const std::string& request, const Observation& look, const Options& options,
                                   const std::vector<Json>& history, const CancelTokenPtr& token) const {
  if (token) token->check();
  Json body = decision_payload(request, look, options, history);
  const std::vector<std::string> routes = routes_for(look);
  // The key is left out, not sent as an empty list, when there is no route to offer.
  if (!routes.empty()) body["routes"] = routes;
  return validate_choice(post_assistant(*client_, "select", body, token), look, options);
}

std::string HostedSelector::validate_choice(const Frozen& reply, const Observation& look, const Options& options) const {
  const Json& choice = reply.at("choice");
  if (!reply.is_object() || !choice.is_string()) throw AssistantError(QStringLiteral("invalid_selection"));
  const std::string text = choice.get<std::string>();
  // These two words are accepted on every look, although they are not among the option keys.
  if (text == "finish" || text == "ask") return text;
  for (const auto& [key, action] : options)
    if (key == text) return text;
  // The routes are worked out again from the same look, so "visual" is refused for a look that
  // already has an image hash.
  const std::vector<std::string> routes = routes_for(look);
  if (std::find(routes.begin(), routes.end(), text) != routes.end()) return text;
  throw AssistantError(QStringLiteral("invalid_selection"));
}

// The word is the single answer allowed besides the ids. It is returned unchanged, so the caller
// must test for it before using the result as an id. If two options share an id, the later text is
// the one sent.
std::string HostedSelector::choose(const std::string& operation, const std::string& request, const Choices& options,
                                   const Json& history, const std::string& word, const CancelTokenPtr& token) const {
  if (token) token->check();
  Json offered = Json::object();
  for (const auto& [id, text] : options) offered[id] = text;
  const Frozen reply =
      post_assistant(*client_, operation, Json{{"request", request}, {"options", offered}, {"history", history}}, token);
  const Json& choice = reply.at("choice");
  if (choice.is_string()) {
    const std::string text = choice.get<std::string>();
    if (text == word) return text;
    for (const auto& [id, name] : options)
      if (id == text) return text;
  }
  throw AssistantError(QStringLiteral("invalid_application_selection"));
}

std::string HostedSelector::choose_application(const std::string& request, const Choices& options,
                                               const std::vector<Json>& history, const CancelTokenPtr& token) const {
  Json rows = Json::array();
  for (const Json& row : history) rows.push_back(row);
  return choose("select_application", request, options, rows, "ask", token);
}

std::string HostedSelector::choose_opening(const std::string& request, const Choices& options,
                                           const CancelTokenPtr& token) const {
  // An opening is chosen without history, so the list is sent empty.
  return choose("select_opening", request, options, Json::array(), "wait", token);
}

}  // namespace vesk::assistant
