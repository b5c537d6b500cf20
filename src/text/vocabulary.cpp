/*
 * Holds a list of terms in memory, backed by one JSON file that the constructor reads and each
 * effective change rewrites in full. Rows, dismissed words and candidates are all matched by the
 * same normalised, case-folded key, so spelling variants meet in one place. Explicit additions go
 * through add_one; text goes through capitalized_candidates and learn_from, which counts sightings
 * and passes a word to add_one once it has enough. Public methods change memory first, then save,
 * and tell the listeners last. The read side sorts a copy of the rows and derives terms,
 * replacements, aliases and the digest from that order.
 */
#include "text/vocabulary.h"

#include "core/unicode.h"
#include "records/storage.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

namespace vesk::text::vocabulary {

using json::Json;

const QStringList SOURCES = {QStringLiteral("manual"), QStringLiteral("fix"), QStringLiteral("contact"),
                             QStringLiteral("learned")};

// "manual" and "fix" share rank 0, so neither takes over an entry from the other: add_one replaces
// a source only when the new rank is strictly lower.
const QMap<QString, int> PRIORITY = {
    {QStringLiteral("manual"), 0}, {QStringLiteral("fix"), 0}, {QStringLiteral("contact"), 1}, {QStringLiteral("learned"), 2}};

const QStringList STOPLIST = {
    "Monday",  "Tuesday", "Wednesday", "Thursday", "Friday",   "Saturday", "Sunday",  "January", "February",
    "March",   "April",   "May",       "June",     "July",     "August",   "September", "October", "November",
    "December", "Gmail",  "Google",    "Microsoft", "Outlook", "Word",     "Teams",   "Chrome",  "Edge",
    "Vesk",    "Hello",   "Thanks",    "Regards",  "Dear",     "Best",     "Please",  "Yes",     "Okay",
};

namespace {

const QString LEARNED = QStringLiteral("learned");

// Built on the first call and kept, so the list is folded once rather than for every candidate.
const QSet<QString>& folded_stoplist() {
  static const QSet<QString> words = [] {
    QSet<QString> out;
    for (const QString& word : STOPLIST) out.insert(unicode::fold(word));
    return out;
  }();
  return words;
}

// Two terms with the same key are the same term.
QString key_of(const QString& term) { return unicode::fold(normalize_term(term)); }

bool ascii_upper(char32_t cp) { return cp >= U'A' && cp <= U'Z'; }
bool ascii_lower(char32_t cp) { return cp >= U'a' && cp <= U'z'; }
bool name_char(char32_t cp) { return ascii_upper(cp) || ascii_lower(cp) || cp == U'\'' || cp == U'-'; }

// A sentence opens at the start of the text, after ".", "!" or "?", or after a line break
// (white space may follow each).
bool opens_sentence(const std::u32string& cps, size_t start) {
  size_t p = start;
  while (p > 0 && unicode::is_space(cps[p - 1])) --p;
  if (p == 0) return true;
  const char32_t last = cps[p - 1];
  if (last == U'.' || last == U'!' || last == U'?') return true;
  // The line break was skipped above as white space, so it has to be looked for in the skipped
  // stretch. In "ok\n Anna" the word starts at 4 and p stops at 2; the break at 2 lies between
  // them, so "Anna" opens a sentence.
  return std::find(cps.begin() + static_cast<std::ptrdiff_t>(p), cps.begin() + static_cast<std::ptrdiff_t>(start),
                   U'\n') != cps.begin() + static_cast<std::ptrdiff_t>(start);
}

// A stored count that is no whole number within the 64-bit range reads as 1, the count of a new
// entry.
qint64 uses_of(const Json& value) { return json::whole_number(value).value_or(1); }

// One more use or sighting; a count already at the top stays there.
qint64 one_more(qint64 count) { return json::saturating_add(count, 1); }

QString text_member(const Json& object, const char* key) { return json::text_or(object, key, QString()); }

Json entry_json(const Entry& entry) {
  Json out = Json::object();
  out["term"] = json::utf8(entry.term);
  out["source"] = json::utf8(entry.source);
  if (entry.added) out["added"] = json::utf8(*entry.added);
  out["uses"] = entry.uses;
  Json heard = Json::array();
  for (const QString& form : entry.heard) heard.push_back(json::utf8(form));
  out["heard"] = std::move(heard);
  // Keys kept from the file are written back, but never over a value set above. An "added" that
  // was not a string was put in `other` on loading, so it returns here unchanged.
  for (const auto& [key, value] : entry.other.items()) {
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

}  // namespace

QString normalize_term(const QString& value) { return unicode::collapse_space(unicode::nfc(value)); }

QStringList capitalized_candidates(const QString& text) {
  const std::u32string cps = unicode::to_u32(text);
  const size_t n = cps.size();
  QStringList out;
  size_t i = 0;
  while (i < n) {
    // A capital must be followed by a lower-case letter and must not sit inside a word: "iPhone"
    // gives nothing because its "P" follows a word character, while "McDonald" starts at "M" and
    // is taken whole.
    const bool starts = ascii_upper(cps[i]) && i + 1 < n && ascii_lower(cps[i + 1]) &&
                        (i == 0 || !(unicode::is_word_char(cps[i - 1]) || cps[i - 1] == U'\'' || cps[i - 1] == U'-'));
    if (!starts) {
      ++i;
      continue;
    }
    size_t end = i + 2;
    while (end < n && name_char(cps[end])) ++end;
    const size_t start = i;
    // Moved on before any check, so every `continue` below leaves the whole word behind and the
    // loop cannot stall.
    i = end;
    if (opens_sentence(cps, start)) continue;
    std::u32string word = cps.substr(start, end - start);
    while (!word.empty() && (word.back() == U'\'' || word.back() == U'-')) word.pop_back();
    // Runs after the trailing marks are gone, and before the length test: "Anna's" becomes "Anna",
    // while "Al's" becomes "Al" and is then dropped as too short.
    if (word.size() >= 2 && word.compare(word.size() - 2, 2, U"'s") == 0) word.resize(word.size() - 2);
    if (word.size() < 3) continue;
    const QString candidate = unicode::from_u32(word);
    // The stoplist ignores case but the duplicate test is exact, so two spellings of one word can
    // both be returned; learn_from merges them by key.
    if (folded_stoplist().contains(unicode::fold(candidate)) || out.contains(candidate)) continue;
    out << candidate;
  }
  return out;
}

Vocabulary::Vocabulary(QString path, std::shared_ptr<Clock> now, bool keep_candidates)
    : path_(path.isEmpty() ? records::data_path(QStringLiteral("vocabulary.json")) : std::move(path)),
      now_(now ? std::move(now) : SystemClock::shared()),
      keep_candidates_(keep_candidates) {
  // Reading never fails: whatever could be read stays.
  try {
    const std::optional<Json> stored = json::read_file(path_);
    if (!stored || !stored->is_object()) return;
    if (const auto list = stored->find("entries"); list != stored->end() && list->is_array()) {
      for (const Json& item : *list) {
        if (!item.is_object()) continue;
        const auto term = item.find("term");
        if (term == item.end() || !term->is_string()) continue;
        Entry entry;
        entry.term = json::qstr(term->get<std::string>());
        const QString key = key_of(entry.term);
        entry.source = text_member(item, "source");
        // An entry without a usable key or with an unknown source is not loaded, and so is gone
        // from the file after the next save.
        if (key.isEmpty() || !SOURCES.contains(entry.source)) continue;
        for (const auto& [name, value] : item.items()) {
          if (name == "term" || name == "source") continue;
          if (name == "uses") {
            entry.uses = uses_of(value);
          } else if (name == "heard") {
            if (!value.is_array()) continue;
            for (const Json& form : value) {
              if (form.is_string()) entry.heard << json::qstr(form.get<std::string>());
            }
          } else if (name == "added" && value.is_string()) {
            entry.added = json::qstr(value.get<std::string>());
          } else {
            entry.other[name] = value;
          }
        }
        // For a repeated key the later entry replaces the content but keeps the earlier one's
        // position, so rows_ holds each key once.
        if (Entry* existing = find(key)) {
          *existing = std::move(entry);
        } else {
          rows_.emplace_back(key, std::move(entry));
        }
      }
    }
    if (const auto list = stored->find("dismissed"); list != stored->end() && list->is_array()) {
      for (const Json& item : *list) {
        if (!item.is_string()) continue;
        const QString display = normalize_term(json::qstr(item.get<std::string>()));
        const QString key = unicode::fold(display);
        if (key.isEmpty()) continue;
        auto it = std::find_if(dismissed_.begin(), dismissed_.end(), [&](const auto& d) { return d.first == key; });
        if (it == dismissed_.end()) {
          dismissed_.emplace_back(key, display);
        } else {
          it->second = display;
        }
      }
    }
    if (keep_candidates_) {
      if (const auto kept = stored->find("candidates"); kept != stored->end() && kept->is_object()) {
        for (const auto& [key, value] : kept->items()) {
          if (value.is_object()) candidates_[key] = value;
        }
      }
    }
  } catch (const std::exception&) {
    // A damaged file keeps what was read before the damage.
  }
}

void Vocabulary::on_change(Listener listener) {
  // An empty std::function would throw when called in tell(), so it is not registered.
  if (listener) listeners_.push_back(std::move(listener));
}

void Vocabulary::save() const {
  Json out = Json::object();
  Json entries = Json::array();
  for (const auto& [key, entry] : rows_) entries.push_back(entry_json(entry));
  out["entries"] = std::move(entries);
  // Without keep_candidates_ an empty object is written, so candidates stored in the file earlier
  // disappear with the first save.
  out["candidates"] = keep_candidates_ ? candidates_ : Json::object();
  Json dismissed = Json::array();
  for (const auto& [key, display] : dismissed_) dismissed.push_back(json::utf8(display));
  out["dismissed"] = std::move(dismissed);
  json::atomic_json(path_, out);
}

void Vocabulary::tell() const {
  // A copy, so that a listener that registers another one does not disturb this round.
  const std::vector<Listener> listeners = listeners_;
  for (const Listener& listener : listeners) listener();
}

// Saving comes first: if it throws, no listener is told of a change that is not on disk.
void Vocabulary::write_and_tell() {
  save();
  tell();
}

QString Vocabulary::now_text() const { return now_->now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")); }

// Expects a key already normalised and folded. The pointer leads into rows_ and must not be used
// after a row is added or erased.
Entry* Vocabulary::find(const QString& key) {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& row) { return row.first == key; });
  return it == rows_.end() ? nullptr : &it->second;
}

bool Vocabulary::erase(const QString& key) {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& row) { return row.first == key; });
  if (it == rows_.end()) return false;
  rows_.erase(it);
  return true;
}

