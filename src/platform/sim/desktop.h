#pragma once
// The simulated desktop: one in-memory session that implements the window system, the compositor,
// the COM layer and UI Automation of platform/os. Tests build it with the methods below (or load a
// scene file, scene.h) and install it with install_desktop; the boundary then runs its real logic on it.
//
// Every facility call passes through a named entry ("GetForegroundWindow", "GetFocusedElement",
// "FindAll", ...), and a test can attach rules to a name: fail it with a code, raise any failure, block
// it until a gate is released, or run a hook (for instance to move the focus in the middle of a search).
// All state is guarded by one lock; rules and hooks run outside it, so a blocked call never stalls the
// rest of the desktop.

#include "platform/os/automation.h"
#include "platform/os/windows.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk::sim {

using os::Dword;
using os::Hkl;
using os::Hmonitor;
using os::Hwnd;
using os::Rect;

// The extended styles of a window that input passes through (what the toolkit gives a window that
// is transparent for input): WindowFromPoint passes over a window that carries both.
inline constexpr Dword WS_EX_TRANSPARENT = 0x00000020;
inline constexpr Dword WS_EX_LAYERED = 0x00080000;

// A gate that a slowed call waits on until the test releases it.
class Gate {
 public:
  void release();
  bool released() const;
  // Blocks the calling facility call; answers once released.
  void pass();
  // How many calls reached the gate so far, and a bounded wait for the n-th.
  int entered() const;
  bool wait_entered(int count = 1, double timeout_seconds = 2.0) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool released_ = false;
  int entered_ = 0;
};
using GatePtr = std::shared_ptr<Gate>;

struct WindowSpec {
  Hwnd hwnd = 0;    // 0: the desktop assigns one
  Hwnd parent = 0;  // 0: a top-level window
  Dword process_id = 0;
  Dword thread_id = 0;
  std::u16string title;
  std::u16string class_name;
  Rect rect{};
  // Screen position of the client area's top-left; the window's top-left when absent.
  std::optional<os::Point> client_origin;
  Dword style = os::WS_CAPTION | os::WS_SYSMENU;
  Dword ex_style = 0;
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  std::uint32_t dpi = 96;
};

struct TextLayout {
  // Where the first character's cell starts on the screen, each character's width, each line's
  // height, and the width of a collapsed range (a caret).
  double x = 0;
  double y = 0;
  double char_width = 8;
  double line_height = 16;
  double caret_width = 1;
  // Whether a collapsed range reports a rectangle at all (many editors report none).
  bool collapsed_rects = true;
  // Characters per row: a paragraph longer than this wraps onto further rows (after its last space
  // inside the row, else exactly at the width). 0: rows break only at line breaks.
  int wrap = 0;
  // The first row lies at the very top of the host's viewport: a one-character range there measures
  // nothing, and a longer range that starts there measures as one collapsed, wrong-shaped box.
  bool top_row_quirk = false;
};

// A physical (left, top, width, height) rectangle of one character.
struct CharBox {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const CharBox&, const CharBox&) = default;
};

// How a field's editor takes a paste (Ctrl+V with text on the clipboard; see editors.h).
enum class PasteMode {
  Normal,            // the text replaces the selection, the caret after it
  OneLineBreak,      // two line breaks in a row are rendered as one
  Ignore,            // nothing happens
  Late,              // held until the test delivers it
  DropLeadingSpace,  // a space at the start of the pasted text is dropped
  DropSpaceAfter,    // the white-space character right after the selection is dropped
};

struct TextSpec {
  // The text as the text pattern shows it (UTF-16).
  std::u16string value;
  // Selections as UTF-16 (start, end); a single collapsed selection at the end when empty.
  std::vector<std::pair<int, int>> selections;
  bool pattern2 = true;  // also offers text pattern 2 (caret range)
  bool caret_active = true;
  // The caret's offset for text pattern 2; the end of the first selection when absent.
  std::optional<int> caret;
  TextLayout layout;
  // The value pattern: offered or not, read-only or not, and whether its value leaves out the
  // embedded objects (U+FFFC) the text pattern shows, with the line breaks beside them.
  bool value_pattern = false;
  bool read_only = false;
  bool value_hides_objects = false;
  PasteMode paste = PasteMode::Normal;

