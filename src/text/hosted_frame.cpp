/*
 * Turns the loosely typed token counts of a parsed reply into optionals. usage_of finds the object
 * and hands each field that is present to count_of; an empty result means the count is unknown,
 * which is different from a reported zero.
 */
#include "text/hosted_frame.h"

#include <QUuid>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vesk::text::hosted {

QString new_request_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

std::optional<qint64> count_of(const json::Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Compared as unsigned, so 2^63 is refused here instead of turning negative in the cast.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
    return static_cast<qint64>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return n;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || d < 0.0) return std::nullopt;
    // The fraction is dropped, not rounded: 12.9 gives 12, while -0.5 was already refused above.
    const double whole = std::trunc(d);
    // 2^63 is the first whole number that no longer fits.
    if (whole >= 9223372036854775808.0) return std::nullopt;
    return static_cast<qint64>(whole);
  }
  return std::nullopt;
}

UsageCounts usage_of(const json::Json& body) {
  if (!body.is_object()) return {};
  const auto it = body.find("usage");
  if (it == body.end() || !it->is_object()) return {};
  UsageCounts out;
  if (const auto in = it->find("input_tokens"); in != it->end()) out.input = count_of(*in);
  if (const auto o = it->find("output_tokens"); o != it->end()) out.output = count_of(*o);
  return out;
}

}  // namespace vesk::text::hosted
