/*
 * Simulates a Windows desktop in memory: windows, processes, monitors, keyboard, clipboard, clock
 * and compositor, behind methods shaped like the Win32 calls. A test sets the state with the
 * building methods, and code under test reads it through the query methods, which first pass
 * through enter() or enter_win32(), where the call is counted and scripted rules (fail, raise,
 * block, hook) take effect. Only then do they lock mutex_ and look at the state, so a rule can
 * block or change the desktop without holding the lock. Several methods take mutex_ again while
 * holding it, so it has to be a recursive mutex. Win32-style failures leave a code in a per-thread
 * last error.
 */
#include "platform/sim/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vesk::sim {

namespace {

// One value per thread, as with GetLastError, so a failure on one thread doesn't show up on
// another.
thread_local Dword t_last_error = 0;

void set_error(Dword code) { t_last_error = code; }

// Right and bottom are exclusive: in a rect from 0 to 100, x = 99 is inside and x = 100 is not, so
// adjoining monitors never both contain a point.
bool contains(const Rect& r, os::Point p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// The shared area, or 0 when the rects only touch. Spans 0..100 and 80..200 share a width of 20.
// Both sides must be tested, since two negative ones would multiply to a positive area.
long long overlap(const Rect& a, const Rect& b) {
  const long long w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const long long h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return (w > 0 && h > 0) ? w * h : 0;
}

// Squared distance to the nearest pixel inside the rect, 0 when the point is inside. The + 1
// reflects the exclusive edge: with right = 100 the last pixel is 99, so x = 100 is 1 away.
// Squares are enough for comparing.
long long distance(const Rect& r, os::Point p) {
  const long long dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - r.right + 1 : 0);
  const long long dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - r.bottom + 1 : 0);
  return dx * dx + dy * dy;
}

// max_count includes the terminator: "hello" into a buffer of 4 gives "hel" and returns 3. A
// missing or empty buffer is left alone and gives 0.
int copy_text(const std::u16string& text, char16_t* buffer, int max_count) {
  if (buffer == nullptr || max_count <= 0) return 0;
  const int n = std::min<int>(static_cast<int>(text.size()), max_count - 1);
  std::copy_n(text.data(), n, buffer);
  buffer[n] = 0;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- Gate

void Gate::release() {
  // Opening is permanent: nothing here sets released_ back, so later callers of pass() go straight
  // through.
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool Gate::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

// Announces the arrival before waiting, so that wait_entered() can tell a thread has reached the
// gate. Arrivals count even when the gate is already open.
void Gate::pass() {
  std::unique_lock lock(mutex_);
  ++entered_;
  // The same condition variable serves waiters for arrivals and waiters for release, hence
  // notify_all.
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
}

int Gate::entered() const {
  std::lock_guard lock(mutex_);
  return entered_;
}

// Returns false when the time runs out before `count` arrivals. The count is cumulative, so
// earlier arrivals are included.
bool Gate::wait_entered(int count, double timeout_seconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                           [&] { return entered_ >= count; });
}

// ---------------------------------------------------------------- construction

std::shared_ptr<Desktop> Desktop::create() { return std::shared_ptr<Desktop>(new Desktop()); }

// Sets up the root element that windows hang under, with a 1920 x 1080 rect that matches metrics 0
// and 1. No monitor is added, so monitor lookups return 0 until add_monitor() is called.
Desktop::Desktop() {
  root_ = std::make_shared<Node>();
  root_->spec.class_name = u"#32769";
  root_->spec.name = u"Desktop 1";
  root_->spec.control_type = os::UIA_PaneControlTypeId;
  root_->spec.runtime_id = os::RuntimeId{42, 0x10010 - 0x10};
  root_->spec.rect = Rect{0, 0, 1920, 1080};
  metrics_ = {{0, 1920}, {1, 1080}, {os::SM_CXSIZEFRAME, 4}, {os::SM_CYSIZEFRAME, 4}, {os::SM_CXPADDEDBORDER, 4}};
  dwm_ = std::make_shared<SimDwm>(*this);
}

// Lets go of threads still parked in a gate, which would otherwise wait for a release that nobody
// is left to give.
Desktop::~Desktop() { release_gates(); }

// ---------------------------------------------------------------- building

void Desktop::add_process(ProcessSpec spec) {
  std::lock_guard lock(mutex_);
  processes_[spec.process_id] = std::move(spec);
}

// Registers the window and builds its element node at the same time; the node gets copies of
// title, class and rect. A handle of 0 asks for a free one, found by stepping past those in use.
Hwnd Desktop::add_window(WindowSpec spec) {
  std::lock_guard lock(mutex_);
  if (spec.hwnd == 0) {
    while (windows_.count(next_hwnd_) != 0) next_hwnd_ += 2;
    spec.hwnd = next_hwnd_;
    next_hwnd_ += 2;
  }
  const Hwnd hwnd = spec.hwnd;
  auto node = std::make_shared<Node>();
  node->window = hwnd;
  node->spec.class_name = spec.class_name;
  node->spec.name = spec.title;
  // Top-level windows appear as Window elements, child windows as Pane elements.
  node->spec.control_type = spec.parent == 0 ? os::UIA_WindowControlTypeId : os::UIA_PaneControlTypeId;
  node->spec.rect = spec.rect;
  node->spec.process_id = spec.process_id;
  node->spec.native_window = hwnd;
  node->spec.runtime_id = os::RuntimeId{42, static_cast<std::int32_t>(hwnd & 0x7FFFFFFF)};
  // A parent handle that isn't registered leaves the node under the root.
  NodePtr parent_node = root_;
  if (spec.parent != 0) {
    auto it = windows_.find(spec.parent);
    if (it != windows_.end()) {
      it->second.children.push_back(hwnd);
      parent_node = it->second.element;
    }
  }
  node->parent = parent_node;
  parent_node->children.push_back(node);
  // Takes the next raise number, so a new top-level window starts in front of the others.
  windows_[hwnd] = WindowState{std::move(spec), node, {}, ++raise_counter_};
  return hwnd;
}

// Removes a window with its descendants, children first, and clears the foreground, clipboard,
// focus, active and caret entries that name it. An unknown handle does nothing. The caller holds
// mutex_.
void Desktop::destroy_locked(Hwnd window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  // A copy, because each recursive call erases the child from this window's own list.
  const auto children = it->second.children;
  for (Hwnd child : children) destroy_locked(child);
  // Looked up afresh, since the recursion has erased entries from windows_ in the meantime.
  it = windows_.find(window);
  detach_node_locked(it->second.element);
  const Hwnd parent = it->second.spec.parent;
  windows_.erase(it);
  if (auto p = windows_.find(parent); p != windows_.end()) {
    auto& list = p->second.children;
    list.erase(std::remove(list.begin(), list.end(), window), list.end());
  }
  own_windows_.erase(window);
  if (foreground_ == window) foreground_ = 0;
  if (clipboard_open_by_ == window) clipboard_open_by_ = 0;
  for (auto& [thread, gui] : gui_) {
    if (gui.focus == window) gui.focus = 0;
    if (gui.active == window) gui.active = 0;
    // Drops the caret together with its rect but keeps the thread's active and focus windows.
    if (gui.caret == window) gui = GuiState{gui.active, gui.focus, 0, {}};
  }
}

void Desktop::close_window(Hwnd window) {
  std::lock_guard lock(mutex_);
  destroy_locked(window);
}

// Follows the parents up to the window without one. Returns 0 for an unknown handle or a broken
// chain; the limit of 64 steps ends the walk if parents form a loop.
Hwnd Desktop::top_level_locked(Hwnd window) const {
  Hwnd current = window;
  for (int depth = 0; depth < 64; ++depth) {
    auto it = windows_.find(current);
    if (it == windows_.end()) return 0;
    if (it->second.spec.parent == 0) return current;
    current = it->second.spec.parent;
  }
  return 0;
}

// Stores the handle as given, even a child or an unknown one; foreground_window() reports 0 while
// it names no registered window. Keyboard focus isn't touched, unlike in focus().
void Desktop::set_foreground(Hwnd window) {
  std::lock_guard lock(mutex_);
  foreground_ = window;
  if (auto it = windows_.find(window); it != windows_.end()) gui_[it->second.spec.thread_id].active = window;
  raise_locked(window);
}

// Raising a child raises its top-level window, as only those are ordered. A higher number means
// further in front.
void Desktop::raise_locked(Hwnd window) {
  const Hwnd top = top_level_locked(window);
  if (auto it = windows_.find(top); it != windows_.end()) it->second.raised = ++raise_counter_;
}

// Top-level windows that are visible and not minimized, frontmost first.
std::vector<Hwnd> Desktop::windows_front_to_back() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint64_t, Hwnd>> order;
  for (const auto& [hwnd, state] : windows_) {
    if (state.spec.parent == 0 && state.spec.visible && !state.spec.minimized) order.emplace_back(state.raised, hwnd);
  }
  // Sorting through reverse iterators gives descending order: raise numbers 5, 9, 7 come out as 9,
  // 7, 5.
  std::sort(order.rbegin(), order.rend());
  std::vector<Hwnd> front;
  for (const auto& entry : order) front.push_back(entry.second);
  return front;
}

