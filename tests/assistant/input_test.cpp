/*
 * Checks the assistant's synthetic input: key chords, Unicode typing, field replacement, clicks,
 * drags and wheel turns. Each test drives the input functions against a simulated desktop, then
 * reads the recorded SendInput batches or the effect on a simulated text field or pointer.
 * Failures are judged by two things, the error code and whether NoInputSent was thrown, which
 * tells a caller that no event went in. Tests that need an empty record replace the desktop and
 * install the new one before sending more.
 */
#include "assistant/input.h"

#include "platform/sim/desktop.h"
#include "platform/sim/input_effects.h"
#include "platform/sim/install.h"
#include "platform/sim/messages.h"

#include <gtest/gtest.h>

#include <functional>

namespace vesk::assistant {
namespace {

using input::Point;

// Returns the code of the error thrown by the body, or an empty string when it throws nothing. In
// that last case no_input is left as it was, so tests preset it to the opposite of what they
// expect.
std::string code_of(const std::function<void()>& body, bool* no_input = nullptr) {
  try {
    body();
  } catch (const NoInputSent& e) {
    if (no_input) *no_input = true;
    return e.code().toStdString();
  } catch (const AssistantError& e) {
    if (no_input) *no_input = false;
    return e.code().toStdString();
  }
  return "";
}

// One keyboard event as (vk, scan, flags).
struct Key {
  int vk, scan;
  std::uint32_t flags;
  friend bool operator==(const Key&, const Key&) = default;
};
// Lets a failed comparison print the events as numbers.
std::ostream& operator<<(std::ostream& out, const Key& k) { return out << "{" << k.vk << "," << k.scan << "," << k.flags << "}"; }

// A desktop with one foreground window whose edit field holds "hello" and has the focus. Tests
// call SetUp again after replacing the desktop when they need the window and field rebuilt too.
struct InputFixture : ::testing::Test {
  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  std::shared_ptr<sim::InputEffects> effects;
  os::Hwnd window = 0;
  sim::NodePtr field;

  void SetUp() override {
    sim::install_desktop(desk);
    effects = sim::InputEffects::attach(desk);
    desk->add_process({900, u"C:\\Apps\\Notes.exe"});
    sim::WindowSpec w;
    w.process_id = 900;
    w.thread_id = 901;
    w.title = u"Notes";
    w.rect = {100, 100, 500, 400};
    window = desk->add_window(w);
    desk->set_foreground(window);
    sim::ElementSpec e;
    e.control_type = os::UIA_EditControlTypeId;
    e.has_keyboard_focus = true;
    e.rect = {120, 120, 480, 160};
    sim::TextSpec t;
    t.value = u"hello";
    t.value_pattern = true;
    e.text = t;
    field = desk->add_element(desk->window_element(window), e);
    desk->set_focused_element(field);
    // A virtual screen of two monitors side by side, the left one at negative coordinates.
    desk->set_metric(input::SM_XVIRTUALSCREEN, -1920);
    desk->set_metric(input::SM_YVIRTUALSCREEN, 0);
    desk->set_metric(input::SM_CXVIRTUALSCREEN, 3840);
    desk->set_metric(input::SM_CYVIRTUALSCREEN, 1080);
  }

