#include "core/clock.h"
#include "core/log.h"
#include "platform/hotkeys.h"
#include "platform/raw_keys.h"
#include "platform/sim/install.h"
#include "platform/sim/messages.h"
#include "platform/win32.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace os = vesk::os;
namespace p = vesk::platform;
namespace sim = vesk::sim;
namespace vlog = vesk::log;

namespace {

constexpr int RC = p::VK_RCONTROL;
constexpr int RA = p::VK_RMENU;
constexpr int ESC = p::VK_ESCAPE;
constexpr int SHIFT = p::VK_LSHIFT;

class HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk = sim::Desktop::create();
    sim::install_desktop(desk);
    desk->set_tick_count(0x00200000);
    layer = sim::install_messages(desk);
    observer = vlog::add_observer([this](vlog::Level level, const QString& line) {
      std::lock_guard lock(log_mutex);
      logs.push_back(line);
      if (static_cast<int>(level) >= static_cast<int>(vlog::Level::Error)) errors.push_back(line);
    });
  }

  void TearDown() override {
    desk->release_gates();
    hotkeys.reset();
    vlog::remove_observer(observer);
  }

  void start(bool honour_test_tag = true) {
    hotkeys = std::make_unique<p::Hotkeys>(QCoreApplication::instance(), clock, honour_test_tag);
    const auto note = [this](const QString& what) { return [this, what] { events.push_back(what); }; };
    QObject::connect(hotkeys.get(), &p::Hotkeys::toggled, &context, note("toggled"), Qt::QueuedConnection);
    QObject::connect(hotkeys.get(), &p::Hotkeys::reader_toggled, &context, note("reader"), Qt::QueuedConnection);
    QObject::connect(hotkeys.get(), &p::Hotkeys::cancelled, &context, note("cancelled"), Qt::QueuedConnection);
    QObject::connect(hotkeys.get(), &p::Hotkeys::assistant_requested, &context, note("assistant"),
                     Qt::QueuedConnection);
    QObject::connect(
        hotkeys.get(), &p::Hotkeys::input_seen, &context, [this](const QString& kind) { events.push_back(kind); },
        Qt::QueuedConnection);
  }

  // Lets the shortcuts thread handle everything sent to it, then delivers what reached the UI thread.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(layer->wait_idle(hotkeys->hook_thread_id()));
      QCoreApplication::processEvents();
    }
  }
  // One watchdog period.
  void check() {
    layer->advance_ticks(p::HOOK_CHECK_MS);
    settle();
  }
  // The thread has handled what it was sent (a person's keystrokes are further apart than that).
  void wait_thread() { ASSERT_TRUE(layer->wait_idle(hotkeys->hook_thread_id())); }
  bool stroke(const sim::KeyStroke& k) {
    const bool reached = layer->inject_key(k);
    wait_thread();
    return reached;
  }
  void click(std::uint16_t buttons) {
    layer->inject_mouse({buttons});
    wait_thread();
  }
  void press(int vk) { stroke(sim::key(vk, true)); }
  void release(int vk) { stroke(sim::key(vk, false)); }
  void tap(int vk) {
    press(vk);
    release(vk);
  }
  QStringList take_events() {
    settle();
    QStringList out = events;
    events.clear();
    return out;
  }
  QStringList take_logs() {
    std::lock_guard lock(log_mutex);
    QStringList out = logs;
    logs.clear();
    return out;
  }
  bool usage_registered(std::uint16_t usage) const {
    for (const auto& d : layer->raw_registrations()) {
      if (d.usUsage == usage && d.hwndTarget == hotkeys->hwnd()) return true;
    }
    return false;
  }

  std::shared_ptr<sim::Desktop> desk;
  std::shared_ptr<sim::SimMessages> layer;
  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();
  std::unique_ptr<p::Hotkeys> hotkeys;
  QObject context;
  QStringList events;
  std::mutex log_mutex;
  QStringList logs;
  QStringList errors;
  int observer = 0;
};

}  // namespace

