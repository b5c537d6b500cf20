/*
 * Draws the rail's glyphs and moves them with their button. Button events set hover and focus
 * flags, these choose a target pose, and a timer advances the progress by the clock until the
 * target is reached. Each repaint looks the painter up by name, mixes the ink, fits the stroke to
 * the device scale and hands over the progress. The painters keep no state: every pose follows
 * from the progress, so a motion can turn back midway. The progress itself runs linearly, and the
 * easing happens inside the painters.
 */
#include "surfaces/rail_icons.h"

#include "surfaces/paint_guard.h"
#include "surfaces/theme.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vesk::surfaces::rail_icons {

namespace {

// NaN needs its own case because std::clamp would hand it straight back.
double clamp01(double x) { return std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0); }
double smooth(double x) {
  const double c = clamp01(x);
  return c * c * (3 - 2 * c);
}
// Eased progress within the window a to b of the whole motion, 0 before it and 1 after it.
// Overlapping windows let the parts of a glyph move one after another.
double seg(double t, double a, double b) { return smooth((t - a) / (b - a)); }
double lerp(double a, double b, double k) { return a + (b - a) * k; }

QColor mix(const QColor& a, const QColor& b, double k) {
  const auto channel = [k](int x, int y) { return static_cast<int>(std::nearbyint(lerp(x, y, k))); };
  return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()),
                channel(a.alpha(), b.alpha()));
}
// Replaces the alpha instead of scaling it, so a translucent ink loses its own transparency here.
QColor with_alpha(QColor c, int alpha) {
  c.setAlpha(std::clamp(alpha, 0, 255));
  return c;
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }
// A point at `r` from the centre in direction `degrees` (from three o'clock, y downwards).
QPointF toward(double cx, double cy, double r, double degrees) {
  // Angles grow clockwise on screen here, while drawArc counts them counter-clockwise. An angle
  // can't be carried from one to the other without changing its sign.
  return {cx + r * std::cos(radians(degrees)), cy + r * std::sin(radians(degrees))};
}

// Arcs go to the toolkit in sixteenths of a degree.
void arc(QPainter& p, const QRectF& box, double start, double span) {
  p.drawArc(box, static_cast<int>(std::nearbyint(start * 16)), static_cast<int>(std::nearbyint(span * 16)));
}

// The painters stroke with the pen and empty brush set by paint_icon, so both must be back in
// place after a fill.
void fill(QPainter& p, const QPainterPath& path, const QColor& color) {
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(path);
  p.restore();
}
void body(QPainter& p, const QPainterPath& path, const Grid& g) {
  if (g.fill) fill(p, path, *g.fill);
}
QPainterPath circle(QPointF c, double r) {
  QPainterPath path;
  path.addEllipse(c, r, r);
  return path;
}
QPainterPath rounded(const QRectF& r, double radius) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  return path;
}

// ---- the glyphs ---------------------------------------------------------------------------------

void sliders(QPainter& p, double t, const Grid& g) {
  const double rest[] = {11.5, 6.0, 12.0};
  const double hover[] = {6.5, 11.5, 8.0};
  const double rows[] = {4, 9, 14};
  for (int i = 0; i < 3; ++i) {
    const double y = g.snap(rows[i]);
    // The rows use the windows 0 to 0.8, 0.1 to 0.9 and 0.2 to 1, so the knobs follow each other.
    // At t = 0.5 the middle knob is halfway, at 8.75.
    const double x = lerp(rest[i], hover[i], seg(t, 0.1 * i, 0.8 + 0.1 * i));
    p.setPen(g.pen());
    p.drawLine(QPointF(2, y), QPointF(x, y));
    p.setPen(g.pen(with_alpha(g.ink, 110)));
    p.drawLine(QPointF(x, y), QPointF(16, y));
    fill(p, circle({x, y}, 2.25), g.ink);
  }
  p.setPen(g.pen());
}

