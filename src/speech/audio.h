#pragma once
// The one way the program lists microphones and opens one. Every stream has the same shape:
// 16 kHz, one channel, signed 16-bit samples, blocks of 1600 frames (0.1 s, 3200 bytes) handed to a
// callback on the device layer's own thread.
//
// The device layer reads its device list once, when it starts; a device change only marks the list
// out of date, and the next listing restarts the layer, unless a microphone is open, in which case
// the restart waits until none is.

#include "platform/os/audio_devices.h"

#include <QString>

#include <memory>
#include <stdexcept>
#include <vector>

namespace vesk::speech {

inline constexpr int MIC_SAMPLE_RATE = 16000;
inline constexpr int MIC_CHANNELS = 1;
inline constexpr unsigned long MIC_BLOCK_FRAMES = 1600;
inline constexpr int MIC_BLOCK_BYTES = 3200;

// The chosen microphone is not connected.
class MicrophoneMissing : public std::runtime_error {
 public:
  explicit MicrophoneMissing(const QString& name) : std::runtime_error("microphone missing"), name_(name) {}
  const QString& name() const noexcept { return name_; }

 private:
  QString name_;
};

// (raw block bytes, frame count, timing, status flags), on the device layer's thread. Must not block.
using MicrophoneCallback = os::AudioInputCallback;

// One opened input stream. start/stop pass through to the stream (failures pass unchanged);
// close closes the stream and, even when that fails, leaves the open set. Destroying a microphone
// that is still open closes it and swallows the failure.
class Microphone {
 public:
  ~Microphone();
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  void start();
  void stop();
  void close();
  bool closed() const { return closed_; }

 private:
  friend std::unique_ptr<Microphone> open_microphone(const QString& name, MicrophoneCallback callback);
  explicit Microphone(std::unique_ptr<os::AudioInputStream> stream);

  std::unique_ptr<os::AudioInputStream> stream_;
  bool closed_ = false;
};

// One listed input: its device index and the device's record (callers read `description.name`).
struct ListedMicrophone {
  int index = 0;
  os::AudioDeviceInfo description;
};

// Marks the device list out of date. Any thread.
void devices_changed();

// The input devices, in the layer's order; only the WASAPI ones when any input is WASAPI.
// Refreshes the list first when it is out of date and no microphone is open.
std::vector<ListedMicrophone> microphones();

// Opens (does not start) the first listed input named exactly `name`; "" opens the layer's default
// input. Throws MicrophoneMissing for a non-empty name that matches no listed input, and
// os::AudioDeviceError for failures of the layer itself.
std::unique_ptr<Microphone> open_microphone(const QString& name, MicrophoneCallback callback);

// The number of microphones opened and not yet closed.
int open_microphones();

}  // namespace vesk::speech