// Changes memory only; the caller must save and decide whether to tell. Both refusals come before
// any change, so a refused term leaves everything as it was.
Vocabulary::Added Vocabulary::add_one(const QString& term, const QString& source, const QString& heard) {
  const QString text = normalize_term(term);
  // Measured after normalising, so surplus white space does not count towards the limits.
  const qsizetype length = unicode::length(text);
  if (!SOURCES.contains(source) || length < MIN_TERM || length > MAX_TERM) return Added::refused;
  const QString misheard = normalize_term(heard);
  const QString key = unicode::fold(text);
  auto dismissed = std::find_if(dismissed_.begin(), dismissed_.end(), [&](const auto& d) { return d.first == key; });
  // Adding a term by any other source lifts an earlier dismissal, whereas a learned word must not
  // bring back what was turned down.
  if (source != LEARNED) {
    if (dismissed != dismissed_.end()) dismissed_.erase(dismissed);
  } else if (dismissed != dismissed_.end()) {
    return Added::refused;
  }
  // A heard form that differs from the term only in case or spacing has the same key and would map
  // the term to itself, so it is left out.
  const bool keeps_heard = !misheard.isEmpty() && unicode::fold(misheard) != key;
  Entry* entry = find(key);
  if (entry == nullptr) {
    Entry made;
    made.term = text;
    made.source = source;
    made.added = now_text();
    made.uses = 1;
    if (keeps_heard) made.heard << misheard;
    rows_.emplace_back(key, std::move(made));
    return Added::made;
  }
  entry->uses = one_more(entry->uses);
  // A source can only get stronger: a "learned" entry (2) added as "contact" (1) becomes
  // "contact", and a later "learned" leaves it so. The term keeps its first spelling either way.
  if (PRIORITY.value(source) < PRIORITY.value(entry->source, 2)) entry->source = source;
  if (keeps_heard && !entry->heard.contains(misheard)) entry->heard << misheard;
  return Added::existed;
}