void mic(QPainter& p, double t, const Grid& g) {
  const double cx = g.snap(9);
  const QPainterPath capsule = rounded(QRectF(cx - 2.75, 1.25, 5.5, 9.0), 2.75);
  body(p, capsule, g);
  const double level = seg(t, 0, 0.8);
  if (level > 0) {
    p.save();
    // The level is a plain rectangle slightly wider than the capsule, and the clip gives it the
    // round bottom. At full level it covers 6.3 of the capsule's 9 units.
    p.setClipPath(capsule);
    const double h = 6.3 * level;
    p.fillRect(QRectF(cx - 3, 10.25 - h, 6, h), with_alpha(g.ink, 140));
    p.restore();
  }
  p.drawPath(capsule);
  // The negative span runs clockwise from three o'clock, so the arc hangs below the capsule. Its
  // lowest point, 2.5 + 11.5 = 14, is where the stem begins.
  arc(p, QRectF(cx - 5.75, 2.5, 11.5, 11.5), 0, -180);
  p.drawLine(QPointF(cx, 14.0), QPointF(cx, 16.5));
  const double w = seg(t, 0.45, 1.0);
  if (w > 0) {
    p.save();
    p.setPen(g.pen(with_alpha(g.ink, static_cast<int>(std::nearbyint(255 * w)))));
    const QRectF box(cx - 8.5, -0.75, 17, 17);
    // The two centres mirror each other about the vertical axis. Each arc opens from its centre
    // both ways, and at w = 1 the left one spans 195 to 221 degrees.
    for (const double centre : {208.0, -28.0}) arc(p, box, centre - 13 * w, 26 * w);
    p.restore();
  }
}

// The ends at the spine stay fixed while `l` lifts the outer edge `e`. The control points are
// fractions of the way from spine to edge, so the same code draws a page on either side, or a
// narrow one in mid-turn.
QPainterPath book_page(double spine, double e, double l) {
  QPainterPath path;
  path.moveTo(spine, 5.25);
  path.cubicTo(lerp(spine, e, 0.35), 3.4 - l, lerp(spine, e, 0.7), 3.0 - l, e, 3.25 - l);
  path.lineTo(e, 13.0 - l);
  path.cubicTo(lerp(spine, e, 0.7), 12.75 - l, lerp(spine, e, 0.35), 13.25 - l, spine, 15.0);
  return path;
}

void book(QPainter& p, double t, const Grid& g) {
  const double spine = g.snap(9);
  for (const double e : {1.75, 16.25}) {
    const QPainterPath page = book_page(spine, e, 0);
    body(p, page, g);
    p.drawPath(page);
  }
  const double k = seg(t, 0, 1);
  // At either end the turning page would lie on a resting one and darken its lines, so it is left
  // out there.
  if (k > 0.01 && k < 0.99) {
    // The cosine carries the edge from the right page across the spine to the left one. With the
    // spine at 9 it goes from 16.25 through 9 to 1.75, and the lift peaks at 1.25 halfway.
    const QPainterPath turning = book_page(spine, spine + 7.25 * std::cos(std::numbers::pi * k),
                                           1.25 * std::sin(std::numbers::pi * k));
    fill(p, turning, with_alpha(g.ink, 50));
    p.drawPath(turning);
  }
}

void eye(QPainter& p, double t, const Grid& g) {
  // One blink between t = 0.02 and 0.46, most closed at 0.24. There h is 9 * 0.12 = 1.08, so the
  // outline keeps some height.
  const double blink = std::sin(std::numbers::pi * clamp01((t - 0.02) / 0.44));
  const double h = 9 * (1 - 0.88 * blink);
  QPainterPath outline;
  outline.moveTo(1.5, 9);
  outline.quadTo(9, 9 - h, 16.5, 9);
  outline.quadTo(9, 9 + h, 1.5, 9);
  outline.closeSubpath();
  body(p, outline, g);
  // The gaze starts to move at 0.36, while the lids are still opening. The pupil travels 1.12
  // times as far as the iris, and the clip keeps both between the lids.
  const double s = 2.2 * seg(t, 0.36, 1.0);
  p.save();
  p.setClipPath(outline);
  p.drawEllipse(QPointF(9 + s, 9), 2.6, 2.6);
  fill(p, circle({9 + 1.12 * s, 9}, 1.05), g.ink);
  p.restore();
  p.drawPath(outline);
}

