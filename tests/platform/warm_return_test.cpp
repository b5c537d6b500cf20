/*
 * Checks how a user's return to the machine is noticed, first on the bare state with explicit
 * times and then on the full watcher over a simulated desktop. Polls of the idle time arm the
 * state after 1,200 seconds, and the next poll that finds fresh input reports "activity". Power
 * and session notices sent to the main window report "resume" and "unlock", and one 30-second
 * window is shared by the three reasons. In the fixture the idle time comes from the desktop's
 * tick counter while the window is measured on a manual clock, so a test moves the two separately.
 * Signals are gathered in a list which take() empties.
 */
#include "core/clock.h"
#include "platform/sim/install.h"
#include "platform/sim/messages.h"
#include "platform/warm_return.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace os = vesk::os;
namespace p = vesk::platform;
namespace sim = vesk::sim;

namespace {

constexpr os::Hwnd MAIN_WINDOW = 0x5150;
constexpr os::Hwnd OTHER_WINDOW = 0x5160;  // another window of the application (a card)

// A run of polls on one state, with one expected answer per poll; the two vectors must be equally
// long because they are read by the same index.
struct PollCase {
  const char* what;
  std::vector<std::pair<std::optional<double>, double>> polls;  // idle seconds, present
  std::vector<std::optional<QString>> answers;
};

}  // namespace

TEST(ReturnState, PollsArmOnIdleAndReportTheReturn) {
  // In the last row the poll at 5 reports and the idle poll at 10 arms again. The return at 20 is
  // only 15 seconds after the report, so it is dropped. The poll at 40 is outside the window and
  // still gives nothing, which shows that the dropped return had disarmed the state.
  const std::vector<PollCase> cases = {
      {"21 minutes idle, then input", {{1260, 0}, {0.5, 5}, {3, 10}}, {std::nullopt, "activity", std::nullopt}},
      {"1,199 s idle is not enough", {{1199, 0}, {0.5, 5}}, {std::nullopt, std::nullopt}},
      {"exactly 1,200 s arms", {{1200, 0}, {0.5, 5}}, {std::nullopt, "activity"}},
      {"unknown idle time changes nothing", {{1300, 0}, {std::nullopt, 5}, {0.5, 10}}, {std::nullopt, std::nullopt, "activity"}},
      {"a second return within 30 s is dropped, and still disarms",
       {{1300, 0}, {1, 5}, {1300, 10}, {1, 20}, {1, 40}},
       {std::nullopt, "activity", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    // A new state for each row, because both the armed flag and the time of the last report carry
    // over from poll to poll.
    p::ReturnState state;
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      EXPECT_EQ(state.poll(c.polls[i].first, c.polls[i].second), c.answers[i]) << c.what << " poll " << i;
    }
  }
  // The window runs from the last notice that was reported. Those dropped at 110 and 129.9 do not
  // extend it, so the one at 130, exactly 30 seconds after 100, goes through.
  p::ReturnState shared;
  EXPECT_EQ(shared.notify("resume", 100), "resume");
  EXPECT_EQ(shared.notify("unlock", 110), std::nullopt);  // one window for every reason
  EXPECT_EQ(shared.notify("unlock", 129.9), std::nullopt);
  EXPECT_EQ(shared.notify("unlock", 130), "unlock");
}

class WarmReturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk = sim::Desktop::create();
    sim::install_desktop(desk);
    // Both counters start equal, so the idle time is zero. The start value is about 16.8 million
    // milliseconds, which leaves room for idle_for to subtract half an hour without passing below
    // zero.
    desk->set_tick_count(0x01000000);
    desk->set_last_input_tick(0x01000000);
    layer = sim::install_messages(desk);
  }

  // Called by each test instead of SetUp, because the watcher already reads the idle time while it
  // is constructed; a test that needs a special starting state must set it first.
  void start(bool enabled = true) {
    // The window handle is passed as a function, and the counter in it shows whether the watcher
    // asked for the handle.
    watcher = std::make_unique<p::WarmReturn>(
        QCoreApplication::instance(),
        [this] {
          ++handle_asked;
          return MAIN_WINDOW;
        },
        &parent, enabled, clock);
    // Connected only after construction, so a signal emitted by the constructor itself would not
    // be recorded.
    QObject::connect(watcher.get(), &p::WarmReturn::returned, &parent,
                     [this](const QString& reason) { events.push_back(reason); });
    QObject::connect(watcher.get(), &p::WarmReturn::sleeping, &parent, [this] { events.push_back("sleeping"); });
  }

  // Idle for `seconds` (the last input that long ago), on the 32-bit tick counter.
  void idle_for(double seconds) {
    desk->set_last_input_tick(desk->tick_count() - static_cast<os::Dword>(seconds * 1000));
  }
  // A key press and release, which count as fresh input and end the idle time seen by the next
  // poll.
  void input() {
    layer->inject_key(sim::key(0x41, true));
    layer->inject_key(sim::key(0x41, false));
  }
  // Lets pending Qt events run, in several rounds so that events posted by a handler get their
  // turn too, then hands over what was recorded and clears it. Each call therefore covers only
  // what happened since the previous one.
  QStringList take() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    QStringList out = events;
    events.clear();
    return out;
  }

  std::shared_ptr<sim::Desktop> desk;
  std::shared_ptr<sim::SimMessages> layer;
  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();
  QObject parent;
  // Declared after the desktop, the clock and the parent object, so it is destroyed before them.
  std::unique_ptr<p::WarmReturn> watcher;
  QStringList events;
  int handle_asked = 0;
};

