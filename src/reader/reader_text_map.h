#pragma once
// Point-to-read's questions answered from UI Automation text patterns: the sentence under the
// pointer (its rectangles, for the picker's start marker), the text from the clicked sentence to the
// end of the document, and the word-snapped range between two points. The pointer lane keeps a map
// of the target window's text providers for the reading and asks the provider under the first point
// for the range at a physical screen point. Nothing is selected, scrolled, focused or invoked.
//
// Browser hosts are asked first through their reading-order repair; where it answers nothing the
// plain path here answers. The browser's PDF viewer is marked on its provider:
// where it is known to give wrong text (right-to-left scripts) queries refuse, so the screen is
// read by vision.

#include "reader/reader_accessibility.h"

#include <any>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::reader::text_map {

using accessibility::Box;

inline constexpr int CONTROL_TYPE_DOCUMENT = os::UIA_DocumentControlTypeId;
inline constexpr int VALUE_PATTERN_ID = os::UIA_ValuePatternId;
inline constexpr char16_t PDF_VIEWER_PREFIX[] = u"chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/";
inline constexpr int MAX_PDF_PROBE_NODES = 40;
inline constexpr int MAX_MAP_NODES = 600;
inline constexpr int MAX_RECTS = 64;
inline constexpr qsizetype PREFIX_LIMIT = 4000;
inline constexpr qsizetype SENTENCE_LIMIT = 300;
inline constexpr qsizetype DIRECTION_SAMPLE = 64;

// One text provider of the target window.
struct TextProvider {
  os::ElementPtr element;
  std::shared_ptr<os::TextPattern> pattern;
  os::Rect bounds{};
  bool chromium = false;
  os::TreeWalkerPtr walker;  // the raw view for a browser provider when offered, else the control view
  std::shared_ptr<std::map<std::string, std::any>> cache = std::make_shared<std::map<std::string, std::any>>();
  bool pdf = false;
};

// The host's text is known to be wrong here: the query answers nothing and vision reads the screen.
class Refused : public std::runtime_error {
 public:
  Refused() : std::runtime_error("refused") {}
};

// The answer to every pointer question.
struct PointText {
  QString text;  // empty for marker and drag answers
  std::vector<Box> rects;  // physical (left, top, width, height)
  bool complete = true;
  bool rtl = false;
  friend bool operator==(const PointText&, const PointText&) = default;
};

// What a page walk knows about one paragraph's first text leaf.
struct RawFacts {
  double link_share = 0.0;  // share of the paragraph's characters inside links
  bool heading = false;
  bool in_frame = false;    // inside an embedded frame's document
  std::vector<QString> roles;    // container roles, nearest first
  std::vector<QString> classes;  // element class names, nearest first
  std::optional<double> x;       // the leaf's left edge, physical pixels
  std::optional<double> width;
  friend bool operator==(const RawFacts&, const RawFacts&) = default;
};

// The skip-unrelated filter's side a page walk feeds, all on the pointer lane's thread.
class FilterSink {
 public:
  virtual ~FilterSink() = default;
  // Offered the clicked paragraph (and the rest of it after a delivered head); true takes the reading.
  virtual bool clicked(const QString& title, const QString& text, const QString& rest, const RawFacts& facts) = 0;
  // One following paragraph; `beyond` says the unfiltered walk would already have stopped before it.
  virtual void paragraph(const QString& text, const RawFacts& facts, bool beyond) = 0;
  // The walk is over; complete when it reached the page's end.
  virtual void finished(bool complete) = 0;
  // Asked before every step of the walk: true ends it.
  virtual bool stopped() = 0;
  // Whether it took the reading.
  virtual bool used() const = 0;
};

using HeadCallback = accessibility::HeadCallback;

// A character of the Hebrew and Arabic blocks (with Arabic's supplement and extensions) and their
// presentation forms, letters, digits and marks alike.
bool rtl_script(char32_t c);
// Whether the text holds right-to-left script anywhere: a character of those blocks, or a letter
// of another right-to-left script (Syriac, Thaana, N'Ko, Adlam, ...). Outside the blocks the
// invisible marks and the embedding, override and isolate controls are not right-to-left text.
bool is_rtl(const QString& text);
// The direction of the text's first strong character, by its bidirectional class: right to left
// for R and AL (the right-to-left mark too), left to right for L; digits (Arabic-Indic ones too),
// combining marks, punctuation, spaces, symbols and lone surrogates are passed over; nothing when
// there is no strong character.
std::optional<bool> first_strong_rtl(const QString& text);
// The first strong character's direction in the text's first sentence; none: left to right.
bool sentence_direction(const QString& text);
// Each CR LF and each lone CR made a line feed.
QString clean(const QString& text);
// A range's rectangles of positive size, at most 64.
std::vector<Box> rects(const os::TextRangePtr& range);
// The element's value-pattern value, or empty.
QString value(const os::ElementPtr& element);
// Whether a Document holds the browser PDF viewer's Document among its first 40 descendants.
bool pdf_viewer(const os::AutomationPtr& automation, const os::ElementPtr& document);
// Raises Refused for a PDF provider and text holding a right-to-left script.
void refuse_pdf_hebrew(const TextProvider& provider, const QString& text);

std::vector<TextProvider> find_text_providers(const os::AutomationPtr& automation, const os::ElementPtr& root,
                                              const os::TypeBindingPtr& library = nullptr);
// The smallest provider containing the point (right and bottom exclusive), the earliest on a tie.
const TextProvider* choose_provider(const std::vector<TextProvider>& providers, os::Point point);

std::optional<PointText> sentence_rects(const TextProvider& provider, os::Point point);
std::optional<PointText> read_from(const TextProvider& provider, os::Point point, const HeadCallback& head = {},
                                   FilterSink* sink = nullptr);
std::optional<PointText> range_between(const TextProvider& provider, os::Point first, os::Point second,
                                       bool with_text = false);

// The reading-order repair of browser hosts (reader_chromium); its answer, when it has one, is final.
std::optional<PointText> repair_sentence_rects(const TextProvider& provider, os::Point point);
std::optional<PointText> repair_read_from(const TextProvider& provider, os::Point point, const HeadCallback& head,
                                          FilterSink* sink);
std::optional<PointText> repair_range_between(const TextProvider& provider, os::Point first, os::Point second,
                                              bool with_text);

}  // namespace vesk::reader::text_map
