// The assistant's microphone through the pump into the conversation audio and a turn's feed, read
// by a test reader: the end rules, the wake pre-roll, the follow-up prefix, discarding, the lease.
#include "assistant/voice/conversation_audio.h"
#include "assistant/voice/microphone_pump.h"

#include "platform/sim/test_microphone.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace vesk::assistant::voice {
namespace {

using speech::AudioFeed;
using speech::AudioOwner;
using speech::WakeState;

// A block of 1,600 samples of constant magnitude: its RMS is amplitude / 32,768.
QByteArray block_of(int amplitude, int samples = 1600) {
  QByteArray pcm(samples * 2, Qt::Uninitialized);
  for (int i = 0; i < samples; ++i) {
    qToLittleEndian<qint16>(static_cast<qint16>(i % 2 ? amplitude : -amplitude), pcm.data() + 2 * i);
  }
  return pcm;
}

// A detector that wakes on the block it is told to.
struct ScriptedDetector : speech::WakeDetector {
  int fed = 0;
  int resets = 0;
  int wake_at = -1;
  bool feed(const QByteArray&) override { return ++fed == wake_at; }
  void reset() override { ++resets; }
};

struct Harness {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<AudioOwner> owner = std::make_shared<AudioOwner>();
  std::shared_ptr<ScriptedDetector> detector = std::make_shared<ScriptedDetector>();
  QStringList changes;
  std::vector<std::pair<std::int64_t, std::shared_ptr<AudioFeed>>> started;
  std::vector<std::pair<std::int64_t, QString>> submitted;
  int cancels = 0;
  std::unique_ptr<ConversationAudio> audio;

  Harness() {
    ConversationAudio::Callbacks cb;
    cb.start_transcription = [this](std::int64_t g, std::shared_ptr<AudioFeed> f) { started.emplace_back(g, f); };
    cb.cancel_transcription = [this] { ++cancels; };
    cb.submit = [this](std::int64_t g, const QString& c) { submitted.emplace_back(g, c); };
    cb.changed = [this](const QString& s) { changes << s; };
    audio = std::make_unique<ConversationAudio>(owner, detector, cb, clock);
  }
  // The test reader: what the speech worker would take out of each turn's feed.
  std::map<std::int64_t, qsizetype> read;
  void drain() {
    for (auto& [g, f] : started) {
      while (auto c = f->queue().try_get()) read[g] += c->size();
    }
  }
};

constexpr int LOUD = 1000;   // 0.0305
constexpr int SOFT = 200;    // 0.0061: speech only once speech was heard
constexpr int QUIET = 50;    // 0.0015

void feed_blocks(Harness& h, int amplitude, int count) {
  const QByteArray b = block_of(amplitude);
  for (int i = 0; i < count; ++i) {
    h.audio->consume(b, block_rms(b));
    h.drain();
  }
}

TEST(ConversationAudioTurns, EndRulesCountWholeSamples) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> blocks;  // (amplitude, count) until the turn ends
    const char* reason;
  };
  const Case cases[] = {
      // Nobody speaks: exactly 100 blocks (10 s), not one more.
      {"no speech", {{QUIET, 100}}, "silence"},
      // Speech, then 2 s (20 blocks) below the softened threshold.
      {"silence after speech", {{LOUD, 5}, {QUIET, 20}}, "silence"},
      // Soft speech after loud speech keeps the turn open: the threshold fell to a third.
      {"soft speech holds", {{LOUD, 3}, {SOFT, 40}, {QUIET, 20}}, "silence"},
      // 30 s of talking ends the turn even while the speaker keeps going.
      {"duration limit", {{LOUD, 300}}, "duration_limit"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.audio->enable();
    ASSERT_TRUE(h.audio->activate_manually());
    int total = 0;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      const auto [amp, count] = c.blocks[i];
      const bool last = i + 1 == c.blocks.size();
      feed_blocks(h, amp, last ? count - 1 : count);
      total += last ? count - 1 : count;
      if (last) {
        EXPECT_EQ(h.audio->state(), "listening") << c.name << ": ended a block early";
        feed_blocks(h, amp, 1);
        ++total;
      }
    }
    EXPECT_EQ(h.audio->state(), "transcribing") << c.name;
    EXPECT_EQ(h.audio->end_reason().value_or(""), c.reason) << c.name;
    ASSERT_EQ(h.started.size(), 1u);
    // The reader received every block of the turn.
    EXPECT_EQ(h.read[h.started[0].first], total * 3200) << c.name;
    EXPECT_EQ(h.audio->handoff_state(), WakeState::off);
  }
}

