#pragma once
// Where the tour's renders go: artefacts/tour in the build tree.

#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

namespace vesk::tour::renders {

inline QString artefact(const QString& name) {
  const QString dir = QStringLiteral(VESK_ARTEFACTS_DIR);
  QDir().mkpath(dir);
  return QDir(dir).filePath(name);
}

// The widget as it paints now, saved under its name. Pieces are painted on a transparent image, so
// their pixels are their own; windows paint their own background.
inline QImage render(QWidget* widget, const QString& name) {
  QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  image.save(artefact(name + QStringLiteral(".png")));
  return image;
}

// A whole shown window as the window system would show it (its effects placed where they belong).
inline QImage grab_window(QWidget* window, const QString& name) {
  const QImage image = window->grab().toImage();
  image.save(artefact(name + QStringLiteral(".png")));
  return image;
}

}  // namespace vesk::tour::renders
