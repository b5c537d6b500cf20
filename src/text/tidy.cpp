#include "text/tidy.h"

#include "core/unicode.h"

#include <map>
#include <memory>
#include <mutex>

namespace vesk::text {
namespace {

// Languages with patterns of their own; every other language (listed or not) has two empty lists.
const std::map<QString, HesitationRow>& rows() {
  static const std::map<QString, HesitationRow> table = {
      {"en", {{"u+h+"}, {"u+m+", "e+r", "e+r{3,}", "e{2,}r+"}}},
      {"he", {{QString::fromUtf8("א+מ{2,}"), QString::fromUtf8("א+ה{2,}")}, {}}},
      {"es", {{"e+m+"}, {"e+h+"}}},
      {"fr", {{"e+u+h+"}, {}}},
      {"de", {{QString::fromUtf8("ä+h+"), QString::fromUtf8("ä+h+m+"), QString::fromUtf8("ö+h+m*")}, {}}},
      {"ar", {{QString::fromUtf8("ا+م{2,}")}, {}}},
      {"ja",
       {{QString::fromUtf8("え+ー+と?"), QString::fromUtf8("えっと"), QString::fromUtf8("あ+の+ー+"),
         QString::fromUtf8("う+ー+ん")},
        {}}},
  };
  return table;
}

// One combined whole-word pattern per language, built once and shared by every thread.
const unicode::Regex& combined(const QString& primary) {
  static std::mutex mutex;
  static std::map<QString, std::unique_ptr<unicode::Regex>> compiled;
  const QString key = rows().count(primary) ? primary : QString();
  std::lock_guard lock(mutex);
  auto& slot = compiled[key];
  if (!slot) {
    QStringList all = shared_hesitations();
    const HesitationRow& row = hesitation_row(key);
    all += row.free;
    all += row.pause_bound;
    slot = std::make_unique<unicode::Regex>("(?:" + all.join(")|(?:") + ")");
  }
  return *slot;
}

}  // namespace

const QStringList& shared_hesitations() {
  static const QStringList forms = {"u+m{2,}", "u+h{2,}", "u+hm+", "e+r+m+", "e+hm+", "h+m{2,}", "m{3,}"};
  return forms;
}

const HesitationRow& hesitation_row(const QString& primary) {
  static const HesitationRow empty;
  const auto it = rows().find(primary);
  return it == rows().end() ? empty : it->second;
}

QString primary_subtag(const QString& language) {
  const qsizetype dash = language.indexOf('-');
  return dash < 0 ? language : language.left(dash);
}

bool is_hesitation(const QString& word, const QString& language) {
  if (word.isEmpty()) return false;
  return combined(primary_subtag(language)).full_match(unicode::fold(word));
}

}  // namespace vesk::text
