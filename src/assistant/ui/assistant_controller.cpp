/*
 * Runs one request at a time as a job on the tool worker and turns its outcome into a card state
 * and a signal. start opens a session, begins the card, starts the input monitor and submits the
 * job. The job and the monitor work on other threads and reach the controller through Relay, which
 * queues a Message for on_event. There, messages of another run or of one already ended are
 * dropped; terminal_pending_ marks a run as open. A run ends with completed or halted, or silently
 * through stop, and a completed one feeds ConversationMemory, from which the next start draws
 * history.
 */
#include "assistant/ui/assistant_controller.h"

#include "assistant/voice/request_log.h"
#include "core/unicode.h"

#include <QMetaObject>
#include <QUuid>

#include <any>

namespace vesk::assistant::ui {
namespace {

// The DETAIL texts go on the card; the SENTENCE texts go out with the halted signal.
const QString PAUSED_DETAIL = QStringLiteral("Paused because you took control.");
const QString PAUSED_SENTENCE = QStringLiteral("Paused because you took control. Completed changes remain in place.");
const QString UNVERIFIED_DETAIL = QStringLiteral("The task stopped before it could be verified.");
const QString UNVERIFIED_SENTENCE = QStringLiteral("The executor stopped before it could verify the result.");
const QString STOPPED_DETAIL = QStringLiteral("Stopped. Completed changes remain in place.");

// Counts the spaces that a compact dump leaves out. For {"a":1,"b":[2,3]} the object adds 2 * 2 -
// 1 = 3 and the array 1, so 17 compact bytes become 21.
std::size_t extra_spaces(const Json& value) {
  std::size_t extra = 0;
  if (value.is_array()) {
    if (!value.empty()) extra += value.size() - 1;
    for (const auto& item : value) extra += extra_spaces(item);
  } else if (value.is_object()) {
    if (!value.empty()) extra += 2 * value.size() - 1;  // one after each colon, one after each comma
    for (const auto& [key, item] : value.items()) extra += extra_spaces(item);
  }
  return extra;
}

QString fresh_request_id() { return QUuid::createUuid().toString(QUuid::Id128).toLower(); }

}  // namespace

// Counts UTF-8 bytes, not characters. Invalid UTF-8 is replaced during the dump, where the strict
// handler would throw.
std::size_t spaced_json_size(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace).size() + extra_spaces(value);
}

// ---------------------------------------------------------------- conversation memory

ConversationMemory::ConversationMemory(std::shared_ptr<Clock> clock, double lifetime, std::size_t max_bytes)
    : clock_(std::move(clock)), lifetime_(lifetime), max_bytes_(max_bytes), rows_(freeze(Json::array())) {}

void ConversationMemory::clear() {
  rows_ = freeze(Json::array());
  deadline_ = 0;
}

std::vector<Json> ConversationMemory::snapshot() {
  // Expiry is checked only on reading, and reading does not extend it. Rows remembered at 100 s
  // with a lifetime of 180 s are returned until just before 280 s.
  if (clock_->monotonic() >= deadline_) clear();
  std::vector<Json> rows;
  for (const auto& row : rows_.json()) rows.push_back(row);
  return rows;
}

// The rows are built anew from this result and replace the old ones, so an earlier turn survives
// only if the run's context carried it.
void ConversationMemory::remember(const std::string& request, const RunResult& result) {
  std::vector<Json> rows;
  if (result.context.is_array()) {
    const std::size_t n = result.context.size();
    // Keeps the last rows of the context: with 15 rows and a limit of 12, from is 3. The
    // comparison also keeps the unsigned subtraction from wrapping.
    const std::size_t from = n > MEMORY_CONTEXT_ROWS ? n - MEMORY_CONTEXT_ROWS : 0;
    for (std::size_t i = from; i < n; ++i) rows.push_back(result.context[i]);
  }
  Json turn = Json::object();
  turn["tool"] = "conversation.previous_turn";
  turn["status"] = result.status;
  turn["request"] = unicode::left(QString::fromStdString(request), 8000).toStdString();
  turn["answer"] = unicode::left(QString::fromStdString(result.answer), 2000).toStdString();
  rows.push_back(std::move(turn));
  // Trimming starts at the front, so context rows go before the turn just added. If that turn
  // alone exceeds max_bytes_, the memory ends up empty.
  Json all = Json::array();
  for (auto& row : rows) all.push_back(std::move(row));
  while (!all.empty() && spaced_json_size(all) > max_bytes_) all.erase(all.begin());
  rows_ = freeze(all);
  deadline_ = clock_->monotonic() + lifetime_;
}

// ---------------------------------------------------------------- controller

// What other threads reach: the controller to post to, cleared when it goes.
struct AssistantController::Relay {
  std::mutex mutex;
  AssistantController* receiver = nullptr;