QPainterPath star(double cx, double cy, double r, double turn) {
  QPainterPath path;
  path.moveTo(toward(cx, cy, r, turn - 90));
  // Each curve runs from the previous tip to this one, drawn in by a control point near the centre
  // halfway between them. The path must therefore start at the tip 90 degrees before the first.
  for (const double tip : {turn + 0, turn + 90, turn + 180, turn + 270}) {
    path.quadTo(toward(cx, cy, 0.22 * r, tip - 45), toward(cx, cy, r, tip));
  }
  path.closeSubpath();
  return path;
}

void sparkle(QPainter& p, double t, const Grid& g) {
  // The star has fourfold symmetry, so after a quarter turn it looks just as it did at rest.
  const QPainterPath main = star(8, 10, 6.75, 90 * seg(t, 0, 1));
  body(p, main, g);
  p.drawPath(main);
  const double m = seg(t, 0.3, 1.0);
  p.drawPath(star(14.25, 3.75, lerp(1.3, 2.4, m), -90 * (1 - m)));
}

void popup(QPainter& p, double t, const Grid& g) {
  const QPainterPath screen = rounded(QRectF(g.snap(1.75), g.snap(2.75), 14.5, 12.5), 2.5);
  body(p, screen, g);
  p.drawPath(screen);
  const double y = lerp(11.5, 6.5, seg(t, 0, 1));
  fill(p, rounded(QRectF(5.5, y - 1.5, 7, 3), 1.5), g.ink);
}

void chart(QPainter& p, double t, const Grid& g) {
  const double xs[] = {3, 7, 11, 15};
  const double rest[] = {5.0, 8.5, 6.5, 11.0};
  const double hover[] = {6.5, 9.5, 12.0, 14.0};
  for (int i = 0; i < 4; ++i) {
    const double x = g.snap(xs[i]);
    // All bars stand on 15.25 and start 0.08 apart; the last uses the window 0.24 to 1, so it
    // finishes with the motion.
    const double h = lerp(rest[i], hover[i], seg(t, 0.08 * i, 0.76 + 0.08 * i));
    p.drawLine(QPointF(x, 15.25), QPointF(x, 15.25 - h));
  }
}

// Clock angles: 0 points to twelve and 90 to three, hence the shift by 90.
QPointF hand(double length, double angle) { return toward(9, 9, length, angle - 90); }

void clock_glyph(QPainter& p, double t, const Grid& g) {
  QPainterPath face;
  face.addEllipse(QRectF(2.25, 2.25, 13.5, 13.5));
  body(p, face, g);
  p.drawPath(face);
  const double k = seg(t, 0, 1);
  // Time runs back by one hour: the long hand makes a full turn counter-clockwise while the short
  // one goes from four o'clock (120) to three (90).
  p.drawLine(QPointF(9, 9), hand(4.1, -360 * k));
  p.drawLine(QPointF(9, 9), hand(2.9, 120 - 30 * k));
}

// The polyline followed for `share` of its length.
QPainterPath trimmed(const std::vector<QPointF>& points, double share) {
  QPainterPath path;
  if (points.empty()) return path;
  double total = 0;
  for (std::size_t i = 1; i < points.size(); ++i) total += std::hypot(points[i].x() - points[i - 1].x(), points[i].y() - points[i - 1].y());
  double left = clamp01(share) * total;
  path.moveTo(points[0]);
  for (std::size_t i = 1; i < points.size() && left > 0; ++i) {
    const QPointF a = points[i - 1], b = points[i];
    const double length = std::hypot(b.x() - a.x(), b.y() - a.y());
    // Segments of zero length take this branch, so the division below has a positive divisor. For
    // the shield's tick at share 0.5, 4.24 of 8.49 units are drawn: the first stroke of 2.97
    // whole, then 0.23 of the second.
    if (length <= left) {
      path.lineTo(b);
      left -= length;
    } else {
      const double k = left / length;
      path.lineTo(a + (b - a) * k);
      left = 0;
    }
  }
  return path;
}

