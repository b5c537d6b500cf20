/*
 * Plays the Windows message system for a simulated desktop: thread queues, windows, low-level
 * hooks, hot keys, Raw Input and timers. A stroke passes the hooks, then changes the key state,
 * then becomes Raw Input and perhaps a hot key message, which the owning thread collects with
 * get_message or peek_message. Messages for Qt's thread go to its native event filters instead.
 * Shared state is guarded by mutex_, and changed_ wakes waiting loops and senders. The desktop and
 * the callbacks are called with mutex_ free, since both can come back into this layer.
 */
#include "platform/sim/messages.h"

#include "platform/os/installed.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstring>

namespace vesk::sim {

namespace {

// Removes the hot key or timer registered as `id` on `hwnd`; one registered without a window belongs
// to the thread that made it. Whether there was one.
template <class Registration, class Id>
bool erase_registration(std::vector<Registration>& list, os::Hwnd hwnd, Id id, os::Dword caller) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Registration& r) {
    return r.id == id && r.hwnd == hwnd && (hwnd != 0 || r.thread == caller);
  });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// The Raw Input queries answer this on failure, because 0 is a valid result for them.
constexpr std::uint32_t FAILED = 0xFFFFFFFFu;
constexpr std::uint16_t VK_LBUTTON = 0x01;
constexpr std::uint16_t VK_RBUTTON = 0x02;
constexpr std::uint16_t VK_MBUTTON = 0x04;
constexpr os::Dword KEYEVENTF_EXTENDEDKEY = 0x1;
constexpr os::Dword KEYEVENTF_KEYUP = 0x2;

// Ids go up in steps of four from 0x1100, so 0 stays free to mean a thread outside this program.
std::atomic<os::Dword> g_next_thread_id{0x1100};

// Set while the layer moves the ticks to the real time, which tells no waiting loop.
thread_local bool g_advancing_real_time = false;

// The calling thread's id, and the layers to tell when the thread ends.
struct ThisThread {
  os::Dword id = g_next_thread_id.fetch_add(4);
  std::vector<std::weak_ptr<SimMessages>> layers;
  // Runs as the thread exits. The pointers are weak, so a layer that is already gone is passed
  // over.
  ~ThisThread() {
    for (auto& layer : layers) {
      if (auto live = layer.lock()) live->thread_ended(id);
    }
  }
};
// The id is given out on a thread's first call and stays the same until the thread ends, across
// several layers too.
ThisThread& this_thread() {
  thread_local ThisThread self;
  return self;
}

// False while there is no QCoreApplication. The answer is stored when a queue is made, so a queue
// made before the application exists stays an ordinary one.
bool on_application_thread() {
  const auto* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

struct KeyInfo {
  std::uint16_t scan;
  bool extended;
};
// The scan code and extended flag a keyboard would send for the key, used where a stroke names
// none. Left and right Ctrl share 0x1D and differ in the flag, while right Shift has a code of its
// own. Keys outside the table get scan code 0.
KeyInfo usual_key(int vk) {
  switch (vk) {
    case 160: return {0x2A, false};
    case 161: return {0x36, false};
    case 162: return {0x1D, false};
    case 163: return {0x1D, true};
    case 164: return {0x38, false};
    case 165: return {0x38, true};
    case 91: return {0x5B, true};
    case 92: return {0x5C, true};
    case 27: return {0x01, false};
    case 13: return {0x1C, false};
    case 32: return {0x39, false};
    case 0x41: return {0x1E, false};
    case 0x56: return {0x2F, false};
    default:
      if (vk >= 112 && vk <= 121) return {static_cast<std::uint16_t>(0x3B + (vk - 112)), false};  // F1 to F10
      return {0, false};
  }
}

// Turns a left or right modifier into its general key, for example 163 into 17. Other keys come
// back unchanged, which inject_key uses to tell whether a general key needs updating.
int unsided(int vk) {
  if (vk == 160 || vk == 161) return 16;
  if (vk == 162 || vk == 163) return 17;
  if (vk == 164 || vk == 165) return 18;
  return vk;
}

// Answers 0 for a key that is no modifier, so masking it out of the held modifiers changes
// nothing.
std::uint32_t modifier_of(int vk) {
  switch (vk) {
    case 160: case 161: return os::MOD_SHIFT;
    case 162: case 163: return os::MOD_CONTROL;
    case 164: case 165: return os::MOD_ALT;
    case 91: case 92: return os::MOD_WIN;
    default: return 0;
  }
}

// The queue status bit for a posted message. get_queue_status uses it to work out again what is
// still waiting.
std::uint32_t kind_of(std::uint32_t message) {
  if (message == os::WM_INPUT) return os::QS_RAWINPUT;
  if (message == os::WM_HOTKEY) return os::QS_HOTKEY;
  return os::QS_POSTMESSAGE;
}

}  // namespace

// Without a time the stroke is stamped with the tick at which it is injected.
KeyStroke key(int vk, bool down, std::optional<os::Dword> time) {
  KeyStroke stroke;
  stroke.vk = vk;
  stroke.up = !down;
  stroke.time = time;
  return stroke;
}

// Device 0 marks a stroke as made by software, and inject_key then sets the injected flag for the
// hooks.
KeyStroke injected_key(int vk, bool down, std::uint64_t extra) {
  KeyStroke stroke = key(vk, down);
  stroke.device = 0;
  stroke.extra = extra;
  return stroke;
}

// Work one thread leaves for another to run while it pumps messages. Sender and receiver share
// ownership, so the call outlives whichever lets go first. Its flags and result are written under
// mutex_.
struct SimMessages::SentCall {
  std::function<os::LResult()> run;
  os::Hhook hook = 0;  // a hook call is skipped once its hook is gone
  GatePtr gate;        // a stall: the thread waits here
  // Set once the result is final, or when the receiving thread has ended and no result will come.
  bool done = false;
  // The sender has given up; a call not yet started is then skipped.
  bool abandoned = false;
  os::LResult result = 0;
};

// One thread's mailbox. Posted messages wait to be taken, while sent calls run inside the pumping
// functions before any message is looked for.
struct SimMessages::Queue {
  os::Dword id = 0;
  bool application = false;  // Qt's thread: posts go to the native event filters
  std::deque<os::Msg> posted;
  std::deque<std::shared_ptr<SentCall>> sent;
  // Kinds that arrived since get_queue_status last looked; that call clears them.
  std::uint32_t fresh_kinds = 0;
  // True while get_message has found nothing to do; wait_idle relies on it.
  bool waiting = false;
  // How often get_message has gone to sleep.
  std::uint64_t waits = 0;
};

// A window made here, or one standing for another program's, which has thread 0 and no procedure.
struct SimMessages::Window {
  os::Hwnd hwnd = 0;
  os::Dword thread = 0;
  QString class_name;
  QString title;
  os::Hwnd parent = 0;
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  os::WNDPROC proc;
};

// Held by shared pointers, so call_hooks can go on using a hook that is removed while it walks the
// chain.
struct SimMessages::Hook {
  os::Hhook handle = 0;
  int id = 0;
  os::Dword thread = 0;
  os::HOOKPROC proc;
};

struct SimMessages::Timer {
  os::Hwnd hwnd = 0;
  std::uint64_t id = 0;
  os::Dword thread = 0;
  std::uint32_t elapse = 0;
  // The tick at which the timer was set or last taken; it is due once elapse ticks have passed
  // since.
  os::Dword last = 0;
};

// Thread 0 marks a combination held by another application.
struct SimMessages::HotKey {
  int id = 0;
  os::Hwnd hwnd = 0;
  os::Dword thread = 0;
  std::uint32_t modifiers = 0;
  std::uint32_t vk = 0;
};

// ---------------------------------------------------------------- construction and time

