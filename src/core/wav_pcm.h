#pragma once
// Raw signed 16-bit little-endian mono PCM wrapped in a canonical 44-byte RIFF/WAVE header, in memory.
// The reader's speech and the sound cues both write it; it keeps the reader's namespace, where its
// callers name it.

#include "core/json.h"

#include <QByteArray>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vesk::reader {

// `metadata` is an object (or null) whose "sample_rate" (default 24000) must be a positive integer
// and whose "channels" (default 1) must be 1; anything else throws std::invalid_argument. Any PCM
// length is accepted and copied unchanged after the header.
inline QByteArray wav_pcm(const QByteArray& pcm, const json::Json& metadata = nullptr) {
  static const char* const invalid = "Reader audio must be mono PCM with a valid sample rate.";
  if (!metadata.is_null() && !metadata.is_object()) throw std::invalid_argument(invalid);
  std::int64_t rate = 24000;  // the rate of reader speech when the metadata names none
  std::int64_t channels = 1;
  if (metadata.is_object()) {
    if (auto it = metadata.find("sample_rate"); it != metadata.end()) {
      if (!it->is_number_integer()) throw std::invalid_argument(invalid);
      if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) {
        throw std::invalid_argument(invalid);
      }
      rate = it->get<std::int64_t>();
    }
    if (auto it = metadata.find("channels"); it != metadata.end()) {
      if (!it->is_number_integer()) throw std::invalid_argument(invalid);
      channels = it->get<std::int64_t>();
    }
  }
  // The byte rate (rate x 2) must fit the header's 32-bit field.
  if (rate <= 0 || rate > INT32_MAX || channels != 1) throw std::invalid_argument(invalid);
  const auto size = static_cast<std::uint64_t>(pcm.size());
  if (size > std::numeric_limits<std::uint32_t>::max() - 36u) throw std::invalid_argument(invalid);

  QByteArray out;
  out.reserve(static_cast<qsizetype>(44 + size));
  const auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xFFu));
  };
  const auto u16 = [&out](std::uint16_t v) {
    out.append(static_cast<char>(v & 0xFFu));
    out.append(static_cast<char>((v >> 8) & 0xFFu));
  };
  const auto block_align = static_cast<std::uint16_t>(channels * 2);
  out.append("RIFF", 4);
  u32(static_cast<std::uint32_t>(36 + size));
  out.append("WAVE", 4);
  out.append("fmt ", 4);
  u32(16);
  u16(1);  // integer PCM
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * channels * 2));
  u16(block_align);
  u16(16);
  out.append("data", 4);
  u32(static_cast<std::uint32_t>(size));
  out.append(pcm);
  return out;
}

}  // namespace vesk::reader