  // The text pattern itself: offered (default) or not; dead: offered, but every call fails.
  bool pattern = true;
  bool dead = false;
  // Per-character rectangles given by the host, in UTF-16 units (none: that unit has no rectangle);
  // when empty they come from the layout.
  std::vector<std::optional<CharBox>> char_rects;
  // Units whose character reports no rectangle, whichever way the rectangles come.
  std::set<int> unmeasured;
  // The range at a point lands this many units after (negative: before) the character under it,
  // kept inside that character's paragraph.
  int point_offset = 0;
  // A character move of more than one unit falls this many units short and answers what it moved.
  int move_shortfall = 0;
  // A character move lands this many units past where it says (and answers the count asked).
  int move_drift = 0;
};

// The value pattern's rendering of a text pattern's text.
std::u16string value_of(const TextSpec& spec);
// Where each UTF-16 unit's character lies on the screen, as the text pattern measures it (none for
// a line break or an unmeasured unit).
std::vector<std::optional<CharBox>> character_boxes(const TextSpec& spec);

// What the actionable patterns find and change on an element (control_patterns.cpp). A pattern is
// offered when its state is set; its interface can be made missing (the pattern object then answers
// no interface of its kind, as a failed query would).
struct ControlSpec {
  bool enabled = true;
  bool keyboard_focusable = false;
  bool offscreen = false;
  bool invoke = false;
  std::optional<int> expand_state;  // os::ExpandCollapseState
  std::optional<int> toggle_state;  // os::ToggleState
  bool three_state = false;         // Toggle cycles through Indeterminate
  std::optional<bool> selected;     // SelectionItem
  bool value_read_only = false;     // for a value without a text pattern
  std::set<int> missing_interfaces;
  // Runs, outside the desktop's lock, after each Invoke (a renamed, removed or changed control).
  std::function<void()> on_invoke;
};

struct ElementSpec {
  std::optional<os::RuntimeId> runtime_id;  // assigned when absent
  std::u16string class_name;
  std::u16string name;
  std::u16string automation_id;
  int control_type = os::UIA_PaneControlTypeId;
  bool has_keyboard_focus = false;
  bool is_password = false;
  Rect rect{};
  std::optional<Dword> process_id;  // the window's process when absent
  Hwnd native_window = 0;
  std::optional<TextSpec> text;
  std::u16string framework_id;  // "Chrome", "Win32", "WPF", ...
  std::u16string aria_role;
  // Only the raw view shows it: the control view skips it and lifts its children into its place.
  bool raw_only = false;
  // Calls that fail on this element alone ("CurrentBoundingRectangle", "GetRuntimeId",
  // "GetFirstChildElement", "CurrentValue", ...), with E_FAIL.
  std::set<std::string> failing;
  // A value pattern without a text pattern, holding this value.
  std::optional<std::u16string> value;
  // Where the element's text lies in its nearest text-pattern ancestor's text, in UTF-16 units
  // (range_from_child, get_enclosing_element).
  std::optional<std::pair<int, int>> text_span;
  ControlSpec control;
};

// One UI Automation element of the simulated tree. Read and change it only inside Desktop::edit.
struct Node {
  ElementSpec spec;
  Hwnd window = 0;  // the window whose tree holds it
  std::weak_ptr<Node> parent;
  std::vector<std::shared_ptr<Node>> children;
  bool alive = true;
};
using NodePtr = std::shared_ptr<Node>;

struct MonitorSpec {
  Hmonitor handle = 0;  // assigned when 0
  std::u16string device;
  Rect rect{};
  Rect work{};
  bool primary = false;
  bool readable = true;
};

