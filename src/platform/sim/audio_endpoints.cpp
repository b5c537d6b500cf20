/*
 * Models a machine's audio endpoints behind COM-like interfaces. A caller goes from
 * CoCreateInstance to an enumerator, from there to a collection or the default device, and from a
 * device to its mute flag or property store. The objects handed out carry ids and a shared State
 * instead of endpoint data, so the mute flag and the name are looked up afresh on each call and
 * later changes show. Scripted failures and counters live in the same State. One mutex guards it,
 * and State::failure takes that mutex itself, so a method must call it before locking.
 */
#include "platform/sim/audio_endpoints.h"

#include "platform/os/installed.h"

#include <set>

namespace vesk::sim {

struct AudioEndpoints::State {
  mutable std::mutex mutex;
  std::vector<AudioEndpoint> endpoints;
  QString default_id;
  std::map<QString, os::HRESULT> failures;
  os::HRESULT co_initialize_result = os::HR_OK;
  int co_initialize_calls = 0;
  int enumerators = 0;
  std::uint64_t next_allocation = 1;
  std::set<std::uint64_t> outstanding;

  os::HRESULT failure(const char* operation) const {
    std::lock_guard lock(mutex);
    const auto it = failures.find(QString::fromLatin1(operation));
    return it == failures.end() ? os::HR_OK : it->second;
  }
  // The caller must hold the mutex and stop using the pointer before releasing it, because add can
  // reallocate the vector. Among endpoints with the same id the first one added wins.
  const AudioEndpoint* find(const QString& id) const {
    for (const AudioEndpoint& e : endpoints)
      if (e.id == id) return &e;
    return nullptr;
  }
};

namespace {

using State = AudioEndpoints::State;

class Volume final : public os::AudioEndpointVolume {
 public:
  Volume(std::shared_ptr<State> state, QString id) : state_(std::move(state)), id_(std::move(id)) {}
  os::HRESULT GetMute(bool* muted) override {
    if (muted == nullptr) return os::HR_E_POINTER;
    if (const auto hr = state_->failure("GetMute"); os::failed(hr)) return hr;
    std::lock_guard lock(state_->mutex);
    const AudioEndpoint* e = state_->find(id_);
    if (e == nullptr) return os::HR_DEVICE_INVALIDATED;
    *muted = e->muted;
    return os::HR_OK;
  }

 private:
  std::shared_ptr<State> state_;
  QString id_;
};

class Store final : public os::PropertyStore {
 public:
  Store(std::shared_ptr<State> state, QString id) : state_(std::move(state)), id_(std::move(id)) {}
  os::HRESULT GetValue(const os::PropertyKey& key, os::PropVariant* value) override {
    if (value == nullptr) return os::HR_E_POINTER;
    if (const auto hr = state_->failure("GetValue"); os::failed(hr)) return hr;
    std::lock_guard lock(state_->mutex);
    const AudioEndpoint* e = state_->find(id_);
    if (e == nullptr) return os::HR_DEVICE_INVALIDATED;
    *value = os::PropVariant{};
    // Another key, or an endpoint stored as VT_EMPTY, is a success with a blank value and takes no
    // allocation number. The reset comes first so that nothing from an earlier call shows through.
    if (!(key == os::PKEY_DEVICE_FRIENDLY_NAME) || e->value_type == os::VT_EMPTY) return os::HR_OK;
    value->vt = e->value_type;
    if (e->value_type == os::VT_I4) {
      // toLongLong gives 0 for a name that is not a whole number: "42" is stored as 42, "USB mic"
      // as 0.
      value->number = e->name.toLongLong();
    } else {
      value->text = e->name.toStdU16String();
    }
    // Numbers start at 1, which leaves 0 to mean that there is nothing to free. Filling the same
    // value again without clearing it leaves the old number in outstanding, so values_outstanding
    // shows the leak.
    value->allocation = state_->next_allocation++;
    state_->outstanding.insert(value->allocation);
    return os::HR_OK;
  }

