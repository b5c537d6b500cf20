// The update binding: the update row's state machine on the UI thread.
#include "app/updater.h"

#include "core/log.h"
#include "core/threads.h"

#include <QDesktopServices>
#include <QUrl>

#include <system_error>

namespace vesk::app::updater {

// The defaults are filled in first because `clicked` and `hand_off` call these two hooks without
// testing them; the other hooks may stay empty. The signals are connected before
// `settings_changed` starts the updater, so no report can come before its slot is in place.
UpdateBinding::UpdateBinding(records::Settings& settings, Updater& updater, Hooks hooks, QObject* parent)
    : QObject(parent), settings_(settings), updater_(updater), hooks_(std::move(hooks)) {
  if (!hooks_.launcher) hooks_.launcher = &launch_installer;
  if (!hooks_.open_url) hooks_.open_url = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
  connect(&updater_, &Updater::available, this, &UpdateBinding::available);
  connect(&updater_, &Updater::progress, this, &UpdateBinding::progress);
  connect(&updater_, &Updater::ready, this, &UpdateBinding::ready);
  connect(&updater_, &Updater::failed, this, &UpdateBinding::failed);
  connect(&updater_, &Updater::cancelled, this, &UpdateBinding::cancelled);
  settings_changed();
}

// An empty or throwing hook counts as not busy, so a broken hook cannot hold up an update for
// good.
bool UpdateBinding::busy() const {
  try {
    return hooks_.busy && hooks_.busy();
  } catch (...) {
    return false;
  }
}

void UpdateBinding::show(UpdateText text) {
  try {
    if (hooks_.show) hooks_.show(text);
  } catch (...) {
    report_uncaught(QStringLiteral("update row"), std::current_exception());
  }
}

void UpdateBinding::settings_changed() { updater_.start(settings_.check_updates); }

void UpdateBinding::sync() { updater_.pause(busy()); }

void UpdateBinding::close() { updater_.close(); }

void UpdateBinding::available(const Release& release) {
  release_ = release;
  cancelled();
  // The notice appears once per version, while the row above is refreshed on every report.
  if (settings_.update_seen == release.version) return;
  try {
    if (hooks_.notify) hooks_.notify(QString::fromUtf8(NOTICE_TITLE), QStringLiteral("Vesk %1 is ready").arg(release.version));
  } catch (...) {
    report_uncaught(QStringLiteral("update notice"), std::current_exception());
  }
  // Set even when the notice threw, and kept in memory when saving fails, so this run does not
  // repeat it.
  settings_.update_seen = release.version;
  try {
    settings_.save();
  } catch (...) {
    log::warning(QStringLiteral("update notice: settings not saved: ") + failure_type_name(std::current_exception()));
  }
}

// Also the reset step of `available`: it drops any installer path, so the next click downloads
// afresh. After the hand-off nothing may bring the row back.
void UpdateBinding::cancelled() {
  if (state_ == QLatin1String("launched")) return;
  path_.reset();
  state_ = QStringLiteral("available");
  if (release_) show({UpdateText::Kind::available, updater_.frozen(), std::nullopt});
}

void UpdateBinding::clicked() {
  if (!release_ || state_ == QLatin1String("launched")) return;
  if (!updater_.frozen()) {
    try {
      hooks_.open_url(hooks_.website);
    } catch (...) {
      report_uncaught(QStringLiteral("update row"), std::current_exception());
    }
    return;
  }
  if (state_ == QLatin1String("downloading")) {
    // The state stays "downloading" here; the updater's `cancelled` signal moves it on.
    updater_.cancel();
    return;
  }
  if (busy()) {
    show({UpdateText::Kind::waiting_to_install, path_.has_value(), std::nullopt});
    return;
  }
  // A path is held after `ready` came while busy, or after a failed launch, so this click starts
  // the installer without a new download.
  if (path_) {
    hand_off();
    return;
  }
  sync();
  if (updater_.install(*release_)) {
    state_ = QStringLiteral("downloading");
    show({UpdateText::Kind::downloading, false, std::nullopt});
  }
}

void UpdateBinding::progress(qint64 received, qint64 total) {
  if (state_ != QLatin1String("downloading") || total <= 0) return;
  // Rounded down: 199 of 200 bytes gives 99. The product is taken in 64 bits, since 209,715,200 *
  // 100 does not fit in 32.
  show({UpdateText::Kind::downloading, false, static_cast<int>(received * 100 / total)});
}

void UpdateBinding::ready(const QString& path) {
  if (state_ != QLatin1String("downloading")) return;
  path_ = path;
  state_ = QStringLiteral("ready");
  // `sync` only pauses or resumes downloads, so a waiting installer starts on the owner's next
  // click.
  if (busy()) {
    show({UpdateText::Kind::waiting_to_install, true, std::nullopt});
    return;
  }
  hand_off();
}

void UpdateBinding::failed(const QString&) {
  state_ = QStringLiteral("failed");
  show({UpdateText::Kind::failed, false, std::nullopt});
}

void UpdateBinding::hand_off() {
  if (!path_ || !release_) return;
  // The checked copy is what starts: a file changed on disk since its download never does.
  const std::optional<QString> installer = copy_verified_installer(*path_, *release_);
  if (!installer) {
    log::warning(QStringLiteral("update install: ") + QStringLiteral("NotVerified"));
    // With the path dropped, the next click downloads again; a launch failure below keeps it.
    path_.reset();
    failed();
    return;
  }
  try {
    hooks_.launcher(*installer);
  } catch (...) {
    log::warning(QStringLiteral("update install: ") + failure_type_name(std::current_exception()));
    failed();
    return;
  }
  // Set before quitting, so clicks arriving during shut-down cannot start a second installer.
  state_ = QStringLiteral("launched");
  try {
    if (hooks_.quit) hooks_.quit();
  } catch (...) {
    report_uncaught(QStringLiteral("update hand-off"), std::current_exception());
  }
}

}  // namespace vesk::app::updater
