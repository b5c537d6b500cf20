// The wake detector against the stand-in helper over real pipes: a wake, the line grammar, a late
// "ready", a helper that exits or stops reading, and the refusals.
#include "assistant/voice/wake_detector.h"

#include "core/log.h"
#include "core/program_files.h"
#include "platform/os/installed.h"
#include "platform/sim/child_process.h"
#include "platform/sim/test_microphone.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace vesk::assistant::voice {
namespace {

const QString HELPER = QStringLiteral(VESK_WAKE_HELPER);

// Keeps the text of each message logged while it lives and drops the level. The mutex lets the
// observer append on one thread while a test reads on another.
struct Logged {
  Logged() {
    id = log::add_observer([this](log::Level, const QString& m) {
      std::lock_guard g(mutex);
      lines << m;
    });
  }
  // The observer's lambda holds `this`, so it has to be gone before the members it writes to are
  // destroyed.
  ~Logged() { log::remove_observer(id); }
  // Hands out a copy made under the lock, so a test can walk through the list while new messages
  // are still being added.
  QStringList all() {
    std::lock_guard g(mutex);
    return lines;
  }
  int id = 0;
  std::mutex mutex;
  QStringList lines;
};

class WakeHelperTest : public ::testing::Test {
 protected:
  // The variables belong to the process environment and outlive a test, so each test starts by
  // clearing whatever an earlier one set.
  void SetUp() override {
    os::install<os::ChildProcesses>(std::make_shared<sim::ChildProcessesSim>());
    for (const char* name : {"VESK_WAKE_READY_DELAY_MS", "VESK_WAKE_NO_READY", "VESK_WAKE_LINES", "VESK_WAKE_VOICED_MS",
                             "VESK_WAKE_EXIT", "VESK_WAKE_NO_READ", "VESK_WAKE_STARTS"})
      qunsetenv(name);
  }
  void TearDown() override { os::install<os::ChildProcesses>(nullptr); }

  // Turns a refusal into a value to compare: the code of the AssistantError, or an empty string
  // when `body` returns normally. Exceptions of another type pass through and fail the test.
  static QString code_of(const std::function<void()>& body) {
    try {
      body();
    } catch (const AssistantError& e) {
      return e.code();
    }
    return QString();
  }