TEST_F(HotkeysTest, ListensThroughAMessageOnlyWindowAsAnInputSink) {
  start();
  EXPECT_TRUE(hotkeys->listening());
  EXPECT_EQ(hotkeys->source(), "raw");
  EXPECT_TRUE(hotkeys->configure("right_ctrl"));
  const auto windows = layer->windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].hwnd, hotkeys->hwnd());
  EXPECT_EQ(windows[0].parent, os::HWND_MESSAGE);
  EXPECT_EQ(windows[0].title, "Vesk shortcuts");
  EXPECT_EQ(windows[0].thread_id, hotkeys->hook_thread_id());
  EXPECT_EQ(windows[0].class_name, hotkeys->window_class());
  EXPECT_TRUE(QRegularExpression("^VeskShortcuts[0-9a-f]+$").match(hotkeys->window_class()).hasMatch());
  EXPECT_TRUE(p::Hotkeys::registration_intact(hotkeys->registered_devices(), hotkeys->hwnd()));
  EXPECT_FALSE(usage_registered(os::USAGE_MOUSE));  // only during a hold or the input watch
  ASSERT_EQ(layer->timers().size(), 1u);
  EXPECT_EQ(layer->timers()[0].elapse_ms, p::HOOK_CHECK_MS);
  EXPECT_EQ(layer->timers()[0].hwnd, 0u);
  EXPECT_EQ(layer->session_windows(), std::vector<os::Hwnd>{hotkeys->hwnd()});

  tap(RC);
  EXPECT_EQ(take_events(), QStringList{"toggled"});
  press(RC);
  press(RA);
  release(RA);
  release(RC);
  EXPECT_EQ(take_events(), QStringList{"reader"});
}

TEST_F(HotkeysTest, HotKeyModesIgnoreTheRightCtrlTap) {
  start();
  ASSERT_TRUE(hotkeys->configure("f8"));
  ASSERT_EQ(layer->hot_keys().size(), 1u);
  const auto f8 = layer->hot_keys()[0];
  EXPECT_EQ(f8.id, p::DICTATION_HOTKEY_ID);
  EXPECT_EQ(f8.hwnd, 0u);
  EXPECT_EQ(f8.modifiers, os::MOD_NOREPEAT);
  EXPECT_EQ(f8.vk, static_cast<std::uint32_t>(p::VK_F8));

  tap(RC);
  EXPECT_TRUE(take_events().isEmpty());
  EXPECT_FALSE(stroke(sim::key(p::VK_F8, true)));  // taken by the hot key
  stroke(sim::key(p::VK_F8, true));                // auto-repeat: no second message
  release(p::VK_F8);
  EXPECT_EQ(take_events(), QStringList{"toggled"});
  press(RC);
  press(RA);
  release(RA);
  release(RC);
  EXPECT_EQ(take_events(), QStringList{"reader"});  // the chord works in every mode

  ASSERT_TRUE(hotkeys->configure("ctrl_space"));
  ASSERT_EQ(layer->hot_keys().size(), 1u);
  EXPECT_EQ(layer->hot_keys()[0].modifiers, os::MOD_NOREPEAT | os::MOD_CONTROL);
  tap(p::VK_SPACE);  // Space alone is no shortcut
  press(p::VK_LCONTROL);
  tap(p::VK_SPACE);
  release(p::VK_LCONTROL);
  EXPECT_EQ(take_events(), QStringList{"toggled"});

  // Another application holds F8: the mode is unavailable.
  ASSERT_TRUE(hotkeys->configure("right_ctrl"));
  EXPECT_TRUE(layer->hot_keys().empty());
  layer->take_hot_key(0, p::VK_F8);
  EXPECT_FALSE(hotkeys->configure("f8"));
  EXPECT_FALSE(hotkeys->registered());
}

