#pragma once
// What an app-health report may hold, and where it waits between reports: "install.json" in the
// data folder. Counts of a closed list of outcome codes, up to five "module:line" sites, a random
// install id, a sequence number and the installer's download tag; never text of the owner's. No
// widgets, timers or network here; the runtime (app_health_runtime.h) drives it.

#include "core/clock.h"
#include "core/crash_log.h"
#include "core/json.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::tour::health {

// The outcome codes, in order.
const QStringList& CODES();
inline constexpr int COUNT_CAP = 10000;
inline constexpr int SITE_LIMIT = 5;
// The 30 regions of the European Union and the European Economic Area.
const QStringList& EU_EEA();

// Whether a text is a download tag (8 characters of A-Z and 2-7), or a crash site.
bool is_tag(const QString& text);
bool is_site(const QString& text);

// The first-run default for sharing: true only for a two-letter region outside the EU and EEA and
// other than "ZZ".
bool default_share(const std::optional<QString>& region);
// The owner's home region as two upper-case letters, or nothing.
std::optional<QString> windows_region();
// The Windows build number as digits, else "0".
QString windows_build();
// The tag in an installer's file name ("VeskSetup-1.2.3-ABCDEFGH.exe", with an optional copy
// suffix), else nothing. The rule the installer's own matcher follows.
std::optional<QString> tag_from_installer_name(const QString& file_name);
// The "module:line" site of the innermost frame of the program's own source, or nothing.
std::optional<QString> crash_site(const crash_log::Stack& stack);

// A code outside CODES.
class NotACode : public std::invalid_argument {
 public:
  explicit NotACode(const QString& code);
};

class InstallState {
 public:
  InstallState(QString install_path, QString tag_path, std::shared_ptr<const Clock> clock = SystemClock::shared());

  bool enabled() const;
  bool needs_link() const;

  void enable();
  void disable();
  void count(const QString& code);
  void error(const std::optional<QString>& site);
  void start_run();
  void end_run();
  void mark_linked(const QString& install_id);
  void import_tag();
  // The next report's body (after raising and storing the sequence number), or nothing when disabled.
  std::optional<json::Json> ping_body(const QString& app_version, const QString& windows_build);
  // A report with this body was accepted.
  void sent(const json::Json& body);
  void save();

  // Copies of the fields, read under the lock.
  std::optional<QString> install_id() const;
  int seq() const;
  std::vector<std::pair<QString, int>> counts() const;
  std::vector<std::pair<QString, int>> crash_sites() const;
  std::optional<QString> download_token() const;
  QString last_ping() const;
  bool linked() const;
  bool running() const;

 private:
  void reset_fields();
  static void raise(std::vector<std::pair<QString, int>>& map, const QString& key);

  const QString install_path_;
  const QString tag_path_;
  std::shared_ptr<const Clock> clock_;
  mutable std::recursive_mutex lock_;
  std::optional<QString> install_id_;
  int seq_ = 0;
  std::vector<std::pair<QString, int>> counts_;       // in CODES order of first count
  std::vector<std::pair<QString, int>> crash_sites_;  // insertion order
  std::optional<QString> download_token_;
  QString last_ping_;
  bool linked_ = false;
  bool running_ = false;
};

// Which reader codes a phase change counts: a reading is started at most once and failed at most once.
class ReaderTally {
 public:
  static constexpr int KEEP = 20;
  QStringList codes(const QString& phase, qint64 generation, bool visual);

 private:
  std::deque<qint64> started_;
  std::deque<qint64> failed_;
};

}  // namespace vesk::tour::health