void shield(QPainter& p, double t, const Grid& g) {
  QPainterPath outline;
  outline.moveTo(9, 1.75);
  outline.lineTo(15.25, 4.25);
  outline.lineTo(15.25, 8.5);
  outline.cubicTo(15.25, 12.3, 12.5, 14.8, 9, 16.25);
  outline.cubicTo(5.5, 14.8, 2.75, 12.3, 2.75, 8.5);
  outline.lineTo(2.75, 4.25);
  outline.closeSubpath();
  body(p, outline, g);
  const double rise = seg(t, 0, 0.8);
  if (rise > 0) {
    p.save();
    p.setClipPath(outline);
    p.fillRect(QRectF(2, 16.5 - 15 * rise, 14, 15 * rise), with_alpha(g.ink, 55));
    p.restore();
  }
  p.drawPath(outline);
  // An active icon shows its tick whole even at rest; otherwise hovering draws it.
  const double share = g.fill ? 1.0 : seg(t, 0.3, 1.0);
  if (share > 0) p.drawPath(trimmed({{6.1, 9.0}, {8.2, 11.1}, {12.0, 7.1}}, share));
}

void help(QPainter& p, double t, const Grid& g) {
  QPainterPath ring;
  ring.addEllipse(QRectF(2.25, 2.25, 13.5, 13.5));
  body(p, ring, g);
  p.drawPath(ring);
  p.save();
  // Turns about a point close to the dot's centre, so the hook swings while the dot hardly moves.
  p.translate(9, 12.5);
  p.rotate(-14 * seg(t, 0, 1));  // counter-clockwise on screen
  p.translate(-9, -12.5);
  QPainterPath hook;
  hook.moveTo(6.9, 7.0);
  hook.cubicTo(6.9, 5.6, 7.9, 4.9, 9.0, 4.9);
  hook.cubicTo(10.2, 4.9, 11.1, 5.7, 11.1, 6.8);
  hook.cubicTo(11.1, 8.3, 9.0, 8.5, 9.0, 10.0);
  p.drawPath(hook);
  fill(p, circle({9, 12.6}, 0.95), g.ink);
  p.restore();
}

void power(QPainter& p, double t, const Grid& g) {
  const double x = g.snap(9);
  const double k = seg(t, 0, 1);
  const double gap = lerp(62, 74, k);
  // Starting half the gap past twelve o'clock keeps the opening centred at the top. At rest the
  // arc starts at 121 degrees and spans 298, ending at 59.
  arc(p, QRectF(x - 6, 3.5, 12, 12), 90 + gap / 2, 360 - gap);
  p.drawLine(QPointF(x, lerp(1.75, 3.25, k)), QPointF(x, 8.5));
}

[[noreturn]] void unknown(const QString& kind) {
  throw std::invalid_argument(("unknown rail icon '" + kind + "'").toStdString());
}

}  // namespace

Grid Grid::at(double px, QColor ink, std::optional<QColor> fill) {
  Grid g;
  // The lower bound also keeps the divisions by px here and in snap away from zero.
  g.px = std::max(0.5, std::isnan(px) ? 1.0 : px);
  // Rounds to whole device pixels, at least one. Scale 1 gives 2 pixels, scale 1.25 also 2 (1.6
  // units), and scale 2 gives 3 (1.5 units).
  g.device_width = std::max(1, static_cast<int>(std::floor(STROKE * g.px + 0.5)));
  g.width = g.device_width / g.px;
  g.ink = ink;
  g.fill = fill;
  return g;
}

