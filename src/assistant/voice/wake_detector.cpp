/*
 * Feeds microphone PCM to a helper process and turns the lines it prints into ready, wake and
 * failure flags. feed() starts the helper when there is none, meters the block and queues it; the
 * run's audio thread writes queued blocks to the process while its output thread reads and judges
 * lines. The threads answer through atomics in Run, so a wake or failure reaches the caller at a
 * later feed(). An engine failure or a full queue ends the run, and the next feed() starts another
 * unless close() was called. The detector's mutex guards the run pointer and meter window, the
 * run's mutex the queue and thread count.
 */
#include "assistant/voice/wake_detector.h"

#include "core/log.h"
#include "core/program_files.h"
#include "core/threads.h"
#include "platform/os/child_process.h"
#include "platform/os/installed.h"

#include <QFileInfo>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

namespace vesk::assistant::voice {
namespace {

AssistantError fail(const char* code) { return AssistantError(QString::fromLatin1(code)); }

// Accepts the texts 0 to 10 without a leading zero: "7" and "10" pass, while "07", "11" and an
// empty text do not.
bool valid_bucket(const QByteArray& text) {
  if (text == "0") return true;
  if (text.isEmpty() || text.size() > 2 || text[0] < '1' || text[0] > '9') return false;
  if (text.size() == 2 && text != "10") return false;
  return true;
}

}  // namespace

QString wake_helper_path() { return program_files::asset_path(QStringLiteral("assistant/vesk-wake-helper.exe")); }

std::optional<WakeLine> judge_wake_line(const QByteArray& raw) {
  // read_output() passes a line with its break still on; trimming drops that and a carriage return
  // before it.
  const QByteArray line = raw.trimmed();
  if (line == "ready") return WakeLine{QStringLiteral("ready"), QStringLiteral("assistant wake helper ready")};
  if (line == "wake") return WakeLine{QStringLiteral("wake"), QStringLiteral("assistant wake detected")};
  if (line == "diag:speech" || line == "diag:rejected") {
    const QString event = QString::fromLatin1(line.mid(5));
    return WakeLine{event, QStringLiteral("assistant wake recognition event=") + event};
  }
  if (line.startsWith("diag:hypothesis:") || line.startsWith("diag:recognized:")) {
    const QList<QByteArray> parts = line.split(':');
    // "diag:recognized:wake:7" splits into exactly four parts and logs event=recognized
    // grammar=wake bucket=7. A missing or extra field rejects the line, so no free text from the
    // helper reaches the log.
    if (parts.size() != 4) return std::nullopt;
    if (parts[2] != "wake" && parts[2] != "background") return std::nullopt;
    if (!valid_bucket(parts[3])) return std::nullopt;
    const QString event = QString::fromLatin1(parts[1]);
    return WakeLine{event, QStringLiteral("assistant wake recognition event=%1 grammar=%2 bucket=%3")
                               .arg(event, QString::fromLatin1(parts[2]), QString::fromLatin1(parts[3]))};
  }
  return std::nullopt;
}

// One helper process and what only its own two threads touch.
struct WindowsWakeDetector::Run {
  // These flags are only ever raised; a new Run is what clears them. The detector reads them
  // without taking the run's mutex.
  std::atomic<bool> ready{false};
  std::atomic<bool> woke{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<QByteArray> queue;
  std::shared_ptr<os::ChildProcess> process;
  std::thread output;
  std::thread audio;
  // Guarded by mutex. At 2 both thread bodies are over, which lets end() join them without a long
  // wait.
  int threads_done = 0;

  void finished_thread() {
    std::lock_guard guard(mutex);
    ++threads_done;
    changed.notify_all();
  }

  void read_output() {
    QByteArray pending;
    while (!stopped.load()) {
      // The inner loop leaves fewer than 160 bytes pending, so the size asked for is at least 1:
      // with 100 bytes pending, at most 60 are read.
      const QByteArray piece = process->read(WAKE_LINE_BYTES - pending.size());
      if (piece.isEmpty()) break;
      pending += piece;
      // A line ends at its break; one that reaches 160 bytes without a break is judged as a piece.
      while (true) {
        const qsizetype end = pending.indexOf('\n');
        QByteArray line;
        if (end >= 0) {
          line = pending.left(end + 1);
          pending.remove(0, end + 1);
        } else if (pending.size() >= WAKE_LINE_BYTES) {
          line = pending;
          pending.clear();
        } else {
          break;
        }
        judge(line);
      }
    }
    // Output that ends before a stop was asked for counts as a failure of the helper.
    if (!stopped.load()) failed = true;
    std::lock_guard guard(mutex);
    changed.notify_all();
  }

  void judge(const QByteArray& line) {
    const auto meaning = judge_wake_line(line);
    if (!meaning) {
      failed = true;
    } else {
      if (meaning->kind == QLatin1String("ready")) ready = true;
      if (meaning->kind == QLatin1String("wake")) woke = true;
      log::warning(meaning->log_line);
    }
    // The flags are set outside the mutex. Taking it before notifying closes the gap between a
    // waiter's check and its sleep; otherwise start_run() could miss the signal and wait out its
    // full time.
    std::lock_guard guard(mutex);
    changed.notify_all();
  }

  void write_audio() {
    while (!stopped.load()) {
      QByteArray block;
      {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::milliseconds(100), [this] { return !queue.empty() || stopped.load(); }))
          continue;
        if (stopped.load() || queue.empty()) continue;
        // The block is moved out under the lock but written after it is released, so a slow pipe
        // does not hold up feed(), which needs the same mutex.
        block = std::move(queue.front());
        queue.pop_front();
      }
      if (!process->write(block)) {
        if (!stopped.load()) failed = true;
        break;
      }
    }
  }

