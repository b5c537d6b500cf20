#pragma once

#include <QPainterPath>
#include <QPointF>

#include <optional>
#include <vector>

namespace vesk::surfaces {

// Of the polygons QPainterPath::simplified() gives for the region a single closed path covers under
// its fill rule, the one of most points, traced without simplifying: curves flattened the way the
// simplification flattens them,
// every crossing cut, and the outline traced with the covered region on its left, taking the
// sharpest left turn wherever it meets itself. No repeated closing point.
//
// It answers nothing where the toolkit's own tolerances would decide the shape: a path of more
// than one subpath, an edge along another, a vertex on another edge, or a sliver of next to no area
// on the outline. The caller simplifies those itself.
std::optional<std::vector<QPointF>> covered_outline(const QPainterPath& path);

}  // namespace vesk::surfaces