// Unlike windows_front_to_back(), this includes hidden and minimized windows.
std::vector<Hwnd> Desktop::top_level_windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint64_t, Hwnd>> order;
  for (const auto& [hwnd, state] : windows_)
    if (state.spec.parent == 0) order.emplace_back(state.raised, hwnd);
  std::sort(order.rbegin(), order.rend());
  std::vector<Hwnd> all;
  for (const auto& entry : order) all.push_back(entry.second);
  return all;
}

// Gives `window` the keyboard focus and makes its top-level window foreground, frontmost and
// active on its thread. An unknown window changes nothing.
void Desktop::focus(Hwnd window) {
  std::lock_guard lock(mutex_);
  const Hwnd top = top_level_locked(window);
  if (top == 0) return;
  foreground_ = top;
  raise_locked(top);
  auto& gui = gui_[windows_.at(top).spec.thread_id];
  gui.active = top;
  gui.focus = window;
}

void Desktop::set_gui_focus(Dword thread_id, Hwnd focus_window) {
  std::lock_guard lock(mutex_);
  gui_[thread_id].focus = focus_window;
}

// The caret belongs to the thread of the top-level window; when there is none it is filed under
// thread 0. The rect is in client coordinates.
void Desktop::set_caret(Hwnd window, Rect client_rect) {
  std::lock_guard lock(mutex_);
  const Hwnd top = top_level_locked(window);
  const Dword thread = top != 0 ? windows_.at(top).spec.thread_id : 0;
  auto& gui = gui_[thread];
  gui.caret = window;
  gui.caret_rect = client_rect;
}

void Desktop::clear_caret(Dword thread_id) {
  std::lock_guard lock(mutex_);
  auto& gui = gui_[thread_id];
  gui.caret = 0;
  gui.caret_rect = {};
}

// Minimized and maximized exclude each other, so setting one clears the other. Clearing one leaves
// the other as it is.
void Desktop::set_minimized(Hwnd window, bool minimized) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(window); it != windows_.end()) {
    it->second.spec.minimized = minimized;
    if (minimized) it->second.spec.maximized = false;
  }
}

void Desktop::set_maximized(Hwnd window, bool maximized) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(window); it != windows_.end()) {
    it->second.spec.maximized = maximized;
    if (maximized) it->second.spec.minimized = false;
  }
}

// The title is held twice, in the window and in its element, and both must change together.
void Desktop::set_title(Hwnd window, const std::u16string& title) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(window); it != windows_.end()) {
    it->second.spec.title = title;
    it->second.element->spec.name = title;
  }
}

void Desktop::set_window_rect(Hwnd window, Rect rect) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(window); it != windows_.end()) it->second.spec.rect = rect;
}

void Desktop::set_installed_layouts(std::vector<Hkl> layouts) {
  std::lock_guard lock(mutex_);
  installed_layouts_ = std::move(layouts);
}

void Desktop::set_thread_layout(Dword thread_id, Hkl layout) {
  std::lock_guard lock(mutex_);
  thread_layouts_[thread_id] = layout;
}

void Desktop::set_own_layout(Hkl layout) {
  std::lock_guard lock(mutex_);
  own_layout_ = layout;
}