  // Flattens all batches into one list of keyboard events and leaves mouse events out. It also
  // checks the tag and the zero time of each key, so a test that compares keys checks these as
  // well. Batch borders are lost here; tests that care about them read send_input_calls.
  std::vector<Key> keys() const {
    std::vector<Key> out;
    for (const auto& batch : desk->send_input_calls()) {
      for (const auto& in : batch) {
        if (in.type != os::INPUT_KEYBOARD) continue;
        EXPECT_EQ(in.u.ki.dwExtraInfo, INPUT_TAG);
        EXPECT_EQ(in.u.ki.time, 0u);
        out.push_back(Key{in.u.ki.wVk, in.u.ki.wScan, in.u.ki.dwFlags});
      }
    }
    return out;
  }
  std::u16string value() const {
    std::u16string v;
    desk->edit([&] { v = field->spec.text->value; });
    return v;
  }
  std::pair<int, int> selection() const {
    std::pair<int, int> s;
    desk->edit([&] { s = field->spec.text->selections.front(); });
    return s;
  }
  // Answers the question where the target is visible with the window's own rectangle. Tests pass
  // other bounds or a throwing function instead to play a window that moved or lost the
  // foreground.
  input::VisibleGeometry geometry() const {
    return [](const Target&) { return Bounds{100, 100, 500, 400}; };
  }
  Target target() const { return Target(static_cast<std::int64_t>(window), 900, 1.0); }
};

TEST_F(InputFixture, ChordsGoAsExactTaggedRecordsAndAreReleasedInReverse) {
  input::key_chord("ctrl+shift+s", nullptr);
  // Codes 17, 16 and 83 are Ctrl, Shift and S. Flag 2 is a key up, so the presses go in the
  // written order and the releases in the opposite one.
  EXPECT_EQ(keys(), (std::vector<Key>{{17, 0, 0}, {16, 0, 0}, {83, 0, 0}, {83, 0, 2}, {16, 0, 2}, {17, 0, 2}}));
  EXPECT_EQ(desk->send_input_calls().size(), 6u);  // one event per call
  desk = sim::Desktop::create();
  sim::install_desktop(desk);
  // The extended keys carry their flag, down and up.
  input::key_chord("SHIFT+ALT+CTRL+F12", nullptr);
  input::key_chord("CTRL+HOME", nullptr);
  input::key_chord("DELETE", nullptr);
  input::key_chord("PAGEUP", nullptr);
  // Flag 1 marks an extended key and is kept on the release: Home goes down with 1 and up with 1 +
  // 2 = 3. F12 is not extended, and the modifiers keep the order in which they were written.
  EXPECT_EQ(keys(), (std::vector<Key>{{16, 0, 0}, {18, 0, 0}, {17, 0, 0}, {123, 0, 0}, {123, 0, 2}, {17, 0, 2},
                                      {18, 0, 2}, {16, 0, 2}, {17, 0, 0}, {36, 0, 1}, {36, 0, 3}, {17, 0, 2},
                                      {46, 0, 1}, {46, 0, 3}, {33, 0, 1}, {33, 0, 3}}));
}

TEST_F(InputFixture, ChordGrammar) {
  struct Row {
    const char* chord;
    std::vector<int> codes;  // empty: invalid
  };
  // A valid chord is any number of different modifiers followed by one known key. A modifier
  // alone, a modifier after the key, a repeated modifier and an empty part are all refused.
  const Row rows[] = {
      {"ctrl+shift+s", {17, 16, 83}}, {"SHIFT+ALT+CTRL+F12", {16, 18, 17, 123}}, {"Enter", {13}},
      {"alt+f4", {18, 115}}, {"CTRL", {}}, {"A+CTRL", {}}, {"CTRL+CTRL+A", {}}, {"CTRL+ALT+SHIFT+CTRL+A", {}},
      {"", {}}, {"CTRL+", {}}, {"CTRL+F13", {}}, {"WIN+E", {}},
  };
  for (const Row& row : rows) {
    if (row.codes.empty()) {
      EXPECT_EQ(code_of([&] { input::chord_codes(row.chord); }), "invalid_key_chord") << row.chord;
    } else {
      EXPECT_EQ(input::chord_codes(row.chord), row.codes) << row.chord;
    }
  }
  EXPECT_EQ(code_of([] { input::chord_codes(std::string(41, 'A')); }), "invalid_key_chord");
}

TEST_F(InputFixture, DisplayedChordsAreFoundOnWordBoundaries) {
  struct Row {
    const char* text;
    std::vector<std::string> chords;
  };
  // Control is rewritten as CTRL, and a chord shown twice in different case is listed once. A
  // repeated modifier spoils the chord, and so do letters that touch it on either side. The list
  // stops at eight, so Ctrl+9 is dropped.
  const Row rows[] = {
      {"Save (Control+S)", {"CTRL+S"}},
      {"Reveal with Ctrl+Shift+R", {"CTRL+SHIFT+R"}},
      {"Ctrl+Enter or Ctrl+F13", {}},
      {"ctrl+ctrl+s then alt+f4 and ALT+F4", {"ALT+F4"}},
      {"xCtrl+S and Ctrl+Sx", {}},
      {"Shift+Alt+Ctrl+F12", {"SHIFT+ALT+CTRL+F12"}},
      {"Ctrl+1 Ctrl+2 Ctrl+3 Ctrl+4 Ctrl+5 Ctrl+6 Ctrl+7 Ctrl+8 Ctrl+9",
       {"CTRL+1", "CTRL+2", "CTRL+3", "CTRL+4", "CTRL+5", "CTRL+6", "CTRL+7", "CTRL+8"}},
  };
  for (const Row& row : rows) EXPECT_EQ(input::observed_chords(row.text), row.chords) << row.text;
}

TEST_F(InputFixture, TypingGoesInSlicesOfThirtyTwoUnicodeUnits) {
  const std::string text(64, 'x');
  input::type_unicode(text, nullptr);
  const auto calls = desk->send_input_calls();
  // 64 characters make two slices of 32, and each character needs a press and a release, which
  // gives 64 events per call.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size(), 64u);
  EXPECT_EQ(calls[1].size(), 64u);
  // Unicode typing leaves the virtual key at 0 and puts the UTF-16 unit in the scan field. Flag 4
  // marks it as Unicode, and 4 + 2 = 6 is its release.
  EXPECT_EQ(keys()[0], (Key{0, 'x', 4}));
  EXPECT_EQ(keys()[1], (Key{0, 'x', 6}));
  // Tabs and line breaks go as their units; astral letters never.
  desk = sim::Desktop::create();
  sim::install_desktop(desk);
  input::type_unicode("a\tb\n\xC3\xA9", nullptr);
  EXPECT_EQ(keys(), (std::vector<Key>{{0, 'a', 4}, {0, 'a', 6}, {0, 9, 4}, {0, 9, 6}, {0, 'b', 4}, {0, 'b', 6},
                                      {0, 10, 4}, {0, 10, 6}, {0, 0xE9, 4}, {0, 0xE9, 6}}));
  bool no_input = false;
  // The emoji needs two UTF-16 units. The whole text is checked before sending, so the harmless
  // "ok " in front of it does not go in either.
  EXPECT_EQ(code_of([] { input::type_unicode("ok \xF0\x9F\x98\x80", nullptr); }, &no_input),
            "supplementary_text_requires_paste");
  EXPECT_TRUE(no_input);
  input::type_unicode("", nullptr);
  // Still the one call from the accepted text: neither the refused text nor the empty one reached
  // SendInput.
  EXPECT_EQ(desk->send_input_calls().size(), 1u);
}

TEST_F(InputFixture, AnOddAcceptedCountSendsTheLoneKeyUpThenFails) {
  // Six letters make twelve events in one call. Five accepted means a and b went down and up while
  // c only went down, so c would stay pressed without a release of its own.
  desk->set_send_input_accepts(5);
  bool no_input = true;
  EXPECT_EQ(code_of([] { input::type_unicode("abcdef", nullptr); }, &no_input), "input_rejected");
  EXPECT_FALSE(no_input);  // five events went in
  const auto calls = desk->send_input_calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].size(), 1u);
  EXPECT_EQ(calls[1][0].u.ki.wScan, 'c');
  EXPECT_EQ(calls[1][0].u.ki.dwFlags, 6u);
  // Nothing accepted: nothing went in, and the refusal says so.
  desk->set_send_input_accepts(0);
  EXPECT_EQ(code_of([] { input::type_unicode("abcdef", nullptr); }, &no_input), "input_rejected");
  EXPECT_TRUE(no_input);
}

