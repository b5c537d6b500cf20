/*
 * Tests how one dictation is cut into segments at language changes and put together again. The
 * queue tests cover the order and limits of audio frames and boundary markers on their way to a
 * consumer. The ledger tests follow a segment through its life: a switch opens it, its source is
 * frozen once, its output is completed or fails, and the whole is assembled only after capture has
 * been marked as ended. Refusals arrive as CaptureError, which the tests compare by code.
 */
#include "speech/dictation_segments.h"

#include "core/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk::speech {
namespace {

using Parts = std::vector<std::optional<QString>>;

// Returns "none" when nothing is thrown, so a missing refusal shows up as a plain mismatch.
// Exceptions of other types pass through and fail the test.
template <class F>
QString code_of(F&& f) {
  try {
    f();
  } catch (const CaptureError& e) {
    return e.code();
  }
  return "none";
}

TEST(JoinPassageTest, JoinRules) {
  const std::optional<QString> none;
  struct Case {
    const char* label;
    Parts parts;
    // Runs parallel to parts: entry i is the layout of part i, and an empty entry means that part
    // has none. Leaving out the whole list means no part has a layout.
    std::optional<Parts> layouts;
    QString expected;
  };
  // Parts are trimmed at their ends, keep their inner line breaks and are joined by a space. The
  // space becomes a line break when the left layout ends in a list item or the right one starts
  // with one. In the last case the blank middle part drops out with its layout, so "A" meets "- b"
  // directly and the layout of "- b" sets the break.
  const std::vector<Case> cases = {
      {"no parts", {}, std::nullopt, ""},
      {"only blank parts", {QString(" \n\t"), none, QString("")}, std::nullopt, ""},
      {"plain parts", {QString("  Hello there. "), QString("\nHow are\nyou? ")}, std::nullopt,
       "Hello there. How are\nyou?"},
      {"blank parts are skipped", {QString("One"), QString("  "), none, QString("two")}, std::nullopt, "One two"},
      {"left layout ends in a list item",
       {QString("Buy:\n- eggs"), QString("Thanks")},
       Parts{QString("Buy:\n- eggs\n"), none},
       "Buy:\n- eggs\nThanks"},
      {"right layout starts with a list item",
       {QString("Shopping"), QString("1. milk\n2. tea")},
       Parts{none, QString("  1. milk\n2. tea")},
       "Shopping\n1. milk\n2. tea"},
      {"the text is not examined, only the layout",
       {QString("Ends in a break\n"), QString("- starts like a list")},
       Parts{none, none},
       "Ends in a break - starts like a list"},
      {"a laid-out left whose last line is prose",
       {QString("- eggs\nThat is all"), QString("Bye")},
       Parts{QString("- eggs\nThat is all"), none},
       "- eggs\nThat is all Bye"},
      {"joins skip the blank part between",
       {QString("A"), QString(" "), QString("- b")},
       Parts{none, QString("- x"), QString("- b")},
       "A\n- b"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_passage(c.parts, c.layouts), c.expected) << c.label;
}

TEST(CaptureStreamTest, FramesAndBoundariesShareOneOrderAndTheByteBound) {
  SegmentAudioQueue queue;
  EXPECT_EQ(queue.put_pcm(QByteArray(3200, 'a')), 0);
  EXPECT_EQ(queue.put_boundary(QStringLiteral("he")), 1);
  // 3200 + (MAX_PCM_BYTES - 3202) + 2 comes to exactly the bound, so the next single byte is the
  // first that does not fit.
  EXPECT_EQ(queue.put_pcm(QByteArray(MAX_PCM_BYTES - 3200 - 2, 'b')), 2);
  EXPECT_EQ(queue.put_pcm(QByteArray(2, 'c')), 3);  // exactly at the bound
  EXPECT_EQ(queue.pending_bytes(), MAX_PCM_BYTES);
  EXPECT_EQ(code_of([&] { queue.put_pcm(QByteArray(1, 'd')); }), "capture_overflow");
  EXPECT_EQ(queue.pending_items(), 4u);  // nothing was dropped or added
  // Gets sequence 4, so the refused frame did not use up a number, and it is accepted although the
  // audio bytes are full.
  EXPECT_EQ(queue.put_boundary(std::nullopt), 4);  // boundaries are not audio

  auto first = queue.get();
  ASSERT_TRUE(first && std::holds_alternative<PcmFrame>(*first));
  EXPECT_EQ(std::get<PcmFrame>(*first).data, QByteArray(3200, 'a'));
  auto second = queue.get();
  ASSERT_TRUE(second && std::holds_alternative<Boundary>(*second));
  EXPECT_EQ(std::get<Boundary>(*second).target, QString("he"));
  // Taking a frame frees its room.
  EXPECT_EQ(queue.put_pcm(QByteArray(3200, 'e')), 5);
  EXPECT_EQ(queue.pending_bytes(), MAX_PCM_BYTES);

  // Cancelling discards what is still queued. From then on get returns nothing, and both kinds of
  // put are refused with the same code.
  queue.cancel();
  EXPECT_FALSE(queue.get());
  EXPECT_EQ(queue.pending_bytes(), 0);
  EXPECT_EQ(code_of([&] { queue.put_pcm(QByteArray(2, 'f')); }), "capture_closed");
  EXPECT_EQ(code_of([&] { queue.put_boundary(std::nullopt); }), "capture_closed");
}

TEST(CaptureStreamTest, SixtyThreeBoundariesAreAcceptedTheSixtyFourthIsRefused) {
  SegmentAudioQueue queue;
  // 63 boundaries separate 64 segments, which is why the loop stops at MAX_SEGMENTS - 1. The
  // refused one changes neither count.
  for (int i = 0; i < MAX_SEGMENTS - 1; ++i) queue.put_boundary(QStringLiteral("fr"));
  EXPECT_EQ(code_of([&] { queue.put_boundary(QStringLiteral("de")); }), "too_many_segments");
  EXPECT_EQ(queue.boundaries(), 63);
  EXPECT_EQ(queue.pending_items(), 63u);
}

TEST(CaptureStreamTest, ConcurrentProducersGetATotalOrder) {
  // Both limits are far above what the producers send. With the default limit, 5000 boundaries
  // would be refused after the 63rd.
  SegmentAudioQueue queue(1 << 30, 1 << 20);
  // Holds the producers back until all three exist, so that their puts overlap instead of running
  // one after another.
  std::atomic<bool> go{false};
  constexpr int per_thread = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.push_back(spawn_thread("producer", [&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) {
        if (t == 0) {
          queue.put_boundary(QString::number(i));
        } else {
          // Four bytes of the thread's number, then the index in decimal. Item 17 of thread 2 is
          // 02 02 02 02 followed by "17", and the consumer reads the thread from byte 0 and the
          // index from byte 4 on.
          queue.put_pcm(QByteArray(4, static_cast<char>(t)) + QByteArray::number(i));
        }
      }
    }));
  }
  go.store(true);
  // The last index seen from each producer, with slot 0 for the boundaries. Starting at -1 makes 0
  // the first index expected.
  std::vector<int> last(3, -1);
  std::int64_t expected_sequence = 0;
  int taken = 0;
  // Ends by the number of items taken, 15000 in all. An empty result from get is passed over and
  // not counted.
  while (taken < 3 * per_thread) {
    auto item = queue.get();
    if (!item) continue;
    ++taken;
    std::visit(
        [&](const auto& it) {
          // Sequence numbers must run without a gap over all threads together. The checks against
          // last add that each producer's own items stay in the order it put them.
          EXPECT_EQ(it.sequence, expected_sequence++);
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, Boundary>) {
            EXPECT_EQ(it.target->toInt(), last[0] + 1);
            last[0] = it.target->toInt();
          } else {
            const int t = it.data.at(0);
            EXPECT_EQ(it.data.mid(4).toInt(), last[static_cast<std::size_t>(t)] + 1);
            last[static_cast<std::size_t>(t)] = it.data.mid(4).toInt();
          }
        },
        *item);
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(queue.pending_bytes(), 0);
}

