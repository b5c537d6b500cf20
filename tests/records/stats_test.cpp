/*
 * Checks how words are counted and how dictations and readings become rows in stats.json, from
 * which totals, streaks and daily activity are worked out. The fixture supplies a data folder and
 * a clock set by hand, so default periods and "today" are fixed. Tests record rows through a Stats
 * object and then look at its sums or at the file; a second Stats on the same folder stands for
 * the next start. Readings have their own totals and must stay out of the dictation figures.
 */
#include "records/stats.h"

#include "core/clock.h"
#include "core/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <stdexcept>

namespace vesk::records {
namespace {

using json::Json;

// Built in local time. The default of noon keeps a row well inside its day when a test cares only
// about the date.
QDateTime local(int y, int m, int d, int h = 12, int min = 0, int s = 0) {
  return QDateTime(QDate(y, m, d), QTime(h, min, s));
}

TEST(CountWords, JoinersAndWordCharacters) {
  struct Case {
    const char* name;
    QString text;
    qint64 words;
  };
  // An apostrophe, hyphen or right single quote joins only when a word character stands on both
  // sides. In "alpha-'beta" the hyphen is followed by another joiner, so the word ends there. Text
  // without blanks is one word, however many ideographs it has.
  const std::vector<Case> cases = {
      {"contraction, hyphenation and a number", "don't well-known 42", 3},
      {"right single quotes join", QString::fromUtf8("one\u2019two\u2019three"), 1},
      {"two joiners side by side end a word", "alpha-'beta-'gamma", 3},
      {"a joiner at the edge ends the word", "'rock-' n -roll", 3},
      {"underscore is not a word character", "snake_case", 2},
      {"dashes only", QString::fromUtf8("--- \u2014 \u2013 ''"), 0},
      {"empty", QString(), 0},
      {"Hebrew words", QString::fromUtf8("\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd"), 2},
      {"Chinese without blanks", QString::fromUtf8("\u6211\u4eec\u4eca\u5929\u53bb\u5317\u4eac"), 1},
      {"other numbers count", QString::fromUtf8("\u00bd cup, \u216b chapters"), 4},
      {"a combining mark stays in its word", QString::fromUtf8("cafe\u0301s"), 1},
      {"Hindi vowel signs and virama stay in their words", QString::fromUtf8("\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e"), 2},
      {"a mark alone starts no word", QString::fromUtf8("\u0301 a"), 1},
      {"astral letters", QString::fromUtf8("\U0001d400\U0001d401 x"), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.name;
}

class StatsTest : public ::testing::Test {
 protected:
  // The clock takes seconds since the epoch, so the local time is converted here and comes back as
  // 07:11:42 in the rows.
  void SetUp() override { clock->set_wall(static_cast<double>(local(2026, 12, 15, 7, 11, 42).toSecsSinceEpoch())); }
  QString path() const { return dir.file("stats.json"); }

  test::TempDataDir dir;
  // Shared with the Stats objects, so a test can move the time after they are built.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(StatsTest, RowsAreAppendedAndWrittenWithTheirTypes) {
  Stats stats({}, clock);
  EXPECT_EQ(stats.path(), path());  // the data folder's stats.json by default
  // A negative duration is stored as 0.0.
  stats.record_dictation("one two three", -3.0, "en-US");
  stats.record_dictation("four", 12.345, "");
  stats.record_reading("read these words", 5.0);

  // Nothing was saved explicitly: each record call has already written the file.
  const std::optional<Json> file = json::read_file(path());
  ASSERT_TRUE(file && file->is_array());
  ASSERT_EQ(file->size(), 3u);
  const Json& first = (*file)[0];
  // Comparing the dumped text pins the order of the keys and the number types as well as the
  // values.
  EXPECT_EQ(first.dump(), R"({"time":"2026-12-15T07:11:42","kind":"dictation","words":3,"seconds":0.0,"language":"en-US"})");
  // Seconds are kept to one decimal, so 12.345 is stored as 12.3.
  EXPECT_EQ((*file)[1]["seconds"].get<double>(), 12.3);
  EXPECT_TRUE((*file)[1]["words"].is_number_integer());
  EXPECT_EQ((*file)[2]["kind"], "reading");
  EXPECT_EQ((*file)[2]["language"], "");
  // Looks at the raw text, since whole seconds must be written as 5.0 and not as 5.
  EXPECT_TRUE(QString::fromUtf8(test::read_bytes(path())).contains("\"seconds\": 5.0"));

  // Read back at the next start.
  Stats again({}, clock);
  EXPECT_EQ(again.rows(), *file);
}

TEST_F(StatsTest, PeriodsStartAtTheirExactSecond) {
  Stats stats({}, clock);
  // One second before December, so an error of a single second at the boundary changes the counts
  // below.
  stats.record_dictation("before", 1.0, "en", local(2026, 11, 30, 23, 59, 59));
  stats.record_dictation("at the start", 1.0, "en", local(2026, 12, 1, 0, 0, 0));

  const StatsSummary month = stats.summary("month", local(2026, 12, 1, 0, 0, 0));
  // A row timed exactly at the start belongs to the period.
  EXPECT_EQ(month.dictations, 1);
  EXPECT_EQ(month.words, 3);
  // "30d" starts exactly 30 days before now, to the second.
  EXPECT_EQ(stats.summary("30d", local(2026, 12, 31, 0, 0, 0)).dictations, 1);
  // One second earlier than the check above, the window opens at 23:59:59 on 30 November and takes
  // in the first row too.
  EXPECT_EQ(stats.summary("30d", local(2026, 12, 30, 23, 59, 59)).dictations, 2);
  // An unknown period name covers all rows, however old.
  EXPECT_EQ(stats.summary("anything else", local(2027, 6, 1)).dictations, 2);
  // The default period is the month of the clock's now (2026-12-15).
  EXPECT_EQ(stats.summary().dictations, 1);
}

TEST_F(StatsTest, SummaryTotals) {
  Stats stats({}, clock);
  const QString fifty = QString("w ").repeated(50);
  const QString seventy = QString("w ").repeated(70);
  stats.record_dictation(fifty, 40.0, "en-US");
  stats.record_dictation(seventy, 80.0, "");
  stats.record_reading("three read words", 2.25);
  stats.record_reading("two words", 0.04);

  const StatsSummary all = stats.summary("all");
  EXPECT_EQ(all.words, 120);
  EXPECT_EQ(all.seconds, 120.0);
  EXPECT_EQ(all.dictations, 2);
  // 120 words in 120 seconds; the readings add neither words nor time to this rate.
  EXPECT_EQ(all.words_per_minute, 60);
  ASSERT_EQ(all.by_language.size(), 2u);
  EXPECT_EQ(all.by_language[0], std::make_pair(QString("en-US"), qint64{50}));
  // Rows without a language are grouped as "other". The list is not ordered by count, as 50 comes
  // before 70.
  EXPECT_EQ(all.by_language[1], std::make_pair(QString("other"), qint64{70}));
  EXPECT_EQ(all.read_words, 5);
  EXPECT_EQ(all.readings, 2);
  EXPECT_EQ(all.read_seconds, 2.2);  // 2.2 + 0.0 as stored

  // Words per minute is rounded half to even; no seconds gives 0.
  struct Case {
    int words;
    double seconds;
    qint64 wpm;
  };
  // 7 words in 8 seconds is 52.5 a minute and goes to the even 52; 5 words is 37.5 and goes to 38.
  // Rounding halves up would give 53 for the first.
  for (const Case c : {Case{7, 8.0, 52}, Case{5, 8.0, 38}, Case{9, 0.0, 0}}) {
    // While this folder is in scope it is the data folder, so each Stats starts without the rows
    // of the cases before it.
    test::TempDataDir fresh;
    Stats one({}, clock);
    one.record_dictation(QString("w ").repeated(c.words), c.seconds, "en");
    EXPECT_EQ(one.summary("all").words_per_minute, c.wpm) << c.words << " words in " << c.seconds;
  }
}

TEST_F(StatsTest, StreaksOnFixedDates) {
  Stats stats({}, clock);
  stats.record_dictation("a", 1.0, "en", local(2026, 3, 5));
  stats.record_dictation("b", 1.0, "en", local(2026, 3, 10));
  stats.record_dictation("", 1.0, "en", local(2026, 3, 11));  // 0 words still makes a day active
  stats.record_dictation("c", 1.0, "en", local(2026, 3, 12));
  stats.record_reading("a reading never counts", 1.0, local(2026, 3, 13));

  struct Case {
    QDate today;
    int streak;
  };
  // A streak may end today or yesterday: the run of 10 to 12 March still counts 3 on the 13th and
  // is 0 on the 14th. On the 6th only the row of the 5th counts, because the later rows lie in the
  // future.
  for (const Case c : {Case{QDate(2026, 3, 12), 3}, Case{QDate(2026, 3, 13), 3}, Case{QDate(2026, 3, 14), 0},
                       Case{QDate(2026, 3, 6), 1}, Case{QDate(2026, 3, 7), 0}}) {
    EXPECT_EQ(stats.streak(c.today), c.streak) << c.today.toString(Qt::ISODate).toStdString();
  }
  EXPECT_EQ(stats.longest_streak(), 3);

  // The clock supplies today when the caller does not.
  clock->set_wall(static_cast<double>(local(2026, 3, 13, 8).toSecsSinceEpoch()));
  EXPECT_EQ(stats.streak(), 3);

  test::TempDataDir empty;
  // With no rows the longest streak is 0.
  EXPECT_EQ(Stats({}, clock).longest_streak(), 0);
}

TEST_F(StatsTest, ActivityCoversTheLastDaysEndingToday) {
  Stats stats({}, clock);
  stats.record_dictation("one two", 1.0, "en", local(2026, 12, 15, 6));
  stats.record_dictation("three", 1.0, "en", local(2026, 12, 15, 7));
  stats.record_dictation("old words here", 1.0, "en", local(2025, 12, 16));
  stats.record_dictation("too old", 1.0, "en", local(2025, 12, 15));
  stats.record_reading("not counted", 1.0, local(2026, 12, 14));

  // 365 days ending on 15 December 2026 begin on 16 December 2025, so the row of the 15th that
  // year falls just outside.
  const auto year = stats.activity(365, QDate(2026, 12, 15));
  ASSERT_EQ(year.size(), 365u);
  EXPECT_EQ(year.back(), std::make_pair(QDate(2026, 12, 15), qint64{3}));
  EXPECT_EQ(year.front(), std::make_pair(QDate(2025, 12, 16), qint64{3}));
  // 14 December has only a reading. The day is still listed, with 0 words.
  EXPECT_EQ(year[year.size() - 2].second, 0);
  EXPECT_EQ(stats.activity(1).size(), 1u);  // today from the clock
  EXPECT_EQ(stats.activity(1).front().second, 3);
}

TEST_F(StatsTest, UnusableFilesAndOddRows) {
  test::write_bytes(path(), R"({"rows": []})");
  // Valid JSON that is not an array gives no rows, just like text that is not JSON.
  EXPECT_TRUE(Stats({}, clock).rows().empty());
  test::write_bytes(path(), "not json");
  EXPECT_TRUE(Stats({}, clock).rows().empty());

  // Rows of the wrong shape are kept as stored and never stop the sums or the days.
  test::write_bytes(path(), R"([
    "text row", 7, null,
    {"kind": "dictation", "words": "many", "seconds": "long", "time": 5},
    {"kind": "dictation", "words": 4, "seconds": 2.0, "time": "12/14/2026 10:00"},
    {"kind": "dictation", "words": 6, "seconds": 3.0, "time": "2026-12-14T10:00:00", "language": 3},
    {"kind": "dictation", "words": 2.0, "seconds": 1.0, "time": "2026-02-30T10:00:00"}
  ])");
  Stats stats({}, clock);
  EXPECT_EQ(stats.rows().size(), 7u);
  const StatsSummary all = stats.summary("all");
  // The row kind alone makes a dictation, so the one with unusable words, seconds and time is
  // counted as well.
  EXPECT_EQ(all.dictations, 4);
  // "many" counts as 0, and 4, 6 and 2.0 make 12.
  EXPECT_EQ(all.words, 12);
  EXPECT_EQ(all.seconds, 6.0);
  // Only "2026-12-14T10:00:00" can be placed in the month. The number, the slashed date and 30
  // February are not usable times, so their rows appear in "all" alone.
  EXPECT_EQ(stats.summary("month").dictations, 1);
  EXPECT_EQ(stats.streak(QDate(2026, 12, 15)), 1);
  EXPECT_EQ(stats.activity(2, QDate(2026, 12, 15)).front().second, 6);
  stats.record_dictation("appended", 1.0, "en");
  // The seven odd rows are written back together with the new one, so a save loses nothing it
  // could not interpret.
  EXPECT_EQ(json::read_file(path())->size(), 8u);
}

TEST_F(StatsTest, AFailedSaveReachesTheCaller) {
  Stats stats(dir.file("missing-folder/stats.json"), clock);
  // Building Stats on a path whose folder is missing does not throw; the first write does.
  EXPECT_THROW(stats.record_dictation("lost", 1.0, "en"), std::runtime_error);
  // The row is added before the write, so it stays in memory although the save failed.
  EXPECT_EQ(stats.rows().size(), 1u);
}

}  // namespace
}  // namespace vesk::records
