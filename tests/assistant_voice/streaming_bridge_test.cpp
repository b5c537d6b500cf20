// The streaming bridge on real pieces: the hosted selection over HTTPS on its own lane, the
// launcher on the simulated desktop, the activation on the tool worker under the input monitor, the
// request log; the voice controller is a recording host.
#include "assistant/voice/streaming_turn.h"

#include "assistant/hosted_script.h"
#include "assistant/voice/request_log.h"
#include "core/threads.h"
#include "platform/sim/applications.h"
#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "platform/sim/messages.h"
#include "support/temp_dir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace vesk::assistant::voice {
namespace {

// Runs a StreamingBridge through whole spoken turns and checks what reaches its host, its
// continuation and the request log. A partial goes in through speak_opening, the scripted server
// answers the selection, and a chosen opening launches the one scripted application on the
// simulated desktop. Work done on other threads shows its outcome once the test thread polls, so
// the tests wait in poll_until before they look. One manual clock drives the stability wait, the
// launcher's waits and the simulated applications, so they stay in step.
const QString REQUEST_ID = QStringLiteral("0123456789abcdef0123456789abcdef");
// Window handle, process id and process start time. A final keeps process 7 when nothing was
// opened, while the scripted application runs as 4200, so the checks can tell the two apart.
const Target START{100, 7, 1.7e9};

struct RecordingHost : StreamingHost {
  std::shared_ptr<ToolWorker> worker;
  // Guards interrupted alone. The other records are written and read without it, so they count on
  // the bridge making those calls from the polling thread.
  std::mutex mutex;
  std::vector<std::int64_t> interrupted;
  QStringList calls;
  std::vector<Target> targets;

  // A fixed value for the interruption test to find again: the epoch posted with an interruption
  // must be this 3.
  std::int64_t epoch() const override { return 3; }
  void post_stream_interrupted(std::int64_t epoch) override {
    std::lock_guard lock(mutex);
    interrupted.push_back(epoch);
  }
  void show_listening(const QString& detail) override { calls << "listening " + detail; }
  void target_changed(const Target& target) override { targets.push_back(target); }
  void stop() override {
    // Recorded before on_stop runs, since on_stop may destroy the bridge that is making this call.
    // The tests still expect a fail after it, so the bridge must be able to finish that sequence
    // without its own members.
    calls << "stop";
    if (on_stop) on_stop();
  }
  void fail(const QString& sentence) override { calls << "fail " + sentence; }
  std::shared_ptr<ToolWorker> tool_worker() const override { return worker; }
  std::function<void()> on_stop;
};

struct Bridge : ::testing::Test {
  test::TempDataDir data;
  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  std::shared_ptr<sim::SimMessages> layer;
  std::shared_ptr<sim::AppSim> apps;
  // Monotonic time starts at 0 and wall time at 1000.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0.0, 1000.0);
  testing::HostedScript hosted;
  // The fixture keeps one reference of its own, so a use count of 1 means that neither the bridge
  // nor a running job holds the selector.
  std::shared_ptr<HostedSelector> selector = std::make_shared<HostedSelector>(hosted.client);
  RecordingHost host;
  Application tool;
  // Atomic because the test sets it while the launcher's wait reads it on another thread. When
  // false, the clock stands still and an activation can neither see its window nor time out.
  std::atomic<bool> advance_while_waiting{true};
  QString launcher_thread;
  std::vector<std::tuple<QString, std::optional<Target>, std::vector<Json>>> continued;
  // Owned as the voice controller owns it, without shared ownership to keep it alive in a call.
  std::unique_ptr<StreamingBridge> bridge;

