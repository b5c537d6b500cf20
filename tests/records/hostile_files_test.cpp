// Damaged or planted record files: nesting far past what a record needs, counts at the 64-bit
// bounds, a number beyond a double. Each loader runs on a thread with a 1 MiB stack (a Windows main
// thread's), keeps what it can, and a later save writes a valid file touching no other record.
#include "core/json.h"
#include "records/app_memory.h"
#include "records/stats.h"
#include "records/storage.h"
#include "records/usage.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace vesk::records {
namespace {

using json::Json;

// The highest count a row can hold, and also the expected sum when adding two such counts has to
// stop at the limit.
constexpr std::int64_t TOP = std::numeric_limits<std::int64_t>::max();

// Runs `work` to its end on a thread whose stack is 1 MiB.
void on_small_stack(const std::function<void()>& work) {
  std::unique_ptr<QThread> thread(QThread::create(work));
  // The stack size has to be set before start(), as it is read when the thread is created.
  thread->setStackSize(1024 * 1024);
  thread->start();
  // Waiting up to one minute also joins the thread, so values that `work` wrote through captured
  // references can be read afterwards. The wait must succeed before the unique_ptr goes away,
  // because destroying a QThread that still runs aborts the process.
  ASSERT_TRUE(thread->wait(60'000));
}

// deep(3) gives "[[[]]]". The brackets balance, so the text is valid JSON and only its depth can
// make a parser give up.
std::string deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each test gets a new folder, but the cases inside one test share it and overwrite the same file.
// The loaders take no path, so they depend on `data` being the folder they look in.
class HostileFiles : public ::testing::Test {
 protected:
  // Writes one record file; everything else in the folder must stay as it is.
  void plant(const QString& name, const std::string& text) {
    test::write_bytes(data.file(name), QByteArray::fromStdString(text));
    planted = name;
  }
  // After a save: the file is valid JSON again and no other record file appeared.
  Json saved_and_alone() {
    // Only files are listed, so a subfolder would not fail this check.
    const QStringList files = QDir(data.path()).entryList(QDir::Files);
    EXPECT_EQ(files, QStringList{planted});
    const auto parsed = json::parse(test::read_bytes(data.file(planted)));
    EXPECT_TRUE(parsed.has_value()) << planted.toStdString();
    // Broken JSON becomes a null value, so the caller's own size or key check still runs and
    // reports instead of stopping the test.
    return parsed.value_or(Json());
  }

  test::TempDataDir data;
  // Set by plant() and read by saved_and_alone(), so plant() has to come first.
  QString planted;
};

TEST_F(HostileFiles, Settings) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Settings&)> check;
  };
  // Depth costs the whole file: "sounds" is true in the nested text, yet the loaded value is false
  // and the install counts as fresh. A number out of range costs only its own field.
  const std::vector<Case> cases = {
      {"nested 100,000 levels", R"({"sounds": true, "microphone": )" + deep(100'000) + "}",
       [](const Settings& s) { EXPECT_TRUE(s.fresh_install); EXPECT_FALSE(s.sounds); }},
      {"count at the top", R"({"sounds": true, "max_seconds": 9223372036854775807, "history_limit": 7,
          "tour_version": 9223372036854775807, "keep_history": true, "history_choice_made": true})",
       [](const Settings& s) {
         EXPECT_FALSE(s.fresh_install);
         EXPECT_TRUE(s.sounds);
         EXPECT_EQ(s.max_seconds, 180) << "beyond an int: the default";
         EXPECT_EQ(s.history_limit, 7);
         EXPECT_EQ(s.tour_version, 1);
         EXPECT_TRUE(s.keep_history);
       }},
      {"1e400", R"({"sounds": true, "max_seconds": 1e400, "reader_speed": 1.5, "keep_history": true,
          "history_choice_made": true, "language": "he"})",
       [](const Settings& s) {
         EXPECT_FALSE(s.fresh_install);
         EXPECT_TRUE(s.sounds);
         EXPECT_EQ(s.max_seconds, 180);
         EXPECT_EQ(s.reader_speed, 1.5);
         EXPECT_TRUE(s.keep_history);
         // The stored short code "he" comes out of loading as the full table code.
         EXPECT_EQ(s.language, "he-IL");
       }},
      {"1e400 in a rule's field", R"({"reader_speed": -1e400, "tour_version": 1e400, "sounds": true})",
       [](const Settings& s) {
         // An infinite speed, here a negative one, falls back to 1.0, while the finite 1.5 in the
         // case above is kept.
         EXPECT_EQ(s.reader_speed, 1.0);
         EXPECT_EQ(s.tour_version, 1);
         EXPECT_TRUE(s.sounds);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant("settings.json", c.text);
    Settings loaded;
    on_small_stack([&] { loaded = Settings::load(); });
    c.check(loaded);
    loaded.save();
    // Compared with the loaded value because it differs by case: false after the nested file,
    // where defaults replace the damaged text, and true after the others.
    EXPECT_EQ(saved_and_alone()["sounds"], loaded.sounds);
  }
}