struct ProcessSpec {
  Dword process_id = 0;
  std::u16string image_path;  // Windows form: C:\Program Files\App\Editor.EXE
  bool openable = true;
  bool image_readable = true;
  // When the process started, as a FILETIME count (100 ns since 1601); 0: a time of its own, fixed
  // for the process id.
  std::uint64_t created = 0;
};

struct SetWindowPosCall {
  Hwnd window;
  Hwnd insert_after;
  int x, y, cx, cy;
  std::uint32_t flags;
};

// One SetWindowLongPtrW as it was asked for, whether or not the window system took it.
struct SetWindowLongCall {
  Hwnd window;
  int index;
  os::LongPtr value;
  bool succeeded;
};

struct DwmCall {
  Hwnd window;
  Dword attribute;
  Dword value;
  Dword size;
};

class Desktop;

// The compositor of the simulated session: Windows 11 accepts both attributes, Windows 10 refuses
// them as unsupported; a test can set a result per attribute or make the call raise.
class SimDwm final : public os::Dwm {
 public:
  explicit SimDwm(Desktop& desktop) : desktop_(desktop) {}
  os::HResult set_window_attribute(Hwnd window, Dword attribute, const void* value, Dword size) override;

 private:
  Desktop& desktop_;
};

enum class WindowsVersion { Windows10, Windows11 };

