#pragma once
// One assistant task at a time: a request text aimed at one window runs as ONE job on the tool
// worker under a fresh session, its progress shows on the card, the owner's own input pauses it, its
// events go to the request log, and its outcome returns on the UI thread as `completed` (the run's
// result) or `halted` (a sentence). The conversation memory keeps, in memory only, a bounded record
// of the previous turns for a follow-up request.

#include "assistant/contracts.h"
#include "assistant/input_monitor.h"
#include "assistant/runner.h"
#include "assistant/session.h"
#include "assistant/ui/assistant_card.h"
#include "assistant/worker.h"
#include "core/clock.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::assistant::ui {

inline constexpr double MEMORY_LIFETIME = 180.0;
inline constexpr std::size_t MEMORY_MAX_BYTES = 24000;
inline constexpr int MEMORY_CONTEXT_ROWS = 12;

// The size of JSON text written with ", " between items and ": " after keys, non-ASCII as itself.
std::size_t spaced_json_size(const Json& value);

class ConversationMemory {
 public:
  explicit ConversationMemory(std::shared_ptr<Clock> clock, double lifetime = MEMORY_LIFETIME,
                              std::size_t max_bytes = MEMORY_MAX_BYTES);
  void clear();
  std::vector<Json> snapshot();
  void remember(const std::string& request, const RunResult& result);

 private:
  std::shared_ptr<Clock> clock_;
  double lifetime_;
  std::size_t max_bytes_;
  Frozen rows_;
  double deadline_ = 0;
};

class AssistantController : public QObject {
  Q_OBJECT

 public:
  // (request, target, generation, cancel token, history): performs the task.
  using TaskRun = std::function<RunResult(const std::string& request, const std::optional<Target>& target,
                                          std::int64_t generation, const CancelTokenPtr& token,
                                          const std::vector<Json>& history)>;
  using Progress = std::function<void(const Frozen& record)>;
  // (worker resource, session, progress): the runner of one task, built on the worker thread.
  using BuildRunner = std::function<TaskRun(WorkerResource& resource, const SessionPtr& session, Progress progress)>;
  using MonitorFactory = std::function<std::unique_ptr<InputMonitor>(std::function<void()> interrupt)>;

  AssistantController(AssistantCard* card, std::shared_ptr<ToolWorker> worker, BuildRunner build_runner,
                      MonitorFactory monitor_factory = {}, std::shared_ptr<Clock> clock = nullptr,
                      QObject* parent = nullptr);
  ~AssistantController() override;

  std::int64_t start(const QString& request, const std::optional<Target>& target,
                     const std::vector<Json>& initial_history = {}, const QString& request_id = QString());
  void stop();
  void close();

  std::int64_t run_id() const { return run_id_; }
  const QString& request() const { return request_; }
  const QString& request_id() const { return request_id_; }
  const SessionPtr& session() const { return session_; }
  bool terminal_pending() const { return terminal_pending_; }
  ConversationMemory& conversation() { return conversation_; }
  AssistantCard* card() const { return card_; }
  const std::shared_ptr<ToolWorker>& worker() const { return worker_; }

  struct Message {
    std::int64_t run_id = 0;
    std::string kind;  // "progress", "finished", "failed", "interrupted"
    Json progress;
    std::optional<RunResult> result;
    // Whether the session still accepted the task's generation when the run returned.
    bool accepted = false;
  };
  struct Relay;

 signals:
  void completed(const vesk::assistant::RunResult& result);
  void halted(const QString& sentence);
  void target_changed(const std::optional<vesk::assistant::Target>& target);

 private:
  void on_event(const Message& message);
  void close_monitor();
  void set_card(const QString& state, const QString& detail);

  AssistantCard* card_;
  std::shared_ptr<ToolWorker> worker_;
  BuildRunner build_runner_;
  MonitorFactory monitor_factory_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Relay> relay_;
  std::unique_ptr<InputMonitor> monitor_;
  SessionPtr session_;
  std::optional<JobFuture> future_;
  std::int64_t run_id_ = 0;
  bool terminal_pending_ = false;
  ConversationMemory conversation_;
  QString request_;
  QString request_id_;
};

}  // namespace vesk::assistant::ui

Q_DECLARE_METATYPE(vesk::assistant::RunResult)
Q_DECLARE_METATYPE(std::optional<vesk::assistant::Target>)