std::shared_ptr<SimMessages> SimMessages::create(std::shared_ptr<Desktop> desktop, bool real_time) {
  // The listeners are attached here and not in the constructor, because they need a weak pointer
  // to the finished object. Being weak, they do not keep the layer alive from inside the desktop.
  std::shared_ptr<SimMessages> layer(new SimMessages(std::move(desktop), real_time));
  std::weak_ptr<SimMessages> weak = layer;
  layer->desktop_->on_send_input([weak](const std::vector<os::Input>& inputs) {
    if (auto live = weak.lock()) live->route_send_input(inputs);
  });
  layer->desktop_->on_ticks_moved([weak] {
    if (g_advancing_real_time) return;  // the layer's own clock: a waiting loop already knows its deadline
    if (auto live = weak.lock()) live->ticks_moved();
  });
  // The destructor switches this off again. In between, inject_key and inject_mouse set the key
  // state themselves, and only for strokes the hooks let through.
  layer->desktop_->set_key_state_routed(true);
  return layer;
}

// A null desktop is replaced by a fresh one.
SimMessages::SimMessages(std::shared_ptr<Desktop> desktop, bool real_time)
    : desktop_(desktop ? std::move(desktop) : Desktop::create()), real_time_(real_time) {
  using namespace std::chrono;
  // Real time counts from here, so the desktop's ticks grow only by the time passed since the
  // layer was made.
  real_time_origin_ms_ = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

SimMessages::~SimMessages() { desktop_->set_key_state_routed(false); }

// The current tick. In real time it first adds the milliseconds passed since the last call: with
// the origin at 5000 and the clock at 5016 the ticks move by 16 and the origin becomes 5016. The
// mutex keeps two threads from adding the same stretch twice. Callers here ask for the tick before
// they lock mutex_.
os::Dword SimMessages::tick() {
  if (real_time_) {
    using namespace std::chrono;
    std::lock_guard lock(real_time_mutex_);
    const std::int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Less than a whole millisecond adds nothing and leaves the origin alone, so the fraction is
    // not lost.
    if (now > real_time_origin_ms_) {
      g_advancing_real_time = true;
      desktop_->advance_ticks(static_cast<os::Dword>(now - real_time_origin_ms_));
      g_advancing_real_time = false;
      real_time_origin_ms_ = now;
    }
  }
  return desktop_->tick_count();
}

void SimMessages::ticks_moved() {
  // Counted before the lock is taken, so a loop that noted the old count either sees the
  // difference or is already asleep when the notice comes.
  tick_moves_.fetch_add(1);
  // Taking the lock orders this after a waiting loop's look at the ticks, or before it blocks.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void SimMessages::advance_ticks(os::Dword milliseconds) {
  desktop_->advance_ticks(milliseconds);
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void SimMessages::set_tick_count(os::Dword tick) {
  desktop_->set_tick_count(tick);
  std::lock_guard lock(mutex_);
  // Timers start over from the new tick. Without this, going from 1000 back to 500 would make the
  // unsigned age of a timer 4294966796, and it would look due.
  for (auto& timer : timers_list_) timer.last = tick;
  changed_.notify_all();
}

// Asks the desktop whether the named call is to fail; any value but 0 means yes. The calls that
// ask do so before they touch the layer's state.
bool SimMessages::fails(const char* call) { return desktop_->enter_win32(call) != 0; }

// ---------------------------------------------------------------- queues

SimMessages::Queue& SimMessages::queue_locked() {
  // Finds the calling thread's queue and makes it on first use. Making it also enters the layer in
  // the thread's list, so that thread_ended is called when the thread exits. The caller must hold
  // mutex_.
  ThisThread& self = this_thread();
  auto& slot = queues_[self.id];
  if (!slot) {
    slot = std::make_shared<Queue>();
    slot->id = self.id;
    slot->application = on_application_thread();
    self.layers.push_back(weak_from_this());
  }
  return *slot;
}

// Null for a thread that has not used the layer or has ended. Unlike the overload above, it never
// makes a queue.
SimMessages::Queue* SimMessages::queue_locked(os::Dword thread_id) {
  auto it = queues_.find(thread_id);
  return it == queues_.end() ? nullptr : it->second.get();
}

const SimMessages::Queue* SimMessages::queue_locked(os::Dword thread_id) const {
  auto it = queues_.find(thread_id);
  return it == queues_.end() ? nullptr : it->second.get();
}

// A message for Qt's thread is handed over at once and leaves no trace in the queue or its fresh
// kinds. Other messages are queued and wake the waiting loops.
void SimMessages::post_locked(Queue& queue, const os::Msg& msg, std::uint32_t kind) {
  if (queue.application) {
    to_application(msg);
    return;
  }
  queue.posted.push_back(msg);
  queue.fresh_kinds |= kind;
  changed_.notify_all();
}

// Chooses where a message goes: to the queue of the thread owning the window, or to the
// application if the layer does not know the handle. Such a handle is remembered, so
// power_broadcast reaches it later. Answers false for handle 0 and for a window whose thread has
// no queue.
bool SimMessages::deliver_locked(const os::Msg& msg, std::uint32_t kind) {
  if (auto it = windows_.find(msg.hWnd); it != windows_.end()) {
    Queue* queue = queue_locked(it->second->thread);
    if (queue == nullptr) return false;  // its thread never reads messages
    post_locked(*queue, msg, kind);
    return true;
  }
  if (msg.hWnd == 0) return false;
  // Any other handle is one of the application's own (Qt) windows.
  application_windows_.insert(msg.hWnd);
  to_application(msg);
  return true;
}

// Callers hold mutex_ and filter_on_application locks it, so the call is queued for the event
// loop; run directly it would deadlock. Without an application the message is dropped.
void SimMessages::to_application(const os::Msg& msg) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return;
  std::weak_ptr<SimMessages> weak = weak_from_this();
  QMetaObject::invokeMethod(
      app,
      [weak, msg] {
        if (auto live = weak.lock()) live->filter_on_application(msg);
      },
      Qt::QueuedConnection);
}

// Runs on the application's thread. It records the message, offers it to Qt's native event
// filters, and passes it to the window's own procedure if no filter took it and the layer made the
// window.
void SimMessages::filter_on_application(os::Msg msg) {
  os::WNDPROC proc;
  {
    std::lock_guard lock(mutex_);
    application_messages_.push_back(msg);
    // The procedure is copied under the lock and called after it, so it may use the layer itself
    // and may even destroy its window.
    if (auto it = windows_.find(msg.hWnd); it != windows_.end()) proc = it->second->proc;
  }
  auto* dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread());
  qintptr result = 0;
  const bool handled =
      dispatcher != nullptr &&
      dispatcher->filterNativeEvent(msg.hWnd != 0 ? os::NATIVE_WINDOW_MESSAGE : os::NATIVE_THREAD_MESSAGE, &msg, &result);
  if (!handled && proc) proc(msg.hWnd, msg.message, msg.wParam, msg.lParam);
}

// The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
// ticks.
bool SimMessages::timer_due_locked(const Queue& queue, os::Dword now) const {
  return std::any_of(timers_list_.begin(), timers_list_.end(), [&](const Timer& t) {
    return t.thread == queue.id && static_cast<os::Dword>(now - t.last) >= t.elapse;
  });
}

// How long until the thread's next timer: with a period of 100 set at 1000, tick 1030 leaves 70.
// Nothing is answered when no timer is still to come.
std::optional<os::Dword> SimMessages::next_timer_locked(const Queue& queue, os::Dword now) const {
  std::optional<os::Dword> soonest;
  for (const Timer& t : timers_list_) {
    if (t.thread != queue.id) continue;
    const os::Dword gone = now - t.last;
    // Counting such a timer would give a wait of 0 and make get_message spin without end.
    if (gone >= t.elapse) continue;  // due already, yet not taken: the filter leaves it out
    const os::Dword left = t.elapse - gone;
    if (!soonest || left < *soonest) soonest = left;
  }
  return soonest;
}

