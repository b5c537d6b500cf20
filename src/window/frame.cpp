/*
 * Gives a window without a system frame its own title strip, resize grips and window buttons, and
 * hands the actual moving and resizing to the platform. build_frame_overlays creates the pieces as
 * children of the window, and layout_frame_overlays has to run again whenever the window's size
 * changes. A press on the strip starts a resize or a move at once, except on a maximized window,
 * where it is only remembered until the pointer has travelled far enough. The window is then
 * restored under the cursor, held in place until it stays there, and only then moved.
 */
#include "window/frame.h"

#include "platform/window_drag.h"
#include "surfaces/theme.h"
#include "window/guard.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace vesk::window {

namespace theme = surfaces::theme;

// Finds where a restored window goes so that the cursor stays at the same share of its width. With
// the cursor and grab at x 960 on a 1920 wide maximized window and a normal width of 1000, the
// share is 0.5 and x becomes 960 - 500 = 460. Vertically the grab keeps its distance from the top.
// The result is then kept inside the available area.
QPoint restore_origin(QPoint cursor, QPoint grab, QSize maximized, QSize normal, QRect available) {
  // A zero width would divide by zero, so it counts as a grab at the left edge.
  const double share = maximized.width() == 0 ? 0.0 : static_cast<double>(grab.x()) / maximized.width();
  int x = static_cast<int>(std::nearbyint(cursor.x() - share * normal.width()));
  int y = cursor.y() - grab.y();
  // From above first, then from below: a window wider (or taller) than the area starts at its left (top).
  x = std::min(x, available.right() - normal.width() + 1);
  x = std::max(x, available.left());
  y = std::min(y, available.bottom() - normal.height() + 1);
  y = std::max(y, available.top());
  return {x, y};
}

// Maps a point in the strip to the window edges it touches; no edges means the point is for
// moving. The point (0, 0) gives top and left together. The left edge is tested first, so left and
// right are never both set, even in a very narrow strip.
Qt::Edges title_edges(QPoint point, int width) {
  Qt::Edges edges;
  if (point.y() <= RESIZE_MARGIN) edges |= Qt::TopEdge;
  if (point.x() <= RESIZE_MARGIN) {
    edges |= Qt::LeftEdge;
  } else if (point.x() >= width - RESIZE_MARGIN) {
    edges |= Qt::RightEdge;
  }
  return edges;
}

// Checked before handle_of, because winId() on a widget without a native window would create one
// as a side effect. The null test comes first, so a null window simply gives false.
bool has_native_window(const QWidget* window) {
  return window != nullptr && window->windowHandle() != nullptr && window->testAttribute(Qt::WA_WState_Created);
}

namespace {

platform::Handle handle_of(QWidget* window) { return static_cast<platform::Handle>(window->winId()); }

}  // namespace

// ---------------------------------------------------------------- title strip

TitleBar::TitleBar(QWidget* window) : QWidget(window), window_(window) {
  setFixedHeight(TITLEBAR_HEIGHT);
  // With tracking on, move events arrive without a pressed button, which follow_cursor needs to
  // change the cursor shape on hover.
  setMouseTracking(true);
}

// Edges are tested before the maximized state, so a press on the rim asks for a resize in either
// case. Other buttons, and windows without a native handle, get Qt's default handling.
void TitleBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !has_native_window(window_)) {
    QWidget::mousePressEvent(event);
    return;
  }
  guarded([&] {
    held_ = true;
    const QPoint point = event->position().toPoint();
    const Qt::Edges edges = title_edges(point, width());
    if (edges) {
      platform::start_system_resize(handle_of(window_), edges);
    } else if (window_->isMaximized()) {
      // Only the point is stored, so a plain click or a double click on a maximized window doesn't
      // restore it. mouseMoveEvent takes over from here.
      pull_ = point;
    } else {
      platform::start_system_move(handle_of(window_));
    }
  });
  event->accept();
}

