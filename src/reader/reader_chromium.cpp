#include "reader/reader_chromium.h"

#include "core/unicode.h"
#include "reader/reader_audio.h"

#include <unicode/ubidi.h>

#include <algorithm>
#include <any>
#include <map>
#include <numeric>
#include <string>

namespace vesk::reader::chromium {

const char16_t* const FILTER_CONTAINERS[22] = {
    u"feed",    u"form",    u"list",     u"main",       u"aside",      u"table",       u"banner",      u"dialog",
    u"figure",  u"footer",  u"header",   u"region",     u"search",     u"article",     u"comment",     u"section",
    u"listitem", u"blockquote", u"navigation", u"alertdialog", u"contentinfo", u"complementary"};

namespace {

using accessibility::MAX_TEXT;
using Endpoint = os::TextPatternRangeEndpoint;
constexpr Endpoint START = os::TextPatternRangeEndpoint_Start;
constexpr Endpoint END = os::TextPatternRangeEndpoint_End;
constexpr char16_t OBJECT_MARK = 0xFFFC;

thread_local WalkCounts counts;
thread_local long align_tried = 0;  // the work of the last leaf's alignment search

QString q(const std::u16string& text) { return QString::fromStdU16String(text); }
bool space(QChar c) { return c.isSpace(); }
bool mark(QChar c) { return c == u'\r' || c == u'\n'; }

int trailing_marks(const QString& raw) {
  int n = static_cast<int>(raw.size());
  while (n > 0 && mark(raw[n - 1])) --n;
  return n;
}

os::TextRangePtr collapsed_start(const os::TextRangePtr& range) {
  os::TextRangePtr copy = range->clone();
  copy->move_endpoint_by_range(END, copy, START);
  return copy;
}

// A range over raw characters [start, end) of a paragraph range; nothing when a move falls short.
os::TextRangePtr span_range(const os::TextRangePtr& paragraph_range, int start, int end) {
  os::TextRangePtr range = collapsed_start(paragraph_range);
  if (range->move_endpoint_by_unit(END, os::TextUnit_Character, end) != end) return nullptr;
  if (start > 0 && range->move_endpoint_by_unit(START, os::TextUnit_Character, start) != start) return nullptr;
  return range;
}

std::vector<Box> without_phantoms(std::vector<Box> rects) {
  std::vector<Box> kept;
  for (const Box& box : rects) {
    if (box.width > PHANTOM_WIDTH) kept.push_back(box);
  }
  return kept.empty() ? rects : kept;
}

os::TextRangePtr leaf_range(const TextProvider& provider, const os::ElementPtr& leaf) {
  try {
    return provider.pattern->range_from_child(leaf);
  } catch (const os::ComError&) {
    return nullptr;
  }
}

bool starts_at_or_after(const os::TextRangePtr& range, const os::TextRangePtr& other, Endpoint at) {
  return range->compare_endpoints(START, other, at) >= 0;
}

bool inside(const os::TextRangePtr& range, const os::TextRangePtr& paragraph) {
  return starts_at_or_after(range, paragraph, START) && !starts_at_or_after(range, paragraph, END);
}

os::ElementPtr first_leaf(const os::TreeWalkerPtr& walker, os::ElementPtr element, bool last) {
  for (int step = 0; step < MAX_CLIMB && element; ++step) {
    os::ElementPtr child = last ? walker->get_last_child_element(element) : walker->get_first_child_element(element);
    if (!child) return element;
    element = child;
  }
  return element;
}

os::ElementPtr step_leaf(const os::TreeWalkerPtr& walker, os::ElementPtr element, bool forward) {
  for (int step = 0; step < MAX_CLIMB && element; ++step) {
    os::ElementPtr sibling =
        forward ? walker->get_next_sibling_element(element) : walker->get_previous_sibling_element(element);
    if (sibling) return first_leaf(walker, sibling, !forward);
    os::ElementPtr parent = walker->get_parent_element(element);
    if (!parent || parent->current_control_type() == CONTROL_TYPE_DOCUMENT) return nullptr;
    element = parent;
  }
  return nullptr;
}

// --- the provider's cache ---

using Cache = std::map<std::string, std::any>;

std::string key_of(const char* kind, const QString& raw) { return std::string(kind) + '\x1f' + raw.toStdString(); }

void store(const TextProvider& provider, const std::string& key, std::any value) {
  Cache& cache = *provider.cache;
  if (cache.size() >= CACHE_LIMIT) cache.clear();
  cache[key] = std::move(value);
}

// Rectangles of each run, measured once per paragraph.
const std::vector<std::vector<Box>>& run_rects(const TextProvider& provider, const os::TextRangePtr& paragraph_range,
                                               const Paragraph& paragraph) {
  const std::string key = key_of("rects", paragraph.raw);
  auto found = provider.cache->find(key);
  if (found == provider.cache->end()) {
    std::vector<std::vector<Box>> list;
    for (const auto& [start, end] : paragraph.runs) {
      const os::TextRangePtr range = span_range(paragraph_range, start, end);
      list.push_back(range ? without_phantoms(text_map::rects(range)) : std::vector<Box>{});
    }
    store(provider, key, std::move(list));
    found = provider.cache->find(key);
  }
  return *std::any_cast<std::vector<std::vector<Box>>>(&found->second);
}

// --- character keys and searches ---

struct Key {
  double y;
  double x;
};

struct Keys {
  const os::TextRangePtr& paragraph_range;
  bool rtl = false;
  bool vertical = false;  // only the line matters: a wrap's phantom space keys at its own line's end

  std::optional<Key> at(int index) const {
    const os::TextRangePtr range = span_range(paragraph_range, index, index + 1);
    if (!range) return std::nullopt;
    const std::vector<Box> rects = without_phantoms(text_map::rects(range));
    if (rects.empty()) return std::nullopt;
    const Box* widest = &rects.front();
    for (const Box& box : rects) {
      if (box.width > widest->width) widest = &box;
    }
    // A space where a line wraps is a phantom at the line's end whatever the direction of the text
    // around it; its place says nothing of its neighbours' order, so a search steps over it.
    // Its line is still its own, which a search for the lines of a run needs: keyed by a neighbour,
    // the phantom ending the line above would open the line below.
    if (widest->width <= PHANTOM_WIDTH && !vertical) return std::nullopt;
    const double x = widest->left + widest->width / 2;
    return Key{widest->top + widest->height / 2, rtl ? -x : x};
  }

  // The first key at the position or its nearest neighbours inside [low, high).
  std::optional<Key> near(int index, int low, int high) const {
    for (int distance = 0; distance <= KEY_PROBE; ++distance) {
      for (const int candidate : {index + distance, index - distance}) {
        if (candidate < low || candidate >= high) continue;
        if (auto key = at(candidate)) return key;
        if (distance == 0) break;
      }
    }
    return std::nullopt;
  }

