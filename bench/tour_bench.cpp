// The tour's per-move paths: a practice-passage hover answer (asked on every pointer move over the
// tour window) and a guide-card refresh (every 60 ms while it follows the dictation card).
#include "tour/practice_passage.h"
#include "tour/tour_coach.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>

namespace {

using vesk::tour::PracticePassage;
using vesk::tour::TourCoach;

void BM_PassageHover(benchmark::State& state) {
  QWidget window;
  window.resize(600, 220);
  auto* passage = new PracticePassage(&window);
  passage->setGeometry(0, 20, 560, 180);
  window.show();
  QApplication::processEvents();
  const auto rects = passage->sentence_rects(1);
  const QPointF point = passage->mapToGlobal(rects.front().center());
  for (auto _ : state) {
    auto answer = passage->query(QStringLiteral("hover"), {point});
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_PassageHover)->Unit(benchmark::kMicrosecond);

void BM_CoachRefresh(benchmark::State& state) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  int step = 0;
  TourCoach coach([&] {
    // The dictation card moves a little between ticks, as it does while it follows a caret.
    const QRectF target(area.left() + 800 + (step % 7), area.top() + 600, 96, 40);
    return std::optional(std::make_pair(QStringLiteral("Say a sentence, then press Right Ctrl again."),
                                        std::optional<QRectF>(target)));
  });
  coach.follow(true);
  for (auto _ : state) {
    ++step;
    coach.refresh();
  }
  coach.follow(false);
}
BENCHMARK(BM_CoachRefresh)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