// Sets just this key. The pairing of general and left or right modifiers is done only by
// send_input(), so a test that wants both has to set both.
void Desktop::set_key_down(int virtual_key, bool down) {
  std::lock_guard lock(mutex_);
  if (down) {
    keys_down_.insert(virtual_key);
  } else {
    keys_down_.erase(virtual_key);
  }
}

void Desktop::set_clipboard_open_by(Hwnd window) {
  std::lock_guard lock(mutex_);
  clipboard_open_by_ = window;
}

// Limits how many events of a batch send_input() takes; nullopt takes them all, 0 none.
void Desktop::set_send_input_accepts(std::optional<std::uint32_t> accepted) {
  std::lock_guard lock(mutex_);
  send_input_accepts_ = accepted;
}

std::vector<std::vector<os::Input>> Desktop::send_input_calls() const {
  std::lock_guard lock(mutex_);
  return send_input_calls_;
}

void Desktop::on_send_input(std::function<void(const std::vector<os::Input>&)> listener) {
  std::lock_guard lock(mutex_);
  input_listeners_.push_back(std::move(listener));
}

Hmonitor Desktop::add_monitor(MonitorSpec spec) {
  std::lock_guard lock(mutex_);
  if (spec.handle == 0) spec.handle = next_monitor_++;
  monitors_.push_back(spec);
  return spec.handle;
}

bool Desktop::remove_monitor(Hmonitor monitor) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(monitors_.begin(), monitors_.end(), [&](const MonitorSpec& m) { return m.handle == monitor; });
  if (it == monitors_.end()) return false;
  monitors_.erase(it);
  return true;
}

std::vector<MonitorSpec> Desktop::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

void Desktop::set_metric(int index, int value) {
  std::lock_guard lock(mutex_);
  metrics_[index] = value;
}

void Desktop::set_client_area_animation(std::optional<bool> enabled) {
  std::lock_guard lock(mutex_);
  client_area_animation_ = enabled;
}

// The listeners are copied and run after the lock is released, so they can wait on other threads
// that use the desktop, or register further listeners without upsetting this loop.
void Desktop::set_tick_count(Dword tick) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    tick_ = tick;
    listeners = tick_listeners_;
  }
  for (const auto& listener : listeners) listener();
}

// From 0xFFFFFFF0, advancing by 0x20 leaves 0x10, so users must compare ticks by unsigned
// difference.
void Desktop::advance_ticks(Dword milliseconds) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    tick_ += milliseconds;  // wraps modulo 2^32 like the real counter
    listeners = tick_listeners_;
  }
  for (const auto& listener : listeners) listener();
}

void Desktop::on_ticks_moved(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  tick_listeners_.push_back(std::move(listener));
}

void Desktop::set_last_input_tick(std::optional<Dword> tick) {
  std::lock_guard lock(mutex_);
  last_input_tick_ = tick;
}

void Desktop::set_dwm_available(bool available) {
  std::lock_guard lock(mutex_);
  dwm_available_ = available;
}

bool Desktop::dwm_available() const {
  std::lock_guard lock(mutex_);
  return dwm_available_;
}

void Desktop::set_windows_version(WindowsVersion version) {
  std::lock_guard lock(mutex_);
  windows_version_ = version;
}

void Desktop::set_dwm_result(Dword attribute, os::HResult result) {
  std::lock_guard lock(mutex_);
  dwm_results_[attribute] = result;
}

void Desktop::set_dwm_raises(bool raises) {
  std::lock_guard lock(mutex_);
  dwm_raises_ = raises;
}

std::vector<DwmCall> Desktop::dwm_calls() const {
  std::lock_guard lock(mutex_);
  return dwm_calls_;
}

// The returned pointer addresses the SimDwm but shares ownership of the Desktop, so the reference
// the SimDwm holds stays valid as long as a caller keeps it. This needs a Desktop owned by a
// shared_ptr, as create() makes it.
std::shared_ptr<os::Dwm> Desktop::dwm() {
  // The compositor lives as long as the desktop.
  return std::shared_ptr<os::Dwm>(shared_from_this(), dwm_.get());
}

std::vector<SetWindowPosCall> Desktop::set_window_pos_calls() const {
  std::lock_guard lock(mutex_);
  return set_window_pos_calls_;
}

std::vector<SetWindowLongCall> Desktop::set_window_long_calls() const {
  std::lock_guard lock(mutex_);
  return set_window_long_calls_;
}

// Handles opened and not yet closed; 0 after a balanced run, which makes leaks visible.
int Desktop::open_process_handles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(process_handles_.size());
}

// ---------------------------------------------------------------- the program's own windows

// The program runs in this very process; its GUI thread is the main thread, whose id is the pid.
Dword Desktop::own_process_id() { return static_cast<Dword>(::getpid()); }
Dword Desktop::own_thread_id() { return static_cast<Dword>(::getpid()); }

// The caller supplies the handle: 0 or one already in use is refused. Parent, process and thread
// are overwritten so that the window is top-level and belongs to this process.
bool Desktop::add_own_window(WindowSpec spec) {
  std::lock_guard lock(mutex_);
  if (spec.hwnd == 0 || windows_.count(spec.hwnd) != 0) return false;
  spec.parent = 0;
  spec.process_id = own_process_id();
  spec.thread_id = own_thread_id();
  // add_window() locks mutex_ again; holding it across both steps keeps others from seeing the
  // window before it is marked as own.
  const Hwnd hwnd = add_window(std::move(spec));
  own_windows_.insert(hwnd);
  return true;
}

std::vector<Hwnd> Desktop::own_windows() const {
  std::lock_guard lock(mutex_);
  return {own_windows_.begin(), own_windows_.end()};
}

bool Desktop::is_own_window(Hwnd window) const {
  std::lock_guard lock(mutex_);
  return own_windows_.count(window) != 0;
}

void Desktop::show_window(Hwnd window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  it->second.spec.visible = true;
  raise_locked(window);
  // A no-activate window comes to the front but leaves foreground and focus where they were.
  if ((it->second.spec.ex_style & os::WS_EX_NOACTIVATE) == 0) focus(window);
}

