#pragma once
// The tag the assistant puts in the extra information of every keyboard and mouse event it
// synthesises. The shortcut listener sees such events as injected, so the assistant's own typing
// can never start a dictation or a reading. It lives with the platform's shortcut listener, which
// tells it apart from a typed key, and keeps the assistant's namespace, where the assistant names it.

#include <cstdint>

namespace vesk::assistant {

inline constexpr std::uint32_t INPUT_TAG = 0x56534B41;  // "VSKA"

}  // namespace vesk::assistant
