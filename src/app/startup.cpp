/*
 * Each operation settles on a registry, the caller's or the installed one, opens the key with only
 * the access it needs and acts on the single value. They differ in how they fail: the setter
 * throws the system's code, while the query catches everything and answers false.
 */
#include "app/startup.h"

#include "platform/os/installed.h"

namespace vesk::app::startup {
namespace {

// The given registry, else the installed one (which the caller keeps alive through `holder`).
os::Registry* registry_or_installed(os::Registry* registry, std::shared_ptr<os::Registry>& holder) {
  if (registry != nullptr) return registry;
  holder = os::get<os::Registry>();
  return holder.get();
}

}  // namespace

// The quotes keep a path with spaces in one piece: C:\My Apps\Vesk.exe becomes "C:\My
// Apps\Vesk.exe" --tray.
QString launch_command(const QString& executable) { return '"' + executable + QStringLiteral("\" --tray"); }

void set_launch_at_login(bool enabled, const std::optional<QString>& command, os::Registry* registry) {
  std::shared_ptr<os::Registry> holder;
  os::Registry* system = registry_or_installed(registry, holder);
  if (system == nullptr) throw os::SystemError(os::win_error::FILE_NOT_FOUND);
  std::unique_ptr<os::RegistryKey> key;
  const long opened = system->open_key(os::RegistryHive::CurrentUser, QString::fromUtf8(RUN_KEY),
                                       os::RegistryAccess::SetValue, &key);
  if (opened != os::win_error::SUCCESS) throw os::SystemError(opened);
  if (enabled) {
    // The default command is built even when one is given, because value_or evaluates its argument
    // first.
    const long written = key->set_string(QString::fromUtf8(VALUE), command.value_or(launch_command()));
    if (written != os::win_error::SUCCESS) throw os::SystemError(written);
    return;
  }
  const long deleted = key->delete_value(QString::fromUtf8(VALUE));
  // A value already gone is the wanted state, so switching off twice succeeds.
  if (deleted != os::win_error::SUCCESS && deleted != os::win_error::FILE_NOT_FOUND) throw os::SystemError(deleted);
}

bool launch_at_login_enabled(os::Registry* registry) {
  try {
    std::shared_ptr<os::Registry> holder;
    os::Registry* system = registry_or_installed(registry, holder);
    if (system == nullptr) return false;
    std::unique_ptr<os::RegistryKey> key;
    if (system->open_key(os::RegistryHive::CurrentUser, QString::fromUtf8(RUN_KEY), os::RegistryAccess::Read, &key) !=
        os::win_error::SUCCESS) {
      return false;
    }
    // No output is requested, since the status alone answers the question.
    return key->query_value(QString::fromUtf8(VALUE), nullptr) == os::win_error::SUCCESS;
  } catch (...) {
    return false;
  }
}

}  // namespace vesk::app::startup
