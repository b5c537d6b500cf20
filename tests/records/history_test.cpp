/*
 * Checks the dictation history kept in history.json: adding, trimming to a limit, going back to
 * the original text, deleting, and loading damaged files. Rows are held newest first, and the
 * changing calls save by themselves, so the tests read the file right after a call. To tell
 * whether a call writes, a test deletes the file and looks whether it comes back. A history built
 * with the Unstored tag runs through the same calls without touching the file.
 */
#include "records/storage.h"

#include "core/clock.h"
#include "core/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

namespace vesk::records {
namespace {

using json::Json;

class HistoryTest : public ::testing::Test {
 protected:
  std::optional<Json> file() const { return json::read_file(dir.file("history.json")); }
  bool file_exists() const { return QFile::exists(dir.file("history.json")); }

  test::TempDataDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0, 1'781'507'502.0);
};

TEST_F(HistoryTest, AddBuildsTheRowAtTheTop) {
  History history(clock);
  const QString first = history.add("one", "en-US", 2.25, "Written");
  clock->advance(1.0);
  // The row's time comes from the wall clock, so it is set to a known second for the comparison
  // below.
  clock->set_wall(1'781'507'503.0);
  const QString second = history.add("two", "he-IL", 3.05, "Ready to copy", "tw");

  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(first).hasMatch());
  EXPECT_NE(first, second);
  ASSERT_EQ(history.rows().size(), 2u);
  const HistoryRow& top = history.rows()[0];
  EXPECT_EQ(top.id, second);
  EXPECT_EQ(top.text, "two");
  EXPECT_EQ(top.draft, "tw");
  EXPECT_EQ(top.duration, 3.0);  // 3.05 is stored just below the half
  EXPECT_EQ(history.rows()[1].duration, 2.2);  // an exact half goes to the even digit
  // The stamp is in local time, so the expected text is computed the same way and holds in any
  // time zone.
  EXPECT_EQ(top.time, QDateTime::fromSecsSinceEpoch(1'781'507'503).toString("yyyy-MM-ddTHH:mm:ss"));

  const auto saved = file();
  ASSERT_TRUE(saved && saved->is_array() && saved->size() == 2);
  QStringList keys;
  // The keys are collected in the order they are saved, so this checks their order as well as
  // their presence.
  for (auto it = (*saved)[0].begin(); it != (*saved)[0].end(); ++it) keys.append(QString::fromStdString(it.key()));
  EXPECT_EQ(keys, (QStringList{"id", "text", "language", "duration", "status", "time", "draft"}));
  EXPECT_EQ((*saved)[0]["status"], "Ready to copy");
  // Saving must leave no temporary file beside the finished one.
  EXPECT_FALSE(QFile::exists(dir.file("history.tmp")));

  History reloaded(clock);
  ASSERT_EQ(reloaded.rows().size(), 2u);
  EXPECT_EQ(reloaded.rows()[1].id, first);
  EXPECT_EQ(reloaded.rows()[1].duration, 2.2);
}

TEST_F(HistoryTest, LimitOfOneKeepsOnlyTheNewRow) {
  History history(clock);
  history.add("old", "en-US", 1.0, "Written");
  history.set_limit(1);
  // The new row goes on top and the excess is cut from the old end; cutting at the other end would
  // lose the row just added.
  const QString id = history.add("new", "en-US", 1.0, "Written");
  ASSERT_EQ(history.rows().size(), 1u);
  EXPECT_EQ(history.rows()[0].id, id);
  ASSERT_TRUE(file());
  EXPECT_EQ(file()->size(), 1u);
  EXPECT_EQ((*file())[0]["text"], "new");
}

TEST_F(HistoryTest, SetLimit) {
  History history(clock);
  // Values below 1 are raised to 1, so there is always room for the newest row.
  history.set_limit(0);
  EXPECT_EQ(history.limit(), 1);
  history.set_limit(-4);
  EXPECT_EQ(history.limit(), 1);
  history.set_limit(5);
  EXPECT_FALSE(file_exists());  // nothing held beyond the limit: nothing written

  for (int i = 0; i < 4; ++i) history.add(QString::number(i), "en-US", 1.0, "Written");
  QFile::remove(dir.file("history.json"));
  // Four rows fit a limit of four, so nothing is cut and the deleted file must not come back. The
  // limit of two below drops rows 0 and 1, which is a change and is saved.
  history.set_limit(4);
  EXPECT_FALSE(file_exists());
  history.set_limit(2);
  ASSERT_TRUE(file());
  EXPECT_EQ(file()->size(), 2u);
  EXPECT_EQ((*file())[0]["text"], "3");
}

TEST_F(HistoryTest, PolishedRowsCarryTheirOriginal) {
  History history(clock);
  history.add("Polished words.", "en-US", 1.0, "Written", "", "dictated words", "");
  history.add("Polished words.", "en-US", 1.0, "Written", "", "", "formal");
  const auto saved = file();
  ASSERT_TRUE(saved);
  // Neither of these rows may carry any of the three keys; the row added below, with both an
  // original and a style, gets them all.
  for (const Json& row : *saved) {
    EXPECT_FALSE(row.contains("original"));
    EXPECT_FALSE(row.contains("polished"));
    EXPECT_FALSE(row.contains("style"));
  }

  const QString id = history.add("Polished words.", "en-US", 1.0, "Written", "draft", "dictated words", "formal");
  const Json row = (*file())[0];
  EXPECT_EQ(row["original"], "dictated words");
  EXPECT_EQ(row["polished"], "Polished words.");
  EXPECT_EQ(row["style"], "formal");
  EXPECT_FALSE(row.contains("restored"));

  // Only text changes to the original and restored is set; the polished wording stays in its own
  // field, so it is not lost.
  EXPECT_TRUE(history.use_original(id));
  const Json restored = (*file())[0];
  EXPECT_EQ(restored["text"], "dictated words");
  EXPECT_EQ(restored["restored"], true);
  EXPECT_EQ(restored["polished"], "Polished words.");
  EXPECT_EQ(restored["style"], "formal");
}

TEST_F(HistoryTest, UseOriginalWithoutOriginalWritesNothing) {
  History history(clock);
  const QString id = history.add("plain", "en-US", 1.0, "Written");
  QFile::remove(dir.file("history.json"));
  // The first id exists but its row has no original, and the second has the right form but belongs
  // to no row. Both calls return false and must not save.
  EXPECT_FALSE(history.use_original(id));
  EXPECT_FALSE(history.use_original("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(history.rows()[0].text, "plain");
  EXPECT_FALSE(history.rows()[0].restored);
}

TEST_F(HistoryTest, DeleteAndClearAlwaysSave) {
  History history(clock);
  const QString a = history.add("a", "en-US", 1.0, "Written");
  history.add("b", "en-US", 1.0, "Written");
  QFile::remove(dir.file("history.json"));
  // Deleting saves even when no row matches, so the removed file comes back with both rows.
  history.delete_("no such id");
  ASSERT_TRUE(file());
  EXPECT_EQ(file()->size(), 2u);
  history.delete_(a);
  EXPECT_EQ(file()->size(), 1u);
  EXPECT_EQ((*file())[0]["text"], "b");
  history.clear();
  EXPECT_TRUE(history.rows().empty());
  // Clearing leaves a file with an empty array rather than removing it.
  EXPECT_EQ(test::read_bytes(dir.file("history.json")), "[]\n");
}

// The unstored history (the render mode's) never shows the stored rows and never writes the file,
// whatever changes it is given.
TEST_F(HistoryTest, AnUnstoredHistoryNeitherReadsNorWritesTheFile) {
  const QByteArray stored = R"([{"id": "x", "text": "a private dictation"}])";
  test::write_bytes(dir.file("history.json"), stored);
  History history(History::Unstored{}, clock);
  EXPECT_TRUE(history.rows().empty());
  const QString id = history.add("kept in memory", "en-US", 1.0, "Written", {}, "first", "formal");
  EXPECT_EQ(history.rows().size(), 1u);
  // Each changing method gets its turn, and save is called outright, because any one of them could
  // write on its own.
  history.use_original(id);
  history.set_limit(1);
  history.save();
  history.delete_(id);
  history.clear();
  // The bytes are compared, not the parsed rows, so saving the same content in another layout
  // would be noticed too.
  EXPECT_EQ(test::read_bytes(dir.file("history.json")), stored);
  // The second half starts without a file: an unstored history must not create one either.
  QFile::remove(dir.file("history.json"));
  History empty(History::Unstored{}, clock);
  empty.add("again", "en-US", 1.0, "Written");
  EXPECT_FALSE(file_exists());
}

TEST_F(HistoryTest, LoaderIsForgiving) {
  struct Case {
    const char* name;
    QByteArray bytes;
    size_t rows;
  };
  const std::vector<Case> cases = {
      {"not JSON", "[{", 0},
      {"an object", R"({"id": "x"})", 0},
      {"entries that are not records are left out", R"([1, "two", {"id": "x", "text": "kept"}, null])", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_bytes(dir.file("history.json"), c.bytes);
    History history(clock);
    EXPECT_EQ(history.rows().size(), c.rows);
  }
  // This loads the file the last case left behind, so the case with the kept record has to stay
  // last in the list.
  History history(clock);
  EXPECT_EQ(history.rows()[0].text, "kept");
  EXPECT_EQ(history.rows()[0].language, "");
  // A missing original is an empty optional and not an empty string, while a missing language
  // simply becomes empty text.
  EXPECT_FALSE(history.rows()[0].original.has_value());
}

}  // namespace
}  // namespace vesk::records
