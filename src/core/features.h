#pragma once
// Build switches: features whose code is complete but that exist only when switched on at build time.

namespace vesk::features {
inline constexpr bool ASSISTANT_AVAILABLE = VESK_ASSISTANT_AVAILABLE != 0;
inline constexpr bool CONTACTS_AVAILABLE = VESK_CONTACTS_AVAILABLE != 0;
inline constexpr bool APP_HEALTH_AVAILABLE = VESK_APP_HEALTH_AVAILABLE != 0;
inline constexpr bool PRECONNECT = VESK_PRECONNECT != 0;
// Synthetic keystrokes carrying the test tag act like physical keys only in test builds.
inline constexpr bool TEST_INPUT = VESK_TEST_INPUT != 0;
}  // namespace vesk::features
