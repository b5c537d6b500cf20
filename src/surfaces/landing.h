#pragma once
// The landing line: a hairline of cyan light drawn under words just placed in another program's
// field, from where the caret stood when the dictation started to where it is now (leftwards for
// right-to-left text), with a soft glow blooming at the caret, all gone within one second. Purely
// decorative: nothing without a valid end caret or under reduced motion, and it never takes a click
// or the focus. The geometry and the timeline are pure functions; `Landing` is the sheet that shows them.

#include "core/clock.h"
#include "core/coded_error.h"
#include "platform/win32.h"

#include <QPointer>
#include <QScreen>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::surfaces::landing {

inline constexpr double DURATION = 1.0;
inline constexpr double DRAW_END = 0.45;
inline constexpr double FADE_START = 0.5;
inline constexpr int PAD = 28;
inline constexpr double LINE_SLACK = 0.5;
inline constexpr int MIN_RUN = 4;
inline constexpr int FRAME_MS = 16;

// The line runs from from_x to to_x under a caret box of the given top and height: physical pixels
// from landing_span, logical ones when handed to play.
struct Span {
  double from_x = 0;
  double to_x = 0;
  double top = 0;
  double height = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// One moment of the landing.
struct Frame {
  double draw = 0;  // share of the line drawn
  double glow = 0;  // strength of the bloom at the caret
  double fade = 1;  // overall opacity
  bool done = false;
};

// A physical point and height, and the same in logical pixels of the screen that holds it.
struct Point {
  double x = 0;
  double y = 0;
  double height = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

class LandingError : public CodedError {
 public:
  LandingError() : CodedError(QStringLiteral("no_screen"), QStringLiteral("No screen is available for the landing")) {}
};

// Nothing without a valid end caret for `window`; the run from a valid start caret on the same line
// at least 4 px away; else the end caret alone.
std::optional<Span> landing_span(const std::optional<platform::Caret>& start, const std::optional<platform::Caret>& end,
                                 const platform::Rect& window);

Frame landing_frame(double t);

// A screen's physical bounds (right and bottom one past the last pixel): its monitor's rectangle
// under the screen's name, else its logical geometry times its pixel ratio.
platform::Rect physical_bounds(const QScreen* screen, const std::map<QString, platform::Rect>& monitors);

// The toolkit screen that holds a physical point (the nearest one; the first between equals) and the
// point in that screen's logical pixels. `screens` defaults to the toolkit's, `monitors` to
// monitor_rectangles. Throws LandingError when there is no screen.
std::pair<QScreen*, Point> to_logical(const Point& point, const std::optional<std::vector<QScreen*>>& screens = std::nullopt,
                                      const std::optional<std::map<QString, platform::Rect>>& monitors = std::nullopt);

class Landing : public QWidget {
  Q_OBJECT

 public:
  explicit Landing(QWidget* parent = nullptr, std::shared_ptr<Clock> clock = nullptr);

  // Starts one landing for a logical span on `screen`; a second play restarts it at the new place.
  void play(const Span& span, double ratio = 1.0, QScreen* screen = nullptr);
  // Moves to the frame for the monotonic time `now` (the clock's when absent).
  void advance(std::optional<double> now = std::nullopt);

  bool reduced = false;
  double born = 0;
  Frame frame = landing_frame(0);
  Span span;
  QTimer timer;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::shared_ptr<Clock> clock_;
};

// What the core does after a successful placement: the span from the two carets, converted to the
// logical pixels of the screen that holds it, played there. Answers whether a landing started; any
// failure is logged and goes no further, so it can never touch the placement's outcome.
bool land(Landing& landing, const std::optional<platform::Caret>& start, const std::optional<platform::Caret>& end,
          const platform::Rect& window, const std::optional<std::vector<QScreen*>>& screens = std::nullopt,
          const std::optional<std::map<QString, platform::Rect>>& monitors = std::nullopt) noexcept;

}  // namespace vesk::surfaces::landing
