// The checks a rewrite must pass before it replaces the dictated words, and the protected terms.
#include "core/unicode.h"
#include "text/meaning_words.h"
#include "text/polish.h"

#include <QHash>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace vesk::text::polish {

namespace {

using unicode::Regex;

// This module's white space as a character class body for the regular expressions.
const QString WS_CLASS = QStringLiteral(
    "\\x{0009}-\\x{000D}\\x{001C}-\\x{001F}\\x{0020}\\x{0085}\\x{00A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");

// A match runs up to the next white space, angle bracket or double quote, so it can swallow the
// punctuation that ends a sentence; `must_keep` trims that afterwards. Only the matching ignores
// case: the link is compared as written.
const Regex& LINK() {
  static const Regex re(QStringLiteral("(?:https?://|www\\.)[^") + WS_CLASS + QStringLiteral("<>\"]*"), "i");
  return re;
}
// The part after the @ needs at least one dot and has to end in a label character, so a full stop
// that closes the sentence stays outside the match and needs no trimming.
const Regex& EMAIL() {
  static const Regex re(QStringLiteral("[\\p{L}\\p{N}_.+\\-]+@[\\p{L}\\p{N}_\\-]+(?:\\.[\\p{L}\\p{N}_\\-]+)+"));
  return re;
}
// A separator counts only between digits: "3.50." gives "3.50", and "10:30" is one item. Items are
// compared as text, so "1,000" rewritten as "1000" is a different number to `check_reply`.
const Regex& NUMBER() {
  static const Regex re(QStringLiteral("\\p{Nd}+(?:[.,:/]\\p{Nd}+)*"));
  return re;
}
// The white space after the marker is required: "- milk" and "12) eggs" are list items, while "-5
// degrees" and "3.5 litres" are not.
const Regex& LIST_MARKER() {
  static const Regex re(QStringLiteral("^[") + WS_CLASS + QStringLiteral("]*(?:[-\\x{2022}*]|[0-9]{1,3}[.)])[") +
                        WS_CLASS + QStringLiteral("]"));
  return re;
}

// The characters stripped from the end of a link.
bool link_trailer(QChar c) {
  static const QString trailers = QStringLiteral(".,;:!?)]}'\"");
  return trailers.contains(c);
}

// Keyed by the first word of a character's Unicode name. Latin has no row, so Latin letters get ""
// and do not count towards a passage's script.
const QHash<QString, QString>& SCRIPTS() {
  static const QHash<QString, QString> table = {
      {"HEBREW", "Hebrew"},       {"ARABIC", "Arabic"},       {"CYRILLIC", "Cyrillic"}, {"GREEK", "Greek"},
      {"CJK", "Han"},             {"HIRAGANA", "Hiragana"},   {"KATAKANA", "Katakana"}, {"HANGUL", "Hangul"},
      {"DEVANAGARI", "Devanagari"}, {"BENGALI", "Bengali"},   {"GURMUKHI", "Gurmukhi"}, {"GUJARATI", "Gujarati"},
      {"TAMIL", "Tamil"},         {"TELUGU", "Telugu"},       {"KANNADA", "Kannada"},   {"MALAYALAM", "Malayalam"},
      {"SINHALA", "Sinhala"},     {"THAI", "Thai"},           {"LAO", "Lao"},           {"KHMER", "Khmer"},
      {"MYANMAR", "Myanmar"},     {"ARMENIAN", "Armenian"},   {"GEORGIAN", "Georgian"}, {"ETHIOPIC", "Ethiopic"},
      {"MONGOLIAN", "Mongolian"}, {"HENTAIGANA", "Hiragana"},
  };
  return table;
}

// Full character names that decide their script before the table ("" is no script).
const QHash<QString, QString>& SCRIPT_NAMES() {
  // These are names whose first word would mislead: "ARABIC TATWEEL" would count as Arabic, and
  // "OHM SIGN" would count as no script at all.
  static const QHash<QString, QString> table = {
      {"IDEOGRAPHIC ITERATION MARK", "Han"},
      {"VERTICAL IDEOGRAPHIC ITERATION MARK", "Han"},
      {"OLD CHINESE ITERATION MARK", "Han"},
      {"ARABIC TATWEEL", ""},
      {"GREEK NUMERAL SIGN", ""},
      {"HALFWIDTH KATAKANA VOICED SOUND MARK", ""},
      {"HALFWIDTH KATAKANA SEMI-VOICED SOUND MARK", ""},
      {"OHM SIGN", "Greek"},
      {"MODIFIER LETTER SMALL BETA", "Greek"},
      {"MODIFIER LETTER SMALL GREEK GAMMA", "Greek"},
      {"MODIFIER LETTER SMALL DELTA", "Greek"},
      {"MODIFIER LETTER SMALL GREEK PHI", "Greek"},
      {"MODIFIER LETTER SMALL CHI", "Greek"},
      {"MODIFIER LETTER SMALL THETA", "Greek"},
      {"MODIFIER LETTER GEORGIAN NAR", "Georgian"},
      {"MODIFIER LETTER CYRILLIC EN", "Cyrillic"},
      {"MODIFIER LETTER CYRILLIC HARD SIGN", "Cyrillic"},
      {"MODIFIER LETTER CYRILLIC SOFT SIGN", "Cyrillic"},
  };
  return table;
}

// The order matters, because `reply_script` returns the first of these that occurs in the text.
const QStringList PRIORITY = {QStringLiteral("Hiragana"), QStringLiteral("Katakana"), QStringLiteral("Hangul")};

QString script_of_letter(char32_t c) {
  const QString name = unicode::char_name(c);
  if (const auto it = SCRIPT_NAMES().find(name); it != SCRIPT_NAMES().end()) return it.value();
  QString rest = name;
  // "HALFWIDTH KATAKANA LETTER A" loses its first ten characters here, so the lookup below sees
  // "KATAKANA".
  if (rest.startsWith(QLatin1String("HALFWIDTH "))) rest = rest.mid(10);
  const QString first = rest.section(QLatin1Char(' '), 0, 0);
  return SCRIPTS().value(first);
}

bool lmn(char32_t c) { return unicode::is_letter(c) || unicode::is_mark(c) || unicode::is_number(c); }

// Lines after CR LF and lone CR became LF, blank lines left out.
QStringList lines_of(const QString& text) {
  // "a\r\n\r\nb" gives two lines, "a" and "b". Since blank lines are dropped, a rewrite may change
  // the spacing between paragraphs without failing the structure check.
  QString t = text;
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QStringList out;
  for (const QString& line : t.split(QLatin1Char('\n'))) {
    if (!is_blank(line)) out << line;
  }
  return out;
}

}  // namespace

