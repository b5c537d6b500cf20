/*
 * Looks the installed facility up on each call and turns its absence into an ordinary value, so
 * callers need no check of their own.
 */
#include "platform/system_info.h"

#include "platform/os/installed.h"
#include "platform/os/system_info.h"

namespace vesk::platform {

SystemDetails system_details() {
  const auto info = os::get<os::SystemInfo>();
  if (!info) return {QStringLiteral("unknown"), QStringLiteral("unknown"), QStringLiteral("unknown")};
  return {info->system_name(), info->release(), info->version()};
}

std::optional<QString> user_default_geo_name() {
  const auto info = os::get<os::SystemInfo>();
  if (!info || !info->has_geo_name()) return std::nullopt;
  char16_t buffer[16] = {};
  const int written = info->user_default_geo_name(buffer, 16);
  if (written <= 0) return std::nullopt;
  // The length comes from the terminator, not from `written`; the bound of 16 keeps a completely
  // filled buffer from being read past its end.
  int length = 0;
  while (length < 16 && buffer[length] != u'\0') ++length;
  return QString::fromUtf16(buffer, length);
}

std::optional<QString> build_number() {
  const auto info = os::get<os::SystemInfo>();
  if (!info) return std::nullopt;
  return info->build_number();
}

}  // namespace vesk::platform
