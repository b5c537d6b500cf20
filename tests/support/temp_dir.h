#pragma once
// A data folder of its own for each test: VESK_DATA_DIR points at a fresh temporary folder.

#include <QString>
#include <QTemporaryDir>

namespace vesk::test {

class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  QString path() const { return dir_.path(); }
  QString file(const QString& name) const { return dir_.filePath(name); }

 private:
  QTemporaryDir dir_;
  QByteArray previous_;
  bool had_previous_ = false;
};

// Reads a whole file as bytes ("" when missing).
QByteArray read_bytes(const QString& path);
void write_bytes(const QString& path, const QByteArray& bytes);

}  // namespace vesk::test
