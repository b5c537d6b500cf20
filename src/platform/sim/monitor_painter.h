#pragma once
// What one simulated monitor shows, as a screen grab would see it: the desktop's background, then
// the visible top-level windows back to front (a framed panel with its title), and in each the text
// of its elements: a text pattern's characters at their own rectangles, a value or a leaf's name in
// the element's rectangle, a password field as bullets. The picture has the monitor's physical size.

#include "platform/sim/desktop.h"

#include <QImage>
#include <QRect>

#include <functional>
#include <string>

class QPainter;

namespace vesk::sim {

// Paints one window itself, at its place in the stack, into `frame` (desktop pixels); answers whether
// it did, else the window is painted as a framed panel like every other.
using WindowPainter = std::function<bool(QPainter& painter, Hwnd window, const QRect& frame)>;

// The monitor of that device name (such as \\.\DISPLAY1); a null image when there is none.
QImage paint_monitor(Desktop& desktop, const std::u16string& device, const WindowPainter& paint_window = {});

}  // namespace vesk::sim
