/*
 * Wraps the installed window system in plain functions that answer a fallback when the facility is
 * missing or throws, mostly through `guarded`. `capture_target` records the foreground window, its
 * focus, caret and layout; `same_target` captures again and compares, to tell whether the owner is
 * still in the same field. The rest sends the paste keys, adjusts the program's own windows and
 * describes monitors and processes. The state kept between calls is a mutex-guarded table of when
 * keys were last seen.
 */
#include "platform/win32.h"

#include "core/clock.h"
#include "core/unicode.h"
#include "platform/accessibility.h"
#include "platform/os/installed.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace vesk::platform {

namespace {

std::shared_ptr<os::WindowSystem> windows() { return os::get<os::WindowSystem>(); }

// Runs a read of the window system; any failure of the facility gives the fallback.
template <class T, class F>
T guarded(T fallback, F&& body) noexcept {
  // The facility is looked up on each call. T is deduced from the fallback, which is why callers
  // spell out types such as `std::uint32_t{0}`; the body's result is converted to it.
  try {
    auto ws = windows();
    if (!ws) return fallback;
    return body(*ws);
  } catch (...) {
    return fallback;
  }
}

// Styles are 32-bit words read through a pointer-sized call. Masking drops the upper half, so a
// sign-extended 0xFFFFFFFF94000000 becomes 0x94000000.
std::uint32_t low32(os::LongPtr value) {
  return static_cast<std::uint32_t>(static_cast<std::uintptr_t>(value) & 0xFFFFFFFFu);
}

// The key is the virtual key plus whether it was injected, so a physical press and an injected one
// of the same key keep separate times.
struct KeySeen {
  std::mutex mutex;
  std::map<std::pair<int, bool>, double> seen;
};

// Built on first use, so it does not depend on the order in which static objects are initialised.
KeySeen& keys_seen() {
  static KeySeen instance;
  return instance;
}

}  // namespace

// ---------------------------------------------------------------- field capture

Target capture_target(bool accessible, double timeout) {
  // Filled in place, step by step, so that an exception leaves the later fields at their defaults.
  Target target;
  try {
    auto ws = windows();
    if (!ws) return target;
    os::WindowSystem& w = *ws;

    target.hwnd = w.foreground_window();
    const os::Dword thread = w.window_thread_process_id(target.hwnd, nullptr);

    os::GuiThreadInfo info{};
    // Windows requires the structure's size to be set before the call.
    info.cbSize = sizeof(info);
    const bool gui = w.gui_thread_info(thread, &info);
    if (gui && info.hwndCaret != 0) {
      // The caret rectangle is in client coordinates of `hwndCaret`. Only its corner needs
      // converting to the screen, because moving it does not change the height.
      os::Point corner{info.rcCaret.left, info.rcCaret.top};
      // The rectangle is the other program's word: its height is taken in 64 bits, and a height no
      // 32-bit caret can hold gives no caret.
      const std::int64_t tall = std::int64_t{info.rcCaret.bottom} - info.rcCaret.top;
      if (tall <= std::numeric_limits<std::int32_t>::max() && w.client_to_screen(info.hwndCaret, &corner)) {
        // A zero or negative height is raised to MIN_CARET_HEIGHT.
        target.caret = Caret{corner.x, corner.y, static_cast<std::int32_t>(std::max<std::int64_t>(MIN_CARET_HEIGHT, tall))};
      }
    }

    Rect rect{};
    if (w.window_rect(target.hwnd, &rect)) target.rect = rect;

    if (accessible) {
      // Runs after the window system's caret was read, so an accessible caret replaces it and a
      // missing one leaves it standing.
      if (auto focus = accessibility::snapshot(timeout)) {
        target.identity = focus->identity;
        target.password = focus->password;
        if (focus->caret) target.caret = focus->caret;
      }
    }

    // Layouts belong to threads, and the focused control may live in another thread than the
    // top-level window, so the focus's own thread is preferred when it can be found.
    os::Dword input_thread = thread;
    if (gui && info.hwndFocus != 0) {
      const os::Dword focus_thread = w.window_thread_process_id(info.hwndFocus, nullptr);
      if (focus_thread != 0) input_thread = focus_thread;
    }
    // Thread 0 would name the calling thread, whose layout is the program's own: no thread, no layout.
    target.layout = input_thread != 0 ? w.keyboard_layout(input_thread) : 0;
    // Zero when the thread's information could not be read, which `same_target` treats as no
    // match.
    target.focus = gui ? info.hwndFocus : 0;
  } catch (...) {
    // A facility failure mid-way keeps what was read so far.
  }
  return target;
}

