#pragma once
// The full-screen picker of point to read. It covers one monitor with the image frozen before any
// reader window showed, under a dark veil, with a hint pill at the bottom and, when the owner had
// text highlighted, a "Read highlighted" chip. The owner points (a click reads from the sentence
// under the pointer on), drags over text (a range), drags anywhere else (a region of the screen) or
// presses the chip (the highlighted text).
//
// It is a view: it reports pointer positions, drags and the one pick by signals and marks what the
// reader engine answers; then it plays a short click or pick animation, fades out and is disposed.
// The render mode poses it by setting the public fields below and grabbing it, so painting reads
// those fields and nothing else. Everything runs on the UI thread; time (for the hover throttle)
// comes from the injected clock.

#include "core/clock.h"
#include "platform/win32.h"
#include "reader/reader_capture.h"
#include "reader/reader_state.h"

#include <QEasingCurve>
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vesk::reader::ui {

// What a picker is opened with besides its snapshot and target.
struct PickerOptions {
  bool highlight = false;               // the owner has a readable highlighted selection: offer the chip
  std::vector<QRectF> highlight_rects;  // its line rectangles
  bool reduced_motion = false;
  QWidget* parent = nullptr;
  std::shared_ptr<Clock> clock;  // the system clock when null
};

class SelectionOverlay : public QWidget {
  Q_OBJECT

 public:
  static constexpr int CLICK_SLOP = 4;
  static constexpr int HOVER_MIN_PX = 3;
  static constexpr double HOVER_MIN_S = 0.04;
  static constexpr int NEAR_TEXT = 3;
  static inline const QColor VEIL = QColor(10, 20, 32, 165);
  static inline const QString HINT_TITLE = QStringLiteral("Click where to start");
  static inline const QString HINT_DETAIL = QStringLiteral("Drag to choose");
  static inline const QString CHIP_TEXT = QStringLiteral("Read highlighted");

  enum class Mode { idle, text_drag, rect_drag, picked };
  // "idle", "text-drag", "rect-drag" or "picked".
  static QString mode_name(Mode mode);

  using Options = PickerOptions;
  SelectionOverlay(capture::MonitorSnapshot snapshot, std::optional<platform::Target> target = std::nullopt,
                   Options options = {});
  ~SelectionOverlay() override;

  // --- What the reader engine calls -------------------------------------------------------------
  void show_hover(const std::vector<QRectF>& rects, bool rtl = false);
  void show_range(const std::vector<QRectF>& rects, bool rtl = false);
  void play_click(const std::vector<QRectF>& rects, std::function<void()> then, bool rtl = false);
  void play_pick(std::function<void()> then);
  void hide_for_extraction();
  void cancel();
  void dispose();

  // The hint pill's and the chip's rectangles (the chip's absent when there is none).
  QRectF hint_rect() const;
  std::optional<QRectF> chip_rect() const;

  // --- State (the render mode sets several of these directly) -----------------------------------
  capture::MonitorSnapshot snapshot;
  std::optional<platform::Target> target;
  bool highlight = false;
  std::vector<QRectF> highlight_rects;
  bool reduced_motion = false;
  Mode mode = Mode::idle;
  std::optional<ReaderPick> pick;
  std::optional<QPoint> press;
  bool press_on_text = false;
  std::vector<QRectF> hover_rects;
  bool hover_rtl = false;
  std::vector<QRectF> _hover_prev;
  bool _hover_prev_rtl = false;
  std::vector<QRectF> range_rects;
  bool range_rtl = false;
  std::optional<QRect> region;
  std::optional<std::pair<QPoint, double>> last_hover;
  std::optional<QPoint> pending_hover;
  std::optional<double> last_drag;
  bool chip_hover = false;
  bool disposed = false;
  std::optional<QImage> _blurred_image;
  bool shown_once = false;

  // Animated values, 0 to 1.
  double _veil = 1;
  double _hint = 1;
  double _hover_mix = 1;
  double _opacity = 1;
  double _ripple = 1;
  double _pulse = 0;
  double _blur = 0;
  double _chip_lift = 0;
  std::optional<QPoint> _ripple_at;

  // The running tween of each value, by name ("_veil", "_hint", ...).
  std::map<QString, QVariantAnimation*> _tweens;
  QTimer _flush;      // reports a held-back hover
  QTimer _hint_wait;  // starts the hint 80 ms after the first show

  // One paint of the whole picker onto `painter`, from the fields above.
  void paint_picker(QPainter& painter);

 signals:
  void hovered(QPoint point);
  void dragged(QPoint from, QPoint to);
  void picked(const vesk::reader::ReaderPick& pick);
  void cancelled();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Animates the value `name` from `start` (its current value when absent) to `end`; `then` runs at
  // the end unless the picker was disposed. Under reduced motion, or for a duration of 0 or less, the
  // value jumps and `then` runs before this returns.
  void animate_value(const QString& name, std::optional<double> start, double end, int ms,
                     QEasingCurve easing = QEasingCurve::OutCubic, std::function<void()> then = nullptr);
  double* value_of(const QString& name);

  void on_move(QPoint point);
  void on_press(QPoint point);
  void on_release(QPoint point);
  void throttle_hover(QPoint point);
  void flush_hover();
  void report_hover(QPoint point);
  void make_pick(ReaderPick made);
  void exit(std::function<void()> then);
  bool near_text(QPoint point) const;
  void stop_tween(const QString& name);
  double now() const { return clock_->monotonic(); }

  void paint_marks(QPainter& p);
  void paint_ripple(QPainter& p);
  void paint_hint(QPainter& p);
  void paint_chip(QPainter& p);

  std::shared_ptr<Clock> clock_;
};

}  // namespace vesk::reader::ui
