/*
 * Checks how request events become JSON lines and how those lines reach the log file. The tests of
 * line() and redact_text() compare text alone, with a fixed time passed in. The file tests call
 * record(), which looks up the data folder at every write, so each one starts with a temporary
 * folder and a test that points VESK_DATA_DIR elsewhere sets it back before going on. Failures are
 * seen through an observer on the application log, since record() does not throw.
 */
#include "assistant/voice/request_log.h"

#include "core/log.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace vesk::assistant::request_log {
namespace {

using test::read_bytes;
using test::TempDataDir;

// The break that ends the last line makes split() return one empty piece at the end, which is
// dropped. Blank lines in the middle are kept and would show up in the counts.
QList<QByteArray> lines_of(const QString& path) {
  QList<QByteArray> lines = read_bytes(path).split('\n');
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

TEST(RequestLogLine, KeysInOrderCompactUtcWithMilliseconds) {
  const std::string text = line(QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("submitted"),
                                {{QStringLiteral("text"), Json("פתח את אקסל ✓")}, {QStringLiteral("n"), Json(2)}},
                                1'767'225'600.25);
  EXPECT_EQ(text,
            "{\"timestamp\":\"2026-01-01T00:00:00.250+00:00\",\"request_id\":\"0123456789abcdef0123456789abcdef\","
            "\"event\":\"submitted\",\"text\":\"פתח את אקסל ✓\",\"n\":2}");
  // A missing request id is written as null, so the key is there in every line; a whole second
  // still shows three decimals.
  EXPECT_EQ(line(std::nullopt, QStringLiteral("listening"), {}, 0.0),
            "{\"timestamp\":\"1970-01-01T00:00:00.000+00:00\",\"request_id\":null,\"event\":\"listening\"}");
}

TEST(RequestLogLine, AudioAndBytesAreLeftOutAtEveryLevel) {
  // A binary value has no form in JSON text, so it has to be removed before the line is written.
  const Json bytes = Json::binary({1, 2, 3});
  Json nested = Json::object();
  // Dropped for its key, whatever its value and letter case, like PCM and Raw_Audio below. The
  // keys blob and data are dropped because their values are bytes.
  nested["Audio"] = "x";
  nested["kept"] = "y";
  nested["blob"] = bytes;
  const std::string text =
      line(std::nullopt, QStringLiteral("progress"),
           {{QStringLiteral("PCM"), Json("a")},
            {QStringLiteral("Raw_Audio"), Json("a")},
            {QStringLiteral("data"), bytes},
            {QStringLiteral("list"), Json::array({bytes, "text", nullptr, true, 1.5})},
            {QStringLiteral("only_bytes"), Json::array({bytes})},
            {QStringLiteral("empty"), Json::object()},
            {QStringLiteral("nested"), nested}},
           0.0);
  // An empty mapping or list is a value: it stays, also when cleaning emptied it.
  EXPECT_EQ(text,
            "{\"timestamp\":\"1970-01-01T00:00:00.000+00:00\",\"request_id\":null,\"event\":\"progress\","
            "\"list\":[\"text\",null,true,1.5],\"only_bytes\":[],\"empty\":{},\"nested\":{\"kept\":\"y\"}}");
}

TEST(RequestLogRedaction, CredentialLookingRunsAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A match has to start at a word: task-abc contains sk- but stays as it is, and so does xbearer.
  // The word Bearer is kept as typed, the white space after it becomes one space, and without a
  // token behind it nothing is masked.
  const Case cases[] = {
      {"use Bearer abc.DEF_1~+/=-x now", "use Bearer [REDACTED] now"},
      {"BEARER\t\ttoken", "BEARER [REDACTED]"},
      {"xbearer token", "xbearer token"},
      {"key apikey_ABC.12-z done", "key [REDACTED] done"},
      {"APIKEY_x", "[REDACTED]"},
      {"sk-proj_abc123 and SK-9", "[REDACTED] and [REDACTED]"},
      {"task-abc risk-free", "task-abc risk-free"},
      {"myapikey_abc", "myapikey_abc"},
      {"bearer", "bearer"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  // Keys and the request id are masked like any text.
  const std::string text = line(QStringLiteral("sk-abc"), QStringLiteral("outcome"),
                                {{QStringLiteral("apikey_name"), Json("Bearer zz")}}, 0.0);
  EXPECT_NE(text.find("\"request_id\":\"[REDACTED]\""), std::string::npos);
  EXPECT_NE(text.find("\"[REDACTED]\":\"Bearer [REDACTED]\""), std::string::npos);
}

// Collects every message of the application log, whatever its level, so an empty list means that
// nothing was logged at all.
struct Warnings {
  Warnings() {
    id = log::add_observer([this](log::Level, const QString& message) { lines << message; });
  }
  // The observer captures this object, so it must be removed before the object goes away.
  ~Warnings() { log::remove_observer(id); }
  int id = 0;
  QStringList lines;
};

TEST(RequestLogFile, AppendsOwnerOnlyLinesAndFollowsAMovedFolder) {
  TempDataDir data;
  Warnings warnings;
  record(QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("execution_started"),
         {{QStringLiteral("text"), Json("open Excel")}});
  record(std::nullopt, QStringLiteral("execution_stopped"));
  const QString path = data.file(FILE_NAME);
  const auto lines = lines_of(path);
  // An assertion that ends the test, because the lines are indexed next.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].contains("\"event\":\"execution_started\",\"text\":\"open Excel\""));
  EXPECT_TRUE(lines[1].contains("\"request_id\":null,\"event\":\"execution_stopped\""));
  // The pattern is anchored at the start, so it also proves that the timestamp is the first key.
  // Only its shape is checked, as record() uses the current time.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\{\"timestamp\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\+00:00\""))
                  .match(QString::fromUtf8(lines[0]))
                  .hasMatch());
  // Group and others may neither read nor write: masking with these four bits must leave nothing.
  EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                             QFileDevice::WriteOther),
            QFileDevice::Permissions());

  // The test does not create this folder; the write has to do it.
  const QString moved = data.file(QStringLiteral("moved"));
  qputenv("VESK_DATA_DIR", moved.toUtf8());
  record(std::nullopt, QStringLiteral("interrupted"));
  // Set back before the checks, so that later writes do not follow the moved folder.
  qputenv("VESK_DATA_DIR", data.path().toUtf8());
  // Still two: the third event went only to the new folder.
  EXPECT_EQ(lines_of(path).size(), 2);
  const auto moved_lines = lines_of(QDir(moved).filePath(FILE_NAME));
  ASSERT_EQ(moved_lines.size(), 1);
  EXPECT_TRUE(moved_lines[0].contains("\"event\":\"interrupted\""));
  EXPECT_TRUE(warnings.lines.isEmpty()) << warnings.lines.join('\n').toStdString();
  // The request log's lines never reach the application log.
  for (const auto& w : warnings.lines) EXPECT_FALSE(w.contains("open Excel"));
}

// Fills the file to one byte below the limit, forces a rotation with a short line, then rotates
// three more times to push the first full file out.
TEST(RequestLogFile, RotatesBeforeALineWouldReachTheLimitAndKeepsThreeBackups) {
  TempDataDir data;
  const QString path = data.file(FILE_NAME);
  const std::string one = line(std::nullopt, QStringLiteral("progress"), {{QStringLiteral("text"), Json("")}}, 0.0);
  // A first line of a size that leaves exactly room for a line one byte short of the limit.
  const qint64 base = static_cast<qint64>(one.size()) + 1;  // line plus its break, empty text
  // Gives fields whose line takes exactly total bytes on disk: each a adds one byte to base. The
  // total must not be less than base, or the unsigned length would wrap around.
  const auto fill = [&](qint64 total) {
    return Fields{{QStringLiteral("text"), Json(std::string(static_cast<size_t>(total - base), 'a'))}};
  };
  record(std::nullopt, QStringLiteral("progress"), fill(MAX_BYTES / 2));
  record(std::nullopt, QStringLiteral("progress"), fill(MAX_BYTES / 2 - 1));
  // Half the limit plus half the limit less one is MAX_BYTES - 1, which still fits, so there is no
  // backup yet.
  EXPECT_EQ(QFileInfo(path).size(), MAX_BYTES - 1);
  EXPECT_FALSE(QFileInfo::exists(path + ".1"));
  // One more byte would reach the limit: the file moves aside first.
  record(std::nullopt, QStringLiteral("progress"), fill(base + 1));
  EXPECT_EQ(QFileInfo(path + ".1").size(), MAX_BYTES - 1);
  EXPECT_EQ(QFileInfo(path).size(), base + 1);

  // Three more rotations: the oldest backup is deleted.
  for (int n = 2; n <= 4; ++n) {
    // Two such lines never fit together, nor does one fit behind the short line, so each pass
    // rotates. The short file moves to .1, .2 and .3 in turn, while the first full one reaches .3
    // on the second pass and is deleted on the third.
    record(std::nullopt, QStringLiteral("progress"), fill(MAX_BYTES - 10));
  }
  // The first full file (MAX_BYTES - 1) was the oldest backup and is gone; the short one took its place.
  EXPECT_FALSE(QFileInfo::exists(path + ".4"));
  EXPECT_EQ(QFileInfo(path + ".3").size(), base + 1);
  EXPECT_EQ(QFileInfo(path + ".2").size(), MAX_BYTES - 10);
  EXPECT_EQ(QFileInfo(path + ".1").size(), MAX_BYTES - 10);
  EXPECT_EQ(QFileInfo(path).size(), MAX_BYTES - 10);
}

TEST(RequestLogFile, AFailureIsOneWarningAndNeverRaises) {
  TempDataDir data;
  Warnings warnings;
  // Text that is not UTF-8 is written with a replacement character, not lost.
  std::string bad = "ok";
  // The byte 0xff never occurs in valid UTF-8.
  bad += static_cast<char>(0xff);
  EXPECT_NO_THROW(record(std::nullopt, QStringLiteral("submitted"), {{QStringLiteral("text"), Json(bad)}}));
  // These three bytes are U+FFFD, the replacement character, in UTF-8. The repair is not a
  // failure, so no warning is expected.
  EXPECT_TRUE(read_bytes(data.file(FILE_NAME)).contains("\"text\":\"ok\xef\xbf\xbd\""));
  EXPECT_TRUE(warnings.lines.isEmpty());
  // A data folder that is a file: the write fails, one warning, nothing escapes.
  test::write_bytes(data.file(QStringLiteral("blocker")), "x");
  // The log file cannot be created below a path that is itself a regular file.
  qputenv("VESK_DATA_DIR", data.file(QStringLiteral("blocker")).toUtf8());
  EXPECT_NO_THROW(record(std::nullopt, QStringLiteral("failed")));
  // Comes before the assertion, which would otherwise leave the test with the variable still
  // changed.
  qputenv("VESK_DATA_DIR", data.path().toUtf8());
  ASSERT_EQ(warnings.lines.size(), 1);
  // Only the fixed beginning is compared, as the type after it depends on the failure.
  EXPECT_TRUE(warnings.lines[0].startsWith("assistant request log failure type=")) << warnings.lines[0].toStdString();
  // The next write in a usable folder works again.
  record(std::nullopt, QStringLiteral("failed"));
  // The submitted line and this last one; the event that failed is not written later.
  EXPECT_EQ(lines_of(data.file(FILE_NAME)).size(), 2);
}

}  // namespace
}  // namespace vesk::assistant::request_log
