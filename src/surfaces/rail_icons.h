#pragma once
// The navigation rail's glyphs: one small vector drawing per page plus help and quit, each with a pose
// for every hover progress t from 0 (rest) to 1 (hovered), drawn on an 18-unit grid with strokes snapped
// to whole device pixels. RailIcon plays a glyph's motion while its button is hovered or has keyboard
// focus; with reduced motion it jumps to the end pose, and an idle icon runs no timer.

#include "core/clock.h"

#include <QColor>
#include <QPen>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QAbstractButton;
class QPainter;

namespace vesk::surfaces::rail_icons {

inline constexpr double GRID = 18.0;   // side of the glyph box, logical px
inline constexpr double STROKE = 1.5;  // wanted stroke width before snapping
inline constexpr int FORWARD_MS = 340;
inline constexpr int BACK_MS = 280;

// What one paint knows of the device and the colours.
struct Grid {
  double px = 1.0;        // device pixels per logical unit, at least 0.5
  int device_width = 2;   // the stroke in whole device pixels
  double width = 2.0;     // the same in logical units
  QColor ink;
  std::optional<QColor> fill;  // the body tint of an active icon

  // For a scale of `px` device pixels per unit.
  static Grid at(double px, QColor ink = {}, std::optional<QColor> fill = std::nullopt);
  // A coordinate moved so that a stroke of device_width sits on whole device pixels.
  double snap(double v) const;
  // The solid round-capped, round-joined pen of `width`, in `color` or the ink.
  QPen pen(std::optional<QColor> color = std::nullopt) const;
};

using Painter = void (*)(QPainter& p, double t, const Grid& grid);

// Every kind and its painter, in rail order.
const std::vector<std::pair<QString, Painter>>& PAINTERS();
QStringList kinds();
bool is_kind(const QString& kind);

// Paints the glyph of `kind` at progress t (clamped) into the 18-unit box at the painter's origin.
// Throws std::invalid_argument "unknown rail icon 'x'" for a kind not in PAINTERS.
void paint_icon(QPainter& painter, const QString& kind, double t, const QColor& color, bool active = false,
                const std::optional<QColor>& hover_color = std::nullopt);

class RailIcon : public QWidget {
  Q_OBJECT
 public:
  using ReducedMotion = std::function<bool()>;

  // Checks the kind before any widget exists: std::invalid_argument "unknown rail icon 'x'" when it is
  // not in PAINTERS. `color` is the rest colour (W_MUTED when absent); `reduced_motion` is asked on every
  // change (never reduced when absent); motions are timed on `clock`.
  static RailIcon* create(const QString& kind, const std::optional<QColor>& color = std::nullopt,
                          ReducedMotion reduced_motion = {}, const std::optional<QColor>& hover_color = std::nullopt,
                          QWidget* parent = nullptr, std::shared_ptr<const Clock> clock = SystemClock::shared());

  // Watches `button`'s events (none is consumed) and, for a checkable button, its checked state.
  RailIcon* follow(QAbstractButton* button);
  void set_active(bool active);

  const QString& kind() const { return kind_; }
  bool active() const { return active_; }
  double progress() const { return progress_; }
  bool animating() const { return motion_.has_value(); }
  // The length of the motion that runs, or of the last one, in ms.
  int motion_ms() const { return motion_ms_; }
  // One frame: moves the pose to where the motion stands on the clock now. The frame timer calls it.
  void step();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  RailIcon(QString kind, QColor color, ReducedMotion reduced_motion, std::optional<QColor> hover_color,
           QWidget* parent, std::shared_ptr<const Clock> clock);
  void move_toward(double target);
  void put_at_rest();
  bool reduced() const;

  struct Motion {
    double from;
    double to;
    double started;  // clock seconds
    int ms;
  };

  QString kind_;
  QColor color_;
  std::optional<QColor> hover_color_;
  ReducedMotion reduced_motion_;
  std::shared_ptr<const Clock> clock_;
  double progress_ = 0.0;
  bool active_ = false;
  bool hovered_ = false;
  bool keyboard_focused_ = false;
  std::optional<Motion> motion_;
  int motion_ms_ = 0;
  QTimer* frames_;  // runs only while a motion does
};

}  // namespace vesk::surfaces::rail_icons
