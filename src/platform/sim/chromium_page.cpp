/*
 * Builds a page in two parallel shapes: a tree of elements under a Document, and one flat text
 * with a measured box and a reading-order place for each of its units. add_chromium_page adds the
 * Document with no text yet, lets Builder walk the body depth first, and fills in the text and
 * boxes once the walk is over. Each paragraph is wrapped, laid out with ICU, and then appended
 * leaf by leaf, so the spans stored on elements are offsets into the whole page's text. The walk
 * must follow reading order, because the text, the vertical position and the paragraph numbers all
 * advance as it goes.
 */
#include "platform/sim/chromium_page.h"

#include "platform/sim/reading_hosts.h"

#include <unicode/ubidi.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vesk::sim {

namespace {

constexpr char16_t OBJECT_MARK = 0xFFFC;
constexpr double PHANTOM = 1.0;

// value, boxes and places grow in step: whatever appends a unit to one must append to the other
// two, or the spans and boxes of later text shift. y is the top of the next paragraph's first
// line.
struct Builder {
  Desktop& desktop;
  const ChromiumPageSpec& page;
  std::u16string value;
  std::vector<std::optional<CharBox>> boxes;
  double y;
  std::vector<PagePlace> places;
  int paragraphs = 0;

  struct Line {
    int start;
    int end;
  };

  std::vector<Line> lines_of(const std::u16string& text) const {
    std::vector<Line> lines;
    for (const auto& [start, end] : wrapped_lines(text, page.wrap)) lines.push_back({start, end});
    return lines;
  }

  ElementSpec chrome(int control_type) const {
    ElementSpec spec;
    spec.control_type = control_type;
    spec.framework_id = u"Chrome";
    return spec;
  }

  // Joins the boxes present in [from, to) and cuts the edges to whole numbers. Units without a box
  // are skipped, and a range with none gives an empty Rect. Two neighbours at left 100 and 110,
  // top 100, each 10 by 20, give 100, 100, 120, 120.
  static Rect box_of(const std::vector<std::optional<CharBox>>& list, int from, int to) {
    double l = 0, t = 0, r = 0, b = 0;
    bool any = false;
    for (int i = from; i < to; ++i) {
      if (!list[i]) continue;
      const CharBox& c = *list[i];
      if (!any) {
        l = c.left, t = c.top, r = c.left + c.width, b = c.top + c.height;
        any = true;
      } else {
        l = std::min(l, c.left), t = std::min(t, c.top), r = std::max(r, c.left + c.width), b = std::max(b, c.top + c.height);
      }
    }
    return any ? Rect{int(l), int(t), int(r), int(b)} : Rect{};
  }