// what() gives just the code, while the sentence for the user comes from message(). A code outside
// the table falls back to capture_closed together with its sentence.
TEST(CaptureErrorTest, CarriesItsSentenceAndOnlyItsCode) {
  const CaptureError overflow("capture_overflow");
  EXPECT_EQ(overflow.message(), "Audio could not keep up while changing language. Please try again.");
  EXPECT_STREQ(overflow.what(), "capture_overflow");
  const CaptureError unknown("disk_full");
  EXPECT_EQ(unknown.code(), "capture_closed");
  EXPECT_EQ(unknown.message(), "This dictation has already finished.");
  EXPECT_EQ(CaptureError("stale_generation").message(), "That dictation is no longer active.");
  EXPECT_EQ(CaptureError("too_many_segments").message(), "Finish this dictation before changing language again.");
  EXPECT_EQ(CaptureError("segment_rewritten").message(),
            "The transcript changed after it was finished. Please try again.");
}

TEST(SegmentLedgerTest, SwitchingOpensSegmentsUpToTheBound) {
  SegmentLedger ledger(7);
  EXPECT_EQ(ledger.current(), (SegmentKey{7, 0}));
  EXPECT_FALSE(ledger.target());
  EXPECT_EQ(ledger.switch_(std::nullopt), (SegmentKey{7, 0}));  // same target: nothing added
  EXPECT_EQ(ledger.switch_(QStringLiteral("he")), (SegmentKey{7, 1}));
  EXPECT_EQ(ledger.switch_(QStringLiteral("he")), (SegmentKey{7, 1}));
  EXPECT_EQ(ledger.segments().size(), 2u);
  // Two segments exist already, hence the start at 2. The target is "he" at that point, so even
  // steps go to "fr" and odd ones back to "he"; repeating the current target would open nothing.
  for (int i = 2; i < MAX_SEGMENTS; ++i) {
    ASSERT_TRUE(ledger.can_switch());
    ledger.switch_(i % 2 ? QStringLiteral("he") : QStringLiteral("fr"));
  }
  // 63 changes were accepted; the 64th fails.
  EXPECT_EQ(ledger.segments().size(), static_cast<std::size_t>(MAX_SEGMENTS));
  EXPECT_FALSE(ledger.can_switch());
  EXPECT_EQ(code_of([&] { ledger.switch_(QStringLiteral("de")); }), "too_many_segments");
  EXPECT_EQ(ledger.segments().size(), static_cast<std::size_t>(MAX_SEGMENTS));
}

