// The assistant's capture of a 1920 × 1080 monitor to a window's PNG through the monitor grab, and a
// clipboard lease taken and given back, on the simulated desktop (its own main: it needs the toolkit).
#include "assistant/accessibility.h"
#include "assistant/ui/capture.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/compositor.h"
#include "platform/sim/install.h"
#include "platform/sim/monitor_painter.h"
#include "platform/sim/session.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace vesk;

namespace {

std::u16string device_of(QScreen* screen) { return screen->name().toStdU16String(); }

void BM_CaptureWindowToPng(benchmark::State& state) {
  auto desk = sim::Desktop::create();
  sim::install_session(desk);
  sim::install_compositor(desk);
  QScreen* screen = QGuiApplication::primaryScreen();
  sim::MonitorSpec monitor;
  monitor.device = device_of(screen);
  monitor.rect = {0, 0, 1920, 1080};
  monitor.work = monitor.rect;
  monitor.primary = true;
  desk->add_monitor(monitor);
  desk->add_process({900, u"C:\\Apps\\Ledger.exe"});
  sim::WindowSpec w;
  w.process_id = 900;
  w.thread_id = 901;
  w.title = u"Ledger";
  w.rect = {0, 0, 1920, 1080};
  const os::Hwnd window = desk->add_window(w);
  desk->set_foreground(window);
  const assistant::Target target = assistant::WindowsAccessibility::identity(window);
  // The real monitor's screen reports its own size; the grab is the simulated monitor's painter.
  assistant::CaptureService capture([&](QScreen* s) { return sim::paint_monitor(*desk, device_of(s)); });
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(capture(target, assistant::CancelToken::make()));
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      break;
    }
  }
}
BENCHMARK(BM_CaptureWindowToPng)->Unit(benchmark::kMillisecond);

void BM_ClipboardLeaseBeginAndRestore(benchmark::State& state) {
  auto desk = sim::Desktop::create();
  auto session = sim::install_session(desk);
  session.clipboard->copy_text(std::u16string(2000, u'x'));
  assistant::ClipboardLease lease(std::make_shared<assistant::SystemClipboard>());
  for (auto _ : state) lease.restore(lease.begin(QStringLiteral("a pasted line\nand another")));
}
BENCHMARK(BM_ClipboardLeaseBeginAndRestore)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
