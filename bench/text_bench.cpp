// Text rules that run on every finished segment and every record.
#include "core/term_digest.h"
#include "core/unicode.h"
#include "records/stats.h"

#include <benchmark/benchmark.h>

namespace {

// Measures word counting, normalising with folding, and the digest of a 300-term list; the first
// two share one passage of mixed scripts, accents and an emoji, built on first use and then
// reused.
const QString& passage() {
  static const QString text = QString::fromUtf8(
      "Straße, well-known café — don't stop. 我们今天去北京。 नमस्ते दुनिया 😀 ").repeated(40);
  return text;
}

void BM_CountWords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vesk::records::count_words(passage()));
}
BENCHMARK(BM_CountWords);

void BM_FoldAndNormalise(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vesk::unicode::fold(vesk::unicode::nfc(passage())));
}
BENCHMARK(BM_FoldAndNormalise);

void BM_VocabularyDigest(benchmark::State& state) {
  // Filled before the loop so that only the digest is timed.
  QStringList terms;
  for (int i = 0; i < 300; ++i) terms << QStringLiteral("Term %1").arg(i);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::vocabulary_digest(terms));
}
BENCHMARK(BM_VocabularyDigest);

}  // namespace
