/*
 * Checks the per-application choices kept in apps.json: how rows are keyed, stamped, validated,
 * ordered and combined with the general settings. Each test gets its own data directory and a
 * clock set by hand, so stamps can be compared exactly. An AppMemory loads the file when it is
 * constructed and then works on its own rows, so a test has to write prepared bytes before
 * building one. Saves happen inside the changing calls, which lets the tests compare the rows in
 * memory with the file straight afterwards.
 */
#include "records/app_memory.h"

#include "core/clock.h"
#include "core/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>

namespace vesk::records {
namespace {

using json::Json;

class AppMemoryTest : public ::testing::Test {
 protected:
  // The expected stamps of the tests that do not move the clock spell out this time, so changing
  // it breaks them.
  void SetUp() override { at(7, 11, 42); }
  void at(int h, int m, int s) {
    // The time is taken as local and turned into epoch seconds. The store writes its stamps in
    // local time too, so the expected text holds in any time zone.
    clock->set_wall(static_cast<double>(QDateTime(QDate(2026, 12, 15), QTime(h, m, s)).toSecsSinceEpoch()));
  }
  QString path() const { return dir.file("apps.json"); }
  // Reads the disk on each call, so it shows what was saved and not what an AppMemory holds.
  std::optional<Json> file() const { return json::read_file(path()); }
  bool written() const { return QFile::exists(path()); }

