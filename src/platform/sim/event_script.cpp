/*
 * Reads a timed list of events from JSON and plays it against the simulated desktop and the
 * program's own windows. The loader checks each entry strictly and throws SceneError at the first
 * fault, while check_event_targets compares focus names with the loaded scene. EventScript then
 * chains single-shot timers, one event at a time. Keys go to the simulated messages, focus and
 * reports to the desktop, mouse points to Qt windows, and the rest to callbacks in ScriptActions.
 * Problems found by waits, widget actions and grabs while playing are collected in failures_ and
 * logged, and the script continues.
 */
#include "platform/sim/event_script.h"

#include "platform/sim/install.h"
#include "platform/sim/session.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace vesk::sim {
namespace {

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw SceneError("events: " + where + ": " + what);
}

int number_of(const json::Json& value, const std::string& where) {
  // The value is compared as long long before it is narrowed, so a number above the int range is
  // refused instead of wrapping.
  if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 0x7fffffff)
    fail(where, "expected a whole number of at least 0");
  return static_cast<int>(value.get<long long>());
}

int vk_of(const json::Json& value, const std::string& where) {
  // Accepts a name from key_code or a bare number from 1 to 254. Names match exactly, case
  // included.
  if (value.is_string()) {
    const auto code = key_code(value.get<std::string>());
    if (!code) fail(where, "unknown key name \"" + value.get<std::string>() + "\"");
    return *code;
  }
  const int vk = number_of(value, where);
  if (vk < 1 || vk > 254) fail(where, "expected a virtual key from 1 to 254");
  return vk;
}

std::pair<int, int> point_of(const json::Json& value, const std::string& where) {
  // Negative coordinates are allowed, unlike in number_of, since a screen left of or above the
  // primary one has them.
  if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() || !value[1].is_number_integer())
    fail(where, "expected a point [x, y] in physical pixels");
  return {value[0].get<int>(), value[1].get<int>()};
}

// A physical screen point as the toolkit's global logical point, through the screen that holds it.
QPointF logical_of(int x, int y) {
  // Each screen's physical rectangle keeps the logical top-left and scales only the size. For a
  // 1280x720 screen at (0, 0) with ratio 1.5, that rectangle is 1920x1080, and the physical point
  // (960, 540) becomes logical (640, 360). A point on no screen is returned unscaled.
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect g = screen->geometry();
    const double r = screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
    const QRect physical(g.topLeft(), QSize(qRound(g.width() * r), qRound(g.height() * r)));
    if (physical.contains(x, y)) return QPointF(g.x() + (x - g.x()) / r, g.y() + (y - g.y()) / r);
  }
  return QPointF(x, y);
}

// A toolkit mouse event for the program's window under the point; the cursor follows.
void deliver(QEvent::Type type, int x, int y, Qt::MouseButton button, Qt::MouseButtons buttons) {
  // The cursor moves even if none of the program's windows is under the point, but then no event
  // is sent. sendEvent handles the event before it returns, so the event can live on the stack,
  // and consecutive calls arrive in the order they are made.
  const QPointF global = logical_of(x, y);
  QCursor::setPos(global.toPoint());
  QWindow* window = QGuiApplication::topLevelAt(global.toPoint());
  if (window == nullptr) return;
  const QPointF local = global - window->geometry().topLeft();
  QMouseEvent event(type, local, local, global, button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &event);
}

}  // namespace

