#pragma once
// A timed event script for the program's own simulated desktop: at given milliseconds after the
// program has come up, physical keys, focus moves to a named element or window of the scene, a
// report of every scene field's text to a file, a reset of the data folder, and the end of the
// program. Lets a person (and the end-to-end test) run a whole dictation here without code.
//
// The file is JSON (VESK_SIM_EVENTS names it):
//   {"comment": "...", "events": [
//     {"at": 1500, "tap": "right_ctrl"},            both strokes of a key (a name or a virtual key)
//     {"at": 1600, "key": 163, "down": true},        one stroke
//     {"at": 2000, "focus": "text"},                 an element id (or a window name) of the scene
//     {"at": 9000, "report": "/tmp/fields.json"},    {"element id": "its text", ...}
//     {"at": 9100, "reset": true},                   what the main window's confirmed reset does
//     {"at": 9500, "quit": true}]}                   what the tray's "Quit Vesk" does
// Every key is checked; an unknown key is an error naming it, as in scenes.

#include "core/json.h"
#include "platform/sim/desktop.h"
#include "platform/sim/messages.h"
#include "platform/sim/scene.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::sim {

inline constexpr char EVENTS_VARIABLE[] = "VESK_SIM_EVENTS";

struct ScriptEvent {
  enum class Kind { Tap, Key, Focus, Report, Reset, Quit, Move, Press, Release, Click, Drag, Screenshot };
  int at_ms = 0;
  Kind kind = Kind::Tap;
  int vk = 0;
  bool down = true;
  std::string name;  // Focus: element id or window name
  QString file;      // Report, Screenshot
  // Move, Press, Release, Click: the point; Drag: from `point` to `to`. Physical screen pixels.
  int x = 0, y = 0, to_x = 0, to_y = 0;
};

// The virtual key of a key name ("right_ctrl", "escape", "f8", "space", ...), or nothing.
std::optional<int> key_code(const std::string& name);

// Throws SceneError naming the offending key.
// "screenshot" is a key only where `screenshots` is set (test builds); elsewhere it is unknown.
std::vector<ScriptEvent> load_event_script(const json::Json& script, bool screenshots = false);
std::vector<ScriptEvent> load_event_script_file(const QString& path, bool screenshots = false);

// The program's desktop: the scene of VESK_SIM_SCENE when set (a scene that cannot be read throws
// SceneError naming the key), installed with the whole session. Answers the scene's names.
SceneNames install_program_desktop(std::shared_ptr<Desktop>* desktop = nullptr);

// Every scene element with a text, as {"id": "text"}.
json::Json field_texts(Desktop& desktop, const SceneNames& names);

struct ScriptActions {
  std::function<void()> quit;
  std::function<void()> reset;
  // Writes a PNG of what the screen shows to the file (test builds).
  std::function<void(const QString& file)> screenshot;
};

// Plays the events on Qt timers of the calling thread, counted from the call; lives as a child of
// `parent`.
class EventScript : public QObject {
 public:
  EventScript(std::vector<ScriptEvent> events, std::shared_ptr<Desktop> desktop, std::shared_ptr<SimMessages> messages,
              SceneNames names, ScriptActions actions, QObject* parent = nullptr);
  void start();
  // One event now (tests call it directly).
  void play(const ScriptEvent& event);

 private:
  std::vector<ScriptEvent> events_;
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<SimMessages> messages_;
  SceneNames names_;
  ScriptActions actions_;
};

}  // namespace vesk::sim
