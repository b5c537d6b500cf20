// UI Automation and the COM layer of the simulated desktop: elements over the desktop's node tree,
// conditions and searches, the text patterns over a monospaced text layout, and the binding cache.

#include "platform/sim/desktop.h"
#include "platform/sim/control_patterns.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <thread>

namespace vesk::sim {

namespace {

constexpr os::HResult TYPE_E_CANTLOADLIBRARY = static_cast<os::HResult>(0x80029C4Au);

// Marked noreturn so that a check can end with it and the code after may rely on a live node.
[[noreturn]] void gone() { throw os::ComError(os::UIA_E_ELEMENTNOTAVAILABLE); }

// Offsets in this file count UTF-16 units, so a character outside the basic plane takes two: a
// high surrogate, then a low one. Code that moves by characters uses these two tests to keep such
// a pair together.
bool is_high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool is_break(char16_t c) { return c == u'\n' || c == u'\r'; }
// Includes the no-break space and the ideographic space but no line breaks; callers that want
// breaks as well ask is_break too.
bool is_blank(char16_t c) { return c == u' ' || c == u'\t' || c == 0x00A0 || c == 0x3000; }

// The units from content up to next are the break itself. "ab\r\ncd" gives {0, 2, 4} and {4, 6,
// 6}. Where content equals next there is no break: the row was wrapped, or the text ends there.
struct Line {
  int start;    // first unit
  int content;  // one past the last unit before the line break
  int next;     // first unit of the next line
};

std::vector<Line> lines_of(const std::u16string& text) {
  std::vector<Line> lines;
  const int n = static_cast<int>(text.size());
  int start = 0;
  for (int i = 0; i < n; ++i) {
    if (text[i] == u'\r' || text[i] == u'\n') {
      int next = i + 1;
      // "\r\n" is one break of two units, not two breaks with an empty line between them.
      if (text[i] == u'\r' && next < n && text[next] == u'\n') ++next;
      lines.push_back(Line{start, i, next});
      start = next;
      // The loop's own ++i then lands on the first unit of the next line.
      i = next - 1;
    }
  }
  // Added even when nothing follows the last break, so the result is never empty: "" gives {0, 0,
  // 0}, and "a\n" gives {0, 1, 2} and {2, 2, 2}.
  lines.push_back(Line{start, n, n});
  return lines;
}

// Rows as the host lays the text out: its lines, each wrapped at the layout's width.
std::vector<Line> rows_of(const TextSpec& spec) {
  const std::vector<Line> lines = lines_of(spec.value);
  const int wrap = spec.layout.wrap;
  if (wrap <= 0) return lines;
  std::vector<Line> rows;
  for (const Line& line : lines) {
    int start = line.start;
    // With wrap 5, "one two three" becomes the rows 0-4, 4-8 and 8-13. The first cut would fall at
    // 5, but the blank at 3 moves it to 4, so the blank stays at the end of its row. A stretch
    // without a blank is cut at exactly wrap units. The cut is always past start, so the loop
    // ends.
    while (line.content - start > wrap) {
      int cut = start + wrap;
      for (int i = start + wrap - 1; i > start; --i) {
        if (is_blank(spec.value[i])) {
          cut = i + 1;
          break;
        }
      }
      // A wrapped row has no break, so content and next are both the cut and the next row starts
      // right there.
      rows.push_back(Line{start, cut, cut});
      start = cut;
    }
    // The last piece keeps the line's own break by taking over line.next. Lines no longer than
    // wrap, empty ones included, come straight here.
    rows.push_back(Line{start, line.content, line.next});
  }
  return rows;
}

// Decides whether bounding_rectangles measures character by character. Plain layouts take the
// shorter path, where a row's rectangle follows from its two offsets alone.
bool uses_char_geometry(const TextSpec& spec) {
  return spec.layout.wrap > 0 || !spec.char_rects.empty() || !spec.unmeasured.empty() || spec.layout.top_row_quirk;
}

int row_of(const std::vector<Line>& rows, int unit) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The end of a row belongs to the next one: with rows 0-4 and 4-8, unit 4 is on row 1. The
    // last row takes whatever lies at or past the end of the text.
    if (unit < rows[r].next || r + 1 == rows.size()) return static_cast<int>(r);
  }
  return 0;
}

// The rectangle of one unit's character: given by the host, else from the layout; none for a line
// break or an unmeasured unit.
std::optional<CharBox> char_box(const TextSpec& spec, const std::vector<Line>& rows, int unit) {
  // Tested first, so an unmeasured unit has no box even when the host gave a rectangle for it.
  if (spec.unmeasured.count(unit) != 0) return std::nullopt;
  if (!spec.char_rects.empty()) {
    if (unit < 0 || unit >= static_cast<int>(spec.char_rects.size())) return std::nullopt;
    return spec.char_rects[unit];
  }
  const int r = row_of(rows, unit);
  const Line& row = rows[r];
  // Units of the line break lie between content and next and have no box of their own.
  if (unit < row.start || unit >= row.content) return std::nullopt;
  const TextLayout& l = spec.layout;
  // On row 1, which starts at unit 4, unit 6 lies two character widths right of l.x and one line
  // height below l.y.
  return CharBox{l.x + (unit - row.start) * l.char_width, l.y + r * l.line_height, l.char_width, l.line_height};
}

// The paragraph (a line ended by its mark) holding a unit, as (start, content end).
std::pair<int, int> paragraph_of(const std::u16string& text, int unit) {
  for (const Line& line : lines_of(text)) {
    // A unit at the very end belongs to the first line that reaches the end. In "ab\n" unit 3
    // therefore gives (0, 2), the line before the break, not the empty line after it.
    if (unit < line.next || line.next == static_cast<int>(text.size())) return {line.start, line.content};
  }
  return {0, static_cast<int>(text.size())};
}

class SimElement;
// Declared ahead because ranges hand out elements, while SimElement is defined further down.
os::ElementPtr element_of(const std::shared_ptr<Desktop>& desktop, const NodePtr& node);

// ---------------------------------------------------------------- text ranges

class SimTextRange final : public os::TextRange {
 public:
  // The offsets are stored as given. The text can shrink afterwards, so methods that use them
  // clamp them to the current length first.
  SimTextRange(std::shared_ptr<Desktop> desktop, NodePtr node, int start, int end)
      : desktop_(std::move(desktop)), node_(std::move(node)), start_(start), end_(end) {}

  // Called before the desktop's lock is taken, in each method. A call from a thread other than the
  // one that made the range is reported to the desktop by name.
  void enter(const char* call) const {
    if (std::this_thread::get_id() != owner_) desktop_->wrong_thread(call);
    desktop_->enter(call);
  }

  // Nothing scrolls; the call only goes through the same entry and validity checks as the others.
  void scroll_into_view(bool) override {
    enter("ScrollIntoView");
    std::lock_guard lock(desktop_->lock());
    check();
  }

  // The deepest descendant whose text span covers the range, else the pattern's own element.
  os::ElementPtr get_enclosing_element() override {
    enter("GetEnclosingElement");
    std::lock_guard lock(desktop_->lock());
    check();
    clamp(static_cast<int>(node_->spec.text->value.size()));
    NodePtr best = node_;
    // The pattern's own element counts as depth 0 and children start at 1, so a descendant that
    // covers the range always beats it. Equal depths keep the one visited first, and as the stack
    // pops the last child first, that is the later sibling.
    std::size_t best_depth = 0;
    std::vector<std::pair<NodePtr, std::size_t>> stack;
    for (const NodePtr& child : node_->children) stack.emplace_back(child, 1);
    while (!stack.empty()) {
      auto [node, depth] = stack.back();
      stack.pop_back();
      if (!node->alive) continue;
      const auto& span = node->spec.text_span;
      // The last condition settles a collapsed range on a border: at 5 it is not inside the span
      // (2, 5) but is inside (5, 9), so a caret between two runs belongs to the one that follows.
      if (span && span->first <= start_ && end_ <= span->second && (start_ < end_ || start_ < span->second) &&
          depth > best_depth) {
        best = node;
        best_depth = depth;
      }
      for (const NodePtr& child : node->children) stack.emplace_back(child, depth + 1);
    }
    return element_of(desktop_, best);
  }

