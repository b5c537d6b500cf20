#pragma once
// What one screen of the simulated desktop shows, as a grab of the whole screen sees it on Windows:
// the simulated monitor's windows back to front with the program's own among them, at their place in
// the stack, painted as the toolkit paints them. It is the program's screen grab on this machine (the
// reader's snapshot, the assistant's capture) and the event script's screenshot. The simulated
// desktop never links the toolkit's widgets; this is where they come into its picture.

#include <QImage>

class QScreen;

namespace vesk::sim {
class Desktop;
}

namespace vesk::app {

// The monitor of `screen` at its physical size (ratio 1): the desktop's own painting of the other
// programs' windows, and for each of the program's own windows the toolkit's grab of its widget,
// with no frame and translucent pixels over what lies behind. A window the toolkit has hidden is not
// there, so what a capture hides before it grabs (the reader's card and picker, the assistant's card
// and outline) stays out of the picture. A shown window the desktop does not list (a popup that came
// and went between two looks) is painted on top, where such windows open.
QImage paint_screen(sim::Desktop& desktop, QScreen* screen);

}  // namespace vesk::app
