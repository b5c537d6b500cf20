/*
 * Plays WAV audio that may still be arriving, with a blocking stream at one end and an audio sink
 * at the other. Bytes go from the source device through the audio thread, where sonic changes
 * their speed, into a ring; a timer on the owner's thread carries them from the ring to the sink.
 * The two threads meet at the ring, under its mutex. set_source comes first, because it reads the
 * header and starts the thread; play then opens the sink at that sample rate. The thread must be
 * stopped and joined before its source is let go.
 */
#include "reader/reader_audio_output.h"

#include "core/log.h"
#include "core/threads.h"
#include "reader/reader_audio.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <QTimer>

#include <sonic.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace vesk::reader {

// ---- StreamingWave ----

StreamingWave::StreamingWave(const QByteArray& pcm, const json::Json& metadata, bool complete, QObject* parent)
    : QIODevice(parent) {
  // Wrapping empty PCM leaves just the header, which becomes the first thing a reader gets. It is
  // not counted in received_.
  pending_ = wav_pcm(QByteArray(), metadata);
  // The stream declares no length: both sizes are the largest unsigned 32-bit value.
  for (const int at : {4, 40}) std::memset(pending_.data() + at, 0xFF, 4);
  feed(pcm, complete);
  // Unbuffered keeps QIODevice from holding bytes of its own, so pending_ and head_ alone tell
  // what is left to read.
  QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 StreamingWave::bytesAvailable() const {
  std::lock_guard lock(mutex_);
  return pending_.size() - head_;
}

// An empty buffer alone is not the end: more audio may come until the stream is complete or
// cancelled.
bool StreamingWave::atEnd() const {
  std::lock_guard lock(mutex_);
  return (complete_ || cancelled_) && pending_.size() == head_;
}

bool StreamingWave::is_cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool StreamingWave::is_complete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

qint64 StreamingWave::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Since `pcm` is cumulative, received_ marks where the new part starts. With 2 bytes received and
// 5 given, bytes 2 and 3 are appended, and the fifth waits for a later call that brings its other
// half. A shorter array than before adds nothing.
void StreamingWave::feed(const QByteArray& pcm, bool complete) {
  {
    std::lock_guard lock(mutex_);
    // Completion and cancellation are final: a later call can neither add audio nor reopen the
    // stream.
    if (cancelled_ || complete_) return;
    const qint64 whole = pcm.size() - pcm.size() % 2;  // whole 16-bit samples only
    if (whole > received_) {
      // Waiting until half the buffer is read keeps the cost of moving the rest small against the
      // bytes already consumed.
      if (head_ > 0 && head_ >= pending_.size() / 2) {  // drop what was read before it grows further
        pending_.remove(0, head_);
        head_ = 0;
      }
      pending_.append(pcm.constData() + received_, static_cast<qsizetype>(whole - received_));
      received_ = whole;
    }
    complete_ = complete;
  }
  // Notified even without new bytes, because a reader may be waiting for the completion flag
  // alone.
  changed_.notify_all();
}

void StreamingWave::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    pending_.clear();
    pending_.squeeze();
    head_ = 0;
  }
  changed_.notify_all();
}

// Returns what is there, possibly less than `maximum`, rather than waiting to fill the request.
// After the wait, 0 means that the stream is complete and drained, or cancelled.
qint64 StreamingWave::readData(char* data, qint64 maximum) {
  if (maximum <= 0) return 0;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return pending_.size() > head_ || complete_ || cancelled_; });
  const qint64 n = std::min<qint64>(maximum, pending_.size() - head_);
  if (n > 0) {
    std::memcpy(data, pending_.constData() + head_, static_cast<size_t>(n));
    head_ += static_cast<qsizetype>(n);
    if (head_ == pending_.size()) {
      pending_.clear();
      head_ = 0;
    }
  }
  return n;
}

// ---- QtMediaBackend ----

