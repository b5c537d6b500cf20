/*
 * Shapes the mark as a blend between the resting logo contour and a stroked sine ribbon, then
 * paints it with an optional sweeping light. Both contours are cut at their leftmost and rightmost
 * points into two arcs, and each logo point moves towards the point at the same share of length on
 * the matching ribbon arc. The result therefore always has the logo's points, in the logo's order.
 * Shapes are kept in mark widths around the origin until `audio_mark` applies the centre and the
 * width. The logo contour is computed once, and recent ribbon outlines are reused on the UI
 * thread.
 */
#include "surfaces/audio_mark.h"

#include "surfaces/branding.h"
#include "surfaces/stroke_outline.h"
#include "surfaces/theme.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPathStroker>
#include <QThread>
#include <QPolygonF>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <list>
#include <numbers>
#include <optional>

namespace vesk::surfaces::pebble {

namespace {

constexpr int WAVE_SAMPLES = 65;
constexpr double STROKE_SCALE = 256.0;
// In stroking units: 29.44 / 256 makes the ribbon 0.115 mark widths thick.
constexpr double STROKE_WIDTH = 29.44;
constexpr double GLOW_RADIUS = 0.36;

// NaN passes through `std::clamp` unchanged, so it is turned into 0 first.
double clamp01(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

// Gives each point its share of the arc's length. Points (0,0), (3,4), (3,9) lie 5 and 5 apart and
// get 0, 0.5 and 1. An arc without length gets 0 throughout, which avoids a division by zero.
Arc arc_of(const std::vector<QPointF>& points, const std::vector<int>& indices) {
  Arc arc;
  arc.indices = indices;
  std::vector<double> cumulative(indices.size(), 0.0);
  for (std::size_t i = 1; i < indices.size(); ++i) {
    const QPointF d = points[indices[i]] - points[indices[i - 1]];
    cumulative[i] = cumulative[i - 1] + std::hypot(d.x(), d.y());
  }
  const double total = cumulative.empty() ? 0.0 : cumulative.back();
  arc.fractions.resize(indices.size(), 0.0);
  for (std::size_t i = 0; i < indices.size(); ++i) arc.fractions[i] = total > 0 ? cumulative[i] / total : 0.0;
  if (total > 0 && !arc.fractions.empty()) arc.fractions.back() = 1.0;
  return arc;
}

// The point at share `f` of a target arc.
QPointF point_at(const std::vector<QPointF>& points, const Arc& arc, double f) {
  const auto& fr = arc.fractions;
  const int n = static_cast<int>(fr.size());
  // An arc has a single point when the contour's leftmost and rightmost points coincide.
  if (n == 1) return points[arc.indices[0]];
  // Finds the segment that ends at or after `f`. The clamp makes `f` = 0 use the first segment
  // instead of reading before the start. With fractions 0, 0.5, 1 and `f` = 0.75, `pos` is 2 and
  // the result lies halfway along the second segment.
  int pos = static_cast<int>(std::lower_bound(fr.begin(), fr.end(), f) - fr.begin());
  pos = std::clamp(pos, 1, n - 1);
  const double before = fr[pos - 1];
  const double at = fr[pos];
  const double span = at - before;
  // Two equal neighbouring points make a segment of no length: its start serves.
  const double t = span > 0 ? std::clamp((f - before) / span, 0.0, 1.0) : 0.0;
  const QPointF a = points[arc.indices[pos - 1]];
  const QPointF b = points[arc.indices[pos]];
  return a + (b - a) * t;
}

using CentreLine = std::array<QPointF, WAVE_SAMPLES>;

// The stroked ribbon's largest polygon in mark widths, with no repeated closing point. The outline is
// traced straight from the stroke where that is certain to give what simplifying it gives, which is
// most frames and several times faster; the rest are simplified.
std::vector<QPointF> stroked_outline(const CentreLine& centre) {
  QPainterPath line;
  line.moveTo(centre[0]);
  for (std::size_t i = 1; i < centre.size(); ++i) line.lineTo(centre[i]);
  QPainterPathStroker stroker;
  stroker.setWidth(STROKE_WIDTH);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  const QPainterPath stroke = stroker.createStroke(line);
  std::vector<QPointF> out;
  if (std::optional<std::vector<QPointF>> traced = covered_outline(stroke)) {
    out = std::move(*traced);
  } else {
    const QList<QPolygonF> polygons = stroke.simplified().toSubpathPolygons();
    const QPolygonF* largest = nullptr;
    // Largest means most points, not most area; the first one wins a tie.
    for (const QPolygonF& polygon : polygons) {
      if (largest == nullptr || polygon.size() > largest->size()) largest = &polygon;
    }
    if (largest == nullptr) return out;
    out.assign(largest->begin(), largest->end());
    // `winding` and `arcs` wrap from the last point to the first themselves, so a repeated closing
    // point would only add a segment of no length.
    if (out.size() > 1 && out.back() == out.front()) out.pop_back();
  }
  for (QPointF& p : out) p /= STROKE_SCALE;
  return out;
}

// Stroking the ribbon and finding its outline is a good share of a frame's work, and its result
// depends on the centre line alone: a held ribbon (a still voice, a frozen phase, the loading after speech) repeats it frame
// after frame. So the UI thread keeps the last few, keyed by the exact centre line.
struct Stroked {
  CentreLine centre;
  std::vector<QPointF> outline;
};
constexpr std::size_t MAX_STROKED = 4;

// Without an application object this is false, and ribbons are then stroked afresh each time.
bool on_ui_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

std::list<Stroked>& stroked_cache() {  // most recently used first
  static std::list<Stroked> cache;
  return cache;
}

// Bit for bit, unlike QPointF's fuzzy ==.
bool same_line(const CentreLine& a, const CentreLine& b) {
  // The exact test can only err towards a miss: 0.0 and -0.0 count as different, which costs one
  // more stroking but never returns an outline for another line.
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (bits(a[i].x()) != bits(b[i].x()) || bits(a[i].y()) != bits(b[i].y())) return false;
  }
  return true;
}

// The outline of the audio ribbon in mark widths, as one polygon with no repeated closing point.
std::vector<QPointF> ribbon_outline(double energy, double phase, const Envelope& envelope) {
  CentreLine centre;
  for (int i = 0; i < WAVE_SAMPLES; ++i) {
    const double u = i / double(WAVE_SAMPLES - 1);
    // The centre line is 1 mark width long at rest and 1.35 at full energy.
    const double x = (u - 0.5) * (1 + 0.35 * energy);
    // Two full waves cross the ribbon and travel to the right as the phase grows. The height goes
    // from 0.12 to 0.24 with the energy, and the ends keep 65% of it.
    double y = std::sin(4 * std::numbers::pi * u - 3 * phase) * (0.12 + 0.12 * energy) *
               (0.65 + 0.35 * std::sin(std::numbers::pi * u));
    // The envelope scales the height between 55% and 100%, so a silent stretch flattens the wave
    // without erasing it.
    if (envelope) y *= 0.55 + 0.45 * clamp01(envelope(u));
    centre[static_cast<std::size_t>(i)] = QPointF(x * STROKE_SCALE, y * STROKE_SCALE);
  }
  // The cache has no lock, so other threads neither read nor fill it.
  if (!on_ui_thread()) return stroked_outline(centre);
  std::list<Stroked>& cache = stroked_cache();
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (same_line(it->centre, centre)) {
      // Splicing relinks the node to the front without copying it, and `it` stays valid for the
      // return.
      cache.splice(cache.begin(), cache, it);
      return it->outline;
    }
  }
  cache.push_front(Stroked{centre, stroked_outline(centre)});
  // The new entry is at the front, so what drops off the back is the least recently used one.
  if (cache.size() > MAX_STROKED) cache.pop_back();
  return cache.front().outline;
}

}  // namespace