bool Vocabulary::add(const QString& term, const QString& source, const QString& heard) {
  // Taken before the change, because add_one may alter what readers see even without a new row. A
  // learned entry added as "manual" enters terms(), and one more use can reorder the list, which
  // may change the terms within the limit or the alias order. If neither value differs, the file
  // is saved but listeners are not told.
  const QString digest_before = digest();
  const Aliases aliases_before = aliases();
  const Added result = add_one(term, source, heard);
  if (result == Added::refused) return false;
  if (result == Added::made || digest() != digest_before || aliases() != aliases_before) {
    write_and_tell();
  } else {
    save();
  }
  return result == Added::made;
}

// The whole batch costs one write and at most one round of listeners. A non-empty batch is saved
// even if every term was refused.
int Vocabulary::extend(const QStringList& terms, const QString& source) {
  const QString digest_before = digest();
  const Aliases aliases_before = aliases();
  int made = 0;
  for (const QString& term : terms) {
    if (add_one(term, source, QString()) == Added::made) ++made;
  }
  if (made > 0 || digest() != digest_before || aliases() != aliases_before) {
    write_and_tell();
  } else if (!terms.isEmpty()) {
    save();
  }
  return made;
}

QStringList Vocabulary::learn_from(const QString& text) {
  QStringList learned;
  bool counted = false;
  QSet<QString> seen_now;  // each word counts once per dictation
  for (const QString& word : capitalized_candidates(text)) {
    const QString key = key_of(word);
    if (key.isEmpty() || seen_now.contains(key)) continue;
    seen_now.insert(key);
    if (std::any_of(dismissed_.begin(), dismissed_.end(), [&](const auto& d) { return d.first == key; })) continue;
    // A word already listed, whatever its source, gains a use instead of becoming a candidate.
    if (Entry* entry = find(key)) {
      entry->uses = one_more(entry->uses);
      counted = true;
      continue;
    }
    const std::string slot = json::utf8(key);
    if (!candidates_.contains(slot) || !candidates_[slot].is_object()) {
      // The spelling of the first sighting is stored and is the one promoted later. With a
      // threshold of 2, the first text takes the count from 0 to 1 and the second to 2, which
      // promotes the word.
      candidates_[slot] = Json{{"count", 0}, {"word", json::utf8(word)}};
    }
    Json& candidate = candidates_[slot];
    const auto stored_count = candidate.find("count");
    // A count that is missing, not an integer or out of range starts again from 0.
    const qint64 seen = stored_count != candidate.end() && stored_count->is_number_integer()
                            ? json::whole_number(*stored_count).value_or(0)
                            : 0;
    const qint64 count = one_more(seen);
    candidate["count"] = count;
    candidate["seen"] = json::utf8(now_text());
    counted = true;
    if (count >= LEARN_THRESHOLD) {
      // Both strings are copied out before the erase, since `candidate` refers to an element of
      // candidates_ and dangles afterwards.
      const QString stored_word = text_member(candidate, "word");
      const QString promoted = stored_word.isEmpty() ? word : stored_word;
      candidates_.erase(slot);
      // add_one can still refuse, for example when the stored word exceeds MAX_TERM. The candidate
      // is gone then too, and `counted` makes sure that is saved.
      if (add_one(promoted, LEARNED, QString()) == Added::made) learned << promoted;
    }
  }

  if (candidates_.size() > static_cast<size_t>(CANDIDATE_LIMIT)) {
    // Keep the latest sightings; a candidate never seen counts as oldest.
    std::vector<std::pair<QString, size_t>> order;
    size_t index = 0;
    for (const auto& [key, value] : candidates_.items()) {
      (void)key;
      order.emplace_back(text_member(value, "seen"), index++);
    }
    // The times are fixed-width text from year down to second, so comparing strings compares
    // times. A missing "seen" is an empty string and sorts last; equal times keep the order of
    // candidates_.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<bool> keep(order.size(), false);
    // Cannot run past `order`, because this branch is entered only with more than CANDIDATE_LIMIT
    // candidates.
    for (size_t k = 0; k < static_cast<size_t>(CANDIDATE_LIMIT); ++k) keep[order[k].second] = true;
    Json kept = Json::object();
    index = 0;
    // Relies on the same iteration order as the first pass, so candidates_ must not change between
    // the two loops.
    for (const auto& [key, value] : candidates_.items()) {
      if (keep[index++]) kept[key] = value;
    }
    candidates_ = std::move(kept);
  }

  if (!learned.isEmpty()) {
    write_and_tell();
  } else if (counted) {
    save();
  }
  return learned;
}