namespace {

constexpr qint64 READ_BYTES = 960;      // 20 ms at 24 kHz per read of the source
constexpr double SINK_BUFFER_S = 0.1;   // the sink's own buffer
constexpr double FEED_BUFFER_S = 0.2;   // time-stretched audio held ready for the sink
// Much shorter than the sink's 100 ms buffer, so there are about 20 chances to refill it before it
// runs dry.
constexpr int TICK_MS = 5;

// Little-endian, as WAV stores its numbers: the bytes C0 5D 00 00 give 24000.
std::uint32_t u32_at(const QByteArray& b, int at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

// Shared by the audio thread, which fills the ring, and the owner's thread, which empties it.
// ring, head and eof are guarded by the mutex; stop and speed are atomic, so they can be changed
// without it.
struct QtMediaBackend::Feed {
  std::mutex mutex;
  std::condition_variable room;  // the sink took bytes, or the thread must stop
  QByteArray ring;
  qsizetype head = 0;
  qsizetype capacity = 0;
  bool eof = false;
  std::atomic<bool> stop{false};
  std::atomic<float> speed{1.0f};
  std::function<void(qint64)> observer;
  std::thread thread;

  // The caller must hold the mutex.
  qsizetype size() const { return ring.size() - head; }

  // Does not check capacity: run waits for room before each read, so the ring can pass its
  // capacity by what one read yields.
  void push(const short* samples, int count) {
    if (count <= 0) return;
    std::lock_guard lock(mutex);
    if (head > 0 && head >= ring.size() / 2) {
      ring.remove(0, head);
      head = 0;
    }
    ring.append(reinterpret_cast<const char*>(samples), count * 2);
  }

  // Body of the audio thread: wait for room, read, stretch, push. The sonic stream is created,
  // used and destroyed here only, so it needs no lock.
  void run(QIODevice* source, int sample_rate) {
    sonicStream stream = sonicCreateStream(sample_rate, 1);
    float current = speed.load();
    sonicSetSpeed(stream, current);
    // One byte more than a read, for the odd byte carried over in front of it.
    std::vector<char> in(static_cast<size_t>(READ_BYTES) + 1);
    std::vector<short> out(8192);
    qsizetype carry = 0;  // an odd byte left from the previous read
    const auto drain = [&] {
      for (int got = 0; (got = sonicReadShortFromStream(stream, out.data(), static_cast<int>(out.size()))) > 0;) {
        push(out.data(), got);
      }
    };
    while (!stop.load()) {
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [this] { return stop.load() || size() < capacity; });
        if (stop.load()) break;
      }
      const qint64 got = source->read(in.data() + carry, READ_BYTES);  // waits while a stream owes audio
      if (stop.load()) break;
      if (got <= 0) {
        if (got < 0 || source->atEnd()) {
          // The flush brings out samples that sonic still holds. eof is set after they are pushed,
          // or tick could report the end too early; the lock also comes after drain, because push
          // takes the same mutex.
          sonicFlushStream(stream);
          drain();
          std::lock_guard lock(mutex);
          eof = true;
          break;
        }
        continue;
      }
      if (observer) observer(got);
      const qsizetype bytes = carry + static_cast<qsizetype>(got);
      const int samples = static_cast<int>(bytes / 2);
      // The new speed is applied between blocks, so it affects samples written from here on, not
      // audio already in the ring.
      if (const float wanted = speed.load(); wanted != current) {
        current = wanted;
        sonicSetSpeed(stream, current);
      }
      std::vector<short> pcm(static_cast<size_t>(samples));
      std::memcpy(pcm.data(), in.data(), static_cast<size_t>(samples) * 2);
      // With 961 bytes, 480 samples are written and byte 960 moves to the front, where the next
      // read completes it.
      carry = bytes % 2;
      if (carry) in[0] = in[static_cast<size_t>(bytes - 1)];
      sonicWriteShortToStream(stream, pcm.data(), samples);
      drain();
    }
    sonicDestroyStream(stream);
  }
};

QtMediaBackend::QtMediaBackend(std::function<void()> finished, QObject* parent, std::function<void(double)> position)
    : QObject(parent), finished_(std::move(finished)), position_(std::move(position)) {
  devices_ = new QMediaDevices(this);
  connect(devices_, &QMediaDevices::audioOutputsChanged, this, [this] { follow_default_output(); });
  device_ = QMediaDevices::defaultAudioOutput();
  timer_ = new QTimer(this);
  timer_->setTimerType(Qt::PreciseTimer);
  timer_->setInterval(TICK_MS);
  connect(timer_, &QTimer::timeout, this, [this] { tick(); });
}

// The thread is joined first, since it still uses the feed and the source.
QtMediaBackend::~QtMediaBackend() {
  halt_thread();
  close_sink();
}

void QtMediaBackend::set_read_observer(std::function<void(qint64)> observer) {
  if (feed_) {
    std::lock_guard lock(feed_->mutex);
    feed_->observer = observer;
  }
  read_observer_ = std::move(observer);
}

qsizetype QtMediaBackend::sink_buffer_bytes() const { return sink_ ? sink_->bufferSize() : 0; }

qsizetype QtMediaBackend::buffered_bytes() const {
  if (!feed_) return 0;
  std::lock_guard lock(feed_->mutex);
  return feed_->size();
}

