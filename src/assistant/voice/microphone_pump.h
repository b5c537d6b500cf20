#pragma once
// The assistant's one microphone stream: the device callback copies each 0.1 s block into a bounded
// queue without waiting, and the worker thread "Vesk assistant audio" hands every block with its
// loudness (RMS) to `consume`. A pump starts once; an overflow, a device status flag or a failure of
// `consume` stops it and reports "audio_pipeline_stopped" through `failed`.

#include "core/assistant_error.h"
#include "platform/os/audio_devices.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace vesk::assistant::voice {

inline constexpr std::size_t PUMP_QUEUE_BLOCKS = 50;  // 5 s of 0.1 s blocks

// The root mean square of signed 16-bit little-endian samples, each divided by 32,768; 0 when empty.
double block_rms(const QByteArray& pcm);

class MicrophonePump {
 public:
  using Consume = std::function<void(const QByteArray& block, double rms)>;
  using Failed = std::function<void(const QString& reason)>;
  // Opens (not starts) a stream that hands blocks to the callback; used in place of the microphone.
  using StreamFactory = std::function<std::unique_ptr<os::AudioInputStream>(os::AudioInputCallback)>;

  // `microphone` empty: the default input.
  MicrophonePump(Consume consume, Failed failed, QString microphone = QString(), StreamFactory factory = nullptr);
  ~MicrophonePump();
  MicrophonePump(const MicrophonePump&) = delete;
  MicrophonePump& operator=(const MicrophonePump&) = delete;

  // "microphone_already_used" (a second start), "microphone_missing", "microphone_unavailable".
  void start();
  // Stops and closes the stream, waits up to 2 s for the worker (unless called on it), empties the
  // queue. Safe to call more than once.
  void close();

  // The device callback (audio thread). Never blocks.
  void on_block(const char* data, unsigned long frames, unsigned long status);

  struct State;

 private:
  static void push_block(State& state, const char* data, unsigned long frames, unsigned long status);

  std::shared_ptr<State> state_;
  QString microphone_;
  StreamFactory factory_;
};

}  // namespace vesk::assistant::voice