TEST(ConversationAudioTurns, TranscriptsSubmitFollowUpOrDiscard) {
  Harness h;
  h.audio->enable();
  ASSERT_TRUE(h.audio->activate_manually());
  const std::int64_t g = h.started.back().first;
  feed_blocks(h, LOUD, 3);
  feed_blocks(h, QUIET, 20);
  ASSERT_EQ(h.audio->state(), "transcribing");
  EXPECT_FALSE(h.audio->transcript(g - 1, "Hey Vesk, open Excel."));  // stale
  EXPECT_TRUE(h.audio->transcript(g, "Hey Vesk, open Excel."));
  ASSERT_EQ(h.submitted.size(), 1u);
  EXPECT_EQ(h.submitted[0], std::make_pair(g, QStringLiteral("open Excel.")));
  EXPECT_EQ(h.audio->state(), "acting");
  EXPECT_FALSE(h.audio->transcript(g, "again"));  // not transcribing any more
  EXPECT_FALSE(h.audio->feed());

  // Playback only from acting; then the follow-up window.
  h.audio->playback_started();
  EXPECT_EQ(h.audio->handoff_state(), WakeState::speaking);
  EXPECT_THROW(h.audio->playback_started(), AssistantError);
  h.audio->ready_for_followup();
  EXPECT_EQ(h.audio->state(), "followup");
  EXPECT_EQ(h.audio->followup_remaining(), 15.0);
  h.clock->advance(14);
  h.audio->extend_followup();
  EXPECT_EQ(h.audio->followup_remaining(), 15.0);

  // Quiet blocks are only kept (the last three); the first loud one opens a turn with them.
  feed_blocks(h, QUIET, 5);
  EXPECT_EQ(h.audio->prefix_blocks(), 3u);
  EXPECT_EQ(h.started.size(), 1u);
  feed_blocks(h, LOUD, 1);
  ASSERT_EQ(h.started.size(), 2u);
  EXPECT_EQ(h.audio->state(), "listening");
  EXPECT_EQ(h.read[h.started[1].first], 3 * 3200);  // two quiet blocks and the loud one
  // That first block does not count: speech was heard, so 20 quiet blocks end it.
  feed_blocks(h, QUIET, 19);
  EXPECT_EQ(h.audio->state(), "listening");
  feed_blocks(h, QUIET, 1);
  ASSERT_EQ(h.audio->state(), "transcribing");

  // Only the wake phrase: the follow-up window again, nothing submitted.
  EXPECT_FALSE(h.audio->transcript(h.started[1].first, "Hey Vesk!"));
  EXPECT_EQ(h.audio->state(), "followup");
  EXPECT_EQ(h.submitted.size(), 1u);
  // After the window: extend does nothing, remaining is 0, the next block goes to the wake word.
  h.clock->advance(16);
  h.audio->extend_followup();
  EXPECT_EQ(h.audio->followup_remaining(), 0.0);
  feed_blocks(h, LOUD, 1);
  EXPECT_EQ(h.audio->state(), "wake");
  EXPECT_EQ(h.detector->fed, 1);  // the block was then treated as in wake
  EXPECT_FALSE(h.audio->followup_remaining());

  // A turn that reached 30 s is discarded; the name is awaited again after 2 s below 0.012.
  ASSERT_TRUE(h.audio->activate_manually());
  feed_blocks(h, LOUD, 300);
  ASSERT_EQ(h.audio->end_reason(), QStringLiteral("duration_limit"));
  const std::int64_t long_turn = h.started.back().first;
  try {
    h.audio->transcript(long_turn, "Vesk open everything");
    ADD_FAILURE() << "no failure";
  } catch (const AssistantError& e) {
    EXPECT_EQ(e.code(), "request_duration_limit");
  }
  EXPECT_EQ(h.audio->state(), "discarding");
  EXPECT_GT(h.audio->generation(), long_turn);
  feed_blocks(h, SOFT, 19);
  feed_blocks(h, LOUD, 1);  // loud resets the quiet run
  feed_blocks(h, SOFT, 19);
  EXPECT_EQ(h.audio->state(), "discarding");
  feed_blocks(h, SOFT, 1);
  EXPECT_EQ(h.audio->state(), "wake");
}