LengthBounds LENGTH(const QString& style) {
  // An upper bound of 1.0 means a "shorter" rewrite may be as long as the passage but not longer.
  if (style == QLatin1String("shorter")) return {0.25, 1.0};
  return DEFAULT_LENGTH;
}

bool is_polish_space(char32_t c) {
  // This is the same set as `WS_CLASS`, written a second time for single characters. Change both
  // together, or the regular expressions and `strip` will disagree about where white space is.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

QString strip(const QString& text) {
  const std::u32string t = unicode::to_u32(text);
  std::size_t begin = 0;
  std::size_t end = t.size();
  while (begin < end && is_polish_space(t[begin])) ++begin;
  while (end > begin && is_polish_space(t[end - 1])) --end;
  return unicode::from_u32(std::u32string_view(t).substr(begin, end - begin));
}

bool is_blank(const QString& text) { return strip(text).isEmpty(); }

QStringList protected_terms(const QString& text, const QStringList& terms) {
  QStringList kept;
  for (const QString& term : terms) {
    // Only accepted terms use up the limit; blank, overlong, absent and repeated ones are passed
    // over and later terms can still fill the list.
    if (kept.size() >= MAX_PROTECTED) break;
    if (is_blank(term) || unicode::length(term) > MAX_TERM_CHARS) continue;
    // This is a plain substring test, looser than `term_count`: "art" is accepted for a passage
    // that contains only "party", but `must_keep` then finds no whole-word occurrence and makes no
    // item of it.
    if (!text.contains(term, Qt::CaseSensitive) || kept.contains(term)) continue;
    kept << term;
  }
  return kept;
}

std::optional<QString> reply_script(const QString& text) {
  std::vector<std::pair<QString, int>> counts;  // in the order first seen
  for (const char32_t c : unicode::to_u32(text)) {
    if (!unicode::is_letter(c)) continue;
    const QString script = script_of_letter(c);
    if (script.isEmpty()) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == script; });
    if (it == counts.end()) {
      counts.emplace_back(script, 1);
    } else {
      ++it->second;
    }
  }
  // A passage with only Latin letters, or with no letters, ends here. Two such texts compare as
  // equal in `check_reply`.
  if (counts.empty()) return std::nullopt;
  // One letter of a preferred script outweighs any number of others. Japanese with twenty Han
  // letters and one Hiragana letter is "Hiragana", so a rewrite that shifts the balance between
  // the two still matches.
  for (const QString& preferred : PRIORITY) {
    for (const auto& [script, n] : counts) {
      if (script == preferred) return script;
    }
  }
  const auto best = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  return best->first;  // max_element keeps the first of equal counts
}

