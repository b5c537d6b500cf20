/*
 * Keeps anonymous usage counts and crash places for an installation and builds the report that
 * carries them. With sharing on there is an install id, and almost every mutator does nothing
 * without one. Events raise counters through count(), error() and start_run(); ping_body() copies
 * them into a numbered report, and sent() subtracts what that report carried. Each change is
 * written to the install file at once by save(). Methods call one another while holding lock_, so
 * it has to be a recursive mutex. The free functions at the top check or derive the values that go
 * into a report.
 */
#include "tour/app_health.h"

#include "platform/system_info.h"
#include "vesk/build_config.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUuid>

#include <algorithm>

namespace vesk::tour::health {

using json::Json;

namespace {

// The match itself is unanchored, so each pattern passed in has to carry its own ^ and $.
bool whole(const QRegularExpression& pattern, const QString& text) { return pattern.match(text).hasMatch(); }

// A positive true integer of a record (never a truth value or a real), capped.
std::optional<int> stored_count(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Unsigned values are capped while still unsigned: one beyond the signed 64-bit range would turn
  // negative in the branch below and be dropped.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n == 0) return std::nullopt;
    return static_cast<int>(std::min<std::uint64_t>(n, COUNT_CAP));
  }
  const auto n = value.get<std::int64_t>();
  if (n <= 0) return std::nullopt;
  return static_cast<int>(std::min<std::int64_t>(n, COUNT_CAP));
}

// A UUID in any form the standard text allows (hyphens or none, braces, "urn:uuid:"), canonical.
std::optional<QString> canonical_uuid(const QString& text) {
  // Prefixes, braces and hyphens are stripped first, so that one check for 32 hex digits covers
  // every accepted form.
  QString hex = text;
  hex.remove(QStringLiteral("urn:"), Qt::CaseInsensitive);
  hex.remove(QStringLiteral("uuid:"), Qt::CaseInsensitive);
  while (hex.startsWith('{')) hex.remove(0, 1);
  while (hex.endsWith('}')) hex.chop(1);
  hex.remove('-');
  static const QRegularExpression digits(QStringLiteral("^[0-9A-Fa-f]{32}$"));
  if (!whole(digits, hex)) return std::nullopt;
  // Lower case with hyphens is also the form enable() generates, so ids can be compared as plain
  // strings.
  hex = hex.toLower();
  return QStringLiteral("%1-%2-%3-%4-%5")
      .arg(hex.mid(0, 8), hex.mid(8, 4), hex.mid(12, 4), hex.mid(16, 4), hex.mid(20, 12));
}

// Gives the index of the key, or -1. Callers look here before they append, which keeps the keys of
// these vectors unique.
int find(const std::vector<std::pair<QString, int>>& map, const QString& key) {
  for (std::size_t i = 0; i < map.size(); ++i)
    if (map[i].first == key) return static_cast<int>(i);
  return -1;
}

Json as_object(const std::vector<std::pair<QString, int>>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key.toStdString()] = value;
  return out;
}

// Subtracts what a report carried; a key with nothing left goes.
void subtract(std::vector<std::pair<QString, int>>& held, const Json& reported) {
  if (!reported.is_object()) return;
  for (auto it = reported.begin(); it != reported.end(); ++it) {
    const int at = find(held, QString::fromStdString(it.key()));
    // Keys that are no longer held and values that are not integers are passed over, leaving the
    // other counts intact.
    if (at < 0 || !it->is_number_integer()) continue;
    // Holding 5 after a report of 3 leaves 2, so events counted while the report was under way go
    // into the next one.
    const std::int64_t left = static_cast<std::int64_t>(held[at].second) - it->get<std::int64_t>();
    if (left > 0) {
      held[at].second = static_cast<int>(left);
    } else {
      held.erase(held.begin() + at);
    }
  }
}

}  // namespace

// The closed set of event codes: count() refuses others, and the constructor drops them from a
// stored file.
const QStringList& CODES() {
  static const QStringList codes = {
      QStringLiteral("dictation_inserted"), QStringLiteral("dictation_copy_fallback"),
      QStringLiteral("dictation_cancelled"), QStringLiteral("dictation_field_lost"),
      QStringLiteral("reader_started"),     QStringLiteral("reader_vision_fallback"),
      QStringLiteral("reader_failed"),      QStringLiteral("error"),
      QStringLiteral("unclean_exit")};
  return codes;
}

