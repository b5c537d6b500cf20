/*
 * Plays speech that arrives piece by piece, holding a window of previous, current and next chunk
 * and one loaded source at a time. absorb stores incoming PCM and feeds, rebuilds or resumes the
 * source, while media_finished goes on within the chunk, steps to the next one or waits. Both
 * paths meet in load_source, where loaded_start_byte_ and loaded_bytes_ record how far the source
 * reaches into the chunk. Signal handlers may call back into the player, so index_ is compared
 * again after an emit before playback goes on.
 */
#include "reader/reader_player.h"

#include "core/log.h"

#include <QBuffer>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vesk::reader {
namespace {

QIODevice* default_buffer(const QByteArray& pcm, const json::Json& metadata) {
  QByteArray wav = wav_pcm(pcm, metadata);  // may refuse the metadata: before anything is made
  auto* buffer = new QBuffer();
  buffer->setData(std::move(wav));
  buffer->open(QIODevice::ReadOnly);
  return buffer;
}

// Root mean square of the 50 ms of samples from `media_ms` on, as a 0..1 level.
double level_at(const PlayerChunk& chunk, double media_ms) {
  const int rate = sample_rate_of(chunk.metadata);
  // At 24000 Hz a position of 1500 ms gives sample 36000, and the window below is 1200 samples
  // long.
  const auto first = static_cast<qsizetype>(std::floor(media_ms / 1000.0 * rate));
  const qsizetype count = rate * 50 / 1000;
  const qsizetype total = chunk.pcm.size() / 2;
  // Past the end there is nothing to measure; returning here also keeps last - first above zero
  // for the division below.
  if (first < 0 || first >= total) return 0.0;
  const qsizetype last = std::min(total, first + count);
  double sum = 0.0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.pcm.constData());
  for (qsizetype i = first; i < last; ++i) {
    // Samples are signed 16-bit with the low byte first, put together by hand so the host's byte
    // order and alignment don't matter.
    const auto s = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    sum += static_cast<double>(s) * s;
  }
  const double rms = std::sqrt(sum / static_cast<double>(last - first));
  // Subtracting 0.004 mutes faint noise and the factor 4 lifts speech: an RMS of 0.1 of full scale
  // gives 0.384, and about 0.254 already gives 1.
  return std::clamp((rms / 32768.0 - 0.004) * 4.0, 0.0, 1.0);
}

}  // namespace

ReaderPlayer::ReaderPlayer(MediaBackend* backend, BufferFactory buffer_factory, QObject* parent,
                           std::shared_ptr<Clock> clock)
    : QObject(parent),
      buffer_factory_(buffer_factory ? std::move(buffer_factory) : BufferFactory(default_buffer)),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {
  if (backend) {
    backend_ = backend;
  } else {
    own_backend_ = new QtMediaBackend([this] { media_finished(); }, this, [this](double ms) { report_position(ms); });
    connect(own_backend_, &QtMediaBackend::error, this, &ReaderPlayer::error);
    backend_ = own_backend_;
  }
}

ReaderPlayer::~ReaderPlayer() {
  // The audio thread may be waiting on a stream: cancel first, then stop and let go of the sources.
  cancel_streams();
  backend_->stop();
  if (backend_->can_clear_source() && !buffers_.empty()) backend_->clear_source();
  // deleteLater would need an event loop, so the sources are deleted directly, after the backend
  // has stopped.
  for (const auto& b : buffers_) delete b.data();  // no event loop may run after the player is gone
  buffers_.clear();
}

std::vector<QIODevice*> ReaderPlayer::buffers() const {
  std::vector<QIODevice*> out;
  for (const auto& b : buffers_) {
    if (b) out.push_back(b.data());
  }
  return out;
}

qsizetype ReaderPlayer::held_pcm_bytes() const {
  qsizetype total = 0;
  for (const auto* c : {&previous_, &current_, &next_}) {
    if (*c) total += (*c)->pcm.size();
  }
  return total;
}

