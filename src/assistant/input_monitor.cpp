/*
 * Runs one thread that owns a keyboard and a mouse hook and calls the interrupt callback when an
 * event is not the assistant's own input. The monitor and its thread meet in a shared State, whose
 * flags are guarded by its mutex and announced through its condition variable. Starting waits
 * until the thread reports ready; the thread then pumps messages until WM_QUIT, removes its hooks
 * and reports finished, which closing waits for. The stop flag is never cleared, so a closed
 * monitor cannot be started again.
 */
#include "assistant/input_monitor.h"

#include "core/assistant_error.h"
#include "platform/input_tag.h"
#include "core/threads.h"

#include <chrono>

namespace vesk::assistant {

namespace {
constexpr std::uint32_t PM_NOREMOVE = 0;
}

// Owned jointly by the monitor and its thread, so a thread that outlives the monitor still has
// valid data. The callback and messages are set before the thread exists and are read without the
// mutex.
struct InputMonitor::State {
  std::function<void()> interrupt;
  std::shared_ptr<os::Messages> messages;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  bool available = false;
  bool stop = false;
  bool finished = false;
  std::uint32_t thread_id = 0;

  os::LResult hook(InputKind kind, int code, os::WParam wparam, os::LParam lparam) {
    // A negative code must be passed on unprocessed by the rules for Windows hooks, and a zero
    // lparam has no record to read.
    if (code >= 0 && lparam != 0) {
      std::uint32_t flags = 0;
      std::uint64_t extra = 0;
      if (kind == InputKind::Keyboard) {
        const auto* record = reinterpret_cast<const os::KBDLLHOOKSTRUCT*>(lparam);
        flags = record->flags;
        extra = record->dwExtraInfo;
      } else {
        const auto* record = reinterpret_cast<const os::MSLLHOOKSTRUCT*>(lparam);
        flags = record->flags;
        extra = record->dwExtraInfo;
      }
      if (is_intervention(kind, static_cast<std::uint32_t>(wparam), flags, extra)) {
        try {
          // Exceptions stop here because this runs inside a callback made by the system.
          if (interrupt) interrupt();
        } catch (...) {
          // A failing callback never disturbs the input.
        }
      }
    }
    return messages->call_next_hook(0, code, wparam, lparam);
  }

