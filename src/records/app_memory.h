#pragma once
// Per-application memory of the dictation choices the owner made there: cleanup mode, Layout and the
// Polish style, keyed by the lower-case executable name of the process that owns the writing field.
// It holds no language. Stored in "apps.json"; used on the UI thread only.

#include "core/clock.h"
#include "core/json.h"
#include "records/storage.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::records {

// One application's remembered choices. Each field is present only when it holds a valid value.
struct AppRow {
  std::optional<QString> cleanup_mode;  // one of CLEANUP_MODES
  std::optional<bool> format_prose;
  std::optional<QString> polish;  // one of POLISH_STYLES
  // When the row was last set or used (local time to the second), kept as stored; null when never stamped.
  json::Json last_used;

  // Whether the row holds any remembered choice.
  bool holds_choice() const { return cleanup_mode || format_prose || polish; }
  bool operator==(const AppRow&) const = default;
};

class AppMemory {
 public:
  // The remembered choices, in the order set() takes them.
  static const QStringList FIELDS;

  // Reads the memory; an unusable file gives an empty memory. An empty path is "apps.json" in the
  // data folder. The clock gives the `last_used` stamps.
  explicit AppMemory(QString path = {}, std::shared_ptr<Clock> clock = SystemClock::shared());

  // Application names (lower case) with their rows, in the file's order, then the order of creation.
  const std::vector<std::pair<QString, AppRow>>& rows() const { return rows_; }
  const QString& path() const { return path_; }

  // A copy of the application's row; an empty row when unknown. A null name counts as "".
  AppRow get(const QString& app) const;
  // Sets each valid value, removes each field given as null, ignores unknown names and invalid
  // values; stamps `last_used` while the row still holds a choice, else forgets the application;
  // saves (also when nothing changed). An empty name does nothing.
  void set(const QString& app, const std::vector<std::pair<QString, json::Json>>& fields);
  // Forgets the application; saves only when it was known.
  void remove(const QString& app);
  // Stamps `last_used` of a known application and saves; an unknown one does nothing.
  void touch(const QString& app);
  // The application names, most recently used first (equal stamps keep the stored order).
  QStringList apps() const;
  // (cleanup mode, Layout) for the application: its remembered values, else the settings'.
  std::pair<QString, bool> resolve(const QString& app, const Settings& settings) const;
  // Writes the memory through the record-file writer; failures reach the caller.
  void save() const;

 private:
  AppRow* find(const QString& name);
  const AppRow* find(const QString& name) const;
  json::Json stamp() const;

  QString path_;
  std::shared_ptr<Clock> clock_;
  std::vector<std::pair<QString, AppRow>> rows_;
};

}  // namespace vesk::records
