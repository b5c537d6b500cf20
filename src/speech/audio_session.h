#pragma once
// Keeping audio single-owned and in memory only:
// - AudioOwner: the one app-wide audio lease, so only one mode captures at a time;
// - AudioFeed: a bounded external source of PCM for one transcription (pushed by a caller that owns
//   the microphone itself, read by the speech worker);
// - WakeHandoff: the pre-roll ring and state machine between the assistant's microphone worker and
//   its wake-word detector.
// All audio is 16 kHz signed 16-bit mono PCM (32000 bytes per second). Failures are
// assistant::AssistantError with the codes "audio_owner", "pcm_format", "audio_feed_closed",
// "audio_overflow" and "audio_limits".

#include "core/assistant_error.h"
#include "core/clock.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vesk::speech {

using assistant::AssistantError;

inline constexpr int PCM_BYTES_PER_SECOND = 32000;

// The owner names the lease accepts.
inline const QStringList AUDIO_OWNERS = {QStringLiteral("wake"), QStringLiteral("assistant"),
                                         QStringLiteral("dictation"), QStringLiteral("reader")};

class AudioOwner {
 public:
  // True when nobody holds the lease.
  bool available() const;
  // The new lease generation, or nothing while anyone (the same owner included) holds it.
  // A name outside AUDIO_OWNERS throws "audio_owner".
  std::optional<std::int64_t> acquire(const QString& owner);
  // Frees the lease only when both the owner and the generation match the holder.
  bool release(const QString& owner, std::int64_t generation);

  std::optional<QString> owner() const;
  std::int64_t generation() const;

 private:
  mutable std::mutex mutex_;
  std::optional<QString> owner_;
  std::int64_t generation_ = 0;
};

// A thread-safe first-in, first-out queue of at most `capacity` PCM chunks; never waits.
class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}
  // False (and nothing added) when full.
  bool try_put(QByteArray chunk);
  std::optional<QByteArray> try_get();
  bool empty() const;
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<QByteArray> chunks_;
  std::size_t capacity_;
};

class AudioFeed {
 public:
  static constexpr int CHUNK_BYTES = 3200;  // 0.1 s
  static constexpr std::size_t MAX_CHUNKS = 100;

  // Cuts the PCM into chunks of CHUNK_BYTES (the last may be shorter) and queues each without
  // waiting. Odd length: "pcm_format"; after finish/clear: "audio_feed_closed"; a full queue sets
  // `overflow` and throws "audio_overflow" (chunks already queued stay).
  void push(const QByteArray& pcm);
  // No more audio will come; the reader ends the turn once the queue is empty.
  void finish();
  // Closes the feed and drops every waiting chunk.
  void clear();

  // Read directly by the speech worker.
  ChunkQueue& queue() { return queue_; }
  const ChunkQueue& queue() const { return queue_; }
  bool overflow() const { return overflow_.load(); }
  bool closed() const { return closed_.load(); }

 private:
  std::mutex mutex_;
  ChunkQueue queue_{MAX_CHUNKS};
  std::atomic<bool> overflow_{false};
  std::atomic<bool> closed_{false};
};

// The wake-word detector a handoff examines blocks with.
class WakeDetector {
 public:
  virtual ~WakeDetector() = default;
  // PCM of even length, at most 16000 bytes: true once the wake phrase has been heard, and on every
  // later call until reset. Failures are AssistantError and reach the handoff's caller.
  virtual bool feed(const QByteArray& pcm) = 0;
  // Forgets the detection and drops any audio waiting for it.
  virtual void reset() = 0;
};

enum class WakeState { off, wake, active, speaking };
// "off", "wake", "active", "speaking".
QString wake_state_name(WakeState state);

// No lock of its own: the owner calls it under its lock.
class WakeHandoff {
 public:
  static constexpr int MAX_FEED_BYTES = 16000;  // 0.5 s

  // The pre-roll must lie in (0, 3] seconds, else "audio_limits". The capacity is the pre-roll in
  // bytes, rounded down to whole samples (an even count, at least 2), so the ring is never cut
  // inside a sample: 96000 bytes for the default 3 s.
  WakeHandoff(std::shared_ptr<WakeDetector> detector, std::function<void()> activate,
              std::function<void(const QByteArray&)> send, std::shared_ptr<Clock> clock,
              double preroll_seconds = 3.0);

  // Empties the ring (resetting the detector), state "wake".
  void enable();
  // State "off", ring emptied (detector reset).
  void disable();
  // State "speaking", ring emptied (detector reset): nothing is examined or passed on.
  void playback_started();
  // One block from the owner's audio worker (never from the device callback). PCM of odd length or
  // over 16000 bytes: "pcm_format". The speech flag does not change what the states do.
  void feed(const QByteArray& pcm, bool speech);

  WakeState state() const { return state_; }
  // The owner sets "active" itself when it opens a turn by other means.
  void set_state(WakeState state) { state_ = state; }

  qsizetype capacity() const { return capacity_; }
  qsizetype ring_bytes() const { return ring_bytes_; }
  const std::deque<QByteArray>& ring() const { return ring_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  void empty_ring();

  std::shared_ptr<WakeDetector> detector_;
  std::function<void()> activate_;
  std::function<void(const QByteArray&)> send_;
  std::shared_ptr<Clock> clock_;
  qsizetype capacity_ = 0;
  WakeState state_ = WakeState::off;
  std::deque<QByteArray> ring_;
  qsizetype ring_bytes_ = 0;
};

}  // namespace vesk::speech
