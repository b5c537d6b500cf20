/*
 * Makes 16 kHz PCM, from a sine or a WAV file, and plays it to an audio callback as if a
 * microphone had recorded it. start() spawns a thread for run(), which waits until each block is
 * due, fills it and calls the callback. stop(), close() and the destructor end it through join(),
 * which raises a flag and wakes the thread. The mutex is not held during the callback, so the
 * callback may call stop().
 */
#include "platform/sim/test_microphone.h"

#include "core/threads.h"

#include <QFile>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <numbers>
#include <stdexcept>

namespace vesk::sim {

// The amplitude is a share of full scale and has to stay within 1 for the samples to fit 16 bits;
// 0.3 peaks near 9830. Half a second gives 8000 frames, or 16000 bytes.
QByteArray tone_pcm(double frequency, double seconds, double amplitude) {
  const auto frames = static_cast<qsizetype>(std::llround(seconds * TEST_MICROPHONE_RATE));
  QByteArray pcm;
  pcm.reserve(frames * 2);
  for (qsizetype i = 0; i < frames; ++i) {
    const double value =
        amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / TEST_MICROPHONE_RATE);
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value)));
    pcm.append(static_cast<char>(bits & 0xFFu));
    pcm.append(static_cast<char>(bits >> 8));
  }
  return pcm;
}

namespace {

// The caller checks that four bytes are there. Going through unsigned char keeps a byte of 0x80 or
// more from being sign-extended over the others.
std::uint32_t u32(const QByteArray& b, qsizetype at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t u16(const QByteArray& b, qsizetype at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

// Walks the chunks after the 12-byte header, skipping kinds it does not know, and returns at the
// first data chunk, which must come after a matching format chunk.
QByteArray read_wav_pcm(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("test microphone: file cannot be read");
  const QByteArray bytes = file.readAll();
  if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") {
    throw std::runtime_error("test microphone: not a WAV file");
  }
  bool format_ok = false;
  bool format_seen = false;
  qsizetype at = 12;
  while (at + 8 <= bytes.size()) {
    const QByteArray id = bytes.mid(at, 4);
    const qsizetype size = u32(bytes, at + 4);
    const qsizetype body = at + 8;
    if (size > bytes.size() - body) throw std::runtime_error("test microphone: truncated WAV chunk");
    if (id == "fmt ") {
      if (size < 16) throw std::runtime_error("test microphone: short format chunk");
      format_seen = true;
      format_ok = u16(bytes, body) == 1 && u16(bytes, body + 2) == 1 && u32(bytes, body + 4) == TEST_MICROPHONE_RATE &&
                  u16(bytes, body + 14) == 16;
    } else if (id == "data") {
      if (!format_seen || !format_ok) throw std::runtime_error("test microphone: WAV must be 16 kHz mono 16-bit PCM");
      // Drops an odd last byte, half a sample: a size of 5 gives 4 bytes.
      return bytes.mid(body, size - size % 2);
    }
    at = body + size + (size % 2);  // chunks are padded to even sizes
  }
  throw std::runtime_error("test microphone: WAV without data");
}

TestMicrophoneStream::TestMicrophoneStream(TestMicrophone microphone, os::InputStreamParameters parameters,
                                           os::AudioInputCallback callback)
    : microphone_(std::move(microphone)), parameters_(parameters), callback_(std::move(callback)) {}

TestMicrophoneStream::~TestMicrophoneStream() { join(); }

void TestMicrophoneStream::start() {
  std::lock_guard lock(mutex_);
  if (closed_) throw os::AudioDeviceError(os::AUDIO_BAD_STREAM, "Invalid stream pointer");
  if (running_.load()) throw os::AudioDeviceError(os::AUDIO_STREAM_IS_NOT_STOPPED, "Stream is not stopped");
  if (thread_.joinable()) thread_.join();  // a thread that ended on its own
  stop_requested_.store(false);
  played_through_.store(microphone_.pcm.isEmpty());
  running_.store(true);
  thread_ = spawn_thread(QStringLiteral("Vesk test microphone"), [this] { run(); });
}

void TestMicrophoneStream::join() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the change cannot slip in between the thread's check of the flag and
    // its sleep, which would lose the wake-up until the block is due.
    stop_requested_.store(true);
  }
  wake_.notify_all();
  // A stop from inside the callback runs on the stream's own thread, which cannot join itself; its
  // loop ends once the callback returns, and a later start or close from another thread joins it.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  running_.store(false);
}

void TestMicrophoneStream::stop() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw os::AudioDeviceError(os::AUDIO_BAD_STREAM, "Invalid stream pointer");
  }
  join();
}

void TestMicrophoneStream::close() {
  join();
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void TestMicrophoneStream::run() {
  using clock = std::chrono::steady_clock;
  const unsigned long frames = parameters_.frames_per_buffer;
  const qsizetype block_bytes = static_cast<qsizetype>(frames) * 2;
  const double block_seconds = static_cast<double>(frames) / parameters_.sample_rate;
  const auto started = clock::now();
  QByteArray block(block_bytes, '\0');
  qsizetype position = 0;
  long long index = 0;
  while (!stop_requested_.load()) {
    if (microphone_.speed > 0.0) {
      // Due times count from the start, so small delays do not add up. With 1600 frames at 16000
      // Hz and speed 20, block 20 is due after 20 * 0.1 / 20 = 0.1 s; block 0 is due at once.
      const auto due = started + std::chrono::duration_cast<clock::duration>(
                                     std::chrono::duration<double>(index * block_seconds / microphone_.speed));
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, due, [this] { return stop_requested_.load(); })) break;
    }
    // Fill the next block from the PCM, then silence (or the PCM again when looping).
    block.fill('\0');
    qsizetype filled = 0;
    const QByteArray& pcm = microphone_.pcm;
    // With blocks of 3200 bytes and 4000 bytes of PCM, the second block takes 800 bytes and stays
    // silent after them, or takes 2400 more from the start when looping. The empty check keeps an
    // empty looping PCM from spinning here forever.
    while (filled < block_bytes && !pcm.isEmpty()) {
      if (position >= pcm.size()) {
        if (!microphone_.loop) break;
        position = 0;
      }
      const qsizetype take = std::min(block_bytes - filled, pcm.size() - position);
      std::memcpy(block.data() + filled, pcm.constData() + position, static_cast<std::size_t>(take));
      filled += take;
      position += take;
    }
    if (position >= pcm.size()) played_through_.store(true);
    os::AudioStreamTiming timing;
    // Stream time, not wall time: it grows by one block duration per block at any speed.
    timing.current_time = static_cast<double>(index) * block_seconds;
    timing.input_adc_time = timing.current_time;
    callback_(block.constData(), frames, timing, 0);
    delivered_.fetch_add(1);
    ++index;
  }
}

}  // namespace vesk::sim