int ribbon_cache_size() { return static_cast<int>(stroked_cache().size()); }

void clear_ribbon_cache() { stroked_cache().clear(); }

// Both arcs include the two extreme points. For four points with the leftmost at 0 and the
// rightmost at 2, the walk is 0, 1, 2, 3, 0 and the arcs are 0, 1, 2 and 2, 3, 0. The first runs
// left to right, the second back again.
std::pair<Arc, Arc> arcs(const std::vector<QPointF>& points) {
  const int n = static_cast<int>(points.size());
  if (n == 0) return {};
  int left = 0;
  int right = 0;
  for (int i = 1; i < n; ++i) {
    if (points[i].x() < points[left].x()) left = i;
    if (points[i].x() > points[right].x()) right = i;
  }
  std::vector<int> walk;
  walk.reserve(static_cast<std::size_t>(n) + 1);
  // `k` runs up to `n` inclusive, so the walk returns to the leftmost point and the second arc can
  // end there.
  for (int k = 0; k <= n; ++k) walk.push_back((left + k) % n);
  const auto split = std::find(walk.begin(), walk.end(), right);
  const std::vector<int> first(walk.begin(), split + 1);
  const std::vector<int> second(split, walk.end());
  return {arc_of(points, first), arc_of(points, second)};
}

