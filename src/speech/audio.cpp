/*
 * Lists and opens microphones through the installed device layer, with one process-wide state
 * behind one mutex. microphones and open_microphone lock it, let layer match the state to the
 * installed layer, then have list refresh and filter the devices. open_microphone also enters the
 * new Microphone in the open set, and Microphone::close takes it out; while that set is not empty,
 * refresh puts off a restart.
 */
#include "speech/audio.h"

#include "platform/os/installed.h"

#include <mutex>
#include <set>

namespace vesk::speech {

namespace {

struct ModuleState {
  // Recursive because open_microphone destroys its new Microphone under the lock if the insertion
  // fails, and closing it locks again.
  std::recursive_mutex mutex;
  bool stale = false;
  std::set<const Microphone*> open;
  // The layer the flags belong to; a newly installed layer starts with a fresh list.
  std::weak_ptr<os::AudioDevices> layer;
};

ModuleState& state() {
  static ModuleState s;
  return s;
}

// The installed layer, under the module lock.
std::shared_ptr<os::AudioDevices> layer(ModuleState& s) {
  auto current = os::get<os::AudioDevices>();
  if (current != s.layer.lock()) {
    s.layer = current;
    s.stale = false;
    s.open.clear();
  }
  return current;
}

bool is_wasapi(const std::vector<os::AudioHostApiInfo>& apis, int host_api) {
  return host_api >= 0 && static_cast<std::size_t>(host_api) < apis.size() &&
         apis[static_cast<std::size_t>(host_api)].name.contains(QStringLiteral("WASAPI"));
}

// Under the module lock: restart the layer when the list is out of date and nothing is open; make
// sure it has been started at all.
void refresh(ModuleState& s, os::AudioDevices& devices) {
  if (s.stale && s.open.empty()) {
    if (devices.initialized()) devices.terminate();
    devices.initialize();
    // Cleared last, so a failed initialize leaves the list stale and the next call tries again.
    s.stale = false;
  } else if (!devices.initialized()) {
    devices.initialize();
  }
}

std::vector<ListedMicrophone> list(ModuleState& s, os::AudioDevices& devices) {
  refresh(s, devices);
  const auto apis = devices.host_apis();
  const auto all = devices.devices();
  std::vector<ListedMicrophone> inputs;
  bool any_wasapi = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].max_input_channels <= 0) continue;
    // The index is the position in the layer's full list, taken before filtering, because opening
    // needs that number. With an output at 0, an MME input at 1 and a WASAPI input at 2, the
    // result is only the entry with index 2.
    inputs.push_back(ListedMicrophone{static_cast<int>(i), all[i]});
    any_wasapi = any_wasapi || is_wasapi(apis, all[i].host_api);
  }
  if (any_wasapi) {
    std::erase_if(inputs, [&apis](const ListedMicrophone& m) { return !is_wasapi(apis, m.description.host_api); });
  }
  return inputs;
}

}  // namespace

Microphone::Microphone(std::unique_ptr<os::AudioInputStream> stream) : stream_(std::move(stream)) {}

Microphone::~Microphone() {
  if (closed_) return;
  try {
    close();
  } catch (...) {
  }
}

void Microphone::start() { stream_->start(); }

void Microphone::stop() { stream_->stop(); }

void Microphone::close() {
  // Leaves the open set after the stream's close has returned or thrown, so no refresh restarts
  // the layer while the stream is still closing.
  struct LeaveOpenSet {
    const Microphone* self;
    ~LeaveOpenSet() {
      ModuleState& s = state();
      std::lock_guard lock(s.mutex);
      s.open.erase(self);
    }
  } leave{this};
  // Set before the call that may throw, so the destructor does not close a second time.
  closed_ = true;
  stream_->close();
}

void devices_changed() {
  ModuleState& s = state();
  std::lock_guard lock(s.mutex);
  s.stale = true;
}

std::vector<ListedMicrophone> microphones() {
  ModuleState& s = state();
  std::lock_guard lock(s.mutex);
  const auto devices = layer(s);
  if (!devices) return {};
  return list(s, *devices);
}

std::unique_ptr<Microphone> open_microphone(const QString& name, MicrophoneCallback callback) {
  ModuleState& s = state();
  std::lock_guard lock(s.mutex);
  const auto devices = layer(s);
  if (!devices) throw os::AudioDeviceError(os::AUDIO_NOT_INITIALIZED, "no audio device layer");
  const auto inputs = list(s, *devices);

  os::InputStreamParameters parameters;
  parameters.channels = MIC_CHANNELS;
  parameters.sample_rate = MIC_SAMPLE_RATE;
  parameters.frames_per_buffer = MIC_BLOCK_FRAMES;
  const ListedMicrophone* chosen = nullptr;
  for (const ListedMicrophone& m : inputs) {
    if (m.description.name == name) {
      chosen = &m;
      break;
    }
  }
  if (chosen != nullptr) {
    parameters.device = chosen->index;
    // WASAPI shared mode accepts only the device's own format unless Windows converts it.
    parameters.wasapi_auto_convert = is_wasapi(devices->host_apis(), chosen->description.host_api);
  } else if (!name.isEmpty()) {
    throw MicrophoneMissing(name);
  } else {
    parameters.device = devices->default_input_device();
  }

  std::unique_ptr<Microphone> microphone(new Microphone(devices->open_input(parameters, std::move(callback))));
  s.open.insert(microphone.get());
  return microphone;
}

int open_microphones() {
  ModuleState& s = state();
  std::lock_guard lock(s.mutex);
  // Called for its side effect: after a change of layer the count starts again at 0.
  layer(s);
  return static_cast<int>(s.open.size());
}

}  // namespace vesk::speech
