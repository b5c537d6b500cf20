#pragma once
// The assistant's ordinary failure: its whole message is one lower-case code with underscores
// ("invalid_identifier"); receivers decide by comparing the code. It lives here, below speech and the
// assistant, because the audio lease in speech raises it too; it keeps the assistant's namespace,
// where its receivers name it.

#include "core/coded_error.h"

#include <QString>

namespace vesk::assistant {

class AssistantError : public CodedError {
 public:
  explicit AssistantError(const QString& code) : CodedError(code, code) {}
};

}  // namespace vesk::assistant