void Desktop::hide_window(Hwnd window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  it->second.spec.visible = false;
}

// Both style bits are set and cleared as a pair, so turning transparency off also removes
// WS_EX_LAYERED if the window had it before.
void Desktop::set_input_transparent(Hwnd window, bool transparent) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  if (transparent) it->second.spec.ex_style |= WS_EX_LAYERED | WS_EX_TRANSPARENT;
  else it->second.spec.ex_style &= ~(WS_EX_LAYERED | WS_EX_TRANSPARENT);
}

// ---------------------------------------------------------------- rules

void Desktop::fail(const std::string& call, std::int32_t code, int times) {
  std::lock_guard lock(mutex_);
  rules_[call].push_back(Rule{Rule::Kind::Fail, code, {}, {}, times});
}

void Desktop::raise(const std::string& call, std::function<void()> thrower, int times) {
  std::lock_guard lock(mutex_);
  rules_[call].push_back(Rule{Rule::Kind::Raise, 0, std::move(thrower), {}, times});
}

// The calls block until the returned gate is released. The gate is also kept in gates_, so
// release_gates() and the destructor can open it.
GatePtr Desktop::slow(const std::string& call, int times) {
  std::lock_guard lock(mutex_);
  auto gate = std::make_shared<Gate>();
  gates_.push_back(gate);
  rules_[call].push_back(Rule{Rule::Kind::Block, 0, {}, gate, times});
  return gate;
}

void Desktop::before(const std::string& call, std::function<void()> hook, int times) {
  std::lock_guard lock(mutex_);
  rules_[call].push_back(Rule{Rule::Kind::Hook, 0, std::move(hook), {}, times});
}

// Threads already waiting stay blocked: only the rules go, while gates_ keeps the gates so that
// release_gates() can still open them.
void Desktop::clear_rules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

void Desktop::release_gates() {
  std::vector<GatePtr> gates;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the gates are opened without holding mutex_.
    gates = gates_;
  }
  for (auto& gate : gates) gate->release();
}

// Sums the counts kept by enter() and wrong_thread(), so attempts that failed are included.
int Desktop::changing_calls() const {
  static const char* const kChanging[] = {"Select", "SetFocus", "ScrollIntoView", "Invoke", "SetValue", "Toggle"};
  int total = 0;
  for (const char* call : kChanging) total += calls(call);
  return total;
}

std::vector<int> Desktop::text_bounds() const {
  std::lock_guard lock(mutex_);
  return text_bounds_;
}

void Desktop::clear_text_bounds() {
  std::lock_guard lock(mutex_);
  text_bounds_.clear();
}

void Desktop::note_text_bound(int bound) {
  std::lock_guard lock(mutex_);
  text_bounds_.push_back(bound);
}

int Desktop::wrong_thread_calls() const {
  std::lock_guard lock(mutex_);
  return wrong_thread_calls_;
}

// Counts the call under its name as well, but bypasses enter(), so scripted rules neither run nor
// get used up.
void Desktop::wrong_thread(const std::string& call) {
  {
    std::lock_guard lock(mutex_);
    ++wrong_thread_calls_;
    ++calls_[call];
  }
  throw os::ComError(os::RPC_E_WRONG_THREAD);
}

int Desktop::calls(const std::string& call) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

// Counts the call, then applies its rules in the order they were added. A rule that throws ends
// the call, so later ones don't run, although their remaining counts have already been lowered.
void Desktop::enter(const std::string& call) {
  std::vector<Rule> due;
  {
    std::lock_guard lock(mutex_);
    ++calls_[call];
    auto it = rules_.find(call);
    if (it != rules_.end()) {
      for (auto& rule : it->second) {
        // With times = 2 the count goes 2, 1, 0, so the third call skips the rule; a negative
        // count is never lowered and goes on for good.
        if (rule.remaining == 0) continue;
        due.push_back(rule);
        if (rule.remaining > 0) --rule.remaining;
      }
    }
  }
  // Runs on copies and without the lock: a gate may block here for long, and other threads must
  // still reach the desktop, not least to release it.
  for (auto& rule : due) {
    switch (rule.kind) {
      case Rule::Kind::Block:
        rule.gate->pass();
        break;
      case Rule::Kind::Hook:
      case Rule::Kind::Raise:
        rule.action();
        break;
      case Rule::Kind::Fail:
        throw os::ComError(rule.code);
    }
  }
}

// The entry for Win32-style calls, which report failure by return value. Returns 0 to proceed,
// otherwise the code, also stored as last error. Only ComError is translated; anything else a hook
// or raise() throws goes on to the caller.
Dword Desktop::enter_win32(const std::string& call) {
  try {
    enter(call);
  } catch (const os::ComError& failure) {
    const Dword code = static_cast<Dword>(failure.hresult());
    // A scripted code of 0 would read as "proceed", so it is replaced by access denied.
    set_error(code == 0 ? os::ERROR_ACCESS_DENIED : code);
    return code == 0 ? os::ERROR_ACCESS_DENIED : code;
  }
  return 0;
}

// ---------------------------------------------------------------- window system

const Desktop::WindowState* Desktop::window_locked(Hwnd window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : &it->second;
}

Hwnd Desktop::foreground_window() {
  if (enter_win32("GetForegroundWindow") != 0) return 0;
  std::lock_guard lock(mutex_);
  // The stored handle may be stale or never have been registered; it is reported only while the
  // window exists.
  return windows_.count(foreground_) != 0 ? foreground_ : 0;
}

