/*
 * Finds the text lines an application exposes as UI Automation elements and maps screen points to
 * sentences, passages and ranges in them. `find_lines` walks the element tree once and produces a
 * `LineProvider`; the other functions only read it and don't go back to the elements. A point is
 * resolved in two steps, first to a line by its rectangle and then to a character by its share of
 * the line's width. Text that runs over several lines is joined with line feeds, and `span_rect`
 * turns character spans back into rectangles by the same proportional estimate.
 */
#include "reader/reader_elements.h"

#include "core/unicode.h"
#include "reader/reader_audio.h"

#include <algorithm>
#include <cmath>

namespace vesk::reader::elements {

namespace {

using accessibility::bounds;

// Positions here are in the units of `unicode::slice` and `unicode::length`; don't mix them with
// QString's own UTF-16 indexes. An empty slice counts as no space.
bool space_at(const QString& text, qsizetype index) {
  const std::u32string cps = unicode::to_u32(unicode::slice(text, index, index + 1));
  return !cps.empty() && unicode::is_space(cps.front());
}

// The line's text with every line break a space, trimmed.
QString one_line(QString text) {
  // The pair must go first, or a "\r\n" would leave two spaces instead of one.
  text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  text.replace(QChar(u'\r'), QChar(u' '));
  text.replace(QChar(u'\n'), QChar(u' '));
  return text.trimmed();
}

qsizetype trailing_trimmed_length(const QString& text) {
  qsizetype n = unicode::length(text);
  while (n > 0 && space_at(text, n - 1)) --n;
  return n;
}

qsizetype sentence_start_in(const Line& line, qsizetype at) {
  // The prefix includes the character at `at` itself. Only this line is searched, so a sentence
  // that began on an earlier line is picked up from this line on. Blanks at the start are then
  // skipped so that neither text nor rectangle begins with a space.
  const QString prefix = unicode::left(line.text, at + 1);
  qsizetype start = sentence_start(prefix);
  const qsizetype n = unicode::length(line.text);
  while (start < n && space_at(line.text, start)) ++start;
  return start;
}

// The span from start to end (exclusive) of the word at `at`. A blank right after a word yields
// that word: in "ab cd", position 2 gives (0, 2). A blank at the line's start or after another
// blank gives a span of one character, so the result is never empty.
std::pair<qsizetype, qsizetype> word(const Line& line, qsizetype at) {
  const qsizetype n = unicode::length(line.text);
  at = std::clamp<qsizetype>(at, 0, std::max<qsizetype>(0, n - 1));
  qsizetype s = at;
  while (s > 0 && !space_at(line.text, s - 1)) --s;
  qsizetype e = at;
  while (e < n && !space_at(line.text, e)) ++e;
  if (e <= s) e = s + 1;  // a blank under the pointer is a word of its own
  return {s, e};
}

QString passage(const LineProvider& provider, std::size_t index, qsizetype start) {
  QString text = unicode::slice(provider.lines[index].text, start);
  for (std::size_t i = index + 1; i < provider.lines.size(); ++i) text += QChar(u'\n') + provider.lines[i].text;
  return text;
}

// `length` counts characters of the text built by `passage`, line feeds included. For the lines
// "abc" and "def gh" with start 1 and length 6 ("bc", line feed, "def"), the first line gives the
// span 1 to 3 and uses up 3, and the second gives 0 to 3.
std::vector<Box> head_rects(const LineProvider& provider, std::size_t index, qsizetype start, qsizetype length) {
  std::vector<Box> out;
  qsizetype remaining = length;
  qsizetype from = start;
  for (std::size_t i = index; i < provider.lines.size() && remaining > 0; ++i, from = 0) {
    const Line& line = provider.lines[i];
    const qsizetype take = std::min(remaining, unicode::length(line.text) - from);
    if (take <= 0) break;
    out.push_back(span_rect(line, from, from + take));
    remaining -= take + 1;  // and the joining line feed
  }
  return out;
}

struct Hit {
  std::size_t index;
  qsizetype offset;
};
std::optional<Hit> hit(const LineProvider& provider, os::Point point) {
  const auto index = line_index(provider, point);
  if (!index) return std::nullopt;
  return Hit{*index, offset(provider.lines[*index], point.x)};
}

}  // namespace

std::optional<LineProvider> find_lines(const os::AutomationPtr& automation, const os::ElementPtr& root,
                                       const os::TypeBindingPtr&) {
  LineProvider provider;
  std::vector<os::ElementPtr> stack{root};
  int taken = 0;
  while (!stack.empty() && taken < MAX_LINE_NODES) {
    const os::ElementPtr element = stack.back();
    stack.pop_back();
    ++taken;  // skipped elements count too
    // The `continue` comes before the children are listed, so everything below a password field or
    // an element of this process is left out as well.
    if (!element || accessibility::password(element) || accessibility::own_process(element)) continue;
    const int type = accessibility::control_type(element);
    if (type == CONTROL_TYPE_EDIT || type == CONTROL_TYPE_TEXT) {
      const auto box = bounds(element);
      if (box && box->right > box->left && box->bottom > box->top) {
        QString text = text_map::value(element);
        if (unicode::is_blank(text)) text = accessibility::name(element);
        text = one_line(text);
        if (!text.isEmpty()) provider.lines.push_back(Line{text, *box});
      }
    }
    try {
      const auto kids = accessibility::children(automation, element);
      // The stack hands out the last element pushed, so children go on in reverse to be visited
      // first to last. This keeps the lines in tree order, on which `passage` and `range_between`
      // rely.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    } catch (...) {
      // a failure listing children skips them
    }
  }
  if (provider.lines.empty()) return std::nullopt;
  return provider;
}

std::optional<std::size_t> line_index(const LineProvider& provider, os::Point point) {
  std::optional<std::size_t> best;
  std::int64_t best_area = 0;
  for (std::size_t i = 0; i < provider.lines.size(); ++i) {
    const os::Rect& b = provider.lines[i].bounds;
    // The right and bottom edges are exclusive: with a slack of 2 and a right edge at 100, x = 101
    // still hits and x = 102 does not.
    if (point.x < b.left - HIT_SLACK || point.x >= b.right + HIT_SLACK || point.y < b.top - HIT_SLACK ||
        point.y >= b.bottom + HIT_SLACK) {
      continue;
    }
    const std::int64_t area = std::int64_t{b.right - b.left} * (b.bottom - b.top);
    // The strict comparison keeps the earlier of two equally large lines.
    if (!best || area < best_area) {
      best = i;
      best_area = area;
    }
  }
  return best;
}

qsizetype offset(const Line& line, double x) {
  const qsizetype n = unicode::length(line.text);
  // For a line from x = 100 to 200 with 20 characters, x = 125 gives 0.25 and so character 5; in a
  // right-to-left line the fraction turns to 0.75 and gives 15. At the far edge the fraction is 1,
  // which would point past the text, hence the cap at n - 1 below.
  double fraction = std::clamp((x - line.bounds.left) / std::max(1, line.bounds.right - line.bounds.left), 0.0, 1.0);
  if (text_map::is_rtl(line.text)) fraction = 1 - fraction;
  return std::min<qsizetype>(static_cast<qsizetype>(std::floor(fraction * static_cast<double>(n))), n - 1);
}

Box span_rect(const Line& line, qsizetype start, qsizetype end) {
  const double width = line.bounds.right - line.bounds.left;
  const double n = static_cast<double>(std::max<qsizetype>(1, unicode::length(line.text)));
  double first = static_cast<double>(start) / n;
  double second = static_cast<double>(end) / n;
  // Mirroring swaps the roles of the two ends. With 20 characters over x = 100 to 200, the span 0
  // to 5 covers 100 to 125 left to right, but 175 to 200 right to left.
  if (text_map::is_rtl(line.text)) {
    const double mirrored = 1 - second;
    second = 1 - first;
    first = mirrored;
  }
  return Box{line.bounds.left + width * first, static_cast<double>(line.bounds.top), width * (second - first),
             static_cast<double>(line.bounds.bottom - line.bounds.top)};
}

std::optional<PointText> sentence_rects(const LineProvider& provider, os::Point point) {
  const auto at = hit(provider, point);
  if (!at) return std::nullopt;
  const qsizetype start = sentence_start_in(provider.lines[at->index], at->offset);
  const QString text = passage(provider, at->index, start);
  const QString sentence = unicode::left(text, sentence_end(text, text_map::SENTENCE_LIMIT));
  const qsizetype length = trailing_trimmed_length(sentence);
  if (unicode::is_blank(sentence)) return std::nullopt;
  // The text stays empty on purpose: the caller gets the rectangles and the direction only.
  return PointText{QString(), head_rects(provider, at->index, start, length), true, text_map::sentence_direction(text)};
}

std::optional<PointText> read_from(const LineProvider& provider, os::Point point, const text_map::HeadCallback& head) {
  const auto at = hit(provider, point);
  if (!at) return std::nullopt;
  const qsizetype start = sentence_start_in(provider.lines[at->index], at->offset);
  const QString text = passage(provider, at->index, start);
  if (unicode::is_blank(text)) return std::nullopt;
  const QString first = unicode::left(text, sentence_end(text, text_map::SENTENCE_LIMIT));
  const QString sentence = unicode::left(first, trailing_trimmed_length(first));
  const std::vector<Box> rects = head_rects(provider, at->index, start, unicode::length(sentence));
  const bool rtl = text_map::sentence_direction(text);
  // The first sentence goes to the callback before the whole passage is returned, so the caller
  // can start on it early. Both results carry the same rectangles, which cover that first sentence
  // and not the rest of the passage.
  if (head && !unicode::is_blank(sentence)) head(PointText{sentence, rects, false, rtl});
  return PointText{text, rects, true, rtl};
}

std::optional<PointText> range_between(const LineProvider& provider, os::Point first, os::Point second, bool with_text) {
  auto a = hit(provider, first);
  auto b = hit(provider, second);
  if (!a || !b) return std::nullopt;
  // The points may come in either order; pairs compare by line first and by offset within the line
  // second. The range then grows outwards to whole words at both ends.
  if (std::pair(b->index, b->offset) < std::pair(a->index, a->offset)) std::swap(a, b);
  const Line& head = provider.lines[a->index];
  const Line& tail = provider.lines[b->index];
  const qsizetype start = word(head, a->offset).first;
  const qsizetype end = word(tail, b->offset).second;
  QString text;
  std::vector<Box> rects;
  if (a->index == b->index) {
    text = unicode::slice(head.text, start, end);
    rects.push_back(span_rect(head, start, end));
  } else {
    text = unicode::slice(head.text, start);
    rects.push_back(span_rect(head, start, unicode::length(head.text)));
    for (std::size_t i = a->index + 1; i < b->index; ++i) {
      const Line& middle = provider.lines[i];
      text += QChar(u'\n') + middle.text;
      rects.push_back(span_rect(middle, 0, unicode::length(middle.text)));
    }
    text += QChar(u'\n') + unicode::left(tail.text, end);
    rects.push_back(span_rect(tail, 0, end));
  }
  // Tested before the text is dropped for `with_text`, so a blank range is refused either way.
  if (unicode::is_blank(text)) return std::nullopt;
  return PointText{with_text ? text : QString(), rects, true, text_map::is_rtl(text)};
}

QString lines_in(const LineProvider& provider, const os::Rect& region) {
  QStringList found;
  if (region.right <= region.left || region.bottom <= region.top) return QString();  // no area, no overlap
  for (const Line& line : provider.lines) {
    const os::Rect& b = line.bounds;
    // Edges that merely touch don't overlap: a line ending at x = 100 is outside a region that
    // starts at 100.
    if (b.right <= region.left || b.left >= region.right || b.bottom <= region.top || b.top >= region.bottom) continue;
    found << line.text;
  }
  return found.join(QChar(u'\n'));
}

}  // namespace vesk::reader::elements
