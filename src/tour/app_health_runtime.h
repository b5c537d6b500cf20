#pragma once
// The live side of app health: the owner's sharing switch and its first-run default, the counts the
// Controller feeds, the crash listener, the first report 20 s after start and then one a day (sent
// on a worker), linking the install id through the account request, and the clean-shutdown mark.
// Inert unless the build switch APP_HEALTH_AVAILABLE is on: the file is read once and nothing else.

#include "core/features.h"
#include "records/storage.h"
#include "service/backend.h"
#include "text/live_edit.h"
#include "tour/app_health.h"

#include <QObject>

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace vesk::tour::health {

// Runs one job on a background thread and calls `done` there with (result, "") or (nothing, the
// failure's customer sentence): the Controller's worker runner has this shape.
using HealthJob = std::function<std::any()>;
using HealthDone = std::function<void(std::optional<std::any> result, const QString& message)>;
using HealthWork = std::function<void(HealthJob job, HealthDone done)>;

inline constexpr int FIRST_REPORT_MS = 20000;
inline constexpr int REPORT_EVERY_MS = 86400000;

struct HealthOptions {
  bool available = features::APP_HEALTH_AVAILABLE;
  QString install_path;  // "" : "install.json" in the data folder
  QString tag_path;      // "" : "download-tag.txt" in the data folder
  std::shared_ptr<live_edit::Scheduler> scheduler;  // null: Qt's timers
  std::shared_ptr<const Clock> clock;               // the last report's time
  QString version;                                  // "" : the program's version
};

class HealthRuntime : public QObject {
  Q_OBJECT
 public:
  using Options = HealthOptions;


  HealthRuntime(records::Settings& settings, std::shared_ptr<service::backend::Backend> backend, HealthWork work,
                QObject* parent = nullptr, Options options = {});
  ~HealthRuntime() override;

  bool sharing() const;
  void set_sharing(bool on);
  void count(const QString& code);
  void reader_phase(const QString& phase, qint64 generation, bool visual);
  std::optional<QString> link_id() const;
  void linked(const QString& install_id);
  // `linked` for the account worker: it holds the state, never the runtime.
  std::function<void(const QString&)> linker() const;
  void account_deleted();
  void ping();
  void close();

  const std::shared_ptr<InstallState>& state() const { return state_; }
  bool available() const { return available_; }
  // Whether the timers were started and the crash listener added (tests look).
  bool timers_started() const { return timers_started_; }
  bool listening() const { return listener_ >= 0; }

 private:
  // Runs a call into the state; a failure is logged as "health: local state failed" with its traceback.
  void guarded(const std::function<void()>& call) const;
  void apply();
  void arm_daily();

  records::Settings& settings_;
  std::shared_ptr<service::backend::Backend> backend_;
  HealthWork work_;
  const bool available_;
  std::shared_ptr<InstallState> state_;
  ReaderTally reader_;
  std::shared_ptr<live_edit::Scheduler> scheduler_;
  QString version_;
  // Read by the crash listener on any thread, written on the UI thread.
  std::shared_ptr<std::atomic<bool>> sharing_mirror_ = std::make_shared<std::atomic<bool>>(false);
  // Starts of the timers; closing voids the ones pending.
  std::shared_ptr<std::atomic<int>> timer_epoch_ = std::make_shared<std::atomic<int>>(0);
  bool timers_started_ = false;
  int listener_ = -1;
  bool closed_ = false;
};

}  // namespace vesk::tour::health
