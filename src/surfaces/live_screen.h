#pragma once
// The one check that a remembered screen still exists. The toolkit deletes and replaces its screen
// objects whenever the display configuration changes, so a surface that remembers a screen across
// events keeps a QPointer and passes it through live_screen before each use.

#include <QPointer>
#include <QScreen>

namespace vesk::surfaces {

// The screen while its object exists and the toolkit still lists it, else null. Null gives null.
QScreen* live_screen(const QPointer<QScreen>& screen);

}  // namespace vesk::surfaces
