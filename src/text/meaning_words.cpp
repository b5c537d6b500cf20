/*
 * Counts the negations, order words and ambiguous words of two texts from per-language lists and
 * reports whether the counts agree. `parse` turns JSON into `Lists` and throws at the first breach
 * of the format, so the scans can rely on prepared, non-empty entries. The process shares one
 * `Cache` behind a mutex: `use_lists_file` names the path, `load` fills the cache, and the
 * overloads without a `Lists` argument go through `load`. `count` prepares the text by the rule
 * the entries were checked against, then picks `word_scan` or `substring_scan`. `meaning_kept`
 * compares both texts per language and stops at the first difference.
 */
#include "text/meaning_words.h"

#include "core/json.h"
#include "core/unicode.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::text::meaning_words {

namespace {

using json::Json;
using U32 = std::u32string;

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u05F3' || c == U'\u05F4'; }
bool is_word_part(char32_t c) {
  return unicode::is_letter(c) || unicode::is_mark(c) || unicode::is_number(c) || is_apostrophe(c);
}
// Apostrophes do not count here, unlike in `is_word_part`: `tokens32` would trim an entry made
// only of them to nothing, so it could not match.
bool has_word_character(const QString& text) {
  for (const char32_t c : unicode::to_u32(text)) {
    if (unicode::is_letter(c) || unicode::is_mark(c) || unicode::is_number(c)) return true;
  }
  return false;
}

std::vector<U32> tokens32(const QString& prepared) {
  std::vector<U32> out;
  U32 current;
  // Ends the current word. Trimming at both ends treats quotes around a word as punctuation, while
  // inner apostrophes stay: 'don't' in quotes gives don't. A run of apostrophes alone trims to
  // nothing and is dropped.
  auto flush = [&] {
    std::size_t begin = 0;
    std::size_t end = current.size();
    while (begin < end && is_apostrophe(current[begin])) ++begin;
    while (end > begin && is_apostrophe(current[end - 1])) --end;
    if (end > begin) out.push_back(current.substr(begin, end - begin));
    current.clear();
  };
  for (const char32_t c : unicode::to_u32(prepared)) {
    if (is_word_part(c)) {
      current.push_back(c);
    } else {
      flush();
    }
  }
  // The last word has no separator after it, so it needs its own flush.
  flush();
  return out;
}

[[noreturn]] void malformed(const std::string& what) { throw ListsError("malformed lists file: " + what); }

// Reads one list of entries. A missing optional key gives an empty list, a missing required one
// throws, and a key that is present must be well formed in either case.
QStringList entry_list(const Json& record, const char* key, bool required, bool word_mode, const std::string& where) {
  const auto it = record.find(key);
  if (it == record.end()) {
    if (required) malformed(where + " lacks \"" + key + "\"");
    return {};
  }
  if (!it->is_array()) malformed(where + " \"" + key + "\" is not a list");
  QStringList out;
  for (const Json& item : *it) {
    if (!item.is_string()) malformed(where + " \"" + key + "\" holds a value that is not text");
    const QString entry = json::qstr(item.get<std::string>());
    if (entry.isEmpty()) malformed(where + " \"" + key + "\" holds an empty entry");
    // Texts are prepared before they are scanned, so an entry with a capital or a U+2019 could not
    // match. It is refused here instead of being converted.
    if (entry != prepare(entry)) malformed(where + " \"" + key + "\" holds an entry not in the prepared form");
    if (word_mode && !has_word_character(entry)) {
      malformed(where + " \"" + key + "\" holds an entry without a letter, mark or digit");
    }
    out << entry;
  }
  return out;
}

// Builds one language's lists. "match" must be present, but any value other than "substring"
// selects word mode. "order" has to be read before "groups", which checks its words against it.
LanguageLists language_record(const Json& record, const std::string& where) {
  if (!record.is_object()) malformed(where + " is not an object");
  const auto match = record.find("match");
  if (match == record.end()) malformed(where + " lacks \"match\"");
  LanguageLists lists;
  lists.substring = match->is_string() && match->get<std::string>() == "substring";
  const bool word_mode = !lists.substring;
  lists.negation = entry_list(record, "negation", true, word_mode, where);
  lists.order = entry_list(record, "order", true, word_mode, where);
  lists.ambiguous = entry_list(record, "ambiguous", true, word_mode, where);
  lists.negation_suffixes = entry_list(record, "negation_suffixes", false, word_mode, where);
  for (const QString& exception : entry_list(record, "exceptions", false, word_mode, where)) {
    lists.exceptions.insert(exception);
  }
  if (const auto it = record.find("proclitics"); it != record.end()) {
    if (!it->is_string()) malformed(where + " \"proclitics\" is not text");
    lists.proclitics = prepare(json::qstr(it->get<std::string>()));
  }
  if (const auto it = record.find("proclitic_max"); it != record.end()) {
    // The range 0 to 8 is checked on the 64-bit value, so the narrowing to int below cannot
    // overflow.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 8) {
      malformed(where + " \"proclitic_max\" is not a small whole number");
    }
    lists.proclitic_max = static_cast<int>(it->get<std::int64_t>());
  }
  if (const auto it = record.find("groups"); it != record.end()) {
    if (!it->is_array()) malformed(where + " \"groups\" is not a list");
    for (const Json& group : *it) {
      if (!group.is_object()) malformed(where + " holds a group that is not an object");
      const QStringList words = entry_list(group, "words", true, word_mode, where + " group");
      if (words.isEmpty()) malformed(where + " holds an empty group");
      for (const QString& word : words) {
        if (!lists.order.contains(word)) malformed(where + " groups a word that is not an order entry");
        if (lists.group_of.count(word) != 0) malformed(where + " groups a word twice");
        // The first word of the group is the shared key, and it maps to itself too. For a group
        // [a, b], both a and b are counted under a, so swapping one for the other leaves the
        // counts equal. The check above also catches a word repeated inside one group.
        lists.group_of[word] = words.front();
      }
    }
  }
  return lists;
}