  template <class Condition>
  int first(int low, int high, Condition&& condition) const {
    while (low < high) {
      const int middle = low + (high - low) / 2;
      const auto key = near(middle, low, high);
      if (!key) return middle;
      if (condition(*key))
        high = middle;
      else
        low = middle + 1;
    }
    return low;
  }
};

bool contains(const Box& box, double x, double y) {
  return x >= box.left - 1 && x < box.left + box.width + 1 && y >= box.top - 1 && y < box.top + box.height + 1;
}

// The raw offset of the character under a point, or nothing.
std::optional<int> hit_offset(const TextProvider& provider, const os::TextRangePtr& paragraph_range,
                              const Paragraph& paragraph, double x, double y, bool clamp) {
  const auto& all = run_rects(provider, paragraph_range, paragraph);
  const QString body = paragraph.body();
  for (std::size_t r = 0; r < paragraph.runs.size() && r < all.size(); ++r) {
    const std::vector<Box>& rects = all[r];
    const Box* hit = nullptr;
    for (const Box& box : rects) {
      if (contains(box, x, y)) {
        hit = &box;
        break;
      }
    }
    if (!hit) continue;
    const double target = hit->top + hit->height / 2;
    auto [low, high] = paragraph.runs[r];
    const bool one_line = std::all_of(rects.begin(), rects.end(), [&](const Box& box) {
      return std::abs(box.top + box.height / 2 - target) <= LINE_SLACK;
    });
    if (!one_line) {
      const Keys vertical{paragraph_range, false, true};
      const int first = vertical.first(low, high, [&](const Key& k) { return k.y >= target - LINE_SLACK; });
      high = vertical.first(first, high, [&](const Key& k) { return k.y > target + LINE_SLACK; });
      low = first;
    }
    if (low >= high) return std::nullopt;
    // The line's own text decides its direction (the PDF viewer lays a whole page out as one run):
    // its first strong character's. Digits and punctuation alone run as painted.
    const QString line = body.mid(low, high - low);
    if (provider.pdf && text_map::is_rtl(line)) throw text_map::Refused();
    bool rtl = false;
    if (const auto strong = text_map::first_strong_rtl(line)) {
      rtl = *strong;
    } else if (high - low > 1) {
      const Keys painted{paragraph_range};
      const auto first = painted.near(low, low, high), last = painted.near(high - 1, low, high);
      rtl = first && last && first->x > last->x;
    }
    const Keys keys{paragraph_range, rtl};
    const double px = rtl ? -x : x;
    const int found = keys.first(low, high, [&](const Key& k) {
      return std::abs(k.y - target) <= LINE_SLACK && k.x >= px;
    });
    if (clamp && found >= high) return high - 1;
    return found;
  }
  return std::nullopt;
}

// Where a leaf's raw text, the paragraph's raw [start, end), goes on to a new line as the host's boxes
// put its characters: offsets from the leaf's start. The leaf's own boxes tell its lines and how
// wide each is; a host gives a leaf line by line, so each line's end is looked for where the widths
// put it and, when it is not there, found by halving. Nothing when a character measures nothing or
// the characters hold fewer lines than the boxes.
std::optional<std::vector<int>> leaf_line_ends(const os::TextRangePtr& paragraph_range, const os::TextRangePtr& leaf,
                                               int start, int end) {
  std::vector<std::pair<double, double>> lines;  // each line's middle and the width of its boxes
  for (const Box& box : text_map::rects(leaf)) {
    const double middle = box.top + box.height / 2;
    if (!lines.empty() && std::abs(middle - lines.back().first) <= LINE_SLACK) {
      lines.back().second += box.width;
    } else {
      lines.emplace_back(middle, box.width);
    }
  }
  if (lines.empty()) return std::nullopt;
  if (lines.size() == 1) return std::vector<int>{};
  double total = 0;
  for (const auto& line : lines) total += line.second;
  if (total <= 0) return std::nullopt;
  const Keys vertical{paragraph_range, false, true};
  std::vector<int> ends;
  int low = start;
  double width = 0;
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    const double middle = lines[k].first;
    bool unmeasured = false;
    const auto below = [&](int index) {
      const auto key = vertical.at(index);
      if (!key) unmeasured = true;
      return key && key->y > middle + LINE_SLACK;
    };
    width += lines[k].second;
    const int guess = std::clamp(start + static_cast<int>(std::lround(width / total * (end - start))), low + 1,
                                 std::max(low + 1, end - 1));
    int first = guess;
    if (!(below(guess) && !below(guess - 1))) {
      first = low + 1;
      int high = end;
      while (first < high && !unmeasured) {
        const int middle_index = first + (high - first) / 2;
        if (below(middle_index))
          high = middle_index;
        else
          first = middle_index + 1;
      }
    }
    if (unmeasured || first >= end) return std::nullopt;
    ends.push_back(first - start);
    low = first;
  }
  return ends;
}

// A paragraph range without the unnamed objects' marks at its edges, when that reads cleanly.
os::TextRangePtr trimmed(const os::TextRangePtr& range) {
  try {
    const QString text = q(range->text(-1));
    const int n = static_cast<int>(text.size());
    const auto edge = [](QChar c) { return c == QChar(OBJECT_MARK) || mark(c); };
    int lead = 0;
    while (lead < n && edge(text[lead])) ++lead;
    int trail = 0;
    while (trail < n - lead && edge(text[n - 1 - trail])) ++trail;
    if (lead + trail >= n) return range;
    const bool object = text.left(lead).contains(QChar(OBJECT_MARK)) || text.right(trail).contains(QChar(OBJECT_MARK));
    if (!object) return range;
    os::TextRangePtr clone = range->clone();
    if (lead > 0 && clone->move_endpoint_by_unit(START, os::TextUnit_Character, lead) != lead) return range;
    if (trail > 0 && clone->move_endpoint_by_unit(END, os::TextUnit_Character, -trail) != -trail) return range;
    if (q(clone->text(-1)) != text.mid(lead, n - lead - trail)) return range;
    return clone;
  } catch (const os::ComError&) {
    return range;
  }
}

struct Candidate {
  ParagraphPtr paragraph;
  os::TextRangePtr range;
};

Candidate neighbour(const TextProvider& provider, const Paragraph& paragraph, bool forward, bool trim) {
  if (paragraph.leaves.empty()) return {};
  const os::ElementPtr leaf = forward ? next_leaf(provider.walker, paragraph.leaves.back())
                                      : previous_leaf(provider.walker, paragraph.leaves.front());
  if (!leaf) return {};
  os::TextRangePtr range = leaf_range(provider, leaf);
  if (!range) return {};
  range->expand_to_enclosing_unit(os::TextUnit_Paragraph);
  if (trim) range = trimmed(range);
  return {cached_paragraph(provider, range, leaf), range};
}

// A click in empty space beside a line goes to the nearest character of that line.
std::optional<Located> snapped(const TextProvider& provider, const std::vector<Candidate>& candidates, os::Point point) {
  const double x = point.x, y = point.y;
  const Candidate* chosen = nullptr;
  Box best{};
  double best_distance = 0;
  for (const Candidate& candidate : candidates) {
    if (!candidate.paragraph) continue;
    std::vector<Box> rects;
    for (const auto& run : run_rects(provider, candidate.range, *candidate.paragraph)) {
      rects.insert(rects.end(), run.begin(), run.end());
    }
    if (rects.empty()) continue;
    double left = rects.front().left, right = rects.front().left + rects.front().width;
    for (const Box& box : rects) {
      left = std::min(left, box.left);
      right = std::max(right, box.left + box.width);
    }
    if (x < left - SNAP_MARGIN || x > right + SNAP_MARGIN) continue;
    for (const Box& box : rects) {
      if (box.width < 2 || y < box.top - 1 || y >= box.top + box.height + 1) continue;
      const double distance = x < box.left ? box.left - x : (x > box.left + box.width ? x - box.left - box.width : 0);
      if (!chosen || distance < best_distance) {
        chosen = &candidate;
        best = box;
        best_distance = distance;
      }
    }
  }
  if (!chosen) return std::nullopt;
  const double mx = std::clamp(x, best.left + 1, best.left + best.width - 1);
  const double my = best.top + best.height / 2;
  const auto raw = hit_offset(provider, chosen->range, *chosen->paragraph, mx, my, true);
  if (!raw || *raw < 0 || *raw >= chosen->paragraph->body().size()) return std::nullopt;
  return Located{chosen->paragraph, chosen->range, chosen->paragraph->to_logical[*raw]};
}

// --- ancestor facts ---

struct ElementFacts {
  int type = 0;
  QString role;
  QString class_name;
};

std::string identity(const os::ElementPtr& element) {
  try {
    const os::RuntimeId id = element->runtime_id();
    std::string key = "r";
    for (const auto part : id) key += ',' + std::to_string(part);
    return key;
  } catch (const os::ComError&) {
    // Unreadable: a value tied to this element object alone.
    return "o" + std::to_string(reinterpret_cast<std::uintptr_t>(element.get()));
  }
}

class AncestorFacts {
 public:
  AncestorFacts(os::TreeWalkerPtr walker, std::string root) : walker_(std::move(walker)), root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  std::vector<std::string> chain(const os::ElementPtr& leaf) {
    os::ElementPtr element;
    try {
      element = walker_->get_parent_element(leaf);
    } catch (const os::ComError&) {
      return {};
    }
    std::vector<std::string> path;
    std::vector<std::string> tail;
    for (int step = 0; step < MAX_CLIMB && element; ++step) {
      const std::string id = identity(element);
      if (id == root_) break;
      if (auto known = chains_.find(id); known != chains_.end()) {
        tail = known->second;
        break;
      }
      if (!facts_.count(id)) {
        ElementFacts facts;
        facts.type = element->current_control_type();
        facts.role = q(element->current_aria_role()).left(MAX_ROLE);
        facts.class_name = q(element->current_class_name()).left(MAX_CLASS);
        facts_[id] = facts;
        ++counts.facts_read;
      }
      path.push_back(id);
      try {
        element = walker_->get_parent_element(element);
      } catch (const os::ComError&) {
        break;
      }
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
      std::vector<std::string> own(path.begin() + static_cast<long>(i), path.end());
      own.insert(own.end(), tail.begin(), tail.end());
      chains_[path[i]] = std::move(own);
    }
    path.insert(path.end(), tail.begin(), tail.end());
    return path;
  }

