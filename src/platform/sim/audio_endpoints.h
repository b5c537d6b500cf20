#pragma once
// The machine's audio endpoints as the sim models them: a list of endpoints (friendly name and the
// type it is stored as, data flow, state, mute flag), one default capture endpoint, COM set-up per
// thread, and failures a test can script per operation.

#include "platform/os/audio_endpoints.h"

#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::sim {

struct AudioEndpoint {
  QString id;
  QString name;                              // the friendly name
  std::uint16_t value_type = os::VT_LPWSTR;  // how the name is stored (VT_EMPTY: no name at all)
  std::uint32_t flow = os::FLOW_CAPTURE;
  std::uint32_t state = os::DEVICE_STATE_ACTIVE;
  bool muted = false;
};

class AudioEndpoints final : public os::AudioEndpoints {
 public:
  AudioEndpoints();

  // Adds an endpoint (its id defaults to its name).
  void add(AudioEndpoint endpoint);
  // The default capture endpoint of the console role, by id ("" = none).
  void set_default(const QString& id);
  void set_muted(const QString& id, bool muted);
  void set_state(const QString& id, std::uint32_t state);

  // Makes every call of the named operation ("CoCreateInstance", "EnumAudioEndpoints",
  // "GetDefaultAudioEndpoint", "GetCount", "Item", "OpenPropertyStore", "GetValue", "Activate",
  // "GetMute") fail with `hr`; HR_OK clears it.
  void fail(const QString& operation, os::HRESULT hr);
  // What CoInitializeEx answers (HR_OK, or HR_RPC_CHANGED_MODE for a thread in another apartment).
  void set_co_initialize_result(os::HRESULT hr);

  int co_initialize_calls() const;
  int enumerators_created() const;
  // Property values handed out and not freed.
  int values_outstanding() const;

  os::HRESULT CoInitializeEx(std::uint32_t apartment) override;
  os::HRESULT CoCreateInstance(const os::Guid& clsid, std::uint32_t context, const os::Guid& iid,
                               std::shared_ptr<os::Unknown>* out) override;
  os::HRESULT PropVariantClear(os::PropVariant* value) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Installs a fresh set of endpoints as the process's audio endpoints and returns it.
std::shared_ptr<AudioEndpoints> install_audio_endpoints();

}  // namespace vesk::sim
