#pragma once
// The guided tour's steps and version under the tour's own names; the settings keep the list itself
// (records/tour_steps.h) so that the records never reach up into the tour.

#include "records/tour_steps.h"

namespace vesk::tour {

// The tour is pending while the stored tour_version is below this.
inline constexpr int CURRENT_TOUR_VERSION = records::CURRENT_TOUR_VERSION;

// The steps in order (the window numbers them 1 to 8).
inline const QStringList& STEPS = records::TOUR_STEPS;

}  // namespace vesk::tour