// Copies the first matching message into msg, posted ones in their order and then due timers. The
// caller holds mutex_ and has run the sent calls. With remove false the message stays, and a timer
// stays due.
bool SimMessages::take_locked(Queue& queue, os::Msg* msg, os::Hwnd hwnd, std::uint32_t filter_min,
                              std::uint32_t filter_max, bool remove, os::Dword now) {
  const auto matches = [&](os::Hwnd target, std::uint32_t message) {
    // Handle -1 asks for messages without a window, 0 for those of any window, and another value
    // for that window alone.
    if (hwnd == static_cast<os::Hwnd>(-1) && target != 0) return false;
    if (hwnd != 0 && hwnd != static_cast<os::Hwnd>(-1) && target != hwnd) return false;
    // Two zeros mean no filter; otherwise both ends of the range are included.
    if (filter_min == 0 && filter_max == 0) return true;
    return message >= filter_min && message <= filter_max;
  };
  for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
    if (!matches(it->hWnd, it->message)) continue;
    *msg = *it;
    if (remove) queue.posted.erase(it);
    return true;
  }
  // Timers come last, and a timer that fell behind posts once.
  for (auto& timer : timers_list_) {
    if (timer.thread != queue.id || static_cast<os::Dword>(now - timer.last) < timer.elapse) continue;
    if (!matches(timer.hwnd, os::WM_TIMER)) continue;
    *msg = os::Msg{};
    msg->hWnd = timer.hwnd;
    msg->message = os::WM_TIMER;
    msg->wParam = timer.id;
    msg->time = now;
    // Counting restarts at now and not at the missed time: a 100 tick timer set at 0 and taken at
    // 350 is next due at 450.
    if (remove) timer.last = now;
    return true;
  }
  return false;
}

// Runs the calls other threads have sent, oldest first. The lock is held on entry and on return
// but is free while a callback runs, so the queue and the layer's lists may have changed by the
// time it returns.
void SimMessages::run_sent(Queue& queue, std::unique_lock<std::mutex>& lock) {
  while (!queue.sent.empty()) {
    auto call = queue.sent.front();
    // Taken off before it runs, so a callback that pumps messages itself does not start the same
    // call again.
    queue.sent.pop_front();
    if (call->abandoned) continue;
    const bool hook_alive =
        call->hook == 0 ||
        std::any_of(hooks_.begin(), hooks_.end(), [&](const auto& h) { return h->handle == call->hook; });
    os::LResult result = 0;
    if (hook_alive) {
      // A thread busy in a callback must not look idle to wait_idle.
      queue.waiting = false;
      lock.unlock();
      try {
        if (call->gate) call->gate->pass();
        if (call->run) result = call->run();
      } catch (...) {
        result = 0;  // the system swallows a failing callback
      }
      lock.lock();
    }
    // Stored for a skipped hook too, with result 0, so the sender stops waiting and the stroke
    // passes on.
    call->result = result;
    call->done = true;
    changed_.notify_all();
  }
}

// Asking for the id also makes the thread's queue, so from then on post_thread_message can reach
// it.
std::uint32_t SimMessages::current_thread_id() {
  std::lock_guard lock(mutex_);
  return queue_locked().id;
}

// Does not wait. Pending hook calls run even when no message matches, so a thread that only peeks
// still serves its hooks.
bool SimMessages::peek_message(os::Msg* msg, os::Hwnd hwnd, std::uint32_t filter_min, std::uint32_t filter_max,
                               std::uint32_t remove) {
  if (fails("PeekMessageW") || msg == nullptr) return false;
  const os::Dword now = tick();
  std::unique_lock lock(mutex_);
  queue_locked();
  // A pointer of its own keeps the queue alive while run_sent lets go of the lock.
  const auto keep = queues_[this_thread().id];
  run_sent(*keep, lock);
  return take_locked(*keep, msg, hwnd, filter_min, filter_max, (remove & os::PM_REMOVE) != 0, now);
}

// Waits until a message matches. Answers 0 for WM_QUIT, 1 for another message, and -1 for a null
// msg or a call set to fail. Each round runs the sent calls, looks for a message and sleeps if
// there is none.
int SimMessages::get_message(os::Msg* msg, os::Hwnd hwnd, std::uint32_t filter_min, std::uint32_t filter_max) {
  if (fails("GetMessageW") || msg == nullptr) return -1;
  std::unique_lock lock(mutex_);
  queue_locked();
  const auto keep = queues_[this_thread().id];
  while (true) {
    run_sent(*keep, lock);
    // Noted before the tick is read. If the ticks move after that, the count differs below and the
    // loop looks again instead of sleeping through a timer that has become due.
    const std::uint64_t moves = tick_moves_.load();
    lock.unlock();
    const os::Dword now = tick();
    lock.lock();
    // More calls may have come in while the lock was free for tick().
    run_sent(*keep, lock);
    if (take_locked(*keep, msg, hwnd, filter_min, filter_max, true, now)) {
      keep->waiting = false;
      return msg->message == os::WM_QUIT ? 0 : 1;
    }
    keep->waiting = true;
    // Wakes wait_idle, which may be waiting for this thread to go quiet.
    changed_.notify_all();
    // The wait ends when something is posted or sent, when the ticks are moved from outside (the
    // desktop's setters tell the layer), or, in real time, when the thread's next timer is due.
    if (tick_moves_.load() != moves) continue;
    // Simulated time does not pass by itself, so there the loop sleeps with no limit until
    // something wakes it. In real time it sleeps until the next timer at the latest.
    const std::optional<os::Dword> due = real_time_ ? next_timer_locked(*keep, now) : std::nullopt;
    ++keep->waits;
    if (due) changed_.wait_for(lock, std::chrono::milliseconds(*due));
    else changed_.wait(lock);
  }
}

// Fails when the target thread has no queue yet. The message carries no window, so on Qt's thread
// it arrives as a thread message.
bool SimMessages::post_thread_message(std::uint32_t thread_id, std::uint32_t message, os::WParam wparam,
                                      os::LParam lparam) {
  if (fails("PostThreadMessageW")) return false;
  const os::Dword now = tick();
  std::lock_guard lock(mutex_);
  Queue* queue = queue_locked(thread_id);
  if (queue == nullptr) return false;
  os::Msg msg;
  msg.message = message;
  msg.wParam = wparam;
  msg.lParam = lparam;
  msg.time = now;
  post_locked(*queue, msg, kind_of(message));
  return true;
}

// Answers whether the message found a destination, not whether anyone read it. A window handle of
// 0 is refused by deliver_locked.
bool SimMessages::post_message(os::Hwnd hwnd, std::uint32_t message, os::WParam wparam, os::LParam lparam) {
  if (fails("PostMessageW")) return false;
  const os::Dword now = tick();
  std::lock_guard lock(mutex_);
  os::Msg msg;
  msg.hWnd = hwnd;
  msg.message = message;
  msg.wParam = wparam;
  msg.lParam = lparam;
  msg.time = now;
  return deliver_locked(msg, kind_of(message));
}

bool SimMessages::translate_message(const os::Msg&) { return false; }  // no character messages are made

// Calls the procedure of a window made here, on the calling thread and with the lock free. Any
// other handle gives 0.
os::LResult SimMessages::dispatch_message(const os::Msg& msg) {
  if (fails("DispatchMessageW")) return 0;
  os::WNDPROC proc;
  {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(msg.hWnd); it != windows_.end()) proc = it->second->proc;
  }
  return proc ? proc(msg.hWnd, msg.message, msg.wParam, msg.lParam) : 0;
}

// The high word tells what is waiting now, the low word what has arrived since the last call.
// After one hot key message the first call shows its bit in both words, and a second call shows it
// in the high word alone until the message is taken. Timers appear in the high word only.
std::uint32_t SimMessages::get_queue_status(std::uint32_t flags) {
  if (fails("GetQueueStatus")) return 0;
  const os::Dword now = tick();
  std::lock_guard lock(mutex_);
  Queue& queue = queue_locked();
  std::uint32_t present = 0;
  for (const auto& msg : queue.posted) present |= kind_of(msg.message);
  if (!queue.sent.empty()) present |= os::QS_SENDMESSAGE;
  if (timer_due_locked(queue, now)) present |= os::QS_TIMER;
  const std::uint32_t fresh = queue.fresh_kinds;
  // Cleared for kinds the caller did not ask about too.
  queue.fresh_kinds = 0;
  return ((present & flags) << 16) | (fresh & flags);
}

