#pragma once
// The JSON the browser link speaks and the native-messaging frames its host exchanges with the
// browser. Every message is one JSON object written compactly (no spaces, every non-ASCII character
// as a \u escape, surrogate pairs beyond the basic plane), checked as bounded JSON before it is
// written and after it is read, and at most MAX_MESSAGE bytes long as written.

#include "assistant/contracts.h"

#include <QByteArray>

#include <cstddef>
#include <optional>

namespace vesk::assistant {

// The bound of one pipe message in either direction, of the serialised locator record and of one
// native-messaging frame.
inline constexpr qsizetype MAX_MESSAGE = 131072;

// The bytes of `value`'s JSON; "bridge_message_limit" when they exceed MAX_MESSAGE, the freeze codes
// when the value is not bounded JSON ("number_size" for NaN and infinities).
QByteArray encode(const Json& value);
// The object in `bytes`; "bridge_message_limit" over MAX_MESSAGE, "invalid_json" when it does not
// parse, "bridge_message_shape" when it is not an object, the freeze codes when it is not bounded.
Frozen decode(const QByteArray& bytes);

// A byte stream the frames travel on: the host's standard input and output, or a child's pipes.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `size` bytes into `into`, waiting for some; 0 at the end of the stream.
  virtual qsizetype read(char* into, qsizetype size) = 0;
  // Writes all bytes; false when the stream is broken.
  virtual bool write(const char* from, qsizetype size) = 0;
  virtual void flush() {}
};

// The next frame's object, or nothing at a clean end of the stream (before its first header byte).
// "native_message_truncated" for a frame cut short, "native_message_size" for a length of 0 or over
// MAX_MESSAGE, "native_message_json" for bytes that are not one bounded JSON object.
std::optional<Frozen> read_message(ByteStream& stream);
// Writes one frame (length and bytes in one write) and flushes: "native_message_size" when the
// encoded value is over MAX_MESSAGE, the freeze codes when it is not bounded JSON, and
// "native_message_truncated" when the stream is broken.
void write_message(ByteStream& stream, const Json& value);

}  // namespace vesk::assistant
