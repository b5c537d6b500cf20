#pragma once
// The owner takes over by touching the keyboard or the mouse: low-level hooks on a thread of their
// own call `interrupt` on the first physical key press, mouse movement, button press or wheel turn.
// The assistant's own input (injected and carrying INPUT_TAG) passes without interrupting. Keys and
// positions are never recorded and every event is passed on unchanged.

#include "platform/os/messages.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk::assistant {

enum class InputKind { Keyboard, Mouse };

class InputMonitor {
 public:
  static constexpr double START_WAIT = 2.0;
  static constexpr double CLOSE_WAIT = 2.0;
  static constexpr std::uint32_t WM_QUIT = 0x0012;

  // Nothing runs yet. `interrupt` is called on the monitor's thread and must only set flags, cancel
  // tokens and post queued signals.
  explicit InputMonitor(std::function<void()> interrupt, std::shared_ptr<os::Messages> messages = os::messages());
  ~InputMonitor();
  InputMonitor(const InputMonitor&) = delete;
  InputMonitor& operator=(const InputMonitor&) = delete;

  // Starts the thread and waits up to 2 s for both hooks; otherwise closes the monitor and fails
  // with "input_monitor_unavailable".
  InputMonitor& start();
  // Posts WM_QUIT to the thread once its id is known and waits up to 2 s for it to end; before that,
  // the stop flag makes a late thread leave on its own. Harmless to repeat; any thread.
  void close();

  bool ready() const;
  bool available() const;
  std::uint32_t thread_id() const;

  static bool is_intervention(InputKind kind, std::uint32_t message, std::uint32_t flags, std::uint64_t extra);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::mutex thread_mutex_;  // start and close may race from two threads
  std::thread thread_;
};

}  // namespace vesk::assistant
