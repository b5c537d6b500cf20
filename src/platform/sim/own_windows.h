#pragma once
// Registers the program's own top-level windows with the simulated desktop as the toolkit creates
// them, under their native ids, and keeps the desktop told of their shows, hides, moves and ends.
// Their rectangles are physical, from the screen under their centre (logical origin = native origin).
// Header-only (it needs the toolkit's windows, which the simulated desktop itself never links): the
// start-up of the running program and the tests that include it link the simulated desktop.
//
// The desktop activates a shown window unless its extended style carries WS_EX_NOACTIVATE, as
// Windows does; the offscreen platform's own idea of the focus window is left aside, because that
// plugin activates every window it shows. A window transparent for input carries WS_EX_LAYERED and
// WS_EX_TRANSPARENT, as the toolkit gives it on Windows, so the point's window is the one beneath.

#include "platform/sim/desktop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QScreen>
#include <QWindow>

#include <cmath>
#include <memory>
#include <string>

namespace vesk::sim {

// A logical rectangle in physical pixels, on the screen under its centre (else the window's screen).
inline os::Rect physical_rect(const QRect& logical, const QScreen* fallback) {
  const QScreen* screen = QGuiApplication::screenAt(logical.center());
  if (screen == nullptr) screen = fallback;
  const QRect g = screen != nullptr ? screen->geometry() : QRect();
  const double dpr = screen != nullptr ? screen->devicePixelRatio() : 1.0;
  const auto scale = [dpr](int v) { return static_cast<std::int32_t>(std::lround(v * dpr)); };
  const std::int32_t left = g.x() + scale(logical.x() - g.x());
  const std::int32_t top = g.y() + scale(logical.y() - g.y());
  return os::Rect{left, top, left + scale(logical.width()), top + scale(logical.height())};
}

class OwnWindowFilter final : public QObject {
 public:
  explicit OwnWindowFilter(std::shared_ptr<Desktop> desk) : desk_(std::move(desk)) {
    QCoreApplication::instance()->installEventFilter(this);
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->handle() != nullptr) {
        enrol(window);
        if (window->isVisible()) desk_->show_window(native_id(window));
      }
    }
  }
  ~OwnWindowFilter() override { QCoreApplication::instance()->removeEventFilter(this); }
  OwnWindowFilter(const OwnWindowFilter&) = delete;
  OwnWindowFilter& operator=(const OwnWindowFilter&) = delete;

  bool eventFilter(QObject* object, QEvent* event) override {
    auto* window = qobject_cast<QWindow*>(object);
    if (window == nullptr || window->parent() != nullptr) return false;
    switch (event->type()) {
      case QEvent::PlatformSurface:
        if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated) {
          enrol(window);
        } else if (window->handle() != nullptr) {
          desk_->close_window(native_id(window));
        }
        break;
      case QEvent::Show:
        if (window->handle() != nullptr) {
          follow(window);
          desk_->set_input_transparent(native_id(window), window->flags().testFlag(Qt::WindowTransparentForInput));
          desk_->show_window(native_id(window));
        }
        break;
      case QEvent::Hide:
        if (window->handle() != nullptr) desk_->hide_window(native_id(window));
        break;
      case QEvent::Move:
      case QEvent::Resize:
        if (window->handle() != nullptr) follow(window);
        break;
      default:
        break;
    }
    return false;
  }

  const std::shared_ptr<Desktop>& desktop() const { return desk_; }

 private:
  // The id without creating anything: only asked once the native window exists.
  static os::Hwnd native_id(QWindow* window) { return static_cast<os::Hwnd>(window->winId()); }

  void enrol(QWindow* window) {
    WindowSpec spec;
    spec.hwnd = native_id(window);
    const QString title = window->title();
    spec.title = std::u16string(reinterpret_cast<const char16_t*>(title.utf16()), static_cast<std::size_t>(title.size()));
    spec.class_name = u"QWindow";
    spec.rect = physical_rect(window->frameGeometry(), window->screen());
    spec.style = (window->flags() & Qt::FramelessWindowHint)
                     ? os::WS_POPUP
                     : os::WS_CAPTION | os::WS_SYSMENU | os::WS_THICKFRAME | os::WS_MINIMIZEBOX | os::WS_MAXIMIZEBOX;
    spec.ex_style = window->flags().testFlag(Qt::WindowTransparentForInput) ? WS_EX_LAYERED | WS_EX_TRANSPARENT : 0;
    spec.visible = false;
    desk_->add_own_window(spec);
  }

  void follow(QWindow* window) {
    desk_->set_window_rect(native_id(window), physical_rect(window->frameGeometry(), window->screen()));
  }

  std::shared_ptr<Desktop> desk_;
};

}  // namespace vesk::sim
