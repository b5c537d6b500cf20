// A spoken reply played for real into the PulseAudio null sink that scripts/test starts: the hosted
// speech stream from the HTTPS test server, the reply speaker, and the player with its own audio
// output. Only this program and the reader's output tests get the daemon's address.
#include "assistant/voice/reply_speaker.h"
#include "support/exit_after_run.h"
#include "support/spin_until.h"

#include "reader/reader_client_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace {

const bool pulse_server_set = [] {
  if (const char* server = std::getenv("VESK_TEST_PULSE_SERVER"); server && *server) setenv("PULSE_SERVER", server, 1);
  return true;
}();

}  // namespace

namespace vesk::assistant::voice {
namespace {

// This program plays into PulseAudio: it leaves right after its tests (support/exit_after_run.h).
[[maybe_unused]] const bool leaves_after_run = (vesk::test::exit_after_run() = true);

using vesk::test::spin_until;

QByteArray tone_24k(int ms) {
  QByteArray out(ms * 48, '\0');
  for (int i = 0; i < ms * 24; ++i) {
    const auto v = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 330.0 * i / 24000.0));
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

TEST(ReplyPlayback, StartsPlayingBeforeTheStreamEndsAndFinishesAfterTheLastSample) {
  ASSERT_TRUE(pulse_server_set);
  test::TempDataDir data;
  test::HttpsServer server;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  server.route("POST", "/functions/v1/tts", [&](test::Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    ex.sse(test::audio_event(tone_24k(1000)));  // a whole second: the client hands it over at once
    {
      std::unique_lock l(m);
      cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
    }
    ex.sse(test::audio_event(tone_24k(300)));
    ex.sse(R"({"event_type": "interaction.completed", "interaction": {"status": "completed"}})");
    ex.sse("[DONE]");
    ex.end();
  });
  reader::GeminiTTS::Options o;
  o.url = QString::fromStdString(server.url("/functions/v1/tts"));
  o.headers = [](const QString&) { return service::Headers{}; };
  o.transport = reader::stream_interaction_over(test::reader_client());
  auto synthesis = std::make_shared<GeminiReplySynthesis>(std::make_shared<reader::GeminiTTS>(o), [] { return QString("t"); },
                                                          "Kore", "en-US", [](const Json&) {});
  reader::ReaderPlayer player;  // its own audio output
  ReplySpeaker speaker(&player, [synthesis](const QString& t, int s, const CancelEventPtr& c, const Publish& p) {
    (*synthesis)(t, s, c, p);
  });
  QSignalSpy started(&player, &reader::ReaderPlayer::started);
  QSignalSpy finished(&speaker, &ReplySpeaker::finished);
  QSignalSpy failed(&speaker, &ReplySpeaker::failed);
  speaker.start(3, QStringLiteral("All done."));
  EXPECT_TRUE(spin_until([&] { return started.size() > 0; }, 10)) << "playback waited for the whole stream";
  {
    std::lock_guard l(m);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(spin_until([&] { return finished.size() + failed.size() > 0; }, 15));
  EXPECT_EQ(failed.size(), 0);
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished[0][0].value<std::int64_t>(), 3);
}

}  // namespace
}  // namespace vesk::assistant::voice
