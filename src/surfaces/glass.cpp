#include "surfaces/glass.h"

#include <QCoreApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPaintEngine>
#include <QPainter>
#include <QRadialGradient>
#include <QThread>
#include <QTransform>

#include <algorithm>
#include <cstring>
#include <bit>
#include <cmath>
#include <cstdint>
#include <list>
#include <numbers>

namespace vesk::surfaces::theme {

namespace {

// Restores the painter however the drawing ends.
class Saved {
 public:
  explicit Saved(QPainter& p) : p_(p) { p_.save(); }
  ~Saved() { p_.restore(); }
  Saved(const Saved&) = delete;
  Saved& operator=(const Saved&) = delete;

 private:
  QPainter& p_;
};

double default_radius(const QRectF& rect) { return std::min(rect.height() / 2, 36.0); }

double clamp01(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

QRectF circle(QPointF c, double r) { return {c.x() - r, c.y() - r, 2 * r, 2 * r}; }

}  // namespace

QColor tint(const QColor& color, int alpha) {
  QColor c = color;
  c.setAlpha(std::clamp(alpha, 0, 255));
  return c;
}

QColor tint(const QString& color, int alpha) { return tint(QColor::fromString(color), alpha); }

QColor mix(const QString& first, const QString& second, double ratio) {
  const QColor a = QColor::fromString(first), b = QColor::fromString(second);
  const double k = clamp01(ratio);
  const auto channel = [k](int x, int y) { return static_cast<int>(std::floor(x + (y - x) * k)); };
  return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()));
}

double notch_radius_of(const QRectF& rect, std::optional<double> notch_radius) {
  return notch_radius ? *notch_radius : std::min(0.23 * rect.height(), 17.0);
}

double notch_depth(const QRectF& rect, std::optional<double> notch_radius) { return notch_radius_of(rect, notch_radius); }

double notch_half_width(const QRectF& rect, std::optional<double> notch_radius) {
  const double r = notch_radius_of(rect, notch_radius);
  return std::sqrt(r * r + 2 * r * r * FILLET);
}

QPointF notch_center(const QRectF& rect, std::optional<double> notch_x, std::optional<double> notch_radius,
                     std::optional<double> radius) {
  double x = notch_x ? *notch_x : rect.left() + 0.85 * rect.width();
  const double corner = radius ? *radius : default_radius(rect);
  const double hw = notch_half_width(rect, notch_radius);
  const double min_x = rect.left() + corner + hw;
  const double max_x = rect.left() + rect.width() - corner - hw;
  if (max_x >= min_x) x = std::clamp(x, min_x, max_x);
  return {x, rect.top()};
}

double mark_size(const QRectF& rect, std::optional<double> notch_radius) {
  return 0.72 * notch_radius_of(rect, notch_radius);
}

QPointF mark_center(const QRectF& rect, std::optional<double> notch_x, std::optional<double> notch_radius,
                    std::optional<double> radius) {
  const QPointF c = notch_center(rect, notch_x, notch_radius, radius);
  return {c.x(), c.y() - 0.12 * notch_radius_of(rect, notch_radius)};
}

QPainterPath glass_path(const QRectF& rect, std::optional<double> radius, bool notch, std::optional<double> notch_x,
                        std::optional<double> notch_radius) {
  const double corner = radius ? *radius : default_radius(rect);
  QPainterPath body;
  body.addRoundedRect(rect, corner, corner);
  if (!notch) return body;

  const QPointF center = notch_center(rect, notch_x, notch_radius, corner);
  const double cx = center.x(), top = center.y();
  const double r = notch_radius_of(rect, notch_radius);
  const double f = r * FILLET;
  const double s = notch_half_width(rect, notch_radius);
  const double theta = std::atan2(f, s) * 180.0 / std::numbers::pi;

  // One closed contour: down the left side, round the left shoulder, the scoop and the right shoulder,
  // then up again. Arc angles are the toolkit's: counter-clockwise positive, 0 at three o'clock.
  QPainterPath bite;
  bite.moveTo(cx - s, top - 2 * r);
  bite.lineTo(cx - s, top);
  bite.arcTo(circle({cx - s, top + f}, f), 90.0, theta - 90.0);
  bite.arcTo(circle({cx, top}, r), 180.0 + theta, 180.0 - 2 * theta);
  bite.arcTo(circle({cx + s, top + f}, f), 180.0 - theta, theta - 90.0);
  bite.lineTo(cx + s, top - 2 * r);
  bite.closeSubpath();
  return body.subtracted(bite);
}

