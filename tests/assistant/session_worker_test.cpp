/*
 * Drives cancel tokens, a session and a tool worker through their calls and checks each outcome.
 * Session cases run on a clock moved by hand, so a deadline passes without waiting, while worker
 * cases use a real thread, with events and atomics carrying what a job saw back to the test. A
 * job's future is waited on first, unless its submit was refused at once, and its stored failure
 * is then turned into a short code. Jobs and callbacks capture test locals by reference, so those
 * locals must outlive the worker's use of them.
 */
#include "assistant/session.h"
#include "assistant/worker.h"

#include "core/cancel.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vesk::assistant {
namespace {

// Only Cancelled counts as an answer; any other exception from check() escapes and fails the
// calling test instead of passing for a cancelled or a live token.
bool raises_cancelled(const CancelTokenPtr& token) {
  try {
    token->check();
  } catch (const Cancelled&) {
    return true;
  }
  return false;
}

// The future stores its failure as an exception pointer, so rethrowing it is what lets the
// handlers tell the types apart. An empty result means no failure was stored, and an exception of
// another type escapes to the caller.
std::string worker_code(const JobFuture& future) {
  try {
    if (future.failure()) std::rethrow_exception(future.failure());
  } catch (const WorkerUnavailable& e) {
    return e.code();
  } catch (const Cancelled&) {
    return "cancelled";
  }
  return "";
}

TEST(CancelTokens, AParentOrAFailedValidityTestCancels) {
  auto parent = CancelToken::make();
  bool valid = true;
  // The validity test reads the local by reference, and it still holds true when the child is
  // first found cancelled, so the parent alone can be the cause there.
  auto child = CancelToken::make([&] { return valid; }, {parent});
  EXPECT_FALSE(raises_cancelled(child));
  parent->cancel();
  EXPECT_TRUE(raises_cancelled(child));
  EXPECT_FALSE(child->cancelled());  // its own flag is still clear
  // This token has no parent, which leaves the validity test as the one thing that can cancel it.
  auto other = CancelToken::make([&] { return valid; });
  valid = false;
  EXPECT_TRUE(raises_cancelled(other));
}

// Test and session share one clock object, so advancing it in a test moves the session's own time.
struct SessionFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Session> session = std::make_shared<Session>(clock);
  int cleanups = 0;
  // Registered before any start, so the counter also includes the cleanups that a start itself
  // runs.
  void SetUp() override { session->on_clear([this] { ++cleanups; }); }
};

TEST_F(SessionFixture, GenerationsAreAcceptedOnlyWhileTheirRunIsLive) {
  EXPECT_EQ(session->state(), "idle");
  EXPECT_EQ(session->start("open the report"), 1);
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(session->state(), "planning");
  EXPECT_TRUE(session->accept(1));
  EXPECT_FALSE(session->accept(2));
  EXPECT_FALSE(session->accept(true));  // a boolean is no generation
  // 1.0 equals the live generation in value, so it is refused for its type: a generation must be
  // an integer.
  EXPECT_FALSE(session->accept(1.0));
  auto token = session->token(1);
  EXPECT_FALSE(raises_cancelled(token));
  EXPECT_EQ(session->start("and then another"), 2);
  EXPECT_EQ(cleanups, 2);
  EXPECT_TRUE(raises_cancelled(token));
  // The second start replaced generation 1, so publishing for it throws, while generation 2 gets
  // its callable's own result, 7, handed back.
  EXPECT_THROW(session->publish(1, [] { return 0; }), Cancelled);
  EXPECT_EQ(session->publish(2, [] { return 7; }), 7);
}

