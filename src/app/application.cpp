/*
 * Catches exceptions at Qt's event dispatch and hands them to the crash log.
 */
#include "app/application.h"

#include "core/crash_log.h"

namespace vesk::app {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    crash_log::handle_uncaught(std::current_exception());
    // The handler's own result is lost, so report the event as unhandled.
    return false;
  }
}

}  // namespace vesk::app
