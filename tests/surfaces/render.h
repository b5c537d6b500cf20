#pragma once
// Where the surface tests put their renders: artefacts/surfaces in the build tree, one PNG per picture.

#include <QDir>
#include <QImage>
#include <QString>

namespace vesk::test {

inline QString artefact(const QString& name) {
  QDir().mkpath(QStringLiteral(VESK_ARTEFACTS_DIR));
  return QDir(QStringLiteral(VESK_ARTEFACTS_DIR)).filePath(name);
}

// Saves `image` as artefacts/surfaces/<name>.png and answers whether it was written.
inline bool save_render(const QImage& image, const QString& name) {
  return image.save(artefact(name + QStringLiteral(".png")));
}

// A pixel-exact enlargement for looking at small glyphs.
inline QImage magnified(const QImage& image, int factor) {
  return image.scaled(image.width() * factor, image.height() * factor, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

}  // namespace vesk::test
