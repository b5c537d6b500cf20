// The per-segment text pipeline in sequence: the word-list guard, the alias corrections (300 terms,
// 50 misheard forms), the Exact tidy and the Layout rebuild, on passages of 1,000 and 10,000 words.
// Goal: 10,000 words in 10 ms or less, growing linearly with the passage.
#include "text/corrections.h"
#include "text/formatting.h"
#include "text/tidy.h"
#include "text/word_guard.h"

#include <benchmark/benchmark.h>

#include <QSet>
#include <QStringList>

namespace {

namespace t = vesk::text;

// Times the text stages together and one by one on generated passages, fitting each result to
// linear growth. A passage is drawn from the lexicon with a fixed seed, and from it come a
// slightly different preview for the guard and a paragraphed proposal for the layout stage. The
// word list is built once and shared. In the full pipeline each stage takes the previous stage's
// output, while the single-stage benchmarks work on the raw passage.
const QStringList& lexicon() {
  static const QStringList words = {"the", "project", "meeting", "is", "on", "Friday", "and", "we", "should", "review",
                                    "notes", "before", "it", "starts", "please", "send", "me", "your", "draft", "by",
                                    "noon", "thanks", "for", "help", "with", "budget", "numbers", "café", "naïve",
                                    "mark", "down", "uh", "um,", "so", "okay", "sam", "kubernetes", "jira", "week"};
  return words;
}

// Terms, of which the first 50 have a misheard form that the passages contain.
struct WordList {
  QStringList terms;
  t::corrections::Aliases aliases;
  QSet<QString> protected_terms;
};

const WordList& word_list() {
  static const WordList list = [] {
    WordList out;
    for (int i = 0; i < 300; ++i) {
      const QString term = QStringLiteral("Term%1").arg(i);
      out.terms << term;
      // Stored in lower case, unlike the entry in terms: Term7 is protected as term7.
      out.protected_terms.insert(term.toLower());
      if (i < 50) out.aliases.emplace_back(QStringLiteral("misheard %1").arg(i), term);
    }
    // A 51st alias, whose two words are both in the lexicon, so it can match wherever they happen
    // to fall side by side. Its replacement is not among the terms.
    out.aliases.emplace_back("mark down", "markdown");
    return out;
  }();
  return list;
}

QString passage(int words) {
  QStringList out;
  out.reserve(words);
  // The fixed seed gives the same passage on every run, so timings stay comparable. Unsigned
  // arithmetic makes the overflow in the next step wrap in a defined way. The first step gives
  // pick 332, and 332 % 39 = 20 selects "noon".
  unsigned seed = 7;
  for (int i = 0; i < words; ++i) {
    seed = seed * 1103515245u + 12345u;
    const unsigned pick = (seed >> 16) % 1000;
    // About one pick in a hundred becomes a misheard form. Pick 3 gives "misheard 15"; the numbers
    // are multiples of 5 from 0 to 45, all within the aliased range.
    if (pick < 10) {
      out << QStringLiteral("misheard") << QString::number(pick * 5 % 50);
      // The pair counts as two words. If it starts at the last position, the passage ends one word
      // over the requested length.
      ++i;
    } else {
      out << lexicon()[static_cast<int>(pick % lexicon().size())];
    }
    if (i % 17 == 16) out.last() += '.';
  }
  return out.join(' ');
}

// The live preview of the same passage: the recognizer heard a few words differently.
QString preview_of(const QString& text) {
  QStringList words = text.split(' ');
  // Changes words 100, 300, 500 and so on, counted from zero: five in a passage of 1,000 words,
  // fifty in one of 10,000.
  for (qsizetype i = 100; i < words.size(); i += 200) words[i] = QStringLiteral("otherwise");
  return words.join(' ');
}

// A proposal that breaks the text into paragraphs of about 40 words.
QString proposal_for(const QString& text) {
  QString out = text;
  int spaces = 0;
  for (qsizetype i = 0; i < out.size(); ++i) {
    // Only spaces are counted, so the inserted line breaks do not disturb the count as the string
    // grows. A text of 1,000 words has 999 spaces and gets 24 breaks; the words themselves stay
    // untouched.
    if (out[i] == ' ' && ++spaces % 40 == 0) out.replace(i, 1, QStringLiteral("\n\n"));
  }
  return out;
}

QString pipeline(const QString& preview, const QString& text, const QString& proposal) {
  const WordList& list = word_list();
  const auto [guarded, undone] = t::word_guard::guard(preview, text, list.terms, "en-US");
  const auto [corrected, applied] = t::corrections::correct(guarded, list.aliases, list.protected_terms);
  const QString tidied = t::tidy(corrected, "en-US");
  // A refused proposal yields no value, and the tidied text is then returned as it stands.
  return t::formatting::layout_rebuild(tidied, proposal).value_or(tidied);
}

void BM_TextPipeline(benchmark::State& state) {
  const QString text = passage(static_cast<int>(state.range(0)));
  const QString preview = preview_of(text);
  // The proposal is made from what the stages before Layout give, as the server would see it.
  const WordList& list = word_list();
  // Must repeat the first three stages of pipeline with the same arguments, or the proposal would
  // be made from a different text than the one Layout receives there.
  const QString before_layout =
      t::tidy(t::corrections::correct(t::word_guard::guard(preview, text, list.terms, "en-US").first, list.aliases,
                                      list.protected_terms)
                  .first,
              "en-US");
  const QString proposal = proposal_for(before_layout);
  // Checked before timing because pipeline hides a refusal behind its fallback, and the loop would
  // then measure a run without the rebuild.
  if (!t::formatting::layout_rebuild(before_layout, proposal)) state.SkipWithError("the proposal was refused");
  for (auto _ : state) benchmark::DoNotOptimize(pipeline(preview, text, proposal));
  // Hands the requested word count to the linear fit, which compares the two sizes.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TextPipeline)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_Guard(benchmark::State& state) {
  const QString text = passage(static_cast<int>(state.range(0)));
  const QString preview = preview_of(text);
  for (auto _ : state) benchmark::DoNotOptimize(t::word_guard::guard(preview, text, word_list().terms, "en-US"));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Guard)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_Aliases(benchmark::State& state) {
  const QString text = passage(static_cast<int>(state.range(0)));
  const WordList& list = word_list();
  for (auto _ : state) benchmark::DoNotOptimize(t::corrections::correct(text, list.aliases, list.protected_terms));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Aliases)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_Tidy(benchmark::State& state) {
  const QString text = passage(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(t::tidy(text, "en-US"));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Tidy)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_LayoutRebuild(benchmark::State& state) {
  const QString text = passage(static_cast<int>(state.range(0)));
  // Made from the same raw passage that is rebuilt below, so the two differ only in their breaks.
  const QString proposal = proposal_for(text);
  for (auto _ : state) benchmark::DoNotOptimize(t::formatting::layout_rebuild(text, proposal));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LayoutRebuild)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
