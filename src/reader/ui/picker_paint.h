#pragma once
// The strokes the screen picker draws over its frozen screen: the outline of a dragged region with
// its corner brackets, the start marker of a pointed-at sentence, the soft underline of a line of
// text, the hint's font and a blurred copy of the screen. None of them boxes, brightens or reveals
// the text underneath; each takes logical coordinates, changes the painter only between a save and a
// restore, and keeps no state, so each can be checked by painting into an image.

#include <QFont>
#include <QImage>
#include <QRectF>

#include <optional>

class QPainter;

namespace vesk::reader::ui {

inline constexpr double MARKER_GAP = 4.25;
inline constexpr double MARKER_WIDTH = 2.5;
inline constexpr double MARKER_TOP_FRAC = 0.16;
inline constexpr double MARKER_BOTTOM_FRAC = 0.96;
inline constexpr double MARKER_CORE_ALPHA = 235;
inline constexpr double MARKER_GLOW_ALPHA = 150;
inline constexpr double MARKER_UNDERLINE_WIDTH = 2.0;
inline constexpr double MARKER_UNDERLINE_ALPHA = 220;
inline constexpr double MARKER_UNDERLINE_FACTOR = 8.0;
inline constexpr double MARKER_UNDERLINE_MIN = 90.0;
inline constexpr double MARKER_UNDERLINE_MAX = 260.0;

// "Segoe UI" at `size` pixels in `weight`.
QFont picker_font(int size, QFont::Weight weight = QFont::Normal);

// Viewfinder brackets on the four corners of `rect`, each one bent path.
void paint_corner_ticks(QPainter& painter, const QRectF& rect, double length = 16);
// The outline of a dragged region: four glow outlines, the cyan line and the corner brackets.
void paint_selection_frame(QPainter& painter, const QRectF& rect);
// A vertical cyan line from `top` to `bottom` at `x` with a three-stroke halo.
void paint_glowing_vline(QPainter& painter, double x, double top, double bottom, double width = MARKER_WIDTH,
                          double core_alpha = MARKER_CORE_ALPHA, double glow_alpha = MARKER_GLOW_ALPHA);
// A horizontal cyan line from (x, y) running `direction` (+1 right, -1 left) for `length` px, fading
// from `alpha` to nothing.
void paint_fading_underline(QPainter& painter, double x, double y, int direction, double length,
                             double alpha = MARKER_UNDERLINE_ALPHA, double width = MARKER_UNDERLINE_WIDTH);
// The length of the start marker's underline for a line `height` px high.
double marker_underline_length(double height);
// The sign that reading starts at the line `rect` (its first line); nothing for strength <= 0 or a
// missing or empty rectangle.
void paint_start_marker(QPainter& painter, const std::optional<QRectF>& rect, bool rtl, double strength = 1.0);
// A soft underline under one line of text; nothing for strength <= 0 or a missing or empty rectangle.
void paint_line_underline(QPainter& painter, const std::optional<QRectF>& rect, double strength = 1.0);
// A softened copy of `image` at its own size: six smooth rescalings through 1/3, 1/9, 1/18, 1/9, 1/3
// and the full size, each side at least 1 px.
QImage blurred(const QImage& image);

}  // namespace vesk::reader::ui