double Grid::snap(double v) const {
  double d = v * px;
  // An odd stroke must be centred in the middle of a pixel, an even one on a pixel's edge. At
  // scale 2 the stroke is 3 wide, so 9 becomes 18.5 / 2 = 9.25; at scale 1 it stays 9.
  d = device_width % 2 == 1 ? std::floor(d) + 0.5 : std::floor(d + 0.5);
  return d / px;
}

QPen Grid::pen(std::optional<QColor> color) const {
  return QPen(color.value_or(ink), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

const std::vector<std::pair<QString, Painter>>& PAINTERS() {
  static const std::vector<std::pair<QString, Painter>> painters = {
      {QStringLiteral("sliders"), sliders}, {QStringLiteral("mic"), mic},         {QStringLiteral("book"), book},
      {QStringLiteral("eye"), eye},         {QStringLiteral("sparkle"), sparkle}, {QStringLiteral("popup"), popup},
      {QStringLiteral("chart"), chart},     {QStringLiteral("clock"), clock_glyph}, {QStringLiteral("shield"), shield},
      {QStringLiteral("help"), help},       {QStringLiteral("power"), power},
  };
  return painters;
}

QStringList kinds() {
  QStringList out;
  for (const auto& [kind, painter] : PAINTERS()) out << kind;
  return out;
}

bool is_kind(const QString& kind) { return kinds().contains(kind); }

void paint_icon(QPainter& painter, const QString& kind, double t, const QColor& color, bool active,
                const std::optional<QColor>& hover_color) {
  // The lookup comes before any change to the painter, so an unknown kind throws with the
  // painter's state untouched.
  Painter draw = nullptr;
  for (const auto& [name, fn] : PAINTERS()) {
    if (name == kind) draw = fn;
  }
  if (draw == nullptr) unknown(kind);
  t = clamp01(t);
  const QColor lifted = hover_color.value_or(mix(color, QColor(255, 255, 255), 0.3));
  // An active icon is at least half lifted: at t = 0.2 it uses 0.5, at t = 0.8 it uses 0.8.
  const QColor ink = mix(color, lifted, std::max(t, active ? 0.5 : 0.0));
  const std::optional<QColor> tint = active ? std::optional<QColor>(with_alpha(ink, 48)) : std::nullopt;

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The scale is read from the horizontal axis alone, which presumes even scaling without
  // rotation. The absolute value covers a mirrored painter.
  const Grid grid = Grid::at(std::abs(painter.deviceTransform().m11()), ink, tint);
  painter.setPen(grid.pen());
  painter.setBrush(Qt::NoBrush);
  draw(painter, t, grid);
  painter.restore();
}

// ---- the widget ---------------------------------------------------------------------------------

RailIcon* RailIcon::create(const QString& kind, const std::optional<QColor>& color, ReducedMotion reduced_motion,
                           const std::optional<QColor>& hover_color, QWidget* parent,
                           std::shared_ptr<const Clock> clock) {
  if (!is_kind(kind)) unknown(kind);
  return new RailIcon(kind, color.value_or(QColor::fromString(theme::W_MUTED)), std::move(reduced_motion), hover_color,
                      parent, clock ? std::move(clock) : SystemClock::shared());
}

RailIcon::RailIcon(QString kind, QColor color, ReducedMotion reduced_motion, std::optional<QColor> hover_color,
                   QWidget* parent, std::shared_ptr<const Clock> clock)
    : QWidget(parent),
      kind_(std::move(kind)),
      color_(color),
      hover_color_(hover_color),
      reduced_motion_(std::move(reduced_motion)),
      clock_(std::move(clock)),
      frames_(new QTimer(this)) {
  setFixedSize(static_cast<int>(GRID), static_cast<int>(GRID));
  setAttribute(Qt::WA_TransparentForMouseEvents);  // the button under it gets every click and hover
  // This sets how often the pose is refreshed, not its speed: step reads the clock, so late ticks
  // don't lengthen a motion.
  frames_->setInterval(16);
  connect(frames_, &QTimer::timeout, this, &RailIcon::step);
}

RailIcon* RailIcon::follow(QAbstractButton* button) {
  if (button == nullptr) return this;
  button->installEventFilter(this);
  if (button->isCheckable()) {
    connect(button, &QAbstractButton::toggled, this, &RailIcon::set_active);
    // `toggled` reports later changes only, so the present state is taken over here.
    set_active(button->isChecked());
  }
  return this;
}

void RailIcon::set_active(bool active) {
  if (active == active_) return;
  active_ = active;
  update();
}

// A callback that throws counts as motion allowed, and the exception stays out of Qt's event
// handling.
bool RailIcon::reduced() const {
  try {
    return reduced_motion_ && reduced_motion_();
  } catch (...) {
    return false;
  }
}

bool RailIcon::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Enter:
      hovered_ = true;
      break;
    case QEvent::Leave:
      hovered_ = false;
      break;
    case QEvent::FocusIn: {
      // Focus gained by a mouse click doesn't count, or the icon would stay raised after the
      // pointer had left.
      const auto reason = static_cast<QFocusEvent*>(event)->reason();
      keyboard_focused_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                          reason == Qt::ShortcutFocusReason;
      break;
    }
    case QEvent::FocusOut:
      keyboard_focused_ = false;
      break;
    case QEvent::Hide:
      // Returns to rest without a motion, and forgets hover and focus, so that the button doesn't
      // reappear with a raised icon.
      put_at_rest();
      return QWidget::eventFilter(watched, event);
    default:
      return QWidget::eventFilter(watched, event);
  }
  // Hover and focus are kept apart so that losing one leaves the icon raised while the other
  // holds.
  move_toward(hovered_ || keyboard_focused_ ? 1.0 : 0.0);
  return false;  // every event goes on to the button
}

