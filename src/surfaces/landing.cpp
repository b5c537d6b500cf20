/*
 * Shows a brief cyan effect in a click-through window: a line drawn from one caret position to
 * another, then a glow at the second. `land` runs the whole path, from two carets in physical
 * pixels through `landing_span` and `to_logical` to `Landing::play`. After that a timer calls
 * `advance`, which derives `frame` from the time since `born`, and `paintEvent` draws only from
 * `span` and `frame`. `play` therefore sets both before it shows the window.
 */
#include "surfaces/landing.h"

#include "core/crash_log.h"
#include "core/log.h"
#include "platform/placement.h"
#include "surfaces/handler_guard.h"
#include "surfaces/non_activating.h"
#include "surfaces/paint_guard.h"
#include "surfaces/theme.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRadialGradient>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vesk::surfaces::landing {

// The end caret decides whether there is a span at all. A missing, far-off or invalid start only
// costs the line: the result then has equal x values, for which `paintEvent` draws just the glow.
std::optional<Span> landing_span(const std::optional<platform::Caret>& start, const std::optional<platform::Caret>& end,
                                 const platform::Rect& window) {
  if (!platform::placement::valid_caret(end, window)) return std::nullopt;
  if (platform::placement::valid_caret(start, window)) {
    // The tolerance follows the taller caret, so it grows with the text size.
    const double slack = LINE_SLACK * std::max(start->height, end->height);
    const bool same_line = std::abs(static_cast<double>(start->y) - end->y) <= slack;
    const bool a_run = std::abs(static_cast<double>(start->x) - end->x) >= MIN_RUN;
    // `from_x` may exceed `to_x` here; the direction is kept so that the line always runs towards
    // the end caret.
    if (same_line && a_run) return Span{double(start->x), double(end->x), double(end->y), double(end->height)};
  }
  return Span{double(end->x), double(end->x), double(end->y), double(end->height)};
}

// Depends on the elapsed time alone, so late ticks skip ahead instead of stretching the animation.
// The line starts fast and slows down: halfway to DRAW_END, `draw` is already 1 − 0.5³ = 0.875.
Frame landing_frame(double t) {
  const auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
  const double u = clamp(t / DRAW_END);
  const double s = clamp((t - FADE_START) / (DURATION - FADE_START));
  Frame f;
  f.draw = 1.0 - std::pow(1.0 - u, 3);
  // Smoothstep, level at both ends: s = 0.25 leaves a fade of 1 − 0.0625 × 2.5, about 0.84.
  f.fade = 1.0 - s * s * (3.0 - 2.0 * s);
  f.glow = t >= DRAW_END ? f.fade : 0.0;
  f.done = t >= DURATION;
  return f;
}

platform::Rect physical_bounds(const QScreen* screen, const std::map<QString, platform::Rect>& monitors) {
  const auto named = monitors.find(screen->name());
  // A rectangle listed under the screen's name wins; scaling the logical geometry is only the
  // fallback.
  if (named != monitors.end()) return named->second;
  const QRect g = screen->geometry();
  const double ratio = screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
  const auto r = [](double v) { return static_cast<std::int32_t>(std::nearbyint(v)); };
  return platform::Rect{r(g.x() * ratio), r(g.y() * ratio), r((g.x() + g.width()) * ratio),
                        r((g.y() + g.height()) * ratio)};
}

// Picks the screen nearest to the physical point, so a point outside every monitor still gets one.
// Throws LandingError when no screen is left after nulls are dropped.
std::pair<QScreen*, Point> to_logical(const Point& point, const std::optional<std::vector<QScreen*>>& screens_given,
                                      const std::optional<std::map<QString, platform::Rect>>& monitors_given) {
  std::vector<QScreen*> screens;
  if (screens_given) {
    screens = *screens_given;
  } else {
    for (QScreen* s : QGuiApplication::screens()) screens.push_back(s);
  }
  screens.erase(std::remove(screens.begin(), screens.end(), nullptr), screens.end());
  if (screens.empty()) throw LandingError();
  const std::map<QString, platform::Rect> monitors = monitors_given ? *monitors_given : platform::monitor_rectangles();

  QScreen* best = nullptr;
  platform::Rect best_bounds{};
  double best_distance = std::numeric_limits<double>::infinity();
  for (QScreen* screen : screens) {
    const platform::Rect b = physical_bounds(screen, monitors);
    // Right and bottom lie one past the last pixel: the first column of the monitor to the right
    // belongs to it alone.
    const double dx = std::max({double(b.left) - point.x, 0.0, point.x - (double(b.right) - 1)});
    const double dy = std::max({double(b.top) - point.y, 0.0, point.y - (double(b.bottom) - 1)});
    // With monitors spanning 0 to 1920 and 1920 to 3840, x = 1920 is 1 away from the first and 0
    // from the second. On a tie the earlier screen stays.
    if (dx + dy < best_distance) {
      best_distance = dx + dy;
      best = screen;
      best_bounds = b;
    }
  }
  const double ratio = best->devicePixelRatio() > 0 ? best->devicePixelRatio() : 1.0;
  const QRect g = best->geometry();
  // Only the offset within the monitor is scaled: with physical left 2880, logical left 1920 and
  // ratio 1.5, x = 3180 becomes 1920 + 300 / 1.5 = 2120.
  return {best, Point{std::nearbyint(g.x() + (point.x - best_bounds.left) / ratio),
                      std::nearbyint(g.y() + (point.y - best_bounds.top) / ratio), std::nearbyint(point.height / ratio)}};
}