TEST_F(HotkeysTest, EscapeCancelsOncePerPressAcrossBothThreads) {
  start();
  // Not busy: Escape is neither claimed nor heard, and other applications receive it.
  EXPECT_TRUE(stroke(sim::key(ESC, true)));
  release(ESC);
  EXPECT_TRUE(take_events().isEmpty());
  EXPECT_TRUE(layer->hot_keys().empty());

  hotkeys->set_active(true);
  ASSERT_EQ(layer->hot_keys().size(), 1u);
  EXPECT_EQ(layer->hot_keys()[0].id, p::EscapeShortcut::identifier);
  // One press arrives as the hot key and through Raw Input.
  EXPECT_FALSE(stroke(sim::key(ESC, true)));
  release(ESC);
  EXPECT_EQ(take_events(), QStringList{"cancelled"});
  const auto delivered = layer->application_messages();
  const auto hot = std::count_if(delivered.begin(), delivered.end(),
                                 [](const os::Msg& m) { return m.message == os::WM_HOTKEY; });
  EXPECT_EQ(hot, 1);

  // Presses 0.5 s apart cancel twice; one 0.3 s after a cancel is dropped.
  clock->advance(0.5);
  tap(ESC);
  EXPECT_EQ(take_events(), QStringList{"cancelled"});
  clock->advance(0.3);
  tap(ESC);
  EXPECT_TRUE(take_events().isEmpty());

  // Without the claim, Raw Input alone hears it and other applications still receive it.
  hotkeys->set_active(true, false);
  EXPECT_TRUE(layer->hot_keys().empty());
  clock->advance(1.0);
  EXPECT_TRUE(stroke(sim::key(ESC, true)));
  release(ESC);
  EXPECT_EQ(take_events(), QStringList{"cancelled"});

  hotkeys->set_active(false);
  clock->advance(1.0);
  tap(ESC);
  EXPECT_TRUE(take_events().isEmpty());

  // With Raw Input taken by another window, the hot key alone cancels.
  const os::Hwnd other = layer->add_other_window();
  os::RAWINPUTDEVICE device{os::USAGE_PAGE_GENERIC, os::USAGE_KEYBOARD, os::RIDEV_INPUTSINK, other};
  ASSERT_TRUE(layer->register_raw_input_devices(&device, 1, sizeof device));
  hotkeys->set_active(true);
  clock->advance(1.0);
  tap(ESC);
  EXPECT_EQ(take_events(), QStringList{"cancelled"});
}

TEST_F(HotkeysTest, LateAndClickedHoldsAreNoTaps) {
  start();
  const os::Dword now = desk->tick_count();
  // 40 ms late: not fresh, but the mouse watch began in time.
  stroke(sim::key(RC, true, now - 40));
  release(RC);
  EXPECT_EQ(take_events(), QStringList{"toggled"});
  // 150 ms late: a click before the watch began could have gone unseen.
  stroke(sim::key(RC, true, now - 150));
  release(RC);
  EXPECT_TRUE(take_events().isEmpty());
  take_logs();
  check();
  EXPECT_EQ(take_logs(),
            (QStringList{"shortcuts: late input keyboard events=4 over50=1 over200=0 max=150 | mouse events=0 "
                         "over50=0 over200=0 max=0 | source=raw",
                         "shortcuts: a Right Ctrl hold was not watched in time, so it was not a tap count=1"}));
  check();
  EXPECT_TRUE(take_logs().isEmpty());  // nothing changed
  // Slow input within five minutes of a lateness report is counted on and reported after them.
  stroke(sim::key(0x41, true, desk->tick_count() - 80));
  release(0x41);
  check();
  EXPECT_TRUE(take_logs().isEmpty());
  tap(0x41);
  layer->advance_ticks(p::HOOK_REPORT_MIN_MS);
  check();
  EXPECT_EQ(take_logs(), QStringList{"shortcuts: late input keyboard events=4 over50=1 over200=0 max=80 | mouse "
                                     "events=0 over50=0 over200=0 max=0 | source=raw"});

  // The mouse is watched for the length of a hold, and a click spoils the tap.
  press(RC);
  settle();
  EXPECT_TRUE(usage_registered(os::USAGE_MOUSE));
  click(os::RI_MOUSE_LEFT_BUTTON_DOWN);
  click(os::RI_MOUSE_LEFT_BUTTON_UP);
  release(RC);
  EXPECT_TRUE(take_events().isEmpty());
  EXPECT_FALSE(usage_registered(os::USAGE_MOUSE));
  // The mouse watch itself failing spoils the tap too.
  desk->fail("RegisterRawInputDevices", 5, 1);
  tap(RC);
  EXPECT_TRUE(take_events().isEmpty());
  tap(RC);
  EXPECT_EQ(take_events(), QStringList{"toggled"});
}

TEST_F(HotkeysTest, FreshnessAndTheMouseWatchGapAtTheirBounds) {
  struct Case {
    os::Dword late;  // how long before it is handled the Right Ctrl press happened
    bool stale_left_ctrl;  // a Left Ctrl release was lost: only a fresh press resyncs it away
    bool tap;
  };
  const std::vector<Case> cases = {
      {30, true, true},    // fresh: the resync drops the stale Left Ctrl
      {31, true, false},   // not fresh: no resync, the stale Left Ctrl spoils the tap
      {100, false, true},  // the mouse watch began in time
      {101, false, false}, // too late to have seen a click
  };
  start();
  for (const auto& c : cases) {
    if (c.stale_left_ctrl) {
      press(p::VK_LCONTROL);
      desk->set_key_down(p::VK_LCONTROL, false);
    }
    stroke(sim::key(RC, true, desk->tick_count() - c.late));
    release(RC);
    EXPECT_EQ(take_events(), c.tap ? QStringList{"toggled"} : QStringList{}) << c.late;
    release(p::VK_LCONTROL);
  }
}