  // With an empty path argument the store uses apps.json in this directory, so the directory has
  // to exist before an AppMemory is built.
  test::TempDataDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(AppMemoryTest, SetKeysByLowerCaseNameAndStamps) {
  AppMemory memory({}, clock);
  EXPECT_EQ(memory.path(), path());
  memory.set("WINWORD.EXE", {{"cleanup_mode", "exact"}});
  // Comparing the whole text also fixes the order of the keys and shows that fields never set are
  // left out.
  EXPECT_EQ(file()->dump(), R"({"winword.exe":{"cleanup_mode":"exact","last_used":"2026-12-15T07:11:42"}})");

  AppRow row = memory.get("WinWord.exe");
  EXPECT_EQ(row.cleanup_mode, "exact");
  EXPECT_EQ(row.last_used, "2026-12-15T07:11:42");
  row.cleanup_mode = "raw";  // a copy: the memory does not change
  EXPECT_EQ(memory.get("winword.exe").cleanup_mode, "exact");
  EXPECT_EQ(memory.get("unknown.exe"), AppRow{});
  EXPECT_EQ(memory.get(QString()), AppRow{});

  // Read back at the next start.
  AppMemory again({}, clock);
  EXPECT_EQ(again.get("winword.exe"), memory.get("winword.exe"));
}

TEST_F(AppMemoryTest, SetRules) {
  struct Case {
    const char* name;
    Json stored;  // apps.json before the call
    std::vector<std::pair<QString, Json>> fields;
    Json expected;  // the row of "app.exe" afterwards, null when forgotten
  };
  const Json polish_only = {{"app.exe", {{"polish", "formal"}, {"last_used", "2026-01-01T00:00:00"}}}};
  const Json mode_and_polish = {
      {"app.exe", {{"cleanup_mode", "raw"}, {"polish", "formal"}, {"last_used", "2026-01-01T00:00:00"}}}};
  const Json now = "2026-12-15T07:11:42";
  // Fields are a list of pairs because one key may come twice: in the case about order, polish
  // goes from formal to removed to shorter, and the last value stands. A row left without any
  // choice is dropped, even though the call would have stamped it.
  const std::vector<Case> cases = {
      {"clearing the only field forgets the app", polish_only, {{"polish", nullptr}}, nullptr},
      {"an invalid mode keeps the stored one and stamps", mode_and_polish, {{"cleanup_mode", "loud"}},
       {{"cleanup_mode", "raw"}, {"polish", "formal"}, {"last_used", now}}},
      {"an invalid type is refused", mode_and_polish, {{"format_prose", "yes"}, {"polish", 3}},
       {{"cleanup_mode", "raw"}, {"polish", "formal"}, {"last_used", now}}},
      {"an unknown field only stamps", mode_and_polish, {{"language", "he"}},
       {{"cleanup_mode", "raw"}, {"polish", "formal"}, {"last_used", now}}},
      {"an unknown field on a new app forgets it", Json::object(), {{"language", "he"}}, nullptr},
      {"fields apply in order", polish_only,
       {{"format_prose", true}, {"polish", nullptr}, {"polish", "shorter"}, {"cleanup_mode", "smart"}},
       {{"cleanup_mode", "smart"}, {"format_prose", true}, {"polish", "shorter"}, {"last_used", now}}},
      {"false is a value, not a removal", Json::object(), {{"format_prose", false}},
       {{"format_prose", false}, {"last_used", now}}},
  };
  for (const Case& c : cases) {
    test::write_bytes(path(), QByteArray::fromStdString(c.stored.dump()));
    AppMemory memory({}, clock);
    // The rows are already loaded, so the file can go; if it is there again after set, set has
    // written it.
    QFile::remove(path());
    memory.set("App.exe", c.fields);
    ASSERT_TRUE(written()) << c.name;  // saved also when nothing changed
    const Json stored = *file();
    if (c.expected.is_null()) {
      EXPECT_FALSE(stored.contains("app.exe")) << c.name;
      EXPECT_TRUE(memory.apps().isEmpty()) << c.name;
    } else {
      EXPECT_EQ(stored["app.exe"], c.expected) << c.name;
    }
  }

  AppMemory memory({}, clock);
  QFile::remove(path());
  memory.set("", {{"polish", "formal"}});
  EXPECT_FALSE(written());  // an empty name does nothing
}

TEST_F(AppMemoryTest, LoadingKeepsValidFieldsOnly) {
  test::write_bytes(path(), R"({
    "Old.exe": {"smart_cleanup": true, "last_used": "2026-01-01T00:00:00"},
    "raw.exe": {"smart_cleanup": false},
    "both.exe": {"smart_cleanup": false, "cleanup_mode": "exact"},
    "bad.exe": {"cleanup_mode": "loud", "polish": "rude", "format_prose": 1, "last_used": 17, "other": 1},
    "list.exe": [1, 2],
    "CASE.exe": {"polish": "formal"},
    "case.EXE": {"polish": "friendly"}
  })");
  AppMemory memory({}, clock);
  // A boolean smart_cleanup is read as a mode: true gives smart and false gives raw. When
  // cleanup_mode is there as well, as in both.exe, it wins.
  EXPECT_EQ(memory.get("old.exe").cleanup_mode, "smart");
  EXPECT_EQ(memory.get("old.exe").last_used, "2026-01-01T00:00:00");
  EXPECT_EQ(memory.get("raw.exe").cleanup_mode, "raw");
  EXPECT_EQ(memory.get("both.exe").cleanup_mode, "exact");
  const AppRow bad = memory.get("bad.exe");
  EXPECT_FALSE(bad.holds_choice());
  EXPECT_EQ(bad.last_used, 17);  // kept as stored
  EXPECT_EQ(memory.get("case.exe").polish, "friendly");  // the later spelling wins
  // list.exe is dropped because its value is not an object, while bad.exe stays although none of
  // its choices was valid. The dated old.exe comes first and the others follow in file order.
  EXPECT_EQ(memory.apps(), (QStringList{"old.exe", "raw.exe", "both.exe", "bad.exe", "case.exe"}));
}

TEST_F(AppMemoryTest, AppsAreListedMostRecentFirst) {
  AppMemory memory({}, clock);
  memory.set("a.exe", {{"polish", "formal"}});
  memory.set("b.exe", {{"polish", "formal"}});
  at(8, 0, 0);
  memory.set("c.exe", {{"polish", "formal"}});
  EXPECT_EQ(memory.apps(), (QStringList{"c.exe", "a.exe", "b.exe"}));  // equal stamps keep their order
  at(9, 0, 0);
  // touch finds the row whatever the case of the name and stamps it 09:00, ahead of c.exe at 08:00
  // and a.exe at 07:11:42.
  memory.touch("B.EXE");
  EXPECT_EQ(memory.apps(), (QStringList{"b.exe", "c.exe", "a.exe"}));
  EXPECT_EQ((*file())["b.exe"]["last_used"], "2026-12-15T09:00:00");

  memory.remove("c.exe");
  EXPECT_EQ(memory.apps(), (QStringList{"b.exe", "a.exe"}));
  EXPECT_FALSE(file()->contains("c.exe"));
}

TEST_F(AppMemoryTest, UnknownNamesWriteNothing) {
  AppMemory memory({}, clock);
  // Unlike set, which creates a row and saves, remove and touch must leave an unknown name alone
  // and not even create the file.
  memory.remove("ghost.exe");
  memory.touch("ghost.exe");
  EXPECT_FALSE(written());
  EXPECT_TRUE(memory.rows().empty());
}

TEST_F(AppMemoryTest, ResolveFallsBackToTheSettings) {
  AppMemory memory({}, clock);
  memory.set("polish.exe", {{"polish", "friendly"}});
  memory.set("mode.exe", {{"cleanup_mode", "exact"}});
  memory.set("full.exe", {{"cleanup_mode", "smart"}, {"format_prose", false}});
  Settings settings;
  settings.cleanup_mode = "raw";
  settings.format_prose = true;

  EXPECT_EQ(memory.resolve("unknown.exe", settings), std::make_pair(QString("raw"), true));
  EXPECT_EQ(memory.resolve("polish.exe", settings), std::make_pair(QString("raw"), true));
  // Each field falls back by itself: mode.exe takes exact from its row and true from the settings.
  EXPECT_EQ(memory.resolve("MODE.exe", settings), std::make_pair(QString("exact"), true));
  // A stored false must beat the true in the settings, so an unset format_prose has to be distinct
  // from false.
  EXPECT_EQ(memory.resolve("full.exe", settings), std::make_pair(QString("smart"), false));
}

TEST_F(AppMemoryTest, UnusableFileGivesAnEmptyMemory) {
  // Two texts are valid JSON of the wrong type and the third does not parse; in each case
  // construction must succeed with no rows.
  for (const char* text : {"[]", "\"apps\"", "{not json"}) {
    test::write_bytes(path(), text);
    EXPECT_TRUE(AppMemory({}, clock).rows().empty()) << text;
  }
}

}  // namespace
}  // namespace vesk::records