// The word scan of one list over a text's tokens; `add` is called with the key of each count.
template <class Add>
void word_scan(const std::vector<U32>& toks, const QStringList& entries, const QStringList& suffixes,
               const LanguageLists& record, Add&& add) {
  struct Phrase {
    std::vector<U32> tokens;
    QString entry;
  };
  std::vector<Phrase> phrases;
  std::map<U32, QString> single;
  std::vector<std::pair<U32, QString>> elided;
  for (const QString& entry : entries) {
    // Entries ending in an apostrophe match as prefixes: n' matches n'est. They are kept away from
    // `tokens32`, which would trim the apostrophe and turn the entry into the plain word n.
    if (entry.endsWith(QLatin1Char('\''))) {
      elided.emplace_back(unicode::to_u32(entry), entry);
      continue;
    }
    std::vector<U32> parts = tokens32(entry);
    if (parts.empty()) continue;
    // `single` serves the proclitic lookup below; when two entries give the same token, the first
    // one listed is kept. One-word entries also go into `phrases`, where they match a whole token.
    if (parts.size() == 1 && single.count(parts.front()) == 0) single.emplace(parts.front(), entry);
    phrases.push_back({std::move(parts), entry});
  }
  // Putting phrases with more tokens first makes the longest one win, so a two-word entry is not
  // split by a one-word entry that starts it. The stable sort keeps list order among equals.
  std::stable_sort(phrases.begin(), phrases.end(),
                   [](const Phrase& a, const Phrase& b) { return a.tokens.size() > b.tokens.size(); });
  std::vector<U32> suffix32;
  for (const QString& s : suffixes) suffix32.push_back(unicode::to_u32(s));
  const U32 proclitics = unicode::to_u32(record.proclitics);
  // With no proclitic letters the limit becomes 0, which turns off both places that strip them.
  const int most = proclitics.empty() ? 0 : record.proclitic_max;
  auto proclitic_letters = [&](const U32& token, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      if (proclitics.find(token[k]) == U32::npos) return false;
    }
    return true;
  };

  std::size_t i = 0;
  while (i < toks.size()) {
    const U32& token = toks[i];
    bool matched = false;
    for (const Phrase& phrase : phrases) {
      const std::size_t n = phrase.tokens.size();
      if (i + n > toks.size()) continue;
      // Compares the tokens after the first one; for a one-word phrase this range is empty and
      // passes. The length check above keeps the read inside `toks`.
      if (!std::equal(phrase.tokens.begin() + 1, phrase.tokens.end(), toks.begin() + static_cast<long>(i) + 1)) {
        continue;
      }
      const U32& first = phrase.tokens.front();
      bool first_ok = token == first;
      // The first word of a longer phrase may carry up to `most` extra letters in front, each from
      // the proclitic set. With letters xy and a limit of 2, xyfoo fits foo because 5 - 3 = 2.
      // One-word entries are left to the branch below, which respects the exceptions.
      if (!first_ok && n > 1 && token.size() > first.size() &&
          token.size() - first.size() <= static_cast<std::size_t>(most) &&
          token.compare(token.size() - first.size(), first.size(), first) == 0) {
        first_ok = proclitic_letters(token, token.size() - first.size());
      }
      if (first_ok) {
        add(phrase.entry);
        // Skips the whole phrase, so its words are not counted again on their own.
        i += n;
        matched = true;
        break;
      }
    }
    if (matched) continue;

    // An exception blocks only the partial matches below. The same token still counts if it is
    // itself an entry or part of a matched phrase.
    if (record.exceptions.count(unicode::from_u32(token)) == 0) {
      bool counted = false;
      for (int k = 1; k <= most; ++k) {
        // At least two characters must remain after stripping: a token of three allows k = 1 but
        // stops at k = 2.
        if (token.size() < static_cast<std::size_t>(k) + 2) break;
        // Earlier letters passed in earlier rounds, so testing the k-th one is enough. The first
        // letter outside the set ends the search.
        if (proclitics.find(token[static_cast<std::size_t>(k) - 1]) == U32::npos) break;
        const auto found = single.find(token.substr(static_cast<std::size_t>(k)));
        if (found != single.end()) {
          add(found->second);
          counted = true;
          break;
        }
      }
      for (std::size_t s = 0; !counted && s < suffix32.size(); ++s) {
        const U32& suffix = suffix32[s];
        // The token must be longer than the suffix: don't matches n't (5 against 3), while n't
        // alone does not. The suffix itself is the reported key.
        if (token.size() > suffix.size() && token.compare(token.size() - suffix.size(), suffix.size(), suffix) == 0) {
          add(suffixes[static_cast<qsizetype>(s)]);
          counted = true;
        }
      }
      for (std::size_t e = 0; !counted && e < elided.size(); ++e) {
        const U32& prefix = elided[e].first;
        if (token.size() > prefix.size() && token.compare(0, prefix.size(), prefix) == 0) {
          add(elided[e].second);
          counted = true;
        }
      }
    }
    ++i;
  }
}