void paint_mark(QPainter& p, const branding::Points& points, QPointF center, double size, const QColor& color,
                double stretch, branding::Amps amps) {
  Saved saved(p);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(branding::mark_outline(points, center, size, stretch, amps));
}

void paint_mark(QPainter& p, QPointF center, double size, const QColor& color, double stretch, branding::Amps amps) {
  const auto& points = branding::mark_points();  // may throw before anything is drawn
  paint_mark(p, points, center, size, color, stretch, amps);
}

namespace {

// One shadow layer's rectangle, i = 1 (innermost) to 9.
QRectF shadow_layer(const QRectF& rect, int i) {
  return {QPointF(rect.left() - 0.55 * i, rect.top() - 0.25 * i + 5),
          QPointF(rect.left() + rect.width() + 0.55 * i, rect.top() + rect.height() + 0.9 * i + 5)};
}

// The shadow of one glass rendered at one density, `origin` its top-left device pixel.
struct ShadowImage {
  double scale_x = 0;
  double scale_y = 0;
  QPoint origin;
  QImage image;
};

// Everything about one glass geometry that stays the same from frame to frame: its outline, the nine
// notched shadow layers (9 first; none without a notch, whose layers are plain rounded rectangles),
// the clip that keeps the rim out of the scoop, and its shadow at the densities it was last painted at.
struct Shapes {
  // The key, compared exactly: a geometry that moves by any amount is another geometry.
  double x = 0, y = 0, w = 0, h = 0, radius = 0;
  bool notch = true;
  std::optional<double> notch_x;
  std::optional<double> notch_radius;

  QPainterPath outline;
  std::vector<QPainterPath> layers;
  QPainterPath rim_clip;
  std::vector<ShadowImage> shadows;  // newest first
  int paints = 0;  // a shadow is kept only for a geometry painted more than once

  bool matches(const QRectF& rect, double corner, const Glass& glass) const {
    return same(x, rect.x()) && same(y, rect.y()) && same(w, rect.width()) && same(h, rect.height()) &&
           same(radius, corner) && notch == glass.notch && same(notch_x, glass.notch_x) &&
           same(notch_radius, glass.notch_radius);
  }
  // Bit for bit, so that even 0 and -0 stay apart.
  static bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
  static bool same(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
  }
};

constexpr std::size_t MAX_SHAPES = 6;   // a few glasses on screen at once, and a ribbon's notch sizes
constexpr std::size_t MAX_SHADOWS = 2;  // per geometry: the densities of two screens
constexpr qint64 MAX_SHADOW_PIXELS = 4'000'000;

Shapes build_shapes(const QRectF& rect, double radius, const Glass& glass) {
  Shapes s;
  s.x = rect.x();
  s.y = rect.y();
  s.w = rect.width();
  s.h = rect.height();
  s.radius = radius;
  s.notch = glass.notch;
  s.notch_x = glass.notch_x;
  s.notch_radius = glass.notch_radius;
  s.outline = glass_path(rect, radius, glass.notch, glass.notch_x, glass.notch_radius);
  if (glass.notch) {
    s.layers.reserve(9);
    for (int i = 9; i >= 1; --i) {
      s.layers.push_back(glass_path(shadow_layer(rect, i), radius + 0.5 * i, true, glass.notch_x, glass.notch_radius));
    }
    const double r = notch_radius_of(rect, glass.notch_radius);
    QPainterPath clip;
    clip.addRect(rect.adjusted(-12, -12 - 2 * r, 12, 12));
    QPainterPath disc;
    disc.addEllipse(notch_center(rect, glass.notch_x, glass.notch_radius, radius), r, r);
    s.rim_clip = clip.subtracted(disc);
  }
  return s;
}

// The cache lives on the UI thread alone; painting elsewhere (an image on a worker) builds afresh.
bool on_ui_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

std::list<Shapes>& shapes_cache() {  // most recently used first
  static std::list<Shapes> cache;
  return cache;
}

Shapes& cached_shapes(const QRectF& rect, double radius, const Glass& glass) {
  std::list<Shapes>& cache = shapes_cache();
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->matches(rect, radius, glass)) {
      cache.splice(cache.begin(), cache, it);
      return cache.front();
    }
  }
  cache.push_front(build_shapes(rect, radius, glass));
  if (cache.size() > MAX_SHAPES) cache.pop_back();
  return cache.front();
}

