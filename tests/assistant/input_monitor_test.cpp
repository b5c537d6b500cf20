/*
 * Checks which low-level keyboard and mouse events count as the user stepping in, and how the
 * monitor that listens for them starts, reports and closes. The table test calls the classifier
 * directly. The fixture tests install a simulated desktop and its message layer first, then start
 * a monitor on them, inject events and count the callback's runs. Gates on named system calls fix
 * the order in which a start and a close overlap.
 */
#include "assistant/input.h"
#include "assistant/input_monitor.h"

#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "platform/sim/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vesk::assistant {
namespace {

TEST(Interventions, OnlyTaggedInjectedInputIsExemptAndReleasesNeverInterrupt) {
  struct Row {
    const char* name;
    InputKind kind;
    std::uint32_t message, flags;
    std::uint64_t extra;
    bool interrupts;
  };
  // An event is exempt when it carries both the injected flag and the exact tag. The flag is 0x10
  // for the keyboard but 0x01 for the mouse, so 0x10 on a mouse move exempts nothing. The tag is
  // compared over all 64 bits: INPUT_TAG with bit 32 also set is foreign.
  const Row rows[] = {
      {"physical key press", InputKind::Keyboard, 0x0100, 0, 0, true},
      {"physical system key press", InputKind::Keyboard, 0x0104, 0x20, 0, true},
      {"key release", InputKind::Keyboard, 0x0101, 0x80, 0, false},
      {"system key release", InputKind::Keyboard, 0x0105, 0x80, 0, false},
      {"our own typing", InputKind::Keyboard, 0x0100, 0x10, INPUT_TAG, false},
      {"another program's typing", InputKind::Keyboard, 0x0100, 0x10, 77, true},
      {"untagged injection", InputKind::Keyboard, 0x0100, 0x10, 0, true},
      {"tag without the injected flag", InputKind::Keyboard, 0x0100, 0, INPUT_TAG, true},
      {"tag in the upper half", InputKind::Keyboard, 0x0100, 0x10, (std::uint64_t{1} << 32) | INPUT_TAG, true},
      {"mouse move", InputKind::Mouse, 0x0200, 0, 0, true},
      {"our own move", InputKind::Mouse, 0x0200, 0x01, INPUT_TAG, false},
      {"left press", InputKind::Mouse, 0x0201, 0, 0, true},
      {"left release", InputKind::Mouse, 0x0202, 0, 0, false},
      {"right press", InputKind::Mouse, 0x0204, 0, 0, true},
      {"right release", InputKind::Mouse, 0x0205, 0, 0, false},
      {"middle press", InputKind::Mouse, 0x0207, 0, 0, true},
      {"wheel", InputKind::Mouse, 0x020A, 0, 0, true},
      {"x button", InputKind::Mouse, 0x020B, 0, 0, true},
      {"x release", InputKind::Mouse, 0x020C, 0, 0, false},
      {"horizontal wheel", InputKind::Mouse, 0x020E, 0, 0, true},
      {"keyboard flag on a mouse event", InputKind::Mouse, 0x0200, 0x10, INPUT_TAG, true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(InputMonitor::is_intervention(row.kind, row.message, row.flags, row.extra), row.interrupts) << row.name;
}

struct MonitorFixture : ::testing::Test {
  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  std::shared_ptr<sim::SimMessages> layer;
  // Atomic, so that a count made on another thread can be read here without a race.
  std::atomic<int> interruptions{0};

  void SetUp() override {
    sim::install_desktop(desk);
    layer = sim::install_messages(desk);
  }
  // Opens the gates that are still held, so that no call stays blocked at one after the test.
  void TearDown() override { desk->release_gates(); }
  std::function<void()> counter() {
    return [this] { ++interruptions; };
  }
  sim::MouseStroke mouse(std::uint32_t message, os::Point pt = {10, 20}) {
    sim::MouseStroke s;
    s.message = message;
    s.pt = pt;
    return s;
  }
};

TEST_F(MonitorFixture, PhysicalInputInterruptsAndEveryEventIsPassedOn) {
  InputMonitor monitor(counter());
  monitor.start();
  EXPECT_TRUE(monitor.available());
  EXPECT_NE(monitor.thread_id(), 0u);
  // One hook is for the keyboard and one for the mouse.
  EXPECT_EQ(layer->hooks().size(), 2u);

  // The assistant's own input passes; nothing is held back.
  input::type_unicode("ok", nullptr);
  input::key_chord("CTRL+A", nullptr);
  EXPECT_EQ(interruptions.load(), 0);

  EXPECT_TRUE(layer->inject_key(sim::key(65, false)));  // a release alone
  EXPECT_TRUE(layer->inject_mouse(mouse(0x0202)));
  EXPECT_EQ(interruptions.load(), 0);
  EXPECT_TRUE(layer->inject_key(sim::key(65, true)));
  EXPECT_EQ(interruptions.load(), 1);
  // The move and the wheel turn count once each, which takes the total from 1 to 3.
  EXPECT_TRUE(layer->inject_mouse(mouse(0x0200, {400, 300})));
  EXPECT_TRUE(layer->inject_mouse(mouse(0x020A)));
  EXPECT_EQ(interruptions.load(), 3);
  EXPECT_TRUE(layer->inject_key(sim::injected_key(66, true, 12345)));  // another program's input
  EXPECT_EQ(interruptions.load(), 4);

  const auto delivered = layer->delivered_keys();
  EXPECT_FALSE(delivered.empty());
  monitor.close();
  EXPECT_TRUE(layer->hooks().empty());
  EXPECT_FALSE(monitor.available());
  monitor.close();  // twice is harmless
}

TEST_F(MonitorFixture, AFailingCallbackNeverDisturbsTheInput) {
  // The exception has to end inside the monitor: the press is still passed on, and the release and
  // the close after it work as usual.
  InputMonitor monitor([] { throw std::runtime_error("callback broke"); });
  monitor.start();
  EXPECT_TRUE(layer->inject_key(sim::key(70, true)));
  EXPECT_TRUE(layer->inject_key(sim::key(70, false)));
  monitor.close();
}

TEST_F(MonitorFixture, AMissingHookFailsTheStartAndLeavesNoThreadBehind) {
  desk->fail("SetWindowsHookExW", 5, 1);  // the keyboard hook is refused, the mouse hook installed
  InputMonitor monitor(counter());
  try {
    monitor.start();
    ADD_FAILURE();
  } catch (const AssistantError& e) {
    EXPECT_EQ(e.code(), "input_monitor_unavailable");
  }
  EXPECT_TRUE(layer->hooks().empty());
  // After a failed start ready() is true and available() false: the first tells that the attempt
  // is over, the second whether the hooks are in.
  EXPECT_TRUE(monitor.ready());
  EXPECT_FALSE(monitor.available());
}

TEST_F(MonitorFixture, ACloseWhileTheHooksGoInStopsTheLateThread) {
  auto gate = desk->slow("SetWindowsHookExW", 1);
  // The close has raised its stop flag by the time it posts the thread's quit message.
  auto quit = desk->slow("PostThreadMessageW", 1);
  InputMonitor monitor(counter());
  std::atomic<bool> failed{false};
  std::thread starter([&] {
    try {
      monitor.start();
    } catch (const AssistantError&) {
      failed = true;
    }
  });
  // The close may begin only once the start is inside the hook call, otherwise the two would not
  // overlap.
  ASSERT_TRUE(gate->wait_entered(1, 5.0));
  std::thread closer([&] { monitor.close(); });
  // The result is kept and asserted after the joins, because leaving the test with joinable
  // threads would terminate the program.
  const bool closing = quit->wait_entered(1, 5.0);
  // The hook call goes on only now, with the stop flag already up, so the late thread finds it and
  // takes its hooks out again.
  gate->release();
  quit->release();
  closer.join();
  starter.join();
  ASSERT_TRUE(closing);
  EXPECT_TRUE(failed.load());
  EXPECT_TRUE(layer->hooks().empty());
  EXPECT_EQ(interruptions.load(), 0);
  EXPECT_TRUE(layer->inject_key(sim::key(65, true)));
  EXPECT_EQ(interruptions.load(), 0);
}

TEST_F(MonitorFixture, CloseOfAMonitorThatNeverStartedDoesNothing) {
  InputMonitor monitor(counter());
  monitor.close();
  monitor.close();
  EXPECT_EQ(monitor.thread_id(), 0u);
  EXPECT_FALSE(monitor.ready());
  // A closed monitor is not started again: its start fails.
  EXPECT_THROW(monitor.start(), AssistantError);
  EXPECT_TRUE(layer->hooks().empty());
}

}  // namespace
}  // namespace vesk::assistant
