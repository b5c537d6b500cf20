/*
 * Adapts the landing line's geometry functions and its drawing sheet to the Controller's view,
 * copying values between the two sets of record types. A span starts as whole physical pixels from
 * landing_span(), to_logical() turns a point into a screen and logical coordinates, and play()
 * hands the finished values to the one sheet.
 */
#include "app/views_landing.h"

#include "surfaces/landing.h"

#include <cmath>

namespace vesk::app {

namespace landing = surfaces::landing;

SheetLanding::SheetLanding(std::shared_ptr<Clock> clock)
    : sheet_(std::make_unique<landing::Landing>(nullptr, std::move(clock))) {}

SheetLanding::~SheetLanding() = default;

void SheetLanding::set_reduced(bool reduced) { sheet_->reduced = reduced; }

std::optional<LandingView::Span> SheetLanding::landing_span(const std::optional<platform::Caret>& start,
                                                            const platform::Caret& end, const platform::Rect& window) {
  const std::optional<landing::Span> span = landing::landing_span(start, end, window);
  if (!span) return std::nullopt;
  // Physical pixels are whole; the geometry only ever adds whole caret coordinates.
  auto whole = [](double v) { return static_cast<int>(std::lround(v)); };
  // Rounds to the nearest pixel because a plain cast cuts towards zero: 119.9999 becomes 120 here,
  // where a cast alone would give 119.
  return Span{whole(span->from_x), whole(span->to_x), whole(span->top), whole(span->height)};
}

// Throws LandingError when there is no screen; the Controller skips the landing then.
LandingView::Logical SheetLanding::to_logical(double x, double y, double height) {
  const auto [screen, point] = landing::to_logical(landing::Point{x, y, height});
  return Logical{screen, point.x, point.y, point.height};
}

void SheetLanding::play(double from_x, double to_x, double top, double height, double device_pixel_ratio,
                        QScreen* screen) {
  sheet_->play(landing::Span{from_x, to_x, top, height}, device_pixel_ratio, screen);
}

}  // namespace vesk::app
