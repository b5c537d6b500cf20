/*
 * Answers questions about the operating system and the user's home region from one set of values
 * instead of asking the real system. The values come from the scene file or straight from a test,
 * and each query works on a copy taken under the mutex, so a replacement made on another thread is
 * seen whole or not at all. Both installers fill the object before installing it, so a scene that
 * cannot be read throws and leaves the installed one in place.
 */
#include "platform/sim/system_info.h"

#include "platform/os/installed.h"
#include "platform/sim/scene.h"

#include <QFile>

#include <cstdlib>

namespace vesk::sim {

void SimSystemInfo::set(Values values) {
  std::lock_guard lock(mutex_);
  values_ = std::move(values);
}

SimSystemInfo::Values SimSystemInfo::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void SimSystemInfo::load_scene(const json::Json& scene) {
  if (!scene.is_object() || !scene.contains("system")) return;
  const json::Json& system = scene["system"];
  if (!system.is_object()) throw SceneError("system: expected an object");
  // Starts from the defaults, not the current values, so a key the scene leaves out goes back to
  // its default. Nothing is stored until the whole object has been read; a throw halfway keeps the
  // old values.
  Values values;
  for (auto it = system.begin(); it != system.end(); ++it) {
    const std::string& key = it.key();
    const json::Json& value = *it;
    if (key == "home_region") {
      if (value.is_null()) {
        values.geo_function = false;
      } else if (value.is_string()) {
        values.region = QString::fromStdString(value.get<std::string>());
      } else if (value.is_number_integer()) {
        // A number of 1 or more is a numeric region code written as digits; 0 or less is a failed call.
        const auto n = value.get<long long>();
        // 419 becomes the region text "419"; -5 is kept as the function's answer and the region
        // stays "US".
        if (n <= 0) {
          values.geo_answer = static_cast<int>(n);
        } else {
          values.region = QString::number(n);
        }
      } else {
        throw SceneError("system.home_region: expected text, a number or null");
      }
    } else if (key == "os_name" || key == "os_release" || key == "os_version" || key == "build_number") {
      // A build number written as 22631 without quotes is refused.
      if (!value.is_string()) throw SceneError("system." + key + ": expected text");
      const QString text = QString::fromStdString(value.get<std::string>());
      if (key == "os_name") values.os_name = text;
      if (key == "os_release") values.os_release = text;
      if (key == "os_version") values.os_version = text;
      if (key == "build_number") values.build = text;
    } else if (key != "comment") {
      throw SceneError("system: unknown key \"" + key + "\"");
    }
  }
  set(std::move(values));
}

bool SimSystemInfo::has_geo_name() const { return values().geo_function; }

int SimSystemInfo::user_default_geo_name(char16_t* buffer, int size) {
  const Values v = values();
  // With home_region null the answer is 0, although geo_answer still holds its default of 1.
  if (!v.geo_function || v.geo_answer <= 0) return v.geo_answer <= 0 ? v.geo_answer : 0;
  const std::u16string text = v.region.toStdU16String();
  // Like the system's function: a buffer too small for the text and its zero fails.
  if (buffer == nullptr || size <= 0 || static_cast<int>(text.size()) + 1 > size) return 0;
  for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = text[i];
  buffer[text.size()] = u'\0';
  // The count includes the closing zero: "US" answers 3 and needs a size of at least 3.
  return static_cast<int>(text.size()) + 1;
}

QString SimSystemInfo::system_name() const { return values().os_name; }
QString SimSystemInfo::release() const { return values().os_release; }
QString SimSystemInfo::version() const { return values().os_version; }
QString SimSystemInfo::build_number() const { return values().build; }

std::shared_ptr<SimSystemInfo> install_system_info() {
  auto info = std::make_shared<SimSystemInfo>();
  const char* path = std::getenv(SCENE_VARIABLE);
  if (path != nullptr && *path != '\0') {
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) throw SceneError("scene file cannot be opened");
    const auto parsed = json::parse(file.readAll());
    if (!parsed) throw SceneError("scene file is not JSON");
    info->load_scene(*parsed);
  }
  os::install<os::SystemInfo>(info);
  return info;
}

std::shared_ptr<SimSystemInfo> install_system_info(SimSystemInfo::Values values) {
  auto info = std::make_shared<SimSystemInfo>();
  info->set(std::move(values));
  os::install<os::SystemInfo>(info);
  return info;
}

}  // namespace vesk::sim
