/*
 * Paints the picker's cyan marks and makes the softened screen copy. A glow here is a stack of
 * translucent strokes along one path, the widest and faintest first, so the colour builds up
 * towards the middle. The larger marks are put together from the smaller ones: the region frame
 * ends with the corner brackets, and the start marker works out its geometry from the line's
 * rectangle, then draws a glowing bar and a fading underline. Nothing is kept between calls, so a
 * caller animates a mark by calling again with another strength.
 */
#include "reader/ui/picker_paint.h"

#include "surfaces/glass.h"
#include "surfaces/theme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace vesk::reader::ui {

namespace theme = surfaces::theme;

namespace {

// A colour's alpha is made from a float by dropping the fraction.
QColor cyan(double alpha) { return theme::tint(theme::CYAN, static_cast<int>(std::trunc(alpha))); }
// Strength may be above 1, so a product such as 235 * 1.2 = 282 is held at 255, the highest alpha
// a colour takes.
double capped(double alpha) { return std::min(255.0, alpha); }

QPen round_pen(const QColor& color, double width) {
  return QPen(QBrush(color), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Leaves its pen set on the painter, so callers wrap their strokes in a save and a restore.
void stroke_line(QPainter& p, QPointF from, QPointF to, double width, double alpha) {
  p.setPen(QPen(QBrush(cyan(alpha)), width, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(from, to);
}

}  // namespace

QFont picker_font(int size, QFont::Weight weight) {
  QFont font(QStringLiteral("Segoe UI"));
  font.setPixelSize(size);
  font.setWeight(weight);
  return font;
}

void paint_corner_ticks(QPainter& p, const QRectF& rect, double length) {
  p.save();
  p.setPen(round_pen(QColor(theme::CYAN), 3));
  p.setBrush(Qt::NoBrush);
  const double x1 = rect.left(), y1 = rect.top(), x2 = rect.right(), y2 = rect.bottom();
  // Each corner carries the signs that point into the rectangle. With a length of 16 on a
  // rectangle from (0, 0) to (100, 50), the top right bracket runs from (84, 0) through (100, 0)
  // to (100, 16).
  const struct {
    double cx, cy, dx, dy;
  } corners[] = {{x1, y1, 1, 1}, {x2, y1, -1, 1}, {x1, y2, 1, -1}, {x2, y2, -1, -1}};
  for (const auto& c : corners) {
    QPainterPath bend(QPointF(c.cx + c.dx * length, c.cy));
    bend.lineTo(c.cx, c.cy);
    bend.lineTo(c.cx, c.cy + c.dy * length);
    p.drawPath(bend);
  }
  p.restore();
}

void paint_selection_frame(QPainter& p, const QRectF& rect) {
  p.save();
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setBrush(Qt::NoBrush);
  // Widest first: in the middle 3 px all four strokes overlap, and towards the outside fewer do,
  // which makes the falloff.
  for (const auto& [width, alpha] : {std::pair{9.0, 10}, std::pair{7.0, 16}, std::pair{5.0, 24}, std::pair{3.0, 34}}) {
    p.setPen(round_pen(cyan(alpha), width));
    p.drawRect(rect);
  }
  p.setPen(QPen(QBrush(QColor(theme::CYAN)), 1.4));
  p.drawRect(rect);
  paint_corner_ticks(p, rect, 16);
  p.restore();
}

void paint_glowing_vline(QPainter& p, double x, double top, double bottom, double width, double core_alpha,
                          double glow_alpha) {
  p.save();
  p.setBrush(Qt::NoBrush);
  const QPointF a(x, top), b(x, bottom);
  // With the default width 2.5 and glow 150, the halo strokes are 9.5, 7 and 4.5 px wide with
  // alphas 37, 75 and 127, and the core goes on top at 235.
  stroke_line(p, a, b, width + 7, glow_alpha * 0.25);
  stroke_line(p, a, b, width + 4.5, glow_alpha * 0.5);
  stroke_line(p, a, b, width + 2, glow_alpha * 0.85);
  stroke_line(p, a, b, width, core_alpha);
  p.restore();
}

void paint_fading_underline(QPainter& p, double x, double y, int direction, double length, double alpha, double width) {
  p.save();
  // The gradient spans exactly the stroke, so the fade ends where the line does; with direction -1
  // both run left, from x = 200 to 110 for a length of 90.
  const double x2 = x + direction * length;
  QLinearGradient gradient(QPointF(x, y), QPointF(x2, y));
  gradient.setColorAt(0, cyan(alpha));
  gradient.setColorAt(1, cyan(0));
  p.setPen(QPen(QBrush(gradient), width, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(x, y), QPointF(x2, y));
  p.restore();
}

double marker_underline_length(double height) {
  return std::clamp(height * MARKER_UNDERLINE_FACTOR, MARKER_UNDERLINE_MIN, MARKER_UNDERLINE_MAX);
}

void paint_start_marker(QPainter& p, const std::optional<QRectF>& rect, bool rtl, double strength) {
  if (strength <= 0 || !rect || rect->isEmpty()) return;
  const int direction = rtl ? -1 : 1;
  const double anchor = rtl ? rect->right() : rect->left();
  // The bar stands outside the text, before the side where reading starts: a left edge at 100 puts
  // it at 95.75, and for right-to-left text a right edge at 100 puts it at 104.25.
  const double x = anchor - direction * MARKER_GAP;
  const double top = rect->top() + MARKER_TOP_FRAC * rect->height();
  const double bottom = rect->top() + MARKER_BOTTOM_FRAC * rect->height();
  paint_glowing_vline(p, x, top, bottom, MARKER_WIDTH, capped(MARKER_CORE_ALPHA * strength),
                       MARKER_GLOW_ALPHA * strength);
  paint_fading_underline(p, x, bottom + 1, direction, marker_underline_length(rect->height()),
                          capped(MARKER_UNDERLINE_ALPHA * strength), MARKER_UNDERLINE_WIDTH);
}

void paint_line_underline(QPainter& p, const std::optional<QRectF>& rect, double strength) {
  if (strength <= 0 || !rect || rect->isEmpty()) return;
  p.save();
  p.setBrush(Qt::NoBrush);
  const double y = rect->bottom() + 2;
  const QPointF a(rect->left(), y), b(rect->right(), y);
  stroke_line(p, a, b, 7, capped(24 * strength));
  stroke_line(p, a, b, 4.5, capped(40 * strength));
  stroke_line(p, a, b, 2.2, capped(70 * strength));
  stroke_line(p, a, b, 1.6, capped(130 * strength));
  p.restore();
}

QImage blurred(const QImage& image) {
  if (image.isNull()) return image;
  const int w = image.width(), h = image.height();
  QImage out = image;
  // Each pass rescales the result of the one before, so detail lost on the way down to 1/18 does
  // not come back. A width of 1920 goes through 640, 213, 106, 213 and 640 to 1920. The floor of 1
  // keeps tiny images from becoming null.
  for (const int d : {3, 9, 18, 9, 3, 1}) {
    out = out.scaled(std::max(1, w / d), std::max(1, h / d), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  // The sizes above count device pixels, so the ratio is put back to give the copy the same
  // logical size as the source.
  out.setDevicePixelRatio(image.devicePixelRatio());
  return out;
}

}  // namespace vesk::reader::ui
