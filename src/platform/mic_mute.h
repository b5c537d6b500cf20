#pragma once
// Whether Windows has a microphone muted (the mute key or the Sound settings). A muted microphone
// still streams dither, so the samples cannot tell; the endpoint's own mute flag can.

#include <QString>

#include <optional>

namespace vesk::platform {

// True (muted), false (not muted) or nothing whenever Windows cannot say for sure. `name` is the
// settings' microphone choice compared exactly with the endpoint's friendly name; "" asks about the
// default capture endpoint. Never fails, logs nothing, keeps no object between calls.
std::optional<bool> microphone_muted(const QString& name = {});

}  // namespace vesk::platform
