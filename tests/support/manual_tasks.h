#pragma once
// Single-shot tasks on a test's own clock: `advance` runs every task that falls due, in the order
// they fall due (ties in the order they were asked for), moving the clock to each one's time first.
// The clock is a ManualClock (moved by `advance`) or any clock a test sets (`set`).

#include "text/live_edit.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vesk::test {

template <class TestClock>
class ManualTasks final : public live_edit::Scheduler {
 public:
  explicit ManualTasks(std::shared_ptr<TestClock> clock) : clock_(std::move(clock)) {}

  void single_shot(int milliseconds, std::function<void()> task) override {
    tasks_.push_back(Task{clock_->monotonic() + milliseconds / 1000.0, next_++, std::move(task)});
  }

  void advance(double seconds) {
    const double until = clock_->monotonic() + seconds;
    while (true) {
      auto due = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
        return a.due < b.due || (a.due == b.due && a.order < b.order);
      });
      if (due == tasks_.end() || due->due > until + 1e-9) break;
      Task task = std::move(*due);
      tasks_.erase(due);
      move_to(task.due);
      task.run();
    }
    move_to(until);
  }

  std::size_t waiting() const { return tasks_.size(); }

  // Drops every task that has not fallen due. A task may hold what holds this scheduler (a region
  // keeps itself alive until its next step), so a test ends by discarding them or leaks them. A task
  // asked for while the others are being dropped is dropped too.
  void discard() {
    while (!tasks_.empty()) {
      std::vector<Task> gone;
      gone.swap(tasks_);
    }
  }

 private:
  struct Task {
    double due;
    int order;
    std::function<void()> run;
  };

  void move_to(double when) {
    if (!(when > clock_->monotonic())) return;
    if constexpr (requires(TestClock& c) { c.set(when); }) {
      clock_->set(when);
    } else {
      clock_->advance(when - clock_->monotonic());
    }
  }

  std::shared_ptr<TestClock> clock_;
  std::vector<Task> tasks_;
  int next_ = 0;
};

}  // namespace vesk::test