TEST_F(InputFixture, ReleasesAlwaysGoAndTheLastReleaseFailureWins) {
  std::vector<std::pair<int, bool>> sent;
  // Takes the place of the real key sender. It records the event before it throws, so refused
  // events show up in the list too.
  const auto sender = [&](int code, bool released) {
    sent.emplace_back(code, released);
    if (!released && code == 16) throw AssistantError(QStringLiteral("key_input_rejected"));
    if (released && code == 16) throw AssistantError(QStringLiteral("release_failed"));
  };
  // Ctrl goes down, Shift's press fails and S is never tried. Shift is released all the same,
  // since a failed press may still have had an effect, and its failing release does not keep Ctrl
  // from being released. The error that comes out is the release's, not the press's.
  EXPECT_EQ(code_of([&] { input::key_chord("CTRL+SHIFT+S", nullptr, sender); }), "release_failed");
  EXPECT_EQ(sent, (std::vector<std::pair<int, bool>>{{17, false}, {16, false}, {16, true}, {17, true}}));
  // A guard that fails between presses stops the presses; the releases still go.
  desk = sim::Desktop::create();
  sim::install_desktop(desk);
  int checks = 0;
  const auto guard = [&] {
    // The third check falls after Ctrl's press and before A's, so Ctrl is the one key that has to
    // be released.
    if (++checks == 3) throw AssistantError(QStringLiteral("focused_field_changed"));
  };
  bool no_input = true;
  EXPECT_EQ(code_of([&] { input::key_chord("CTRL+A", guard); }, &no_input), "focused_field_changed");
  EXPECT_FALSE(no_input);
  EXPECT_EQ(keys(), (std::vector<Key>{{17, 0, 0}, {17, 0, 2}}));
}

