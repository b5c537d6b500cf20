#pragma once
// What one simulated monitor shows, as a screen grab would see it: the desktop's background, then
// the visible top-level windows back to front (a framed panel with its title), and in each the text
// of its elements: a text pattern's characters at their own rectangles, a value or a leaf's name in
// the element's rectangle, a password field as bullets. The picture has the monitor's physical size.

#include "platform/sim/desktop.h"

#include <QFont>
#include <QImage>
#include <QRect>

#include <functional>
#include <string>

class QPainter;

namespace vesk::sim {

// Paints one window itself, at its place in the stack, into `frame` (desktop pixels); answers whether
// it did, else the window is painted as a framed panel like every other.
using WindowPainter = std::function<bool(QPainter& painter, Hwnd window, const QRect& frame)>;

// The font a text pattern's characters are painted in, one in each character's cell: a monospaced
// one at the largest pixel size (at most 70 % of the cell's height, at least 6) whose letters stand
// whole inside a cell of that width and height, so the text reads as the host shows it (a
// proportional font at the cell's height would lose the sides of its wide letters to the cell).
QFont cell_font(double width, double height);

// The monitor of that device name (such as \\.\DISPLAY1); a null image when there is none.
QImage paint_monitor(Desktop& desktop, const std::u16string& device, const WindowPainter& paint_window = {});

}  // namespace vesk::sim
