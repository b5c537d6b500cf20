#include "assistant/browser_locator.h"

#include "assistant/browser_framing.h"

#include "platform/os/data_protection.h"
#include "platform/os/named_mutex.h"
#include "platform/os/process_table.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>

namespace vesk::assistant {
namespace {

[[noreturn]] void fail(const char* code) { throw AssistantError(QString::fromLatin1(code)); }

std::optional<QByteArray> read_all(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = file.read(4 * 131072 + 1);
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return bytes;
}

}  // namespace

QString locator_path() {
  return QDir(QDir(os::local_app_data()).filePath(QStringLiteral("Vesk"))).filePath(LOCATOR_FILE);
}

bool valid_origin(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("\\Achrome-extension://[a-p]{32}/\\z"));
  return pattern.match(text).hasMatch();
}

std::optional<double> process_started(std::uint32_t pid) {
  const std::shared_ptr<os::ProcessTable> table = os::process_table();
  if (!table) return std::nullopt;
  long error = os::process_error::SUCCESS;
  const std::optional<std::uint64_t> created = table->creation_time(pid, &error);
  if (!created) {
    if (error == os::process_error::INVALID_PARAMETER) return 0.0;
    return std::nullopt;
  }
  if (*created <= os::FILETIME_UNIX_EPOCH) return std::nullopt;
  // One conversion from the system's count, so the same process always gives the same number.
  return static_cast<double>(*created - os::FILETIME_UNIX_EPOCH) / 1e7;
}

Json current_owner() {
  const std::shared_ptr<os::ProcessTable> table = os::process_table();
  if (!table) fail("browser_owner_unavailable");
  const std::uint32_t pid = table->current_process_id();
  const std::optional<double> started = process_started(pid);
  if (!started || *started <= 0) fail("browser_owner_unavailable");
  Json owner = Json::object();
  owner["pid"] = pid;
  owner["started"] = *started;
  return owner;
}

QString locator_mutex_name(const QString& path) {
  // Resolved: symbolic links followed where the file or its folder exists; the absolute, cleaned
  // path otherwise.
  const QFileInfo info(path);
  QString resolved = info.canonicalFilePath();
  if (resolved.isEmpty()) {
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    resolved = folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : QDir(folder).filePath(info.fileName());
  }
  const QByteArray digest = QCryptographicHash::hash(resolved.toLower().toUtf8(), QCryptographicHash::Sha256).toHex();
  return QStringLiteral("Local\\Vesk-browser-locator-") + QString::fromLatin1(digest);
}

LocatorLock::LocatorLock(const QString& path) {
  const std::shared_ptr<os::NamedMutexes> mutexes = os::get<os::NamedMutexes>();
  if (!mutexes) fail("browser_locator_busy");
  long error = 0;
  mutex_ = mutexes->create(locator_mutex_name(path), false, &error);
  if (!mutex_) fail("browser_locator_busy");
  const long waited = mutex_->wait(LOCATOR_LOCK_WAIT_MS);
  // A holder that died holding it has left it to us (abandoned): that holds it as well.
  if (waited != os::wait_result::OBJECT_0 && waited != os::wait_result::ABANDONED) {
    mutex_.reset();  // closes the handle
    fail("browser_locator_busy");
  }
  held_ = true;
}

LocatorLock::~LocatorLock() {
  if (held_ && mutex_) mutex_->release();
}

void recover_stale(const QString& path, const StartedLookup& started) {
  if (!QFileInfo::exists(path)) return;
  const std::optional<QByteArray> bytes = read_all(path);
  if (!bytes) return;
  const std::shared_ptr<os::DataProtection> protection = os::data_protection();
  if (!protection) return;
  std::optional<QByteArray> plain = protection->unprotect(*bytes);
  if (!plain) return;
  double recorded = 0;
  std::uint32_t pid = 0;
  try {
    const Frozen record = decode(*plain);
    plain->fill('\0');  // the decrypted record holds the key
    const Json& owner = record.at("owner");
    if (!owner.is_object()) return;
    const auto pid_value = owner.find("pid");
    const auto started_value = owner.find("started");
    if (pid_value == owner.end() || started_value == owner.end()) return;
    const std::int64_t whole = integer(*pid_value, 1);  // a whole number above 0, never a truth value
    if (whole > 0xFFFFFFFFLL || !started_value->is_number() || started_value->is_boolean()) return;
    pid = static_cast<std::uint32_t>(whole);
    recorded = started_value->get<double>();
    if (!std::isfinite(recorded) || recorded <= 0) return;
  } catch (const AssistantError&) {
    plain->fill('\0');
    return;
  }
  const std::optional<double> now = started(pid);
  // Nothing: the owner cannot be judged. The same start time: the owner still runs.
  if (!now || *now == recorded) return;
  // The owner is gone, or another process has its id: remove the record if it is still that one.
  const std::optional<QByteArray> again = read_all(path);
  if (again && *again == *bytes) QFile::remove(path);
}

}  // namespace vesk::assistant