TEST_F(InputFixture, HeldPhysicalKeysAndButtonsRefuseBeforeAnyEvent) {
  struct Row {
    const char* name;
    int held;
    std::function<void()> body;
    const char* code;
  };
  // A key the user holds would mix with the synthetic input: with Shift down, Ctrl+S would arrive
  // as Ctrl+Shift+S. Code 91 is the left Windows key and 1 the left mouse button.
  const Row rows[] = {
      {"shift refuses a chord", 16, [] { input::key_chord("CTRL+S", nullptr); }, "physical_modifier_held"},
      {"windows key refuses typing", 91, [] { input::type_unicode("hi", nullptr); }, "physical_modifier_held"},
      {"left button refuses a click", 1,
       [this] { input::mouse_action("screen.click", target(), {100, 100, 500, 400}, {200, 200}, {0, 0}, nullptr, geometry()); },
       "physical_input_held"},
      {"ctrl refuses a scroll", 17,
       [this] { input::scroll_action(target(), {100, 100, 500, 400}, {200, 200}, 120, nullptr, geometry()); },
       "physical_input_held"},
  };
  for (const Row& row : rows) {
    desk->set_key_down(row.held, true);
    bool no_input = false;
    EXPECT_EQ(code_of(row.body, &no_input), row.code) << row.name;
    EXPECT_TRUE(no_input) << row.name;
    EXPECT_TRUE(desk->send_input_calls().empty()) << row.name;
    // Let go before the next row, which would otherwise be refused because of this key and not its
    // own.
    desk->set_key_down(row.held, false);
  }
}

TEST_F(InputFixture, ReplacingTheFocusedFieldSelectsAllTypesAndReturnsHome) {
  input::replace_focused_text("bye", nullptr);
  EXPECT_EQ(value(), u"bye");
  EXPECT_EQ(selection(), (std::pair<int, int>{0, 0}));
  const auto typed = keys();
  EXPECT_EQ(typed.front(), (Key{17, 0, 0}));
  EXPECT_EQ(typed[1], (Key{65, 0, 0}));
  // The typing ends with Ctrl down, Home down, Home up and Ctrl up, so Home's press is third from
  // the end.
  EXPECT_EQ(typed[typed.size() - 3], (Key{36, 0, 1}));

  // Empty text: Ctrl+A, Backspace, Ctrl+Home and nothing else.
  desk = sim::Desktop::create();
  SetUp();
  input::replace_focused_text("", nullptr);
  EXPECT_EQ(value(), u"");
  // Code 8 is Backspace. With no text to type over the selection, something has to delete it.
  EXPECT_EQ(keys(), (std::vector<Key>{{17, 0, 0}, {65, 0, 0}, {65, 0, 2}, {17, 0, 2}, {8, 0, 0}, {8, 0, 2},
                                      {17, 0, 0}, {36, 0, 1}, {36, 0, 3}, {17, 0, 2}}));
}

