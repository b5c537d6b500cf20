#pragma once
// Strict reading and the canonical form of JSON, for documents whose exact bytes are signed.
//
// `parse_unique` reads one JSON document and refuses it when any object repeats a member name
// (nlohmann's own parser keeps the last one silently), when the text is not valid UTF-8, or when an
// integer does not fit 64 bits (nlohmann would turn it into a real). Integers stay integers and
// reals stay reals, so a caller can tell 1048576 from 1048576.0, and both from true.
//
// `canonical` writes the one byte form both sides of a signature agree on: member names sorted by
// Unicode code point at every level, no white space (separators "," and ":"), the short escapes
// \" \\ \b \f \n \r \t, every other character outside printable ASCII (U+0020 to U+007E) as \u and
// four lower-case hexadecimal digits (DEL too; beyond U+FFFF a surrogate pair), integers in plain
// decimal and reals in their shortest round-trip digits (fixed notation with at least one
// fractional digit for exponents -5 < e < 16, else d.ddde+XX). The result is pure ASCII.

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::json {

// The document, or nothing when it is not JSON, repeats a member name in any object, is not valid
// UTF-8, holds an integer beyond 64 bits or nests arrays and objects deeper than RECORD_DEPTH_LIMIT.
std::optional<Json> parse_unique(std::string_view text);

// The canonical bytes, or nothing when the value holds a number that is not finite.
std::optional<std::string> canonical(const Json& value);

}  // namespace vesk::json
