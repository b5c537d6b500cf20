// The assistant controller on the tool worker, the simulated desktop's input hooks and the card:
// one task's log lines and card states in order, busy, blank requests, the owner's stop and keys,
// the near-deadline verdict, and the conversation memory.
#include "assistant/ui/assistant_controller.h"

#include "assistant/voice/request_log.h"
#include "platform/sim/messages.h"
#include "support/spin_until.h"
#include "support/temp_dir.h"
#include "surfaces/surface_desktop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk::assistant::ui {
namespace {

using vesk::test::spin_until;

// A latch that opens once and stays open, so a later run that still waits at it passes straight
// through.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard g(m);
    // Set under the mutex, so the change cannot fall between the waiting thread's look at `open`
    // and its going to sleep, which would lose the wake-up.
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    // Bounded at ten seconds so a test that ends early cannot hold the worker for good. The result
    // is not looked at: the task goes on whether the gate opened or the time ran out.
    cv.wait_for(l, std::chrono::seconds(10), [this] { return open; });
  }
};

// The controller, the worker and the card are real; the task is a script that runs on the worker's
// thread and reads the fields below. Tests set those fields before start(), while no scripted run
// is reading them.
struct AssistantControllerTest : test::SurfaceDesktopTest {
  test::TempDataDir data;
  std::shared_ptr<sim::SimMessages> layer;
  // The controller and the card share this one clock, so advancing it moves the task's deadline
  // without any real waiting.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<AssistantCard> card;
  std::shared_ptr<ToolWorker> worker;
  std::unique_ptr<AssistantController> controller;
  // What the scripted task does: it reports progress, may wait at the gate, then returns `result`.
  Gate gate;
  bool wait_at_gate = false;
  double advance_during_run = 0;
  RunResult result{"verified", "", 2, 1.0, "Done.", Json::array()};
  std::vector<Json> histories;
  // Guards `histories`, which the worker's thread appends to and the test reads.
  std::mutex m;

  void SetUp() override {
    test::SurfaceDesktopTest::SetUp();
    // Needs the desktop that the base SetUp made, and has to be in place before a task starts,
    // since the input monitor hooks into it.
    layer = sim::install_messages(desk);
    card = std::make_unique<AssistantCard>(true, clock);
    worker = std::make_shared<ToolWorker>([] { return std::make_unique<WorkerResource>(); }, 180.0);
    controller = std::make_unique<AssistantController>(
        card.get(), worker,
        [this](WorkerResource&, const SessionPtr&, AssistantController::Progress progress) {
          // The outer function is handed the progress callback for a run and returns the function
          // that performs it. Both capture the fixture, so TearDown ends the worker before the
          // members go.
          return [this, progress](const std::string&, const std::optional<Target>&, std::int64_t,
                                  const CancelTokenPtr& token, const std::vector<Json>& history) {
            {
              std::lock_guard g(m);
              histories.push_back(Json(history));
            }
            // The "secret" key is there to be dropped: the log test looks for it in the written
            // row and must not find it.
            progress(freeze(Json{{"stage", "proposal"}, {"status", "ok"}, {"step", 1}, {"secret", "x"}}));
            // Reports that the task has moved to another window, which the controller passes on
            // through target_changed.
            progress(freeze(Json{{"stage", "target"}, {"target", {{"hwnd", 77}, {"pid", 5}, {"process_started", 1.5}}}}));
            if (wait_at_gate) gate.wait();
            if (advance_during_run > 0) clock->advance(advance_during_run);
            (void)token;
            // The cancel token is ignored on purpose, so a task that was stopped or interrupted
            // still returns its result late and the controller has to drop it.
            return result;
          };
        },
        [](std::function<void()> interrupt) { return std::make_unique<InputMonitor>(std::move(interrupt)); }, clock);
  }
  void TearDown() override {
    // Opened first, so a job still waiting there ends at once instead of after its ten seconds.
    gate.release();
    // The controller holds the card as a plain pointer, so it goes before the card.
    controller.reset();
    worker->close();
    worker.reset();
    card.reset();
    test::SurfaceDesktopTest::TearDown();
  }
  std::vector<Json> log_rows() {
    std::vector<Json> rows;
    // The log has one JSON object per line. The newline after the last row leaves an empty piece
    // at the end of the split, which is skipped because it would not parse.
    for (const QByteArray& line : test::read_bytes(data.file(request_log::FILE_NAME)).split('\n')) {
      if (!line.isEmpty()) rows.push_back(Json::parse(line.toStdString()));
    }
    return rows;
  }
  std::vector<std::string> log_events() {
    std::vector<std::string> events;
    for (const Json& r : log_rows()) events.push_back(r["event"]);
    return events;
  }
};