TEST_F(InputFixture, TextThatNeedsAPastePathFailsBeforeAnyKeyOrGoesThroughIt) {
  bool no_input = false;
  // A line break that type_unicode would send as a unit is refused here, before Ctrl+A, so the old
  // text stays untouched.
  EXPECT_EQ(code_of([] { input::replace_focused_text("two\nlines", nullptr); }, &no_input),
            "multiline_text_requires_paste");
  EXPECT_TRUE(no_input);
  // With both a line break and an emoji in the text, the emoji decides the code.
  EXPECT_EQ(code_of([] { input::replace_focused_text("a\n\xF0\x9F\x98\x80", nullptr); }, &no_input),
            "supplementary_text_requires_paste");
  EXPECT_TRUE(desk->send_input_calls().empty());
  std::string pasted;
  int restored = 0;
  // Plays the paste path: it notes the text, sends no keys and hands back a clean-up that counts
  // its runs.
  const auto paste = [&](const std::string& text, const input::Check&) -> input::Cleanup {
    pasted = text;
    return [&] { ++restored; };
  };
  input::Cleanup cleanup = input::replace_focused_text("two\nlines", nullptr, paste);
  EXPECT_EQ(pasted, "two\nlines");
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(restored, 0);  // the caller restores after verification
  cleanup();
  EXPECT_EQ(restored, 1);
  // When the final Ctrl+Home fails, the clean-up runs at once.
  restored = 0;
  desk->set_send_input_accepts(0);
  int calls = 0;
  desk->before("SendInput", [&] {
    // The first four calls are the events of Ctrl+A, one per call. From the fifth on everything is
    // refused, which hits Ctrl+Home because the paste itself sends nothing.
    if (++calls <= 4) desk->set_send_input_accepts(std::nullopt);
    else desk->set_send_input_accepts(0);
  });
  EXPECT_EQ(code_of([&] { input::replace_focused_text("x\ny", nullptr, paste); }), "key_input_rejected");
  EXPECT_EQ(restored, 1);
}

TEST_F(InputFixture, PointerPositionsAreNormalisedOverTheVirtualScreenHalvesToEven) {
  struct Row {
    Point p;
    std::int32_t dx, dy;
  };
  // The offset from the left edge is scaled by 65535 / (width - 1), so the last pixel lands
  // exactly on 65535. For x = 0 that is 1920 * 65535 / 3839 = 32776.04, and for y = 540 it is 540
  // * 65535 / 1079 = 32797.87, rounded to 32798.
  const Row rows[] = {{{-1920, 0}, 0, 0}, {{1919, 1079}, 65535, 65535}, {{0, 540}, 32776, 32798}};
  for (const Row& row : rows) {
    const auto [dx, dy] = input::absolute_position(row.p);
    EXPECT_EQ(dx, row.dx) << row.p.x;
    EXPECT_EQ(dy, row.dy) << row.p.y;
  }
  // Three pixels wide: the middle pixel lies at 32,767.5 and goes to the even 32,768.
  desk->set_metric(input::SM_XVIRTUALSCREEN, 0);
  desk->set_metric(input::SM_CXVIRTUALSCREEN, 3);
  EXPECT_EQ(input::absolute_position({1, 0}).first, 32768);
  desk->set_metric(input::SM_CXVIRTUALSCREEN, 1);
  EXPECT_EQ(input::absolute_position({0, 0}).first, 0);  // no division by zero
}