  // The lock is held while posting, so the destructor cannot clear the receiver between the check
  // and the call. Because the call is queued, on_event does not run under this lock.
  void post(Message message) {
    std::lock_guard guard(mutex);
    if (!receiver) return;
    AssistantController* target = receiver;
    QMetaObject::invokeMethod(
        target, [target, message = std::move(message)] { target->on_event(message); }, Qt::QueuedConnection);
  }
};

AssistantController::AssistantController(AssistantCard* card, std::shared_ptr<ToolWorker> worker,
                                         BuildRunner build_runner, MonitorFactory monitor_factory,
                                         std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent),
      card_(card),
      worker_(std::move(worker)),
      build_runner_(std::move(build_runner)),
      monitor_factory_(std::move(monitor_factory)),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      relay_(std::make_shared<Relay>()),
      conversation_(clock_) {
  relay_->receiver = this;
  if (card_) connect(card_, &AssistantCard::stopped, this, &AssistantController::stop);
}

AssistantController::~AssistantController() {
  {
    // Comes first: a job may outlive the controller while holding the relay, and its later posts
    // then find no receiver.
    std::lock_guard guard(relay_->mutex);
    relay_->receiver = nullptr;
  }
  if (session_) session_->cancel();
  close_monitor();
}

void AssistantController::set_card(const QString& state, const QString& detail) {
  if (card_) card_->update_state(run_id_, state, detail);
}

// The monitor is released even if its close throws, so a second call does nothing.
void AssistantController::close_monitor() {
  if (!monitor_) return;
  try {
    monitor_->close();
  } catch (...) {
  }
  monitor_.reset();
}

std::int64_t AssistantController::start(const QString& request, const std::optional<Target>& target,
                                        const std::vector<Json>& initial_history, const QString& request_id) {
  // Asks the job, not terminal_pending_: after a stop or an interruption the job may still be
  // winding down, and a new start is refused until it is done.
  if (future_ && !future_->done()) throw AssistantError(QStringLiteral("assistant_busy"));
  close_monitor();
  // From here on, messages still queued from the previous run no longer match and are dropped.
  const std::int64_t id = ++run_id_;
  request_ = request;
  request_id_ = request_id.isEmpty() ? fresh_request_id() : request_id;
  request_log::record(request_id_, QStringLiteral("execution_started"), {{QStringLiteral("text"), Json(request.toStdString())}});

  std::vector<Json> history = conversation_.snapshot();
  for (const Json& row : initial_history) history.push_back(row);

  auto session = std::make_shared<Session>(clock_, Session::DEFAULT_TIMEOUT);
  session_ = session;
  const std::int64_t generation = session->start(Json(request.toStdString()));  // "invalid_request"
  // Opens the run for on_event. Each ending sets it back to false, so only the first ending to
  // arrive counts.
  terminal_pending_ = true;
  const CancelTokenPtr token = session->token(Json(generation));

  if (card_) {
    // begin must come first, since the card refuses "planning" for an id it has not adopted. The
    // card therefore passes through "listening" on the way.
    card_->begin(id);
    card_->update_state(id, QStringLiteral("planning"), QStringLiteral("Understanding your request."));
    card_->show();
  }
  emit target_changed(target);

  // The callbacks hold the relay and the session, not this object, because they can run after the
  // controller is gone.
  std::shared_ptr<Relay> relay = relay_;
  if (monitor_factory_) {
    try {
      // On the monitor's thread: only the session (which locks itself) and a queued message.
      monitor_ = monitor_factory_([session, generation, relay, id] {
        if (!session->accept(Json(generation))) return;
        // The session is told at once on this thread; only the card and the signals wait for the
        // queued message.
        session->intervene();
        relay->post(Message{id, "interrupted", nullptr, std::nullopt, false});
      });
      monitor_->start();
    } catch (...) {
      // A monitor that fails to start ends the run before a job is submitted. With no factory
      // given, the run goes ahead unmonitored.
      monitor_.reset();
      terminal_pending_ = false;
      session->cancel();
      set_card(QStringLiteral("failed"), QStringLiteral("Input monitoring is unavailable."));
      throw AssistantError(QStringLiteral("input_monitor_unavailable"));
    }
  }

  BuildRunner build = build_runner_;
  const std::string text = request.toStdString();
  JobFuture future = worker_->submit(
      [build, session, relay, id, text, target, generation, history](WorkerResource& resource,
                                                                        const CancelTokenPtr& cancel) -> std::any {
        TaskRun run = build(resource, session, [relay, id](const Frozen& record) {
          relay->post(Message{id, "progress", record.json(), std::nullopt, false});
        });
        RunResult result = run(text, target, generation, cancel, history);
        // The verdict at return, so the queue's delay cannot turn an in-time result into a late one.
        const bool accepted = session->accept(Json(generation));
        return std::make_pair(std::move(result), accepted);
      },
      token);
  future_ = future;
  // On whichever thread completes the future: only a queued message carrying the task's id.
  future.then([relay, id](const JobFuture& done) {
    // Starts out as "failed" and changes only once the value has been read, so a failed job and an
    // unexpected value type are reported alike.
    Message message{id, "failed", nullptr, std::nullopt, false};
    if (!done.failure()) {
      try {
        auto [result, accepted] = std::any_cast<std::pair<RunResult, bool>>(done.value());
        message.kind = "finished";
        message.result = std::move(result);
        message.accepted = accepted;
      } catch (...) {
      }
    }
    relay->post(std::move(message));
  });
  return id;
}

