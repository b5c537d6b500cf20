#include "core/program_files.h"

#include "vesk/build_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace vesk::program_files {

QString executable_path() {
  try {
    QString path;
    if (QCoreApplication::instance() != nullptr) path = QCoreApplication::applicationFilePath();
    if (path.isEmpty()) path = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QDir::toNativeSeparators(path);
  } catch (...) {
    return {};
  }
}

QString asset_base() {
  const QString source = QDir::toNativeSeparators(QString::fromUtf8(build::SOURCE_DIR));
  try {
    const QString executable = executable_path();
    // An unknown executable must not turn into the working directory (QFileInfo("") would).
    if (executable.isEmpty() || !QFileInfo(executable).isAbsolute()) return source;
    const QDir beside(QFileInfo(executable).absolutePath());
    // Both folders, as the build and the package put them: one of them alone (a stray "data" folder
    // beside a test program) is not the program's files.
    if (beside.exists(QStringLiteral("assets")) && beside.exists(QStringLiteral("data"))) {
      return QDir::toNativeSeparators(beside.absolutePath());
    }
    return source;
  } catch (...) {
    return source;
  }
}

QString asset_path(const QString& name) {
  return QDir::toNativeSeparators(QDir(asset_base()).filePath(QStringLiteral("assets/") + name));
}

}  // namespace vesk::program_files
