/*
 * Turns a list of connected devices into PortAudio-style device indices and opens input streams on
 * them. initialize() copies the connected list, adds the machine's PortAudio devices when the
 * options ask for them, and fixes the default input; open_input() then picks a stream class by the
 * kind of entry and wraps it in a StreamHandle. Both need the layer to be initialised before a
 * stream can be had, and terminate() closes what is open and drops the indices. The layer's mutex
 * guards the shared State, while a scripted stream has a mutex of its own; blocks are delivered
 * and streams closed with the layer's mutex released, so a callback may query the layer.
 */
#include "platform/sim/audio_devices.h"

#include "core/threads.h"
#include "platform/os/installed.h"

#include <alsa/error.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <QFileInfo>

#include <algorithm>
#include <mutex>
#include <optional>

namespace vesk::sim {

namespace {

// The microphone member decides which stream open_input() builds: a TestMicrophoneStream when it
// is set, otherwise a ScriptedStream fed through deliver().
struct Connected {
  ScriptedDevice device;
  std::optional<TestMicrophone> microphone;  // set for a test microphone
};

// One device of the list read at initialise.
struct Entry {
  // This is a copy, so connecting or disconnecting after initialise leaves the listed devices and
  // their indices as they were.
  Connected connected;
  // Kept apart from the position in the list because the sim's devices come first: with three of
  // them, PortAudio device 0 is normally entry 3. It stays -1 for the sim's own devices, and
  // open_input() tells the two kinds apart by that.
  int portaudio_index = -1;  // a PortAudio device
};

// PortAudio's start probes every ALSA device name and tries to reach a JACK server; on a machine
// without sound cards or JACK both libraries print a hundred lines of that probing to standard
// error at every start. What PortAudio finds is still what the device list shows, so their own
// printing is off while PortAudio starts, each time it starts, and the handlers from before are
// back right after: a busy device or a lost stream later in the run still says so.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// The handlers are the process's, and two layers may start PortAudio at once: one start at a time
// turns them off and puts back what it found.
std::mutex probe_mutex;

// The old handlers must be read before the quiet ones go in. Pa_Initialize reports failure through
// its return value, so the handlers are put back after a failed start as well.
PaError start_portaudio_quietly() {
  std::lock_guard lock(probe_mutex);
  const snd_lib_error_handler_t alsa = snd_lib_error;
  const auto jack_error = jack_error_callback;
  const auto jack_info = jack_info_callback;
  snd_lib_error_set_handler(quiet_alsa);
  jack_set_error_function(quiet_jack);
  jack_set_info_function(quiet_jack);
  const PaError started = Pa_Initialize();
  snd_lib_error_set_handler(alsa);
  jack_set_error_function(jack_error);
  jack_set_info_function(jack_info);
  return started;
}

// Builds the exception but does not throw it. A code without a case here, such as an arbitrary
// scripted one, keeps its number and takes the host error text.
os::AudioDeviceError error(int code) {
  switch (code) {
    case os::AUDIO_NOT_INITIALIZED:
      return os::AudioDeviceError(code, "PortAudio not initialized");
    case os::AUDIO_INVALID_CHANNEL_COUNT:
      return os::AudioDeviceError(code, "Invalid number of channels");
    case os::AUDIO_INVALID_SAMPLE_RATE:
      return os::AudioDeviceError(code, "Invalid sample rate");
    case os::AUDIO_INVALID_DEVICE:
      return os::AudioDeviceError(code, "Invalid device");
    case os::AUDIO_DEVICE_UNAVAILABLE:
      return os::AudioDeviceError(code, "Device unavailable");
    case os::AUDIO_BAD_STREAM:
      return os::AudioDeviceError(code, "Invalid stream pointer");
    default:
      return os::AudioDeviceError(code, "Unanticipated host error");
  }
}

// A stream of a scripted device: blocks arrive through deliver() on the caller's thread.
class ScriptedStream final : public os::AudioInputStream {
 public:
  // The device is held by value, so the scripted start and close errors are those of the moment
  // the stream was opened.
  ScriptedStream(ScriptedDevice device, os::InputStreamParameters parameters, os::AudioInputCallback callback)
      : device_(std::move(device)), parameters_(parameters), callback_(std::move(callback)) {}

