#pragma once
// Where the window tests put their renders: artefacts/window in the build tree, one PNG per picture.

#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

namespace vesk::test {

inline QString window_artefact(const QString& name) {
  QDir().mkpath(QStringLiteral(VESK_ARTEFACTS_DIR));
  return QDir(QStringLiteral(VESK_ARTEFACTS_DIR)).filePath(name);
}

// Saves `widget` as artefacts/window/<name>.png and answers whether it was written.
inline bool save_grab(QWidget* widget, const QString& name) {
  return widget->grab().toImage().save(window_artefact(name + QStringLiteral(".png")));
}

}  // namespace vesk::test