// While a pull is pending, movement shorter than the system's drag distance is ignored. Past it,
// the pull is cleared first so that it fires once, and the window is restored. If leave_maximized
// finds no target, or the window is no longer maximized, the move starts directly.
void TitleBar::mouseMoveEvent(QMouseEvent* event) {
  guarded([&] {
    const QPoint point = event->position().toPoint();
    if (pull_) {
      // The button is already up although no release cleared the pull, so the pull is dropped and
      // the event is treated as plain hovering.
      if (!(event->buttons() & Qt::LeftButton)) {
        pull_.reset();
      } else if ((point - *pull_).manhattanLength() >= QApplication::startDragDistance()) {
        const QPoint pulled = *pull_;
        pull_.reset();
        if (window_->isMaximized()) {
          if (auto target = leave_maximized(event->globalPosition().toPoint(), pulled)) {
            // settle starts the system move itself once the window rests, so this path returns
            // without starting one.
            settle(*target, 0, 0);
            return;
          }
        }
        if (has_native_window(window_)) platform::start_system_move(handle_of(window_));
        return;
      } else {
        return;
      }
    }
    follow_cursor(point);
  });
}

void TitleBar::follow_cursor(QPoint point) {
  const Qt::Edges edges = title_edges(point, width());
  if (edges == Qt::TopEdge) {
    setCursor(Qt::SizeVerCursor);
  } else if (edges == (Qt::TopEdge | Qt::LeftEdge)) {
    setCursor(Qt::SizeFDiagCursor);
  } else if (edges == (Qt::TopEdge | Qt::RightEdge)) {
    setCursor(Qt::SizeBDiagCursor);
  } else {
    unsetCursor();
  }
}

// Restores the window under the cursor and returns its target position, or nothing if no normal
// geometry is known. The normal geometry, the maximized size and the grab point are all read
// before showNormal, because they describe the window as it was grabbed.
std::optional<QPoint> TitleBar::leave_maximized(QPoint global, QPoint pulled) {
  const QRect normal = window_->normalGeometry();
  if (normal.isEmpty()) return std::nullopt;
  const QSize maximized = window_->size();
  // The pull was recorded in the strip's coordinates, while restore_origin measures from the
  // window's corner.
  const QPoint grab = mapTo(window_, pulled);
  QScreen* screen = window_->screen();
  const QRect available = screen != nullptr ? screen->availableGeometry() : window_->geometry();
  const QPoint target = restore_origin(global, grab, maximized, normal.size(), available);
  window_->showNormal();
  window_->move(target);
  return target;
}

// Windows finishes a restore a moment after the request and may put the window back at its old
// normal place; the window is held at the target until it stays there, then Windows takes the drag.
void TitleBar::settle(QPoint target, int quiet, int turns) {
  if (window_->isMaximized() || window_->pos() != target) {
    if (!window_->isMaximized()) window_->move(target);
    quiet = 0;
  } else {
    ++quiet;
  }
  // SETTLE_LIMIT ends the wait even if the window never rests, so the timer chain can't run
  // forever.
  if (quiet < SETTLE_TURNS && turns < SETTLE_LIMIT) {
    // A zero timer lets pending window events be handled between checks; a plain loop would block
    // them. With this as the context, the timer is dropped if the strip is destroyed.
    QTimer::singleShot(0, this, [this, target, quiet, turns] { guarded([&] { settle(target, quiet, turns + 1); }); });
    return;
  }
  // If the button was released during the wait, held_ is false and no move starts, so the window
  // doesn't stick to a cursor that no longer holds it.
  if (held_ && has_native_window(window_)) platform::start_system_move(handle_of(window_));
}

void TitleBar::mouseReleaseEvent(QMouseEvent* event) {
  pull_.reset();
  held_ = false;
  QWidget::mouseReleaseEvent(event);
}

// Double clicks on the rim are left to the default handling, since the rim is for resizing. The
// pending pull is cleared first, so the toggle isn't followed by a drag restore.
void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
  pull_.reset();
  if (event->button() == Qt::LeftButton && !title_edges(event->position().toPoint(), width())) {
    guarded([&] { toggle_maximized(window_); });
    event->accept();
    return;
  }
  QWidget::mouseDoubleClickEvent(event);
}

