#pragma once
// The task loop: one request carried through one or more surfaces, cycle by cycle: look, propose,
// choose, then finish after the completion check, ask the owner, move to another surface or
// application, or run the chosen action through the executor (after the owner's review when its
// effect is not granted). It keeps a bounded history that the model reads back each cycle,
// recovers from a few known kinds of unconfirmed effect, and stops at the first outcome it cannot
// continue from. Choosing is all the hosted model does; input is sent by the executor alone.

#include "assistant/executor.h"
#include "assistant/planner.h"
#include "assistant/selector.h"
#include "assistant/verification.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk::assistant {

// The Excel tools' codes that send a window to its UI Automation surface instead.
inline const std::set<std::string> CAPABILITY_UNAVAILABLE = {"excel_native_object_unavailable",
                                                             "ambiguous_excel_document_window"};
inline constexpr int MAX_CYCLES = 32;
inline constexpr std::size_t INITIAL_ROW_LIMIT = 16;
inline constexpr std::size_t CONTEXT_ROWS = 12;

// One usable window: its target, the adapter that looks at it, its executor and its planner.
struct Surface {
  Target target;
  ToolAdapterPtr observer;
  std::shared_ptr<Executor> executor;
  std::shared_ptr<Planner> candidates;
};

// What the loop needs of the workspace: a route to another surface of the same window, and a move
// to another application.
class TaskWorkspace {
 public:
  virtual ~TaskWorkspace() = default;
  virtual Surface route(const Target& target, const std::string& mode, std::int64_t generation,
                        const CancelTokenPtr& token) = 0;
  // The chosen application's surface and its "application.open" history row.
  virtual std::pair<Surface, Json> switch_to(const std::string& request, const std::vector<Json>& history,
                                             const CancelTokenPtr& token) = 0;
};

struct RunResult {
  std::string status;
  std::string reason;
  int steps = 0;
  double seconds = 0;
  std::string answer;
  Json context = Json::array();
};

// The reason a hosted failure gives a result: "backend_" and the code for rate, signed_out,
// network and waitlist, else "backend_upstream".
std::string backend_reason(const QString& code);

class Runner {
 public:
  using Emit = std::function<void(const Frozen& event)>;
  using Review = std::function<bool(const std::string& request, const Action& action, const Observation& look,
                                    const CancelTokenPtr& token)>;

  Runner(SessionPtr session, Surface surface, std::shared_ptr<HostedSelector> selector,
         std::shared_ptr<GoalVerifier> verifier, std::shared_ptr<TaskWorkspace> workspace = nullptr,
         Emit on_progress = {}, Review review_action = {}, int max_steps = MAX_CYCLES);

  // "history_limit" for more than 16 initial rows and the freeze codes for rows out of bounds fail
  // before anything else; every other failure becomes the result.
  RunResult run(const std::string& request, const Target& target, std::int64_t generation,
                const CancelTokenPtr& token, const std::vector<Json>& initial = {});

 private:
  struct Ended {
    std::string status;
    std::string reason;
  };
  std::optional<Ended> cycle(const std::string& request, std::int64_t generation, const CancelTokenPtr& token);
  void live(std::int64_t generation, const CancelTokenPtr& token) const;
  void move_to(Surface surface);
  void fall_back(const std::string& code, std::int64_t generation, const CancelTokenPtr& token);
  void send(Json event) const;
  void prune_inspect_rows();
  void strip_old_route_sources();
  Json action_row(const Action& action, const Observation& look, const Result& result) const;

  SessionPtr session_;
  Surface surface_;
  std::shared_ptr<HostedSelector> selector_;
  std::shared_ptr<GoalVerifier> verifier_;
  std::shared_ptr<TaskWorkspace> workspace_;
  Emit emit_;
  Review review_;
  int max_steps_;

  // The state of one run, emptied when it ends.
  std::vector<Json> history_;
  std::size_t initial_rows_ = 0;
  std::map<std::string, int> fingerprints_;
  std::set<std::pair<Target, std::string>> ineffective_;
  std::set<std::string> uncertain_;
  int steps_ = 0;
  std::optional<Target> current_;
};

}  // namespace vesk::assistant