// The nine faint layers and the rim, as the glass paints them under its fill.
void paint_shadow(QPainter& p, const QRectF& rect, double radius, const Shapes& shapes) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(4, 10, 18, 6));
  for (int i = 9; i >= 1; --i) {
    if (shapes.notch) {
      p.drawPath(shapes.layers[static_cast<std::size_t>(9 - i)]);
    } else {
      const double layer_radius = radius + 0.5 * i;
      p.drawRoundedRect(shadow_layer(rect, i), layer_radius, layer_radius);
    }
  }
  // The rim, kept out of the scoop.
  p.save();
  if (shapes.notch) p.setClipPath(shapes.rim_clip);
  p.setPen(QPen(QColor(4, 10, 18, 40), 5));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shapes.outline);
  p.restore();
}

// Paints the shadow from its cached image when that gives the very pixels layer-by-layer painting
// gives: onto clear pixels (so blending the image is copying it), at full opacity, with no clip of the
// caller's own, and with a transform that only scales (the shapes then land on the same device grid,
// shifted by whole pixels). Answers whether it painted.
bool paint_cached_shadow(QPainter& p, const QRectF& rect, double radius, Shapes& shapes) {
  if (p.opacity() != 1.0 || p.hasClipping() || p.compositionMode() != QPainter::CompositionMode_SourceOver) return false;
  const QPaintEngine* engine = p.paintEngine();
  if (engine == nullptr || engine->type() != QPaintEngine::Raster) return false;
  if (const QPaintDevice* device = p.device(); device != nullptr && device->devType() == QInternal::Image &&
                                               static_cast<const QImage*>(device)->format() !=
                                                   QImage::Format_ARGB32_Premultiplied) {
    return false;
  }
  const QTransform t = p.deviceTransform();
  if (t.m12() != 0 || t.m21() != 0 || t.m13() != 0 || t.m23() != 0 || t.m33() != 1 || t.dx() != 0 ||
      t.dy() != 0 || !(t.m11() > 0) || !(t.m22() > 0)) {
    return false;
  }
  // A cache image of the device itself would need no shift; one of just the shadow's pixels is shifted
  // by a whole number of them, which moves no shape off the grid (an integer taken from a non-negative
  // coordinate at or beyond it is exact).
  QRectF logical = shapes.outline.controlPointRect().adjusted(-4, -4, 4, 4);
  logical |= shapes.notch ? shapes.layers.front().controlPointRect() : shadow_layer(rect, 9);
  const QRectF device = t.mapRect(logical);
  if (!std::isfinite(device.left()) || !std::isfinite(device.top()) || !std::isfinite(device.right()) ||
      !std::isfinite(device.bottom()) || std::abs(device.right()) > 1e6 || std::abs(device.bottom()) > 1e6) {
    return false;
  }
  const int x0 = std::max(0, static_cast<int>(std::floor(device.left())) - 2);
  const int y0 = std::max(0, static_cast<int>(std::floor(device.top())) - 2);
  const int x1 = static_cast<int>(std::ceil(device.right())) + 2;
  const int y1 = static_cast<int>(std::ceil(device.bottom())) + 2;
  if (x1 <= x0 || y1 <= y0 || static_cast<qint64>(x1 - x0) * (y1 - y0) > MAX_SHADOW_PIXELS) return false;

  // Drawn in device pixels one to one; given up when the painter's scale cannot be undone exactly.
  p.save();
  p.setWorldTransform(QTransform::fromScale(1.0 / t.m11(), 1.0 / t.m22()), true);
  const QTransform back = p.deviceTransform();
  if (back.m11() != 1.0 || back.m22() != 1.0 || back.dx() != 0 || back.dy() != 0) {
    p.restore();
    return false;
  }

  auto hit = std::find_if(shapes.shadows.begin(), shapes.shadows.end(), [&](const ShadowImage& s) {
    return s.scale_x == t.m11() && s.scale_y == t.m22() && s.origin == QPoint(x0, y0);
  });
  if (hit == shapes.shadows.end()) {
    ShadowImage made;
    made.scale_x = t.m11();
    made.scale_y = t.m22();
    made.origin = QPoint(x0, y0);
    made.image = QImage(x1 - x0, y1 - y0, QImage::Format_ARGB32_Premultiplied);
    made.image.fill(Qt::transparent);
    {
      QPainter cache(&made.image);
      cache.setRenderHint(QPainter::Antialiasing);
      cache.setTransform(QTransform(t.m11(), 0, 0, t.m22(), -x0, -y0));
      paint_shadow(cache, rect, radius, shapes);
    }
    shapes.shadows.insert(shapes.shadows.begin(), std::move(made));
    if (shapes.shadows.size() > MAX_SHADOWS) shapes.shadows.pop_back();
    hit = shapes.shadows.begin();
  } else if (hit != shapes.shadows.begin()) {
    std::rotate(shapes.shadows.begin(), hit, hit + 1);
    hit = shapes.shadows.begin();
  }
  p.drawImage(QPointF(x0, y0), hit->image);
  p.restore();
  return true;
}