  bool in_link(const os::ElementPtr& leaf) {
    for (const std::string& id : chain(leaf)) {
      if (facts_[id].type == CONTROL_TYPE_HYPERLINK) return true;
    }
    return false;
  }

  RawFacts of(const os::ElementPtr& leaf, double link_share = 0.0) {
    RawFacts out;
    out.link_share = link_share;
    for (const std::string& id : chain(leaf)) {
      const ElementFacts& facts = facts_[id];
      if (facts.role == u"heading") out.heading = true;
      if (facts.type == CONTROL_TYPE_DOCUMENT) out.in_frame = true;
      const bool container = std::any_of(std::begin(FILTER_CONTAINERS), std::end(FILTER_CONTAINERS),
                                         [&](const char16_t* role) { return facts.role == QStringView(role); });
      if (container && std::find(out.roles.begin(), out.roles.end(), facts.role) == out.roles.end()) {
        out.roles.push_back(facts.role);
      }
      if (!facts.class_name.isEmpty() && out.classes.size() < static_cast<std::size_t>(MAX_FACT_CLASSES)) {
        out.classes.push_back(facts.class_name);
      }
    }
    try {
      const os::Rect box = leaf->current_bounding_rectangle();
      out.x = box.left;
      out.width = box.right - box.left;
    } catch (const os::ComError&) {
    }
    return out;
  }