std::optional<int> key_code(const std::string& name) {
  static const std::map<std::string, int> names = {
      {"right_ctrl", 163}, {"left_ctrl", 162}, {"ctrl", 17},      {"right_shift", 161}, {"left_shift", 160},
      {"right_alt", 165},  {"left_alt", 164},  {"escape", 27},    {"space", 32},        {"enter", 13},
      {"tab", 9},          {"f8", 119},        {"f9", 120},       {"f10", 121},         {"left_win", 91}};
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Builds the whole list or throws, so a caller does not get a partly read script. Unknown keys are
// errors, which catches misspellings. A script without "events" gives an empty list.
std::vector<ScriptEvent> load_event_script(const json::Json& script, bool screenshots) {
  if (!script.is_object()) fail("top level", "expected an object");
  for (auto it = script.begin(); it != script.end(); ++it) {
    if (it.key() != "comment" && it.key() != "events") fail(it.key(), "unknown key");
  }
  auto events = script.find("events");
  if (events == script.end()) return {};
  if (!events->is_array()) fail("events", "expected a list");
  std::vector<ScriptEvent> out;
  for (std::size_t i = 0; i < events->size(); ++i) {
    const json::Json& item = (*events)[i];
    const std::string where = "events[" + std::to_string(i) + "]";
    if (!item.is_object()) fail(where, "expected an object");
    static const std::set<std::string> known = {"at",    "tap",   "key",     "down",  "focus",  "report", "reset",
                                                "quit",  "move",  "press",   "release", "click", "drag",  "hover",
                                                "wait",  "grab",  "window",  "within",  "comment"};
    for (auto it = item.begin(); it != item.end(); ++it) {
      // "screenshot" is a known key only when the caller allows screenshots; otherwise it is
      // reported like a misspelling.
      if (!known.count(it.key()) && !(screenshots && it.key() == "screenshot"))
        fail(where + "." + it.key(), "unknown key");
    }
    ScriptEvent event;
    auto at = item.find("at");
    if (at == item.end()) fail(where + ".at", "missing");
    event.at_ms = number_of(*at, where + ".at");
    // Counts the actions found in this entry. Each match overwrites event.kind, so the value can
    // be relied on only because the check at the end refuses any count other than one.
    int kinds = 0;
    if (auto v = item.find("tap"); v != item.end()) {
      event.kind = ScriptEvent::Kind::Tap;
      event.vk = vk_of(*v, where + ".tap");
      ++kinds;
    }
    if (auto v = item.find("key"); v != item.end()) {
      event.kind = ScriptEvent::Kind::Key;
      event.vk = vk_of(*v, where + ".key");
      auto down = item.find("down");
      if (down == item.end() || !down->is_boolean()) fail(where + ".down", "expected true or false");
      event.down = down->get<bool>();
      // "down" belongs to "key" and does not count as an action itself. Without "key" it is
      // refused, so it cannot be silently ignored.
      ++kinds;
    } else if (item.contains("down")) {
      fail(where + ".down", "only with \"key\"");
    }
    if (auto v = item.find("focus"); v != item.end()) {
      if (!v->is_string() || v->get<std::string>().empty()) fail(where + ".focus", "expected a name");
      event.kind = ScriptEvent::Kind::Focus;
      event.name = v->get<std::string>();
      ++kinds;
    }
    if (auto v = item.find("report"); v != item.end()) {
      if (!v->is_string() || v->get<std::string>().empty()) fail(where + ".report", "expected a file");
      event.kind = ScriptEvent::Kind::Report;
      event.file = QString::fromStdString(v->get<std::string>());
      ++kinds;
    }
    for (const char* flag : {"reset", "quit"}) {
      if (auto v = item.find(flag); v != item.end()) {
        // Only true is accepted. An entry with "quit": false would otherwise name an action and
        // ask for nothing.
        if (!v->is_boolean() || !v->get<bool>()) fail(where + "." + flag, "expected true");
        event.kind = std::string(flag) == "reset" ? ScriptEvent::Kind::Reset : ScriptEvent::Kind::Quit;
        ++kinds;
      }
    }
    const std::pair<const char*, ScriptEvent::Kind> widget_kinds[] = {{"click", ScriptEvent::Kind::WidgetClick},
                                                                      {"hover", ScriptEvent::Kind::Hover},
                                                                      {"wait", ScriptEvent::Kind::Wait},
                                                                      {"grab", ScriptEvent::Kind::Grab}};
    bool needs_window = false;
    for (const auto& [key, kind] : widget_kinds) {
      auto v = item.find(key);
      // A click names a widget with text, or a point with [x, y].
      if (v == item.end() || (kind == ScriptEvent::Kind::WidgetClick && !v->is_string())) continue;
      if (!v->is_string() || v->get<std::string>().empty()) fail(where + "." + key, "expected a name");
      event.kind = kind;
      if (kind == ScriptEvent::Kind::Grab) event.file = QString::fromStdString(v->get<std::string>());
      else event.name = v->get<std::string>();
      needs_window = true;
      ++kinds;
    }
    if (auto w = item.find("window"); w != item.end()) {
      // "window" is required by the widget actions and refused elsewhere. A click at a point
      // leaves needs_window false, so it must not have one.
      if (!needs_window) fail(where + ".window", "only with click, hover, wait or grab");
      if (!w->is_string() || w->get<std::string>().empty()) fail(where + ".window", "expected a window title");
      event.window = w->get<std::string>();
    } else if (needs_window) {
      fail(where + ".window", "missing");
    }
    if (auto w = item.find("within"); w != item.end()) {
      // Tests the kind set so far, so this must come after the widget table that recognises
      // "wait".
      if (event.kind != ScriptEvent::Kind::Wait) fail(where + ".within", "only with \"wait\"");
      event.within_ms = number_of(*w, where + ".within");
    }
    static const std::vector<std::pair<const char*, ScriptEvent::Kind>> pointer = {
        {"move", ScriptEvent::Kind::Move},
        {"press", ScriptEvent::Kind::Press},
        {"release", ScriptEvent::Kind::Release},
        {"click", ScriptEvent::Kind::Click}};
    for (const auto& [name, kind] : pointer) {
      // Text values are skipped here because a text "click" was handled above. For "move", "press"
      // or "release", a text value therefore counts as no action, and the entry fails the
      // exactly-one check below.
      if (auto v = item.find(name); v != item.end() && !v->is_string()) {
        std::tie(event.x, event.y) = point_of(*v, where + "." + name);
        event.kind = kind;
        ++kinds;
      }
    }
    if (auto v = item.find("drag"); v != item.end()) {
      if (!v->is_array() || v->size() != 2) fail(where + ".drag", "expected [[x, y], [x, y]]");
      std::tie(event.x, event.y) = point_of((*v)[0], where + ".drag[0]");
      std::tie(event.to_x, event.to_y) = point_of((*v)[1], where + ".drag[1]");
      event.kind = ScriptEvent::Kind::Drag;
      ++kinds;
    }
    if (auto v = item.find("screenshot"); screenshots && v != item.end()) {
      if (!v->is_string() || v->get<std::string>().empty()) fail(where + ".screenshot", "expected a file");
      event.kind = ScriptEvent::Kind::Screenshot;
      event.file = QString::fromStdString(v->get<std::string>());
      ++kinds;
    }
    // Zero means the entry has a time but nothing to do; two or more would leave the order of
    // actions within one entry undefined.
    if (kinds != 1)
      fail(where, "expected exactly one of tap, key, focus, report, reset, quit, move, press, release, click, drag, "
                  "hover, wait, grab");
    out.push_back(event);
  }
  return out;
}

std::vector<ScriptEvent> load_event_script_file(const QString& path, bool screenshots) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw SceneError("events: cannot read " + path.toStdString());
  const QByteArray bytes = file.readAll();
  json::Json script;
  try {
    // A parse error is turned into SceneError, so callers have one exception type to handle for
    // unreadable files, bad JSON and bad entries.
    script = json::Json::parse(bytes.toStdString());
  } catch (const std::exception&) {
    throw SceneError("events: not JSON");
  }
  return load_event_script(script, screenshots);
}