// ---------------------------------------------------------------- windows

os::Hinstance SimMessages::module_instance() { return 0x00400000; }

// Answers an atom, or 0 for an empty name or one already registered.
std::uint16_t SimMessages::register_class(const os::WNDCLASS& window_class) {
  if (fails("RegisterClassW")) return 0;
  std::lock_guard lock(mutex_);
  if (window_class.lpszClassName.isEmpty() || classes_.count(window_class.lpszClassName) != 0) return 0;
  classes_[window_class.lpszClassName] = window_class;
  return next_atom_++;
}

bool SimMessages::unregister_class(const QString& class_name, os::Hinstance) {
  if (fails("UnregisterClassW")) return false;
  std::lock_guard lock(mutex_);
  if (classes_.count(class_name) == 0) return false;
  for (const auto& [hwnd, window] : windows_) {
    if (window->class_name == class_name) return false;  // the class still has windows
  }
  classes_.erase(class_name);
  return true;
}

// The new window belongs to the calling thread, whose queue is made here if needed. Its class must
// be registered. Position and size are ignored, and the procedure gets no creation message.
os::Hwnd SimMessages::create_window(std::uint32_t ex_style, const QString& class_name, const QString& title,
                                    std::uint32_t style, int, int, int, int, os::Hwnd parent, os::Handle,
                                    os::Hinstance) {
  if (fails("CreateWindowExW")) return 0;
  std::lock_guard lock(mutex_);
  auto cls = classes_.find(class_name);
  if (cls == classes_.end()) return 0;
  auto window = std::make_shared<Window>();
  window->hwnd = (next_hwnd_ += 2);
  window->thread = queue_locked().id;
  window->class_name = class_name;
  window->title = title;
  window->parent = parent;
  window->style = style;
  window->ex_style = ex_style;
  // Copied, so the window does not depend on the class entry later.
  window->proc = cls->second.lpfnWndProc;
  windows_[window->hwnd] = window;
  return window->hwnd;
}

// Works only on the thread that owns the window. The procedure hears WM_DESTROY while the window
// still exists, and afterwards its timers and unread messages go with it.
bool SimMessages::destroy_window(os::Hwnd hwnd) {
  if (fails("DestroyWindow")) return false;
  os::WNDPROC proc;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(hwnd);
    if (it == windows_.end() || it->second->thread != this_thread().id) return false;  // only its own thread
    proc = it->second->proc;
  }
  if (proc) {
    try {
      proc(hwnd, os::WM_DESTROY, 0, 0);
    } catch (...) {
    }
  }
  // The lock was free during the callback, so the old iterator may be stale and the window is
  // erased by its handle.
  std::lock_guard lock(mutex_);
  windows_.erase(hwnd);
  timers_list_.erase(std::remove_if(timers_list_.begin(), timers_list_.end(),
                                    [&](const Timer& t) { return t.hwnd == hwnd; }),
                     timers_list_.end());
  for (auto& [id, queue] : queues_) {
    queue->posted.erase(std::remove_if(queue->posted.begin(), queue->posted.end(),
                                       [&](const os::Msg& m) { return m.hWnd == hwnd; }),
                        queue->posted.end());
  }
  return true;
}

// A window procedure has to pass WM_INPUT on to here to free the event's data. Until then
// get_raw_input_data can read it repeatedly.
os::LResult SimMessages::def_window_proc(os::Hwnd, std::uint32_t message, os::WParam, os::LParam lparam) {
  if (message == os::WM_INPUT) {
    std::lock_guard lock(mutex_);
    raw_data_.erase(static_cast<os::Handle>(lparam));  // the event's buffer is released here
  }
  return 0;
}

// ---------------------------------------------------------------- Raw Input

bool SimMessages::register_raw_input_devices(const os::RAWINPUTDEVICE* devices, std::uint32_t count,
                                             std::uint32_t size) {
  // Checks the whole list before applying it, so one bad entry leaves the earlier registrations as
  // they were. A removal must name no window, and an input sink must name one.
  if (fails("RegisterRawInputDevices")) return false;
  if (devices == nullptr || count == 0 || size != sizeof(os::RAWINPUTDEVICE)) return false;
  // Windows the layer did not make are gathered here and checked with the desktop once the lock is
  // free.
  std::vector<os::Hwnd> foreign;
  {
    std::lock_guard lock(mutex_);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto& d = devices[i];
      if ((d.dwFlags & os::RIDEV_REMOVE) != 0) {
        if (d.hwndTarget != 0) return false;
      } else if ((d.dwFlags & os::RIDEV_INPUTSINK) != 0 && d.hwndTarget == 0) {
        return false;
      }
      if (d.hwndTarget != 0 && windows_.count(d.hwndTarget) == 0) foreign.push_back(d.hwndTarget);
    }
  }
  for (os::Hwnd hwnd : foreign) {
    if (!desktop_->is_window(hwnd)) return false;
  }
  std::lock_guard lock(mutex_);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& d = devices[i];
    const auto usage = std::make_pair(d.usUsagePage, d.usUsage);
    // Removing a usage that was not registered is no error.
    if ((d.dwFlags & os::RIDEV_REMOVE) != 0) raw_.erase(usage);
    else raw_[usage] = d;  // one window per process receives a usage
  }
  return true;
}

std::uint32_t SimMessages::get_registered_raw_input_devices(os::RAWINPUTDEVICE* devices, std::uint32_t* count,
                                                            std::uint32_t size) {
  // Meant to be called twice: a null list asks for the number of entries, then a list of that size
  // is filled and the number written is answered.
  if (fails("GetRegisteredRawInputDevices")) return FAILED;
  if (count == nullptr || size != sizeof(os::RAWINPUTDEVICE)) return FAILED;
  std::lock_guard lock(mutex_);
  const auto have = static_cast<std::uint32_t>(raw_.size());
  if (devices == nullptr) {
    *count = have;
    return 0;
  }
  // A list that is too short is left untouched, and the count tells the caller how much room to
  // make.
  if (*count < have) {
    *count = have;
    return FAILED;
  }
  std::uint32_t i = 0;
  for (const auto& [usage, device] : raw_) devices[i++] = device;
  return have;
}

std::uint32_t SimMessages::get_raw_input_data(os::Handle raw_input, std::uint32_t command, void* data,
                                              std::uint32_t* size, std::uint32_t header_size) {
  // With null data it reports the size needed; otherwise it copies the event or its header and
  // answers the number of bytes. The handle is the lparam of a WM_INPUT message, and an unknown or
  // released one fails.
  if (fails("GetRawInputData")) return FAILED;
  if (size == nullptr || header_size != sizeof(os::RAWINPUTHEADER)) return FAILED;
  std::lock_guard lock(mutex_);
  auto it = raw_data_.find(raw_input);
  if (it == raw_data_.end()) return FAILED;
  std::uint32_t needed = 0;
  if (command == os::RID_INPUT) needed = it->second.header.dwSize;
  else if (command == os::RID_HEADER) needed = sizeof(os::RAWINPUTHEADER);
  else return FAILED;
  if (data == nullptr) {
    *size = needed;
    return 0;
  }
  if (*size < needed) return FAILED;
  // The header comes first in the structure, so copying fewer bytes gives the header alone.
  std::memcpy(data, &it->second, needed);
  return needed;
}

