#pragma once
// The tag the assistant puts in the extra information of every keyboard and mouse event it
// synthesises. The shortcut listener sees such events as injected, so the assistant's own typing
// can never start a dictation or a reading.

#include <cstdint>

namespace vesk::assistant {

inline constexpr std::uint32_t INPUT_TAG = 0x56534B41;  // "VSKA"

}  // namespace vesk::assistant
