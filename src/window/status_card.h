#pragma once
// The rail status card: a passing message for six seconds, a held message that stays until Copy or
// the close button, and the first words of the last dictation with Copy and Fix a word. The status
// line, Copy and Fix a word are the main window's widgets, handed in and laid out here.

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>

class QGraphicsOpacityEffect;
class QHBoxLayout;
class QPushButton;
class QTimer;
class QVariantAnimation;
class QVBoxLayout;

namespace vesk::window {

// A small round dot: the ready colour when ready, CORAL otherwise.
class StatusDot final : public QWidget {
  Q_OBJECT
 public:
  explicit StatusDot(QString ready_color = {}, int size = 10, QWidget* parent = nullptr);
  void set_ready(bool ready);
  bool ready() const { return ready_; }
  QColor color() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString ready_color_;
  bool ready_ = false;
};

class RailCard final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int SHOW_MS = 6000;
  static constexpr int HOVER_MS = 2000;
  static constexpr int PREVIEW_WORDS = 10;
  static constexpr int FADE_MS = 180;

  RailCard(QLabel* message, QPushButton* copy_button, QPushButton* fix_button, std::function<bool()> reduced_motion,
           QWidget* parent = nullptr);

  void set_preview(const QString& text);
  bool has_last() const;
  void refresh();
  void watch_rail(QWidget* companion);
  void show_notice(const QString& text);
  void clear_notice();
  void hold();
  void release();
  void close_card();
  void settle();
  // The message timer ran out: re-armed for HOVER_MS while the pointer rests on the card or a
  // control in it has focus, else the message clears. The timer calls it; tests call it directly.
  void expire();

  bool held = false;
  QString notice;
  bool last_dismissed = false;

  QLabel* message;
  QPushButton* copy_button;
  QPushButton* fix_button;
  StatusDot* dot;
  QLabel* heading;
  QPushButton* close_button;
  QLabel* preview;
  // What a held card shows in place of the status line: the held message itself, while the status
  // line goes on taking the lines that come after it.
  QLabel* held_message;
  QTimer* timer;
  QVariantAnimation* fade;
  QGraphicsOpacityEffect* opacity;
  QPointer<QWidget> companion;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void appear();
  void fit_to_rail();
  void measure(QWidget* rail);
  bool pointer_inside() const;
  bool focus_inside() const;
  QLabel* shown_message() const;

  std::function<bool()> reduced_motion_;
  QVBoxLayout* column_;
  QHBoxLayout* top_row_;
  QHBoxLayout* actions_;
};

}  // namespace vesk::window
