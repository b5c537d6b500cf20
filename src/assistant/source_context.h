#pragma once
// Bounded, historical descriptions of what a window showed, for later cycles on other surfaces:
// they can read them but never act on them, since they hold no control ids or operations.

#include "assistant/contracts.h"

#include <optional>

namespace vesk::assistant {

inline constexpr std::size_t NATIVE_SOURCE_LIMIT = 12000;
inline constexpr std::size_t ROUTE_SOURCE_LIMIT = 6000;
inline constexpr std::size_t SOURCE_ROWS = 96;

Json native_source(const Observation& look, std::size_t limit = NATIVE_SOURCE_LIMIT);
std::optional<Json> route_source(const Observation& look);

// Text cut to at most `limit` code points.
std::string cut_text(const std::string& text, std::size_t limit);

}  // namespace vesk::assistant
