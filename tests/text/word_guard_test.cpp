#include "text/tidy.h"
#include "text/word_guard.h"

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace vesk::text {
namespace {

struct GuardCase {
  const char* name;
  const char* preview;
  const char* final_;
  QStringList terms;
  const char* language;
  const char* expected;
  QStringList undone;
};

TEST(WordGuard, UndoesOnlyTermsThatSwallowedAPhrase) {
  const QStringList q = {"Quorbit"};
  const std::vector<GuardCase> cases = {
      {"three heard, one term word", "please copy last text now", "please Quorbit now", q, "en-US",
       "please copy last text now", q},
      {"two heard is too few", "please copy text now", "please Quorbit now", q, "en-US", "please Quorbit now", {}},
      {"two-word term for four words", "open my new field journal now", "open Lab Notes now", {"Lab Notes"}, "en-US",
       "open my new field journal now", {"Lab Notes"}},
      {"two-word term for three words", "open new field journal now", "open Lab Notes now", {"Lab Notes"}, "en-US",
       "open Lab Notes now", {}},
      {"another word beside the term", "we copy last text", "we Quorbit too", q, "en-US", "we Quorbit too", {}},
      {"hesitations neither counted nor restored", "um copy uh last text", "Quorbit", q, "en-US", "Copy last text", q},
      {"hesitations count in another language", "um copy uh last", "Quorbit", q, "de-DE", "Um copy uh last", q},
      {"the final's punctuation survives", "copy last text", "Quorbit.", q, "en-US", "Copy last text.", q},
      {"the preview's punctuation does not", "well, (copy last text!) ok", "well, Quorbit ok", q, "en-US",
       "well, copy last text ok", q},
      {"mid-sentence keeps the preview's case", "so we copy last text now", "so we Quorbit now", q, "en-US",
       "so we copy last text now", q},
      {"after a full stop it is capitalised", "Done. copy last text now", "Done. Quorbit now", q, "en-US",
       "Done. Copy last text now", q},
      {"a term in both stretches stays", "Quorbit copy last text", "Quorbit something", q, "en-US",
       "Quorbit something", {}},
      {"an insertion stays", "please now", "please Quorbit now", q, "en-US", "please Quorbit now", {}},
      {"spelled-out letters count as one word", "use g p t four now", "use Quorbit now", q, "en-US",
       "use Quorbit now", {}},
      {"spelled-out letters plus more words", "use g p t four here now", "use Quorbit now", q, "en-US",
       "use g p t four here now", q},
      {"the longer overlapping term wins", "open my new field journal app", "open Lab Notes Pro",
       {"Lab Notes", "Lab Notes Pro"}, "en-US", "open my new field journal app", {"Lab Notes Pro"}},
      {"two occurrences undone in order", "a copy last text b paste that one here c", "a Quorbit b Zentrix c",
       {"Quorbit", "Zentrix"}, "en-US", "a copy last text b paste that one here c", {"Quorbit", "Zentrix"}},
      {"empty preview", "", "please Quorbit now", q, "en-US", "please Quorbit now", {}},
      {"empty final", "please copy last text now", "", q, "en-US", "", {}},
      {"only blank terms", "please copy last text now", "please Quorbit now", {"", "  \t"}, "en-US",
       "please Quorbit now", {}},
  };
  for (const GuardCase& c : cases) {
    const auto [text, undone] = word_guard::guard(QString::fromUtf8(c.preview), QString::fromUtf8(c.final_), c.terms,
                                                  QString::fromUtf8(c.language));
    EXPECT_EQ(text, QString::fromUtf8(c.expected)) << c.name;
    EXPECT_EQ(undone, c.undone) << c.name;
  }
}

TEST(WordGuard, KeysAndCaseFoldedMatching) {
  EXPECT_EQ(word_guard::key_of("«Straße»,"), "strasse");
  EXPECT_EQ(word_guard::key_of("..."), "");
  // Case-folded keys line up "QUORBIT" with the term; the term comes back as passed in.
  const auto [text, undone] = word_guard::guard("say copy last text", "say QUORBIT", {"quorbit"}, "en-US");
  EXPECT_EQ(text, "say copy last text");
  EXPECT_EQ(undone, QStringList{"quorbit"});
}

TEST(Hesitation, PatternsPerLanguage) {
  struct Case {
    const char* word;
    const char* language;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"uh", "en-US", true},   {"UM", "en-US", true},    {"umm", "en-GB", true}, {"err", "en-US", false},
      {"errr", "en-US", true}, {"eerr", "en-US", true},  {"uh-oh", "en-US", false}, {"uh", "de-DE", false},
      {"ÄH", "de-DE", true},   {"äh", "en-US", false},   {"mmm", "fr-FR", true},  {"mm", "fr-FR", false},
      {"えーと", "ja-JP", true}, {"えっと", "ja", true},    {"אממ", "he-IL", true},  {"hmm", "xx", true},
      {"hello", "en-US", false}, {"", "en-US", false},   {"uh", "", false},       {"umm", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_hesitation(QString::fromUtf8(c.word), QString::fromUtf8(c.language)), c.expected)
        << c.word << " " << c.language;
}

}  // namespace
}  // namespace vesk::text