  // Feeds blocks (a little apart, as a microphone would) until `done` or a failure or about 5 s.
  static QString feed_until(WindowsWakeDetector& d, const QByteArray& block, const std::function<bool(bool)>& done) {
    // 250 rounds with 20 ms between them make 5 s; the time spent inside feed comes on top.
    for (int i = 0; i < 250; ++i) {
      try {
        // `done` gets what feed returned, so a test that waits for a failure passes a function
        // that is false for both values, and only an error or the timeout ends the loop.
        if (done(d.feed(block))) return QStringLiteral("done");
      } catch (const AssistantError& e) {
        return e.code();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return QStringLiteral("timeout");
  }
};

TEST(WakeLineGrammar, OnlyTheFixedFormsAreAccepted) {
  struct Case {
    const char* line;
    const char* kind;  // nullptr: the run fails
  };
  // Together the rows fix the bucket as a plain decimal from 0 to 10: "0" and "10" pass, while
  // "11", "05" and "+5" fail. White space around a line is ignored, but case counts, and nothing
  // may follow the last field.
  const Case cases[] = {
      {"ready\n", "ready"},
      {"  wake \r\n", "wake"},
      {"diag:speech", "speech"},
      {"diag:rejected", "rejected"},
      {"diag:hypothesis:wake:10", "hypothesis"},
      {"diag:recognized:background:0", "recognized"},
      {"diag:hypothesis:wake:7", "hypothesis"},
      {"diag:hypothesis:wake:11", nullptr},
      {"diag:hypothesis:wake:05", nullptr},
      {"diag:hypothesis:wake:+5", nullptr},
      {"diag:hypothesis:other:3", nullptr},
      {"diag:recognized:wake", nullptr},
      {"diag:recognized:wake:3:4", nullptr},
      {"diag:hypothesis:wake:", nullptr},
      {"diag:other", nullptr},
      {"Ready", nullptr},
      {"", nullptr},
      {"wake up", nullptr},
  };
  for (const Case& c : cases) {
    const auto meaning = judge_wake_line(c.line);
    if (c.kind == nullptr) {
      EXPECT_FALSE(meaning) << c.line;
    } else {
      // ASSERT rather than EXPECT, because the next line reads through `meaning` and must not run
      // when it is empty.
      ASSERT_TRUE(meaning) << c.line;
      EXPECT_EQ(meaning->kind, c.kind);
    }
  }
  // Only fixed categories and numbers reach the log.
  EXPECT_EQ(judge_wake_line("diag:recognized:background:0")->log_line,
            "assistant wake recognition event=recognized grammar=background bucket=0");
}

TEST_F(WakeHelperTest, AWakeIsReportedAndTheNextFeedStartsAFreshHelper) {
  const QString starts = QDir(QStringLiteral(VESK_TEST_OUTPUT_DIR)).filePath(QStringLiteral("wake-starts.txt"));
  QDir().mkpath(QStringLiteral(VESK_TEST_OUTPUT_DIR));
  // The count of starts is compared exactly further down, so lines left by an earlier run would
  // spoil it.
  QFile::remove(starts);
  qputenv("VESK_WAKE_STARTS", starts.toUtf8());
  qputenv("VESK_WAKE_VOICED_MS", "300");
  // Two lines joined by "|"; each shows up as a log record of its own below.
  qputenv("VESK_WAKE_LINES", "diag:speech|diag:hypothesis:wake:10");
  Logged logged;
  WindowsWakeDetector detector(HELPER);
  const QByteArray voiced = sim::tone_pcm(300, 0.1);
  EXPECT_EQ(feed_until(detector, voiced, [](bool woke) { return woke; }), "done");
  const QStringList lines = logged.all();
  EXPECT_TRUE(lines.contains("assistant wake helper started"));
  EXPECT_TRUE(lines.contains("assistant wake helper ready"));
  EXPECT_TRUE(lines.contains("assistant wake recognition event=speech"));
  EXPECT_TRUE(lines.contains("assistant wake recognition event=hypothesis grammar=wake bucket=10"));
  EXPECT_TRUE(lines.contains("assistant wake detected"));

  // A reset stops the helper but starts no new one; that waits for the next feed.
  detector.reset();
  EXPECT_FALSE(detector.running());
  // A fresh helper, ready before anything is queued, and no wake carried over.
  EXPECT_FALSE(detector.feed(QByteArray(3200, '\0')));
  EXPECT_TRUE(detector.running());
  QFile file(starts);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // One "start" per helper process: the second line shows that the feed after the reset did not
  // reuse the first helper.
  EXPECT_EQ(file.readAll(), "start\nstart\n");
  detector.close();
  // Closing is final for feed, which refuses with its own code instead of starting a third helper.
  EXPECT_EQ(code_of([&] { detector.feed(voiced); }), "wake_detector_closed");
  detector.reset();  // still works
}

TEST_F(WakeHelperTest, AHelperThatMisbehavesFailsItsRun) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* code;
  };
  // The run of x doubles as a marker: the check for "xxxx" at the end of each case shows that the
  // helper's raw text stays out of the log.
  const std::string long_line(200, 'x');
  // Kept in a named string because the table stores only its c_str() pointer, which must stay
  // valid through the loop.
  const std::string ready_then_long = std::string("diag:speech|") + long_line;
  const Case cases[] = {
      {"bucket out of range", {{"VESK_WAKE_LINES", "diag:hypothesis:wake:11"}}, "wake_engine_failed"},
      {"padded bucket", {{"VESK_WAKE_LINES", "diag:hypothesis:wake:05"}}, "wake_engine_failed"},
      {"other grammar", {{"VESK_WAKE_LINES", "diag:hypothesis:other:3"}}, "wake_engine_failed"},
      {"missing bucket", {{"VESK_WAKE_LINES", "diag:recognized:wake"}}, "wake_engine_failed"},
      {"empty line", {{"VESK_WAKE_LINES", ""}}, "wake_engine_failed"},
      {"over-long line", {{"VESK_WAKE_LINES", ready_then_long.c_str()}}, "wake_engine_failed"},
      {"exits", {{"VESK_WAKE_EXIT", "1"}}, "wake_engine_failed"},
      {"stops reading", {{"VESK_WAKE_NO_READ", "1"}}, "wake_audio_overflow"},
  };
  for (const Case& c : cases) {
    // The framework runs SetUp once per test, not per row. Without this call the variable set for
    // "exits" would still be there for "stops reading".
    SetUp();
    for (const auto& [k, v] : c.env) qputenv(k, v);
    Logged logged;
    WindowsWakeDetector detector(HELPER);
    const QByteArray block = sim::tone_pcm(300, 0.1);
    // "stops reading" is fed as fast as possible; the others as a microphone would.
    QString result;
    // With no pause between blocks the unread audio piles up; the loop ends at the first error
    // code or after 400 blocks.
    if (std::string(c.name) == "stops reading") {
      for (int i = 0; i < 400 && result.isEmpty(); ++i) result = code_of([&] { detector.feed(block); });
    } else {
      result = feed_until(detector, block, [](bool) { return false; });
    }
    EXPECT_EQ(result, c.code) << c.name;
    EXPECT_FALSE(detector.running()) << c.name;  // the failure reset the detector
    for (const QString& line : logged.all()) EXPECT_FALSE(line.contains("xxxx")) << c.name;
  }
}

TEST_F(WakeHelperTest, ALateReadyIsUnavailableAndTheHelperIsKilled) {
  // 700 ms is longer than the 0.3 s allowed below, so the first feed gives up before the helper
  // reports.
  qputenv("VESK_WAKE_READY_DELAY_MS", "700");
  // The start waits 0.3 s here in place of the program's 2 s.
  WindowsWakeDetector detector(HELPER, nullptr, 0.3);
  EXPECT_EQ(code_of([&] { detector.feed(QByteArray(3200, '\0')); }), "wake_engine_unavailable");
  EXPECT_FALSE(detector.running());
  // The same detector is used again, so this also covers a new start after a failed one.
  qputenv("VESK_WAKE_NO_READY", "1");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { detector.feed(QByteArray(3200, '\0')); }), "wake_engine_unavailable");
  // Killed, not waited for: the reset takes nowhere near the helper's hour.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
}

