/*
 * Turns an HRESULT into the message text a ComError carries.
 */
#include "platform/os/automation.h"

#include <cstdio>

namespace vesk::os {

namespace {
std::string describe(HResult code) {
  char text[40];
  // %X needs an unsigned argument; E_POINTER gives "COM error 0x80004003".
  std::snprintf(text, sizeof text, "COM error 0x%08X", static_cast<unsigned>(code));
  return text;
}
}  // namespace

ComError::ComError(HResult code) : std::runtime_error(describe(code)), code_(code) {}

}  // namespace vesk::os
