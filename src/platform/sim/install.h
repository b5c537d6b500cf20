#pragma once
// Puts the simulated desktop in place of the operating system's facilities.

#include "platform/sim/desktop.h"
#include "platform/sim/spell_checking.h"

#include <memory>

namespace vesk::sim {

// Installs the desktop as the window system and the COM layer, and as the compositor while
// the desktop says the compositor is available (else none is installed). Answers the desktop.
std::shared_ptr<Desktop> install_desktop(std::shared_ptr<Desktop> desktop);

// A fresh desktop, set up from the scene file named by VESK_SIM_SCENE when that is set, then installed.
// A scene that cannot be read leaves the desktop empty and says why on standard error.
std::shared_ptr<Desktop> install_desktop();

// The program's spell checker, filled from the "spelling" key of the scene file named by VESK_SIM_SCENE
// when that is set, then installed. Throws SceneError naming what it cannot read.
std::shared_ptr<SimSpellChecking> install_program_spell_checking();

}  // namespace vesk::sim