TEST(ConversationAudioTurns, AWakeOpensATurnWithThePreRollAndCountsTheSameBlock) {
  Harness h;
  h.detector->wake_at = 40;
  h.audio->enable();
  EXPECT_EQ(h.audio->state(), "wake");
  const QByteArray loud = block_of(LOUD);
  for (int i = 0; i < 40; ++i) h.audio->consume(loud, block_rms(loud));
  ASSERT_EQ(h.started.size(), 1u);
  EXPECT_EQ(h.audio->state(), "listening");
  // The ring held the last 3 s (30 blocks) including the waking one.
  EXPECT_EQ(h.started[0].second->queue().size(), 30u);
  EXPECT_EQ(h.detector->fed, 40);
  // The waking block was the turn's first: 29 more loud and 19 quiet blocks do not end it; one more does.
  feed_blocks(h, QUIET, 19);
  EXPECT_EQ(h.audio->state(), "listening");
  feed_blocks(h, QUIET, 1);
  EXPECT_EQ(h.audio->state(), "transcribing");
}

TEST(ConversationAudioTurns, TheLeaseTheWaitingStateAndClosing) {
  Harness h;
  const auto other = h.owner->acquire("dictation");
  ASSERT_TRUE(other);
  try {
    h.audio->enable();
    ADD_FAILURE();
  } catch (const AssistantError& e) {
    EXPECT_EQ(e.code(), "audio_busy");
  }
  EXPECT_EQ(h.audio->state(), "off");
  h.owner->release("dictation", *other);

  h.audio->set_return_to_wake(false);
  h.audio->enable();
  EXPECT_EQ(h.owner->owner(), QStringLiteral("assistant"));
  ASSERT_TRUE(h.audio->activate_manually());
  feed_blocks(h, LOUD, 2);
  feed_blocks(h, QUIET, 20);
  h.audio->transcript(h.started.back().first, "vesk");
  h.audio->end_followup();
  EXPECT_EQ(h.audio->state(), "waiting");
  feed_blocks(h, LOUD, 5);
  EXPECT_EQ(h.detector->fed, 0);  // waiting: blocks are ignored, the detector is not fed
  EXPECT_FALSE(h.audio->activate_manually());

  h.changes.clear();
  h.audio->close();
  h.audio->close();
  EXPECT_EQ(h.changes, QStringList({"off", "off"}));
  EXPECT_TRUE(h.owner->available());
  EXPECT_EQ(h.cancels, 2);

  // A malformed block closes the object and releases the lease before the failure leaves.
  h.audio->enable();
  try {
    h.audio->consume(QByteArray(3, '\0'), 0.0);
    ADD_FAILURE();
  } catch (const AssistantError& e) {
    EXPECT_EQ(e.code(), "pcm_format");
  }
  EXPECT_EQ(h.audio->state(), "off");
  EXPECT_TRUE(h.owner->available());
  EXPECT_THROW(h.audio->consume(QByteArray(3202, '\0'), 0.0), AssistantError);
}

TEST(ConversationAudioTurns, LimitsAreChecked) {
  auto owner = std::make_shared<AudioOwner>();
  auto detector = std::make_shared<ScriptedDetector>();
  auto clock = std::make_shared<ManualClock>();
  for (auto [silence, turn] : {std::pair{0.4, 30.0}, {3.1, 30.0}, {2.0, 4.9}, {2.0, 61.0}}) {
    EXPECT_THROW(ConversationAudio(owner, detector, {}, clock, silence, turn), AssistantError) << silence << " " << turn;
  }
  EXPECT_NO_THROW(ConversationAudio(owner, detector, {}, clock, 0.5, 60.0));
}