TEST_F(HotkeysTest, SessionChangesAndLostKeyUpsAreForgotten) {
  start();
  press(RC);
  layer->session_change(os::WTS_SESSION_LOCK);
  layer->session_change(os::WTS_SESSION_UNLOCK);
  release(RC);
  EXPECT_TRUE(take_events().isEmpty());

  // A Shift release lost to the lock screen: the idle resync drops it and the next check reports it.
  press(SHIFT);
  settle();
  desk->set_key_down(SHIFT, false);
  take_logs();
  check();
  EXPECT_TRUE(take_logs().isEmpty());
  check();
  EXPECT_EQ(take_logs(), QStringList{"shortcuts: recovered from a lost key-up count=1"});
  tap(RC);
  EXPECT_EQ(take_events(), QStringList{"toggled"});
}

TEST_F(HotkeysTest, ATakenRegistrationIsRestoredAndThreeFailuresSwitchToHooks) {
  desk->set_tick_count(0xFFFFF000u);  // the watchdog keeps time across the counter's wrap
  layer->set_tick_count(0xFFFFF000u);
  start();
  const os::Hwnd other = layer->add_other_window();
  const auto take = [&] {
    os::RAWINPUTDEVICE device{os::USAGE_PAGE_GENERIC, os::USAGE_KEYBOARD, os::RIDEV_INPUTSINK, other};
    ASSERT_TRUE(layer->register_raw_input_devices(&device, 1, sizeof device));
  };
  take();
  press(RC);  // heard by the other window only
  take_logs();
  check();
  EXPECT_EQ(take_logs(), QStringList{"shortcuts: raw input registration restored count=1"});
  EXPECT_TRUE(p::Hotkeys::registration_intact(hotkeys->registered_devices(), hotkeys->hwnd()));
  release(RC);  // the hold was forgotten: no tap
  EXPECT_TRUE(take_events().isEmpty());
  tap(RC);
  EXPECT_EQ(take_events(), QStringList{"toggled"});

  // Restored again within five minutes: not reported; after five minutes: reported with the total.
  take();
  check();
  EXPECT_TRUE(take_logs().isEmpty());
  layer->advance_ticks(p::HOOK_REPORT_MIN_MS);
  take();
  check();
  EXPECT_EQ(take_logs(), QStringList{"shortcuts: raw input registration restored count=3"});

  // Three failed re-registrations in a row: the hooks take over for good.
  hotkeys->watch_input(true);
  settle();
  ASSERT_TRUE(usage_registered(os::USAGE_MOUSE));
  take();
  desk->fail("RegisterRawInputDevices", 5, 3);
  check();
  check();
  EXPECT_EQ(hotkeys->source(), "raw");
  check();
  EXPECT_EQ(take_logs(), (QStringList{"shortcuts: raw input registration failed attempt=1",
                                      "shortcuts: raw input registration failed attempt=2",
                                      "shortcuts: raw input registration failed attempt=3",
                                      "shortcuts: using the low-level hook fallback installed=True"}));
  EXPECT_EQ(hotkeys->source(), "hook");
  EXPECT_TRUE(hotkeys->listening());
  ASSERT_EQ(layer->hooks().size(), 2u);
  EXPECT_FALSE(usage_registered(os::USAGE_MOUSE));  // the mouse hook hears the clicks now
  tap(RC);
  click(os::RI_MOUSE_LEFT_BUTTON_DOWN);
  click(os::RI_MOUSE_LEFT_BUTTON_UP);
  EXPECT_EQ(take_events(), (QStringList{"key", "toggled", "click"}));
  check();  // the hook check never re-registers Raw Input
  EXPECT_EQ(hotkeys->source(), "hook");
  EXPECT_FALSE(p::Hotkeys::registration_intact(hotkeys->registered_devices(), hotkeys->hwnd()));
}