 private:
  os::TreeWalkerPtr walker_;
  std::string root_;
  std::map<std::string, ElementFacts> facts_;
  std::map<std::string, std::vector<std::string>> chains_;
};

// The next leaf, climbing out of embedded frames (never out of the page's own Document).
std::pair<os::ElementPtr, bool> next_leaf_across_frames(const os::TreeWalkerPtr& walker, os::ElementPtr element,
                                                        const std::string& root) {
  bool crossed = false;
  for (int step = 0; step < MAX_CLIMB && element; ++step) {
    if (os::ElementPtr sibling = walker->get_next_sibling_element(element)) {
      return {first_leaf(walker, sibling, false), crossed};
    }
    os::ElementPtr parent = walker->get_parent_element(element);
    if (!parent) return {nullptr, crossed};
    if (parent->current_control_type() == CONTROL_TYPE_DOCUMENT) {
      if (identity(parent) == root) return {nullptr, crossed};
      crossed = true;
    }
    element = parent;
  }
  return {nullptr, crossed};
}

// --- the walks ---

struct Remainder {
  QString text;
  bool complete = true;
  std::vector<Box> rects;
};

// The page's text after the clicked paragraph, in reading order.
Remainder remainder(const TextProvider& provider, const Located& located, Budget& budget,
                    const os::TextRangePtr& stop, bool with_rects) {
  Remainder out;
  os::ElementPtr leaf = located.paragraph->leaves.back();
  os::TextRangePtr current = located.paragraph_range;
  qsizetype names = 0;
  while (true) {
    leaf = next_leaf(provider.walker, leaf);
    if (!leaf) return out;
    if (!budget.take()) {
      out.complete = false;
      return out;
    }
    ++counts.leaves;
    const QString name = q(leaf->current_name());
    if (name.isEmpty() || is_marker(name)) continue;
    const os::TextRangePtr range = leaf_range(provider, leaf);
    if (!range) continue;
    if (stop && starts_at_or_after(range, stop, START)) return out;
    if (starts_at_or_after(range, current, END)) {
      current = range->clone();
      current->expand_to_enclosing_unit(os::TextUnit_Paragraph);
      if (!out.text.isEmpty()) out.text += u'\n';
      if (with_rects) {
        const auto found = text_map::rects(current);
        out.rects.insert(out.rects.end(), found.begin(), found.end());
      }
    }
    out.text += name;
    names += name.size();
    if (names > MAX_TEXT) {
      out.text = out.text.left(MAX_TEXT);
      out.complete = false;
      return out;
    }
  }
}

struct OpenParagraph {
  QString text;
  os::ElementPtr first;
  qsizetype links = 0;
  bool beyond = false;
};

bool filtered_walk(const TextProvider& provider, const Located& located, FilterSink& sink, Budget& budget,
                   AncestorFacts& facts) {
  os::ElementPtr leaf = located.paragraph->leaves.back();
  os::TextRangePtr current = located.paragraph_range;
  std::optional<OpenParagraph> open;
  bool beyond = false;
  const auto hand_on = [&] {
    if (!open || !open->first || unicode::is_blank(open->text)) return;
    const double share = double(open->links) / double(std::max<qsizetype>(1, open->text.size()));
    sink.paragraph(open->text, facts.of(open->first, share), open->beyond);
  };
  while (true) {
    if (sink.stopped()) return false;
    auto [next, crossed] = next_leaf_across_frames(provider.walker, leaf, facts.root());
    if (crossed) beyond = true;
    if (!next) {
      hand_on();
      return true;
    }
    leaf = next;
    if (!budget.take()) {
      hand_on();
      return false;
    }
    ++counts.leaves;
    const QString name = q(leaf->current_name());
    if (name.isEmpty() || is_marker(name)) continue;
    const os::TextRangePtr range = leaf_range(provider, leaf);
    if (!range) continue;
    if (starts_at_or_after(range, current, END)) {
      hand_on();
      current = range->clone();
      current->expand_to_enclosing_unit(os::TextUnit_Paragraph);
      open = OpenParagraph{QString(), leaf, 0, beyond};
    }
    if (!open) continue;  // still inside the clicked paragraph
    open->text += name;
    if (facts.in_link(leaf)) open->links += name.size();
  }
}

// Offers the reading to the filter; true when the sink took it.
bool offer(const TextProvider& provider, const Located& located, int end, bool head_given, FilterSink& sink) {
  AncestorFacts facts(provider.walker, identity(provider.element));
  const Paragraph& paragraph = *located.paragraph;
  qsizetype link_text = 0;
  for (const os::ElementPtr& leaf : paragraph.leaves) {
    if (facts.in_link(leaf)) link_text += q(leaf->current_name()).size();
  }
  const QString text = paragraph.logical;
  const RawFacts start = facts.of(paragraph.leaves.front(),
                                  double(link_text) / double(std::max<qsizetype>(1, text.size())));
  const QString rest = head_given ? text.mid(end) : QString();
  const QString title = q(provider.element->current_name());
  if (!sink.clicked(title, text, rest, start)) return false;
  Budget budget;
  bool complete = false;
  try {
    complete = filtered_walk(provider, located, sink, budget, facts);
  } catch (...) {
    sink.finished(false);
    throw;
  }
  sink.finished(complete);
  return true;
}

template <class F>
std::optional<PointText> com_guarded(F&& body) {
  try {
    return body();
  } catch (const os::ComError&) {
    return std::nullopt;
  }
}

}  // namespace

// Where the bidirectional level changes in a reading-order text, with the paragraph taken as
// running left to right and as running right to left: inside a stretch between two such places the
// text is painted in one direction whichever way the host runs the paragraph.
namespace {
std::vector<bool> direction_turns(const QString& logical) {
  const int n = static_cast<int>(logical.size());
  std::vector<bool> turns(static_cast<std::size_t>(n) + 1, false);
  if (!text_map::is_rtl(logical)) return turns;  // no right-to-left text: one direction throughout
  for (const UBiDiLevel base : {UBiDiLevel{0}, UBiDiLevel{1}}) {
    UErrorCode status = U_ZERO_ERROR;
    UBiDi* bidi = ubidi_open();
    ubidi_setPara(bidi, reinterpret_cast<const UChar*>(logical.utf16()), n, base, nullptr, &status);
    const UBiDiLevel* levels = U_SUCCESS(status) ? ubidi_getLevels(bidi, &status) : nullptr;
    if (U_SUCCESS(status) && levels) {
      for (int i = 1; i < n; ++i) {
        if (levels[i] != levels[i - 1]) turns[static_cast<std::size_t>(i)] = true;
      }
    }
    ubidi_close(bidi);
  }
  return turns;
}
}  // namespace

// --- Paragraph ---

QString Paragraph::body() const { return raw.left(trailing_marks(raw)); }

QString Paragraph::tail() const { return text_map::clean(raw.mid(trailing_marks(raw))); }

namespace {

// Where a raw text can end a line: the places where the raw text so far holds exactly the characters
// of the logical text so far. A host gives a leaf line by line, and each line is a stretch of the
// reading order, so every line's end is such a place (a line may also hold several).
std::vector<int> line_cuts(const QString& raw, const QString& logical) {
  std::vector<int> cuts;
  std::map<char16_t, int> balance;
  int unequal = 0;
  const auto shift = [&](char16_t c, int by) {
    int& count = balance[c];
    if (count == 0) ++unequal;
    count += by;
    if (count == 0) --unequal;
  };
  const int n = static_cast<int>(std::min(raw.size(), logical.size()));
  for (int i = 0; i < n; ++i) {
    shift(raw[i].unicode(), 1);
    shift(logical[i].unicode(), -1);
    if (unequal == 0) cuts.push_back(i + 1);
  }
  return cuts;
}

// The bidirectional levels of a leaf's reading-order text, resolved with the paragraph's text around
// it: once with the text running on (the whole paragraph, the same for every stretch of the leaf) and
// once ending after a given place (a stretch taken as ending its line, whose trailing spaces take the
// paragraph's level), for either paragraph direction. Each layout is made once, however many
// stretches ask for it.
class Layouts {
 public:
  Layouts(QStringView logical, QStringView before, QStringView after)
      : text_(before.toString().append(logical).append(after)),
        offset_(static_cast<int>(before.size())),
        size_(static_cast<int>(logical.size())) {}

  // The leaf's levels [0, end) when it runs on or when it ends at `end`; nothing when the layout failed.
  const std::vector<UBiDiLevel>* levels(UBiDiLevel base, bool line_end, int end) {
    std::optional<std::vector<UBiDiLevel>>& slot = line_end ? ending_[base][end] : running_[base];
    if (!slot) slot = resolve(base, line_end ? offset_ + end : static_cast<int>(text_.size()));
    return slot->empty() ? nullptr : &*slot;
  }

