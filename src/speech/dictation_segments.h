#pragma once
// The two structures that let a dictation change its output language while the owner speaks:
// - SegmentAudioQueue, the capture stream: one ordered, byte-bounded stream of microphone frames
//   and language boundaries between the microphone callback and the speech worker;
// - SegmentLedger: one per dictation, on the UI thread, holding each segment's frozen recognized
//   text (its source) and the text to insert (its output: the source, or its translation).
// A boundary sits in the same ordered stream as the audio, so a frame belongs to the segment that
// was open when it was put. Nothing here holds a window or the clipboard, and nothing logs the text
// or audio it carries.

#include "core/coded_error.h"

#include <QByteArray>
#include <QString>

#include <compare>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace vesk::speech {

// Audio bytes held in the capture stream at most: 30 s of 16 kHz mono 16-bit audio.
inline constexpr qsizetype MAX_PCM_BYTES = 960000;
// Segments per dictation at most, so at most 63 language changes.
inline constexpr int MAX_SEGMENTS = 64;
// The ordinary joiner between segment texts.
inline const QString JOIN = QStringLiteral(" ");

// The result of the per-segment pass.
struct Refined {
  QString spoken;         // after word-list aliases only: what word counts and learning use
  QString text;           // what is translated and inserted
  bool laid_out = false;  // Layout changed the text, so its line structure may shape the joins
};

// Items of the capture stream; `sequence` comes from one counter shared by both kinds.
struct PcmFrame {
  std::int64_t sequence = 0;
  QByteArray data;  // signed 16-bit little-endian mono PCM at 16 kHz
};
struct Boundary {
  std::int64_t sequence = 0;
  std::optional<QString> target;  // language code, or nothing for the language as spoken
};
using CaptureItem = std::variant<PcmFrame, Boundary>;

struct SegmentKey {
  std::int64_t generation = 0;
  int segment_id = 0;
  auto operator<=>(const SegmentKey&) const = default;
};

// Codes: "capture_overflow", "capture_closed" (also the row for unknown codes),
// "too_many_segments", "segment_rewritten", "stale_generation". Its text is the code only.
const MessageTable& capture_messages();
VESK_CODED_ERROR(CaptureError, capture_messages)

// Joins segment texts: blank parts are skipped, each part is trimmed, and the joiner is "\n" only
// where the left layout's last line or the right layout's first line is a list item, else JOIN.
// Without layouts every join is a space. A missing layout counts as none.
QString join_passage(const std::vector<std::optional<QString>>& parts,
                     const std::optional<std::vector<std::optional<QString>>>& layouts = std::nullopt);

// The capture stream. Every operation holds the one lock only for a list operation and never
// waits for anything else.
class SegmentAudioQueue {
 public:
  explicit SegmentAudioQueue(qsizetype max_pcm_bytes = MAX_PCM_BYTES, int max_markers = MAX_SEGMENTS);

  // The frame's sequence number. Closed: "capture_closed"; the waiting bytes plus this block over
  // the bound: "capture_overflow" (nothing added).
  std::int64_t put_pcm(QByteArray data);
  // The boundary's sequence number. Closed: "capture_closed"; accepted boundaries + 1 reaching
  // max_markers: "too_many_segments".
  std::int64_t put_boundary(std::optional<QString> target);
  // Closes the stream for good and drops every waiting item.
  void cancel();
  // The oldest waiting item, or nothing. Never blocks.
  std::optional<CaptureItem> get();

  qsizetype max_pcm_bytes() const { return max_pcm_bytes_; }
  int max_markers() const { return max_markers_; }
  qsizetype pending_bytes() const;
  std::size_t pending_items() const;
  int boundaries() const;
  bool closed() const;

 private:
  const qsizetype max_pcm_bytes_;
  const int max_markers_;
  mutable std::mutex mutex_;
  std::deque<CaptureItem> items_;
  std::int64_t next_sequence_ = 0;
  qsizetype pending_bytes_ = 0;
  int boundaries_ = 0;
  bool closed_ = false;
};

// One segment's record in the ledger.
struct Segment {
  SegmentKey key;
  std::optional<QString> target;  // output language; nothing = as spoken
  std::optional<QString> source;  // frozen recognized text; nothing until the final arrives
  std::optional<QString> spoken;  // the same speech before the Exact tidy and Layout
  bool laid_out = false;
  std::optional<QString> output;   // text to insert; nothing while outstanding
  std::optional<QString> failure;  // code of a failed translation

  // The source holds a character that is not white space.
  bool speech() const;
  // The source when it was laid out, else nothing.
  std::optional<QString> layout() const;
  // Source set, and no speech or an output.
  bool ready() const;
};

struct PendingTranslation {
  SegmentKey key;
  QString target;
  QString source;
};

// One dictation's segments. UI thread only, no lock.
class SegmentLedger {
 public:
  explicit SegmentLedger(std::int64_t generation);

  std::int64_t generation() const { return generation_; }
  const std::vector<Segment>& segments() const { return segments_; }
  bool capture_ended() const { return capture_ended_; }

  SegmentKey current() const;
  const std::optional<QString>& target() const;
  bool can_switch() const;

  // Aims every segment not yet aimed at `target` there; returns the keys whose outputs were dropped.
  std::vector<SegmentKey> retarget(const std::optional<QString>& target);
  // Opens a new segment aimed at `target` (the current key when it already is). "too_many_segments".
  SegmentKey switch_(const std::optional<QString>& target);
  // Freezes a segment's source. "stale_generation", "segment_rewritten".
  void finalize_source(const SegmentKey& key, const QString& text,
                       const std::optional<QString>& spoken = std::nullopt, bool laid_out = false);
  void complete_output(const SegmentKey& key, const QString& text);
  void fail_output(const SegmentKey& key, const QString& code);
  void mark_capture_ended() { capture_ended_ = true; }
  // Every failed segment is owed its translation again.
  void clear_failures() {
    for (Segment& segment : segments_) segment.failure.reset();
  }

  std::vector<PendingTranslation> pending_translations(bool include_failed = false) const;
  std::vector<SegmentKey> failures() const;

  QString assembled_source() const;
  QString assembled_spoken() const;
  // Nothing until capture ended and every segment is ready.
  std::optional<QString> assembled_output() const;

 private:
  Segment& find(const SegmentKey& key);

  std::int64_t generation_;
  std::vector<Segment> segments_;
  bool capture_ended_ = false;
};

}  // namespace vesk::speech
