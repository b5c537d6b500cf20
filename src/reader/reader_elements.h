#pragma once
// Text for the reader where a viewer's text pattern is missing or dead but the viewer shows its
// lines as Edit or Text elements (their value or name holding the line's text in reading order).
// The lines are gathered once with their rectangles; the character under the pointer is estimated
// from its horizontal position in the line (from the right edge for a line with Hebrew).

#include "reader/reader_text_map.h"

namespace vesk::reader::elements {

using text_map::PointText;
using accessibility::Box;

inline constexpr int CONTROL_TYPE_EDIT = os::UIA_EditControlTypeId;
inline constexpr int CONTROL_TYPE_TEXT = os::UIA_TextControlTypeId;
inline constexpr int MAX_LINE_NODES = 600;
inline constexpr int HIT_SLACK = 2;

struct Line {
  QString text;  // one line, not empty
  os::Rect bounds{};  // physical, positive width and height
  friend bool operator==(const Line&, const Line&) = default;
};

struct LineProvider {
  std::vector<Line> lines;  // in tree order
};

std::optional<LineProvider> find_lines(const os::AutomationPtr& automation, const os::ElementPtr& root,
                                       const os::TypeBindingPtr& library = nullptr);

// The line under a point (widened by HIT_SLACK), the smallest and then the earliest.
std::optional<std::size_t> line_index(const LineProvider& provider, os::Point point);
// The character under a horizontal position, and the rectangle of a character span.
qsizetype offset(const Line& line, double x);
Box span_rect(const Line& line, qsizetype start, qsizetype end);

std::optional<PointText> sentence_rects(const LineProvider& provider, os::Point point);
std::optional<PointText> read_from(const LineProvider& provider, os::Point point,
                                   const text_map::HeadCallback& head = {});
std::optional<PointText> range_between(const LineProvider& provider, os::Point first, os::Point second,
                                       bool with_text = false);
// The lines overlapping a physical (left, top, right, bottom) region with positive area.
QString lines_in(const LineProvider& provider, const os::Rect& region);

}  // namespace vesk::reader::elements