void check_event_targets(const std::vector<ScriptEvent>& events, const SceneNames& names) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ScriptEvent& event = events[i];
    // Only focus events refer to scene names. Widget and window titles belong to the running
    // program and are looked up when the event plays. The index in the message counts from 0, as
    // in the loader.
    if (event.kind != ScriptEvent::Kind::Focus) continue;
    if (names.windows.count(event.name) != 0 || names.elements.count(event.name) != 0) continue;
    fail("events[" + std::to_string(i) + "].focus", "no element or window named \"" + event.name + "\" in the scene");
  }
}

SceneNames install_program_desktop(std::shared_ptr<Desktop>* installed) {
  auto desktop = Desktop::create();
  SceneNames names;
  const char* path = std::getenv(SCENE_VARIABLE);
  // The scene is loaded before the desktop is installed as the session, so the session starts with
  // its windows and elements in place. With the variable unset or empty, the desktop gets no scene
  // and the returned names are empty.
  if (path != nullptr && *path != '\0') names = load_scene_file(*desktop, QString::fromLocal8Bit(path));
  install_session(desktop);
  if (installed != nullptr) *installed = desktop;
  return names;
}

json::Json field_texts(Desktop& desktop, const SceneNames& names) {
  // Starts as an empty object, so a scene without text fields is written as {} rather than null.
  json::Json out = json::Json::object();
  // All texts are read within one edit, giving one consistent picture of the fields. Null nodes,
  // nodes no longer alive and nodes without text are left out, so a missing id differs from an
  // empty text.
  desktop.edit([&] {
    for (const auto& [id, node] : names.elements) {
      if (!node || !node->alive || !node->spec.text) continue;
      out[id] = QString::fromStdU16String(node->spec.text->value).toStdString();
    }
  });
  return out;
}

