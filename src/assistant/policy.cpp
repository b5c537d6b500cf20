/*
 * Gates actions by effect name, answering with a verdict string rather than performing or asking
 * anything. Grants match on generation, target and effect, while an approval is stored as the
 * digest of one action on one observed state, so approve, decide and consume meet through the same
 * digest. decide leaves an approval in place; it lasts until consume or clear removes it. The
 * mutex guards both containers.
 */
#include "assistant/policy.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>

namespace vesk::assistant {

bool is_effect(const std::string& effect) {
  return std::find(EFFECTS.begin(), EFFECTS.end(), effect) != EFFECTS.end();
}

void Policy::grant(std::int64_t generation, const Target& target, const std::vector<std::string>& effects) {
  static const std::set<std::string> reversible = {"edit", "create", "observe", "navigate"};
  // The whole list is checked before anything is stored, so {"edit", "send"} throws and adds no
  // grant, not even for "edit".
  for (const auto& effect : effects) {
    if (reversible.count(effect) == 0) throw PolicyError("concrete_approval_required");
  }
  std::lock_guard lock(mutex_);
  grants_.push_back(Grant{generation, target, std::set<std::string>(effects.begin(), effects.end())});
}

void Policy::approve(const Action& action, const Observation& observation, const std::string& effect) {
  if (!is_effect(effect)) throw PolicyError("unknown_effect");
  const std::string key = digest(action, observation, effect);
  std::lock_guard lock(mutex_);
  approvals_.insert(key);
}

std::string Policy::decide(const Action& action, const Observation& observation, const std::string& effect) const {
  if (!is_effect(effect)) return "reject";
  const Json& handoff = observation.facts().at("handoff");
  // A sign-in or captcha outranks approvals and grants: this returns before either is looked at.
  if (handoff.is_string() && (handoff == "authentication" || handoff == "captcha")) return "handoff";
  // The digest is made before the lock: nothing is computed or called while it is held.
  const std::string key = digest(action, observation, effect);
  std::lock_guard lock(mutex_);
  if (approvals_.count(key) != 0) return "allow";
  for (const Grant& g : grants_) {
    // One grant must match in all three parts; a generation from one and an effect from another do
    // not add up.
    if (g.generation == action.generation() && g.target == observation.target() && g.effects.count(effect) != 0)
      return "allow";
  }
  return "review";
}

void Policy::consume(const Action& action, const Observation& observation, const std::string& effect) {
  const std::string key = digest(action, observation, effect);
  std::lock_guard lock(mutex_);
  approvals_.erase(key);
}

void Policy::clear() {
  std::lock_guard lock(mutex_);
  grants_.clear();
  approvals_.clear();
}

std::string Policy::digest(const Action& action, const Observation& observation, const std::string& effect) {
  // nlohmann's unordered json keeps its keys sorted at every level; its compact dump uses "," and ":"
  // and writes non-ASCII characters as themselves.
  const Target& t = observation.target();
  nlohmann::json target = {{"hwnd", t.hwnd()}, {"pid", t.pid()}, {"process_started", t.process_started()}};
  target["element_id"] = t.element_id() ? nlohmann::json(*t.element_id()) : nlohmann::json(nullptr);
  const Bounds& b = observation.bounds();
  // Parsing each dump back into nlohmann::json orders object members by key, so the same arguments
  // in another member order give the same digest. Arrays keep their order, so bounds stay left,
  // top, right, bottom.
  nlohmann::json body = {
      {"tool", action.tool()},
      {"args", nlohmann::json::parse(action.args().json().dump())},
      {"expected", nlohmann::json::parse(action.expected().json().dump())},
      {"generation", action.generation()},
      {"effect", effect},
      {"target", target},
      {"bounds", {b.left, b.top, b.right, b.bottom}},
      {"dpi", observation.dpi()},
      {"facts", nlohmann::json::parse(observation.facts().json().dump())},
  };
  const std::string text = body.dump();
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

}  // namespace vesk::assistant