TEST_F(WarmReturnTest, InputAfterALongIdleIsOneReturn) {
  start();
  EXPECT_EQ(handle_asked, 1);
  EXPECT_EQ(watcher->timer().interval(), 5000);
  EXPECT_TRUE(watcher->timer().isActive());
  EXPECT_EQ(layer->session_windows(), std::vector<os::Hwnd>{MAIN_WINDOW});

  // The first poll sees 1,260 idle seconds and arms, the second sees the input and reports. The
  // third shows that the return is not reported again.
  idle_for(21 * 60);
  watcher->poll();
  input();
  watcher->poll();
  watcher->poll();
  EXPECT_EQ(take(), QStringList{"activity"});

  // Moves past the 30-second window, so that the silence below can only come from 1,199 seconds
  // being too short to arm.
  clock->advance(60);
  idle_for(1199);
  watcher->poll();
  input();
  watcher->poll();
  EXPECT_TRUE(take().isEmpty());
}

TEST_F(WarmReturnTest, IdleAtStartArmsAtConstructionAndSurvivesTheTickWrap) {
  desk->set_tick_count(0x00000100);
  // The subtraction is done in 32 bits: from this value to 0x100 is 1,500,257 milliseconds, about
  // 25 minutes, although the last input has the larger number. The threshold is 20 minutes, so the
  // watcher is armed before any poll.
  desk->set_last_input_tick(0xFFFFFFFFu - 25 * 60 * 1000);  // before the counter wrapped
  start();
  EXPECT_TRUE(watcher->state().armed);
  input();
  watcher->poll();
  EXPECT_EQ(take(), QStringList{"activity"});
}

// Windows can send both resume notices for one wake, and only the first is reported. The unlock 10
// seconds later is dropped, and the one at exactly 30 seconds is reported. The lock notice gives
// no event and does not use up the window.
TEST_F(WarmReturnTest, ResumeAndUnlockShareOneThirtySecondWindow) {
  start();
  layer->power_broadcast(os::PBT_APMRESUMEAUTOMATIC);
  layer->power_broadcast(os::PBT_APMRESUMESUSPEND);
  EXPECT_EQ(take(), QStringList{"resume"});
  clock->advance(10);
  layer->session_change(os::WTS_SESSION_UNLOCK);
  EXPECT_TRUE(take().isEmpty());
  clock->advance(20);
  layer->session_change(os::WTS_SESSION_LOCK);
  layer->session_change(os::WTS_SESSION_UNLOCK);
  EXPECT_EQ(take(), QStringList{"unlock"});
}