// ---- stroke images

// One set of strokes as painted once, at one device transform and device size; the key is compared
// bit for bit, so a path or transform that moves by any amount is another entry.
struct StrokeImage {
  std::vector<QPainterPath::Element> elements;
  Qt::FillRule fill = Qt::OddEvenFill;
  std::vector<QPen> pens;
  QTransform transform;
  QSize device;
  QRect bounds;  // the device pixels the strokes can touch
  QImage image;  // null until the strokes are seen a second time
  // Rows of the bounds last stroked over something: what lay there before and what the strokes
  // made of it. The same strokes over the very same pixels make the very same pixels again, so they
  // are copied instead of stroked while nothing behind them changes.
  struct Band {
    QRect rows;
    QRegion system_clip;
    QPainter::RenderHints hints;
    QImage before;
    QImage after;
  };
  std::vector<Band> bands;
};

constexpr std::size_t MAX_BANDS = 4;

// Whether `rows` of `image` hold exactly the pixels of `held` (an image of that size).
bool same_pixels(const QImage& image, const QRect& rows, const QImage& held) {
  if (held.size() != rows.size()) return false;
  const std::size_t bytes = static_cast<std::size_t>(rows.width()) * sizeof(quint32);
  for (int y = 0; y < rows.height(); ++y) {
    const uchar* line = image.constScanLine(rows.top() + y) + static_cast<std::size_t>(rows.left()) * sizeof(quint32);
    if (std::memcmp(line, held.constScanLine(y), bytes) != 0) return false;
  }
  return true;
}

constexpr std::size_t MAX_STROKES = 6;  // a pebble's pill and caption, at two densities, and a spare

std::vector<char>& clear_rows_scratch() {  // by row of a stroke image's bounds: whether it is clear
  static std::vector<char> rows;
  return rows;
}

std::list<StrokeImage>& stroke_cache() {  // most recently used first
  static std::list<StrokeImage> cache;
  return cache;
}

bool same_transform(const QTransform& a, const QTransform& b) {
  return Shapes::same(a.m11(), b.m11()) && Shapes::same(a.m12(), b.m12()) && Shapes::same(a.m13(), b.m13()) &&
         Shapes::same(a.m21(), b.m21()) && Shapes::same(a.m22(), b.m22()) && Shapes::same(a.m23(), b.m23()) &&
         Shapes::same(a.m31(), b.m31()) && Shapes::same(a.m32(), b.m32()) && Shapes::same(a.m33(), b.m33());
}

bool same_pens(const std::vector<QPen>& a, const std::vector<QPen>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i]) || !Shapes::same(a[i].widthF(), b[i].widthF())) return false;
  }
  return true;
}

bool same_path(const StrokeImage& s, const QPainterPath& path) {
  if (s.fill != path.fillRule() || static_cast<qsizetype>(s.elements.size()) != path.elementCount()) return false;
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    const QPainterPath::Element& k = s.elements[static_cast<std::size_t>(i)];
    if (e.type != k.type || !Shapes::same(e.x, k.x) || !Shapes::same(e.y, k.y)) return false;
  }
  return true;
}

void stroke_directly(QPainter& p, const QPainterPath& path, const std::vector<QPen>& pens) {
  p.save();
  p.setBrush(Qt::NoBrush);
  for (const QPen& pen : pens) {
    p.setPen(pen);
    p.drawPath(path);
  }
  p.restore();
}

