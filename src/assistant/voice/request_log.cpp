/*
 * Turns an event into one masked JSON line and appends it to a size-limited file. `record` builds
 * the line through `line`, which passes each field through `clean` and `redact_text`, then takes
 * the process-wide lock and writes with the shared `Writer`. The writer is replaced when the data
 * folder changes. Failures inside the writer are exceptions, and `record` is where they end.
 */
#include "assistant/voice/request_log.h"

#include "core/log.h"
#include "core/threads.h"
#include "core/unicode.h"
#include "records/storage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace vesk::assistant::request_log {
namespace {

const QStringList RAW_AUDIO_KEYS = {QStringLiteral("pcm"), QStringLiteral("audio"), QStringLiteral("pcm_bytes"),
                                    QStringLiteral("raw_audio"), QStringLiteral("audio_bytes")};

// Matches the whole folded name: "PCM" is raw audio, "audio_seconds" is not.
bool is_raw_audio_name(const QString& name) { return RAW_AUDIO_KEYS.contains(unicode::fold(name)); }

// "At the start of a word": not preceded by a letter, digit or underscore.
constexpr const char* WORD_START = "(?<![\\p{L}\\p{N}_])";

const QRegularExpression& bearer_pattern() {
  static const QRegularExpression pattern(QStringLiteral("%1bearer\\s+[\\p{L}\\p{N}._~+/=-]+").arg(WORD_START),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

// The word-start rule spares ordinary text: in "task-1" the prefix follows a letter, so nothing is
// masked.
const QRegularExpression& key_pattern() {
  static const QRegularExpression pattern(
      QStringLiteral("%1(?:apikey_|%2-)[\\p{L}\\p{N}._-]+").arg(WORD_START, QString::fromLatin1(SECRET_KEY_PREFIX)),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

QString text_form(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

// One line file that moves aside to ".1" (".1" to ".2", ...) before a line would reach MAX_BYTES.
class Writer {
 public:
  explicit Writer(QString folder) : folder_(std::move(folder)), path_(QDir(folder_).filePath(FILE_NAME)) {}

  const QString& folder() const { return folder_; }

  // An empty file takes a line of whatever length, so rotation cannot repeat for one long line. At
  // 2,097,000 bytes a line of 151 bytes still fits, while one of 152 reaches the limit and rotates
  // first. The flush hands each line to the system before the call returns.
  void write(const QByteArray& bytes) {
    if (!file_.isOpen()) open();
    if (file_.size() > 0 && file_.size() + bytes.size() >= MAX_BYTES) rotate();
    if (file_.write(bytes) != bytes.size() || !file_.flush()) throw std::runtime_error("request log write");
  }

 private:
  void open() {
    QDir().mkpath(folder_);
    file_.setFileName(path_);
    // The file holds the owner's words: only the owner may read it.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
      throw std::runtime_error("request log open");
  }

  void rotate() {
    file_.close();
    const auto backup = [this](int n) { return path_ + QStringLiteral(".%1").arg(n); };
    // `QFile::rename` does not overwrite, so the oldest backup goes first and the rest move from
    // the top down: ".2" to ".3", ".1" to ".2", then the current file to ".1".
    QFile::remove(backup(BACKUPS));
    for (int n = BACKUPS - 1; n >= 1; --n) {
      if (QFileInfo::exists(backup(n)) && !QFile::rename(backup(n), backup(n + 1)))
        throw std::runtime_error("request log rotate");
    }
    if (!QFile::rename(path_, backup(1))) throw std::runtime_error("request log rotate");
    open();
  }

  // Must stay declared before `path_`, whose initializer reads it.
  QString folder_;
  QString path_;
  QFile file_;
};

// Guards the shared writer and its file. Being a local static, it exists from its first use,
// whatever the order of static initialization.
std::recursive_mutex& lock() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::unique_ptr<Writer>& current_writer() {
  static std::unique_ptr<Writer> writer;
  return writer;
}

}  // namespace

QString redact_text(const QString& text) {
  QString out;
  out.reserve(text.size());
  // Bearer first, so its token is not cut by the key rule; then keys in what remains.
  qsizetype at = 0;
  auto it = bearer_pattern().globalMatch(text);
  while (it.hasNext()) {
    const auto match = it.next();
    out += text.mid(at, match.capturedStart() - at);
    // The first six characters are the word itself, so its case survives: "Bearer abc" becomes
    // "Bearer [REDACTED]".
    out += match.captured(0).left(6) + QStringLiteral(" [REDACTED]");
    at = match.capturedEnd();
  }
  out += text.mid(at);
  QString result = out;
  result.replace(key_pattern(), QStringLiteral("[REDACTED]"));
  return result;
}

std::optional<Json> clean(const Json& value) {
  if (value.is_binary()) return std::nullopt;
  if (value.is_string()) return Json(redact_text(text_form(value)).toStdString());
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      const QString name = redact_text(QString::fromStdString(key));
      // Tests the key as it came, not its masked form, and drops the entry before its value is
      // looked at.
      if (is_raw_audio_name(QString::fromStdString(key))) continue;
      if (auto cleaned = clean(item)) out[name.toStdString()] = std::move(*cleaned);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) {
      if (auto cleaned = clean(item)) out.push_back(std::move(*cleaned));
    }
    return out;
  }
  if (value.is_null() || value.is_boolean() || value.is_number()) return value;
  return Json(redact_text(text_form(value)).toStdString());
}

std::string line(const std::optional<QString>& request_id, const QString& event, const Fields& fields,
                 double wall_seconds) {
  Json row = Json::object();
  // Whole milliseconds in UTC: 0.5 gives 500 and the text "1970-01-01T00:00:00.500+00:00".
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(wall_seconds * 1000.0), Qt::UTC);
  row["timestamp"] = (when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("+00:00")).toStdString();
  row["request_id"] = request_id ? Json(redact_text(*request_id).toStdString()) : Json(nullptr);
  row["event"] = redact_text(event).toStdString();
  // Fields are written after the three fixed ones, so a field named "event" would replace the
  // fixed value.
  for (const auto& [name, value] : fields) {
    if (is_raw_audio_name(name)) continue;
    auto cleaned = clean(value);
    if (!cleaned) continue;
    row[redact_text(name).toStdString()] = std::move(*cleaned);
  }
  // Compact, non-ASCII as itself; text that is not UTF-8 fails here and the event is lost.
  return row.dump(-1, ' ', false, Json::error_handler_t::strict);
}

void record(const std::optional<QString>& request_id, const QString& event, const Fields& fields) {
  try {
    // Built before the lock is taken, so other threads wait only for the file work.
    const std::string text = line(request_id, event, fields, QDateTime::currentMSecsSinceEpoch() / 1000.0) + "\n";
    std::lock_guard guard(lock());
    const QString folder = records::data_dir();
    auto& writer = current_writer();
    if (!writer || writer->folder() != folder) {
      writer.reset();  // closes the old folder's file
      writer = std::make_unique<Writer>(folder);
    }
    writer->write(QByteArray::fromStdString(text));
  } catch (...) {
    // Logging can throw as well; the inner handler keeps the promise that callers see no
    // exception.
    try {
      log::warning(QStringLiteral("assistant request log failure type=") +
                   exception_type_name(std::current_exception()));
    } catch (...) {
    }
  }
}

}  // namespace vesk::assistant::request_log