// Twice the signed area by the shoelace formula; the caller uses only its sign, which tells the
// direction of travel. The square (0,0), (1,0), (1,1), (0,1) gives 2, and the reverse order gives
// -2.
double winding(const std::vector<QPointF>& points) {
  double sum = 0;
  const std::size_t n = points.size();
  for (std::size_t i = 0; i < n; ++i) {
    const QPointF& a = points[i];
    const QPointF& b = points[(i + 1) % n];
    sum += a.x() * b.y() - b.x() * a.y();
  }
  return sum;
}

const Contour& resting_contour() {
  // Filled only at the very end, so a logo failure that throws leaves it empty and the next call
  // tries again.
  static std::optional<Contour> held;
  if (held) return *held;
  const branding::Points& raw = branding::mark_points();  // throws while the logo fails
  double min_x = raw.front().x(), max_x = min_x, min_y = raw.front().y(), max_y = min_y;
  for (const QPointF& p : raw) {
    min_x = std::min(min_x, p.x());
    max_x = std::max(max_x, p.x());
    min_y = std::min(min_y, p.y());
    max_y = std::max(max_y, p.y());
  }
  const double width = max_x - min_x;  // the logo reader refuses a contour with a single x value
  const QPointF middle((min_x + max_x) / 2, (min_y + max_y) / 2);
  Contour contour;
  contour.points.reserve(raw.size());
  // Both axes are divided by the width, which keeps the logo's proportions: x then spans -0.5 to
  // 0.5.
  for (const QPointF& p : raw) contour.points.push_back((p - middle) / width);
  auto [first, second] = arcs(contour.points);
  contour.first = std::move(first);
  contour.second = std::move(second);
  held = std::move(contour);
  return *held;
}

QPainterPath audio_mark(QPointF center, double width, double energy, double phase, double morph,
                        const Envelope& envelope) {
  return audio_mark(resting_contour(), center, width, energy, phase, morph, envelope);
}

