#include "app/window_watch.h"

#include "core/crash_log.h"
#include "core/log.h"
#include "core/unicode.h"
#include "vesk/build_config.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QWidget>

namespace vesk::app::window_watch {
namespace {

constexpr int SHOWN_FRAMES = 6;
constexpr int TITLE_LIMIT = 40;

// The program's own frames of the present stack, the watch's own left out, innermost first, as
// "file:line function" joined by " <- "; "-" when none are left.
QString showing_code() {
  const crash_log::Stack stack = crash_log::current_stack();
  const QString source_root = QString::fromUtf8(build::SOURCE_DIR) + '/';
  QStringList frames;
  for (auto it = stack.rbegin(); it != stack.rend() && frames.size() < SHOWN_FRAMES; ++it) {
    if (!it->has_source_file || !it->file.startsWith(source_root)) continue;
    QString base = it->file;
    base = base.mid(std::max(base.lastIndexOf('/'), base.lastIndexOf('\\')) + 1);
    if (base == QLatin1String("window_watch.cpp")) continue;
    frames << QStringLiteral("%1:%2 %3").arg(base, QString::number(it->line), it->function);
  }
  return frames.isEmpty() ? QStringLiteral("-") : frames.join(QStringLiteral(" <- "));
}

}  // namespace

bool decorated(const QWidget* widget) {
  if (widget->windowFlags().testFlag(Qt::FramelessWindowHint)) return false;
  const Qt::WindowType type = widget->windowType();
  return type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen;
}

WindowWatch::WindowWatch(QObject* parent) : QObject(parent) {}

bool WindowWatch::eventFilter(QObject* watched, QEvent* event) {
  try {
    if (event->type() == QEvent::Show && reports < REPORT_LIMIT && watched->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(watched);
      if (widget->isWindow() && decorated(widget)) report(widget);
    }
  } catch (...) {
  }
  return false;
}

void WindowWatch::report(QWidget* widget) {
  ++reports;
  const QWidget* parent = widget->parentWidget();
  // One substitution for all fields, so a title holding "%1" stays as it is.
  log::warning(QStringLiteral("decorated window shown: %1 name=%2 title=%3 size=%4x%5 parent=%6 | %7")
                   .arg(QString::fromUtf8(widget->metaObject()->className()), log::quoted(widget->objectName()),
                        log::quoted(unicode::left(widget->windowTitle(), TITLE_LIMIT)),
                        QString::number(widget->width()), QString::number(widget->height()),
                        parent ? QString::fromUtf8(parent->metaObject()->className()) : QStringLiteral("-"),
                        showing_code()));
}

WindowWatch* install(QApplication* app) {
  auto* watch = new WindowWatch(app);
  app->installEventFilter(watch);
  return watch;
}

}  // namespace vesk::app::window_watch
