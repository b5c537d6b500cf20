// The tour's state on a real Settings record in a data folder of its own: what completes each step,
// what moves, what is written, and what the change callback sees.
#include "tour/tour.h"

#include "core/json.h"
#include "core/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <vector>

namespace vesk::tour {
namespace {

// Runs a real Tour over the fixture's own Settings record. Each test places the record at a step,
// builds a Tour with make(), sends it an event and then checks four traces: the returned bool, the
// views collected by the callback, the JSON read back from settings.json, and the log lines. The
// Tour works on the fixture's record itself, so a test may change settings between calls and the
// same Tour sees it. An event that applies changes the record, saves it and then calls back; one
// that does not apply returns false and leaves no file and no view.
struct TourFixture : ::testing::Test {
  // Declared first, so the folder is there before the other members are built and goes after them.
  test::TempDataDir data;
  records::Settings settings = records::Settings::fresh();
  std::vector<TourView> seen;
  QStringList lines;
  // The observer appends to lines, so lines has to be declared above it.
  int observer = log::add_observer([this](log::Level, const QString& line) { lines.append(line); });
  // Taken off before the members go; a log line arriving later would append to a destroyed list.
  ~TourFixture() override { log::remove_observer(observer); }

  QString file() const { return data.file(QStringLiteral("settings.json")); }
  // What the file says now (an empty object when nothing was written).
  json::Json stored() const {
    const QByteArray bytes = test::read_bytes(file());
    return bytes.isEmpty() ? json::Json::object() : json::Json::parse(bytes.toStdString());
  }
  // A missing file or a missing tour_done key both give an empty list. The stored order is kept,
  // so comparisons against a QStringList check order too.
  QStringList stored_done() const {
    QStringList out;
    for (const auto& step : stored().value("tour_done", json::Json::array())) out.append(QString::fromStdString(step));
    return out;
  }
  // Each call builds a new Tour over the same record, which is how the tests stand in for a
  // restart. The views it reports are copied into seen in the order they arrive.
  Tour make() {
    return Tour(settings, [this](const TourView& view) { seen.push_back(view); });
  }
  // Version 0 makes the tour pending again. Only the record in memory changes: nothing is written,
  // and the history choice is left as it was, so a test that depends on it sets it separately.
  void at(const QString& step, QStringList done = {}) {
    settings.tour_version = 0;
    settings.tour_step = step;
    settings.tour_done = std::move(done);
  }
};

TEST_F(TourFixture, StoredCompletedStepReadsDoneAfterRestart) {
  // translate is absent, as it would be after a skip, while polish is both the current step and in
  // the done list. That membership is what makes the view completed.
  at(QStringLiteral("polish"), {QStringLiteral("welcome"), QStringLiteral("dictate"), QStringLiteral("polish")});
  const TourView view = make().view();
  EXPECT_TRUE(view.pending);
  // The index is the step's zero-based place (welcome 0, dictate 1, translate 2, polish 3), not
  // the number of done steps, which also happens to be 3 here.
  EXPECT_EQ(view.index, 3);
  EXPECT_EQ(view.total, 8);
  EXPECT_TRUE(view.completed);
  EXPECT_EQ(view.outcome, QStringLiteral("done"));
  EXPECT_TRUE(view.auto_advances());
  EXPECT_EQ(view.done_steps.size(), 3);
}

TEST_F(TourFixture, UnknownStoredStepViewsAsWelcome) {
  at(QStringLiteral("somewhere"));
  EXPECT_EQ(make().view().step, QStringLiteral("welcome"));
  EXPECT_EQ(make().view().index, 0);
}

// What each passage completes, step by step.
TEST_F(TourFixture, PassagesCompleteOnlyTheirStep) {
  struct Case {
    const char* step;
    // By position: the place the text went to, then the flag that completes translate, the flag
    // that completes polish, and the flag that turns polish's outcome from "done" into "kept".
    Inserted passage;
    bool completes;
    // Null in the rows that complete nothing; it is read only when completes is true.
    const char* outcome;
  };
  // dictate accepts a passage in the tour or elsewhere, but anywhere needs "elsewhere". For
  // polish, {"tour", false, true, true} completes through its third value and reads "kept" through
  // its fourth. The rows for welcome, read, choices and done show that a passage does not complete
  // them.
  const Case cases[] = {
      {"dictate", {"elsewhere"}, true, "done"},
      {"dictate", {"tour"}, true, "done"},
      {"translate", {"tour"}, false, nullptr},
      {"translate", {"tour", true}, true, "done"},
      {"polish", {"tour", false, false, false}, false, nullptr},
      {"polish", {"tour", false, true, false}, true, "done"},
      {"polish", {"tour", false, true, true}, true, "kept"},
      {"anywhere", {"tour"}, false, nullptr},
      {"anywhere", {"app"}, false, nullptr},
      {"anywhere", {"elsewhere"}, true, "done"},
      {"welcome", {"tour", true, true}, false, nullptr},
      {"read", {"elsewhere"}, false, nullptr},
      {"choices", {"tour"}, false, nullptr},
      {"done", {"elsewhere"}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " where=" + c.passage.where.toStdString());
    // The rows share one record, so the step and done list are set afresh for each.
    at(QString::fromLatin1(c.step));
    // A file saved by an earlier row would make the check that nothing was written fail.
    QFile::remove(file());
    seen.clear();
    Tour tour = make();
    EXPECT_EQ(tour.inserted(c.passage), c.completes);
    if (c.completes) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen.back().outcome, QString::fromLatin1(c.outcome));
      EXPECT_TRUE(seen.back().auto_advances()) << "every completed practice step moves on, kept too";
      EXPECT_EQ(stored_done(), QStringList{QString::fromLatin1(c.step)});
      EXPECT_TRUE(lines.contains(QStringLiteral("tour: step=%1 completed outcome=%2").arg(c.step, c.outcome)));
    } else {
      EXPECT_TRUE(seen.empty());
      EXPECT_FALSE(QFile::exists(file())) << "what does not apply writes nothing";
    }
  }
}

