#include "platform/sim/process_table.h"

#include "platform/os/installed.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace vesk::sim {
namespace {

// The boot time in seconds since 1970 ("btime" in /proc/stat).
std::optional<std::uint64_t> boot_time() {
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stoull(line.substr(6));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t ProcessTableSim::current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint64_t> ProcessTableSim::creation_time(std::uint32_t pid, long* error) {
  if (error != nullptr) *error = os::process_error::SUCCESS;
  const auto fail = [error](long code) -> std::optional<std::uint64_t> {
    if (error != nullptr) *error = code;
    return std::nullopt;
  };
  if (pid == 0) return fail(os::process_error::INVALID_PARAMETER);
  const QByteArray folder = "/proc/" + QByteArray::number(pid);
  if (::access(folder.constData(), F_OK) != 0) {
    return fail(errno == ENOENT ? os::process_error::INVALID_PARAMETER : os::process_error::ACCESS_DENIED);
  }
  QFile file(QString::fromLatin1(folder + "/stat"));
  if (!file.open(QIODevice::ReadOnly)) {
    // It vanished between the two looks, or it may not be read.
    return fail(::access(folder.constData(), F_OK) != 0 ? os::process_error::INVALID_PARAMETER
                                                        : os::process_error::ACCESS_DENIED);
  }
  const QByteArray stat = file.readAll();
  // The command name sits in parentheses and may hold anything; the fields follow the last ")".
  const qsizetype close = stat.lastIndexOf(')');
  if (close < 0) return fail(os::process_error::ACCESS_DENIED);
  const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
  // After the name: state is field 3 of the whole line, starttime field 22.
  constexpr int START_FIELD = 22 - 3;
  if (fields.size() <= START_FIELD) return fail(os::process_error::ACCESS_DENIED);
  bool ok = false;
  const std::uint64_t ticks = fields[START_FIELD].toULongLong(&ok);
  const std::optional<std::uint64_t> boot = boot_time();
  const long hertz = ::sysconf(_SC_CLK_TCK);
  if (!ok || !boot || hertz <= 0) return fail(os::process_error::ACCESS_DENIED);
  // Whole 100 ns units, so the same process always gives the same count.
  const std::uint64_t units = *boot * 10000000ULL + ticks * (10000000ULL / static_cast<std::uint64_t>(hertz));
  return os::FILETIME_UNIX_EPOCH + units;
}

std::shared_ptr<ProcessTableSim> install_process_table() {
  auto table = std::make_shared<ProcessTableSim>();
  os::install<os::ProcessTable>(table);
  return table;
}

}  // namespace vesk::sim