// The old source is still in source_ while the thread halts, because halt_thread must cancel that
// one and not the new device. The device is not owned here and has to live until it is replaced or
// stopped.
void QtMediaBackend::set_source(QIODevice* device) {
  halt_thread();
  close_sink();
  timer_->stop();
  playing_ = false;
  ended_ = false;
  source_ = device;
  media_base_ms_ = 0;
  out_base_us_ = 0;
  if (!device) return;
  // The header is there at once in every source the player builds; it names the sample rate.
  QByteArray header;
  while (header.size() < 44) {
    const QByteArray part = device->read(44 - header.size());
    if (part.isEmpty()) break;
    header += part;
  }
  sample_rate_ = header.size() == 44 && header.startsWith("RIFF") ? static_cast<int>(u32_at(header, 24)) : 0;
  // Covers a short or foreign header, and also a rate too large for int that came out negative.
  if (sample_rate_ <= 0) sample_rate_ = DEFAULT_SAMPLE_RATE;
  start_thread();
}

void QtMediaBackend::start_thread() {
  feed_ = std::make_shared<Feed>();
  // 24000 Hz gives 9600 bytes. Clearing the lowest bit keeps the size a whole number of 16-bit
  // samples.
  feed_->capacity = static_cast<qsizetype>(sample_rate_ * 2 * FEED_BUFFER_S) & ~qsizetype(1);
  feed_->speed = static_cast<float>(rate_);
  feed_->observer = read_observer_;
  if (sample_rate_ <= 0 || !source_) return;
  // The audio thread holds the feed and the source; both outlive it, because every path that
  // drops them first stops and joins it.
  Feed* feed = feed_.get();
  QIODevice* source = source_.data();
  const int rate = sample_rate_;
  feed_->thread = spawn_thread(QStringLiteral("Vesk reader audio"), [feed, source, rate] { feed->run(source, rate); });
}

// A StreamingWave is cancelled by this and cannot be played again. The join may wait for a read of
// any other kind of device to return.
void QtMediaBackend::halt_thread() {
  if (!feed_) return;
  feed_->stop = true;
  // A read blocked on a stream that still owes audio returns only when the stream is cancelled.
  if (auto* wave = qobject_cast<StreamingWave*>(source_.data())) wave->cancel();
  feed_->room.notify_all();
  if (feed_->thread.joinable()) feed_->thread.join();
  feed_.reset();
}

// Opened on play rather than in set_source, so a source that is never played takes no output
// device.
bool QtMediaBackend::open_sink() {
  if (sink_) return true;
  if (device_.isNull()) device_ = QMediaDevices::defaultAudioOutput();
  if (device_.isNull()) return false;
  QAudioFormat format;
  format.setSampleRate(sample_rate_);
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Int16);
  sink_ = new QAudioSink(device_, format, this);
  sink_->setBufferSize(static_cast<qsizetype>(sample_rate_ * 2 * SINK_BUFFER_S) & ~qsizetype(1));
  connect(sink_, &QAudioSink::stateChanged, this, [this](QAudio::State) {
    if (sink_ && (sink_->error() == QAudio::OpenError || sink_->error() == QAudio::FatalError)) fail();
  });
  sink_io_ = sink_->start();
  if (!sink_io_ || sink_->error() == QAudio::OpenError || sink_->error() == QAudio::FatalError) {
    close_sink();
    return false;
  }
  written_ = 0;
  return true;
}

void QtMediaBackend::close_sink() {
  if (!sink_) return;
  // Disconnected first, so that the state change caused by stop() cannot reach the handler and
  // report a failure.
  sink_->disconnect(this);
  sink_->stop();
  delete sink_;
  sink_ = nullptr;
  sink_io_ = nullptr;
  recent_.clear();
}

// Leaves the source and its thread in place; stop or set_source clears them.
void QtMediaBackend::fail() {
  timer_->stop();
  playing_ = false;
  emit error(QStringLiteral("audio_playback_failed"));
}

// Does nothing after the end of the media, until set_source resets ended_.
void QtMediaBackend::play() {
  if (!source_ || ended_) return;
  if (!sink_ && !open_sink()) {
    fail();
    return;
  }
  if (sink_->state() == QAudio::SuspendedState) sink_->resume();
  playing_ = true;
  // Fills the sink at once instead of waiting for the first tick.
  pump();
  timer_->start();
}

// The audio thread goes on filling the ring up to its capacity, so resuming has audio at hand.
void QtMediaBackend::pause() {
  playing_ = false;
  timer_->stop();
  if (sink_ && sink_->state() != QAudio::StoppedState) sink_->suspend();
}

void QtMediaBackend::stop() {
  halt_thread();
  close_sink();
  timer_->stop();
  playing_ = false;
  source_ = nullptr;
}

void QtMediaBackend::clear_source() { stop(); }

