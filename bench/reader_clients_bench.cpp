// The reader's hosted clients: the clients' share of a click to the first speech request (cutting
// the first piece of a long text and sending it over loopback TLS until the server has it), the
// streamed transcription decoder, and the word matcher at its bound.
#include "reader/reader_alignment.h"
#include "reader/reader_audio.h"
#include "reader/reader_gemini.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace vesk;

// Repeats one 53-character sentence until the text is long enough, then cuts it to exactly 100,000
// characters: 1,887 copies make 100,011, and dropping the last 11 leaves the text ending inside a
// word.
QString long_text() {
  QString text;
  while (text.size() < 100'000) text += "The reader speaks this sentence aloud, word by word. ";
  return text.left(100'000);
}

void BM_FirstSpeechRequest(benchmark::State& state) {
  test::TempDataDir data;
  test::HttpsServer server;
  // Opens the event stream and ends it without an event, so each call finishes soon after its
  // request has arrived.
  server.route("POST", "/tts", [](test::Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    ex.end();
  });
  service::http::ClientOptions options;
  options.ca_bundle = test::TestCa::shared().ca_path_utf8();
  reader::GeminiTTS::Options o;
  o.url = QString::fromStdString(server.url("/tts"));
  o.headers = [](const QString&) { return service::Headers{{"Authorization", "Bearer t"}}; };
  o.transport = reader::stream_interaction_over(std::make_shared<service::http::Client>(options));
  const reader::GeminiTTS tts(o);
  const QString text = long_text();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Read before the caller starts, so the wait below is for this round's request and not an
    // earlier one.
    const std::size_t before = server.request_count();
    const auto pieces = reader::split_reading(text);
    // The call runs on its own thread so that this one can watch the server. The catch has to be
    // inside the thread, as an exception that left it would end the process.
    std::thread caller([&] {
      try {
        tts.stream("key", pieces.front().text, "Kore", "en-US", 1, CancelEvent::make());
      } catch (const reader::TTSStreamError&) {
        // The empty stream has no audio; only the request's arrival is timed.
      }
    });
    server.wait_for_requests(before + 1, std::chrono::seconds(5));
    // Taken before the join, which keeps the reply and its error handling out of the figure.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    caller.join();
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_FirstSpeechRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_PartialTextInSmallPieces(benchmark::State& state) {
  QString reply = R"({"text": ")";
  while (reply.size() < 100'000) reply += R"(Line of text with an escape \u00e9 and \"quotes\"\n)";
  reply += R"(", "language": "en"})";
  for (auto _ : state) {
    reader::PartialText decoder;
    for (qsizetype i = 0; i < reply.size(); i += 16) benchmark::DoNotOptimize(decoder.add(reply.mid(i, 16)));
  }
  state.SetLabel(std::to_string(reply.size()) + " characters");
}
BENCHMARK(BM_PartialTextInSmallPieces)->Unit(benchmark::kMillisecond);

// Words repeat every 97 places, so each occurs four or five times in the source and position alone
// tells them apart. Every 13th heard word is replaced by its successor: at i = 13 the source has
// w13 and the heard list w14. That makes 31 differences in 400.
void BM_CertainMatches400(benchmark::State& state) {
  QStringList source;
  QStringList heard;
  for (int i = 0; i < 400; ++i) {
    source << QString("w%1").arg(i % 97);
    heard << QString("w%1").arg((i % 13 == 0 ? i + 1 : i) % 97);
  }
  for (auto _ : state) benchmark::DoNotOptimize(reader::alignment::certain_matches(source, heard));
}
BENCHMARK(BM_CertainMatches400)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
