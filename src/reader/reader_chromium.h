#pragma once
// Reading browser pages in reading order. The browser's text pattern gives a paragraph's characters
// grouped by layout (each text node's pieces line by line and direction level by level, left to
// right as painted), so a right-to-left paragraph mixing digits or a Latin word comes back out of
// order. Its text leaves, though, name themselves with their text in reading order, and its
// character rectangles are right for text on screen. This module repairs a host paragraph from its
// leaves (where a leaf's boxes show its lines, each line is read as painted, which tells equal
// characters on different lines apart), finds the character under a point itself (the host's own
// hit test names the right paragraph but not reliably the right character), resolves the sentence
// there once for both the hover's marker and the click, and walks the page's leaves for the text
// after a click, or hands the paragraphs one by one to the skip-unrelated filter.
//
// Offsets are UTF-16 units of the host's text; the pages this module meets hold no characters
// outside the Basic Multilingual Plane in their repaired paragraphs. Everything runs on the pointer
// lane, which alone touches a provider and its cache. Nothing here changes the page or logs text.

#include "reader/reader_text_map.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::reader::chromium {

using text_map::Box;
using text_map::FilterSink;
using text_map::PointText;
using text_map::RawFacts;
using text_map::TextProvider;

inline constexpr int CONTROL_TYPE_DOCUMENT = os::UIA_DocumentControlTypeId;
inline constexpr int CONTROL_TYPE_HYPERLINK = 50005;
inline constexpr qsizetype SENTENCE_LIMIT = 300;
inline constexpr int MAX_PARAGRAPH_LEAVES = 200;
inline constexpr int MAX_LEAVES = 800;
inline constexpr int MAX_SPANS = 64;
inline constexpr double PHANTOM_WIDTH = 1.5;
inline constexpr char16_t BULLETS[] = u"\u2022\u25E6\u25AA\u25A0\u25A1\u2023\u2043";
inline constexpr std::size_t CACHE_LIMIT = 32;
inline constexpr double LINE_SLACK = 8;
inline constexpr int KEY_PROBE = 3;
// The work a leaf's alignment takes before plain matching takes over, counted in places looked at
// and characters of stretches tried against a painted order: this many per character of the leaf,
// and at least the second number.
inline constexpr int ALIGN_TRIED_PER_CHARACTER = 8;
inline constexpr int ALIGN_TRIED_LEAST = 1024;
inline constexpr double SNAP_MARGIN = 40;
inline constexpr int MAX_CLIMB = 64;
inline constexpr int MAX_FACT_CLASSES = 8;
inline constexpr qsizetype MAX_ROLE = 40;
inline constexpr qsizetype MAX_CLASS = 80;

// The ARIA roles reported as containers.
extern const char16_t* const FILTER_CONTAINERS[22];

// A host paragraph repaired into reading order.
struct Paragraph {
  QString raw;      // as the text pattern gives it, with its trailing mark
  QString logical;  // the names of its leaves joined in tree order
  std::vector<os::ElementPtr> leaves;
  std::vector<int> to_logical;  // per body character
  std::vector<int> to_raw;      // per logical character
  std::vector<std::pair<int, int>> runs;  // raw spans inside which raw order is reading order

  QString body() const;  // raw without its trailing CR and LF
  QString tail() const;  // that trailing part, each CR LF and lone CR a line feed

  // Nothing unless the leaves' raw texts join to exactly the body and their names hold the same
  // characters as often; a blank body is refused. Pieces are (name, raw text) per leaf.
  // `line_ends`, per piece and when known, are the offsets in its raw text where the host's boxes
  // put the end of a line (the raw text's end not among them).
  static std::optional<Paragraph> build(const QString& raw, const std::vector<std::pair<QString, QString>>& pieces,
                                        std::vector<os::ElementPtr> leaves = {},
                                        const std::vector<std::optional<std::vector<int>>>& line_ends = {});
  // The raw spans of logical[start:end], in reading order, merged while contiguous; the first 64.
  std::vector<std::pair<int, int>> raw_spans(int start, int end) const;
  // The (start, end) of the word around an offset; a whitespace character is a word of its own.
  std::pair<int, int> word_at(int offset) const;
};
using ParagraphPtr = std::shared_ptr<const Paragraph>;