  os::TextRangePtr clone() override {
    enter("Clone");
    std::lock_guard lock(desktop_->lock());
    check();
    // Copies the two offsets and shares the node, so moving the copy leaves this range alone,
    // while an edit of the text affects both.
    return std::make_shared<SimTextRange>(desktop_, node_, start_, end_);
  }

  void expand_to_enclosing_unit(os::TextUnit unit) override {
    enter("ExpandToEnclosingUnit");
    std::lock_guard lock(desktop_->lock());
    check();
    const std::u16string& text = node_->spec.text->value;
    const int n = static_cast<int>(text.size());
    clamp(n);
    switch (unit) {
      case os::TextUnit_Character: {
        // At the end of the text there is no character to cover, so the range collapses there.
        if (start_ >= n) {
          start_ = end_ = n;
          break;
        }
        int s = start_;
        // A start in the middle of a surrogate pair steps back to its first half. With a pair at 3
        // and 4, a start of 4 expands to 3-5.
        if (s > 0 && is_low(text[s]) && is_high(text[s - 1])) --s;
        const int e = (s + 1 < n && is_high(text[s]) && is_low(text[s + 1])) ? s + 2 : s + 1;
        start_ = s;
        end_ = e;
        break;
      }
      case os::TextUnit_Word: {
        if (start_ >= n) {
          start_ = end_ = n;
          break;
        }
        int s = start_;
        // Blanks and breaks form one class and everything else the other; the range grows both
        // ways while the class stays the same. In "one two" a start at 1 gives 0-3, then 0-4 with
        // the trailing space, while a start at 3, on the space itself, gives just 3-4.
        const bool blank = is_blank(text[s]) || is_break(text[s]);
        while (s > 0 && (is_blank(text[s - 1]) || is_break(text[s - 1])) == blank) --s;
        int e = start_;
        while (e < n && (is_blank(text[e]) || is_break(text[e])) == blank) ++e;
        while (!blank && e < n && is_blank(text[e])) ++e;  // a word keeps its trailing spaces
        start_ = s;
        end_ = e;
        break;
      }
      case os::TextUnit_Line:
      case os::TextUnit_Paragraph: {
        const TextSpec& spec = *node_->spec.text;
        // A line is a row as laid out, wrapping included; a paragraph goes from break to break and
        // ignores the wrap width. With wrap 0 the two are the same.
        for (const Line& line : unit == os::TextUnit_Line ? rows_of(spec) : lines_of(text)) {
          // The second test catches a start at the end of the text, which lies before no line's
          // next. The range then takes in the break too, as end_ becomes next and not content.
          if (start_ < line.next || line.next == n) {
            start_ = line.start;
            end_ = line.next;
            break;
          }
        }
        break;
      }
      // Units without a case of their own cover the whole text.
      default:
        start_ = 0;
        end_ = n;
        break;
    }
  }

  std::vector<double> bounding_rectangles() override {
    enter("GetBoundingRectangles");
    std::lock_guard lock(desktop_->lock());
    check();
    const TextSpec& spec = *node_->spec.text;
    const TextLayout& layout = spec.layout;
    const int n = static_cast<int>(spec.value.size());
    clamp(n);
    // Collapsed ranges hold no characters to measure, so they stay on the path below even when
    // geometry is per character.
    if (uses_char_geometry(spec) && start_ < end_) return char_rects_locked(spec);
    const auto lines = rows_of(spec);
    // A flat list with four numbers per rectangle: left, top, width, height.
    std::vector<double> rects;
    for (std::size_t index = 0; index < lines.size(); ++index) {
      const Line& line = lines[index];
      const double top = layout.y + static_cast<double>(index) * layout.line_height;
      if (start_ == end_) {
        // The last row also accepts an offset equal to its end, or a caret at the end of the text
        // would be on no row.
        const bool here = start_ >= line.start && (start_ < line.next || index + 1 == lines.size());
        if (!here) continue;
        // Without this setting a collapsed range gives an empty list, and callers must be ready
        // for that.
        if (layout.collapsed_rects) {
          // An offset inside a two-unit break is drawn at the end of the visible text: with
          // content 2, an offset of 3 still gives column 2.
          const int column = std::min(start_, line.content) - line.start;
          rects.insert(rects.end(), {layout.x + column * layout.char_width, top, layout.caret_width,
                                     layout.line_height});
        }
        break;
      }
      const int from = std::max(start_, line.start);
      const int to = std::min(end_, line.content);
      // For the range 1-4 of "ab\ncd", row 0 gives one character from column 1 and row 1 one
      // character from column 0. A row where the range covers only the break gives nothing.
      if (from < to) {
        rects.insert(rects.end(), {layout.x + (from - line.start) * layout.char_width, top,
                                   (to - from) * layout.char_width, layout.line_height});
      }
    }
    return rects;
  }

  std::u16string text(int max_length) override {
    enter("GetText");
    // The desktop notes the limit of each read, so how much text callers ask for can be checked
    // afterwards.
    desktop_->note_text_bound(max_length);
    std::lock_guard lock(desktop_->lock());
    check();
    const std::u16string& text = node_->spec.text->value;
    clamp(static_cast<int>(text.size()));
    std::u16string piece = text.substr(start_, end_ - start_);
    // A negative limit means all of the text. The limit counts UTF-16 units, not characters.
    if (max_length >= 0 && static_cast<int>(piece.size()) > max_length) piece.resize(max_length);
    return piece;
  }

  int move_endpoint_by_unit(os::TextPatternRangeEndpoint endpoint, os::TextUnit unit, int count) override {
    enter("MoveEndpointByUnit");
    std::lock_guard lock(desktop_->lock());
    check();
    const std::u16string& text = node_->spec.text->value;
    const int n = static_cast<int>(text.size());
    clamp(n);
    // A reference, so the steps below move the range's own endpoint.
    int& point = endpoint == os::TextPatternRangeEndpoint_Start ? start_ : end_;
    int moved = 0;
    if (unit == os::TextUnit_Character) {
      const TextSpec& spec = *node_->spec.text;
      const int asked = count;
      if (spec.move_shortfall > 0 && (count > 1 || count < -1)) {
        // Models a host that moves less far than asked, but always by at least one. With a
        // shortfall of 3, a count of 5 becomes 2, -5 becomes -2, and 2 becomes 1. Unless drift
        // applies too, the returned number is the true, smaller one.
        const int short_by = std::min(spec.move_shortfall, std::abs(count) - 1);
        count += count > 0 ? -short_by : short_by;
      }
      // One character is one code point: a surrogate pair is never split.
      while (count > 0 && point < n) {
        point += (point + 1 < n && is_high(text[point]) && is_low(text[point + 1])) ? 2 : 1;
        --count;
        ++moved;
      }
      while (count < 0 && point > 0) {
        // Mirrors the forward step: the two units before the point are looked at, and a whole pair
        // is stepped over at once.
        point -= (point >= 2 && is_low(text[point - 1]) && is_high(text[point - 2])) ? 2 : 1;
        ++count;
        --moved;
      }
      // Models a host whose endpoint lands elsewhere than it reports. From 10 with a count of 5
      // and a drift of 2 the point ends at 17, yet 5 is returned. A shortfall is hidden in the
      // same way, because asked is the count before it was cut.
      if (spec.move_drift != 0 && moved != 0) {
        point = std::clamp(point + spec.move_drift, 0, n);
        moved = asked;
      }
    } else if (count != 0) {
      // Larger units are taken as the whole document, as a provider falls back to the next unit it has.
      const int to = count > 0 ? n : 0;
      // Returns 0 when the endpoint is already at that end, which lets a caller looping until
      // nothing moves come to a stop.
      if (point != to) moved = count > 0 ? 1 : -1;
      point = to;
    }
    // An endpoint that passes the other drags it along, so start_ <= end_ holds and the range
    // collapses at the moved point.
    if (start_ > end_) {
      if (endpoint == os::TextPatternRangeEndpoint_Start)
        end_ = start_;
      else
        start_ = end_;
    }
    return moved;
  }

