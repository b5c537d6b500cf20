/*
 * Runs submitted operations one at a time on a single thread and hands each outcome back through a
 * future. submit() marks the worker busy, starts a timer thread and leaves the job in a one-place
 * queue; run() takes the job, executes it, stops the timer and completes the future. Worker and
 * timer may both try to complete that future, and the first wins. A time-out, an unexpected
 * exception or close() sets the closed flag, which nothing clears.
 */
#include "assistant/worker.h"

#include "core/threads.h"

#include <chrono>

namespace vesk::assistant {

// ---------------------------------------------------------------- futures

struct JobFuture::State {
  // Copies of a JobFuture share this state, so submitter, worker and timer see one outcome. The
  // mutex guards all of it, and value and failure stay fixed once done is true.
  mutable std::mutex mutex;
  mutable std::condition_variable completed;
  bool done = false;
  std::any value;
  std::exception_ptr failure;
  std::vector<Callback> callbacks;
};

JobFuture::JobFuture() : state_(std::make_shared<State>()) {}

bool JobFuture::done() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

bool JobFuture::wait(double seconds) const {
  std::unique_lock lock(state_->mutex);
  return state_->completed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state_->done; });
}

std::any JobFuture::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

std::exception_ptr JobFuture::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

void JobFuture::then(Callback callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->done) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  // Called without the lock, since the callback may use value() or then() on this future and the
  // mutex is not recursive. The check above shares its lock with complete(), so a callback is
  // either stored or called here, never lost between the two.
  boundary([&] { callback(*this); });
}

bool JobFuture::complete(std::any value, std::exception_ptr failure) const {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return false;
    state_->done = true;
    state_->value = std::move(value);
    state_->failure = std::move(failure);
    callbacks.swap(state_->callbacks);
  }
  state_->completed.notify_all();
  for (auto& callback : callbacks) boundary([&] { callback(*this); });
  return true;
}

// ---------------------------------------------------------------- the worker

namespace {

// The one-shot time-out of one job; cancelling it wakes and ends its thread.
struct Timer {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  std::thread thread;

  void cancel() {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
    }
    changed.notify_all();
    // After the join the timer thread is over, including any expiry it had begun. The timer's own
    // thread skips it, because a thread cannot join itself.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  // Waits the time-out; answers whether it ran out (true) rather than being cancelled.
  bool run_out(double seconds) {
    std::unique_lock lock(mutex);
    // The predicate reads the stored flag, so a cancel() that came before the wait began still
    // counts.
    return !changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return cancelled; });
  }
};

struct Job {
  ToolWorker::Operation operation;
  CancelTokenPtr token;
  JobFuture future;
  std::shared_ptr<Timer> timer;
};

std::exception_ptr unavailable(const char* code) { return std::make_exception_ptr(WorkerUnavailable(code)); }

}  // namespace

struct ToolWorker::Shared {
  Factory factory;
  double timeout = DEFAULT_TIMEOUT;
  mutable std::mutex mutex;
  std::condition_variable queued;
  bool busy = false;
  bool closed = false;
  bool ended = false;  // the thread's body has returned: it sends no more input
  CancelTokenPtr running;
  std::optional<Job> queue;  // holds at most one job
  std::thread::id thread_id;

  // Closes the worker before completing the future, so a callback already finds it closed. The
  // operation is not interrupted, only its token cancelled. Completion happens outside the lock
  // because callbacks may call back into the worker.
  void expire(const JobFuture& future, const CancelTokenPtr& token) {
    {
      std::lock_guard lock(mutex);
      if (future.done()) return;
      closed = true;
      if (token) token->cancel();
    }
    future.complete({}, unavailable("worker_timeout_effect_unknown"));
  }

