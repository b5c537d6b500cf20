// The example scene: the program's view of the desktop it describes, and scene errors.

#include "platform/sim/scene.h"

#include "platform/sim/event_script.h"

#include "desktop_fixture.h"
#include "platform/unchecked.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

namespace vesk::test {
namespace {

// VESK_TEST_SOURCE_DIR must expand to a plain string literal, because the compiler joins it to the
// directory text before the file name is added at run time.
QString example(const char* name) { return QStringLiteral(VESK_TEST_SOURCE_DIR "/tests/support/scenes/") + name; }

class SceneTest : public DesktopTest {};

// The scene is loaded into the fixture's desktop first; from then on the platform functions answer
// from that desktop, so the expected numbers below are those of editor.json and change with it.
TEST_F(SceneTest, TheExampleSceneFocusedFieldIsCapturedAsATarget) {
  const auto names = sim::load_scene_file(*desk, example("editor.json"));
  const platform::Target t = platform::capture_target(true, 2.0);
  platform::Target expected;
  expected.hwnd = 0x10010;
  expected.focus = 0x10018;
  expected.layout = 0x04070407;
  // This comes to {260, 139, 20}. The system caret checked further down is {252, 131, 18},
  // different in every field, so a capture that fell back to the wrong source cannot pass by
  // chance.
  expected.caret = platform::Caret{116 + 18 * 8, 119 + 20, 20};  // the UI Automation caret at the text's end
  expected.rect = {100, 80, 1300, 880};
  // The second number, 65560, is 0x10018 in decimal, the same value as the focus handle above.
  expected.identity = {42, 65560, 4, 7};
  EXPECT_EQ(t, expected);
  // The loader returns the handles under the names used in the scene, so the test can refer to
  // "field" and "terminal" without repeating their numbers.
  EXPECT_EQ(names.windows.at("field"), t.focus);
  EXPECT_TRUE(platform::same_target(t, 2.0));

  // Without the probe, the system caret of the field's client area.
  EXPECT_EQ(platform::capture_target().caret, (platform::Caret{108 + 144, 111 + 20, 18}));
  EXPECT_EQ(platform::process_name(t.focus), "editor.exe");
  EXPECT_EQ(platform::keyboard_layouts(), (std::vector<platform::Handle>{0x04090409, 0x04070407}));
  // The captured target carries 0x04070407 while this call reports 0x04090409. The two answers are
  // not interchangeable: the layout of the target has to come from the capture.
  EXPECT_EQ(platform::current_layout(), 0x04090409u);
  EXPECT_EQ(platform::monitor_rectangles().size(), 2u);
  EXPECT_EQ(platform::unchecked_verdict(t, QStringLiteral("text-pattern"), os::UIA_EditControlTypeId,
                                        platform::process_name(t.focus)),
            (platform::Verdict{"paste", "eligible"}));

  // The terminal comes to the front: the captured field is gone, and a terminal never takes a plain paste.
  desk->focus(names.windows.at("terminal"));
  // The saved target is left as it was; same_target compares it with the desktop as it is now, and
  // moving the focus is enough to make it fail.
  EXPECT_FALSE(platform::same_target(t, 2.0));
  const platform::Target terminal = platform::capture_target();
  EXPECT_EQ(platform::process_name(terminal.hwnd), "windowsterminal.exe");
  // The target, method and control type are the same as in the call that gave "paste" above. Only
  // the process name differs, so the name alone turns the verdict into a refusal with the reason
  // "app".
  EXPECT_EQ(platform::unchecked_verdict(t, QStringLiteral("text-pattern"), os::UIA_EditControlTypeId,
                                        platform::process_name(terminal.hwnd)),
            (platform::Verdict{"refuse", "app"}));
}

TEST_F(SceneTest, MistakesInASceneAreNamed) {
  struct Case {
    const char* scene;
    // Text that has to occur somewhere in the error message, not the whole message.
    const char* mentions;
  };
  // Entries that hold only a key or a value check that the mistake is named. Entries with a path
  // also fix where it is reported: list positions count from 0, so windows[0].elements[0].id is
  // the id of the first element in the first window.
  const std::vector<Case> cases = {
      {R"({"windws": []})", "windws"},
      {R"({"windows": [{"name": "a", "titel": "x"}]})", "titel"},
      {R"({"focus": "missing"})", "missing"},
      {R"({"windows": [{"rect": [1, 2, 3]}]})", "windows[0].rect"},
      {R"({"windows": [{"elements": [{"focused": true}, {"focused": true}]}]})", "focused"},
      {R"({"dwm": "windows12"})", "dwm"},
      {R"({"windows": [{"hwnd": "0xZZ"}]})", "hwnd"},
      // A value of the wrong type is named by its key, never by the JSON library's own message.
      {R"({"windows": [{"name": 5}]})", "windows[0].name: expected text"},
      {R"({"windows": [{"rect": [1, "2", 3, 4]}]})", "windows[0].rect: expected a whole number"},
      {R"({"windows": [{"client": [1.5, 2]}]})", "windows[0].client: expected a whole number"},
      {R"({"windows": [{"elements": [{"id": ["x"]}]}]})", "windows[0].elements[0].id: expected text"},
      {R"({"windows": [{"elements": [{"focused": "yes"}]}]})", "windows[0].elements[0].focused: expected true or false"},
      {R"({"windows": [{"elements": [{"runtime_id": [42, "x"]}]}]})", "windows[0].elements[0].runtime_id"},
      {R"({"windows": [{"elements": [{"text": {"selection": [[0, "3"]]}}]}]})", "windows[0].elements[0].text.selection"},
      {R"({"windows": [{"uia": {"focused": 1}}]})", "windows[0].uia.focused"},
      {R"({"metrics": {"0": "wide"}})", "metrics.0: expected a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene);
    // Each case gets its own desktop, so anything a rejected scene added before its error was
    // found cannot affect the next case.
    auto fresh = sim::Desktop::create();
    try {
      // All the texts are well-formed JSON, which is why the parse result can be dereferenced at
      // once. The error under test has to come from load_scene.
      sim::load_scene(*fresh, *json::parse(std::string(c.scene)));
      ADD_FAILURE() << "accepted";
    } catch (const sim::SceneError& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.mentions), std::string::npos) << failure.what();
    }
  }
}

TEST_F(SceneTest, AFocusMoveToATargetTheSceneLacksIsNamed) {
  auto fresh = sim::Desktop::create();
  const sim::SceneNames names = sim::load_scene_file(*fresh, example("editor.json"));
  // The script is read without knowing the scene, so an unknown name passes here. It is found only
  // when check_event_targets compares the events with the loaded names, and a caller needs both
  // steps.
  const auto events = sim::load_event_script(*json::parse(std::string(
      R"({"events": [{"at": 10, "focus": "text"}, {"at": 20, "focus": "terminal"}, {"at": 30, "focus": "Text"}]})")));
  try {
    sim::check_event_targets(events, names);
    ADD_FAILURE() << "accepted";
  } catch (const sim::SceneError& failure) {
    // The whole message is compared. The third event is events[2], and "Text" fails although
    // "text" is accepted, so names are matched with regard to case.
    EXPECT_STREQ(failure.what(), "events: events[2].focus: no element or window named \"Text\" in the scene");
  }
  // The first two events pass by themselves, which shows that the error above was due to the third
  // alone.
  EXPECT_NO_THROW(sim::check_event_targets({events[0], events[1]}, names));
}

}  // namespace
}  // namespace vesk::test