const QStringList& EU_EEA() {
  static const QStringList regions = {"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR",
                                      "DE", "GR", "HU", "IE", "IT", "LV", "LT", "LU", "MT", "NL",
                                      "PL", "PT", "RO", "SK", "SI", "ES", "SE", "IS", "LI", "NO"};
  return regions;
}

bool is_tag(const QString& text) {
  static const QRegularExpression tag(QStringLiteral("^[A-Z2-7]{8}$"));
  return whole(tag, text);
}

// A site is a dotted lower-case name of at most 60 characters, a colon and a line number of one to
// five digits, such as "tour.app_health:420".
bool is_site(const QString& text) {
  static const QRegularExpression site(QStringLiteral("^[a-z_][a-z0-9_.]{0,59}:[0-9]{1,5}$"));
  return whole(site, text);
}

// Whether sharing starts switched on for a region. "us" gives true, "de" is on the list and gives
// false, and a missing or non-two-letter region such as "419" gives false too, so doubt means no
// sharing.
bool default_share(const std::optional<QString>& region) {
  if (!region) return false;
  const QString code = region->toUpper();
  static const QRegularExpression letters(QStringLiteral("^[A-Z]{2}$"));
  return whole(letters, code) && !EU_EEA().contains(code) && code != QLatin1String("ZZ");
}

// An exception from the platform call counts as no answer, which default_share() turns into false.
std::optional<QString> windows_region() {
  try {
    const std::optional<QString> answer = platform::user_default_geo_name();
    if (!answer) return std::nullopt;
    const QString code = answer->toUpper();
    static const QRegularExpression letters(QStringLiteral("^[A-Z]{2}$"));
    if (!whole(letters, code)) return std::nullopt;
    return code;
  } catch (...) {
    return std::nullopt;
  }
}

// Falls back to "0" on a missing, non-numeric or failing answer, so a caller can put the result in
// a report without a check.
QString windows_build() {
  try {
    const std::optional<QString> build = platform::build_number();
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!build || !whole(digits, *build)) return QStringLiteral("0");
    return *build;
  } catch (...) {
    return QStringLiteral("0");
  }
}

// Takes the eight-character tag from the installer's name. The optional group allows the number a
// browser adds to a repeated download, so an ending of "-ABCDEFG2 (1).exe" still gives "ABCDEFG2".
std::optional<QString> tag_from_installer_name(const QString& file_name) {
  static const QRegularExpression name(
      QStringLiteral("^VeskSetup-[0-9]+\\.[0-9]+\\.[0-9]+-([A-Z2-7]{8})(?: ?\\([0-9]+\\))?\\.exe$"));
  const QRegularExpressionMatch match = name.match(file_name);
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1);
}

// Reduces a stack to one place in the program's own source, or nothing when no frame qualifies.
// The loop runs to the end and each match replaces the one before, so the last qualifying frame
// wins.
std::optional<QString> crash_site(const crash_log::Stack& stack) {
  // The program's own source is the "src" folder of the source tree; a relative file name counts
  // from after its last "src" folder.
  const QString own = QDir::cleanPath(QString::fromUtf8(build::SOURCE_DIR) + QStringLiteral("/src"));
  std::optional<QString> site;
  for (const crash_log::Frame& frame : stack) {
    QString file = frame.file;
    file.replace('\\', '/');
    QStringList parts;
    if (QDir::isAbsolutePath(file)) {
      const QString clean = QDir::cleanPath(file);
      // The added slash keeps a sibling folder such as "src2" from passing as the source folder.
      if (!clean.startsWith(own + QLatin1Char('/'))) continue;
      parts = clean.mid(own.size() + 1).split('/', Qt::SkipEmptyParts);
    } else {
      const QStringList all = file.split('/', Qt::SkipEmptyParts);
      const qsizetype last = all.lastIndexOf(QStringLiteral("src"));
      if (last < 0) continue;
      parts = all.mid(last + 1);
    }
    if (parts.isEmpty()) continue;
    QString& name = parts.last();
    if (name.endsWith(QLatin1String(".cpp"))) {
      name.chop(4);
    } else if (name.endsWith(QLatin1String(".h"))) {
      name.chop(2);
    } else {
      continue;
    }
    const QString candidate = parts.join('.') + QLatin1Char(':') + QString::number(frame.line);
    // A name that breaks the site format, for example with a capital letter, is skipped and an
    // earlier match stays.
    if (is_site(candidate)) site = candidate;
  }
  return site;
}

