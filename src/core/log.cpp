/*
 * Passes each record through one process-wide sink: threshold, redaction, then the log file and
 * the observers. The sink also holds the registered secrets, and its mutex guards all of this
 * state across threads. Observers are served with or without an open file, so opening matters only
 * for what reaches the disk. Failures while writing are swallowed, so that logging cannot break
 * its caller.
 */
#include "core/log.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <map>
#include <mutex>
#include <set>

namespace vesk::log {
namespace {

struct Sink {
  // Recursive because write holds it while calling redact, which locks it again, and because an
  // observer may itself log.
  std::recursive_mutex mutex;
  std::unique_ptr<QFile> file;
  Level threshold = Level::Warning;
  // A multiset, so a secret registered twice stays redacted until it has been removed twice.
  std::multiset<QString> secrets;
  std::map<int, Observer> observers;
  int next_observer = 1;
};

Sink& sink() {
  static Sink* s = new Sink;  // lives for the process; logging may happen during static teardown
  return *s;
}

}  // namespace

void open(const QString& path, Level threshold) {
  try {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    // Opened into a local first: when this fails, the previous file and threshold stay in use.
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return;
    s.file = std::move(file);
    s.threshold = threshold;
  } catch (...) {
  }
}

void close() {
  try {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.file.reset();
  } catch (...) {
  }
}

bool is_open() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  return s.file != nullptr;
}

QString level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "WARNING";
}

QString format_line(const QDateTime& local_time, Level level, const QString& message) {
  return local_time.toString("yyyy-MM-dd HH:mm:ss,zzz") + ' ' + level_name(level) + ' ' + message;
}

QString redact(const QString& message) {
  try {
    QString out = message;
    {
      Sink& s = sink();
      std::lock_guard lock(s.mutex);
      for (const QString& secret : s.secrets) {
        // Shorter secrets are not replaced, as they would also match inside ordinary words.
        if (secret.size() >= 4) out.replace(secret, "[redacted]");
      }
    }
    static const QRegularExpression bearer(R"((Bearer)\s+[A-Za-z0-9._~+/=\-]+)", QRegularExpression::CaseInsensitiveOption);
    out.replace(bearer, "\\1 [redacted]");
    // Query strings of URLs: everything after "?" up to white space or a quote.
    static const QRegularExpression query(R"(((?:https?|wss?)://[^\s"'?#]*)\?[^\s"'#]*)", QRegularExpression::CaseInsensitiveOption);
    // Stops at "#", so a fragment is kept here; token parameters inside it are caught by the next
    // pattern.
    out.replace(query, "\\1?[redacted]");
    static const QRegularExpression token_param(R"(((?:access_token|refresh_token|id_token|apikey|password)=)[^\s&"']+)", QRegularExpression::CaseInsensitiveOption);
    // The name stays and only the value goes: password=abc&x=1 becomes password=[redacted]&x=1.
    out.replace(token_param, "\\1[redacted]");
    return out;
  } catch (...) {
    // A fixed text stands in, so a message that could not be redacted is not written raw.
    return QStringLiteral("[unloggable message]");
  }
}

void write(Level level, const QString& message) {
  try {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (static_cast<int>(level) < static_cast<int>(s.threshold)) return;
    const QString clean = redact(message);
    if (s.file) {
      const QString line = format_line(QDateTime::currentDateTime(), level, clean) + '\n';
      s.file->write(line.toUtf8());
      // Flushed per record, so the last lines before a crash are not lost in the buffer.
      s.file->flush();
    }
    for (auto& [id, observer] : s.observers) {
      try {
        // Runs under the lock, so a slow observer holds up logging in other threads. One that logs
        // a passing record re-enters write and must end that recursion itself.
        observer(level, clean);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

void add_secret(const QString& secret) {
  if (secret.isEmpty()) return;
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.secrets.insert(secret);
}

void remove_secret(const QString& secret) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  auto it = s.secrets.find(secret);
  if (it != s.secrets.end()) s.secrets.erase(it);
}

QString truth(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

QString quoted(const QString& text) {
  QString out = "'";
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u == '\'' || u == '\\') {
      out += '\\';
      out += c;
    } else if (u == '\n') {
      out += "\\n";
    } else if (u == '\r') {
      out += "\\r";
    } else if (u == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      // Other control characters become two hex digits, so 0x1B is written \x1b; non-ASCII text
      // stays as it is.
      out += QString("\\x%1").arg(static_cast<int>(u), 2, 16, QChar('0'));
    } else {
      out += c;
    }
  }
  return out + "'";
}

int add_observer(Observer observer) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  // Numbers start at 1 and are not reused after a removal, so a stale id cannot remove a later
  // observer.
  const int id = s.next_observer++;
  s.observers[id] = std::move(observer);
  return id;
}

void remove_observer(int id) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.observers.erase(id);
}

}  // namespace vesk::log