 private:
  std::shared_ptr<State> state_;
  QString id_;
};

class Device final : public os::MMDevice {
 public:
  Device(std::shared_ptr<State> state, QString id) : state_(std::move(state)), id_(std::move(id)) {}
  os::HRESULT Activate(const os::Guid& iid, std::uint32_t, std::shared_ptr<os::Unknown>* out) override {
    if (out == nullptr) return os::HR_E_POINTER;
    if (const auto hr = state_->failure("Activate"); os::failed(hr)) return hr;
    // A scripted failure is tested first, so it wins even when the interface asked for is not
    // offered.
    if (!(iid == os::IID_AUDIO_ENDPOINT_VOLUME)) return os::HR_E_NOINTERFACE;
    *out = std::make_shared<Volume>(state_, id_);
    return os::HR_OK;
  }
  os::HRESULT OpenPropertyStore(std::uint32_t access, std::shared_ptr<os::PropertyStore>* out) override {
    if (out == nullptr) return os::HR_E_POINTER;
    if (access != os::STGM_READ) return os::HR_E_INVALIDARG;
    if (const auto hr = state_->failure("OpenPropertyStore"); os::failed(hr)) return hr;
    *out = std::make_shared<Store>(state_, id_);
    return os::HR_OK;
  }

 private:
  std::shared_ptr<State> state_;
  QString id_;
};

// Keeps the ids chosen when the enumeration ran, so count and order stay fixed while endpoints are
// added or change state. ids_ is not modified after construction, so reading it takes no lock.
class Collection final : public os::MMDeviceCollection {
 public:
  Collection(std::shared_ptr<State> state, std::vector<QString> ids) : state_(std::move(state)), ids_(std::move(ids)) {}
  os::HRESULT GetCount(std::uint32_t* count) override {
    if (count == nullptr) return os::HR_E_POINTER;
    if (const auto hr = state_->failure("GetCount"); os::failed(hr)) return hr;
    *count = static_cast<std::uint32_t>(ids_.size());
    return os::HR_OK;
  }
  os::HRESULT Item(std::uint32_t index, std::shared_ptr<os::MMDevice>* out) override {
    if (out == nullptr) return os::HR_E_POINTER;
    if (const auto hr = state_->failure("Item"); os::failed(hr)) return hr;
    if (index >= ids_.size()) return os::HR_E_INVALIDARG;
    *out = std::make_shared<Device>(state_, ids_[index]);
    return os::HR_OK;
  }