EventScript::EventScript(std::vector<ScriptEvent> events, std::shared_ptr<Desktop> desktop,
                         std::shared_ptr<SimMessages> messages, SceneNames names, ScriptActions actions, QObject* parent)
    : QObject(parent),
      events_(std::move(events)),
      desktop_(std::move(desktop)),
      messages_(std::move(messages)),
      names_(std::move(names)),
      actions_(std::move(actions)) {}

void EventScript::start() { play_from(0, 0); }

// Plays the events in order, each at its time counted from `base_ms` of the script's own time, which
// a wait moves to the moment the text showed.
void EventScript::play_from(std::size_t index, int base_ms) {
  // Running past the last event ends the chain, and an empty list ends it at once.
  if (index >= events_.size()) return;
  const ScriptEvent& next = events_[index];
  // With events at 100, 100 and 400, the delays are 100, 0 and 300. An event timed before the base
  // gets 0 and plays as soon as the event loop runs, so list order wins over the times. The timer
  // has this object as its context, so Qt does not call back after it is destroyed.
  const int delay = std::max(0, next.at_ms - base_ms);
  // Precise: a coarse timer may fire 5 % early or late, which would move events a few milliseconds
  // apart that are scheduled seconds ahead (the two keys of a chord).
  QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, index] {
    const ScriptEvent& event = events_[index];
    if (event.kind == ScriptEvent::Kind::Wait) {
      // A wait leaves the chain here, and wait_then resumes it, so later events cannot overtake an
      // unfinished wait.
      wait_then(index, 0);
      return;
    }
    play(event);
    play_from(index + 1, event.at_ms);
  });
}

void EventScript::wait_then(std::size_t index, int waited_ms) {
  // The text is checked at once and then after every 50 ms step, with the steps summed rather than
  // a clock read. For a limit of 120, checks come at 0, 50, 100 and 150, and the last gives up
  // because 150 is not below 120. A limit of 0 checks once. Without a `shows` callback, the wait
  // runs to its limit and fails.
  constexpr int POLL_MS = 50;
  const ScriptEvent& event = events_[index];
  const bool shown = actions_.shows && actions_.shows(event.window, event.name);
  if (!shown && waited_ms < event.within_ms) {
    QTimer::singleShot(POLL_MS, this, [this, index, waited_ms] { wait_then(index, waited_ms + POLL_MS); });
    return;
  }
  // A timeout is recorded and the script goes on, so a later report or quit still happens.
  if (!shown) failed("wait: \"" + event.name + "\" did not show in \"" + event.window + "\"");
  // Later events count from now.
  play_from(index + 1, event.at_ms);
}

void EventScript::failed(const std::string& what) {
  failures_.push_back(what);
  log::warning(QStringLiteral("events: ") + QString::fromStdString(what));
}

