// The layout lock and rebuild as they were before their buffers were kept between calls and the
// proposal's lines were walked in place: the reference the randomized test compares the library's
// lock and rebuild against.
#include "text/formatting.h"

#include "core/unicode.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vesk::text::formatting_reference {
using formatting::Boundaries;
using formatting::is_break_after;
using formatting::is_whitespace;
using formatting::Lock;

std::optional<Lock> accepted_layout_lock(const QString& before, const QString& after);
std::optional<QString> layout_rebuild(const QString& before, const QString& after);

namespace {


// is_whitespace with the ASCII answer first.
// A line break (the exported is_line_break), here where the per-character loops can inline it.
inline bool breaks_line(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}
inline bool ws(char32_t cp) { return cp < 0x80 ? (cp == 0x20 || (cp >= 0x09 && cp <= 0x0D)) : is_whitespace(cp); }
bool is_blank(char32_t cp) { return cp == U' ' || cp == U'\t'; }

// A text in which white space is only Layout's own.
struct Skeleton {
  std::u32string chars;                // every character but white space
  Boundaries boundaries;  // non-white-space characters before -> line breaks there, by offset
};

Skeleton skeleton_of(std::u32string_view text) {
  Skeleton out;
  out.chars.reserve(text.size());
  bool pending = false;
  int breaks = 0;
  char32_t previous = 0;
  for (char32_t cp : text) {
    if (ws(cp)) {
      if (!out.chars.empty()) {
        pending = true;
        if (breaks_line(cp) && !(cp == U'\n' && previous == U'\r')) ++breaks;
      }
    } else {
      if (pending) out.boundaries.emplace_back(static_cast<qsizetype>(out.chars.size()), breaks);
      pending = false;
      breaks = 0;
      out.chars.push_back(cp);
    }
    previous = cp;
  }
  return out;
}

qsizetype visible_count(std::u32string_view text) {
  return std::count_if(text.begin(), text.end(), [](char32_t cp) { return !ws(cp); });
}

// Whether anything but white space stands in the text: stops at the first such character.
bool has_visible(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t cp) { return !ws(cp); });
}

// The lines of a text split at every line break, a carriage return and line feed counting once.
std::vector<std::u32string> lines_of(const std::u32string& text) {
  std::vector<std::u32string> out(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t cp = text[i];
    if (breaks_line(cp)) {
      if (cp == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
      out.emplace_back();
    } else {
      out.back().push_back(cp);
    }
  }
  return out;
}

// A list marker at the start of a line: where its own characters stand and where it ends (after the
// spaces and tabs behind it).
struct MarkerSpan {
  size_t begin = 0;  // the bullet or the first digit
  size_t end = 0;    // after the bullet, or after the "." or ")"
  size_t whole = 0;  // after the spaces and tabs that follow
  bool numbered = false;
};

std::optional<MarkerSpan> marker_of(std::u32string_view line) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && is_blank(line[i])) ++i;
  if (i >= n) return std::nullopt;
  MarkerSpan span;
  span.begin = i;
  const char32_t c = line[i];
  if (c == U'-' || c == 0x2022 || c == U'*') {
    ++i;
  } else {
    size_t digits = 0;
    while (i < n && digits < 4 && line[i] >= U'0' && line[i] <= U'9') {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3) return std::nullopt;
    if (i >= n || (line[i] != U'.' && line[i] != U')')) return std::nullopt;
    ++i;
    span.numbered = true;
  }
  span.end = i;
  if (i >= n || !is_blank(line[i])) return std::nullopt;
  while (i < n && is_blank(line[i])) ++i;
  span.whole = i;
  return span;
}

struct WithoutMarkers {
  std::u32string text;
  std::map<qsizetype, QString> markers;
};