template <class Add>
void substring_scan(const U32& text, const QStringList& entries, Add&& add) {
  // At each position the longest matching entry wins, and the first listed wins a tie. The scan
  // then jumps past the match, so overlaps are not counted: aa in aaa counts once.
  std::vector<std::pair<U32, QString>> list;
  for (const QString& entry : entries) list.emplace_back(unicode::to_u32(entry), entry);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::pair<U32, QString>* best = nullptr;
    for (const auto& candidate : list) {
      const U32& entry = candidate.first;
      if (entry.empty() || i + entry.size() > text.size()) continue;
      if (text.compare(i, entry.size(), entry) != 0) continue;
      if (best == nullptr || entry.size() > best->first.size()) best = &candidate;
    }
    if (best != nullptr) {
      add(best->second);
      i += best->first.size();
    } else {
      ++i;
    }
  }
}

// `mutex` guards the other three fields. After a `load`, either `lists` or `failure` may be set,
// not both; a stored failure is thrown again without touching the disk.
struct Cache {
  std::mutex mutex;
  QString path;
  std::shared_ptr<const Lists> lists;
  std::optional<std::string> failure;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

QString prepare(const QString& text) {
  QString out = unicode::lower(unicode::nfc(text));
  out.replace(QChar(0x2019), QLatin1Char('\''));
  out.replace(QChar(0x02BC), QLatin1Char('\''));
  return out;
}

QStringList tokens(const QString& text) {
  QStringList out;
  for (const U32& token : tokens32(prepare(text))) out << unicode::from_u32(token);
  return out;
}

// Underscores become hyphens first, so pt_BR and pt-BR both give pt.
QString primary(const QString& code) {
  QString c = code;
  c.replace(QLatin1Char('_'), QLatin1Char('-'));
  return c.section(QLatin1Char('-'), 0, 0).toLower();
}

QStringList languages_for(const QString& code) {
  const QString p = primary(code);
  if (p == QLatin1String("en")) return {p};
  // English is checked beside the text's own language. An empty code gives an empty subtag, which
  // `parse` refuses as a key, so with parsed lists just English counts.
  return {p, QStringLiteral("en")};
}

// One malformed language rejects the whole file; no partial `Lists` is returned.
Lists parse(const QByteArray& bytes) {
  const std::optional<Json> document = json::parse(bytes);
  if (!document || !document->is_object()) malformed("not a JSON object");
  const auto languages = document->find("languages");
  if (languages == document->end() || !languages->is_object()) malformed("no \"languages\" object");
  Lists lists;
  for (const auto& [key, record] : languages->items()) {
    const QString subtag = json::qstr(key);
    if (subtag.isEmpty() || subtag != subtag.toLower()) malformed("a language key is not a lower-case subtag");
    lists.languages.emplace(subtag, language_record(record, "language \"" + key + "\""));
  }
  return lists;
}

Lists read(const QString& path) {
  if (path.isEmpty()) throw ListsError("no lists file named");
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw ListsError("lists file missing or unreadable");
  return parse(file.readAll());
}

// Reads nothing itself. Clearing the failure lets the next `load` try again, even for the same
// path. Callers that still hold the earlier shared pointer keep valid lists.
void use_lists_file(const QString& path) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.path = path;
  c.lists.reset();
  c.failure.reset();
}