TEST_F(HostileFiles, History) {
  // This row comes first in each file and shows whether a good neighbour outlives the bad entry.
  const std::string good = R"({"id": "a", "text": "kept words", "language": "en-US", "duration": 2.5})";
  struct Case {
    const char* name;
    std::string text;
    std::size_t rows;
  };
  // The nested case expects 0 rows although the good row stands before the deep one: nothing is
  // salvaged from a file that is refused for its depth.
  const std::vector<Case> cases = {
      {"nested 100,000 levels", "[" + good + ", " + deep(100'000) + "]", 0},
      {"count at the top", "[" + good + R"(, {"id": "b", "text": "big", "duration": 9223372036854775807}])", 2},
      {"1e400", "[" + good + R"(, {"id": "b", "text": "big", "duration": 1e400}])", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant("history.json", c.text);
    std::unique_ptr<History> history;
    on_small_stack([&] { history = std::make_unique<History>(); });
    ASSERT_EQ(history->rows().size(), c.rows);
    if (c.rows == 2) {
      EXPECT_EQ(history->rows()[0].text, "kept words");
      EXPECT_EQ(history->rows()[0].duration, 2.5);
      EXPECT_EQ(history->rows()[1].text, "big");
      // 1e400 is above the largest double, about 1.8e308, and reads as 0.0. The 64-bit maximum
      // does fit a double's range, so that case checks only the row and its text.
      if (QString(c.name) == "1e400") {
        EXPECT_EQ(history->rows()[1].duration, 0.0);
      }
    }
    history->save();
    EXPECT_EQ(saved_and_alone().size(), c.rows);
  }
}

TEST_F(HostileFiles, Stats) {
  // The braces are left off so that each case can append its own "words" before closing the
  // object.
  const std::string day = R"("time": "2026-12-15T07:11:42", "kind": "dictation", "seconds": 60.0, "language": "en")";
  struct Case {
    const char* name;
    std::string text;
    std::size_t rows;
    qint64 words;
  };
  // The second half of each tuple is the row count and the expected word total.
  // 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit number but not the signed one
  // used for counts.
  const std::vector<Case> cases = {
      {"nested 100,000 levels", "[{" + day + R"(, "words": 5}, )" + deep(100'000) + "]", 0, 0},
      // Two counts at the top sum to the top, not around to a negative number.
      {"count at the top", "[{" + day + R"(, "words": 9223372036854775807}, {)" + day + R"(, "words": 9223372036854775807}])",
       2, TOP},
      // Beyond the 64-bit range (as an integer or as a real): the row's count reads as 0.
      {"beyond the range", "[{" + day + R"(, "words": 18446744073709551615}, {)" + day + R"(, "words": 1e300}, {)" + day +
                               R"(, "words": 5}])",
       3, 5},
      {"1e400", "[{" + day + R"(, "words": 1e400}, {)" + day + R"(, "words": 5}])", 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant("stats.json", c.text);
    std::unique_ptr<Stats> stats;
    on_small_stack([&] { stats = std::make_unique<Stats>(); });
    ASSERT_EQ(stats->rows().size(), c.rows);
    const QDateTime now(QDate(2026, 12, 20), QTime(12, 0));
    const StatsSummary all = stats->summary("all", now);
    EXPECT_EQ(all.words, c.words);
    // A row whose word count was unusable still counts as one dictation.
    EXPECT_EQ(all.dictations, static_cast<qint64>(c.rows));
    if (c.rows > 0) {
      // Only the sign matters here: with a total already at the limit, multiplying it on the way
      // to a per-minute rate could wrap below zero.
      EXPECT_GE(all.words_per_minute, 0);
      ASSERT_EQ(all.by_language.size(), 1u);
      // The rows share the language "en", so this total must stop at the limit in the same way as
      // the overall one.
      EXPECT_EQ(all.by_language[0].second, c.words);
      const auto days = stats->activity(10, QDate(2026, 12, 20));
      // Ten days ending on 20 December start on the 11th, so index 4 is the 15th, the day of the
      // planted rows.
      EXPECT_EQ(days[4].second, c.words);
    }
    // Recording also saves. It comes after the sums so that the new row cannot change them.
    stats->record_reading("two words", 1.0, now);
    EXPECT_EQ(saved_and_alone().size(), c.rows + 1);
  }
}

TEST_F(HostileFiles, Usage) {
  const std::string row = R"("time": "2026-12-15T07:11:42.000000", "seconds": 1.0, "basis": "audio duration")";
  struct Case {
    const char* name;
    std::string text;
    std::size_t rows;
  };
  // This file is an object keyed by id rather than an array, so the bad value sits in entry "b"
  // and "a" is the neighbour that must survive.
  const std::vector<Case> cases = {
      {"nested 100,000 levels", "{\"a\": {" + row + R"(, "cost": 0.5}, "b": )" + deep(100'000) + "}", 0},
      {"count at the top", "{\"a\": {" + row + R"(, "cost": 0.5}, "b": {)" + row + R"(, "cost": 9223372036854775807}})", 2},
      {"1e400", "{\"a\": {" + row + R"(, "cost": 0.5}, "b": {)" + row + R"(, "cost": 1e400}})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant("usage.json", c.text);
    std::unique_ptr<usage::Usage> ledger;
    on_small_stack([&] { ledger = std::make_unique<usage::Usage>(); });
    ASSERT_EQ(ledger->rows().size(), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(ledger->rows().at("a").at("cost"), 0.5);
    }
    // "c" is in none of the planted files, so the saved object grows by exactly one entry.
    ledger->record("c", 1.0);
    EXPECT_EQ(saved_and_alone().size(), c.rows + 1);
  }
}

TEST_F(HostileFiles, AppMemory) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t rows;
  };
  // The deep value sits inside an app's entry, two objects down, and still costs the whole file,
  // including the sound "word.exe" entry.
  const std::vector<Case> cases = {
      {"nested 100,000 levels", R"({"word.exe": {"cleanup_mode": "exact"}, "deep.exe": {"last_used": )" + deep(100'000) + "}}",
       0},
      {"count at the top",
       R"({"word.exe": {"cleanup_mode": "exact"}, "big.exe": {"polish": "formal", "last_used": 9223372036854775807}})", 2},
      {"1e400", R"({"word.exe": {"cleanup_mode": "exact"}, "big.exe": {"polish": "formal", "format_prose": 1e400}})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant("apps.json", c.text);
    std::unique_ptr<AppMemory> apps;
    on_small_stack([&] { apps = std::make_unique<AppMemory>(); });
    ASSERT_EQ(apps->rows().size(), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(apps->get("word.exe").cleanup_mode, QString("exact"));
      EXPECT_EQ(apps->get("big.exe").polish, QString("formal"));
      // The field is absent in one case and 1e400 in the other. Both read as unset, while "polish"
      // in the same entry keeps its value.
      EXPECT_EQ(apps->get("big.exe").format_prose, std::nullopt);
    }
    // set() writes the file by itself; no separate save call is needed before the check.
    apps->set("new.exe", {{"polish", Json("shorter")}});
    EXPECT_EQ(saved_and_alone().size(), c.rows + 1);
  }
}

}  // namespace
}  // namespace vesk::records