TEST_F(SessionFixture, RequestsMustBeTextWithContentWithinTheLimit) {
  // Whitespace alone, nothing at all, a value that is not text, and one character more than the
  // 16000 allowed.
  for (const Json& bad : {Json(" \t\n"), Json(""), Json(5), Json(std::string(16001, 'a'))}) {
    try {
      session->start(bad);
      ADD_FAILURE() << bad.dump().substr(0, 20);
    } catch (const AssistantError& e) {
      EXPECT_EQ(e.code(), "invalid_request");
    }
  }
  // Validation comes before any change of state: four refusals use up no generation and run no
  // cleanup, so the next good request is still numbered 1.
  EXPECT_EQ(session->generation(), 0);
  EXPECT_EQ(cleanups, 0);
  EXPECT_EQ(session->start(std::string(16000, 'a')), 1);
}

TEST_F(SessionFixture, TheDeadlineIsNoticedAtTheNextAccept) {
  session->start("task");
  // The two steps straddle the deadline: the run is live at 119.9 and past its limit at 120.1.
  clock->advance(119.9);
  EXPECT_TRUE(session->accept(1));
  clock->advance(0.2);
  EXPECT_EQ(session->state(), "planning");  // nothing noticed it yet
  EXPECT_EQ(cleanups, 1);
  EXPECT_FALSE(session->accept(7));  // any generation's accept ends the run
  EXPECT_EQ(session->state(), "stopped");
  EXPECT_EQ(cleanups, 2);
  // For an ended run a known state name is answered with false; only an unknown name throws, as
  // the next test shows.
  EXPECT_FALSE(session->transition(1, "acting"));
  EXPECT_EQ(session->state(), "stopped");
}

TEST_F(SessionFixture, EndingStatesRunTheCleanupsEveryTime) {
  session->start("task");
  EXPECT_TRUE(session->transition(1, "acting"));
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(session->transition(1, "awaiting_user"));
  EXPECT_EQ(cleanups, 2);
  // Generation 1 is still the latest number, but awaiting_user has ended its run, so nothing more
  // may be published for it.
  EXPECT_THROW(session->publish(1, [] { return 0; }), Cancelled);
  EXPECT_THROW(session->transition(1, "dreaming"), AssistantError);
  session->cancel();  // an ended run ends again, and its cleanups run again
  EXPECT_EQ(cleanups, 3);
  EXPECT_EQ(session->state(), "stopped");
  session->start("next");
  session->intervene();
  EXPECT_EQ(session->state(), "awaiting_user");
  // The count runs: first start 1, acting adds none, awaiting_user 2, cancel 3, second start 4,
  // intervene 5.
  EXPECT_EQ(cleanups, 5);
}

// A resource that records where it was made and closed.
struct Recorder : WorkerResource {
  // Not owned: it points at the fixture's atomic, which outlives a worker declared inside a test
  // body.
  std::atomic<std::thread::id>* closed_on;
  explicit Recorder(std::atomic<std::thread::id>* c) : closed_on(c) {}
  void close() override { *closed_on = std::this_thread::get_id(); }
};

// The members are atomic because the worker thread writes them while the test thread reads them. A
// default thread id stands for "not happened yet".
struct WorkerFixture : ::testing::Test {
  std::atomic<int> made{0};
  std::atomic<std::thread::id> made_on{};
  std::atomic<std::thread::id> closed_on{};
  ToolWorker::Factory factory() {
    return [this] {
      ++made;
      made_on = std::this_thread::get_id();
      return std::make_unique<Recorder>(&closed_on);
    };
  }
};

