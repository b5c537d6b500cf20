// The privacy-safe diagnostics: what a failure record keeps, the sixteen and twenty lines, expiry.

#include "tour/support.h"

#include "vesk/build_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk::tour::support {
namespace {

// Captures a failure with a fixed app, control and stage at time 0 and formats it at that same
// instant, so the record cannot have expired. The trace is the last line of the block, which is
// why taking the last split piece is enough.
QString trace_line(const QVariant& reason) {
  return InsertionFailure::capture(QString("notepad.exe"), 50004, QString("range"), reason, 0.0)
      .diagnostics(0.0)
      .split('\n')
      .last();
}

// The reason is free text that may hold dictated words, so each case checks that nothing but a
// known name with a permitted value gets through.
TEST(InsertionFailureCapture, KeepsOnlyAllowlistedTokensInTableOrder) {
  struct Case {
    QVariant reason;
    QString line;
  };
  // The first case gives clip before keys and expects keys before clip, so the output order does
  // not follow the input. Values match by exact case (fg=true is dropped), and tabs and newlines
  // separate tokens as spaces do. For a repeated name the last valid value wins, but an invalid
  // repeat leaves the earlier one standing: six Alts stay after seven are refused. One bad part
  // refuses the whole token, as in keys=Alt+Ctrl. With nothing left, or a reason that is not a
  // string, the line reads none=unknown.
  const std::vector<Case> cases = {
      {QString("clip=True keys=RShift+LWin hello changed=0.35s"), "Trace: keys=RShift+LWin clip=True changed=0.35s"},
      {QString("changed=12345.00s changed=1.5s"), "Trace: none=unknown"},
      {QString("keys= keys=Ctrl keys=Alt+Ctrl"), "Trace: none=unknown"},
      {QString("keys=- fg=true focus=TRUE clip=false"), "Trace: keys=-"},
      {QString("focus=True focus=False"), "Trace: focus=False"},
      {QString("focus=False\tfocus=True\nfg=True"), "Trace: fg=True focus=True"},
      {QString("keys=Alt+Alt+Alt+Alt+Alt+Alt keys=Alt+Alt+Alt+Alt+Alt+Alt+Alt"), "Trace: keys=Alt+Alt+Alt+Alt+Alt+Alt"},
      {QString("fresh_focus=other clip_now=replaced injected_v=seen clip_open=ours reselected=False changed=never"),
       "Trace: reselected=False clip_open=ours clip_now=replaced changed=never injected_v=seen fresh_focus=other"},
      {QString("secret=hunter2 user@example.com fg=True=x"), "Trace: none=unknown"},
      {QString(""), "Trace: none=unknown"},
      {QVariant(42), "Trace: none=unknown"},
      {QVariant(), "Trace: none=unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(trace_line(c.reason), c.line) << c.reason.toString().toStdString();
}

// Each field falls back on its own: a refused control does not spoil the stage, as the last case
// shows with 0 beside confirm.
TEST(InsertionFailureCapture, NormalisesAppControlAndStage) {
  struct Case {
    QVariant app, control, stage;
    QString app_out;
    int control_out;
    QString stage_out;
  };
  // An app name is lower-cased and may have 40 characters; 41, or a path, gives other. A control
  // must be a whole number that fits an int: 2147483647 stays, while 2147483648, -1, true and the
  // double 3.0 become 0. Stages match by exact case, so Range is unknown although range is a valid
  // stage elsewhere.
  const std::vector<Case> cases = {
      {QString("WINWORD.EXE"), 50004, QString("text-pattern"), "winword.exe", 50004, "text-pattern"},
      {QString("C:\\Windows\\notepad.exe"), true, QString("Range"), "other", 0, "unknown"},
      {QString(""), -1, QString(""), "other", 0, "unknown"},
      {QString(41, 'a'), QVariant(qlonglong(2147483648LL)), QVariant(3), "other", 0, "unknown"},
      {QString(40, 'a'), 2147483647, QString("field-lost"), QString(40, 'a'), 2147483647, "field-lost"},
      {QVariant(), QVariant(3.0), QString("confirm"), "other", 0, "confirm"},
  };
  for (const Case& c : cases) {
    const auto failure = InsertionFailure::capture(c.app, c.control, c.stage, QString(), 5.0);
    EXPECT_EQ(failure.app, c.app_out);
    EXPECT_EQ(failure.control, c.control_out);
    EXPECT_EQ(failure.stage, c.stage_out);
    EXPECT_EQ(failure.captured_at, 5.0);
  }
}

// The shown settings are set away from plain values so that a swapped or missing line changes the
// text. Update checks and the screen reader are left at their defaults, which must both be on for
// the expected lines to hold.
TEST(Diagnostics, SixteenLinesInOrderWithoutFinalNewline) {
  records::Settings settings;
  settings.language = "he-IL";
  // A device name can carry its owner's name, so the report may only say that a specific
  // microphone is chosen.
  settings.microphone = "USB Headset (Owner's)";
  settings.shortcut = "f8";
  settings.reader_word_alignment = true;
  settings.keep_history = false;
  settings.reduced_motion = true;
  DiagnosticSnapshot snapshot;
  snapshot.account_state = "waitlist";
  snapshot.dictation_phase = "recording";
  snapshot.reader_phase = "paused";
  snapshot.screen_scales = {1.0, 1.5};
  snapshot.history_entries = 12;
  snapshot.microphone_count = 3;
  // The build string is 100 characters long and the expected line holds 80, which pins the cut for
  // system values.
  const QString text =
      build_diagnostics(settings, snapshot, "9.9.9", OsInfo{QString("Windows"), QString("11"), QString(100, 'x')});
  const QString expected = QStringList{
      "Vesk diagnostics (privacy-safe)",
      "Vesk version: 9.9.9",
      "Windows: Windows 11 (build " + QString(80, 'x') + ")",
      "Build: source",
      "Account: waitlist",
      "Dictation: recording",
      "Reader: paused",
      "Displays: 2 (100%, 150%)",
      "Microphone: specific (3 available)",
      "Language: he-IL",
      "Shortcut: f8",
      "Screen reader: on",
      "Word highlighting: on",
      "Local history: off (12 entries)",
      "Update checks: on",
      "Reduced motion: on",
  }.join('\n');
  // Comparing the whole text fixes the order too, and as join puts newlines only between lines, a
  // trailing newline would fail here.
  EXPECT_EQ(text, expected);
  EXPECT_FALSE(text.contains("USB"));
  EXPECT_FALSE(text.contains(QString::fromUtf8(build::SUPPORT_ADDRESS)));
}

// Unlisted values must become unknown instead of being echoed, because the report could otherwise
// carry arbitrary text. The match is by exact case: RECORDING is refused where recording is
// accepted.
TEST(Diagnostics, FallbacksForValuesOutsideTheLists) {
  records::Settings settings;
  settings.language = "tlh";
  settings.shortcut = "caps_lock";
  DiagnosticSnapshot snapshot;
  snapshot.account_state = "admin";
  snapshot.dictation_phase = "RECORDING";
  snapshot.reader_phase = "";
  // Four of the nine entries survive: 1.0, 5.0, 1.25 and 1.125. The bool, the string, NaN,
  // infinity and 0.49 are dropped, and the display count is taken after that.
  snapshot.screen_scales = {1.0, true, QString("2"), std::nan(""), 0.49, 5.0, 1.25,
                            std::numeric_limits<double>::infinity(), 1.125};
  // A bool converts to 1 in a QVariant, so it has to be refused by type. The history count then
  // reads 0, while the microphone line loses its count altogether.
  snapshot.history_entries = true;
  snapshot.microphone_count = true;
  snapshot.packaged = true;
  const QStringList lines = build_diagnostics(settings, snapshot, {}, OsInfo{1, 2, 3}).split('\n');
  // Stops here on a wrong count, since the indexed reads below would run past the end of the list.
  ASSERT_EQ(lines.size(), 16);
  EXPECT_EQ(lines[1], QString("Vesk version: ") + build::VERSION);
  EXPECT_EQ(lines[2], "Windows: 1 2 (build 3)");
  EXPECT_EQ(lines[3], "Build: packaged");
  EXPECT_EQ(lines[4], "Account: unknown");
  EXPECT_EQ(lines[5], "Dictation: unknown");
  EXPECT_EQ(lines[6], "Reader: unknown");
  // 1.125 becomes 112.5 %, whose half goes to the even neighbour.
  EXPECT_EQ(lines[7], "Displays: 4 (100%, 500%, 125%, 112%)");
  EXPECT_EQ(lines[8], "Microphone: default");
  EXPECT_EQ(lines[9], "Language: unknown");
  EXPECT_EQ(lines[10], "Shortcut: unknown");
  EXPECT_EQ(lines[13], "Local history: on (0 entries)");

  // No displays gives a bare 0 without brackets. A microphone count of 0 is a real answer and is
  // printed, unlike the refused bool above.
  snapshot.screen_scales = {};
  snapshot.microphone_count = 0;
  settings.language = "auto";
  const QStringList again = build_diagnostics(settings, snapshot, {}, OsInfo{}).split('\n');
  EXPECT_EQ(again[7], "Displays: 0");
  EXPECT_EQ(again[8], "Microphone: default (0 available)");
  EXPECT_EQ(again[9], "Language: auto");
}

TEST(Diagnostics, FailureBlockUntilExactlyThirtyMinutes) {
  const auto failure = InsertionFailure::capture(QString("slack.exe"), 50004, QString("confirm"),
                                                 QString("clip=True the words I said fg=False"), 100.0);
  const records::Settings settings;
  // Only the time changes between calls, so any difference in the text comes from expiry.
  const auto text = [&](double now) {
    return build_diagnostics(settings, DiagnosticSnapshot{}, "1.0.0", OsInfo{}, failure, now);
  };
  // Captured at 100 with a life of 1800 seconds, the record is still present at 1899.999 and gone
  // at 1900.0: the limit itself counts as expired.
  const QStringList lines = text(100.0 + 1799.999).split('\n');
  ASSERT_EQ(lines.size(), 20);
  // The failure block follows the sixteen regular lines, and the spoken words in the reason are
  // gone from its trace.
  EXPECT_EQ(lines.mid(16), (QStringList{"App: slack.exe", "Control: 50004", "Stage: confirm", "Trace: fg=False clip=True"}));
  EXPECT_FALSE(failure.expired(1899.999));
  EXPECT_TRUE(failure.expired(1900.0));
  EXPECT_EQ(text(1900.0).split('\n').size(), 16);
  EXPECT_EQ(failure.diagnostics(1900.0), "");
  // The cut the Help dialog makes leaves exactly the sixteen lines.
  EXPECT_EQ(without_failure(text(150.0)), text(1900.0));
}

// A null string and an absent value both return the message alone, without the blank line that
// separates it from diagnostics.
TEST(ReportText, JoinsMessageAndDiagnostics) {
  EXPECT_EQ(report_text("It broke.", QString()), "It broke.");
  EXPECT_EQ(report_text("It broke.", std::nullopt), "It broke.");
  EXPECT_EQ(report_text("It broke.", QString("Vesk diagnostics")), "It broke.\n\nVesk diagnostics");
}

}  // namespace
}  // namespace vesk::tour::support
