// The streaming turn on a manual clock with futures the test settles: the opening clause of a
// partial, its 0.3 s of stability, at most three selections and one opening, the final hand-over
// waiting only for an opening, and every unverified opening blocking the turn.
#include "assistant/voice/streaming_turn.h"

#include "core/assistant_error.h"
#include "support/error_code.h"

#include <gtest/gtest.h>

#include <tuple>

namespace vesk::assistant::voice {
namespace {

// Drives a StreamingTurn on a single thread, with no network or applications. The select and open
// callbacks record each request and return a future; the test settles its own copy, and the turn
// acts on the result at its next poll. The usual path is a partial, 0.3 s of quiet, a selection,
// perhaps an opening, then the final, which ends in either the continued or the blocks list. Time
// moves only when a test advances the manual clock.
const Target START{100, 7, 1.7e9};
// Differs from START in every field, so a hand-over with the wrong window cannot pass by chance.
const Target OPENED{200, 8, 1.7e9 + 5};

using vesk::test::code_of;

// The text is cut at the first continuation, and the rest is searched for a correction. "open
// Excel and then no, Word" is cut to "open Excel", but the "no" in the rest empties the result.
// Punctuation at the clause's end is dropped, so "..." leaves nothing.
TEST(OpeningClause, TheClauseBeforeTheFirstContinuationUnlessCorrected) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"open Excel and then write the totals", "open Excel"},
      {"open Excel and then no, Word", ""},
      {"open Excel.", "open Excel"},
      {"open Excel no wait", "open Excel no wait"},  // no continuation: never checked for corrections
      {"Open Word, then type hello", "Open Word"},
      {"open Excel AND   THEN write", "open Excel"},
      {"open Excel and write", "open Excel"},
      {"open Android Studio and then build", "open Android Studio"},  // "and" only as a word
      {"open the sandbox", "open the sandbox"},
      {"open Mail then write to Dana", "open Mail"},
      {"open Mail then write to Dana tomorrow", ""},
      {"open Excel and then don't save", ""},
      {QString::fromUtf8("open Excel and then don\u2019t save"), ""},
      {"open Excel and then notify Dana", "open Excel"},  // "not" only as a word
      {"open Excel and then cancel it", ""},
      {"open Excel?!;:, and then", "open Excel"},
      {"...", ""},
      {QString::fromUtf8("פתח את אקסל ואז תכתוב סיכום"), QString::fromUtf8("פתח את אקסל")},
      {QString::fromUtf8("פתח את אקסל ואחר  כך תכתוב"), QString::fromUtf8("פתח את אקסל")},
      {QString::fromUtf8("פתח את אקסל ואז לא, וורד"), ""},
      {QString::fromUtf8("פתח את אקסל ואז אחר כך תכתוב"), ""},
  };
  for (const auto& [text, clause] : cases) EXPECT_EQ(opening_clause(text), clause) << text.toStdString();
}

struct Turn : ::testing::Test {
  struct Request {
    QString text;  // the opening clause, or the application id of an opening
    CancelTokenPtr cancel;
    // Copies share one state: the turn holds the copy returned by the callback, and settling this
    // one settles that one too.
    JobFuture future;
  };
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<Request> selects;
  std::vector<Request> opens;
  std::vector<std::tuple<QString, std::optional<Target>, std::vector<Json>>> continued;
  std::vector<QString> blocks;
  bool select_throws = false;
  bool open_throws = false;
  std::unique_ptr<StreamingTurn> turn;

  void SetUp() override { make(); }
  // Replaces the turn but keeps the recorded requests and results, so a test that calls it again
  // must clear the lists it counts. If the constructor throws, the previous turn stays in place.
  void make(double stable = STABLE_SECONDS, int max = MAX_SELECTIONS) {
    turn = std::make_unique<StreamingTurn>(
        [this](const QString& opening, const CancelTokenPtr& cancel) {
          // Throws before recording, so selects holds only requests that were accepted;
          // selection_count also counts the failed ones.
          if (select_throws) throw std::runtime_error("lane");
          selects.push_back({opening, cancel, JobFuture()});
          return selects.back().future;
        },
        [this](const std::string& id, const CancelTokenPtr& cancel) {
          if (open_throws) throw AssistantError("input_monitor_unavailable");
          opens.push_back({QString::fromStdString(id), cancel, JobFuture()});
          return opens.back().future;
        },
        [this](const QString& request, const std::optional<Target>& target, const std::vector<Json>& history) {
          continued.emplace_back(request, target, history);
        },
        [this](const QString& code) { blocks.push_back(code); }, START, clock, stable, max);
  }
  // A partial, then `seconds` of quiet and a poll.
  void say(const QString& text, double seconds = 0.3) {
    turn->on_partial(text);
    clock->advance(seconds);
    turn->poll();
  }
  // Takes any value, which lets a test settle a future with a type the turn does not expect.
  static void settle(JobFuture& future, std::any value) { future.complete(std::move(value), nullptr); }
  static void fail(JobFuture& future) { future.complete({}, std::make_exception_ptr(AssistantError("application_changed"))); }
  // Leaves the turn with its opening pending. The poll inside say submits the selection; the
  // second poll takes the answer and submits the opening.
  void open_excel() {
    say("open Excel and then");
    ASSERT_EQ(selects.size(), 1u);
    settle(selects[0].future, EarlyChoice{"open", "excel"});
    turn->poll();
    ASSERT_EQ(opens.size(), 1u);
  }
};

