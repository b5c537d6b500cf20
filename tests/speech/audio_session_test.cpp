/*
 * Checks how the microphone's audio gets from one user to the next: a lease that admits one
 * holder, a bounded queue of audio blocks, and the hand-over from wake phrase detection to live
 * sending. The hand-over keeps recent blocks in a ring while it listens. When the detector reports
 * the phrase it runs the activation callback, sends the ring once as pre-roll and then passes
 * later blocks straight on. A fake detector and recording callbacks stand in for the real ends,
 * and failures are compared by their AssistantError code.
 */
#include "speech/audio_session.h"

#include <gtest/gtest.h>

#include <functional>

namespace vesk::speech {
namespace {

// Returns the error code, or "none" when f succeeds, so a missing failure shows up as a plain
// mismatch. Exceptions of other types pass through and fail the test.
template <class F>
QString code_of(F&& f) {
  try {
    f();
  } catch (const AssistantError& e) {
    return e.code();
  }
  return "none";
}

// Samples take two bytes, so an odd count makes a malformed block. The fill byte marks a block for
// later comparison, and a fill of 'W' makes FakeDetector hear the phrase.
QByteArray pcm(qsizetype bytes, char fill = '\x11') { return QByteArray(bytes, fill); }

TEST(AudioOwnerTest, OneHolderAtATimeAndOnlyItsOwnReleaseFreesTheLease) {
  AudioOwner lease;
  EXPECT_TRUE(lease.available());
  // An unknown name is an error, while a lease that is taken gives an empty result. The failed
  // call uses up no generation: the next successful one still gets 1.
  EXPECT_EQ(code_of([&] { lease.acquire("music"); }), "audio_owner");

  const auto first = lease.acquire("dictation");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  EXPECT_FALSE(lease.available());
  EXPECT_FALSE(lease.acquire("dictation"));  // the same owner included
  EXPECT_FALSE(lease.acquire("assistant"));
  // A release needs both the holder's name and its current generation. Either one alone leaves the
  // lease held.
  EXPECT_FALSE(lease.release("assistant", *first));
  EXPECT_FALSE(lease.release("dictation", *first + 1));
  EXPECT_TRUE(lease.release("dictation", *first));
  EXPECT_TRUE(lease.available());
  EXPECT_FALSE(lease.release("dictation", *first));  // twice

  // A late release with the old generation leaves the new holder in place.
  const auto second = lease.acquire("dictation");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2);
  EXPECT_FALSE(lease.release("dictation", *first));
  EXPECT_EQ(lease.owner(), QString("dictation"));
  EXPECT_TRUE(lease.release("dictation", *second));
  for (const QString& name : AUDIO_OWNERS) {
    const auto generation = lease.acquire(name);
    ASSERT_TRUE(generation) << name.toStdString();
    EXPECT_TRUE(lease.release(name, *generation));
  }
  // The two leases above and one for each name in AUDIO_OWNERS make 6, so the list holds four
  // names. Refused attempts did not count. Adding a name changes this number.
  EXPECT_EQ(lease.generation(), 6);
}

TEST(AudioFeedTest, PushesAreCutIntoBlocksAndOverflowKeepsWhatWasQueued) {
  AudioFeed feed;
  // An odd length would end inside a sample: 3201 bytes are refused whole, and nothing is queued.
  EXPECT_EQ(code_of([&] { feed.push(pcm(3201)); }), "pcm_format");
  EXPECT_EQ(code_of([&] { feed.push(pcm(3)); }), "pcm_format");
  EXPECT_TRUE(feed.queue().empty());
  // One block and a little more: a full chunk and a shorter last one.
  feed.push(pcm(3200) + QByteArray(2, '\x22'));
  EXPECT_EQ(feed.queue().size(), 2u);
  // try_get takes the block out, so these two calls also empty the queue for the checks that
  // follow.
  EXPECT_EQ(feed.queue().try_get()->size(), 3200);
  EXPECT_EQ(*feed.queue().try_get(), QByteArray(2, '\x22'));
  feed.push(QByteArray());  // nothing to queue
  EXPECT_TRUE(feed.queue().empty());

  // 98 blocks fit, then a push of five blocks fills the queue after two of them.
  feed.push(pcm(3200 * 98));
  EXPECT_FALSE(feed.overflow());
  // This refusal is not all or nothing like the one for an odd length: two of the five blocks stay
  // queued, 98 + 2 = 100, and the other three are lost.
  EXPECT_EQ(code_of([&] { feed.push(pcm(3200 * 5, '\x33')); }), "audio_overflow");
  EXPECT_TRUE(feed.overflow());
  EXPECT_EQ(feed.queue().size(), AudioFeed::MAX_CHUNKS);

  feed.finish();
  EXPECT_TRUE(feed.closed());
  EXPECT_EQ(feed.queue().size(), AudioFeed::MAX_CHUNKS);  // finish keeps what waits
  // The queue is still full here, yet the code is that of a closed feed, so being closed is
  // reported ahead of overflow.
  EXPECT_EQ(code_of([&] { feed.push(pcm(2)); }), "audio_feed_closed");
  feed.clear();
  EXPECT_TRUE(feed.queue().empty());
}

TEST(AudioFeedTest, ClearClosesAndDropsEverything) {
  AudioFeed feed;
  feed.push(pcm(6400));
  // clear() closes the feed by itself, with no finish() before it. A producer that is still
  // running gets an error on its next push.
  feed.clear();
  EXPECT_TRUE(feed.closed());
  EXPECT_TRUE(feed.queue().empty());
  EXPECT_EQ(code_of([&] { feed.push(pcm(2)); }), "audio_feed_closed");
}

// A detector with the wake helper's contract: true once the phrase was heard and on every call
// after until reset; failures come as AssistantError.
class FakeDetector : public WakeDetector {
 public:
  // The checks come before the count, so fed covers accepted blocks only. A 'W' byte anywhere in
  // the block counts as the phrase, and heard then stays set until reset(). Code that forgets the
  // reset would therefore detect the phrase again on the next block.
  bool feed(const QByteArray& block) override {
    if (block.size() % 2 != 0 || block.size() > 16000) throw AssistantError("pcm_format");
    if (!fail_with.isEmpty()) throw AssistantError(fail_with);
    fed += block.size();
    if (block.contains('W')) heard = true;
    return heard;
  }
  void reset() override {
    heard = false;
    ++resets;
  }
  bool heard = false;
  int resets = 0;
  qsizetype fed = 0;
  // While this is not empty, a well-formed block fails with this code.
  QString fail_with;
};

// handoff is declared last because it copies detector when it is built and its callbacks use the
// members above. on_activate is looked up at each activation, so a test can replace it after
// handoff exists.
class WakeHandoffTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDetector> detector = std::make_shared<FakeDetector>();
  std::vector<QByteArray> sent;
  int activations = 0;
  std::function<void()> on_activate = [] {};
  WakeHandoff handoff{detector, [this] {
                        ++activations;
                        on_activate();
                      },
                      [this](const QByteArray& data) { sent.push_back(data); }, SystemClock::shared()};
};

