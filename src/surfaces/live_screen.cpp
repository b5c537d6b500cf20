#include "surfaces/live_screen.h"

#include <QGuiApplication>

namespace vesk::surfaces {

QScreen* live_screen(const QPointer<QScreen>& screen) {
  QScreen* raw = screen.data();
  if (raw == nullptr) return nullptr;
  // A screen that is on its way out (still an object, no longer listed) counts as gone too; nothing
  // is asked of it before it is found in the list.
  const QList<QScreen*> screens = QGuiApplication::screens();
  if (!screens.contains(raw)) return nullptr;
  if (raw->geometry().isEmpty()) return nullptr;  // a screen with no area cannot lay anything out
  return raw;
}

}  // namespace vesk::surfaces