  void move_endpoint_by_range(os::TextPatternRangeEndpoint endpoint, const os::TextRangePtr& target,
                              os::TextPatternRangeEndpoint target_endpoint) override {
    enter("MoveEndpointByRange");
    auto other = std::dynamic_pointer_cast<SimTextRange>(target);
    // Covers a null target as well as a range of another implementation, since the cast gives null
    // for both.
    if (!other) throw os::ComError(os::E_INVALIDARG);
    std::lock_guard lock(desktop_->lock());
    check();
    // Offsets mean something only within one text, so ranges of different nodes can't be combined.
    if (other->node_ != node_) throw os::ComError(os::E_INVALIDARG);
    const int n = static_cast<int>(node_->spec.text->value.size());
    clamp(n);
    // The other range may be older than the current text, so its offset is limited here, without
    // changing the range itself.
    const int to = std::clamp(other->point(target_endpoint), 0, n);
    if (endpoint == os::TextPatternRangeEndpoint_Start) {
      start_ = to;
      if (end_ < start_) end_ = start_;
    } else {
      end_ = to;
      if (start_ > end_) start_ = end_;
    }
  }

  int compare_endpoints(os::TextPatternRangeEndpoint endpoint, const os::TextRangePtr& target,
                        os::TextPatternRangeEndpoint target_endpoint) override {
    enter("CompareEndpoints");
    auto other = std::dynamic_pointer_cast<SimTextRange>(target);
    if (!other) throw os::ComError(os::E_INVALIDARG);
    std::lock_guard lock(desktop_->lock());
    check();
    if (other->node_ != node_) throw os::ComError(os::E_INVALIDARG);
    const int n = static_cast<int>(node_->spec.text->value.size());
    // Compares limited copies and leaves the stored offsets of both ranges alone. Two stale
    // offsets past the end therefore count as equal.
    const int mine = std::clamp(point(endpoint), 0, n);
    const int theirs = std::clamp(other->point(target_endpoint), 0, n);
    return mine < theirs ? -1 : (mine > theirs ? 1 : 0);
  }

  void select() override {
    enter("Select");
    std::lock_guard lock(desktop_->lock());
    check();
    TextSpec& spec = *node_->spec.text;
    clamp(static_cast<int>(spec.value.size()));
    // Replaces all earlier selections, even when there were several. Dropping the explicit caret
    // makes caret_range fall back to the end of this selection.
    spec.selections = {{start_, end_}};
    spec.caret.reset();
  }

 private:
  int point(os::TextPatternRangeEndpoint endpoint) const {
    return endpoint == os::TextPatternRangeEndpoint_Start ? start_ : end_;
  }
  // Needs the lock held. It comes before each use of spec.text, which is dereferenced without
  // another test. A removed node, or one without text, counts as unavailable; a dead text fails in
  // a general way instead.
  void check() const {
    if (!node_->alive || !node_->spec.text.has_value()) gone();
    if (node_->spec.text->dead) throw os::ComError(os::E_FAIL);
  }
  // One rectangle per row: the union of the measured characters of the range on that row.
  std::vector<double> char_rects_locked(const TextSpec& spec) const {
    const auto rows = rows_of(spec);
    std::vector<double> rects;
    // Models a host that measures its top row wrongly. A range starting there gets nothing for up
    // to one unit, and otherwise one caret-wide box, three lines high, at the layout's origin,
    // wherever the range ends. This wins over rectangles given by the host.
    if (spec.layout.top_row_quirk && row_of(rows, start_) == 0) {
      if (end_ - start_ <= 1) return rects;
      return {spec.layout.x, spec.layout.y, spec.layout.caret_width, spec.layout.line_height * 3};
    }
    for (const Line& row : rows) {
      const int from = std::max(start_, row.start);
      const int to = std::min(end_, row.content);
      double l = 0, t = 0, r = 0, b = 0;
      bool any = false;
      for (int i = from; i < to; ++i) {
        const auto box = char_box(spec, rows, i);
        // Unmeasured characters add nothing. If no character of a row has a box, the row has no
        // rectangle.
        if (!box) continue;
        // Given rectangles may wrap a row onto several painted lines: each line is a box of its own.
        // On one line, characters that are not side by side (the range crosses from one run of a
        // mixed-direction line to another) are boxes of their own too, as a browser gives one box
        // per piece of text it lays out.
        const bool apart = any && (box->left > r + 0.5 || box->left + box->width < l - 0.5);
        // Only host-given boxes are split, as layout boxes on one row share a top and follow each
        // other. Boxes spanning 0-8, 8-16 and 40-48 on one line give two rectangles: 40 is more
        // than half a unit past 16, so the first ends there.
        if (any && !spec.char_rects.empty() && (box->top != t || apart)) {
          rects.insert(rects.end(), {l, t, r - l, b - t});
          any = false;
        }
        if (!any) {
          // r and b hold the right and bottom edges while boxes are merged; they become width and
          // height only on output.
          l = box->left, t = box->top, r = box->left + box->width, b = box->top + box->height;
          any = true;
        } else {
          l = std::min(l, box->left), t = std::min(t, box->top);
          r = std::max(r, box->left + box->width), b = std::max(b, box->top + box->height);
        }
      }
      if (any) rects.insert(rects.end(), {l, t, r - l, b - t});
    }
    return rects;
  }
  void clamp(int n) {
    // The order matters: end_ is limited from below by the start just fixed, so start_ <= end_
    // still holds. With n = 5, the range (7, 9) becomes (5, 5).
    start_ = std::clamp(start_, 0, n);
    end_ = std::clamp(end_, start_, n);
  }

  std::shared_ptr<Desktop> desktop_;
  NodePtr node_;
  int start_;
  int end_;
  // Taken when the object is made, so a range belongs to the thread whose call created it, not to
  // the one that made its pattern.
  std::thread::id owner_ = std::this_thread::get_id();
};

// ---------------------------------------------------------------- the value pattern

class SimValuePattern final : public os::SettableValuePattern {
 public:
  SimValuePattern(std::shared_ptr<Desktop> desktop, NodePtr node)
      : desktop_(std::move(desktop)), node_(std::move(node)) {}
  std::u16string current_value() override {
    enter("CurrentValue");
    std::lock_guard lock(desktop_->lock());
    check();
    // A value set on the element itself wins over its text. Otherwise value_of builds it, and that
    // may leave out characters which ranges still count.
    if (node_->spec.value) return *node_->spec.value;
    return value_of(*node_->spec.text);
  }
  bool current_is_read_only() override {
    enter("CurrentIsReadOnly");
    std::lock_guard lock(desktop_->lock());
    check();
    // The text's flag decides whenever there is a text, even if the value itself comes from
    // spec.value.
    return node_->spec.text ? node_->spec.text->read_only : node_->spec.control.value_read_only;
  }
  void set_value(const std::u16string& value) override {
    enter("SetValue");
    std::lock_guard lock(desktop_->lock());
    check();
    // A disabled element is refused before the read-only test, so one that is both reports that it
    // is not enabled.
    if (!node_->spec.control.enabled) throw os::ComError(os::UIA_E_ELEMENTNOTENABLED);
    const bool read_only = node_->spec.text ? node_->spec.text->read_only : node_->spec.control.value_read_only;
    if (read_only) throw os::ComError(os::E_ACCESSDENIED);
    if (node_->spec.value) {
      node_->spec.value = value;
    } else {
      node_->spec.text->value = value;
      // The new text ends up with a collapsed selection at its end: five units give (5, 5). Old
      // selections would refer to the replaced text. When spec.value holds the value, text and
      // selection stay as they are.
      node_->spec.text->selections = {{static_cast<int>(value.size()), static_cast<int>(value.size())}};
      node_->spec.text->caret.reset();
    }
  }

 private:
  void enter(const char* call) const {
    if (std::this_thread::get_id() != owner_) desktop_->wrong_thread(call);
    desktop_->enter(call);
  }
  void check() const {
    if (!node_->alive || (!node_->spec.text.has_value() && !node_->spec.value.has_value())) gone();
    // Reading, writing and the read-only query all run this check, so a failure scripted for
    // "CurrentValue" stops each of them.
    if (node_->spec.failing.count("CurrentValue") != 0) throw os::ComError(os::E_FAIL);
  }
  std::shared_ptr<Desktop> desktop_;
  NodePtr node_;
  std::thread::id owner_ = std::this_thread::get_id();
};