  // Works in two passes. The first lays out the joined leaf text and records a box for each
  // logical character. The second appends those characters to the page's text in the order of the
  // painted runs.
  void paragraph(const NodePtr& parent, const PageNode& node) {
    std::u16string logical;
    std::vector<std::pair<int, int>> spans;  // each leaf's logical span
    for (const PageLeaf& leaf : node.leaves) {
      const int start = static_cast<int>(logical.size());
      // A nameless leaf takes exactly one unit here whatever its text holds, so logical offsets
      // count the mark and not the leaf's text.
      logical += leaf.nameless ? std::u16string(1, OBJECT_MARK) : leaf.text;
      spans.emplace_back(start, static_cast<int>(logical.size()));
    }
    const std::vector<Line> lines = lines_of(logical);
    const int n = static_cast<int>(logical.size());
    // Painted place of every logical character, and each line's visual runs.
    std::vector<std::optional<CharBox>> painted(n);
    std::vector<std::vector<std::pair<int, int>>> runs(lines.size());  // logical (start, end) per run
    UErrorCode status = U_ZERO_ERROR;
    UBiDi* para = ubidi_open();
    UBiDi* row = ubidi_open();
    // ICU keeps a pointer to this text instead of a copy, and row in turn depends on para, so
    // logical must stay unchanged until both are closed.
    ubidi_setPara(para, reinterpret_cast<const UChar*>(logical.data()), n, node.rtl ? UBIDI_RTL : UBIDI_LTR, nullptr,
                  &status);
    for (std::size_t li = 0; li < lines.size() && U_SUCCESS(status); ++li) {
      const Line& line = lines[li];
      const int length = line.end - line.start;
      // Only an empty paragraph has an empty line. It gets no runs, yet it still counts as one
      // line when y moves down.
      if (length == 0) continue;
      ubidi_setLine(para, line.start, line.end, row, &status);
      if (U_FAILURE(status)) break;
      const int count = ubidi_countRuns(row, &status);
      for (int r = 0; r < count; ++r) {
        int32_t start = 0, len = 0;
        ubidi_getVisualRun(row, r, &start, &len);
        // ICU reports runs from left to right with offsets relative to the line; adding line.start
        // turns them into paragraph offsets. For two Hebrew letters, a space and "12" in a
        // right-to-left paragraph, the runs are (3, 5) and then (0, 3), so the text pattern gives
        // "12" before the letters.
        runs[li].emplace_back(line.start + start, line.start + start + len);
      }
      std::vector<int32_t> map(length);
      // map[i] is the visual column of the line's i-th logical character. In the same example it
      // is 4, 3, 2, 0, 1.
      ubidi_getLogicalMap(row, map.data(), &status);
      const double top = y + static_cast<double>(li) * page.line_height;
      // Right-to-left lines are pushed to the right edge of the column: with x 100, wrap 40 and
      // width 10, a line of 5 starts at 100 + 35 * 10 = 450 and ends at 500.
      const double left = node.rtl ? page.x + (page.wrap - length) * page.char_width : page.x;
      for (int i = 0; i < length; ++i) {
        const int index = line.start + i;
        // A line has to fit whole: with a bottom of 800 and a height of 20, a top of 780 is still
        // measured and 781 is not. Skipped characters keep an empty box but still enter the text.
        if (top + page.line_height > page.rect.bottom) continue;  // off screen: measures nothing
        // Only a space that ends a wrapped line shrinks; one at the end of the paragraph's last
        // line keeps its full width.
        const bool wrap_space = li + 1 < lines.size() && i == length - 1 && logical[index] == u' ';
        painted[index] = CharBox{left + map[i] * page.char_width, top, wrap_space ? PHANTOM : page.char_width,
                                 page.line_height};
      }
    }
    ubidi_close(row);
    ubidi_close(para);
    // Checked after both ICU objects are closed, and before this paragraph adds any element or
    // text.
    if (U_FAILURE(status)) throw std::runtime_error("bidirectional layout failed");

    ElementSpec group = chrome(GROUP_CONTROL_TYPE);
    group.aria_role = node.role.empty() ? u"paragraph" : node.role;
    group.class_name = node.class_name;
    if (node.unreadable_id) group.failing.insert("GetRuntimeId");
    // The holder has to exist before its leaves can be added under it, but its span and box are
    // known only after them, so they are filled in by the edit below.
    const NodePtr holder = desktop.add_element(parent, std::move(group));
    const int paragraph_start = static_cast<int>(value.size());
    const int number = paragraphs++;
    if (node.object_before) {
      value += OBJECT_MARK;
      boxes.emplace_back(std::nullopt);
      places.emplace_back();
    }
    // Each leaf gives its pieces line by line, run by run as painted, in logical order inside a run.
    for (std::size_t k = 0; k < node.leaves.size(); ++k) {
      const PageLeaf& leaf = node.leaves[k];
      const auto [ls, le] = spans[k];
      const int raw_start = static_cast<int>(value.size());
      // With the leaf loop outside the run loops, a leaf's units stay together in the text even
      // when runs reorder them, so one span covers the leaf. Each step takes the overlap of run
      // and leaf: a run (0, 5) and a leaf (3, 8) give offsets 3 and 4, and no overlap gives
      // nothing.
      for (const auto& line_runs : runs) {
        for (const auto& [rs, re] : line_runs) {
          for (int i = std::max(rs, ls); i < std::min(re, le); ++i) {
            value += logical[i];
            boxes.push_back(painted[i]);
            places.push_back(PagePlace{number, i});
          }
        }
      }
      const int raw_end = static_cast<int>(value.size());
      ElementSpec text = chrome(os::UIA_TextControlTypeId);
      text.name = leaf.nameless ? std::u16string() : leaf.text;
      text.raw_only = leaf.bullet || leaf.nameless;
      text.text_span = std::make_pair(raw_start, raw_end);
      text.rect = box_of(boxes, raw_start, raw_end);
      if (leaf.unreadable_id) text.failing.insert("GetRuntimeId");
      if (leaf.failing_name) text.failing.insert("CurrentName");
      NodePtr under = holder;
      // The link copies the text element's span and box, so this must come before that element is
      // moved into the tree.
      if (leaf.link) {
        ElementSpec link = chrome(HYPERLINK_CONTROL_TYPE);
        link.name = leaf.text;
        link.aria_role = u"link";
        link.text_span = text.text_span;
        link.rect = text.rect;
        under = desktop.add_element(holder, std::move(link));
      }
      desktop.add_element(under, std::move(text));
    }
    if (node.object_after) {
      value += OBJECT_MARK;
      boxes.emplace_back(std::nullopt);
      places.emplace_back();
    }
    // The paragraph mark takes a unit of its own without a box; the holder's span stops just
    // before it.
    value += u'\n';
    boxes.emplace_back(std::nullopt);
    places.emplace_back();
    const int paragraph_end = static_cast<int>(value.size());
    desktop.edit([&] {
      holder->spec.text_span = std::make_pair(paragraph_start, paragraph_end - 1);
      holder->spec.rect = box_of(boxes, paragraph_start, paragraph_end);
    });
    // A paragraph of two lines with height 20 and gap 10 moves the next one down by 50.
    y += static_cast<double>(lines.size()) * page.line_height + page.paragraph_gap;
  }

