#pragma once
// Opening an application early while the owner is still speaking. A streaming turn watches the
// opening clause of the partial transcripts ("open Excel" in "open Excel and then …"); once it has
// stayed the same for 0.3 s it asks the hosted selector whether to open one catalogue application
// now, and on an answer to open it brings that application to the front on the tool worker. The
// final transcript then continues with the opened window as its target and a verified record of the
// opening in its history. Anything that may have opened but is not verified blocks the turn, so no
// automatic action ever follows an unverified opening.
//
// `StreamingTurn` is the coordinator: pure logic on the UI thread, reporting back through futures
// it polls. `StreamingBridge` is its wiring: the selection lane, the launcher, the input monitor,
// the request log and the hand-over to the voice controller (through `StreamingHost`).

#include "assistant/applications.h"
#include "assistant/contracts.h"
#include "assistant/input_monitor.h"
#include "assistant/selector.h"
#include "assistant/session.h"
#include "assistant/worker.h"
#include "core/clock.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::assistant::voice {

// "open" with an application id, or "wait" with none.
struct EarlyChoice {
  QString action;
  std::string application_id;
};

// "verified" (with the opened window), "not_started" (the activation never began); anything else is
// unverified.
struct OpeningResult {
  QString status;
  std::optional<Target> target;
};

inline constexpr double STABLE_SECONDS = 0.3;
inline constexpr int MAX_SELECTIONS = 3;
inline constexpr int MAX_APPLICATION_ID = 128;
inline constexpr int MAX_STREAM_TEXT = 16'000;
inline constexpr const char* EARLY_OPEN_UNVERIFIED = "early_open_effect_unverified";

// The clause before the first continuation ("and", "and then", "then", "ואז", "ואחר כך"), or the
// whole text without one, with trailing spaces and , ; : . ! ? removed; empty when a correction word
// follows the continuation.
QString opening_clause(const QString& text);

class StreamingTurn {
 public:
  // The futures complete with an EarlyChoice / an OpeningResult as their value, or with a failure.
  using SubmitSelect = std::function<JobFuture(const QString& opening, const CancelTokenPtr& cancel)>;
  using SubmitOpen = std::function<JobFuture(const std::string& application_id, const CancelTokenPtr& cancel)>;
  using ContinueFinal = std::function<void(const QString& request, const std::optional<Target>& target,
                                           const std::vector<Json>& history)>;
  using Blocked = std::function<void(const QString& code)>;

  // "streaming_stability_limit" outside 0–2 s; "streaming_selection_limit" outside 1–3.
  StreamingTurn(SubmitSelect submit_select, SubmitOpen submit_open, ContinueFinal continue_final, Blocked blocked,
                std::optional<Target> target, std::shared_ptr<Clock> clock = SystemClock::shared(),
                double stable_seconds = STABLE_SECONDS, int max_selections = MAX_SELECTIONS);

  // "invalid_transcript" past 16,000 characters.
  void on_partial(const QString& text);
  void on_final(const QString& text);
  void poll();
  void cancel();

  const std::optional<Target>& target() const { return target_; }
  // Whether the target is a window this turn opened.
  bool opened() const { return opened_; }
  const std::vector<Json>& history() const { return history_; }
  const QString& text() const { return text_; }
  const QString& opening_text() const { return opening_text_; }
  const QString& selected_text() const { return selected_text_; }
  std::int64_t revision() const { return revision_; }
  int selection_count() const { return selection_count_; }
  bool open_attempted() const { return open_attempted_; }
  bool finished() const { return finished_; }
  // "select", "open", or "" when nothing is pending.
  QString pending_kind() const;

 private:
  struct Pending {
    QString kind;
    JobFuture future;
    CancelTokenPtr cancel;
    std::int64_t revision = 0;
    std::string application_id;
  };
  void take_partial(const QString& text);
  void block();
  void clear();

  SubmitSelect submit_select_;
  SubmitOpen submit_open_;
  ContinueFinal continue_final_;
  Blocked blocked_;
  std::optional<Target> target_;
  bool opened_ = false;
  std::vector<Json> history_;
  std::shared_ptr<Clock> clock_;
  double stable_seconds_;
  int max_selections_;
  QString text_;
  QString opening_text_;
  QString selected_text_;
  std::int64_t revision_ = 0;
  double changed_at_ = 0;
  std::optional<Pending> pending_;
  std::optional<QString> final_;
  bool open_attempted_ = false;
  bool finished_ = false;
  int selection_count_ = 0;
};