bool same_target(const Target& target, double timeout) {
  // Without this, two failed captures would compare equal, zero against zero.
  if (target.hwnd == 0 || target.focus == 0) return false;
  // Tested first, so a closed or minimised window is answered without another capture.
  const bool live = guarded(false, [&](os::WindowSystem& w) { return w.is_window(target.hwnd) && !w.is_iconic(target.hwnd); });
  if (!live) return false;
  // The accessibility snapshot is asked for only when the earlier capture has an identity to
  // compare. A password field seen now is refused even when everything else matches.
  const Target now = capture_target(!target.identity.empty(), timeout);
  return now.hwnd == target.hwnd && now.focus == target.focus &&
         (target.identity.empty() || target.identity == now.identity) && !now.password;
}

// ---------------------------------------------------------------- keyboard layouts

std::vector<Handle> keyboard_layouts() {
  return guarded(std::vector<Handle>{}, [](os::WindowSystem& w) {
    // The first call, without a buffer, only asks for the count.
    const int count = w.keyboard_layout_list(0, nullptr);
    if (count <= 0) return std::vector<Handle>{};
    std::vector<os::Hkl> list(static_cast<std::size_t>(count), 0);
    const int written = w.keyboard_layout_list(count, list.data());
    if (written <= 0) return std::vector<Handle>{};
    // The list may change between the two calls, so the smaller number counts: 3 announced and 2
    // written leaves 2 entries, without a trailing zero handle.
    list.resize(static_cast<std::size_t>(std::min(written, count)));
    return std::vector<Handle>(list.begin(), list.end());
  });
}

Handle current_layout() {
  // Thread 0 means the calling thread, which is what is wanted here.
  return guarded(Handle{0}, [](os::WindowSystem& w) { return w.keyboard_layout(0); });
}

Handle foreground_layout() {
  return guarded(Handle{0}, [](os::WindowSystem& w) -> Handle {
    const os::Hwnd foreground = w.foreground_window();
    // Both zero checks keep the program's own layout from being passed off as the foreground
    // window's.
    if (foreground == 0) return 0;
    const os::Dword thread = w.window_thread_process_id(foreground, nullptr);
    return thread != 0 ? w.keyboard_layout(thread) : 0;
  });
}

// ---------------------------------------------------------------- keys, clipboard and paste

void note_key(int virtual_key, bool injected, std::optional<double> at) {
  // Noting a key is best effort: a failure is swallowed and the earlier time, if any, stays. A
  // given `at` is stored as it is, even when older than the time already held.
  try {
    const double when = at.has_value() ? *at : SystemClock::shared()->monotonic();
    auto& keys = keys_seen();
    std::lock_guard lock(keys.mutex);
    keys.seen[{virtual_key, injected}] = when;
  } catch (...) {
  }
}

std::optional<double> key_seen_at(int virtual_key, bool injected) {
  auto& keys = keys_seen();
  std::lock_guard lock(keys.mutex);
  auto it = keys.seen.find({virtual_key, injected});
  if (it == keys.seen.end()) return std::nullopt;
  return it->second;
}

QStringList held_modifiers() {
  return guarded(QStringList{}, [](os::WindowSystem& w) {
    QStringList held;
    for (const auto& key : PASTE_BLOCKING_KEYS) {
      // The top bit says that the key is down now; the other bits are ignored.
      if ((static_cast<std::uint16_t>(w.async_key_state(key.virtual_key)) & 0x8000u) != 0) {
        held.append(QString::fromLatin1(key.name));
      }
    }
    return held;
  });
}

