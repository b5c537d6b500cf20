// The voice controller's hot paths on the UI thread: one "state" message reaching the assistant card,
// and a wake (a turn opening) reaching the speech worker's start with a ready token.
#include "assistant/ui/voice_controller.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

namespace voice = vesk::assistant::voice;
namespace ui = vesk::assistant::ui;

namespace {

struct NoDetector : vesk::speech::WakeDetector {
  bool feed(const QByteArray&) override { return false; }
  void reset() override {}
};
struct QuietStream final : vesk::os::AudioInputStream {
  void start() override {}
  void stop() override {}
  void close() override {}
  bool active() const override { return false; }
};
struct NoResource final : vesk::assistant::WorkerResource {
  void close() override {}
};

// A voice controller on the real conversation audio, card, assistant controller and speech worker
// (whose connection fails at once, after the timed part).
struct Rig {
  std::shared_ptr<vesk::speech::AudioOwner> owner = std::make_shared<vesk::speech::AudioOwner>();
  std::shared_ptr<vesk::speech::Gemini> gemini = std::make_shared<vesk::speech::Gemini>(
      owner, vesk::SystemClock::shared(),
      [](const QString&) -> std::unique_ptr<vesk::speech::LiveSocket> { throw std::runtime_error("offline"); });
  ui::AssistantCard card{true};
  std::shared_ptr<vesk::assistant::ToolWorker> worker =
      std::make_shared<vesk::assistant::ToolWorker>([] { return std::make_unique<NoResource>(); });
  ui::AssistantController assistant{&card, worker, {}};
  std::unique_ptr<voice::VoiceController> controller;
  Rig() {
    voice::VoiceController::Options o;
    o.detector = std::make_shared<NoDetector>();
    o.owner = owner;
    o.transcriber = gemini;
    o.assistant = &assistant;
    o.prepared_token = [](const QString&) { return std::optional<QString>(QStringLiteral("ready-token")); };
    o.capture_target = [] { return std::optional<vesk::assistant::Target>(); };
    o.pump_factory = [](voice::MicrophonePump::Consume c, voice::MicrophonePump::Failed f, const QString& m) {
      return std::make_unique<voice::MicrophonePump>(std::move(c), std::move(f), m,
                                                     [](vesk::os::AudioInputCallback) { return std::make_unique<QuietStream>(); });
    };
    controller = std::make_unique<voice::VoiceController>(std::move(o));
  }
  ~Rig() {
    controller->close();
    worker->close();
  }
};

void BM_StateMessageToCard(benchmark::State& state) {
  Rig rig;
  rig.controller->start(true);
  QCoreApplication::processEvents();
  voice::VoiceMessage m;
  m.kind = QStringLiteral("state");
  m.state = QStringLiteral("listening");
  for (auto _ : state) {
    m.epoch = rig.controller->epoch();
    const auto start = std::chrono::steady_clock::now();
    rig.controller->handle(m);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_StateMessageToCard)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

// From the turn opening (the wake's hand-over) to the speech worker started with the ready token.
void BM_WakeToStartTranscription(benchmark::State& state) {
  Rig rig;
  rig.controller->start(false);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    rig.controller->audio().activate_manually();
    QCoreApplication::processEvents();  // the queued "state" and "start" messages
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!rig.gemini->busy() && !rig.controller->request_id()) state.SkipWithError("no transcription started");
    rig.controller->stop();
    while (rig.gemini->busy()) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    rig.controller->start(false);
  }
}
BENCHMARK(BM_WakeToStartTranscription)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
