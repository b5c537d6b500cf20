// From the owner's pick to the first speech request of a point read: the pick answered by a passage
// that knows its text at once, the chunking and the scheduler, and the worker that starts the
// request. Once with an instant speech call (the time to `stream`), once against the in-process HTTPS
// server on a warm connection (the time until the server holds the request).
#include "reader/reader.h"

#include "reader/reader_gemini.h"
#include "support/https_server.h"
#include "support/test_ca.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace vesk;
using namespace vesk::reader;

// A picker without a window: it keeps the snapshot it was given and draws nothing. The pick comes
// from the rig, which calls on_picked itself.
class NoPicker : public Picker {
 public:
  explicit NoPicker(capture::MonitorSnapshot s) : snap(std::move(s)) {}
  const capture::MonitorSnapshot& snapshot() const override { return snap; }
  void show() override {}
  void show_hover(const std::vector<QRectF>&, bool) override {}
  void show_range(const std::vector<QRectF>&, bool) override {}
  // Neither this nor play_pick runs the callback it is handed, so nothing that waits for the end
  // of an animation goes ahead here.
  void play_click(const std::vector<QRectF>&, std::function<void()>, bool) override {}
  void play_pick(std::function<void()>) override {}
  void hide_for_extraction() override {}
  void dispose() override {}
  capture::MonitorSnapshot snap;
};

// Claims every point and answers from fixed strings, so finding the text costs next to nothing in
// the measured time.
class Passage : public PracticePassage {
 public:
  bool claims(QPointF) override { return true; }
  std::optional<PracticeAnswer> query(const QString& kind, const std::vector<QPointF>&) override {
    // A hover gets the first sentence alone; any other kind gets the whole passage, which begins
    // with that same sentence.
    if (kind == "hover") return PracticeAnswer{"The clicked sentence is read first. ", {}, true, false};
    return PracticeAnswer{"The clicked sentence is read first. Then the rest of the page follows it.", {}, true, false};
  }
};

struct Rig {
  std::shared_ptr<NoPicker> picker;
  std::unique_ptr<ReaderController> controller;
  records::Settings settings;
  // Atomic because the speech call or the server's handler may set it from another thread while
  // pick_until_asked polls it.
  std::atomic<bool> asked{false};

  explicit Rig(Speak speak) {
    ReaderController::Options o;
    o.settings = &settings;
    o.key = [] { return QStringLiteral("token"); };
    o.target = [] {
      platform::Target t;
      t.hwnd = 7;
      return t;
    };
    // No screen is grabbed: a 64 × 64 image is paired with the geometry of a 1920 × 1080 monitor,
    // which contains the pick at (100, 100). The screen name comes from the primary screen, so a
    // QGuiApplication must exist by then.
    o.capture = [](const platform::Target&) {
      capture::MonitorSnapshot s;
      s.image = QImage(64, 64, QImage::Format_RGB32);
      s.logical_geometry = QRect(0, 0, 1920, 1080);
      s.physical_geometry = {0, 0, 1920, 1080};
      s.screen_name = QGuiApplication::primaryScreen()->name();
      return s;
    };
    // Keeps a share of the picker it hands over, so that pick_until_asked can reach the one made
    // for the current start.
    o.selector_factory = [this](const PickerRequest& r) {
      picker = std::make_shared<NoPicker>(r.snapshot);
      return picker;
    };
    auto passage = std::make_shared<Passage>();
    o.practice = [passage]() -> std::optional<std::pair<std::shared_ptr<PracticePassage>, os::Hwnd>> {
      // The same window handle, 7, that the target above reports.
      return std::make_pair(std::static_pointer_cast<PracticePassage>(passage), os::Hwnd(7));
    };
    o.tts = std::move(speak);
    o.keyboard_language = [] { return QStringLiteral("en-US"); };
    o.accessibility = std::make_shared<accessibility::ReaderAccessibility>();
    controller = std::make_unique<ReaderController>(std::move(o));
  }

  // One pick, timed until the speech call has begun.
  void pick_until_asked() {
    // Cleared before the start, so a flag left by the previous pick cannot end the wait at once.
    // The wait then keeps processing events on this thread, so that work queued to it can run.
    asked = false;
    controller->start();
    picker->on_picked(ReaderPick{PickKind::point, QPoint(100, 100), std::nullopt, std::nullopt});
    while (!asked) QCoreApplication::processEvents();
  }
};

void BM_PickToFirstSpeechCall(benchmark::State& state) {
  // The speech call must exist before the rig that takes it, so it reaches the rig through this
  // pointer, which is filled in once the rig is built.
  Rig* rig = nullptr;
  Rig local([&rig](const QString&, const QString&, const QString&, const QString&, int generation, const CancelEventPtr&,
                   const UsageCallback&, const GeminiTTS::PartialCallback&) {
    if (rig) rig->asked = true;
    TTSChunk chunk;
    chunk.generation = generation;
    // Ends the read as soon as the call is noted, with no audio made. The return after it is never
    // reached, but it gives the lambda its TTSChunk result type.
    throw TTSStreamError("bench", QStringLiteral("cancelled"));
    return chunk;
  });
  rig = &local;
  for (auto _ : state) {
    local.pick_until_asked();
    state.PauseTiming();
    local.controller->cancel();
    state.ResumeTiming();
  }
  local.controller->close();
}
BENCHMARK(BM_PickToFirstSpeechCall)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_PickToFirstRequestAtTheServer(benchmark::State& state) {
  test::HttpsServer server;
  // Null until the rig exists, as the server and its route are set up first. The handler sets the
  // flag before it replies, so the reply is no part of the wait.
  std::atomic<bool>* flag = nullptr;
  server.route("POST", "/functions/v1/tts", [&](test::Exchange& ex) {
    if (flag) *flag = true;
    ex.begin_stream(200, "text/event-stream");
    ex.sse("[DONE]");
    ex.end();
  });
  service::http::ClientOptions options;
  options.ca_bundle = test::TestCa::shared().ca_path_utf8();
  GeminiTTS::Options tts;
  tts.url = QString::fromStdString(server.base_url()) + "/functions/v1/tts";
  tts.headers = [](const QString&) { return service::Headers{}; };
  tts.transport = stream_interaction_over(std::make_shared<service::http::Client>(options));
  Rig rig(speak_with(std::make_shared<GeminiTTS>(tts)));
  flag = &rig.asked;
  rig.pick_until_asked();  // warms the connection
  rig.controller->cancel();
  for (auto _ : state) {
    rig.pick_until_asked();
    state.PauseTiming();
    rig.controller->cancel();
    // Untimed, like the cancel. A request that reached the server only after the next pick had
    // cleared the flag would be taken for that pick's own.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
  }
  rig.controller->close();
}
BENCHMARK(BM_PickToFirstRequestAtTheServer)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, which chooses its platform plugin when it is built. A
  // platform already set in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
