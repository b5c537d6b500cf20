/*
 * Checks the cost estimates for model calls and the ledger that keeps them in usage.json. The
 * estimators are called directly against a table of prices, while the ledger tests share a fixture
 * with a temporary data directory and a hand-set clock, which fixes both the stored times and the
 * current month. record() picks an estimator by category, writes a row under the given id and
 * returns the cost. The tests read the file back from disk after recording, so they check what was
 * stored and not just what the object holds.
 */
#include "records/usage.h"

#include "core/clock.h"
#include "core/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>

namespace vesk::records::usage {
namespace {

using json::Json;

// Builds the time in the machine's own zone. The expected row times are local too, so they hold
// wherever the tests run. It gives whole seconds; a caller adds any fraction.
double local_epoch(int y, int m, int d, int h, int min, int s) {
  return static_cast<double>(QDateTime(QDate(y, m, d), QTime(h, min, s)).toSecsSinceEpoch());
}

// The same counts are priced differently by each estimator: 0.0056 for live audio, 0.0004 for
// vision and translation, 0.0011 for speech and 0.00055 for format.
const Json REPORTED_1000_100 = {{"usageMetadata", {{"promptTokenCount", 1000}, {"responseTokenCount", 100}}}};

TEST(UsageEstimators, PricesAndBases) {
  struct Case {
    const char* name;
    // Computed while the table is being built, so the loop below just compares.
    Estimate got;
    double cost;
    const char* basis;
  };
  // Live audio costs 0.009 a minute, so 120 s give 0.018, and a missing, negative or text count
  // sends the estimate back to that duration price. Estimated speech takes 25 audio tokens a
  // second at 6.0 per million, plus one text token per four characters, rounded up, at 0.5 per
  // million. Ten seconds and ten characters are 250 and 3 tokens: 0.0015 + 0.0000015. Five emoji
  // are 5 characters and so 2 tokens; counted as 10 UTF-16 units they would make 3.
  const std::vector<Case> cases = {
      {"live audio", estimate(120.0), 0.018, "audio duration"},
      {"live audio never below 0", estimate(-5.0), 0.0, "audio duration"},
      {"live reported", estimate(120.0, REPORTED_1000_100), 0.0056, "reported tokens"},
      {"metadata without the inner record",
       estimate(1.0, {{"promptTokenCount", 1000}, {"candidatesTokenCount", 100}}), 0.0056, "reported tokens"},
      {"negative count is not reported",
       estimate(60.0, {{"promptTokenCount", -1}, {"responseTokenCount", 100}}), 0.009, "audio duration"},
      {"missing count is not reported", estimate(60.0, {{"promptTokenCount", 1000}}), 0.009, "audio duration"},
      {"text count is not reported",
       estimate(60.0, {{"promptTokenCount", "1000"}, {"responseTokenCount", 100}}), 0.009, "audio duration"},
      {"metadata that is no record", estimate(60.0, Json::array({1, 2})), 0.009, "audio duration"},
      {"vision estimated", estimate_visual(Json(), 1000, 200, 100), (1200 * 0.25 + 100 * 1.5) / 1e6,
       "estimated image and text tokens"},
      {"vision reported", estimate_visual(REPORTED_1000_100, 5, 5, 5), (1000 * 0.25 + 100 * 1.5) / 1e6,
       "reported tokens"},
      {"tts estimated", estimate_tts(10.0, Json(), "ten chars!"), 0.0015015, "estimated text and audio tokens"},
      {"tts counts characters, not UTF-16 units", estimate_tts(0.0, Json(), QString::fromUtf8("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600")),
       2 * 0.5 / 1e6, "estimated text and audio tokens"},
      {"tts reported", estimate_tts(10.0, REPORTED_1000_100, "x"), (1000 * 0.5 + 100 * 6.0) / 1e6, "reported tokens"},
      {"translation without counts", estimate_translation(), 0.0, "no tokens reported"},
      {"translation with given counts", estimate_translation(1000, 200), (1000 * 0.25 + 200 * 1.5) / 1e6,
       "reported tokens"},
      {"translation negative counts are 0", estimate_translation(-4, 0), 0.0, "no tokens reported"},
      {"translation reported counts replace the given", estimate_translation(1, 1, REPORTED_1000_100),
       (1000 * 0.25 + 100 * 1.5) / 1e6, "reported tokens"},
      {"format without metadata", estimate_format(), 0.0, "no tokens reported"},
      {"format reported zeros",
       estimate_format({{"promptTokenCount", 0}, {"responseTokenCount", 0}}), 0.0, "no tokens reported"},
      {"format reported", estimate_format(REPORTED_1000_100), (1000 * 0.3 + 100 * 2.5) / 1e6, "reported tokens"},
  };
  for (const Case& c : cases) {
    // Leaves room for rounding in the last digits of a double, yet is far below the price of one
    // token, so a count that is off by one still fails.
    EXPECT_NEAR(c.got.cost, c.cost, 1e-15) << c.name;
    EXPECT_EQ(c.got.basis, c.basis) << c.name;
  }
}

// GoogleTest builds a new fixture for each test, so the directory and the clock are never shared.
// Each test makes its own Usage once both exist.
class UsageTest : public ::testing::Test {
 protected:
  // The half second shows up as .500000 in the stored times, and December 2026 becomes the month
  // that the sums cover.
  void SetUp() override { clock->set_wall(local_epoch(2026, 12, 15, 7, 11, 42) + 0.5); }
  // Reads the disk anew on each call. Tests that dereference the result directly must have written
  // or recorded something first.
  std::optional<Json> file() const { return json::read_file(dir.file("usage.json")); }

