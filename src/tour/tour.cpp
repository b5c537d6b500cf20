/*
 * Moves the guided tour through STEPS and keeps its progress in the shared settings record.
 * Reports such as inserted() and reading_started() complete the current step, while advance()
 * moves to the next one, whether or not the current step was completed. Each change to the record
 * ends in save_and_notify(), which saves and then hands the callback a fresh view(). The outcome
 * is held only in memory beside that record.
 */
#include "tour/tour.h"

#include "core/log.h"

namespace vesk::tour {

Tour::Tour(records::Settings& settings, OnChange on_change) : settings_(settings), on_change_(std::move(on_change)) {
  // The outcome is not stored: a step already done reads "done" after a restart.
  if (settings_.tour_done.contains(settings_.tour_step)) outcome_ = QStringLiteral("done");
}

// A stored step that is not in STEPS reads as the first one, so the index in view() is never -1.
QString Tour::current_step() const {
  return STEPS.contains(settings_.tour_step) ? settings_.tour_step : STEPS.front();
}

bool Tour::pending() const { return settings_.tour_version < CURRENT_TOUR_VERSION; }

TourView Tour::view() const {
  TourView v;
  v.step = current_step();
  v.pending = pending();
  v.index = static_cast<int>(STEPS.indexOf(v.step));
  v.total = static_cast<int>(STEPS.size());
  v.completed = settings_.tour_done.contains(v.step);
  if (v.completed) v.outcome = outcome_;
  for (const QString& step : settings_.tour_done) v.done_steps.insert(step);
  v.history_choice_made = settings_.history_choice_made;
  v.keep_history = settings_.keep_history;
  return v;
}

bool Tour::inserted(const Inserted& passage) {
  const QString step = current_step();
  bool qualifies = false;
  // Steps not named here, such as "read", leave the flag false, so a passage cannot complete them.
  if (step == QStringLiteral("dictate")) qualifies = true;
  else if (step == QStringLiteral("translate")) qualifies = passage.translated;
  else if (step == QStringLiteral("polish")) qualifies = passage.polished;
  else if (step == QStringLiteral("anywhere")) qualifies = passage.where == QStringLiteral("elsewhere");
  if (!qualifies) return false;
  const bool kept = step == QStringLiteral("polish") && passage.kept;
  return complete_step(step, kept ? QStringLiteral("kept") : QStringLiteral("done"));
}

bool Tour::reading_started() {
  if (current_step() != QStringLiteral("read")) return false;
  return complete_step(QStringLiteral("read"));
}

bool Tour::choose_history(bool enabled) {
  settings_.keep_history = enabled;
  settings_.history_choice_made = true;
  // Completed inline, since complete_step() would save and notify by itself and the callback would
  // run twice.
  if (pending() && current_step() == QStringLiteral("choices") &&
      !settings_.tour_done.contains(QStringLiteral("choices"))) {
    settings_.tour_done.append(QStringLiteral("choices"));
    outcome_ = QStringLiteral("done");
  }
  save_and_notify();
  return true;
}

bool Tour::advance() {
  if (!pending()) return false;
  const QString step = current_step();
  const qsizetype index = STEPS.indexOf(step);
  if (index + 1 >= STEPS.size()) return false;
  // Only the first step counts as done by being left; a later one left early stays out of
  // tour_done and can be shown as skipped.
  if (index == 0 && !settings_.tour_done.contains(step)) settings_.tour_done.append(step);
  move_to_step(STEPS.at(index + 1));
  return true;
}

bool Tour::skip_step() { return advance(); }

bool Tour::skip_tour() {
  if (!pending()) return false;
  log::warning(QStringLiteral("tour: skipped at step=%1").arg(current_step()));
  end();
  return true;
}

bool Tour::finish() {
  if (!pending() || current_step() != QStringLiteral("done")) return false;
  log::warning(QStringLiteral("tour: finished"));
  end();
  return true;
}

bool Tour::start() {
  settings_.tour_version = 0;
  settings_.tour_done = QStringList();
  move_to_step(STEPS.front());
  return true;
}

bool Tour::complete_step(const QString& step, const QString& outcome) {
  // This guard keeps a step from being listed twice, so a second passage on the same step returns
  // false and saves nothing.
  if (!pending() || settings_.tour_done.contains(step)) return false;
  settings_.tour_done.append(step);
  outcome_ = outcome;
  log::warning(QStringLiteral("tour: step=%1 completed outcome=%2").arg(step, outcome));
  save_and_notify();
  return true;
}

void Tour::move_to_step(const QString& step) {
  settings_.tour_step = step;
  // A history choice made earlier completes "choices" on arrival, and this must precede the
  // outcome test below.
  if (step == QStringLiteral("choices") && settings_.history_choice_made && !settings_.tour_done.contains(step))
    settings_.tour_done.append(step);
  if (settings_.tour_done.contains(step)) outcome_ = QStringLiteral("done");
  else outcome_.reset();
  save_and_notify();
}

void Tour::end() {
  settings_.tour_version = CURRENT_TOUR_VERSION;
  save_and_notify();
}

void Tour::save_and_notify() {
  // The whole record is written first; a failed write reaches the caller before any callback.
  settings_.save();
  // The callback is the very last thing: it may call back into the tour.
  if (on_change_) on_change_(view());
}

}  // namespace vesk::tour
