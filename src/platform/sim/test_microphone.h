#pragma once
// A microphone for this machine: it plays 16 kHz mono 16-bit PCM (a WAV file or a generated tone)
// in blocks on its own thread, at real speed (one 0.1 s block every 0.1 s) or faster.

#include "platform/os/audio_devices.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk::sim {

inline constexpr int TEST_MICROPHONE_RATE = 16000;

// A sine tone as signed 16-bit little-endian mono PCM at 16 kHz.
QByteArray tone_pcm(double frequency, double seconds, double amplitude = 0.3);

// The samples of a WAV file holding 16 kHz mono 16-bit integer PCM. Throws std::runtime_error for
// a missing file or any other format.
QByteArray read_wav_pcm(const QString& path);

struct TestMicrophone {
  QString name;
  QByteArray pcm;     // played from the start whenever a stream starts
  bool loop = false;  // after the end: play it again, or deliver silence
  // Playback speed against real time: 1 is one block per block duration, 20 is twenty times as
  // fast, 0 delivers blocks as fast as the callback takes them.
  double speed = 1.0;
};

// The stream of a test microphone: blocks of `frames_per_buffer` frames (the last one of the PCM
// padded with silence) handed to the callback on the thread "Vesk test microphone".
class TestMicrophoneStream final : public os::AudioInputStream {
 public:
  TestMicrophoneStream(TestMicrophone microphone, os::InputStreamParameters parameters, os::AudioInputCallback callback);
  ~TestMicrophoneStream() override;

  void start() override;
  void stop() override;
  void close() override;
  bool active() const override { return running_.load(); }

  // Blocks handed to the callback so far (all starts together).
  long long blocks_delivered() const { return delivered_.load(); }
  // Whether every sample of the PCM has been delivered at least once since the last start.
  bool played_through() const { return played_through_.load(); }

 private:
  void run();
  void join();

  TestMicrophone microphone_;
  os::InputStreamParameters parameters_;
  os::AudioInputCallback callback_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> played_through_{false};
  std::atomic<long long> delivered_{0};
  bool closed_ = false;
};

}  // namespace vesk::sim