  test::TempDataDir dir;
  // Shared with the Usage under test, so moving the time here changes what a later record() sees.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(UsageTest, RecordWritesTheRow) {
  Usage usage({}, clock);
  EXPECT_EQ(usage.path(), dir.file("usage.json"));
  const double cost = usage.record("abc", 120.0, {.finished = true});
  EXPECT_DOUBLE_EQ(cost, 0.018);
  const std::optional<Json> stored = file();
  ASSERT_TRUE(stored);
  // Comparing the dumped text pins the order of the keys and the form of the numbers as well as
  // the values. No status was given, so the row has no such key.
  EXPECT_EQ((*stored)["abc"].dump(),
            R"({"time":"2026-12-15T07:11:42.500000","seconds":120.0,"cost":0.018,"basis":"audio duration",)"
            R"("finished":true,"category":"dictation","model":"gemini-3.5-transcribe-live","price_date":"2026-09-15"})");
  // Reals keep their fraction in the file.
  EXPECT_TRUE(QString::fromUtf8(test::read_bytes(dir.file("usage.json"))).contains("\"seconds\": 120.0,"));

  // Six fractional digits always, also at a whole second and for a start time the caller gives.
  clock->set_wall(local_epoch(2026, 12, 15, 8, 0, 0));
  usage.record("whole", 1.23456);
  // A start time from the caller takes the place of the clock's. Its 125 ms become .125000.
  usage.record("started", 0.0, {.started = QDateTime(QDate(2026, 12, 1), QTime(9, 30, 5, 125))});
  EXPECT_EQ((*file())["whole"]["time"], "2026-12-15T08:00:00.000000");
  // Seconds are rounded to three decimals: 1.23456 is stored as 1.235.
  EXPECT_EQ((*file())["whole"]["seconds"].get<double>(), 1.235);
  EXPECT_EQ((*file())["started"]["time"], "2026-12-01T09:30:05.125000");
}

TEST_F(UsageTest, CategoriesAndTheCallersEstimate) {
  Usage usage({}, clock);
  struct Case {
    const char* id;
    double seconds;
    Call call;
    double cost;
    const char* basis;
  };
  // The category chooses the estimator. For speech, reported counts beat the caller's estimate,
  // which in turn beats the duration: "tts-reported" ignores its 0.002, and "tts-own" has neither,
  // so 10 s at 25 tokens a second give 250 tokens. A negative estimate is raised to 0 but keeps
  // its basis. "reader_filter" is priced by duration like live audio.
  const std::vector<Case> cases = {
      {"tts-estimate", 10.0, {.category = "tts", .estimate_cost = 0.002}, 0.002, "provided estimate"},
      {"tts-reported", 10.0, {.metadata = REPORTED_1000_100, .category = "tts", .estimate_cost = 0.002},
       (1000 * 0.5 + 100 * 6.0) / 1e6, "reported tokens"},
      {"tts-own", 10.0, {.category = "preview"}, 250 * 6.0 / 1e6, "estimated text and audio tokens"},
      {"negative-estimate", 10.0, {.category = "assistant_tts", .estimate_cost = -1.0}, 0.0, "provided estimate"},
      {"visual", 3.0, {.metadata = REPORTED_1000_100, .category = "visual"}, (1000 * 0.25 + 100 * 1.5) / 1e6,
       "reported tokens"},
      {"polish", 3.0, {.category = "polish"}, 0.0, "no tokens reported"},
      {"format-1", 3.0, {.metadata = REPORTED_1000_100, .category = "format"}, (1000 * 0.3 + 100 * 2.5) / 1e6,
       "reported tokens"},
      {"reader-filter", 60.0, {.category = "reader_filter"}, 0.009, "audio duration"},
  };
  // All cases go into one ledger, so each needs its own id; a repeated one would replace an
  // earlier row.
  for (const Case& c : cases) {
    EXPECT_NEAR(usage.record(c.id, c.seconds, c.call), c.cost, 1e-15) << c.id;
    EXPECT_EQ((*file())[c.id]["basis"], c.basis) << c.id;
    EXPECT_EQ((*file())[c.id]["category"], json::utf8(c.call.category)) << c.id;
  }
}

TEST_F(UsageTest, ASecondRecordReplacesTheRowWholeButKeepsItsFirstTime) {
  Usage usage({}, clock);
  usage.record("first", 1.0);
  usage.record("session", 5.0, {.status = "completed"});
  usage.record("last", 1.0);
  // If the second call took a new time, the row would read 07:13:12.750000. The expected text
  // below still has 07:11:42.500000.
  clock->advance(90.25);
  // "streaming" is not a final status and is not stored. The earlier "completed" must vanish as
  // well, because nothing but the time is carried over from the old row.
  usage.record("session", 30.0, {.metadata = REPORTED_1000_100, .finished = true, .model = "other-model",
                                 .status = "streaming"});

  const Json row = (*file())["session"];
  EXPECT_EQ(row.dump(),
            R"({"time":"2026-12-15T07:11:42.500000","seconds":30.0,"cost":0.0056,"basis":"reported tokens",)"
            R"("finished":true,"category":"dictation","model":"other-model","price_date":"2026-09-15"})");
  // The id keeps its place among the others.
  std::vector<std::string> ids;
  // Kept in a named variable because items() refers to the object it is called on; a temporary
  // could be gone before the loop reads it.
  const Json stored = *file();
  for (const auto& [id, value] : stored.items()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "session", "last"}));