  void run(const std::shared_ptr<State>& self) {
    os::Hhook keyboard = 0;
    os::Hhook mouse = 0;
    try {
      const std::uint32_t id = messages->current_thread_id();
      bool stopping = false;
      {
        // Publishing the id and reading stop under one lock pairs with close(): either close()
        // sees the id and can post, or this thread sees stop.
        std::lock_guard lock(mutex);
        thread_id = id;
        stopping = stop;
      }
      os::Msg msg;
      messages->peek_message(&msg, 0, 0, 0, PM_NOREMOVE);  // makes the thread's queue
      if (!stopping) {
        // The hook callbacks hold the state weakly, so they do not keep it alive; a call after it
        // is gone answers 0.
        std::weak_ptr<State> weak = self;
        keyboard = messages->set_windows_hook(os::WH_KEYBOARD_LL, [weak](int code, os::WParam w, os::LParam l) -> os::LResult {
          auto live = weak.lock();
          return live ? live->hook(InputKind::Keyboard, code, w, l) : 0;
        }, 0, 0);
        mouse = messages->set_windows_hook(os::WH_MOUSE_LL, [weak](int code, os::WParam w, os::LParam l) -> os::LResult {
          auto live = weak.lock();
          return live ? live->hook(InputKind::Mouse, code, w, l) : 0;
        }, 0, 0);
      }
      bool both = keyboard != 0 && mouse != 0;
      {
        std::lock_guard lock(mutex);
        // A close that came before the hooks were in leaves no thread behind with hooks installed.
        if (stop) both = false;
        // If close() posted before the queue existed, its message may be lost, but stop was
        // already set and is caught here. From this point the queue exists and WM_QUIT reaches the
        // loop.
        available = both;
        ready = true;
      }
      changed.notify_all();
      if (both) {
        while (true) {
          // Low-level hooks are called through this thread's message loop, so it must keep
          // pumping. 0 means WM_QUIT and -1 an error.
          const int got = messages->get_message(&msg, 0, 0, 0);
          if (got == 0 || got == -1) break;
          messages->translate_message(msg);
          messages->dispatch_message(msg);
        }
      }
    } catch (...) {
      report_uncaught(current_thread_name(), std::current_exception());
    }
    // Reached after an exception too, so a single installed hook is also removed.
    if (keyboard != 0) messages->unhook_windows_hook(keyboard);
    if (mouse != 0) messages->unhook_windows_hook(mouse);
    {
      std::lock_guard lock(mutex);
      ready = true;
      available = false;
      finished = true;
    }
    changed.notify_all();
  }
};

InputMonitor::InputMonitor(std::function<void()> interrupt, std::shared_ptr<os::Messages> messages)
    : state_(std::make_shared<State>()) {
  state_->interrupt = std::move(interrupt);
  state_->messages = std::move(messages);
}

InputMonitor::~InputMonitor() { close(); }

InputMonitor& InputMonitor::start() {
  bool up = false;
  bool spawned = false;
  {
    std::lock_guard guard(thread_mutex_);
    if (state_->messages && !thread_.joinable()) {
      // The thread's function gets its own reference to the state, not a pointer to the monitor.
      std::shared_ptr<State> state = state_;
      thread_ = spawn_thread(QStringLiteral("Vesk assistant interruption"), [state] { state->run(state); });
      spawned = true;
    }
  }
  if (spawned) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::duration<double>(START_WAIT), [&] { return state_->ready; });
    up = state_->ready && state_->available;
  }
  // A missing messages object, a hook that failed and a timeout all end here.
  if (!up) {
    close();
    throw AssistantError(QStringLiteral("input_monitor_unavailable"));
  }
  return *this;
}

void InputMonitor::close() {
  std::uint32_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    id = state_->thread_id;
  }
  if (id != 0 && state_->messages) state_->messages->post_thread_message(id, WM_QUIT, 0, 0);
  // Taken after the state's mutex is released; the wait below locks them in the order
  // thread_mutex_, then state.
  std::lock_guard guard(thread_mutex_);
  if (!thread_.joinable()) return;
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    ended = state_->changed.wait_for(lock, std::chrono::duration<double>(CLOSE_WAIT), [&] { return state_->finished; });
  }
  // A thread cannot join itself, so a close() made on the monitor's own thread detaches.
  if (ended || thread_.get_id() == std::this_thread::get_id()) {
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
    else thread_.detach();
  } else {
    // Past the bound the thread holds only the shared state; it removes its hooks when it ends.
    thread_.detach();
  }
}

bool InputMonitor::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready;
}

bool InputMonitor::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::uint32_t InputMonitor::thread_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->thread_id;
}

// Both the injected flag and the tag are needed to pass as the assistant's own. An injected key
// with message 0x0100 and extra 0 still interrupts; with INPUT_TAG it does not.
bool InputMonitor::is_intervention(InputKind kind, std::uint32_t message, std::uint32_t flags, std::uint64_t extra) {
  const std::uint32_t injected_flag = kind == InputKind::Keyboard ? os::LLKHF_INJECTED : os::LLMHF_INJECTED;
  if ((flags & injected_flag) != 0 && extra == INPUT_TAG) return false;
  if (kind == InputKind::Keyboard) return message == 0x0100 || message == 0x0104;
  switch (message) {
    case 0x0200: case 0x0201: case 0x0204: case 0x0207: case 0x020A: case 0x020B: case 0x020E:
      return true;
    default:
      return false;
  }
}

}  // namespace vesk::assistant
