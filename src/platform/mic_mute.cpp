/*
 * Answers one mute query by walking Core Audio from enumerator to capture endpoint to its volume
 * interface, fetching each afresh per call. Every step that fails or yields a null object ends the
 * walk with an empty result, so a caller can tell "unknown" from "not muted". The one state that
 * outlives a call is a per-thread flag for COM set-up, which has to come before any object is
 * created.
 */
#include "platform/mic_mute.h"

#include "platform/os/audio_endpoints.h"
#include "platform/os/installed.h"

#include <vector>

namespace vesk::platform {

namespace {

// COM has been set up on this thread (or tried and found in another apartment).
thread_local bool ready = false;

// The friendly name of a device, when it is stored as a wide string; the value is freed either way.
std::optional<QString> friendly_name(os::AudioEndpoints& com, os::MMDevice& device) {
  std::shared_ptr<os::PropertyStore> store;
  if (os::failed(device.OpenPropertyStore(os::STGM_READ, &store)) || !store) return std::nullopt;
  os::PropVariant value;
  const os::HRESULT hr = store->GetValue(os::PKEY_DEVICE_FRIENDLY_NAME, &value);
  std::optional<QString> name;
  if (!os::failed(hr) && value.vt == os::VT_LPWSTR) name = QString::fromStdU16String(value.text);
  // Runs after the text has been copied into `name`, and also when GetValue failed or the type was
  // not a wide string.
  com.PropVariantClear(&value);
  return name;
}

std::shared_ptr<os::MMDevice> find_device(os::AudioEndpoints& com, os::MMDeviceEnumerator& enumerator,
                                          const QString& name) {
  std::shared_ptr<os::MMDevice> device;
  if (name.isEmpty()) {
    if (os::failed(enumerator.GetDefaultAudioEndpoint(os::FLOW_CAPTURE, os::ROLE_CONSOLE, &device))) return nullptr;
    return device;
  }
  std::shared_ptr<os::MMDeviceCollection> collection;
  if (os::failed(enumerator.EnumAudioEndpoints(os::FLOW_CAPTURE, os::DEVICE_STATE_ACTIVE, &collection)) ||
      !collection) {
    return nullptr;
  }
  std::uint32_t count = 0;
  if (os::failed(collection->GetCount(&count))) return nullptr;
  std::vector<std::shared_ptr<os::MMDevice>> matches;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::shared_ptr<os::MMDevice> item;
    // One unreadable entry abandons the search, because it might have been a second match.
    if (os::failed(collection->Item(i, &item)) || !item) return nullptr;
    // An endpoint whose name cannot be read compares as an empty optional, which equals no string,
    // so it is passed over.
    if (friendly_name(com, *item) == name) matches.push_back(item);
  }
  // Two endpoints sharing the name give null, as the name alone cannot tell which is meant.
  return matches.size() == 1 ? matches.front() : nullptr;
}

}  // namespace

std::optional<bool> microphone_muted(const QString& name) {
  try {
    const auto com = os::get<os::AudioEndpoints>();
    if (!com) return std::nullopt;
    if (!ready) {
      // Already in another apartment: carry on in that one.
      com->CoInitializeEx(os::COINIT_APARTMENTTHREADED);
      // Set whatever the call returned, so each thread tries only once.
      ready = true;
    }
    std::shared_ptr<os::Unknown> created;
    if (os::failed(com->CoCreateInstance(os::CLSID_MM_DEVICE_ENUMERATOR, os::CLSCTX_ALL, os::IID_MM_DEVICE_ENUMERATOR,
                                         &created))) {
      return std::nullopt;
    }
    // The cast also gives null when creation reported success without an object.
    const auto enumerator = std::dynamic_pointer_cast<os::MMDeviceEnumerator>(created);
    if (!enumerator) return std::nullopt;
    const auto device = find_device(*com, *enumerator, name);
    if (!device) return std::nullopt;
    std::shared_ptr<os::Unknown> activated;
    if (os::failed(device->Activate(os::IID_AUDIO_ENDPOINT_VOLUME, os::CLSCTX_ALL, &activated))) return std::nullopt;
    const auto volume = std::dynamic_pointer_cast<os::AudioEndpointVolume>(activated);
    if (!volume) return std::nullopt;
    bool muted = false;
    if (os::failed(volume->GetMute(&muted))) return std::nullopt;
    return muted;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vesk::platform