// ---------------------------------------------------------------- text patterns

std::vector<std::pair<int, int>> selections_of(const TextSpec& spec) {
  const int n = static_cast<int>(spec.value.size());
  // No selection counts as a caret at the end, so the result is never empty; caret_range relies on
  // that when it takes the front element.
  if (spec.selections.empty()) return {{n, n}};
  std::vector<std::pair<int, int>> list;
  for (auto [s, e] : spec.selections) {
    s = std::clamp(s, 0, n);
    e = std::clamp(e, 0, n);
    // A selection made backwards is put in order: (7, 3) comes out as (3, 7).
    list.emplace_back(std::min(s, e), std::max(s, e));
  }
  return list;
}

// Holds the behaviour that both text pattern classes share. They implement different interfaces
// and only forward to this one, so a change here reaches both.
class TextPatternCore {
 public:
  TextPatternCore(std::shared_ptr<Desktop> desktop, NodePtr node)
      : desktop_(std::move(desktop)), node_(std::move(node)) {}

  std::vector<os::TextRangePtr> selection() {
    enter("GetSelection");
    std::lock_guard lock(desktop_->lock());
    check();
    std::vector<os::TextRangePtr> list;
    for (auto [s, e] : selections_of(*node_->spec.text)) {
      list.push_back(std::make_shared<SimTextRange>(desktop_, node_, s, e));
    }
    return list;
  }

  os::TextRangePtr document_range() {
    enter("DocumentRange");
    std::lock_guard lock(desktop_->lock());
    check();
    // The end is fixed at the current length; text added later is not covered by a range handed
    // out before.
    return std::make_shared<SimTextRange>(desktop_, node_, 0, static_cast<int>(node_->spec.text->value.size()));
  }

  // Finds the unit under the point and returns a collapsed range in front of it. A point outside
  // the text is pulled to the nearest place instead of failing.
  os::TextRangePtr range_from_point(os::Point point) {
    enter("RangeFromPoint");
    std::lock_guard lock(desktop_->lock());
    check();
    const TextSpec& spec = *node_->spec.text;
    const int n = static_cast<int>(spec.value.size());
    const auto rows = rows_of(spec);
    int at = -1;
    if (!spec.char_rects.empty()) {
      double best = 0;
      for (int i = 0; i < static_cast<int>(spec.char_rects.size()) && i < n; ++i) {
        const auto& box = spec.char_rects[i];
        if (!box) continue;
        // A box that holds the point ends the search at once. Until then the box with the nearest
        // centre is kept, compared by squared distance, as only the order matters.
        if (point.x >= box->left && point.x < box->left + box->width && point.y >= box->top &&
            point.y < box->top + box->height) {
          at = i;
          break;
        }
        const double dx = point.x - (box->left + box->width / 2), dy = point.y - (box->top + box->height / 2);
        // The first measured box is taken unconditionally, since best has no meaning before that.
        if (at < 0 || dx * dx + dy * dy < best) {
          best = dx * dx + dy * dy;
          at = i;
        }
      }
      // With no measured character at all, the end of the text is the answer.
      if (at < 0) at = n;
    } else {
      const TextLayout& l = spec.layout;
      // With 20-unit lines, a point 45 below the top falls on row 2, or on the last row if there
      // are fewer. Points above the text give row 0.
      const int r = std::clamp(static_cast<int>(std::floor((point.y - l.y) / l.line_height)), 0,
                               static_cast<int>(rows.size()) - 1);
      const Line& row = rows[r];
      // Limited to the row's content, so a point right of the text lands at the end of that row,
      // in front of its break and not on the next line.
      const int column = std::clamp(static_cast<int>(std::floor((point.x - l.x) / l.char_width)), 0, row.content - row.start);
      at = row.start + column;
    }
    if (spec.point_offset != 0) {
      // Models a host that answers a few units off, yet never outside the paragraph: in the
      // paragraph (4, 9), a hit at 8 with an offset of 3 gives 9.
      const auto [first, last] = paragraph_of(spec.value, std::min(at, n));
      at = std::clamp(at + spec.point_offset, first, last);
    }
    return std::make_shared<SimTextRange>(desktop_, node_, at, at);
  }

  // Defined after SimElement and node_of, which it needs to get from an element to its node.
  os::TextRangePtr range_from_child(const os::ElementPtr& child);

  os::TextRangePtr caret_range(bool* is_active) {
    enter("GetCaretRange");
    std::lock_guard lock(desktop_->lock());
    check();
    const TextSpec& spec = *node_->spec.text;
    const int n = static_cast<int>(spec.value.size());
    // An explicit caret wins; otherwise the end of the first selection stands in for it. The limit
    // keeps a caret set for a longer text within the current one.
    const int at = std::clamp(spec.caret.value_or(selections_of(spec).front().second), 0, n);
    if (is_active != nullptr) *is_active = spec.caret_active;
    return std::make_shared<SimTextRange>(desktop_, node_, at, at);
  }

 private:
  void enter(const char* call) const {
    if (std::this_thread::get_id() != owner_) desktop_->wrong_thread(call);
    desktop_->enter(call);
  }
  void check() const {
    if (!node_->alive || !node_->spec.text.has_value()) gone();
    if (node_->spec.text->dead) throw os::ComError(os::E_FAIL);
  }
  std::shared_ptr<Desktop> desktop_;
  NodePtr node_;
  std::thread::id owner_ = std::this_thread::get_id();
};

class SimTextPattern final : public os::TextPattern {
 public:
  SimTextPattern(std::shared_ptr<Desktop> desktop, NodePtr node) : core_(std::move(desktop), std::move(node)) {}
  std::vector<os::TextRangePtr> selection() override { return core_.selection(); }
  os::TextRangePtr document_range() override { return core_.document_range(); }
  os::TextRangePtr range_from_point(os::Point point) override { return core_.range_from_point(point); }
  os::TextRangePtr range_from_child(const os::ElementPtr& child) override { return core_.range_from_child(child); }

 private:
  TextPatternCore core_;
};

class SimTextPattern2 final : public os::TextPattern2 {
 public:
  SimTextPattern2(std::shared_ptr<Desktop> desktop, NodePtr node) : core_(std::move(desktop), std::move(node)) {}
  std::vector<os::TextRangePtr> selection() override { return core_.selection(); }
  os::TextRangePtr document_range() override { return core_.document_range(); }
  os::TextRangePtr range_from_point(os::Point point) override { return core_.range_from_point(point); }
  os::TextRangePtr range_from_child(const os::ElementPtr& child) override { return core_.range_from_child(child); }
  os::TextRangePtr caret_range(bool* is_active) override { return core_.caret_range(is_active); }

 private:
  TextPatternCore core_;
};

// ---------------------------------------------------------------- elements

os::Variant property_locked(const Desktop& desktop, const NodePtr& node, int property_id) {
  // The type of each returned value is part of the contract. SimElement::read takes it out with
  // std::get, which throws on another type, and a property condition matches only when type and
  // value both agree. That is why the numbers are cast to std::int32_t.
  const ElementSpec& s = node->spec;
  switch (property_id) {
    case os::UIA_RuntimeIdPropertyId:
      return desktop.runtime_id_locked(node);
    case os::UIA_BoundingRectanglePropertyId:
      // Sent as left, top, width, height: edges at 10 and 30 give a width of 20.
      return std::vector<double>{static_cast<double>(s.rect.left), static_cast<double>(s.rect.top),
                                 static_cast<double>(s.rect.right - s.rect.left),
                                 static_cast<double>(s.rect.bottom - s.rect.top)};
    case os::UIA_ProcessIdPropertyId:
      return static_cast<std::int32_t>(s.process_id.value_or(0));
    case os::UIA_ControlTypePropertyId:
      return static_cast<std::int32_t>(s.control_type);
    case os::UIA_NamePropertyId:
      return s.name;
    case os::UIA_HasKeyboardFocusPropertyId:
      return s.has_keyboard_focus;
    case os::UIA_AutomationIdPropertyId:
      return s.automation_id;
    case os::UIA_ClassNamePropertyId:
      return s.class_name;
    case os::UIA_IsPasswordPropertyId:
      return s.is_password;
    case os::UIA_NativeWindowHandlePropertyId:
      return s.native_window;
    case os::UIA_FrameworkIdPropertyId:
      return s.framework_id;
    case os::UIA_AriaRolePropertyId:
      return s.aria_role;
    case os::UIA_IsEnabledPropertyId:
      return s.control.enabled;
    case os::UIA_IsKeyboardFocusablePropertyId:
      return s.control.keyboard_focusable;
    case os::UIA_IsOffscreenPropertyId:
      return s.control.offscreen;
    default:
      // An unknown property yields an empty variant rather than an error, so a condition on it is
      // simply not met by any ordinary value.
      return std::monostate{};
  }
}

