/*
 * Turns JSON values into size-limited bytes and back, either alone or as length-prefixed frames on
 * a ByteStream. Both directions go through the freeze functions, so a value is checked before it
 * is written and again after it is read. read_message folds every refusal of a body into one code,
 * whereas decode lets the freeze codes through. No state is kept between calls, so after a throw
 * from read_message the stream may stand in the middle of a frame.
 */
#include "assistant/browser_framing.h"

#include <array>
#include <cstdint>
#include <string>

namespace vesk::assistant {
namespace {

[[noreturn]] void fail(const char* code) { throw AssistantError(QString::fromLatin1(code)); }

// Compact JSON of a frozen value: "," and ":" without spaces, every non-ASCII character as a \u
// escape (surrogate pairs beyond the basic plane), reals in their shortest round-trip digits.
QByteArray compact_ascii(const Frozen& value) {
  std::string text;
  try {
    text = value->dump(-1, ' ', true, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    fail("invalid_json");  // text that is not UTF-8
  }
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Reads exactly `size` bytes; false when the stream ends first.
bool read_exactly(ByteStream& stream, char* into, qsizetype size) {
  while (size > 0) {
    const qsizetype n = stream.read(into, size);
    if (n <= 0) return false;
    into += n;
    size -= n;
  }
  return true;
}

}  // namespace

QByteArray encode(const Json& value) {
  const QByteArray bytes = compact_ascii(freeze(value));
  if (bytes.size() > MAX_MESSAGE) fail("bridge_message_limit");
  return bytes;
}

Frozen decode(const QByteArray& bytes) {
  if (bytes.size() > MAX_MESSAGE) fail("bridge_message_limit");
  Frozen value = freeze_text(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!value.is_object()) fail("bridge_message_shape");
  return value;
}

std::optional<Frozen> read_message(ByteStream& stream) {
  std::array<char, 4> header{};
  const qsizetype first = stream.read(header.data(), 4);
  if (first <= 0) return std::nullopt;  // the stream ended between frames
  // A pipe may deliver the header in pieces; once one byte has come, an end of the stream is an
  // error and no longer a clean finish.
  if (first < 4 && !read_exactly(stream, header.data() + first, 4 - first)) fail("native_message_truncated");
  // Low byte first: 2C 01 00 00 gives 44 + 1 * 256 = 300. The unsigned char step keeps bytes from
  // 0x80 up from being sign-extended.
  const std::uint32_t length = static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 8 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 16 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(header[3])) << 24;
  // Checked before the body is allocated, so a damaged header cannot ask for gigabytes.
  if (length < 1 || length > static_cast<std::uint32_t>(MAX_MESSAGE)) fail("native_message_size");
  QByteArray body(static_cast<qsizetype>(length), Qt::Uninitialized);
  if (!read_exactly(stream, body.data(), body.size())) fail("native_message_truncated");
  try {
    Frozen value = freeze_text(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    if (!value.is_object()) fail("native_message_json");
    return value;
  } catch (const AssistantError&) {
    fail("native_message_json");
  }
}

void write_message(ByteStream& stream, const Json& value) {
  const QByteArray bytes = compact_ascii(freeze(value));
  if (bytes.isEmpty() || bytes.size() > MAX_MESSAGE) fail("native_message_size");
  const auto length = static_cast<std::uint32_t>(bytes.size());
  QByteArray frame;
  frame.reserve(bytes.size() + 4);
  // Emits the low byte first, matching the order read_message assembles.
  for (int shift = 0; shift < 32; shift += 8) frame.append(static_cast<char>((length >> shift) & 0xFF));
  frame.append(bytes);
  if (!stream.write(frame.constData(), frame.size())) fail("native_message_truncated");
  stream.flush();
}

}  // namespace vesk::assistant
