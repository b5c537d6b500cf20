/*
 * Answers pointer questions from UI Automation text ranges. find_text_providers lists the elements
 * of a window that offer a working text pattern, choose_provider picks one for a screen point, and
 * sentence_rects, read_from and range_between then query it. For a Chromium provider each query
 * asks the reading-order repair first and takes the plain path only when that has no answer. The
 * plain path snaps a point to its word; the two sentence queries then back up to the start of the
 * sentence and read forward under a limit. Queries run inside answering, which turns a refusal or
 * a COM failure into an empty answer.
 */
#include "reader/reader_text_map.h"

#include "core/unicode.h"
#include "reader/reader_audio.h"

#include <deque>

namespace vesk::reader::text_map {

namespace {

using accessibility::MAX_TEXT;
using accessibility::read_range;

QString q(const std::u16string& text) { return QString::fromStdU16String(text); }


// A collapsed copy of a range at one of its endpoints.
os::TextRangePtr collapsed(const os::TextRangePtr& range, os::TextPatternRangeEndpoint at) {
  // The endpoint moves below change a range in place, so they work on a clone and the caller's
  // range keeps its extent.
  os::TextRangePtr copy = range->clone();
  if (at == os::TextPatternRangeEndpoint_Start) {
    // Moving one endpoint onto the range's own other endpoint leaves an empty range there: here
    // the end is pulled back to the start, in the other branch the start goes forward to the end.
    copy->move_endpoint_by_range(os::TextPatternRangeEndpoint_End, copy, os::TextPatternRangeEndpoint_Start);
  } else {
    copy->move_endpoint_by_range(os::TextPatternRangeEndpoint_Start, copy, os::TextPatternRangeEndpoint_End);
  }
  return copy;
}

// From a collapsed start to the end of the document.
os::TextRangePtr to_end(const TextProvider& provider, const os::TextRangePtr& start) {
  // A clone again, because the callers still need the collapsed start for head_rects after
  // reading.
  os::TextRangePtr reading = start->clone();
  const os::TextRangePtr document = provider.pattern->document_range();
  reading->move_endpoint_by_range(os::TextPatternRangeEndpoint_End, document, os::TextPatternRangeEndpoint_End);
  return reading;
}

// The whole word at a point, so that a click on any of its letters gives the same range. Null when
// the provider has no range there, which callers must check before using it.
os::TextRangePtr word_at(const TextProvider& provider, os::Point point) {
  os::TextRangePtr range = provider.pattern->range_from_point(point);
  if (!range) return nullptr;
  range->expand_to_enclosing_unit(os::TextUnit_Word);
  return range;
}

// A collapsed range at the start of the sentence holding the point; the clicked word's start when
// the host cannot be trusted to land there.
os::TextRangePtr sentence_start_at(const TextProvider& provider, os::Point point) {
  const os::TextRangePtr word = word_at(provider, point);
  if (!word) return nullptr;
  // Taken before anything else is tried, so every later doubt about the host can still answer with
  // the word itself.
  const os::TextRangePtr fallback = collapsed(word, os::TextPatternRangeEndpoint_Start);
  // The prefix is the paragraph's text before the clicked word: the range grows to the paragraph,
  // then its end is pulled back to the word's start. The sentence start is searched in that text.
  os::TextRangePtr prefix = word->clone();
  prefix->expand_to_enclosing_unit(os::TextUnit_Paragraph);
  prefix->move_endpoint_by_range(os::TextPatternRangeEndpoint_End, word, os::TextPatternRangeEndpoint_Start);
  const QString text = read_range(prefix, PREFIX_LIMIT);
  const qsizetype length = unicode::length(text);
  const qsizetype offset = sentence_start(text);
  // An offset at the end of the prefix means the sentence begins with the clicked word, and an
  // empty prefix (0 >= 0) lands here too. A prefix that fills PREFIX_LIMIT may have been cut
  // before the word, so its last sentence start need not be the right one.
  if (offset >= length || length >= PREFIX_LIMIT) return fallback;
  os::TextRangePtr start = collapsed(prefix, os::TextPatternRangeEndpoint_Start);
  // For the prefix "One. Two " and an offset of 5, the start moves 5 characters, and the check
  // below must then read "Two " up to the word.
  const int moved = start->move_endpoint_by_unit(os::TextPatternRangeEndpoint_Start, os::TextUnit_Character,
                                                 static_cast<int>(offset));
  // The host returns how many characters it really moved; a smaller count means it stopped before
  // the sentence start.
  if (moved < offset) return fallback;
  start = collapsed(start, os::TextPatternRangeEndpoint_Start);
  // The range from there to the word must read exactly the rest of the prefix.
  os::TextRangePtr check = start->clone();
  check->move_endpoint_by_range(os::TextPatternRangeEndpoint_End, word, os::TextPatternRangeEndpoint_Start);
  const QString expected = unicode::slice(text, offset);
  // Reading one character more than expected lets a range that is too long show up as a difference
  // instead of being cut down to a match.
  if (read_range(check, unicode::length(expected) + 1) != expected) return fallback;
  return start;
}

// Measures the first sentence of `text`, which must be the text that begins at `start`, since
// positions in it are replayed as character moves on the range. An empty result means the host
// could not measure it, and head_rects then tries the enclosing element.
std::vector<Box> sentence_rects_from(const os::TextRangePtr& start, const QString& text) {
  const QString sentence = unicode::left(text, sentence_end(text, SENTENCE_LIMIT));
  // White space at both ends is left out of the measured range. For the slice "  Hello. " lead is
  // 2 and end is 8, so the start moves 2 characters and the end then extends 6.
  const std::u32string cps = unicode::to_u32(sentence);
  std::size_t lead = 0;
  while (lead < cps.size() && unicode::is_space(cps[lead])) ++lead;
  std::size_t end = cps.size();
  while (end > lead && unicode::is_space(cps[end - 1])) --end;
  if (end == lead) return {};
  os::TextRangePtr range = collapsed(start, os::TextPatternRangeEndpoint_Start);
  if (lead > 0) {
    const int moved = range->move_endpoint_by_unit(os::TextPatternRangeEndpoint_Start, os::TextUnit_Character,
                                                   static_cast<int>(lead));
    // After a short move the range would begin inside the white space or elsewhere, so no box is
    // given rather than a misplaced one.
    if (moved < static_cast<int>(lead)) return {};
    range = collapsed(range, os::TextPatternRangeEndpoint_Start);
  }
  // A single character must measure: at the top of a viewport a whole sentence can measure as one
  // collapsed, wrong-shaped box while its first character measures nothing.
  os::TextRangePtr probe = range->clone();
  probe->move_endpoint_by_unit(os::TextPatternRangeEndpoint_End, os::TextUnit_Character, 1);
  if (rects(probe).empty()) return {};
  if (range->move_endpoint_by_unit(os::TextPatternRangeEndpoint_End, os::TextUnit_Character,
                                   static_cast<int>(end - lead)) <= 0) {
    return {};
  }
  return rects(range);
}

// The PDF viewer reports no range rectangles, but each of its lines is an element of its own.
std::vector<Box> element_rect(const TextProvider& provider, const os::TextRangePtr& range) {
  if (!provider.pdf) return {};
  try {
    const auto box = accessibility::bounds(range->get_enclosing_element());
    // An element with no width or height would give a marker that cannot be seen, so it counts as
    // no answer.
    if (box && box->right > box->left && box->bottom > box->top) {
      return {Box{double(box->left), double(box->top), double(box->right - box->left), double(box->bottom - box->top)}};
    }
  } catch (const os::ComError&) {
  }
  return {};
}

// Range rectangles come first; the element box is a substitute that only a PDF provider can give.
// The result may still be empty: sentence_rects then answers nothing, while read_from returns its
// text without boxes.
std::vector<Box> head_rects(const TextProvider& provider, const os::TextRangePtr& start, const QString& text) {
  std::vector<Box> found = sentence_rects_from(start, text);
  if (found.empty()) found = element_rect(provider, start);
  return found;
}

// Runs a query body and turns a refusal, a COM failure or a variant of an unexpected type into "no
// answer". Other exceptions pass through to the caller.
template <class F>
std::optional<PointText> answering(F&& body) {
  try {
    return body();
  } catch (const Refused&) {
  } catch (const os::ComError&) {
  } catch (const std::bad_variant_access&) {
  }
  return std::nullopt;
}

}  // namespace

bool rtl_script(char32_t c) {
  return (c >= 0x0590 && c <= 0x05FF)     // Hebrew
         || (c >= 0x0600 && c <= 0x06FF)  // Arabic
         || (c >= 0x0750 && c <= 0x077F)  // Arabic Supplement
         || (c >= 0x0870 && c <= 0x08FF)  // Arabic Extended-B and -A
         || (c >= 0xFB1D && c <= 0xFB4F)  // Hebrew presentation forms
         || (c >= 0xFB50 && c <= 0xFDFF)  // Arabic Presentation Forms-A
         || (c >= 0xFE70 && c <= 0xFEFF);  // Arabic Presentation Forms-B
}

// One matching character anywhere decides, unlike first_strong_rtl, where the first strong one
// does: English text with a Hebrew word later on is true here and false there. A lone Arabic-Indic
// digit is true here because its block counts, while there it gives nothing.
bool is_rtl(const QString& text) {
  for (const char32_t c : unicode::to_u32(text)) {
    if (rtl_script(c)) return true;
    // Elsewhere only a letter counts: the invisible right-to-left mark is strong R too, but a line
    // holding it and English letters is English.
    if (unicode::direction(c) == unicode::Direction::RightToLeft && unicode::is_letter(c)) return true;
  }
  return false;
}

std::optional<bool> first_strong_rtl(const QString& text) {
  for (const char32_t c : unicode::to_u32(text)) {
    // Half of a broken surrogate pair has no direction of its own (ICU would call it L).
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    switch (unicode::direction(c)) {
      case unicode::Direction::RightToLeft:
        return true;
      case unicode::Direction::LeftToRight:
        return false;
      case unicode::Direction::Neutral:
        break;
    }
  }
  return std::nullopt;
}

bool sentence_direction(const QString& text) {
  return first_strong_rtl(unicode::left(text, sentence_end(text, SENTENCE_LIMIT))).value_or(false);
}

QString clean(const QString& text) {
  QString out = text;
  // Pairs must go first: replacing lone carriage returns before them would turn one CR LF into two
  // line feeds, which reads as a blank line.
  out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  out.replace(QChar(u'\r'), QChar(u'\n'));
  return out;
}

std::vector<Box> rects(const os::TextRangePtr& range) {
  std::vector<Box> out;
  try {
    const std::vector<double> flat = range->bounding_rectangles();
    // The host sends a flat list of left, top, width and height. The bound i + 4 ignores an
    // incomplete last group, so 10 numbers give at most two boxes.
    for (std::size_t i = 0; i + 4 <= flat.size() && out.size() < static_cast<std::size_t>(MAX_RECTS); i += 4) {
      if (flat[i + 2] > 0 && flat[i + 3] > 0) out.push_back(Box{flat[i], flat[i + 1], flat[i + 2], flat[i + 3]});
    }
  } catch (const os::ComError&) {
    // A failed call looks the same to callers as a range with nothing visible to measure.
    out.clear();
  }
  return out;
}

QString value(const os::ElementPtr& element) {
  try {
    if (!element) return QString();
    // The cast gives null for an element that does not support the value pattern, which is then
    // reported as an empty value.
    auto pattern = std::dynamic_pointer_cast<os::ValuePattern>(element->current_pattern(VALUE_PATTERN_ID));
    return pattern ? q(pattern->current_value()) : QString();
  } catch (const os::ComError&) {
    return QString();
  }
}

// Searches breadth first below the document, which is not tested itself. MAX_PDF_PROBE_NODES
// bounds the cost on large pages, so a viewer lying deeper than that many elements is not found.
bool pdf_viewer(const os::AutomationPtr& automation, const os::ElementPtr& document) {
  std::deque<os::ElementPtr> queue;
  try {
    for (auto& child : accessibility::children(automation, document)) queue.push_back(child);
  } catch (...) {
    return false;
  }
  int visited = 0;
  while (!queue.empty() && visited < MAX_PDF_PROBE_NODES) {
    const os::ElementPtr element = queue.front();
    queue.pop_front();
    ++visited;
    if (!element) continue;
    // The control type is tested first, so the value is requested only from Document elements.
    if (accessibility::control_type(element) == CONTROL_TYPE_DOCUMENT && value(element).startsWith(q(PDF_VIEWER_PREFIX))) {
      return true;
    }
    // A failed child listing loses only that branch; the elements already queued are still tested.
    try {
      for (auto& child : accessibility::children(automation, element)) queue.push_back(child);
    } catch (...) {
    }
  }
  return false;
}

// The exception is meant to end the whole query, so calls belong inside answering, which turns it
// into an empty answer.
void refuse_pdf_hebrew(const TextProvider& provider, const QString& text) {
  if (provider.pdf && is_rtl(text)) throw Refused();
}

// Walks the window breadth first from `root` and returns the usable providers in that order. A
// missing automation object or root gives an empty list, and MAX_MAP_NODES bounds the walk.
std::vector<TextProvider> find_text_providers(const os::AutomationPtr& automation, const os::ElementPtr& root,
                                              const os::TypeBindingPtr&) {
  std::vector<TextProvider> providers;
  if (!automation || !root) return providers;
  std::deque<os::ElementPtr> queue{root};
  int taken = 0;
  while (!queue.empty() && taken < MAX_MAP_NODES) {
    const os::ElementPtr element = queue.front();
    queue.pop_front();
    ++taken;  // skipped elements count too
    // Leaving here also skips the children, so nothing below a password field or an element of
    // this process is visited through it.
    if (!element || accessibility::password(element) || accessibility::own_process(element)) continue;
    bool document = false;
    if (auto pattern = accessibility::text_pattern(element)) {
      const auto box = accessibility::bounds(element);
      bool live = false;
      try {
        // Having a text pattern is not enough: a provider is kept only if it can also deliver a
        // document range, which every later query builds on.
        live = pattern->document_range() != nullptr;
      } catch (const os::ComError&) {
      }
      if (box && live) {
        TextProvider provider;
        provider.element = element;
        provider.pattern = pattern;
        provider.bounds = *box;
        try {
          // If the framework cannot be asked, the flag stays false and the provider is served by
          // the plain path alone.
          provider.chromium = element->current_framework_id() == u"Chrome";
        } catch (const os::ComError&) {
        }
        try {
          // A browser provider prefers the raw view and takes the control view when no raw walker
          // is offered. A COM failure can leave the walker null without dropping the provider.
          provider.walker = provider.chromium ? automation->raw_view_walker() : nullptr;
          if (!provider.walker) provider.walker = automation->control_view_walker();
        } catch (const os::ComError&) {
        }
        document = accessibility::control_type(element) == CONTROL_TYPE_DOCUMENT;
        // The PDF probe makes many calls to the host, so it runs only for a browser's Document.
        provider.pdf = provider.chromium && document && pdf_viewer(automation, element);
        providers.push_back(std::move(provider));
      }
    }
    if (document) continue;  // its pattern already covers what lies under it
    try {
      // Children of a provider that is not a Document are still visited, so nested providers can
      // overlap; choose_provider settles that by area.
      for (auto& child : accessibility::children(automation, element)) queue.push_back(child);
    } catch (...) {
    }
  }
  return providers;
}

// The result points into `providers`, so it is valid only while that vector lives and is not
// changed. Null when no provider contains the point.
const TextProvider* choose_provider(const std::vector<TextProvider>& providers, os::Point point) {
  const TextProvider* best = nullptr;
  std::int64_t best_area = 0;
  for (const TextProvider& provider : providers) {
    const os::Rect& b = provider.bounds;
    if (point.x < b.left || point.x >= b.right || point.y < b.top || point.y >= b.bottom) continue;
    // The product is taken in 64 bits, because bounds of 100000 by 100000 already exceed a 32-bit
    // integer.
    const std::int64_t area = std::int64_t{b.right - b.left} * (b.bottom - b.top);
    if (!best || area < best_area) {
      best = &provider;
      best_area = area;
    }
  }
  return best;
}

std::optional<PointText> sentence_rects(const TextProvider& provider, os::Point point) {
  return answering([&]() -> std::optional<PointText> {
    if (provider.chromium) {
      if (auto repaired = repair_sentence_rects(provider, point)) return repaired;
    }
    const os::TextRangePtr start = sentence_start_at(provider, point);
    if (!start) return std::nullopt;
    // Only the first sentence matters for the marker, so the read stops at SENTENCE_LIMIT instead
    // of fetching the document.
    const QString text = read_range(to_end(provider, start), SENTENCE_LIMIT);
    refuse_pdf_hebrew(provider, unicode::left(text, sentence_end(text, SENTENCE_LIMIT)));
    std::vector<Box> found = head_rects(provider, start, text);
    // A marker without a box has nothing to show, so this counts as no answer.
    if (found.empty()) return std::nullopt;
    return PointText{QString(), std::move(found), true, sentence_direction(text)};
  });
}

// Reads from the clicked sentence to the document's end. With a `head` callback the first sentence
// is delivered early, and the returned text still begins with that same sentence.
std::optional<PointText> read_from(const TextProvider& provider, os::Point point, const HeadCallback& head,
                                   FilterSink* sink) {
  return answering([&]() -> std::optional<PointText> {
    if (provider.chromium) {
      if (auto repaired = repair_read_from(provider, point, head, sink)) return repaired;
      // The filter took the reading but the walk failed: reading the whole document again is wrong.
      if (sink != nullptr && sink->used()) return std::nullopt;
    }
    const os::TextRangePtr start = sentence_start_at(provider, point);
    if (!start) return std::nullopt;
    const os::TextRangePtr reading = to_end(provider, start);
    // The full reading is checked before the head goes out, so right-to-left text further down
    // refuses the query before any speech has started.
    if (provider.pdf) refuse_pdf_hebrew(provider, read_range(reading, MAX_TEXT + 1));
    if (head) {
      // The clicked sentence goes on before the rest is fetched, so speech can start early.
      const QString sample = read_range(reading, SENTENCE_LIMIT);
      const QString first = clean(unicode::left(sample, sentence_end(sample, SENTENCE_LIMIT)));
      // The head is marked incomplete because the rest follows. Its boxes are measured from the
      // uncleaned sample, since merging CR LF would shift the character counts replayed on the
      // host's range.
      if (!unicode::is_blank(first)) head(PointText{first, head_rects(provider, start, sample), false, sentence_direction(sample)});
    }
    // Asking for one character more than MAX_TEXT tells a text that just fits from a longer one:
    // exactly MAX_TEXT is complete, one more is cut to MAX_TEXT and marked incomplete.
    const QString text = read_range(reading, MAX_TEXT + 1);
    if (unicode::is_blank(text)) return std::nullopt;
    const QString kept = clean(unicode::left(text, MAX_TEXT));
    return PointText{kept, head_rects(provider, start, text), unicode::length(text) <= MAX_TEXT, sentence_direction(text)};
  });
}

std::optional<PointText> range_between(const TextProvider& provider, os::Point first, os::Point second, bool with_text) {
  return answering([&]() -> std::optional<PointText> {
    if (provider.chromium) {
      if (auto repaired = repair_range_between(provider, first, second, with_text)) return repaired;
    }
    os::TextRangePtr a = word_at(provider, first);
    os::TextRangePtr b = word_at(provider, second);
    if (!a || !b) return std::nullopt;
    // Puts the words in document order, so dragging backwards gives the same range as dragging
    // forwards.
    if (b->compare_endpoints(os::TextPatternRangeEndpoint_Start, a, os::TextPatternRangeEndpoint_Start) < 0) std::swap(a, b);
    os::TextRangePtr range = a->clone();
    range->move_endpoint_by_range(os::TextPatternRangeEndpoint_End, b, os::TextPatternRangeEndpoint_End);
    std::vector<Box> found = rects(range);
    if (!with_text) {
      // While only the boxes are wanted, a short sample is enough to decide the direction and the
      // PDF refusal, without fetching the whole range.
      const QString sample = read_range(range, DIRECTION_SAMPLE);
      refuse_pdf_hebrew(provider, sample);
      return PointText{QString(), std::move(found), true, is_rtl(sample)};
    }
    const QString text = read_range(range, MAX_TEXT + 1);
    if (unicode::is_blank(text)) return std::nullopt;
    refuse_pdf_hebrew(provider, text);
    // The direction is judged on the kept part, so characters beyond the cut do not influence it.
    const QString kept = unicode::left(text, MAX_TEXT);
    return PointText{clean(kept), std::move(found), unicode::length(text) <= MAX_TEXT, is_rtl(kept)};
  });
}

}  // namespace vesk::reader::text_map