  // Ends the helper: terminate, wait up to 2 s, up to 0.3 s for each thread, then the pipes.
  void end() {
    // Set before the process is terminated, so that the broken pipes that follow are not recorded
    // as failures.
    stopped = true;
    {
      std::lock_guard guard(mutex);
      changed.notify_all();
    }
    if (process) {
      if (!process->exited()) process->terminate();
      process->wait(2.0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int done = 0;
    {
      std::unique_lock lock(mutex);
      changed.wait_until(lock, deadline, [this] { return threads_done >= 1; });
      // Both limits count from the same start, 300 ms and 600 ms, so the two waits together take
      // at most about 0.6 s.
      changed.wait_until(lock, deadline + std::chrono::milliseconds(300), [this] { return threads_done >= 2; });
      done = threads_done;
    }
    if (process) {
      process->close_input();
      process->close_output();
    }
    // Each thread holds its run, so one that outlived its wait finishes on its own.
    for (std::thread* t : {&output, &audio}) {
      if (!t->joinable()) continue;
      // The count does not tell which thread ended, so with only one done both are detached.
      if (done >= 2) {
        t->join();
      } else {
        t->detach();
      }
    }
    std::lock_guard guard(mutex);
    queue.clear();
  }
};

WindowsWakeDetector::WindowsWakeDetector(const QString& path, std::shared_ptr<Clock> clock, double ready_seconds)
    : clock_(clock ? std::move(clock) : SystemClock::shared()), ready_seconds_(ready_seconds) {
  const QFileInfo info(path);
  if (!info.isFile() || !path.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive)) throw fail("wake_helper_missing");
  // The resolved absolute path is kept, so a later change of working directory does not alter
  // which file is started.
  executable_ = info.canonicalFilePath();
  window_start_ = clock_->monotonic();
}

// An exception leaving a destructor would end the program, so whatever close() throws is dropped
// here.
WindowsWakeDetector::~WindowsWakeDetector() {
  try {
    close();
  } catch (...) {
  }
}

// Tells whether a run is held, not whether its process is alive: a helper that died still counts
// until the next feed() or reset().
bool WindowsWakeDetector::running() const {
  std::lock_guard guard(mutex_);
  return run_ != nullptr;
}

// Called with mutex_ held, and keeps it while waiting for "ready", so other callers of the
// detector may block for up to ready_seconds_.
void WindowsWakeDetector::start_run() {
  auto run = std::make_shared<Run>();
  auto facility = os::get<os::ChildProcesses>();
  if (!facility) throw fail("wake_engine_unavailable");
  try {
    run->process = facility->start(executable_, {});
  } catch (...) {
    throw fail("wake_engine_unavailable");
  }
  log::warning(QStringLiteral("assistant wake helper started"));
  // Stored before the wait below because reset_locked() ends whatever run_ holds.
  run_ = run;
  // Each thread reports its end, so reset knows when both are done.
  run->output = spawn_thread(QStringLiteral("Vesk local wake output"), [run] {
    try {
      run->read_output();
    } catch (...) {
      // An exception must not leave the thread body, as that would end the program.
      // finished_thread() then notifies, so a waiting start_run() sees the flag at once.
      run->failed = true;
    }
    run->finished_thread();
  });
  run->audio = spawn_thread(QStringLiteral("Vesk local wake audio"), [run] {
    try {
      run->write_audio();
    } catch (...) {
      run->failed = true;
    }
    run->finished_thread();
  });
  {
    std::unique_lock lock(run->mutex);
    run->changed.wait_for(lock, std::chrono::duration<double>(ready_seconds_),
                          [&run] { return run->ready.load() || run->failed.load(); });
  }
  if (!run->ready.load() || run->failed.load()) {
    reset_locked();
    throw fail("wake_engine_unavailable");
  }
}

// Adds one block of 16-bit little-endian samples to the level window and logs the window once 10 s
// of clock time have passed. Levels are scaled by 32768, so a peak of 16384 is logged as 0.5000.
// The logged seconds are the length of audio received, not the time elapsed: 80000 samples give
// 5.0.
void WindowsWakeDetector::meter(const QByteArray& pcm) {
  const auto* bytes = reinterpret_cast<const uchar*>(pcm.constData());
  for (qsizetype i = 0; i + 1 < pcm.size(); i += 2) {
    const int v = qFromLittleEndian<qint16>(bytes + i);
    window_squares_ += static_cast<double>(v) * v;
    window_peak_ = std::max(window_peak_, std::abs(v));
  }
  window_samples_ += pcm.size() / 2;
  const double now = clock_->monotonic();
  if (now - window_start_ < 10.0) return;
  // A window that received only empty blocks has no samples, and the test avoids dividing by zero.
  const double rms = window_samples_ ? std::sqrt(window_squares_ / static_cast<double>(window_samples_)) / 32768.0 : 0.0;
  log::warning(QStringLiteral("assistant wake microphone seconds=%1 rms=%2 peak=%3")
                   .arg(QString::number(static_cast<double>(window_samples_) / 16000.0, 'f', 1),
                        QString::number(rms, 'f', 4), QString::number(window_peak_ / 32768.0, 'f', 4)));
  window_start_ = now;
  window_samples_ = 0;
  window_squares_ = 0;
  window_peak_ = 0;
}

// Answers whether the current run has reported a wake so far. The block just queued has usually
// not been judged yet, and once true the answer stays true until the run ends.
bool WindowsWakeDetector::feed(const QByteArray& pcm) {
  std::lock_guard guard(mutex_);
  if (closed_) throw fail("wake_detector_closed");
  // Half samples are refused, and so are blocks over 16000 bytes, which is 8000 samples or 0.5 s
  // at the rate meter() assumes.
  if (pcm.size() % 2 != 0 || pcm.size() > 16000) throw fail("pcm_format");
  if (!run_) start_run();
  if (run_->failed.load()) {
    reset_locked();
    throw fail("wake_engine_failed");
  }
  meter(pcm);
  {
    // Lock order is the detector's mutex first, then the run's; the run's threads never take the
    // detector's.
    std::lock_guard q(run_->mutex);
    if (run_->queue.size() < WAKE_QUEUE_BLOCKS) {
      run_->queue.push_back(pcm);
      run_->changed.notify_all();
      return run_->woke.load();
    }
  }
  // Reached when 32 blocks are already waiting. The run's mutex has been released by the scope
  // above, which matters because end() locks it again.
  reset_locked();
  throw fail("wake_audio_overflow");
}

void WindowsWakeDetector::reset() {
  std::lock_guard guard(mutex_);
  reset_locked();
}

// The caller holds mutex_. The meter window restarts too, so levels from one run are not mixed
// into the next.
void WindowsWakeDetector::reset_locked() {
  if (auto run = std::move(run_)) run->end();
  run_.reset();
  window_start_ = clock_->monotonic();
  window_samples_ = 0;
  window_squares_ = 0;
  window_peak_ = 0;
}

void WindowsWakeDetector::close() {
  std::lock_guard guard(mutex_);
  // Nothing clears this flag, so each later feed() throws instead of starting a helper.
  closed_ = true;
  reset_locked();
}

LazyWakeDetector::LazyWakeDetector(QString path, std::shared_ptr<Clock> clock, double ready_seconds)
    : executable_(std::move(path)), clock_(std::move(clock)), ready_seconds_(ready_seconds) {}

bool LazyWakeDetector::feed(const QByteArray& pcm) {
  // The path is checked when the inner detector is built, so a missing helper shows as a throw
  // from feed(). detector_ then stays null and the next call tries again.
  if (!detector_) detector_ = std::make_unique<WindowsWakeDetector>(executable_, clock_, ready_seconds_);
  return detector_->feed(pcm);
}

void LazyWakeDetector::reset() {
  if (detector_) detector_->reset();
}

}  // namespace vesk::assistant::voice
