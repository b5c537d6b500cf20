// Spoken replies: the real hosted speech client over HTTPS into the real player (on a recording
// backend here; the null-sink program plays one aloud), stale serials, a stop during synthesis, the
// usage record and the refusals.
#include "assistant/voice/reply_speaker.h"
#include "support/spin_until.h"

#include "reader/reader_client_fixture.h"
#include "records/usage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace vesk::assistant::voice {
namespace {

using test::Exchange;
using test::HttpsServer;

class RecordingBackend : public reader::MediaBackend {
 public:
  bool streaming() const override { return true; }
  bool can_clear_source() const override { return true; }
  void set_source(QIODevice* device) override { calls.push_back("set_source"), source = device; }
  void play() override { calls.push_back("play"); }
  void pause() override { calls.push_back("pause"); }
  void stop() override { calls.push_back("stop"); }
  // Not added to calls. The device belongs to the caller; the backend just forgets the pointer.
  void clear_source() override { source = nullptr; }
  bool set_rate(double) override { return true; }
  int plays() const { return static_cast<int>(std::count(calls.begin(), calls.end(), "play")); }
  std::vector<std::string> calls;
  QIODevice* source = nullptr;
};

using vesk::test::spin_until;

// A gate the server's handler waits at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Stays true once released, so a wait() that begins after release() returns at once.
  bool open = false;
  void release() {
    std::lock_guard g(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    // The predicate covers a release that came first and spurious wakeups. The 10 s bound lets the
    // waiting thread go on by itself if a test ends early without opening the gate.
    cv.wait_for(l, std::chrono::seconds(10), [this] { return open; });
  }
};

// 16-bit little-endian samples: the low byte stays 0 and the high byte climbs from 0 to 63, so the
// values run 0, 256, ... 16,128 and start over every 64 samples. With an odd length the last byte
// stays 0.
QByteArray tone(int bytes) {
  QByteArray out(bytes, '\0');
  for (int i = 0; i + 1 < bytes; i += 2) out[i + 1] = static_cast<char>((i / 2) % 64);
  return out;
}

// Member order matters: the player holds a pointer to the backend, so the backend is declared
// first and destroyed after it. The speakers are locals of the test bodies and are gone before any
// of these members.
struct ReplyTest : ::testing::Test {
  test::TempDataDir data;
  HttpsServer server;
  RecordingBackend backend;
  reader::ReaderPlayer player{&backend};
  std::mutex usage_mutex;
  std::vector<Json> usage;
  std::shared_ptr<GeminiReplySynthesis> synthesis;

