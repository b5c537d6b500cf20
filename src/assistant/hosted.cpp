#include "assistant/hosted.h"

namespace vesk::assistant {

Frozen post_assistant(const service::backend::Backend& client, const std::string& operation, const Json& body,
                      const CancelTokenPtr& token) {
  Json whole = Json::object();
  whole["operation"] = operation;
  for (auto it = body.begin(); it != body.end(); ++it) whole[it.key()] = it.value();
  const Frozen frozen = freeze(whole);
  if (token) token->check();
  // The reply is frozen from its text, so an integer written beyond the 64-bit range fails its bound
  // instead of arriving as the real a parser would have made of it.
  const std::string reply = client.post_text(QStringLiteral("assistant"), frozen.json());
  if (token) token->check();
  return freeze_text(reply);
}

Json plain(const Frozen& value) { return value.json(); }

Json last_rows(const std::vector<Json>& history, std::size_t count) {
  Json rows = Json::array();
  const std::size_t from = history.size() > count ? history.size() - count : 0;
  for (std::size_t i = from; i < history.size(); ++i) rows.push_back(history[i]);
  return rows;
}

}  // namespace vesk::assistant