  void start() override {
    std::lock_guard lock(mutex_);
    if (closed_) throw error(os::AUDIO_BAD_STREAM);
    if (device_.start_error != os::AUDIO_NO_ERROR) throw error(device_.start_error);
    started_ = true;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    if (closed_) throw error(os::AUDIO_BAD_STREAM);
    started_ = false;
  }
  // The stream is marked closed before a scripted error is thrown, so the error comes out once and
  // a second close() returns quietly.
  void close() override {
    std::lock_guard lock(mutex_);  // waits for a block being handed over
    if (closed_) return;
    started_ = false;
    closed_ = true;
    if (device_.close_error != os::AUDIO_NO_ERROR) throw error(device_.close_error);
  }
  bool active() const override {
    std::lock_guard lock(mutex_);
    return started_;
  }

  // The mutex is held during the callback, which is what lets stop() and close() promise that no
  // block is in progress once they return. The mutex is not recursive, so the callback must not
  // call this stream's own methods.
  bool deliver(const QByteArray& pcm, unsigned long status) {
    std::lock_guard lock(mutex_);
    if (!started_ || closed_) return false;
    // Samples are 16-bit, so a frame is two bytes per channel: 960 bytes of mono are 480 frames,
    // of stereo 240. Bytes that do not fill a whole frame are not counted.
    const auto frames = static_cast<unsigned long>(pcm.size() / (2 * std::max(1, parameters_.channels)));
    os::AudioStreamTiming timing;
    timing.current_time = elapsed_;
    timing.input_adc_time = elapsed_;
    // Time advances by the audio delivered, not by a clock: 480 frames at 48000 Hz add 0.01 s. The
    // timing above was taken first, so it gives the start of the block, 0.0 for the first one.
    // Stopping and starting again does not reset it.
    elapsed_ += static_cast<double>(frames) / parameters_.sample_rate;
    callback_(pcm.constData(), frames, timing, status);
    return true;
  }

 private:
  ScriptedDevice device_;
  os::InputStreamParameters parameters_;
  os::AudioInputCallback callback_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool closed_ = false;
  double elapsed_ = 0.0;
};

// A stream of one of the machine's PortAudio devices.
class PortAudioStream final : public os::AudioInputStream {
 public:
  // PortAudio keeps only a raw pointer to the callback, so the callback lives on the heap at a
  // fixed address for as long as this object. If opening fails, check() throws from here and there
  // is no stream to close.
  PortAudioStream(int device, const os::InputStreamParameters& parameters, os::AudioInputCallback callback)
      : callback_(std::make_unique<os::AudioInputCallback>(std::move(callback))) {
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = parameters.channels;
    input.sampleFormat = paInt16;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    input.suggestedLatency = info != nullptr ? info->defaultLowInputLatency : 0.0;
    input.hostApiSpecificStreamInfo = nullptr;  // no WASAPI host API on this machine
    check(Pa_OpenStream(&stream_, &input, nullptr, parameters.sample_rate, parameters.frames_per_buffer, paNoFlag,
                        &PortAudioStream::trampoline, callback_.get()));
  }
  // Runs before the members are destroyed, so PortAudio has let go of the stream before the
  // callback it points to is freed.
  ~PortAudioStream() override {
    if (stream_ != nullptr) Pa_CloseStream(stream_);
  }

  void start() override { check(Pa_StartStream(live())); }
  void stop() override { check(Pa_StopStream(live())); }
  void close() override {
    if (stream_ == nullptr) return;
    // The pointer is cleared before the result is checked. Otherwise a close that fails would be
    // tried again on the same stream by the destructor.
    PaStream* stream = std::exchange(stream_, nullptr);
    check(Pa_CloseStream(stream));
  }
  // Pa_IsStreamActive answers 1, 0 or a negative error code; comparing with 1 makes an error count
  // as not active.
  bool active() const override { return stream_ != nullptr && Pa_IsStreamActive(stream_) == 1; }