TEST_F(AssistantControllerTest, ATaskRunsAsOneJobWithItsLogLinesCardAndMemoryRow) {
  QSignalSpy completed(controller.get(), &AssistantController::completed);
  QSignalSpy halted(controller.get(), &AssistantController::halted);
  QSignalSpy targets(controller.get(), &AssistantController::target_changed);
  // The gate holds the run in the middle, after its two progress reports, so the card stays at
  // "acting" while a second start is tried.
  wait_at_gate = true;
  const auto id = controller->start("Write the note", Target(Json(static_cast<std::int64_t>(editor)), Json(4242), Json(1.0)),
                                    {}, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(id, 1);
  EXPECT_EQ(card->state(), "planning");
  EXPECT_EQ(card->detail(), "Understanding your request.");
  EXPECT_TRUE(card->isVisible());
  // start() has returned with the card at "planning"; the worker's progress reaches the card while
  // spin_until waits.
  ASSERT_TRUE(spin_until([&] { return card->state() == "acting"; }));
  EXPECT_EQ(card->detail(), "Working through your request.");
  // Busy while the job runs: nothing changes.
  const auto events_before = log_events();
  try {
    controller->start("Another", std::nullopt);
    ADD_FAILURE();
  } catch (const AssistantError& e) {
    EXPECT_EQ(e.code(), "assistant_busy");
  }
  // A busy start is refused before anything is logged. A blank request is treated differently and
  // leaves its line behind.
  EXPECT_EQ(log_events(), events_before);
  EXPECT_EQ(controller->run_id(), 1);
  gate.release();
  ASSERT_TRUE(spin_until([&] { return completed.size() == 1; }));
  EXPECT_EQ(halted.size(), 0);
  EXPECT_EQ(card->state(), "idle");
  EXPECT_EQ(card->detail(), "The requested result is verified.");
  EXPECT_FALSE(controller->terminal_pending());

  const auto rows = log_rows();
  // One start, the script's two progress reports, and one outcome. The refused second start left
  // none.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["event"], "execution_started");
  EXPECT_EQ(rows[0]["text"], "Write the note");
  EXPECT_EQ(rows[0]["request_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(rows[1].dump().find("secret"), std::string::npos);
  EXPECT_EQ(rows[1]["stage"], "proposal");
  EXPECT_EQ(rows[1]["step"], 1);
  EXPECT_EQ(rows[2]["stage"], "target");
  EXPECT_EQ(rows[3]["event"], "outcome");
  EXPECT_EQ(rows[3]["status"], "verified");
  // The target: the task's window, the window the task moved to, then nothing.
  ASSERT_EQ(targets.size(), 3);
  // A signal argument arrives as a QVariant, so it is unpacked to the optional before the window
  // can be read.
  EXPECT_EQ(targets[1][0].value<std::optional<Target>>()->hwnd(), 77);
  EXPECT_FALSE(targets[2][0].value<std::optional<Target>>().has_value());

  // The next task receives the previous-turn row.
  controller->start("And bold it", std::nullopt);
  ASSERT_TRUE(spin_until([&] { return completed.size() == 2; }));
  std::lock_guard g(m);
  ASSERT_EQ(histories.size(), 2u);
  // Compared as text, so the order of the keys counts as well as their values. "Done." is the
  // answer the script returned for the first request.
  EXPECT_EQ(histories[1].dump(),
            R"([{"tool":"conversation.previous_turn","status":"verified","request":"Write the note","answer":"Done."}])");
}

TEST_F(AssistantControllerTest, APhysicalKeyPausesTheTaskAndItsLateOutcomeIsDropped) {
  QSignalSpy completed(controller.get(), &AssistantController::completed);
  QSignalSpy halted(controller.get(), &AssistantController::halted);
  wait_at_gate = true;
  controller->start("Fill the form", std::nullopt);
  ASSERT_TRUE(spin_until([&] { return card->state() == "acting"; }));
  // Goes through the simulated hook layer, the way the input monitor hears of keys, and not
  // through the controller itself.
  ASSERT_TRUE(layer->inject_key(sim::key(65, true)));
  ASSERT_TRUE(spin_until([&] { return halted.size() == 1; }));
  EXPECT_EQ(halted[0][0].toString(), "Paused because you took control. Completed changes remain in place.");
  EXPECT_EQ(card->state(), "awaiting_user");
  EXPECT_EQ(card->detail(), "Paused because you took control.");
  EXPECT_EQ(controller->session()->state(), "awaiting_user");
  // Lets the scripted run return "verified" after the pause, which is the late outcome that must
  // change nothing.
  gate.release();
  ASSERT_TRUE(controller->session());
  // The condition is never true, so this simply spins for 0.3 seconds. Something that should not
  // arrive cannot be waited for, so it is given time to turn up instead.
  spin_until([&] { return false; }, 0.3);
  EXPECT_EQ(completed.size(), 0);
  const auto events = log_events();
  // The log ends at "interrupted": an "outcome" line after it would mean the late result had been
  // taken.
  EXPECT_EQ(events, (std::vector<std::string>{"execution_started", "progress", "progress", "interrupted"}));
  EXPECT_TRUE(layer->hooks().empty());  // the monitor closed
}

TEST_F(AssistantControllerTest, StopTwiceLogsOnceAndABlankRequestRaisesAfterItsLogLine) {
  wait_at_gate = true;
  controller->start("Rename the file", std::nullopt);
  ASSERT_TRUE(spin_until([&] { return card->state() == "acting"; }));
  card->stop_button()->click();  // the card's Stop
  // The second stop, after the card's button has already stopped the task; the log below must hold
  // a single "execution_stopped".
  controller->stop();
  EXPECT_EQ(card->state(), "stopped");
  EXPECT_EQ(card->detail(), "Stopped. Completed changes remain in place.");
  EXPECT_TRUE(controller->request().isEmpty());
  gate.release();
  spin_until([&] { return false; }, 0.3);  // the job's late outcome arrives and is dropped
  EXPECT_EQ(log_events(), (std::vector<std::string>{"execution_started", "progress", "progress", "execution_stopped"}));

  const QString card_state = card->state();
  try {
    // Text made only of spaces counts as blank. The card keeps the state it had, because the
    // request is refused before the card is touched.
    controller->start("   ", std::nullopt);
    ADD_FAILURE();
  } catch (const AssistantError& e) {
    EXPECT_EQ(e.code(), "invalid_request");
  }
  EXPECT_EQ(card->state(), card_state);
  // The last line was "execution_stopped" before this call, so finding "execution_started" here
  // shows that the blank request was logged before it was refused.
  EXPECT_EQ(log_events().back(), "execution_started");
}

TEST_F(AssistantControllerTest, AResultJustBeforeTheDeadlineIsShownAsItsResult) {
  QSignalSpy completed(controller.get(), &AssistantController::completed);
  QSignalSpy halted(controller.get(), &AssistantController::halted);
  // The run ends at 119.9 seconds and its message is handled at 120.9, after the deadline. The
  // verdict must come from the time the run ended, not from the time the message was read.
  advance_during_run = 119.9;
  controller->start("Quick one", std::nullopt);
  // The run returned in time; the deadline passes while its message waits in the queue. The worker
  // takes another job only once the run's job has returned with its verdict; the event loop does
  // not turn meanwhile, so the message is still queued.
  bool returned = false;
  for (int i = 0; i < 1000 && !returned; ++i) {
    // An empty job used as a probe. If it fails or does not finish in time the loop tries again
    // after 5 ms, up to 1,000 times.
    JobFuture probe = worker->submit([](WorkerResource&, const CancelTokenPtr&) { return std::any(); }, nullptr);
    returned = probe.wait(5.0) && !probe.failure();
    if (!returned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(returned);
  EXPECT_TRUE(completed.isEmpty());
  clock->advance(1.0);
  // Waits for either signal, so a wrong verdict shows up at the next line instead of as a timeout.
  ASSERT_TRUE(spin_until([&] { return completed.size() + halted.size() == 1; }));
  EXPECT_EQ(completed.size(), 1);
  EXPECT_EQ(card->state(), "idle");

  // Past the deadline inside the run: halted, whatever the runner said.
  advance_during_run = 121;
  controller->start("Slow one", std::nullopt);
  ASSERT_TRUE(spin_until([&] { return halted.size() == 1; }));
  EXPECT_EQ(halted[0][0].toString(), "The executor stopped before it could verify the result.");
  EXPECT_EQ(card->state(), "failed");
  EXPECT_EQ(card->detail(), "The task stopped before it could be verified.");
}

TEST_F(AssistantControllerTest, TheCardFollowsTheResult) {
  struct Case {
    const char* status;
    const char* reason;
    const char* state;
    const char* detail;
  };
  // The status picks the card's state. "blocked" and "awaiting_user" end in the same card, while
  // an uncertain result is shown as failed.
  const Case cases[] = {
      {"verified", "", "idle", "The requested result is verified."},
      {"blocked", "policy_effect_not_granted", "awaiting_user", "I need more information to continue."},
      {"awaiting_user", "", "awaiting_user", "I need more information to continue."},
      {"cancelled", "cancelled", "stopped", "Stopped. Completed changes remain in place."},
      {"uncertain", "effect_unconfirmed", "failed", "I couldn\u2019t verify the full result."},
  };
  QSignalSpy completed(controller.get(), &AssistantController::completed);
  int n = 0;
  for (const Case& c : cases) {
    // The earlier run has completed by now, so the worker is no longer reading `result` when it is
    // replaced.
    result = RunResult{c.status, c.reason, 1, 0.5, "", Json::array()};
    controller->start("Do it", std::nullopt);
    // completed is emitted for all five results, "cancelled" and "uncertain" included: it means
    // the run returned its result, not that the result was good. The spy keeps its old entries, so
    // the count wanted grows by one each round.
    ASSERT_TRUE(spin_until([&] { return completed.size() == n + 1; })) << c.status;
    ++n;
    EXPECT_EQ(card->state(), c.state) << c.status;
    EXPECT_EQ(card->detail(), QString::fromUtf8(c.detail)) << c.status;
  }
}

TEST_F(AssistantControllerTest, AMonitorThatCannotStartFailsTheStart) {
  // Makes the simulated hook call fail, so the monitor that every start needs cannot be set up.
  desk->fail("SetWindowsHookExW", 5, 1);
  try {
    controller->start("Type it", std::nullopt);
    ADD_FAILURE();
  } catch (const AssistantError& e) {
    EXPECT_EQ(e.code(), "input_monitor_unavailable");
  }
  // Unlike a busy or blank start, this one shows on the card, and it leaves no terminal verdict
  // waiting behind it.
  EXPECT_EQ(card->state(), "failed");
  EXPECT_EQ(card->detail(), "Input monitoring is unavailable.");
  EXPECT_FALSE(controller->terminal_pending());
}

TEST(ConversationMemoryRows, ExpireAt180SecondsAndStayWithinTheBound) {
  auto clock = std::make_shared<ManualClock>();
  ConversationMemory memory(clock);
  Json context = Json::array();
  // Twenty rows of about 1,900 characters, numbered so that the test can tell which ones were
  // kept.
  for (int i = 0; i < 20; ++i) context.push_back(Json{{"tool", "ui.invoke"}, {"i", i}, {"note", std::string(1900, 'a' + i % 26)}});
  // The request and the answer are both over their limits, 9,000 against 8,000 and 2,500 against
  // 2,000, so both have to be cut.
  memory.remember(std::string(9000, 'r'), RunResult{"verified", "", 3, 1.0, std::string(2500, 'w'), context});
  const auto rows = memory.snapshot();
  ASSERT_FALSE(rows.empty());
  // The previous-turn row last, cut; the oldest rows dropped until the whole fits.
  EXPECT_EQ(rows.back()["tool"], "conversation.previous_turn");
  EXPECT_EQ(rows.back()["request"].get<std::string>().size(), 8000u);
  EXPECT_EQ(rows.back()["answer"].get<std::string>().size(), 2000u);
  EXPECT_LE(spaced_json_size(Json(rows)), MEMORY_MAX_BYTES);
  // The last 12 of the 20 rows are numbers 8 to 19; the byte limit may drop more of them from the
  // old end.
  EXPECT_GE(rows.front()["i"].get<int>(), 8);  // never older than the last 12
  // One row more (the next older) would not have fitted.
  Json older = Json::array();
  older.push_back(context[rows.front()["i"].get<int>() - 1]);
  for (const auto& r : rows) older.push_back(r);
  // Going over the limit with just one more row shows that no more was dropped than the size
  // required.
  EXPECT_GT(spaced_json_size(older), MEMORY_MAX_BYTES);

  clock->advance(179.0);
  EXPECT_FALSE(memory.snapshot().empty());
  // The rows are kept at 179 seconds and gone at exactly 180. The snapshot taken in between does
  // not renew them.
  clock->advance(1.0);
  EXPECT_TRUE(memory.snapshot().empty());

  // The spaced size counts ", " and ": " and raw non-ASCII.
  EXPECT_EQ(spaced_json_size(Json{{"a", 1}, {"b", Json::array({1, 2})}}), std::string(R"({"a": 1, "b": [1, 2]})").size());
  EXPECT_EQ(spaced_json_size(Json("ש")), std::string("\"ש\"").size());
}

}  // namespace
}  // namespace vesk::assistant::ui