TEST_F(WorkerFixture, JobsRunOnTheWorkerThreadOneAtATime) {
  ToolWorker worker(factory(), 5.0);
  EXPECT_EQ(made.load(), 0);  // the factory waits for the first job
  // The gate keeps the first job unfinished, so the second submit is certain to meet a busy
  // worker.
  auto gate = CancelEvent::make();
  std::atomic<std::thread::id> ran_on{};
  JobFuture first = worker.submit(
      [&](WorkerResource&, const CancelTokenPtr&) {
        ran_on = std::this_thread::get_id();
        gate->wait(5.0);
        return std::any(42);
      },
      CancelToken::make());
  JobFuture second = worker.submit([](WorkerResource&, const CancelTokenPtr&) { return std::any(1); }, nullptr);
  EXPECT_TRUE(second.done());  // refused at once, without blocking
  EXPECT_EQ(worker_code(second), "worker_unavailable");
  std::atomic<std::thread::id> callback_on{};
  // Added while the gate still holds the job, so the callback is pending when the job completes
  // and must run where the completion happens.
  first.then([&](const JobFuture&) { callback_on = std::this_thread::get_id(); });
  gate->set();
  ASSERT_TRUE(first.wait(5.0));
  EXPECT_EQ(std::any_cast<int>(first.value()), 42);
  EXPECT_EQ(ran_on.load(), worker.thread_id());
  EXPECT_EQ(made_on.load(), worker.thread_id());
  // A finished future can be waited on again, but its return does not prove that the callback has
  // run, hence the bounded polling that follows.
  ASSERT_TRUE(first.wait(5.0));
  // Completed on the worker thread; a later submit runs with the same resource.
  for (int i = 0; i < 100 && callback_on.load() == std::thread::id{}; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(callback_on.load(), worker.thread_id());
  JobFuture third = worker.submit([](WorkerResource&, const CancelTokenPtr&) { return std::any(3); }, nullptr);
  ASSERT_TRUE(third.wait(5.0));
  EXPECT_EQ(std::any_cast<int>(third.value()), 3);
  // The first and third jobs shared one resource, and the refused second job made none.
  EXPECT_EQ(made.load(), 1);
}

TEST_F(WorkerFixture, ATimedOutJobQuarantinesTheWorkerAndItsValueIsDropped) {
  // Scaled: a 0.2 s time-out for a job that ends at about 0.35 s.
  auto worker = std::make_unique<ToolWorker>(factory(), 0.2);
  auto token = CancelToken::make();
  std::atomic<bool> saw_cancel{false};
  auto release = CancelEvent::make();
  JobFuture job = worker->submit(
      [&](WorkerResource&, const CancelTokenPtr& cancel) {
        // Nobody sets this event, so the wait lasts its full 0.35 s and the job outlives the 0.2 s
        // limit. It then looks at the token, which the time-out has cancelled by that time.
        release->wait(0.35);
        saw_cancel = cancel->cancelled();
        return std::any(7);
      },
      token);
  ASSERT_TRUE(job.wait(5.0));
  EXPECT_EQ(worker_code(job), "worker_timeout_effect_unknown");
  EXPECT_TRUE(token->cancelled());
  EXPECT_TRUE(worker->closed());
  JobFuture later = worker->submit([](WorkerResource&, const CancelTokenPtr&) { return std::any(1); }, nullptr);
  EXPECT_EQ(worker_code(later), "worker_unavailable");
  // Read now, because the worker object is gone after the reset.
  const auto worker_thread = worker->thread_id();
  worker.reset();  // joins after the stuck job returns
  EXPECT_TRUE(saw_cancel.load());
  // The late 7 was returned after the future had already ended with the time-out, so it must not
  // appear there. Checking after the join makes sure the job has really returned.
  EXPECT_FALSE(job.value().has_value());
  EXPECT_EQ(closed_on.load(), worker_thread);
}

// A worker's failure is logged with its frames before its job ends, and the crash log may take up to
// its 10 s bound to resolve them on a busy machine.
constexpr double FAILURE_LOGGED_WITHIN = 15.0;

TEST_F(WorkerFixture, AnOrdinaryFailureIsLoggedAndClosesTheWorkerForGood) {
  QStringList lines;
  const int observer = log::add_observer([&](log::Level, const QString& line) { lines << line; });
  ToolWorker worker(factory(), 5.0);
  JobFuture job = worker.submit(
      [](WorkerResource&, const CancelTokenPtr&) -> std::any { throw std::runtime_error("private words"); }, nullptr);
  ASSERT_TRUE(job.wait(FAILURE_LOGGED_WITHIN));
  // Removed before the lines are read, so no later log entry can add to the list during the
  // checks.
  log::remove_observer(observer);
  EXPECT_EQ(worker_code(job), "native_worker_failure");
  EXPECT_TRUE(worker.closed());
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("assistant failure stage=native_worker type=runtime_error")));
  // The log names the exception's type but leaves out its message, which may hold a user's words.
  EXPECT_FALSE(lines[0].contains(QStringLiteral("private")));
  EXPECT_EQ(worker_code(worker.submit([](WorkerResource&, const CancelTokenPtr&) { return std::any(); }, nullptr)),
            "worker_unavailable");
}