 private:
  static void check(PaError code) {
    if (code != paNoError) throw os::AudioDeviceError(code, Pa_GetErrorText(code));
  }
  // Starting or stopping after close() gives the bad stream error here instead of passing a null
  // stream to PortAudio.
  PaStream* live() const {
    if (stream_ == nullptr) throw error(os::AUDIO_BAD_STREAM);
    return stream_;
  }
  // Called by PortAudio on its own thread. An exception must not unwind through the C library, so
  // it is reported here and the stream carries on with the next block.
  static int trampoline(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                        PaStreamCallbackFlags flags, void* user) {
    try {
      os::AudioStreamTiming timing;
      if (time != nullptr) {
        timing.input_adc_time = time->inputBufferAdcTime;
        timing.current_time = time->currentTime;
        timing.output_dac_time = time->outputBufferDacTime;
      }
      (*static_cast<os::AudioInputCallback*>(user))(static_cast<const char*>(input), frames, timing, flags);
    } catch (...) {
      report_uncaught(QStringLiteral("audio callback"), std::current_exception());
    }
    return paContinue;
  }

  std::unique_ptr<os::AudioInputCallback> callback_;
  PaStream* stream_ = nullptr;
};

}  // namespace

// The layer's record of a stream in use. For a scripted device both pointers share one object:
// `stream` is for closing it, `scripted` for reaching deliver(). `device` is the name that
// deliver() matches.
struct OpenStream {
  std::shared_ptr<os::AudioInputStream> stream;
  std::shared_ptr<ScriptedStream> scripted;  // set for a scripted device
  QString device;
};

// Held by shared pointer so that stream handles can refer to it weakly and find out whether the
// layer still exists.
struct AudioDevices::State {
  mutable std::mutex mutex;
  Options options;
  // The live list, changed by connect() and disconnect(); `entries` below is the copy that indices
  // refer to between initialise and terminate.
  std::vector<Connected> connected;
  QString default_name;
  bool initialized = false;
  bool portaudio_up = false;
  std::vector<os::AudioHostApiInfo> host_apis;
  std::vector<Entry> entries;
  int default_input = os::AUDIO_NO_DEVICE;
  int initialize_error = os::AUDIO_NO_ERROR;
  int initialize_calls = 0;
  int terminate_calls = 0;
  std::vector<OpenStream> open;
  // Terminating does not clear this or the call counters, so they cover the whole life of the
  // layer.
  std::vector<os::InputStreamParameters> opened;
  // Weak, so remembering the stream for its counters does not keep it alive after its handle is
  // gone.
  std::weak_ptr<TestMicrophoneStream> last_test;

  // Removes a stream from the open list; the stream itself is closed by the caller.
  void forget(const os::AudioInputStream* stream) {
    // The calling handle still owns the stream, so erasing the record does not destroy it under
    // this lock. A stream that terminate() has already taken off the list is simply not found.
    std::lock_guard lock(mutex);
    std::erase_if(open, [stream](const OpenStream& s) { return s.stream.get() == stream; });
  }
};

namespace {

// What open_input hands out: closing it closes the stream and takes it off the layer's open list
// (also when closing fails); destroying it closes it.
class StreamHandle final : public os::AudioInputStream {
 public:
  // The state is weak because a handle may outlive the layer; closing it then still closes the
  // stream and skips the list.
  StreamHandle(std::shared_ptr<os::AudioInputStream> stream, std::weak_ptr<AudioDevices::State> state)
      : stream_(std::move(stream)), state_(std::move(state)) {}
  ~StreamHandle() override {
    try {
      close();
    } catch (...) {
    }
  }
  void start() override { stream_->start(); }
  void stop() override { stream_->stop(); }
  void close() override {
    // The destructor of this local runs on return and on a throw alike, so a stream whose close
    // reports an error does not stay in open_streams(). It runs after the close, with the layer's
    // mutex not yet taken.
    struct Forget {
      StreamHandle* self;
      ~Forget() {
        if (auto state = self->state_.lock()) state->forget(self->stream_.get());
      }
    } forget{this};
    stream_->close();
  }
  bool active() const override { return stream_->active(); }