// Whether every pixel of row `y` of `image` between `left` and `right` (inclusive) is fully clear.
bool row_clear(const QImage& image, int y, int left, int right) {
  const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y)) + left;
  const int width = right - left + 1;
  // Eight pixels at a time, so the test runs as fast as memory gives the row.
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    quint32 any = 0;
    for (int k = 0; k < 8; ++k) any |= line[x + k];
    if (any != 0) return false;
  }
  for (; x < width; ++x)
    if (line[x] != 0) return false;
  return true;
}

}  // namespace

void paint_strokes(QPainter& p, const QPainterPath& path, const std::vector<QPen>& pens) {
  if (!on_ui_thread() || pens.empty() || p.opacity() != 1.0 || p.hasClipping() ||
      p.compositionMode() != QPainter::CompositionMode_SourceOver) {
    stroke_directly(p, path, pens);
    return;
  }
  const QPaintEngine* engine = p.paintEngine();
  QPaintDevice* target = engine != nullptr ? engine->paintDevice() : nullptr;
  if (engine == nullptr || engine->type() != QPaintEngine::Raster || target == nullptr ||
      target->devType() != QInternal::Image) {
    stroke_directly(p, path, pens);
    return;
  }
  const QImage& device = *static_cast<const QImage*>(target);
  if (device.format() != QImage::Format_ARGB32_Premultiplied) {
    stroke_directly(p, path, pens);
    return;
  }
  const QTransform t = p.deviceTransform();
  std::list<StrokeImage>& cache = stroke_cache();
  auto it = std::find_if(cache.begin(), cache.end(), [&](const StrokeImage& s) {
    return s.device == device.size() && same_transform(s.transform, t) && same_pens(s.pens, pens) && same_path(s, path);
  });
  if (it == cache.end()) {
    // First sight: kept, stroked as usual; an image is made only for strokes painted again.
    StrokeImage made;
    made.elements.reserve(static_cast<std::size_t>(path.elementCount()));
    for (int i = 0; i < path.elementCount(); ++i) made.elements.push_back(path.elementAt(i));
    made.fill = path.fillRule();
    made.pens = pens;
    made.transform = t;
    made.device = device.size();
    double widest = 0;
    for (const QPen& pen : pens) widest = std::max(widest, pen.widthF());
    const QRectF reach = t.mapRect(path.controlPointRect().adjusted(-widest, -widest, widest, widest));
    if (std::isfinite(reach.left()) && std::isfinite(reach.top()) && std::isfinite(reach.right()) &&
        std::isfinite(reach.bottom())) {
      made.bounds = QRect(QPoint(static_cast<int>(std::floor(std::max(-1e6, reach.left()))) - 2,
                                 static_cast<int>(std::floor(std::max(-1e6, reach.top()))) - 2),
                          QPoint(static_cast<int>(std::ceil(std::min(1e6, reach.right()))) + 2,
                                 static_cast<int>(std::ceil(std::min(1e6, reach.bottom()))) + 2))
                        .intersected(QRect(QPoint(0, 0), device.size()));
    }
    cache.push_front(std::move(made));
    if (cache.size() > MAX_STROKES) cache.pop_back();
    stroke_directly(p, path, pens);
    return;
  }
  if (it != cache.begin()) cache.splice(cache.begin(), cache, it);
  StrokeImage& entry = cache.front();
  if (entry.bounds.isEmpty()) {
    stroke_directly(p, path, pens);
    return;
  }
  // The image stands for the strokes only over clear pixels: rows of the bounds with anything in
  // them are stroked as usual, clipped to those rows, and the rest comes from the image.
  const QRect& bounds = entry.bounds;
  std::vector<char>& clear = clear_rows_scratch();
  clear.assign(static_cast<std::size_t>(bounds.height()), 0);
  int clear_count = 0;
  for (int y = bounds.top(); y <= bounds.bottom(); ++y) {
    const bool row = row_clear(device, y, bounds.left(), bounds.right());
    clear[static_cast<std::size_t>(y - bounds.top())] = row ? 1 : 0;
    clear_count += row ? 1 : 0;
  }
  if (clear_count == 0) {
    stroke_directly(p, path, pens);
    return;
  }
  if (entry.image.isNull()) {
    // The whole device's size at its own transform, so the strokes land on the very same pixels.
    entry.image = QImage(device.size(), QImage::Format_ARGB32_Premultiplied);
    entry.image.fill(Qt::transparent);
    QPainter strokes(&entry.image);
    strokes.setRenderHints(p.renderHints());
    strokes.setTransform(t);
    stroke_directly(strokes, path, pens);
  }
  // Drawn in device pixels one to one; given up when the painter's own scale cannot be undone exactly.
  const QTransform world = p.worldTransform();
  p.save();
  p.resetTransform();
  p.setWorldTransform(p.deviceTransform().inverted(), true);
  const QTransform back = p.deviceTransform();
  if (!back.isIdentity() || back.m11() != 1.0 || back.m22() != 1.0 || back.dx() != 0 || back.dy() != 0) {
    p.restore();
    stroke_directly(p, path, pens);
    return;
  }
  for (int from = 0; from < bounds.height();) {
    const char kind = clear[static_cast<std::size_t>(from)];
    int to = from + 1;
    while (to < bounds.height() && clear[static_cast<std::size_t>(to)] == kind) ++to;
    const QRect rows(bounds.left(), bounds.top() + from, bounds.width(), to - from);
    if (kind != 0) {
      p.drawImage(rows.topLeft(), entry.image, rows);
    } else {
      const QRegion system_clip = p.paintEngine()->systemClip();
      const auto band = std::find_if(entry.bands.begin(), entry.bands.end(), [&](const StrokeImage::Band& b) {
        return b.rows == rows && b.system_clip == system_clip && b.hints == p.renderHints() &&
               same_pixels(device, rows, b.before);
      });
      if (band != entry.bands.end()) {
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(rows.topLeft(), band->after);
        p.restore();
      } else {
        StrokeImage::Band made{rows, system_clip, p.renderHints(), device.copy(rows), QImage()};
        // The clip is set in device pixels while the painter maps one to one, then the strokes are
        // painted at the painter's own transform.
        p.save();
        p.setClipRect(rows);
        p.setWorldTransform(world);
        stroke_directly(p, path, pens);
        p.restore();
        made.after = device.copy(rows);
        made.after.setDevicePixelRatio(1.0);  // drawn back pixel for pixel
        const auto same_rows = std::find_if(entry.bands.begin(), entry.bands.end(),
                                            [&](const StrokeImage::Band& b) { return b.rows == rows; });
        if (same_rows != entry.bands.end()) {
          *same_rows = std::move(made);
        } else {
          if (entry.bands.size() >= MAX_BANDS) entry.bands.erase(entry.bands.begin());
          entry.bands.push_back(std::move(made));
        }
      }
    }
    from = to;
  }
  p.restore();
}