// Carries out one event on the calling thread. An optional callback or message sink that is absent
// makes some events do nothing, while widget actions and grabs record a failure.
void EventScript::play(const ScriptEvent& event) {
  switch (event.kind) {
    case ScriptEvent::Kind::Tap:
      if (messages_) {
        messages_->inject_key(key(event.vk, true));
        messages_->inject_key(key(event.vk, false));
      }
      return;
    case ScriptEvent::Kind::Key:
      if (messages_) messages_->inject_key(key(event.vk, event.down));
      return;
    case ScriptEvent::Kind::Focus: {
      // Windows are looked up before elements, so a name used for both focuses the window.
      if (auto w = names_.windows.find(event.name); w != names_.windows.end()) {
        desktop_->focus(w->second);
        return;
      }
      auto e = names_.elements.find(event.name);
      if (e == names_.elements.end()) return;
      NodePtr node = e->second;
      Hwnd window = 0;
      // Clears the keyboard focus flag on every named element, so a field focused by an earlier
      // event does not keep it. The window is chosen in the same edit: the element's own native
      // window if it has one, else the window it belongs to. The two focus calls come after the
      // edit has ended.
      desktop_->edit([&] {
        for (const auto& [id, other] : names_.elements) {
          if (other) other->spec.has_keyboard_focus = false;
        }
        window = node->spec.native_window != 0 ? node->spec.native_window : node->window;
      });
      if (window != 0) desktop_->focus(window);
      desktop_->set_focused_element(node);
      return;
    }
    case ScriptEvent::Kind::Report: {
      // Truncating replaces an earlier report at the same path, so the file holds just the field
      // texts of this moment.
      QFile file(event.file);
      if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(QByteArray::fromStdString(field_texts(*desktop_, names_).dump(2)));
      }
      return;
    }
    case ScriptEvent::Kind::Reset:
      if (actions_.reset) actions_.reset();
      return;
    case ScriptEvent::Kind::Quit:
      if (actions_.quit) actions_.quit();
      return;
    case ScriptEvent::Kind::WidgetClick:
    case ScriptEvent::Kind::Hover: {
      const char* verb = event.kind == ScriptEvent::Kind::WidgetClick ? "click" : "hover";
      if (!actions_.pointer) {
        failed(std::string(verb) + ": the program offers no widgets");
        return;
      }
      // The callback returns a reason when it could not act and nothing on success. The verb is
      // put in front so the recorded failure tells a click from a hover.
      if (auto why = actions_.pointer(event.kind, event.window, event.name)) failed(std::string(verb) + ": " + *why);
      return;
    }
    case ScriptEvent::Kind::Wait:
      // Checks once without waiting; the polling form is in wait_then, which play_from uses
      // instead of this case.
      if (!actions_.shows || !actions_.shows(event.window, event.name))
        failed("wait: \"" + event.name + "\" does not show in \"" + event.window + "\"");
      return;
    case ScriptEvent::Kind::Grab:
      if (!actions_.grab) {
        failed("grab: the program offers no windows");
        return;
      }
      if (auto why = actions_.grab(event.window, event.file)) failed("grab: " + *why);
      return;
    case ScriptEvent::Kind::Move:
      deliver(QEvent::MouseMove, event.x, event.y, Qt::NoButton, Qt::NoButton);
      return;
    case ScriptEvent::Kind::Press:
      // For a press, Qt expects the held buttons to include the one that changed. For the release
      // below, the button has already left that set, hence NoButton.
      deliver(QEvent::MouseButtonPress, event.x, event.y, Qt::LeftButton, Qt::LeftButton);
      return;
    case ScriptEvent::Kind::Release:
      deliver(QEvent::MouseButtonRelease, event.x, event.y, Qt::LeftButton, Qt::NoButton);
      return;
    case ScriptEvent::Kind::Click:
      // The move comes first, so the window sees the pointer arrive before the button goes down.
      deliver(QEvent::MouseMove, event.x, event.y, Qt::NoButton, Qt::NoButton);
      deliver(QEvent::MouseButtonPress, event.x, event.y, Qt::LeftButton, Qt::LeftButton);
      deliver(QEvent::MouseButtonRelease, event.x, event.y, Qt::LeftButton, Qt::NoButton);
      return;
    case ScriptEvent::Kind::Drag: {
      deliver(QEvent::MouseMove, event.x, event.y, Qt::NoButton, Qt::NoButton);
      deliver(QEvent::MouseButtonPress, event.x, event.y, Qt::LeftButton, Qt::LeftButton);
      constexpr int STEPS = 8;
      // Starts at 1 because the press already happened at the starting point, and ends at STEPS so
      // the last move lands exactly on the target. Multiplying before dividing spreads the
      // rounding: from 0 to 20 the stops are 2, 5, 7, 10, 12, 15, 17 and 20. The left button stays
      // in the held set throughout, which marks these moves as a drag.
      for (int i = 1; i <= STEPS; ++i) {
        deliver(QEvent::MouseMove, event.x + (event.to_x - event.x) * i / STEPS,
                event.y + (event.to_y - event.y) * i / STEPS, Qt::NoButton, Qt::LeftButton);
      }
      deliver(QEvent::MouseButtonRelease, event.to_x, event.to_y, Qt::LeftButton, Qt::NoButton);
      return;
    }
    case ScriptEvent::Kind::Screenshot:
      if (actions_.screenshot) actions_.screenshot(event.file);
      return;
  }
}

}  // namespace vesk::sim
