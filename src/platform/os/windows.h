#pragma once
// The window system as the boundary sees it: windows and the threads and processes behind them,
// focus and caret, rectangles and styles, keyboard layouts and key state, synthetic input, monitors,
// system metrics and settings, tick counts, and the compositor's window attributes.
//
// Width rules: window, monitor, layout and kernel handles are pointer-sized unsigned integers with 0
// for none; thread ids, process ids, tick counts and flags are unsigned 32-bit; signed pointer-sized
// values appear only where the facility returns one (a window long). Calls that can fail answer the
// way the facility does (0, false, an empty list) and leave the calling thread's last error set.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::os {

using Handle = std::uintptr_t;  // any kernel or user handle; 0 is none
using Hwnd = Handle;            // a window
using Hkl = Handle;             // a keyboard layout
using Hmonitor = Handle;        // a display monitor
using Dword = std::uint32_t;
using Bool = std::int32_t;
using HResult = std::int32_t;

// COM apartments, as a thread asks for them before its first COM call.
inline constexpr Dword COINIT_MULTITHREADED = 0x0;
inline constexpr Dword COINIT_APARTMENTTHREADED = 0x2;
using LongPtr = std::intptr_t;
using UIntPtr = std::uintptr_t;

// --- published structures (the platform's field names and widths) ---

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct GuiThreadInfo {
  Dword cbSize = 0;
  Dword flags = 0;
  Hwnd hwndActive = 0;
  Hwnd hwndFocus = 0;
  Hwnd hwndCapture = 0;
  Hwnd hwndMenuOwner = 0;
  Hwnd hwndMoveSize = 0;
  Hwnd hwndCaret = 0;
  Rect rcCaret{};
};

struct KeybdInput {
  std::uint16_t wVk = 0;
  std::uint16_t wScan = 0;
  Dword dwFlags = 0;
  Dword time = 0;
  UIntPtr dwExtraInfo = 0;
};

struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  Dword mouseData = 0;
  Dword dwFlags = 0;
  Dword time = 0;
  UIntPtr dwExtraInfo = 0;
};

union InputUnion {
  MouseInput mi;
  KeybdInput ki;
  InputUnion() : mi() {}
};

struct Input {
  Dword type = 0;
  InputUnion u;
};

struct MonitorInfoEx {
  Dword cbSize = 0;
  Rect rcMonitor{};
  Rect rcWork{};
  Dword dwFlags = 0;
  char16_t szDevice[32] = {};
};

struct Msg {
  Hwnd hWnd = 0;
  std::uint32_t message = 0;
  UIntPtr wParam = 0;
  LongPtr lParam = 0;
  Dword time = 0;
  Point pt{};
};

struct WindowPos;  // never read here; only carried by NcCalcSizeParams

struct NcCalcSizeParams {
  Rect rgrc[3]{};
  WindowPos* lppos = nullptr;
};

struct LastInputInfo {
  std::uint32_t cbSize = 0;
  Dword dwTime = 0;
};

// --- published constants ---

inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr Dword WS_CAPTION = 0xC00000;
inline constexpr Dword WS_SYSMENU = 0x80000;
inline constexpr Dword WS_THICKFRAME = 0x40000;
inline constexpr Dword WS_MINIMIZEBOX = 0x20000;
inline constexpr Dword WS_MAXIMIZEBOX = 0x10000;
inline constexpr Dword WS_VISIBLE = 0x10000000;
inline constexpr Dword WS_MINIMIZE = 0x20000000;
inline constexpr Dword WS_MAXIMIZE = 0x01000000;
inline constexpr Dword WS_POPUP = 0x80000000;
inline constexpr Dword WS_EX_NOACTIVATE = 0x08000000;
inline constexpr Dword WS_EX_TOOLWINDOW = 0x80;
inline constexpr std::uint32_t WM_NCCALCSIZE = 0x83;
inline constexpr int SM_CXSIZEFRAME = 32;
inline constexpr int SM_CYSIZEFRAME = 33;
inline constexpr int SM_CXPADDEDBORDER = 92;
inline constexpr std::uint32_t SWP_NOSIZE = 1;
inline constexpr std::uint32_t SWP_NOMOVE = 2;
inline constexpr std::uint32_t SWP_NOZORDER = 4;
inline constexpr std::uint32_t SWP_NOACTIVATE = 16;
inline constexpr std::uint32_t SWP_FRAMECHANGED = 32;
inline constexpr Dword DWMWA_WINDOW_CORNER_PREFERENCE = 33;
inline constexpr Dword DWMWCP_ROUND = 2;
inline constexpr Dword DWMWA_BORDER_COLOR = 34;
inline constexpr Dword DWMWA_COLOR_NONE = 0xFFFFFFFE;
inline constexpr std::uint32_t SPI_GETCLIENTAREAANIMATION = 0x1042;
inline constexpr Dword PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr Dword INPUT_MOUSE = 0;
inline constexpr Dword INPUT_KEYBOARD = 1;
inline constexpr Dword KEYEVENTF_KEYUP = 2;
inline constexpr Dword MONITOR_DEFAULTTONULL = 0;
inline constexpr Dword MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr Dword MONITOR_DEFAULTTONEAREST = 2;
inline constexpr Dword MONITORINFOF_PRIMARY = 1;
inline constexpr std::uint32_t GA_PARENT = 1;
inline constexpr std::uint32_t GA_ROOT = 2;
inline constexpr std::uint32_t GA_ROOTOWNER = 3;