// Stores the event under a new handle and posts WM_INPUT with that handle to the registered
// window. The event is dropped if nobody registered the usage as a sink, or if the window was not
// made here or is already gone.
void SimMessages::deliver_raw(std::uint16_t usage, const os::RAWINPUT& raw, os::Dword stamp) {
  std::lock_guard lock(mutex_);
  auto reg = raw_.find({os::USAGE_PAGE_GENERIC, usage});
  // Input is heard in the background only by an input sink; the program is never in the foreground.
  if (reg == raw_.end() || (reg->second.dwFlags & os::RIDEV_INPUTSINK) == 0) return;
  auto window = windows_.find(reg->second.hwndTarget);
  if (window == windows_.end()) return;
  Queue* queue = queue_locked(window->second->thread);
  if (queue == nullptr) return;  // received by a window whose thread never reads it
  const os::Handle handle = (next_raw_ += 4);
  raw_data_[handle] = raw;
  if (raw_data_.size() > 4096) raw_data_.erase(raw_data_.begin());  // unread events are dropped in time
  os::Msg msg;
  msg.hWnd = reg->second.hwndTarget;
  msg.message = os::WM_INPUT;
  msg.wParam = os::RIM_INPUTSINK;
  msg.lParam = static_cast<os::LParam>(handle);
  msg.time = stamp;
  post_locked(*queue, msg, os::QS_RAWINPUT);
}

// ---------------------------------------------------------------- hot keys

bool SimMessages::register_hot_key(os::Hwnd hwnd, int id, std::uint32_t modifiers, std::uint32_t vk) {
  // A hot key for a window belongs to that window's thread, whichever thread registers it; without
  // a window it belongs to the caller. inject_key posts WM_HOTKEY to that owner.
  if (fails("RegisterHotKey")) return false;
  std::lock_guard lock(mutex_);
  os::Dword owner = queue_locked().id;
  if (hwnd != 0) {
    auto window = windows_.find(hwnd);
    if (window == windows_.end()) return false;
    owner = window->second->thread;
  }
  for (const auto& hot : hot_keys_list_) {
    // Only the four modifier bits count, so the same combination with and without MOD_NOREPEAT
    // clashes.
    if (hot.vk == vk && (hot.modifiers & 0x0F) == (modifiers & 0x0F)) return false;  // already taken
  }
  hot_keys_list_.push_back(HotKey{id, hwnd, owner, modifiers, vk});
  return true;
}

// A hot key without a window can be removed only by the thread that registered it.
bool SimMessages::unregister_hot_key(os::Hwnd hwnd, int id) {
  if (fails("UnregisterHotKey")) return false;
  std::lock_guard lock(mutex_);
  return erase_registration(hot_keys_list_, hwnd, id, queue_locked().id);
}

// Lets another application hold the combination. Thread 0 has no queue, so register_hot_key is
// refused and inject_key swallows the key without posting anything.
void SimMessages::take_hot_key(std::uint32_t modifiers, std::uint32_t vk) {
  std::lock_guard lock(mutex_);
  hot_keys_list_.push_back(HotKey{0, 0, 0, modifiers, vk});
}

// The top bit of a key's state means it is down. Either side of a modifier is enough. It asks the
// desktop, so call it with mutex_ free.
std::uint32_t SimMessages::held_modifiers() const {
  std::uint32_t held = 0;
  for (int vk : {160, 161, 162, 163, 164, 165, 91, 92}) {
    if ((static_cast<std::uint16_t>(desktop_->async_key_state(vk)) & 0x8000u) != 0) held |= modifier_of(vk);
  }
  return held;
}

// ---------------------------------------------------------------- hooks

os::Hhook SimMessages::set_windows_hook(int id, os::HOOKPROC proc, os::Hinstance, std::uint32_t thread_id) {
  // Accepts only the two low-level hooks, and only for all threads at once. The callback runs on
  // the thread that installs it, so that thread has to pump messages or its hook will time out.
  if (fails("SetWindowsHookExW")) return 0;
  if ((id != os::WH_KEYBOARD_LL && id != os::WH_MOUSE_LL) || thread_id != 0 || !proc) return 0;
  std::lock_guard lock(mutex_);
  auto hook = std::make_shared<Hook>();
  hook->handle = (next_hook_ += 4);
  hook->id = id;
  hook->thread = queue_locked().id;
  hook->proc = std::move(proc);
  hooks_.push_back(hook);
  return hook->handle;
}

// A call already waiting in the thread's queue is not run afterwards, because run_sent looks for
// the hook first.
bool SimMessages::unhook_windows_hook(os::Hhook hook) {
  if (fails("UnhookWindowsHookEx")) return false;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const auto& h) { return h->handle == hook; });
  if (it == hooks_.end()) return false;
  hooks_.erase(it);
  return true;
}

// call_hooks walks the chain itself, so a callback that passes the event on simply gets 0, meaning
// not swallowed.
os::LResult SimMessages::call_next_hook(os::Hhook, int, os::WParam, os::LParam) { return 0; }

// The owners are not told: the handles they hold are stale, and a later unhook_windows_hook
// answers false.
int SimMessages::remove_hooks_silently() {
  std::lock_guard lock(mutex_);
  const int removed = static_cast<int>(hooks_.size());
  hooks_.clear();
  return removed;
}

void SimMessages::set_hook_timeout_ms(int milliseconds) {
  std::lock_guard lock(mutex_);
  hook_timeout_ms_ = milliseconds;
}

// Offers an event to the hooks of one kind and answers whether one swallowed it. The chain is
// copied under the lock, so hooks may come and go while callbacks run. A hook on another thread is
// called through that thread's queue, and this thread waits for the result.
bool SimMessages::call_hooks(int id, os::WParam wparam, const std::function<os::LParam(void*)>& record,
                             std::size_t size) {
  std::vector<std::shared_ptr<Hook>> chain;
  int timeout_ms = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
      if ((*it)->id == id) chain.push_back(*it);  // the latest hook is called first
    }
    timeout_ms = hook_timeout_ms_;
  }
  const os::Dword caller = this_thread().id;
  for (const auto& hook : chain) {
    // Each call gets its own copy of the record, which outlives an abandoned call.
    auto storage = std::make_shared<std::vector<unsigned char>>(size);
    // The callback fills the buffer and answers the lparam the hook will receive.
    const os::LParam lparam = record(storage->data());
    os::LResult result = 0;
    // A hook of this very thread is called directly; queued, it would wait for a pump that cannot
    // run until this function returns.
    if (hook->thread == caller) {
      result = hook->proc(os::HC_ACTION, wparam, lparam);
    } else {
      auto call = std::make_shared<SentCall>();
      call->hook = hook->handle;
      // Capturing storage keeps the record alive even if this function has long given up on the
      // call.
      call->run = [proc = hook->proc, wparam, lparam, storage] { return proc(os::HC_ACTION, wparam, lparam); };
      std::unique_lock lock(mutex_);
      Queue* queue = queue_locked(hook->thread);
      // The owner has ended since the chain was copied, so the next hook gets its turn.
      if (queue == nullptr) continue;
      queue->sent.push_back(call);
      queue->fresh_kinds |= os::QS_SENDMESSAGE;
      changed_.notify_all();
      // The wait frees the lock, so the owner can take the call. If that thread ends, thread_ended
      // marks the call done with result 0 and the wait does not run out.
      if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return call->done; })) {
        // A callback that overruns the time-out loses its hook, without notice.
        call->abandoned = true;
        hooks_.erase(std::remove(hooks_.begin(), hooks_.end(), hook), hooks_.end());
        continue;
      }
      result = call->result;
    }
    if (result != 0) return true;  // swallowed
  }
  return false;
}

// ---------------------------------------------------------------- input

