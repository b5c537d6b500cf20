// The microphone callback's path: one 0.1 s block into the capture stream and out to the worker.
#include "speech/dictation_segments.h"

#include <benchmark/benchmark.h>

namespace {

void BM_CaptureStreamBlock(benchmark::State& state) {
  vesk::speech::SegmentAudioQueue queue;
  const QByteArray block(3200, '\x01');
  for (auto _ : state) {
    queue.put_pcm(block);
    benchmark::DoNotOptimize(queue.get());
  }
}
BENCHMARK(BM_CaptureStreamBlock);

// A stream kept near its bound: the cost of a put and a get when many blocks wait.
void BM_CaptureStreamBacklog(benchmark::State& state) {
  vesk::speech::SegmentAudioQueue queue;
  const QByteArray block(3200, '\x01');
  for (int i = 0; i < 290; ++i) queue.put_pcm(block);
  for (auto _ : state) {
    queue.put_pcm(block);
    benchmark::DoNotOptimize(queue.get());
  }
}
BENCHMARK(BM_CaptureStreamBacklog);

}  // namespace
