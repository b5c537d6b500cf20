/*
 * Turns reader events into JSON lines and appends them to a size-limited file. `record` has `row`
 * build the line, which leaves out whatever is not on the closed lists of events, number names and
 * codes, then passes it to the one process-wide `Writer` under its lock. The `Writer` works out
 * the target path for each line, reopens the file when that path has changed and moves a full file
 * aside before writing. A refused row comes back empty and touches no file.
 */
#include "reader/reader_diagnostics.h"

#include "core/clock.h"
#include "records/storage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <array>
#include <cmath>
#include <memory>
#include <mutex>

namespace vesk::reader::diagnostics {

namespace {

constexpr std::array<const char*, 14> SAFE_CODES = {
    "network",         "timeout",          "unknown",          "INTERNAL",         "no_audio",
    "cancelled",       "UNAVAILABLE",      "invalid_stream",   "quota_exceeded",   "UNAUTHENTICATED",
    "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED"};
constexpr std::array<const char*, 6> EVENTS = {"failed", "started", "cancelled", "completed", "backend_ack",
                                               "playback_failed"};
constexpr std::array<const char*, 9> NUMBERS = {"chunk",       "status",        "attempt",
                                                "elapsed_ms",  "generation",    "audio_bytes",
                                                "position_ms", "playing_chunk", "upstream_status"};

template <std::size_t N>
bool among(const std::array<const char*, N>& names, const std::string& value) {
  for (const char* name : names) {
    if (value == name) return true;
  }
  return false;
}

bool finite_number(const json::Json& value) {
  // JSON has no form for NaN or infinity, so a float must be finite; integers need no such test.
  if (value.is_boolean() || !value.is_number()) return false;
  return !value.is_number_float() || std::isfinite(value.get<double>());
}

// The open file and the path it was opened on, shared by every writer under one lock.
struct Writer {
  std::recursive_mutex mutex;
  QString path;
  std::unique_ptr<QFile> file;

  void rotate() {
    // Windows won't rename a file that is held open, so the handle goes first. The moves then
    // start with the oldest copy, because QFile::rename refuses to overwrite: with two backups,
    // ".2" is deleted, ".1" becomes ".2" and the current file becomes ".1".
    file.reset();
    QFile::remove(path + "." + QString::number(BACKUPS));
    for (int n = BACKUPS - 1; n >= 1; --n) {
      const QString from = path + "." + QString::number(n);
      if (QFile::exists(from)) QFile::rename(from, path + "." + QString::number(n + 1));
    }
    if (QFile::exists(path)) QFile::rename(path, path + ".1");
  }

  bool open_on(const QString& wanted) {
    if (file && path == wanted && file->isOpen()) return true;
    file.reset();
    path = wanted;
    file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::Append | QIODevice::WriteOnly)) {
      file.reset();
      return false;
    }
    return true;
  }

  void write(const std::string& line) {
    const QString wanted = QDir(records::data_dir()).filePath(FILE_NAME);
    if (!open_on(wanted)) return;
    // The new line counts towards the limit: at 999,900 bytes a 100-byte line moves the file
    // aside, a 99-byte line still fits. An empty file takes a line of any size, since rotating it
    // would gain nothing.
    if (file->size() + static_cast<qint64>(line.size()) >= MAX_BYTES && file->size() > 0) {
      rotate();
      if (!open_on(wanted)) return;
    }
    file->write(line.data(), static_cast<qint64>(line.size()));
    file->flush();
  }
};

Writer& writer() {
  static Writer* const instance = new Writer();  // lives for the whole process
  return *instance;
}

}  // namespace

QString safe_code(const QString& code) {
  return among(SAFE_CODES, code.toStdString()) ? code : QStringLiteral("unknown");
}

QString safe_code(const json::Json& code) {
  if (!code.is_string()) return QStringLiteral("unknown");
  return safe_code(QString::fromStdString(code.get<std::string>()));
}

std::string row(const QString& request_id, const QString& event, const Fields& fields, double wall_seconds) {
  if (!among(EVENTS, event.toStdString())) return {};
  const QUuid id = QUuid::fromString(request_id);
  // Text that doesn't parse gives a null id, and so does the all-zero UUID; both are refused.
  if (id.isNull()) return {};
  json::Json out = json::Json::object();
  // Rounded down to the millisecond: 1.2345 seconds becomes 1970-01-01T00:00:01.234+00:00.
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(wall_seconds * 1000.0)),
                                                        Qt::UTC);
  out["timestamp"] = (time.toString("yyyy-MM-ddTHH:mm:ss.zzz") + "+00:00").toStdString();
  out["request_id"] = id.toString(QUuid::WithoutBraces).toStdString();
  out["event"] = event.toStdString();
  out["component"] = "reader_tts";
  const Field* code = nullptr;
  // When a name is repeated, the first usable number wins, but for "code" the last value that
  // isn't null wins. A row whose codes are all null gets no "code" at all, not "unknown".
  for (const Field& field : fields) {
    if (field.first == "code") {
      if (!field.second.is_null()) code = &field;
      continue;
    }
    if (among(NUMBERS, field.first) && finite_number(field.second) && !out.contains(field.first)) {
      out[field.first] = field.second;
    }
  }
  if (code != nullptr) out["code"] = safe_code(code->second).toStdString();
  return json::compact(out);
}

void record(const QString& request_id, const QString& event, const Fields& fields) {
  try {
    const std::string line = row(request_id, event, fields, SystemClock::shared()->wall());
    if (line.empty()) return;
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    w.write(line + "\n");
  } catch (...) {
    // A row that cannot be written is lost; the reading goes on.
  }
}

}  // namespace vesk::reader::diagnostics
