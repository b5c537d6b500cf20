#pragma once
// The application catalogue and launcher. The assistant opens or switches applications only by
// catalogue identity: the model sees names and answers an id, never a path, an argument or a
// command line. The catalogue comes from App Paths, three System32 programs and the execution
// aliases packaged applications declare; activation focuses the entry's window or starts the
// executable, then waits until a visible window of exactly that executable is in front.

#include "assistant/contracts.h"
#include "assistant/session.h"
#include "core/clock.h"
#include "platform/os/applications.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::assistant {

inline const QString APP_PATHS = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths");
inline const QString PACKAGE_KEY = QStringLiteral(
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages");
inline const std::vector<QString> SYSTEM_PROGRAMS = {QStringLiteral("notepad.exe"), QStringLiteral("mspaint.exe"),
                                                     QStringLiteral("calc.exe")};
inline constexpr int APP_PATHS_LIMIT = 512;
inline constexpr int MAX_PACKAGES = 1024;
inline constexpr qint64 MAX_MANIFEST_BYTES = 1048576;
inline constexpr int MAX_MANIFEST_ELEMENTS = 8192;
inline constexpr int MAX_ROOT_LENGTH = 32767;

struct Application {
  std::string id;
  QString name;
  QString executable;
  os::FileSignature signature;
  friend bool operator==(const Application&, const Application&) = default;
};

// Windows paths compared as Windows compares them: separators alike, without regard to case.
bool same_windows_path(const QString& a, const QString& b);
// Whether `path` lies inside `root` (both resolved).
bool inside(const QString& path, const QString& root);

// The entry of an executable: the file-system error for a missing path, "application_not_executable"
// for anything but a regular ".exe" file.
Application executable_record(const QString& path, const std::optional<QString>& name = std::nullopt);
std::vector<Application> installed_applications();
std::vector<Application> apply_packaged_aliases(std::vector<Application> applications,
                                                const std::vector<std::pair<QString, QString>>& aliases,
                                                const QString& system_directory);
std::vector<std::pair<QString, QString>> manifest_aliases(const QString& package_root);
std::vector<std::pair<QString, QString>> unambiguous_aliases(const std::vector<QString>& package_roots);
std::vector<std::pair<QString, QString>> registered_aliases();

// The Win32 side of activation.
class WindowsApplications {
 public:
  virtual ~WindowsApplications() = default;
  // The identity of every visible, unowned, uncloaked top-level window of exactly this executable,
  // topmost first.
  virtual std::vector<Target> windows(const QString& executable) const;
  virtual bool foreground(const Target& target) const;
  // "window_identity_changed" when the window is not the one named; a minimised window is restored.
  virtual void focus(const Target& target) const;
  virtual void launch(const QString& executable) const;
};

class ApplicationLauncher {
 public:
  static constexpr double DEFAULT_TIMEOUT = 5.0;
  static constexpr double POLL = 0.05;
  using Pause = std::function<void(double seconds)>;

  ApplicationLauncher(std::vector<Application> applications, std::shared_ptr<WindowsApplications> platform,
                      std::shared_ptr<Clock> clock = SystemClock::shared(), Pause pause = {});
  std::vector<std::pair<std::string, QString>> choices() const;
  Target activate(const std::string& id, const CancelTokenPtr& cancel, double timeout = DEFAULT_TIMEOUT) const;
  const std::map<std::string, Application>& catalog() const { return catalog_; }
  const std::shared_ptr<WindowsApplications>& platform() const { return platform_; }

 private:
  std::map<std::string, Application> catalog_;
  std::vector<std::string> order_;
  std::shared_ptr<WindowsApplications> platform_;
  std::shared_ptr<Clock> clock_;
  Pause pause_;
};

}  // namespace vesk::assistant