class Desktop final : public os::WindowSystem,
                      public os::ComLayer,
                      public std::enable_shared_from_this<Desktop> {
 public:
  static std::shared_ptr<Desktop> create();
  ~Desktop() override;

  // ---- building the session ----
  void add_process(ProcessSpec spec);
  Hwnd add_window(WindowSpec spec);
  void close_window(Hwnd window);  // destroys it, its children and their elements
  void set_foreground(Hwnd window);
  // The keyboard focus: `window` becomes the focus of the GUI thread of its top-level window, which
  // becomes the foreground window.
  void focus(Hwnd window);
  void set_gui_focus(Dword thread_id, Hwnd focus_window);
  // The system caret: in `window`'s client coordinates, owned by the GUI thread of its top-level window.
  void set_caret(Hwnd window, Rect client_rect);
  void clear_caret(Dword thread_id);
  void set_minimized(Hwnd window, bool minimized);
  void set_maximized(Hwnd window, bool maximized);
  void set_title(Hwnd window, const std::u16string& title);
  void set_window_rect(Hwnd window, Rect rect);

  void set_installed_layouts(std::vector<Hkl> layouts);
  void set_thread_layout(Dword thread_id, Hkl layout);
  void set_own_layout(Hkl layout);  // the layout of the program's own threads
  void set_key_down(int virtual_key, bool down);
  void set_clipboard_open_by(Hwnd window);
  // How many events SendInput reports inserted; all of them when absent.
  void set_send_input_accepts(std::optional<std::uint32_t> accepted);
  std::vector<std::vector<os::Input>> send_input_calls() const;
  // Called (outside the lock) with every batch SendInput accepted in part or whole.
  void on_send_input(std::function<void(const std::vector<os::Input>&)> listener);
  // The key state follows the key events SendInput inserted (only those), unless a message layer
  // routes them through its hooks and keeps the key state itself.
  void set_key_state_routed(bool routed);

  Hmonitor add_monitor(MonitorSpec spec);
  // Unplugs a monitor at run time: its handle stops answering, and the nearest-monitor lookups pick
  // among the others. False when no such monitor is plugged in.
  bool remove_monitor(Hmonitor monitor);
  std::vector<MonitorSpec> monitors() const;
  // A metric of its own. The virtual screen's (SM_XVIRTUALSCREEN to SM_CYVIRTUALSCREEN, 76 to 79)
  // are otherwise the rectangle around every plugged-in monitor, as Windows answers them; any
  // other metric not set is 0.
  void set_metric(int index, int value);
  void set_client_area_animation(std::optional<bool> enabled);  // none: the query fails
  void set_tick_count(Dword tick);
  void advance_ticks(Dword milliseconds);
  // Called (outside the lock) whenever the tick count is set or advanced, so a waiting message
  // loop can look at its timers again.
  void on_ticks_moved(std::function<void()> listener);
  void set_last_input_tick(std::optional<Dword> tick);  // none: the query fails

  void set_dwm_available(bool available);
  bool dwm_available() const;
  void set_windows_version(WindowsVersion version);
  void set_dwm_result(Dword attribute, os::HResult result);
  void set_dwm_raises(bool raises);
  std::vector<DwmCall> dwm_calls() const;
  std::shared_ptr<os::Dwm> dwm();

  std::vector<SetWindowPosCall> set_window_pos_calls() const;
  // Every SetWindowLongPtrW, in order, the refused ones included.
  std::vector<SetWindowLongCall> set_window_long_calls() const;
  int open_process_handles() const;

  // ---- the program's own windows ----
  // The program's own top-level windows, under the native ids the toolkit gave them, in the
  // program's own process and GUI thread. Registering an id already in use changes nothing and
  // answers false.
  static Dword own_process_id();
  static Dword own_thread_id();
  bool add_own_window(WindowSpec spec);
  std::vector<Hwnd> own_windows() const;
  bool is_own_window(Hwnd window) const;
  // Showing a window: it becomes visible and, unless its extended style carries WS_EX_NOACTIVATE,
  // it is activated as Windows activates a shown window: foreground, with the keyboard focus.
  void show_window(Hwnd window);
  void hide_window(Hwnd window);
  // Gives a window WS_EX_LAYERED and WS_EX_TRANSPARENT, or takes both away.
  void set_input_transparent(Hwnd window, bool transparent);

  // ---- the UI Automation tree ----
  // The element of a window (made with the window): class, name, rectangle, process and handle of the window.
  NodePtr window_element(Hwnd window) const;
  NodePtr add_element(const NodePtr& parent, ElementSpec spec);
  void remove_element(const NodePtr& node);
  // The element GetFocusedElement answers; when none is set, the element of the focused window of
  // the foreground thread, else the root of the desktop.
  void set_focused_element(const NodePtr& node);
  // Changes nodes under the desktop's lock.
  void edit(const std::function<void()>& change);
  NodePtr desktop_element() const { return root_; }

  // ---- the COM layer's binding cache ----
  // Whether generating the binding yields a complete one ("the loader's completeness").
  void set_generation_complete(bool complete);
  // Seeds a cached binding (complete or left empty by an earlier run), so the next load reads it.
  void seed_cached_binding(bool complete);
  void set_cache_undeletable(bool undeletable);
  void set_binding_cache_folder(std::optional<std::u16string> folder);
  // A real delay inside each generation, during which concurrent generations spoil each other.
  void set_generation_delay(double seconds);
  int generations() const;
  int max_concurrent_loads() const;
  int apartments() const;  // apartments joined and not left, over all threads
  // The apartment a thread joined (COINIT_MULTITHREADED, ...), none when it has not.
  std::optional<Dword> apartment_of(std::thread::id thread) const;

  // ---- rules on facility calls ----
  void fail(const std::string& call, std::int32_t code, int times = -1);
  void raise(const std::string& call, std::function<void()> thrower, int times = -1);
  GatePtr slow(const std::string& call, int times = 1);
  void before(const std::string& call, std::function<void()> hook, int times = -1);
  void clear_rules();
  void release_gates();
  int calls(const std::string& call) const;
  // Calls that change another application: selecting, focusing, scrolling, invoking, setting a value
  // or toggling. A reader must make none.
  int changing_calls() const;
  // The bound of each GetText call in order (-1 for the whole text).
  std::vector<int> text_bounds() const;
  void clear_text_bounds();
  // Automation objects, elements, patterns, ranges and walkers used on a thread other than the one
  // their automation object was made on; each such call fails with RPC_E_WRONG_THREAD.
  int wrong_thread_calls() const;
  // Top-level windows that are visible and not minimised, front first, as windows lie on the screen.
  std::vector<Hwnd> windows_front_to_back() const;
  // Every top-level window, hidden and minimised ones too, front first (the order EnumWindows gives).
  std::vector<Hwnd> top_level_windows() const;

  // ---- os::WindowSystem ----
  Hwnd foreground_window() override;
  Dword window_thread_process_id(Hwnd window, Dword* process_id) override;
  bool is_window(Hwnd window) override;
  bool is_window_visible(Hwnd window) override;
  bool is_iconic(Hwnd window) override;
  bool is_zoomed(Hwnd window) override;
  bool window_rect(Hwnd window, Rect* rect) override;
  bool client_to_screen(Hwnd window, os::Point* point) override;
  os::LongPtr window_long_ptr(Hwnd window, int index) override;
  os::LongPtr set_window_long_ptr(Hwnd window, int index, os::LongPtr value) override;
  bool set_window_pos(Hwnd window, Hwnd insert_after, int x, int y, int cx, int cy,
                      std::uint32_t flags) override;
  int window_text_length(Hwnd window) override;
  int window_text(Hwnd window, char16_t* buffer, int max_count) override;
  int class_name(Hwnd window, char16_t* buffer, int max_count) override;
  bool gui_thread_info(Dword thread_id, os::GuiThreadInfo* info) override;
  os::Handle open_process(Dword desired_access, bool inherit_handle, Dword process_id) override;
  bool query_full_process_image_name(os::Handle process, Dword flags, char16_t* buffer, Dword* size) override;
  bool close_handle(os::Handle handle) override;
  Hkl keyboard_layout(Dword thread_id) override;
  int keyboard_layout_list(int count, Hkl* list) override;
  std::int16_t async_key_state(int virtual_key) override;
  Hwnd open_clipboard_window() override;
  std::uint32_t send_input(std::uint32_t count, const os::Input* inputs, int size) override;
  std::vector<Hmonitor> display_monitors() override;
  bool monitor_info(Hmonitor monitor, os::MonitorInfoEx* info) override;
  Hmonitor monitor_from_window(Hwnd window, Dword flags) override;
  Hmonitor monitor_from_point(os::Point point, Dword flags) override;
  int system_metrics(int index) override;
  bool system_parameters_info(std::uint32_t action, std::uint32_t param, void* value,
                              std::uint32_t win_ini) override;
  Dword tick_count() override;
  bool last_input_info(os::LastInputInfo* info) override;
  Dword last_error() override;
  bool process_times(os::Handle process, std::uint64_t* creation, std::uint64_t* exit, std::uint64_t* kernel,
                     std::uint64_t* user) override;
  std::uint32_t dpi_for_window(Hwnd window) override;
  Hwnd window_from_point(os::Point point) override;
  Hwnd ancestor(Hwnd window, std::uint32_t flags) override;

  // ---- os::ComLayer ----
  os::HResult co_initialize_ex(Dword coinit) override;
  void co_uninitialize() override;
  os::TypeBindingPtr load_type_library(const std::u16string& library_file) override;
  std::vector<std::u16string> loaded_bindings() override;
  void unload_binding(const std::u16string& name) override;
  bool delete_cached_binding(const std::u16string& name) override;
  void clear_lookup_caches() override;
  std::optional<std::u16string> binding_cache_folder() override;

  // ---- for the simulated objects (automation.cpp) ----
  // Runs the rules of `call`: may block, throw a ComError or anything a rule raises, or run hooks.
  void enter(const std::string& call);
  // For a window-system call: runs the rules and answers the code of a failing rule (0 for none),
  // leaving it as the thread's last error.
  Dword enter_win32(const std::string& call);
  std::recursive_mutex& lock() const { return mutex_; }
  struct WindowState;
  const WindowState* window_locked(Hwnd window) const;
  NodePtr focused_node_locked() const;
  // The field that takes typed or pasted text: the focused element when it holds text, else its first
  // live descendant (depth first) that has the keyboard focus and holds text; null when none does.
  NodePtr focused_text_field();
  [[noreturn]] void wrong_thread(const std::string& call);
  void note_text_bound(int bound);
  os::RuntimeId runtime_id_locked(const NodePtr& node) const;

  struct WindowState {
    WindowSpec spec;
    NodePtr element;
    std::vector<Hwnd> children;
    std::uint64_t raised = 0;  // the later, the nearer the front
  };

 private:
  Desktop();
  friend class SimDwm;

  struct Rule {
    enum class Kind { Fail, Raise, Block, Hook } kind;
    std::int32_t code = 0;
    std::function<void()> action;
    GatePtr gate;
    int remaining = -1;
  };
  struct GuiState {
    Hwnd active = 0;
    Hwnd focus = 0;
    Hwnd caret = 0;
    Rect caret_rect{};
  };
  struct Binding {
    bool complete = true;
  };

  Hwnd top_level_locked(Hwnd window) const;
  void destroy_locked(Hwnd window);
  void detach_node_locked(const NodePtr& node);
  bool thread_known_locked(Dword thread_id) const;
  Hmonitor nearest_monitor_locked(Rect area, Dword flags) const;

  mutable std::recursive_mutex mutex_;
  std::map<Hwnd, WindowState> windows_;
  std::map<Dword, ProcessSpec> processes_;
  std::map<Dword, GuiState> gui_;
  Hwnd foreground_ = 0;
  Hwnd next_hwnd_ = 0x10010;
  std::vector<Hkl> installed_layouts_;
  std::map<Dword, Hkl> thread_layouts_;
  Hkl own_layout_ = 0;
  std::set<int> keys_down_;
  Hwnd clipboard_open_by_ = 0;
  std::optional<std::uint32_t> send_input_accepts_;
  std::vector<std::vector<os::Input>> send_input_calls_;
  std::vector<std::function<void(const std::vector<os::Input>&)>> input_listeners_;
  std::vector<std::function<void()>> tick_listeners_;
  bool key_state_routed_ = false;
  std::vector<MonitorSpec> monitors_;
  Hmonitor next_monitor_ = 0x10001;
  std::map<int, int> metrics_;
  std::optional<bool> client_area_animation_ = true;
  Dword tick_ = 0x00100000;
  std::optional<Dword> last_input_tick_ = 0x00100000;
  std::map<os::Handle, Dword> process_handles_;
  os::Handle next_handle_ = 0x1F0;
  std::vector<SetWindowPosCall> set_window_pos_calls_;
  std::vector<SetWindowLongCall> set_window_long_calls_;
  std::set<Hwnd> own_windows_;

  bool dwm_available_ = true;
  WindowsVersion windows_version_ = WindowsVersion::Windows11;
  std::map<Dword, os::HResult> dwm_results_;
  bool dwm_raises_ = false;
  std::vector<DwmCall> dwm_calls_;
  std::shared_ptr<SimDwm> dwm_;

  NodePtr root_;
  std::weak_ptr<Node> focused_node_;
  int next_runtime_ = 1;

  bool generation_complete_ = true;
  std::map<std::u16string, Binding> cached_;
  std::map<std::u16string, os::TypeBindingPtr> loaded_;
  std::map<std::u16string, std::u16string> lookup_;
  bool cache_undeletable_ = false;
  std::optional<std::u16string> cache_folder_;
  double generation_delay_ = 0;
  int generations_ = 0;
  int loads_in_flight_ = 0;
  int max_concurrent_loads_ = 0;
  std::map<std::thread::id, std::pair<Dword, int>> apartments_;

  std::map<std::string, std::vector<Rule>> rules_;
  std::map<std::string, int> calls_;
  std::vector<GatePtr> gates_;
  std::vector<int> text_bounds_;
  int wrong_thread_calls_ = 0;
  std::uint64_t raise_counter_ = 0;
  void raise_locked(Hwnd window);
};

// The names under which the COM layer keeps the UI Automation client binding.
inline constexpr char16_t UIA_BINDING_NAME[] = u"UIAutomationClient";
inline constexpr char16_t UIA_TYPELIB_BINDING_NAME[] = u"_944DE083_8FB8_45CF_BCB7_C477ACB2F897_0_1_0";

}  // namespace vesk::sim
