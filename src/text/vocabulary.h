#pragma once
// The owner's word list: terms the recognizer should expect, misheard forms the corrector replaces,
// and words learned from finished dictations as suggestions. Stored only in "vocabulary.json"; never
// logged. Every method runs on the UI thread; vocabulary_digest is pure.

#include "core/clock.h"
#include "core/json.h"
#include "core/term_digest.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::text::vocabulary {

inline constexpr int VOCAB_LIMIT = 300;    // most terms sent with a Live token and covered by the digest
inline constexpr int MAX_TERM = 100;       // longest term in characters
inline constexpr int MIN_TERM = 2;         // shortest term in characters
inline constexpr int LEARN_THRESHOLD = 2;  // dictations a candidate must appear in before it is learned
inline constexpr int CANDIDATE_LIMIT = 500;

// Where a term came from, strongest first.
extern const QStringList SOURCES;  // "manual", "fix", "contact", "learned"
// Lower sorts first and wins when one term arrives from two sources.
extern const QMap<QString, int> PRIORITY;
// Words that are never learned, compared case-folded.
extern const QStringList STOPLIST;

// The digest that keys the warm Live tokens (first 16 hex digits of SHA-256 over the normalised,
// case-folded, de-duplicated, sorted terms joined by line feeds; "" for none).
using vesk::vocabulary_digest;

// A term made comparable: NFC, every run of white space to one space, trimmed.
QString normalize_term(const QString& value);
// The learning candidates of one text: Latin words written with a capital while not opening a
// sentence, in order of first appearance.
QStringList capitalized_candidates(const QString& text);

struct Entry {
  QString term;    // as first added, normalised
  QString source;  // one of SOURCES
  std::optional<QString> added;  // local time of the first addition; absent in a file that had none
  qint64 uses = 1;
  QStringList heard;  // misheard forms, normalised, in the order added
  // Keys of the stored entry this version does not know, kept as found.
  json::Json other = json::Json::object();
};

// Misheard form to term, in the list's order; one pair per misheard form.
using Aliases = std::vector<std::pair<QString, QString>>;

class Vocabulary {
 public:
  using Listener = std::function<void()>;

  // Loads the list; reading never fails. An empty path is "vocabulary.json" in the data folder.
  // Without `keep_candidates` learning candidates are neither read from nor written to the file.
  explicit Vocabulary(QString path = {}, std::shared_ptr<Clock> now = SystemClock::shared(),
                      bool keep_candidates = true);

  const QString& path() const { return path_; }
  bool keep_candidates() const { return keep_candidates_; }

  // Listeners are told after the file was written, in registration order, on the calling thread.
  void on_change(Listener listener);
  // Writes the file; a failure reaches the caller and the change stays in memory.
  void save() const;

  // True when a new term was made; false when it existed or was refused.
  bool add(const QString& term, const QString& source, const QString& heard = {});
  // The number of new terms.
  int extend(const QStringList& terms, const QString& source);
  // The words learned now.
  QStringList learn_from(const QString& text);
  void touch(const QString& term);
  void remove(const QString& term);
  void remove_replacement(const QString& heard, const QString& term);
  void dismiss(const QString& term);
  // The terms of one source, or all terms, gone; candidates and dismissed words stay.
  void clear(const std::optional<QString>& source = std::nullopt);

  QStringList dismissed() const;
  int count(const std::optional<QString>& source = std::nullopt) const;
  // Entries by priority, then uses (most first), then "added" (latest first).
  std::vector<Entry> entries() const;
  // Sendable terms (never learned ones), in the list's order; nullopt for all.
  QStringList terms(std::optional<int> limit = VOCAB_LIMIT) const;
  QStringList suggestions() const;
  // (misheard form, term) pairs in the list's order.
  std::vector<std::pair<QString, QString>> replacements() const;
  // The same pairs as a map; when two terms share a misheard form the later one in the list's order wins.
  Aliases aliases() const;
  QString digest(std::optional<int> limit = VOCAB_LIMIT) const;

  // The learning candidates by key, as stored ({"count", "word", "seen"}).
  const json::Json& candidates() const { return candidates_; }

 private:
  enum class Added { refused, made, existed };
  Added add_one(const QString& term, const QString& source, const QString& heard);
  Entry* find(const QString& key);
  bool erase(const QString& key);
  void write_and_tell();
  void tell() const;
  QString now_text() const;

  QString path_;
  std::shared_ptr<Clock> now_;
  bool keep_candidates_;
  std::vector<std::pair<QString, Entry>> rows_;            // by key, in insertion order
  json::Json candidates_ = json::Json::object();           // by key
  std::vector<std::pair<QString, QString>> dismissed_;     // key -> display form, in the order turned down
  std::vector<Listener> listeners_;
};

}  // namespace vesk::text::vocabulary

namespace vesk::text {
using vocabulary::normalize_term;
using vocabulary::VOCAB_LIMIT;
using vocabulary::Vocabulary;
using vesk::vocabulary_digest;
}  // namespace vesk::text
