/*
 * Checks a guard that compares a preview with a final text and puts the preview's words back where
 * a listed term replaced too many of them. Fixed tables state the expected text and the undone
 * terms, while a second, simpler guard in the namespace plain serves as the reference for random
 * texts. That reference tokenises both texts, lines up their keys, judges each gap between
 * matching runs and splices the replacements in at the end. It takes key_of, matching_blocks,
 * EXTRA_WORDS and is_hesitation from the tested code, so the comparison is no independent check of
 * those; the tables here cover some of their behaviour directly.
 */
#include "text/tidy.h"
#include "text/word_guard.h"

#include <gtest/gtest.h>

#include "core/unicode.h"

#include <algorithm>
#include <ostream>
#include <random>
#include <map>
#include <set>

namespace vesk::text {
namespace {

// An empty undone list goes with an expected text equal to final_: when no term is undone, the
// final comes back unchanged. Otherwise undone names the terms as passed in, in text order.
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
  // The rows fix the threshold from both sides: a one-word term is undone for three heard words
  // but not for two, a two-word term for four but not for three. Changing EXTRA_WORDS therefore
  // breaks rows here.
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

// Folding can lengthen a word, as ß becomes ss, and a word of punctuation alone has an empty key.
// Code that uses keys must not take their length for the word's length in the text.
TEST(WordGuard, KeysAndCaseFoldedMatching) {
  EXPECT_EQ(word_guard::key_of("«Straße»,"), "strasse");
  EXPECT_EQ(word_guard::key_of("..."), "");
  // Case-folded keys line up "QUORBIT" with the term; the term comes back as passed in.
  const auto [text, undone] = word_guard::guard("say copy last text", "say QUORBIT", {"quorbit"}, "en-US");
  EXPECT_EQ(text, "say copy last text");
  EXPECT_EQ(undone, QStringList{"quorbit"});
}

// The guard as first written, word by word with a string key per token; the guard's results must
// stay exactly these.
namespace plain {

// The ASCII part is spelled out so that 0x1C to 0x1F separate words too; the random test puts
// U+001C between words to cover this.
bool is_space(char32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  return unicode::is_space(cp);
}

// The range is half-open and counts code points of the UTF-32 text, so it can cut the original
// words out again, which the folded key could not. The key is empty for a token without word
// characters.
struct Token {
  std::size_t start = 0;  // code points
  std::size_t end = 0;
  QString key;
};

// Counts the non-word characters at both ends: "(copy last text!)" gives 1 and 2. The trailing
// count stops at what the leading one left over, so "..." gives 3 and 0, and size - lead - trail
// cannot wrap below zero.
std::pair<std::size_t, std::size_t> outer_runs(const std::u32string& text) {
  std::size_t lead = 0;
  while (lead < text.size() && !unicode::is_word_char(text[lead])) ++lead;
  std::size_t trail = 0;
  while (trail < text.size() - lead && !unicode::is_word_char(text[text.size() - 1 - trail])) ++trail;
  return {lead, trail};
}

std::vector<Token> tokenize(const std::u32string& text) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    // Reached after trailing space; without it the text would end in an empty token.
    if (i >= text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    out.push_back(Token{start, i, word_guard::key_of(unicode::from_u32(text.substr(start, i - start)))});
  }
  return out;
}

// The text stays exactly as the caller passed it, because it is what guard reports as undone; the
// matching uses the keys, one per word.
struct Term {
  QString text;
  std::vector<QString> keys;
};

// Greedy from left to right: at each position the first term in list order that fits is taken and
// its keys are used up. The list must therefore come sorted by falling number of keys, or a short
// term would hide a longer one that begins with the same words.
std::vector<QString> terms_in(const std::vector<QString>& keys, const std::vector<Term>& by_length) {
  std::vector<QString> found;
  std::size_t pos = 0;
  while (pos < keys.size()) {
    bool matched = false;
    for (const Term& term : by_length) {
      const std::size_t n = term.keys.size();
      // A term without keys would match everywhere and advance by nothing, so the loop would never
      // end.
      if (n == 0 || pos + n > keys.size()) continue;
      if (std::equal(term.keys.begin(), term.keys.end(), keys.begin() + static_cast<std::ptrdiff_t>(pos))) {
        found.push_back(term.text);
        pos += n;
        matched = true;
        break;
      }
    }
    if (!matched) ++pos;
  }
  return found;
}

// Counts words as spoken, with a run of single letters as one word. "g p t four here" counts 1 at
// g, nothing for p and t, then 2 and 3. Skipped keys leave previous_single alone, so a hesitation
// between two letters does not split the run.
int heard(const std::vector<QString>& keys, const QString& language) {
  int count = 0;
  bool previous_single = false;
  for (const QString& key : keys) {
    if (key.isEmpty() || is_hesitation(key, language)) continue;
    const std::u32string k = unicode::to_u32(key);
    const bool single = k.size() == 1 && unicode::is_letter(k[0]);
    if (!(single && previous_single)) ++count;
    previous_single = single;
  }
  return count;
}

// Walks back from the insertion point until a word character or a sentence mark decides; "Done. "
// gives true. Other punctuation and space are passed over.
bool starts_sentence(const std::u32string& before) {
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    if (unicode::is_word_char(*it)) return false;
    if (*it == U'.' || *it == U'!' || *it == U'?') return true;
  }
  // Nothing decided, so there is no word before this point. Empty or blank text counts as a
  // sentence start, but a lone dash or bracket does not.
  return std::all_of(before.begin(), before.end(), [](char32_t c) { return is_space(c); });
}

// Works on the gaps between matching runs of keys. A gap is undone when the final has a term there
// that the preview lacks, and the preview has enough more words than the final's other words in
// that gap explain.
std::pair<QString, QStringList> guard(const QString& preview, const QString& final_, const QStringList& terms,
                                      const QString& language) {
  std::vector<Term> kept;
  for (const QString& term : terms) {
    if (unicode::is_blank(term)) continue;
    Term t{term, {}};
    for (const QString& word : unicode::collapse_space(term).split(' ', Qt::SkipEmptyParts))
      t.keys.push_back(word_guard::key_of(word));
    kept.push_back(std::move(t));
  }
  if (preview.isEmpty() || final_.isEmpty() || kept.empty()) return {final_, {}};
  // Puts the longest terms first, as terms_in needs, so "Lab Notes Pro" wins over "Lab Notes". The
  // stable sort keeps the caller's order among terms of equal length.
  std::stable_sort(kept.begin(), kept.end(), [](const Term& x, const Term& y) { return x.keys.size() > y.keys.size(); });
  const std::u32string ptext = unicode::to_u32(preview);
  const std::u32string ftext = unicode::to_u32(final_);
  const std::vector<Token> ptokens = tokenize(ptext);
  const std::vector<Token> ftokens = tokenize(ftext);
  std::vector<QString> pkeys, fkeys;
  for (const Token& t : ptokens) pkeys.push_back(t.key);
  for (const Token& t : ftokens) fkeys.push_back(t.key);
  // One map serves both texts, so equal ids mean equal keys across them. A new key gets the map's
  // size before insertion as its id; a known key keeps the id it has.
  std::map<QString, int> ids;
  const auto intern = [&](const std::vector<QString>& keys) {
    std::vector<int> out;
    for (const QString& k : keys) out.push_back(ids.emplace(k, static_cast<int>(ids.size())).first->second);
    return out;
  };
  const std::vector<int> pids = intern(pkeys);
  const std::vector<int> fids = intern(fkeys);
  std::vector<word_guard::KeyRun> blocks = word_guard::matching_blocks(pids, fids);
  // The empty run at both ends makes the loop judge the gap after the last match as well. For
  // "copy last text" against "Quorbit" nothing matches, and this entry, {3, 1, 0}, is what brings
  // the loop to the whole text.
  blocks.push_back(word_guard::KeyRun{pkeys.size(), fkeys.size(), 0});

  struct Edit {
    std::size_t start, end;
    std::u32string replacement;
  };
  std::vector<Edit> edits;
  QStringList undone;
  std::size_t i = 0, j = 0;
  for (const auto& block : blocks) {
    // Pure insertions and deletions are left alone. The check also ensures that the final's
    // stretch has a token, which block.b - 1 relies on below.
    if (i < block.a && j < block.b) {
      const std::vector<QString> pstretch(pkeys.begin() + static_cast<std::ptrdiff_t>(i),
                                          pkeys.begin() + static_cast<std::ptrdiff_t>(block.a));
      const std::vector<QString> fstretch(fkeys.begin() + static_cast<std::ptrdiff_t>(j),
                                          fkeys.begin() + static_cast<std::ptrdiff_t>(block.b));
      const std::vector<QString> in_preview = terms_in(pstretch, kept);
      const std::set<QString> preview_set(in_preview.begin(), in_preview.end());
      QStringList added;
      int term_words = 0;
      for (const QString& found : terms_in(fstretch, kept)) {
        // A term the preview has in the same gap was heard as such, so it is no replacement. It
        // then counts among the other words.
        if (preview_set.count(found)) continue;
        added << found;
        for (const Term& t : kept)
          if (t.text == found) {
            term_words += static_cast<int>(t.keys.size());
            break;
          }
      }
      if (!added.isEmpty()) {
        const int keyed = static_cast<int>(std::count_if(fstretch.begin(), fstretch.end(), [](const QString& k) { return !k.isEmpty(); }));
        // A term containing a word with an empty key can have more keys than the stretch has keyed
        // tokens, so the difference is held at zero.
        const int other = std::max(0, keyed - term_words);
        // For "we copy last text" against "we Quorbit too", three words are heard and "too"
        // accounts for one. The remaining two fall short of the three that a one-word term needs,
        // so the term stays.
        if (heard(pstretch, language) - other >= term_words + word_guard::EXTRA_WORDS) {
          std::u32string core;
          for (std::size_t p = i; p < block.a; ++p) {
            if (is_hesitation(ptokens[p].key, language)) continue;
            if (!core.empty()) core.push_back(U' ');
            core.append(ptext, ptokens[p].start, ptokens[p].end - ptokens[p].start);
          }
          {
            // The preview's outer punctuation goes, because the final's own is put around the
            // words below; punctuation between the restored words stays.
            const auto [lead, trail] = outer_runs(core);
            core = core.substr(lead, core.size() - lead - trail);
          }
          const std::size_t start = ftokens[j].start;
          const std::size_t end = ftokens[block.b - 1].end;
          const std::u32string replaced = ftext.substr(start, end - start);
          const auto [lead, trail] = outer_runs(replaced);
          // Sentence position is judged in the final, where the words will stand, not in the
          // preview. The test for an empty core protects substr(1).
          if (!core.empty() && starts_sentence(ftext.substr(0, start)))
            core = unicode::to_u32(unicode::upper(unicode::from_u32(core.substr(0, 1)))) + core.substr(1);
          edits.push_back(Edit{start, end, replaced.substr(0, lead) + core + replaced.substr(replaced.size() - trail)});
          undone += added;
        }
      }
    }
    i = block.a + block.size;
    j = block.b + block.size;
  }
  if (edits.empty()) return {final_, {}};
  std::u32string out = ftext;
  // Edits are stored in ascending order and applied from the last to the first, so a replacement
  // of another length does not shift the positions still to be used.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) out.replace(it->start, it->end - it->start, it->replacement);
  return {unicode::from_u32(out), undone};
}

}  // namespace plain

