/*
 * Decides whether a request is really complete by asking a reviewer and then checking the evidence
 * it cites against the recorded facts. `check` builds one document from the current look and the
 * history, sends it to the review callback, and looks up each cited path in that same document. A
 * satisfied reply counts only when it cites evidence and every cited value matches. With a
 * refresher set, the native sources are read before and after the review and must agree. A
 * negative result returns false, while a malformed reply or an unresolvable path throws.
 */
#include "assistant/verification.h"

#include "assistant/contracts.h"

#include <map>
#include <set>
#include <tuple>

namespace vesk::assistant {
namespace {

AssistantError fail(const char* code) { return AssistantError(QString::fromLatin1(code)); }

bool is_number(const Json& v) { return v.is_number_integer() || v.is_number_unsigned() || v.is_number_float(); }

// A page object without a `challenge` field counts as unchallenged, but any value other than
// "none", even null, counts as challenged.
bool challenged(const Observation& look) {
  const Json& page = look.facts().at("page");
  if (!page.is_object() || !page.contains("challenge")) return false;
  return page["challenge"] != "none";
}

// The ids of the look's controls and page elements.
std::set<std::string> present_ids(const Observation& look) {
  std::set<std::string> ids;
  for (const char* where : {"controls"}) {
    const Json& rows = look.facts().at(where);
    if (rows.is_array())
      for (const Json& row : rows)
        if (row.is_object() && row.contains("id") && row["id"].is_string()) ids.insert(row["id"].get<std::string>());
  }
  const Json& page = look.facts().at("page");
  if (page.is_object() && page.contains("elements") && page["elements"].is_array())
    for (const Json& e : page["elements"])
      if (e.is_object() && e.contains("id") && e["id"].is_string()) ids.insert(e["id"].get<std::string>());
  return ids;
}

}  // namespace

// Walks the path one step at a time and returns a reference into `document`, so the document must
// outlive the result. A string part selects an object key and an integer part an array index; any
// other pairing throws.
const Json& resolve(const Json& document, const Json& path) {
  if (!path.is_array() || path.empty() || path.size() > PATH_LIMIT) throw fail("invalid_evidence_path");
  std::size_t start = 0;
  // The reviewer sees the document under "observation", so a path may carry that prefix:
  // ["observation", "page", "title"] and ["page", "title"] reach the same value. The prefix alone
  // names nothing and throws.
  if (path[0] == "observation") start = 1;
  if (start >= path.size()) throw fail("invalid_evidence_path");
  const Json* at = &document;
  for (std::size_t i = start; i < path.size(); ++i) {
    const Json& part = path[i];
    if (at->is_object() && part.is_string() && at->contains(part.get<std::string>())) {
      at = &(*at)[part.get<std::string>()];
    } else if (at->is_array() && (part.is_number_integer() || part.is_number_unsigned()) && !part.is_boolean()) {
      const auto index = part.get<std::int64_t>();
      // With three elements, indexes 0 to 2 pass, while -1 and 3 throw.
      if (index < 0 || index >= static_cast<std::int64_t>(at->size())) throw fail("missing_completion_evidence");
      at = &(*at)[static_cast<std::size_t>(index)];
    } else {
      throw fail("missing_completion_evidence");
    }
  }
  return *at;
}

GoalVerifier::GoalVerifier(Review review, Refresher refresher)
    : review_(std::move(review)), refresher_(std::move(refresher)) {}

// Returns the facts extended with three arrays, and refills `native_sources` with the native ones
// among the chosen sources. `current_sources` starts empty because the caller fills it after
// rereading those.
Json GoalVerifier::evidence(const Observation& look, const std::vector<Json>& history, std::vector<Json>& native_sources) {
  const Json current = look.target().window().to_json();
  // The newest read-back of each (target, element id), oldest key first.
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<Key, std::size_t> newest;
  std::vector<std::pair<Key, Json>> effects;
  for (const Json& row : history) {
    if (!row.is_object() || row.value("status", Json()) != "verified" || !row.contains("readback") ||
        !row["readback"].is_object())
      continue;
    const Json target = row.contains("target") && row["target"].is_object() ? row["target"] : Json::object();
    // A row that lacks a target field takes it from the current window, so a read-back without a
    // target is treated as belonging to this window.
    auto part = [&](const char* k) { return (target.contains(k) ? target[k] : current[k]).dump(); };
    Key key{part("hwnd"), part("pid"), part("process_started"), row["readback"].value("id", Json()).dump()};
    Json effect = row["readback"];
    effect["source_target"] = target;
    // A later read-back replaces the earlier one in its original slot: for A, B, A the result is
    // the second A, then B.
    if (auto it = newest.find(key); it != newest.end()) {
      effects[it->second].second = std::move(effect);
    } else {
      newest[key] = effects.size();
      effects.emplace_back(key, std::move(effect));
    }
  }
  const std::set<std::string> present = present_ids(look);
  const Key here{current["hwnd"].dump(), current["pid"].dump(), current["process_started"].dump(), ""};
  Json verified = Json::array();
  for (const auto& [key, effect] : effects) {
    const bool same_target = std::get<0>(key) == std::get<0>(here) && std::get<1>(key) == std::get<1>(here) &&
                             std::get<2>(key) == std::get<2>(here);
    const Json id = effect.value("id", Json());
    // An element still present in the current window is left out, so its older read-back can't be
    // cited alongside what the look now shows. Read-backs from other windows, or of elements that
    // are gone, stay.
    if (same_target && id.is_string() && present.count(id.get<std::string>())) continue;
    verified.push_back(effect);
  }
  std::vector<Json> sources;
  // Walks from the newest row back and inserts at the front, so the two latest inspected sources
  // end up oldest first.
  for (auto it = history.rbegin(); it != history.rend() && sources.size() < 2; ++it) {
    const Json& row = *it;
    if (!row.is_object() || row.value("status", Json()) != "observed") continue;
    const Json tool = row.value("tool", Json());
    if ((tool == "browser.inspect" || tool == "native.inspect") && row.contains("source") && row["source"].is_object())
      sources.insert(sources.begin(), row["source"]);
  }
  Json observed = Json::array();
  native_sources.clear();
  for (const Json& s : sources) {
    observed.push_back(s);
    if (s.value("kind", Json()) == "native") native_sources.push_back(s);
  }
  Json document = plain(look.facts());
  if (!document.is_object()) document = Json::object();
  document["verified_effects"] = verified;
  document["observed_sources"] = observed;
  document["current_sources"] = Json::array();
  return document;
}

// Keeps the order of `sources`, so two calls can be compared as whole arrays. The refresher must
// be set.
Json GoalVerifier::reread(const std::vector<Json>& sources, const CancelTokenPtr& token) const {
  Json out = Json::array();
  for (const Json& source : sources) out.push_back(refresher_(source, token));
  return out;
}

bool GoalVerifier::check(const std::string& request, const Observation& look, const std::vector<Json>& history,
                         const CancelTokenPtr& token) {
  // Cleared first so that a false result or an exception never leaves the answer of an earlier
  // check behind.
  answer_.clear();
  if (token) token->check();
  // A handoff or a page challenge rules out completion before any reread or review is spent on it.
  if (look.facts().contains("handoff") || challenged(look)) return false;
  std::vector<Json> natives;
  Json document = evidence(look, history, natives);
  if (refresher_) document["current_sources"] = reread(natives, token);
  const Json body{{"request", request},
                  {"observation", document},
                  {"current_target", look.target().window().to_json()},
                  {"history", last_rows(history, REVIEW_HISTORY)}};
  const Frozen reply = review_(body, token);
  if (token) token->check();
  const Json& r = reply.json();
  // Exactly `satisfied` and `evidence` are accepted, plus an optional `answer`; an extra field
  // makes the reply invalid.
  const bool two = r.is_object() && r.size() == 2;
  const bool three = r.is_object() && r.size() == 3 && r.contains("answer");
  if (!(two || three) || !r.contains("satisfied") || !r.contains("evidence") || !r["satisfied"].is_boolean() ||
      !r["evidence"].is_array() || r["evidence"].size() > EVIDENCE_LIMIT)
    throw fail("invalid_completion_review");
  std::string answer;
  if (three) {
    if (!r["answer"].is_string() || code_points(r["answer"].get<std::string>()) > ANSWER_LIMIT)
      throw fail("invalid_completion_review");
    answer = r["answer"].get<std::string>();
  }
  // The shape is checked before this, so a malformed reply throws even when it says unsatisfied. A
  // claim of success without evidence is not accepted.
  if (!r["satisfied"].get<bool>() || r["evidence"].empty()) return false;
  for (const Json& item : r["evidence"]) {
    if (!item.is_object() || item.size() != 2 || !item.contains("path") || !item.contains("value"))
      throw fail("invalid_completion_evidence");
    const Json& found = resolve(document, item["path"]);
    const Json& cited = item["value"];
    const bool scalar = found.is_string() || found.is_boolean() || is_number(found);
    // Objects, arrays and null can't serve as evidence; the path must reach a single string,
    // boolean or number.
    if (!scalar) throw fail("invalid_completion_value");
    if (is_number(found) && is_number(cited)) {
      if (found.get<double>() != cited.get<double>()) return false;
      // Doubles can't tell large integers apart: 9007199254740993 and 9007199254740992 compare
      // equal above, so two integers are compared again exactly. An integer 3 still matches 3.0.
      if ((found.is_number_float() || cited.is_number_float()) == false && found.get<std::int64_t>() != cited.get<std::int64_t>())
        return false;
      continue;
    }
    // A different type is an invalid reply, such as "3" cited for the number 3, whereas a
    // different value of the same type only means not verified.
    if (found.type() != cited.type()) throw fail("invalid_completion_value");
    if (found != cited) return false;
  }
  if (refresher_) {
    // Reads the same sources again, because they may have changed while the review ran; any
    // difference from the first reading makes the cited evidence stale.
    const Json again = reread(natives, token);
    if (token) token->check();
    if (!same_json(again, document["current_sources"])) return false;
  }
  // Stored only after every check has passed; it stays empty when the reply had no `answer`.
  answer_ = answer;
  return true;
}

}  // namespace vesk::assistant