TEST_F(HotkeysTest, HooksInstalledByALateFallBackAreNotTakenForDead) {
  start();
  tap(0x41);
  const os::Hwnd other = layer->add_other_window();
  os::RAWINPUTDEVICE device{os::USAGE_PAGE_GENERIC, os::USAGE_KEYBOARD, os::RIDEV_INPUTSINK, other};
  ASSERT_TRUE(layer->register_raw_input_devices(&device, 1, sizeof device));
  desk->fail("RegisterRawInputDevices", 5, 3);
  for (int attempt = 0; attempt < 3; ++attempt) {
    layer->inject_mouse({});  // the mouse moves, unheard while only the keyboard is registered
    check();
  }
  ASSERT_EQ(hotkeys->source(), "hook");
  const auto installed = layer->hooks();
  take_logs();
  check();  // no input since the hooks went in
  EXPECT_TRUE(take_logs().isEmpty());
  ASSERT_EQ(layer->hooks().size(), 2u);
  EXPECT_EQ(layer->hooks()[0].hook, installed[0].hook);
}

TEST_F(HotkeysTest, HooksRemovedBySystemAreReinstalledAtMostEveryTenSeconds) {
  desk->fail("RegisterRawInputDevices", 5, 1);  // no Raw Input at set-up
  start();
  EXPECT_EQ(hotkeys->source(), "hook");
  EXPECT_EQ(take_logs(), (QStringList{"shortcuts: raw input unavailable; using the keyboard hook",
                                      "shortcuts: using the low-level hook fallback installed=True"}));
  ASSERT_EQ(layer->hooks().size(), 2u);
  EXPECT_EQ(layer->hooks()[0].thread_id, hotkeys->hook_thread_id());

  // The hooks hear the keys and the owner's typing keeps them alive.
  press(RC);
  check();
  release(RC);
  EXPECT_EQ(take_events(), QStringList{"toggled"});
  EXPECT_TRUE(take_logs().isEmpty());

  // The system drops both hooks while the owner types; Right Ctrl is held at that moment.
  press(RC);
  settle();
  EXPECT_EQ(layer->remove_hooks_silently(), 2);
  check();
  tap(0x41);  // unheard
  check();
  EXPECT_EQ(take_logs(), QStringList{"shortcuts: hooks reinstalled restarts=1 since_last_report=1"});
  ASSERT_EQ(layer->hooks().size(), 2u);
  release(RC);  // the held key was forgotten
  EXPECT_TRUE(take_events().isEmpty());
  tap(RC);
  EXPECT_EQ(take_events(), QStringList{"toggled"});

  // Removed again soon after: the next reinstall waits until ten seconds have passed.
  layer->remove_hooks_silently();
  int checks = 0;
  while (layer->hooks().empty() && checks < 10) {
    tap(0x41);
    check();
    ++checks;
  }
  EXPECT_EQ(checks, 5);  // ten seconds after the last reinstall
  EXPECT_TRUE(take_logs().isEmpty());  // within five minutes of the last report
  // Five minutes on, the report counts the reinstalls since the last one.
  layer->remove_hooks_silently();
  layer->advance_ticks(p::HOOK_REPORT_MIN_MS);
  tap(0x41);
  check();
  EXPECT_EQ(take_logs(), QStringList{"shortcuts: hooks reinstalled restarts=3 since_last_report=2"});
}

TEST_F(HotkeysTest, HookPathSwallowsEscapeOnlyWhenAnotherApplicationHoldsIt) {
  desk->fail("RegisterRawInputDevices", 5, 1);
  start();
  ASSERT_EQ(hotkeys->source(), "hook");
  layer->take_hot_key(0, ESC);  // another application has Escape
  hotkeys->set_active(true);
  EXPECT_FALSE(hotkeys->escape_shortcut().registered);
  EXPECT_FALSE(stroke(sim::key(ESC, true)));  // swallowed by the hook
  EXPECT_FALSE(stroke(sim::key(ESC, true)));  // auto-repeat, swallowed
  EXPECT_FALSE(stroke(sim::key(ESC, false)));
  EXPECT_EQ(take_events(), QStringList{"cancelled"});
  // Without the claim the fallback does not hear Escape at all.
  hotkeys->set_active(true, false);
  clock->advance(1.0);
  EXPECT_FALSE(stroke(sim::key(ESC, true)));  // the other application's hot key takes it
  EXPECT_TRUE(take_events().isEmpty());
}

