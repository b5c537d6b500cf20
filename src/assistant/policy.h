#pragma once
// What an action may do without asking. Grants given with a task cover only reversible effects; every
// other effect needs the owner's one-shot approval of that exact action on that exact observed state.
// No hosted reply can create a grant or an approval.

#include "assistant/contracts.h"

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::assistant {

// The twelve effect names.
inline const std::vector<std::string> EFFECTS = {"observe", "navigate", "edit",     "create",  "interact", "send",
                                                 "purchase", "trade",   "publish", "delete", "overwrite", "security"};
bool is_effect(const std::string& effect);

// A failure of the program's own caller ("concrete_approval_required", "unknown_effect"), not an
// AssistantError.
class PolicyError : public std::logic_error {
 public:
  explicit PolicyError(const std::string& code) : std::logic_error(code), code_(code) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

struct Grant {
  std::int64_t generation = 0;
  Target target;
  std::set<std::string> effects;
};

class Policy {
 public:
  // Grants only "edit", "create", "observe" and "navigate", else "concrete_approval_required".
  void grant(std::int64_t generation, const Target& target, const std::vector<std::string>& effects);
  // Records the owner's approval of this action on this look with this effect; an effect outside
  // EFFECTS fails with "unknown_effect".
  void approve(const Action& action, const Observation& observation, const std::string& effect);
  // "allow", "review", "handoff" or "reject".
  std::string decide(const Action& action, const Observation& observation, const std::string& effect) const;
  // Removes that approval, if present.
  void consume(const Action& action, const Observation& observation, const std::string& effect);
  void clear();

  // SHA-256 (lower-case hexadecimal) of the action, the observed state and the effect, written with
  // sorted keys and no spaces; ids and capture times are left out.
  static std::string digest(const Action& action, const Observation& observation, const std::string& effect);

 private:
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
  std::set<std::string> approvals_;
};

}  // namespace vesk::assistant