 private:
  // The levels of the leaf's characters in the text's first `length` units (empty on failure).
  std::vector<UBiDiLevel> resolve(UBiDiLevel base, int length) const {
    std::vector<UBiDiLevel> out;
    UErrorCode status = U_ZERO_ERROR;
    UBiDi* bidi = ubidi_open();
    ubidi_setPara(bidi, reinterpret_cast<const UChar*>(text_.utf16()), length, base, nullptr, &status);
    const UBiDiLevel* resolved = U_SUCCESS(status) ? ubidi_getLevels(bidi, &status) : nullptr;
    if (U_SUCCESS(status) && resolved) out.assign(resolved + offset_, resolved + std::min(length, offset_ + size_));
    ubidi_close(bidi);
    return out;
  }

  QString text_;
  int offset_;
  int size_;
  std::map<int, std::optional<std::vector<UBiDiLevel>>> ending_[2];
  std::optional<std::vector<UBiDiLevel>> running_[2];
};

// The order a host paints the leaf's stretch [from, to) in: its bidirectional runs from left to
// right, each in reading order, with the levels resolved once taking the stretch as ending its line
// and once as running on. Nothing when the painted text is not `raw` either way, for either paragraph
// direction.
std::optional<std::vector<int>> painted_order(QStringView raw, QStringView logical, int from, int to,
                                              Layouts& layouts) {
  const int n = to - from;
  std::vector<int> order(static_cast<std::size_t>(n));
  std::vector<UBiDiLevel> levels(static_cast<std::size_t>(n));
  std::vector<int32_t> visual(static_cast<std::size_t>(n));
  for (const UBiDiLevel base : {UBiDiLevel{0}, UBiDiLevel{1}}) {
    for (const bool line_end : {true, false}) {
      const std::vector<UBiDiLevel>* resolved = layouts.levels(base, line_end, to);
      if (!resolved || static_cast<int>(resolved->size()) < to) continue;
      std::copy(resolved->begin() + from, resolved->begin() + to, levels.begin());
      ubidi_reorderVisual(levels.data(), n, visual.data());
      // Runs in visual order, each written in reading order.
      int k = 0;
      while (k < n) {
        int end = k + 1;
        const auto at = [&](int v) { return visual[static_cast<std::size_t>(v)]; };
        while (end < n && levels[static_cast<std::size_t>(at(end))] == levels[static_cast<std::size_t>(at(k))] &&
               std::abs(at(end) - at(end - 1)) == 1) {
          ++end;
        }
        const int low = std::min(at(k), at(end - 1));
        for (int v = k; v < end; ++v) order[static_cast<std::size_t>(v)] = low + (v - k);
        k = end;
      }
      bool same = true;
      for (int v = 0; v < n && same; ++v) same = raw[from + v] == logical[from + order[static_cast<std::size_t>(v)]];
      if (same) return order;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<int> align(const QString& raw, const QString& logical, QStringView before, QStringView after,
                       const std::optional<std::vector<int>>& line_ends) {
  const int n = static_cast<int>(raw.size());
  std::vector<int> map(static_cast<std::size_t>(n), 0);
  align_tried = 0;
  if (raw == logical) {
    std::iota(map.begin(), map.end(), 0);
    return map;
  }
  // Where the host's boxes say the leaf's lines end, each line is read as painted, the stretch
  // taken as ending its line or running on: equal characters on different lines (a space at the
  // wrap and one inside the line, a sentence said twice) then go to their own lines, which a search
  // for some stretches that merely read as painted cannot tell.
  if (line_ends && raw.size() == logical.size()) {
    const std::vector<int> cuts = line_cuts(raw, logical);
    Layouts layouts(logical, before, after);
    int from = 0;
    bool read = true;
    for (std::size_t k = 0; k <= line_ends->size() && read; ++k) {
      const int to = k < line_ends->size() ? (*line_ends)[k] : n;
      read = from < to && to <= n && std::binary_search(cuts.begin(), cuts.end(), to);
      if (!read) break;
      const QStringView piece = QStringView(raw).mid(from, to - from);
      if (piece == QStringView(logical).mid(from, to - from)) {
        for (int c = from; c < to; ++c) map[static_cast<std::size_t>(c)] = c;
      } else if (const auto order = painted_order(raw, logical, from, to, layouts)) {
        for (int c = 0; c < to - from; ++c) {
          map[static_cast<std::size_t>(from + c)] = from + (*order)[static_cast<std::size_t>(c)];
        }
      } else {
        read = false;
      }
      from = to;
    }
    if (read) return map;
    std::fill(map.begin(), map.end(), 0);
  }
  // Equal characters (spaces above all, repeated words) cannot be told apart by matching pieces
  // alone. Where the leaf falls into stretches that each read as the host paints a line, taking the
  // stretches as lines tells them apart; otherwise the pieces are matched longest first.
  if (raw.size() == logical.size()) {
    // A stretch between two such places may still hold several lines, so each stretch is tried from
    // the shortest on; a place from which the rest cannot be read is remembered, and so is how far
    // the stretches from each place were tried, so that stepping back tries none twice. A page whose
    // pieces no painted order gives could still make every place be tried against every other:
    // once the places looked at and the stretches tried add up to a few times the leaf, the pieces
    // are matched as below.
    std::vector<int> cuts = line_cuts(raw, logical);
    cuts.insert(cuts.begin(), 0);
    const int count = static_cast<int>(cuts.size());
    std::vector<bool> dead(static_cast<std::size_t>(count), false);
    std::vector<int> resume(static_cast<std::size_t>(count));
    std::iota(resume.begin(), resume.end(), 1);  // the next stretch end to try from each place
    std::vector<int> taken;  // the cut indices of the stretches read so far
    Layouts layouts(logical, before, after);
    long tries = 0;  // stretch ends looked at, and characters of the stretches tried against a painted order
    const long most = ALIGN_TRIED_PER_CHARACTER * static_cast<long>(n) + ALIGN_TRIED_LEAST;
    int at = 0;
    while (at + 1 < count && tries <= most) {
      int next = -1;
      for (int& j = resume[static_cast<std::size_t>(at)]; j < count && next < 0 && tries <= most; ++j) {
        ++tries;
        if (dead[static_cast<std::size_t>(j)]) continue;
        const int from = cuts[static_cast<std::size_t>(at)], cut = cuts[static_cast<std::size_t>(j)];
        const QStringView piece = QStringView(raw).mid(from, cut - from);
        const QStringView reading = QStringView(logical).mid(from, cut - from);
        if (piece == reading) {
          for (int k = from; k < cut; ++k) map[static_cast<std::size_t>(k)] = k;
          next = j;
          continue;
        }
        tries += cut - from;
        if (const auto order = painted_order(raw, logical, from, cut, layouts)) {
          for (int k = 0; k < cut - from; ++k) {
            map[static_cast<std::size_t>(from + k)] = from + (*order)[static_cast<std::size_t>(k)];
          }
          next = j;
        }
      }
      if (next >= 0) {
        taken.push_back(at);
        at = next;
        continue;
      }
      dead[static_cast<std::size_t>(at)] = true;  // nothing reads on from here: step back
      if (taken.empty()) break;
      at = taken.back();
      taken.pop_back();
    }
    align_tried = tries;
    if (count > 1 && at == count - 1) return map;
    std::fill(map.begin(), map.end(), 0);
  }
  std::vector<bool> used(static_cast<std::size_t>(logical.size()), false);
  const auto free_at = [&](qsizetype at, int length) {
    for (int k = 0; k < length; ++k) {
      if (used[static_cast<std::size_t>(at + k)]) return false;
    }
    return true;
  };
  int i = 0;
  while (i < n) {
    // The longest piece starting here that occurs anywhere (at least one character).
    int low = 1, high = n - i, longest = 1;
    while (low <= high) {
      const int middle = (low + high) / 2;
      if (logical.indexOf(QStringView(raw).mid(i, middle)) >= 0) {
        longest = middle;
        low = middle + 1;
      } else {
        high = middle - 1;
      }
    }
    int length = longest;
    qsizetype at = -1;
    for (; length >= 1 && at < 0; --length) {
      const QStringView piece = QStringView(raw).mid(i, length);
      for (qsizetype from = logical.indexOf(piece); from >= 0; from = logical.indexOf(piece, from + 1)) {
        if (free_at(from, length)) {
          at = from;
          break;
        }
      }
      if (at >= 0) break;
    }
    if (at < 0) {
      length = 1;
      at = std::max<qsizetype>(0, logical.indexOf(raw[i]));
    }
    for (int k = 0; k < length; ++k) {
      map[static_cast<std::size_t>(i + k)] = static_cast<int>(at + k);
      if (at + k < logical.size()) used[static_cast<std::size_t>(at + k)] = true;
    }
    i += length;
  }
  return map;
}

std::optional<Paragraph> Paragraph::build(const QString& raw, const std::vector<std::pair<QString, QString>>& pieces,
                                          std::vector<os::ElementPtr> leaves,
                                          const std::vector<std::optional<std::vector<int>>>& line_ends) {
  Paragraph paragraph;
  paragraph.raw = raw;
  const QString body = paragraph.body();
  QString joined;
  for (const auto& [name, text] : pieces) {
    paragraph.logical += name;
    joined += text;
  }
  if (joined != body || unicode::is_blank(body)) return std::nullopt;
  std::u16string a = paragraph.logical.toStdU16String(), b = body.toStdU16String();
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) return std::nullopt;
  paragraph.to_logical.assign(static_cast<std::size_t>(body.size()), 0);
  int raw_at = 0, logical_at = 0;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const auto& [name, text] = pieces[p];
    const std::vector<int> map = align(text, name, QStringView(paragraph.logical).left(logical_at),
                                       QStringView(paragraph.logical).mid(logical_at + name.size()),
                                       p < line_ends.size() ? line_ends[p] : std::nullopt);
    counts.align_tried = std::max(counts.align_tried, align_tried);
    for (std::size_t k = 0; k < map.size(); ++k) paragraph.to_logical[raw_at + k] = logical_at + map[k];
    raw_at += static_cast<int>(text.size());
    logical_at += static_cast<int>(name.size());
  }
  paragraph.to_raw.assign(static_cast<std::size_t>(paragraph.logical.size()), 0);
  for (std::size_t r = 0; r < paragraph.to_logical.size(); ++r) {
    const int l = paragraph.to_logical[r];
    if (l >= 0 && l < static_cast<int>(paragraph.to_raw.size())) paragraph.to_raw[l] = static_cast<int>(r);
  }
  // A run is also cut where the painted direction may change: text nodes that happen to follow one
  // another in both orders (a Hebrew node, a lone space, a link) must not make one run painted both
  // ways, whose box would cover other runs and whose characters no search could order.
  const std::vector<bool> turns = direction_turns(paragraph.logical);
  for (std::size_t r = 0; r < paragraph.to_logical.size(); ++r) {
    const int l = paragraph.to_logical[r];
    if (r > 0 && l == paragraph.to_logical[r - 1] + 1 && !turns[static_cast<std::size_t>(l)]) {
      paragraph.runs.back().second = static_cast<int>(r + 1);
    } else {
      paragraph.runs.emplace_back(static_cast<int>(r), static_cast<int>(r + 1));
    }
  }
  paragraph.leaves = std::move(leaves);
  return paragraph;
}

std::vector<std::pair<int, int>> Paragraph::raw_spans(int start, int end) const {
  std::vector<std::pair<int, int>> spans;
  start = std::max(0, start);
  end = std::min(end, static_cast<int>(to_raw.size()));
  for (int l = start; l < end; ++l) {
    const int r = to_raw[l];
    if (!spans.empty() && spans.back().second == r) {
      ++spans.back().second;
      continue;
    }
    if (spans.size() >= static_cast<std::size_t>(MAX_SPANS)) break;
    spans.emplace_back(r, r + 1);
  }
  return spans;
}

std::pair<int, int> Paragraph::word_at(int offset) const {
  const int n = static_cast<int>(logical.size());
  if (n == 0) return {0, 0};
  offset = std::clamp(offset, 0, n - 1);
  if (space(logical[offset])) return {offset, offset + 1};
  int start = offset, end = offset + 1;
  while (start > 0 && !space(logical[start - 1])) --start;
  while (end < n && !space(logical[end])) ++end;
  return {start, end};
}

bool Budget::take() {
  if (remaining_ <= 0) {
    exhausted_ = true;
    return false;
  }
  --remaining_;
  return true;
}

std::vector<Box> line_rects(std::vector<Box> rects) {
  rects = without_phantoms(std::move(rects));
  std::stable_sort(rects.begin(), rects.end(), [](const Box& a, const Box& b) { return a.top < b.top; });
  std::vector<Box> lines;
  for (const Box& box : rects) {
    if (!lines.empty()) {
      Box& line = lines.back();
      if (std::abs(box.top - line.top) < std::max(box.height, line.height) / 2) {
        const double left = std::min(line.left, box.left), top = std::min(line.top, box.top);
        const double right = std::max(line.left + line.width, box.left + box.width);
        const double bottom = std::max(line.top + line.height, box.top + box.height);
        line = Box{left, top, right - left, bottom - top};
        continue;
      }
    }
    lines.push_back(box);
  }
  return lines;
}

std::vector<Box> side_by_side(std::vector<Box> rects) {
  rects = without_phantoms(std::move(rects));
  // Lines top to bottom, each from left to right; a box opens a line when its top is more than half
  // a box away from the line's.
  std::stable_sort(rects.begin(), rects.end(), [](const Box& a, const Box& b) { return a.top < b.top; });
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // [first, last) of each line in rects
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const Box& opening = lines.empty() ? rects[i] : rects[lines.back().first];
    if (lines.empty() ||
        std::abs(rects[i].top - opening.top) >= std::max(rects[i].height, opening.height) / 2) {
      lines.emplace_back(i, i + 1);
    } else {
      lines.back().second = i + 1;
    }
  }
  std::vector<Box> pieces;
  for (const auto& [first, last] : lines) {
    const auto begin = rects.begin() + static_cast<long>(first), end = rects.begin() + static_cast<long>(last);
    std::stable_sort(begin, end, [](const Box& a, const Box& b) { return a.left < b.left; });
    const std::size_t opened = pieces.size();
    for (auto box = begin; box != end; ++box) {
      if (pieces.size() > opened) {
        Box& piece = pieces.back();
        if (box->left <= piece.left + piece.width + PHANTOM_WIDTH) {
          const double top = std::min(piece.top, box->top);
          const double right = std::max(piece.left + piece.width, box->left + box->width);
          const double bottom = std::max(piece.top + piece.height, box->top + box->height);
          piece = Box{piece.left, top, right - piece.left, bottom - top};
          continue;
        }
      }
      pieces.push_back(*box);
    }
  }
  return pieces;
}

bool is_marker(const QString& text) {
  if (unicode::is_blank(text)) return false;
  const QStringView bullets(BULLETS);
  return std::all_of(text.begin(), text.end(), [&](QChar c) { return space(c) || bullets.contains(c); });
}

os::ElementPtr next_leaf(const os::TreeWalkerPtr& walker, const os::ElementPtr& element) {
  return step_leaf(walker, element, true);
}

os::ElementPtr previous_leaf(const os::TreeWalkerPtr& walker, const os::ElementPtr& element) {
  return step_leaf(walker, element, false);
}

ParagraphPtr paragraph_from(const TextProvider& provider, const os::TextRangePtr& paragraph_range,
                            const os::ElementPtr& seed) {
  if (!provider.walker || !seed) return nullptr;
  try {
    const QString raw = q(paragraph_range->text(-1));
    const os::TextRangePtr seed_range = leaf_range(provider, seed);
    if (!seed_range || !inside(seed_range, paragraph_range)) return nullptr;
    std::vector<os::ElementPtr> before, after;
    os::ElementPtr at = seed;
    while (before.size() < static_cast<std::size_t>(MAX_PARAGRAPH_LEAVES)) {
      at = previous_leaf(provider.walker, at);
      if (!at) break;
      const os::TextRangePtr range = leaf_range(provider, at);
      if (!range || !inside(range, paragraph_range)) break;
      before.push_back(at);
    }
    at = seed;
    while (after.size() < static_cast<std::size_t>(MAX_PARAGRAPH_LEAVES)) {
      at = next_leaf(provider.walker, at);
      if (!at) break;
      const os::TextRangePtr range = leaf_range(provider, at);
      if (!range || !inside(range, paragraph_range)) break;
      after.push_back(at);
    }
    std::vector<os::ElementPtr> leaves(before.rbegin(), before.rend());
    leaves.push_back(seed);
    leaves.insert(leaves.end(), after.begin(), after.end());
    std::vector<std::pair<QString, QString>> pieces;
    std::vector<std::optional<std::vector<int>>> line_ends;
    int raw_at = 0;
    for (const os::ElementPtr& leaf : leaves) {
      const os::TextRangePtr range = leaf_range(provider, leaf);
      if (!range) return nullptr;
      pieces.emplace_back(q(leaf->current_name()), q(range->text(-1)));
      const auto& [name, text] = pieces.back();
      const int size = static_cast<int>(text.size());
      // Only a leaf given out of reading order needs its lines; its text must lie where the joined
      // texts say, which the repair checks below.
      const bool placed = raw_at + size <= raw.size() && QStringView(raw).mid(raw_at, size) == text;
      line_ends.push_back(name != text && placed ? leaf_line_ends(paragraph_range, range, raw_at, raw_at + size)
                                                 : std::nullopt);
      raw_at += size;
    }
    auto built = Paragraph::build(raw, pieces, std::move(leaves), line_ends);
    if (!built) return nullptr;
    return std::make_shared<const Paragraph>(std::move(*built));
  } catch (const os::ComError&) {
    return nullptr;
  }
}

ParagraphPtr cached_paragraph(const TextProvider& provider, const os::TextRangePtr& paragraph_range,
                              const os::ElementPtr& seed) {
  QString raw;
  try {
    raw = q(paragraph_range->text(-1));
  } catch (const os::ComError&) {
    return nullptr;
  }
  const std::string key = key_of("paragraph", raw);
  if (auto found = provider.cache->find(key); found != provider.cache->end()) {
    return std::any_cast<ParagraphPtr>(found->second);
  }
  ParagraphPtr repaired = paragraph_from(provider, paragraph_range, seed);
  if (repaired) store(provider, key, repaired);
  return repaired;
}

std::optional<Located> locate_point(const TextProvider& provider, os::Point point, bool trim) {
  const os::TextRangePtr at = provider.pattern->range_from_point(point);
  if (!at) return std::nullopt;
  const os::ElementPtr seed = at->get_enclosing_element();
  os::TextRangePtr range = at->clone();
  range->expand_to_enclosing_unit(os::TextUnit_Paragraph);
  if (trim) range = trimmed(range);
  ParagraphPtr repaired = cached_paragraph(provider, range, seed);
  if (!repaired) {
    // The range at a point can fall on the paragraph's mark, which no text leaf holds: the host then
    // names an element around the paragraph (even the Document). The paragraph's first character
    // names one of its own leaves.
    os::TextRangePtr first = collapsed_start(range);
    if (first->move_endpoint_by_unit(END, os::TextUnit_Character, 1) == 1) {
      const os::ElementPtr leaf = first->get_enclosing_element();
      if (leaf) repaired = cached_paragraph(provider, range, leaf);
    }
  }
  std::vector<Candidate> candidates{{repaired, range}};
  if (candidates.front().paragraph) {
    const Paragraph& found = *candidates.front().paragraph;
    candidates.push_back(neighbour(provider, found, false, trim));
    candidates.push_back(neighbour(provider, found, true, trim));
  }
  for (const Candidate& candidate : candidates) {
    if (!candidate.paragraph) continue;
    const auto raw = hit_offset(provider, candidate.range, *candidate.paragraph, point.x, point.y, false);
    if (raw && *raw >= 0 && *raw < candidate.paragraph->body().size()) {
      return Located{candidate.paragraph, candidate.range, candidate.paragraph->to_logical[*raw]};
    }
  }
  if (trim) return snapped(provider, candidates, point);
  return std::nullopt;
}

std::vector<Box> span_rects(const TextProvider&, const os::TextRangePtr& paragraph_range, const Paragraph& paragraph,
                            int start, int end) {
  const QString body = paragraph.body();
  std::vector<Box> gathered;
  for (const auto& [s, e] : paragraph.raw_spans(start, end)) {
    const os::TextRangePtr range = span_range(paragraph_range, s, e);
    if (!range || q(range->text(e - s + 1)) != body.mid(s, e - s)) continue;
    const auto found = text_map::rects(range);
    gathered.insert(gathered.end(), found.begin(), found.end());
  }
  return side_by_side(std::move(gathered));
}

std::pair<int, int> sentence_bounds(const Paragraph& paragraph, int offset) {
  const QString& logical = paragraph.logical;
  const int n = static_cast<int>(logical.size());
  offset = std::clamp(offset, 0, n);
  int start = static_cast<int>(sentence_start(logical.left(offset)));
  const QStringView bullets(BULLETS);
  while (start < n && (space(logical[start]) || bullets.contains(logical[start]))) ++start;
  int end = start + static_cast<int>(sentence_end(logical.mid(start), SENTENCE_LIMIT));
  end = std::min(end, n);
  while (end > start && space(logical[end - 1])) --end;
  return {start, end};
}

std::optional<PointedSentence> sentence_at(const TextProvider& provider, os::Point point, bool trim) {
  auto located = locate_point(provider, point, trim);
  if (!located) return std::nullopt;
  const Paragraph& paragraph = *located->paragraph;
  const auto [start, end] = sentence_bounds(paragraph, located->offset);
  std::vector<Box> rects = span_rects(provider, located->paragraph_range, paragraph, start, end);
  const bool rtl = text_map::sentence_direction(paragraph.logical.mid(start));
  return PointedSentence{std::move(*located), start, end, std::move(rects), rtl};
}

std::optional<PointText> sentence_rects(const TextProvider& provider, os::Point point) {
  return com_guarded([&]() -> std::optional<PointText> {
    auto pointed = sentence_at(provider, point, false);
    if (!pointed) return std::nullopt;
    text_map::refuse_pdf_hebrew(provider, pointed->text());
    if (pointed->rects.empty()) return std::nullopt;
    return PointText{QString(), std::move(pointed->rects), true, pointed->rtl};
  });
}

std::optional<PointText> read_from(const TextProvider& provider, os::Point point, const text_map::HeadCallback& head,
                                   FilterSink* sink) {
  return com_guarded([&]() -> std::optional<PointText> {
    counts = WalkCounts{};
    const bool filtered = sink != nullptr && !provider.pdf;
    const auto pointed = sentence_at(provider, point, filtered);
    if (!pointed) return std::nullopt;
    const Located* located = &pointed->located;
    const Paragraph& paragraph = *located->paragraph;
    const int end = pointed->end;
    const std::vector<Box>& rects = pointed->rects;
    const QString from = paragraph.logical.mid(pointed->start);
    const bool rtl = pointed->rtl;
    text_map::refuse_pdf_hebrew(provider, from);
    const QString sentence = pointed->text();
    const bool head_given = head && !unicode::is_blank(sentence);
    if (head_given) head(PointText{sentence, rects, false, rtl});
    if (filtered && offer(provider, *located, end, head_given, *sink)) {
      return PointText{from.left(MAX_TEXT), rects, true, rtl};
    }
    Budget budget;
    const Remainder rest = remainder(provider, *located, budget, nullptr, false);
    text_map::refuse_pdf_hebrew(provider, rest.text);
    const QString tail = paragraph.tail();
    QString text = from + (!tail.isEmpty() ? tail : (rest.text.isEmpty() ? QString() : QStringLiteral("\n"))) + rest.text;
    if (unicode::is_blank(text)) return std::nullopt;
    const bool fits = text.size() <= MAX_TEXT;
    return PointText{text.left(MAX_TEXT), rects, rest.complete && fits, rtl};
  });
}

std::optional<PointText> range_between(const TextProvider& provider, os::Point first, os::Point second,
                                       bool with_text) {
  return com_guarded([&]() -> std::optional<PointText> {
    auto a = locate_point(provider, first, false);
    auto b = locate_point(provider, second, false);
    if (!a || !b) return std::nullopt;
    if (b->paragraph_range->compare_endpoints(START, a->paragraph_range, START) < 0) std::swap(a, b);
    const auto wa = a->paragraph->word_at(a->offset);
    const auto wb = b->paragraph->word_at(b->offset);
    QString text;
    std::vector<Box> rects;
    bool complete = true;
    if (a->paragraph_range->compare_endpoints(START, b->paragraph_range, START) == 0) {
      const int s = std::min(wa.first, wb.first), e = std::max(wa.second, wb.second);
      text = a->paragraph->logical.mid(s, e - s);
      rects = span_rects(provider, a->paragraph_range, *a->paragraph, s, e);
    } else {
      Budget budget;
      const Remainder walked = remainder(provider, *a, budget, b->paragraph_range, true);
      const QString tail = a->paragraph->tail();
      text = a->paragraph->logical.mid(wa.first) + (tail.isEmpty() ? QStringLiteral("\n") : tail) +
             (walked.text.isEmpty() ? QString() : walked.text + u'\n') + b->paragraph->logical.left(wb.second);
      rects = span_rects(provider, a->paragraph_range, *a->paragraph, wa.first,
                         static_cast<int>(a->paragraph->logical.size()));
      rects.insert(rects.end(), walked.rects.begin(), walked.rects.end());
      const auto last = span_rects(provider, b->paragraph_range, *b->paragraph, 0, wb.second);
      rects.insert(rects.end(), last.begin(), last.end());
      rects = line_rects(std::move(rects));
      complete = walked.complete;
    }
    if (unicode::is_blank(text)) return std::nullopt;
    const QString kept = text.left(MAX_TEXT);
    text_map::refuse_pdf_hebrew(provider, kept);
    return PointText{with_text ? kept : QString(), std::move(rects), complete && text.size() <= MAX_TEXT,
                     text_map::is_rtl(kept)};
  });
}

WalkCounts last_walk_counts() { return counts; }

}  // namespace vesk::reader::chromium

namespace vesk::reader::text_map {

std::optional<PointText> repair_sentence_rects(const TextProvider& provider, os::Point point) {
  return chromium::sentence_rects(provider, point);
}

std::optional<PointText> repair_read_from(const TextProvider& provider, os::Point point, const HeadCallback& head,
                                          FilterSink* sink) {
  return chromium::read_from(provider, point, head, sink);
}

std::optional<PointText> repair_range_between(const TextProvider& provider, os::Point first, os::Point second,
                                              bool with_text) {
  return chromium::range_between(provider, first, second, with_text);
}

}  // namespace vesk::reader::text_map