  void SetUp() override {
    sim::install_desktop(desk);
    layer = sim::install_messages(desk);
    // The simulated applications read the manual clock in milliseconds: 0.3 s on the clock is 300
    // here. Advancing the clock in a launcher wait therefore also brings the window nearer.
    apps = sim::install_applications(desk, data.file("windows"), [this] { return clock->monotonic() * 1000.0; });
    apps->write_file("C:\\Apps\\Tool.exe", "MZ");
    apps->script_launch("C:\\Apps\\Tool.exe", {4200, u"Tool", 100});
    tool = executable_record("C:\\Apps\\Tool.exe", QStringLiteral("Tool"));
    host.worker = std::make_shared<ToolWorker>([] { return std::make_unique<WorkerResource>(); });
    bridge = std::make_unique<StreamingBridge>(
        host, REQUEST_ID, START,
        [this](const QString& request, const std::optional<Target>& target, const std::vector<Json>& history) {
          continued.emplace_back(request, target, history);
        },
        selector,
        [this] {
          // Notes where the factory runs; the first test expects the selection lane, not the
          // thread that built the bridge.
          launcher_thread = current_thread_name();
          return std::make_shared<ApplicationLauncher>(std::vector<Application>{tool}, std::make_shared<WindowsApplications>(),
                                                       clock, [this](double s) {
                                                         if (advance_while_waiting) {
                                                           clock->advance(s);
                                                         } else {
                                                           // A short real sleep keeps the launcher's wait loop
                                                           // from spinning while the manual clock is frozen.
                                                           std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                                         }
                                                       });
        },
        StreamingBridge::MonitorFactory{}, clock);
  }
  void TearDown() override {
    // The bridge goes first, while the host and the worker it refers to still exist. A test may
    // have dropped it already, and resetting an empty pointer does nothing.
    bridge.reset();
    host.worker->close();
    desk->release_gates();
  }
  // Polls as the voice controller does, until `done` or 10 s of real time.
  bool poll_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      // Checked anew in each round, because a poll can lead to host.stop, whose on_stop may reset
      // the bridge.
      if (bridge) bridge->poll();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The words from "and then" on are cut off, leaving the clause "open Tool". After 0.3 s without
  // a change, the poll submits its selection.
  void speak_opening() {
    bridge->on_partial("open Tool and then write hello");
    clock->advance(0.3);
    bridge->poll();
  }
  std::vector<Json> logged() const {
    QFile file(data.file(request_log::FILE_NAME));
    std::vector<Json> out;
    // No log file yet counts as no events, so a test can wait for the first line before anything
    // has been written.
    if (!file.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : file.readAll().split('\n'))
      if (!line.isEmpty()) out.push_back(Json::parse(line.toStdString()));
    return out;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const Json& j : logged()) out.push_back(j["event"].get<std::string>());
    return out;
  }
};

TEST_F(Bridge, AnOpeningChosenWhileSpeakingIsVerifiedAndCarriedIntoTheRequest) {
  hosted.answer("select_opening", {{"choice", tool.id}});
  speak_opening();
  ASSERT_TRUE(poll_until([&] { return !host.targets.empty(); }));
  EXPECT_EQ(launcher_thread, SELECTION_THREAD);
  EXPECT_EQ(apps->launches(), (std::vector<QString>{"C:\\Apps\\Tool.exe"}));
  EXPECT_EQ(host.calls, QStringList{"listening " + OPENING_DETAIL});
  EXPECT_EQ(host.targets.back().pid(), 4200);
  EXPECT_FALSE(bridge->monitoring());  // closed once nothing is pending
  const auto bodies = hosted.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["operation"], "select_opening");
  // Only the clause is sent for selection; the words after the continuation stay out of the
  // request.
  EXPECT_EQ(bodies[0]["request"], "open Tool");

  bridge->on_final("open Tool and then write hello");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_TRUE(bridge->closed());
  EXPECT_EQ(std::get<0>(continued[0]), "open Tool and then write hello");
  EXPECT_EQ(std::get<1>(continued[0])->pid(), 4200);
  const auto& history = std::get<2>(continued[0]);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["tool"], "application.open");
  EXPECT_EQ(history[0]["application_id"], tool.id);
  EXPECT_EQ(history[0]["target"]["pid"], 4200);

  const auto lines = logged();
  ASSERT_EQ(events(), (std::vector<std::string>{"early_selection", "early_opening"}));
  EXPECT_EQ(lines[0]["request_id"], REQUEST_ID.toStdString());
  EXPECT_EQ(lines[0]["action"], "open");
  EXPECT_EQ(lines[1]["status"], "verified");
}

// A wait is a valid answer, so it leaves one line in the log, yet it neither launches anything nor
// calls the host.
TEST_F(Bridge, AWaitOpensNothingAndTheFinalKeepsTheStartingWindow) {
  hosted.answer("select_opening", {{"choice", "wait"}});
  speak_opening();
  ASSERT_TRUE(poll_until([&] { return events().size() == 1; }));
  bridge->poll();
  bridge->on_final("open Tool and then write hello");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(std::get<1>(continued[0]), START);
  EXPECT_TRUE(apps->launches().empty());
  EXPECT_EQ(logged()[0]["action"], "wait");
  EXPECT_TRUE(host.calls.isEmpty());
}