Landing::Landing(QWidget* parent, std::shared_ptr<Clock> clock)
    : QWidget(parent), clock_(clock ? std::move(clock) : SystemClock::shared()) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                 Qt::WindowTransparentForInput);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  timer.setInterval(FRAME_MS);
  connect(&timer, &QTimer::timeout, this, [this] { guarded("landing frame", [this] { advance(); }); });
  no_activate_native(this);
}

// Calling it during a run restarts the animation with the new span.
void Landing::play(const Span& s, double, QScreen* screen) {
  if (reduced) return;
  const double left = std::min(s.from_x, s.to_x) - PAD;
  const double right = std::max(s.from_x, s.to_x) + PAD;
  const QRect sheet(static_cast<int>(std::trunc(left)), static_cast<int>(std::trunc(s.top - PAD)),
                    static_cast<int>(std::trunc(right - left)), static_cast<int>(std::trunc(s.height + 2 * PAD)));
  // `windowHandle()` is null until the native window exists; the geometry alone then places the
  // sheet.
  if (screen != nullptr && windowHandle() != nullptr) windowHandle()->setScreen(screen);
  setGeometry(sheet);
  // Painting uses widget coordinates. Subtracting the truncated sheet origin, not `left`, keeps
  // any fraction lost in the truncation.
  span = Span{s.from_x - sheet.left(), s.to_x - sheet.left(), s.top - sheet.top(), s.height};
  born = clock_->monotonic();
  // Clears the finished frame of an earlier run, with which `paintEvent` would draw nothing.
  frame = landing_frame(0);
  no_activate_native(this);
  show();
  raise();
  timer.start();
}

void Landing::advance(std::optional<double> now) {
  frame = landing_frame(now.value_or(clock_->monotonic()) - born);
  if (frame.done) {
    timer.stop();
    hide();
    return;
  }
  update();
}

// Stops the ticks also when something other than `advance` hides the window.
void Landing::hideEvent(QHideEvent* event) {
  timer.stop();
  QWidget::hideEvent(event);
}

namespace {
QColor cyan(double alpha) {
  QColor c(theme::CYAN);
  c.setAlpha(std::clamp(static_cast<int>(std::trunc(alpha)), 0, 255));
  return c;
}
}  // namespace

void Landing::paintEvent(QPaintEvent*) {
  guarded_paint("landing", [this] {
    if (reduced || frame.done || frame.fade <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double y = span.top + span.height + 3;
    const double head = span.from_x + (span.to_x - span.from_x) * frame.draw;
    const QPointF caret(span.to_x, span.top + span.height / 2);
    if (std::abs(span.to_x - span.from_x) >= 1) {
      const QLineF line(QPointF(span.from_x, y), QPointF(head, y));
      // Four faint strokes, 10.3, 8.1, 5.9 and 3.7 wide, overlap most near the middle, which gives
      // the halo its soft edge.
      for (int i = 4; i >= 1; --i) {
        QPen halo(cyan(14 * frame.fade), 1.5 + 2.2 * i);
        halo.setCapStyle(Qt::RoundCap);
        p.setPen(halo);
        p.drawLine(line);
      }
      // The gradient ends at the moving head, so the brightest part travels with it.
      QLinearGradient along(line.p1(), line.p2());
      along.setColorAt(0.0, cyan(0));
      along.setColorAt(0.6, cyan(150 * frame.fade));
      along.setColorAt(1.0, cyan(230 * frame.fade));
      QPen core(QBrush(along), 1.6);
      core.setCapStyle(Qt::RoundCap);
      p.setPen(core);
      p.drawLine(line);
      if (frame.draw < 1) {
        QRadialGradient bloom(QPointF(head, y), 10);
        bloom.setColorAt(0.0, cyan(160));
        bloom.setColorAt(1.0, cyan(0));
        p.setPen(Qt::NoPen);
        p.setBrush(bloom);
        p.drawEllipse(QPointF(head, y), 10, 10);
      }
    }
    if (frame.glow > 0) {
      p.setPen(Qt::NoPen);
      // The largest ellipse is 21.2 by 32 in radius under a gradient of radius 28: it fades out
      // fully above and below but is cut off at the sides.
      for (int i = 6; i >= 1; --i) {
        QRadialGradient bloom(caret, 10 + 3 * i);
        bloom.setColorAt(0.0, cyan(38 * frame.glow));
        bloom.setColorAt(1.0, cyan(0));
        p.setBrush(bloom);
        p.drawEllipse(caret, 8 + 2.2 * i, 14 + 3 * i);
      }
    }
  });
}

// Returns true only if the window is visible after `play`; an unusable end caret or any failure
// gives false.
bool land(Landing& landing, const std::optional<platform::Caret>& start, const std::optional<platform::Caret>& end,
          const platform::Rect& window, const std::optional<std::vector<QScreen*>>& screens,
          const std::optional<std::map<QString, platform::Rect>>& monitors) noexcept {
  try {
    const auto physical = landing_span(start, end, window);
    if (!physical) return false;
    // The screen, top and height come from the start point; the second conversion supplies only x.
    const auto [screen, from] = to_logical({physical->from_x, physical->top, physical->height}, screens, monitors);
    const auto to = to_logical({physical->to_x, physical->top, physical->height}, screens, monitors).second;
    landing.play(Span{from.x, to.x, from.y, from.height}, screen->devicePixelRatio(), screen);
    return landing.isVisible();
  } catch (const CodedError& e) {
    // Logging can throw too, and an exception leaving a noexcept function would end the program.
    try {
      log::warning(QStringLiteral("landing skipped: ") + e.code());
    } catch (...) {
    }
    return false;
  } catch (...) {
    try {
      log::warning(QStringLiteral("landing skipped: ") + crash_log::describe(std::current_exception()));
    } catch (...) {
    }
    return false;
  }
}

}  // namespace vesk::surfaces::landing
