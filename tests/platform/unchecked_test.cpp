// The paste-eligibility verdict and the safe executable name.

#include "platform/unchecked.h"

#include <gtest/gtest.h>

namespace vesk::test {
namespace {

using platform::Target;
using platform::Verdict;

// The baseline target, which passes as it stands: window, focus and identity are set and it is no
// password field. The variants below change one member each, so a refusal can be traced to that
// member.
Target field() {
  Target t;
  t.hwnd = 0x10010;
  t.focus = 0x10018;
  t.identity = {42, 7, 4, 1};
  return t;
}

// Each row gives the four inputs of the verdict and the exact answer, action and reason together.
// A refusal for the wrong reason therefore fails too.
TEST(Unchecked, Verdicts) {
  struct Case {
    const char* name;
    std::optional<Target> target;
    std::optional<QString> stage;
    // QVariant keeps the type of the value, which matters here: 50004 as an integer passes, while
    // "50004", 50004.0 and true are refused with "control". An empty QVariant stands for a value
    // that could not be read.
    QVariant control;
    QVariant executable;
    Verdict expected;
  };
  const Verdict eligible{"paste", "eligible"};
  // Builds the expected refusal from its reason alone, since the action is "refuse" in all of
  // these rows.
  auto refuse = [](const char* reason) { return Verdict{"refuse", reason}; };
  Target no_focus = field();
  no_focus.focus = 0;
  Target no_window = field();
  no_window.hwnd = 0;
  Target no_identity = field();
  no_identity.identity.clear();
  Target password = field();
  password.password = true;
  // 77 letters plus the four of ".exe" make 81, one over the limit. The last row drops the first
  // letter with mid(1), and the remaining 80 are accepted.
  const QString long_name = QString(77, 'a') + ".exe";  // 81 characters

  // Some rows fix the order of the checks. The row with no identity also has the stage
  // "selection", no control type and no name, yet the answer is "no-identity", so identity is
  // judged before those three. Control types are bounded at both ends, 49999 and 50041 being
  // refused and 50040 accepted, but being within the range is not enough: 50000 and 50037 are
  // refused as well. For denied names one ".exe" is removed before the comparison, so "putty" is
  // caught, while "cmd.exe.exe" becomes "cmd.exe" and passes.
  const std::vector<Case> cases = {
      {"an Edit in notepad", field(), "text-pattern", 50004, "notepad.exe", eligible},
      {"a Document", field(), "text-pattern", 50030, "notepad.exe", eligible},
      {"a Pane", field(), "text-pattern", 50033, "notepad.exe", eligible},
      {"every allowed stage: too-long", field(), "too-long", 50004, "notepad.exe", eligible},
      {"logical-range", field(), "logical-range", 50004, "notepad.exe", eligible},
      {"range", field(), "range", 50004, "notepad.exe", eligible},
      {"upper-case names are lowered", field(), "range", 50004, "NotePad.EXE", eligible},
      {"no target", std::nullopt, "text-pattern", 50004, "notepad.exe", refuse("handles")},
      {"no focus", no_focus, "text-pattern", 50004, "notepad.exe", refuse("handles")},
      {"no window", no_window, "text-pattern", 50004, "notepad.exe", refuse("handles")},
      {"no identity", no_identity, "text-pattern", 50004, "notepad.exe", refuse("no-identity")},
      {"no identity, whatever else", no_identity, "selection", QVariant(), QVariant(), refuse("no-identity")},
      {"a password field", password, "text-pattern", 50004, "notepad.exe", refuse("password")},
      {"stage selection", field(), "selection", 50004, "notepad.exe", refuse("selection")},
      {"stage identity", field(), "identity", 50004, "notepad.exe", refuse("stage")},
      {"no stage", field(), std::nullopt, 50004, "notepad.exe", refuse("stage")},
      {"a Button", field(), "text-pattern", 50000, "notepad.exe", refuse("control")},
      {"a TitleBar", field(), "text-pattern", 50037, "notepad.exe", refuse("control")},
      {"beyond the published range", field(), "text-pattern", 50041, "notepad.exe", refuse("control")},
      {"below the published range", field(), "text-pattern", 49999, "notepad.exe", refuse("control")},
      {"the last published type", field(), "text-pattern", 50040, "notepad.exe", eligible},
      {"no control type", field(), "text-pattern", QVariant(), "notepad.exe", refuse("control")},
      {"a control type as text", field(), "text-pattern", "50004", "notepad.exe", refuse("control")},
      {"a control type as a real", field(), "text-pattern", 50004.0, "notepad.exe", refuse("control")},
      {"a control type as a truth value", field(), "text-pattern", true, "notepad.exe", refuse("control")},
      {"Windows Terminal", field(), "text-pattern", 50004, "WindowsTerminal.exe", refuse("app")},
      {"cmd", field(), "text-pattern", 50004, "cmd.exe", refuse("app")},
      {"a denied name without .exe", field(), "text-pattern", 50004, "putty", refuse("app")},
      {"only one .exe is removed", field(), "text-pattern", 50004, "cmd.exe.exe", eligible},
      {"an empty name", field(), "text-pattern", 50004, "", refuse("process-name")},
      {"no name", field(), "text-pattern", 50004, QVariant(), refuse("process-name")},
      {"a name that is not text", field(), "text-pattern", 50004, 7, refuse("process-name")},
      {"a full path", field(), "text-pattern", 50004, "C:\\Windows\\notepad.exe", refuse("process-name")},
      {"a slash", field(), "text-pattern", 50004, "apps/notepad.exe", refuse("process-name")},
      {"a control character", field(), "text-pattern", 50004, QString("note\tpad.exe"), refuse("process-name")},
      {"a vertical bar", field(), "text-pattern", 50004, "a|b.exe", refuse("process-name")},
      {"81 characters", field(), "text-pattern", 50004, long_name, refuse("process-name")},
      {"80 characters", field(), "text-pattern", 50004, long_name.mid(1), eligible},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the check itself is the same line for the
    // whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::unchecked_verdict(c.target, c.stage, c.control, c.executable), c.expected);
  }
}

// The result is either the lower-cased name or the fixed word "other", so a caller gets text even
// for an empty or non-text value.
TEST(Unchecked, ExecutableName) {
  struct Case {
    QVariant value;
    QString expected;
  };
  // Letters, digits, dot, hyphen and underscore come through. A plus sign, a space, a path or an
  // accented letter turns the whole name into "other"; nothing is cut out or replaced. The limit
  // is 40 characters: 40 letters are kept and 41 give "other".
  const std::vector<Case> cases = {
      {"Code.exe", "code.exe"},
      {"notepad++.exe", "other"},
      {"vmware-vmx.exe", "vmware-vmx.exe"},
      {"my_tool.v2.exe", "my_tool.v2.exe"},
      {"C:\\Program Files\\App\\Editor.exe", "other"},
      {"two words.exe", "other"},
      {QString(40, 'a'), QString(40, 'a')},
      {QString(41, 'a'), "other"},
      {"", "other"},
      {QVariant(), "other"},
      {42, "other"},
      {QString::fromUtf8("caf\u00e9.exe"), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::executable_name(c.value), c.expected) << c.value.toString().toStdString();
}

}  // namespace
}  // namespace vesk::test