  // Containers and frames add an element with the whole page's rectangle and no text of their own;
  // only paragraphs extend the text.
  void nodes(const NodePtr& parent, const std::vector<PageNode>& list) {
    for (const PageNode& node : list) {
      if (node.kind == PageNode::Kind::Paragraph) {
        paragraph(parent, node);
        continue;
      }
      ElementSpec spec = chrome(node.kind == PageNode::Kind::Frame ? os::UIA_DocumentControlTypeId : GROUP_CONTROL_TYPE);
      spec.aria_role = node.role;
      spec.class_name = node.class_name;
      spec.rect = page.rect;
      if (node.unreadable_id) spec.failing.insert("GetRuntimeId");
      nodes(desktop.add_element(parent, std::move(spec)), node.children);
    }
  }
};

}  // namespace

// The lines follow each other without gaps and cover the whole text, with the space at a break
// kept on the upper line. "ab cd" with wrap 3 gives [0, 3) and [3, 5); "abcdef" with wrap 4 gives
// [0, 4) and [4, 6). Empty text gives the single line [0, 0).
std::vector<std::pair<int, int>> wrapped_lines(std::u16string_view text, int wrap) {
  std::vector<std::pair<int, int>> lines;
  const int n = static_cast<int>(text.size());
  wrap = std::max(1, wrap);
  int start = 0;
  while (n - start > wrap) {
    int cut = start + wrap;
    // The search stops short of the line's first character, so a leading space alone never forms a
    // line.
    for (int i = start + wrap - 1; i > start; --i) {
      if (text[static_cast<std::size_t>(i)] == u' ') {
        cut = i + 1;
        break;
      }
    }
    lines.emplace_back(start, cut);
    start = cut;
  }
  lines.emplace_back(start, n);
  return lines;
}

PageNode page_paragraph(std::vector<std::u16string> leaves, bool rtl) {
  PageNode node;
  node.rtl = rtl;
  for (auto& text : leaves) node.leaves.push_back(PageLeaf{std::move(text)});
  return node;
}

PageNode page_container(std::u16string role, std::vector<PageNode> children, std::u16string class_name) {
  PageNode node;
  node.kind = PageNode::Kind::Container;
  node.role = std::move(role);
  node.class_name = std::move(class_name);
  node.children = std::move(children);
  return node;
}

NodePtr add_chromium_page(Desktop& desktop, const NodePtr& parent, const ChromiumPageSpec& page,
                          std::vector<PagePlace>* places) {
  ElementSpec spec;
  spec.control_type = os::UIA_DocumentControlTypeId;
  spec.framework_id = u"Chrome";
  spec.name = page.title;
  spec.rect = page.rect;
  TextSpec text;
  text.pattern2 = false;
  text.point_offset = page.point_offset;
  text.layout.x = page.x;
  text.layout.y = page.y;
  text.layout.char_width = page.char_width;
  text.layout.line_height = page.line_height;
  spec.text = text;
  const NodePtr document = desktop.add_element(parent, std::move(spec));
  NodePtr content = document;
  // The PDF case nests a Pane and a second Document inside the first and hangs the content there,
  // while the text pattern stays on the outer Document.
  if (page.pdf) {
    ElementSpec embed;
    embed.control_type = os::UIA_PaneControlTypeId;
    embed.framework_id = u"Chrome";
    embed.rect = page.rect;
    ElementSpec viewer;
    viewer.control_type = os::UIA_DocumentControlTypeId;
    viewer.framework_id = u"Chrome";
    viewer.rect = page.rect;
    viewer.value = std::u16string(PDF_VIEWER_ADDRESS) + u"index.html";
    content = desktop.add_element(desktop.add_element(document, std::move(embed)), std::move(viewer));
  }
  Builder builder{desktop, page, {}, {}, page.y, {}, 0};
  builder.nodes(content, page.body);
  if (places) *places = std::move(builder.places);
  // The text and its boxes are set in one edit, since each box belongs to the unit at the same
  // index.
  desktop.edit([&] {
    document->spec.text->value = builder.value;
    document->spec.text->char_rects = builder.boxes;
  });
  return document;
}

}  // namespace vesk::sim
