#pragma once
// The reader's one set of sentence rules, the cutting of a reading into speech-sized pieces, and the
// small arithmetic of its audio (durations from byte counts, the constants the player and its
// streaming source share). Nothing here touches the disk, a widget or the network.

#include "core/json.h"
#include "core/wav_pcm.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::reader {

// The only playback rates the player accepts.
inline constexpr std::array<double, 6> PLAYBACK_RATES = {0.75, 1.0, 1.25, 1.5, 1.75, 2.0};
// Hz of all reader speech when the audio metadata names no rate.
inline constexpr int DEFAULT_SAMPLE_RATE = 24000;
// Milliseconds of buffered audio, times the rate, before the first chunk of a generation starts.
inline constexpr double STREAM_START_MS = 750.0;
// Milliseconds of fresh unplayed audio, times the rate, before a stalled chunk resumes.
inline constexpr double RESUME_MIN_MS = 600.0;
// Characters spoken per second of media time, for the estimate of a chunk still streaming in.
inline constexpr double CHARS_PER_SECOND = 14.0;
// Shortest interval between two position reports the player acts on.
inline constexpr double PROGRESS_MIN_INTERVAL_S = 1.0 / 30.0;

// A sentence ends at any of these; a full stop only before white space.
inline constexpr std::u32string_view SENTENCE_MARKS = U".!?\u3002\uFF01\uFF1F\u061F";
// A clause ends at any of these when white space follows.
inline constexpr std::u32string_view CLAUSE_MARKS = U",;:\u2013\u2014\u060C\uFF0C\uFF1B\uFF1A";

// One contiguous piece of a reading, spoken by one speech request (empty: a placeholder).
struct ReadingChunk {
  QString text;
  bool operator==(const ReadingChunk&) const = default;
};

// The player's record of one chunk's audio as known so far. `pcm` is all the chunk's audio received
// (signed 16-bit little-endian mono); each update replaces it with a longer one.
struct PlayerChunk {
  int index = -1;
  QByteArray pcm;
  json::Json metadata = json::Json::object();
  bool complete = false;
  int chars = 0;  // the length of the chunk's text, for the duration estimate
};

// Cuts `text` into pieces of at most the caps (code points): the first piece at most
// min(first_max_chars, max_chars), the second max_chars, every later one max(max_chars,
// later_max_chars); white space after a sentence may run past a cap. The pieces join back to `text`
// exactly. A cap below 1 throws std::invalid_argument("max_chars must be positive").
std::vector<ReadingChunk> split_reading(const QString& text, int max_chars = 350, int first_max_chars = 160,
                                        int later_max_chars = 550);

// The offset (code points of the raw `prefix`) where the sentence holding the end of `prefix` begins.
qsizetype sentence_start(const QString& prefix);

// The length (code points) of the first sentence of `text`: through its sentence mark, or up to its
// first line break, and at most `limit`.
qsizetype sentence_end(const QString& text, qsizetype limit = 600);

// Milliseconds of mono 16-bit PCM at the metadata's "sample_rate" (24000 when absent or not a
// positive integer).
double pcm_duration_ms(const QByteArray& pcm, const json::Json& metadata = nullptr);
// Milliseconds of media time a chunk of `chars` characters is expected to last.
double estimated_chunk_ms(int chars);
// The sample rate the metadata names, or the default.
int sample_rate_of(const json::Json& metadata);

// Helpers of the splitter, over code points: the hard and soft boundaries of the window
// [start, end) of `text` (offset, or -1 for none), and CR LF merged to LF with, for each merged
// offset and one past the end, the offset in the unmerged text.
qsizetype hard_boundary(std::u32string_view text, qsizetype start, qsizetype end);
qsizetype soft_boundary(std::u32string_view text, qsizetype start, qsizetype end);
std::pair<std::u32string, std::vector<qsizetype>> normalize_crlf(std::u32string_view text);

}  // namespace vesk::reader