void Vocabulary::touch(const QString& term) {
  Entry* entry = find(key_of(term));
  if (entry == nullptr) return;
  entry->uses = one_more(entry->uses);
  save();
}

// Leaves no trace of the term, so learn_from may pick it up again; dismiss is the one that
// prevents this.
void Vocabulary::remove(const QString& term) {
  if (erase(key_of(term))) write_and_tell();
}

void Vocabulary::remove_replacement(const QString& heard, const QString& term) {
  Entry* entry = find(key_of(term));
  if (entry == nullptr) return;
  const QString form = key_of(heard);
  // Compared without case, while add_one stores forms that differ in case side by side, so one
  // call can drop several.
  const qsizetype dropped = entry->heard.removeIf([&](const QString& h) { return unicode::fold(h) == form; });
  if (dropped > 0) write_and_tell();
}

void Vocabulary::dismiss(const QString& term) {
  const QString display = normalize_term(term);
  const QString key = unicode::fold(display);
  if (key.isEmpty()) return;
  auto it = std::find_if(dismissed_.begin(), dismissed_.end(), [&](const auto& d) { return d.first == key; });
  if (it == dismissed_.end()) {
    dismissed_.emplace_back(key, display);
  } else {
    it->second = display;
  }
  // The count goes as well; otherwise a word whose dismissal is lifted later would resume from its
  // old count. The entry is erased whatever its source.
  candidates_.erase(json::utf8(key));
  erase(key);
  write_and_tell();
}

