#pragma once
// Where the floating surfaces go: the stored overlay position, whether a caret can be trusted, and
// the arithmetic that turns a physical caret into a logical top-left for the toolkit, or docks the
// surface at the bottom of the work area. Pure: the caller supplies every screen value.

#include "platform/win32.h"

#include <QString>

#include <optional>
#include <utility>

namespace vesk::platform::placement {

// The gap between a docked surface and the work area's side and bottom edges (logical pixels).
inline constexpr double DOCK_MARGIN = 22;
inline constexpr double DEFAULT_WIDTH = 346;
inline constexpr double DEFAULT_HEIGHT = 114;

// A rectangle in logical pixels (left, top, right, bottom), as the toolkit reports a work area.
struct Area {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

struct Origin {
  double x = 0;
  double y = 0;
};

struct Size {
  double width = DEFAULT_WIDTH;
  double height = DEFAULT_HEIGHT;
};

// "left", "center" or "right" for a stored position ("center" for anything unknown, "caret" included).
QString dock_anchor(const std::optional<QString>& stored);
// The stored position in its current form: "caret", or "bottom-" and its anchor.
QString normalize_position(const std::optional<QString>& stored);
// A caret given, inside the window rectangle (edges included), 1 to 250 pixels high.
bool valid_caret(const std::optional<Caret>& caret, const Rect& window);
// The left edge of a docked surface.
double docked_x(const Area& work, double width, const QString& anchor, double margin = DOCK_MARGIN);
// The surface's logical top-left.
std::pair<int, int> position(const std::optional<Caret>& caret, const Rect& window, Origin monitor_origin,
                             Origin geometry_origin, const Area& work, double ratio, Size size = {},
                             const QString& anchor = QStringLiteral("left"));

}  // namespace vesk::platform::placement