QString clipboard_holder() {
  // A failed read also gives 0, so "-" covers both no holder and no answer, while "?" means a
  // holder whose process name could not be read.
  const Handle holder = guarded(Handle{0}, [](os::WindowSystem& w) { return w.open_clipboard_window(); });
  if (holder == 0) return QStringLiteral("-");
  const QString name = process_name(holder);
  return name.isEmpty() ? QStringLiteral("?") : name;
}

namespace {
os::Input key_event(int virtual_key, bool up) {
  os::Input input{};
  input.type = os::INPUT_KEYBOARD;
  input.u.ki = os::KeybdInput{};
  input.u.ki.wVk = static_cast<std::uint16_t>(virtual_key);
  input.u.ki.dwFlags = up ? os::KEYEVENTF_KEYUP : 0;
  return input;
}
}  // namespace

PasteKeys send_paste() {
  return guarded(PasteKeys{}, [](os::WindowSystem& w) {
    const std::array<os::Input, 4> inputs{key_event(VK_CONTROL, false), key_event(VK_V, false), key_event(VK_V, true),
                                          key_event(VK_CONTROL, true)};
    PasteKeys sent;
    // Events go in by order, so the accepted count tells which keys are down. 1 leaves Ctrl down,
    // 2 leaves Ctrl and V, 3 leaves Ctrl again; 0 and 4 leave nothing to release.
    sent.accepted = std::min<std::uint32_t>(
        4, w.send_input(static_cast<std::uint32_t>(inputs.size()), inputs.data(), sizeof(os::Input)));
    // Let go of what went down and did not come up: V when only V down went in, then Ctrl.
    std::vector<os::Input> release;
    if (sent.accepted == 2) release.push_back(key_event(VK_V, true));
    if (sent.accepted >= 1 && sent.accepted <= 3) release.push_back(key_event(VK_CONTROL, true));
    sent.to_release = static_cast<std::uint32_t>(release.size());
    if (!release.empty()) {
      // This call may also fall short, so `released` is kept beside `to_release` for comparison.
      sent.released = w.send_input(sent.to_release, release.data(), sizeof(os::Input));
    }
    return sent;
  });
}

// ---------------------------------------------------------------- the program's own windows

void make_no_activate(Handle window) {
  guarded(0, [&](os::WindowSystem& w) {
    // The present bits are read first and kept; writing the two flags alone would clear the
    // window's other extended styles.
    const std::uint32_t ex = low32(w.window_long_ptr(window, os::GWL_EXSTYLE));
    w.set_window_long_ptr(window, os::GWL_EXSTYLE,
                          static_cast<os::LongPtr>(ex | os::WS_EX_NOACTIVATE | os::WS_EX_TOOLWINDOW));
    return 0;
  });
}

bool animations_enabled() {
  return guarded(true, [](os::WindowSystem& w) {
    os::Bool enabled = 1;
    // An unreadable setting counts as enabled, like the fallback; only a clear answer from the
    // system gives false.
    if (!w.system_parameters_info(os::SPI_GETCLIENTAREAANIMATION, 0, &enabled, 0)) return true;
    return enabled != 0;
  });
}

bool round_window(Handle window) {
  try {
    auto dwm = os::get<os::Dwm>();
    if (!dwm) return false;
    const os::Dword corner = os::DWMWCP_ROUND;
    const os::Dword colour = os::DWMWA_COLOR_NONE;
    bool accepted = false;
    try {
      // Zero is success. The inner try keeps an exception here from skipping the border request
      // below.
      accepted = dwm->set_window_attribute(window, os::DWMWA_WINDOW_CORNER_PREFERENCE, &corner, sizeof corner) == 0;
    } catch (...) {
      accepted = false;
    }
    // The border colour is asked for whatever became of the corners.
    const bool border = dwm->set_window_attribute(window, os::DWMWA_BORDER_COLOR, &colour, sizeof colour) == 0;
    return accepted && border;
  } catch (...) {
    return false;
  }
}

