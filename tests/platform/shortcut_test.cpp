/*
 * Feeds scripted key events to the right Ctrl and right Alt shortcut logic, and checks the tick
 * arithmetic, lateness counts and Escape handling beside it. Each table case is a list of steps
 * that run() plays against a set of physically held keys. ShortcutState keeps its own belief about
 * the keys and can ask that set through a callback, so a lost key-up is simply a difference
 * between the two. The later fixture tests install a simulated desktop and message layer first,
 * because the objects there reach the system themselves.
 */
#include "platform/raw_keys.h"
#include "platform/shortcut_keys.h"
#include "platform/sim/install.h"
#include "platform/sim/messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace p = vesk::platform;

namespace {

// Short names keep the step tables readable. RA is the right Alt key, which Windows calls
// VK_RMENU.
constexpr int RC = p::VK_RCONTROL;
constexpr int LC = p::VK_LCONTROL;
constexpr int RA = p::VK_RMENU;
constexpr int SHIFT = p::VK_LSHIFT;
// Stands for any ordinary key that is not part of a shortcut.
constexpr int A = 0x41;

// One step of a scripted keyboard: a key event (the keyboard's state follows it), a key-up the
// program never heard, or one of the state machine's other entries.
struct Step {
  // Key changes the physical keyboard and tells the state machine. LostUp changes only the
  // keyboard. Mark, Forget and Idle call the state machine and leave the keyboard alone.
  enum Kind { Key, LostUp, Mark, Forget, Idle } kind = Key;
  int vk = 0;
  bool down = false;
  // Handed to ShortcutState::key as its third argument. A press that is not fresh does not correct
  // stale beliefs: after a lost left Ctrl release, a fresh right Ctrl tap still gives "toggle",
  // while a late one gives nothing and counts no recovery.
  bool fresh = true;
};
Step press(int vk) { return {Step::Key, vk, true, true}; }
Step release(int vk) { return {Step::Key, vk, false, true}; }
Step late_press(int vk) { return {Step::Key, vk, true, false}; }
Step lost_up(int vk) { return {Step::LostUp, vk}; }
Step mark() { return {Step::Mark}; }
Step forget() { return {Step::Forget}; }
Step idle() { return {Step::Idle}; }

struct Case {
  const char* what;
  std::vector<Step> steps;
  // Steps count from 0, so "reader@1 reader@5" means one action at the second step and another at
  // the sixth. An empty string means that no step may raise an action.
  std::string actions;  // "action@step" joined by spaces
  // How often the state machine had to drop beliefs that the keyboard did not confirm.
  int recoveries = 0;
};

// Runs the steps against a keyboard whose physical state the script sets.
std::pair<std::string, int> run(const std::vector<Step>& steps) {
  std::set<int> physical;
  // The callback holds a reference to the set, so the set has to be declared first and outlive the
  // state machine.
  p::ShortcutState state([&](int vk) { return physical.count(vk) > 0; });
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    QStringList actions;
    switch (s.kind) {
      case Step::Key:
        // The keyboard is updated before the state machine hears of the key, so a query made
        // during key() already sees the new state. Inserting a key that is already held changes
        // nothing, which is how repeated presses act as auto-repeat.
        if (s.down) physical.insert(s.vk);
        else physical.erase(s.vk);
        actions = state.key(s.vk, s.down, s.fresh);
        break;
      // Nothing is told to the state machine, which goes on believing that the key is down until
      // it next checks the keyboard.
      case Step::LostUp: physical.erase(s.vk); break;
      case Step::Mark: state.mark_right_ctrl_used(); break;
      case Step::Forget: state.forget_everything(); break;
      case Step::Idle: state.resync_idle(); break;
    }
    for (const QString& a : actions) {
      if (!out.empty()) out += ' ';
      // The step's index is attached so that a case checks when an action is raised, not only that
      // it is.
      out += a.toStdString() + '@' + std::to_string(i);
    }
  }
  return {out, state.recoveries};
}

}  // namespace

