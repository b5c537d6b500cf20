#pragma once
// Hosted proposals: the surface's tools described to the model, and every proposed call validated
// and grounded locally (a registered tool of this surface, arguments within its schema, aimed at a
// control or page element of the look with that operation) before it becomes an action bound to the
// look. A proposal is only an alternative; the choice among them is the selector's.

#include "assistant/executor.h"
#include "assistant/selector.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk::assistant {

inline constexpr std::size_t CANDIDATE_LIMIT = 24;
inline constexpr std::size_t PROPOSAL_HISTORY = 16;

// The client of "propose" and "propose_select". The combined form stays available until a
// "propose_select" is refused with "bad_request"; from then on, for the rest of the request, the
// separate operations are used.
class HostedProposals {
 public:
  explicit HostedProposals(BackendClient client) : client_(std::move(client)) {}
  Frozen post(const std::string& operation, const Json& body, const CancelTokenPtr& token) const {
    return post_assistant(*client_, operation, body, token);
  }
  bool combined_available() const { return combined_.load(); }
  void combined_refused() { combined_.store(false); }

 private:
  BackendClient client_;
  std::atomic<bool> combined_{true};
};

struct PlannedChoice {
  Options options;
  std::string choice;
};

// What the task loop asks of a surface's planner: the candidate actions for one look and, where the
// planner's client can, the candidates and the choice in one request.
class Planner {
 public:
  virtual ~Planner() = default;
  virtual bool supports_combined_selection() const { return false; }
  // Without a combined request: the candidates, then the selector's choice among them.
  virtual PlannedChoice plan_and_select(const std::string& request, const Observation& look,
                                        const std::vector<Json>& history, const CancelTokenPtr& token,
                                        const HostedSelector& selector);
  virtual Options candidates(const std::string& request, const Observation& look, const std::vector<Json>& history,
                             const CancelTokenPtr& token) = 0;
};

class CandidatePlanner : public Planner {
 public:
  // Another proposal client than the "assistant" function's (the screen surface's): given the
  // "propose" body and the token, the reply. It has no combined form.
  using Propose = std::function<Frozen(const Json& body, const CancelTokenPtr& token)>;

  // The tools are looked up by name in the registry, in this order ("unknown_tool").
  CandidatePlanner(std::shared_ptr<ToolRegistry> registry, const std::vector<std::string>& tools,
                   std::shared_ptr<HostedProposals> proposals);
  CandidatePlanner(std::shared_ptr<ToolRegistry> registry, const std::vector<std::string>& tools, Propose propose);

  // A schema as the model reads it: name to {"type", "max_length", "minimum", "maximum", "choices"}.
  static Json describe(const Schema& schema);

  bool supports_combined_selection() const override { return proposals_ && proposals_->combined_available(); }
  PlannedChoice plan_and_select(const std::string& request, const Observation& look, const std::vector<Json>& history,
                                const CancelTokenPtr& token, const HostedSelector& selector) override;
  Options candidates(const std::string& request, const Observation& look, const std::vector<Json>& history,
                     const CancelTokenPtr& token) override;

  // The options of a reply for this look: keys by the rows' positions in the reply (gaps where rows
  // were dropped) or, with `dense`, by the survivors' order.
  Options validate(const Frozen& reply, const Observation& look, bool dense, bool with_choice) const;

  const std::vector<std::string>& tools() const { return names_; }

 private:
  Json proposal_body(const std::string& request, const Observation& look, const std::vector<Json>& history) const;
  // Whether anything of the look can be aimed at (false for an incomplete UI Automation look
  // without controls on an all-"ui." surface).
  bool grounded(const Observation& look) const;
  std::shared_ptr<ToolRegistry> registry_;
  std::vector<std::string> names_;
  std::vector<Tool> tools_;
  std::shared_ptr<HostedProposals> proposals_;
  Propose propose_;
};

}  // namespace vesk::assistant