  // Only the three final statuses are stored.
  for (const char* status : {"failed", "cancelled", "completed"}) {
    usage.record(status, 1.0, {.status = status});
    EXPECT_EQ((*file())[status]["status"], status);
  }
  usage.record("empty", 1.0, {.status = ""});
  EXPECT_FALSE((*file())["empty"].contains("status"));
}

TEST_F(UsageTest, MonthSums) {
  // December counts a, b and h: 0.5 + 0.25 + 1 = 1.75. Row c belongs to November, d has a cost
  // that is text, e has no time, f is no object and g has a number for its time. None of these may
  // add to the sum or stop the reading.
  test::write_bytes(dir.file("usage.json"), R"({
    "a": {"time": "2026-12-01T00:00:00.000000", "cost": 0.5, "category": "tts"},
    "b": {"time": "2026-12-14T23:59:59.999999", "cost": 0.25},
    "c": {"time": "2026-11-30T23:59:59.999999", "cost": 4.0, "category": "tts"},
    "d": {"time": "2026-12-02T00:00:00.000000", "cost": "lots"},
    "e": {"cost": 8.0},
    "f": [1, 2],
    "g": {"time": 20261203, "cost": 16.0},
    "h": {"time": "2026-12-03T00:00:00.000000", "cost": 1, "category": "visual"}
  })");
  Usage usage({}, clock);
  EXPECT_DOUBLE_EQ(usage.month_total(), 1.75);
  const auto by = usage.month_by_category();
  // The categories come in the order in which they first appear among the counted rows. Row b
  // names none and goes under "dictation".
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by[0].first, "tts");
  EXPECT_DOUBLE_EQ(by[0].second, 0.5);
  EXPECT_EQ(by[1].first, "dictation");
  EXPECT_DOUBLE_EQ(by[1].second, 0.25);
  EXPECT_EQ(by[2].first, "visual");

  // Odd rows stay in the file when the ledger is rewritten.
  usage.record("new", 60.0);
  EXPECT_EQ((*file())["f"], Json::array({1, 2}));
  EXPECT_NEAR(usage.month_total(), 1.759, 1e-12);
}

TEST_F(UsageTest, UnusableFileStartsEmpty) {
  // The first two texts are valid JSON but not objects, the third does not parse. The missing file
  // follows after the loop, and all four must give an empty ledger.
  for (const char* text : {"[1, 2]", "\"text\"", "{broken"}) {
    test::write_bytes(dir.file("usage.json"), text);
    Usage usage({}, clock);
    EXPECT_TRUE(usage.rows().empty()) << text;
    EXPECT_EQ(usage.month_total(), 0.0);
  }
  QFile::remove(dir.file("usage.json"));
  EXPECT_TRUE(Usage({}, clock).rows().empty());
}

}  // namespace
}  // namespace vesk::records::usage