// The server names an application that was not offered. Unlike a wait, such an answer leaves no
// log line either, and the turn carries on from the starting window.
TEST_F(Bridge, AnAnswerOutsideTheChoicesIsSilent) {
  hosted.answer("select_opening", {{"choice", "notepad"}});
  speak_opening();
  ASSERT_TRUE(poll_until([&] { return hosted.bodies().size() == 1; }));
  // The selection's answer has come back and been taken: nothing is pending any more.
  ASSERT_TRUE(poll_until([&] { return bridge->turn().pending_kind().isEmpty(); }));
  bridge->on_final("open Tool");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(std::get<1>(continued[0]), START);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(host.calls.isEmpty());
}

// The key press cancels the running activation. As the application had already been started, its
// effect is unknown, so the turn is blocked and the waiting final is dropped instead of being
// handed over.
TEST_F(Bridge, PhysicalInputDuringTheOpeningInterruptsAndBlocks) {
  advance_while_waiting = false;  // the window never comes up
  hosted.answer("select_opening", {{"choice", tool.id}});
  // The host drops the bridge when it stops, as the voice controller does.
  host.on_stop = [this] { bridge.reset(); };
  speak_opening();
  // Once the activation is under way (the application started, its window not yet up).
  ASSERT_TRUE(poll_until([&] { return !apps->launches().empty(); }));
  ASSERT_TRUE(bridge->monitoring());
  bridge->on_final("open Tool and then write hello");
  EXPECT_TRUE(continued.empty());  // the final waits for the opening
  EXPECT_TRUE(layer->inject_key(sim::key(65, true)));
  {
    std::lock_guard lock(host.mutex);
    // Read straight after the key with no poll between, so the interruption must be posted while
    // the key is being handled.
    EXPECT_EQ(host.interrupted, std::vector<std::int64_t>{3});
  }
  ASSERT_TRUE(poll_until([&] { return host.calls.size() == 3; }));
  EXPECT_EQ(bridge, nullptr);
  EXPECT_FALSE(host.worker->closed());  // a cancelled activation leaves the worker usable
  EXPECT_EQ(host.calls, (QStringList{"listening " + OPENING_DETAIL, "stop", "fail " + EARLY_OPEN_FAILURE}));
  EXPECT_TRUE(continued.empty());
  const auto lines = logged();
  ASSERT_EQ(events(), (std::vector<std::string>{"early_selection", "early_opening"}));
  EXPECT_EQ(lines[1]["status"], "blocked");
  EXPECT_EQ(lines[1]["reason"], "early_open_effect_unverified");
  EXPECT_TRUE(layer->hooks().empty());  // the monitor is closed
}

// The monitor has to be running before the launch. When its hook cannot be installed, the opening
// ends before the listening detail is shown, so stop and fail are the only calls.
TEST_F(Bridge, AMonitorThatCannotStartBlocksBeforeAnythingOpens) {
  desk->fail("SetWindowsHookExW", 5, 1);
  host.on_stop = [this] { bridge.reset(); };
  hosted.answer("select_opening", {{"choice", tool.id}});
  speak_opening();
  ASSERT_TRUE(poll_until([&] { return host.calls.size() == 2; }));
  EXPECT_EQ(host.calls, (QStringList{"stop", "fail " + EARLY_OPEN_FAILURE}));
  EXPECT_TRUE(apps->launches().empty());
  EXPECT_EQ(bridge, nullptr);
}

TEST_F(Bridge, CancellingReleasesTheLaneWithoutWaitingForTheSelection) {
  // The selection's answer is held back until the bridge has gone.
  std::promise<void> release;
  // Shared so that the route handler holds its own copy of the future and can wait on it from the
  // server's thread.
  std::shared_future<void> released = release.get_future().share();
  hosted.server.route("POST", "/functions/v1/assistant", [released](test::Exchange& exchange) {
    released.wait_for(std::chrono::seconds(10));
    exchange.respond(200, R"({"choice": "wait"})");
  });
  speak_opening();
  ASSERT_TRUE(poll_until([&] { return hosted.server.request_count() == 1; }));
  const auto began = std::chrono::steady_clock::now();
  bridge->cancel();
  bridge.reset();
  // The answer can be held for up to 10 s, so finishing within 250 ms shows that neither cancel
  // nor the destructor waits for it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(250));
  // The selection ends on its own once answered: its job lets go of the selector it was asking.
  release.set_value();
  // The bridge is gone by now, so poll_until only sleeps and checks; the count falls to 1 when the
  // job itself ends.
  ASSERT_TRUE(poll_until([&] { return selector.use_count() == 1; }));
  EXPECT_TRUE(continued.empty());
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace vesk::assistant::voice
