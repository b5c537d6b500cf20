/*
 * Builds the simulated desktop and spell checker, filling both from the scene file that
 * SCENE_VARIABLE names, and hands them to os::install or the session's installers. An unset or
 * empty variable means no scene.
 */
#include "platform/sim/install.h"

#include "platform/os/installed.h"
#include "platform/sim/scene.h"
#include "platform/sim/session.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>

namespace vesk::sim {

std::shared_ptr<Desktop> install_desktop(std::shared_ptr<Desktop> desktop) {
  if (!desktop) desktop = Desktop::create();
  // The aliasing pointer shares ownership with the desktop, so an installed interface keeps the
  // whole desktop alive.
  os::install<os::WindowSystem>(std::shared_ptr<os::WindowSystem>(desktop, desktop.get()));
  os::install<os::ComLayer>(std::shared_ptr<os::ComLayer>(desktop, desktop.get()));
  os::install<os::Dwm>(desktop->dwm_available() ? desktop->dwm() : nullptr);
  return desktop;
}

std::shared_ptr<Desktop> install_desktop() {
  auto desktop = Desktop::create();
  const char* path = std::getenv(SCENE_VARIABLE);
  if (path != nullptr && *path != '\0') {
    try {
      load_scene_file(*desktop, QString::fromLocal8Bit(path));
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "simulated desktop: scene not loaded: %s\n", failure.what());
      // A load that fails half way may have changed the desktop already, so a fresh one takes its
      // place.
      desktop = Desktop::create();
    }
  }
  // The program run here gets the whole session: a clipboard, editors that take pastes, and Word.
  return install_session(desktop).desktop;
}

std::shared_ptr<SimSpellChecking> install_program_spell_checking() {
  auto checking = SimSpellChecking::create();
  const char* path = std::getenv(SCENE_VARIABLE);
  if (path != nullptr && *path != '\0') {
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) throw SceneError("scene file cannot be opened");
    const auto parsed = json::parse(file.readAll());
    if (!parsed) throw SceneError("scene file is not JSON");
    // Failures while reading the spelling data are rethrown as SceneError, the type thrown above
    // for an unreadable file.
    try {
      checking->load_scene(*parsed);
    } catch (const std::exception& failure) {
      throw SceneError(std::string("scene: ") + failure.what());
    }
  }
  return install_spell_checking(checking);
}

}  // namespace vesk::sim
