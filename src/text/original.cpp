/*
 * Guards and drives the one replacement that puts an offer's original wording back into its
 * region. An `OriginalOffer` carries the state between calls: `still_offered` is asked with the
 * current time, `begin_restore` repeats that check and sends the update, and `restore_settled` is
 * then asked until it gives an answer. `collapse_selection` covers a replacement that did not
 * land. Exceptions raised during these checks become refusals.
 */
#include "text/original.h"

#include "text/accessible_region.h"
#include "text/qt_region.h"
#include "text/word_region.h"

#include <algorithm>

namespace vesk::original {

using live_edit::AccessibleRegion;
using live_edit::QtRegion;
using live_edit::WordRegion;

OriginalOffer make_offer(std::shared_ptr<live_edit::Region> region, const platform::Target& target,
                         const QString& original, const QString& polished, const QString& style,
                         std::optional<QString> history_id, const Clock& clock) {
  OriginalOffer offer;
  offer.region = std::move(region);
  offer.target = target;
  offer.original = original;
  offer.polished = polished;
  offer.style = style;
  offer.history_id = std::move(history_id);
  // Later `now` values must come from the same clock, because the expiry is a plain difference.
  offer.shown_at = clock.monotonic();
  return offer;
}

bool handles_same(const platform::Target& target) {
  const platform::Target now = platform::capture_target(false);
  return now.hwnd != 0 && now.hwnd == target.hwnd && now.focus == target.focus;
}

std::optional<QString> still_offered(const OriginalOffer& offer, double now) {
  try {
    // The limit itself is already expired: shown at 100.0, the offer stands at 114.9 and ends at
    // 115.0. Age is tested before focus, so an old offer reports "expired" in any window.
    if (now - offer.shown_at >= PILL_SECONDS) return QStringLiteral("expired");
    if (!handles_same(offer.target)) return QStringLiteral("focus");
    return std::nullopt;
  } catch (...) {
    return QStringLiteral("focus");
  }
}

std::optional<QString> begin_restore(OriginalOffer& offer, const Clock& clock) {
  try {
    if (auto reason = still_offered(offer, clock.monotonic())) return reason;
    if (platform::capture_target(true).password) return QStringLiteral("password");
    if (!offer.region) return QStringLiteral("region");
    live_edit::Region& region = *offer.region;
    // An update still pending, or one that failed, leaves the region's content uncertain, so no
    // second one is stacked on it.
    if (region.pending || region.error) return QStringLiteral("region");
    try {
      if (!region.valid()) return QStringLiteral("changed");
    } catch (...) {
      return QStringLiteral("changed");
    }
    // Set before the update, so both fields stay set even when the update throws;
    // `restore_settled` measures its wait from this time.
    offer.restoring = true;
    offer.restore_started = clock.monotonic();
    try {
      region.update(offer.original);
    } catch (...) {
      return QStringLiteral("update");
    }
    return std::nullopt;
  } catch (...) {
    return QStringLiteral("update");
  }
}

bool holds(const live_edit::Region& region, const QString& original) {
  QString wanted = region.separator + original;
  // Word ends paragraphs with a carriage return, so a\nb is looked for as a\rb.
  if (dynamic_cast<const WordRegion*>(&region) != nullptr) wanted.replace(QLatin1Char('\n'), QLatin1Char('\r'));
  return region.text == wanted || live_edit::same_passage(region.text, wanted);
}

std::optional<bool> restore_settled(const OriginalOffer& offer, double now) {
  try {
    if (!offer.region) return false;
    live_edit::Region& region = *offer.region;
    if (region.pending) {
      // An empty result means ask again; an update still pending after the limit counts as failed.
      if (now - offer.restore_started < SETTLE_SECONDS) return std::nullopt;
      return false;
    }
    if (region.error) return false;
    return region.valid() && holds(region, offer.original);
  } catch (...) {
    return false;
  }
}

bool collapse_selection(const OriginalOffer& offer) {
  try {
    if (!handles_same(offer.target)) return false;
    if (platform::capture_target(true).password) return false;
    if (!offer.region) return false;
    if (auto* word = dynamic_cast<WordRegion*>(offer.region.get())) {
      // A range whose start and end are equal selects nothing and leaves a caret there.
      live_edit::checked(live_edit::checked(word->word)->selection())->set_range(word->end, word->end);
    } else if (auto* qt = dynamic_cast<QtRegion*>(offer.region.get())) {
      auto& box = *live_edit::checked(qt->editor);
      box.set_cursor(std::max(box.selection_start(), box.selection_end()));
    } else if (auto* accessible = dynamic_cast<AccessibleRegion*>(offer.region.get())) {
      // Works on a clone so the region's tracked range keeps its bounds. Moving the clone's start
      // to the range's end empties it, and selecting it puts the caret there.
      const os::TextRangePtr clone = live_edit::checked(live_edit::checked(accessible->range)->clone());
      clone->move_endpoint_by_range(os::TextPatternRangeEndpoint_Start, accessible->range, os::TextPatternRangeEndpoint_End);
      clone->select();
    } else {
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vesk::original
