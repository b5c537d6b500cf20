#pragma once
// The audio device layer: host APIs, the device list read when the layer starts, and raw input
// streams whose blocks arrive on the layer's own thread. Shaped after PortAudio (error codes,
// status flags, a device list that only changes across terminate + initialise).

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::os {

// Error codes (0 is success; failures are negative).
inline constexpr int AUDIO_NO_ERROR = 0;
inline constexpr int AUDIO_NOT_INITIALIZED = -10000;
inline constexpr int AUDIO_INVALID_CHANNEL_COUNT = -9998;
inline constexpr int AUDIO_INVALID_SAMPLE_RATE = -9997;
inline constexpr int AUDIO_INVALID_DEVICE = -9996;
inline constexpr int AUDIO_INTERNAL_ERROR = -9986;
inline constexpr int AUDIO_DEVICE_UNAVAILABLE = -9985;
inline constexpr int AUDIO_STREAM_IS_STOPPED = -9983;
inline constexpr int AUDIO_STREAM_IS_NOT_STOPPED = -9982;
inline constexpr int AUDIO_BAD_STREAM = -9988;

// No device (the default input when there is none).
inline constexpr int AUDIO_NO_DEVICE = -1;

// Status flags handed to the input callback with a block.
inline constexpr unsigned long AUDIO_INPUT_UNDERFLOW = 0x1;
inline constexpr unsigned long AUDIO_INPUT_OVERFLOW = 0x2;
inline constexpr unsigned long AUDIO_OUTPUT_UNDERFLOW = 0x4;
inline constexpr unsigned long AUDIO_OUTPUT_OVERFLOW = 0x8;
inline constexpr unsigned long AUDIO_PRIMING_OUTPUT = 0x10;

// A failure of the device layer itself, with its code and the layer's own short error text.
class AudioDeviceError : public std::runtime_error {
 public:
  AudioDeviceError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

struct AudioHostApiInfo {
  QString name;  // "ALSA", "Windows WASAPI", ...
  int device_count = 0;
  int default_input_device = AUDIO_NO_DEVICE;
};

// One device record of the list, in the layer's order; its index in devices() is its device index.
struct AudioDeviceInfo {
  QString name;
  int host_api = 0;  // index into host_apis()
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_sample_rate = 0.0;
};

struct AudioStreamTiming {
  double input_adc_time = 0.0;
  double current_time = 0.0;
  double output_dac_time = 0.0;
};

// Signed 16-bit little-endian samples only.
struct InputStreamParameters {
  int device = AUDIO_NO_DEVICE;
  int channels = 1;
  double sample_rate = 16000.0;
  unsigned long frames_per_buffer = 1600;
  // Host-API settings: WASAPI with automatic format conversion (only for a WASAPI device).
  bool wasapi_auto_convert = false;
};

// Called on the layer's thread for each block: the raw bytes (frames x channels x 2, valid only
// during the call), the frame count, the timing and the status flags. It must not block.
using AudioInputCallback =
    std::function<void(const char* data, unsigned long frames, const AudioStreamTiming& timing, unsigned long status)>;

// One opened raw input stream, created stopped. Failures throw AudioDeviceError.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Closes the stream (stopping it first); no block arrives after it returns, even when it fails.
  virtual void close() = 0;
  virtual bool active() const = 0;
};

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // Starts the layer and reads the device list; returns an error code.
  virtual int initialize() = 0;
  // Stops the layer; every stream still open is closed.
  virtual int terminate() = 0;
  virtual bool initialized() const = 0;
  // The lists read at the last initialise (empty while not initialised).
  virtual std::vector<AudioHostApiInfo> host_apis() const = 0;
  virtual std::vector<AudioDeviceInfo> devices() const = 0;
  virtual int default_input_device() const = 0;
  // Opens a raw input stream (not started). Throws AudioDeviceError.
  virtual std::unique_ptr<AudioInputStream> open_input(const InputStreamParameters& parameters,
                                                       AudioInputCallback callback) = 0;
};

}  // namespace vesk::os
