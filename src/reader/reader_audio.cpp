/*
 * Cuts a text into pieces small enough for single speech requests, finds where the sentence around
 * a position begins or ends, and turns byte or character counts into milliseconds. split_reading
 * walks the text window by window: it looks for a blank line, then a sentence end, then a clause
 * or word gap, and cuts inside a word only when all of these fail. Offsets count code points
 * rather than QString's UTF-16 units, so QString input is converted before it is scanned. No state
 * is kept between calls.
 */
#include "reader/reader_audio.h"

#include "core/unicode.h"

#include <algorithm>
#include <stdexcept>

namespace vesk::reader {
namespace {

bool is_sentence_mark(char32_t c) { return SENTENCE_MARKS.find(c) != std::u32string_view::npos; }
bool is_clause_mark(char32_t c) { return CLAUSE_MARKS.find(c) != std::u32string_view::npos; }
bool space(char32_t c) { return unicode::is_space(c); }

// The first blank line (two line feeds in a row) inside [start, end): the offset just after it.
qsizetype blank_line_end(std::u32string_view text, qsizetype start, qsizetype end) {
  for (qsizetype i = start; i + 1 < end; ++i) {
    if (text[static_cast<size_t>(i)] == U'\n' && text[static_cast<size_t>(i + 1)] == U'\n') return i + 2;
  }
  return -1;
}

}  // namespace

// A blank line wins over a sentence mark, even a later one. The result may lie past `end`, because
// the space after a mark is skipped up to the text's end. "Hi. Go on" with the window [0, 5) gives
// 4.
qsizetype hard_boundary(std::u32string_view text, qsizetype start, qsizetype end) {
  const auto n = static_cast<qsizetype>(text.size());
  if (const qsizetype blank = blank_line_end(text, start, end); blank >= 0) return blank;
  // Scanning backwards makes the last mark of the window win, so the piece is as long as it can
  // be.
  for (qsizetype i = end - 1; i >= start; --i) {
    const char32_t c = text[static_cast<size_t>(i)];
    if (!is_sentence_mark(c)) continue;
    // A full stop ends a sentence only before white space (looked up past the window) or as the
    // text's last character; so "3.14" and "file.txt" stay whole.
    if (c == U'.' && i + 1 < n && !space(text[static_cast<size_t>(i + 1)])) continue;
    qsizetype after = i + 1;
    while (after < n && space(text[static_cast<size_t>(after)])) ++after;  // trailing space stays with its sentence
    return after;
  }
  return -1;
}

// The last gap after a clause mark is preferred to a later plain gap: "one, two three" with the
// window [0, 10) gives 5, after the comma, although 9 also fits.
qsizetype soft_boundary(std::u32string_view text, qsizetype start, qsizetype end) {
  const auto n = static_cast<qsizetype>(text.size());
  qsizetype rightmost = -1;
  qsizetype clause = -1;
  qsizetype i = start;
  while (i < end) {
    if (!space(text[static_cast<size_t>(i)])) {
      ++i;
      continue;
    }
    const qsizetype run = i;
    while (i < n && space(text[static_cast<size_t>(i)])) ++i;
    // A candidate run ends inside the window, has a word before it in the window, and is followed
    // by a word or the text's end.
    if (i > end || run == start) continue;
    rightmost = i;
    // The check above left run > start, so run - 1 is a valid index inside the window.
    if (is_clause_mark(text[static_cast<size_t>(run - 1)])) clause = i;
  }
  return clause >= 0 ? clause : rightmost;
}

// "a\r\nb" becomes "a\nb" with the offsets 0, 1, 3, 4. A lone CR is kept as it is.
std::pair<std::u32string, std::vector<qsizetype>> normalize_crlf(std::u32string_view text) {
  std::u32string merged;
  std::vector<qsizetype> offsets;
  merged.reserve(text.size());
  offsets.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    offsets.push_back(static_cast<qsizetype>(i));
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') {
      merged.push_back(U'\n');
      ++i;
    } else {
      merged.push_back(text[i]);
    }
  }
  offsets.push_back(static_cast<qsizetype>(text.size()));
  return {std::move(merged), std::move(offsets)};
}