struct Located {
  ParagraphPtr paragraph;
  os::TextRangePtr paragraph_range;
  int offset = 0;  // reading-order index of the character at the point
};

class Budget {
 public:
  explicit Budget(int remaining = MAX_LEAVES) : remaining_(remaining) {}
  bool take();
  bool exhausted() const { return exhausted_; }
  int remaining() const { return remaining_; }

 private:
  int remaining_;
  bool exhausted_ = false;
};

// For each character of a leaf's raw text, its index in the leaf's name.
// `before` and `after` are the paragraph's reading-order text around the leaf, which decides how the
// leaf's own numbers and spaces are painted.
// `line_ends`, when known, are the raw offsets where the leaf's painted lines end (its end not among
// them); lines that each read as painted decide the map, else it is searched for.
std::vector<int> align(const QString& raw, const QString& logical, QStringView before = {}, QStringView after = {},
                       const std::optional<std::vector<int>>& line_ends = std::nullopt);
// One merged box per line, top to bottom; phantom boxes dropped unless that drops all.
std::vector<Box> line_rects(std::vector<Box> rects);
// Boxes merged where they stand side by side on a line, lines top to bottom and each from left to
// right; phantom boxes dropped unless that drops all. A sentence marked so covers its characters only.
std::vector<Box> side_by_side(std::vector<Box> rects);
// A list bullet leaf: non-blank, only bullets and whitespace.
bool is_marker(const QString& text);

// Leaf walks inside the enclosing Document (an embedded frame's included).
os::ElementPtr next_leaf(const os::TreeWalkerPtr& walker, const os::ElementPtr& element);
os::ElementPtr previous_leaf(const os::TreeWalkerPtr& walker, const os::ElementPtr& element);

ParagraphPtr paragraph_from(const TextProvider& provider, const os::TextRangePtr& paragraph_range,
                            const os::ElementPtr& seed);
ParagraphPtr cached_paragraph(const TextProvider& provider, const os::TextRangePtr& paragraph_range,
                              const os::ElementPtr& seed);
std::optional<Located> locate_point(const TextProvider& provider, os::Point point, bool trim = false);
std::vector<Box> span_rects(const TextProvider& provider, const os::TextRangePtr& paragraph_range,
                            const Paragraph& paragraph, int start, int end);
std::pair<int, int> sentence_bounds(const Paragraph& paragraph, int offset);

// The sentence under a point, the one road of the hover and the click: the reading-order span the
// click reads from and the painted boxes of exactly its characters, one per side-by-side piece.
struct PointedSentence {
  Located located;
  int start = 0;  // the sentence's reading-order span in the paragraph
  int end = 0;
  std::vector<Box> rects;
  bool rtl = false;  // the direction of the reading from it
  QString text() const { return located.paragraph->logical.mid(start, end - start); }
};
std::optional<PointedSentence> sentence_at(const TextProvider& provider, os::Point point, bool trim);

// The three pointer questions for browser providers; COM failures answer nothing, Refused passes up.
std::optional<PointText> sentence_rects(const TextProvider& provider, os::Point point);
std::optional<PointText> read_from(const TextProvider& provider, os::Point point,
                                   const text_map::HeadCallback& head = {}, FilterSink* sink = nullptr);
std::optional<PointText> range_between(const TextProvider& provider, os::Point first, os::Point second,
                                       bool with_text = false);

// Counts of the last page walk on this thread, for measuring (no text).
struct WalkCounts {
  int leaves = 0;        // leaves taken from the budget
  int facts_read = 0;    // elements whose facts were read
  long align_tried = 0;  // the most work one leaf's alignment search took (see ALIGN_TRIED_PER_CHARACTER)
};
WalkCounts last_walk_counts();

}  // namespace vesk::reader::chromium