// The strip lies over the top of the page and would swallow the wheel there, so the event is
// passed to the scroll area beneath. The current page may be a scroll area itself or contain one;
// if neither holds, the default handling applies.
void TitleBar::wheelEvent(QWheelEvent* event) {
  QAbstractScrollArea* area = nullptr;
  if (pages_ && pages_->currentWidget()) {
    QWidget* page = pages_->currentWidget();
    area = qobject_cast<QAbstractScrollArea*>(page);
    if (!area) area = page->findChild<QAbstractScrollArea*>();
  }
  if (!area || !area->viewport()) {
    QWidget::wheelEvent(event);
    return;
  }
  // A scroll area receives wheel input through its viewport, so the event goes there, with the
  // position converted to the viewport's coordinates and the other values kept.
  QWidget* viewport = area->viewport();
  const QPointF local = viewport->mapFromGlobal(event->globalPosition());
  QWheelEvent forwarded(local, event->globalPosition(), event->pixelDelta(), event->angleDelta(), event->buttons(),
                        event->modifiers(), event->phase(), event->inverted(), event->source());
  QCoreApplication::sendEvent(viewport, &forwarded);
  event->accept();
}

// ---------------------------------------------------------------- grips

ResizeGrip::ResizeGrip(QWidget* window, Qt::Edges edges, Qt::CursorShape cursor) : QWidget(window), edges_(edges) {
  setCursor(cursor);
}

// The grip acts on its top-level window and always resizes along the edges it was built with, so
// the edges and the cursor shape passed to the constructor have to match.
void ResizeGrip::mousePressEvent(QMouseEvent* event) {
  QWidget* top = window();
  if (event->button() != Qt::LeftButton || !has_native_window(top)) {
    QWidget::mousePressEvent(event);
    return;
  }
  guarded([&] { platform::start_system_resize(handle_of(top), edges_); });
  event->accept();
}

// ---------------------------------------------------------------- maximize glyph

MaximizeButton::MaximizeButton(QWidget* strip) : QPushButton(strip) {
  setObjectName(QStringLiteral("winMax"));
  setFixedSize(30, 30);
  setCursor(Qt::ArrowCursor);
  setFocusPolicy(Qt::TabFocus);
}

// The base class paints the button first, then the glyph goes on top: one square to maximize, two
// overlapping squares to restore. The state is read from the window at each paint, so a state
// change needs a repaint to show.
void MaximizeButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  guarded([&] {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    QPen pen(QColor(underMouse() ? theme::TEXT : theme::W_MUTED));
    pen.setWidthF(1.2);
    painter.setPen(pen);
    const QPointF c = QRectF(rect()).center();
    const bool maximized = window() != nullptr && window()->isMaximized();
    if (!maximized) {
      painter.drawRect(QRectF(c.x() - SIDE / 2, c.y() - SIDE / 2, SIDE, SIDE));
      return;
    }
    const double span = SIDE + OFFSET;
    const double left = c.x() - span / 2;
    const double top = c.y() - span / 2;
    const QRectF front(left, top + OFFSET, SIDE, SIDE);
    painter.drawRect(front);
    const double front_right = left + SIDE;
    // Only the visible part of the back square is drawn: up from the front square's top, across,
    // down, and back to the front square's right side. With a SIDE of 8 and an OFFSET of 2,
    // measured from left and top, it runs (2, 2), (2, 0), (10, 0), (10, 8), (8, 8). A full square
    // would show lines through the front one.
    const QPointF back[] = {{front.left() + OFFSET, front.top()},
                            {front.left() + OFFSET, top},
                            {left + span, top},
                            {left + span, top + SIDE},
                            {front_right, top + SIDE}};
    painter.drawPolyline(back, 5);
  });
}

// ---------------------------------------------------------------- the window's overlays

namespace {

QPushButton* window_button(QWidget* strip, const QString& text, const QString& name, const QString& accessible,
                           const QString& tip) {
  auto* button = new QPushButton(text, strip);
  button->setObjectName(name);
  button->setFixedSize(30, 30);
  button->setCursor(Qt::ArrowCursor);
  button->setFocusPolicy(Qt::TabFocus);
  button->setAccessibleName(accessible);
  button->setToolTip(tip);
  return button;
}

}  // namespace

