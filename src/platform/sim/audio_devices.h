#pragma once
// The device layer of this machine: scripted devices that tests feed block by block, test
// microphones that play PCM on their own thread, and optionally the real PortAudio devices after
// them. Like PortAudio, the layer reads the connected devices only when it is initialised.

#include "platform/os/audio_devices.h"
#include "platform/sim/test_microphone.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace vesk::sim {

// The host API of test microphones.
inline const QString TEST_HOST_API = QStringLiteral("Vesk test audio");

// A device whose blocks the test hands over with deliver(); failures can be scripted.
struct ScriptedDevice {
  QString name;
  QString host_api = QStringLiteral("ALSA");
  int input_channels = 1;
  int output_channels = 0;
  double default_sample_rate = 48000.0;
  int open_error = os::AUDIO_NO_ERROR;   // open_input fails with this code
  int start_error = os::AUDIO_NO_ERROR;  // start fails with this code
  int close_error = os::AUDIO_NO_ERROR;  // close fails with this code (the stream still closes)
};

class AudioDevices final : public os::AudioDevices {
 public:
  struct Options {
    bool portaudio = false;         // list and open the machine's PortAudio devices after the sim's
    bool test_microphones = false;  // connect default_test_microphones()
  };
  explicit AudioDevices(Options options);
  AudioDevices() : AudioDevices(Options{}) {}
  ~AudioDevices() override;

  // The connected devices; the layer sees a change at its next initialise.
  void connect(ScriptedDevice device);
  void connect(TestMicrophone microphone);
  void disconnect(const QString& name);
  // The default input by name ("" = the first input device).
  void set_default_input(const QString& name);

  // Hands one block to every started stream of the scripted device `name`, on the calling thread;
  // returns the number of streams that took it.
  int deliver(const QString& name, const QByteArray& pcm, unsigned long status = 0);

  int initialize_calls() const;
  int terminate_calls() const;
  // Streams opened and not yet closed.
  int open_streams() const;
  // The parameters of every successful open, in order.
  std::vector<os::InputStreamParameters> opened() const;
  // The most recently opened test microphone stream (for its counters), or null.
  std::shared_ptr<TestMicrophoneStream> last_test_stream() const;

  int initialize() override;
  int terminate() override;
  bool initialized() const override;
  std::vector<os::AudioHostApiInfo> host_apis() const override;
  std::vector<os::AudioDeviceInfo> devices() const override;
  int default_input_device() const override;
  std::unique_ptr<os::AudioInputStream> open_input(const os::InputStreamParameters& parameters,
                                                   os::AudioInputCallback callback) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The microphones a person running the program here can choose: "Vesk test tone" (a quiet 440 Hz
// tone) and, when $VESK_TEST_MICROPHONE_WAV names a readable 16 kHz mono WAV file, "Vesk test
// recording" playing it in a loop.
std::vector<TestMicrophone> default_test_microphones();

// Installs a fresh layer as the process's audio devices and returns it.
std::shared_ptr<AudioDevices> install_audio_devices(AudioDevices::Options options = {});

}  // namespace vesk::sim