NotACode::NotACode(const QString& code)
    : std::invalid_argument(("not an app health code: \"" + code + "\"").toStdString()) {}

// ---- the install state --------------------------------------------------------------------------

InstallState::InstallState(QString install_path, QString tag_path, std::shared_ptr<const Clock> clock)
    : install_path_(std::move(install_path)),
      tag_path_(std::move(tag_path)),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {
  // Reading never fails and never writes: every unusable field falls back.
  Json stored = json::read_file(install_path_).value_or(Json::object());
  // A file holding valid JSON of another kind, such as a list, is treated like an absent one.
  if (!stored.is_object()) stored = Json::object();
  if (stored.contains("install_id") && stored["install_id"].is_string())
    install_id_ = canonical_uuid(QString::fromStdString(stored["install_id"].get<std::string>()));
  if (stored.contains("seq") && stored["seq"].is_number_integer()) {
    // An unsigned number is clamped before the cast, so a huge value becomes INT32_MAX instead of
    // wrapping to a negative one. Negative values leave seq_ as it was.
    const auto n = stored["seq"].is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                            stored["seq"].get<std::uint64_t>(), INT32_MAX))
                                                      : stored["seq"].get<std::int64_t>();
    if (n >= 0) seq_ = static_cast<int>(std::min<std::int64_t>(n, INT32_MAX));
  }
  if (stored.contains("counts") && stored["counts"].is_object()) {
    for (auto it = stored["counts"].begin(); it != stored["counts"].end(); ++it) {
      const QString code = QString::fromStdString(it.key());
      const std::optional<int> n = stored_count(*it);
      if (CODES().contains(code) && n && find(counts_, code) < 0) counts_.emplace_back(code, *n);
    }
  }
  if (stored.contains("crash_sites") && stored["crash_sites"].is_object()) {
    for (auto it = stored["crash_sites"].begin(); it != stored["crash_sites"].end(); ++it) {
      const QString site = QString::fromStdString(it.key());
      const std::optional<int> n = stored_count(*it);
      if (is_site(site) && n && find(crash_sites_, site) < 0) crash_sites_.emplace_back(site, *n);
      // Checked after each entry, so a file with more sites than the limit cannot push the list
      // past it.
      if (static_cast<int>(crash_sites_.size()) == SITE_LIMIT) break;
    }
  }
  if (stored.contains("download_token") && stored["download_token"].is_string()) {
    const QString token = QString::fromStdString(stored["download_token"].get<std::string>());
    if (is_tag(token)) download_token_ = token;
  }
  if (stored.contains("last_ping") && stored["last_ping"].is_string())
    last_ping_ = QString::fromStdString(stored["last_ping"].get<std::string>());
  linked_ = stored.contains("linked") && stored["linked"].is_boolean() && stored["linked"].get<bool>();
  running_ = stored.contains("running") && stored["running"].is_boolean() && stored["running"].get<bool>();
  // Without a usable id the counters belong to nobody and are dropped. The download token stays,
  // since it is kept whether or not sharing is on.
  if (!install_id_) {
    seq_ = 0;
    counts_.clear();
    crash_sites_.clear();
    linked_ = false;
    running_ = false;
  }
}

bool InstallState::enabled() const {
  std::lock_guard lock(lock_);
  return install_id_.has_value();
}

bool InstallState::needs_link() const {
  std::lock_guard lock(lock_);
  return install_id_.has_value() && !linked_;
}

