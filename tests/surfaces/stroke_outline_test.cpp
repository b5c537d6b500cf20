// The traced outline of a stroked path against the toolkit's own simplification, which it stands in
// for: the same polygon wherever it answers (sampled along its length the way the pebble's mark
// samples it, and filled at the mark's size pixel for pixel), and no answer where the toolkit's
// tolerances would decide the shape.
#include "surfaces/stroke_outline.h"

#include <QImage>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPolygonF>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

using vesk::surfaces::covered_outline;

namespace {

// The largest polygon of the simplified path, without its closing point.
std::vector<QPointF> simplified_outline(const QPainterPath& path) {
  const QList<QPolygonF> polygons = path.simplified().toSubpathPolygons();
  const QPolygonF* largest = nullptr;
  for (const QPolygonF& polygon : polygons) {
    if (largest == nullptr || polygon.size() > largest->size()) largest = &polygon;
  }
  std::vector<QPointF> out;
  if (largest == nullptr) return out;
  out.assign(largest->begin(), largest->end());
  if (out.size() > 1 && out.back() == out.front()) out.pop_back();
  return out;
}

double signed_area(const std::vector<QPointF>& p) {
  double sum = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const QPointF& a = p[i];
    const QPointF& b = p[(i + 1) % p.size()];
    sum += a.x() * b.y() - b.x() * a.y();
  }
  return sum / 2;
}

// A polygon walked from its leftmost point counter-clockwise, by share of the way round: where it
// starts and which way it runs do not matter, only its shape.
class Walk {
 public:
  explicit Walk(std::vector<QPointF> p) : points_(std::move(p)) {
    if (signed_area(points_) < 0) std::reverse(points_.begin(), points_.end());
    const auto left =
        std::min_element(points_.begin(), points_.end(), [](QPointF a, QPointF b) { return a.x() < b.x(); });
    std::rotate(points_.begin(), left, points_.end());
    points_.push_back(points_.front());
    lengths_.push_back(0);
    for (std::size_t i = 1; i < points_.size(); ++i) {
      lengths_.push_back(lengths_.back() + std::hypot(points_[i].x() - points_[i - 1].x(), points_[i].y() - points_[i - 1].y()));
    }
  }
  QPointF at(double f) const {
    const double wanted = f * lengths_.back();
    const std::size_t i = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::lower_bound(lengths_.begin(), lengths_.end(), wanted) - lengths_.begin()), 1,
        lengths_.size() - 1);
    const double step = lengths_[i] - lengths_[i - 1];
    const double t = step > 0 ? (wanted - lengths_[i - 1]) / step : 0;
    return points_[i - 1] + (points_[i] - points_[i - 1]) * t;
  }

 private:
  std::vector<QPointF> points_;
  std::vector<double> lengths_;
};

double farthest_apart(const std::vector<QPointF>& a, const std::vector<QPointF>& b) {
  const Walk wa(a);
  const Walk wb(b);
  double worst = 0;
  for (int i = 0; i <= 2000; ++i) {
    const QPointF d = wa.at(i / 2000.0) - wb.at(i / 2000.0);
    worst = std::max(worst, std::hypot(d.x(), d.y()));
  }
  return worst;
}

// The pebble's ribbon: a wave of 65 points, stroked 29.44 wide with round caps and joins, in units
// of 1/256 of the mark's width.
QPainterPath ribbon(double energy, double phase, double envelope) {
  QPainterPath line;
  for (int i = 0; i < 65; ++i) {
    const double u = i / 64.0;
    const double x = (u - 0.5) * (1 + 0.35 * energy);
    double y = std::sin(4 * std::numbers::pi * u - 3 * phase) * (0.12 + 0.12 * energy) *
               (0.65 + 0.35 * std::sin(std::numbers::pi * u));
    if (envelope >= 0) y *= 0.55 + 0.45 * std::clamp(envelope + 0.4 * std::sin(7 * u), 0.0, 1.0);
    const QPointF p(x * 256, y * 256);
    if (i == 0) {
      line.moveTo(p);
    } else {
      line.lineTo(p);
    }
  }
  QPainterPathStroker stroker;
  stroker.setWidth(29.44);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  return stroker.createStroke(line);
}

QImage filled(const std::vector<QPointF>& outline, double width, double dpr, QPointF at) {
  QImage image(static_cast<int>(std::ceil(40 * dpr)), static_cast<int>(std::ceil(30 * dpr)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  QPolygonF polygon;
  for (const QPointF& p : outline) polygon << at + p * (width / 256);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x22, 0xD3, 0xEE));
  painter.drawPolygon(polygon);
  return image;
}

}  // namespace

