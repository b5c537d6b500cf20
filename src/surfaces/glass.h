#pragma once
// Night-glass painting: the glass with its notch (a circular scoop bitten out of the top edge, the
// brand mark floating in it), the status dot and rows of level bars. Every function takes logical
// coordinates, so it draws alike at any pixel density, saves and restores the painter, and what it
// draws depends on its arguments alone; the geometry functions serve hit tests outside painting too.
//
// The glass repaints at frame rate, so on the UI thread `paint_glass` keeps a small cache of its
// outlines (the notched paths take a path subtraction each) and, for a glass painted onto a clear
// surface, of its shadow as rendered at the painter's density. Cached or not, the pixels are the same.

#include "core/clock.h"
#include "surfaces/branding.h"
#include "surfaces/theme.h"

#include <QColor>
#include <QPen>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

namespace vesk::surfaces::theme {

// `color` (a token or colour name) with its alpha replaced.
QColor tint(const QString& color, int alpha);
QColor tint(const QColor& color, int alpha);
// An opaque colour between two: ratio clamped to 0..1, each of red, green and blue first + (second −
// first) × ratio rounded down.
QColor mix(const QString& first, const QString& second, double ratio);

// Notch geometry; `rect` is the glass, absent values take their defaults.
double notch_radius_of(const QRectF& rect, std::optional<double> notch_radius = std::nullopt);
double notch_depth(const QRectF& rect, std::optional<double> notch_radius = std::nullopt);
double notch_half_width(const QRectF& rect, std::optional<double> notch_radius = std::nullopt);
QPointF notch_center(const QRectF& rect, std::optional<double> notch_x = std::nullopt,
                     std::optional<double> notch_radius = std::nullopt, std::optional<double> radius = std::nullopt);
double mark_size(const QRectF& rect, std::optional<double> notch_radius = std::nullopt);
QPointF mark_center(const QRectF& rect, std::optional<double> notch_x = std::nullopt,
                    std::optional<double> notch_radius = std::nullopt, std::optional<double> radius = std::nullopt);
QPainterPath glass_path(const QRectF& rect, std::optional<double> radius = std::nullopt, bool notch = true,
                        std::optional<double> notch_x = std::nullopt,
                        std::optional<double> notch_radius = std::nullopt);

// How one glass is painted.
struct Glass {
  std::optional<double> radius;  // corners; min(h / 2, 36) when absent
  bool notch = true;
  std::optional<double> notch_x;
  std::optional<double> notch_radius;
  int alpha = 240;
  bool shadow = true;
  // Nothing lies under the glass yet: it is the first thing painted on a cleared translucent surface
  // (a floating window's own backing). The shadow may then come from an image cached per size, density
  // and notch, which blended onto clear pixels gives exactly the pixels painting it layer by layer
  // gives. Painted over anything else the layers are always drawn one by one.
  bool over_clear = false;
  branding::Amps mark_amps{1.0, 1.0};
  // Where the mark comes from (the program's logo when null) and the clock that spaces retries of a
  // failing logo (the system clock when null).
  branding::MarkSource* mark = nullptr;
  const Clock* clock = nullptr;
};

// One night-glass surface. Never throws: a logo that gives no mark leaves the notch without it.
void paint_glass(QPainter& p, const QRectF& rect, const Glass& glass = {});
// How many outline sets and shadow images the UI thread's glass cache holds; for tests and benchmarks.
struct GlassCacheSize {
  int shapes = 0;
  int shadows = 0;
};
GlassCacheSize glass_cache_size();
void clear_glass_cache();

// Strokes `path` with each pen in turn, no brush, as drawing it once per pen does. On the UI thread a
// path stroked alike more than once comes from an image of the strokes made at the device's own
// transform, when the pixels behind are all clear (so blending the image is copying it), the painter
// is at full opacity with no clip of its own, and it paints with the raster engine onto a
// premultiplied image: then the pixels are the very ones stroking gives. Otherwise it strokes.
void paint_strokes(QPainter& p, const QPainterPath& path, const std::vector<QPen>& pens);
// Lets go of the stroke images (each as large as the device it was painted on); a surface that
// stops showing calls it, and the next strokes are painted afresh.
void release_stroke_images();
// How many stroke images the UI thread keeps; for tests and benchmarks.
int stroke_cache_size();
void clear_stroke_cache();

inline const QString MARK_COLOR = QStringLiteral("#34D8ED");
// The brand mark's outline filled with `color`, no pen. Throws branding::LogoError while the logo fails.
void paint_mark(QPainter& p, QPointF center, double size, const QColor& color = QColor(MARK_COLOR),
                double stretch = 1.0, branding::Amps amps = {1.0, 1.0});
// The same from given points; never throws.
void paint_mark(QPainter& p, const branding::Points& points, QPointF center, double size,
                const QColor& color = QColor(MARK_COLOR), double stretch = 1.0, branding::Amps amps = {1.0, 1.0});

// A status dot with a halo of strength `glow` (none at 0 or less).
void paint_dot(QPainter& p, QPointF center, double radius, const QColor& color = QColor(CYAN), double glow = 1.0);

// Heights 0..1 of `count` bars for a dictation phase at time `t` seconds.
std::vector<double> bar_heights(const QString& phase, double level, double t, bool reduced, int count = 5);

// Rounded vertical bars centred on `center_y`, never shorter than 3 px. CYAN shades the row from the
// centre outwards; any other colour paints every bar flat.
void paint_bars(QPainter& p, double left, double center_y, const std::vector<double>& heights, double max_height,
                double bar_width = 3, double gap = 4, const QString& color = CYAN);

}  // namespace vesk::surfaces::theme