// The pointer leads into current_ or previous_, so it goes stale once reset or step_next changes
// the window.
PlayerChunk* ReaderPlayer::playing() {
  if (playing_ == Slot::Current && current_) return &*current_;
  if (playing_ == Slot::Previous && previous_) return &*previous_;
  return nullptr;
}

void ReaderPlayer::set_waiting_for_next(bool waiting) {
  if (waiting_for_next_ == waiting) return;
  waiting_for_next_ = waiting;
  emit waiting_changed(waiting);
}

// The flag is cleared only in reset, so a run reports its end once even if its last chunk is
// replayed.
void ReaderPlayer::emit_finished() {
  if (finished_emitted_) return;
  finished_emitted_ = true;
  emit finished();
}

void ReaderPlayer::cancel_streams() {
  for (const auto& b : buffers_) {
    if (auto* wave = qobject_cast<StreamingWave*>(b.data())) wave->cancel();
  }
}

void ReaderPlayer::retire_sources() {
  cancel_streams();
  if (backend_->can_clear_source() && !buffers_.empty()) backend_->clear_source();
  for (const auto& b : buffers_) {
    if (!b) continue;
    b->close();
    // A backend that can't clear its source may still point here until load_source hands it the
    // new one; deferred deletion keeps the old object alive until then.
    b->deleteLater();
  }
  buffers_.clear();
}

// Returns to the state before the first chunk. generation_, start_index_ and rate_ survive, so a
// chosen speed carries over to the next reading.
void ReaderPlayer::reset(bool keep_next) {
  cancel_streams();
  emit audio_level(0.0);
  backend_->stop();
  retire_sources();
  index_ = -1;
  paused_ = false;
  previous_.reset();
  current_.reset();
  if (!keep_next) next_.reset();
  playing_ = Slot::None;
  session_complete_ = false;
  set_waiting_for_next(false);
  current_started_ = false;
  waiting_for_more_ = false;
  finished_emitted_ = false;
  loaded_start_byte_ = 0;
  loaded_bytes_ = 0;
  expected_ms_.reset();
  expected_index_.reset();
  last_emitted_fraction_ = 0.0;
}

void ReaderPlayer::stop() { reset(false); }

void ReaderPlayer::begin_generation(int generation, int start_index) {
  stop();
  generation_ = generation;
  start_index_ = start_index;
}

// Puts the playing chunk's PCM from start_byte on into a new source and does not start the backend
// itself. Needs playing_ set beforehand, and does nothing without a playing chunk.
void ReaderPlayer::load_source(qsizetype start_byte, bool started) {
  PlayerChunk* chunk = playing();
  if (!chunk) return;
  const QByteArray slice = start_byte > 0 ? chunk->pcm.mid(start_byte) : chunk->pcm;
  // Built before the old source goes, so metadata the header refuses leaves the old one playing.
  QIODevice* source = backend_->streaming() && !chunk->complete
                          ? new StreamingWave(slice, chunk->metadata, false)
                          : buffer_factory_(slice, chunk->metadata);
  retire_sources();
  buffers_.emplace_back(source);
  backend_->set_source(source);
  set_waiting_for_next(false);
  loaded_start_byte_ = start_byte;
  // The sum of the two fields is the first byte not yet loaded: a start at 48000 in a chunk of
  // 120000 bytes records 72000, so later audio begins at 120000.
  loaded_bytes_ = slice.size();
  if (started) current_started_ = true;
}

void ReaderPlayer::begin_backend() {
  if (index_ != -1 && !paused_) backend_->play();
}

