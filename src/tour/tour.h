#pragma once
// The guided tour's state: the step the owner is on, the steps done, whether the tour is still
// pending, and what really completes each step. No toolkit objects: the window and the guide card
// only display, and the Controller reports real outcomes here. The state lives in the shared
// Settings record, so it survives restarts.

#include "records/storage.h"
#include "tour/tour_steps.h"

#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace vesk::tour {

// The practice steps that move on by themselves once completed.
inline const QStringList AUTO_ADVANCE = {
    QStringLiteral("dictate"), QStringLiteral("translate"), QStringLiteral("polish"),
    QStringLiteral("read"),    QStringLiteral("anywhere"),
};

// One passage the system placed while the tour runs.
struct Inserted {
  QString where;  // "tour", "app" or "elsewhere"
  bool translated = false;
  bool polished = false;
  bool kept = false;
};

// A snapshot of the tour, handed to the change callback and the window.
struct TourView {
  bool pending = false;
  QString step = QStringLiteral("welcome");
  int index = 0;
  int total = 8;
  bool completed = false;
  std::optional<QString> outcome;  // "done" or "kept" while completed
  QSet<QString> done_steps;
  bool history_choice_made = false;
  bool keep_history = false;

  bool auto_advances() const {
    return completed && (outcome == QStringLiteral("done") || outcome == QStringLiteral("kept")) &&
           AUTO_ADVANCE.contains(step);
  }
  bool operator==(const TourView&) const = default;
};

// What the practice passage answers to one of the reader's pointer questions, in global logical
// pixels (the answer a pointer lane would give).
struct PassageAnswer {
  QString text;
  std::vector<QRectF> rects;
  bool complete = true;
  bool rtl = false;
};

class Tour {
 public:
  using OnChange = std::function<void(const TourView&)>;
  // `settings` is shared, not owned.
  explicit Tour(records::Settings& settings, OnChange on_change = {});

  TourView view() const;
  bool pending() const;

  // A passage was placed; true when it completed the current step.
  bool inserted(const Inserted& passage);
  // The reader reached "reading"; completes "read".
  bool reading_started();
  // The owner's history choice; always saved and notified.
  bool choose_history(bool enabled);
  bool advance();
  bool skip_step();
  bool skip_tour();
  bool finish();
  bool start();

  void set_on_change(OnChange on_change) { on_change_ = std::move(on_change); }

 private:
  bool complete_step(const QString& step, const QString& outcome = QStringLiteral("done"));
  void move_to_step(const QString& step);
  void end();
  void save_and_notify();
  QString current_step() const;

  records::Settings& settings_;
  OnChange on_change_;
  std::optional<QString> outcome_;
};

}  // namespace vesk::tour