void Vocabulary::clear(const std::optional<QString>& source) {
  const auto before = rows_.size();
  std::erase_if(rows_, [&](const auto& row) { return !source || row.second.source == *source; });
  // Only removal can have happened, so an equal size means nothing changed and no write is needed.
  if (rows_.size() != before) write_and_tell();
}

QStringList Vocabulary::dismissed() const {
  QStringList out;
  for (const auto& [key, display] : dismissed_) out << display;
  return out;
}

int Vocabulary::count(const std::optional<QString>& source) const {
  return static_cast<int>(std::count_if(rows_.begin(), rows_.end(),
                                        [&](const auto& row) { return !source || row.second.source == *source; }));
}

std::vector<Entry> Vocabulary::entries() const {
  std::vector<Entry> out;
  out.reserve(rows_.size());
  for (const auto& [key, entry] : rows_) out.push_back(entry);
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    const int pa = PRIORITY.value(a.source, 2);
    const int pb = PRIORITY.value(b.source, 2);
    if (pa != pb) return pa < pb;
    if (a.uses != b.uses) return a.uses > b.uses;
    // The stored times compare as text, latest first; an entry without one counts as empty and
    // follows its equals.
    return a.added.value_or(QString()) > b.added.value_or(QString());
  });
  return out;
}

QStringList Vocabulary::terms(std::optional<int> limit) const {
  QStringList out;
  // A negative limit is treated as 0 and gives no terms.
  const qsizetype most = limit ? std::max(0, *limit) : std::numeric_limits<qsizetype>::max();
  for (const Entry& entry : entries()) {
    if (out.size() >= most) break;
    // Learned entries are passed over without using up the limit.
    if (entry.source != LEARNED) out << entry.term;
  }
  return out;
}

QStringList Vocabulary::suggestions() const {
  QStringList out;
  for (const Entry& entry : entries()) {
    if (entry.source == LEARNED) out << entry.term;
  }
  return out;
}

std::vector<std::pair<QString, QString>> Vocabulary::replacements() const {
  std::vector<std::pair<QString, QString>> out;
  for (const Entry& entry : entries()) {
    for (const QString& form : entry.heard) out.emplace_back(form, entry.term);
  }
  return out;
}

Aliases Vocabulary::aliases() const {
  Aliases out;
  for (auto& [form, term] : replacements()) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& pair) { return pair.first == form; });
    if (it == out.end()) {
      out.emplace_back(form, term);
    } else {
      // The pair keeps its first position and takes the later term. If "Anna" (5 uses) and "Hanna"
      // (2 uses), both manual, share the form "ana", "Anna" comes first in the list and "ana" ends
      // up meaning "Hanna".
      it->second = term;
    }
  }
  return out;
}

// Covers just the terms within the limit, so with the default of 300 a change to the 301st leaves
// the digest as it is.
QString Vocabulary::digest(std::optional<int> limit) const { return vocabulary_digest(terms(limit)); }

}  // namespace vesk::text::vocabulary