TEST(ShortcutState, TapsChordsAndRecoveries) {
  // A tap is reported at the release, since another key or a click during the hold still cancels
  // it. The chord is reported at the press that completes it, in either order, and not again until
  // both keys have been up. The right column counts resyncs and not keys: three lost releases
  // dropped by one idle check make one recovery.
  const std::vector<Case> cases = {
      {"tap", {press(RC), release(RC)}, "toggle@1"},
      {"auto-repeat then one release", {press(RC), press(RC), press(RC), release(RC)}, "toggle@3"},
      {"another key during the hold", {press(RC), press(A), release(A), release(RC)}, ""},
      {"a key held before the press", {press(A), press(RC), release(A), release(RC)}, ""},
      {"left ctrl held around the tap", {press(LC), press(RC), release(RC), release(LC)}, ""},
      {"left ctrl during the hold", {press(RC), press(LC), release(LC), release(RC)}, ""},
      {"a click during the hold", {press(RC), mark(), release(RC)}, ""},
      {"mark outside a hold is forgotten", {mark(), press(RC), release(RC)}, "toggle@2"},
      {"chord, ctrl first, alt released first", {press(RC), press(RA), release(RA), release(RC)}, "reader@1"},
      {"chord, ctrl first, ctrl released first", {press(RC), press(RA), release(RC), release(RA)}, "reader@1"},
      {"chord, alt first", {press(RA), press(RC), release(RC), release(RA)}, "reader@1"},
      {"chord fires once while held", {press(RC), press(RA), release(RA), press(RA), press(RA), release(RA), release(RC)},
       "reader@1"},
      {"chord again after both keys are up", {press(RC), press(RA), release(RA), release(RC), press(RA), press(RC)},
       "reader@1 reader@5"},
      {"altgr's left ctrl never spoils the chord", {press(RA), press(LC), press(RC)}, "reader@2"},
      {"alt alone, then a tap", {press(RA), release(RA), press(RC), release(RC)}, "toggle@3"},
      {"a held shift spoils the chord", {press(SHIFT), press(RC), press(RA), release(RA), release(RC)}, ""},
      {"a shift press spoils it until both keys are up",
       {press(RC), press(SHIFT), press(RA), release(SHIFT), release(RA), release(RC), press(RC), press(RA)},
       "reader@7"},
      {"a lost shift release is resynced at the fresh press",
       {press(SHIFT), lost_up(SHIFT), press(RC), press(RA)}, "reader@3", 1},
      {"a lost right alt release", {press(RA), lost_up(RA), press(RC), release(RC)}, "toggle@3", 1},
      {"a lost left ctrl release, fresh press", {press(LC), lost_up(LC), press(RC), release(RC)}, "toggle@3", 1},
      {"a lost left ctrl release, late press", {press(LC), lost_up(LC), late_press(RC), release(RC)}, ""},
      {"a lost right ctrl release never makes alt alone a chord", {press(RC), lost_up(RC), press(RA)}, "", 1},
      {"a stale belief dropped while idle", {press(A), lost_up(A), idle(), press(RC), release(RC)}, "toggle@4", 1},
      {"one recovery per resync", {press(A), press(SHIFT), press(LC), lost_up(A), lost_up(SHIFT), lost_up(LC), idle()},
       "", 1},
      {"forgetting during a hold", {press(RC), forget(), release(RC)}, ""},
      {"forgetting keeps the count", {press(A), lost_up(A), idle(), forget(), idle()}, "", 1},
  };
  for (const auto& c : cases) {
    // Example, the lost right Alt release: step 0 presses Alt, step 1 releases it unheard, step 2
    // presses right Ctrl and finds Alt up on the keyboard, which counts one recovery, and step 3
    // gives "toggle@3". Without that check the press at step 2 would complete the chord.
    const auto [actions, recoveries] = run(c.steps);
    EXPECT_EQ(actions, c.actions) << c.what;
    EXPECT_EQ(recoveries, c.recoveries) << c.what;
  }
}

TEST(ShortcutState, ResyncNeverSecondGuessesTheArrivingKey) {
  // The system may not have recorded the arriving key's own state yet: a keyboard that reports
  // nothing down must not undo the press being handled.
  p::ShortcutState state([](int) { return false; });
  EXPECT_TRUE(state.key(RC, true).isEmpty());
  // The press is kept although the callback says that the key is up; otherwise the release below
  // could not count as a tap.
  EXPECT_TRUE(state.ctrl_down);
  EXPECT_EQ(state.key(RC, false), QStringList{"toggle"});
  // A disagreement about the arriving key itself is not counted as a recovery.
  EXPECT_EQ(state.recoveries, 0);
}

