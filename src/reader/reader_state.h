#pragma once
// The reader's lifecycle records, kept apart from the dictation's state: the phase of a reading,
// where its text came from, the text itself, what the owner picked, and the session whose
// generation lets the reader drop every answer of work that was cancelled or superseded.

#include "reader/reader_capture.h"

#include <QPoint>
#include <QString>

#include <optional>
#include <stdexcept>

namespace vesk::reader {

using capture::CaptureFrame;

enum class ReaderPhase { idle, selecting, extracting, buffering, reading, paused, success, error };
// The lower-case text value of a phase, and the phase of a text value (nothing for any other text).
QString phase_text(ReaderPhase phase);
std::optional<ReaderPhase> phase_from_text(const QString& text);
// "idle", "success" and "error" are inactive; the other five are active.
bool is_active(ReaderPhase phase);

enum class ReaderSource { selection, accessible, visual, point };
QString source_text(ReaderSource source);
std::optional<ReaderSource> source_from_text(const QString& text);

// The text to read; never blank.
class ReaderContent {
 public:
  // Throws std::invalid_argument("Reader content must not be blank") for text of only white space.
  ReaderContent(QString text, ReaderSource source, bool complete, QString language = QStringLiteral("und"));
  const QString& text() const { return text_; }
  ReaderSource source() const { return source_; }
  bool complete() const { return complete_; }
  const QString& language() const { return language_; }
  bool operator==(const ReaderContent&) const = default;

 private:
  QString text_;
  ReaderSource source_;
  bool complete_;
  QString language_;
};

enum class PickKind { point, range, region, highlight };
QString pick_text(PickKind kind);
std::optional<PickKind> pick_from_text(const QString& text);

// What the owner picked: points in overlay-local logical pixels (relative to the top-left corner of
// the captured monitor); `end` only for a range, `frame` only for a region.
struct ReaderPick {
  PickKind kind = PickKind::point;
  std::optional<QPoint> start;
  std::optional<QPoint> end;
  std::optional<CaptureFrame> frame;
};

// The state machine of one reader. Runs on the UI thread; others only read `phase` and `generation`.
class ReaderSession {
 public:
  ReaderPhase phase() const { return phase_; }
  int generation() const { return generation_; }

  // From "idle", "success" or "error": the next generation and "selecting".
  int begin_selecting();
  // A move the transition table allows; the generation is untouched.
  void transition(ReaderPhase phase);
  // Whether work of `generation` belongs to the live reading.
  bool accepts(int generation) const;
  // The next generation and "idle", from any phase.
  void cancel();
  // A language switch: the next generation and "buffering"; refused in "idle".
  int begin_language();
  // The controller's error step: "error" directly, from any phase; the generation is untouched.
  void fail() { phase_ = ReaderPhase::error; }
  // Retry and replay: the next generation and "buffering"; only from "error" or "success".
  int begin_buffering();

  // Whether the table allows moving from `from` to `to`.
  static bool allowed(ReaderPhase from, ReaderPhase to);

 private:
  ReaderPhase phase_ = ReaderPhase::idle;
  int generation_ = 0;
};

}  // namespace vesk::reader