TEST_F(HotkeysTest, HookPathTellsInjectedKeysByTheirFlagAndTag) {
  const auto tagged_tap = [&](std::uint64_t extra) {
    stroke(sim::injected_key(RC, true, extra));
    stroke(sim::injected_key(RC, false, extra));
  };
  for (const bool honour : {true, false}) {
    desk->fail("RegisterRawInputDevices", 5, 1);
    start(honour);
    ASSERT_EQ(hotkeys->source(), "hook");
    tagged_tap(p::TEST_INPUT_TAG);
    EXPECT_EQ(take_events(), honour ? QStringList{"toggled"} : QStringList{}) << honour;
    tagged_tap(vesk::assistant::INPUT_TAG);
    tagged_tap(0);
    EXPECT_TRUE(take_events().isEmpty()) << honour;
    // Escape could not be claimed, so the hook takes a typed one; an injected one passes.
    desk->fail("RegisterHotKey", 5, 1);
    hotkeys->set_active(true);
    ASSERT_FALSE(hotkeys->escape_shortcut().registered);
    EXPECT_TRUE(stroke(sim::injected_key(ESC, true)));
    EXPECT_TRUE(stroke(sim::injected_key(ESC, false)));
    EXPECT_TRUE(take_events().isEmpty()) << honour;
    EXPECT_FALSE(stroke(sim::key(ESC, true)));
    EXPECT_FALSE(stroke(sim::key(ESC, false)));
    EXPECT_EQ(take_events(), QStringList{"cancelled"}) << honour;
    hotkeys.reset();
    layer = sim::install_messages(desk);
  }
}

TEST_F(HotkeysTest, TheInputWatchReportsPhysicalKeysAndClicks) {
  start();
  hotkeys->watch_input(true);
  settle();
  EXPECT_TRUE(usage_registered(os::USAGE_MOUSE));
  stroke(sim::injected_key(0x41, true));
  stroke(sim::injected_key(0x41, false));
  press(0x41);
  press(0x41);  // auto-repeat
  release(0x41);
  click(os::RI_MOUSE_RIGHT_BUTTON_DOWN);
  click(os::RI_MOUSE_RIGHT_BUTTON_UP);
  click(os::RI_MOUSE_WHEEL);
  EXPECT_EQ(take_events(), (QStringList{"key", "key", "click"}));
  // A hold keeps the mouse when the watch ends during it.
  press(RC);
  hotkeys->watch_input(false);
  settle();
  EXPECT_TRUE(usage_registered(os::USAGE_MOUSE));
  release(RC);
  settle();
  EXPECT_FALSE(usage_registered(os::USAGE_MOUSE));
  EXPECT_EQ(take_events(), (QStringList{"key", "toggled"}));

  // V presses are noted for the paste check, physical and injected (the paste's own).
  press(0x56);
  release(0x56);
  ASSERT_TRUE(p::send_paste().complete());
  settle();
  EXPECT_TRUE(p::key_seen_at(0x56, false).has_value());
  EXPECT_TRUE(p::key_seen_at(0x56, true).has_value());
}

TEST_F(HotkeysTest, AFailingInputWatchLeavesTheListenerRunning) {
  start();
  desk->raise("RegisterRawInputDevices", [] { throw std::runtime_error("no memory"); }, 1);
  hotkeys->watch_input(true);
  settle();
  EXPECT_FALSE(hotkeys->thread_ended());
  EXPECT_FALSE(usage_registered(os::USAGE_MOUSE));
  hotkeys->watch_input(true);  // tried again on the next switch
  settle();
  EXPECT_TRUE(usage_registered(os::USAGE_MOUSE));
  tap(RC);
  EXPECT_EQ(take_events(), (QStringList{"key", "toggled"}));
}

TEST_F(HotkeysTest, TaggedSyntheticKeysActOnlyInTestBuilds) {
  const auto tagged_tap = [&](std::uint64_t extra) {
    stroke(sim::injected_key(RC, true, extra));
    stroke(sim::injected_key(RC, false, extra));
  };
  start(true);  // the test build's setting
  tagged_tap(p::TEST_INPUT_TAG);
  EXPECT_EQ(take_events(), QStringList{"toggled"});
  tagged_tap(vesk::assistant::INPUT_TAG);  // the assistant's keystrokes never act
  tagged_tap(0);
  EXPECT_TRUE(take_events().isEmpty());
  hotkeys.reset();

  start(false);  // the shipped build's setting
  tagged_tap(p::TEST_INPUT_TAG);
  EXPECT_TRUE(take_events().isEmpty());
  tap(RC);
  EXPECT_EQ(take_events(), QStringList{"toggled"});
}

