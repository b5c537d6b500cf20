#pragma once
// What the assistant's application catalogue and launcher need of Windows: registry keys read in
// either registry view with their subkeys and typed values, the Windows file view (paths resolved
// with their links, environment expansion, a file's identity and bounded reads), and the top-level
// windows with their owners, cloaking, restoring, bringing to the front and starting a program.

#include "platform/os/compositor.h"  // DWMWA_CLOAKED
#include "platform/os/registry.h"
#include "platform/os/windows.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace vesk::os {

enum class RegistryView { Key64, Key32 };

inline constexpr Dword REG_SZ = 1;
inline constexpr Dword REG_EXPAND_SZ = 2;
inline constexpr Dword REG_BINARY = 3;
inline constexpr Dword REG_DWORD = 4;
inline constexpr Dword REG_MULTI_SZ = 7;

class CatalogRegistry {
 public:
  virtual ~CatalogRegistry() = default;
  // The key's subkey names in their stored order; FILE_NOT_FOUND when the key is missing.
  virtual long subkeys(RegistryHive hive, RegistryView view, const QString& path, std::vector<QString>* names) = 0;
  // A value's type and data as text ("" names the default value); FILE_NOT_FOUND when absent.
  virtual long value(RegistryHive hive, RegistryView view, const QString& path, const QString& name, Dword* type,
                     QString* data) = 0;
};

// A file's identity: volume, file index, size and last write in nanoseconds.
struct FileSignature {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

struct FileInfo {
  bool regular = false;
  bool directory = false;
  FileSignature signature;
};

// A failure of the file system ("file not found", ...), carrying its Win32 code.
class FileSystemError : public SystemError {
 public:
  using SystemError::SystemError;
};

class FileView {
 public:
  virtual ~FileView() = default;
  // The absolute path with "." and ".." parts and every link resolved, in the file system's own
  // spelling; FileSystemError when it does not exist.
  virtual QString resolve(const QString& path) = 0;
  virtual FileInfo info(const QString& resolved) = 0;
  // At most `limit` bytes of the file.
  virtual QByteArray read(const QString& resolved, std::int64_t limit) = 0;
  // "%NAME%" replaced by the environment's value; unknown names stay as written.
  virtual QString expand(const QString& text) = 0;
};

inline constexpr int GW_OWNER = 4;
inline constexpr int SW_RESTORE = 9;

class AppWindows {
 public:
  virtual ~AppWindows() = default;
  // Top-level windows, topmost first.
  virtual std::vector<Hwnd> enum_windows() = 0;
  virtual Hwnd window(Hwnd window, int command) = 0;
  virtual HResult dwm_attribute(Hwnd window, Dword attribute, void* value, Dword size) = 0;
  virtual bool show_window(Hwnd window, int command) = 0;
  virtual bool set_foreground_window(Hwnd window) = 0;
  // Starts the executable as a new process: no arguments, no shell, no inherited handles, no wait.
  virtual bool create_process(const QString& executable) = 0;
};

}  // namespace vesk::os