bool SimMessages::inject_key(const KeyStroke& stroke) {
  // Takes one key stroke down the whole path: hooks, key state, Raw Input, hot keys and last the
  // list of delivered keys. Answers false if a hook swallowed it or a hot key took it. A swallowed
  // stroke changes no key state and makes no Raw Input, yet it still counts as the last input.
  const os::Dword now = tick();
  const os::Dword stamp = stroke.time.value_or(now);
  desktop_->set_last_input_tick(stamp);
  const KeyInfo usual = usual_key(stroke.vk);
  // Scan code 0 in the stroke means the usual one for the key.
  const std::uint16_t scan = stroke.scan != 0 ? stroke.scan : usual.scan;
  const bool e0 = stroke.extended.value_or(usual.extended);
  const bool from_software = stroke.device == 0;
  // Read before the stroke changes the state, so Alt's own press is not yet held while its release
  // still is.
  const bool alt_held = (held_modifiers() & os::MOD_ALT) != 0;
  // Alt itself, F10 (121) and keys pressed while Alt is held use the system messages.
  const bool system_key = alt_held || stroke.vk == 164 || stroke.vk == 165 || stroke.vk == 121;
  const os::WParam message = stroke.up ? (system_key ? os::WM_SYSKEYUP : os::WM_KEYUP)
                                       : (system_key ? os::WM_SYSKEYDOWN : os::WM_KEYDOWN);

  os::KBDLLHOOKSTRUCT record;
  record.vkCode = static_cast<std::uint32_t>(stroke.vk);
  record.scanCode = scan;
  record.flags = (e0 ? os::LLKHF_EXTENDED : 0) | (from_software ? os::LLKHF_INJECTED : 0) |
                 (alt_held ? os::LLKHF_ALTDOWN : 0) | (stroke.up ? os::LLKHF_UP : 0);
  record.time = stamp;
  record.dwExtraInfo = stroke.extra;
  const bool swallowed = call_hooks_with(os::WH_KEYBOARD_LL, message, record);
  if (swallowed) return false;

  // Has to be read before set_key_down below, or a first press would look like a repeat.
  const bool repeat = !stroke.up && (static_cast<std::uint16_t>(desktop_->async_key_state(stroke.vk)) & 0x8000u) != 0;
  desktop_->set_key_down(stroke.vk, !stroke.up);
  // The general key stays down while either side is: with 160 and 161 held, releasing 160 leaves
  // 16 down because of 161. The right key's number is the left one's plus one.
  if (const int general = unsided(stroke.vk); general != stroke.vk) {
    const int left = general == 16 ? 160 : general == 17 ? 162 : 164;
    const bool either = (static_cast<std::uint16_t>(desktop_->async_key_state(left)) & 0x8000u) != 0 ||
                        (static_cast<std::uint16_t>(desktop_->async_key_state(left + 1)) & 0x8000u) != 0;
    desktop_->set_key_down(general, either);
  }

  os::RAWINPUT raw;
  raw.header.dwType = os::RIM_TYPEKEYBOARD;
  raw.header.dwSize = sizeof(os::RAWINPUTHEADER) + sizeof(os::RAWKEYBOARD);
  raw.header.hDevice = stroke.device;
  raw.data.keyboard.MakeCode = scan;
  raw.data.keyboard.Flags = static_cast<std::uint16_t>((stroke.up ? os::RI_KEY_BREAK : 0) | (e0 ? os::RI_KEY_E0 : 0) |
                                                       (stroke.e1 ? os::RI_KEY_E1 : 0));
  // Raw Input names the general key unless the stroke says otherwise. Right Ctrl is 17 with the E0
  // flag, left Ctrl 17 without it.
  raw.data.keyboard.VKey = stroke.vkey.value_or(static_cast<std::uint16_t>(unsided(stroke.vk)));
  raw.data.keyboard.Message = static_cast<std::uint32_t>(message);
  raw.data.keyboard.ExtraInformation = static_cast<std::uint32_t>(stroke.extra);
  deliver_raw(os::USAGE_KEYBOARD, raw, stamp);

  bool taken = false;
  if (!stroke.up) {
    // The key's own modifier is left out, so a hot key on plain 162 can match although Ctrl has
    // just gone down. Asked before locking, since it goes to the desktop.
    const std::uint32_t held = held_modifiers() & ~modifier_of(stroke.vk);
    std::lock_guard lock(mutex_);
    for (const auto& hot : hot_keys_list_) {
      // The held modifiers must match exactly: Ctrl+Shift+A does not set off a hot key for Ctrl+A.
      if (hot.vk != static_cast<std::uint32_t>(stroke.vk) || (hot.modifiers & 0x0F) != held) continue;
      taken = true;
      // A held key is still taken from the foreground program, but the owner gets no further
      // message.
      if (repeat && (hot.modifiers & os::MOD_NOREPEAT) != 0) break;
      Queue* owner = queue_locked(hot.thread);
      if (owner == nullptr) break;  // another application's
      os::Msg msg;
      msg.hWnd = hot.hwnd;
      msg.message = os::WM_HOTKEY;
      msg.wParam = static_cast<os::WParam>(hot.id);
      // The key goes in the high word and the modifiers in the low one: Ctrl (2) with key 0x41
      // gives 0x00410002.
      msg.lParam = static_cast<os::LParam>(((hot.vk & 0xFFFF) << 16) | (hot.modifiers & 0x0F));
      msg.time = stamp;
      post_locked(*owner, msg, os::QS_HOTKEY);
      break;
    }
  }
  std::lock_guard lock(mutex_);
  // Holds what would reach the program in front. Releases are listed too, even that of a key whose
  // press a hot key took.
  if (!taken) delivered_keys_.emplace_back(stroke.vk, !stroke.up);
  return !taken;
}

// Follows the path of inject_key without hot keys: hooks, then button state, then Raw Input.
// Answers false if a hook swallowed the stroke, and then the button state stays as it was.
bool SimMessages::inject_mouse(const MouseStroke& stroke) {
  const os::Dword now = tick();
  const os::Dword stamp = stroke.time.value_or(now);
  desktop_->set_last_input_tick(stamp);
  os::WParam message = os::WM_MOUSEMOVE;
  const std::pair<std::uint16_t, std::uint32_t> transitions[] = {
      {os::RI_MOUSE_LEFT_BUTTON_DOWN, os::WM_LBUTTONDOWN}, {os::RI_MOUSE_LEFT_BUTTON_UP, os::WM_LBUTTONUP},
      {os::RI_MOUSE_RIGHT_BUTTON_DOWN, os::WM_RBUTTONDOWN}, {os::RI_MOUSE_RIGHT_BUTTON_UP, os::WM_RBUTTONUP},
      {os::RI_MOUSE_MIDDLE_BUTTON_DOWN, os::WM_MBUTTONDOWN}, {os::RI_MOUSE_MIDDLE_BUTTON_UP, os::WM_MBUTTONUP},
      {os::RI_MOUSE_WHEEL, os::WM_MOUSEWHEEL}};
  // A stroke can carry several buttons but the hooks get one message, so the first match in the
  // table wins. Without a match it is a move, and a message set in the stroke replaces either.
  for (const auto& [flag, msg] : transitions) {
    if ((stroke.buttons & flag) != 0) {
      message = msg;
      break;
    }
  }
  if (stroke.message) message = *stroke.message;
  os::MSLLHOOKSTRUCT record;
  record.pt = stroke.pt;
  record.mouseData = stroke.mouse_data;
  record.flags = stroke.device == 0 ? os::LLMHF_INJECTED : 0;
  record.time = stamp;
  record.dwExtraInfo = stroke.extra;
  const bool swallowed = call_hooks_with(os::WH_MOUSE_LL, message, record);
  if (swallowed) return false;

  const std::pair<std::uint16_t, int> buttons[] = {
      {os::RI_MOUSE_LEFT_BUTTON_DOWN, VK_LBUTTON}, {os::RI_MOUSE_RIGHT_BUTTON_DOWN, VK_RBUTTON},
      {os::RI_MOUSE_MIDDLE_BUTTON_DOWN, VK_MBUTTON}};
  for (const auto& [down_flag, vk] : buttons) {
    if ((stroke.buttons & down_flag) != 0) desktop_->set_key_down(vk, true);
    // Each up flag is its down flag moved one bit to the left.
    if ((stroke.buttons & (down_flag << 1)) != 0) desktop_->set_key_down(vk, false);
  }
  if (stroke.buttons == 0 && stroke.message) {
    // A stroke given by its message moves the button state the same way.
    const std::pair<std::uint32_t, int> by_message[] = {{0x0201, VK_LBUTTON}, {0x0204, VK_RBUTTON}, {0x0207, VK_MBUTTON}};
    // Each up message is its down message plus one, as 0x0202 follows 0x0201 for the left button.
    for (const auto& [down, vk] : by_message) {
      if (*stroke.message == down) desktop_->set_key_down(vk, true);
      if (*stroke.message == down + 1) desktop_->set_key_down(vk, false);
    }
  }

  os::RAWINPUT raw;
  raw.header.dwType = os::RIM_TYPEMOUSE;
  raw.header.dwSize = sizeof(os::RAWINPUTHEADER) + sizeof(os::RAWMOUSE);
  raw.header.hDevice = stroke.device;
  raw.data.mouse.buttons.usButtonFlags = stroke.buttons;
  raw.data.mouse.ulExtraInformation = static_cast<std::uint32_t>(stroke.extra);
  deliver_raw(os::USAGE_MOUSE, raw, stamp);
  return true;
}