// What a bridge needs of the voice controller. Every call is on the UI thread except
// `post_stream_interrupted`.
class StreamingHost {
 public:
  virtual ~StreamingHost() = default;
  // The current session epoch (every stop increases it).
  virtual std::int64_t epoch() const = 0;
  // Any thread (the input monitor's): post the queued "stream_interrupted" message with `epoch`.
  virtual void post_stream_interrupted(std::int64_t epoch) = 0;
  // The assistant card, for the current run: "listening" with this detail.
  virtual void show_listening(const QString& detail) = 0;
  // The assistant controller's `target_changed` (the service outlines that window, the card follows).
  virtual void target_changed(const Target& target) = 0;
  // Stops the voice session; then shows and emits the failure sentence.
  virtual void stop() = 0;
  virtual void fail(const QString& sentence) = 0;
  // The assistant's single tool worker.
  virtual std::shared_ptr<ToolWorker> tool_worker() const = 0;
};

inline constexpr const char* SELECTION_THREAD = "Vesk opening selection";
inline const QString OPENING_DETAIL = QStringLiteral("Listening while opening your app…");
inline const QString EARLY_OPEN_FAILURE =
    QStringLiteral("I could not verify the early app opening. Please check the window before continuing.");

// A hand-over or a block may make the host drop the bridge from inside the bridge's own `on_final`
// or `poll`; neither touches the bridge after that (held in a std::shared_ptr, they also keep it
// alive until they return).
class StreamingBridge : public std::enable_shared_from_this<StreamingBridge> {
 public:
  using Continuation = StreamingTurn::ContinueFinal;
  // The launcher over the installed-application catalogue; built on the selection lane at first use.
  using LauncherFactory = std::function<std::shared_ptr<const ApplicationLauncher>()>;
  // An unstarted input monitor calling `interrupt` on its hook thread.
  using MonitorFactory = std::function<std::unique_ptr<InputMonitor>(std::function<void()> interrupt)>;

  // `request_id`: the voice controller's request id for the request log. The turn starts with
  // `target` (the foreground window when the turn opened).
  StreamingBridge(StreamingHost& host, QString request_id, std::optional<Target> target, Continuation continuation,
                  std::shared_ptr<const HostedSelector> selector, LauncherFactory launcher_factory,
                  MonitorFactory monitor_factory = {}, std::shared_ptr<Clock> clock = SystemClock::shared(),
                  double stable_seconds = STABLE_SECONDS, int max_selections = MAX_SELECTIONS);
  ~StreamingBridge();
  StreamingBridge(const StreamingBridge&) = delete;
  StreamingBridge& operator=(const StreamingBridge&) = delete;

  void on_partial(const QString& text);
  void on_final(const QString& text);
  void poll();
  void cancel();

  const StreamingTurn& turn() const { return *turn_; }
  bool closed() const { return closed_; }
  bool monitoring() const { return monitor_ != nullptr; }

  struct Lane;
  struct HostGuard;

 private:
  JobFuture select_(const QString& opening, const CancelTokenPtr& cancel);
  JobFuture open_(const std::string& application_id, const CancelTokenPtr& cancel);
  void continue_(const QString& request, const std::optional<Target>& target, const std::vector<Json>& history);
  void blocked_(const QString& code);
  void release();
  void close_monitor();
  // The request id for the request log, nothing when the controller had none.
  std::optional<QString> log_id() const;

  StreamingHost& host_;
  QString request_id_;
  Continuation continuation_;
  std::shared_ptr<const HostedSelector> selector_;
  LauncherFactory launcher_factory_;
  MonitorFactory monitor_factory_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Lane> selection_;
  std::shared_ptr<HostGuard> guard_;
  std::unique_ptr<InputMonitor> monitor_;
  bool closed_ = false;
  double started_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<StreamingTurn> turn_;
};

}  // namespace vesk::assistant::voice
