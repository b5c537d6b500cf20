#pragma once
// The main window's own frame: a transparent title strip with its three window buttons, five
// invisible resize grips, and the rule for where a window dragged out of the maximized state lands.
// Windows itself moves, sizes, snaps and maximizes the window: presses here are handed to the
// system's move and size loop (platform/window_drag.h).

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <array>
#include <optional>

#include <QStackedWidget>

namespace vesk::window {

inline constexpr int TITLEBAR_HEIGHT = 44;  // the strip's height, logical px
inline constexpr int RESIZE_MARGIN = 6;     // grip thickness and the strip's edge zones, logical px

// The top-left corner at which a window leaving the maximized state under the pointer lands:
// the pointer keeps its share of the width and its depth into the strip, and the window stays on
// the available rectangle (a window wider than it starts at its left edge). Pure.
QPoint restore_origin(QPoint cursor, QPoint grab, QSize maximized, QSize normal, QRect available);

// The edges a point of the title strip (strip coordinates) lies on: y ≤ 6 top, x ≤ 6 left,
// else x ≥ width − 6 right.
Qt::Edges title_edges(QPoint point, int width);

// Whether `window` has a native window to hand drags to.
bool has_native_window(const QWidget* window);

class TitleBar final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int SETTLE_TURNS = 2;
  static constexpr int SETTLE_LIMIT = 12;

  explicit TitleBar(QWidget* window);

  // The stack whose current page scrolls under a wheel turn over the strip.
  void set_pages(QStackedWidget* pages) { pages_ = pages; }

  const std::optional<QPoint>& pull() const { return pull_; }
  bool held() const { return held_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  std::optional<QPoint> leave_maximized(QPoint global, QPoint pulled);
  void settle(QPoint target, int quiet, int turns);
  void follow_cursor(QPoint point);

  QWidget* window_;
  QPointer<QStackedWidget> pages_;
  std::optional<QPoint> pull_;
  bool held_ = false;
};

class ResizeGrip final : public QWidget {
  Q_OBJECT
 public:
  ResizeGrip(QWidget* window, Qt::Edges edges, Qt::CursorShape cursor);
  Qt::Edges edges() const { return edges_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  Qt::Edges edges_;
};

// The maximize/restore button: the glyph is painted to match the weight of "−" and "×".
class MaximizeButton final : public QPushButton {
  Q_OBJECT
 public:
  static constexpr double SIDE = 9.0;
  static constexpr double OFFSET = 2.5;
  explicit MaximizeButton(QWidget* strip);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The overlays of the frame, children of the window above its central widget.
struct FrameOverlays {
  TitleBar* titlebar = nullptr;
  QPushButton* minimize_button = nullptr;
  MaximizeButton* maximize_button = nullptr;
  QPushButton* close_button = nullptr;
  std::array<ResizeGrip*, 5> grips{};  // left, right, bottom, bottom-left, bottom-right
};

// Builds the strip, its buttons and the grips (made after the central widget, so they stack above
// it), names the maximize button and lays them out. A wheel over the strip scrolls `pages`.
FrameOverlays build_frame_overlays(QWidget* window, QStackedWidget* pages);
void layout_frame_overlays(const FrameOverlays& overlays, QSize size);
// Names the maximize button for the window's state ("Restore Vesk" / "Maximize Vesk") and repaints.
void sync_maximize_button(QPushButton* button, bool maximized);
// Normal when maximized, else maximized.
void toggle_maximized(QWidget* window);

}  // namespace vesk::window