bool matches_locked(const Desktop& desktop, const NodePtr& node, const os::Condition& condition) {
  using Kind = os::Condition::Kind;
  switch (condition.kind) {
    case Kind::True:
      return true;
    case Kind::False:
      return false;
    case Kind::Property:
      return property_locked(desktop, node, condition.property_id) == condition.value;
    case Kind::And:
      // Stops at the first failing part. A null part fails the whole, and an empty list matches.
      for (const auto& child : condition.children) {
        if (!child || !matches_locked(desktop, node, *child)) return false;
      }
      return true;
    case Kind::Or:
      // The reverse of And: null parts are skipped and an empty list matches nothing.
      for (const auto& child : condition.children) {
        if (child && matches_locked(desktop, node, *child)) return true;
      }
      return false;
    case Kind::Not:
      // A missing operand is treated as one that does not match, so its negation does.
      return condition.children.empty() || !condition.children.front() ||
             !matches_locked(desktop, node, *condition.children.front());
  }
  return false;
}

// A thin handle on a node. Calls that return elements make a new handle each time, so two pointers
// can differ and still mean one element; compare_elements looks at the nodes.
class SimElement final : public os::Element {
 public:
  SimElement(std::shared_ptr<Desktop> desktop, NodePtr node) : desktop_(std::move(desktop)), node_(std::move(node)) {}

  const NodePtr& node() const { return node_; }

  os::RuntimeId runtime_id() override {
    enter("GetRuntimeId");
    std::lock_guard lock(desktop_->lock());
    check();
    return desktop_->runtime_id_locked(node_);
  }
  std::u16string current_class_name() override { return read<std::u16string>("CurrentClassName", os::UIA_ClassNamePropertyId); }
  std::u16string current_name() override { return read<std::u16string>("CurrentName", os::UIA_NamePropertyId); }
  int current_control_type() override { return read<std::int32_t>("CurrentControlType", os::UIA_ControlTypePropertyId); }
  bool current_has_keyboard_focus() override {
    return read<bool>("CurrentHasKeyboardFocus", os::UIA_HasKeyboardFocusPropertyId);
  }
  bool current_is_password() override { return read<bool>("CurrentIsPassword", os::UIA_IsPasswordPropertyId); }
  Rect current_bounding_rectangle() override {
    enter("CurrentBoundingRectangle");
    std::lock_guard lock(desktop_->lock());
    check();
    // Returns the edges as stored, unlike the bounding rectangle property, which gives width and
    // height.
    return node_->spec.rect;
  }
  int current_process_id() override { return read<std::int32_t>("CurrentProcessId", os::UIA_ProcessIdPropertyId); }
  Hwnd current_native_window_handle() override {
    return read<Hwnd>("CurrentNativeWindowHandle", os::UIA_NativeWindowHandlePropertyId);
  }
  std::u16string current_framework_id() override {
    return read<std::u16string>("CurrentFrameworkId", os::UIA_FrameworkIdPropertyId);
  }
  std::u16string current_aria_role() override { return read<std::u16string>("CurrentAriaRole", os::UIA_AriaRolePropertyId); }
  void set_focus() override {
    enter("SetFocus");
    std::lock_guard lock(desktop_->lock());
    check();
    // The focus moves: the element that had it no longer has it.
    if (NodePtr previous = desktop_->focused_node_locked(); previous && previous != node_)
      previous->spec.has_keyboard_focus = false;
    // Has to come after the previous holder is looked up: once the focused node has been replaced,
    // focused_node_locked would answer with this node and the old flag would stay set.
    desktop_->set_focused_element(node_);
  }
  os::Variant current_property_value(int property_id) override {
    enter("GetCurrentPropertyValue");
    std::lock_guard lock(desktop_->lock());
    check();
    return property_locked(*desktop_, node_, property_id);
  }

  os::PatternPtr current_pattern(int pattern_id) override {
    enter("GetCurrentPattern");
    std::lock_guard lock(desktop_->lock());
    check();
    const auto& text = node_->spec.text;
    // Asked before anything else, so a pattern supplied there hides the value and text patterns
    // built below.
    if (auto actionable = control_pattern(desktop_, node_, pattern_id)) return actionable;
    // Models a provider that announces a pattern without its interface: the caller gets a non-null
    // plain Pattern, which can't be cast to the specific type. This must be tested before the
    // working patterns are handed out.
    if (pattern_id == os::UIA_ValuePatternId && node_->spec.control.missing_interfaces.count(pattern_id) != 0 &&
        (node_->spec.value.has_value() || (text.has_value() && text->value_pattern)))
      return std::make_shared<os::Pattern>();
    if (pattern_id == os::UIA_TextPatternId && node_->spec.control.missing_interfaces.count(pattern_id) != 0 &&
        text.has_value() && text->pattern)
      return std::make_shared<os::Pattern>();
    if (pattern_id == os::UIA_ValuePatternId && node_->spec.value.has_value()) {
      return std::make_shared<SimValuePattern>(desktop_, node_);
    }
    if (!text.has_value()) return nullptr;
    // Turning the text pattern off hides both text patterns, but an element can still offer its
    // text through the value pattern further down.
    if (!text->pattern && (pattern_id == os::UIA_TextPatternId || pattern_id == os::UIA_TextPattern2Id)) return nullptr;
    if (pattern_id == os::UIA_TextPatternId) {
      // An element with the newer pattern answers both ids with the same class.
      if (text->pattern2) return std::make_shared<SimTextPattern2>(desktop_, node_);
      return std::make_shared<SimTextPattern>(desktop_, node_);
    }
    if (pattern_id == os::UIA_TextPattern2Id && text->pattern2) {
      return std::make_shared<SimTextPattern2>(desktop_, node_);
    }
    if (pattern_id == os::UIA_ValuePatternId && text->value_pattern) {
      return std::make_shared<SimValuePattern>(desktop_, node_);
    }
    // Null means that the element does not offer the pattern; it is not an error.
    return nullptr;
  }

  std::vector<os::ElementPtr> find_all(os::TreeScope scope, const os::ConditionPtr& condition) override {
    enter("FindAll");
    if (!condition) throw os::ComError(os::E_INVALIDARG);
    std::lock_guard lock(desktop_->lock());
    check();
    std::vector<os::ElementPtr> found;
    auto consider = [&](const NodePtr& n) {
      // Raw-only nodes are not filtered out, so a search can return elements that the control view
      // walker passes over.
      if (n->alive && matches_locked(*desktop_, n, *condition)) found.push_back(std::make_shared<SimElement>(desktop_, n));
    };
    if ((scope & os::TreeScope_Element) != 0) consider(node_);
    if ((scope & os::TreeScope_Descendants) != 0) {
      // Children are pushed in reverse because the stack gives back the last one first. For A with
      // child A1, followed by B, the results come as A, A1, B.
      std::vector<NodePtr> stack(node_->children.rbegin(), node_->children.rend());
      while (!stack.empty()) {
        NodePtr n = stack.back();
        stack.pop_back();
        consider(n);
        stack.insert(stack.end(), n->children.rbegin(), n->children.rend());
      }
    } else if ((scope & os::TreeScope_Children) != 0) {
      // Used only without the descendants flag, whose walk already includes the children; doing
      // both would list them twice.
      for (const auto& child : node_->children) consider(child);
    }
    return found;
  }

