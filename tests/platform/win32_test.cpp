// The Windows boundary against the simulated desktop: field capture and re-checks, carets, layouts,
// keys, the paste, the program's own window styles, monitors and process names.

#include "platform/win32.h"

#include "desktop_fixture.h"
#include "platform/os/installed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace vesk::test {
namespace {

using platform::Caret;
using platform::Target;

// Takes desk, editor, field and text from the shared fixture; the window and its field exist only
// after add_editor().
class Win32Test : public DesktopTest {};

// A plain capture reads window, focused control, layout and window rectangle. The caret is empty
// because none was set, and identity is empty because the probe was not requested.
TEST_F(Win32Test, CapturesTheFocusedFieldOfTheForegroundWindow) {
  add_editor();
  const Target t = platform::capture_target();
  EXPECT_EQ(t.hwnd, editor);
  EXPECT_EQ(t.focus, field);
  EXPECT_EQ(t.layout, 0x04070407u);
  EXPECT_EQ(t.rect, (os::Rect{100, 80, 1300, 880}));
  EXPECT_FALSE(t.caret.has_value());
  EXPECT_TRUE(t.identity.empty());
  EXPECT_FALSE(t.password);
  // Without the probe the boundary asks UI Automation nothing.
  EXPECT_EQ(desk->calls("GetFocusedElement"), 0);
}

TEST_F(Win32Test, NoForegroundWindowGivesAnEmptyTargetThatIsNeverTheSame) {
  add_editor();
  desk->set_foreground(0);
  const Target t = platform::capture_target();
  EXPECT_EQ(t.hwnd, 0u);
  EXPECT_EQ(t.focus, 0u);
  // The layout of thread 0 would be that of the calling thread, so the boundary must not ask for
  // it when there is no window.
  EXPECT_EQ(t.layout, 0u);  // never the program's own layout
  EXPECT_EQ(t.rect, os::Rect{});
  EXPECT_FALSE(t.caret.has_value());
  const int reads = desk->calls("GetGUIThreadInfo");
  EXPECT_FALSE(platform::same_target(t));
  EXPECT_EQ(desk->calls("GetGUIThreadInfo"), reads) << "rejected without a capture";
}

TEST_F(Win32Test, FacilityFailuresNeverRaise) {
  add_editor();
  // Makes the first call of a capture throw. The capture must answer with an empty target, even
  // with the probe requested, since its callers do not expect exceptions.
  desk->raise("GetForegroundWindow", [] { throw std::runtime_error("broken"); });
  Target t;
  EXPECT_NO_THROW(t = platform::capture_target(true, 0.05));
  EXPECT_EQ(t.hwnd, 0u);
  EXPECT_NO_THROW(platform::window_title(editor));
  EXPECT_NO_THROW(platform::held_modifiers());
  EXPECT_EQ(platform::foreground_layout(), 0u);
}

// Three steps show the order of the sources: the thread of the focused control, then the window's
// thread if the control has none, and the window's thread again if the focus cannot be read.
TEST_F(Win32Test, LayoutComesFromTheFocusThreadElseTheWindowThread) {
  add_editor();
  sim::WindowSpec embedded;
  embedded.parent = editor;
  embedded.process_id = 4242;
  embedded.thread_id = 7002;  // an embedded control on its own input thread
  const os::Hwnd other = desk->add_window(embedded);
  desk->set_thread_layout(7002, 0x04110411);
  desk->focus(other);
  EXPECT_EQ(platform::capture_target().layout, 0x04110411u);

  embedded.thread_id = 0;  // no thread to ask: the window's thread decides
  const os::Hwnd orphan = desk->add_window(embedded);
  desk->focus(orphan);
  EXPECT_EQ(platform::capture_target().layout, 0x04070407u);

  // With the thread information unavailable the focus stays 0, yet the layout is still found
  // through the window.
  desk->fail("GetGUIThreadInfo", 5);
  const Target t = platform::capture_target();
  EXPECT_EQ(t.focus, 0u);
  EXPECT_EQ(t.layout, 0x04070407u);
}

// Covers the conversion to screen coordinates, the minimum height, and the choice between the
// GUI-thread caret and the one from UI Automation.
TEST_F(Win32Test, CaretRules) {
  struct Case {
    const char* name;
    std::function<void(Win32Test&)> setup;
    // Passed to capture_target as the request for the UI Automation probe.
    bool accessible;
    std::optional<Caret> expected;
  };
  // Expected carets are x, y and height. In the first row left 10 and top 5 become 118 and 116, so
  // the field's client area starts at 108, 111. Height is bottom minus top but at least 16: 10 and
  // the upside-down -20 both give 16, while 20 stays. In the row with the huge rectangle the
  // height would be 4,000,000,000, more than a signed 32-bit number holds, so there is no caret.
  const std::vector<Case> cases = {
      {"a caret 10 px high is reported 16 high",
       [](Win32Test& s) { s.desk->set_caret(s.field, {10, 5, 11, 15}); }, false, Caret{118, 116, 16}},
      {"a taller caret keeps its height", [](Win32Test& s) { s.desk->set_caret(s.field, {10, 5, 11, 25}); }, false,
       Caret{118, 116, 20}},
      {"the caret window's client origin is used",
       [](Win32Test& s) {
         sim::WindowSpec pane;
         pane.parent = s.editor;
         pane.thread_id = 7001;
         pane.rect = {300, 400, 500, 500};
         // Differs from the window's corner at 300, 400, so using the window rectangle would show:
         // the caret at 1, 2 must come out at 303, 404.
         pane.client_origin = os::Point{302, 402};
         s.desk->set_caret(s.desk->add_window(pane), {1, 2, 2, 20});
       },
       false, Caret{303, 404, 18}},
      {"an upside-down caret rectangle is reported 16 high",
       [](Win32Test& s) { s.desk->set_caret(s.field, {10, 25, 11, 5}); }, false, Caret{118, 136, 16}},
      {"a caret taller than 32 bits hold: none",
       [](Win32Test& s) { s.desk->set_caret(s.field, {10, -2000000000, 11, 2000000000}); }, false, std::nullopt},
      {"no conversion, no caret",
       [](Win32Test& s) {
         s.desk->set_caret(s.field, {10, 5, 11, 25});
         // A caret that cannot be converted is left out, because client coordinates taken for
         // screen coordinates would point to the wrong place.
         s.desk->fail("ClientToScreen", 1400);
       },
       false, std::nullopt},
      {"the UI Automation caret replaces the GUI-thread caret",
       [](Win32Test& s) { s.desk->set_caret(s.field, {10, 5, 11, 25}); }, true, Caret{116 + 9 * 8, 139, 20}},
      {"without a UI Automation caret the GUI-thread caret stays",
       [](Win32Test& s) {
         s.desk->set_caret(s.field, {10, 5, 11, 25});
         // Takes away the rectangles for an empty text range, so that UI Automation has no caret
         // to offer. edit() runs the change on the simulated desktop's data.
         s.desk->edit([&] { s.text->spec.text->layout.collapsed_rects = false; });
       },
       true, Caret{118, 116, 20}},
      {"neither caret: none",
       [](Win32Test& s) { s.desk->edit([&] { s.text->spec.text->layout.collapsed_rects = false; }); }, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the desktop of the previous round and builds a new one. The order matters: the
    // framework has already run SetUp before the body and runs TearDown after it, so this keeps
    // the two paired.
    TearDown();
    SetUp();
    add_editor();
    c.setup(*this);
    const Target t = platform::capture_target(c.accessible, 2.0);
    EXPECT_EQ(t.caret, c.expected);
  }
}

// A target is the same when window, focus, identity and password state agree; the identity and
// password parts need a target captured with the probe.
TEST_F(Win32Test, SameTarget) {
  struct Case {
    const char* name;
    bool with_identity;
    std::function<void(Win32Test&)> change;
    bool expected;
    // Whether the check has to read the desktop again. A minimised or closed window is turned down
    // before that, which the unchanged GetGUIThreadInfo count shows.
    bool recaptures;
  };
  // Any doubt about the identity counts as a different field: if the probe fails for a target that
  // had an identity, the answer is false. A target captured without one has nothing to compare, so
  // a field that has since become a password field still counts as the same.
  const std::vector<Case> cases = {
      {"unchanged", false, [](Win32Test&) {}, true, true},
      {"unchanged, with identity", true, [](Win32Test&) {}, true, true},
      {"caret, rectangle and layout are not compared", true,
       [](Win32Test& s) {
         s.desk->set_caret(s.field, {1, 1, 2, 30});
         s.desk->set_window_rect(s.editor, {0, 0, 10, 10});
         s.desk->set_thread_layout(7001, 0x04090409);
       },
       true, true},
      {"minimised", false, [](Win32Test& s) { s.desk->set_minimized(s.editor, true); }, false, false},
      {"closed", false, [](Win32Test& s) { s.desk->close_window(s.editor); }, false, false},
      {"replaced by another window with another focus", false,
       [](Win32Test& s) {
         sim::WindowSpec other;
         other.thread_id = 7100;
         s.desk->focus(s.desk->add_window(other));
       },
       false, true},
      {"the focus moved to another control", false,
       [](Win32Test& s) {
         sim::WindowSpec other;
         other.parent = s.editor;
         other.thread_id = 7001;
         s.desk->focus(s.desk->add_window(other));
       },
       false, true},
      {"another element has the focus", true,
       [](Win32Test& s) {
         // The window and the focused control stay as they were and only the UI Automation element
         // changes, so the identity alone must reveal the difference.
         sim::ElementSpec e;
         e.control_type = os::UIA_EditControlTypeId;
         s.desk->set_focused_element(s.desk->add_element(s.desk->window_element(s.field), e));
       },
       false, true},
      {"the field became a password field", true,
       [](Win32Test& s) { s.desk->edit([&] { s.text->spec.is_password = true; }); }, false, true},
      {"without identity a password field cannot be seen", false,
       [](Win32Test& s) { s.desk->edit([&] { s.text->spec.is_password = true; }); }, true, true},
      {"the probe cannot answer", true, [](Win32Test& s) { s.desk->fail("GetFocusedElement", os::E_FAIL); }, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    add_editor();
    const Target t = platform::capture_target(c.with_identity, 2.0);
    // Makes sure the capture matches the row, since a probe that failed here would quietly turn an
    // identity row into a plain one.
    ASSERT_EQ(t.identity.empty(), !c.with_identity);
    c.change(*this);
    // Counted after the capture and the change, so that only reads made by same_target itself are
    // compared.
    const int reads = desk->calls("GetGUIThreadInfo");
    EXPECT_EQ(platform::same_target(t, 2.0), c.expected);
    EXPECT_EQ(desk->calls("GetGUIThreadInfo") > reads, c.recaptures);
  }
}

// Walks through the states of the probe in order: running too slowly, busy with a request queued
// behind, refusing a further one, and free again. Each step relies on the state left by the one
// before.
TEST_F(Win32Test, ATargetWithIdentityIsNotTheSameWhileTheProbeIsBusyOrSlow) {
  add_editor();
  const Target t = platform::capture_target(true, 2.0);
  ASSERT_EQ(t.identity, (os::RuntimeId{42, 7, 4, 1}));
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  // Slower than the bound: the recapture waits its 0.22 s and gets no identity.
  auto gate = desk->slow("GetFocusedElement");
  auto started = Clock::now();
  EXPECT_FALSE(platform::same_target(t));
  // The lower bound shows that the check really waited for the probe, and is a little under 0.22
  // to allow for timer accuracy. The upper bound leaves room for a loaded machine.
  EXPECT_GE(seconds_since(started), 0.2);
  EXPECT_LT(seconds_since(started), 1.0);
  // Confirms that the first request is inside the blocked call, without which the steps below
  // would not meet a busy probe.
  ASSERT_TRUE(gate->wait_entered());

  // Busy with that earlier request: the next request waits in the queue and runs out.
  EXPECT_FALSE(platform::same_target(t, 0.02));
  // While it still waits, a further asker gets nothing at once.
  started = Clock::now();
  // The allowed time is 2 seconds, yet the answer must come within 0.5, so the request is turned
  // away and not queued.
  EXPECT_FALSE(platform::same_target(t, 2.0));
  EXPECT_LT(seconds_since(started), 0.5);

  gate->release();
  bool same = false;
  // The abandoned requests must finish before a new one can be answered, and that takes an unknown
  // time. Retrying up to 100 times avoids a fixed pause and still ends if the probe does not
  // recover.
  for (int i = 0; i < 100 && !same; ++i) {
    same = platform::same_target(t, 0.5);
    if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the earlier requests drain first
  }
  EXPECT_TRUE(same) << "once free again the same field is recognised";
}

TEST_F(Win32Test, HeldModifiersInTableOrder) {
  struct Case {
    std::vector<int> down;
    QStringList expected;
  };
  // The keys are listed in a different order from the expected names, so the result must follow
  // the fixed table: 0xA5 before 0xA0 still gives "LShift" first. Codes 17, 162 and 163 are Ctrl,
  // left Ctrl and right Ctrl.
  const std::vector<Case> cases = {
      {{}, {}},
      {{0xA5, 0xA0}, {"LShift", "RAlt"}},
      {{17, 162, 163}, {}},  // Ctrl is pressed by the paste itself
      {{0x5C, 0x5B, 0xA5, 0xA4, 0xA1, 0xA0}, {"LShift", "RShift", "LAlt", "RAlt", "LWin", "RWin"}},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    // A fresh desktop starts with no key down, so the keys of the previous row do not linger.
    for (int vk : c.down) desk->set_key_down(vk, true);
    EXPECT_EQ(platform::held_modifiers(), c.expected);
  }
}

// The three answers are "-" when nobody holds the clipboard, the executable name when it can be
// read, and "?" when there is a holder whose process cannot be opened.
TEST_F(Win32Test, ClipboardHolder) {
  add_editor();
  EXPECT_EQ(platform::clipboard_holder(), "-");
  desk->set_clipboard_open_by(field);
  EXPECT_EQ(platform::clipboard_holder(), "editor.exe");
  // The last value marks the process as one that cannot be opened, so its name stays unknown
  // although the path is given here.
  desk->add_process({99, u"C:\\Windows\\secret.exe", false});
  sim::WindowSpec locked;
  locked.process_id = 99;
  desk->set_clipboard_open_by(desk->add_window(locked));
  EXPECT_EQ(platform::clipboard_holder(), "?");
}

TEST_F(Win32Test, SendPasteSendsFourUntaggedKeyEventsInOneCall) {
  const platform::PasteKeys keys = platform::send_paste();
  EXPECT_TRUE(keys.complete());
  EXPECT_EQ(keys.to_release, 0u);
  const auto calls = desk->send_input_calls();
  // The four events must go in as a single call, because Windows does not let other input come
  // between the events of one SendInput call.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 4u);
  // Key code and flags: 17 is Ctrl, 86 is V, and flag 2 marks a key-up. V is pressed and released
  // while Ctrl is held.
  const std::pair<int, os::Dword> expected[] = {{17, 0}, {86, 0}, {86, 2}, {17, 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    const os::Input& in = calls[0][i];
    EXPECT_EQ(in.type, os::INPUT_KEYBOARD);
    EXPECT_EQ(in.u.ki.wVk, expected[i].first);
    EXPECT_EQ(in.u.ki.dwFlags, expected[i].second);
    EXPECT_EQ(in.u.ki.wScan, 0);
    EXPECT_EQ(in.u.ki.time, 0u);
    EXPECT_EQ(in.u.ki.dwExtraInfo, 0u);
  }
  EXPECT_EQ(desk->async_key_state(17), 0);
}

// SendInput stopping part-way: whatever went down is let go at once by one more untagged call of
// key-up events, so neither Ctrl nor V stays held.
TEST_F(Win32Test, APartlyAcceptedPasteLetsGoOfTheKeysStillDown) {
  // How many of the four events are accepted, which key-up events must follow, and whether the
  // paste counts as pressed.
  struct Case {
    std::uint32_t accepted;
    std::vector<std::pair<int, os::Dword>> release;
    bool pressed;
  };
  // Events go in as Ctrl down, V down, V up, Ctrl up. After one, only Ctrl is down; after two,
  // both are, and V is released before Ctrl; after three, V is already up and Ctrl remains. The
  // paste counts as pressed from the second event on, because by then V went down with Ctrl held.
  const Case cases[] = {
      {0, {}, false},
      {1, {{17, 2}}, false},
      {2, {{86, 2}, {17, 2}}, true},
      {3, {{17, 2}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accepted);
    // The desktop is kept between rounds, so the recorded calls add up and each round counts from
    // here.
    const std::size_t before = desk->send_input_calls().size();
    desk->set_send_input_accepts(c.accepted);
    const platform::PasteKeys keys = platform::send_paste();
    // Lifted once the paste has returned, so the releasing call ran before this. No release list
    // is longer than its round's limit, so it fits in whole.
    desk->set_send_input_accepts(std::nullopt);
    EXPECT_EQ(keys.accepted, c.accepted);
    EXPECT_FALSE(keys.complete());
    EXPECT_EQ(keys.pressed(), c.pressed);
    EXPECT_EQ(keys.to_release, c.release.size());
    EXPECT_EQ(keys.released, c.release.size());
    const auto calls = desk->send_input_calls();
    // One call for the paste itself and a second only when something has to be released; with
    // nothing accepted there must be no empty second call.
    ASSERT_EQ(calls.size(), before + (c.release.empty() ? 1 : 2));
    if (!c.release.empty()) {
      const auto& up = calls.back();
      ASSERT_EQ(up.size(), c.release.size());
      for (std::size_t i = 0; i < up.size(); ++i) {
        EXPECT_EQ(up[i].u.ki.wVk, c.release[i].first);
        EXPECT_EQ(up[i].u.ki.dwFlags, c.release[i].second);
        EXPECT_EQ(up[i].u.ki.dwExtraInfo, 0u);
      }
    }
    // Checks left Ctrl, 162, as well as 17, because the simulation marks both when Ctrl goes down.
    for (const int vk : {17, 162, 86}) EXPECT_EQ(desk->async_key_state(vk), 0) << vk;
  }
}

TEST_F(Win32Test, TheSimulatedKeyStateFollowsOnlyTheEventsThatWentIn) {
  // Without the release (a bare SendInput stopping after Ctrl down), Ctrl is seen held.
  os::Input ctrl{};
  ctrl.type = os::INPUT_KEYBOARD;
  ctrl.u.ki.wVk = 17;
  os::Input v = ctrl;
  v.u.ki.wVk = 86;
  const os::Input both[] = {ctrl, v};
  // Only the first of the two events is taken, so Ctrl goes down and V does not.
  desk->set_send_input_accepts(1);
  EXPECT_EQ(desk->send_input(2, both, sizeof(os::Input)), 1u);
  desk->set_send_input_accepts(std::nullopt);
  EXPECT_NE(desk->async_key_state(17), 0);
  // Pressing the general Ctrl code also shows as left Ctrl, and the key-up below must clear both.
  EXPECT_NE(desk->async_key_state(162), 0);
  EXPECT_EQ(desk->async_key_state(86), 0);
  // Turns the same event into a key-up, which ends the held state that the release in send_paste
  // is there to prevent.
  ctrl.u.ki.dwFlags = os::KEYEVENTF_KEYUP;
  EXPECT_EQ(desk->send_input(1, &ctrl, sizeof(os::Input)), 1u);
  EXPECT_EQ(desk->async_key_state(17), 0);
  EXPECT_EQ(desk->async_key_state(162), 0);
}

// The flag is part of the key of the map: the later sighting at 7.25 replaces 5.0 for true and
// leaves 6.5 for false alone. A key that was not noted gives an empty optional.
TEST_F(Win32Test, KeySeenMapKeepsTheLastSightingPerKeyAndSource) {
  constexpr int key = 86;
  platform::note_key(key, true, 5.0);
  platform::note_key(key, false, 6.5);
  platform::note_key(key, true, 7.25);
  EXPECT_EQ(platform::key_seen_at(key, true), 7.25);
  EXPECT_EQ(platform::key_seen_at(key, false), 6.5);
  EXPECT_EQ(platform::key_seen_at(0x41, true), std::nullopt);
  // Without a time argument note_key takes the current time itself, so only a positive value can
  // be expected.
  platform::note_key(0x42, false);
  ASSERT_TRUE(platform::key_seen_at(0x42, false).has_value());
  EXPECT_GT(*platform::key_seen_at(0x42, false), 0.0);
}

TEST_F(Win32Test, KeyboardLayouts) {
  EXPECT_TRUE(platform::keyboard_layouts().empty());
  // The order of the list must be kept, and 0xF0020409, whose top bit is set, must come back
  // without sign extension.
  desk->set_installed_layouts({0x04090409, 0xF0020409, 0x04070407});
  EXPECT_EQ(platform::keyboard_layouts(), (std::vector<platform::Handle>{0x04090409, 0xF0020409, 0x04070407}));
  desk->set_own_layout(0x04090409);
  EXPECT_EQ(platform::current_layout(), 0x04090409u);
  // With no foreground window the answer is 0, even though the program's own layout has just been
  // set.
  EXPECT_EQ(platform::foreground_layout(), 0u);
  add_editor();
  EXPECT_EQ(platform::foreground_layout(), 0x04070407u);
  desk->fail("GetKeyboardLayoutList", 5);
  EXPECT_TRUE(platform::keyboard_layouts().empty());
}

TEST_F(Win32Test, OwnWindowStyles) {
  sim::WindowSpec spec;
  spec.style = os::WS_POPUP;
  // An extended style set beforehand, to show that later changes add bits and keep the existing
  // ones.
  spec.ex_style = 0x100;
  const os::Hwnd own = desk->add_window(spec);

  // The style word reads back sign-extended; the boundary keeps its low 32 bits.
  EXPECT_EQ(platform::window_style(own), os::WS_POPUP | os::WS_VISIBLE);

  platform::make_no_activate(own);
  // 0x100 was there before; 0x08000000 (no activation) and 0x80 (tool window) are added, which
  // gives 0x08000180.
  EXPECT_EQ(static_cast<std::uint32_t>(desk->window_long_ptr(own, os::GWL_EXSTYLE)), 0x08000180u);
  EXPECT_TRUE(desk->set_window_pos_calls().empty()) << "no frame refresh";

  // Remembered because the frame change below must neither move nor resize the window.
  const os::Rect before = [&] {
    os::Rect r{};
    desk->window_rect(own, &r);
    return r;
  }();
  const std::uint32_t style = platform::enable_resizable_frame(own);
  EXPECT_EQ(style, os::WS_POPUP | os::WS_VISIBLE | os::WS_THICKFRAME | os::WS_CAPTION | os::WS_SYSMENU |
                       os::WS_MINIMIZEBOX | os::WS_MAXIMIZEBOX);
  const auto calls = desk->set_window_pos_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The flags add up to no size (1), no move (2), no z-order change (4), no activation (0x10) and
  // frame changed (0x20). The last one makes Windows apply the new style to the frame.
  EXPECT_EQ(calls[0].flags, 0x37u);
  EXPECT_EQ(calls[0].insert_after, 0u);
  os::Rect after{};
  desk->window_rect(own, &after);
  EXPECT_EQ(after, before);

  // An unknown window reads as style 0, with no error raised.
  EXPECT_EQ(platform::window_style(0x999), 0u);
  EXPECT_FALSE(platform::is_zoomed(own));
  desk->set_maximized(own, true);
  EXPECT_TRUE(platform::is_zoomed(own));
}

// Rounding asks for two things, the corner shape and the border colour, and returns true only if
// both are accepted. The second is requested even when the first is refused or throws.
TEST_F(Win32Test, RoundWindow) {
  struct Case {
    const char* name;
    std::function<void(sim::Desktop&)> setup;
    bool expected;
    // How many attribute calls must reach the compositor: two whenever its library exists, none
    // otherwise.
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"Windows 11 accepts both", [](sim::Desktop&) {}, true, 2},
      {"Windows 10 refuses both", [](sim::Desktop& d) { d.set_windows_version(sim::WindowsVersion::Windows10); },
       false, 2},
      {"refused corners still ask for the border",
       [](sim::Desktop& d) { d.set_dwm_result(os::DWMWA_WINDOW_CORNER_PREFERENCE, os::E_INVALIDARG); }, false, 2},
      {"a refused border", [](sim::Desktop& d) { d.set_dwm_result(os::DWMWA_BORDER_COLOR, os::E_INVALIDARG); },
       false, 2},
      {"a call that raises", [](sim::Desktop& d) { d.set_dwm_raises(true); }, false, 2},
      {"no compositor library", [](sim::Desktop& d) { d.set_dwm_available(false); }, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*desk);
    // Installed again after the setup, so the boundary meets a desktop that is already in the
    // row's state, including the one without a compositor library.
    sim::install_desktop(desk);
    const os::Hwnd own = desk->add_window({});
    // Starts as true, so that in the failing rows the expected false can only come from
    // round_window.
    bool rounded = true;
    EXPECT_NO_THROW(rounded = platform::round_window(own));
    EXPECT_EQ(rounded, c.expected);
    const auto calls = desk->dwm_calls();
    ASSERT_EQ(calls.size(), c.calls);
    if (c.calls == 2) {
      // Attribute 33 is the corner preference, with 2 for round, and 34 is the border colour, with
      // 0xFFFFFFFE for no border. The order is fixed: corners first.
      EXPECT_EQ(calls[0].attribute, 33u);
      EXPECT_EQ(calls[0].value, 2u);
      EXPECT_EQ(calls[1].attribute, 34u);
      EXPECT_EQ(calls[1].value, 0xFFFFFFFEu);
      EXPECT_EQ(calls[1].size, 4u);
    }
  }
}

TEST_F(Win32Test, AnimationsEnabled) {
  EXPECT_TRUE(platform::animations_enabled());
  desk->set_client_area_animation(false);
  EXPECT_FALSE(platform::animations_enabled());
  // An empty optional makes the simulated query itself fail, unlike false, which is a valid
  // answer.
  desk->set_client_area_animation(std::nullopt);
  EXPECT_TRUE(platform::animations_enabled()) << "a failed query counts as enabled";
}

TEST_F(Win32Test, NonClientSizeOfTheMainWindow) {
  desk->set_metric(os::SM_CXSIZEFRAME, 4);
  desk->set_metric(os::SM_CYSIZEFRAME, 5);
  desk->set_metric(os::SM_CXPADDEDBORDER, 4);
  // The size frame plus the padded border in each direction: 4 + 4 = 8 across and 5 + 4 = 9 down.
  // The different values would show a mix-up of the two.
  EXPECT_EQ(platform::frame_border_thickness(0), (std::pair<int, int>{8, 9}));
  // Back to 4, so the frame is 8 on all sides in the rows below.
  desk->set_metric(os::SM_CYSIZEFRAME, 4);

  struct Case {
    const char* name;
    bool maximised;
    os::UIntPtr wparam;
    // An empty answer leaves the message to the default handling; 0 means it has been handled and
    // the rectangle now describes the client area.
    std::optional<os::LongPtr> answer;
    os::Rect proposed;
    os::Rect expected;
  };
  // Windows places a maximised window so that its frame hangs over the screen edge. Taking 8 off
  // each side turns -8, -8, 1928, 1048 into 0, 0, 1920, 1040. A restored window has no such
  // overhang, and its rectangle stays as proposed.
  const std::vector<Case> cases = {
      {"wParam 0: default handling", true, 0, std::nullopt, {-8, -8, 1928, 1048}, {-8, -8, 1928, 1048}},
      {"restored: the whole window is client", false, 1, 0, {10, 20, 810, 620}, {10, 20, 810, 620}},
      {"maximised: inset by the frame", true, 1, 0, {-8, -8, 1928, 1048}, {0, 0, 1920, 1040}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::WindowSpec spec;
    spec.maximized = c.maximised;
    const os::Hwnd own = desk->add_window(spec);
    os::NcCalcSizeParams params{};
    params.rgrc[0] = c.proposed;
    // Marker values in the second rectangle, which must come out unchanged, since only the first
    // may be written.
    params.rgrc[1] = {1, 2, 3, 4};
    // The message carries the address of the structure as a number, and the handler writes its
    // result through it.
    const auto answer = platform::handle_nccalcsize(own, c.wparam, reinterpret_cast<os::LongPtr>(&params));
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(params.rgrc[0], c.expected);
    EXPECT_EQ(params.rgrc[1], (os::Rect{1, 2, 3, 4}));
  }
}

TEST_F(Win32Test, MonitorRectanglesByDeviceNameLeaveOutUnreadableOnes) {
  desk->add_monitor({0, u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true});
  desk->add_monitor({0, u"\\\\.\\DISPLAY2", {1920, -200, 4480, 1240}, {1920, -200, 4480, 1200}});
  // The final false makes this monitor's details unreadable. It is left out while the other two
  // are still returned.
  desk->add_monitor({0, u"\\\\.\\DISPLAY3", {-1280, 0, 0, 1024}, {}, false, false});
  const auto monitors = platform::monitor_rectangles();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors.at("\\\\.\\DISPLAY1"), (os::Rect{0, 0, 1920, 1080}));
  // The full rectangle is expected, ending at 1240, and not the work area, which ends at 1200. The
  // negative top of a monitor placed higher is kept.
  EXPECT_EQ(monitors.at("\\\\.\\DISPLAY2"), (os::Rect{1920, -200, 4480, 1240}));
  // If the listing as a whole fails, the map is empty.
  desk->fail("EnumDisplayMonitors", 5);
  EXPECT_TRUE(platform::monitor_rectangles().empty());
}

TEST_F(Win32Test, TitlesAndProcessIds) {
  add_editor();
  EXPECT_EQ(platform::window_title(editor), "Notes - Editor");
  // A child control without a title and an unknown window give the same empty text.
  EXPECT_EQ(platform::window_title(field), "");
  EXPECT_EQ(platform::window_title(0x999), "");
  // Accented letters and a character outside the 16-bit range, which takes two UTF-16 units, must
  // both survive the conversion.
  desk->set_title(editor, u"Re: \u00e9t\u00e9 \U0001F600");
  EXPECT_EQ(platform::window_title(editor), QString::fromUtf8("Re: \u00e9t\u00e9 \U0001F600"));
  desk->fail("GetWindowTextW", 5, 1);
  EXPECT_EQ(platform::window_title(editor), "");
  EXPECT_EQ(platform::window_process_id(field), 4242u);
  // Zero stands for an unknown window, and process_name relies on the same value to mean that
  // there is nothing to open.
  EXPECT_EQ(platform::window_process_id(0x999), 0u);
}

TEST_F(Win32Test, ProcessNames) {
  // 3 + 1100 + 4 = 1107 units, more than the name buffer takes; such a name gives an empty result
  // and not a shortened one.
  const std::u16string very_long = u"C:\\" + std::u16string(1100, u'a') + u".exe";
  // After the process id and path, the first flag says whether the process can be opened and the
  // second whether its image name can be read; both default to true.
  const std::vector<std::pair<const char*, std::pair<sim::ProcessSpec, QString>>> cases = {
      {"lower-cased file name", {{4242, u"C:\\Program Files\\App\\Editor.EXE"}, "editor.exe"}},
      {"a packaged application", {{4242, u"C:\\Program Files\\WindowsApps\\Mail_1.0\\HxOutlook.exe"}, "hxoutlook.exe"}},
      {"no backslash", {{4242, u"Tool.exe"}, "tool.exe"}},
      {"process cannot be opened", {{4242, u"C:\\x.exe", false}, ""}},
      {"image name cannot be read", {{4242, u"C:\\x.exe", true, false}, ""}},
      {"image name longer than the buffer", {{4242, very_long}, ""}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    desk->add_process(c.first);
    sim::WindowSpec spec;
    spec.process_id = 4242;
    const os::Hwnd w = desk->add_window(spec);
    EXPECT_EQ(platform::process_name(w), c.second);
    EXPECT_EQ(desk->open_process_handles(), 0) << "the process handle is closed in every case";
  }
  sim::WindowSpec orphan;  // process id 0
  // Taken before the call, so the comparison shows that a window with process id 0 causes no
  // attempt to open a process.
  const int opened = desk->calls("OpenProcess");
  EXPECT_EQ(platform::process_name(desk->add_window(orphan)), "");
  EXPECT_EQ(desk->calls("OpenProcess"), opened) << "process id 0 is not opened";
  EXPECT_EQ(platform::process_name(0x999), "");
}

TEST_F(Win32Test, WithoutAWindowSystemEverythingIsEmpty) {
  // Removes the whole window system, so each function must fall back to its own default: an empty
  // target, no accepted events, no monitors, "-" for the clipboard and animations enabled.
  os::install<os::WindowSystem>(nullptr);
  EXPECT_EQ(platform::capture_target(), Target{});
  EXPECT_EQ(platform::send_paste().accepted, 0u);
  EXPECT_TRUE(platform::animations_enabled());
  EXPECT_EQ(platform::clipboard_holder(), "-");
  EXPECT_TRUE(platform::monitor_rectangles().empty());
}

}  // namespace
}  // namespace vesk::test
