#pragma once
// Two more links between the program's own windows and the simulated desktop, for tests that use
// OwnWindowFilter (own_windows.h): the desktop's record of a window follows its maximized state, and
// a native message reaches a window the way the Windows platform plugin hands one over, through
// Qt's own QWindowSystemInterface::handleNativeEvent. Header-only; the tests that include it link
// the simulated desktop and Qt's private Gui headers.

#include "platform/os/windows.h"
#include "platform/sim/desktop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <memory>
#include <optional>

namespace vesk::test {

// Mirrors every top-level window's maximized state into the desktop's record of it.
class MaximizedMirror final : public QObject {
 public:
  explicit MaximizedMirror(std::shared_ptr<sim::Desktop> desk) : desk_(std::move(desk)) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~MaximizedMirror() override { QCoreApplication::instance()->removeEventFilter(this); }
  MaximizedMirror(const MaximizedMirror&) = delete;
  MaximizedMirror& operator=(const MaximizedMirror&) = delete;

  bool eventFilter(QObject* object, QEvent* event) override {
    auto* window = qobject_cast<QWindow*>(object);
    if (window != nullptr && window->parent() == nullptr && window->handle() != nullptr &&
        (event->type() == QEvent::WindowStateChange || event->type() == QEvent::Show)) {
      desk_->set_maximized(static_cast<os::Hwnd>(window->winId()), window->windowStates().testFlag(Qt::WindowMaximized));
    }
    return false;
  }

 private:
  std::shared_ptr<sim::Desktop> desk_;
};

// Hands `msg` to the window as a "windows_generic_MSG" native event; the window's answer when it
// handled the message, nothing when the default handling is to run.
inline std::optional<qintptr> send_native_message(QWindow* window, os::Msg msg) {
  qintptr result = 0;
  if (QWindowSystemInterface::handleNativeEvent(window, QByteArrayLiteral("windows_generic_MSG"), &msg, &result)) {
    return result;
  }
  return std::nullopt;
}

}  // namespace vesk::test
