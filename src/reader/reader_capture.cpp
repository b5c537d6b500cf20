/*
 * Picks the screen that holds most of a target window, turns one grab of it into a snapshot, and
 * cuts frames out of that snapshot. Selection and capture ask the toolkit and the platform for the
 * current screens; cropping and the conversions read only the snapshot, so they keep to the
 * geometry and ratio of the moment of the grab. A crop passes through three steps: clamp in
 * logical pixels, scale outward to image pixels, intersect with the image. The point-to-read strip
 * is worked out in logical pixels and then takes the same path.
 */
#include "reader/reader_capture.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace vesk::reader::capture {

namespace {

// Rounding to the nearest integer, ties to the even one.
int round_even(double value) { return static_cast<int>(std::nearbyint(value)); }

// The conversions treat an unknown ratio of 0 as 1; `crop` uses the snapshot's ratio unchanged.
double ratio_of(const MonitorSnapshot& snapshot) { return snapshot.dpr == 0 ? 1.0 : snapshot.dpr; }

// Each side is held at 0 because two negative sides would multiply to a positive area: rectangles
// 10 apart across and 20 apart down would otherwise score 200. The 64-bit arithmetic keeps the
// differences and the product from overflowing int.
std::int64_t overlap(const PhysicalRect& a, const PhysicalRect& b) {
  const std::int64_t w = std::max<std::int64_t>(0, std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left));
  const std::int64_t h = std::max<std::int64_t>(0, std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top));
  return w * h;
}

// The monitor's physical rectangle by the screen's name; an unnamed one is its logical bounds times
// its own ratio.
PhysicalRect physical_of(QScreen* screen, const std::map<QString, PhysicalRect>& monitors) {
  if (auto it = monitors.find(screen->name()); it != monitors.end()) return it->second;
  const QRect g = screen->geometry();
  const double r = screen->devicePixelRatio();
  // The edges are scaled and rounded, not the size: a screen at x 0, 1366 wide at ratio 1.25, has
  // its right edge at 1707.5, which rounds to the even 1708.
  return PhysicalRect{round_even(g.x() * r), round_even(g.y() * r), round_even((g.x() + g.width()) * r),
                      round_even((g.y() + g.height()) * r)};
}

}  // namespace

Bounds bounds_of(const QRectF& rect) { return {rect.x(), rect.y(), rect.x() + rect.width(), rect.y() + rect.height()}; }

std::optional<QRectF> clamp_selection(const QRectF& rect, const QRectF& screen, double minimum) {
  const QRectF normal = rect.normalized();
  const QRectF area = screen.normalized();
  const double left = std::max(normal.left(), area.left());
  const double top = std::max(normal.top(), area.top());
  const double right = std::min(normal.left() + normal.width(), area.left() + area.width());
  const double bottom = std::min(normal.top() + normal.height(), area.top() + area.height());
  // A rectangle that misses the screen gives a negative extent here, so a positive minimum rejects
  // it too. An extent equal to the minimum passes.
  if (right - left < minimum || bottom - top < minimum) return std::nullopt;
  return QRectF(left, top, right - left, bottom - top);
}

// Only the screen's left and top are read. At ratio 1.25 with the screen at 0, a selection from 10
// to 21 on both axes gives left and top 12, right 27 and height 14, so a square selection can come
// out 15 by 14.
ImageSource physical_crop(const Bounds& chosen, double ratio, const Bounds& screen) {
  const auto [l, t, r, b] = chosen;
  const double sl = screen[0];
  const double st = screen[1];
  return ImageSource{static_cast<int>(std::floor((l - sl) * ratio)), static_cast<int>(std::floor((t - st) * ratio)),
                     static_cast<int>(std::ceil((r - sl) * ratio)), static_cast<int>(std::ceil((b - t) * ratio))};
}

QScreen* screen_for_target(const platform::Target& target, const std::vector<QScreen*>& screens,
                           const std::map<QString, PhysicalRect>& monitors) {
  QScreen* best = nullptr;
  // Starts below zero so that the first non-null screen is taken even when its overlap is 0; the
  // throw below is then reached only when the list holds no screen at all.
  std::int64_t best_area = -1;
  for (QScreen* screen : screens) {
    if (screen == nullptr) continue;
    const std::int64_t area = overlap(physical_of(screen, monitors), target.rect);
    if (area > best_area) {  // strictly larger: the earliest wins a tie
      best = screen;
      best_area = area;
    }
  }
  if (best == nullptr) throw CaptureError(NO_SCREEN);
  return best;
}

QScreen* screen_for_target(const platform::Target& target) {
  const QList<QScreen*> list = QGuiApplication::screens();
  return screen_for_target(target, std::vector<QScreen*>(list.begin(), list.end()), platform::monitor_rectangles());
}

// An empty `grab` or a null image still yields a snapshot with its geometry filled in; it is
// `crop` that then fails, with OUTSIDE, because nothing intersects an image of no size.
MonitorSnapshot capture_foreground_monitor(const platform::Target& target, const Grab& grab) {
  QScreen* screen = screen_for_target(target);
  QImage grabbed = grab ? grab(screen) : QImage();
  QImage image = grabbed.copy();  // detached from whatever the grab shares
  double ratio = grabbed.isNull() ? 0.0 : grabbed.devicePixelRatio();
  // A ratio of 1 is also what an image carries when nobody set one, so it cannot be told from
  // unset and the screen is asked. The negated test catches NaN as well as 0.
  if (!(ratio > 0) || ratio == 1.0) ratio = screen->devicePixelRatio();
  if (!(ratio > 0)) ratio = 1.0;
  image.setDevicePixelRatio(ratio);
  MonitorSnapshot snapshot;
  snapshot.image = std::move(image);
  snapshot.logical_geometry = screen->geometry();
  snapshot.physical_geometry = physical_of(screen, platform::monitor_rectangles());
  snapshot.dpr = ratio;
  snapshot.screen_name = screen->name();
  return snapshot;
}