 private:
  std::shared_ptr<os::AudioInputStream> stream_;
  std::weak_ptr<AudioDevices::State> state_;
};

}  // namespace

AudioDevices::AudioDevices(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
  if (options.test_microphones) {
    for (TestMicrophone& microphone : default_test_microphones()) connect(std::move(microphone));
  }
}

AudioDevices::~AudioDevices() {
  try {
    terminate();
  } catch (...) {
  }
}

void AudioDevices::connect(ScriptedDevice device) {
  std::lock_guard lock(state_->mutex);
  state_->connected.push_back(Connected{std::move(device), std::nullopt});
}

// The device keeps the ScriptedDevice defaults for the rest: one input channel, no outputs and no
// scripted errors.
void AudioDevices::connect(TestMicrophone microphone) {
  ScriptedDevice device;
  device.name = microphone.name;
  device.host_api = TEST_HOST_API;
  device.default_sample_rate = TEST_MICROPHONE_RATE;
  std::lock_guard lock(state_->mutex);
  state_->connected.push_back(Connected{std::move(device), std::move(microphone)});
}

// Removes each device of that name. Streams already open on it keep running, and it stays listed
// until the next initialise, but open_input() reports it as unavailable.
void AudioDevices::disconnect(const QString& name) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->connected, [&name](const Connected& c) { return c.device.name == name; });
}

// Only stores the name; the index is worked out in initialize(), so a change while initialised
// waits for the next one.
void AudioDevices::set_default_input(const QString& name) {
  std::lock_guard lock(state_->mutex);
  state_->default_name = name;
}

int AudioDevices::deliver(const QString& name, const QByteArray& pcm, unsigned long status) {
  // The streams are collected under the lock and fed after it is released, because a callback may
  // call back into the layer. The shared pointers keep them alive meanwhile, and one stopped or
  // closed in between refuses the block and is not counted.
  std::vector<std::shared_ptr<ScriptedStream>> targets;
  {
    std::lock_guard lock(state_->mutex);
    for (const OpenStream& s : state_->open)
      if (s.scripted && s.device == name) targets.push_back(s.scripted);
  }
  int taken = 0;
  for (const auto& stream : targets)
    if (stream->deliver(pcm, status)) ++taken;
  return taken;
}

// The code applies to each later initialise until AUDIO_NO_ERROR is set here; a layer that is
// already up is not affected.
void AudioDevices::fail_initialize(int code) {
  std::lock_guard lock(state_->mutex);
  state_->initialize_error = code;
}

int AudioDevices::initialize_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->initialize_calls;
}

int AudioDevices::terminate_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->terminate_calls;
}

int AudioDevices::open_streams() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->open.size());
}

std::vector<os::InputStreamParameters> AudioDevices::opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

std::shared_ptr<TestMicrophoneStream> AudioDevices::last_test_stream() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_test.lock();
}

