// How the program ends: quitting, the orderly closing of every long-lived part before the event loop
// returns, and the reset that wipes the program's own data and starts a fresh instance.
#include "app/controller.h"
#include "app/controller_internal.h"

#include "app/app.h"
#include "core/crash_log.h"
#include "core/log.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSystemTrayIcon>

namespace vesk::app {

const QStringList& data_folder_names() {
  // The program's own entries of the data folder, the rotated backups of its line files included (the
  // lock file is held by the start-up and stays).
  static const QStringList names = {"settings.json",
                                    "history.json",
                                    "stats.json",
                                    "usage.json",
                                    "apps.json",
                                    "session.dpapi",
                                    "vocabulary.json",
                                    "google-oauth.json",
                                    "vesk.log",
                                    "sounds",
                                    "updates",
                                    "voice-samples",
                                    "reader-diagnostics.jsonl",
                                    "reader-diagnostics.jsonl.1",
                                    "reader-diagnostics.jsonl.2",
                                    "install.json",
                                    "download-tag.txt",
                                    "assistant-requests.jsonl",
                                    "assistant-requests.jsonl.1",
                                    "assistant-requests.jsonl.2",
                                    "assistant-requests.jsonl.3"};
  return names;
}

void Controller::quit() {
  if (quitting_) return;  // a second quit while the loop is ending does nothing
  quitting_ = true;
  // A running dictation stops quietly and keeps its words.
  cancel();
  // The window closes from now on instead of hiding to the tray.
  window->set_quitting(true);
  // `aboutToQuit` runs the clean-up before the loop returns.
  if (app != nullptr) app->quit();
}

void Controller::cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  // App health closes before every other part: its timers stop and the run is marked ended.
  try {
    if (health != nullptr) health->close();
  } catch (...) {
    log::warning("cleanup: app health " + crash_log::describe(std::current_exception()));
  }
  // The return watch.
  try {
    if (warm_return) warm_return->close();
  } catch (...) {
    log::warning("cleanup: return watch " + crash_log::describe(std::current_exception()));
  }
  // The pre-connection, waiting up to 2 s for its thread.
  try {
    discard_preconnect();
    if (preconnect) preconnect->join(2.0);
  } catch (...) {
    log::warning("cleanup: pre-connection " + crash_log::describe(std::current_exception()));
  }
  // The update binding.
  try {
    if (update_binding != nullptr) update_binding->close();
  } catch (...) {
    log::warning("cleanup: updater " + crash_log::describe(std::current_exception()));
  }
  // A translation-failed dictation still shown is kept as ready to copy; the Get original offer ends.
  try {
    leave_translation_failed();
    hide_original();
  } catch (...) {
  }
  // No more ticks.
  if (timer != nullptr) timer->stop();
  // The voice assistant, before its browser link.
  try {
    if (assistant_binding != nullptr) assistant_binding->close();
  } catch (...) {
    log::warning("cleanup: assistant " + crash_log::describe(std::current_exception()));
  }
  // The browser link: its bridge and locator record go with it.
  close_browser_link();
  // The reader.
  try {
    reader->close();
  } catch (...) {
    log::warning("cleanup: reader " + crash_log::describe(std::current_exception()));
  }
  // Token requests still out are abandoned, then the speech worker closes.
  token_slots_->abandon_all();
  try {
    engine->close();
  } catch (...) {
    log::warning("cleanup: speech worker " + crash_log::describe(std::current_exception()));
  }
  // Signals workers already emitted (the last usage and speech events, finished jobs) arrive
  // while every part still exists.
  QCoreApplication::processEvents();
  // The shortcuts.
  try {
    if (hotkeys) hotkeys->close();
  } catch (...) {
    log::warning("cleanup: shortcuts " + crash_log::describe(std::current_exception()));
  }
  // Every surface goes out of sight.
  overlay->hide();
  close_tour();
  if (tray != nullptr) tray->hide();
}

void Controller::reset() {
  // Only the program's own entries and their temporary siblings go; "vesk.lock" stays, and so does
  // anything else a person keeps in the folder. A symbolic link is removed itself, never followed.
  const QDir folder(records::data_dir());
  QStringList names;
  for (const QString& name : data_folder_names()) {
    names << name;
    const qsizetype dot = name.lastIndexOf('.');
    if (dot > 0) names << name.left(dot) + QStringLiteral(".tmp");
  }
  names.removeDuplicates();
  for (const QString& name : names) {
    const QString path = folder.filePath(name);
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) continue;
    try {
      bool removed = false;
      if (info.isSymLink() || !info.isDir()) {
        removed = QFile::remove(path);
      } else {
        QDir inner(path);
        inner.removeRecursively();  // failures inside are ignored
        removed = !QFileInfo::exists(path) || folder.rmdir(name);
      }
      if (!removed) throw std::runtime_error("entry not removed");
    } catch (...) {
      log::warning(QStringLiteral("reset: could not remove %1\n").arg(name) +
                   crash_log::describe(std::current_exception()));
    }
  }
  // Start again with the window open, and end this instance.
  relaunch();
  quit();
}

void Controller::relaunch() {
  // A new instance with its window open (not "--tray"). The start-up starts it only once this
  // instance has let go of the single-instance lock.
  if (!options_.start_detached(executable_path(), {})) log::warning(QStringLiteral("reset: could not start Vesk again"));
}

}  // namespace vesk::app