QPainterPath audio_mark(const Contour& resting, QPointF center, double width, double energy, double phase,
                        double morph, const Envelope& envelope) {
  const double e = clamp01(energy);
  const double m = clamp01(morph);
  // Smoothstep, so the morph starts and ends gently: 0.25 becomes about 0.16, 0.5 stays 0.5.
  const double blend = m * m * (3 - 2 * m);
  // At blend 0, or without a usable ribbon, this copy is drawn as it is.
  std::vector<QPointF> points = resting.points;

  if (blend > 0) {
    std::vector<QPointF> target = ribbon_outline(e, std::isfinite(phase) ? phase : 0.0, envelope);
    if (target.size() >= 2) {
      // Both contours must run the same way round. Otherwise the logo's upper edge would be paired
      // with the ribbon's lower one and the shape would turn inside out on the way.
      if ((winding(target) < 0) != (winding(resting.points) < 0)) std::reverse(target.begin(), target.end());
      const auto [target_first, target_second] = arcs(target);
      // Reads from `resting.points` and writes to `points`, so the extreme points, which belong to
      // both arcs, are not blended twice; both passes aim them at the same ribbon ends.
      const auto move = [&](const Arc& from, const Arc& to) {
        for (std::size_t k = 0; k < from.indices.size(); ++k) {
          const QPointF goal = point_at(target, to, from.fractions[k]);
          const QPointF p = resting.points[from.indices[k]];
          points[from.indices[k]] = p + (goal - p) * blend;
        }
      };
      move(resting.first, target_first);
      move(resting.second, target_second);
    }
  }

  QPainterPath path;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const QPointF p(center.x() + points[i].x() * width, center.y() + points[i].y() * width);
    if (i == 0) {
      path.moveTo(p);
    } else {
      path.lineTo(p);
    }
  }
  if (!points.empty()) path.closeSubpath();
  return path;
}

double loading_sweep(double elapsed_ms, double period_ms) {
  // Written as a negation so that a NaN period is caught along with zero and negative ones.
  if (!(period_ms > 0)) return -0.8;
  const double elapsed = std::isfinite(elapsed_ms) ? std::max(0.0, elapsed_ms) : 0.0;
  const double p = std::fmod(elapsed, period_ms) / period_ms;
  // An easing curve with no speed at either end: halfway through the period `s` is 0.5 and the
  // light is at 0, the mark's middle. The ends at -0.8 and 0.8 lie outside the resting mark, which
  // reaches only 0.5 to each side.
  const double s = p * p * p * (p * (6 * p - 15) + 10);
  return -0.8 + 1.6 * s;
}

void paint_audio_mark(QPainter& painter, QPointF center, double width, double energy, double phase, double morph,
                      double loading, std::optional<double> sweep_ms, const Envelope& envelope) {
  const double dim = clamp01(loading);
  QPainterPath path;
  try {
    path = audio_mark(center, width, energy, phase, morph, envelope);
  } catch (const branding::LogoError&) {
    return;  // the notch painter has logged the logo's failure; the pebble shows its glass without a mark
  }
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // The caller's opacity is multiplied in, not replaced, so a mark inside a fading surface fades
  // with it.
  const double base = painter.opacity();
  painter.setOpacity(base * (1 - LOADING_DIM * dim));
  painter.fillPath(path, QColor::fromString(theme::CYAN));
  if (dim > 0 && sweep_ms) {
    painter.setOpacity(base);  // the light carries its own strength
    const QPointF light(center.x() + loading_sweep(*sweep_ms) * width, center.y());
    QRadialGradient glow(light, GLOW_RADIUS * width);
    QColor c = QColor::fromString(QStringLiteral("#E9FDFF"));
    // The light's strength follows `loading`, so it fades in as the mark dims: at 0.5 its centre
    // has an alpha of 0.475.
    c.setAlphaF(std::clamp(0.95 * dim, 0.0, 1.0));
    glow.setColorAt(0, c);
    c.setAlphaF(std::clamp(0.55 * dim, 0.0, 1.0));
    glow.setColorAt(0.45, c);
    c.setAlphaF(0);
    glow.setColorAt(1, c);
    // Intersecting keeps any clip the caller has set; `restore` below brings that one back.
    painter.setClipPath(path, Qt::IntersectClip);
    painter.fillPath(path, glow);
  }
  painter.restore();
}

}  // namespace vesk::surfaces::pebble
