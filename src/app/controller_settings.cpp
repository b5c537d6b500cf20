// Pushing the owner's settings into every long-lived part, the reader glue, and whether Escape is
// claimed.
#include "app/controller.h"
#include "app/controller_internal.h"

#include "app/startup.h"
#include "core/crash_log.h"
#include "core/log.h"
#include "platform/os/installed.h"
#include "platform/os/registry.h"

#include <QSystemTrayIcon>

namespace vesk::app {
namespace {

// The command the Run value holds, or nothing.
std::optional<QString> run_command() {
  std::shared_ptr<os::Registry> registry = os::get<os::Registry>();
  if (!registry) return std::nullopt;
  std::unique_ptr<os::RegistryKey> key;
  if (registry->open_key(os::RegistryHive::CurrentUser, QString::fromUtf8(startup::RUN_KEY), os::RegistryAccess::Read,
                         &key) != 0 ||
      !key) {
    return std::nullopt;
  }
  QString data;
  if (key->query_value(QString::fromUtf8(startup::VALUE), &data) != 0) return std::nullopt;
  return data;
}

QString shortcut_title(const QString& shortcut) {
  if (shortcut == QLatin1String("f8")) return QStringLiteral("F8");
  if (shortcut == QLatin1String("ctrl_space")) return QStringLiteral("Ctrl + Space");
  return QStringLiteral("Right Ctrl");
}

}  // namespace

void Controller::apply_settings() {
  // Reduced motion.
  const bool reduced = settings.reduced_motion || !platform::animations_enabled();
  overlay->set_reduced(reduced);
  landing->set_reduced(reduced);
  overlay->set_tick_interval(16);
  // Live words.
  overlay->set_transcript_visible(settings.show_live_transcript);
  if (active() && settings.show_live_transcript) overlay->set_transcript(committed, partial, language);
  // The reading overlay.
  if (reader->has_overlay()) {
    reader->set_overlay_reduced_motion(reduced);
    reader->set_overlay_text_visible(settings.show_reader_text);
  }
  // The texts that name the shortcut.
  window->refresh_idle_message();
  refresh_tour();
  if (tray != nullptr) {
    tray->setToolTip(QStringLiteral("Vesk · ") + shortcut_title(settings.shortcut) + QStringLiteral(" to start and finish"));
  }
  // The shortcut itself.
  if (hotkeys && !hotkeys->configure(settings.shortcut)) {
    window->set_message(QStringLiteral("This shortcut is unavailable. Choose another in Settings."));
  }
  // Reading availability and the sounds.
  reader_busy();
  cues->enabled = settings.sounds;
  if (assistant_binding != nullptr) assistant_binding->apply();
  // The assistant's shortcut: the setting when the assistant is built in, else "none".
  configure_assistant_shortcut();
  // The clipboard and history choices.
  live_edit::set_keep_clipboard(settings.keep_clipboard);
  try {
    history->set_limit(settings.history_limit);
  } catch (...) {
    log::warning(QStringLiteral("history: could not apply the limit"));
  }
  // The warm tokens follow a changed plan or word list.
  {
    bool rewarm = false;
    {
      std::lock_guard lock(_account_lock);
      rewarm = (_warm_modes && *_warm_modes != warm_plan()) || (_warm_digest && *_warm_digest != vocabulary_digest());
    }
    discard_preconnect();
    if (rewarm) warm_tokens();
  }
  // Launch at login; a value that starts another command is rewritten to ours.
  try {
    const std::optional<QString> command = run_command();
    const bool present = command.has_value() || startup::launch_at_login_enabled();
    if (present != settings.launch_at_login ||
        (settings.launch_at_login && command && *command != startup::launch_command())) {
      startup::set_launch_at_login(settings.launch_at_login);
    }
  } catch (...) {
    log::warning("startup: could not update the Run entry\n" + crash_log::describe(std::current_exception()));
  }
  // The browser link follows the assistant switch.
  sync_browser_link();
}

void Controller::reader_status(const QString& message) {
  window->set_message(message);
  reader_busy();
}

void Controller::reader_state_changed(const QString& phase) {
  if (phase != QLatin1String("idle")) discard_preconnect();
  try {
    if (health != nullptr) health->reader_phase(phase, reader->generation(), reader->visual());
  } catch (...) {
    log::warning("health: count failed\n" + crash_log::describe(std::current_exception()));
  }
  if (phase == QLatin1String("reading") && tour_running) {
    try {
      tour->reading_started();
    } catch (...) {
      log::error("tour: could not note the reading\n" + crash_log::describe(std::current_exception()));
    }
  }
  if (assistant_binding != nullptr) assistant_binding->sync();
  reader_busy();
  set_escape_active();
}

void Controller::reader_usage_updated(double cost) { refresh_cost(cost, true); }

void Controller::set_escape_active() {
  // The updater pauses a download while busy.
  try {
    if (update_binding != nullptr) update_binding->sync();
  } catch (...) {
  }
  if (!hotkeys) return;
  const bool working = active() || reader->active() || (assistant_binding != nullptr && assistant_binding->active()) ||
                       reader->phase() != QLatin1String("idle");
  try {
    hotkeys->set_active(working || _notice_up, working);
  } catch (...) {
    log::warning(QStringLiteral("shortcuts: could not switch Escape"));
  }
}

}  // namespace vesk::app