// Has to be called after each change of the maximized state to keep the name and tooltip right.
// The update() call repaints the glyph, which looks up the state for itself.
void sync_maximize_button(QPushButton* button, bool maximized) {
  if (button == nullptr) return;
  button->setAccessibleName(maximized ? QStringLiteral("Restore Vesk") : QStringLiteral("Maximize Vesk"));
  button->setToolTip(maximized ? QStringLiteral("Restore") : QStringLiteral("Maximize"));
  button->update();
}

void toggle_maximized(QWidget* window) {
  if (window->isMaximized()) {
    window->showNormal();
  } else {
    window->showMaximized();
  }
}

// The window becomes the parent of the strip and the grips and deletes them, so the returned
// struct only borrows the pointers. The strip is given the pages so that it can forward wheel
// events to the current one.
FrameOverlays build_frame_overlays(QWidget* window, QStackedWidget* pages) {
  FrameOverlays o;
  o.titlebar = new TitleBar(window);
  o.titlebar->set_pages(pages);
  auto* strip = new QHBoxLayout(o.titlebar);
  strip->setContentsMargins(0, 8, 12, 0);
  strip->setSpacing(4);
  strip->addStretch();
  o.minimize_button = window_button(o.titlebar, QStringLiteral("\u2212"), QStringLiteral("winMin"),
                                    QStringLiteral("Minimize Vesk"), QStringLiteral("Minimize"));
  QObject::connect(o.minimize_button, &QPushButton::clicked, window, [window] { window->showMinimized(); });
  o.maximize_button = new MaximizeButton(o.titlebar);
  QObject::connect(o.maximize_button, &QPushButton::clicked, window, [window] { guarded([&] { toggle_maximized(window); }); });
  o.close_button = window_button(o.titlebar, QStringLiteral("\u00D7"), QStringLiteral("winClose"),
                                 QStringLiteral("Close Vesk"), QStringLiteral("Close"));
  QObject::connect(o.close_button, &QPushButton::clicked, window, [window] { window->close(); });
  strip->addWidget(o.minimize_button);
  strip->addWidget(o.maximize_button);
  strip->addWidget(o.close_button);
  // The window may already be maximized when the overlays are built, so the button is matched to
  // it once here.
  sync_maximize_button(o.maximize_button, window->isMaximized());

  // The order is fixed: layout_frame_overlays places the grips by index as left, right, bottom,
  // bottom left and bottom right.
  o.grips = {new ResizeGrip(window, Qt::LeftEdge, Qt::SizeHorCursor),
             new ResizeGrip(window, Qt::RightEdge, Qt::SizeHorCursor),
             new ResizeGrip(window, Qt::BottomEdge, Qt::SizeVerCursor),
             new ResizeGrip(window, Qt::BottomEdge | Qt::LeftEdge, Qt::SizeBDiagCursor),
             new ResizeGrip(window, Qt::BottomEdge | Qt::RightEdge, Qt::SizeFDiagCursor)};
  // Raising in list order puts the corner grips above the side grips, which reach into the same
  // corners. Otherwise a corner would resize in one direction only.
  for (ResizeGrip* grip : o.grips) grip->raise();
  layout_frame_overlays(o, window->size());
  return o;
}

// Without a strip the overlays haven't been built and there is nothing to place, so an early
// resize event does no harm.
void layout_frame_overlays(const FrameOverlays& o, QSize size) {
  if (o.titlebar == nullptr) return;
  const int w = size.width();
  const int h = size.height();
  const int m = RESIZE_MARGIN;
  o.titlebar->setGeometry(0, 0, w, TITLEBAR_HEIGHT);
  // The side grips start one margin below the top and run to the bottom edge: with a margin of 6
  // and a height of 600, from y 6 for 594 pixels. max keeps the length from going negative in a
  // tiny window.
  o.grips[0]->setGeometry(0, m, m, std::max(0, h - m));
  o.grips[1]->setGeometry(w - m, m, m, std::max(0, h - m));
  o.grips[2]->setGeometry(m, h - m, std::max(0, w - 2 * m), m);
  o.grips[3]->setGeometry(0, h - m, m, m);
  o.grips[4]->setGeometry(w - m, h - m, m, m);
  // The strip, not the side grips, takes the top 44 px.
  o.titlebar->raise();
}

}  // namespace vesk::window