Dword Desktop::window_thread_process_id(Hwnd window, Dword* process_id) {
  // Cleared before anything can fail, so no failure path leaves an old id in the caller's
  // variable.
  if (process_id != nullptr) *process_id = 0;
  if (enter_win32("GetWindowThreadProcessId") != 0) return 0;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  if (w == nullptr) {
    set_error(os::ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (process_id != nullptr) *process_id = w->spec.process_id;
  return w->spec.thread_id;
}

bool Desktop::is_window(Hwnd window) {
  if (enter_win32("IsWindow") != 0) return false;
  std::lock_guard lock(mutex_);
  return window_locked(window) != nullptr;
}

bool Desktop::is_window_visible(Hwnd window) {
  if (enter_win32("IsWindowVisible") != 0) return false;
  std::lock_guard lock(mutex_);
  // Visible only when it and every ancestor carry the visible style.
  Hwnd current = window;
  // The limit ends the walk if parents form a loop; a chain that hasn't reached its top after 64
  // steps counts as not visible.
  for (int depth = 0; depth < 64 && current != 0; ++depth) {
    const WindowState* w = window_locked(current);
    if (w == nullptr || !w->spec.visible) return false;
    current = w->spec.parent;
  }
  return current == 0;
}

bool Desktop::is_iconic(Hwnd window) {
  if (enter_win32("IsIconic") != 0) return false;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  return w != nullptr && w->spec.minimized;
}

bool Desktop::is_zoomed(Hwnd window) {
  if (enter_win32("IsZoomed") != 0) return false;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  return w != nullptr && w->spec.maximized;
}

bool Desktop::window_rect(Hwnd window, Rect* rect) {
  // A bad argument is rejected before enter_win32(), so such a call isn't counted and uses up no
  // rule.
  if (rect == nullptr) {
    set_error(os::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (enter_win32("GetWindowRect") != 0) return false;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  if (w == nullptr) {
    set_error(os::ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  *rect = w->spec.rect;
  return true;
}

bool Desktop::client_to_screen(Hwnd window, os::Point* point) {
  if (point == nullptr) return false;
  if (enter_win32("ClientToScreen") != 0) return false;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  if (w == nullptr) {
    set_error(os::ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // Without an explicit client origin the window's top-left corner is used. With origin (100, 50),
  // the client point (5, 7) becomes (105, 57).
  const os::Point origin = w->spec.client_origin.value_or(os::Point{w->spec.rect.left, w->spec.rect.top});
  point->x += origin.x;
  point->y += origin.y;
  return true;
}

os::LongPtr Desktop::window_long_ptr(Hwnd window, int index) {
  if (enter_win32("GetWindowLongPtrW") != 0) return 0;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  if (w == nullptr) {
    set_error(os::ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  Dword word = 0;
  if (index == os::GWL_STYLE) {
    // The visible, minimized and maximized bits are taken from the separate flags, not from the
    // stored style, so changes made through show_window() or set_minimized() show up here.
    word = w->spec.style & ~(os::WS_VISIBLE | os::WS_MINIMIZE | os::WS_MAXIMIZE);
    if (w->spec.visible) word |= os::WS_VISIBLE;
    if (w->spec.minimized) word |= os::WS_MINIMIZE;
    if (w->spec.maximized) word |= os::WS_MAXIMIZE;
  } else if (index == os::GWL_EXSTYLE) {
    word = w->spec.ex_style;
  } else {
    set_error(os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The 32-bit word comes back sign-extended, as a LONG widened to LONG_PTR does.
  return static_cast<os::LongPtr>(static_cast<std::int32_t>(word));
}

// Returns the earlier value and logs the attempt with its outcome, including attempts cut short by
// an exception. Since it reads through window_long_ptr(), each call also counts as a
// GetWindowLongPtrW and triggers that name's rules.
os::LongPtr Desktop::set_window_long_ptr(Hwnd window, int index, os::LongPtr value) {
  const auto record = [&](bool succeeded) {
    std::lock_guard lock(mutex_);
    set_window_long_calls_.push_back(SetWindowLongCall{window, index, value, succeeded});
  };
  os::LongPtr previous = 0;
  try {
    previous = window_long_ptr(window, index);
    if (enter_win32("SetWindowLongPtrW") != 0) {
      record(false);
      return 0;
    }
  } catch (...) {
    record(false);
    throw;
  }
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) {
    record(false);
    set_error(os::ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Only the low 32 bits matter, which undoes the sign extension of window_long_ptr(): -1 gives
  // 0xFFFFFFFF.
  const Dword word = static_cast<Dword>(static_cast<std::uintptr_t>(value) & 0xFFFFFFFFu);
  auto& spec = it->second.spec;
  if (index == os::GWL_STYLE) {
    // The state bits are split off into their own flags, the reverse of the merge in
    // window_long_ptr(), so that a value read and written back changes nothing.
    spec.style = word & ~(os::WS_VISIBLE | os::WS_MINIMIZE | os::WS_MAXIMIZE);
    spec.visible = (word & os::WS_VISIBLE) != 0;
    spec.minimized = (word & os::WS_MINIMIZE) != 0;
    spec.maximized = (word & os::WS_MAXIMIZE) != 0;
  } else if (index == os::GWL_EXSTYLE) {
    spec.ex_style = word;
  } else {
    record(false);
    set_error(os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  record(true);
  // Clears the last error so that a caller can tell an earlier value of 0 from a failure, which
  // also returns 0.
  set_error(0);
  return previous;
}

bool Desktop::set_window_pos(Hwnd window, Hwnd insert_after, int x, int y, int cx, int cy, std::uint32_t flags) {
  if (enter_win32("SetWindowPos") != 0) return false;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) {
    set_error(os::ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // Logged only when the window exists and no rule failed the call. insert_after and the other
  // flags are just recorded: the stacking order doesn't change.
  set_window_pos_calls_.push_back(SetWindowPosCall{window, insert_after, x, y, cx, cy, flags});
  auto& rect = it->second.spec.rect;
  // Moves first, keeping the size, then resizes from the new corner. A rect (10, 10, 110, 60) sent
  // to (200, 300) with size 50 x 40 becomes (200, 300, 300, 350), then (200, 300, 250, 340).
  if ((flags & os::SWP_NOMOVE) == 0) {
    const int w = rect.right - rect.left;
    const int h = rect.bottom - rect.top;
    rect = Rect{x, y, x + w, y + h};
  }
  if ((flags & os::SWP_NOSIZE) == 0) rect = Rect{rect.left, rect.top, rect.left + cx, rect.top + cy};
  return true;
}

int Desktop::window_text_length(Hwnd window) {
  if (enter_win32("GetWindowTextLengthW") != 0) return 0;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  if (w == nullptr) {
    set_error(os::ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<int>(w->spec.title.size());
}

int Desktop::window_text(Hwnd window, char16_t* buffer, int max_count) {
  // Terminated up front, so the buffer holds an empty string when the call fails.
  if (buffer != nullptr && max_count > 0) buffer[0] = 0;
  if (enter_win32("GetWindowTextW") != 0) return 0;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  if (w == nullptr) {
    set_error(os::ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return copy_text(w->spec.title, buffer, max_count);
}

int Desktop::class_name(Hwnd window, char16_t* buffer, int max_count) {
  if (buffer != nullptr && max_count > 0) buffer[0] = 0;
  if (enter_win32("GetClassNameW") != 0) return 0;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  if (w == nullptr) {
    set_error(os::ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return copy_text(w->spec.class_name, buffer, max_count);
}

// A thread counts as known once it has GUI state or owns a window, so a thread with only a set
// focus is valid too.
bool Desktop::thread_known_locked(Dword thread_id) const {
  if (gui_.count(thread_id) != 0) return true;
  for (const auto& [hwnd, w] : windows_) {
    if (w.spec.thread_id == thread_id) return true;
  }
  return false;
}

bool Desktop::gui_thread_info(Dword thread_id, os::GuiThreadInfo* info) {
  if (info == nullptr || info->cbSize != sizeof(os::GuiThreadInfo)) {
    set_error(os::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (enter_win32("GetGUIThreadInfo") != 0) return false;
  std::lock_guard lock(mutex_);
  Dword thread = thread_id;
  // Thread 0 asks for the foreground window's thread, and fails when there is no live foreground
  // window.
  if (thread == 0) {
    const WindowState* fg = window_locked(foreground_);
    if (fg == nullptr) {
      set_error(os::ERROR_INVALID_THREAD_ID);
      return false;
    }
    thread = fg->spec.thread_id;
  }
  if (thread == 0 || !thread_known_locked(thread)) {
    set_error(os::ERROR_INVALID_THREAD_ID);
    return false;
  }
  // Resetting the structure would also wipe the size the caller filled in, so it is saved and put
  // back.
  const Dword size = info->cbSize;
  *info = os::GuiThreadInfo{};
  info->cbSize = size;
  if (auto it = gui_.find(thread); it != gui_.end()) {
    const GuiState& gui = it->second;
    // set_gui_focus() and set_caret() accept handles without checking them, so those that name no
    // registered window are reported as 0.
    auto live = [&](Hwnd h) { return windows_.count(h) != 0 ? h : Hwnd{0}; };
    info->hwndActive = live(gui.active);
    info->hwndFocus = live(gui.focus);
    info->hwndCaret = live(gui.caret);
    if (info->hwndCaret != 0) {
      info->rcCaret = gui.caret_rect;
      info->flags |= 0x1;  // GUI_CARETBLINKING
    }
  }
  return true;
}

os::Handle Desktop::open_process(Dword desired_access, bool, Dword process_id) {
  if (enter_win32("OpenProcess") != 0) return 0;
  std::lock_guard lock(mutex_);
  if (process_id == 0) {
    set_error(os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto it = processes_.find(process_id);
  if (it == processes_.end()) {
    set_error(os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  // An existing but protected process gives access denied, while an unknown id above gives invalid
  // parameter, so callers can tell the two apart.
  if (!it->second.openable || desired_access == 0) {
    set_error(os::ERROR_ACCESS_DENIED);
    return 0;
  }
  // Handles are handed out in rising steps of 4 and aren't reused after closing, so a stale one
  // fails with ERROR_INVALID_HANDLE.
  const os::Handle handle = next_handle_;
  next_handle_ += 4;
  process_handles_[handle] = process_id;
  return handle;
}

bool Desktop::query_full_process_image_name(os::Handle process, Dword, char16_t* buffer, Dword* size) {
  if (buffer == nullptr || size == nullptr) {
    set_error(os::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (enter_win32("QueryFullProcessImageNameW") != 0) return false;
  std::lock_guard lock(mutex_);
  auto handle = process_handles_.find(process);
  if (handle == process_handles_.end()) {
    set_error(os::ERROR_INVALID_HANDLE);
    return false;
  }
  auto it = processes_.find(handle->second);
  // The handle is valid, but the process may have been set up as openable with an unreadable image
  // path.
  if (it == processes_.end() || !it->second.image_readable) {
    set_error(os::ERROR_ACCESS_DENIED);
    return false;
  }
  const std::u16string& path = it->second.image_path;
  // On entry *size is the capacity including the terminator, on return the length without it: a
  // path of 10 characters needs 11 and reports 10. When it doesn't fit, buffer and *size stay
  // unchanged.
  if (path.size() + 1 > *size) {
    set_error(os::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  *size = static_cast<Dword>(path.size());
  return true;
}

bool Desktop::close_handle(os::Handle handle) {
  if (enter_win32("CloseHandle") != 0) return false;
  std::lock_guard lock(mutex_);
  if (process_handles_.erase(handle) == 0) {
    set_error(os::ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

Hkl Desktop::keyboard_layout(Dword thread_id) {
  if (enter_win32("GetKeyboardLayout") != 0) return 0;
  std::lock_guard lock(mutex_);
  // Thread 0 means the calling program's own layout; a thread without a set layout gives 0.
  if (thread_id == 0) return own_layout_;
  auto it = thread_layouts_.find(thread_id);
  return it == thread_layouts_.end() ? 0 : it->second;
}

int Desktop::keyboard_layout_list(int count, Hkl* list) {
  if (enter_win32("GetKeyboardLayoutList") != 0) return 0;
  std::lock_guard lock(mutex_);
  const int installed = static_cast<int>(installed_layouts_.size());
  // Called without a list it returns the count, so that the caller can size the array for a second
  // call.
  if (count <= 0 || list == nullptr) return installed;
  // All or nothing: a list that is too short receives no entries.
  if (count < installed) {
    set_error(os::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(installed_layouts_.begin(), installed_layouts_.end(), list);
  return installed;
}

std::int16_t Desktop::async_key_state(int virtual_key) {
  if (enter_win32("GetAsyncKeyState") != 0) return 0;
  std::lock_guard lock(mutex_);
  // Only the top bit, "down now", is reported; the "pressed since the last call" bit is never set.
  return keys_down_.count(virtual_key) != 0 ? static_cast<std::int16_t>(0x8000) : std::int16_t{0};
}

Hwnd Desktop::open_clipboard_window() {
  if (enter_win32("GetOpenClipboardWindow") != 0) return 0;
  std::lock_guard lock(mutex_);
  return windows_.count(clipboard_open_by_) != 0 ? clipboard_open_by_ : 0;
}

// Logs the batch, takes as much of it as allowed, tells the listeners, then updates the key state
// unless that is routed elsewhere. Returns the number of events taken.
std::uint32_t Desktop::send_input(std::uint32_t count, const os::Input* inputs, int size) {
  if (size != static_cast<int>(sizeof(os::Input)) || (count > 0 && inputs == nullptr)) {
    set_error(os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<os::Input> batch(inputs, inputs + count);
  if (enter_win32("SendInput") != 0) return 0;
  std::uint32_t accepted = 0;
  std::vector<std::function<void(const std::vector<os::Input>&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    // The whole batch is logged, even when only a part of it, or none, is accepted below.
    send_input_calls_.push_back(batch);
    // With 4 events and a limit of 2 the first two go in, and the short count comes with access
    // denied. A limit above the count has no effect.
    accepted = std::min(count, send_input_accepts_.value_or(count));
    if (accepted < count) set_error(os::ERROR_ACCESS_DENIED);
    listeners = input_listeners_;
  }
  if (accepted > 0) {
    const std::vector<os::Input> inserted(batch.begin(), batch.begin() + accepted);
    // Listeners get only the accepted events, run without the lock, and see the key state from
    // before this batch.
    for (auto& listener : listeners) listener(inserted);
    std::lock_guard lock(mutex_);
    // When key state is routed, it is left for others to set through set_key_down().
    if (!key_state_routed_) {
      for (const os::Input& input : inserted) {
        if (input.type != os::INPUT_KEYBOARD) continue;
        const bool down = (input.u.ki.dwFlags & os::KEYEVENTF_KEYUP) == 0;
        const bool extended = (input.u.ki.dwFlags & 0x1) != 0;
        int vk = input.u.ki.wVk;
        // A general modifier is pressed as its left key (the right one when extended), and the
        // general key is down while either side is.
        if (vk == 16) vk = 160;
        else if (vk == 17) vk = extended ? 163 : 162;
        else if (vk == 18) vk = extended ? 165 : 164;
        if (down) keys_down_.insert(vk);
        else keys_down_.erase(vk);
        // Codes 160 to 165 are three left/right pairs with the left one even. For 165, left is 165
        // - 1 = 164 and the general key is 18; it stays down if 164 or 165 is still held.
        if (vk >= 160 && vk <= 165) {
          const int left = vk - (vk - 160) % 2;
          const int general = left == 160 ? 16 : left == 162 ? 17 : 18;
          if (keys_down_.count(left) != 0 || keys_down_.count(left + 1) != 0) keys_down_.insert(general);
          else keys_down_.erase(general);
        }
      }
    }
  }
  return accepted;
}

void Desktop::set_key_state_routed(bool routed) {
  std::lock_guard lock(mutex_);
  key_state_routed_ = routed;
}

std::vector<Hmonitor> Desktop::display_monitors() {
  if (enter_win32("EnumDisplayMonitors") != 0) return {};
  std::lock_guard lock(mutex_);
  std::vector<Hmonitor> list;
  for (const auto& m : monitors_) list.push_back(m.handle);
  return list;
}

bool Desktop::monitor_info(Hmonitor monitor, os::MonitorInfoEx* info) {
  constexpr Dword kPlainSize = 40;  // MONITORINFO without the device name
  // cbSize tells which of the two structures the caller has, and it must be filled in beforehand.
  if (info == nullptr || (info->cbSize != sizeof(os::MonitorInfoEx) && info->cbSize != kPlainSize)) {
    set_error(os::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (enter_win32("GetMonitorInfoW") != 0) return false;
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    if (m.handle != monitor) continue;
    // A monitor that is listed by display_monitors() but can't be queried, for testing that case.
    if (!m.readable) {
      set_error(os::ERROR_INVALID_PARAMETER);
      return false;
    }
    info->rcMonitor = m.rect;
    info->rcWork = m.work;
    info->dwFlags = m.primary ? os::MONITORINFOF_PRIMARY : 0;
    // The smaller structure ends before the name field, so writing it there would run past the
    // caller's memory.
    if (info->cbSize == sizeof(os::MonitorInfoEx)) {
      std::fill(std::begin(info->szDevice), std::end(info->szDevice), char16_t{0});
      copy_text(m.device, info->szDevice, 32);
    }
    return true;
  }
  set_error(os::ERROR_INVALID_HANDLE);
  return false;
}

// Picks the monitor that shares the largest area with `area`; equal areas go to the one added
// first. Only without any overlap do the flags decide. Returns 0 when there are no monitors.
Hmonitor Desktop::nearest_monitor_locked(Rect area, Dword flags) const {
  if (monitors_.empty()) return 0;
  const MonitorSpec* best = nullptr;
  long long best_overlap = 0;
  for (const auto& m : monitors_) {
    const long long o = overlap(m.rect, area);
    if (o > best_overlap) {
      best_overlap = o;
      best = &m;
    }
  }
  if (best != nullptr) return best->handle;
  if (flags == os::MONITOR_DEFAULTTONULL) return 0;
  if (flags == os::MONITOR_DEFAULTTOPRIMARY) {
    for (const auto& m : monitors_) {
      if (m.primary) return m.handle;
    }
    // With no monitor marked as primary, the first one added stands in.
    return monitors_.front().handle;
  }
  // The default for the remaining flags: the monitor closest to the centre of the area, with ties
  // again going to the one added first.
  const os::Point centre{(area.left + area.right) / 2, (area.top + area.bottom) / 2};
  const MonitorSpec* nearest = &monitors_.front();
  for (const auto& m : monitors_) {
    if (distance(m.rect, centre) < distance(nearest->rect, centre)) nearest = &m;
  }
  return nearest->handle;
}

Hmonitor Desktop::monitor_from_window(Hwnd window, Dword flags) {
  if (enter_win32("MonitorFromWindow") != 0) return 0;
  std::lock_guard lock(mutex_);
  const WindowState* w = window_locked(window);
  if (w == nullptr) {
    set_error(os::ERROR_INVALID_WINDOW_HANDLE);
    // An unknown window still yields a monitor unless the flags ask for none; a pixel at the
    // origin stands in for its rect.
    return flags == os::MONITOR_DEFAULTTONULL ? 0 : nearest_monitor_locked(Rect{0, 0, 1, 1}, flags);
  }
  return nearest_monitor_locked(w->spec.rect, flags);
}

Hmonitor Desktop::monitor_from_point(os::Point point, Dword flags) {
  if (enter_win32("MonitorFromPoint") != 0) return 0;
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    if (contains(m.rect, point)) return m.handle;
  }
  // No monitor contains the point, so this one-pixel area overlaps none and the flags alone
  // decide.
  return nearest_monitor_locked(Rect{point.x, point.y, point.x + 1, point.y + 1}, flags);
}

int Desktop::system_metrics(int index) {
  if (enter_win32("GetSystemMetrics") != 0) return 0;
  std::lock_guard lock(mutex_);
  // A metric that has been set explicitly wins, even over the computed virtual screen values
  // below.
  if (auto it = metrics_.find(index); it != metrics_.end()) return it->second;
  if (index < 76 || index > 79 || monitors_.empty()) return 0;
  // The virtual screen: the rectangle around every monitor.
  Rect all = monitors_.front().rect;
  // Monitors may lie at negative coordinates: (0, 0, 1920, 1080) with (-1280, 0, 0, 1024) gives
  // left -1280 and width 3200.
  for (const MonitorSpec& monitor : monitors_) {
    all.left = std::min(all.left, monitor.rect.left);
    all.top = std::min(all.top, monitor.rect.top);
    all.right = std::max(all.right, monitor.rect.right);
    all.bottom = std::max(all.bottom, monitor.rect.bottom);
  }
  switch (index) {
    case 76:
      return all.left;
    case 77:
      return all.top;
    case 78:
      return all.right - all.left;
    default:
      return all.bottom - all.top;
  }
}

bool Desktop::system_parameters_info(std::uint32_t action, std::uint32_t, void* value, std::uint32_t) {
  if (enter_win32("SystemParametersInfoW") != 0) return false;
  std::lock_guard lock(mutex_);
  // The only action supported. While no value is set, the query fails like an unknown action.
  if (action == os::SPI_GETCLIENTAREAANIMATION && value != nullptr && client_area_animation_.has_value()) {
    *static_cast<os::Bool*>(value) = *client_area_animation_ ? 1 : 0;
    return true;
  }
  set_error(os::ERROR_INVALID_PARAMETER);
  return false;
}

Dword Desktop::tick_count() {
  // The result is ignored because a tick count has no failure value: a scripted failure sets the
  // last error, but the tick is still returned. Gates and hooks work as usual.
  enter_win32("GetTickCount");
  std::lock_guard lock(mutex_);
  return tick_;
}

bool Desktop::last_input_info(os::LastInputInfo* info) {
  if (info == nullptr || info->cbSize != sizeof(os::LastInputInfo)) {
    set_error(os::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (enter_win32("GetLastInputInfo") != 0) return false;
  std::lock_guard lock(mutex_);
  // No tick set simulates a system that refuses the query.
  if (!last_input_tick_.has_value()) {
    set_error(os::ERROR_ACCESS_DENIED);
    return false;
  }
  info->dwTime = *last_input_tick_;
  return true;
}

// Reads the calling thread's value, so it must be asked on the thread that made the failed call.
Dword Desktop::last_error() { return t_last_error; }

// ---------------------------------------------------------------- compositor

os::HResult SimDwm::set_window_attribute(Hwnd window, Dword attribute, const void* value, Dword size) {
  // Uses enter() and not enter_win32(), so a scripted ComError reaches the caller as an exception
  // and the last error isn't involved.
  desktop_.enter("DwmSetWindowAttribute");
  std::lock_guard lock(desktop_.mutex_);
  Dword word = 0;
  // A missing or too short value is logged as 0 and rejected only further down, so that the log
  // shows faulty calls as well.
  if (value != nullptr && size >= sizeof(Dword)) std::memcpy(&word, value, sizeof(Dword));
  desktop_.dwm_calls_.push_back(DwmCall{window, attribute, word, size});
  if (desktop_.dwm_raises_) throw os::ComError(os::E_FAIL);
  // A scripted result comes before the checks below, so it applies even to an unknown window or a
  // wrong size.
  if (auto it = desktop_.dwm_results_.find(attribute); it != desktop_.dwm_results_.end()) return it->second;
  if (desktop_.windows_.count(window) == 0) return os::E_INVALIDARG;
  if (value == nullptr || size != sizeof(Dword)) return os::E_INVALIDARG;
  const bool windows11_attribute =
      attribute == os::DWMWA_WINDOW_CORNER_PREFERENCE || attribute == os::DWMWA_BORDER_COLOR;
  // The corner and border attributes are refused on Windows 10, as the real compositor does, so
  // that fallbacks can be tested.
  if (windows11_attribute && desktop_.windows_version_ == WindowsVersion::Windows10) return os::E_INVALIDARG;
  return os::S_OK;
}


// Finds the node that has the text: the focused one itself, or else the first live descendant that
// carries both the focus flag and text. Null when there is neither. The returns inside the lambda
// end only the search, so the result travels through `found`.
NodePtr Desktop::focused_text_field() {
  NodePtr found;
  edit([&] {
    NodePtr focused = focused_node_locked();
    if (!focused || !focused->alive) return;
    if (focused->spec.text.has_value()) {
      found = focused;
      return;
    }
    // Children are pushed in reverse so that the first one is popped first, which visits the tree
    // depth-first in child order: for A and B, A and its subtree come before B.
    std::vector<NodePtr> stack(focused->children.rbegin(), focused->children.rend());
    while (!stack.empty()) {
      NodePtr n = stack.back();
      stack.pop_back();
      if (n->alive && n->spec.has_keyboard_focus && n->spec.text.has_value()) {
        found = n;
        return;
      }
      stack.insert(stack.end(), n->children.rbegin(), n->children.rend());
    }
  });
  return found;
}

}  // namespace vesk::sim