TEST_F(TourFixture, ASecondQualifyingEventChangesNothing) {
  at(QStringLiteral("dictate"));
  Tour tour = make();
  ASSERT_TRUE(tour.inserted({QStringLiteral("tour")}));
  // With the first save's file gone, a file found at the end could only come from the second
  // event.
  QFile::remove(file());
  seen.clear();
  EXPECT_FALSE(tour.inserted({QStringLiteral("tour")}));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(TourFixture, ReadingStartedCompletesOnlyRead) {
  at(QStringLiteral("polish"));
  Tour tour = make();
  EXPECT_FALSE(tour.reading_started());
  EXPECT_TRUE(seen.empty());
  // The record moves under the same Tour, which now accepts the event it refused a moment ago.
  at(QStringLiteral("read"));
  EXPECT_TRUE(tour.reading_started());
  EXPECT_EQ(seen.back().outcome, QStringLiteral("done"));
  // read is already done, so a second start of reading is not a new completion.
  EXPECT_FALSE(tour.reading_started());
}

// Leaving welcome takes no practice: advance() itself adds it to the done list and moves to
// dictate. Both changes have to reach the file and the callback together.
TEST_F(TourFixture, AdvanceFromWelcomeMarksItInTheSameSave) {
  at(QStringLiteral("welcome"));
  Tour tour = make();
  EXPECT_TRUE(tour.advance());
  ASSERT_EQ(seen.size(), 1u) << "one save, one callback";
  EXPECT_EQ(seen.back().step, QStringLiteral("dictate"));
  EXPECT_EQ(stored_done(), QStringList{QStringLiteral("welcome")});
  EXPECT_EQ(stored().value("tour_step", ""), "dictate");
  EXPECT_FALSE(seen.back().completed);
  EXPECT_EQ(seen.back().outcome, std::nullopt);
}

TEST_F(TourFixture, AdvanceAtTheEndOrAfterItDoesNothing) {
  at(QStringLiteral("done"));
  Tour tour = make();
  EXPECT_FALSE(tour.advance());
  // The current version marks the tour as ended. The step is set to dictate, which would otherwise
  // accept both the move and the passage, so the refusals below come from the version alone.
  settings.tour_version = CURRENT_TOUR_VERSION;
  settings.tour_step = QStringLiteral("dictate");
  EXPECT_FALSE(tour.advance());
  EXPECT_FALSE(tour.skip_step());
  EXPECT_FALSE(tour.inserted({QStringLiteral("tour")}));
  EXPECT_FALSE(tour.skip_tour());
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(TourFixture, SkipStepMarksNothing) {
  at(QStringLiteral("translate"), {QStringLiteral("welcome")});
  Tour tour = make();
  EXPECT_TRUE(tour.skip_step());
  EXPECT_EQ(seen.back().step, QStringLiteral("polish"));
  EXPECT_EQ(stored_done(), QStringList{QStringLiteral("welcome")});
}

TEST_F(TourFixture, ArrivingAtChoicesWithTheChoiceMadeCompletesIt) {
  at(QStringLiteral("read"));
  // The choice was made before the tour got here, so nothing on the step is left to wait for and
  // the move itself marks choices as done.
  settings.history_choice_made = true;
  Tour tour = make();
  ASSERT_TRUE(tour.skip_step());
  EXPECT_EQ(seen.back().step, QStringLiteral("choices"));
  EXPECT_TRUE(seen.back().completed);
  EXPECT_EQ(seen.back().outcome, QStringLiteral("done"));
  EXPECT_FALSE(seen.back().auto_advances()) << "choices waits for Continue";
  // read is missing because it was skipped, not completed.
  EXPECT_EQ(stored_done(), QStringList{QStringLiteral("choices")});
}

TEST_F(TourFixture, ChoosingHistoryOnChoicesCompletesIt) {
  at(QStringLiteral("choices"));
  settings.history_choice_made = false;
  // Starts opposite to the choice made below, so the false that is read back must come from
  // choose_history().
  settings.keep_history = true;
  Tour tour = make();
  EXPECT_TRUE(tour.choose_history(false));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.back().completed);
  EXPECT_FALSE(seen.back().keep_history);
  EXPECT_TRUE(seen.back().history_choice_made);
  // The fallback given to value() is the opposite of what is expected, so a missing key fails the
  // check; the next line does the same.
  EXPECT_EQ(stored().value("keep_history", true), false);
  EXPECT_EQ(stored().value("history_choice_made", false), true);
  EXPECT_TRUE(lines.filter(QStringLiteral("tour:")).isEmpty()) << "the choice writes no log line";
}

TEST_F(TourFixture, ChoosingHistoryAfterTheEndStillSaves) {
  // Even when the tour has ended the choice is a setting of its own: it is saved and reported, but
  // the choices step is not marked completed.
  settings.tour_version = CURRENT_TOUR_VERSION;
  settings.tour_step = QStringLiteral("choices");
  settings.history_choice_made = false;
  Tour tour = make();
  EXPECT_TRUE(tour.choose_history(true));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen.back().completed);
  EXPECT_EQ(stored().value("keep_history", false), true);
  EXPECT_EQ(stored().value("history_choice_made", false), true);
}

