#pragma once
// Scene files: a JSON description of a simulated desktop (windows and their processes, focus and
// caret, keyboard layouts, keys, monitors, the compositor, UI Automation trees and the binding
// cache). The format is described in tests/support/scenes/README.md.

#include "core/json.h"
#include "platform/sim/desktop.h"

#include <QString>

#include <map>
#include <stdexcept>
#include <string>

namespace vesk::sim {

class SceneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The windows and elements a scene named, for tests that want to reach them.
struct SceneNames {
  std::map<std::string, Hwnd> windows;
  std::map<std::string, NodePtr> elements;
};

// Adds the scene to `desktop`. Throws SceneError naming the offending key for anything it cannot read.
SceneNames load_scene(Desktop& desktop, const json::Json& scene);
SceneNames load_scene_file(Desktop& desktop, const QString& path);

// The environment variable that names a scene file for the program's own desktop.
inline constexpr char SCENE_VARIABLE[] = "VESK_SIM_SCENE";

}  // namespace vesk::sim
