/*
 * Builds the accessibility provider and the application catalogue on a tool worker and writes the
 * outcome to a JSON report. The worker's factory records its progress in the shared report under a
 * mutex, and an empty job is used to wait for it. The report starts as not passed, so an
 * interrupted build cannot read as a success.
 */
#include "assistant/self_check.h"

#include "assistant/accessibility.h"
#include "assistant/applications.h"
#include "assistant/worker.h"

#include <QSaveFile>

#include <mutex>
#include <stdexcept>

namespace vesk::assistant {
namespace {

// The failure's last frames (at most 8, down to the one that raised it), each
// {"file", "function", "line"}: the file's name without folders.
Json frames_of(std::exception_ptr failure) {
  Json frames = Json::array();
  for (const FailureFrame& f : failure_stack(std::move(failure), 8)) {
    Json frame = Json::object();
    frame["file"] = f.file.toStdString();
    frame["function"] = f.function.toStdString();
    frame["line"] = f.line;
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace

int check_worker(const QString& path) {
  std::mutex mutex;
  Json report = Json::object();
  report["passed"] = false;
  report["stage"] = "provider";
  {
    ToolWorker worker(
        [&]() -> std::unique_ptr<WorkerResource> {
          try {
            auto provider = std::make_unique<WindowsAccessibility>();
            {
              // The stage moves on only once the provider exists, so a report that still says
              // "provider" points to its construction.
              std::lock_guard lock(mutex);
              report["stage"] = "catalog";
            }
            // The catalogue is counted before the lock is taken, so a slow listing does not hold
            // up the other thread.
            const std::size_t count = installed_applications().size();
            std::lock_guard lock(mutex);
            report["applications"] = count;
            report["passed"] = true;
            report["stage"] = "complete";
            return provider;
          } catch (...) {
            std::lock_guard lock(mutex);
            report["error_type"] = failure_kind(std::current_exception()).toStdString();
            report["frames"] = frames_of(std::current_exception());
            // The failure is recorded and then thrown on, so the worker does not take the build
            // for a success.
            throw;
          }
        },
        SELF_CHECK_JOB_SECONDS);
    // The job itself does nothing. It takes the resource as an argument, so its result depends on
    // the build above.
    const JobFuture job =
        worker.submit([](WorkerResource&, const CancelTokenPtr&) { return std::any(true); }, CancelToken::make());
    std::exception_ptr failure;
    if (!job.wait(SELF_CHECK_WAIT_SECONDS)) {
      failure = std::make_exception_ptr(std::runtime_error("self-check wait"));
    } else {
      failure = job.failure();
    }
    if (failure) {
      std::lock_guard lock(mutex);
      // An error type recorded by the factory is kept, since it names the failure at its source.
      if (!report.contains("error_type")) report["error_type"] = failure_kind(failure).toStdString();
    }
    worker.close();
  }
  // A failure after a good build still fails the check.
  if (report.contains("error_type")) report["passed"] = false;
  // QSaveFile replaces the target only on commit, so a failed write leaves an earlier report in
  // place.
  QSaveFile file(path);
  const QByteArray text = QByteArray::fromStdString(report.dump(2));
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
    throw std::runtime_error("self-check report cannot be written");
  return report["passed"] == true ? 0 : 1;
}

}  // namespace vesk::assistant
