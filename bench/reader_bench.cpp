// The reader's voice: how soon audio reaches the sink, and what a two-hour reading holds in memory.
// The first-audio figures play into the PulseAudio null sink that scripts/test starts (give its
// socket as VESK_TEST_PULSE_SERVER or PULSE_SERVER).
#include "reader/reader_audio_output.h"
#include "reader/reader_player.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <unistd.h>

namespace {

using vesk::json::Json;
using vesk::reader::MediaBackend;
using vesk::reader::QtMediaBackend;
using vesk::reader::ReaderPlayer;
using vesk::reader::StreamingWave;

QByteArray tone_ms(double ms) {
  QByteArray out(static_cast<qsizetype>(ms * 24.0) * 2, '\0');
  for (qsizetype i = 0; i < out.size(); i += 2) out[i + 1] = static_cast<char>((i / 2) % 64);
  return out;
}

template <class F>
bool spin_until(F done, double seconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

// From the absorb that meets the start threshold to the first bytes handed to the sink.
void BM_FirstAudioAfterThreshold(benchmark::State& state) {
  qsizetype buffer = 0;
  for (auto _ : state) {
    ReaderPlayer player;
    auto* backend = dynamic_cast<QtMediaBackend*>(player.backend());
    player.begin_generation(1, 0);
    const QByteArray audio = tone_ms(2000);
    player.absorb(0, audio.left(tone_ms(700).size()), Json::object(), 1, false);
    const auto start = std::chrono::steady_clock::now();
    player.absorb(0, audio.left(tone_ms(760).size()), Json::object(), 1, false);
    if (!spin_until([&] { return backend->played_bytes() > 0; }, 5)) {
      state.SkipWithError("no audio reached the sink");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    buffer = backend->sink_buffer_bytes();
    player.stop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  state.counters["sink_buffer_bytes"] = static_cast<double>(buffer);
  state.counters["sink_buffer_ms"] = static_cast<double>(buffer) / 48.0;
}
BENCHMARK(BM_FirstAudioAfterThreshold)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// From a feed while the audio thread waits on the stream to those bytes in the sink.
void BM_FeedWhileWaitingToSink(benchmark::State& state) {
  ReaderPlayer player;
  auto* backend = dynamic_cast<QtMediaBackend*>(player.backend());
  player.begin_generation(1, 0);
  QByteArray audio = tone_ms(800);
  player.absorb(0, audio, Json::object(), 1, false);
  for (auto _ : state) {
    // Everything fed so far has been read and has gone into the sink: the thread waits.
    spin_until([&] { return backend->played_bytes() >= audio.size(); }, 5);
    spin_until([] { return false; }, 0.05);
    const qint64 before = backend->played_bytes();
    audio += tone_ms(100);
    const auto start = std::chrono::steady_clock::now();
    player.absorb(0, audio, Json::object(), 1, false);
    if (!spin_until([&] { return backend->played_bytes() > before; }, 5)) {
      state.SkipWithError("the fed audio did not reach the sink");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["sink_buffer_bytes"] = static_cast<double>(backend->sink_buffer_bytes());
  player.stop();
}
BENCHMARK(BM_FeedWhileWaitingToSink)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A streaming backend that never reads its source, so each source holds all it was fed: the most a
// reading can hold. Nothing plays, so a long reading runs in moments.
class UnreadBackend : public MediaBackend {
 public:
  bool streaming() const override { return true; }
  bool can_clear_source() const override { return true; }
  void set_source(QIODevice* device) override { source = device; }
  void play() override {}
  void pause() override {}
  void stop() override {}
  void clear_source() override { source = nullptr; }
  bool set_rate(double) override { return true; }
  qsizetype source_bytes() const { return source ? source->bytesAvailable() : 0; }
  QIODevice* source = nullptr;
};

double resident_mb() {
  QFile statm("/proc/self/statm");
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = statm.readAll().split(' ');
  return fields.size() > 1 ? fields[1].toDouble() * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

// A two-hour reading: 700 chunks of 10 s, each arriving in ten growing updates, through the player.
void BM_TwoHourReadingMemory(benchmark::State& state) {
  for (auto _ : state) {
    UnreadBackend backend;
    ReaderPlayer player(&backend);
    player.begin_generation(1, 0);
    const QByteArray chunk = tone_ms(10000);
    const qsizetype step = chunk.size() / 10;
    qsizetype held_max = 0;
    double rss_at_50 = 0, rss_end = 0;
    for (int index = 0; index < 700; ++index) {
      for (int part = 1; part <= 10; ++part) {
        // A fresh byte string per update, as the speech client hands over.
        QByteArray pcm(chunk.constData(), part == 10 ? chunk.size() : step * part);
        player.absorb(index, pcm, Json::object(), 1, part == 10, 140);
        if (index == 0 && part == 10) player.absorb(1, QByteArray(chunk.constData(), step), Json::object(), 1, false);
        held_max = std::max(held_max, player.held_pcm_bytes() + backend.source_bytes());
      }
      if (index > 0) player.media_finished();  // the chunk before has sounded
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      if (index == 50) rss_at_50 = resident_mb();
    }
    rss_end = resident_mb();
    state.counters["held_max_chunks"] = static_cast<double>(held_max) / static_cast<double>(chunk.size());
    state.counters["rss_mb_at_50"] = rss_at_50;
    state.counters["rss_mb_at_700"] = rss_end;
  }
}
BENCHMARK(BM_TwoHourReadingMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* server = std::getenv("VESK_TEST_PULSE_SERVER"); server && *server) setenv("PULSE_SERVER", server, 1);
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
