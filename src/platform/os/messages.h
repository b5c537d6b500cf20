#pragma once
// The message layer of the operating system: per-thread message queues and their pump, window
// classes and message-only windows, Raw Input registration and events, hot keys registered without a
// window, low-level keyboard and mouse hooks, thread timers, session and power notices, and the
// last-input time. Shaped after the system's own calls, with its record layouts and published
// values; handles are unsigned pointer-sized integers with 0 for none.

#include "platform/os/installed.h"
#include "platform/os/windows.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vesk::os {

// Handles, message and record types, the tick count and the key state are the window system's
// (windows.h); this adds what the message layer alone uses.
using Hhook = Handle;
using Hinstance = Handle;
using WParam = UIntPtr;
using LParam = LongPtr;
using LResult = LongPtr;

// ---- Raw Input: one registration per device usage; one event is a header and the device's record.

struct RAWINPUTDEVICE {
  std::uint16_t usUsagePage = 0;
  std::uint16_t usUsage = 0;
  std::uint32_t dwFlags = 0;
  Hwnd hwndTarget = 0;
};

struct RAWINPUTHEADER {
  std::uint32_t dwType = 0;
  std::uint32_t dwSize = 0;
  Handle hDevice = 0;  // 0 when no physical device produced the event
  UIntPtr wParam = 0;
};

struct RAWMOUSE {
  std::uint16_t usFlags = 0;
  // The button fields share a 4-byte-aligned union, so the flags begin 4 bytes in.
  union {
    std::uint32_t ulButtons = 0;
    struct {
      std::uint16_t usButtonFlags;
      std::uint16_t usButtonData;
    } buttons;
  };
  std::uint32_t ulRawButtons = 0;
  std::int32_t lLastX = 0;
  std::int32_t lLastY = 0;
  std::uint32_t ulExtraInformation = 0;
};

struct RAWKEYBOARD {
  std::uint16_t MakeCode = 0;
  std::uint16_t Flags = 0;
  std::uint16_t Reserved = 0;
  std::uint16_t VKey = 0;
  std::uint32_t Message = 0;
  std::uint32_t ExtraInformation = 0;
};

struct RAWHID {
  std::uint32_t dwSizeHid = 0;
  std::uint32_t dwCount = 0;
  std::uint8_t bRawData[1] = {0};
};

struct RAWINPUT {
  RAWINPUTHEADER header;
  union {
    RAWMOUSE mouse;
    RAWKEYBOARD keyboard;
    RAWHID hid;
  } data{};
};

static_assert(offsetof(RAWMOUSE, buttons) == 4, "button flags lie 4 bytes into the mouse record");
static_assert(sizeof(RAWINPUTHEADER) == 24);
static_assert(sizeof(RAWMOUSE) == 24);
static_assert(sizeof(RAWKEYBOARD) == 16);
static_assert(sizeof(RAWINPUTDEVICE) == 16);

inline constexpr std::uint16_t RI_KEY_MAKE = 0;
inline constexpr std::uint16_t RI_KEY_BREAK = 1;
inline constexpr std::uint16_t RI_KEY_E0 = 2;
inline constexpr std::uint16_t RI_KEY_E1 = 4;
inline constexpr std::uint16_t KEYBOARD_OVERRUN_MAKE_CODE = 0xFF;
inline constexpr std::uint32_t RIM_TYPEMOUSE = 0;
inline constexpr std::uint32_t RIM_TYPEKEYBOARD = 1;
inline constexpr std::uint32_t RIM_INPUT = 0;      // wParam of WM_INPUT: the program was in the foreground
inline constexpr std::uint32_t RIM_INPUTSINK = 1;  // ... or it was not
inline constexpr std::uint32_t RID_INPUT = 0x10000003;
inline constexpr std::uint32_t RID_HEADER = 0x10000005;
inline constexpr std::uint32_t RIDEV_REMOVE = 0x1;
inline constexpr std::uint32_t RIDEV_INPUTSINK = 0x100;
inline constexpr std::uint32_t WM_INPUT = 0x00FF;
inline constexpr std::uint16_t USAGE_PAGE_GENERIC = 1;
inline constexpr std::uint16_t USAGE_MOUSE = 2;
inline constexpr std::uint16_t USAGE_KEYBOARD = 6;

// Button transition flags of RAWMOUSE.
inline constexpr std::uint16_t RI_MOUSE_LEFT_BUTTON_DOWN = 0x0001;
inline constexpr std::uint16_t RI_MOUSE_LEFT_BUTTON_UP = 0x0002;
inline constexpr std::uint16_t RI_MOUSE_RIGHT_BUTTON_DOWN = 0x0004;
inline constexpr std::uint16_t RI_MOUSE_RIGHT_BUTTON_UP = 0x0008;
inline constexpr std::uint16_t RI_MOUSE_MIDDLE_BUTTON_DOWN = 0x0010;
inline constexpr std::uint16_t RI_MOUSE_MIDDLE_BUTTON_UP = 0x0020;
inline constexpr std::uint16_t RI_MOUSE_BUTTON_4_DOWN = 0x0040;
inline constexpr std::uint16_t RI_MOUSE_WHEEL = 0x0400;


