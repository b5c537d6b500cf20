#pragma once
// What the event script asks of the program's own widgets: a click or a hover on a widget named by
// its accessible name in a window named by its title, whether a window shows a text, and a picture
// of a window. The sim knows no widgets, so the program hands these to its script.

#include "platform/sim/event_script.h"

namespace vesk::app {

// Fills `actions.pointer`, `actions.shows` and `actions.grab` over the application's top-level
// widgets. Pointer events go to the widget through the toolkit's own event delivery, at its centre.
void add_widget_actions(sim::ScriptActions& actions);

}  // namespace vesk::app