void AssistantController::on_event(const Message& m) {
  if (m.run_id != run_id_ || !session_ || !terminal_pending_) return;
  using request_log::Fields;
  if (m.kind == "progress") {
    Fields fields;
    // Only these four keys reach the log; other parts of the record, such as its target, stay out.
    for (const char* key : {"stage", "status", "step", "tool"}) {
      if (m.progress.is_object() && m.progress.contains(key))
        fields.emplace_back(QString::fromLatin1(key), m.progress[key]);
    }
    request_log::record(request_id_, QStringLiteral("progress"), fields);
  } else if (m.kind == "finished" && m.result) {
    request_log::record(request_id_, QStringLiteral("outcome"),
                               {{QStringLiteral("status"), Json(m.result->status)},
                                {QStringLiteral("reason"), Json(m.result->reason)}});
  } else {
    request_log::record(request_id_, QString::fromStdString(m.kind));
  }

  // Handled ahead of the acceptance check: if the session no longer accepts after intervene, the
  // pause would otherwise be shown as an unverified failure.
  if (m.kind == "interrupted") {
    emit target_changed(std::nullopt);
    terminal_pending_ = false;
    set_card(QStringLiteral("awaiting_user"), PAUSED_DETAIL);
    close_monitor();
    emit halted(PAUSED_SENTENCE);
    return;
  }
  // A finished run brings the verdict taken on the worker; for the other kinds the session is
  // asked now.
  const bool accepted = m.kind == "finished" ? m.accepted : session_->accept(Json(session_->generation()));
  if (!accepted) {
    // Late progress does not end the run; that is left to the job's closing message.
    if (m.kind == "progress") return;
    emit target_changed(std::nullopt);
    terminal_pending_ = false;
    set_card(QStringLiteral("failed"), UNVERIFIED_DETAIL);
    close_monitor();
    emit halted(UNVERIFIED_SENTENCE);
    return;
  }
  if (m.kind == "progress") {
    const Json& t = m.progress.is_object() && m.progress.contains("target") ? m.progress["target"] : Json();
    if (t.is_object()) {
      // A target that cannot be built is skipped, and the card still moves to "acting".
      try {
        emit target_changed(Target(t.value("hwnd", Json()), t.value("pid", Json()), t.value("process_started", Json())));
      } catch (...) {
      }
    }
    set_card(QStringLiteral("acting"), QStringLiteral("Working through your request."));
    return;
  }
  if (m.kind == "failed" || !m.result) {
    emit target_changed(std::nullopt);
    terminal_pending_ = false;
    set_card(QStringLiteral("failed"), UNVERIFIED_DETAIL);
    session_->cancel();
    close_monitor();
    emit halted(UNVERIFIED_SENTENCE);
    return;
  }
  const RunResult& result = *m.result;
  emit target_changed(std::nullopt);
  terminal_pending_ = false;
  // Done before the status is looked at, so failed and cancelled results are remembered for a
  // follow-up as well.
  conversation_.remember(request_.toStdString(), result);
  // The order matters: a "cancelled" result whose reason starts with "policy_" shows as
  // "awaiting_user", while "verified" wins over any reason.
  if (result.status == "verified") {
    set_card(QStringLiteral("idle"), QStringLiteral("The requested result is verified."));
  } else if (result.status == "awaiting_user" || result.reason.rfind("policy_", 0) == 0) {
    set_card(QStringLiteral("awaiting_user"), QStringLiteral("I need more information to continue."));
  } else if (result.status == "cancelled") {
    set_card(QStringLiteral("stopped"), STOPPED_DETAIL);
  } else {
    set_card(QStringLiteral("failed"), QStringLiteral("I couldn\u2019t verify the full result."));
  }
  session_->cancel();
  close_monitor();
  // Sent last, when the run is closed and its monitor released, so a listener finds the controller
  // in its final state.
  emit completed(result);
}

// Does not wait for the job: its later messages are dropped because terminal_pending_ is false.
// Neither completed nor halted is emitted, and the remembered turns are forgotten.
void AssistantController::stop() {
  if (terminal_pending_) request_log::record(request_id_, QStringLiteral("execution_stopped"));
  emit target_changed(std::nullopt);
  terminal_pending_ = false;
  conversation_.clear();
  request_.clear();
  if (session_) session_->cancel();
  close_monitor();
  set_card(QStringLiteral("stopped"), STOPPED_DETAIL);
}

void AssistantController::close() {
  // Cancels the session before the worker is closed. The card is cleared last, which replaces
  // "stopped" with a hidden "idle" card.
  stop();
  if (worker_) worker_->close();
  if (card_) card_->clear();
}

}  // namespace vesk::assistant::ui
