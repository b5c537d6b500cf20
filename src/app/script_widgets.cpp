/*
 * Answers the script by looking widgets up afresh on each call: a top-level window by its title,
 * then, for the pointer and text requests, the widgets inside it. No widget pointer is kept
 * between calls, so none can go stale. The pointer and grab actions give back nothing when they
 * succeed and a short reason when they fail, while the text query answers only yes or no.
 */
#include "app/script_widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QWidget>

namespace vesk::app {
namespace {

// A visible window wins at once. A hidden one is the answer only when no visible window has the
// title, which lets callers tell a hidden window from a missing one.
QWidget* window_titled(const std::string& title) {
  const QString wanted = QString::fromStdString(title);
  QWidget* hidden = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowTitle() != wanted) continue;
    if (widget->isVisible()) return widget;
    hidden = widget;
  }
  return hidden;
}

// Searches children at every depth with the same preference for a visible match; among hidden ones
// the first found is kept.
QWidget* widget_named(QWidget* window, const std::string& name) {
  const QString wanted = QString::fromStdString(name);
  // A window may be named by its own accessible name too (a card that is one control).
  if (window->accessibleName() == wanted) return window;
  QWidget* hidden = nullptr;
  for (QWidget* child : window->findChildren<QWidget*>()) {
    if (child->accessibleName() != wanted) continue;
    if (child->isVisible()) return child;
    if (hidden == nullptr) hidden = child;
  }
  return hidden;
}

// `button` is the one that caused the event and `held` the buttons down after it: a press has left
// in both, a release has left and none. The centre is taken in floating point, so a 100 by 30
// widget is hit at (50, 15), where the integer QRect centre would be (49, 14).
void send_mouse(QWidget* widget, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held) {
  const QPointF local = QRectF(widget->rect()).center();
  const QPointF global = widget->mapToGlobal(local);
  QMouseEvent event(type, local, local, global, button, held, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

std::optional<std::string> pointer(sim::ScriptEvent::Kind kind, const std::string& title, const std::string& name) {
  QWidget* window = window_titled(title);
  if (window == nullptr) return "no window \"" + title + "\"";
  if (!window->isVisible()) return "window \"" + title + "\" is hidden";
  QWidget* widget = widget_named(window, name);
  if (widget == nullptr) return "no widget \"" + name + "\" in \"" + title + "\"";
  if (!widget->isVisible()) return "widget \"" + name + "\" in \"" + title + "\" is hidden";
  if (!widget->isEnabled()) return "widget \"" + name + "\" in \"" + title + "\" is disabled";
  if (kind == sim::ScriptEvent::Kind::Hover) {
    const QPointF local = QRectF(widget->rect()).center();
    // The pointer itself moves there: a card that watches where the pointer rests sees it too.
    QCursor::setPos(widget->mapToGlobal(local).toPoint());
    // The enter and move events are delivered directly, so the widget has handled both when this
    // returns, whatever the platform reports about the moved cursor.
    QEnterEvent enter(local, local, widget->mapToGlobal(local));
    QApplication::sendEvent(widget, &enter);
    send_mouse(widget, QEvent::MouseMove, Qt::NoButton, Qt::NoButton);
    return std::nullopt;
  }
  // Qt gives focus on a click only for events from the window system, so a sent press needs it
  // done by hand. The mask also matches StrongFocus, which contains ClickFocus.
  if (widget->focusPolicy() & Qt::ClickFocus) widget->setFocus(Qt::MouseFocusReason);
  send_mouse(widget, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
  send_mouse(widget, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton);
  return std::nullopt;
}

// The text must lie, in the same case, within one visible label, button or plain text editor; a
// phrase split over two widgets is not found.
bool shows(const std::string& title, const std::string& text) {
  QWidget* window = window_titled(title);
  if (window == nullptr || !window->isVisible()) return false;
  const QString wanted = QString::fromStdString(text);
  for (QWidget* child : window->findChildren<QWidget*>()) {
    if (!child->isVisible()) continue;
    QString shown;
    if (auto* label = qobject_cast<QLabel*>(child)) shown = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(child)) shown = button->text();
    else if (auto* edit = qobject_cast<QPlainTextEdit*>(child)) shown = edit->toPlainText();
    if (shown.contains(wanted)) return true;
  }
  return false;
}

std::optional<std::string> grab(const std::string& title, const QString& file) {
  QWidget* window = window_titled(title);
  if (window == nullptr) return "no window \"" + title + "\"";
  if (!window->isVisible()) return "window \"" + title + "\" is hidden";
  // With no format given, Qt picks it from the file name's suffix.
  if (!window->grab().save(file)) return "could not write " + file.toStdString();
  return std::nullopt;
}

}  // namespace

void add_widget_actions(sim::ScriptActions& actions) {
  actions.pointer = pointer;
  actions.shows = shows;
  actions.grab = grab;
}

}  // namespace vesk::app
