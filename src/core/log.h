#pragma once
// The program's one log file, "vesk.log": "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" per record, local
// time, warning level and above. Messages are redacted centrally (tokens, "Bearer ...", query strings)
// and nothing here ever throws.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

namespace vesk::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// Opens (appending, creating when missing) the log file; records below `threshold` are dropped.
// Before `open` records go nowhere.
void open(const QString& path, Level threshold = Level::Warning);
void close();
bool is_open();

void write(Level level, const QString& message);
inline void debug(const QString& m) { write(Level::Debug, m); }
inline void info(const QString& m) { write(Level::Info, m); }
inline void warning(const QString& m) { write(Level::Warning, m); }
inline void error(const QString& m) { write(Level::Error, m); }

// Known secrets are replaced by "[redacted]" wherever they appear in a message. Callers register the
// access and refresh tokens they hold; the e-mail of the signed-in owner likewise.
void add_secret(const QString& secret);
void remove_secret(const QString& secret);
// What the sink does to every message before it is written.
QString redact(const QString& message);

// Log-format helpers: "True"/"False", "None" for an absent value, and %r-style quoting.
QString truth(bool value);
QString quoted(const QString& text);

// The record line for a given time (exposed for tests and the crash log).
QString format_line(const QDateTime& local_time, Level level, const QString& message);
QString level_name(Level level);

// Tests may observe every record that passes the threshold.
using Observer = std::function<void(Level, const QString&)>;
int add_observer(Observer observer);
void remove_observer(int id);

}  // namespace vesk::log