int term_count(const QString& text, const QString& term) {
  if (term.isEmpty()) return 0;
  const std::u32string t = unicode::to_u32(text);
  const std::u32string needle = unicode::to_u32(term);
  int count = 0;
  std::size_t from = 0;
  while (from <= t.size()) {
    const std::size_t at = t.find(needle, from);
    if (at == std::u32string::npos) break;
    const std::size_t end = at + needle.size();
    const bool before_ok = at == 0 || !lmn(t[at - 1]);
    const bool after_ok = end >= t.size() || !lmn(t[end]);
    if (before_ok && after_ok) {
      ++count;
      from = end;
    } else {
      // After a rejected match the search moves on by one character, not by the whole term,
      // because a valid match may overlap it. For "x-x" in "ax-x-x", the match at 1 fails on the
      // "a" before it, and the one at 3 counts. Accepted matches do not overlap, as `from` jumps
      // to their end.
      from = at + 1;
    }
  }
  return count;
}

// The three patterns run independently over the whole text, so digits inside a link or an email
// address count as a number as well. The prefix in the key keeps equal texts of different kinds
// apart.
std::map<QString, int> must_keep(const QString& text, const QStringList& protected_) {
  std::map<QString, int> items;
  for (const unicode::Match& m : LINK().all(text)) {
    // Trimming makes a link at the end of a sentence equal to the same link in mid-sentence. A
    // link that really ends in ")" loses it too, but in the original and the rewrite alike.
    QString link = m.text;
    while (!link.isEmpty() && link_trailer(link.back())) link.chop(1);
    ++items[QStringLiteral("link:") + link];
  }
  for (const unicode::Match& m : EMAIL().all(text)) ++items[QStringLiteral("email:") + m.text];
  for (const unicode::Match& m : NUMBER().all(text)) ++items[QStringLiteral("number:") + m.text];
  std::set<QString> seen;
  for (const QString& term : protected_) {
    // A term listed twice is counted once; without `seen` its count would double.
    if (is_blank(term) || !seen.insert(term).second) continue;
    const int n = term_count(text, term);
    // A term that does not occur gets no entry, rather than one with a zero count.
    if (n > 0) items[QStringLiteral("term:") + term] += n;
  }
  return items;
}

// The checks run in a fixed order and the first failure names the reason, so a rewrite that is
// both too long and missing a number reports "length".
std::optional<QString> check_reply(const QString& original, const QString& polished, const QString& style,
                                   const QString& language, const QStringList& protected_) {
  if (is_blank(polished)) return QStringLiteral("empty");
  // The reply is in the same script as the original.
  if (reply_script(original) != reply_script(polished)) return QStringLiteral("script");
  // The length stays within the style's bounds.
  const double before = static_cast<double>(unicode::length(strip(original)));
  const double after = static_cast<double>(unicode::length(strip(polished)));
  const LengthBounds bounds = LENGTH(style);
  // The slack lets short passages grow: 20 characters may become 60 (20 + 40) rather than 32,
  // while 100 may become 160, as 1.6 times is then more than 140. The two limits meet at about 67
  // characters.
  const double most = style == QLatin1String("shorter")
                          ? before * bounds.high
                          : std::max(before * bounds.high, before + static_cast<double>(SHORT_SLACK));
  if (after < before * bounds.low || after > most) return QStringLiteral("length");
  // Each protected term is kept as often as before.
  QStringList terms;
  for (const QString& term : protected_) {
    if (!is_blank(term)) terms << term;
  }
  // The maps must be equal, so additions fail as well as losses: turning "two" into "2" adds a
  // number item and gives "kept".
  if (must_keep(original, terms) != must_keep(polished, terms)) return QStringLiteral("kept");
  // The shorter style keeps the list items; the others keep the line count.
  const QStringList lines_before = lines_of(original);
  const QStringList lines_after = lines_of(polished);
  // Only the number of list items is compared here, not their text or kind of marker, so "1." may
  // become "-" as far as this check goes.
  if (style == QLatin1String("shorter")) {
    auto markers = [](const QStringList& lines) {
      return std::count_if(lines.begin(), lines.end(), [](const QString& line) { return LIST_MARKER().search(line); });
    };
    if (markers(lines_before) != markers(lines_after)) return QStringLiteral("structure");
  } else if (lines_before.size() != lines_after.size()) {
    return QStringLiteral("structure");
  }
  // A broken lists file throws here: it never lets a rewrite pass.
  if (!meaning_words::meaning_kept(original, polished, language)) return QStringLiteral("meaning");
  return std::nullopt;
}

}  // namespace vesk::text::polish
