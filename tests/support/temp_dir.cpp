/*
 * Points VESK_DATA_DIR at a temporary folder while an object lives, then restores the earlier
 * state; two helpers read and write whole files.
 */
#include "support/temp_dir.h"

#include <QFile>

#include <cstdlib>

namespace vesk::test {

TempDataDir::TempDataDir() {
  if (const char* prev = std::getenv("VESK_DATA_DIR")) {
    // The flag tells a variable that was set but empty from one that was unset.
    had_previous_ = true;
    previous_ = prev;
  }
  setenv("VESK_DATA_DIR", QFile::encodeName(dir_.path()).constData(), 1);
}

TempDataDir::~TempDataDir() {
  if (had_previous_) {
    setenv("VESK_DATA_DIR", previous_.constData(), 1);
  } else {
    unsetenv("VESK_DATA_DIR");
  }
}

QByteArray read_bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

void write_bytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

}  // namespace vesk::test