// Expects the caller to hold lock_ and to call save() afterwards. download_token_ is left alone on
// purpose of both callers' flow: it outlives a change of id.
void InstallState::reset_fields() {
  seq_ = 0;
  counts_.clear();
  crash_sites_.clear();
  last_ping_.clear();
  linked_ = false;
  running_ = false;
}

// Does nothing when an id exists, so repeated calls keep the id and its counts. A new id starts
// with seq_ at 0, which makes its first report number 1.
void InstallState::enable() {
  std::lock_guard lock(lock_);
  if (install_id_) return;
  install_id_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
  reset_fields();
  save();
}

// Forgets the id and everything counted under it; switching sharing on again creates a different
// id.
void InstallState::disable() {
  std::lock_guard lock(lock_);
  install_id_.reset();
  reset_fields();
  save();
}

// Adds one, starting a new key at 1 and holding at COUNT_CAP. The caller holds lock_ and saves.
void InstallState::raise(std::vector<std::pair<QString, int>>& map, const QString& key) {
  const int at = find(map, key);
  if (at < 0) {
    map.emplace_back(key, 1);
  } else {
    map[at].second = std::min(map[at].second + 1, COUNT_CAP);
  }
}

void InstallState::count(const QString& code) {
  // The code is checked before the sharing state, so a wrong one throws even with sharing off.
  if (!CODES().contains(code)) throw NotACode(code);
  std::lock_guard lock(lock_);
  if (!install_id_) return;
  raise(counts_, code);
  save();
}

void InstallState::error(const std::optional<QString>& site) {
  std::lock_guard lock(lock_);
  if (!install_id_) return;
  // With the list full, a known site can still be raised; only a new one is turned away.
  if (site && is_site(*site) &&
      (find(crash_sites_, *site) >= 0 || static_cast<int>(crash_sites_.size()) < SITE_LIMIT))
    raise(crash_sites_, *site);
  // A site beyond the five still counts as an error, without its place.
  count(QStringLiteral("error"));
}

void InstallState::start_run() {
  std::lock_guard lock(lock_);
  if (!install_id_) return;
  // running_ is loaded from the file, so finding it set means that the previous run never reached
  // end_run(). A second call within one run would count an unclean exit as well.
  if (running_) raise(counts_, QStringLiteral("unclean_exit"));
  running_ = true;
  save();
}

void InstallState::end_run() {
  std::lock_guard lock(lock_);
  // enable() leaves running_ false, so after sharing is switched on in mid-run there may be
  // nothing to clear here.
  if (!install_id_ || !running_) return;
  running_ = false;
  save();
}

void InstallState::mark_linked(const QString& install_id) {
  std::lock_guard lock(lock_);
  // The id has to match the current one, so a late confirmation for a replaced id cannot mark the
  // new one as linked.
  if (!install_id_ || linked_ || install_id != *install_id_) return;
  linked_ = true;
  save();
}

// Moves the tag from its own file into the install state, with or without an install id. A missing
// file is the normal case and changes nothing.
void InstallState::import_tag() {
  std::lock_guard lock(lock_);
  QFile file(tag_path_);
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = file.readAll();
  file.close();
  QStringDecoder decode(QStringDecoder::Utf8);
  const QString text = decode(bytes);
  // Text that is not UTF-8 fails the call and stays where it is.
  if (decode.hasError()) throw std::runtime_error("download tag file is not UTF-8");
  const QString tag = text.trimmed();
  // A token already held wins over the file.
  if (!download_token_ && is_tag(tag)) {
    download_token_ = tag;
    save();
  }
  // The file goes even when its tag was malformed or not needed, so it is not read again. Removal
  // comes after save(), so an exception there leaves the tag in place for another try.
  QFile::remove(tag_path_);
}

// Builds a report from the current counters, or nothing with sharing off. The counters are not
// cleared here; the caller hands the same body to sent() once it has arrived, and a lost report
// leaves them for the next.
std::optional<Json> InstallState::ping_body(const QString& app_version, const QString& windows_build) {
  std::lock_guard lock(lock_);
  if (!install_id_) return std::nullopt;
  // The new number is stored first, so it holds even when the report never leaves.
  ++seq_;
  save();
  Json body = Json::object();
  body["install_id"] = install_id_->toStdString();
  body["seq"] = seq_;
  body["app_version"] = app_version.toStdString();
  body["windows_build"] = windows_build.toStdString();
  body["counts"] = as_object(counts_);
  body["crash_sites"] = as_object(crash_sites_);
  if (download_token_) body["download_token"] = download_token_->toStdString();
  return body;
}