// Press and release go through separately, so a hook or hot key may take one and let the other
// pass.
void SimMessages::tap(int vk) {
  inject_key(key(vk, true));
  inject_key(key(vk, false));
}

// A copy, in order of delivery; true in a pair means a press.
std::vector<std::pair<int, bool>> SimMessages::delivered_keys() const {
  std::lock_guard lock(mutex_);
  return delivered_keys_;
}

// Turns what a program sends through the desktop into strokes marked as injected, one by one in
// order. They take the same path as strokes from a device, so hooks and hot keys see them.
void SimMessages::route_send_input(const std::vector<os::Input>& inputs) {
  for (const auto& input : inputs) {
    if (input.type == os::INPUT_KEYBOARD) {
      const auto& ki = input.u.ki;
      const bool extended = (ki.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0;
      int vk = ki.wVk;
      // A Unicode key event reaches the hooks as VK_PACKET with the character as its scan code.
      if ((ki.dwFlags & 0x4u) != 0) vk = 0xE7;
      // Hooks see sided keys, so a general one is split by the extended flag: 17 becomes 163 with
      // it and 162 without. Shift has no such flag and becomes the left one.
      if (vk == 16) vk = 160;
      else if (vk == 17) vk = extended ? 163 : 162;
      else if (vk == 18) vk = extended ? 165 : 164;
      KeyStroke stroke = injected_key(vk, (ki.dwFlags & KEYEVENTF_KEYUP) == 0, ki.dwExtraInfo);
      stroke.scan = ki.wScan;
      // Left unset otherwise, so inject_key falls back to its table and a Windows key (91) counts
      // as extended even when the sender did not say so.
      if (extended) stroke.extended = true;
      // A time of 0 asks for the current tick.
      if (ki.time != 0) stroke.time = ki.time;
      inject_key(stroke);
    } else if (input.type == os::INPUT_MOUSE) {
      const auto& mi = input.u.mi;
      MouseStroke stroke;
      stroke.device = 0;
      stroke.extra = mi.dwExtraInfo;
      const std::pair<os::Dword, std::uint16_t> map[] = {
          {0x0002, os::RI_MOUSE_LEFT_BUTTON_DOWN},   {0x0004, os::RI_MOUSE_LEFT_BUTTON_UP},
          {0x0008, os::RI_MOUSE_RIGHT_BUTTON_DOWN},  {0x0010, os::RI_MOUSE_RIGHT_BUTTON_UP},
          {0x0020, os::RI_MOUSE_MIDDLE_BUTTON_DOWN}, {0x0040, os::RI_MOUSE_MIDDLE_BUTTON_UP},
          {0x0800, os::RI_MOUSE_WHEEL}};
      // Flags are added together, so one input with several buttons stays one stroke.
      for (const auto& [flag, button] : map) {
        if ((mi.dwFlags & flag) != 0) stroke.buttons |= button;
      }
      if ((mi.dwFlags & 0x0001) != 0 && (mi.dwFlags & 0x8000) != 0) {
        // An absolute move names a point of the virtual screen from 0 to 65,535.
        const int left = desktop_->system_metrics(76), top = desktop_->system_metrics(77);
        const int width = std::max(desktop_->system_metrics(78), 2), height = std::max(desktop_->system_metrics(79), 2);
        // On a screen 1920 wide that starts at 0, dx 32768 gives 960 and dx 65535 gives 1919.
        stroke.pt.x = left + static_cast<std::int32_t>(std::lround(mi.dx * (width - 1) / 65535.0));
        stroke.pt.y = top + static_cast<std::int32_t>(std::lround(mi.dy * (height - 1) / 65535.0));
      }
      // The hook record keeps the signed wheel delta in the high word: -120 becomes 0xFF880000.
      if ((mi.dwFlags & 0x0800) != 0) stroke.mouse_data = (mi.mouseData & 0xFFFFu) << 16;
      if (mi.time != 0) stroke.time = mi.time;
      inject_mouse(stroke);
    }
  }
}

// ---------------------------------------------------------------- timers

std::uint64_t SimMessages::set_timer(os::Hwnd hwnd, std::uint64_t id, std::uint32_t elapse_ms) {
  // Starts a timer, or restarts one with the same window and id. A window's timer keeps the id
  // given and fires on the window's thread, whichever thread sets it. Answers 0 for a window the
  // layer did not make.
  if (fails("SetTimer")) return 0;
  const os::Dword now = tick();
  std::lock_guard lock(mutex_);
  const os::Dword caller = queue_locked().id;
  if (hwnd != 0 && windows_.count(hwnd) == 0) return 0;
  elapse_ms = std::max<std::uint32_t>(elapse_ms, 10);  // the system's least period
  for (auto& timer : timers_list_) {
    if (timer.hwnd == hwnd && timer.id == id && (hwnd != 0 || timer.thread == caller)) {
      timer.elapse = elapse_ms;
      timer.last = now;
      return id;
    }
  }
  // Without a window the id asked for is ignored for a new timer; the caller must keep the one
  // answered to restart or kill it.
  const std::uint64_t timer_id = hwnd != 0 ? id : next_timer_++;
  timers_list_.push_back(Timer{hwnd, timer_id, hwnd != 0 ? windows_[hwnd]->thread : caller, elapse_ms, now});
  // The timer may belong to a thread already asleep in get_message, which now has to work out a
  // shorter wait.
  changed_.notify_all();
  return timer_id;
}

// No WM_TIMER has to be cleared away, because take_locked makes these messages only when it looks.
bool SimMessages::kill_timer(os::Hwnd hwnd, std::uint64_t id) {
  if (fails("KillTimer")) return false;
  std::lock_guard lock(mutex_);
  return erase_registration(timers_list_, hwnd, id, queue_locked().id);
}

// ---------------------------------------------------------------- session and power notices

bool SimMessages::register_session_notification(os::Hwnd hwnd, std::uint32_t) {
  // A window the layer did not make is taken for one of the application's, so it gets power
  // broadcasts as well from now on.
  if (fails("WTSRegisterSessionNotification")) return false;
  if (hwnd == 0) return false;
  std::lock_guard lock(mutex_);
  if (windows_.count(hwnd) == 0) application_windows_.insert(hwnd);
  session_windows_.insert(hwnd);
  return true;
}

// Ends the session notices only; the window still counts as an application window for
// power_broadcast.
bool SimMessages::unregister_session_notification(os::Hwnd hwnd) {
  if (fails("WTSUnRegisterSessionNotification")) return false;
  std::lock_guard lock(mutex_);
  return session_windows_.erase(hwnd) > 0;
}

// Makes a Qt window known before any message is sent to it, so that power_broadcast includes it.
void SimMessages::add_application_window(os::Hwnd hwnd) {
  std::lock_guard lock(mutex_);
  application_windows_.insert(hwnd);
}

// Posts the change to the registered windows only, unlike power_broadcast, which needs no
// registration.
void SimMessages::session_change(os::Dword code) {
  const os::Dword now = tick();
  std::lock_guard lock(mutex_);
  for (os::Hwnd hwnd : session_windows_) {
    os::Msg msg;
    msg.hWnd = hwnd;
    msg.message = os::WM_WTSSESSION_CHANGE;
    msg.wParam = code;
    msg.lParam = 1;  // the session id
    msg.time = now;
    deliver_locked(msg, os::QS_POSTMESSAGE);
  }
}

void SimMessages::power_broadcast(os::Dword event) {
  const os::Dword now = tick();
  std::lock_guard lock(mutex_);
  // Copied because deliver_locked may add to application_windows_ during the loop. Being a set, it
  // also reaches each window once.
  std::set<os::Hwnd> targets = application_windows_;
  for (const auto& [hwnd, window] : windows_) {
    if (window->parent == 0) targets.insert(hwnd);  // message-only windows get no broadcasts
  }
  for (os::Hwnd hwnd : targets) {
    os::Msg msg;
    msg.hWnd = hwnd;
    msg.message = os::WM_POWERBROADCAST;
    msg.wParam = event;
    msg.time = now;
    deliver_locked(msg, os::QS_POSTMESSAGE);
  }
}

// Posts a message as the system would, without asking whether the call is set to fail, and does
// not wait for an answer.
bool SimMessages::send_notice(os::Hwnd hwnd, std::uint32_t message, os::WParam wparam, os::LParam lparam) {
  const os::Dword now = tick();
  std::lock_guard lock(mutex_);
  os::Msg msg;
  msg.hWnd = hwnd;
  msg.message = message;
  msg.wParam = wparam;
  msg.lParam = lparam;
  msg.time = now;
  return deliver_locked(msg, os::QS_POSTMESSAGE);
}

// ---------------------------------------------------------------- the rest of the session

os::Hwnd SimMessages::add_other_window(const QString& class_name) {
  // Stands for a window of another program. Its class need not be registered, and since thread 0
  // has no queue, post_message to it answers false.
  std::lock_guard lock(mutex_);
  auto window = std::make_shared<Window>();
  window->hwnd = (next_hwnd_ += 2);
  window->thread = 0;  // no queue: what it receives is never read
  window->class_name = class_name;
  window->parent = os::HWND_MESSAGE;
  windows_[window->hwnd] = window;
  return window->hwnd;
}

// Blocks a thread until the gate is released. The block starts when the thread next runs its sent
// calls. Hook calls queued behind it have to wait, so they can overrun the time-out and cost the
// thread its hooks.
GatePtr SimMessages::stall_thread(os::Dword thread_id) {
  auto gate = std::make_shared<Gate>();
  std::lock_guard lock(mutex_);
  Queue* queue = queue_locked(thread_id);
  // A thread without a queue cannot be stalled, so its gate comes back open.
  if (queue == nullptr) {
    gate->release();
    return gate;
  }
  auto call = std::make_shared<SentCall>();
  call->gate = gate;
  queue->sent.push_back(call);
  changed_.notify_all();
  return gate;
}

// Called as a thread exits. Its queue, hooks, hot keys, timers and windows go with it, while
// registered classes stay. Thread 0 is spared for windows and hot keys, since those belong to
// other programs.
void SimMessages::thread_ended(os::Dword thread_id) {
  std::lock_guard lock(mutex_);
  if (auto it = queues_.find(thread_id); it != queues_.end()) {
    // Senders waiting on these calls are let go at once with result 0 instead of running into the
    // time-out.
    for (auto& call : it->second->sent) {
      call->abandoned = true;
      call->done = true;
    }
    queues_.erase(it);
  }
  hooks_.erase(std::remove_if(hooks_.begin(), hooks_.end(), [&](const auto& h) { return h->thread == thread_id; }),
               hooks_.end());
  hot_keys_list_.erase(std::remove_if(hot_keys_list_.begin(), hot_keys_list_.end(),
                                      [&](const HotKey& h) { return h.thread == thread_id && h.thread != 0; }),
                       hot_keys_list_.end());
  timers_list_.erase(std::remove_if(timers_list_.begin(), timers_list_.end(),
                                    [&](const Timer& t) { return t.thread == thread_id; }),
                     timers_list_.end());
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second->thread == thread_id && thread_id != 0) it = windows_.erase(it);
    else ++it;
  }
  changed_.notify_all();
}

