#pragma once
// The assistant's ordinary failure: its whole message is one lower-case code with underscores
// ("invalid_identifier"); receivers decide by comparing the code. The audio lease raises it too.

#include "core/coded_error.h"

#include <QString>
#include <QStringList>

namespace vesk::assistant {

class AssistantError : public CodedError {
 public:
  explicit AssistantError(const QString& code) : CodedError(code, code) {}
};

// The codes raised by the contracts (freeze, identifiers, argument fields and schemas, and the
// checks of targets, observations, actions and results); other modules add their own.
inline const QStringList CONTRACT_CODES = {
    QStringLiteral("data_depth"),           QStringLiteral("invalid_key"),
    QStringLiteral("number_size"),          QStringLiteral("invalid_json"),
    QStringLiteral("data_size"),            QStringLiteral("invalid_identifier"),
    QStringLiteral("invalid_integer"),      QStringLiteral("argument_type"),
    QStringLiteral("argument_size"),        QStringLiteral("argument_range"),
    QStringLiteral("argument_choice"),      QStringLiteral("argument_fields"),
    QStringLiteral("invalid_process_identity"), QStringLiteral("invalid_target"),
    QStringLiteral("invalid_timestamp"),    QStringLiteral("invalid_bounds"),
    QStringLiteral("invalid_facts"),        QStringLiteral("invalid_action_data"),
    QStringLiteral("invalid_status"),
};

}  // namespace vesk::assistant