 private:
  std::shared_ptr<State> state_;
  std::vector<QString> ids_;
};

class Enumerator final : public os::MMDeviceEnumerator {
 public:
  explicit Enumerator(std::shared_ptr<State> state) : state_(std::move(state)) {}
  os::HRESULT EnumAudioEndpoints(std::uint32_t flow, std::uint32_t state_mask,
                                 std::shared_ptr<os::MMDeviceCollection>* out) override {
    if (out == nullptr) return os::HR_E_POINTER;
    if (const auto hr = state_->failure("EnumAudioEndpoints"); os::failed(hr)) return hr;
    std::vector<QString> ids;
    {
      std::lock_guard lock(state_->mutex);
      // The state is tested as bits: sharing one bit with state_mask is enough, and a mask of 0
      // selects nothing.
      for (const AudioEndpoint& e : state_->endpoints)
        if ((flow == os::FLOW_ALL || e.flow == flow) && (e.state & state_mask) != 0) ids.push_back(e.id);
    }
    *out = std::make_shared<Collection>(state_, std::move(ids));
    return os::HR_OK;
  }
  os::HRESULT GetDefaultAudioEndpoint(std::uint32_t flow, std::uint32_t, std::shared_ptr<os::MMDevice>* out) override {
    if (out == nullptr) return os::HR_E_POINTER;
    if (const auto hr = state_->failure("GetDefaultAudioEndpoint"); os::failed(hr)) return hr;
    std::lock_guard lock(state_->mutex);
    const AudioEndpoint* e = state_->find(state_->default_id);
    // Stricter than the enumeration: the flow is compared exactly and the state must equal ACTIVE.
    // After set_state to another value the default is no longer found, although default_id still
    // names it.
    if (e == nullptr || e->flow != flow || e->state != os::DEVICE_STATE_ACTIVE) return os::HR_E_NOTFOUND;
    *out = std::make_shared<Device>(state_, e->id);
    return os::HR_OK;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

AudioEndpoints::AudioEndpoints() : state_(std::make_shared<State>()) {}

// Duplicate ids are accepted; lookups then use the first, while set_muted and set_state change
// each match.
void AudioEndpoints::add(AudioEndpoint endpoint) {
  if (endpoint.id.isEmpty()) endpoint.id = endpoint.name;
  std::lock_guard lock(state_->mutex);
  state_->endpoints.push_back(std::move(endpoint));
}

void AudioEndpoints::set_default(const QString& id) {
  std::lock_guard lock(state_->mutex);
  state_->default_id = id;
}

void AudioEndpoints::set_muted(const QString& id, bool muted) {
  std::lock_guard lock(state_->mutex);
  for (AudioEndpoint& e : state_->endpoints)
    if (e.id == id) e.muted = muted;
}

void AudioEndpoints::set_state(const QString& id, std::uint32_t state) {
  std::lock_guard lock(state_->mutex);
  for (AudioEndpoint& e : state_->endpoints)
    if (e.id == id) e.state = state;
}

void AudioEndpoints::fail(const QString& operation, os::HRESULT hr) {
  std::lock_guard lock(state_->mutex);
  if (hr == os::HR_OK) {
    state_->failures.erase(operation);
  } else {
    state_->failures[operation] = hr;
  }
}

void AudioEndpoints::set_co_initialize_result(os::HRESULT hr) {
  std::lock_guard lock(state_->mutex);
  state_->co_initialize_result = hr;
}

int AudioEndpoints::co_initialize_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->co_initialize_calls;
}

int AudioEndpoints::enumerators_created() const {
  std::lock_guard lock(state_->mutex);
  return state_->enumerators;
}

int AudioEndpoints::values_outstanding() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->outstanding.size());
}

os::HRESULT AudioEndpoints::CoInitializeEx(std::uint32_t) {
  std::lock_guard lock(state_->mutex);
  // Counted before the result is read, so refused calls count too.
  ++state_->co_initialize_calls;
  return state_->co_initialize_result;
}

os::HRESULT AudioEndpoints::CoCreateInstance(const os::Guid& clsid, std::uint32_t, const os::Guid& iid,
                                             std::shared_ptr<os::Unknown>* out) {
  if (out == nullptr) return os::HR_E_POINTER;
  if (const auto hr = state_->failure("CoCreateInstance"); os::failed(hr)) return hr;
  if (!(clsid == os::CLSID_MM_DEVICE_ENUMERATOR)) return os::HR_CLASS_NOT_REGISTERED;
  if (!(iid == os::IID_MM_DEVICE_ENUMERATOR)) return os::HR_E_NOINTERFACE;
  {
    // Reached only after both ids are accepted, so refused requests leave the count as it was.
    std::lock_guard lock(state_->mutex);
    ++state_->enumerators;
  }
  *out = std::make_shared<Enumerator>(state_);
  return os::HR_OK;
}

os::HRESULT AudioEndpoints::PropVariantClear(os::PropVariant* value) {
  if (value == nullptr) return os::HR_E_POINTER;
  std::lock_guard lock(state_->mutex);
  // Erasing a number that is already gone does nothing, so clearing a copy of a value as well
  // lowers the count only once.
  if (value->allocation != 0) state_->outstanding.erase(value->allocation);
  *value = os::PropVariant{};
  return os::HR_OK;
}

std::shared_ptr<AudioEndpoints> install_audio_endpoints() {
  auto endpoints = std::make_shared<AudioEndpoints>();
  // The installed object is also the one returned, so what a test scripts on it reaches the code
  // that uses the installed endpoints.
  os::install<os::AudioEndpoints>(endpoints);
  return endpoints;
}

}  // namespace vesk::sim