TEST(WakeHandoffLimitsTest, PrerollMustLieWithinThreeSecondsAndIsWholeSamples) {
  auto detector = std::make_shared<FakeDetector>();
  const auto make = [&](double seconds) {
    return WakeHandoff(detector, [] {}, [](const QByteArray&) {}, SystemClock::shared(), seconds);
  };
  // NaN is in the list because its comparisons are false, so a check written as "too small or too
  // large" would let it through.
  for (double bad : {0.0, -1.0, 3.0001, std::nan("")}) {
    EXPECT_EQ(code_of([&] { make(bad); }), "audio_limits") << bad;
  }
  // One second is 16000 samples of two bytes, so the capacity is seconds times 32000, rounded to a
  // whole byte, lowered to an even number and never below 2. For example, 0.5 gives 16000.
  struct Case {
    double seconds;
    qsizetype capacity;
  };
  for (const Case& c : std::vector<Case>{{3.0, 96000}, {1.0, 32000}, {0.5, 16000},
                                         {0.00005, 2},      // 1.6 bytes: still one whole sample
                                         {0.000001, 2},     // rounds to 0 bytes
                                         {0.0001, 2},       // 3.2 -> 3 -> 2
                                         {0.1234567, 3950}}) {  // 3950.6 -> 3951 -> 3950
    EXPECT_EQ(make(c.seconds).capacity(), c.capacity) << c.seconds;
  }
}

TEST_F(WakeHandoffTest, OffAndSpeakingDropBlocksAndBadBlocksFail) {
  EXPECT_EQ(handoff.state(), WakeState::off);
  handoff.feed(pcm(3200, 'W'), true);
  EXPECT_EQ(detector->fed, 0);
  EXPECT_TRUE(sent.empty());
  // The size is checked even while the hand-over is off and the block would be dropped. 16002 is
  // even but exceeds the limit of 16000.
  EXPECT_EQ(code_of([&] { handoff.feed(pcm(3), false); }), "pcm_format");
  EXPECT_EQ(code_of([&] { handoff.feed(pcm(16002), false); }), "pcm_format");
  handoff.feed(pcm(16000), false);  // the largest block

  handoff.playback_started();
  EXPECT_EQ(handoff.state(), WakeState::speaking);
  handoff.feed(pcm(3200, 'W'), true);
  EXPECT_EQ(detector->fed, 0);
  // Blocks that arrive during playback are not buffered either, so the reply's own sound cannot
  // end up in a later pre-roll.
  EXPECT_EQ(handoff.ring_bytes(), 0);
  EXPECT_EQ(activations, 0);
}