// The proposal with its new list markers cut out, and those markers by skeleton offset; nothing
// when a new marker is misused (a wrong number, nothing after it).
std::optional<WithoutMarkers> without_new_markers(const std::u32string& proposal, const std::u32string& input_chars) {
  WithoutMarkers out;
  qsizetype position = 0;
  char32_t block_delimiter = 0;  // 0: no numbered block open
  int block_last = 0;
  bool first = true;
  for (std::u32string& line : lines_of(proposal)) {
    bool new_marker = false;
    if (const auto span = marker_of(line)) {
      const std::u32string_view own = std::u32string_view(line).substr(span->begin, span->end - span->begin);
      const bool dictated = static_cast<size_t>(position) <= input_chars.size() &&
                            std::u32string_view(input_chars).substr(static_cast<size_t>(position), own.size()) == own;
      if (!dictated) {
        new_marker = true;
        const std::u32string rest = line.substr(span->whole);
        if (!has_visible(rest)) return std::nullopt;
        if (span->numbered) {
          const char32_t delimiter = own.back();
          int number = 0;
          for (char32_t d : own.substr(0, own.size() - 1)) number = number * 10 + static_cast<int>(d - U'0');
          const int expected = block_delimiter == delimiter ? block_last + 1 : 1;
          if (number != expected) return std::nullopt;
          out.markers[position] = QString::number(number) + QStringLiteral(". ");
          block_delimiter = delimiter;
          block_last = number;
        } else {
          out.markers[position] = QStringLiteral("- ");
          block_delimiter = 0;
        }
        line = rest;
      }
    }
    const qsizetype visible = visible_count(line);
    if (!new_marker && visible > 0) block_delimiter = 0;
    position += visible;
    if (!first) out.text.push_back(U'\n');
    out.text += line;
    first = false;
  }
  return out;
}

bool is_decimal_digit(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

// Text below U+0300 is already in NFC.
bool plainly_nfc(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t cp) { return cp < 0x300; });
}

// NFC of one word.
std::u32string nfc_of(std::u32string_view word) {
  if (plainly_nfc(word)) return std::u32string(word);
  return unicode::to_u32(unicode::nfc(unicode::from_u32(word)));
}

std::u32string nfc_text(const QString& text) {
  std::u32string cps = unicode::to_u32(text);
  if (plainly_nfc(cps)) return cps;
  return unicode::to_u32(unicode::nfc(text));
}

std::u32string separator_of(int breaks) { return breaks >= 2 ? std::u32string(U"\n\n") : std::u32string(U"\n"); }

// The lock for `before` (given also as its code points) and `after`.
std::optional<Lock> accepted_lock(const QString& before, const std::u32string& before_cps, const QString& after) {
  const std::u32string proposal = nfc_text(after);
  if (!has_visible(proposal)) return std::nullopt;
  const Skeleton input = plainly_nfc(before_cps) ? skeleton_of(before_cps) : skeleton_of(nfc_text(before));
  auto cut = without_new_markers(proposal, input.chars);
  if (!cut) return std::nullopt;
  Skeleton output = skeleton_of(cut->text);
  if (output.chars != input.chars) return std::nullopt;
  // Both lists are sorted by offset: every input boundary must be in the output's, and every other
  // output boundary must be a new line after a full-width mark, not before a digit.
  size_t k = 0;
  const size_t kept = input.boundaries.size();
  for (const auto& [offset, breaks] : output.boundaries) {
    if (k < kept && input.boundaries[k].first < offset) return std::nullopt;  // an input boundary went
    if (k < kept && input.boundaries[k].first == offset) {
      ++k;
      continue;
    }
    if (breaks < 1) return std::nullopt;
    if (!is_break_after(output.chars[static_cast<size_t>(offset - 1)])) return std::nullopt;
    if (is_decimal_digit(output.chars[static_cast<size_t>(offset)])) return std::nullopt;
  }
  if (k < kept) return std::nullopt;
  return Lock{std::move(output.boundaries), std::move(cut->markers)};
}

}  // namespace

