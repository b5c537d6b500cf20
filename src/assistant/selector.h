#pragma once
// The hosted choice among a look's options ("select"), of an application to work in
// ("select_application") and of an early opening ("select_opening"). A choice is only ever one of
// the keys, ids or words offered; anything else fails, so a reply can never name an action, a
// route or an application of its own.

#include "assistant/hosted.h"

#include <string>
#include <utility>
#include <vector>

namespace vesk::assistant {

// Option key ("a0", "a1", ...) to action, in the order offered.
using Options = std::vector<std::pair<std::string, Action>>;
// Option id to the text shown to the model, in the order offered.
using Choices = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t OPTION_LIMIT = 96;

// The body of "select": more than 96 options fail with "candidate_limit".
Json decision_payload(const std::string& request, const Observation& look, const Options& options,
                      const std::vector<Json>& history);

// The look's control row with this id, or none.
const Json* control_row(const Observation& look, const std::string& id);

class HostedSelector {
 public:
  HostedSelector(BackendClient client, bool offer_switch = false, bool offer_screen_routes = false);

  // "switch" when offered; then, with screen routes, "structured" for a screen look and "visual" else.
  std::vector<std::string> routes_for(const Observation& look) const;
  std::string select(const std::string& request, const Observation& look, const Options& options,
                     const std::vector<Json>& history, const CancelTokenPtr& token) const;
  // The reply's "choice" when it is an option key, "finish", "ask" or an offered route; else
  // "invalid_selection".
  std::string validate_choice(const Frozen& reply, const Observation& look, const Options& options) const;
  // An offered id or "ask"; else "invalid_application_selection".
  std::string choose_application(const std::string& request, const Choices& options, const std::vector<Json>& history,
                                 const CancelTokenPtr& token) const;
  // An offered id or "wait"; else "invalid_application_selection".
  std::string choose_opening(const std::string& request, const Choices& options, const CancelTokenPtr& token) const;

  const BackendClient& client() const { return client_; }

 private:
  std::string choose(const std::string& operation, const std::string& request, const Choices& options,
                     const Json& history, const std::string& word, const CancelTokenPtr& token) const;
  BackendClient client_;
  bool offer_switch_;
  bool offer_screen_routes_;
};

}  // namespace vesk::assistant