TEST_F(WakeHelperTest, RefusalsAndTheLazyWrapper) {
  EXPECT_EQ(code_of([] { WindowsWakeDetector d(QStringLiteral("/nonexistent/vesk-wake-helper.exe")); }),
            "wake_helper_missing");
  // Here the path names a text file, and it is refused with the same code as a path that leads
  // nowhere.
  EXPECT_EQ(code_of([] { WindowsWakeDetector d(QStringLiteral(VESK_TEST_SOURCE_DIR "/CMakeLists.txt")); }),
            "wake_helper_missing");
  WindowsWakeDetector detector(HELPER);
  // Three bytes cannot be whole 16-bit samples. The 16,002 of the next check can, so there it is
  // the length that is refused.
  EXPECT_EQ(code_of([&] { detector.feed(QByteArray(3, '\0')); }), "pcm_format");
  EXPECT_EQ(code_of([&] { detector.feed(QByteArray(16002, '\0')); }), "pcm_format");
  EXPECT_FALSE(detector.running());  // refused before any helper starts

  // A reset before any feed never looks at the path; the first feed does.
  LazyWakeDetector lazy(QStringLiteral("/nonexistent/vesk-wake-helper.exe"));
  lazy.reset();
  EXPECT_FALSE(lazy.built());
  EXPECT_EQ(code_of([&] { lazy.feed(QByteArray(3200, '\0')); }), "wake_helper_missing");

  EXPECT_TRUE(wake_helper_path().startsWith(program_files::asset_base()));
  EXPECT_TRUE(wake_helper_path().endsWith(QStringLiteral("assets/assistant/vesk-wake-helper.exe")));
}

TEST_F(WakeHelperTest, TheLoudnessLineEveryTenSeconds) {
  // A clock moved by hand lets the ten seconds pass in two steps, 9.9 and 0.1, without waiting for
  // them.
  auto clock = std::make_shared<ManualClock>();
  Logged logged;
  WindowsWakeDetector detector(HELPER, clock);
  QByteArray block(3200, '\0');
  block[0] = 0x00;
  // Samples are little-endian, so the bytes 00 40 are 0x4000, or 16,384. Divided by 32,768 that
  // gives the peak of 0.5000.
  block[1] = 0x40;  // one sample of 16,384
  for (int i = 0; i < 99; ++i) {
    detector.feed(block);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // as a microphone would, not faster
  }
  clock->advance(9.9);
  detector.feed(block);
  EXPECT_FALSE(logged.all().join('\n').contains("assistant wake microphone"));
  // 10 s have passed at the 100th block: one line for the window, with one-decimal seconds and
  // four-decimal loudness.
  const double rms = std::sqrt(101.0 * 16384.0 * 16384.0 / 161600.0) / 32768.0;
  clock->advance(0.1);
  detector.feed(block);
  // The seconds come from the audio, 101 blocks of 0.1 s, and not from the clock, which has moved
  // by only 10.0.
  const QString expected = QStringLiteral("assistant wake microphone seconds=10.1 rms=%1 peak=0.5000")
                               .arg(QString::number(rms, 'f', 4));
  EXPECT_TRUE(logged.all().contains(expected)) << logged.all().join('\n').toStdString();
}

}  // namespace
}  // namespace vesk::assistant::voice