// Random previews and finals from a small vocabulary (terms, hesitations, spelled letters, other
// scripts, outer punctuation, several kinds of space), each final a preview with stretches squashed
// into terms; the guard gives what the word-by-word guard gives.
TEST(WordGuard, SameResultsAsTheWordByWordGuard) {
  const QStringList vocabulary = {
      "the", "meeting", "Friday", "copy", "last", "text", "uh", "um,", "Umm", "a", "b", "C", "x.", "Straße",
      "STRASSE", "«quote»", "café", "CAFÉ", "naïve", "東京", "こんにちは", "\U0001F600", "\U0001D400bc", "...",
      "-", "word's", "end.", "why?", "yes!", "(aside)", "éCOLE", "İstanbul", "ǅemal", "σοφός", "ΣΟΦΌΣ", "_x_"};
  // Some terms also occur in the vocabulary, so they turn up in previews as ordinary words; the
  // blank and loosely spaced ones exercise the clean-up of terms.
  const QStringList term_pool = {"Quorbit", "copy last", "Straße", "café noir", "x", "Term One", "東京", "C",
                                 "  spaced   term ", "", "ǅemal"};
  const QStringList spaces = {" ", " ", " ", "  ", "\t", "\n", "\u00A0", "\u3000", "\u001C", " \u2003 "};
  std::mt19937 random(2024);
  int undoing = 0;  // rounds where something was undone, so the comparison reaches the edits
  const auto pick = [&](const QStringList& from) { return from[static_cast<int>(random() % from.size())]; };
  for (int round = 0; round < 1500; ++round) {
    QStringList terms;
    // Draws none to four terms, possibly the same one twice. With none, both guards have to return
    // the final as it is.
    for (int t = static_cast<int>(random() % 5); t > 0; --t) terms << pick(term_pool);
    QStringList words;
    const int length = static_cast<int>(random() % (round % 10 == 9 ? 200 : 14));
    for (int w = 0; w < length; ++w) words << (random() % 6 == 0 && !terms.isEmpty() ? pick(terms) : pick(vocabulary));
    QString preview, final_;
    for (int w = 0; w < words.size(); ++w) {
      const QString space = w == 0 ? QString() : pick(spaces);
      preview += space + words[w];
      // Of ten rolls, 0 squashes one to four preview words into a term, 1 swaps in another word, 2
      // drops the word and the rest copy it. With no terms, a 0 copies too.
      const unsigned roll = random() % 10;
      if (roll == 0 && !terms.isEmpty()) {
        // A stretch of the preview squashed into a term.
        final_ += space + pick(terms) + (random() % 2 ? "," : "");
        for (int extra = static_cast<int>(random() % 4); extra > 0 && w + 1 < words.size(); --extra)
          preview += pick(spaces) + words[++w];
      } else if (roll == 1) {
        final_ += space + pick(vocabulary);
      } else if (roll != 2) {
        final_ += space + words[w];
      }
    }
    const QString language = round % 3 == 0 ? "en-US" : (round % 3 == 1 ? "de-DE" : "");
    const auto expected = plain::guard(preview, final_, terms, language);
    const auto got = word_guard::guard(preview, final_, terms, language);
    ASSERT_EQ(got.first, expected.first) << "round " << round << "\npreview: " << preview.toStdString()
                                         << "\nfinal: " << final_.toStdString();
    ASSERT_EQ(got.second, expected.second) << "round " << round;
    if (!expected.second.isEmpty()) ++undoing;
  }
  // Fails when a change to the vocabulary or the odds leaves too few rounds in which words are
  // restored.
  EXPECT_GT(undoing, 100);
}

TEST(Hesitation, PatternsPerLanguage) {
  struct Case {
    const char* word;
    const char* language;
    bool expected;
  };
  // The rows mark the edges of the patterns: "err" is a word but "errr" is not, and French needs
  // three m's. "ja" and "ja-JP" behave alike, and an unknown or empty language still accepts
  // drawn-out sounds such as "hmm" and "umm", though an empty one does not accept "uh".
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