TEST(SegmentLedgerTest, SourcesFreezeOnceAndKeysOfOtherDictationsAreStale) {
  SegmentLedger ledger(3);
  ledger.finalize_source({3, 0}, "hello world", QStringLiteral("hello, um, world"));
  // The repeat carries no spoken form and must not erase the one stored by the first call, as the
  // check on spoken below confirms.
  ledger.finalize_source({3, 0}, "hello world");  // the same text is ignored
  EXPECT_EQ(code_of([&] { ledger.finalize_source({3, 0}, "hello there"); }), "segment_rewritten");
  EXPECT_EQ(ledger.segments()[0].spoken, QString("hello, um, world"));
  // A key from another dictation, an index one past the end and a negative index. All three are
  // refused alike, whichever call receives them.
  for (const SegmentKey key : {SegmentKey{2, 0}, SegmentKey{3, 1}, SegmentKey{3, -1}}) {
    EXPECT_EQ(code_of([&] { ledger.finalize_source(key, "x"); }), "stale_generation");
    EXPECT_EQ(code_of([&] { ledger.complete_output(key, "x"); }), "stale_generation");
    EXPECT_EQ(code_of([&] { ledger.fail_output(key, "translate_failed"); }), "stale_generation");
  }
  EXPECT_EQ(ledger.segments()[0].output, QString("hello world"));  // as spoken: the source is the output
}