TEST(CommandText, StripsTheGreetingAndNameOnce) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Hey Vesk, open Excel.", "open Excel."},
      {"  VESK: read this", "read this"},
      {"vesk \u2014 \u2013 -!? go", "go"},
      {"Hey Vesk!", ""},
      {"vesk", ""},
      {"Vesky open", "Vesky open"},
      {"open vesk please", "open vesk please"},
      {"hey there", "hey there"},
      {"\u05d4\u05d9\u05d9 \u05d5\u05e1\u05e7, \u05e4\u05ea\u05d7 \u05d0\u05e7\u05e1\u05dc", "\u05e4\u05ea\u05d7 \u05d0\u05e7\u05e1\u05dc"},
      {"\u05d4\u05d9 \u05d5\u05e1\u05e7 \u05e9\u05dc\u05d5\u05dd", "\u05e9\u05dc\u05d5\u05dd"},
      {"\u05d5\u05e1\u05e7\u05d9\u05dd", "\u05d5\u05e1\u05e7\u05d9\u05dd"},
      {"Vesk, vesk, twice", "vesk, twice"},
  };
  for (const Case& c : cases) EXPECT_EQ(command_text(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  EXPECT_THROW(command_text(QString(16001, 'a')), AssistantError);
  EXPECT_EQ(command_text(QString(16000, 'a')).size(), 16000);
}

// The pump on the test microphone: WAV-like speech then silence, faster than real time, into the
// conversation audio and out of the feed to a reader.
TEST(MicrophonePumpIntoTurns, SpeechThenSilenceEndsTheTurnAndTheReaderGetsEveryBlock) {
  Harness h;
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> failed{false};
  sim::TestMicrophone mic;
  mic.name = "Test";
  mic.pcm = sim::tone_pcm(440, 1.0, 0.3) + QByteArray(32000 * 3, '\0');  // 1 s of tone, then quiet
  mic.speed = 20;  // twenty times as fast as real time
  h.audio->enable();
  ASSERT_TRUE(h.audio->activate_manually());
  MicrophonePump pump(
      [&](const QByteArray& block, double rms) {
        if (h.audio->state() == "listening") h.audio->consume(block, rms);
        cv.notify_all();
      },
      [&](const QString&) { failed = true; }, QString(),
      [&](os::AudioInputCallback cb) {
        return std::make_unique<sim::TestMicrophoneStream>(mic, os::InputStreamParameters{}, std::move(cb));
      });
  pump.start();
  EXPECT_THROW(pump.start(), AssistantError);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return h.audio->state() != "listening"; }));
  }
  pump.close();
  pump.close();
  EXPECT_EQ(h.audio->state(), "transcribing");
  EXPECT_EQ(h.audio->end_reason(), QStringLiteral("silence"));
  // 10 tone blocks and 20 quiet ones, in order.
  auto feed = h.started[0].second;
  EXPECT_EQ(feed->queue().size(), 30u);
  EXPECT_GT(block_rms(*feed->queue().try_get()), 0.2);
  EXPECT_FALSE(failed.load());
}

TEST(MicrophonePumpIntoTurns, AFailingConsumeStopsThePumpOnce) {
  std::atomic<int> failures{0};
  std::atomic<int> consumed{0};
  sim::TestMicrophone mic;
  mic.pcm = sim::tone_pcm(440, 2.0);
  mic.speed = 20;
  MicrophonePump pump(
      [&](const QByteArray&, double) {
        if (++consumed == 3) throw AssistantError("pcm_format");
      },
      [&](const QString& reason) {
        EXPECT_EQ(reason, "audio_pipeline_stopped");
        ++failures;
      },
      QString(),
      [&](os::AudioInputCallback cb) {
        return std::make_unique<sim::TestMicrophoneStream>(mic, os::InputStreamParameters{}, std::move(cb));
      });
  pump.start();
  for (int i = 0; i < 200 && failures == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pump.close();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(consumed.load(), 3);
}

TEST(MicrophonePumpIntoTurns, RmsIsOverSamplesOf32768) {
  EXPECT_EQ(block_rms(QByteArray()), 0.0);
  EXPECT_DOUBLE_EQ(block_rms(block_of(16384)), 0.5);
  EXPECT_DOUBLE_EQ(block_rms(block_of(-32768 + 0, 4)), 1.0);
}

}  // namespace
}  // namespace vesk::assistant::voice
