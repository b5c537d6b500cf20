/*
 * Moves microphone blocks from the device's callback to a worker thread, which measures their
 * loudness and hands them to the consumer. The two sides meet in a bounded queue inside a shared
 * State, which the worker keeps alive even if the pump is gone. A full queue or a device status
 * ends the pump with a failure instead of leaving a silent gap in the audio. A pump can be started
 * only once; close stops the stream first and then waits a limited time for the worker.
 */
#include "assistant/voice/microphone_pump.h"

#include "core/threads.h"
#include "speech/audio.h"

#include <QtEndian>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vesk::assistant::voice {

// Reads little-endian 16-bit samples and scales them to the range -1 to 1: the samples 16384 and
// -16384 give 0.5. An empty block gives 0 and avoids a division by zero.
double block_rms(const QByteArray& pcm) {
  const qsizetype samples = pcm.size() / 2;
  if (samples == 0) return 0.0;
  const auto* bytes = reinterpret_cast<const uchar*>(pcm.constData());
  double sum = 0;
  for (qsizetype i = 0; i < samples; ++i) {
    const double v = static_cast<double>(qFromLittleEndian<qint16>(bytes + 2 * i)) / 32768.0;
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(samples));
}

namespace {

// The microphone of the device layer as a stream of the pump.
class MicrophoneStream final : public os::AudioInputStream {
 public:
  explicit MicrophoneStream(std::unique_ptr<speech::Microphone> mic) : mic_(std::move(mic)) {}
  void start() override {
    mic_->start();
    active_ = true;
  }
  void stop() override {
    active_ = false;
    mic_->stop();
  }
  void close() override {
    active_ = false;
    mic_->close();
  }
  bool active() const override { return active_; }

 private:
  std::unique_ptr<speech::Microphone> mic_;
  bool active_ = false;
};

}  // namespace

struct MicrophonePump::State {
  MicrophonePump::Consume consume;
  MicrophonePump::Failed failed;
  std::atomic<bool> stop{false};
  std::atomic<bool> overflow{false};
  std::atomic<bool> started{false};
  std::mutex queue_mutex;
  std::condition_variable queued;
  std::deque<QByteArray> queue;
  std::mutex stream_mutex;  // guards taking the stream away
  std::unique_ptr<os::AudioInputStream> stream;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread worker;
  std::thread::id worker_id;

  // Both close and the worker may come here. Whoever moves the pointer out under the lock does the
  // stopping, the other finds null, and the device calls run without the lock.
  void close_stream() {
    std::unique_ptr<os::AudioInputStream> taken;
    {
      std::lock_guard guard(stream_mutex);
      taken = std::move(stream);
    }
    if (!taken) return;
    try {
      taken->stop();
    } catch (...) {
    }
    // Tried separately, so a failing stop does not keep the stream from being closed.
    try {
      taken->close();
    } catch (...) {
    }
  }

  void empty_queue() {
    std::lock_guard guard(queue_mutex);
    queue.clear();
  }

  void run() {
    try {
      while (!stop.load()) {
        if (overflow.load()) throw AssistantError(QStringLiteral("audio_overflow"));
        QByteArray block;
        {
          std::unique_lock lock(queue_mutex);
          // The 50 ms limit matters: a full queue raises the overflow flag without a notification,
          // and the worker sees it on its next round.
          if (!queued.wait_for(lock, std::chrono::milliseconds(50), [this] { return !queue.empty() || stop.load(); }))
            continue;
          if (queue.empty()) continue;
          block = std::move(queue.front());
          queue.pop_front();
        }
        const double rms = block_rms(block);
        // Checked again because close may have been called while the loudness was computed.
        if (!stop.load()) consume(block, rms);
      }
    } catch (...) {
      stop = true;
      try {
        failed(QStringLiteral("audio_pipeline_stopped"));
      } catch (...) {
      }
    }
    close_stream();
    empty_queue();
    std::lock_guard guard(done_mutex);
    // Set after the stream and queue are dealt with, so that close, once woken, has only a short
    // join left.
    done = true;
    done_cv.notify_all();
  }
};