void InstallState::sent(const Json& body) {
  std::lock_guard lock(lock_);
  const bool same = install_id_ && body.is_object() && body.contains("install_id") && body["install_id"].is_string() &&
                    QString::fromStdString(body["install_id"].get<std::string>()) == *install_id_;
  // A report of another id (sharing off, or the id replaced, while it was in flight) changes nothing.
  if (!same) return;
  if (body.contains("counts")) subtract(counts_, body["counts"]);
  if (body.contains("crash_sites")) subtract(crash_sites_, body["crash_sites"]);
  // The token is dropped only if this report carried that very token.
  if (download_token_ && body.contains("download_token") && body["download_token"].is_string() &&
      QString::fromStdString(body["download_token"].get<std::string>()) == *download_token_)
    download_token_.reset();
  // Fractions are cut, so 12.9 seconds after the epoch is recorded as second 12, in UTC.
  const auto seconds = static_cast<qint64>(std::floor(clock_->wall()));
  last_ping_ = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
               QStringLiteral("+00:00");
  save();
}

// Writes the whole state, taking lock_ again under callers that already hold it. Without an id
// only the download token is written, so disable() also removes the old id and counts from the
// file.
void InstallState::save() {
  std::lock_guard lock(lock_);
  Json out = Json::object();
  if (install_id_) {
    out["install_id"] = install_id_->toStdString();
    out["seq"] = seq_;
    out["counts"] = as_object(counts_);
    out["crash_sites"] = as_object(crash_sites_);
    out["last_ping"] = last_ping_.toStdString();
    out["linked"] = linked_;
    out["running"] = running_;
  }
  if (download_token_) out["download_token"] = download_token_->toStdString();
  // An empty state is written only over a file that exists; none is created for it.
  if (out.empty() && !QFileInfo::exists(install_path_)) return;
  json::atomic_json(install_path_, out);
}

std::optional<QString> InstallState::install_id() const {
  std::lock_guard lock(lock_);
  return install_id_;
}
int InstallState::seq() const {
  std::lock_guard lock(lock_);
  return seq_;
}
// Returns a copy made under the lock, so the caller can walk through it while other threads go on
// counting.
std::vector<std::pair<QString, int>> InstallState::counts() const {
  std::lock_guard lock(lock_);
  return counts_;
}
std::vector<std::pair<QString, int>> InstallState::crash_sites() const {
  std::lock_guard lock(lock_);
  return crash_sites_;
}
std::optional<QString> InstallState::download_token() const {
  std::lock_guard lock(lock_);
  return download_token_;
}
QString InstallState::last_ping() const {
  std::lock_guard lock(lock_);
  return last_ping_;
}
bool InstallState::linked() const {
  std::lock_guard lock(lock_);
  return linked_;
}
bool InstallState::running() const {
  std::lock_guard lock(lock_);
  return running_;
}

// ---- the reader tally ---------------------------------------------------------------------------

QStringList ReaderTally::codes(const QString& phase, qint64 generation, bool visual) {
  const auto remember = [](std::deque<qint64>& list, qint64 g) {
    list.push_back(g);
    while (static_cast<int>(list.size()) > KEEP) list.pop_front();
  };
  const auto seen = [](const std::deque<qint64>& list, qint64 g) {
    return std::find(list.begin(), list.end(), g) != list.end();
  };
  if ((phase == QLatin1String("buffering") || phase == QLatin1String("reading")) && !seen(started_, generation)) {
    remember(started_, generation);
    QStringList out{QStringLiteral("reader_started")};
    if (visual) out << QStringLiteral("reader_vision_fallback");
    return out;
  }
  if (phase == QLatin1String("error") && !seen(failed_, generation)) {
    remember(failed_, generation);
    return {QStringLiteral("reader_failed")};
  }
  return {};
}

}  // namespace vesk::tour::health