TEST(CoveredOutline, IsTheSimplifiedRibbonWhereverItAnswers) {
  int answered = 0;
  int asked = 0;
  for (const double energy : {0.0, 0.35, 0.7, 1.0}) {
    for (const double envelope : {-1.0, 0.2, 0.8}) {
      for (int k = 0; k < 12; ++k) {
        const double phase = -2.0 + 0.77 * k;
        SCOPED_TRACE("energy " + std::to_string(energy) + ", phase " + std::to_string(phase) + ", envelope " +
                     std::to_string(envelope));
        const QPainterPath stroke = ribbon(energy, phase, envelope);
        ++asked;
        const std::optional<std::vector<QPointF>> traced = covered_outline(stroke);
        if (!traced) continue;
        ++answered;
        const std::vector<QPointF> expected = simplified_outline(stroke);
        EXPECT_LT(farthest_apart(*traced, expected), 1e-7);
        EXPECT_NEAR(signed_area(*traced), signed_area(expected), 1e-6);
        if (k % 4 == 0) {
          // Filled at the mark's size, 26 px wide, at both densities and a fractional place.
          for (const double dpr : {1.0, 1.5}) {
            const QPointF at(20.3, 14.6);
            EXPECT_EQ(filled(*traced, 26, dpr, at), filled(expected, 26, dpr, at)) << "at " << dpr;
          }
        }
      }
    }
  }
  // Declining is for slivers: most ribbons are traced.
  EXPECT_GT(answered, asked * 3 / 4);
}

TEST(CoveredOutline, SelfCrossingShapes) {
  struct Shape {
    const char* name;
    Qt::FillRule rule;
    std::vector<QPointF> points;
    std::size_t corners;  // of the expected outline, once points along straight edges are left out
  };
  const std::vector<QPointF> loop = {{0, 0}, {100, 0}, {100, 100}, {20, 100}, {20, 20}, {120, 20}, {120, 120}, {0, 120}};
  const std::vector<Shape> shapes = {
      // Drawn in one stroke: the winding rule fills the middle, so the outline is the star's ten corners.
      {"five-pointed star", Qt::WindingFill, {{50, 0}, {79.4, 90.5}, {2.4, 34.5}, {97.6, 34.5}, {20.6, 90.5}}, 10},
      // Two lobes that only touch: each is an outline of its own, and the larger is the answer.
      {"figure of eight", Qt::WindingFill, {{0, 0}, {100, 60}, {100, 0}, {0, 30}, {-3, 15}}, 4},
      // Round a square twice: the middle, covered twice, is filled under the winding rule and a hole
      // under odd-even, which the outline takes in where it touches the outside.
      {"twice round, winding", Qt::WindingFill, loop, 6},
      {"twice round, odd-even", Qt::OddEvenFill, loop, 10},
      {"a plain square", Qt::OddEvenFill, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 4},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    QPainterPath path;
    path.moveTo(shape.points.front());
    for (std::size_t i = 1; i < shape.points.size(); ++i) path.lineTo(shape.points[i]);
    path.closeSubpath();
    path.setFillRule(shape.rule);
    const std::optional<std::vector<QPointF>> traced = covered_outline(path);
    ASSERT_TRUE(traced.has_value());
    const std::vector<QPointF> expected = simplified_outline(path);
    EXPECT_LT(farthest_apart(*traced, expected), 1e-9);
    EXPECT_NEAR(std::abs(signed_area(*traced)), std::abs(signed_area(expected)), 1e-9);
    std::size_t corners = 0;
    for (std::size_t i = 0; i < traced->size(); ++i) {
      const QPointF a = (*traced)[(i + traced->size() - 1) % traced->size()];
      const QPointF b = (*traced)[i];
      const QPointF c = (*traced)[(i + 1) % traced->size()];
      if (std::abs((b.x() - a.x()) * (c.y() - b.y()) - (b.y() - a.y()) * (c.x() - b.x())) > 1e-9) ++corners;
    }
    EXPECT_EQ(corners, shape.corners);
  }
}

TEST(CoveredOutline, LeavesToTheToolkitWhatItsTolerancesDecide) {
  const auto polygon = [](std::initializer_list<QPointF> points) {
    QPainterPath path;
    path.moveTo(*points.begin());
    for (auto it = points.begin() + 1; it != points.end(); ++it) path.lineTo(*it);
    path.closeSubpath();
    return path;
  };
  QPainterPath two = polygon({{0, 0}, {10, 0}, {10, 10}});
  two.addPath(polygon({{20, 0}, {30, 0}, {30, 10}}));
  struct Case {
    const char* name;
    QPainterPath path;
  };
  const std::vector<Case> cases = {
      {"two subpaths", two},
      // A corner 1e-7 past the far edge leaves a sliver of next to no area outside it.
      {"a sliver", polygon({{0, 0}, {100, 0}, {100, 100}, {50, -0.0000001}, {0, 100}, {-10, 50}})},
      {"a corner on another edge", polygon({{0, 0}, {10, 0}, {10, 10}, {5, 0}, {0, 10}})},
      {"an edge back along itself", polygon({{0, 0}, {10, 0}, {10, 10}, {10, 3}, {0, 10}})},
      {"a single point", polygon({{1, 1}, {1, 1}, {1, 1}})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(covered_outline(c.path).has_value()) << c.name;
  }
}