// The ends of the ranges matter: a stability time of 0 and a single selection are accepted, while
// a negative time, 2.5 s, 0 selections or 4 are refused. A transcript may have 16,000 characters
// but not 16,001. An empty code means that nothing was thrown.
TEST_F(Turn, LimitsOutsideTheirRangesAreRefused) {
  EXPECT_EQ(code_of([&] { make(2.5); }), "streaming_stability_limit");
  EXPECT_EQ(code_of([&] { make(-0.1); }), "streaming_stability_limit");
  EXPECT_EQ(code_of([&] { make(0.3, 0); }), "streaming_selection_limit");
  EXPECT_EQ(code_of([&] { make(0.3, 4); }), "streaming_selection_limit");
  EXPECT_EQ(code_of([&] { make(0.0, 1); }), "");
  EXPECT_EQ(code_of([&] { turn->on_partial(QString(16'001, 'a')); }), "invalid_transcript");
  EXPECT_EQ(code_of([&] { turn->on_final(QString(16'001, 'a')); }), "invalid_transcript");
  EXPECT_EQ(code_of([&] { turn->on_partial(QString(16'000, 'a')); }), "");
}

TEST_F(Turn, ASelectionStartsOnceTheClauseHasBeenStableForAWhile) {
  turn->on_partial("open Excel");
  clock->advance(0.29);
  turn->poll();
  EXPECT_TRUE(selects.empty());
  // A change of case only keeps the clause: the wait goes on from the first partial.
  turn->on_partial("Open excel");
  // The clause keeps its first spelling, which is also what the selection is asked about, while
  // text follows the latest partial.
  EXPECT_EQ(turn->opening_text(), "open Excel");
  EXPECT_EQ(turn->text(), "Open excel");
  // 0.29 s and 0.01 s make up the 0.3 s, counted from the first partial; a restarted wait would
  // still have 0.29 s to go.
  clock->advance(0.01);
  turn->poll();
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0].text, "open Excel");
  EXPECT_EQ(turn->pending_kind(), "select");
  // Nor does it cancel the selection; more words after the continuation change nothing either.
  turn->on_partial("OPEN EXCEL.");
  turn->on_partial("open Excel and then write");
  EXPECT_FALSE(selects[0].cancel->cancelled());
  // Four partials have arrived, but they all give the same clause apart from case, so the revision
  // has moved only once.
  EXPECT_EQ(turn->revision(), 1);
  turn->poll();
  EXPECT_EQ(selects.size(), 1u);
}

TEST_F(Turn, AChangedClauseCancelsTheSelectionAndItsLateAnswerIsIgnored) {
  say("open Excel");
  ASSERT_EQ(selects.size(), 1u);
  turn->on_partial("open Word");
  EXPECT_TRUE(selects[0].cancel->cancelled());
  EXPECT_EQ(turn->pending_kind(), "select");  // pending until its future settles
  // The answer names a valid application, yet it belongs to the old clause. Opening it would start
  // Excel after the speaker had changed to Word.
  settle(selects[0].future, EarlyChoice{"open", "excel"});
  turn->poll();
  EXPECT_TRUE(opens.empty());
  EXPECT_EQ(turn->pending_kind(), "");
  EXPECT_FALSE(turn->open_attempted());
  // Settling the cancelled request has freed the turn for another, and the new clause still needs
  // its own 0.3 s.
  clock->advance(0.3);
  turn->poll();
  ASSERT_EQ(selects.size(), 2u);
  EXPECT_EQ(selects[1].text, "open Word");
}

TEST_F(Turn, AtMostThreeSelectionsAndNoneAfterAnOpeningAttempt) {
  for (const char* clause : {"open Excel", "open Word", "open Mail", "open Paint"}) {
    say(clause);
    // The fourth clause starts no request, so the last one recorded is still the third, already
    // settled, and must not be settled again.
    if (!selects.empty() && !selects.back().future.done()) {
      settle(selects.back().future, EarlyChoice{"wait", ""});
      turn->poll();
    }
  }
  EXPECT_EQ(selects.size(), 3u);
  EXPECT_EQ(turn->selection_count(), 3);
  EXPECT_EQ(selects[2].text, "open Mail");

  // With a limit of two and only one selection used, a second would still be allowed. Its absence
  // is therefore due to the opening attempt and not to the limit.
  make(STABLE_SECONDS, 2);
  selects.clear();
  open_excel();
  settle(opens[0].future, OpeningResult{"verified", OPENED});
  turn->poll();
  say("open Word");
  EXPECT_EQ(selects.size(), 1u);  // after the opening attempt no selection starts at all
}

// A selection has no effect outside the turn, so a failed or unusable one is simply dropped: the
// turn is not blocked and no opening counts as attempted. An opening that fails is treated
// differently.
TEST_F(Turn, SelectionAnswersThatOpenNothing) {
  struct Case {
    const char* name;
    std::function<void(JobFuture&)> answer;
  };
  const std::vector<Case> cases = {
      {"wait", [](JobFuture& f) { settle(f, EarlyChoice{"wait", ""}); }},
      {"a failure", [](JobFuture& f) { fail(f); }},
      {"an empty id", [](JobFuture& f) { settle(f, EarlyChoice{"open", ""}); }},
      {"an id past 128 characters", [](JobFuture& f) { settle(f, EarlyChoice{"open", std::string(129, 'x')}); }},
      {"not a choice", [](JobFuture& f) { settle(f, std::string("excel")); }},
  };
  for (const Case& c : cases) {
    make();
    selects.clear();
    say("open Excel");
    ASSERT_EQ(selects.size(), 1u) << c.name;
    c.answer(selects[0].future);
    turn->poll();
    EXPECT_TRUE(opens.empty()) << c.name;
    EXPECT_FALSE(turn->open_attempted()) << c.name;
    EXPECT_TRUE(blocks.empty()) << c.name;
  }
  make();
  selects.clear();
  say("open Excel");
  // The other side of the length limit: 128 characters are accepted where 129 were not.
  settle(selects[0].future, EarlyChoice{"open", std::string(128, 'x')});
  turn->poll();
  EXPECT_EQ(opens.size(), 1u);
}

TEST_F(Turn, AFinalDuringASelectionCancelsItAndHandsOverAtOnce) {
  say("open Excel and then");
  ASSERT_EQ(selects.size(), 1u);
  // The outer spaces are trimmed before the hand-over. The final does not wait for the selection,
  // since nothing has been opened yet.
  turn->on_final("  open Excel and then sum column B  ");
  EXPECT_TRUE(selects[0].cancel->cancelled());
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(std::get<0>(continued[0]), "open Excel and then sum column B");
  EXPECT_EQ(std::get<1>(continued[0]), START);
  EXPECT_TRUE(std::get<2>(continued[0]).empty());
  EXPECT_TRUE(turn->finished());
  // The starting window went to the continuation, but a finished turn no longer reports a target
  // itself.
  EXPECT_EQ(turn->target(), std::nullopt);
  // A late "open" for the cancelled selection does nothing.
  settle(selects[0].future, EarlyChoice{"open", "excel"});
  turn->poll();
  turn->on_final("again");
  EXPECT_TRUE(opens.empty());
  EXPECT_EQ(continued.size(), 1u);
}

// Two outcomes let the final through: a verified opening with a window, which becomes the target
// and adds a history record, and "not_started", which keeps the starting window because nothing
// happened. Anything else may have changed the desktop in an unknown way, so it blocks, even
// "uncertain" with a window.
TEST_F(Turn, AFinalDuringAnOpeningWaitsForItsOutcome) {
  struct Case {
    const char* name;
    std::function<void(JobFuture&)> outcome;
    bool handed_over;
    std::optional<Target> target;
    bool record;
  };
  const std::vector<Case> cases = {
      {"verified", [](JobFuture& f) { settle(f, OpeningResult{"verified", OPENED}); }, true, OPENED, true},
      {"not started", [](JobFuture& f) { settle(f, OpeningResult{"not_started", std::nullopt}); }, true, START, false},
      {"failed", [](JobFuture& f) { fail(f); }, false, std::nullopt, false},
      {"uncertain", [](JobFuture& f) { settle(f, OpeningResult{"uncertain", OPENED}); }, false, std::nullopt, false},
      {"verified without a window", [](JobFuture& f) { settle(f, OpeningResult{"verified", std::nullopt}); }, false,
       std::nullopt, false},
      {"not a result", [](JobFuture& f) { settle(f, EarlyChoice{"open", "excel"}); }, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    make();
    selects.clear();
    opens.clear();
    continued.clear();
    blocks.clear();
    open_excel();
    turn->on_final("open Excel and then sum column B");
    // Nothing has settled yet, so this poll shows that the final is held back and does not give up
    // on the opening.
    turn->poll();
    EXPECT_TRUE(continued.empty()) << c.name;
    EXPECT_FALSE(opens[0].cancel->cancelled()) << c.name;  // a pending opening is kept
    c.outcome(opens[0].future);
    turn->poll();
    EXPECT_TRUE(turn->finished()) << c.name;
    if (!c.handed_over) {
      EXPECT_TRUE(continued.empty()) << c.name;
      // The code is the same for every blocked case; the future's own error,
      // "application_changed", is not passed on.
      EXPECT_EQ(blocks, std::vector<QString>{"early_open_effect_unverified"}) << c.name;
      continue;
    }
    EXPECT_TRUE(blocks.empty()) << c.name;
    ASSERT_EQ(continued.size(), 1u) << c.name;
    EXPECT_EQ(std::get<1>(continued[0]), c.target) << c.name;
    const auto& history = std::get<2>(continued[0]);
    ASSERT_EQ(history.size(), c.record ? 1u : 0u) << c.name;
    if (c.record) {
      EXPECT_EQ(history[0], (Json{{"tool", "application.open"},
                                  {"status", "verified"},
                                  {"application_id", "excel"},
                                  {"target", {{"hwnd", 200}, {"pid", 8}, {"process_started", 1.7e9 + 5}}}}))
          << history[0].dump();
    }
  }
}

// The attempt counts from the moment of submitting, so it is marked even though the callback threw
// and no request was recorded. The later final is then not handed over.
TEST_F(Turn, AnOpeningThatCannotBeSubmittedBlocks) {
  open_throws = true;
  say("open Excel");
  settle(selects[0].future, EarlyChoice{"open", "excel"});
  turn->poll();
  EXPECT_EQ(blocks, std::vector<QString>{"early_open_effect_unverified"});
  EXPECT_TRUE(turn->open_attempted());
  turn->on_final("open Excel");
  EXPECT_TRUE(continued.empty());
}

TEST_F(Turn, AVerifiedOpeningBecomesTheTargetBeforeTheFinal) {
  open_excel();
  EXPECT_FALSE(turn->opened());
  // An opening cannot be undone by cancelling: the application may already be up. If it is
  // verified after all, later steps must work from its window, even though the speaker now says
  // Word.
  turn->on_partial("open Word");  // the opening's token is cancelled, but its outcome still counts
  EXPECT_TRUE(opens[0].cancel->cancelled());
  settle(opens[0].future, OpeningResult{"verified", OPENED});
  turn->poll();
  EXPECT_TRUE(turn->opened());
  EXPECT_EQ(turn->target(), OPENED);
  EXPECT_EQ(turn->history().size(), 1u);
  turn->on_final("open Word and write");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(std::get<1>(continued[0]), OPENED);
}

TEST_F(Turn, AFailedSelectionSubmitLeavesNothingPendingAndALaterClauseMayTry) {
  select_throws = true;
  say("open Excel");
  EXPECT_EQ(turn->pending_kind(), "");
  // The throwing attempt uses up one of the allowed selections, so a lane that keeps failing is
  // not asked without end.
  EXPECT_EQ(turn->selection_count(), 1);
  select_throws = false;
  say("open Excel");  // the same clause is not asked again
  EXPECT_TRUE(selects.empty());
  say("open Word");
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(turn->selection_count(), 2);
}

// Unlike a final, which leaves a pending opening running, cancel also cancels its token. The late
// verified result then changes nothing, and the turn ends silently with neither a hand-over nor a
// block.
TEST_F(Turn, CancelEndsTheTurnAndItsPendingRequest) {
  open_excel();
  turn->cancel();
  EXPECT_TRUE(opens[0].cancel->cancelled());
  EXPECT_TRUE(turn->finished());
  EXPECT_EQ(turn->target(), std::nullopt);
  settle(opens[0].future, OpeningResult{"verified", OPENED});
  turn->poll();
  turn->on_final("anything");
  EXPECT_TRUE(continued.empty());
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(turn->text(), "");
}

}  // namespace
}  // namespace vesk::assistant::voice
