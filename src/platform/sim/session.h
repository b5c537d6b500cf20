#pragma once
// The whole simulated session beyond the window system: the desktop with its compositor and its
// clipboard, the editors that take pastes into its fields, and Word (not running until a test or
// scene starts it).

#include "platform/sim/clipboard.h"
#include "platform/sim/compositor.h"
#include "platform/sim/desktop.h"
#include "platform/sim/editors.h"
#include "platform/sim/word.h"

#include <memory>

namespace vesk::sim {

struct Session {
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<SimCompositor> compositor;
  std::shared_ptr<SimClipboard> clipboard;
  std::shared_ptr<Editors> editors;
  std::shared_ptr<SimWord> word;
};

// Installs the desktop (install_desktop) and, beside it, the compositor over it (the window order
// and the frame bounds the assistant's screen captures read), a fresh clipboard joined to it, its
// editors and a Word that is not running.
Session install_session(std::shared_ptr<Desktop> desktop);

}  // namespace vesk::sim
