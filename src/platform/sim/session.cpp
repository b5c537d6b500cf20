#include "platform/sim/session.h"

#include "platform/sim/install.h"
#include "platform/sim/system_drag.h"

namespace vesk::sim {

Session install_session(std::shared_ptr<Desktop> desktop) {
  Session session;
  session.desktop = install_desktop(std::move(desktop));
  session.compositor = install_compositor(session.desktop);
  session.clipboard = install_clipboard(std::make_shared<SimClipboard>());
  session.editors = Editors::attach(session.desktop, session.clipboard);
  session.word = SimWord::create();
  session.word->set_running(false);
  install_word(session.word);
  // The frameless main window hands its title-strip drags to the system loop.
  install_system_drags();
  return session;
}

}  // namespace vesk::sim
