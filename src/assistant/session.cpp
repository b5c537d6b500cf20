/*
 * Tracks one request at a time by a generation number, a deadline and a state, and hands out
 * tokens that stop work once their generation is no longer current. start opens a generation;
 * transition, cancel, intervene or a passed deadline can end it, which runs the registered
 * cleanups. Public methods call each other with mutex_ held, as transition does with accept, so
 * the mutex must stay recursive.
 */
#include "assistant/session.h"

#include "core/unicode.h"

#include <algorithm>

namespace vesk::assistant {

// ---------------------------------------------------------------- cancel tokens

CancelTokenPtr CancelToken::make(std::function<bool()> valid, std::vector<CancelTokenPtr> parents) {
  return std::make_shared<CancelToken>(std::move(valid), std::move(parents));
}

CancelToken::CancelToken(std::function<bool()> valid, std::vector<CancelTokenPtr> parents)
    : valid_(std::move(valid)), parents_(std::move(parents)) {}

// Only sets a flag; running work stops at its next check.
void CancelToken::cancel() noexcept { flag_.store(true); }

// Parents are checked in turn, each with its own parents, so cancelling a parent stops its
// children but not the reverse.
void CancelToken::check() const {
  if (flag_.load() || (valid_ && !valid_())) throw Cancelled();
  for (const auto& parent : parents_) {
    if (parent) parent->check();
  }
}

// ---------------------------------------------------------------- session

Session::Session(std::shared_ptr<Clock> clock, double timeout)
    : clock_(clock ? std::move(clock) : SystemClock::shared()), timeout_(timeout) {}

void Session::on_clear(std::function<void()> cleanup) {
  std::lock_guard lock(mutex_);
  cleanups_.push_back(std::move(cleanup));
}

std::int64_t Session::start(const Json& request) {
  if (!request.is_string()) throw AssistantError(QStringLiteral("invalid_request"));
  const QString text = QString::fromStdString(request.get<std::string>());
  // The text is checked before anything changes, so an invalid request leaves a running one
  // untouched.
  if (unicode::is_blank(text) || unicode::length(text) > REQUEST_LIMIT)
    throw AssistantError(QStringLiteral("invalid_request"));
  std::lock_guard lock(mutex_);
  // Cleanups for the previous request run while the session is inactive and before the number
  // moves on. The deadline is set after them, so their time does not count against the new
  // request.
  active_ = false;
  run_cleanups_locked();
  ++generation_;
  deadline_ = clock_->monotonic() + timeout_;
  active_ = true;
  state_ = "planning";
  return generation_;
}

bool Session::accept(const Json& generation) {
  std::lock_guard lock(mutex_);
  // No timer is used here: the deadline takes effect when accept is called. With a start at 100
  // and a timeout of 60, a call at 160 ends the session, even if it asks about another generation.
  if (active_ && clock_->monotonic() >= deadline_) end_locked("stopped");
  if (!generation.is_number_integer()) return false;
  // Unsigned values are compared as unsigned, so a number too large for a signed one cannot wrap
  // into a match.
  if (generation.is_number_unsigned()) {
    if (generation.get<std::uint64_t>() != static_cast<std::uint64_t>(generation_)) return false;
  } else if (generation.get<std::int64_t>() != generation_) {
    return false;
  }
  return active_;
}

CancelTokenPtr Session::token(const Json& generation) {
  std::weak_ptr<Session> weak = weak_from_this();
  Session* self = this;
  // Sessions live in shared pointers where tokens outlive a call; a token of a session that is gone
  // is no longer valid.
  if (!weak.expired()) {
    return CancelToken::make([weak, generation] {
      auto live = weak.lock();
      return live && live->accept(generation);
    });
  }
  // A session without a shared owner is held by bare pointer, so it must outlive this token.
  return CancelToken::make([self, generation] { return self->accept(generation); });
}

bool Session::transition(const Json& generation, const std::string& state) {
  if (std::find(SESSION_STATES.begin(), SESSION_STATES.end(), state) == SESSION_STATES.end())
    throw AssistantError(QStringLiteral("invalid_state"));
  std::lock_guard lock(mutex_);
  // accept also applies the deadline, so a late transition returns false and leaves the state
  // "stopped".
  if (!accept(generation)) return false;
  state_ = state;
  if (state == "idle" || state == "stopped" || state == "failed" || state == "awaiting_user") {
    active_ = false;
    run_cleanups_locked();
  }
  return true;
}

void Session::cancel() {
  std::lock_guard lock(mutex_);
  end_locked("stopped");
}

void Session::intervene() {
  std::lock_guard lock(mutex_);
  cancel();
  // Replaces the "stopped" set by cancel while the lock is still held, so other threads do not see
  // the state in between.
  state_ = "awaiting_user";
}

std::int64_t Session::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::string Session::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool Session::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void Session::end_locked(const std::string& state) {
  active_ = false;
  state_ = state;
  run_cleanups_locked();
}

// Runs with mutex_ held. The list is not emptied, so a cleanup runs at every start and every end
// and must bear being repeated.
void Session::run_cleanups_locked() {
  // A copy, so a cleanup that registers another cannot disturb the walk.
  const auto cleanups = cleanups_;
  for (const auto& cleanup : cleanups) {
    if (cleanup) cleanup();
  }
}

}  // namespace vesk::assistant