int stroke_cache_size() {
  int images = 0;
  for (const StrokeImage& s : stroke_cache()) images += s.image.isNull() ? 0 : 1;
  return images;
}

void release_stroke_images() {
  if (on_ui_thread()) stroke_cache().clear();
}

void clear_stroke_cache() { stroke_cache().clear(); }

GlassCacheSize glass_cache_size() {
  GlassCacheSize size;
  for (const Shapes& s : shapes_cache()) {
    ++size.shapes;
    size.shadows += static_cast<int>(s.shadows.size());
  }
  return size;
}

void clear_glass_cache() { shapes_cache().clear(); }

void paint_glass(QPainter& p, const QRectF& rect, const Glass& glass) {
  Saved saved(p);
  const double radius = glass.radius ? *glass.radius : default_radius(rect);
  p.setRenderHint(QPainter::Antialiasing);
  const double r = notch_radius_of(rect, glass.notch_radius);
  const QPointF center = notch_center(rect, glass.notch_x, glass.notch_radius, radius);
  Shapes fresh;
  Shapes& shapes = on_ui_thread() ? cached_shapes(rect, radius, glass) : (fresh = build_shapes(rect, radius, glass));
  const QPainterPath& outline = shapes.outline;

  ++shapes.paints;
  if (glass.shadow && !(glass.over_clear && shapes.paints > 1 && paint_cached_shadow(p, rect, radius, shapes))) {
    paint_shadow(p, rect, radius, shapes);
  }

  QLinearGradient fill(rect.topLeft(), rect.bottomLeft());
  fill.setColorAt(0, tint(GLASS_TOP, glass.alpha));
  fill.setColorAt(1, tint(GLASS_BOTTOM, glass.alpha));
  p.setBrush(fill);
  p.setPen(QPen(QColor::fromString(OUTLINE), 1.5));
  p.drawPath(outline);

  // The top highlight, stopping short of the notch.
  const double y = rect.top() + 1.4;
  const double x0 = rect.left() + 0.6 * radius;
  double x1 = rect.left() + rect.width() - 0.6 * radius;
  if (glass.notch) x1 = std::min(x1, center.x() - notch_half_width(rect, glass.notch_radius) - 0.2 * r);
  if (x1 > x0) {
    p.setPen(QPen(QColor(255, 255, 255, 24), 1));
    p.drawLine(QPointF(x0, y), QPointF(x1, y));
  }

  if (glass.notch) {
    const QPointF mark_at = mark_center(rect, glass.notch_x, glass.notch_radius, radius);
    p.setPen(QPen(QColor::fromString(OUTLINE), 1.2));
    p.setBrush(tint(GLASS_TOP, 240));
    p.drawEllipse(mark_at, 0.7 * r, 0.7 * r);
    branding::MarkSource& source = glass.mark ? *glass.mark : branding::logo_mark();
    const Clock& clock = glass.clock ? *glass.clock : *SystemClock::shared();
    if (const auto* points = source.points_for_painting(clock)) {
      paint_mark(p, *points, mark_at, mark_size(rect, glass.notch_radius) * MARK_BOX / MARK_GLYPH_HEIGHT,
                 QColor(MARK_COLOR), MARK_STRETCH, glass.mark_amps);
    }
  }
}

