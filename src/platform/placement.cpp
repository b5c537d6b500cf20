/*
 * Works out the integer top-left of a floating surface, either beside a caret or docked at the
 * bottom of the work area. Stored position strings reduce to the anchor that docking takes, and a
 * caret counts only when it lies in its window and the scale ratio is positive. Both routes end in
 * one clamp to the work area.
 */
#include "platform/placement.h"

#include <algorithm>
#include <cmath>

namespace vesk::platform::placement {

QString dock_anchor(const std::optional<QString>& stored) {
  if (!stored.has_value()) return QStringLiteral("center");
  if (*stored == QLatin1String("bottom-left")) return QStringLiteral("left");
  if (*stored == QLatin1String("bottom-right")) return QStringLiteral("right");
  // "bottom", "bottom-center" and everything else.
  return QStringLiteral("center");
}

QString normalize_position(const std::optional<QString>& stored) {
  if (stored.has_value() && *stored == QLatin1String("caret")) return QStringLiteral("caret");
  return QStringLiteral("bottom-") + dock_anchor(stored);
}

bool valid_caret(const std::optional<Caret>& caret, const Rect& window) {
  if (!caret.has_value()) return false;
  return caret->x >= window.left && caret->x <= window.right && caret->y >= window.top && caret->y <= window.bottom &&
         caret->height >= 1 && caret->height <= 250;
}

double docked_x(const Area& work, double width, const QString& anchor, double margin) {
  if (anchor == QLatin1String("right")) return work.right - width - margin;
  if (anchor == QLatin1String("center")) return work.left + (work.right - work.left - width) / 2;
  return work.left + margin;
}

std::pair<int, int> position(const std::optional<Caret>& caret, const Rect& window, Origin monitor_origin,
                             Origin geometry_origin, const Area& work, double ratio, Size size,
                             const QString& anchor) {
  double x = 0;
  double y = 0;
  if (valid_caret(caret, window) && ratio > 0) {
    // At ratio 1.5, with both origins at 0, a caret at x 300 gives 300 / 1.5 - 27 = 173.
    x = geometry_origin.x + (caret->x - monitor_origin.x) / ratio - 27;
    y = geometry_origin.y + (static_cast<double>(caret->y) + caret->height - monitor_origin.y) / ratio - 12;
    // Taking off both heights puts the surface's bottom edge 12 logical pixels above the caret's
    // top.
    if (y + size.height > work.bottom) y = y - (size.height + caret->height / ratio);
  } else {
    x = docked_x(work, size.width, anchor);
    y = work.bottom - size.height - DOCK_MARGIN;
  }
  // The max comes last, so a surface wider than the work area keeps its left edge inside: 346 wide
  // in an area from 0 to 300 gives -46, then 0.
  x = std::max(work.left, std::min(x, work.right - size.width));
  y = std::max(work.top, std::min(y, work.bottom - size.height));
  return {static_cast<int>(std::trunc(x)), static_cast<int>(std::trunc(y))};
}

}  // namespace vesk::platform::placement
