/*
 * Provides a lease that one named owner holds at a time, a bounded queue of PCM chunks, a feed
 * that cuts audio into that queue, and a wake-word handoff. The first three guard their state with
 * a mutex. WakeHandoff takes no lock here; it keeps the latest audio in a ring while it waits for
 * its detector, then sends that ring and the audio fed afterwards to the same callback.
 */
#include "speech/audio_session.h"

#include <algorithm>
#include <cmath>

namespace vesk::speech {

namespace {

AssistantError fail(const char* code) { return AssistantError(QString::fromLatin1(code)); }

}  // namespace

// ---- lease

bool AudioOwner::available() const {
  std::lock_guard lock(mutex_);
  return !owner_.has_value();
}

std::optional<std::int64_t> AudioOwner::acquire(const QString& owner) {
  if (!AUDIO_OWNERS.contains(owner)) throw fail("audio_owner");
  std::lock_guard lock(mutex_);
  if (owner_) return std::nullopt;
  owner_ = owner;
  return ++generation_;
}

// Needs the generation as well as the name, so a late release cannot end a newer lease. If an
// owner acquires 1, releases it and acquires 2, a second release with 1 returns false.
bool AudioOwner::release(const QString& owner, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  if (!owner_ || *owner_ != owner || generation_ != generation) return false;
  owner_.reset();
  return true;
}

std::optional<QString> AudioOwner::owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

std::int64_t AudioOwner::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// ---- chunk queue

bool ChunkQueue::try_put(QByteArray chunk) {
  std::lock_guard lock(mutex_);
  if (chunks_.size() >= capacity_) return false;
  chunks_.push_back(std::move(chunk));
  return true;
}

std::optional<QByteArray> ChunkQueue::try_get() {
  std::lock_guard lock(mutex_);
  if (chunks_.empty()) return std::nullopt;
  QByteArray chunk = std::move(chunks_.front());
  chunks_.pop_front();
  return chunk;
}

bool ChunkQueue::empty() const {
  std::lock_guard lock(mutex_);
  return chunks_.empty();
}

std::size_t ChunkQueue::size() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

void ChunkQueue::clear() {
  // Declared before the lock and so destroyed after it: the chunks are freed with the mutex
  // already released.
  std::deque<QByteArray> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(chunks_);
}

// ---- feed

void AudioFeed::push(const QByteArray& pcm) {
  if (pcm.size() % 2 != 0) throw fail("pcm_format");
  std::lock_guard lock(mutex_);
  if (closed_.load()) throw fail("audio_feed_closed");
  for (qsizetype at = 0; at < pcm.size(); at += CHUNK_BYTES) {
    // On overflow the pieces queued so far stay; only the rest of this push is lost.
    if (!queue_.try_put(pcm.mid(at, CHUNK_BYTES))) {
      overflow_.store(true);
      throw fail("audio_overflow");
    }
  }
}

void AudioFeed::finish() {
  std::lock_guard lock(mutex_);
  closed_.store(true);
}

void AudioFeed::clear() {
  std::lock_guard lock(mutex_);
  // Closed under the same lock as push, so no push can add a chunk after the queue is emptied.
  closed_.store(true);
  queue_.clear();
}

// ---- wake handoff

QString wake_state_name(WakeState state) {
  switch (state) {
    case WakeState::off:
      return QStringLiteral("off");
    case WakeState::wake:
      return QStringLiteral("wake");
    case WakeState::active:
      return QStringLiteral("active");
    case WakeState::speaking:
      return QStringLiteral("speaking");
  }
  return QStringLiteral("off");
}

WakeHandoff::WakeHandoff(std::shared_ptr<WakeDetector> detector, std::function<void()> activate,
                         std::function<void(const QByteArray&)> send, std::shared_ptr<Clock> clock,
                         double preroll_seconds)
    : detector_(std::move(detector)), activate_(std::move(activate)), send_(std::move(send)), clock_(std::move(clock)) {
  // Written as a negated range so that NaN is refused too.
  if (!(preroll_seconds > 0.0 && preroll_seconds <= 3.0)) throw fail("audio_limits");
  // Whole samples only: an odd byte count would cut the ring inside a sample.
  auto bytes = static_cast<qsizetype>(std::nearbyint(preroll_seconds * PCM_BYTES_PER_SECOND));
  bytes -= bytes % 2;
  capacity_ = std::max<qsizetype>(2, bytes);
}

void WakeHandoff::empty_ring() {
  ring_.clear();
  ring_bytes_ = 0;
  if (detector_) detector_->reset();
}

void WakeHandoff::enable() {
  empty_ring();
  state_ = WakeState::wake;
}

void WakeHandoff::disable() {
  state_ = WakeState::off;
  empty_ring();
}

void WakeHandoff::playback_started() {
  state_ = WakeState::speaking;
  empty_ring();
}

void WakeHandoff::feed(const QByteArray& pcm, bool /*speech*/) {
  if (pcm.size() % 2 != 0 || pcm.size() > MAX_FEED_BYTES) throw fail("pcm_format");
  switch (state_) {
    case WakeState::off:
    case WakeState::speaking:
      return;
    case WakeState::active:
      send_(pcm);
      return;
    case WakeState::wake:
      break;
  }
  ring_.push_back(pcm);
  ring_bytes_ += pcm.size();
  while (ring_bytes_ > capacity_ && !ring_.empty()) {
    // With a capacity of 10 and two blocks of 6 bytes, the excess is 2: the oldest block keeps its
    // last 4 bytes and the total is 10 again. A block no larger than the excess goes whole.
    const qsizetype excess = ring_bytes_ - capacity_;
    QByteArray oldest = std::move(ring_.front());
    ring_.pop_front();
    ring_bytes_ -= oldest.size();
    if (oldest.size() > excess) {
      QByteArray newer = oldest.mid(excess);
      ring_bytes_ += newer.size();
      ring_.push_front(std::move(newer));
    }
  }
  // The block went into the ring first, so the pre-roll includes the one that triggered the
  // detector.
  if (!detector_->feed(pcm)) return;

  QByteArray preroll;
  preroll.reserve(ring_bytes_);
  for (const QByteArray& chunk : ring_) preroll.append(chunk);
  empty_ring();
  state_ = WakeState::active;
  try {
    activate_();
    send_(preroll);
  } catch (...) {
    // If either callback throws, the state ends up off rather than active, and listening again
    // takes a new enable.
    disable();
    throw;
  }
}

}  // namespace vesk::speech