std::uint32_t window_style(Handle window) {
  return guarded(std::uint32_t{0}, [&](os::WindowSystem& w) { return low32(w.window_long_ptr(window, os::GWL_STYLE)); });
}

std::uint32_t enable_resizable_frame(Handle window) {
  guarded(0, [&](os::WindowSystem& w) {
    // Adds to the present style, so bits such as visibility survive.
    const std::uint32_t style = low32(w.window_long_ptr(window, os::GWL_STYLE)) | os::WS_THICKFRAME | os::WS_CAPTION |
                                os::WS_SYSMENU | os::WS_MINIMIZEBOX | os::WS_MAXIMIZEBOX;
    // Written back as the 32-bit word the style is.
    w.set_window_long_ptr(window, os::GWL_STYLE, static_cast<os::LongPtr>(static_cast<std::int32_t>(style)));
    // SWP_FRAMECHANGED makes Windows work the frame out again, as it may keep using cached frame
    // data after a style change. The other flags make it ignore the zero position, size and order,
    // and leave the activation alone.
    w.set_window_pos(window, 0, 0, 0, 0, 0,
                     os::SWP_NOMOVE | os::SWP_NOSIZE | os::SWP_NOZORDER | os::SWP_NOACTIVATE | os::SWP_FRAMECHANGED);
    return 0;
  });
  // Read back from the window, so the caller gets the style actually in force, or 0 when it cannot
  // be read.
  return window_style(window);
}

std::pair<int, int> frame_border_thickness(Handle) {
  return guarded(std::pair<int, int>{0, 0}, [](os::WindowSystem& w) {
    // One padding value serves both axes: size frames of 4 and 4 with a padding of 4 give 8 and 8.
    // These are system-wide metrics, so the window handle is not used.
    const int padded = w.system_metrics(os::SM_CXPADDEDBORDER);
    return std::pair<int, int>{w.system_metrics(os::SM_CXSIZEFRAME) + padded, w.system_metrics(os::SM_CYSIZEFRAME) + padded};
  });
}

bool is_zoomed(Handle window) {
  return guarded(false, [&](os::WindowSystem& w) { return w.is_zoomed(window); });
}

std::optional<os::LongPtr> handle_nccalcsize(Handle window, os::UIntPtr wparam, os::LongPtr lparam) {
  // With a zero `wparam`, `lparam` points to a plain rectangle and not to NcCalcSizeParams, so the
  // message is left to the caller.
  if (wparam == 0) return std::nullopt;
  // A maximised window reaches past the monitor by its frame, and the content would be cut off
  // there. With borders of 8, a proposed (-8, -8, 1928, 1048) becomes (0, 0, 1920, 1040).
  if (lparam != 0 && is_zoomed(window)) {
    const auto [x, y] = frame_border_thickness(window);
    auto* params = reinterpret_cast<os::NcCalcSizeParams*>(lparam);
    Rect& proposed = params->rgrc[0];
    proposed = Rect{proposed.left + x, proposed.top + y, proposed.right - x, proposed.bottom - y};
  }
  // Zero accepts the proposed rectangle as the client area, so no standard frame is cut out of it.
  return os::LongPtr{0};
}

// ---------------------------------------------------------------- monitors and processes

std::map<QString, Rect> monitor_rectangles() {
  return guarded(std::map<QString, Rect>{}, [](os::WindowSystem& w) {
    std::map<QString, Rect> monitors;
    for (const os::Hmonitor monitor : w.display_monitors()) {
      os::MonitorInfoEx info{};
      info.cbSize = sizeof(info);
      // Caught per monitor, so that one failing read costs its own entry and not the whole map.
      try {
        if (!w.monitor_info(monitor, &info)) continue;
      } catch (...) {
        continue;
      }
      // The search stops at the end of the array, so a name that fills it without a terminator is
      // still read within bounds.
      const auto end = std::find(std::begin(info.szDevice), std::end(info.szDevice), char16_t{0});
      const QString device = QString::fromUtf16(info.szDevice, end - std::begin(info.szDevice));
      monitors[device] = info.rcMonitor;
    }
    return monitors;
  });
}

