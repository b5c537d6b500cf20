#pragma once
// A browser page as its accessibility tree and text pattern show it, built from a description in
// reading order. The Document (framework "Chrome") names each text leaf with its own text in
// reading order, while the text pattern gives each line's bidirectional runs in painted order, left
// to right, characters inside a run in logical order; so a right-to-left paragraph mixing digits or
// a Latin word comes back with its pieces out of order although no character is missing. Each
// character is measured at its painted place (right-to-left runs drawn right to left); a space where
// a line wraps measures as a phantom box one pixel wide; text below the page's rectangle measures
// nothing. The runs come from the Unicode bidirectional algorithm.

#include "platform/sim/desktop.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::sim {

inline constexpr int HYPERLINK_CONTROL_TYPE = 50005;
inline constexpr int GROUP_CONTROL_TYPE = 50026;

struct PageLeaf {
  std::u16string text;     // its name, and its characters in the text
  bool link = false;       // inside a Hyperlink
  bool bullet = false;     // a list bullet: a raw-view leaf of its own
  bool nameless = false;   // an object without a name (raw view only); its text is one U+FFFC
  bool unreadable_id = false;  // its runtime id cannot be read
  bool failing_name = false;   // reading its name fails
};

struct PageNode {
  enum class Kind { Container, Paragraph, Frame };
  Kind kind = Kind::Paragraph;
  std::u16string role;        // ARIA role ("main", "navigation", "heading", ...)
  std::u16string class_name;
  bool unreadable_id = false;
  std::vector<PageNode> children;  // a container's or frame's content
  // A paragraph's leaves and direction, and object marks at its edges.
  std::vector<PageLeaf> leaves;
  bool rtl = false;
  bool object_before = false;
  bool object_after = false;
};

struct ChromiumPageSpec {
  std::u16string title = u"Page";
  Rect rect{0, 0, 1000, 800};
  double x = 100;          // left edge of the text column
  double y = 100;          // top of the first line
  double char_width = 10;
  double line_height = 20;
  double paragraph_gap = 10;
  int wrap = 40;           // characters per line; a longer paragraph wraps after its last space
  int point_offset = 0;    // the range at a point lands this many units off inside its paragraph
  bool pdf = false;        // the content lies in the built-in PDF viewer's Document
  std::vector<PageNode> body;
};

// Convenience: a paragraph of plain leaves.
PageNode page_paragraph(std::vector<std::u16string> leaves, bool rtl = false);
PageNode page_container(std::u16string role, std::vector<PageNode> children, std::u16string class_name = {});

// Where the page wraps a paragraph's logical text, as [start, end) of each line: after the last
// space inside `wrap` characters, else at `wrap` (at least one character a line).
std::vector<std::pair<int, int>> wrapped_lines(std::u16string_view text, int wrap);

// Where a unit of the page's text stands in reading order: its paragraph (counted in build order)
// and its offset in that paragraph's leaf names joined; -1 for paragraph marks and object marks
// outside the leaves.
struct PagePlace {
  int paragraph = -1;
  int offset = -1;
};

// The page's Document under `parent`; `places`, when given, receives one place per unit of its text.
NodePtr add_chromium_page(Desktop& desktop, const NodePtr& parent, const ChromiumPageSpec& page,
                          std::vector<PagePlace>* places = nullptr);

}  // namespace vesk::sim