  void run() {
    std::unique_ptr<WorkerResource> resource;
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock lock(mutex);
        queued.wait_for(lock, std::chrono::duration<double>(IDLE_POLL), [&] { return queue.has_value(); });
        // The queue is looked at before closed, so a job accepted before close() still gets its
        // future completed. close() does not notify, so an idle thread notices it at the next 0.1
        // s poll.
        if (queue) {
          job = std::move(queue);
          // A moved-from optional still holds a value; without the reset the emptied job would be
          // taken again.
          queue.reset();
        } else if (closed) {
          break;
        } else {
          continue;
        }
      }
      std::any value;
      std::exception_ptr failure;
      bool fatal = false;
      try {
        job->token->check();
        if (!resource) {
          resource = factory ? factory() : nullptr;
          // An empty factory or a null resource ends up in the general catch below and closes the
          // worker.
          if (!resource) throw std::runtime_error("no worker resource");
        }
        job->token->check();
        value = job->operation(*resource, job->token);
        // Cancelling during the operation discards even a value it returned normally.
        job->token->check();
      } catch (const Cancelled&) {
        value.reset();
        failure = std::current_exception();
      } catch (...) {
        log_failure(QStringLiteral("native_worker"), std::current_exception());
        value.reset();
        failure = unavailable("native_worker_failure");
        fatal = true;
      }
      // Joins the timer before closed is read below, so an expiry in progress is seen. The lock
      // must not be held here, as expire() needs it and the join would deadlock.
      job->timer->cancel();
      bool closed_now = false;
      {
        std::lock_guard lock(mutex);
        // Cleared before the future is completed, so a callback can submit the next job straight
        // away.
        busy = false;
        running.reset();
        if (fatal) closed = true;
        closed_now = closed;
      }
      // Has no effect when the timer has already completed the future; the late result is dropped.
      job->future.complete(std::move(value), failure);
      if (closed_now) break;
    }
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    if (resource) {
      try {
        resource->close();
      } catch (...) {
      }
      resource.reset();
    }
    std::lock_guard lock(mutex);
    ended = true;
  }
};

ToolWorker::ToolWorker(Factory factory, double timeout) : shared_(std::make_shared<Shared>()) {
  shared_->factory = std::move(factory);
  shared_->timeout = timeout;
  std::shared_ptr<Shared> shared = shared_;
  thread_ = spawn_thread(QStringLiteral("Vesk assistant tools"), [shared] { shared->run(); });
  std::lock_guard lock(shared_->mutex);
  shared_->thread_id = thread_.get_id();
}

ToolWorker::~ToolWorker() {
  close();
  if (thread_.joinable()) thread_.join();
}

// The time-out counts from here, so it also covers the wait in the queue and the making of the
// resource.
JobFuture ToolWorker::submit(Operation operation, CancelTokenPtr cancel) {
  JobFuture future;
  try {
    if (!cancel) cancel = CancelToken::make();
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed || shared_->busy || !operation) {
      future.complete({}, unavailable("worker_unavailable"));
      return future;
    }
    auto timer = std::make_shared<Timer>();
    // A weak pointer, so that a waiting timer does not keep the worker's state alive.
    std::weak_ptr<Shared> weak = shared_;
    const double seconds = shared_->timeout;
    // The timer waits on its own until the job ends or the time-out passes; the expiry takes the
    // worker lock, which is held here, so it cannot run before the job is queued.
    timer->thread = spawn_thread(QStringLiteral("Vesk assistant tools timer"), [timer, weak, future, cancel, seconds] {
      if (!timer->run_out(seconds)) return;
      if (auto shared = weak.lock()) shared->expire(future, cancel);
    });
    shared_->busy = true;
    // Set on submission rather than at the start of the job, so close() also cancels one still
    // queued.
    shared_->running = cancel;
    shared_->queue = Job{std::move(operation), cancel, future, timer};
    shared_->queued.notify_all();
  } catch (...) {
    // The timer thread is started before busy is set, so a failure to start it leaves the worker
    // free for another job.
    future.complete({}, unavailable("worker_unavailable"));
  }
  return future;
}

void ToolWorker::close() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  if (shared_->running) shared_->running->cancel();
}

bool ToolWorker::closed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

bool ToolWorker::ended() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ended;
}

std::thread::id ToolWorker::thread_id() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->thread_id;
}

}  // namespace vesk::assistant
