#pragma once
// The guide card: a small card that never takes the keyboard and points, with a tail, at the part of
// the real dictation card the owner should use next. On the "anywhere" step it waits docked in a
// bottom corner with Skip and Back to the tour.

#include "tour/coach_hint.h"

#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <tuple>
#include <utility>

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace vesk::tour {

class TourCoach : public QWidget {
  Q_OBJECT
 public:
  static constexpr int TAIL = 8;
  static constexpr int MAX_TEXT = 290;
  using Target = std::function<std::optional<std::pair<QString, std::optional<QRectF>>>()>;

  explicit TourCoach(Target target = {}, QWidget* parent = nullptr);

  bool following() const;
  void follow(bool on);
  void refresh();
  void dock(const QString& text, const QRect& area, const QString& side = QStringLiteral("right"));
  void undock();
  bool docked() const { return docked_; }
  bool below() const { return below_; }
  double tail_x() const { return tail_x_; }
  QString text() const;
  // How many times the text was set (it is set only when it changed).
  int text_sets() const { return text_sets_; }
  QLabel* text_label() const { return text_; }
  QWidget* action_row() const { return actions_; }
  void set_target(Target target) { target_ = std::move(target); }

 signals:
  void back_requested();
  void skip_requested();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void set_text(const QString& text);
  void set_margins();
  void show_quietly();

  Target target_;
  bool below_ = false;
  bool docked_ = false;
  double tail_x_ = 0;
  int text_sets_ = 0;
  QLabel* text_;
  QWidget* actions_;
  QVBoxLayout* column_;
  QTimer* follow_timer_;
};

}  // namespace vesk::tour