TEST_F(WarmReturnTest, SleepingOnEverySuspendAndAWakeReplacesTheActivity) {
  start();
  idle_for(25 * 60);
  watcher->poll();
  layer->power_broadcast(os::PBT_APMSUSPEND);
  layer->power_broadcast(os::PBT_APMRESUMEAUTOMATIC);
  EXPECT_EQ(take(), (QStringList{"sleeping", "resume"}));
  input();
  // Past the window opened by "resume", so a missing "activity" must come from the disarmed state
  // and not from the time limit.
  clock->advance(40);
  watcher->poll();
  EXPECT_TRUE(take().isEmpty());  // the wake disarmed the watcher
  layer->power_broadcast(os::PBT_APMSUSPEND);
  // Two suspends 5 seconds apart are both reported; the 30-second window applies to returns and
  // not to "sleeping".
  clock->advance(5);
  layer->power_broadcast(os::PBT_APMSUSPEND);
  EXPECT_EQ(take(), (QStringList{"sleeping", "sleeping"}));
}

TEST_F(WarmReturnTest, NoticesForOtherWindowsAreIgnored) {
  start();
  layer->send_notice(OTHER_WINDOW, os::WM_POWERBROADCAST, os::PBT_APMSUSPEND);
  layer->send_notice(OTHER_WINDOW, os::WM_POWERBROADCAST, os::PBT_APMRESUMESUSPEND);
  layer->send_notice(OTHER_WINDOW, os::WM_WTSSESSION_CHANGE, os::WTS_SESSION_UNLOCK);
  EXPECT_TRUE(take().isEmpty());
  EXPECT_EQ(layer->application_messages().size(), 3u);  // they did reach the filters
  // The same unlock notice sent to the main window is reported, so the window handle alone made
  // the difference. The ignored notices did not start the 30-second window either.
  layer->send_notice(MAIN_WINDOW, os::WM_WTSSESSION_CHANGE, os::WTS_SESSION_UNLOCK);
  EXPECT_EQ(take(), QStringList{"unlock"});
}

TEST_F(WarmReturnTest, CloseStopsEverythingOnce) {
  start();
  watcher->close();
  EXPECT_FALSE(watcher->timer().isActive());
  EXPECT_TRUE(layer->session_windows().empty());
  EXPECT_EQ(watcher->hwnd(), 0u);
  layer->send_notice(MAIN_WINDOW, os::WM_POWERBROADCAST, os::PBT_APMSUSPEND);
  EXPECT_TRUE(take().isEmpty());
  // A second close is allowed and must not unregister the session notification again.
  watcher->close();
  EXPECT_EQ(desk->calls("WTSUnRegisterSessionNotification"), 1);
}

// A disabled watcher does not ask for the handle, start the timer or register for session notices.
// Polling it by hand, sending it notices and closing it have no effect either, so callers need no
// special path.
TEST_F(WarmReturnTest, DisabledWatchesNothing) {
  idle_for(30 * 60);
  start(false);
  EXPECT_EQ(handle_asked, 0);
  EXPECT_FALSE(watcher->timer().isActive());
  EXPECT_TRUE(layer->session_windows().empty());
  EXPECT_EQ(desk->calls("WTSRegisterSessionNotification"), 0);
  input();
  watcher->poll();
  layer->send_notice(MAIN_WINDOW, os::WM_POWERBROADCAST, os::PBT_APMSUSPEND);
  layer->send_notice(MAIN_WINDOW, os::WM_POWERBROADCAST, os::PBT_APMRESUMESUSPEND);
  EXPECT_TRUE(take().isEmpty());
  watcher->close();
  EXPECT_EQ(desk->calls("WTSUnRegisterSessionNotification"), 0);
}
