// From the wake word to the turn's transcription start with a ready voice token: the block on
// which the detector wakes goes through the conversation audio (a full 3 s pre-roll in its ring),
// whose start callback posts a queued message to the UI thread, where the mode hands over the
// reserve's token (and the reserve starts minting the next one). The speech worker's own start
// belongs to the voice controller and is not part of this figure.
#include "assistant/voice/assistant_mode.h"
#include "assistant/voice/conversation_audio.h"
#include "assistant/voice/microphone_pump.h"

#include <QCoreApplication>
#include <QObject>

#include <benchmark/benchmark.h>

#include <chrono>

namespace voice = vesk::assistant::voice;

namespace {

struct BlockDetector : vesk::speech::WakeDetector {
  bool wake = false;
  bool feed(const QByteArray&) override { return wake; }
  void reset() override {}
};

// The mode's view of the voice controller: started once, never stopped here.
class IdleVoice : public voice::VoiceControl {
 public:
  void set_language(const QString& language) override { language_ = language; }
  QString language() const override { return language_; }
  void set_token_source(TokenSource source) override { source_ = std::move(source); }
  void start(bool) override { running_ = true; }
  void stop() override { running_ = false; }
  bool running() const override { return running_; }
  QString audio_state() const override { return QStringLiteral("wake"); }
  std::int64_t audio_generation() const override { return 1; }
  void set_return_to_wake(bool) override {}
  std::optional<QString> take() const { return source_(language_); }

 private:
  QString language_;
  TokenSource source_;
  bool running_ = false;
};

void BM_WakeToTranscriptionStart(benchmark::State& state) {
  auto clock = std::make_shared<vesk::ManualClock>();
  IdleVoice voice;
  int minted = 0;
  voice::AssistantMode mode(
      &voice, std::make_shared<vesk::speech::AudioOwner>(),
      [&](const QString& language) {
        return voice::PreparedVoiceToken(QStringLiteral("%1-%2").arg(language).arg(++minted), clock->monotonic() + 600.0);
      },
      [] { return true; }, [] { return true; }, {}, voice::DEFAULT_MODE_LANGUAGE, clock);
  mode.enable();
  mode.reserve()->wait_idle(5.0);
  mode.poll();

  auto detector = std::make_shared<BlockDetector>();
  QObject ui;
  std::optional<QString> token;
  bool started = false;
  voice::ConversationAudio::Callbacks callbacks;
  callbacks.start_transcription = [&](std::int64_t, std::shared_ptr<vesk::speech::AudioFeed>) {
    QMetaObject::invokeMethod(&ui, [&] {
      token = voice.take();
      started = true;
    }, Qt::QueuedConnection);
  };
  callbacks.cancel_transcription = [] {};
  callbacks.submit = [](std::int64_t, const QString&) {};
  voice::ConversationAudio audio(std::make_shared<vesk::speech::AudioOwner>(), detector, callbacks, clock);
  QByteArray block(3200, '\0');
  for (int i = 0; i < 3200; i += 2) block[i + 1] = static_cast<char>((i / 2) % 40);
  const double rms = voice::block_rms(block);

  for (auto _ : state) {
    audio.close();
    audio.enable();
    detector->wake = false;
    for (int i = 0; i < 30; ++i) audio.consume(block, rms);  // a full pre-roll ring
    mode.reserve()->wait_idle(5.0);
    started = false;
    token.reset();
    detector->wake = true;
    const auto t0 = std::chrono::steady_clock::now();
    audio.consume(block, rms);
    while (!started) QCoreApplication::processEvents(QEventLoop::AllEvents);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!token) state.SkipWithError("no ready token");
  }
  audio.close();
  mode.reserve()->wait_idle(5.0);  // the mint of the next token uses this frame's clock
  mode.close();
}
BENCHMARK(BM_WakeToTranscriptionStart)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
