// The assistant's voice hot paths: one microphone block through the conversation audio (no wake
// detector in the way), the pump's device callback, and reply audio from its arrival on the
// synthesis thread to the player on the UI thread.
#include "assistant/voice/conversation_audio.h"
#include "assistant/voice/microphone_pump.h"
#include "assistant/voice/reply_speaker.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace voice = vesk::assistant::voice;

namespace {

// Hears no wake word in any block, so in the listening bench a turn opens only through
// activate_manually.
struct NoDetector : vesk::speech::WakeDetector {
  bool feed(const QByteArray&) override { return false; }
  void reset() override {}
};

void BM_ConsumeListeningBlock(benchmark::State& state) {
  std::shared_ptr<vesk::speech::AudioFeed> feed;
  voice::ConversationAudio::Callbacks cb;
  cb.start_transcription = [&](std::int64_t, std::shared_ptr<vesk::speech::AudioFeed> f) { feed = std::move(f); };
  cb.cancel_transcription = [] {};
  cb.submit = [](std::int64_t, const QString&) {};
  voice::ConversationAudio audio(std::make_shared<vesk::speech::AudioOwner>(), std::make_shared<NoDetector>(), cb,
                                 std::make_shared<vesk::ManualClock>(), 3.0, 60.0);
  audio.enable();
  audio.activate_manually();
  QByteArray block(3200, '\0');
  // Only the high byte of each 16-bit little-endian sample is written: sample 41 gets 41 % 40 = 1,
  // a value of 256, and the ramp runs from 0 to 9984.
  for (int i = 0; i < 3200; i += 2) block[i + 1] = static_cast<char>((i / 2) % 40);
  const double rms = voice::block_rms(block);
  int n = 0;
  for (auto _ : state) {
    audio.consume(block, rms);
    state.PauseTiming();
    // Nothing else here reads the feed, so its blocks are taken out untimed; otherwise they would
    // pile up during the turn.
    while (feed && feed->queue().try_get()) {
    }
    // 500 blocks of 0.1 s are 50 s of audio.
    if (++n == 500) {  // stay inside one turn: start a new one before the 60 s limit
      audio.close();
      audio.enable();
      audio.activate_manually();
      n = 0;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConsumeListeningBlock);

// A stream with no device behind it: blocks reach the pump only through the direct on_block calls.
class NullStream : public vesk::os::AudioInputStream {
 public:
  void start() override {}
  void stop() override {}
  void close() override {}
  bool active() const override { return true; }
};

void BM_PumpCallback(benchmark::State& state) {
  voice::MicrophonePump pump([](const QByteArray&, double) {}, [](const QString&) {}, QString(),
                             [](vesk::os::AudioInputCallback) { return std::make_unique<NullStream>(); });
  pump.start();
  QByteArray block(3200, '\x01');
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // 1600 counts samples of two bytes, which make up the block's 3200 bytes, so the two figures
    // have to change together.
    pump.on_block(block.constData(), 1600, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the worker takes it, as a device's pace allows
  }
  pump.close();
}
// Manual time leaves the 200 µs sleep out of the result. The fixed count bounds the run, as 2000
// sleeps already take at least 0.4 s.
BENCHMARK(BM_PumpCallback)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

class Backend : public vesk::reader::MediaBackend {
 public:
  bool streaming() const override { return true; }
  void set_source(QIODevice*) override { ++sources; }
  void play() override {}
  void pause() override {}
  void stop() override {}
  bool set_rate(double) override { return true; }
  int sources = 0;
};

// From a publication on the synthesis thread to the player holding the audio.
void BM_ReplyAudioToPlayer(benchmark::State& state) {
  Backend backend;
  vesk::reader::ReaderPlayer player(&backend);
  std::mutex m;
  std::condition_variable cv;
  voice::Publish publish;
  bool ready = false;
  // Runs on the synthesis thread: it hands its publish function to the bench, then waits on
  // cancel, which keeps the reply open while the bench publishes into it.
  voice::ReplySpeaker speaker(&player, [&](const QString&, int, const vesk::CancelEventPtr& cancel, const voice::Publish& p) {
    {
      std::lock_guard g(m);
      publish = p;
      ready = true;
      cv.notify_all();
    }
    cancel->wait(60);
  });
  QByteArray pcm;
  for (auto _ : state) {
    state.PauseTiming();
    // Cleared before start, because the synthesis callback may set it at once; clearing it later
    // could lose the signal and leave the wait below hanging.
    ready = false;
    speaker.start(1, QStringLiteral("Done."));
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return ready; });
    }
    pcm = QByteArray(48000, '\x02');
    const qsizetype before = player.held_pcm_bytes();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // Publishing from a thread of its own keeps the call off the UI thread. The join only shows
    // that publish returned; the audio reaches the player through the event loop below. Creating
    // and joining the thread is part of the figure.
    std::thread([&] { publish(pcm, vesk::json::Json::object(), false); }).join();
    while (player.held_pcm_bytes() == before) QCoreApplication::processEvents(QEventLoop::AllEvents);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  speaker.stop();
}
BENCHMARK(BM_ReplyAudioToPlayer)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

// The application object has to exist before the benchmarks run, since the reply bench pumps its
// event loop.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