MicrophonePump::MicrophonePump(Consume consume, Failed failed, QString microphone, StreamFactory factory)
    : state_(std::make_shared<State>()), microphone_(std::move(microphone)), factory_(std::move(factory)) {
  state_->consume = std::move(consume);
  state_->failed = std::move(failed);
}

MicrophonePump::~MicrophonePump() {
  close();
  // Destroying a joinable std::thread would end the program. The detached worker still holds its
  // own pointer to State.
  if (state_->worker.joinable()) state_->worker.detach();  // only after a worker that outlived the wait
}

void MicrophonePump::on_block(const char* data, unsigned long frames, unsigned long status) {
  push_block(*state_, data, frames, status);
}

void MicrophonePump::push_block(State& s, const char* data, unsigned long frames, unsigned long status) {
  if (s.stop.load()) return;
  if (status != 0) s.overflow = true;
  // Copies the samples, two bytes per frame, since the block is used later on another thread.
  QByteArray copy(data, static_cast<qsizetype>(frames) * 2);
  {
    std::lock_guard guard(s.queue_mutex);
    if (s.queue.size() >= PUMP_QUEUE_BLOCKS) {
      // Drops the block instead of waiting for room, so the device's callback is not held up.
      s.overflow = true;
      return;
    }
    s.queue.push_back(std::move(copy));
  }
  s.queued.notify_one();
}

void MicrophonePump::start() {
  State& s = *state_;
  {
    std::lock_guard guard(s.stream_mutex);
    if (s.stream || s.started.load() || s.stop.load()) throw AssistantError(QStringLiteral("microphone_already_used"));
    // Never reset, so a second start is refused even when the first one failed.
    s.started = true;
  }
  // The stream calls back through the shared state only, so a late block after close finds the stop
  // flag and returns.
  std::weak_ptr<State> weak = state_;
  auto callback = [weak](const char* data, unsigned long frames, const os::AudioStreamTiming&, unsigned long status) {
    if (auto alive = weak.lock()) push_block(*alive, data, frames, status);
  };
  std::unique_ptr<os::AudioInputStream> stream;
  try {
    if (factory_) {
      stream = factory_(callback);
    } else {
      stream = std::make_unique<MicrophoneStream>(speech::open_microphone(microphone_, callback));
    }
  } catch (const speech::MicrophoneMissing&) {
    close();
    throw AssistantError(QStringLiteral("microphone_missing"));
  } catch (...) {
    close();
    throw AssistantError(QStringLiteral("microphone_unavailable"));
  }
  try {
    {
      std::lock_guard guard(s.stream_mutex);
      s.stream = std::move(stream);
      // Started under the lock, so a concurrent close cannot take the stream away between storing
      // and starting it.
      s.stream->start();
    }
    std::shared_ptr<State> shared = state_;
    s.worker = spawn_thread(QStringLiteral("Vesk assistant audio"), [shared] { shared->run(); });
    s.worker_id = s.worker.get_id();
  } catch (...) {
    if (stream) {
      try {
        stream->close();
      } catch (...) {
      }
    }
    close();
    throw AssistantError(QStringLiteral("microphone_unavailable"));
  }
}

void MicrophonePump::close() {
  State& s = *state_;
  s.stop = true;
  s.queued.notify_all();
  s.close_stream();
  // The consumer or failure callback may call this on the worker itself, which must not wait for
  // its own end.
  if (s.worker.joinable() && std::this_thread::get_id() != s.worker.get_id()) {
    std::unique_lock lock(s.done_mutex);
    // Limited to two seconds in case the consumer is stuck; the worker then stays joinable and the
    // destructor detaches it.
    const bool finished = s.done_cv.wait_for(lock, std::chrono::seconds(2), [&s] { return s.done; });
    lock.unlock();
    if (finished) s.worker.join();
  }
  s.empty_queue();
}

}  // namespace vesk::assistant::voice