// Repeated calls are counted but do not nest: after two initialises a single terminate() shuts the
// layer down.
int AudioDevices::initialize() {
  std::lock_guard lock(state_->mutex);
  ++state_->initialize_calls;
  if (state_->initialized) return os::AUDIO_NO_ERROR;
  if (state_->initialize_error != os::AUDIO_NO_ERROR) return state_->initialize_error;
  State& s = *state_;
  s.host_apis.clear();
  s.entries.clear();
  s.default_input = os::AUDIO_NO_DEVICE;

  // Finds the host API by name or appends it, so devices share one entry: two ALSA devices and a
  // test microphone, in that order, give ALSA index 0 and the test API index 1.
  const auto host_index = [&s](const QString& name) {
    for (std::size_t i = 0; i < s.host_apis.size(); ++i)
      if (s.host_apis[i].name == name) return static_cast<int>(i);
    s.host_apis.push_back(os::AudioHostApiInfo{name, 0, os::AUDIO_NO_DEVICE});
    return static_cast<int>(s.host_apis.size() - 1);
  };
  for (const Connected& c : s.connected) {
    const int host = host_index(c.device.host_api);
    // Taken after host_index(), since appending an API can move the vector's elements and leave an
    // earlier reference dangling.
    auto& api = s.host_apis[static_cast<std::size_t>(host)];
    const int index = static_cast<int>(s.entries.size());
    ++api.device_count;
    if (api.default_input_device == os::AUDIO_NO_DEVICE && c.device.input_channels > 0) api.default_input_device = index;
    s.entries.push_back(Entry{c, -1});
  }

  if (s.options.portaudio) {
    // Without a working PortAudio the machine has no devices of its own; the sim's stay listed.
    s.portaudio_up = start_portaudio_quietly() == paNoError;
  }
  if (s.portaudio_up) {
    const int offset = static_cast<int>(s.host_apis.size());
    for (PaHostApiIndex h = 0; h < Pa_GetHostApiCount(); ++h) {
      const PaHostApiInfo* info = Pa_GetHostApiInfo(h);
      // An API without information still gets an entry, because the devices below find theirs by
      // adding PortAudio's own API number to the offset.
      s.host_apis.push_back(os::AudioHostApiInfo{QString::fromUtf8(info != nullptr ? info->name : "?"), 0,
                                                 os::AUDIO_NO_DEVICE});
    }
    const PaDeviceIndex pa_default = Pa_GetDefaultInputDevice();
    for (PaDeviceIndex d = 0; d < Pa_GetDeviceCount(); ++d) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(d);
      // Skipping a device makes the later list positions differ from PortAudio's numbers, another
      // reason the entry records `d`.
      if (info == nullptr) continue;
      ScriptedDevice device;
      device.name = QString::fromUtf8(info->name);
      device.host_api = s.host_apis[static_cast<std::size_t>(offset + info->hostApi)].name;
      device.input_channels = info->maxInputChannels;
      device.output_channels = info->maxOutputChannels;
      device.default_sample_rate = info->defaultSampleRate;
      const int index = static_cast<int>(s.entries.size());
      auto& api = s.host_apis[static_cast<std::size_t>(offset + info->hostApi)];
      ++api.device_count;
      if (d == pa_default) {
        api.default_input_device = index;
        if (s.default_input == os::AUDIO_NO_DEVICE) s.default_input = index;
      }
      s.entries.push_back(Entry{Connected{device, std::nullopt}, d});
    }
  }

  // The named default wins; else the PortAudio default; else the first input.
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    // A named device without inputs is passed over, and of several with the same name the first
    // with inputs is taken. If none fits, the choice falls through to the default found so far.
    if (!s.default_name.isEmpty() && s.entries[i].connected.device.name == s.default_name &&
        s.entries[i].connected.device.input_channels > 0) {
      s.default_input = static_cast<int>(i);
      break;
    }
  }
  if (s.default_input == os::AUDIO_NO_DEVICE) {
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
      if (s.entries[i].connected.device.input_channels > 0) {
        s.default_input = static_cast<int>(i);
        break;
      }
    }
  }
  s.initialized = true;
  return os::AUDIO_NO_ERROR;
}

int AudioDevices::terminate() {
  std::vector<OpenStream> open;
  bool portaudio_up = false;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->terminate_calls;
    if (!state_->initialized) return os::AUDIO_NOT_INITIALIZED;
    // Everything is taken out of the state under the lock and closed after it. Closing a scripted
    // stream waits for its current callback, and that callback may itself be waiting for this
    // mutex.
    open.swap(state_->open);
    state_->initialized = false;
    // Cleared as it is read, so each successful PortAudio start is matched by one Pa_Terminate.
    portaudio_up = std::exchange(state_->portaudio_up, false);
    state_->host_apis.clear();
    state_->entries.clear();
    state_->default_input = os::AUDIO_NO_DEVICE;
  }
  // Like PortAudio, terminating closes every stream still open.
  for (OpenStream& s : open) {
    // One stream failing to close must not leave the rest open, so errors are dropped here.
    // Handles still held by callers now refer to closed streams, and closing them again does
    // nothing for scripted and PortAudio streams.
    try {
      s.stream->close();
    } catch (...) {
    }
  }
  open.clear();
  if (portaudio_up) return Pa_Terminate();
  return os::AUDIO_NO_ERROR;
}

bool AudioDevices::initialized() const {
  std::lock_guard lock(state_->mutex);
  return state_->initialized;
}

std::vector<os::AudioHostApiInfo> AudioDevices::host_apis() const {
  std::lock_guard lock(state_->mutex);
  return state_->host_apis;
}

