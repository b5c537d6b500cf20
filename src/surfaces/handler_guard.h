#pragma once
// No failure may leave a surface's event handler, slot, timer or animation step: each runs its body
// through `guarded`, which catches at that boundary and logs the first failure of each call site
// through the crash log's description (paints use paint_guard.h the same way).

#include "core/crash_log.h"
#include "core/log.h"

#include <QString>

#include <atomic>
#include <exception>
#include <utility>

namespace vesk::surfaces {

template <typename Body>
void guarded(const char* where, Body&& body) noexcept {
  static std::atomic<bool> logged{false};  // one per call site: a failing tick repeats 60 times a second
  try {
    std::forward<Body>(body)();
  } catch (...) {
    try {
      if (!logged.exchange(true)) {
        log::error(QStringLiteral("event failed in %1: ").arg(QLatin1String(where)) +
                   crash_log::describe(std::current_exception()));
      }
    } catch (...) {
    }
  }
}

}  // namespace vesk::surfaces