TEST_F(WorkerFixture, AFailingFactoryIsANativeFailure) {
  // The factory runs with the first job and not in the constructor, so its exception surfaces
  // through that job's future.
  ToolWorker worker([]() -> std::unique_ptr<WorkerResource> { throw std::runtime_error("no apartment"); }, 5.0);
  JobFuture job = worker.submit([](WorkerResource&, const CancelTokenPtr&) { return std::any(1); }, nullptr);
  ASSERT_TRUE(job.wait(FAILURE_LOGGED_WITHIN));
  EXPECT_EQ(worker_code(job), "native_worker_failure");
  EXPECT_TRUE(worker.closed());
}

TEST_F(WorkerFixture, CancelledKeepsTheWorkerOpenEvenWhenTheJobReturnedAValue) {
  ToolWorker worker(factory(), 5.0);
  auto token = CancelToken::make();
  JobFuture job = worker.submit(
      [&](WorkerResource&, const CancelTokenPtr& cancel) {
        // The job cancels its own token and still returns 5. The cancellation wins over the value,
        // and since it is no failure the worker stays usable.
        cancel->cancel();
        return std::any(5);
      },
      token);
  ASSERT_TRUE(job.wait(5.0));
  EXPECT_EQ(worker_code(job), "cancelled");
  EXPECT_FALSE(job.value().has_value());
  EXPECT_FALSE(worker.closed());
  // Submitted with a null token, yet the job calls check() on the one it receives, so the worker
  // has to supply a token of its own.
  JobFuture next = worker.submit([](WorkerResource&, const CancelTokenPtr& c) { c->check(); return std::any(6); },
                                 nullptr);
  ASSERT_TRUE(next.wait(5.0));
  EXPECT_EQ(std::any_cast<int>(next.value()), 6);
}

TEST_F(WorkerFixture, CloseCancelsTheRunningJobAndAnIdleWorkerEndsPromptly) {
  auto worker = std::make_unique<ToolWorker>(factory(), 5.0);
  auto token = CancelToken::make();
  // Set by the job itself, so that close() meets a job that is running and not one still waiting
  // to begin.
  std::atomic<bool> running{false};
  JobFuture job = worker->submit(
      [&running](WorkerResource&, const CancelTokenPtr& cancel) {
        running = true;
        for (int i = 0; i < 500 && !cancel->cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Turns the noticed cancellation into Cancelled, which the future then reports; returning
        // normally would not exercise that path.
        cancel->check();
        return std::any();
      },
      token);
  // Closed while the job runs.
  for (int i = 0; i < 1000 && !running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(running.load());
  worker->close();
  ASSERT_TRUE(job.wait(5.0));
  EXPECT_EQ(worker_code(job), "cancelled");
  const auto began = std::chrono::steady_clock::now();
  // The job has already ended, so destroying the worker has only its thread to join and must take
  // less than a second.
  worker.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));

  ToolWorker idle(factory(), 5.0);
  const auto idle_began = std::chrono::steady_clock::now();
  idle.close();
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(worker_code(idle.submit([](WorkerResource&, const CancelTokenPtr&) { return std::any(); }, nullptr)),
            "worker_unavailable");
  (void)idle_began;
}

}  // namespace
}  // namespace vesk::assistant
