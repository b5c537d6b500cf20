#pragma once
// The simulated system's description and home region. The "system" key of the scene file sets them:
//   "home_region": two letters, a numeric region code, a number (the function's answer when 0 or
//                  less), or null (the function is missing); default "US"
//   "os_name", "os_release", "os_version", "build_number": texts; defaults "Windows", "11",
//                  "10.0.22631", "22631"

#include "core/json.h"
#include "platform/os/system_info.h"

#include <memory>
#include <mutex>
#include <optional>

namespace vesk::sim {

class SimSystemInfo final : public os::SystemInfo {
 public:
  struct Values {
    bool geo_function = true;
    int geo_answer = 1;  // used when 0 or less: the call fails
    QString region = QStringLiteral("US");
    QString os_name = QStringLiteral("Windows");
    QString os_release = QStringLiteral("11");
    QString os_version = QStringLiteral("10.0.22631");
    QString build = QStringLiteral("22631");
  };

  void set(Values values);
  Values values() const;
  // Reads the scene's "system" key; throws SceneError naming what it cannot read.
  void load_scene(const json::Json& scene);

  bool has_geo_name() const override;
  int user_default_geo_name(char16_t* buffer, int size) override;
  QString system_name() const override;
  QString release() const override;
  QString version() const override;
  QString build_number() const override;

 private:
  mutable std::mutex mutex_;
  Values values_;
};

// Installs a simulated system set up from the scene file named by VESK_SIM_SCENE when that is set.
std::shared_ptr<SimSystemInfo> install_system_info();
// Installs the given one (tests).
std::shared_ptr<SimSystemInfo> install_system_info(SimSystemInfo::Values values);

}  // namespace vesk::sim
