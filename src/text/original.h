#pragma once
// Get original: after a passage rewritten by Polish has been placed through a tracked region, the
// dictated wording can be put back by one more `update` of that very region. This module holds the
// offer and the checks around that one replacement. Any doubt refuses and touches nothing; a refusal
// is a short reason code for the log, never text from a field. Nothing here raises.
//
// UI thread only, like the regions it drives.

#include "core/clock.h"
#include "platform/win32.h"
#include "text/live_edit.h"

#include <QString>

#include <memory>
#include <optional>

namespace vesk::original {

inline constexpr double PILL_SECONDS = 15.0;
inline constexpr double SETTLE_SECONDS = live_edit::CONFIRM_SECONDS + 0.5;

struct OriginalOffer {
  std::shared_ptr<live_edit::Region> region;
  platform::Target target;
  QString original;
  QString polished;
  QString style;
  std::optional<QString> history_id;
  double shown_at = 0.0;
  bool restoring = false;
  double restore_started = 0.0;
};

// An offer shown now.
OriginalOffer make_offer(std::shared_ptr<live_edit::Region> region, const platform::Target& target,
                         const QString& original, const QString& polished, const QString& style,
                         std::optional<QString> history_id, const Clock& clock = *SystemClock::shared());

// The foreground window is the target's (and not 0) and so is its focused control; window handles
// only, cheap enough for ten calls a second.
bool handles_same(const platform::Target& target);
// None while the pill may stay, else "expired" or "focus".
std::optional<QString> still_offered(const OriginalOffer& offer, double now);
// Sends the replacement: none when it was sent, else "expired", "focus", "password", "region",
// "changed" or "update"; on a refusal before "update" nothing has been touched.
std::optional<QString> begin_restore(OriginalOffer& offer, const Clock& clock = *SystemClock::shared());
// None while the replacement is settling, then whether the region now holds the original.
std::optional<bool> restore_settled(const OriginalOffer& offer, double now);
// Puts the caret at the end of the passage after a replacement that did not land; true when done,
// false (touching nothing) when the field is no longer the one written in or anything fails.
bool collapse_selection(const OriginalOffer& offer);
// Whether the region now holds separator + original.
bool holds(const live_edit::Region& region, const QString& original);

}  // namespace vesk::original
