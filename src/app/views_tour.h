/*
 * Declares two adapters that each own one tour widget and offer it to the Controller through an
 * abstract view. The widget types are only forward declared, so code including this header does
 * not pull in the tour's widget headers.
 */
#pragma once
// The real tour window and guide card behind the Controller's tour views.

#include "app/views.h"
#include "core/clock.h"
#include "records/storage.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vesk::tour {
// Because these types are incomplete here, the adapters' destructors are declared below and
// defined in the source file, where unique_ptr can see the full type it deletes.
class TourCoach;
class TourWindow;
}  // namespace vesk::tour

namespace vesk::app {

class TourWindowAdapter final : public TourWindowView {
 public:
  TourWindowAdapter(const records::Settings& settings, std::vector<std::pair<QString, QString>> microphones,
                    std::function<bool()> reduced, std::shared_ptr<const Clock> clock = nullptr,
                    QObject* parent = nullptr);
  ~TourWindowAdapter() override;

  // The reference is good only as long as this adapter lives, since window_ owns the window.
  tour::TourWindow& window() const { return *window_; }

  void set_view(const tour::TourView& view, const QString& shortcut, std::optional<bool> app_health,
                bool reader_off) override;
  void show_problem(const QString& message) override;
  void place_under_pointer() override;
  void show_raise_activate() override;
  void hide() override;
  bool isVisible() const override;
  void focus_practice() override;
  std::shared_ptr<live_edit::PracticeBox> practice_box() override;
  const void* practice_editor() const override;
  ReaderView::Practice practice() override;

 private:
  // Used twice: to decide whether practice_box() returns a box, and later by that box to check
  // that it still has the keyboard.
  bool box_focused() const;
  std::unique_ptr<tour::TourWindow> window_;
};

class CoachAdapter final : public CoachView {
 public:
  explicit CoachAdapter(QObject* parent = nullptr);
  ~CoachAdapter() override;

  // The coach is owned by coach_, so callers must not delete it or keep it past the adapter.
  tour::TourCoach& coach() const { return *coach_; }

  void set_target(Target target) override;
  void follow(bool on) override;
  bool following() const override;
  void dock(const QString& text, const QRect& area, const QString& side) override;
  void undock() override;
  bool docked() const override;

 private:
  std::unique_ptr<tour::TourCoach> coach_;
};

}  // namespace vesk::app
