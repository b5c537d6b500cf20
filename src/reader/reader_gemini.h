#pragma once
// The hosted speech client of the reader.

namespace vesk::reader {

// The speech model every request names; also part of the voice-sample cache key.
inline constexpr const char* TTS_MODEL = "gemini-3.8-flash-lite-tts";

}  // namespace vesk::reader
