// Linked into every program of a sanitized build, so each runs by hand as the test suite runs it:
// LeakSanitizer knows the third-party suppressions of tests/lsan.supp, and unless ALSA_CONFIG_PATH
// is set, the sound library reads the null configuration of tests/alsa.conf (the machine's own
// loads and unloads ALSA's plugins, whose allocations LeakSanitizer then reports and cannot name).
#include "vesk/lsan_suppressions.h"

#include <cstdlib>

#include <unistd.h>

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return VESK_LSAN_SUPPRESSIONS;
}

namespace {

__attribute__((constructor)) void use_null_sound_configuration() {
  if (std::getenv("ALSA_CONFIG_PATH") == nullptr && ::access(VESK_NULL_ALSA_CONFIG, R_OK) == 0) {
    ::setenv("ALSA_CONFIG_PATH", VESK_NULL_ALSA_CONFIG, 0);
  }
}

}  // namespace