void ReaderPlayer::apply_start_threshold() {
  const PlayerChunk* chunk = playing();
  if (!chunk || current_started_) return;
  // The threshold is in media time and grows with the rate, because faster playback uses up the
  // buffer sooner: at double rate twice as much is needed. A complete chunk starts however short
  // it is.
  if (!chunk->complete && pcm_duration_ms(chunk->pcm, chunk->metadata) < STREAM_START_MS * rate_) return;
  // Set before the signal, so a handler that gets back here can't announce the chunk twice.
  current_started_ = true;
  const int at = index_;
  emit started(at);
  // A listener may have paused or stopped the player meanwhile; its state holds.
  if (index_ == at) begin_backend();
}

bool ReaderPlayer::store(PlayerChunk& chunk, const QByteArray& pcm, const json::Json& metadata, bool complete,
                         int chars) {
  // A stray duplicate request can never shrink or downgrade good audio.
  if (chunk.complete || pcm.size() < chunk.pcm.size()) return false;
  chunk.pcm = pcm;
  chunk.metadata = metadata.is_object() ? metadata : json::Json::object();
  chunk.complete = complete;
  // Zero means no count was given and leaves an earlier one in place.
  if (chars != 0) chunk.chars = chars;
  return true;
}

void ReaderPlayer::begin_with(int index, const QByteArray& pcm, const json::Json& metadata, bool complete, int chars) {
  // The second chunk may have arrived before the first; it is kept if it directly follows this
  // one.
  const bool keep_next = next_ && next_->index == index + 1;
  reset(keep_next);
  current_ = PlayerChunk{index, {}, json::Json::object(), false, 0};
  store(*current_, pcm, metadata, complete, chars);
  playing_ = Slot::Current;
  index_ = index;
  try {
    load_source(0, false);
  } catch (...) {
    reset(false);
    throw;
  }
  emit position_changed(index);
  apply_start_threshold();
}

// Returns whether the chunk belongs to this generation and window, not whether its audio was used:
// a duplicate that store refuses still gives true.
bool ReaderPlayer::absorb(int index, const QByteArray& pcm, const json::Json& metadata, int generation, bool complete,
                          int chars) {
  if (generation != generation_) return false;
  if (index_ == -1) {
    if (index == start_index_) {
      begin_with(index, pcm, metadata, complete, chars);
      return true;
    }
    // Before playback begins, only the start chunk and its successor have a place; the successor
    // is held until the start chunk arrives.
    if (index == start_index_ + 1) {
      if (!next_ || next_->index != index) next_ = PlayerChunk{index, {}, json::Json::object(), false, 0};
      store(*next_, pcm, metadata, complete, chars);
      return true;
    }
    return false;
  }
  PlayerChunk* live = playing();
  PlayerChunk* slot = nullptr;
  if (live && live->index == index) {
    slot = live;
  } else if (next_ && next_->index == index) {
    slot = &*next_;
  } else if (current_ && current_->index == index) {
    slot = &*current_;
  } else if (previous_ && previous_->index == index) {
    slot = &*previous_;
  } else if (current_ && !next_ && index == current_->index + 1) {
    next_ = PlayerChunk{index, {}, json::Json::object(), false, 0};
    slot = &*next_;
  } else {
    return false;
  }
  if (!store(*slot, pcm, metadata, complete, chars)) return true;
  if (slot == live) {
    auto* wave = buffers_.empty() ? nullptr : qobject_cast<StreamingWave*>(buffers_.back().data());
    if (wave) {
      // The wave gets everything from its own start byte on, not just the newly arrived part.
      wave->feed(live->pcm.mid(loaded_start_byte_), live->complete);
      loaded_bytes_ = live->pcm.size() - loaded_start_byte_;
      apply_start_threshold();
    } else if (!current_started_) {
      load_source(0, false);
      apply_start_threshold();
    } else if (waiting_for_more_) {
      apply_resume_rule();
    }
  } else if (next_ && slot == &*next_ && waiting_for_next_) {
    next();
  }
  return true;
}

