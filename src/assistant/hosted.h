#pragma once
// The assistant's one hosted function, "assistant", reached through the backend client's `post`:
// every operation is one frozen JSON body naming its "operation", sent once (never retried) between
// two checks of the task's token, and its reply is frozen before anything reads it.

#include "assistant/contracts.h"
#include "assistant/session.h"
#include "service/backend.h"

#include <memory>
#include <string>
#include <vector>

namespace vesk::assistant {

using BackendClient = std::shared_ptr<const service::backend::Backend>;
using service::backend::BackendError;

// The assistant's own client waits up to 45 s for a hosted answer.
inline constexpr double HOSTED_TIMEOUT = 45.0;

// Posts `body` with "operation" first. The body is frozen before anything is sent, so a body beyond
// the bounds fails with its freeze code and sends nothing; the token is checked just before sending
// and as soon as the reply arrives. The reply comes back frozen from its own text.
Frozen post_assistant(const service::backend::Backend& client, const std::string& operation, const Json& body,
                      const CancelTokenPtr& token);

// Ordinary JSON of a frozen value.
Json plain(const Frozen& value);

// The last `count` rows of a history (all of them when fewer), as one array.
Json last_rows(const std::vector<Json>& history, std::size_t count);

}  // namespace vesk::assistant