// ---- Messages and queues.

// One queued message is the window system's `Msg` record: window (0 for a thread message), message,
// parameters, and `time`, the tick count at which it was posted or its input happened.

inline constexpr std::uint32_t WM_NULL = 0x0000;
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_KEYDOWN = 0x0100;
inline constexpr std::uint32_t WM_KEYUP = 0x0101;
inline constexpr std::uint32_t WM_SYSKEYDOWN = 0x0104;
inline constexpr std::uint32_t WM_SYSKEYUP = 0x0105;
inline constexpr std::uint32_t WM_TIMER = 0x0113;
inline constexpr std::uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr std::uint32_t WM_RBUTTONDOWN = 0x0204;
inline constexpr std::uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr std::uint32_t WM_MBUTTONDOWN = 0x0207;
inline constexpr std::uint32_t WM_MBUTTONUP = 0x0208;
inline constexpr std::uint32_t WM_MOUSEWHEEL = 0x020A;
inline constexpr std::uint32_t WM_POWERBROADCAST = 0x0218;
inline constexpr std::uint32_t WM_WTSSESSION_CHANGE = 0x02B1;
inline constexpr std::uint32_t WM_HOTKEY = 0x0312;
inline constexpr std::uint32_t WM_APP = 0x8000;  // first message of the application's private range

inline constexpr std::uint32_t PM_NOREMOVE = 0;
inline constexpr std::uint32_t PM_REMOVE = 1;

// Queue status kinds (get_queue_status: high word what is waiting, low word what arrived since the
// last call).
inline constexpr std::uint32_t QS_KEY = 0x0001;
inline constexpr std::uint32_t QS_MOUSEMOVE = 0x0002;
inline constexpr std::uint32_t QS_MOUSEBUTTON = 0x0004;
inline constexpr std::uint32_t QS_POSTMESSAGE = 0x0008;
inline constexpr std::uint32_t QS_TIMER = 0x0010;
inline constexpr std::uint32_t QS_HOTKEY = 0x0080;
inline constexpr std::uint32_t QS_SENDMESSAGE = 0x0040;
inline constexpr std::uint32_t QS_RAWINPUT = 0x0400;
inline constexpr std::uint32_t QS_ALLINPUT = 0x04FF;

// The native event types under which the application's event filters receive an `Msg`: a window's
// message, and a thread message (no window) taken from the queue by the event dispatcher.
inline constexpr const char* NATIVE_WINDOW_MESSAGE = "windows_generic_MSG";
inline constexpr const char* NATIVE_THREAD_MESSAGE = "windows_dispatcher_MSG";

// ---- Windows.

inline constexpr Hwnd HWND_MESSAGE = static_cast<Hwnd>(-3);  // parent of message-only windows

using WNDPROC = std::function<LResult(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam)>;

struct WNDCLASS {
  std::uint32_t style = 0;
  WNDPROC lpfnWndProc;
  std::int32_t cbClsExtra = 0;
  std::int32_t cbWndExtra = 0;
  Hinstance hInstance = 0;
  Handle hIcon = 0;
  Handle hCursor = 0;
  Handle hbrBackground = 0;
  QString lpszMenuName;
  QString lpszClassName;
};

// ---- Hot keys: registered without a window they belong to the registering thread's queue.

inline constexpr std::uint32_t MOD_ALT = 0x0001;
inline constexpr std::uint32_t MOD_CONTROL = 0x0002;
inline constexpr std::uint32_t MOD_SHIFT = 0x0004;
inline constexpr std::uint32_t MOD_WIN = 0x0008;
inline constexpr std::uint32_t MOD_NOREPEAT = 0x4000;

// ---- Low-level hooks: called on the installing thread while it pumps messages; a callback that
// overruns the system's time-out is removed without notice.

inline constexpr int WH_KEYBOARD_LL = 13;
inline constexpr int WH_MOUSE_LL = 14;
inline constexpr int HC_ACTION = 0;

struct KBDLLHOOKSTRUCT {
  std::uint32_t vkCode = 0;  // sided virtual-key code
  std::uint32_t scanCode = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t dwExtraInfo = 0;
};

struct MSLLHOOKSTRUCT {
  Point pt;
  std::uint32_t mouseData = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t dwExtraInfo = 0;
};

inline constexpr std::uint32_t LLKHF_EXTENDED = 0x01;
inline constexpr std::uint32_t LLKHF_INJECTED = 0x10;
inline constexpr std::uint32_t LLKHF_ALTDOWN = 0x20;
inline constexpr std::uint32_t LLKHF_UP = 0x80;
inline constexpr std::uint32_t LLMHF_INJECTED = 0x01;

// `lparam` points at the KBDLLHOOKSTRUCT or MSLLHOOKSTRUCT of the event.
using HOOKPROC = std::function<LResult(int code, WParam wparam, LParam lparam)>;

// ---- Session and power notices.

