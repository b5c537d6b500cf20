/*
 * Runs a pre-opened socket on a background thread that connects, confirms the setup and polls
 * until the socket is claimed, cancelled, expired or spoken to. A caller that takes it only
 * borrows it through `Use`; the thread waits for `done` and does the closing itself. Two locks
 * share the work: `Shared::mutex` guards which candidate is held, and `Prepared::lock` settles the
 * race between a claim and the end of the hold. A candidate leaves its slot when it is claimed or
 * when its thread ends.
 */
#include "speech/preconnect.h"

#include "core/log.h"
#include "core/threads.h"
#include "speech/gemini.h"

#include <chrono>

namespace vesk::speech::preconnect {

// From here on the token counts as used, so the thread's end no longer hands it to `unused`.
Prepared::Use::Use(Prepared& prepared) : prepared_(prepared) { prepared_.activated = true; }

Prepared::Use::~Use() {
  prepared_.done = true;
  prepared_.signal();
}

LiveSocket& Prepared::Use::socket() {
  if (!prepared_.ws) throw service::WebSocketError(service::WebSocketError::Kind::Closed);
  return *prepared_.ws;
}

// The empty lock closes a gap. A waiter tests its flags under `wake_mutex`, so once this has held
// the mutex, the waiter has either seen the new flag or is already asleep and gets the
// notification. Set the flag before calling this.
void Prepared::signal() {
  { std::lock_guard lock(wake_mutex); }
  wake.notify_all();
}

struct Preconnect::Shared {
  std::mutex mutex;  // guards the candidate
  std::shared_ptr<Prepared> candidate;
};

namespace {

// Waits (real time) up to `seconds` for `ready`, woken by `signal`.
template <class Ready>
void wait_for(Prepared& p, double seconds, Ready ready) {
  std::unique_lock lock(p.wake_mutex);
  p.wake.wait_for(lock, std::chrono::duration<double>(seconds), ready);
}

void hold(const std::shared_ptr<Prepared>& p, const Connector& connector, const Clock& clock, double window,
          const json::Json& setup) {
  p->ws = connector(p->token.token);
  // Connecting is not interrupted by a cancel, so a cancel that came meanwhile is noticed here.
  if (p->cancelled) return;
  try {
    if (!gemini::confirm_setup(*p->ws, setup, clock, [&] { return p->cancelled.load(); }, SETUP_TIMEOUT)) return;
  } catch (const gemini::UserFacingError&) {
    return;  // the service refused the setup: give the socket up
  }
  // `deadline` is a plain double that `take` reads from another thread. It is written before the
  // atomic `ready`, and `take` reads it only after seeing `ready`.
  p->deadline = clock.monotonic() + window;
  p->ready = true;
  while (!p->cancelled) {
    {
      // Held through the poll, so the socket cannot be claimed while this thread is reading from
      // it. A `take` that lands in the poll gets nothing instead of waiting.
      std::unique_lock lock(p->lock);
      if (!p->claimed) {
        // A hold that ends here stops being ready before the lock goes, so no claim lands on a
        // socket that is about to close.
        bool ends = false;
        try {
          // An idle, set-up socket receives nothing unless the service closes or changes it.
          ends = clock.monotonic() > p->deadline || p->ws->receive(POLL).has_value();
        } catch (...) {
          p->ready = false;
          throw;
        }
        if (ends) {
          p->ready = false;
          return;
        }
      } else {
        // The socket stays open until the borrower is done. The wait runs in steps of 0.25 s
        // because `abort` sets `done` without waking anyone.
        lock.unlock();
        while (!p->done) wait_for(*p, CANCEL_WAIT, [&] { return p->done.load(); });
        return;
      }
    }
    // The lock is free during this wait, which leaves `take` its room between the short polls. A
    // claim or a cancel ends the wait early.
    wait_for(*p, CANCEL_WAIT, [&] { return p->cancelled.load() || p->claimed.load(); });
  }
}

}  // namespace

Preconnect::Preconnect(Connector connector, double window, std::shared_ptr<Clock> clock, bool enabled)
    : connector_(std::move(connector)),
      window_(window),
      clock_(std::move(clock)),
      enabled_(enabled),
      shared_(std::make_shared<Shared>()) {}

// The discard comes first, since a thread still holding its socket would otherwise outlast the
// join. What is still running is detached because destroying a joinable `std::thread` terminates
// the program.
Preconnect::~Preconnect() {
  discard();
  join();
  for (Worker& w : threads_)
    if (w.thread.joinable()) w.thread.detach();  // holds only shared state; ends within its bounds
}

void Preconnect::drop_finished() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Preconnect::open(const LiveToken& token, const QVariant& key, const json::Json& setup,
                      std::function<void(const LiveToken&)> unused) {
  if (!enabled_) return false;
  std::lock_guard lock(shared_->mutex);
  drop_finished();
  // A claimed socket has left `candidate`, but its thread lives on until the borrower is done; the
  // second test refuses a new socket for that time.
  if (shared_->candidate || !threads_.empty()) return false;

  auto prepared = std::make_shared<Prepared>();
  prepared->token = token;
  prepared->key = key;
  prepared->unused = std::move(unused);
  shared_->candidate = prepared;

  Worker worker;
  // The finish state is shared, not owned by the worker alone: the thread keeps its own references
  // while the `Worker` record is moved between vectors.
  worker.finished = std::make_shared<std::atomic<bool>>(false);
  worker.finished_mutex = std::make_shared<std::mutex>();
  worker.finished_cv = std::make_shared<std::condition_variable>();
  try {
    worker.thread = spawn_thread(
        QStringLiteral("Vesk preconnect"),
        [prepared, shared = shared_, connector = connector_, clock = clock_, window = window_, setup,
         finished = worker.finished, finished_mutex = worker.finished_mutex, finished_cv = worker.finished_cv] {
          try {
            hold(prepared, connector, *clock, window, setup);
          } catch (...) {
            log::warning(QStringLiteral("preconnect: failed=1"));
          }
          if (prepared->ws) prepared->ws->close();
          prepared->ws.reset();
          prepared->ready = false;
          {
            std::lock_guard lock(shared->mutex);
            if (shared->candidate == prepared) shared->candidate.reset();
          }
          // Covers a failed connect, a refused setup, an expiry, a cancel and a claim that never
          // reached a `Use`.
          if (!prepared->activated) {
            try {
              if (prepared->unused) prepared->unused(prepared->token);
            } catch (...) {
              log::warning(QStringLiteral("preconnect: unused_finish_failed=1"));
            }
          }
          {
            std::lock_guard lock(*finished_mutex);
            finished->store(true);
          }
          finished_cv->notify_all();
        });
  } catch (...) {
    // Without this, a failed thread start would leave the slot occupied and every later `open`
    // refused.
    shared_->candidate.reset();
    throw;
  }
  threads_.push_back(std::move(worker));
  return true;
}

std::optional<std::pair<LiveToken, std::shared_ptr<Prepared>>> Preconnect::take(const QVariant& key) {
  if (!enabled_) return std::nullopt;
  std::unique_lock lock(shared_->mutex, std::try_to_lock);
  if (!lock) return std::nullopt;
  const std::shared_ptr<Prepared> c = shared_->candidate;
  if (!c || !(c->key == key) || !c->ready || c->cancelled || clock_->monotonic() > c->deadline) return std::nullopt;
  std::unique_lock claim(c->lock, std::try_to_lock);
  // `ready` is tested again under the lock, as the hold may have ended since the first test.
  if (!claim || !c->ready) return std::nullopt;
  c->claimed = true;
  // Out of the slot, the socket can no longer be cancelled by `discard`.
  shared_->candidate.reset();
  claim.unlock();
  c->signal();
  return std::make_pair(c->token, c);
}

void Preconnect::discard() {
  std::shared_ptr<Prepared> c;
  {
    std::lock_guard lock(shared_->mutex);
    c = shared_->candidate;
  }
  if (c) {
    c->cancelled = true;
    c->signal();
  }
}

bool Preconnect::occupied() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->candidate != nullptr;
}

void Preconnect::join(double timeout) {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(shared_->mutex);
    // The list is taken out so that the waits run without the mutex. A finishing thread needs that
    // mutex to clear its candidate and would otherwise be held up until the timeout.
    workers.swap(threads_);
  }
  std::vector<Worker> alive;
  for (Worker& w : workers) {
    {
      std::unique_lock lock(*w.finished_mutex);
      w.finished_cv->wait_for(lock, std::chrono::duration<double>(timeout), [&] { return w.finished->load(); });
    }
    if (w.finished->load()) {
      if (w.thread.joinable()) w.thread.join();
    } else {
      alive.push_back(std::move(w));
    }
  }
  // Threads that outlived the timeout go back on the list, so `open` keeps refusing while they
  // run.
  std::lock_guard lock(shared_->mutex);
  for (Worker& w : alive) threads_.push_back(std::move(w));
}

}  // namespace vesk::speech::preconnect
