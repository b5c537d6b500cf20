#pragma once
// The frame shared by the hosted "format", "polish" and "translate" requests: a fresh request id,
// and the token counts a reply reports in its "usage" object.

#include "core/json.h"

#include <QString>

#include <optional>

namespace vesk::text::hosted {

// A fresh UUID version 4 in its text form, without braces.
QString new_request_id();

// A count as a reply gives it: a JSON number (never a boolean) that is finite and at least 0, cut
// to a whole number; nothing for anything else, and for a number past what 64 bits hold.
std::optional<qint64> count_of(const json::Json& value);

// "input_tokens" and "output_tokens" of the body's "usage" object; each nothing when absent or not
// a count, both nothing when the body or its "usage" is not an object.
struct UsageCounts {
  std::optional<qint64> input;
  std::optional<qint64> output;
};
UsageCounts usage_of(const json::Json& body);

}  // namespace vesk::text::hosted
