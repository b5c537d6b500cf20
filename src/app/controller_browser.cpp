// The Controller's side of the assistant's browser link: with the assistant built in, the link is
// made once over the Controller and handed to the main window; it follows the settings and the
// account (signed out: closed; signed in with the assistant on: started) and closes at shut-down.
// With the assistant left out nothing of it is built.
#include "app/controller.h"

#include "assistant/ui/browser_setup.h"
#include "core/crash_log.h"
#include "core/features.h"
#include "core/log.h"

namespace vesk::app {

void Controller::build_browser_link() {
  if constexpr (!features::ASSISTANT_AVAILABLE) return;
  assistant::BrowserHost host;
  host.ready = [this] { return ready(); };
  host.settings = [this]() -> records::Settings& { return settings; };
  host.save_settings = [this] { settings.save(); };
  host.dialog = [this] { return window->browser_setup_dialog(); };
  // The connection's parent is the main window, as the window's dialogs are.
  QObject* parent = window->dialog_parent();
  app_browser = new assistant::AppBrowser(std::move(host), nullptr, parent);
  app_browser->setParent(this);
  window->set_browser_link(app_browser);
}

void Controller::sync_browser_link() {
  if (app_browser == nullptr) return;
  try {
    app_browser->sync();
  } catch (...) {
    log::warning("browser link: could not synchronise\n" + crash_log::describe(std::current_exception()));
  }
}

void Controller::close_browser_link() {
  if (app_browser == nullptr) return;
  try {
    app_browser->close();
  } catch (...) {
    log::warning("cleanup: browser link " + crash_log::describe(std::current_exception()));
  }
}

}  // namespace vesk::app