namespace {

// Exceptions pass through to `guarded` in the callers, which then answer nothing.
std::optional<Monitor> describe_monitor(os::WindowSystem& w, os::Hmonitor handle) {
  if (handle == 0) return std::nullopt;
  os::MonitorInfoEx info{};
  info.cbSize = sizeof(info);
  if (!w.monitor_info(handle, &info)) return std::nullopt;
  const auto end = std::find(std::begin(info.szDevice), std::end(info.szDevice), char16_t{0});
  Monitor monitor;
  monitor.handle = handle;
  monitor.device = QString::fromUtf16(info.szDevice, end - std::begin(info.szDevice));
  monitor.rect = info.rcMonitor;
  monitor.work = info.rcWork;
  return monitor;
}

}  // namespace

std::optional<Monitor> monitor_nearest_point(os::Point point) {
  return guarded(std::optional<Monitor>{}, [&](os::WindowSystem& w) {
    // A point outside all monitors still gets the closest one.
    return describe_monitor(w, w.monitor_from_point(point, os::MONITOR_DEFAULTTONEAREST));
  });
}

std::optional<Monitor> monitor_nearest_window(Handle window) {
  return guarded(std::optional<Monitor>{}, [&](os::WindowSystem& w) {
    return describe_monitor(w, w.monitor_from_window(window, os::MONITOR_DEFAULTTONEAREST));
  });
}

QString window_title(Handle window) {
  return guarded(QString{}, [&](os::WindowSystem& w) {
    const int length = w.window_text_length(window);
    if (length <= 0) return QString{};
    // One extra unit for the terminator, which the size passed to `window_text` includes: a title
    // of 5 needs 6.
    std::vector<char16_t> buffer(static_cast<std::size_t>(length) + 1, 0);
    const int copied = w.window_text(window, buffer.data(), length + 1);
    if (copied <= 0) return QString{};
    return QString::fromUtf16(buffer.data(), std::min(copied, length));
  });
}

std::uint32_t window_process_id(Handle window) {
  return guarded(std::uint32_t{0}, [&](os::WindowSystem& w) {
    // Stays 0 when the call does not fill it in; `process_name` takes 0 as no process.
    os::Dword process = 0;
    w.window_thread_process_id(window, &process);
    return process;
  });
}

QString process_name(Handle window) {
  const std::uint32_t process = window_process_id(window);
  if (process == 0) return {};
  return guarded(QString{}, [&](os::WindowSystem& w) {
    // The limited right is enough for the image path and is granted for more processes than full
    // query access.
    const os::Handle handle = w.open_process(os::PROCESS_QUERY_LIMITED_INFORMATION, false, process);
    if (handle == 0) return QString{};
    QString path;
    // Its own try, so an exception while reading the path still reaches `close_handle` below and
    // the process handle is not leaked.
    try {
      std::vector<char16_t> buffer(1024, 0);
      // In and out: the buffer's capacity going in, the length of the path coming back.
      os::Dword size = static_cast<os::Dword>(buffer.size());
      if (w.query_full_process_image_name(handle, 0, buffer.data(), &size)) {
        path = QString::fromUtf16(buffer.data(), std::min<qsizetype>(size, static_cast<qsizetype>(buffer.size())));
      }
    } catch (...) {
      path.clear();
    }
    try {
      w.close_handle(handle);
    } catch (...) {
    }
    if (path.isEmpty()) return QString{};
    // Keeps what follows the last backslash: "C:\Apps\Notes.EXE" gives "notes.exe". Without a
    // backslash the index is -1, so the text is taken from 0, whole.
    return unicode::lower(path.mid(path.lastIndexOf(QLatin1Char('\\')) + 1));
  });
}

}  // namespace vesk::platform
