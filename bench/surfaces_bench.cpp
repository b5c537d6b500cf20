// Frames of the floating surfaces on the software rasteriser: one voice ribbon card while a voice is
// heard (live words, recording, voice energy 0.5) and one expanded pebble (caption, mark at morph 0.6,
// loading light), each into an image at 1 and 1.5 device pixels per point. A 60 fps surface has
// about 16 ms a frame; the goal here is under 2 ms.
#include "core/clock.h"
#include "surfaces/audio_mark.h"
#include "surfaces/glass.h"
#include "surfaces/pebble.h"
#include "surfaces/voice_ribbon.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

using vesk::surfaces::visuals::VoiceRibbon;
namespace pebble = vesk::surfaces::pebble;

class BenchCard final : public pebble::Pebble<VoiceRibbon> {
 public:
  explicit BenchCard(std::shared_ptr<vesk::ManualClock> clock) : Pebble(nullptr, false, false, clock) {
    init_pebble("dictation", clock, [] { return QPoint(-5000, -5000); });
    pebble::PebbleCore& pb = pebble();
    auto* label = new QLabel("We can ship on Thursday if the review lands today; otherwise Monday.");
    label->setWordWrap(true);
    auto* scroll = new QScrollArea;
    scroll->setWidget(label);
    scroll->setWidgetResizable(true);
    pb.caption_layout->addWidget(scroll);
    pb.caption_content = label;
    pb.caption_scroll = scroll;
    auto* row = new QHBoxLayout(pb.controls);
    row->setContentsMargins(56, 6, 10, 6);
    auto* languages = new QComboBox;
    languages->addItem("English (US)");
    row->addWidget(languages);
    row->addStretch();
    auto* finish = new QPushButton("Finish");
    finish->setObjectName("primary");
    row->addWidget(finish);
    pb._caption_present = true;
    pb.morph_step(1.0);
    pb._audio_morph = 0.6;
    pb._audio_smooth = 0.5;
    pb._loading = 0.7;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    pebble().paint_pebble(p);
  }
};

void frame(benchmark::State& state, QWidget& widget, double dpr) {
  QImage image(QSize(std::ceil(widget.width() * dpr), std::ceil(widget.height() * dpr)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  for (auto _ : state) {
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    benchmark::DoNotOptimize(image.constBits());
  }
}

void BM_RibbonCardFrame(benchmark::State& state) {
  auto clock = std::make_shared<vesk::ManualClock>();
  VoiceRibbon ribbon(nullptr, true, true, clock);  // floating, as the dictation card shows it
  ribbon.set_state("recording", QString("en-US"));
  ribbon.set_transcript(QString("Thanks for the notes. I moved the launch review to Thursday and asked Dana to"),
                        QString("bring the numbers"));
  ribbon.elapsed = 42;
  ribbon.displayed_bars = {0.2, 0.3, 0.38, 0.3, 0.2};  // voice energy 0.5
  clock->advance(1);
  frame(state, ribbon, state.range(0) / 10.0);
}
BENCHMARK(BM_RibbonCardFrame)->Arg(10)->Arg(15)->Unit(benchmark::kMicrosecond);

void BM_ExpandedPebbleFrame(benchmark::State& state) {
  auto clock = std::make_shared<vesk::ManualClock>();
  BenchCard card(clock);
  card.pebble().fit_popup();
  clock->advance(0.7);  // the loading light mid-sweep
  frame(state, card, state.range(0) / 10.0);
}
BENCHMARK(BM_ExpandedPebbleFrame)->Arg(10)->Arg(15)->Unit(benchmark::kMicrosecond);

// The card's night glass alone (shadow, notch and mark), the largest share of a ribbon frame, painted
// over anything (0: layer by layer) or onto a cleared surface as the floating card does (1).
void BM_RibbonGlassOnly(benchmark::State& state) {
  const double dpr = state.range(0) / 10.0;
  QImage image(QSize(std::ceil(320 * dpr), std::ceil(160 * dpr)), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  vesk::surfaces::theme::Glass glass;
  glass.radius = 34;
  glass.over_clear = state.range(1) != 0;  // the ribbon's own glass is painted onto its cleared window
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter p(&image);
    vesk::surfaces::theme::paint_glass(p, QRectF(16, 22, 288, 120), glass);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_RibbonGlassOnly)->Args({10, 0})->Args({15, 0})->Args({10, 1})->Args({15, 1})->Unit(benchmark::kMicrosecond);

// The expanded pebble's mark alone (morph 0.6, energy 0.5, loading light), its ribbon stroked afresh
// every frame (0) or held from the frame before (1), as while the voice holds still.
void BM_PebbleMarkOnly(benchmark::State& state) {
  const double dpr = state.range(0) / 10.0;
  const bool held = state.range(1) != 0;
  QImage image(QSize(std::ceil(60 * dpr), std::ceil(40 * dpr)), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  const pebble::Envelope envelope = [](double u) { return 0.4 + 0.5 * u; };
  for (auto _ : state) {
    if (!held) pebble::clear_ribbon_cache();
    image.fill(Qt::transparent);
    QPainter p(&image);
    pebble::paint_audio_mark(p, QPointF(30, 20), 26, 0.5, 1.3, 0.6, 0.7, 700.0, envelope);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_PebbleMarkOnly)->Args({10, 0})->Args({15, 0})->Args({10, 1})->Args({15, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