CaptureFrame crop(const MonitorSnapshot& snapshot, const QRectF& rect) {
  const std::optional<QRectF> clamped = clamp_selection(rect, QRectF(snapshot.logical_geometry));
  if (!clamped) throw CropError(TOO_SMALL);
  const QRect& g = snapshot.logical_geometry;
  const ImageSource source = physical_crop(bounds_of(*clamped), snapshot.dpr, {double(g.x()), double(g.y()), 0, 0});
  const QRect wanted(source.left, source.top, source.right - source.left, source.height);
  // Rounding outward can pass the image's edge: 1366 logical pixels at 1.25 ask for 1708 columns
  // where the image may have 1707. Cutting back first matters because QImage::copy would fill the
  // excess with blank pixels, and `physical_rect` would claim them.
  const QRect inside = wanted.intersected(QRect(0, 0, snapshot.image.width(), snapshot.image.height()));
  if (inside.width() < 1 || inside.height() < 1) throw CropError(OUTSIDE);
  CaptureFrame frame;
  frame.image = snapshot.image.copy(inside);
  // From here on one image pixel counts as one unit; the copy would otherwise keep the snapshot's
  // ratio.
  frame.image.setDevicePixelRatio(1.0);
  frame.logical_rect = *clamped;
  const PhysicalRect& p = snapshot.physical_geometry;
  // Built from the cut-back rectangle, with image pixel (0, 0) lying at the monitor's physical
  // top-left.
  frame.physical_rect = PhysicalRect{p.left + inside.x(), p.top + inside.y(), p.left + inside.x() + inside.width(),
                                     p.top + inside.y() + inside.height()};
  frame.screen_name = snapshot.screen_name;
  return frame;
}

PhysicalPoint to_physical_point(const MonitorSnapshot& snapshot, QPointF point) {
  const double r = ratio_of(snapshot);
  return PhysicalPoint{snapshot.physical_geometry.left + round_even(point.x() * r),
                       snapshot.physical_geometry.top + round_even(point.y() * r)};
}

// The result is global and unrounded, so the logical origin must be taken off before it can go to
// `to_physical_point`.
QPointF from_physical_point(const MonitorSnapshot& snapshot, QPointF point) {
  const double r = ratio_of(snapshot);
  return QPointF(snapshot.logical_geometry.x() + (point.x() - snapshot.physical_geometry.left) / r,
                 snapshot.logical_geometry.y() + (point.y() - snapshot.physical_geometry.top) / r);
}

// Position and size are rounded separately, so left plus width may differ from the scaled right
// edge: at ratio 1.5, x 1 and width 1 from the origin give left 2 and width 2, though the edge
// scales to 3.
PhysicalSpan to_physical_rect(const MonitorSnapshot& snapshot, const QRectF& rect) {
  const double r = ratio_of(snapshot);
  const QRect& g = snapshot.logical_geometry;
  return PhysicalSpan{round_even(snapshot.physical_geometry.left + (rect.x() - g.x()) * r),
                      round_even(snapshot.physical_geometry.top + (rect.y() - g.y()) * r),
                      round_even(rect.width() * r), round_even(rect.height() * r)};
}

std::vector<QRectF> to_overlay_rects(const MonitorSnapshot& snapshot, const std::vector<PhysicalBox>& rects) {
  const double r = ratio_of(snapshot);
  std::vector<QRectF> out;
  out.reserve(rects.size());
  for (const PhysicalBox& b : rects) {
    // The logical origin is not added, since the overlay's own origin is the monitor's corner.
    out.emplace_back((b.left - snapshot.physical_geometry.left) / r, (b.top - snapshot.physical_geometry.top) / r,
                     b.width / r, b.height / r);
  }
  return out;
}

CaptureFrame line_frame(const MonitorSnapshot& snapshot, QPointF point, const PhysicalRect& window) {
  const double r = ratio_of(snapshot);
  const QRect& g = snapshot.logical_geometry;
  const PhysicalRect& p = snapshot.physical_geometry;
  double left = g.x();
  double right = g.x() + g.width();
  double bottom = g.y() + g.height();
  if (window.right > window.left) {
    // Sides round outward to whole logical pixels so that no window column is lost: at ratio 1.5
    // on a monitor at 0, a window from 101 to 1000 becomes 67 to 667. Parts beyond the monitor are
    // cut off in `crop`.
    left = g.x() + std::floor((window.left - p.left) / r);
    right = g.x() + std::ceil((window.right - p.left) / r);
    bottom = g.y() + std::ceil((window.bottom - p.top) / r);
  }
  // A click less than LINE_ALLOWANCE below the monitor's top puts this above the screen (y 10
  // gives -18), and the clamp in `crop` brings it back to the edge.
  const double top = g.y() + point.y() - LINE_ALLOWANCE;
  return crop(snapshot, QRectF(QPointF(left, top), QPointF(right, bottom)));
}

}  // namespace vesk::reader::capture