TEST_F(HotkeysTest, AssistantHotKeyIsHeardWhileRegistered) {
  start();
  EXPECT_TRUE(hotkeys->assistant_shortcut().configure("f9"));
  EXPECT_TRUE(hotkeys->assistant_shortcut().configure("f9"));
  EXPECT_EQ(layer->hot_keys().size(), 1u);
  tap(p::VK_F9);
  EXPECT_EQ(take_events(), QStringList{"assistant"});
  EXPECT_FALSE(hotkeys->assistant_shortcut().configure("f11"));
  EXPECT_TRUE(layer->hot_keys().empty());
  EXPECT_TRUE(hotkeys->assistant_shortcut().configure("f10"));
  EXPECT_EQ(layer->hot_keys()[0].vk, static_cast<std::uint32_t>(p::VK_F10));
  EXPECT_TRUE(hotkeys->assistant_shortcut().configure("none"));
  EXPECT_TRUE(layer->hot_keys().empty());
  // A failed registration is tried again by the next call with the same mode.
  layer->take_hot_key(os::MOD_NOREPEAT, p::VK_F9);
  EXPECT_FALSE(hotkeys->assistant_shortcut().configure("f9"));
  EXPECT_FALSE(hotkeys->assistant_shortcut().configure("f9"));
}

TEST_F(HotkeysTest, SetUpFailuresAreLoggedAndTheEndReleasesEverything) {
  desk->raise("CreateWindowExW", [] { throw std::runtime_error("no window station"); }, 1);
  desk->fail("SetTimer", 5, 1);
  start();
  EXPECT_EQ(hotkeys->source(), "hook");
  ASSERT_FALSE(errors.isEmpty());
  EXPECT_TRUE(errors[0].startsWith("shortcuts: raw input setup failed"));
  const QStringList lines = take_logs();
  EXPECT_TRUE(lines.contains("shortcuts: raw input unavailable; using the keyboard hook"));
  EXPECT_TRUE(lines.contains("shortcuts: no watchdog timer; the shortcuts are unguarded"));
  hotkeys->close();
  EXPECT_TRUE(hotkeys->thread_ended());
  EXPECT_TRUE(layer->hooks().empty());
  EXPECT_TRUE(layer->classes().empty());
}

TEST_F(HotkeysTest, CloseReleasesHotKeysRegistrationsAndTheWindow) {
  start();
  ASSERT_TRUE(hotkeys->configure("f8"));
  hotkeys->set_active(true);
  ASSERT_TRUE(hotkeys->assistant_shortcut().configure("f10"));
  hotkeys->watch_input(true);
  settle();
  EXPECT_EQ(layer->hot_keys().size(), 3u);
  hotkeys->close();
  EXPECT_TRUE(hotkeys->thread_ended());
  EXPECT_TRUE(layer->hot_keys().empty());
  EXPECT_TRUE(layer->raw_registrations().empty());
  EXPECT_TRUE(layer->windows().empty());
  EXPECT_TRUE(layer->classes().empty());
  EXPECT_TRUE(layer->timers().empty());
  EXPECT_TRUE(layer->session_windows().empty());
  EXPECT_FALSE(hotkeys->input_watch());
  EXPECT_FALSE(hotkeys->active());
}

TEST_F(HotkeysTest, RawInputParseFailuresAreCounted) {
  start();
  desk->raise("GetRawInputData", [] { throw std::runtime_error("bad buffer"); }, 1);
  tap(RC);
  EXPECT_TRUE(take_events().isEmpty());  // the press was lost, so the release is no tap
  take_logs();
  check();
  EXPECT_EQ(take_logs(), QStringList{"shortcuts: raw input events that failed to parse count=1"});
}

TEST_F(HotkeysTest, ConstructionWaitsAtMostTwoSecondsForASlowSetUp) {
  auto gate = desk->slow("CreateWindowExW");
  std::atomic<bool> built{false};
  std::thread mover([&] {
    while (!built) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      clock->advance(0.25);
    }
  });
  const double before = clock->monotonic();
  start();
  built = true;
  mover.join();
  EXPECT_GE(clock->monotonic() - before, p::LISTENER_WAIT_S);
  EXPECT_TRUE(gate->wait_entered(1));
  EXPECT_FALSE(hotkeys->configure("right_ctrl"));  // the set-up has not ended
  gate->release();
  for (int i = 0; i < 400 && !hotkeys->listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(hotkeys->configure("right_ctrl"));
  settle();
  tap(RC);
  EXPECT_EQ(take_events(), QStringList{"toggled"});
}