TEST(SegmentLedgerTest, TranslationsRetargetingAndAssembly) {
  SegmentLedger ledger(1);
  ledger.finalize_source({1, 0}, "Good morning", QStringLiteral("Good morning"));
  const auto opened = ledger.switch_(QStringLiteral("he"));
  // Switching aims the whole dictation: the first segment now needs a translation too.
  auto pending = ledger.pending_translations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].key, (SegmentKey{1, 0}));
  EXPECT_EQ(pending[0].target, "he");
  EXPECT_EQ(pending[0].source, "Good morning");

  // A blank source becomes its own output even though the target is "he", so this segment never
  // waits for a translation.
  ledger.finalize_source(opened, "  ", std::nullopt);  // a blank final: ready at once, no speech
  EXPECT_TRUE(ledger.segments()[1].ready());
  EXPECT_EQ(ledger.segments()[1].output, QString("  "));
  const auto third = ledger.switch_(QStringLiteral("fr"));
  // The last argument marks the source as laid out, which lets its list items affect the joins.
  ledger.finalize_source(third, "Shopping:\n- eggs", QStringLiteral("shopping eggs"), true);
  ledger.mark_capture_ended();
  // The first segment and the third. The blank one between them has its output already.
  EXPECT_EQ(ledger.pending_translations().size(), 2u);
  EXPECT_FALSE(ledger.assembled_output());

  ledger.complete_output({1, 0}, "Bonjour");
  ledger.fail_output(third, "translate_failed");
  EXPECT_EQ(ledger.failures(), std::vector<SegmentKey>{third});
  EXPECT_TRUE(ledger.pending_translations().empty());           // failures are not retried by default
  EXPECT_EQ(ledger.pending_translations(true).size(), 1u);
  EXPECT_FALSE(ledger.assembled_output());  // still lacks an output

  // A late success replaces the failure, and with it the last missing output is there.
  ledger.complete_output(third, "Courses :\n- oeufs");
  EXPECT_TRUE(ledger.failures().empty());
  ASSERT_TRUE(ledger.assembled_output());
  // The laid-out source starts with prose, so the join stays a space.
  EXPECT_EQ(*ledger.assembled_output(), "Bonjour Courses :\n- oeufs");
  EXPECT_EQ(ledger.assembled_source(), "Good morning Shopping:\n- eggs");
  // The spoken form is stored apart from the laid-out source, so it shows the words without the
  // list.
  EXPECT_EQ(ledger.assembled_spoken(), "Good morning shopping eggs");

  // Back to the language as spoken: every frozen segment's output is its source again.
  const auto dropped = ledger.retarget(std::nullopt);
  // Covers all three segments, the blank one included.
  EXPECT_EQ(dropped.size(), 3u);
  EXPECT_EQ(*ledger.assembled_output(), "Good morning Shopping:\n- eggs");
  // To a language: spoken segments are pending again, from their sources.
  ledger.retarget(QStringLiteral("de"));
  pending = ledger.pending_translations();
  ASSERT_EQ(pending.size(), 2u);
  // Index 1 is the third segment, because the blank one is left out of the list.
  EXPECT_EQ(pending[1].source, "Shopping:\n- eggs");
  EXPECT_FALSE(ledger.assembled_output());
  // Segments already aimed there keep their outputs.
  ledger.complete_output({1, 0}, "Guten Morgen");
  // The target is unchanged, so no output is dropped and the finished translation survives.
  EXPECT_TRUE(ledger.retarget(QStringLiteral("de")).empty());
  EXPECT_EQ(ledger.segments()[0].output, QString("Guten Morgen"));
}

TEST(SegmentLedgerTest, AssembledOutputWaitsForCaptureToEnd) {
  SegmentLedger ledger(9);
  ledger.finalize_source({9, 0}, "All done");
  // The only segment already has its output, but more speech could still follow.
  EXPECT_FALSE(ledger.assembled_output());
  ledger.mark_capture_ended();
  EXPECT_EQ(ledger.assembled_output(), QString("All done"));

  // A laid-out segment ending in a list item joins the next one with a line break, in the
  // translation too, because the source's layout decides.
  SegmentLedger lists(11);
  lists.finalize_source({11, 0}, "Buy:\n- eggs", QStringLiteral("buy eggs"), true);
  const auto next = lists.switch_(QStringLiteral("fr"));
  lists.finalize_source(next, "Thanks");
  lists.complete_output({11, 0}, "Acheter :\n- oeufs");
  lists.complete_output(next, "Merci");
  lists.mark_capture_ended();
  EXPECT_EQ(lists.assembled_output(), QString("Acheter :\n- oeufs\nMerci"));
  EXPECT_EQ(lists.assembled_source(), "Buy:\n- eggs\nThanks");
  // The spoken text is joined with a space although the source has a line break there, as layouts
  // play no part in it. The second segment was given no spoken form, so its source "Thanks" stands
  // in.
  EXPECT_EQ(lists.assembled_spoken(), "buy eggs Thanks");

  SegmentLedger open(10);
  open.mark_capture_ended();
  EXPECT_FALSE(open.assembled_output());  // the open segment has no source yet
}

}  // namespace
}  // namespace vesk::speech
