#include "records/storage.h"

#include <QDir>

namespace vesk::records {

QString data_dir() {
  QString folder = qEnvironmentVariable("VESK_DATA_DIR");
  if (folder.isEmpty()) {
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    folder = QDir(local.isEmpty() ? QDir::homePath() : local).filePath("Vesk");
  }
  QDir().mkpath(folder);
  return folder;
}

QString data_path(const QString& name) { return QDir(data_dir()).filePath(name); }

}  // namespace vesk::records