 private:
  template <class T>
  T read(const char* call, int property_id) {
    enter(call);
    std::lock_guard lock(desktop_->lock());
    check();
    return std::get<T>(property_locked(*desktop_, node_, property_id));
  }
  void check() const {
    if (!node_->alive) gone();
  }
  // The thread check, the call's rules, then the element's own failing calls.
  void enter(const char* call) const {
    if (std::this_thread::get_id() != owner_) desktop_->wrong_thread(call);
    desktop_->enter(call);
    // Released when enter returns, so the calling method takes the lock again and runs its own
    // check. As failures are tested here, a scripted one wins over the error for a removed
    // element.
    std::lock_guard lock(desktop_->lock());
    if (node_->spec.failing.count(call) != 0) throw os::ComError(os::E_FAIL);
  }

  std::shared_ptr<Desktop> desktop_;
  NodePtr node_;
  std::thread::id owner_ = std::this_thread::get_id();
};

os::ElementPtr element_of(const std::shared_ptr<Desktop>& desktop, const NodePtr& node) {
  // A null node gives a null element, which is how the walkers say that there is no such
  // neighbour.
  return node ? std::make_shared<SimElement>(desktop, node) : nullptr;
}

NodePtr node_of(const os::ElementPtr& element) {
  auto sim = std::dynamic_pointer_cast<SimElement>(element);
  // Reached for null and for elements of another implementation alike. Callers that want E_POINTER
  // for null must test before calling.
  if (!sim) throw os::ComError(os::E_INVALIDARG);
  return sim->node();
}

// The control view: a raw-only node is left out and its children take its place.
void control_children_locked(const NodePtr& node, std::vector<NodePtr>& out) {
  for (const NodePtr& child : node->children) {
    if (!child->alive) continue;
    if (child->spec.raw_only) {
      // Appending to the same list in place keeps the order: A, a raw-only node holding B and C,
      // then D come out as A, B, C, D.
      control_children_locked(child, out);
    } else {
      out.push_back(child);
    }
  }
}

class SimTreeWalker final : public os::TreeWalker {
 public:
  SimTreeWalker(std::shared_ptr<Desktop> desktop, bool raw) : desktop_(std::move(desktop)), raw_(raw) {}

  os::ElementPtr get_parent_element(const os::ElementPtr& element) override {
    // In the control view the climb passes raw-only ancestors, the counterpart of
    // control_children_locked. Both sides must skip the same nodes, or a child would not find
    // itself among its parent's children.
    return walk("GetParentElement", element, [&](const NodePtr& node) -> NodePtr {
      NodePtr parent = node->parent.lock();
      while (!raw_ && parent && parent->spec.raw_only) parent = parent->parent.lock();
      return parent;
    });
  }
  os::ElementPtr get_first_child_element(const os::ElementPtr& element) override {
    return walk("GetFirstChildElement", element, [&](const NodePtr& node) -> NodePtr {
      const auto list = children(node);
      return list.empty() ? nullptr : list.front();
    });
  }
  os::ElementPtr get_last_child_element(const os::ElementPtr& element) override {
    return walk("GetLastChildElement", element, [&](const NodePtr& node) -> NodePtr {
      const auto list = children(node);
      return list.empty() ? nullptr : list.back();
    });
  }
  os::ElementPtr get_next_sibling_element(const os::ElementPtr& element) override {
    return walk("GetNextSiblingElement", element, [&](const NodePtr& node) { return sibling(node, +1); });
  }
  os::ElementPtr get_previous_sibling_element(const os::ElementPtr& element) override {
    return walk("GetPreviousSiblingElement", element, [&](const NodePtr& node) { return sibling(node, -1); });
  }

 private:
  // Does the checks common to all five directions, then runs step with the lock held and wraps its
  // result. Step must therefore not call anything that goes through enter.
  template <class Step>
  os::ElementPtr walk(const char* call, const os::ElementPtr& element, Step step) {
    if (std::this_thread::get_id() != owner_) desktop_->wrong_thread(call);
    desktop_->enter(call);
    if (!element) throw os::ComError(os::E_POINTER);
    const NodePtr node = node_of(element);
    std::lock_guard lock(desktop_->lock());
    if (!node->alive) gone();
    if (node->spec.failing.count(call) != 0) throw os::ComError(os::E_FAIL);
    return element_of(desktop_, step(node));
  }
  std::vector<NodePtr> children(const NodePtr& node) const {
    std::vector<NodePtr> list;
    if (raw_) {
      for (const NodePtr& child : node->children) {
        if (child->alive) list.push_back(child);
      }
    } else {
      control_children_locked(node, list);
    }
    return list;
  }
  // Rebuilds the parent's list for the walker's view and looks for the node in it. In the control
  // view, siblings can thus come from different raw parents.
  NodePtr sibling(const NodePtr& node, int step) const {
    NodePtr parent = node->parent.lock();
    while (!raw_ && parent && parent->spec.raw_only) parent = parent->parent.lock();
    if (!parent) return nullptr;
    const auto list = children(parent);
    const auto it = std::find(list.begin(), list.end(), node);
    // A raw-only element is not in the control view's list, so that walker finds no siblings for
    // it.
    if (it == list.end()) return nullptr;
    const auto index = (it - list.begin()) + step;
    // The index is signed, so one step before the first child gives -1 and is caught here.
    if (index < 0 || index >= static_cast<long>(list.size())) return nullptr;
    return list[static_cast<std::size_t>(index)];
  }

  std::shared_ptr<Desktop> desktop_;
  bool raw_;
  std::thread::id owner_ = std::this_thread::get_id();
};

// A child's range: its span in the pattern's text; a node outside the pattern's subtree is refused.
os::TextRangePtr TextPatternCore::range_from_child(const os::ElementPtr& child) {
  enter("RangeFromChild");
  if (!child) throw os::ComError(os::E_POINTER);
  const NodePtr node = node_of(child);
  std::lock_guard lock(desktop_->lock());
  check();
  bool inside = false;
  // Climbs from the child until it meets the pattern's element, at any depth.
  for (NodePtr up = node; up; up = up->parent.lock()) {
    if (up == node_) {
      inside = true;
      break;
    }
  }
  // Removing a node leaves its parent link in place, so the climb still succeeds for it and alive
  // has to be tested as well.
  if (!inside || !node->alive) throw os::ComError(os::E_INVALIDARG);
  const int n = static_cast<int>(node_->spec.text->value.size());
  // The pattern's own element stands for the whole text and needs no span.
  if (node == node_) return std::make_shared<SimTextRange>(desktop_, node_, 0, n);
  if (!node->spec.text_span) throw os::ComError(os::E_INVALIDARG);
  const auto [first, last] = *node->spec.text_span;
  // Spans are fixed data on the child and may reach past a text that has since become shorter.
  return std::make_shared<SimTextRange>(desktop_, node_, std::clamp(first, 0, n), std::clamp(last, 0, n));
}

// ---------------------------------------------------------------- the automation object

class SimAutomation final : public os::Automation {
 public:
  explicit SimAutomation(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

  os::ElementPtr focused_element() override {
    enter("GetFocusedElement");
    std::lock_guard lock(desktop_->lock());
    // focused_node_locked falls back as far as the root, so this answers even when nothing was
    // given the focus.
    return std::make_shared<SimElement>(desktop_, desktop_->focused_node_locked());
  }

  // The front-most visible window under the point, then the deepest element there (a later sibling
  // lies over an earlier one); an element only the raw view shows gives its nearest shown ancestor.
  os::ElementPtr element_from_point(os::Point point) override {
    enter("ElementFromPoint");
    const auto inside = [&](const Rect& r) {
      // Left and top edges count as inside, right and bottom do not, so two rectangles that touch
      // never both claim a point.
      return point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom;
    };
    // Fetched before the lock is taken. A window may go away in between, which is why the loop
    // tests for a null state.
    const std::vector<Hwnd> front = desktop_->windows_front_to_back();
    std::lock_guard lock(desktop_->lock());
    for (Hwnd hwnd : front) {
      const Desktop::WindowState* state = desktop_->window_locked(hwnd);
      if (state == nullptr || !inside(state->spec.rect)) continue;
      NodePtr node = state->element;
      // Goes down one level per round and stops when no live child holds the point. A child that
      // sticks out of its parent is found only where the parent holds the point too.
      for (bool deeper = true; deeper;) {
        deeper = false;
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
          if ((*it)->alive && inside((*it)->spec.rect)) {
            node = *it;
            deeper = true;
            break;
          }
        }
      }
      while (node->spec.raw_only) node = node->parent.lock();
      return std::make_shared<SimElement>(desktop_, node);
    }
    return std::make_shared<SimElement>(desktop_, desktop_->desktop_element());
  }

