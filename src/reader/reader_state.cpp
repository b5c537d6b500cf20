/*
 * Names the reader's phases, sources and pick kinds as text and back, checks content, and keeps
 * the phase of a session. ReaderSession pairs the phase with a generation number: the begin
 * methods and cancel raise it, while transition moves within the same generation. Work started
 * under one number is then checked with accepts, which refuses it once a newer number is out or
 * the phase is no longer active.
 */
#include "reader/reader_state.h"

#include "core/unicode.h"

#include <array>
#include <utility>

namespace vesk::reader {

namespace {

// Both directions read this table, so a new phase needs a row here and a larger array size;
// without a row its text comes out empty.
constexpr std::array<std::pair<ReaderPhase, const char*>, 8> PHASES = {{
    {ReaderPhase::idle, "idle"},
    {ReaderPhase::selecting, "selecting"},
    {ReaderPhase::extracting, "extracting"},
    {ReaderPhase::buffering, "buffering"},
    {ReaderPhase::reading, "reading"},
    {ReaderPhase::paused, "paused"},
    {ReaderPhase::success, "success"},
    {ReaderPhase::error, "error"},
}};
constexpr std::array<std::pair<ReaderSource, const char*>, 4> SOURCES = {{
    {ReaderSource::selection, "selection"},
    {ReaderSource::accessible, "accessible"},
    {ReaderSource::visual, "visual"},
    {ReaderSource::point, "point"},
}};
constexpr std::array<std::pair<PickKind, const char*>, 4> PICKS = {{
    {PickKind::point, "point"},
    {PickKind::range, "range"},
    {PickKind::region, "region"},
    {PickKind::highlight, "highlight"},
}};

template <class E, std::size_t N>
QString text_of(const std::array<std::pair<E, const char*>, N>& table, E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return QString::fromLatin1(name);
  }
  return {};
}

// The match is exact, including case: "paused" is found, while "Paused" gives nullopt.
template <class E, std::size_t N>
std::optional<E> value_of(const std::array<std::pair<E, const char*>, N>& table, const QString& text) {
  for (const auto& [v, name] : table) {
    if (text == QLatin1String(name)) return v;
  }
  return std::nullopt;
}

}  // namespace

QString phase_text(ReaderPhase phase) { return text_of(PHASES, phase); }
std::optional<ReaderPhase> phase_from_text(const QString& text) { return value_of(PHASES, text); }
bool is_active(ReaderPhase phase) {
  return phase != ReaderPhase::idle && phase != ReaderPhase::success && phase != ReaderPhase::error;
}
QString source_text(ReaderSource source) { return text_of(SOURCES, source); }
std::optional<ReaderSource> source_from_text(const QString& text) { return value_of(SOURCES, text); }
QString pick_text(PickKind kind) { return text_of(PICKS, kind); }
std::optional<PickKind> pick_from_text(const QString& text) { return value_of(PICKS, text); }

ReaderContent::ReaderContent(QString text, ReaderSource source, bool complete, QString language)
    : text_(std::move(text)), source_(source), complete_(complete), language_(std::move(language)) {
  // Tests the member, because the parameter has already been moved from. Throwing here means no
  // object with blank text can come into being.
  if (unicode::is_blank(text_)) throw std::invalid_argument("Reader content must not be blank");
}

// Staying in the same phase is not a permitted step, so reading to reading is refused. Active
// phases have no way to idle here; that goes through cancel.
bool ReaderSession::allowed(ReaderPhase from, ReaderPhase to) {
  using P = ReaderPhase;
  switch (from) {
    case P::idle: return to == P::selecting;
    case P::selecting: return to == P::extracting || to == P::error;
    case P::extracting: return to == P::selecting || to == P::buffering || to == P::error;
    case P::buffering: return to == P::reading || to == P::paused || to == P::error;
    case P::reading: return to == P::paused || to == P::success || to == P::error;
    case P::paused: return to == P::reading || to == P::success || to == P::error;
    case P::success:
    case P::error: return to == P::idle || to == P::selecting;
  }
  // Reached only by a value outside the enumerators.
  return false;
}

int ReaderSession::begin_selecting() {
  if (is_active(phase_)) {
    throw std::invalid_argument(("Cannot select while reader is " + phase_text(phase_)).toStdString());
  }
  // Raised before new work starts, so results still on their way under generation 4 are refused
  // once 5 is current.
  ++generation_;
  phase_ = ReaderPhase::selecting;
  return generation_;
}

void ReaderSession::transition(ReaderPhase phase) {
  if (!allowed(phase_, phase)) {
    throw std::invalid_argument(
        ("Cannot transition from " + phase_text(phase_) + " to " + phase_text(phase)).toStdString());
  }
  phase_ = phase;
}

bool ReaderSession::accepts(int generation) const { return is_active(phase_) && generation == generation_; }

// Works from every phase. The number is raised as well because transition can later make the
// session active without changing it, and older results must still be refused then.
void ReaderSession::cancel() {
  ++generation_;
  phase_ = ReaderPhase::idle;
}

// Sets buffering directly, which the transition table would refuse from reading or success, so
// speech can be made anew without selecting again.
int ReaderSession::begin_language() {
  if (phase_ == ReaderPhase::idle) throw std::invalid_argument("Cannot change language while reader is idle");
  ++generation_;
  phase_ = ReaderPhase::buffering;
  return generation_;
}

int ReaderSession::begin_buffering() {
  // Only a session that has ended can restart its speech; a running one would throw here.
  if (phase_ != ReaderPhase::error && phase_ != ReaderPhase::success) {
    throw std::invalid_argument(("Cannot restart speech while reader is " + phase_text(phase_)).toStdString());
  }
  ++generation_;
  phase_ = ReaderPhase::buffering;
  return generation_;
}

}  // namespace vesk::reader
