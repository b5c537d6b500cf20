#pragma once
// No failure may leave a paint event: a surface paints through `guarded_paint`, which catches at that
// boundary and logs the first failure of each call site through the crash log's description.

#include "core/crash_log.h"
#include "core/log.h"

#include <QString>

#include <atomic>
#include <exception>
#include <utility>

namespace vesk::surfaces {

template <typename Paint>
void guarded_paint(const char* where, Paint&& paint) noexcept {
  static std::atomic<bool> logged{false};  // one per call site: a failing frame repeats 60 times a second
  try {
    std::forward<Paint>(paint)();
  } catch (...) {
    try {
      if (!logged.exchange(true)) {
        log::error(QStringLiteral("paint failed in %1: ").arg(QLatin1String(where)) +
                   crash_log::describe(std::current_exception()));
      }
    } catch (...) {
    }
  }
}

}  // namespace vesk::surfaces
