#pragma once
// The tool worker: the one owning thread, "Vesk assistant tools", on which the whole task loop and
// every native tool call run, one job at a time. A job still unfinished at its time-out, or one that
// fails with anything but Cancelled, closes the worker for good: a stuck job may still send input,
// so a closed worker never gets a successor inside the same service.

#include "assistant/session.h"

#include <any>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::assistant {

// The worker could not run a job: "worker_unavailable", "worker_timeout_effect_unknown" or
// "native_worker_failure". A runtime failure, not an AssistantError.
class WorkerUnavailable : public std::runtime_error {
 public:
  explicit WorkerUnavailable(const std::string& code) : std::runtime_error(code), code_(code) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// What the factory makes on the worker's first job and the worker closes on leaving, on its thread.
class WorkerResource {
 public:
  virtual ~WorkerResource() = default;
  virtual void close() {}
};

// The outcome of one job, completed once: with the operation's value or with a failure. Callbacks
// run on the thread that completes it (the worker, the time-out timer), or at once on the attaching
// thread when it is already complete.
class JobFuture {
 public:
  using Callback = std::function<void(const JobFuture&)>;
  JobFuture();

  bool done() const;
  // Waits up to `seconds` of real time for completion; answers whether it completed.
  bool wait(double seconds) const;
  // The value (empty until done); the failure (null on success or until done).
  std::any value() const;
  std::exception_ptr failure() const;
  void then(Callback callback) const;

  // Completes the future; false (and nothing changes) when it was already complete.
  bool complete(std::any value, std::exception_ptr failure) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class ToolWorker {
 public:
  static constexpr double DEFAULT_TIMEOUT = 5.0;
  static constexpr double IDLE_POLL = 0.1;
  using Factory = std::function<std::unique_ptr<WorkerResource>()>;
  using Operation = std::function<std::any(WorkerResource&, const CancelTokenPtr&)>;

  // The thread starts at once; the factory runs on it at the first job.
  explicit ToolWorker(Factory factory, double timeout = DEFAULT_TIMEOUT);
  // Closes the worker and joins its thread (after the running job returns).
  ~ToolWorker();
  ToolWorker(const ToolWorker&) = delete;
  ToolWorker& operator=(const ToolWorker&) = delete;

  // Never blocks, never raises: a closed or busy worker fails the future at once.
  JobFuture submit(Operation operation, CancelTokenPtr cancel);
  // Closes the worker for good and cancels the running job's token.
  void close();
  bool closed() const;
  // The worker's thread has finished its last job and closed its resource (joining it is instant).
  bool ended() const;
  // The native id of the worker thread (for tests of the thread rules).
  std::thread::id thread_id() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vesk::assistant