// The negated test also refuses NaN.
bool QtMediaBackend::set_rate(double rate) {
  if (!(rate >= 0.25 && rate <= 4.0)) return false;
  // Position so far is settled at the old rate, so this must come before rate_ and out_base_us_
  // change; otherwise the time already played would be rescaled.
  media_base_ms_ = media_ms();
  out_base_us_ = sink_ ? sink_->processedUSecs() : 0;
  rate_ = rate;
  float applied = static_cast<float>(rate);
  if (feed_) {
    feed_->speed = applied;
    applied = feed_->speed.load();
  }
  return std::abs(static_cast<double>(applied) - rate) < 0.001;
}

// Output time since the last base, scaled by the rate: 2,000,000 µs at rate 1.5 add 3000 ms of
// media.
double QtMediaBackend::media_ms() const {
  const qint64 out_us = sink_ ? sink_->processedUSecs() : out_base_us_;
  return std::max(0.0, media_base_ms_ + static_cast<double>(out_us - out_base_us_) / 1000.0 * rate_);
}

void QtMediaBackend::pump() {
  if (!sink_io_ || !feed_) return;
  const qsizetype free = sink_->bytesFree();
  if (free <= 0) return;
  QByteArray chunk;
  {
    std::lock_guard lock(feed_->mutex);
    // Takes no more than the sink has room for, in whole samples, so the owner's thread does not
    // wait.
    const qsizetype n = std::min(free, feed_->size()) & ~qsizetype(1);
    if (n <= 0) return;
    chunk = feed_->ring.mid(feed_->head, n);
    feed_->head += n;
  }
  feed_->room.notify_all();
  const qint64 took = sink_io_->write(chunk);
  if (took > 0) {
    written_ += took;
    recent_.append(chunk.constData(), static_cast<qsizetype>(took));
    // Two sink buffers of history are enough to find the bytes that a lost device had not yet
    // sounded.
    const qsizetype keep = std::max<qsizetype>(sink_->bufferSize() * 2, 1);
    if (recent_.size() > keep) recent_.remove(0, recent_.size() - keep);
  }
}

void QtMediaBackend::tick() {
  if (!playing_ || !sink_) return;
  pump();
  if (position_) position_(media_ms());
  bool drained = false;
  {
    std::lock_guard lock(feed_->mutex);
    drained = feed_->eof && feed_->size() == 0;
  }
  if (!drained) return;
  // The stream is drained; its end comes once the sink has sounded everything it was given.
  const double written_us = static_cast<double>(written_) / 2.0 / sample_rate_ * 1e6;
  // 48000 bytes at 24000 Hz are 1,000,000 µs, with 1 ms allowed for rounding. An idle sink also
  // counts as finished, even if its processed time falls short.
  if (static_cast<double>(sink_->processedUSecs()) + 1000.0 < written_us && sink_->state() != QAudio::IdleState) return;
  // The state is settled before the callback, which may well set the next source.
  ended_ = true;
  playing_ = false;
  timer_->stop();
  if (finished_) finished_();
}

// The ring and the audio thread are untouched; only the sink is replaced. Without an open sink,
// noting the device is enough, since play opens it later.
void QtMediaBackend::follow_default_output() {
  const QAudioDevice wanted = QMediaDevices::defaultAudioOutput();
  if (wanted.isNull() || wanted.id() == device_.id()) return;
  device_ = wanted;
  if (!sink_) return;
  // The audio the old device was given but had not yet sounded goes first to the new one.
  const double played_bytes = static_cast<double>(sink_->processedUSecs()) / 1e6 * sample_rate_ * 2.0;
  // With 9600 bytes written and 150,000 µs sounded at 24000 Hz, 7200 bytes were heard and the last
  // 2400 are played again.
  const qsizetype unheard = std::clamp<qsizetype>(static_cast<qsizetype>(written_ - static_cast<qint64>(played_bytes)) & ~qsizetype(1), 0, recent_.size());
  const QByteArray tail = recent_.right(unheard);
  // Read while the old sink still exists, because its processed time is lost when it closes. The
  // new sink counts from 0, hence the new base below.
  media_base_ms_ = media_ms();
  const bool was_playing = playing_;
  const bool was_suspended = sink_->state() == QAudio::SuspendedState;
  close_sink();
  if (!open_sink()) {
    fail();
    return;
  }
  out_base_us_ = 0;
  if (!tail.isEmpty()) {
    const qint64 took = sink_io_->write(tail);
    written_ = std::max<qint64>(took, 0);
    recent_ = tail.left(static_cast<qsizetype>(written_));
  }
  // A new sink starts out running, so a paused player has to suspend it again.
  if (was_suspended || !was_playing) sink_->suspend();
  if (was_playing) pump();
}

}  // namespace vesk::reader