TEST_F(TourFixture, FinishOnlyFromDoneAndSkipTourAnywhere) {
  at(QStringLiteral("anywhere"));
  Tour tour = make();
  EXPECT_FALSE(tour.finish());
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(tour.skip_tour());
  EXPECT_FALSE(seen.back().pending);
  EXPECT_EQ(stored().value("tour_version", 0), CURRENT_TOUR_VERSION);
  EXPECT_EQ(stored().value("tour_step", ""), "anywhere") << "the step stays stored";
  EXPECT_TRUE(lines.contains(QStringLiteral("tour: skipped at step=anywhere")));

  // at() sets the version back to 0, so the tour is pending again after the skip and finish() has
  // something to end.
  at(QStringLiteral("done"));
  EXPECT_TRUE(tour.finish());
  EXPECT_TRUE(lines.contains(QStringLiteral("tour: finished")));
  // The tour has ended by now, so finishing again is refused.
  EXPECT_FALSE(tour.finish());
}

TEST_F(TourFixture, StartKeepsTheHistoryChoice) {
  // An ended tour with some steps done. start() has to clear the version, the step and the done
  // list but leave both history fields alone.
  settings.tour_version = CURRENT_TOUR_VERSION;
  settings.tour_step = QStringLiteral("done");
  settings.tour_done = {QStringLiteral("welcome"), QStringLiteral("dictate")};
  settings.history_choice_made = true;
  settings.keep_history = false;
  Tour tour = make();
  EXPECT_TRUE(tour.start());
  const TourView view = seen.back();
  EXPECT_TRUE(view.pending);
  EXPECT_EQ(view.step, QStringLiteral("welcome"));
  EXPECT_TRUE(view.done_steps.isEmpty());
  EXPECT_TRUE(settings.history_choice_made);
  EXPECT_FALSE(settings.keep_history);
  // A fallback of 1 keeps a missing key from passing as the reset version.
  EXPECT_EQ(stored().value("tour_version", 1), 0);
}

TEST_F(TourFixture, ACallbackThatSkipsMovesOnceMoreAndTheOuterOperationStops) {
  at(QStringLiteral("translate"));
  // The callback needs the Tour that is built from it, so it goes through a pointer filled in
  // right after construction and before the first operation.
  Tour* self = nullptr;
  int calls = 0;
  Tour tour(settings, [&](const TourView& view) {
    ++calls;
    // Recorded before the nested skip, so seen[0] is the outer move and seen[1] the inner one.
    seen.push_back(view);
    if (view.step == QStringLiteral("polish") && !view.completed) self->skip_step();
  });
  self = &tour;
  // The outer skip goes from translate to polish and calls back; the callback skips polish, which
  // moves to read and calls back again. That view is not polish, so the chain ends at two calls.
  EXPECT_TRUE(tour.skip_step());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen[0].step, QStringLiteral("polish"));
  EXPECT_EQ(seen[1].step, QStringLiteral("read"));
  // The outer operation must not put its older step back over the inner one, neither in the record
  // nor in the file.
  EXPECT_EQ(settings.tour_step, QStringLiteral("read"));
  EXPECT_EQ(stored().value("tour_step", ""), "read");
}

TEST_F(TourFixture, AFailedWriteReachesTheCallerBeforeTheCallback) {
  at(QStringLiteral("welcome"));
  // A folder where the file should be: the rename over it fails.
  ASSERT_TRUE(QDir(data.path()).mkpath(QStringLiteral("settings.json/blocked")));
  Tour tour = make();
  // The order is record, file, callback: the exception comes out of the save, so the callback is
  // not reached although the record has already moved on.
  EXPECT_ANY_THROW(tour.advance());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(settings.tour_step, QStringLiteral("dictate")) << "the record keeps the change for the next save";
}

}  // namespace
}  // namespace vesk::tour
