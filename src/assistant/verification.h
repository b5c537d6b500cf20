#pragma once
// The completion check behind "finish": the hosted review is asked whether the request is done, and
// a "yes" counts only when every value it cites is found, with the same value and kind, at the cited
// place of the evidence it was sent, and the earlier windows read the same after the review as
// before it.

#include "assistant/hosted.h"

#include <functional>
#include <string>
#include <vector>

namespace vesk::assistant {

inline constexpr std::size_t EVIDENCE_LIMIT = 24;
inline constexpr std::size_t ANSWER_LIMIT = 2000;
inline constexpr std::size_t PATH_LIMIT = 10;
inline constexpr std::size_t REVIEW_HISTORY = 16;

class HostedReview {
 public:
  explicit HostedReview(BackendClient client) : client_(std::move(client)) {}
  Frozen operator()(const Json& body, const CancelTokenPtr& token) const {
    return post_assistant(*client_, "review", body, token);
  }

 private:
  BackendClient client_;
};

// The value at a typed path of the document: "invalid_evidence_path", "missing_completion_evidence".
const Json& resolve(const Json& document, const Json& path);

class GoalVerifier {
 public:
  using Review = std::function<Frozen(const Json& body, const CancelTokenPtr& token)>;
  // Reads a native source's window again; absent means no source is read again.
  using Refresher = std::function<Json(const Json& source, const CancelTokenPtr& token)>;

  explicit GoalVerifier(Review review, Refresher refresher = {});
  bool check(const std::string& request, const Observation& look, const std::vector<Json>& history,
             const CancelTokenPtr& token);
  const std::string& answer() const { return answer_; }

  // The evidence document for a look and history (without "current_sources").
  static Json evidence(const Observation& look, const std::vector<Json>& history, std::vector<Json>& native_sources);

 private:
  Json reread(const std::vector<Json>& sources, const CancelTokenPtr& token) const;
  Review review_;
  Refresher refresher_;
  std::string answer_;
};

}  // namespace vesk::assistant