std::vector<os::AudioDeviceInfo> AudioDevices::devices() const {
  std::lock_guard lock(state_->mutex);
  std::vector<os::AudioDeviceInfo> out;
  for (const Entry& e : state_->entries) {
    const ScriptedDevice& d = e.connected.device;
    int host = 0;
    for (std::size_t i = 0; i < state_->host_apis.size(); ++i) {
      if (state_->host_apis[i].name == d.host_api) {
        host = static_cast<int>(i);
        break;
      }
    }
    out.push_back(os::AudioDeviceInfo{d.name, host, d.input_channels, d.output_channels, d.default_sample_rate});
  }
  return out;
}

int AudioDevices::default_input_device() const {
  std::lock_guard lock(state_->mutex);
  return state_->default_input;
}

// Checks run from the layer to the device: initialised, index, channel count, then for the sim's
// devices still connected, scripted open error and, for test microphones, sample rate. The first
// that fails is thrown, and nothing is recorded for a failed open.
std::unique_ptr<os::AudioInputStream> AudioDevices::open_input(const os::InputStreamParameters& parameters,
                                                               os::AudioInputCallback callback) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (!s.initialized) throw error(os::AUDIO_NOT_INITIALIZED);
  if (parameters.device < 0 || static_cast<std::size_t>(parameters.device) >= s.entries.size()) {
    throw error(os::AUDIO_INVALID_DEVICE);
  }
  const Entry& entry = s.entries[static_cast<std::size_t>(parameters.device)];
  const ScriptedDevice& device = entry.connected.device;
  if (parameters.channels < 1 || parameters.channels > device.input_channels) {
    throw error(os::AUDIO_INVALID_CHANNEL_COUNT);
  }

  OpenStream open;
  open.device = device.name;
  if (entry.portaudio_index >= 0) {
    open.stream = std::make_shared<PortAudioStream>(entry.portaudio_index, parameters, std::move(callback));
  } else {
    // Looks in the live list, not the copy from initialise, so a device unplugged since then fails
    // like real hardware. The match is by name, so one reconnected under the same name opens
    // again, with the settings copied at initialise.
    const bool connected = std::any_of(s.connected.begin(), s.connected.end(),
                                       [&device](const Connected& c) { return c.device.name == device.name; });
    if (!connected) throw error(os::AUDIO_DEVICE_UNAVAILABLE);
    if (device.open_error != os::AUDIO_NO_ERROR) throw error(device.open_error);
    if (entry.connected.microphone) {
      if (parameters.sample_rate != TEST_MICROPHONE_RATE) throw error(os::AUDIO_INVALID_SAMPLE_RATE);
      auto stream = std::make_shared<TestMicrophoneStream>(*entry.connected.microphone, parameters, std::move(callback));
      s.last_test = stream;
      open.stream = stream;
    } else {
      open.scripted = std::make_shared<ScriptedStream>(device, parameters, std::move(callback));
      open.stream = open.scripted;
    }
  }
  s.opened.push_back(parameters);
  // The caller owns only this handle; the layer keeps its own reference to the stream underneath,
  // so terminate() can close it while the caller still holds the handle.
  auto handle = std::make_unique<StreamHandle>(open.stream, state_);
  s.open.push_back(std::move(open));
  return handle;
}

// The environment variable is read on each call, so a layer with test microphones picks it up when
// constructed, not when initialised.
std::vector<TestMicrophone> default_test_microphones() {
  std::vector<TestMicrophone> out;
  out.push_back(TestMicrophone{QStringLiteral("Vesk test tone"), tone_pcm(440.0, 1.0, 0.05), true, 1.0});
  const QString wav = qEnvironmentVariable("VESK_TEST_MICROPHONE_WAV");
  if (!wav.isEmpty() && QFileInfo(wav).isReadable()) {
    try {
      out.push_back(TestMicrophone{QStringLiteral("Vesk test recording"), read_wav_pcm(wav), true, 1.0});
    } catch (...) {
      // Not a usable file: only the tone is offered.
    }
  }
  return out;
}

std::shared_ptr<AudioDevices> install_audio_devices(AudioDevices::Options options) {
  auto devices = std::make_shared<AudioDevices>(options);
  os::install<os::AudioDevices>(devices);
  return devices;
}

}  // namespace vesk::sim
