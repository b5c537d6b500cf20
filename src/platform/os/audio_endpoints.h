#pragma once
// Audio endpoints as Core Audio exposes them through COM: a device enumerator, collections of
// endpoints, each endpoint's property store (its friendly name) and its endpoint volume (the mute
// flag). Methods return HRESULT-style codes (negative = failure) and hand objects out through
// out-parameters, as the facility does.

#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk::os {

using HRESULT = std::int32_t;
inline constexpr HRESULT HR_OK = 0;
inline constexpr HRESULT HR_FALSE = 1;
inline constexpr HRESULT HR_E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT HR_E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT HR_E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT HR_E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT HR_E_NOTFOUND = static_cast<HRESULT>(0x80070490u);
inline constexpr HRESULT HR_CLASS_NOT_REGISTERED = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT HR_RPC_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT HR_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004u);
inline constexpr bool failed(HRESULT hr) { return hr < 0; }

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

struct PropertyKey {
  Guid fmtid;
  std::uint32_t pid = 0;
  bool operator==(const PropertyKey&) const = default;
};

// Identifiers used by the mute check.
inline constexpr Guid CLSID_MM_DEVICE_ENUMERATOR = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr Guid IID_MM_DEVICE_ENUMERATOR = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr Guid IID_MM_DEVICE_COLLECTION = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
inline constexpr Guid IID_MM_DEVICE = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
inline constexpr Guid IID_PROPERTY_STORE = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
inline constexpr Guid IID_AUDIO_ENDPOINT_VOLUME = {0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};
// The endpoint's friendly name.
inline constexpr PropertyKey PKEY_DEVICE_FRIENDLY_NAME = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

// Data flows, roles, endpoint states, access modes, contexts and apartments.
inline constexpr std::uint32_t FLOW_RENDER = 0;
inline constexpr std::uint32_t FLOW_CAPTURE = 1;
inline constexpr std::uint32_t FLOW_ALL = 2;
inline constexpr std::uint32_t ROLE_CONSOLE = 0;
inline constexpr std::uint32_t ROLE_MULTIMEDIA = 1;
inline constexpr std::uint32_t ROLE_COMMUNICATIONS = 2;
inline constexpr std::uint32_t DEVICE_STATE_ACTIVE = 0x1;
inline constexpr std::uint32_t DEVICE_STATE_DISABLED = 0x2;
inline constexpr std::uint32_t DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr std::uint32_t DEVICE_STATE_UNPLUGGED = 0x8;
inline constexpr std::uint32_t STGM_READ = 0;
inline constexpr std::uint32_t CLSCTX_ALL = 0x17;
inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;

// Variant types.
inline constexpr std::uint16_t VT_EMPTY = 0;
inline constexpr std::uint16_t VT_I4 = 3;
inline constexpr std::uint16_t VT_BSTR = 8;
inline constexpr std::uint16_t VT_LPSTR = 30;
inline constexpr std::uint16_t VT_LPWSTR = 31;

// A property value: its type, three reserved words, and the value. A string value (VT_LPWSTR,
// VT_BSTR, VT_LPSTR) is in `text`; a number in `number`. Every value read must be freed with
// PropVariantClear.
struct PropVariant {
  std::uint16_t vt = VT_EMPTY;
  std::uint16_t reserved1 = 0;
  std::uint16_t reserved2 = 0;
  std::uint16_t reserved3 = 0;
  std::u16string text;
  std::int64_t number = 0;
  std::uint64_t allocation = 0;  // the facility's record of the value; 0 once freed
};

class Unknown {
 public:
  virtual ~Unknown() = default;
};

class AudioEndpointVolume : public Unknown {
 public:
  virtual HRESULT GetMute(bool* muted) = 0;
};

class PropertyStore : public Unknown {
 public:
  virtual HRESULT GetValue(const PropertyKey& key, PropVariant* value) = 0;
};

class MMDevice : public Unknown {
 public:
  // Activates an interface of the endpoint (IID_AUDIO_ENDPOINT_VOLUME).
  virtual HRESULT Activate(const Guid& iid, std::uint32_t context, std::shared_ptr<Unknown>* out) = 0;
  virtual HRESULT OpenPropertyStore(std::uint32_t access, std::shared_ptr<PropertyStore>* out) = 0;
};

class MMDeviceCollection : public Unknown {
 public:
  virtual HRESULT GetCount(std::uint32_t* count) = 0;
  virtual HRESULT Item(std::uint32_t index, std::shared_ptr<MMDevice>* out) = 0;
};

class MMDeviceEnumerator : public Unknown {
 public:
  virtual HRESULT EnumAudioEndpoints(std::uint32_t flow, std::uint32_t state_mask,
                                     std::shared_ptr<MMDeviceCollection>* out) = 0;
  virtual HRESULT GetDefaultAudioEndpoint(std::uint32_t flow, std::uint32_t role, std::shared_ptr<MMDevice>* out) = 0;
};

// The facility: COM set-up on a thread, object creation, and freeing property values.
class AudioEndpoints {
 public:
  virtual ~AudioEndpoints() = default;
  virtual HRESULT CoInitializeEx(std::uint32_t apartment) = 0;
  virtual HRESULT CoCreateInstance(const Guid& clsid, std::uint32_t context, const Guid& iid,
                                   std::shared_ptr<Unknown>* out) = 0;
  virtual HRESULT PropVariantClear(PropVariant* value) = 0;
};

}  // namespace vesk::os
