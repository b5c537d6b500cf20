#pragma once
// The simulated side of the application catalogue and launcher:
// - a registry with subkeys and typed values in its 64- and 32-bit views of both hives;
// - a Windows file view over a folder of this machine: "C:\..." lies in <root>/C/..., names match
//   without regard to case, "." and ".." parts and scripted links resolve, and the environment
//   (%SystemRoot% is "C:\Windows" unless set) expands;
// - window owners, cloaking, restoring, bringing to the front on the simulated desktop, and a
//   launch recorder that starts nothing real but can bring up a scripted window of that image
//   after a delay.
//
// Scene keys (the "applications" object of a scene file; every member optional):
//   "registry": [{"hive": "HKEY_CURRENT_USER"|"HKEY_LOCAL_MACHINE", "view": 64|32, "key": "...",
//                 "values": {"": ["REG_SZ"|"REG_EXPAND_SZ"|"REG_DWORD"|..., "data"]}}],
//   "files": {"C:\\Apps\\Tool.exe": "contents", ...},
//   "links": {"C:\\Link.exe": "C:\\Apps\\Tool.exe"},
//   "environment": {"SystemRoot": "C:\\Windows"},
//   "launches": {"C:\\Apps\\Tool.exe": {"pid": 4100, "title": "Tool", "delay_ms": 200}}
// A launch's window appears once the injected clock has passed its delay (windows answer on the
// next enumeration), in front.

#include "platform/os/applications.h"
#include "platform/sim/desktop.h"

#include <QJsonObject>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace vesk::sim {

class AppSim final : public os::CatalogRegistry, public os::FileView, public os::AppWindows {
 public:
  // Files live under `root`; `now` answers milliseconds for launch delays.
  AppSim(std::shared_ptr<Desktop> desktop, QString root, std::function<double()> now_ms = {});

  // ---- scripting ----
  void set_value(os::RegistryHive hive, os::RegistryView view, const QString& key, const QString& name,
                 os::Dword type, const QString& data);
  void add_key(os::RegistryHive hive, os::RegistryView view, const QString& key);
  // Writes a file of the Windows path (folders made as needed); answers its local path.
  QString write_file(const QString& windows_path, const QByteArray& contents);
  void remove_file(const QString& windows_path);
  void link(const QString& windows_path, const QString& target_windows_path);
  void set_environment(const QString& name, const QString& value);
  void set_owner(os::Hwnd window, os::Hwnd owner);
  void set_cloaked(os::Hwnd window, bool cloaked);
  // A window that refuses to come to the front (SetForegroundWindow answers false).
  void refuse_foreground(os::Hwnd window);
  struct Launch {
    os::Dword pid = 0;
    std::u16string title;
    double delay_ms = 0;
  };
  void script_launch(const QString& executable, Launch launch);
  std::vector<QString> launches() const;
  std::vector<std::pair<os::Hwnd, int>> show_calls() const;
  std::vector<os::Hwnd> foreground_calls() const;
  // Loads the scene's "applications" object.
  void load(const QJsonObject& scene);
  // The local path of a Windows path (no resolution of links).
  QString local(const QString& windows_path) const;

  // ---- os ----
  long subkeys(os::RegistryHive hive, os::RegistryView view, const QString& path, std::vector<QString>* names) override;
  long value(os::RegistryHive hive, os::RegistryView view, const QString& path, const QString& name, os::Dword* type,
             QString* data) override;
  QString resolve(const QString& path) override;
  os::FileInfo info(const QString& resolved) override;
  QByteArray read(const QString& resolved, std::int64_t limit) override;
  QString expand(const QString& text) override;
  std::vector<os::Hwnd> enum_windows() override;
  os::Hwnd window(os::Hwnd window, int command) override;
  os::HResult dwm_attribute(os::Hwnd window, os::Dword attribute, void* value, os::Dword size) override;
  bool show_window(os::Hwnd window, int command) override;
  bool set_foreground_window(os::Hwnd window) override;
  bool create_process(const QString& executable) override;

 private:
  struct Key {
    std::vector<QString> order;  // subkey names as written
    std::map<QString, std::pair<os::Dword, QString>> values;  // case-folded name
    QString name;
  };
  using KeyId = std::tuple<int, int, QString>;
  Key& key_locked(os::RegistryHive hive, os::RegistryView view, const QString& path);
  void bring_up_launches_locked();

  std::shared_ptr<Desktop> desktop_;
  const QString root_;
  std::function<double()> now_ms_;
  mutable std::mutex mutex_;
  std::map<KeyId, Key> keys_;
  std::map<QString, QString> links_;  // case-folded Windows path -> Windows target
  std::map<QString, QString> environment_;  // case-folded name -> value
  std::map<os::Hwnd, os::Hwnd> owners_;
  std::set<os::Hwnd> cloaked_;
  std::set<os::Hwnd> refusing_;
  std::map<QString, Launch> scripted_;  // case-folded path
  std::vector<std::pair<QString, double>> pending_;  // launched path, time
  std::vector<QString> launches_;
  std::vector<std::pair<os::Hwnd, int>> shows_;
  std::vector<os::Hwnd> foregrounds_;
};

// Installs the simulation as the catalogue's registry, file view and window functions.
std::shared_ptr<AppSim> install_applications(std::shared_ptr<Desktop> desktop, const QString& root,
                                             std::function<double()> now_ms = {});

}  // namespace vesk::sim

namespace vesk::sim {
// The program's catalogue facilities: files under sim_dir()/windows, filled from the "applications"
// key of the scene file named by VESK_SIM_SCENE when that is set. Throws SceneError when that key
// cannot be read.
std::shared_ptr<AppSim> install_program_applications(std::shared_ptr<Desktop> desktop);
}  // namespace vesk::sim