TEST_F(HotkeysTest, CloseGivesUpOnABusyThreadAfterTwoSeconds) {
  start();
  auto gate = layer->stall_thread(hotkeys->hook_thread_id());
  ASSERT_TRUE(gate->wait_entered(1));
  const double before = clock->monotonic();
  std::atomic<bool> closed{false};
  std::thread mover([&] {
    while (!closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      clock->advance(0.25);
    }
  });
  hotkeys->close();
  closed = true;
  mover.join();
  EXPECT_GE(clock->monotonic() - before, p::LISTENER_WAIT_S);
  EXPECT_FALSE(hotkeys->thread_ended());
  EXPECT_TRUE(layer->hot_keys().empty());  // the UI thread's part is done
  gate->release();
  for (int i = 0; i < 400 && !hotkeys->thread_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(hotkeys->thread_ended());
  EXPECT_TRUE(layer->windows().empty());
}

TEST(MessageLayer, TimersFollowTheClockInAProgramRun) {
  auto desk = sim::Desktop::create();
  sim::install_desktop(desk);
  auto layer = sim::install_messages(desk, true);
  const os::Dword start = desk->tick_count();
  std::atomic<os::Dword> pump_id{0};
  std::atomic<int> fired{0};
  std::thread pump([&] {
    pump_id = layer->current_thread_id();
    const auto timer = layer->set_timer(0, 0, 20);
    os::Msg msg;
    while (fired < 2 && layer->get_message(&msg, 0, 0, 0) > 0) {
      if (msg.message == os::WM_TIMER && msg.wParam == timer) ++fired;
    }
    layer->kill_timer(0, timer);
  });
  for (int i = 0; i < 1000 && fired < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (fired < 2 && pump_id != 0) layer->post_thread_message(pump_id, os::WM_QUIT, 0, 0);  // bounded
  pump.join();
  EXPECT_EQ(fired, 2);
  EXPECT_GE(desk->tick_count() - start, 40u);
}

// A waiting message loop sleeps until a message comes or its next timer is due; it does not poll.
TEST(MessageLayer, AWaitEndsAtTheNextTimerOrWhenTheTicksMove) {
  struct Case {
    const char* name;
    bool real_time;
  };
  for (const Case& c : {Case{"real time", true}, Case{"ticks moved by hand", false}}) {
    SCOPED_TRACE(c.name);
    auto desk = sim::Desktop::create();
    sim::install_desktop(desk);
    auto layer = sim::install_messages(desk, c.real_time);
    std::atomic<os::Dword> pump_id{0};
    std::atomic<int> fired{0};
    std::atomic<std::uint64_t> waits{0};
    std::thread pump([&] {
      pump_id = layer->current_thread_id();
      const auto timer = layer->set_timer(0, 0, c.real_time ? 60 : 1000);
      os::Msg msg;
      while (fired < 2 && layer->get_message(&msg, 0, 0, 0) > 0) {
        if (msg.message == os::WM_TIMER && msg.wParam == timer) ++fired;
      }
      waits = layer->waits_of(pump_id);
      layer->kill_timer(0, timer);
    });
    for (int i = 0; i < 200 && pump_id == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!c.real_time) {
      // Idle for a while: nothing is due, so the loop stays asleep.
      ASSERT_TRUE(layer->wait_idle(pump_id));
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      EXPECT_LE(layer->waits_of(pump_id), 2u);
      EXPECT_EQ(fired, 0);
      for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(layer->wait_idle(pump_id));
        desk->advance_ticks(1000);  // behind the layer's back: the desktop tells it
        for (int i = 0; i < 400 && fired < round + 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    for (int i = 0; i < 400 && fired < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fired < 2 && pump_id != 0) layer->post_thread_message(pump_id, os::WM_QUIT, 0, 0);  // bounded
    pump.join();
    EXPECT_EQ(fired, 2);
    // One sleep per timer, give or take a wake-up for the clock's rounding and the start.
    EXPECT_LE(waits, 6u);
  }
}
