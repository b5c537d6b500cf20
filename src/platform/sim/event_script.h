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
//     {"at": 9500, "quit": true},                    what the tray's "Quit Vesk" does
//     {"at": 3000, "click": "Keep last 100 dictations", "window": "Vesk tour"},
//     {"at": 3100, "hover": "Tour practice box", "window": "Vesk tour"},
//                                                    a program widget by accessible name in a
//                                                    window by title; a hidden or disabled one
//                                                    fails, naming it
//     {"at": 4000, "wait": "Saved.", "window": "Vesk tour", "within": 8000},
//                                                    until the window shows that text (bounded);
//                                                    later events count from then
//     {"at": 4100, "grab": "/tmp/choices.png", "window": "Vesk tour"}]}
// Every key is checked; an unknown key is an error naming it, as in scenes. Events play in order.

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
  // Click is a pointer click at a point; WidgetClick and Hover name a program widget.
  enum class Kind { Tap, Key, Focus, Report, Reset, Quit, Move, Press, Release, Click, Drag, Screenshot,
                    WidgetClick, Hover, Wait, Grab };
  int at_ms = 0;
  Kind kind = Kind::Tap;
  int vk = 0;
  bool down = true;
  std::string name;    // Focus: element id or window name; WidgetClick, Hover: accessible name; Wait: text
  std::string window;  // WidgetClick, Hover, Wait, Grab: the program window's title
  QString file;        // Report, Screenshot, Grab
  int within_ms = 10000;  // Wait: the bound
  // Move, Press, Release, Click: the point; Drag: from `point` to `to`. Physical screen pixels.
  int x = 0, y = 0, to_x = 0, to_y = 0;
};

// The virtual key of a key name ("right_ctrl", "escape", "f8", "space", ...), or nothing.
std::optional<int> key_code(const std::string& name);

// Throws SceneError naming the offending key.
// "screenshot" is a key only where `screenshots` is set (test builds); elsewhere it is unknown.
std::vector<ScriptEvent> load_event_script(const json::Json& script, bool screenshots = false);
std::vector<ScriptEvent> load_event_script_file(const QString& path, bool screenshots = false);
// Every focus move must name an element id or a window name of the scene: a misspelt target would let
// a scripted run pass for the wrong reason. Throws SceneError naming the event and the target.
void check_event_targets(const std::vector<ScriptEvent>& events, const SceneNames& names);

// The program's desktop: the scene of VESK_SIM_SCENE when set (a scene that cannot be read throws
// SceneError naming the key), installed with the whole session. Answers the scene's names.
SceneNames install_program_desktop(std::shared_ptr<Desktop>* desktop = nullptr);

// Every scene element with a text, as {"id": "text"}.
json::Json field_texts(Desktop& desktop, const SceneNames& names);

struct ScriptActions {
  std::function<void()> quit;
  std::function<void()> reset;
  // The program's own widgets (the program supplies these; the sim knows no widgets). Each answers
  // nothing on success, else why it failed, naming the window or the widget.
  std::function<std::optional<std::string>(ScriptEvent::Kind kind, const std::string& window,
                                           const std::string& widget)>
      pointer;
  std::function<bool(const std::string& window, const std::string& text)> shows;
  std::function<std::optional<std::string>(const std::string& window, const QString& file)> grab;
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
  // One event now (tests call it directly). A wait answers at once whether the text shows.
  void play(const ScriptEvent& event);
  // Failures of click, hover, wait and grab, in order (each is also logged).
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  void play_from(std::size_t index, int base_ms);
  void wait_then(std::size_t index, int waited_ms);
  void failed(const std::string& what);

  std::vector<std::string> failures_;
  std::vector<ScriptEvent> events_;
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<SimMessages> messages_;
  SceneNames names_;
  ScriptActions actions_;
};

}  // namespace vesk::sim