TEST_F(InputFixture, ClicksDragsAndWheelsAreRecordedWhereTheyHappen) {
  input::mouse_action("screen.drag", target(), {100, 100, 500, 400}, {200, 200}, {300, 250}, nullptr, geometry());
  const auto events = effects->pointer_events();
  int moves = 0;
  for (const auto& e : events) moves += e.kind == sim::PointerEvent::Kind::Move;
  // One move goes to the starting point and twenty lead to the end; with the press and the release
  // that makes the 23 events below.
  EXPECT_EQ(moves, 21);
  ASSERT_GE(events.size(), 23u);
  EXPECT_EQ(events[1].kind, sim::PointerEvent::Kind::LeftDown);
  EXPECT_EQ(events.back().kind, sim::PointerEvent::Kind::LeftUp);
  EXPECT_EQ(events.back().position, (os::Point{300, 250}));
  // The first step is x = 200 + 100 / 20 = 205 and y = 200 + 50 / 20 = 202.5, which rounds to the
  // even 202.
  EXPECT_EQ(events[2].position, (os::Point{205, 202}));  // 1/20 of the way, halves to even
  for (const auto& batch : desk->send_input_calls()) {
    for (const auto& in : batch) {
      EXPECT_EQ(in.u.mi.dwExtraInfo, INPUT_TAG);
      if ((in.u.mi.dwFlags & 1) != 0) {
        // 0xC001 is move, absolute and virtual desktop together. Without the virtual desktop flag
        // the coordinates would span the primary monitor alone.
        EXPECT_EQ(in.u.mi.dwFlags, 0xC001u);
      }
    }
  }

  desk = sim::Desktop::create();
  SetUp();
  input::scroll_action(target(), {100, 100, 500, 400}, {250, 260}, -120, nullptr, geometry());
  const auto calls = desk->send_input_calls();
  // The first call moves the pointer to the point and the second turns the wheel there.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][0].u.mi.dwFlags, 0x0800u);
  // mouseData is unsigned, so -120 travels as its two's complement: 2^32 - 120 = 0xFFFFFF88.
  EXPECT_EQ(calls[1][0].u.mi.mouseData, 0xFFFFFF88u);
  EXPECT_EQ(effects->pointer_events().back().wheel, -120);
  EXPECT_EQ(effects->cursor(), (os::Point{250, 260}));
  // The delta arrives as JSON, so its type is checked along with its range: a fraction and a
  // boolean are refused just like zero and 1201 in either direction.
  for (const Json& bad : {Json(0), Json(1201), Json(-1201), Json(1.5), Json(true)}) {
    bool no_input = false;
    EXPECT_EQ(code_of([&] { input::scroll_action(target(), {100, 100, 500, 400}, {250, 260}, bad, nullptr, geometry()); },
                      &no_input),
              "invalid_scroll_delta");
    EXPECT_TRUE(no_input);
  }
  EXPECT_EQ(desk->send_input_calls().size(), 2u);
}

TEST_F(InputFixture, GuardsRefuseAnotherWindowAndARejectedPressStillReleases) {
  // A point outside the target lands on no window of it.
  bool no_input = false;
  EXPECT_EQ(code_of([&] {
              input::mouse_action("screen.click", target(), {100, 100, 500, 400}, {900, 900}, {0, 0}, nullptr, geometry());
            }, &no_input),
            "pointer_target_changed");
  EXPECT_TRUE(no_input);
  // The bounds seen now differ from the ones the action was planned on, so the coordinates no
  // longer mean the same place.
  EXPECT_EQ(code_of([&] {
              input::scroll_action(target(), {100, 100, 500, 400}, {250, 260}, 120, nullptr,
                                   [](const Target&) { return Bounds{0, 0, 10, 10}; });
            }),
            "scroll_target_changed");
  EXPECT_EQ(code_of([&] {
              input::screen_keyboard("screen.type_text", target(), {100, 100, 500, 400}, "hi", nullptr,
                                     [](const Target&) { return Bounds{0, 0, 10, 10}; });
            }),
            "keyboard_target_changed");
  EXPECT_EQ(code_of([&] { input::screen_keyboard("screen.whistle", target(), {100, 100, 500, 400}, "x", nullptr, geometry()); }),
            "unknown_keyboard_tool");
  EXPECT_TRUE(desk->send_input_calls().empty());

  int calls = 0;
  // Call 1 is the move and goes in, call 2 is the press and is refused, call 3 is the release and
  // goes in. The refused call is recorded too, hence three calls below.
  desk->before("SendInput", [&] { desk->set_send_input_accepts(++calls == 2 ? std::optional<std::uint32_t>(0) : std::nullopt); });
  EXPECT_EQ(code_of([&] {
              input::mouse_action("screen.click", target(), {100, 100, 500, 400}, {200, 200}, {0, 0}, nullptr, geometry());
            }, &no_input),
            "mouse_input_rejected");
  const auto sent = desk->send_input_calls();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2][0].u.mi.dwFlags, input::MOUSEEVENTF_LEFTUP);
}

