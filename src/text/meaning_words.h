#pragma once
// The meaning words a Polish rewrite must keep: per language, the negations (one total, so one
// negation may replace another), the order and limit words (counted per entry, the entries of one
// same-meaning group together) and the ambiguous words (counted per entry).
//
// The lists come from "meaning_words.json" in the program's data folder. Start-up names the file
// (`use_lists_file`); it is read once on first use, under a lock, and kept. A file that is missing
// or malformed makes every check fail with `ListsError`, never pass.

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::text::meaning_words {

// Apostrophes kept inside a word: U+0027, Hebrew geresh U+05F3 and gershayim U+05F4.
inline const QString APOSTROPHES = QStringLiteral("'\u05F3\u05F4");
inline const QString FILE_NAME = QStringLiteral("meaning_words.json");

class ListsError : public std::runtime_error {
 public:
  explicit ListsError(const std::string& reason) : std::runtime_error(reason) {}
};

struct LanguageLists {
  bool substring = false;  // "match": "substring" counts without word boundaries
  QStringList negation;
  QStringList order;
  QStringList ambiguous;
  QStringList negation_suffixes;
  QString proclitics;
  int proclitic_max = 0;
  std::set<QString> exceptions;
  std::map<QString, QString> group_of;  // order entry -> the first word of its group
};

struct Lists {
  std::map<QString, LanguageLists> languages;  // by primary subtag
};

// Parses the lists file; throws `ListsError` when it is not the format.
Lists parse(const QByteArray& bytes);
// Reads and parses a lists file; throws `ListsError` when it is missing, unreadable or malformed.
Lists read(const QString& path);

// The lists file the process uses (start-up: the data folder beside the program). Naming another
// file drops what was loaded.
void use_lists_file(const QString& path);
// The same for the lists file in a data folder (start-up: the "data" folder beside the program).
void use_data_folder(const QString& folder);
// The lists file the process uses now.
QString lists_file();
// The process's lists, loaded on first use; safe to call from several threads at once.
std::shared_ptr<const Lists> load();

// NFC, lower case, then U+2019 and U+02BC become U+0027.
QString prepare(const QString& text);
// The prepared text cut into words of letters, marks, numbers and the three apostrophes, with
// apostrophes stripped from both ends and empty words dropped.
QStringList tokens(const QString& text);
// "he_IL" -> "he"; "" for an empty code.
QString primary(const QString& code);
// The primary subtag alone for "en", else it and "en".
QStringList languages_for(const QString& code);

struct Counts {
  int negations = 0;
  std::map<QString, int> order;
  std::map<QString, int> ambiguous;
  bool operator==(const Counts&) const = default;
};

// One language's counts of a text (`language` is matched by its primary subtag); a language without
// lists counts nothing.
Counts count(const Lists& lists, const QString& text, const QString& language);
Counts count(const QString& text, const QString& language);

// Whether the counts of `before` and `after` agree for every language of `languages_for(language)`.
bool meaning_kept(const Lists& lists, const QString& before, const QString& after, const QString& language);
bool meaning_kept(const QString& before, const QString& after, const QString& language);

}  // namespace vesk::text::meaning_words
