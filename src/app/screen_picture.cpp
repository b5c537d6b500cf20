/*
 * Builds the picture in two passes. The desktop's painter runs first and calls back with window
 * handles, and the callback draws the program's own windows from a map of handles to widgets. A
 * second pass draws the mapped widgets the callback never reached. The `painted` set links the
 * two, so a widget dealt with in the first is not drawn again on top.
 */
#include "app/screen_picture.h"

#include "platform/sim/desktop.h"
#include "platform/sim/monitor_painter.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <map>
#include <set>

namespace vesk::app {

QImage paint_screen(sim::Desktop& desktop, QScreen* screen) {
  if (screen == nullptr) return QImage();
  const QRect area = screen->geometry();
  const double ratio = screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
  std::map<os::Hwnd, QWidget*> own;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // internalWinId only reads the handle, where winId would create a native window as a side
    // effect.
    if (widget->isVisible() && widget->internalWinId() != 0) own[static_cast<os::Hwnd>(widget->internalWinId())] = widget;
  }
  // The monitor's physical rectangle: a window elsewhere is not grabbed only to be clipped away.
  QRect monitor;
  for (const sim::MonitorSpec& m : desktop.monitors()) {
    if (m.device == screen->name().toStdU16String())
      monitor = QRect(m.rect.left, m.rect.top, m.rect.right - m.rect.left, m.rect.bottom - m.rect.top);
  }
  std::set<QWidget*> painted;
  const auto paint_own = [&](QPainter& painter, os::Hwnd hwnd, const QRect& frame) {
    if (!desktop.is_own_window(hwnd)) return false;
    const auto at = own.find(hwnd);
    // A window wholly off this monitor counts as painted without a grab, so the second pass skips
    // it too.
    if (at != own.end() && !frame.intersects(monitor)) {
      painted.insert(at->second);
    } else if (at != own.end()) {
      const QPixmap pixels = at->second->grab();
      painter.drawPixmap(QRectF(frame), pixels, QRectF(pixels.rect()));
      painted.insert(at->second);
    }
    return true;  // a window the toolkit no longer shows leaves nothing behind
  };
  QImage image = sim::paint_monitor(desktop, screen->name().toStdU16String(), paint_own);
  if (image.isNull()) {
    image = QImage(QSize(qRound(area.width() * ratio), qRound(area.height() * ratio)), QImage::Format_ARGB32);
    image.fill(Qt::black);
  }
  image = image.convertToFormat(QImage::Format_ARGB32);
  // At ratio 1 the painter below works in physical pixels.
  image.setDevicePixelRatio(1.0);
  QPainter painter(&image);
  for (const auto& [hwnd, widget] : own) {
    if (painted.count(widget) != 0 || !area.intersects(widget->geometry())) continue;
    const QPixmap pixels = widget->grab();
    const QRect g = widget->geometry();
    // Widget geometry is logical and relative to the whole desktop: at ratio 1.5, a window at x
    // 300 on a screen starting at x 100 lands at pixel 300.
    painter.drawPixmap(QRectF((g.x() - area.x()) * ratio, (g.y() - area.y()) * ratio, g.width() * ratio,
                              g.height() * ratio),
                       pixels, QRectF(pixels.rect()));
  }
  painter.end();
  return image;
}

}  // namespace vesk::app