std::vector<ReadingChunk> split_reading(const QString& text, int max_chars, int first_max_chars,
                                        int later_max_chars) {
  // later_max_chars needs no check, since it is only used through a maximum with max_chars.
  if (max_chars < 1 || first_max_chars < 1) throw std::invalid_argument("max_chars must be positive");
  const std::u32string t = unicode::to_u32(text);
  const auto n = static_cast<qsizetype>(t.size());
  std::vector<ReadingChunk> pieces;
  qsizetype start = 0;
  while (start < n) {
    const qsizetype cap = pieces.empty()       ? std::min(first_max_chars, max_chars)
                          : pieces.size() == 1 ? max_chars
                                               : std::max(max_chars, later_max_chars);
    qsizetype end = std::min(n, start + cap);
    if (const qsizetype blank = blank_line_end(t, start, end); blank >= 0) end = blank;  // never span a blank line
    qsizetype cut = end;
    // A window that reaches the text's end is taken whole. One shortened to a blank line is cut
    // right there, because hard_boundary looks for blank lines first.
    if (end < n) {
      cut = hard_boundary(t, start, end);
      if (cut <= start) cut = soft_boundary(t, start, end);
      if (cut <= start) cut = end;  // inside a word, so nothing is ever lost
    }
    pieces.push_back({unicode::from_u32(std::u32string_view(t).substr(static_cast<size_t>(start),
                                                                      static_cast<size_t>(cut - start)))});
    // Every branch leaves cut > start, so the loop advances and the pieces join without gap or
    // overlap.
    start = cut;
  }
  return pieces;
}

// Scans back from the end for the nearest sentence end, then steps over the space behind it: "Hi.
// Go" gives 4. Without any boundary the sentence starts at the first character that is not white
// space.
qsizetype sentence_start(const QString& prefix) {
  const std::u32string raw = unicode::to_u32(prefix);
  const auto [merged, offsets] = normalize_crlf(raw);
  const auto m = static_cast<qsizetype>(merged.size());
  qsizetype boundary = 0;
  for (qsizetype i = m - 1; i >= 0; --i) {
    const char32_t c = merged[static_cast<size_t>(i)];
    // A single line feed does not end a sentence here. Nor does a full stop as the prefix's last
    // character, because what follows it is unknown.
    const bool ends =
        c == U'\r' ||  // after merging only a lone one is left: a paragraph break
        (c == U'\n' && i > 0 && (merged[static_cast<size_t>(i - 1)] == U'\n' || merged[static_cast<size_t>(i - 1)] == U'\r')) ||
        (is_sentence_mark(c) && (c != U'.' || (i + 1 < m && space(merged[static_cast<size_t>(i + 1)]))));
    if (ends) {
      boundary = i + 1;
      break;
    }
  }
  // boundary can equal the merged length; the extra last entry of offsets covers that, also for an
  // empty prefix.
  qsizetype at = offsets[static_cast<size_t>(boundary)];
  const auto n = static_cast<qsizetype>(raw.size());
  while (at < n && space(raw[static_cast<size_t>(at)])) ++at;
  return at;
}

// "3.14 is pi. Yes" gives 11: the first full stop has a digit after it. A line break is not
// counted, so a text that starts with one gives 0.
qsizetype sentence_end(const QString& text, qsizetype limit) {
  const std::u32string t = unicode::to_u32(text);
  const auto n = static_cast<qsizetype>(t.size());
  const qsizetype scanned = std::clamp<qsizetype>(limit, 0, n);
  for (qsizetype i = 0; i < scanned; ++i) {
    const char32_t c = t[static_cast<size_t>(i)];
    if (c == U'\n' || c == U'\r') return i;
    if (is_sentence_mark(c) && (c != U'.' || i + 1 == n || space(t[static_cast<size_t>(i + 1)]))) return i + 1;
  }
  return scanned;
}

int sample_rate_of(const json::Json& metadata) {
  if (metadata.is_object()) {
    if (auto it = metadata.find("sample_rate"); it != metadata.end() && it->is_number_integer()) {
      // Unsigned values are compared as unsigned, since a huge one could turn negative in a signed
      // 64-bit integer.
      if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > 0 && v <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<int>(v);
      } else {
        const auto v = it->get<std::int64_t>();
        if (v > 0 && v <= INT32_MAX) return static_cast<int>(v);
      }
    }
  }
  return DEFAULT_SAMPLE_RATE;
}

// Two bytes make one sample, so 48000 bytes at 24000 Hz last 1000 ms.
double pcm_duration_ms(const QByteArray& pcm, const json::Json& metadata) {
  const double per_second = std::max(1.0, static_cast<double>(sample_rate_of(metadata)) * 2.0);
  return static_cast<double>(pcm.size()) / per_second * 1000.0;
}

// 140 characters give 10000 ms; a negative count is taken as 0.
double estimated_chunk_ms(int chars) { return std::max(0, chars) / CHARS_PER_SECOND * 1000.0; }

}  // namespace vesk::reader