void RailIcon::move_toward(double target) {
  if (reduced()) {
    motion_.reset();
    frames_->stop();
    progress_ = target;
    update();
    return;
  }
  // A repeated event for the same target must not restart the motion under way.
  if (motion_ && motion_->to == target) return;
  motion_.reset();
  frames_->stop();
  const double distance = std::abs(target - progress_);
  if (distance == 0) return;
  const int per_full = target > progress_ ? FORWARD_MS : BACK_MS;
  // The time shrinks with the distance left, which keeps the speed steady: turning back from 0.5
  // takes 140 ms. At least 1 ms keeps the division in step valid.
  motion_ms_ = std::max(1, static_cast<int>(std::nearbyint(per_full * distance)));
  motion_ = Motion{progress_, target, clock_->monotonic(), motion_ms_};
  frames_->start();
}

void RailIcon::step() {
  if (!motion_) {
    frames_->stop();
    return;
  }
  const double elapsed_ms = (clock_->monotonic() - motion_->started) * 1000.0;
  const double k = std::clamp(elapsed_ms / motion_->ms, 0.0, 1.0);
  progress_ = lerp(motion_->from, motion_->to, k);
  if (elapsed_ms + 1e-6 >= motion_->ms) {  // a clock in seconds may land a hair short of the end
    // Landing exactly on the target matters, because move_toward compares the distance with zero.
    progress_ = motion_->to;
    motion_.reset();
    frames_->stop();
  }
  update();
}

void RailIcon::put_at_rest() {
  hovered_ = false;
  keyboard_focused_ = false;
  motion_.reset();
  frames_->stop();
  progress_ = 0.0;
  update();
}

void RailIcon::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  put_at_rest();
}

void RailIcon::paintEvent(QPaintEvent*) {
  guarded_paint("RailIcon", [this] {
    QPainter p(this);
    paint_icon(p, kind_, progress_, color_, active_, hover_color_);
  });
}

}  // namespace vesk::surfaces::rail_icons
