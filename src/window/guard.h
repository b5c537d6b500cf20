#pragma once
// Event handlers and slots of the main window run their body through `guarded`: a failure is written
// to the crash log and goes no further, so nothing escapes into Qt's event loop.

#include "core/crash_log.h"

#include <exception>
#include <utility>

namespace vesk::window {

template <class F>
void guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    crash_log::handle_uncaught(std::current_exception());
  }
}

}  // namespace vesk::window