// Error codes the facility reports through the last error or as a result.
inline constexpr Dword ERROR_SUCCESS = 0;
inline constexpr Dword ERROR_ACCESS_DENIED = 5;
inline constexpr Dword ERROR_INVALID_HANDLE = 6;
inline constexpr Dword ERROR_INVALID_PARAMETER = 87;
inline constexpr Dword ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr Dword ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr Dword ERROR_INVALID_THREAD_ID = 1444;
inline constexpr HResult S_OK = 0;
inline constexpr HResult E_INVALIDARG = static_cast<HResult>(0x80070057u);
inline constexpr HResult E_FAIL = static_cast<HResult>(0x80004005u);
inline constexpr HResult DWM_E_COMPOSITIONDISABLED = static_cast<HResult>(0x80263001u);

// The window system of the session (user32 and kernel32).
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Windows.
  virtual Hwnd foreground_window() = 0;
  // The thread that created the window (0 on failure); the owning process id into `process_id`.
  virtual Dword window_thread_process_id(Hwnd window, Dword* process_id) = 0;
  virtual bool is_window(Hwnd window) = 0;
  virtual bool is_window_visible(Hwnd window) = 0;
  virtual bool is_iconic(Hwnd window) = 0;
  virtual bool is_zoomed(Hwnd window) = 0;
  virtual bool window_rect(Hwnd window, Rect* rect) = 0;
  virtual bool client_to_screen(Hwnd window, Point* point) = 0;
  // Style words (GWL_STYLE, GWL_EXSTYLE): the pointer-sized signed value the facility returns, which
  // may carry the 32-bit word sign-extended. Setting answers the previous value, 0 on failure.
  virtual LongPtr window_long_ptr(Hwnd window, int index) = 0;
  virtual LongPtr set_window_long_ptr(Hwnd window, int index, LongPtr value) = 0;
  virtual bool set_window_pos(Hwnd window, Hwnd insert_after, int x, int y, int cx, int cy,
                              std::uint32_t flags) = 0;
  // Title in UTF-16 units: the length, and a copy into `buffer` of at most `max_count` - 1 units plus
  // a terminating 0; answers the units copied (0 on failure or for an empty title).
  virtual int window_text_length(Hwnd window) = 0;
  virtual int window_text(Hwnd window, char16_t* buffer, int max_count) = 0;
  virtual int class_name(Hwnd window, char16_t* buffer, int max_count) = 0;

  // Threads: GUI state (`info->cbSize` must be sizeof(GuiThreadInfo)); thread 0 is the foreground thread.
  virtual bool gui_thread_info(Dword thread_id, GuiThreadInfo* info) = 0;

  // Processes.
  virtual Handle open_process(Dword desired_access, bool inherit_handle, Dword process_id) = 0;
  // Full image name in Win32 path form; `size` is the buffer's capacity in units on entry and the
  // units written (without the terminator) on success.
  virtual bool query_full_process_image_name(Handle process, Dword flags, char16_t* buffer, Dword* size) = 0;
  virtual bool close_handle(Handle handle) = 0;

  // Keyboard layouts: of a thread (0 is the calling thread), and the installed list (with a
  // count of 0 or no buffer, the number installed).
  virtual Hkl keyboard_layout(Dword thread_id) = 0;
  virtual int keyboard_layout_list(int count, Hkl* list) = 0;

  // Keys: the asynchronous state of a virtual key; the high bit (0x8000) is set while it is down.
  virtual std::int16_t async_key_state(int virtual_key) = 0;

  // The window that holds the clipboard open, 0 when the clipboard is closed.
  virtual Hwnd open_clipboard_window() = 0;

  // Synthetic input: answers how many events were inserted (`size` must be sizeof(Input)).
  virtual std::uint32_t send_input(std::uint32_t count, const Input* inputs, int size) = 0;

  // Monitors.
  virtual std::vector<Hmonitor> display_monitors() = 0;
  // `info->cbSize` must be sizeof(MonitorInfoEx).
  virtual bool monitor_info(Hmonitor monitor, MonitorInfoEx* info) = 0;
  virtual Hmonitor monitor_from_window(Hwnd window, Dword flags) = 0;
  virtual Hmonitor monitor_from_point(Point point, Dword flags) = 0;

  // System metrics and settings.
  virtual int system_metrics(int index) = 0;
  virtual bool system_parameters_info(std::uint32_t action, std::uint32_t param, void* value,
                                      std::uint32_t win_ini) = 0;

  // Time: the 32-bit millisecond tick count, which wraps every 49.7 days, and the tick of the last
  // input the session saw (`info->cbSize` must be sizeof(LastInputInfo)).
  virtual Dword tick_count() = 0;
  virtual bool last_input_info(LastInputInfo* info) = 0;

  // The last error set on the calling thread by a failing call.
  virtual Dword last_error() = 0;

  // Process times of an opened process as FILETIME counts (100 ns units; creation and exit since
  // 1601-01-01 UTC, kernel and user as durations); false on failure. Any out-pointer may be null.
  virtual bool process_times(Handle process, std::uint64_t* creation, std::uint64_t* exit, std::uint64_t* kernel,
                             std::uint64_t* user) = 0;
  // The window's dots per inch; 0 for an invalid window.
  virtual std::uint32_t dpi_for_window(Hwnd window) = 0;
  // The window under a physical screen point (the deepest visible child), 0 for none.
  virtual Hwnd window_from_point(Point point) = 0;
  // An ancestor of the window (GA_PARENT, GA_ROOT, GA_ROOTOWNER); 0 for an invalid window.
  virtual Hwnd ancestor(Hwnd window, std::uint32_t flags) = 0;
};

// The desktop compositor (dwmapi). Not installed when the library cannot be loaded.
class Dwm {
 public:
  virtual ~Dwm() = default;
  virtual HResult set_window_attribute(Hwnd window, Dword attribute, const void* value, Dword size) = 0;
};

}  // namespace vesk::os