  os::TreeWalkerPtr control_view_walker() override {
    enter("ControlViewWalker");
    return std::make_shared<SimTreeWalker>(desktop_, false);
  }
  os::TreeWalkerPtr raw_view_walker() override {
    enter("RawViewWalker");
    return std::make_shared<SimTreeWalker>(desktop_, true);
  }

  os::ElementPtr element_from_handle(Hwnd window) override {
    enter("ElementFromHandle");
    if (window == 0) throw os::ComError(os::E_INVALIDARG);
    std::lock_guard lock(desktop_->lock());
    const Desktop::WindowState* state = desktop_->window_locked(window);
    if (state == nullptr) throw os::ComError(os::UIA_E_ELEMENTNOTAVAILABLE);
    return std::make_shared<SimElement>(desktop_, state->element);
  }

  bool compare_elements(const os::ElementPtr& first, const os::ElementPtr& second) override {
    enter("CompareElements");
    auto a = std::dynamic_pointer_cast<SimElement>(first);
    auto b = std::dynamic_pointer_cast<SimElement>(second);
    if (!a || !b) throw os::ComError(os::E_INVALIDARG);
    std::lock_guard lock(desktop_->lock());
    // The same node equals itself only while it is alive; a removed element does not equal
    // anything.
    if (a->node() == b->node()) return a->node()->alive;
    if (!a->node()->alive || !b->node()->alive) return false;
    const auto ida = desktop_->runtime_id_locked(a->node());
    // Different nodes count as equal when their runtime ids agree, as a test may give two nodes
    // the same id. Empty ids prove nothing and never match.
    return !ida.empty() && ida == desktop_->runtime_id_locked(b->node());
  }

  os::ConditionPtr create_property_condition(int property_id, const os::Variant& value) override {
    enter("CreatePropertyCondition");
    auto c = std::make_shared<os::Condition>();
    c->kind = os::Condition::Kind::Property;
    c->property_id = property_id;
    c->value = value;
    return c;
  }

  os::ConditionPtr create_and_condition(const os::ConditionPtr& first, const os::ConditionPtr& second) override {
    enter("CreateAndCondition");
    if (!first || !second) throw os::ComError(os::E_POINTER);
    auto c = std::make_shared<os::Condition>();
    c->kind = os::Condition::Kind::And;
    // The parts are shared, not copied, so one condition can serve in several larger ones.
    c->children = {first, second};
    return c;
  }

  os::ConditionPtr create_true_condition() override {
    enter("CreateTrueCondition");
    return std::make_shared<os::Condition>();
  }

 private:
  void enter(const char* call) const {
    if (std::this_thread::get_id() != owner_) desktop_->wrong_thread(call);
    desktop_->enter(call);
  }
  std::shared_ptr<Desktop> desktop_;
  std::thread::id owner_ = std::this_thread::get_id();
};

// ---------------------------------------------------------------- bindings

class SimBinding final : public os::TypeBinding {
 public:
  SimBinding(const std::shared_ptr<Desktop>& desktop, std::u16string name, bool complete)
      : desktop_(desktop), name_(std::move(name)), complete_(complete) {}

  std::u16string name() override { return name_; }

  bool offers(const std::string& symbol) override {
    static const char* const kSymbols[] = {"CUIAutomation",          "IUIAutomation",
                                           "IUIAutomationElement",   "IUIAutomationCondition",
                                           "IUIAutomationTextPattern", "IUIAutomationTextPattern2",
                                           "IUIAutomationTextRange", "IUIAutomationValuePattern"};
    // An incomplete binding offers no symbol at all, not just a part of the list.
    if (!complete_) return false;
    return std::find(std::begin(kSymbols), std::end(kSymbols), symbol) != std::end(kSymbols);
  }

  os::AutomationPtr create_automation() override {
    auto desktop = desktop_.lock();
    // The binding does not keep its desktop alive, so it can outlive it and then reports a lost
    // connection.
    if (!desktop) throw os::ComError(os::RPC_E_DISCONNECTED);
    desktop->enter("CoCreateInstance");
    if (!complete_) throw os::ComError(os::E_NOINTERFACE);
    return std::make_shared<SimAutomation>(desktop);
  }

 private:
  std::weak_ptr<Desktop> desktop_;  // the desktop keeps its loaded bindings
  std::u16string name_;
  bool complete_;
};

}  // namespace

// Works out the boxes of the whole text in one pass over the rows, following the layout formula
// and order of precedence in char_box. A change to one belongs in the other. Units of line breaks
// keep an empty entry.
std::vector<std::optional<CharBox>> character_boxes(const TextSpec& spec) {
  const auto rows = rows_of(spec);
  std::vector<std::optional<CharBox>> boxes(spec.value.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (int i = rows[r].start; i < rows[r].content; ++i) {
      if (!spec.char_rects.empty()) {
        if (i < static_cast<int>(spec.char_rects.size())) boxes[i] = spec.char_rects[i];
      } else {
        const TextLayout& l = spec.layout;
        boxes[i] = CharBox{l.x + (i - rows[r].start) * l.char_width, l.y + static_cast<double>(r) * l.line_height,
                           l.char_width, l.line_height};
      }
    }
  }
  // Done last so that it overrides both given and computed boxes. Units outside the text are
  // ignored.
  for (int unit : spec.unmeasured) {
    if (unit >= 0 && unit < static_cast<int>(boxes.size())) boxes[unit].reset();
  }
  return boxes;
}

std::u16string value_of(const TextSpec& spec) {
  if (!spec.value_hides_objects) return spec.value;
  const std::u16string& text = spec.value;
  std::u16string value;
  value.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == 0xFFFC) continue;
    // Looks at the original text, not at the result, so breaks on both sides of an object go: "a",
    // break, U+FFFC, break, "b" becomes "ab". Only a break directly beside the object is dropped.
    // Offsets in the result no longer match those of text ranges.
    const bool beside_object = (i > 0 && text[i - 1] == 0xFFFC) || (i + 1 < text.size() && text[i + 1] == 0xFFFC);
    if (c == u'\n' && beside_object) continue;
    value.push_back(c);
  }
  return value;
}

// ---------------------------------------------------------------- the desktop's tree

NodePtr Desktop::window_element(Hwnd window) const {
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  return w == nullptr ? nullptr : w->element;
}

NodePtr Desktop::add_element(const NodePtr& parent, ElementSpec spec) {
  std::lock_guard lock(mutex_);
  auto node = std::make_shared<Node>();
  // Without a parent the element goes directly under the desktop's root.
  const NodePtr& owner = parent ? parent : root_;
  node->window = owner->window;
  // Window and process come from the parent unless the spec names a process, so a subtree can
  // belong to another process from any node down.
  if (!spec.process_id.has_value()) spec.process_id = owner->spec.process_id;
  if (!spec.runtime_id.has_value()) {
    // The running last number keeps generated ids apart. The mask drops the top bit of the
    // window's low 32, so the handle part is never negative.
    spec.runtime_id = os::RuntimeId{42, static_cast<std::int32_t>(owner->window & 0x7FFFFFFF), 4, next_runtime_++};
  }
  node->spec = std::move(spec);
  node->parent = owner;
  owner->children.push_back(node);
  return node;
}

void Desktop::detach_node_locked(const NodePtr& node) {
  if (!node) return;
  node->alive = false;
  for (const auto& child : node->children) detach_node_locked(child);
  if (auto parent = node->parent.lock()) {
    auto& list = parent->children;
    list.erase(std::remove(list.begin(), list.end(), node), list.end());
  }
}