  // Builds the hosted client against the local HTTPS server. The token from the lambda below
  // reaches the headers function as key, which is how "Bearer token-1" ends up in the request.
  void SetUp() override {
    reader::GeminiTTS::Options o;
    o.url = QString::fromStdString(server.url("/functions/v1/tts"));
    o.headers = [](const QString& key) {
      return service::Headers{{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + key}};
    };
    o.transport = reader::stream_interaction_over(test::reader_client());
    synthesis = std::make_shared<GeminiReplySynthesis>(
        std::make_shared<reader::GeminiTTS>(o), [] { return QStringLiteral("token-1"); }, QStringLiteral("Kore"),
        QStringLiteral("en-US"), [this](const Json& record) {
          // The speaker runs synthesis off the test's thread, so the record can arrive while the
          // test is polling; both sides take usage_mutex.
          std::lock_guard g(usage_mutex);
          usage.push_back(record);
        });
  }
  // The returned function holds its own reference to the synthesis, so it stays valid for as long
  // as a speaker keeps it.
  Synthesize synthesize() {
    auto s = synthesis;
    return [s](const QString& text, int serial, const CancelEventPtr& cancel, const Publish& publish) {
      (*s)(text, serial, cancel, publish);
    };
  }
  std::vector<Json> usage_records() {
    // Returns a copy made under the lock, so the caller can go through it while more records
    // arrive.
    std::lock_guard g(usage_mutex);
    return usage;
  }
};

// The server sends one chunk and then blocks at the gate. Playback seen before the gate opens can
// therefore come only from a reply that is still streaming.
TEST_F(ReplyTest, AStreamedReplyReachesThePlayerBeforeTheStreamEndsThenFinishes) {
  Gate gate;
  const QByteArray first = tone(48000);  // 1 s at 24 kHz: past the player's start threshold
  // 0.2 s more, which makes 1.2 s in all; the usage checks below rely on that total.
  const QByteArray second = tone(9600);
  server.route("POST", "/functions/v1/tts", [&](Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    ex.sse(R"({"event_type": "interaction.started"})");
    ex.sse(test::audio_event(first));
    gate.wait();
    ex.sse(test::audio_event(second));
    // The token counts sit below an unrelated key, x; the metadata check further down shows that
    // they are found there all the same.
    ex.sse(R"({"event_type": "interaction.completed", "interaction": {"status": "completed"}, "x": {"usageMetadata": {"promptTokenCount": 4, "candidatesTokenCount": 30}}})");
    ex.sse("[DONE]");
    ex.end();
  });
  ReplySpeaker speaker(&player, synthesize());
  QSignalSpy finished(&speaker, &ReplySpeaker::finished);
  QSignalSpy failed(&speaker, &ReplySpeaker::failed);
  speaker.start(41, QStringLiteral("Done. I wrote the note."));
  // Playing starts while the server still holds the rest of the stream.
  EXPECT_TRUE(spin_until([&] { return backend.plays() > 0; })) << "no playback before the stream ended";
  gate.release();
  ASSERT_TRUE(spin_until([&] { return usage_records().size() == 1; }));
  QCoreApplication::processEvents();
  // The condition is never true, so this is a plain pause that lets late deliveries arrive before
  // the player is told that playback ended.
  spin_until([] { return false; }, 0.2);
  // The recording backend never plays anything to its end, so the test reports the end itself and
  // waits for finished after that.
  player.media_finished();
  ASSERT_TRUE(spin_until([&] { return finished.size() == 1; }));
  EXPECT_EQ(finished[0][0].value<std::int64_t>(), 41);
  EXPECT_EQ(failed.size(), 0);
  EXPECT_FALSE(speaker.active());

  const Json record = usage_records()[0];
  EXPECT_EQ(record["category"], "assistant_tts");
  EXPECT_EQ(record["model"], reader::TTS_MODEL);
  EXPECT_EQ(record["status"], "completed");
  // 48,000 bytes are one second (24,000 samples of two bytes), so 57,600 / 48,000 = 1.2 s.
  EXPECT_DOUBLE_EQ(record["seconds"].get<double>(), (48000.0 + 9600.0) / 48000.0);
  EXPECT_EQ(record["metadata"]["promptTokenCount"], 4);
  // The expected cost is worked out from the same length, metadata and text, so the test does not
  // need changing when the rates do.
  const auto estimate = records::usage::estimate_tts(1.2, Json{{"usageMetadata", record["metadata"]}}, "Done. I wrote the note.");
  EXPECT_EQ(record["basis"], estimate.basis.toStdString());
  EXPECT_DOUBLE_EQ(record["estimate_cost"].get<double>(), estimate.cost);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer token-1");
  EXPECT_NE(requests[0].body.find("\"voice\":\"Kore\",\"language\":\"en-US\""), std::string::npos);
}

// Stops a reply while its synthesis is held halfway, then lets the rest of the audio through to
// show that none of it is played or signalled.
TEST_F(ReplyTest, AStopDuringSynthesisEmitsNothingAndTheUsageSaysCancelled) {
  Gate gate;
  server.route("POST", "/functions/v1/tts", [&](Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    // 0.1 s of audio, too little to start playback: the check for zero plays depends on it. The 2
    // s sent after the gate would be enough if they got through.
    ex.sse(test::audio_event(tone(4800)));
    gate.wait();
    ex.sse(test::audio_event(tone(96000)));
    ex.sse(R"({"event_type": "interaction.completed", "interaction": {"status": "completed"}})");
    ex.sse("[DONE]");
    ex.end();
  });
  {
    ReplySpeaker speaker(&player, synthesize());
    QSignalSpy finished(&speaker, &ReplySpeaker::finished);
    QSignalSpy failed(&speaker, &ReplySpeaker::failed);
    speaker.start(5, QStringLiteral("Working on it."));
    // Waits for the request to reach the server, so that stop() meets a synthesis under way and
    // not one that has yet to begin.
    ASSERT_TRUE(spin_until([&] { return server.request_count() == 1; }));
    spin_until([] { return false; }, 0.3);
    // Must come before the gate opens; otherwise the reply could complete before it is cancelled.
    speaker.stop();
    gate.release();
    // The result is not asserted, because a read that ended on the cancel flag may leave no
    // record; the loop below then has nothing to check.
    spin_until([&] { return !usage_records().empty(); }, 5);
    spin_until([] { return false; }, 0.2);
    EXPECT_EQ(finished.size(), 0);
    EXPECT_EQ(failed.size(), 0);
    EXPECT_EQ(backend.plays(), 0);
  }
  // The client either finished the chunk (recorded as cancelled) or ended its read on the flag.
  for (const Json& record : usage_records()) {
    EXPECT_EQ(record["category"], "assistant_tts");
    EXPECT_EQ(record["status"], "cancelled");
  }
}

TEST_F(ReplyTest, LimitsStaleSerialsAndIncompleteSynthesis) {
  // A synthesis the test steers: publications it makes for a reply after that reply was replaced.
  std::mutex m;
  // The synthesis function refers to these locals from another thread, so they are declared before
  // the speaker and destroyed after it.
  std::vector<std::pair<int, Publish>> calls;
  std::condition_variable cv;
  Gate finish_first;
  ReplySpeaker speaker(&player, [&](const QString& text, int serial, const CancelEventPtr&, const Publish& publish) {
    {
      std::lock_guard g(m);
      calls.emplace_back(serial, publish);
      cv.notify_all();
    }
    // The first reply is held here until the second has replaced it. Only then does it publish,
    // once as a partial result and once as the final one.
    if (text == "first") {
      finish_first.wait();
      publish(tone(4800), Json::object(), false);  // stale by now: ignored
      publish(tone(4800), Json::object(), true);
    }
    // "incomplete" returns without a final publication.
  });
  QSignalSpy finished(&speaker, &ReplySpeaker::finished);
  QSignalSpy failed(&speaker, &ReplySpeaker::failed);

  // Too long, only spaces, and empty: all three are refused by start() itself with the same code,
  // not through the failed signal.
  for (const QString& bad : {QString(2001, 'a'), QStringLiteral("   "), QString()}) {
    try {
      speaker.start(1, bad);
      ADD_FAILURE();
    } catch (const AssistantError& e) {
      EXPECT_EQ(e.code(), "reply_limit");
    }
  }
  speaker.start(1, QStringLiteral("first"));
  {
    std::unique_lock l(m);
    // Makes sure the first synthesis is running before the refused start and the replacement are
    // tried.
    cv.wait_for(l, std::chrono::seconds(5), [&] { return calls.size() == 1; });
  }
  // A refused start leaves the current reply going.
  EXPECT_THROW(speaker.start(9, QString(2001, 'b')), AssistantError);
  EXPECT_EQ(speaker.active(), 1);

  // Replaces reply 1 while it is still held. Releasing it before this line would let it publish as
  // the current reply.
  speaker.start(2, QStringLiteral("incomplete"));
  finish_first.release();
  ASSERT_TRUE(spin_until([&] { return failed.size() == 1; }));
  EXPECT_EQ(failed[0][0].value<std::int64_t>(), 2);
  // Leaves time for a wrong extra signal: the counts below show one failure, for serial 2, and
  // nothing at all for the replaced serial 1.
  spin_until([] { return false; }, 0.2);
  EXPECT_EQ(finished.size(), 0);
  EXPECT_EQ(failed.size(), 1);
  EXPECT_EQ(backend.plays(), 0);  // the first reply's late audio never reached the player
}

}  // namespace
}  // namespace vesk::assistant::voice