inline constexpr std::uint32_t NOTIFY_FOR_THIS_SESSION = 0;
inline constexpr std::uint32_t WTS_CONSOLE_CONNECT = 1;
inline constexpr std::uint32_t WTS_CONSOLE_DISCONNECT = 2;
inline constexpr std::uint32_t WTS_REMOTE_CONNECT = 3;
inline constexpr std::uint32_t WTS_REMOTE_DISCONNECT = 4;
inline constexpr std::uint32_t WTS_SESSION_LOGON = 5;
inline constexpr std::uint32_t WTS_SESSION_LOGOFF = 6;
inline constexpr std::uint32_t WTS_SESSION_LOCK = 7;
inline constexpr std::uint32_t WTS_SESSION_UNLOCK = 8;

inline constexpr std::uint32_t PBT_APMSUSPEND = 4;
inline constexpr std::uint32_t PBT_APMRESUMESUSPEND = 7;
inline constexpr std::uint32_t PBT_APMRESUMEAUTOMATIC = 18;

class Messages {
 public:
  virtual ~Messages() = default;

  // Queues. A thread has a queue from its first call here. `get_message` waits for a message: above
  // 0 for one, 0 for WM_QUIT, -1 on failure. Filters of 0 and 0 take every message; `hwnd` 0 takes
  // the thread's messages and those of all its windows.
  virtual std::uint32_t current_thread_id() = 0;
  virtual bool peek_message(Msg* msg, Hwnd hwnd, std::uint32_t filter_min, std::uint32_t filter_max,
                            std::uint32_t remove) = 0;
  virtual int get_message(Msg* msg, Hwnd hwnd, std::uint32_t filter_min, std::uint32_t filter_max) = 0;
  virtual bool post_thread_message(std::uint32_t thread_id, std::uint32_t message, WParam wparam, LParam lparam) = 0;
  virtual bool post_message(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) = 0;
  virtual bool translate_message(const Msg& msg) = 0;
  virtual LResult dispatch_message(const Msg& msg) = 0;
  virtual std::uint32_t get_queue_status(std::uint32_t flags) = 0;

  // Window classes and windows. A class is registered per module instance; a failed registration
  // answers 0. `create_window` answers 0 on failure.
  virtual Hinstance module_instance() = 0;
  virtual std::uint16_t register_class(const WNDCLASS& window_class) = 0;
  virtual bool unregister_class(const QString& class_name, Hinstance instance) = 0;
  virtual Hwnd create_window(std::uint32_t ex_style, const QString& class_name, const QString& title,
                             std::uint32_t style, int x, int y, int width, int height, Hwnd parent, Handle menu,
                             Hinstance instance) = 0;
  virtual bool destroy_window(Hwnd hwnd) = 0;
  virtual LResult def_window_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) = 0;

  // Raw Input. One window per process receives a usage; a later registration of the same usage
  // replaces it. `get_registered_raw_input_devices` with too small a buffer (or none) sets `count`
  // to the number needed and answers 0xFFFFFFFF (or 0 with no buffer); otherwise it answers the
  // number written. `get_raw_input_data` answers the bytes copied, or 0xFFFFFFFF on failure.
  virtual bool register_raw_input_devices(const RAWINPUTDEVICE* devices, std::uint32_t count, std::uint32_t size) = 0;
  virtual std::uint32_t get_registered_raw_input_devices(RAWINPUTDEVICE* devices, std::uint32_t* count,
                                                         std::uint32_t size) = 0;
  virtual std::uint32_t get_raw_input_data(Handle raw_input, std::uint32_t command, void* data, std::uint32_t* size,
                                           std::uint32_t header_size) = 0;

  // Hot keys: with `hwnd` 0 the WM_HOTKEY message goes to the registering thread's queue.
  virtual bool register_hot_key(Hwnd hwnd, int id, std::uint32_t modifiers, std::uint32_t vk) = 0;
  virtual bool unregister_hot_key(Hwnd hwnd, int id) = 0;

  // Low-level hooks for the whole desktop (module 0, thread 0); 0 on failure.
  virtual Hhook set_windows_hook(int id, HOOKPROC proc, Hinstance module, std::uint32_t thread_id) = 0;
  virtual bool unhook_windows_hook(Hhook hook) = 0;
  virtual LResult call_next_hook(Hhook hook, int code, WParam wparam, LParam lparam) = 0;

  // Timers. Without a window the timer posts WM_TIMER (window 0, wParam the timer id) to the calling
  // thread; answers the timer's id, 0 on failure.
  virtual std::uint64_t set_timer(Hwnd hwnd, std::uint64_t id, std::uint32_t elapse_ms) = 0;
  virtual bool kill_timer(Hwnd hwnd, std::uint64_t id) = 0;

  // Session change notices (WM_WTSSESSION_CHANGE) for a window.
  virtual bool register_session_notification(Hwnd hwnd, std::uint32_t flags) = 0;
  virtual bool unregister_session_notification(Hwnd hwnd) = 0;
};

// The installed message layer, or null when none is installed.
inline std::shared_ptr<Messages> messages() { return get<Messages>(); }

}  // namespace vesk::os
