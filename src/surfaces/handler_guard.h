#pragma once
// Nothing raises out of a surface's paint, event handler, slot or timer: each runs its body through
// `guarded`, which hands any failure to the crash log and carries on.

#include "core/crash_log.h"

#include <exception>
#include <utility>

namespace vesk::surfaces {

template <class F>
void guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    crash_log::handle_uncaught(std::current_exception());
  }
}

}  // namespace vesk::surfaces
