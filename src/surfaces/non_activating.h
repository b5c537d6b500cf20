#pragma once
// The window recipe of the floating panels that must never take the keyboard from the field the
// owner writes in: a frameless, always-on-top tool window that accepts no focus, casts no system
// shadow, has a translucent background and shows without activation; and the native extended styles
// (WS_EX_NOACTIVATE, WS_EX_TOOLWINDOW) that Windows itself reads before a show.

#include "platform/win32.h"

#include <QWidget>

namespace vesk::surfaces {

inline void non_activating(QWidget* widget) {
  widget->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                         Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
  widget->setAttribute(Qt::WA_TranslucentBackground);
  widget->setAttribute(Qt::WA_ShowWithoutActivating);
  widget->setFocusPolicy(Qt::NoFocus);
}

// Creates the native window when it does not exist yet and gives it the no-activate styles; called
// before the first show and again on every show.
inline void no_activate_native(QWidget* widget) {
  platform::make_no_activate(static_cast<platform::Handle>(widget->winId()));
}

}  // namespace vesk::surfaces
