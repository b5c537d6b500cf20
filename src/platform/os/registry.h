#pragma once
// The registry as the program uses it: keys opened under a hive, string values set, queried and
// deleted. Calls answer a Win32 error code (0 for success), as the system's registry functions do.

#include <QString>

#include <memory>
#include <stdexcept>
#include <string>

namespace vesk::os {

// Win32 error codes the registry answers with.
namespace win_error {
inline constexpr long SUCCESS = 0;
inline constexpr long FILE_NOT_FOUND = 2;
inline constexpr long ACCESS_DENIED = 5;
inline constexpr long KEY_DELETED = 1018;
}  // namespace win_error

// A failure the operating system answered with, carrying its error code.
class SystemError : public std::runtime_error {
 public:
  explicit SystemError(long code)
      : std::runtime_error("system error " + std::to_string(code)), code_(code) {}
  long code() const { return code_; }

 private:
  long code_;
};

enum class RegistryHive { CurrentUser, LocalMachine };
enum class RegistryAccess { Read, SetValue };

// An open key; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // Writes a string value (REG_SZ), replacing any value of that name.
  virtual long set_string(const QString& name, const QString& data) = 0;
  // Deletes a value; FILE_NOT_FOUND when there is none.
  virtual long delete_value(const QString& name) = 0;
  // Reads a value's data as text; FILE_NOT_FOUND when there is none.
  virtual long query_value(const QString& name, QString* data) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key (key paths and value names compare without regard to case);
  // FILE_NOT_FOUND when the key does not exist. `key` is set on success only.
  virtual long open_key(RegistryHive hive, const QString& path, RegistryAccess access,
                        std::unique_ptr<RegistryKey>* key) = 0;
};

}  // namespace vesk::os