void use_data_folder(const QString& folder) { use_lists_file(QDir(folder).filePath(FILE_NAME)); }

QString lists_file() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.path;
}

// The lock is held while the file is read, so threads arriving together wait for one read instead
// of each doing their own. Only a `ListsError` is remembered; after any other exception the next
// call reads again.
std::shared_ptr<const Lists> load() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.lists) return c.lists;
  if (c.failure) throw ListsError(*c.failure);
  try {
    c.lists = std::make_shared<const Lists>(read(c.path));
  } catch (const ListsError& e) {
    c.failure = e.what();
    throw;
  }
  return c.lists;
}

// The three scans are independent, so a word in two lists counts in both. Suffixes apply to
// negations alone, and substring mode uses neither suffixes, proclitics nor exceptions.
Counts count(const Lists& lists, const QString& text, const QString& language) {
  Counts counts;
  const auto found = lists.languages.find(primary(language));
  if (found == lists.languages.end()) return counts;
  const LanguageLists& record = found->second;
  const QString prepared = prepare(text);
  auto negation = [&](const QString&) { ++counts.negations; };
  auto order = [&](const QString& entry) {
    const auto group = record.group_of.find(entry);
    ++counts.order[group == record.group_of.end() ? entry : group->second];
  };
  auto ambiguous = [&](const QString& entry) { ++counts.ambiguous[entry]; };
  if (record.substring) {
    const U32 text32 = unicode::to_u32(prepared);
    substring_scan(text32, record.negation, negation);
    substring_scan(text32, record.order, order);
    substring_scan(text32, record.ambiguous, ambiguous);
  } else {
    const std::vector<U32> toks = tokens32(prepared);
    word_scan(toks, record.negation, record.negation_suffixes, record, negation);
    word_scan(toks, record.order, {}, record, order);
    word_scan(toks, record.ambiguous, {}, record, ambiguous);
  }
  return counts;
}

// The temporary pointer from `load` lives until the call ends, which keeps the lists alive even if
// another thread names a new file meanwhile.
Counts count(const QString& text, const QString& language) { return count(*load(), text, language); }

// Compares totals, not positions, so reordered words still pass. A language without lists gives
// zero on both sides and agrees.
bool meaning_kept(const Lists& lists, const QString& before, const QString& after, const QString& language) {
  for (const QString& code : languages_for(language)) {
    if (!(count(lists, before, code) == count(lists, after, code))) return false;
  }
  return true;
}

bool meaning_kept(const QString& before, const QString& after, const QString& language) {
  // Loading once here means both texts are counted against the same lists.
  return meaning_kept(*load(), before, after, language);
}

}  // namespace vesk::text::meaning_words
