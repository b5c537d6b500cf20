#pragma once
// Text as code points: lengths, slices, normalisation, case folding and character classes.
// Everything that counts or compares text goes through here so that a surrogate pair is never split.

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

namespace vesk::unicode {

std::u32string to_u32(const QString& text);
// The same into `out`, whose storage is reused (for buffers kept from one call to the next).
void to_u32(const QString& text, std::u32string& out);
QString from_u32(std::u32string_view text);
QString from_code_point(char32_t cp);

// Code-point length and slicing; indices are code points, clamped to the text; a negative
// start is the first code point and a negative end the end of the text.
qsizetype length(const QString& text);
QString slice(const QString& text, qsizetype start, qsizetype end = -1);
QString left(const QString& text, qsizetype count);
// UTF-16 units of a code-point prefix, and the reverse.
qsizetype utf16_offset(const QString& text, qsizetype code_points);
qsizetype code_point_offset(const QString& text, qsizetype utf16_units);

QString nfc(const QString& text);
QString nfkd(const QString& text);
QString nfd(const QString& text);
// Full Unicode case folding (ß -> ss).
QString fold(const QString& text);
QString lower(const QString& text);
QString upper(const QString& text);

// General categories, two-letter names as in the Unicode database ("Lu", "Nd", "Zs", ...).
QString category(char32_t cp);
bool is_letter(char32_t cp);  // L*
bool is_number(char32_t cp);  // N*
bool is_mark(char32_t cp);    // M*
bool is_punctuation(char32_t cp);  // P*
bool is_symbol(char32_t cp);       // S*
bool is_alnum(char32_t cp);   // letter or number

// White space: Zs, Zl, Zp, U+0009..U+000D, U+001C..U+001F and U+0085.
bool is_space(char32_t cp);
// A word character: a letter or number of any script, or "_".
bool is_word_char(char32_t cp);
// Runs of white space folded to one space, then trimmed; and trimming alone.
QString collapse_space(const QString& text);
QString strip(const QString& text);
bool is_blank(const QString& text);

// A character's strength in bidirectional text, from its bidirectional class: L is left to right,
// R and AL right to left; digits (EN, AN), marks, punctuation, spaces and the rest are weak or
// neutral and take their direction from the text around them.
enum class Direction { Neutral, LeftToRight, RightToLeft };
Direction direction(char32_t cp);

// Scripts as Unicode names ("Latin", "Cyrillic", "Han", "Common", "Inherited", ...).
QString script(char32_t cp);
QStringList script_extensions(char32_t cp);

// The character's Unicode name ("LATIN SMALL LETTER A"), "" when it has none.
QString char_name(char32_t cp);

// Regular expressions with Unicode classes (\p{L}, \w as Unicode word characters, ...).
// Offsets in matches are code points. The matcher reads the caller's text in place and converts
// offsets walking forward, so `all` and `split` are linear in the text and `first` costs the text
// up to its match.
struct Match {
  qsizetype start = 0;  // code points
  qsizetype end = 0;
  QString text;
  QStringList groups;  // group 1..n; empty text for a group that did not take part
};

class Regex {
 public:
  // flags: 'i' case-insensitive, 'm' multi-line, 's' dot matches all, 'x' comments.
  explicit Regex(const QString& pattern, const QString& flags = {});
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  bool valid() const;
  bool search(const QString& text) const;            // anywhere
  bool full_match(const QString& text) const;        // whole text
  std::optional<Match> first(const QString& text, qsizetype from = 0) const;
  std::vector<Match> all(const QString& text) const;
  // Replacement text uses $1..$9 for groups.
  QString replace(const QString& text, const QString& replacement) const;
  QStringList split(const QString& text) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace vesk::unicode
