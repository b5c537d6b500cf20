#pragma once
// The language table behind dictation and reading: 84 rows keyed by BCP-47 tag, with English and
// native names, the scripts a dictation may contain besides Latin, and the right-to-left flag.
// Pure: no state, no input or output, no failure. Functions taking a code accept any value there.

#include "core/json.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::records::languages {

struct Language {
  QString code;     // BCP-47 tag, unique in the table
  QString name;     // English name
  QString native;   // the language's own name
  QStringList scripts;  // Unicode character-name prefixes allowed besides Latin
  bool rtl = false;

  // The part of the code before the first "-" ("fil" for "fil-PH").
  QString primary() const;
};

// The table in its fixed order; looked up by exact code.
class LanguageMap {
 public:
  explicit LanguageMap(std::vector<Language> rows);
  const Language* find(const QString& code) const;
  bool contains(const QString& code) const { return find(code) != nullptr; }
  std::size_t size() const { return rows_.size(); }
  std::vector<Language>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Language>::const_iterator end() const { return rows_.end(); }
  const std::vector<Language>& rows() const { return rows_; }

 private:
  std::vector<Language> rows_;
};

extern const LanguageMap& LANGUAGES;

inline const QString DEFAULT = QStringLiteral("en-US");  // the language of last resort
inline const QString UNKNOWN = QStringLiteral("und");    // undetermined; no row has it

// Script prefixes of Unicode character names.
inline const QString LATIN = QStringLiteral("LATIN ");
inline const QString ARABIC = QStringLiteral("ARABIC ");
inline const QString CYRILLIC = QStringLiteral("CYRILLIC ");
inline const QStringList CJK = {QStringLiteral("CJK UNIFIED IDEOGRAPH"), QStringLiteral("CJK COMPATIBILITY IDEOGRAPH")};

// A table code: the code itself when the table has it exactly, else the default row of its
// primary subtag ("he" -> "he-IL", "en-NZ" -> "en-US"); nothing for empty text, a primary without
// a row ("auto", "und", "EN-us") or a JSON value that is not text.
std::optional<QString> normalize(const QString& code);
std::optional<QString> normalize(const json::Json& value);

// The dictation language: a normalizable override other than "auto", else the row of the
// layout handle's language identifier (exact, then primary), else "en-US".
QString language_for_layout(std::uint64_t layout, const QString& override_ = QStringLiteral("auto"));

bool is_rtl(const QString& code);
// The row's native name, or "Unknown".
QString display_name(const QString& code);
// The row's English name, or "Unknown".
QString english_name(const QString& code);
// The two-letter history badge ("EN", "HE", "FI" for fil-PH), or "??".
QString chip(const QString& code);
// "LATIN " followed by the row's prefixes (Latin alone without a row).
QStringList scripts_for(const QString& code);
// (code, label) pairs of the settings list, sorted by English name.
std::vector<std::pair<QString, QString>> choices();
// The first word of a character's Unicode name ("HEBREW", "CJK", "LATIN"), "UNKNOWN" without one.
QString script_of(char32_t character);
// The dominant non-Latin script word of a text's letters, or nothing.
std::optional<QString> heard_script(const QString& text);
// The sentence shown when the owner spoke another language than the keyboard's.
QString mismatch_message(const QString& keyboard, const std::optional<QString>& script);
// The code to read a text in.
QString language_of_text(const QString& text, const QString& fallback = QStringLiteral("en-US"));

}  // namespace vesk::records::languages
