// The reader's surfaces on the software rasteriser: one paint of the screen picker over a frozen
// monitor (1920 × 1080 at 100 %, and a 2560 × 1440 monitor at 150 %) with the blur already made, the
// start marker pulsing and the click ripple; a press and release on the picker until `picked` is
// delivered (its share of the time from the reader click to the first speech request); and one frame
// of the reader card while it reads (the frame tick and its paint). Goals: a picker paint under 8 ms,
// the pick under 1 ms.
#include "core/clock.h"
#include "reader/reader_capture.h"
#include "reader/reader_state.h"
#include "reader/ui/picker.h"
#include "reader/ui/reader_card.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

namespace ui = vesk::reader::ui;
namespace capture = vesk::reader::capture;

// A monitor of `physical` pixels at `ratio`, with some text-like strokes on a light page.
capture::MonitorSnapshot snapshot(QSize physical, double ratio) {
  capture::MonitorSnapshot s;
  s.image = QImage(physical, QImage::Format_ARGB32_Premultiplied);
  s.image.fill(QColor(0xF4, 0xF1, 0xEA));
  {
    QPainter p(&s.image);
    for (int y = 120; y < physical.height() - 120; y += 36) p.fillRect(QRect(140, y, physical.width() - 600, 14), QColor(40, 40, 40));
  }
  s.image.setDevicePixelRatio(ratio);
  const QSize logical(static_cast<int>(std::lround(physical.width() / ratio)), static_cast<int>(std::lround(physical.height() / ratio)));
  s.logical_geometry = QRect(QPoint(0, 0), logical);
  s.physical_geometry = {0, 0, physical.width(), physical.height()};
  s.dpr = ratio;
  s.screen_name = "\\\\.\\DISPLAY1";
  return s;
}

void BM_PickerPaint(benchmark::State& state) {
  const QSize physical(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const double ratio = state.range(2) / 100.0;
  ui::PickerOptions options;
  options.reduced_motion = true;
  options.highlight = true;
  options.highlight_rects = {QRectF(92, 80, 600, 24), QRectF(92, 104, 420, 24)};
  ui::SelectionOverlay picker(snapshot(physical, ratio), std::nullopt, options);
  picker.mode = ui::SelectionOverlay::Mode::picked;
  vesk::reader::ReaderPick pick;
  pick.kind = vesk::reader::PickKind::point;
  pick.start = QPoint(100, 90);
  picker.pick = pick;
  picker.hover_rects = {QRectF(92, 80, 600, 24), QRectF(92, 104, 600, 24), QRectF(92, 128, 300, 24)};
  picker._pulse = 0.5;
  picker._ripple = 0.45;
  picker._ripple_at = QPoint(100, 90);
  picker._blur = 1;
  QImage image(physical, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  {
    QPainter warm(&image);
    picker.paint_picker(warm);  // makes and keeps the blur
  }
  for (auto _ : state) {
    QPainter p(&image);
    picker.paint_picker(p);
    p.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_PickerPaint)->Args({1920, 1080, 100})->Args({2560, 1440, 150})->Unit(benchmark::kMillisecond);

void BM_PickerPressRelease(benchmark::State& state) {
  ui::PickerOptions options;
  options.reduced_motion = true;
  ui::SelectionOverlay picker(snapshot(QSize(1920, 1080), 1.0), std::nullopt, options);
  picker.show();
  int picks = 0;
  QObject::connect(&picker, &ui::SelectionOverlay::picked, [&](const vesk::reader::ReaderPick&) { ++picks; });
  const QPointF at(640, 400);
  for (auto _ : state) {
    QMouseEvent down(QEvent::MouseButtonPress, at, picker.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&picker, &down);
    QMouseEvent up(QEvent::MouseButtonRelease, at, picker.mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&picker, &up);
    state.PauseTiming();
    picker.mode = ui::SelectionOverlay::Mode::idle;  // ready for the next pick
    picker.pick.reset();
    state.ResumeTiming();
  }
  if (picks != static_cast<int>(state.iterations())) state.SkipWithError("a pick was not delivered");
}
BENCHMARK(BM_PickerPressRelease)->Unit(benchmark::kMicrosecond);

// The reader card while it reads a sentence, its fourth word spoken, the caption and entrance settled.
struct ReadingCard {
  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();
  ui::ReaderOverlay card{nullptr, false, clock, [] { return QPoint(-5000, -5000); }};
  int step = 0;

  ReadingCard() {
    card.set_content(vesk::reader::ReaderContent("The committee met on Tuesday to review the plans for the new library.",
                                                 vesk::reader::ReaderSource::accessible, true, "en-US"));
    card.set_phase(vesk::reader::ReaderPhase::buffering);
    card.place_on_screen(QGuiApplication::primaryScreen());
    card.show();
    card.set_sentence("The committee met on Tuesday to review the plans for the new library.");
    card.set_phase(vesk::reader::ReaderPhase::reading);
    if (card._appear) card._appear->setCurrentTime(card._appear->duration());
    if (card._enter) card._enter->setCurrentTime(card._enter->duration());
    card.set_word(4);
  }
  // One frame: 16 ms pass, the voice's level moves, the frame tick runs and the card is drawn.
  void frame(QImage& image) {
    clock->advance(0.016);
    card.set_audio_level(0.5 + 0.4 * std::sin(0.3 * step++));
    card.frame_tick();
    image.fill(Qt::transparent);
    card.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  QImage canvas(double ratio) const {
    QImage image(card.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    return image;
  }
};

void BM_ReaderCardFrame(benchmark::State& state) {
  ReadingCard reading;
  QImage image = reading.canvas(state.range(0) / 10.0);
  for (auto _ : state) {
    reading.frame(image);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_ReaderCardFrame)->Arg(10)->Arg(15)->Unit(benchmark::kMicrosecond);

// With VESK_CARD_FRAMES naming a folder: the first 40 frames of the card at both ratios as PNG files
// ("card-10-07.png": ratio 1.0, frame 7), so two builds' frames can be compared pixel for pixel.
void save_card_frames(const QString& folder) {
  for (const int ratio : {10, 15}) {
    ReadingCard reading;
    QImage image = reading.canvas(ratio / 10.0);
    for (int i = 0; i < 40; ++i) {
      reading.frame(image);
      image.save(QStringLiteral("%1/card-%2-%3.png").arg(folder).arg(ratio).arg(i, 2, 10, QLatin1Char('0')));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  if (const char* folder = std::getenv("VESK_CARD_FRAMES")) save_card_frames(QString::fromLocal8Bit(folder));
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