void Desktop::remove_element(const NodePtr& node) {
  std::lock_guard lock(mutex_);
  detach_node_locked(node);
}

void Desktop::set_focused_element(const NodePtr& node) {
  std::lock_guard lock(mutex_);
  // Null drops the explicit choice, and focused_node_locked goes back to deriving the focus from
  // the windows. The flag of the element focused before is left alone here; SimElement::set_focus
  // clears it.
  focused_node_ = node;
  if (node) node->spec.has_keyboard_focus = true;
}

void Desktop::edit(const std::function<void()>& change) {
  std::lock_guard lock(mutex_);
  // Runs with the mutex held, so a change of several steps is not seen half done by code that
  // takes the same mutex.
  change();
}

NodePtr Desktop::focused_node_locked() const {
  // The search goes from the specific to the general: the element set explicitly while it lives,
  // then the focus window of the foreground window's thread, then the foreground window, then the
  // root.
  if (auto node = focused_node_.lock(); node && node->alive) return node;
  if (const WindowState* fg = window_locked(foreground_)) {
    if (auto it = gui_.find(fg->spec.thread_id); it != gui_.end()) {
      if (const WindowState* focus = window_locked(it->second.focus)) return focus->element;
    }
    return fg->element;
  }
  return root_;
}

os::RuntimeId Desktop::runtime_id_locked(const NodePtr& node) const { return node->spec.runtime_id.value_or(os::RuntimeId{}); }

// ---------------------------------------------------------------- the COM layer

void Desktop::set_generation_complete(bool complete) {
  std::lock_guard lock(mutex_);
  generation_complete_ = complete;
}

void Desktop::seed_cached_binding(bool complete) {
  std::lock_guard lock(mutex_);
  // Both names are filled, as after a generation, so the next load uses the cache and generations
  // stays as it is.
  cached_[UIA_BINDING_NAME] = Binding{complete};
  cached_[UIA_TYPELIB_BINDING_NAME] = Binding{complete};
}

void Desktop::set_cache_undeletable(bool undeletable) {
  std::lock_guard lock(mutex_);
  cache_undeletable_ = undeletable;
}

void Desktop::set_binding_cache_folder(std::optional<std::u16string> folder) {
  std::lock_guard lock(mutex_);
  cache_folder_ = std::move(folder);
}

void Desktop::set_generation_delay(double seconds) {
  std::lock_guard lock(mutex_);
  generation_delay_ = seconds;
}

int Desktop::generations() const {
  std::lock_guard lock(mutex_);
  return generations_;
}

int Desktop::max_concurrent_loads() const {
  std::lock_guard lock(mutex_);
  return max_concurrent_loads_;
}

int Desktop::apartments() const {
  std::lock_guard lock(mutex_);
  int total = 0;
  // Adds up nested initializations, not threads: one thread that initialized twice counts as 2. A
  // total of 0 means that each counted call was balanced.
  for (const auto& [thread, apartment] : apartments_) total += apartment.second;
  return total;
}

os::HResult Desktop::co_initialize_ex(Dword coinit) {
  try {
    enter("CoInitializeEx");
  } catch (const os::ComError& failure) {
    return failure.hresult();
  }
  std::lock_guard lock(mutex_);
  auto& apartment = apartments_[std::this_thread::get_id()];
  // A thread can't switch its mode while initialized. The refused call is not counted and so must
  // not be matched by a CoUninitialize.
  if (apartment.second > 0 && apartment.first != coinit) return os::RPC_E_CHANGED_MODE;
  apartment.first = coinit;
  ++apartment.second;
  // S_FALSE is a success too: the thread was already initialized, the count went up, and the call
  // needs its own CoUninitialize.
  return apartment.second == 1 ? os::S_OK : os::S_FALSE;
}

void Desktop::co_uninitialize() {
  enter("CoUninitialize");
  std::lock_guard lock(mutex_);
  auto it = apartments_.find(std::this_thread::get_id());
  if (it == apartments_.end()) return;
  // At 0 the entry goes away, after which the thread may initialize again in another mode.
  if (--it->second.second <= 0) apartments_.erase(it);
}

os::TypeBindingPtr Desktop::load_type_library(const std::u16string& library_file) {
  enter("LoadTypeLibrary");
  if (library_file != u"UIAutomationCore.dll") throw os::ComError(TYPE_E_CANTLOADLIBRARY);
  // Counts loads in progress and lowers the count on each way out, exceptions included. Both ends
  // take the mutex, so the object is made before any lock in this function and goes away after it.
  struct InFlight {
    Desktop& d;
    explicit InFlight(Desktop& desktop) : d(desktop) {
      std::lock_guard lock(d.mutex_);
      ++d.loads_in_flight_;
      d.max_concurrent_loads_ = std::max(d.max_concurrent_loads_, d.loads_in_flight_);
    }
    ~InFlight() {
      std::lock_guard lock(d.mutex_);
      --d.loads_in_flight_;
    }
  } in_flight(*this);

  auto self = shared_from_this();
  // Needs the mutex held and the main binding in the cache, since it returns that entry of
  // loaded_. Completeness is carried over, so an incomplete cache gives an incomplete binding.
  auto load_from_cache = [&]() -> os::TypeBindingPtr {
    for (const std::u16string& name : {std::u16string(UIA_TYPELIB_BINDING_NAME), std::u16string(UIA_BINDING_NAME)}) {
      if (auto it = cached_.find(name); it != cached_.end()) {
        loaded_[name] = std::make_shared<SimBinding>(self, name, it->second.complete);
      }
    }
    lookup_[library_file] = UIA_BINDING_NAME;
    return loaded_[UIA_BINDING_NAME];
  };

  double delay = 0;
  bool spoiled = false;
  {
    std::lock_guard lock(mutex_);
    // A loaded binding is returned as it is, complete or not, and so is a cached one on the next
    // line. To get a new generation, a caller must both unload the binding and delete it from the
    // cache.
    if (auto it = loaded_.find(UIA_BINDING_NAME); it != loaded_.end()) return it->second;
    if (cached_.count(UIA_BINDING_NAME) != 0) return load_from_cache();
    // Generate. Generations that overlap write the cache over each other and leave it empty.
    spoiled = loads_in_flight_ > 1;
    delay = generation_delay_;
  }
  // Waits without the mutex so that other threads can start a load meanwhile; otherwise
  // generations could never overlap.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  std::lock_guard lock(mutex_);
  // The first test sees loads already running, this one those that began during the wait. If A
  // starts alone and B joins while A waits, A finds out here and B at its start, so both results
  // are spoiled.
  spoiled = spoiled || loads_in_flight_ > 1;
  ++generations_;
  const bool complete = generation_complete_ && !spoiled;
  cached_[UIA_BINDING_NAME] = Binding{complete};
  cached_[UIA_TYPELIB_BINDING_NAME] = Binding{complete};
  return load_from_cache();
}

std::vector<std::u16string> Desktop::loaded_bindings() {
  enter("LoadedBindings");
  std::lock_guard lock(mutex_);
  std::vector<std::u16string> names;
  for (const auto& [name, binding] : loaded_) names.push_back(name);
  return names;
}

void Desktop::unload_binding(const std::u16string& name) {
  enter("UnloadBinding");
  std::lock_guard lock(mutex_);
  // The cached copy stays, so the next load brings the same binding back without generating it.
  loaded_.erase(name);
}

bool Desktop::delete_cached_binding(const std::u16string& name) {
  enter("DeleteCachedBinding");
  std::lock_guard lock(mutex_);
  if (cache_undeletable_) return false;
  // False also when there was nothing under that name, so the result alone does not tell a missing
  // entry from an undeletable cache.
  return cached_.erase(name) != 0;
}

void Desktop::clear_lookup_caches() {
  enter("ClearLookupCaches");
  std::lock_guard lock(mutex_);
  lookup_.clear();
}

std::optional<std::u16string> Desktop::binding_cache_folder() {
  std::lock_guard lock(mutex_);
  return cache_folder_;
}

}  // namespace vesk::sim
