#pragma once
// Cancellation and the assistant's task session. A CancelToken is checked between the steps of every
// assistant operation; a Session holds the generation, deadline and state of one task run, and
// refuses whatever is bound to a generation that ended or was replaced: a late result, a late commit
// into a store, or input about to be sent.

#include "assistant/contracts.h"
#include "core/clock.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::assistant {

class CancelToken;
using CancelTokenPtr = std::shared_ptr<CancelToken>;

class CancelToken {
 public:
  // A token that is valid while `valid` answers true (always, when none is given) and while every
  // parent is valid.
  static CancelTokenPtr make(std::function<bool()> valid = {}, std::vector<CancelTokenPtr> parents = {});
  CancelToken(std::function<bool()> valid, std::vector<CancelTokenPtr> parents);

  // Sets the flag; set once, never cleared. Any thread.
  void cancel() noexcept;
  bool cancelled() const noexcept { return flag_.load(); }
  // Returns quietly or raises Cancelled: the flag is set, the validity test fails, or a parent fails.
  void check() const;

 private:
  std::atomic<bool> flag_{false};
  std::function<bool()> valid_;
  std::vector<CancelTokenPtr> parents_;
};

inline const std::vector<std::string> SESSION_STATES = {"idle",          "listening", "planning",
                                                        "acting",        "verifying", "speaking",
                                                        "awaiting_user", "stopped",   "failed"};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr double DEFAULT_TIMEOUT = 120.0;
  static constexpr int REQUEST_LIMIT = 16000;

  explicit Session(std::shared_ptr<Clock> clock = SystemClock::shared(), double timeout = DEFAULT_TIMEOUT);

  // Appends a cleanup; cleanups run, in order, at every ending of a run and at every start.
  void on_clear(std::function<void()> cleanup);
  // Opens a new run and answers its generation. The request must be text with a non-white character
  // and at most 16,000 characters, else "invalid_request" with the session unchanged.
  std::int64_t start(const Json& request);
  // Whether work of `generation` may proceed. A boolean or non-integer generation never does. This
  // is the one place where the deadline is noticed: a passed deadline ends the run first.
  bool accept(const Json& generation);
  // A token that is valid exactly while accept(generation) holds.
  CancelTokenPtr token(const Json& generation);
  // Runs `commit` under the session lock only while the generation is accepted; raises Cancelled
  // without running it otherwise.
  template <class F>
  auto publish(const Json& generation, F&& commit) -> decltype(commit()) {
    std::lock_guard lock(mutex_);
    if (!accept(generation)) throw Cancelled();
    return commit();
  }
  // Sets a state for a live generation; an ending state also ends the run. Unknown states fail with
  // "invalid_state"; an ended or older generation answers false and changes nothing.
  bool transition(const Json& generation, const std::string& state);
  void cancel();
  // Ends the run and leaves it "awaiting_user".
  void intervene();

  std::int64_t generation() const;
  std::string state() const;
  bool active() const;
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  double timeout() const { return timeout_; }

 private:
  void end_locked(const std::string& state);
  void run_cleanups_locked();

  const std::shared_ptr<Clock> clock_;
  const double timeout_;
  mutable std::recursive_mutex mutex_;
  std::int64_t generation_ = 0;
  std::string state_ = "idle";
  bool active_ = false;
  double deadline_ = 0;
  std::vector<std::function<void()>> cleanups_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace vesk::assistant