void paint_dot(QPainter& p, QPointF center, double radius, const QColor& color, double glow) {
  Saved saved(p);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  if (glow > 0) {
    const double strength = std::min(1.0, glow);
    const double halo = radius * (1.6 + 1.6 * strength);
    QRadialGradient gradient(center, halo);
    gradient.setColorAt(0, tint(color, static_cast<int>(140 * strength)));
    gradient.setColorAt(1, tint(color, 0));
    p.setBrush(gradient);
    p.drawEllipse(center, halo, halo);
  }
  p.setBrush(color);
  p.drawEllipse(center, radius, radius);
}

std::vector<double> bar_heights(const QString& phase, double /*level*/, double t, bool reduced, int count) {
  const int n = std::max(0, count);
  std::vector<double> envelope(static_cast<std::size_t>(n), 1.0);
  if (n > 1) {
    const double mid = (n - 1) / 2.0;
    for (int i = 0; i < n; ++i) envelope[i] = 1 - std::abs(i - mid) / mid;
  }
  std::vector<double> out;
  out.reserve(envelope.size());
  for (int i = 0; i < n; ++i) {
    const double s = envelope[i];
    if (phase == QLatin1String("idle")) {
      out.push_back(0.35 + 0.5 * s);
    } else if (phase == QLatin1String("success")) {
      out.push_back(0.18);
    } else if (phase == QLatin1String("transcribing") || phase == QLatin1String("inserting")) {
      const double travel = reduced ? 0.5 : 0.5 + 0.5 * std::sin(4 * t - 0.8 * i);
      out.push_back(std::clamp(0.2 + 0.6 * s * travel, 0.05, 1.0));
    } else {
      out.push_back(0.25 + 0.35 * s);
    }
  }
  return out;
}

void paint_bars(QPainter& p, double left, double center_y, const std::vector<double>& heights, double max_height,
                double bar_width, double gap, const QString& color) {
  Saved saved(p);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const int count = static_cast<int>(heights.size());
  const double mid = count > 1 ? (count - 1) / 2.0 : 0.0;
  const bool shaded = color == CYAN;
  for (int i = 0; i < count; ++i) {
    const double h = std::max(3.0, std::min(1.0, std::isnan(heights[i]) ? 0.0 : heights[i]) * max_height);
    const QRectF bar(left + i * (bar_width + gap), center_y - h / 2, bar_width, h);
    QColor ink = QColor::fromString(color);
    if (shaded) {
      const double d = mid > 0 ? std::abs(i - mid) / mid : 0.0;
      ink = d > 0.5 ? QColor::fromString(CYAN_DIM) : mix(CYAN_DEEP, CYAN, 1 - 2 * d);
    }
    p.setBrush(ink);
    p.drawRoundedRect(bar, bar_width / 2, bar_width / 2);
  }
}

}  // namespace vesk::surfaces::theme
