/*
 * Ties the stored install state to the sharing switch, the crash listener, the timers and the
 * worker that sends reports. The constructor builds the state, settles the switch, applies it and
 * starts a run, and only then adds the listener and the timers; with `available_` off it stops
 * once the state is built. A report's body is prepared on the calling thread, sent by the worker
 * and confirmed back into the state. Callbacks that may outlive the runtime hold shared pieces
 * (the state, the mirror flag, the epoch counter) or a QPointer.
 */
#include "tour/app_health_runtime.h"

#include "core/crash_log.h"
#include "core/features.h"
#include "core/log.h"
#include "records/storage.h"
#include "vesk/build_config.h"

#include <QPointer>

namespace vesk::tour::health {

HealthRuntime::HealthRuntime(records::Settings& settings, std::shared_ptr<service::backend::Backend> backend,
                             HealthWork work, QObject* parent, Options options)
    : QObject(parent),
      settings_(settings),
      backend_(std::move(backend)),
      work_(std::move(work)),
      available_(options.available),
      scheduler_(options.scheduler ? std::move(options.scheduler) : live_edit::qt_scheduler()),
      version_(options.version.isEmpty() ? QString::fromUtf8(build::VERSION) : options.version) {
  // The state is built, and its file read, in every build.
  const QString install = options.install_path.isEmpty() ? records::data_path(QStringLiteral("install.json"))
                                                         : options.install_path;
  const QString tag = options.tag_path.isEmpty() ? records::data_path(QStringLiteral("download-tag.txt"))
                                                 : options.tag_path;
  state_ = std::make_shared<InstallState>(install, tag, options.clock ? options.clock : SystemClock::shared());
  if (!available_) return;

  // The first-run default: only a new installation outside the EU and EEA starts with sharing on.
  if (!settings_.app_health_choice_made) {
    // `fresh_install` is tested first, so an installation that is not new gets sharing off without
    // its region being read. The choice counts as made either way, and a failed save leaves both
    // values standing in memory for this run.
    settings_.share_app_health = settings_.fresh_install && default_share(windows_region());
    settings_.app_health_choice_made = true;
    try {
      settings_.save();
    } catch (...) {
      log::error(QStringLiteral("health: local state failed\n") + crash_log::describe(std::current_exception()));
    }
  }
  // The installer's tag is taken over with sharing on or off.
  guarded([this] { state_->import_tag(); });
  // The state is switched on or off before `start_run`, so the run begins on a state that already
  // agrees with the setting.
  apply();
  guarded([this] { state_->start_run(); });
  sharing_mirror_->store(sharing());
  // Errors anywhere in the program record their site while sharing is on.
  std::weak_ptr<InstallState> weak = state_;
  // The listener holds the state weakly, so it does not keep it alive, and shares the mirror, so a
  // call on another thread never reads `settings_`.
  listener_ = crash_log::add_listener([weak, mirror = sharing_mirror_](const crash_log::Stack& stack) {
    if (!mirror->load()) return;
    if (const std::shared_ptr<InstallState> state = weak.lock()) state->error(crash_site(stack));
  });
  // The first report about 20 s after start, then one every 24 hours counted from start.
  timers_started_ = true;
  const int epoch = timer_epoch_->load();
  QPointer<HealthRuntime> self(this);
  // The shot remembers the epoch it was armed in. Armed at 0 and closed before it fires, it finds
  // 1 and does nothing; the QPointer covers a runtime already destroyed.
  scheduler_->single_shot(FIRST_REPORT_MS, [self, epoch, voided = timer_epoch_] {
    if (self && voided->load() == epoch) self->ping();
  });
  arm_daily();
}

HealthRuntime::~HealthRuntime() {
  // Whatever shuts down without `close` still lets go of the listener and the pending timers.
  timer_epoch_->fetch_add(1);
  // `close` leaves -1 here, so a listener is not removed twice. The run is not marked as ended on
  // this path; that is left to `close`.
  if (listener_ >= 0) crash_log::remove_listener(listener_);
}

void HealthRuntime::arm_daily() {
  const int epoch = timer_epoch_->load();
  QPointer<HealthRuntime> self(this);
  scheduler_->single_shot(REPORT_EVERY_MS, [self, epoch, voided = timer_epoch_] {
    if (!self || voided->load() != epoch) return;
    // The next shot is armed before the report, so a ping that returns early still leaves the
    // daily chain running.
    self->arm_daily();
    self->ping();
  });
}

void HealthRuntime::guarded(const std::function<void()>& call) const {
  try {
    call();
  } catch (...) {
    log::error(QStringLiteral("health: local state failed\n") + crash_log::describe(std::current_exception()));
  }
}

bool HealthRuntime::sharing() const { return available_ && settings_.share_app_health; }

void HealthRuntime::apply() {
  if (sharing()) {
    guarded([this] { state_->enable(); });
  } else {
    guarded([this] { state_->disable(); });
  }
}

void HealthRuntime::set_sharing(bool on) {
  if (!available_ || settings_.share_app_health == on) return;
  settings_.share_app_health = on;
  // The crash listener sees only the mirror, so it is changed together with the setting.
  sharing_mirror_->store(sharing());
  settings_.save();
  apply();
  if (on) guarded([this] { state_->start_run(); });
}

void HealthRuntime::count(const QString& code) {
  if (!sharing()) return;
  guarded([this, &code] { state_->count(code); });
}

void HealthRuntime::reader_phase(const QString& phase, qint64 generation, bool visual) {
  if (!sharing()) return;
  for (const QString& code : reader_.codes(phase, generation, visual)) count(code);
}

std::optional<QString> HealthRuntime::link_id() const {
  if (!sharing() || !state_->needs_link()) return std::nullopt;
  return state_->install_id();
}

void HealthRuntime::linked(const QString& install_id) {
  guarded([this, &install_id] { state_->mark_linked(install_id); });
}

std::function<void(const QString&)> HealthRuntime::linker() const {
  // The closure owns a share of the state and catches for itself, because `guarded` would need the
  // runtime.
  return [state = state_](const QString& install_id) {
    try {
      state->mark_linked(install_id);
    } catch (...) {
      log::error(QStringLiteral("health: local state failed\n") + crash_log::describe(std::current_exception()));
    }
  };
}

void HealthRuntime::account_deleted() {
  if (!sharing()) return;
  // The server dropped this installation's record with the account: a fresh id from here on.
  guarded([this] { state_->disable(); });
  // The setting has not changed, so this switches the state straight back on.
  apply();
  guarded([this] { state_->start_run(); });
}

void HealthRuntime::ping() {
  if (!sharing() || !backend_ || !work_) return;
  std::optional<json::Json> body;
  try {
    body = state_->ping_body(version_, windows_build());
  } catch (...) {
    log::warning(QStringLiteral("health: could not prepare a report"));
    return;
  }
  if (!body) return;
  // The job and its completion run on the worker; they hold the state, never the runtime.
  std::shared_ptr<service::backend::Backend> backend = backend_;
  std::shared_ptr<InstallState> state = state_;
  const json::Json sent = *body;
  work_([backend, sent] {
          backend->app_ping(sent);
          // Only the presence of a result is tested below, so the value itself carries nothing.
          return std::any(true);
        },
        [state, sent](std::optional<std::any> result, const QString&) {
          if (!result) {
            log::warning(QStringLiteral("health: report not sent"));
            return;
          }
          try {
            // The state gets exactly the body that was sent, not whatever it holds by now.
            state->sent(sent);
          } catch (...) {
            log::error(QStringLiteral("health: local state failed\n") + crash_log::describe(std::current_exception()));
          }
        });
}

void HealthRuntime::close() {
  if (closed_) return;
  closed_ = true;
  timer_epoch_->fetch_add(1);
  if (listener_ >= 0) {
    crash_log::remove_listener(listener_);
    listener_ = -1;
  }
  if (available_) guarded([this] { state_->end_run(); });
}

}  // namespace vesk::tour::health