std::optional<Lock> accepted_layout_lock(const QString& before, const QString& after) {
  return accepted_lock(before, unicode::to_u32(before), after);
}

std::optional<QString> layout_rebuild(const QString& before, const QString& after) {
  const std::u32string input = unicode::to_u32(before);
  const auto lock = accepted_lock(before, input, after);
  if (!lock) return std::nullopt;
  std::u32string out;
  out.reserve(input.size() + 16);
  auto write_marker = [&](qsizetype offset) {
    if (const auto it = lock->markers.find(offset); it != lock->markers.end()) out += unicode::to_u32(it->second);
  };

  qsizetype offset = 0;  // in the NFC skeleton
  const Boundaries& boundaries = lock->boundaries;
  size_t next = 0;  // the first boundary not yet written
  bool first = true;
  size_t i = 0;
  const size_t n = input.size();
  while (i < n) {
    const size_t space_start = i;
    while (i < n && ws(input[i])) ++i;
    if (i >= n) break;  // white space at the end makes no word
    const size_t word_start = i;
    while (i < n && !ws(input[i])) ++i;
    const std::u32string_view space(input.data() + space_start, word_start - space_start);
    const std::u32string_view word(input.data() + word_start, i - word_start);

    if (!first) {
      while (next < boundaries.size() && boundaries[next].first < offset) ++next;
      if (next == boundaries.size() || boundaries[next].first != offset) return std::nullopt;
      const int breaks = boundaries[next++].second;
      if (breaks >= 1) {
        out += separator_of(breaks);
      } else if (std::none_of(space.begin(), space.end(), breaks_line)) {
        out += space;
      } else {
        out.push_back(U' ');
      }
    }
    first = false;
    write_marker(offset);

    const bool plain = plainly_nfc(word);
    const qsizetype length = plain ? static_cast<qsizetype>(word.size()) : static_cast<qsizetype>(nfc_of(word).size());
    if (next == boundaries.size() || boundaries[next].first >= offset + length) {
      out += word;
    } else {
      // Cut the word after its full-width marks where the lock accepted new lines.
      const std::u32string whole = nfc_of(word);
      std::vector<std::pair<size_t, qsizetype>> cuts;  // (index in the word, NFC offset there)
      qsizetype nfc_so_far = 0;
      size_t piece_start = 0;
      for (size_t k = 1; k < word.size(); ++k) {
        const std::u32string mark = nfc_of(word.substr(k - 1, 1));
        if (mark.size() != 1 || !is_break_after(mark.front())) continue;
        nfc_so_far += static_cast<qsizetype>(nfc_of(word.substr(piece_start, k - piece_start)).size());
        piece_start = k;
        cuts.emplace_back(k, offset + nfc_so_far);
      }
      struct Cut {
        size_t index;      // in the word
        qsizetype offset;  // in the skeleton
        int breaks;
      };
      std::vector<Cut> chosen;
      for (; next < boundaries.size() && boundaries[next].first < offset + length; ++next) {
        const qsizetype wanted = boundaries[next].first;
        const auto at = std::find_if(cuts.begin(), cuts.end(), [&](const auto& c) { return c.second == wanted; });
        if (at == cuts.end()) return std::nullopt;
        chosen.push_back({at->first, wanted, boundaries[next].second});
      }
      std::u32string joined;
      size_t from = 0;
      for (const Cut& cut : chosen) {
        joined += nfc_of(word.substr(from, cut.index - from));
        from = cut.index;
      }
      joined += nfc_of(word.substr(from));
      if (joined != whole) return std::nullopt;
      from = 0;
      for (const Cut& cut : chosen) {
        out += word.substr(from, cut.index - from);
        out += separator_of(cut.breaks);
        write_marker(cut.offset);
        from = cut.index;
      }
      out += word.substr(from);
    }
    offset += length;
  }
  if (out.empty()) return std::nullopt;
  return unicode::from_u32(out);
}

}  // namespace vesk::text::formatting_reference