// ---------------------------------------------------------------- inspection

std::vector<WindowInfo> SimMessages::windows() const {
  // Like the other queries here, it answers a copy made under the lock, which later changes do not
  // touch.
  std::lock_guard lock(mutex_);
  std::vector<WindowInfo> list;
  for (const auto& [hwnd, w] : windows_) {
    list.push_back(WindowInfo{hwnd, w->thread, w->class_name, w->title, w->parent, w->style, w->ex_style});
  }
  return list;
}

std::vector<os::RAWINPUTDEVICE> SimMessages::raw_registrations() const {
  std::lock_guard lock(mutex_);
  std::vector<os::RAWINPUTDEVICE> list;
  for (const auto& [usage, device] : raw_) list.push_back(device);
  return list;
}

std::vector<HotKeyInfo> SimMessages::hot_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<HotKeyInfo> list;
  for (const auto& h : hot_keys_list_) list.push_back(HotKeyInfo{h.id, h.hwnd, h.thread, h.modifiers, h.vk});
  return list;
}

// In order of installation; call_hooks goes through them from the last to the first.
std::vector<HookInfo> SimMessages::hooks() const {
  std::lock_guard lock(mutex_);
  std::vector<HookInfo> list;
  for (const auto& h : hooks_) list.push_back(HookInfo{h->handle, h->id, h->thread});
  return list;
}

std::vector<TimerInfo> SimMessages::timers() const {
  std::lock_guard lock(mutex_);
  std::vector<TimerInfo> list;
  for (const auto& t : timers_list_) list.push_back(TimerInfo{t.hwnd, t.id, t.thread, t.elapse});
  return list;
}

std::vector<os::Hwnd> SimMessages::session_windows() const {
  std::lock_guard lock(mutex_);
  return {session_windows_.begin(), session_windows_.end()};
}

std::vector<QString> SimMessages::classes() const {
  std::lock_guard lock(mutex_);
  std::vector<QString> list;
  for (const auto& [name, cls] : classes_) list.push_back(name);
  return list;
}

// A message appears here when the application's event loop handles it, not when it is posted.
std::vector<os::Msg> SimMessages::application_messages() const {
  std::lock_guard lock(mutex_);
  return application_messages_;
}

// Asking does not make a queue, unlike current_thread_id on the thread itself.
bool SimMessages::thread_has_queue(os::Dword thread_id) const {
  std::lock_guard lock(mutex_);
  return queues_.count(thread_id) != 0;
}

// A number that has grown shows that the loop went round and slept again. A thread without a queue
// gives 0.
std::uint64_t SimMessages::waits_of(os::Dword thread_id) const {
  std::lock_guard lock(mutex_);
  const Queue* queue = queue_locked(thread_id);
  return queue == nullptr ? 0 : queue->waits;
}

// Waits in real time until the thread sleeps in get_message with nothing posted, sent or due. A
// thread without a queue counts as idle. The state is checked before the deadline, so a time-out
// of 0 still takes one look.
bool SimMessages::wait_idle(os::Dword thread_id, double timeout_seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (true) {
    // Read on each round before locking, because the desktop is not called with mutex_ held.
    const os::Dword now = desktop_->tick_count();
    std::unique_lock lock(mutex_);
    const Queue* queue = queue_locked(thread_id);
    if (queue == nullptr) return true;
    if (queue->waiting && queue->posted.empty() && queue->sent.empty() && !timer_due_locked(*queue, now)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Looks again after 5 ms at the latest, even when no notice comes.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

// Once installed, the layer is what os::Messages stands for; the caller keeps the returned pointer
// to inject strokes and inspect the state.
std::shared_ptr<SimMessages> install_messages(std::shared_ptr<Desktop> desktop, bool real_time) {
  auto layer = SimMessages::create(std::move(desktop), real_time);
  os::install<os::Messages>(layer);
  return layer;
}

}  // namespace vesk::sim
