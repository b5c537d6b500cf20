#pragma once
// The real landing line behind the Controller's landing view: the geometry and the screen lookup of
// the landing line, and the one sheet that draws it, owned here.

#include "app/views.h"
#include "core/clock.h"

#include <memory>

namespace vesk::surfaces::landing {
class Landing;
}

namespace vesk::app {

class SheetLanding final : public LandingView {
 public:
  // `clock` drives the line's one-second timeline (the system clock when null).
  explicit SheetLanding(std::shared_ptr<Clock> clock = nullptr);
  ~SheetLanding() override;

  surfaces::landing::Landing& sheet() const { return *sheet_; }

  void set_reduced(bool reduced) override;
  std::optional<Span> landing_span(const std::optional<platform::Caret>& start, const platform::Caret& end,
                                   const platform::Rect& window) override;
  Logical to_logical(double x, double y, double height) override;
  void play(double from_x, double to_x, double top, double height, double device_pixel_ratio, QScreen* screen) override;

 private:
  std::unique_ptr<surfaces::landing::Landing> sheet_;
};

}  // namespace vesk::app
