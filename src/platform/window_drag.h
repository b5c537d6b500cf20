#pragma once
// Moving and sizing the program's own frameless windows: a press on the drawn title strip or on an
// invisible grip is handed to the window system's move and size loop, so Aero Snap, the snap
// layouts and the monitor edges behave as for any window. Nothing here raises.

#include "platform/win32.h"

#include <QtCore/qnamespace.h>

namespace vesk::platform {

// The hit-test code of a set of window edges: HTLEFT … HTBOTTOMRIGHT; 0 for no edge or for a set
// that names no border or corner (left and right together, for instance).
os::UIntPtr hit_test_code(Qt::Edges edges);

// Starts the system's move loop on `window`, as a press on its caption does. False when no window
// system is installed or the call failed.
bool start_system_move(Handle window);
// Starts the system's size loop for those edges. False for edges that name no border or corner.
bool start_system_resize(Handle window, Qt::Edges edges);

}  // namespace vesk::platform
