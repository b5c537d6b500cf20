// The reader's lifecycle records and its diagnostics file.
#include "reader/reader_diagnostics.h"
#include "reader/reader_state.h"

#include "reader/reader_client_fixture.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace vesk::reader {
namespace {

// Given in upper case, while the expected rows below hold it in lower case, so they also check
// that the id is normalised.
const QString ID = "6F9619FF-8B86-4011-B42D-00C04FC964FF";

TEST(ReaderSession, GenerationsMoveOnWithEveryRestart) {
  ReaderSession s;
  EXPECT_EQ(s.phase(), ReaderPhase::idle);
  EXPECT_FALSE(s.accepts(0));
  EXPECT_EQ(s.begin_selecting(), 1);
  EXPECT_TRUE(s.accepts(1));
  EXPECT_FALSE(s.accepts(0));
  s.cancel();
  EXPECT_EQ(s.phase(), ReaderPhase::idle);
  EXPECT_EQ(s.generation(), 2);
  // Matching the current generation is not enough: it is 2 after the cancel, yet an idle session
  // refuses it.
  EXPECT_FALSE(s.accepts(2));

  s.begin_selecting();
  s.transition(ReaderPhase::extracting);
  s.transition(ReaderPhase::buffering);
  // A refused transition throws, and the session must stay usable afterwards, because the steps
  // below carry on from it to paused and reading.
  try {
    s.transition(ReaderPhase::success);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot transition from buffering to success");
  }
  s.transition(ReaderPhase::paused);
  s.transition(ReaderPhase::reading);
  try {
    s.begin_selecting();
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot select while reader is reading");
  }
  s.transition(ReaderPhase::paused);
  EXPECT_THROW(s.begin_buffering(), std::invalid_argument);
  s.transition(ReaderPhase::success);
  // From success, begin_language takes a fresh generation and goes straight to buffering; from
  // idle, as after the cancel below, it throws.
  const int g = s.generation();
  EXPECT_EQ(s.begin_language(), g + 1);
  EXPECT_EQ(s.phase(), ReaderPhase::buffering);
  s.cancel();
  EXPECT_THROW(s.begin_language(), std::invalid_argument);
  EXPECT_EQ(phase_from_text("paused"), ReaderPhase::paused);
  // Phase names are matched with their case, and a name that does not match yields an empty result
  // instead of a default phase.
  EXPECT_FALSE(phase_from_text("Paused"));
}

TEST(ReaderContentRecord, BlankTextIsRefused) {
  EXPECT_THROW(ReaderContent(" \n\t", ReaderSource::visual, false), std::invalid_argument);
  const ReaderContent c("Hi", ReaderSource::point, true);
  // No language was passed, so the record falls back to "und".
  EXPECT_EQ(c.language(), "und");
  EXPECT_EQ(source_text(c.source()), "point");
  EXPECT_EQ(pick_from_text("highlight"), PickKind::highlight);
}

TEST(ReaderDiagnostics, RowsHoldOnlyAllowedNumbersAndCodes) {
  struct Case {
    const char* name;
    QString id;
    QString event;
    diagnostics::Fields fields;
    std::string expected;  // after the timestamp; "" for no row
  };
  // In the first row the numbers keep the caller's order, but code comes last although it was
  // passed third, and the text field is dropped. In the second, a boolean, a NaN and a number held
  // as a string all disappear, while the unlisted code stays as "unknown".
  const Case cases[] = {
      {"fields in the caller's order",
       ID,
       "failed",
       {{"elapsed_ms", 12}, {"attempt", 2}, {"code", "network"}, {"status", 503}, {"text", "secret"}, {"position_ms", 1.5}},
       R"("request_id": "6f9619ff-8b86-4011-b42d-00c04fc964ff", "event": "failed", "component": "reader_tts", )"
       R"("elapsed_ms": 12, "attempt": 2, "status": 503, "position_ms": 1.5, "code": "network"})"},
      {"unknown code, boolean, NaN",
       ID,
       "started",
       {{"status", true}, {"position_ms", std::nan("")}, {"chunk", "3"}, {"code", "Provider <b>said</b>"}},
       R"("request_id": "6f9619ff-8b86-4011-b42d-00c04fc964ff", "event": "started", "component": "reader_tts", "code": "unknown"})"},
      {"event outside the list", ID, "retry", {{"attempt", 1}}, ""},
      {"id that is no UUID", "req-1", "started", {}, ""},
  };
  for (const Case& c : cases) {
    // The time is in seconds, and its fraction is cut to milliseconds, not rounded: .1239 gives
    // .123, where rounding would give .124.
    const std::string row = diagnostics::row(c.id, c.event, c.fields, 1767225600.1239);
    if (c.expected.empty()) {
      EXPECT_EQ(row, "") << c.name;
      continue;
    }
    EXPECT_EQ(row, std::string(R"({"timestamp": "2026-01-01T00:00:00.123+00:00", )") + c.expected) << c.name;
  }
  EXPECT_EQ(diagnostics::safe_code(QString("RESOURCE_EXHAUSTED")), "RESOURCE_EXHAUSTED");
  EXPECT_EQ(diagnostics::safe_code(QString("busy")), "unknown");
  EXPECT_EQ(diagnostics::safe_code(json::Json(5)), "unknown");
}

TEST(ReaderDiagnostics, TheFileRotatesBeforeItReachesItsBoundKeepingTwoBackups) {
  // This must exist before the first record call, since rows go to the data folder in force when
  // they are written.
  test::TempDataDir data;
  const QString path = data.file("reader-diagnostics.jsonl");
  // Rows from several threads at once, enough for more than three files.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Capturing t by value gives each writer its own generation number while the loop moves on.
    writers.emplace_back([t] {
      for (int i = 0; i < 6000; ++i) {
        diagnostics::record(ID, "completed", {{"generation", t}, {"attempt", 1}, {"audio_bytes", i}, {"code", "\u00e9"}});
      }
    });
  }
  for (auto& w : writers) w.join();
  for (const QString& name : {path, path + ".1", path + ".2"}) {
    const QFileInfo info(name);
    ASSERT_TRUE(info.exists()) << name.toStdString();
    EXPECT_LT(info.size(), diagnostics::MAX_BYTES) << name.toStdString();
  }
  // Further rotations must discard the oldest rows instead of adding a third backup.
  EXPECT_FALSE(QFileInfo::exists(path + ".3"));
  EXPECT_GT(QFileInfo(path + ".1").size(), diagnostics::MAX_BYTES - 200) << "it moved aside only when full";
  for (const QString& name : {path + ".1", path + ".2"}) {
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    for (const QByteArray& line : file.readAll().split('\n')) {
      // Splitting at newlines leaves an empty piece after the last row's line end.
      if (line.isEmpty()) continue;
      const auto row = json::parse(line);
      // Rows from different threads that ran into each other would fail to parse here.
      ASSERT_TRUE(row) << "every line is whole";
      EXPECT_EQ((*row)["code"], "unknown");
    }
  }

  // The data folder is asked for on every write.
  test::TempDataDir other;
  diagnostics::record(ID, "started", {});
  EXPECT_TRUE(QFileInfo::exists(other.file("reader-diagnostics.jsonl")));
}

}  // namespace
}  // namespace vesk::reader