TEST(Ticks, ArithmeticWrapsModulo32Bits) {
  // The difference is taken in unsigned 32-bit numbers: 0x100 - 0xFFFFFF00 wraps to 0x200, which
  // is 512. An earlier "now" therefore gives a huge value and not a negative one, as the third
  // line shows.
  EXPECT_EQ(p::since_tick(0xFFFFFF00u, 0x00000100u), 512u);
  EXPECT_EQ(p::since_tick(1234u, 1234u), 0u);
  EXPECT_EQ(p::since_tick(5u, 0u), 0xFFFFFFFBu);

  // A stamp of 0 gives no value, even though the plain difference would be an acceptable 1000.
  EXPECT_EQ(p::lateness_ms(0, 1000), std::nullopt);
  EXPECT_EQ(p::lateness_ms(1005, 1000), std::nullopt);  // a stamp after the present
  // The largest lateness reported is 59,999 ms; from 60,000 on there is no value. A stamp just
  // after the present wraps to more than four billion and falls under the same limit.
  EXPECT_EQ(p::lateness_ms(1000, 1000 + 59'999), 59'999u);
  EXPECT_EQ(p::lateness_ms(1000, 1000 + 60'000), std::nullopt);
  EXPECT_EQ(p::lateness_ms(0xFFFFFFF0u, 0x10u), 32u);  // across the wrap

  // The first tick must lead the second by more than the limit, which is 1500 unless given: 1501
  // counts, 1500 does not. With a limit of 1000, a lead of 2000 is enough.
  EXPECT_TRUE(p::hooks_look_dead(1501, 0));
  EXPECT_FALSE(p::hooks_look_dead(1500, 0));
  EXPECT_FALSE(p::hooks_look_dead(5000, 4000));
  EXPECT_TRUE(p::hooks_look_dead(5000, 3000, 1000));
}

TEST(InputLateness, CountsSummarisesAndResets) {
  p::InputLateness lateness;
  EXPECT_FALSE(lateness.slow());
  // Values sit on both sides of the limits, which are exclusive: 50 is not over 50, while 51 and
  // 201 are. 201 is counted in both classes. The empty value is not counted as an event, hence 3
  // and not 4.
  for (auto value : {std::optional<std::uint32_t>(50), std::optional<std::uint32_t>(51),
                     std::optional<std::uint32_t>(201), std::optional<std::uint32_t>()}) {
    lateness.record(value);
  }
  EXPECT_EQ(lateness.events, 3);
  EXPECT_EQ(lateness.over50, 2);
  EXPECT_EQ(lateness.over200, 1);
  EXPECT_EQ(lateness.max, 201u);
  EXPECT_TRUE(lateness.slow());
  EXPECT_EQ(lateness.summary(), "events=3 over50=2 over200=1 max=201");
  lateness.reset();
  // The maximum is cleared along with the counts, so one slow event does not mark the next period.
  EXPECT_EQ(lateness.summary(), "events=0 over50=0 over200=0 max=0");
}

TEST(EscapeShortcut, ObservedOncePerPhysicalPress) {
  p::EscapeShortcut escape;
  // The arguments are the virtual key code, down and injected; 27 is Escape. Only the first down
  // event of a press is reported, and the release makes the next press count again.
  EXPECT_EQ(escape.observe(27, true, false), "press");
  EXPECT_EQ(escape.observe(27, true, false), "");  // auto-repeat
  EXPECT_EQ(escape.observe(27, false, false), "");
  EXPECT_EQ(escape.observe(27, true, false), "press");
  EXPECT_EQ(escape.observe(27, false, false), "");
  EXPECT_EQ(escape.observe(27, true, true), "");  // injected
  EXPECT_EQ(escape.observe(0x41, true, false), "");
}

TEST(EscapeShortcut, HookPathCancelsOnlyWhenNoHotKeyHoldsEscape) {
  p::EscapeShortcut escape;
  // Inactive: the key passes.
  EXPECT_EQ(escape.key(27, true, false), "");
  escape.active = true;
  escape.registered = true;  // the hot key will report it
  // While the hot key is registered the hook path stays silent, so that one press is not handled
  // twice.
  EXPECT_EQ(escape.key(27, true, false), "");
  EXPECT_EQ(escape.key(27, false, false), "");
  escape.registered = false;  // another application holds Escape
  EXPECT_EQ(escape.key(27, true, true), "");  // injected
  // The injected press just before has left no trace: the first real press still cancels.
  EXPECT_EQ(escape.key(27, true, false), "cancel");
  EXPECT_EQ(escape.key(27, true, false), "consume");  // auto-repeat
  // Once a press has cancelled, its repeats and its release are consumed too, so the whole press
  // is withheld. The next release has no such press before it and passes.
  EXPECT_EQ(escape.key(27, false, false), "consume");
  EXPECT_EQ(escape.key(27, false, false), "");
  EXPECT_EQ(escape.key(0x41, true, false), "");
}

namespace {

// A fresh simulated desktop and message layer, installed.
class SystemTest : public ::testing::Test {
 protected:
  // A new desktop for each test matters for the call counts below, which assume that no earlier
  // test has registered a hot key on it.
  void SetUp() override {
    desk = vesk::sim::Desktop::create();
    vesk::sim::install_desktop(desk);
    layer = vesk::sim::install_messages(desk);
  }
  std::shared_ptr<vesk::sim::Desktop> desk;
  std::shared_ptr<vesk::sim::SimMessages> layer;
};

}  // namespace

TEST_F(SystemTest, EscapeIsClaimedOnlyOnTheWayToActive) {
  p::EscapeShortcut escape;
  escape.configure(true);
  EXPECT_TRUE(escape.registered);
  ASSERT_EQ(layer->hot_keys().size(), 1u);
  EXPECT_EQ(layer->hot_keys()[0].id, 22092);
  // With MOD_NOREPEAT, Windows sends no further hot key messages while the key is held down.
  EXPECT_EQ(layer->hot_keys()[0].modifiers, vesk::os::MOD_NOREPEAT);
  EXPECT_EQ(layer->hot_keys()[0].vk, 27u);
  // No window owns the hot key, so Windows posts its message to the queue of the thread that
  // registered it.
  EXPECT_EQ(layer->hot_keys()[0].hwnd, 0u);
  escape.configure(false);
  EXPECT_FALSE(escape.registered);
  EXPECT_TRUE(layer->hot_keys().empty());

  // Held by another application: the failure is tried again only after a deactivation.
  layer->take_hot_key(0, 27);
  escape.configure(true);
  EXPECT_FALSE(escape.registered);
  // A failed registration still leaves the shortcut active. Active without registered is the state
  // in which the hook path answers "cancel".
  EXPECT_TRUE(escape.active);
  escape.configure(true);
  // One call came from the first activation and one from the failed attempt. Configuring again
  // while already active adds none.
  EXPECT_EQ(desk->calls("RegisterHotKey"), 2);
  escape.configure(false);
  escape.configure(true);
  EXPECT_EQ(desk->calls("RegisterHotKey"), 3);
}

TEST_F(SystemTest, TheSystemsTicksKeysAndLastInput) {
  desk->set_tick_count(0x00000100);
  // With one argument the present comes from the system's tick count, set to 0x100 above, and the
  // result wraps as in the two-argument form.
  EXPECT_EQ(p::since_tick(0xFFFFFF00u), 512u);
  desk->set_last_input_tick(0x00000080);
  EXPECT_EQ(p::last_input_tick(), 0x80u);
  // An empty setting makes the query fail, which has to come back as no value and not as tick 0.
  desk->set_last_input_tick(std::nullopt);
  EXPECT_EQ(p::last_input_tick(), std::nullopt);
  desk->set_key_down(p::VK_RMENU, true);
  EXPECT_TRUE(p::key_is_physically_down(p::VK_RMENU));
  EXPECT_FALSE(p::key_is_physically_down(p::VK_RCONTROL));
  // The default state machine reads the keyboard itself.
  p::ShortcutState state;
  state.key(p::VK_RMENU, true);
  desk->set_key_down(p::VK_RMENU, false);  // its release was lost
  // This fresh press makes the state machine ask the desktop, which reports right Alt as up, and
  // the stale belief is dropped. Right Ctrl was not set down on the desktop either, but the
  // arriving key is not questioned, so its release is still a tap.
  state.key(p::VK_RCONTROL, true);
  EXPECT_EQ(state.key(p::VK_RCONTROL, false), QStringList{"toggle"});
  EXPECT_EQ(state.recoveries, 1);
}
