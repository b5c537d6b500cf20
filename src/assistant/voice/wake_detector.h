#pragma once
// The wake detector: the microphone's audio goes to the stand-alone wake helper on its standard
// input, and its short status lines come back on its standard output ("ready", "wake" and fixed
// diagnostic lines). The helper is started on the first block to check and killed at every reset, so
// one helper lives for one stretch of wake listening at most. Manual requests never start it.

#include "core/assistant_error.h"
#include "core/clock.h"
#include "speech/audio_session.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace vesk::assistant::voice {

inline constexpr int WAKE_QUEUE_BLOCKS = 32;
inline constexpr int WAKE_LINE_BYTES = 160;
inline constexpr double WAKE_READY_SECONDS = 2.0;

// The helper inside the program's asset folder: "assets/assistant/vesk-wake-helper.exe" under
// program_files::asset_base (never the search path or the working directory). Not checked to exist.
QString wake_helper_path();

// What a helper line means: "ready", "wake", "speech", "rejected", "hypothesis", "recognized", or
// nothing for a line that fails the run. `log_line` is the warning it writes, when any.
struct WakeLine {
  QString kind;
  QString log_line;
};
std::optional<WakeLine> judge_wake_line(const QByteArray& line);

class WindowsWakeDetector final : public speech::WakeDetector {
 public:
  // "wake_helper_missing" unless `path` names an existing file ending in ".exe" (any case).
  // `ready_seconds` is how long a start waits for "ready".
  explicit WindowsWakeDetector(const QString& path, std::shared_ptr<Clock> clock = nullptr,
                               double ready_seconds = WAKE_READY_SECONDS);
  ~WindowsWakeDetector() override;

  bool feed(const QByteArray& pcm) override;
  void reset() override;
  void close();

  const QString& executable() const { return executable_; }
  bool running() const;

  struct Run;

 private:
  void start_run();
  void reset_locked();
  void meter(const QByteArray& pcm);

  QString executable_;
  std::shared_ptr<Clock> clock_;
  double ready_seconds_;
  mutable std::recursive_mutex mutex_;
  bool closed_ = false;
  std::shared_ptr<Run> run_;
  double window_start_ = 0;
  long long window_samples_ = 0;
  double window_squares_ = 0;
  int window_peak_ = 0;
};

class LazyWakeDetector final : public speech::WakeDetector {
 public:
  explicit LazyWakeDetector(QString path, std::shared_ptr<Clock> clock = nullptr,
                            double ready_seconds = WAKE_READY_SECONDS);
  bool feed(const QByteArray& pcm) override;
  void reset() override;
  bool built() const { return detector_ != nullptr; }

 private:
  QString executable_;
  std::shared_ptr<Clock> clock_;
  double ready_seconds_;
  std::unique_ptr<WindowsWakeDetector> detector_;
};

}  // namespace vesk::assistant::voice