// Takes complete audio, at most two items, and ignores the rest. It doesn't call play on the
// backend, so the caller does that through play(), and finished needs mark_complete as well.
void ReaderPlayer::load(const std::vector<Audio>& audio, int generation, int start_index) {
  stop();
  generation_ = generation;
  start_index_ = start_index;
  if (audio.empty()) return;
  const size_t used = std::min<size_t>(audio.size(), 2);
  for (size_t i = 0; i < used; ++i) {
    if (audio[i].first.isEmpty()) throw std::invalid_argument("Reader playback needs non-empty PCM audio.");
    if (!audio[i].second.is_object() && !audio[i].second.is_null()) {
      throw std::invalid_argument("Reader playback metadata must be a mapping.");
    }
  }
  const auto metadata = [](const json::Json& m) { return m.is_object() ? m : json::Json::object(); };
  current_ = PlayerChunk{start_index, audio[0].first, metadata(audio[0].second), true, 0};
  if (used > 1) next_ = PlayerChunk{start_index + 1, audio[1].first, metadata(audio[1].second), true, 0};
  playing_ = Slot::Current;
  index_ = start_index;
  try {
    load_source(0, true);
  } catch (...) {
    reset(false);
    throw;
  }
  emit position_changed(start_index);
  emit started(start_index);
}

void ReaderPlayer::mark_complete(int generation) {
  if (generation != generation_) return;
  session_complete_ = true;
  // The last chunk had already ended and was waiting for a successor; otherwise the flag is read
  // later in advance_or_finish.
  if (waiting_for_next_) {
    set_waiting_for_next(false);
    emit_finished();
  }
}

void ReaderPlayer::play() {
  if (index_ == -1) return;
  paused_ = false;
  // Clearing paused_ above still matters here, since begin_backend checks it when the audio
  // resumes.
  if (waiting_for_more_) return;  // the resume rule starts it again
  backend_->play();
}

void ReaderPlayer::pause() {
  if (index_ == -1 || paused_) return;
  paused_ = true;
  emit audio_level(0.0);
  backend_->pause();
}

// Continues in the same chunk after the loaded part: if bytes 0 to 96000 were loaded and 150000
// are held, the new source covers the last 54000.
void ReaderPlayer::play_unplayed() {
  load_source(loaded_start_byte_ + loaded_bytes_, true);
  waiting_for_more_ = false;
  begin_backend();
}

void ReaderPlayer::advance_or_finish() {
  if (step_next()) return;
  if (session_complete_) {
    set_waiting_for_next(false);
    emit_finished();
  } else {
    set_waiting_for_next(true);
  }
}

void ReaderPlayer::media_finished() {
  PlayerChunk* chunk = playing();
  if (index_ == -1 || !chunk) return;
  const QByteArray unplayed = chunk->pcm.mid(loaded_start_byte_ + loaded_bytes_);
  if (chunk->complete) {
    // One sample takes two bytes, so a single leftover byte counts as the end of the chunk.
    if (unplayed.size() >= 2) {
      play_unplayed();
    } else {
      advance_or_finish();
    }
    return;
  }
  // Resuming on a tiny remainder would stall again at once, so a minimum, scaled by the rate, must
  // be there first.
  if (pcm_duration_ms(unplayed, chunk->metadata) >= RESUME_MIN_MS * rate_) {
    play_unplayed();
    return;
  }
  waiting_for_more_ = true;
  log::warning(QString::asprintf("reader stall: index=%d rate=%.2f loaded_ms=%d", index_, rate_,
                                 static_cast<int>(pcm_duration_ms(chunk->pcm, chunk->metadata))));
}

// Ends a stall once enough audio has come or the chunk is complete. set_rate calls it too, because
// a lower rate lowers the minimum.
void ReaderPlayer::apply_resume_rule() {
  PlayerChunk* chunk = playing();
  if (!waiting_for_more_ || !chunk) return;
  const QByteArray unplayed = chunk->pcm.mid(loaded_start_byte_ + loaded_bytes_);
  if (chunk->complete) {
    waiting_for_more_ = false;
    if (unplayed.size() >= 2) {
      play_unplayed();
    } else {
      advance_or_finish();
    }
  } else if (pcm_duration_ms(unplayed, chunk->metadata) >= RESUME_MIN_MS * rate_) {
    waiting_for_more_ = false;
    play_unplayed();
  }
}