// What a guard finds says what happened: the visible bounds' own failure keeps its code and, before
// the first event, that nothing went in; a window that comes over the point after the move ends the
// click there, before the press, as input that went in.
TEST_F(InputFixture, AGuardsFailureKeepsItsCodeAndSaysWhetherInputWentIn) {
  const input::VisibleGeometry not_in_front = [](const Target&) -> Bounds {
    throw AssistantError(QStringLiteral("capture_not_foreground"));
  };
  bool no_input = false;
  EXPECT_EQ(code_of([&] {
              input::mouse_action("screen.click", target(), {100, 100, 500, 400}, {200, 200}, {0, 0}, nullptr, not_in_front);
            }, &no_input),
            "capture_not_foreground");
  EXPECT_TRUE(no_input);
  EXPECT_EQ(code_of([&] { input::scroll_action(target(), {100, 100, 500, 400}, {200, 200}, 120, nullptr, not_in_front); },
                    &no_input),
            "capture_not_foreground");
  EXPECT_TRUE(no_input);
  EXPECT_TRUE(desk->send_input_calls().empty());

  desk->add_process({700, u"C:\\Apps\\Clock.exe"});
  // Runs once, ahead of the first SendInput, which is the move. The new window covers 150 to 250
  // both ways and so lies over the point 200, 200 when the check before the press looks.
  desk->before("SendInput", [this] {
    sim::WindowSpec w;
    w.process_id = 700;
    w.thread_id = 701;
    w.rect = {150, 150, 250, 250};
    desk->set_foreground(desk->add_window(w));
  }, 1);
  EXPECT_EQ(code_of([&] {
              input::mouse_action("screen.click", target(), {100, 100, 500, 400}, {200, 200}, {0, 0}, nullptr, geometry());
            }, &no_input),
            "pointer_target_changed");
  // The move had already gone in, so the same code now comes without the promise that nothing was
  // sent.
  EXPECT_FALSE(no_input);
  const auto sent = desk->send_input_calls();
  ASSERT_EQ(sent.size(), 1u) << "only the move went in";
  EXPECT_NE(sent[0][0].u.mi.dwFlags & input::MOUSEEVENTF_MOVE, 0u);
}

TEST_F(InputFixture, EverySyntheticEventPassesTheLowLevelHooksAsInjectedAndTagged) {
  auto layer = sim::install_messages(desk);
  std::vector<os::KBDLLHOOKSTRUCT> keyboard;
  std::vector<std::pair<os::WParam, os::MSLLHOOKSTRUCT>> mouse;
  layer->set_windows_hook(os::WH_KEYBOARD_LL, [&](int, os::WParam, os::LParam l) -> os::LResult {
    // The structure is copied, because the pointer in a hook's parameter is good only during the
    // call.
    keyboard.push_back(*reinterpret_cast<const os::KBDLLHOOKSTRUCT*>(l));
    return 0;
  }, 0, 0);
  layer->set_windows_hook(os::WH_MOUSE_LL, [&](int, os::WParam w, os::LParam l) -> os::LResult {
    mouse.emplace_back(w, *reinterpret_cast<const os::MSLLHOOKSTRUCT*>(l));
    return 0;
  }, 0, 0);
  input::type_unicode("h", nullptr);
  input::mouse_action("screen.click", target(), {100, 100, 500, 400}, {200, 210}, {0, 0}, nullptr, geometry());
  ASSERT_EQ(keyboard.size(), 2u);
  // 0xE7 is VK_PACKET, the key under which Windows reports Unicode input; the character itself is
  // in the scan code.
  EXPECT_EQ(keyboard[0].vkCode, 0xE7u);
  EXPECT_EQ(keyboard[0].scanCode, static_cast<std::uint32_t>('h'));
  EXPECT_NE(keyboard[0].flags & os::LLKHF_INJECTED, 0u);
  EXPECT_EQ(keyboard[0].dwExtraInfo, INPUT_TAG);
  ASSERT_GE(mouse.size(), 3u);
  EXPECT_EQ(mouse[0].first, 0x0200u);
  EXPECT_EQ(mouse[0].second.pt, (os::Point{200, 210}));
  EXPECT_EQ(mouse[0].second.dwExtraInfo, INPUT_TAG);
  EXPECT_NE(mouse[0].second.flags & os::LLMHF_INJECTED, 0u);
  EXPECT_EQ(value(), u"helloh");  // typed at the field's selection, its end
}

}  // namespace
}  // namespace vesk::assistant
