/*
 * Opens an application while the user is still speaking, then hands over the final request.
 * `StreamingTurn` is the state machine: transcripts set the opening clause, and `poll` settles the
 * one pending request, hands over the final or asks for a selection once the clause has been
 * stable. `StreamingBridge` supplies its callbacks: selections run on the bridge's own `Lane`,
 * openings on the host's tool worker. Results come back as futures that only `poll` reads, so it
 * must be called repeatedly. A turn ends by hand-over, block or cancel, and the first two may
 * destroy the bridge during the call.
 */
#include "assistant/voice/streaming_turn.h"

#include "core/assistant_error.h"
#include "assistant/voice/request_log.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/unicode.h"

#include <QRegularExpression>

#include <any>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk::assistant::voice {
namespace {

AssistantError fail(const char* code) { return AssistantError(QString::fromLatin1(code)); }

// Not followed by a letter, digit, mark or underscore.
const QString WORD_END = QStringLiteral("(?![\\p{L}\\p{N}\\p{M}_])");
const QString WORD_START = QStringLiteral("(?<![\\p{L}\\p{N}\\p{M}_])");

// The longer form stands before plain "and", so "and then" is consumed whole and the search for a
// correction starts after "then".
const QRegularExpression& continuation() {
  static const QRegularExpression pattern(
      QStringLiteral("\\s+(?:and\\s+then|and|then|\u05d5\u05d0\u05d6|\u05d5\u05d0\u05d7\u05e8\\s+\u05db\u05da)") +
          WORD_END,
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

const QRegularExpression& correction() {
  static const QRegularExpression pattern(
      WORD_START +
          QStringLiteral("(?:no|not|never|wait|actually|instead|later|tomorrow|cancel|don't|don\u2019t|"
                         "\u05dc\u05d0|\u05d0\u05dc|\u05e8\u05d2\u05e2|\u05d1\u05e2\u05e6\u05dd|\u05d1\u05de\u05e7\u05d5\u05dd|"
                         "\u05d0\u05d7\u05e8\\s+\u05db\u05da|\u05de\u05d7\u05e8|\u05ea\u05d1\u05d8\u05dc)") +
          WORD_END,
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

// Keeps a clause equal when the recognizer only adds punctuation: "open the editor." and "open the
// editor" give the same text.
QString without_trailing(QString text) {
  static const QRegularExpression trailing(QStringLiteral("[\\s,;:.!?]+$"),
                                           QRegularExpression::UseUnicodePropertiesOption);
  return text.remove(trailing);
}

bool same_ignoring_case(const QString& a, const QString& b) { return unicode::fold(a) == unicode::fold(b); }

QString checked(const QString& text) {
  if (unicode::length(text) > MAX_STREAM_TEXT) throw fail("invalid_transcript");
  return text;
}

}  // namespace

// The part of the request that can be acted on early. "open the editor and type hello" gives "open
// the editor"; "open the editor and then wait" gives nothing, because "wait" is a correction.
// Without a continuation the whole text is the clause.
QString opening_clause(const QString& text) {
  const auto found = continuation().match(text);
  if (!found.hasMatch()) return without_trailing(text);
  // A correction after the continuation ("and then no, Word") leaves nothing to open early.
  if (correction().match(text, found.capturedEnd()).hasMatch()) return {};
  return without_trailing(text.left(found.capturedStart()));
}

StreamingTurn::StreamingTurn(SubmitSelect submit_select, SubmitOpen submit_open, ContinueFinal continue_final,
                             Blocked blocked, std::optional<Target> target, std::shared_ptr<Clock> clock,
                             double stable_seconds, int max_selections)
    : submit_select_(std::move(submit_select)),
      submit_open_(std::move(submit_open)),
      continue_final_(std::move(continue_final)),
      blocked_(std::move(blocked)),
      target_(std::move(target)),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      stable_seconds_(stable_seconds),
      max_selections_(max_selections) {
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(stable_seconds >= 0.0 && stable_seconds <= 2.0)) throw fail("streaming_stability_limit");
  if (max_selections < 1 || max_selections > 3) throw fail("streaming_selection_limit");
}

QString StreamingTurn::pending_kind() const { return pending_ ? pending_->kind : QString(); }

void StreamingTurn::on_partial(const QString& text) {
  if (finished_ || final_) return;
  take_partial(text);
}

// Restarts the stability wait only when the clause changes. Going from "open the editor" to "open
// the editor and type hello" leaves the clause, and therefore `revision_` and `changed_at_`, as
// they were.
void StreamingTurn::take_partial(const QString& text) {
  const QString trimmed = unicode::strip(checked(text));
  if (trimmed == text_) return;
  text_ = trimmed;
  const QString clause = opening_clause(trimmed);
  // A change of case only is the same clause: the wait goes on and nothing is cancelled.
  if (same_ignoring_case(clause, opening_text_)) return;
  opening_text_ = clause;
  ++revision_;
  changed_at_ = clock_->monotonic();
  // The request stays pending until its future settles; a stale answer is then dropped.
  if (pending_) pending_->cancel->cancel();
}

// The text goes through `take_partial` first, so a clause changed by the final still cancels the
// pending request. Setting `final_` then shuts out later partials and new selections. If no
// opening is pending, the request is handed over before this returns.
void StreamingTurn::on_final(const QString& text) {
  if (finished_ || final_) return;
  take_partial(text);
  final_ = unicode::strip(text);
  // A final never waits for a selection, only for an opening that may already be under way.
  if (pending_ && pending_->kind == QLatin1String("select")) {
    pending_->cancel->cancel();
    pending_.reset();
  }
  poll();
}

// One step that never waits: settle the pending request, then hand over the final if there is one,
// otherwise perhaps start a selection. An unsettled request holds back both later steps.
void StreamingTurn::poll() {
  if (finished_) return;
  if (pending_) {
    if (!pending_->future.done()) return;
    // Taken out and cleared before it is acted on, because the code below may store a new request
    // or call out to the owner.
    const Pending settled = std::move(*pending_);
    pending_.reset();
    const bool failed = settled.future.failure() != nullptr;
    const std::any value = failed ? std::any() : settled.future.value();
    if (settled.kind == QLatin1String("open")) {
      // The pointer form of `any_cast` gives null for another type, so an unexpected result blocks
      // the turn instead of throwing.
      const auto* result = std::any_cast<OpeningResult>(&value);
      if (failed || !result) return block();
      if (result->status == QLatin1String("verified") && result->target) {
        const Target window = result->target->window();
        // The opened window replaces the original target, and the history entry tells the
        // continuation that the opening is already done.
        target_ = window;
        opened_ = true;
        history_.push_back(Json{{"tool", "application.open"},
                                {"status", "verified"},
                                {"application_id", settled.application_id},
                                {"target", window.to_json()}});
      } else if (result->status != QLatin1String("not_started")) {
        // "not_started" falls through, as nothing was touched and the request can go on with its
        // old target. Other outcomes leave it unclear what opened, so the turn ends.
        return block();
      }
    } else {
      const auto* choice = std::any_cast<EarlyChoice>(&value);
      const bool opens = choice && choice->action == QLatin1String("open") && !choice->application_id.empty() &&
                         unicode::length(QString::fromStdString(choice->application_id)) <= MAX_APPLICATION_ID;
      // An answer counts only for the clause it was asked about: one requested at revision 1 is
      // dropped if the clause has since moved to revision 2.
      if (!final_ && settled.revision == revision_ && opens) {
        // Stays set for the rest of the turn, so at most one opening is attempted, whatever its
        // outcome.
        open_attempted_ = true;
        auto cancel = CancelToken::make();
        JobFuture future;
        try {
          future = submit_open_(choice->application_id, cancel);
        } catch (...) {
          return block();
        }
        pending_ = Pending{QStringLiteral("open"), future, cancel, revision_, choice->application_id};
        return;
      }
      // A "wait", an answer for an older clause or an unusable id: nothing is opened early.
    }
  }
  if (final_) {
    finished_ = true;
    const QString request = *final_;
    // Copied because `clear` empties both members before the hand-over.
    const auto target = target_;
    const auto history = history_;
    clear();
    // A local copy: the hand-over may end this turn's owner.
    const auto continue_final = continue_final_;
    continue_final(request, target, history);
    return;
  }
  // The clock's seconds are sums of fractions: a nanosecond of slack keeps 0.3 s from reading 0.2999….
  const bool stable = clock_->monotonic() - changed_at_ + 1e-9 >= stable_seconds_;
  // `selected_text_` is the last clause asked about; after a "wait" the same clause is not sent
  // again.
  if (open_attempted_ || opening_text_.isEmpty() || opening_text_ == selected_text_ ||
      selection_count_ >= max_selections_ || !stable)
    return;
  // Recorded before the submission, so a submission that throws still uses up one of the allowed
  // selections and is not retried for the same clause.
  selected_text_ = opening_text_;
  ++selection_count_;
  auto cancel = CancelToken::make();
  try {
    JobFuture future = submit_select_(opening_text_, cancel);
    pending_ = Pending{QStringLiteral("select"), future, cancel, revision_, {}};
  } catch (...) {
    // Nothing is pending; a later clause may try again.
  }
}

// Ends the turn without calling back. The pending future is dropped, so a late answer finds no
// reader.
void StreamingTurn::cancel() {
  finished_ = true;
  if (pending_) pending_->cancel->cancel();
  pending_.reset();
  clear();
}

// Ends the turn without handing over the request, since acting on an unknown window could put
// input in the wrong place.
void StreamingTurn::block() {
  finished_ = true;
  text_.clear();
  opening_text_.clear();
  selected_text_.clear();
  final_.reset();
  const auto blocked = blocked_;  // blocking may end this turn's owner
  blocked(QString::fromLatin1(EARLY_OPEN_UNVERIFIED));
}

void StreamingTurn::clear() {
  text_.clear();
  opening_text_.clear();
  selected_text_.clear();
  final_.reset();
  history_.clear();
  target_.reset();
  opened_ = false;
}

// --- The bridge ---------------------------------------------------------------------------------

// The one-thread selection lane; its thread starts with the first job.
struct StreamingBridge::Lane {
  struct Job {
    std::function<std::any()> body;
    JobFuture future;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  bool busy = false;
  std::thread thread;
  // Built by the first selection job and reused by later ones; `open_` takes it from here and has
  // nothing to open with until a selection has run.
  std::shared_ptr<const ApplicationLauncher> launcher;

  // The thread holds its own reference to the lane, so the lane outlives the bridge if the thread
  // is detached. Jobs run without the lock, which keeps `submit` and `shut_down` from waiting on
  // the network.
  static void run(const std::shared_ptr<Lane>& lane) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(lane->mutex);
        lane->wake.wait(lock, [&] { return lane->stopping || !lane->jobs.empty(); });
        if (lane->stopping) return;
        job = std::move(lane->jobs.front());
        lane->jobs.pop_front();
        // Set under the same lock as the removal, so `shut_down` sees a job either in the queue or
        // as busy, never in neither place.
        lane->busy = true;
      }
      try {
        job.future.complete(job.body(), nullptr);
      } catch (...) {
        job.future.complete({}, std::current_exception());
      }
      std::lock_guard lock(lane->mutex);
      lane->busy = false;
    }
  }

  static JobFuture submit(const std::shared_ptr<Lane>& lane, std::function<std::any()> body) {
    JobFuture future;
    std::lock_guard lock(lane->mutex);
    if (lane->stopping) {
      // A job offered after shutdown gets a future that has already failed, so nobody waits for it
      // forever.
      future.complete({}, std::make_exception_ptr(Cancelled()));
      return future;
    }
    lane->jobs.push_back(Job{std::move(body), future});
    if (!lane->thread.joinable())
      lane->thread = spawn_thread(QString::fromLatin1(SELECTION_THREAD), [lane] { run(lane); });
    lane->wake.notify_one();
    return future;
  }

  // Without waiting for a selection on the network: jobs not yet started fail as cancelled, and a
  // running one finishes on its own, holding only the lane.
  static void shut_down(const std::shared_ptr<Lane>& lane) {
    std::deque<Job> dropped;
    std::thread thread;
    bool busy = false;
    {
      std::lock_guard lock(lane->mutex);
      lane->stopping = true;
      dropped.swap(lane->jobs);
      thread = std::move(lane->thread);
      busy = lane->busy;
    }
    lane->wake.notify_all();
    for (Job& job : dropped) job.future.complete({}, std::make_exception_ptr(Cancelled()));
    if (!thread.joinable()) return;
    // Joining a busy thread would wait for its network call. An idle one sees `stopping` and
    // returns, so joining it is quick.
    if (busy) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

// Lets the input monitor's hook thread reach the host only while the bridge exists.
struct StreamingBridge::HostGuard {
  // Held during the hook's call into the host, so the bridge's destructor waits for a call in
  // progress before it clears the pointer.
  std::mutex mutex;
  StreamingHost* host = nullptr;
};

StreamingBridge::StreamingBridge(StreamingHost& host, QString request_id, std::optional<Target> target,
                                 Continuation continuation, std::shared_ptr<const HostedSelector> selector,
                                 LauncherFactory launcher_factory, MonitorFactory monitor_factory,
                                 std::shared_ptr<Clock> clock, double stable_seconds, int max_selections)
    : host_(host),
      request_id_(std::move(request_id)),
      continuation_(std::move(continuation)),
      selector_(std::move(selector)),
      launcher_factory_(std::move(launcher_factory)),
      monitor_factory_(std::move(monitor_factory)),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      selection_(std::make_shared<Lane>()),
      guard_(std::make_shared<HostGuard>()) {
  guard_->host = &host_;
  if (!monitor_factory_) {
    monitor_factory_ = [](std::function<void()> interrupt) { return std::make_unique<InputMonitor>(std::move(interrupt)); };
  }
  started_ = clock_->monotonic();
  turn_ = std::make_unique<StreamingTurn>(
      [this](const QString& opening, const CancelTokenPtr& cancel) { return select_(opening, cancel); },
      [this](const std::string& id, const CancelTokenPtr& cancel) { return open_(id, cancel); },
      [this](const QString& request, const std::optional<Target>& t, const std::vector<Json>& history) {
        continue_(request, t, history);
      },
      [this](const QString& code) { blocked_(code); }, std::move(target), clock_, stable_seconds, max_selections);
}

StreamingBridge::~StreamingBridge() {
  *alive_ = false;
  // Cancels the pending tokens first, so a running selection or opening is told to stop before the
  // monitor and the lane are let go.
  turn_->cancel();
  release();
  std::lock_guard lock(guard_->mutex);
  guard_->host = nullptr;
}

void StreamingBridge::on_partial(const QString& text) {
  if (closed_) return;
  turn_->on_partial(text);
}

void StreamingBridge::on_final(const QString& text) {
  if (closed_) return;
  // Holds the bridge until the call returns, even if the host drops its own reference during the
  // hand-over.
  const auto keep = weak_from_this().lock();
  turn_->on_final(text);  // nothing of the bridge is touched after: the host may have dropped it
}

void StreamingBridge::poll() {
  if (closed_) return;
  const auto keep = weak_from_this().lock();
  // `keep` is null when no shared pointer owns the bridge; this copy of the flag can still be read
  // after the bridge is destroyed.
  const auto alive = alive_;
  turn_->poll();
  if (!*alive || closed_) return;  // handed over or blocked, and perhaps dropped by the host
  // The service outlines the opened window and the card follows it.
  if (turn_->opened() && !turn_->finished() && turn_->target()) host_.target_changed(*turn_->target());
  // The monitor is needed only while an opening runs; with nothing pending, physical input no
  // longer interrupts.
  if (monitor_ && turn_->pending_kind().isEmpty()) close_monitor();
}

void StreamingBridge::cancel() {
  turn_->cancel();
  release();
}

JobFuture StreamingBridge::select_(const QString& opening, const CancelTokenPtr& cancel) {
  // The job takes copies and not the bridge, because a detached lane thread may finish it after
  // the bridge is destroyed.
  auto lane = selection_;
  auto selector = selector_;
  auto factory = launcher_factory_;
  auto clock = clock_;
  const std::optional<QString> request_id = log_id();
  return Lane::submit(lane, [=]() -> std::any {
    cancel->check();
    std::shared_ptr<const ApplicationLauncher> launcher;
    {
      std::lock_guard lock(lane->mutex);
      launcher = lane->launcher;
    }
    if (!launcher) {
      if (!factory) throw fail("application_launcher_unavailable");
      // Built without the lock, so a slow launcher does not hold up `submit` or `shut_down`. With
      // one lane thread, no second job can be building at the same time.
      launcher = factory();
      std::lock_guard lock(lane->mutex);
      lane->launcher = launcher;
    }
    Choices choices;
    for (const auto& [id, name] : launcher->choices()) choices.emplace_back(id, name.toStdString());
    const double began = clock->monotonic();
    const std::string answer = selector->choose_opening(opening.toStdString(), choices, cancel);
    // A selection cancelled during the network call ends here, before it is logged as an answer.
    cancel->check();
    // Every answer but "wait" is taken as an application id; `StreamingTurn::poll` still refuses
    // an empty or over-long one.
    const QString action = answer == "wait" ? QStringLiteral("wait") : QStringLiteral("open");
    request_log::record(request_id, QStringLiteral("early_selection"), {{QStringLiteral("action"), action.toStdString()}});
    log::warning(QStringLiteral("assistant early selection seconds=%1 action=%2")
                     .arg(QString::number(clock->monotonic() - began, 'f', 3), action));
    return EarlyChoice{action, action == QLatin1String("open") ? answer : std::string()};
  });
}

// Exceptions thrown here, as when there is no launcher or worker, reach the catch in
// `StreamingTurn::poll` and block the turn.
JobFuture StreamingBridge::open_(const std::string& application_id, const CancelTokenPtr& cancel) {
  std::shared_ptr<const ApplicationLauncher> launcher;
  {
    std::lock_guard lock(selection_->mutex);
    launcher = selection_->launcher;
  }
  const auto worker = host_.tool_worker();
  if (!launcher || !worker) throw fail("early_open_unavailable");
  // Physical input while the application opens cancels the opening and pauses the assistant.
  auto guard = guard_;
  const std::int64_t epoch = host_.epoch();
  auto monitor = monitor_factory_([guard, cancel, epoch] {
    cancel->cancel();
    std::lock_guard lock(guard->mutex);
    if (guard->host) guard->host->post_stream_interrupted(epoch);
  });
  monitor->start();  // a monitor that cannot start blocks the turn
  // Stored before the job is submitted, so `release` can close it if the submission throws.
  monitor_ = std::move(monitor);
  host_.show_listening(OPENING_DETAIL);
  auto clock = clock_;
  const double turn_opened = started_;
  const std::optional<QString> request_id = log_id();
  return worker->submit(
      [=](WorkerResource&, const CancelTokenPtr& worker_token) -> std::any {
        // The last point at which cancelling is harmless: nothing has been activated, so the turn
        // may go on. An exception from `activate` settles the future as failed and blocks the
        // turn.
        if (worker_token->cancelled() || cancel->cancelled()) return OpeningResult{QStringLiteral("not_started"), {}};
        // Joins both tokens, so a stop from the worker and one from the turn or the monitor each
        // reach `activate`.
        const auto both = CancelToken::make({}, {worker_token, cancel});
        const double began = clock->monotonic();
        const Target window = launcher->activate(application_id, both);
        request_log::record(request_id, QStringLiteral("early_opening"), {{QStringLiteral("status"), "verified"}});
        const double now = clock->monotonic();
        log::warning(QStringLiteral("assistant early opening verified seconds=%1 since_turn=%2")
                         .arg(QString::number(now - began, 'f', 3), QString::number(now - turn_opened, 'f', 3)));
        return OpeningResult{QStringLiteral("verified"), window};
      },
      CancelToken::make());
}

void StreamingBridge::continue_(const QString& request, const std::optional<Target>& target,
                                const std::vector<Json>& history) {
  // The monitor and the lane are shut down before the continuation runs, since it may drop this
  // bridge and starts work that must not be taken for an early opening.
  release();
  const auto continuation = continuation_;
  if (continuation) continuation(request, target, history);
}

void StreamingBridge::blocked_(const QString& code) {
  request_log::record(log_id(), QStringLiteral("early_opening"),
                      {{QStringLiteral("status"), "blocked"}, {QStringLiteral("reason"), code.toStdString()}});
  release();
  // Stopping drops this bridge in the host: only the host is touched after it.
  StreamingHost& host = host_;
  host.stop();
  host.fail(EARLY_OPEN_FAILURE);
}

// May run several times: through the hand-over, `cancel` and the destructor. `closed_` also turns
// later transcripts and polls into no-ops.
void StreamingBridge::release() {
  close_monitor();
  if (closed_) return;
  closed_ = true;
  Lane::shut_down(selection_);
}

std::optional<QString> StreamingBridge::log_id() const {
  if (request_id_.isEmpty()) return std::nullopt;
  return request_id_;
}

void StreamingBridge::close_monitor() {
  if (!monitor_) return;
  monitor_->close();
  monitor_.reset();
}

}  // namespace vesk::assistant::voice