void ReaderPlayer::previous() {
  // There is one step back; current_ stays in the window so that step_next can return to it.
  if (index_ == -1 || !previous_ || playing_ == Slot::Previous) return;
  playing_ = Slot::Previous;
  index_ = previous_->index;
  load_source(0, true);
  waiting_for_more_ = false;
  const int at = index_;
  emit chunk_changed(at);
  emit position_changed(at);
  if (index_ == at) begin_backend();
}

bool ReaderPlayer::step_next() {
  if (index_ == -1 || !current_) return false;
  if (playing_ == Slot::Previous) {
    playing_ = Slot::Current;
  } else if (next_) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
    // A moved-from optional still counts as holding a value, so without this absorb would find an
    // old index in the slot. After chunks 3, 4, 5 step on, the window is 4, 5 and empty.
    next_.reset();
    playing_ = Slot::Current;
  } else {
    return false;
  }
  index_ = current_->index;
  load_source(0, true);
  waiting_for_more_ = false;
  const int at = index_;
  emit chunk_changed(at);
  emit position_changed(at);
  if (index_ == at) begin_backend();
  return true;
}

void ReaderPlayer::next() { step_next(); }

bool ReaderPlayer::set_rate(double rate) {
  if (std::find(PLAYBACK_RATES.begin(), PLAYBACK_RATES.end(), rate) == PLAYBACK_RATES.end()) {
    throw std::invalid_argument("Unsupported reader playback rate.");
  }
  // The backend goes first, so a refusal leaves rate_ and the thresholds based on it unchanged.
  if (!backend_->set_rate(rate)) {
    emit error(QStringLiteral("Windows could not apply that reading speed."));
    return false;
  }
  rate_ = rate;
  apply_start_threshold();
  apply_resume_rule();
  return true;
}

void ReaderPlayer::report_position(double position_ms) {
  PlayerChunk* chunk = playing();
  if (index_ == -1 || !chunk || paused_) return;
  const double now = clock_->monotonic();
  if (now - last_progress_emit_ < PROGRESS_MIN_INTERVAL_S) return;
  last_progress_emit_ = now;
  // Values are copied before the first signal, because a handler may stop or step the player and
  // leave chunk dangling.
  const int at = index_;
  // The backend counts from the start of its source, so the skipped part is added: 1000 ms skipped
  // and 500 ms reported give 1500.
  const double media = pcm_duration_ms(chunk->pcm.left(loaded_start_byte_), chunk->metadata) + position_ms;
  const double level = level_at(*chunk, media);
  const double received = pcm_duration_ms(chunk->pcm, chunk->metadata);
  const bool complete = chunk->complete;
  const int chars = chunk->chars;
  emit audio_level(level);
  if (index_ != at) return;
  emit media_position(at, media);
  if (index_ != at) return;
  if (expected_index_ != at) {
    expected_index_ = at;
    expected_ms_.reset();
    last_emitted_fraction_ = 0.0;
  }
  double expected = received;
  // While audio is still arriving the expected length can grow but not shrink; a complete chunk
  // uses its real length.
  if (!complete) expected = std::max({expected_ms_.value_or(0.0), received, estimated_chunk_ms(chars)});
  expected = std::max(expected, 1.0);
  expected_ms_ = expected;
  // The bar never moves back within a chunk: 1500 of 5000 ms gives 0.3, and if the expected length
  // then grows to 6000, 0.25 is held at 0.3.
  const double fraction = std::max(std::clamp(media / expected, 0.0, 1.0), last_emitted_fraction_);
  last_emitted_fraction_ = fraction;
  emit progress(at, fraction);
}

}  // namespace vesk::reader