TEST_F(WakeHandoffTest, TheRingKeepsTheLastThreeSecondsTrimmedByBytes) {
  handoff.enable();
  EXPECT_EQ(handoff.state(), WakeState::wake);
  EXPECT_EQ(detector->resets, 1);
  // 31 blocks of 3100 bytes (96100 bytes): the oldest block loses exactly 100 bytes.
  for (int i = 0; i < 31; ++i) handoff.feed(pcm(3100, static_cast<char>('a' + i % 20)), false);
  // 31 times 3100 is 96100, which is 100 over the limit of 96000. The front block shrinks from
  // 3100 to 3000 bytes and is not dropped whole.
  EXPECT_EQ(handoff.ring_bytes(), 96000);
  EXPECT_EQ(handoff.ring().front().size(), 3000);
  EXPECT_EQ(handoff.ring().front().at(0), 'a');
  // The sizes run from 1234 to 1246 bytes, all even and none a divisor of the limit, so trimming
  // has to cut inside blocks. The bound is checked after each block.
  for (int i = 0; i < 100; ++i) {
    handoff.feed(pcm(1234 + 2 * (i % 7)), false);
    ASSERT_LE(handoff.ring_bytes(), 96000);
  }
  EXPECT_EQ(handoff.ring_bytes(), 96000);
  EXPECT_TRUE(sent.empty());
}

TEST_F(WakeHandoffTest, DetectionSendsThePrerollOnceThenEveryBlock) {
  handoff.enable();
  QByteArray expected;
  // 40 blocks make 128000 bytes, more than the ring holds. The fill letters run from 'a' to 't',
  // so none of these blocks triggers the detector.
  for (int i = 0; i < 40; ++i) {
    const QByteArray block = pcm(3200, static_cast<char>('a' + i % 20));
    handoff.feed(block, true);
    expected.append(block);
  }
  const QByteArray wake = pcm(3200, 'W');
  expected.append(wake);
  handoff.feed(wake, true);

  EXPECT_EQ(activations, 1);
  EXPECT_EQ(handoff.state(), WakeState::active);
  // The pre-roll goes out as one piece: 96000 bytes are 30 blocks, the last 29 plain ones and the
  // block with the phrase.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 96000);
  EXPECT_EQ(sent[0], expected.right(96000));  // the newest 3 s, the wake phrase included
  EXPECT_EQ(handoff.ring_bytes(), 0);
  // One reset comes from enable() and at least one more from the detection, which clears the
  // detector's latched result.
  EXPECT_GE(detector->resets, 2);

  const QByteArray live = pcm(3200, 'x');
  handoff.feed(live, true);
  handoff.feed(live, false);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], live);
  EXPECT_EQ(activations, 1);

  // A reply plays: neither detection nor sending until enabled again.
  handoff.playback_started();
  handoff.feed(pcm(3200, 'W'), true);
  EXPECT_EQ(sent.size(), 3u);
  handoff.enable();
  handoff.feed(pcm(3200, 'W'), true);
  EXPECT_EQ(activations, 2);
  EXPECT_EQ(sent.size(), 4u);
  // The ring was emptied by the first activation and nothing was stored during playback, so this
  // pre-roll is just the block with the phrase.
  EXPECT_EQ(sent[3].size(), 3200);
}

TEST_F(WakeHandoffTest, AManualTurnSendsEveryBlock) {
  // Setting the state directly skips detection: the block goes out as it is, with no pre-roll, and
  // the detector never sees it.
  handoff.set_state(WakeState::active);
  handoff.feed(pcm(320), false);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(detector->fed, 0);
  EXPECT_EQ(wake_state_name(handoff.state()), "active");
}

TEST_F(WakeHandoffTest, AFailingActivationDisablesAndPassesTheFailureOn) {
  on_activate = [] { throw AssistantError("audio_overflow"); };
  handoff.enable();
  // The activation runs before the pre-roll is sent, so when it throws nothing has gone out, and
  // the state falls back to off.
  EXPECT_EQ(code_of([&] { handoff.feed(pcm(3200, 'W'), true); }), "audio_overflow");
  EXPECT_EQ(handoff.state(), WakeState::off);
  EXPECT_TRUE(sent.empty());

  // A detector failure reaches the caller as it is.
  on_activate = [] {};
  handoff.enable();
  detector->fail_with = "wake_engine_failed";
  EXPECT_EQ(code_of([&] { handoff.feed(pcm(3200), true); }), "wake_engine_failed");
}

}  // namespace
}  // namespace vesk::speech
