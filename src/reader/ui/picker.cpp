/*
 * Shows a frozen image of one monitor and lets the user click a point, drag over text, drag a
 * rectangle or press the highlight chip. The mode goes from idle, through a drag if there is one,
 * to picked, and only a failed crop leads back to idle. The picker does not find text itself: it
 * emits hovered and dragged points, and the rectangles come back through show_hover and
 * show_range. Named tweens change plain numbers that painting reads. After a pick, play_click or
 * play_pick runs the closing animation, and dispose ends the picker for good.
 */
#include "reader/ui/picker.h"

#include "reader/ui/picker_paint.h"
#include "surfaces/glass.h"
#include "surfaces/handler_guard.h"
#include "surfaces/paint_guard.h"
#include "surfaces/theme.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk::reader::ui {

namespace theme = surfaces::theme;
using surfaces::guarded;
using surfaces::guarded_paint;

namespace {

int manhattan(QPoint a, QPoint b) { return (a - b).manhattanLength(); }

// The rectangle spanned by two points, both corner pixels included.
QRect spanned(QPoint a, QPoint b) {
  // Sorting the coordinates lets a drag go in any direction. From (10,10) to (4,12) the result
  // starts at (4,10) and is 7 wide and 3 high, since QRect counts both corners.
  return QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())), QPoint(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

}  // namespace

QString SelectionOverlay::mode_name(Mode mode) {
  switch (mode) {
    case Mode::idle: return QStringLiteral("idle");
    case Mode::text_drag: return QStringLiteral("text-drag");
    case Mode::rect_drag: return QStringLiteral("rect-drag");
    case Mode::picked: return QStringLiteral("picked");
  }
  return {};
}

SelectionOverlay::SelectionOverlay(capture::MonitorSnapshot snap, std::optional<platform::Target> aimed, Options options)
    : QWidget(options.parent),
      snapshot(std::move(snap)),
      target(std::move(aimed)),
      highlight(options.highlight),
      highlight_rects(std::move(options.highlight_rects)),
      reduced_motion(options.reduced_motion),
      clock_(options.clock ? std::move(options.clock) : SystemClock::shared()) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::StrongFocus);  // Escape, should a key ever reach it
  // Without tracking, Qt sends moves only while a button is held, and there would be no hover
  // reports.
  setMouseTracking(true);
  setCursor(Qt::CrossCursor);
  setAccessibleName(QStringLiteral("Reader picker"));
  setGeometry(snapshot.logical_geometry);
  // winId creates the native window, so the flags and the translucency attribute have to be set
  // before this call.
  platform::make_no_activate(static_cast<platform::Handle>(winId()));

  _flush.setSingleShot(true);
  // Seconds to milliseconds, plus 10 so that the flush comes after the minimum interval between
  // two hover reports has passed.
  _flush.setInterval(static_cast<int>(HOVER_MIN_S * 1000) + 10);
  connect(&_flush, &QTimer::timeout, this, [this] { guarded("picker hover flush", [this] { flush_hover(); }); });
  _hint_wait.setSingleShot(true);
  _hint_wait.setInterval(80);
  connect(&_hint_wait, &QTimer::timeout, this, [this] {
    guarded("picker hint", [this] {
      if (!disposed) animate_value(QStringLiteral("_hint"), 0.0, 1.0, 240);
    });
  });
}

// The tweens are children of this widget and are deleted by the base class later, when the members
// their slots write to are already gone. Disconnecting them here keeps those slots from running.
SelectionOverlay::~SelectionOverlay() {
  for (auto& [name, tween] : _tweens) {
    tween->disconnect(this);
    tween->stop();
  }
}

// The list of values that can be animated. A name missing here makes animate_value return at once,
// without running its continuation, so a new animated member needs a line here. The pointers stay
// valid as long as the widget, which lets tweens hold them.
double* SelectionOverlay::value_of(const QString& name) {
  if (name == QLatin1String("_veil")) return &_veil;
  if (name == QLatin1String("_hint")) return &_hint;
  if (name == QLatin1String("_hover_mix")) return &_hover_mix;
  if (name == QLatin1String("_opacity")) return &_opacity;
  if (name == QLatin1String("_ripple")) return &_ripple;
  if (name == QLatin1String("_pulse")) return &_pulse;
  if (name == QLatin1String("_blur")) return &_blur;
  if (name == QLatin1String("_chip_lift")) return &_chip_lift;
  return nullptr;
}

// ---- Tweens ---------------------------------------------------------------------------------------

void SelectionOverlay::stop_tween(const QString& name) {
  const auto it = _tweens.find(name);
  if (it == _tweens.end()) return;
  QVariantAnimation* tween = it->second;
  // The name may be a reference to this very map key, as it is when dispose calls, so it must not
  // be used after the erase. The pointer was copied out above for the same reason.
  _tweens.erase(it);
  tween->disconnect(this);  // its `then` never runs
  tween->stop();
  // Deferred, because the call can come from inside a signal of this same tween.
  tween->deleteLater();
}

// Runs at most one tween for each name: a new one replaces the old, whose continuation is then
// dropped. Without a start value it carries on from the current one. With reduced motion the value
// jumps to its end and the continuation runs before this function returns, so callers must be
// ready for it to happen synchronously.
void SelectionOverlay::animate_value(const QString& name, std::optional<double> start, double end, int ms, QEasingCurve easing,
                                std::function<void()> then) {
  double* value = value_of(name);
  if (value == nullptr) return;
  stop_tween(name);
  if (reduced_motion || ms <= 0) {
    *value = end;
    update();
    if (then && !disposed) then();  // last: it may dispose the picker
    return;
  }
  if (start) *value = *start;
  auto* tween = new QVariantAnimation(this);
  tween->setStartValue(*value);
  tween->setEndValue(end);
  tween->setDuration(ms);
  tween->setEasingCurve(easing);
  connect(tween, &QVariantAnimation::valueChanged, this, [this, value](const QVariant& v) {
    guarded("picker tween", [&] {
      *value = v.toDouble();
      update();
    });
  });
  connect(tween, &QVariantAnimation::finished, this, [this, name, tween, then = std::move(then)] {
    guarded("picker tween end", [&] {
      const auto it = _tweens.find(name);
      // Erases the entry only if it still belongs to this tween. This happens before the
      // continuation, which may start a new tween under the same name.
      if (it != _tweens.end() && it->second == tween) _tweens.erase(it);
      tween->deleteLater();
      if (then && !disposed) then();  // last: it may dispose the picker
    });
  });
  _tweens[name] = tween;
  tween->start();
}

// ---- Showing --------------------------------------------------------------------------------------

void SelectionOverlay::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  guarded("picker show", [this] {
    // A picker that is hidden and shown again keeps its veil and hint instead of fading them in a
    // second time.
    if (shown_once) return;
    shown_once = true;
    animate_value(QStringLiteral("_veil"), 0.0, 1.0, 200);
    if (reduced_motion) {
      _hint = 1;
    } else {
      _hint = 0;
      _hint_wait.start();
    }
  });
}

void SelectionOverlay::show_hover(const std::vector<QRectF>& rects, bool rtl) {
  // Rectangles that arrive after a drag or pick has begun answer an old hover and are dropped.
  if (mode != Mode::idle) return;
  // Unchanged rectangles would otherwise restart the cross-fade and make the marker flicker.
  if (rects == hover_rects && rtl == hover_rtl) return;
  _hover_prev = hover_rects;
  _hover_prev_rtl = hover_rtl;
  hover_rects = rects;
  hover_rtl = rtl;
  animate_value(QStringLiteral("_hover_mix"), 0.0, 1.0, 120);
  update();
}

void SelectionOverlay::show_range(const std::vector<QRectF>& rects, bool rtl) {
  // Rectangles are still taken after a range has been picked, so the answer for the final end
  // point can be drawn.
  const bool range_picked = mode == Mode::picked && pick && pick->kind == PickKind::range;
  if (mode != Mode::text_drag && !range_picked) return;
  range_rects = rects;
  range_rtl = rtl;
  update();
}

// Sets the hover rectangles directly because show_hover refuses them once the mode is picked. The
// old ones are cleared so that nothing fades out beside the new marker. An empty list keeps the
// marker already shown. The pulse takes 220 ms and the fade 180, so the continuation runs after
// about 400 ms.
void SelectionOverlay::play_click(const std::vector<QRectF>& rects, std::function<void()> then, bool rtl) {
  if (disposed) return;
  if (!rects.empty()) {
    _hover_prev.clear();
    _hover_prev_rtl = false;
    hover_rects = rects;
    hover_rtl = rtl;
  }
  animate_value(QStringLiteral("_pulse"), 0.0, 1.0, 220, QEasingCurve::Linear,
           [this, then = std::move(then)]() mutable { exit(std::move(then)); });
}

void SelectionOverlay::play_pick(std::function<void()> then) {
  if (disposed) return;
  animate_value(QStringLiteral("_pulse"), 0.0, 1.0, 220, QEasingCurve::Linear);
  if (disposed) return;
  // The blur runs alongside the pulse and decides when the exit starts: at 200 ms, with the pulse
  // 20 ms from its end.
  animate_value(QStringLiteral("_blur"), 0.0, 1.0, 200, QEasingCurve::OutCubic,
           [this, then = std::move(then)]() mutable { exit(std::move(then)); });
}

// Only fades the painting. The widget stays shown at zero opacity until the continuation or the
// caller hides or disposes it.
void SelectionOverlay::exit(std::function<void()> then) {
  animate_value(QStringLiteral("_opacity"), 1.0, 0.0, 180, QEasingCurve::InCubic, std::move(then));
}

void SelectionOverlay::hide_for_extraction() { hide(); }

void SelectionOverlay::cancel() {
  // Hidden before the signal, so a receiver finds the picker already off the screen.
  hide();
  emit cancelled();
}

// Can be called repeatedly and from the picker's own signals or continuations, since the object is
// deleted only later. The flag is set first, so that callbacks that check it do nothing from here
// on.
void SelectionOverlay::dispose() {
  if (disposed) return;
  disposed = true;
  while (!_tweens.empty()) stop_tween(_tweens.begin()->first);
  _flush.stop();
  _hint_wait.stop();
  highlight_rects.clear();
  hover_rects.clear();
  _hover_prev.clear();
  range_rects.clear();
  hover_rtl = _hover_prev_rtl = range_rtl = false;
  region.reset();
  pick.reset();
  pending_hover.reset();
  _blurred_image.reset();
  hide();
  deleteLater();
}

// ---- Geometry -------------------------------------------------------------------------------------

QRectF SelectionOverlay::hint_rect() const {
  const double title = QFontMetricsF(picker_font(13, QFont::DemiBold)).horizontalAdvance(HINT_TITLE);
  const double detail = QFontMetricsF(picker_font(13)).horizontalAdvance(QStringLiteral("  \u00B7  ") + HINT_DETAIL);
  const double key = QFontMetricsF(picker_font(11)).horizontalAdvance(QStringLiteral("Esc")) + 14;
  // These numbers mirror paint_hint: 36 before the title, the two texts, a gap of 12, the key cap
  // with 14 of padding, and 20 at the right. Change both together.
  const double w = 36 + title + detail + 12 + key + 20;
  // On a picker 1080 high the hint runs from 984 to 1024, which leaves 56 below it.
  return QRectF((width() - w) / 2.0, height() - 56.0 - 40.0, w, 40);
}

// Also serves as the hit area for moves and presses. It is absent after a pick, which removes the
// chip from painting and from clicks at once.
std::optional<QRectF> SelectionOverlay::chip_rect() const {
  if (!highlight || mode == Mode::picked) return std::nullopt;
  // The label is drawn 30 from the left and 14 from the right, so 46 leaves it 2 to spare.
  const double w = QFontMetricsF(picker_font(13, QFont::DemiBold)).horizontalAdvance(CHIP_TEXT) + 46;
  const double h = 34;
  const double W = width(), H = height();
  double x = 0, y = 0;
  if (!highlight_rects.empty()) {
    const QRectF& first = highlight_rects.front();
    QRectF last = first;
    double lowest = first.bottom();
    for (const QRectF& r : highlight_rects) {
      // Finds the end of the highlight: the lowest line and, among lines with equal bottoms, the
      // one furthest right.
      if (r.bottom() > last.bottom() || (r.bottom() == last.bottom() && r.right() > last.right())) last = r;
      lowest = std::max(lowest, r.bottom());
    }
    x = last.right() + 12;
    y = last.center().y() - h / 2;
    // Right of the last line is preferred, then below the highlight, then above it. On a width of
    // 1920, a chip 150 wide after a line ending at 1850 would reach 2012, beyond the limit of
    // 1908, so it moves below.
    if (x + w > W - 12) {
      x = first.left();
      y = lowest + 10;
      if (y + h > H - 12) y = first.top() - 10 - h;
    }
  } else {
    const QRectF hint = hint_rect();
    x = hint.center().x() - w / 2;
    y = hint.top() - 14 - h;
  }
  x = std::max(12.0, std::min(x, W - w - 12));  // the lower bound wins on a tiny picker
  y = std::max(12.0, std::min(y, H - h - 12));
  return QRectF(x, y, w, h);
}

// Tests against the last rectangles given to show_hover, so until some arrive no point counts as
// near text and a drag selects a rectangle.
bool SelectionOverlay::near_text(QPoint point) const {
  const QPointF at(point);
  for (const QRectF& r : hover_rects) {
    const QRectF grown = r.adjusted(-NEAR_TEXT, -NEAR_TEXT, NEAR_TEXT, NEAR_TEXT);
    if (at.x() >= grown.left() && at.x() <= grown.right() && at.y() >= grown.top() && at.y() <= grown.bottom()) return true;
  }
  return false;
}

// ---- Gestures -------------------------------------------------------------------------------------

void SelectionOverlay::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  const QPoint at = event->position().toPoint();
  guarded("picker move", [&] { on_move(at); });
}

void SelectionOverlay::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  const QPoint at = event->position().toPoint();
  guarded("picker press", [&] { on_press(at); });
}

void SelectionOverlay::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  const QPoint at = event->position().toPoint();
  guarded("picker release", [&] { on_release(at); });
}

void SelectionOverlay::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    guarded("picker escape", [this] { cancel(); });
    return;
  }
  QWidget::keyPressEvent(event);
}

void SelectionOverlay::on_move(QPoint point) {
  if (mode == Mode::picked) return;
  if (!press) {
    const std::optional<QRectF> chip = chip_rect();
    const bool on_chip = chip && chip->contains(QPointF(point));
    // Acts only on a change, since restarting the tween at each move would hold it back. With no
    // start value, a chip left at a lift of 0.4 sinks from 0.4.
    if (on_chip != chip_hover) {
      chip_hover = on_chip;
      animate_value(QStringLiteral("_chip_lift"), std::nullopt, on_chip ? 1.0 : 0.0, 120);
    }
    setCursor(on_chip || near_text(point) ? Qt::PointingHandCursor : Qt::CrossCursor);
    throttle_hover(point);
    return;
  }
  // A movement of exactly CLICK_SLOP is still a click. Past it, the kind of drag follows from
  // where the press landed and stays fixed, even if the pointer returns.
  if (mode == Mode::idle && manhattan(point, *press) > CLICK_SLOP) {
    mode = press_on_text ? Mode::text_drag : Mode::rect_drag;
    _flush.stop();
  }
  if (mode == Mode::text_drag) {
    const double t = now();
    // Limits how often a drag is reported. A skipped last point is not lost, because the pick made
    // on release carries the end point.
    if (!last_drag || t - *last_drag >= HOVER_MIN_S) {
      last_drag = t;
      emit dragged(*press, point);
    }
  } else if (mode == Mode::rect_drag) {
    region = spanned(*press, point).intersected(rect());
  }
  update();
}

void SelectionOverlay::on_press(QPoint point) {
  if (mode == Mode::picked) return;
  const std::optional<QRectF> chip = chip_rect();
  // The chip comes before the text under it and picks on the press itself. The press point stays
  // unset, so the release that follows is ignored.
  if (chip && chip->contains(QPointF(point))) {
    ReaderPick made;
    made.kind = PickKind::highlight;
    make_pick(std::move(made));
    return;
  }
  press = point;
  press_on_text = near_text(point);
}

void SelectionOverlay::on_release(QPoint point) {
  if (!press || mode == Mode::picked) return;
  const QPoint from = *press;
  // Cleared before any pick is made or a crop fails, so the next gesture starts afresh; the local
  // copy serves the rest of this function.
  press.reset();
  switch (mode) {
    case Mode::idle: {
      ReaderPick made;
      made.kind = PickKind::point;
      // The point is where the button went down, not where the pointer had drifted to within the
      // slop.
      made.start = from;
      make_pick(std::move(made));
      return;
    }
    case Mode::text_drag: {
      ReaderPick made;
      made.kind = PickKind::range;
      made.start = from;
      made.end = point;
      make_pick(std::move(made));
      return;
    }
    case Mode::rect_drag: {
      const QRect local = spanned(from, point);
      const QPoint origin = snapshot.logical_geometry.topLeft();
      std::optional<capture::CaptureFrame> frame;
      try {
        // The crop takes coordinates in the monitor's logical geometry, so the widget's are
        // shifted by its origin: with an origin of (1920,0), local (100,50) becomes (2020,50).
        frame = capture::crop(snapshot, QRectF(local.translated(origin)));
      } catch (const capture::CropError&) {
        // Too small, or outside the captured image: back to idle, silently, for another try.
        mode = Mode::idle;
        region.reset();
        update();
        return;
      }
      // The frame on screen takes the rectangle the crop reports, moved back to widget
      // coordinates. It has to be read before the capture is moved into the pick.
      region = frame->logical_rect.translated(-QPointF(origin)).toRect();
      ReaderPick made;
      made.kind = PickKind::region;
      made.start = from;
      made.frame = std::move(frame);
      make_pick(std::move(made));
      return;
    }
    case Mode::picked: return;
  }
}

// The single way into the picked mode. Hover reporting is shut down before the signal goes out, so
// none follows the pick.
void SelectionOverlay::make_pick(ReaderPick made) {
  mode = Mode::picked;
  pick = std::move(made);
  _flush.stop();
  pending_hover.reset();
  setCursor(Qt::ArrowCursor);
  if (pick->kind == PickKind::point && pick->start) {
    _ripple_at = *pick->start;
    animate_value(QStringLiteral("_ripple"), 0.0, 1.0, 360);
  }
  update();
  // The signal carries a copy because a receiver may call dispose, which clears the member while
  // the signal is still being delivered.
  const ReaderPick out = *pick;
  emit picked(out);
}

void SelectionOverlay::throttle_hover(QPoint point) {
  if (last_hover) {
    if (manhattan(point, last_hover->first) < HOVER_MIN_PX) {
      // Back where the last report was: nothing to tell, and nothing stale left to flush.
      pending_hover.reset();
      _flush.stop();
      return;
    }
    if (now() - last_hover->second < HOVER_MIN_S) {
      pending_hover = point;
      // The running timer is not restarted, so steady movement cannot put the report off; it sends
      // whichever point was stored last.
      if (!_flush.isActive()) _flush.start();
      return;
    }
  }
  report_hover(point);
}

// Takes the point by value: flush_hover passes the pending one, which the first line clears.
void SelectionOverlay::report_hover(QPoint point) {
  pending_hover.reset();
  last_hover = std::make_pair(point, now());
  emit hovered(point);
}

void SelectionOverlay::flush_hover() {
  // A press or a drag may have begun while the timer was running, and its hover point is then out
  // of date.
  if (!pending_hover || mode != Mode::idle || press) return;
  report_hover(*pending_hover);
}

// ---- Painting -------------------------------------------------------------------------------------

void SelectionOverlay::paintEvent(QPaintEvent*) {
  guarded_paint("picker", [this] {
    QPainter p(this);
    paint_picker(p);
  });
}

// Paints from back to front: image, blur and veil, marks, selection frame, ripple, hint, chip.
// setOpacity replaces the painter's value instead of multiplying it, so each step with its own
// fade includes _opacity again.
void SelectionOverlay::paint_picker(QPainter& p) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setOpacity(_opacity);
  const QRect whole = rect();
  // The frozen image over the whole picker. When it already has the surface's pixel size (the
  // picker's logical size at a fractional ratio is off by under a pixel) it is drawn as it is, pixel
  // for pixel, instead of being rescaled on every paint.
  const double ratio = p.device() != nullptr ? p.device()->devicePixelRatioF() : 1.0;
  const auto cover = [&](const QImage& image) {
    const bool same = std::abs(image.width() - whole.width() * ratio) <= 1 && std::abs(image.height() - whole.height() * ratio) <= 1 &&
                      std::abs(image.devicePixelRatio() - ratio) < 1e-9;
    if (same) {
      p.drawImage(QPointF(0, 0), image);
    } else {
      p.drawImage(QRectF(whole), image);
    }
  };
  cover(snapshot.image);

  const bool region_picked = mode == Mode::picked && pick && pick->kind == PickKind::region;
  const bool region_shown = region && (mode == Mode::rect_drag || region_picked);
  p.save();
  // Blur and veil leave out the region, which keeps it sharp and bright against the rest.
  if (region_shown) p.setClipRegion(QRegion(whole).subtracted(QRegion(*region)));
  if (_blur > 0) {
    // Blurred once, on the first paint that needs it, and kept for the remaining frames.
    if (!_blurred_image) _blurred_image = blurred(snapshot.image);
    p.setOpacity(_opacity * _blur);
    cover(*_blurred_image);
    p.setOpacity(_opacity);
  }
  p.fillRect(whole, QColor(VEIL.red(), VEIL.green(), VEIL.blue(), static_cast<int>(165 * _veil)));
  p.restore();

  paint_marks(p);
  if (region_shown) {
    const QRect inner = region->adjusted(1, 1, -1, -1);
    paint_selection_frame(p, QRectF(QPointF(inner.left(), inner.top()), QPointF(inner.right(), inner.bottom())));
  }
  paint_ripple(p);
  if (mode != Mode::picked) paint_hint(p);
  paint_chip(p);
  p.restore();
}

void SelectionOverlay::paint_marks(QPainter& p) {
  const std::optional<PickKind> picked_kind =
      mode == Mode::picked && pick ? std::optional<PickKind>(pick->kind) : std::nullopt;
  // Rises from 1 to 1.7 halfway through the pulse and returns to 1, so a mark at rest has its
  // normal strength.
  const double pulse = 1 + 0.7 * std::sin(std::numbers::pi * _pulse);
  if (!highlight_rects.empty() && (mode == Mode::idle || picked_kind == PickKind::highlight)) {
    for (const QRectF& r : highlight_rects) paint_line_underline(p, r, picked_kind ? pulse : 1.0);
  }
  if (mode == Mode::idle || picked_kind == PickKind::point) {
    if (!_hover_prev.empty() && _hover_mix < 1) {
      // The old marker fades out as the new one fades in: at a mix of 0.25 they have strengths
      // 0.45 and 0.15, which together stay at 0.6.
      paint_start_marker(p, _hover_prev.front(), _hover_prev_rtl, 0.6 * (1 - _hover_mix));
    }
    if (!hover_rects.empty()) {
      paint_start_marker(p, hover_rects.front(), hover_rtl, (picked_kind ? pulse : 0.6) * _hover_mix);
    }
  }
  if (!range_rects.empty() && (mode == Mode::text_drag || picked_kind == PickKind::range)) {
    for (const QRectF& r : range_rects) paint_line_underline(p, r, pulse);
  }
}

void SelectionOverlay::paint_ripple(QPainter& p) {
  // Nothing is drawn at either end, so a finished ripple, or one skipped by reduced motion, leaves
  // no ring behind.
  if (!_ripple_at || !(_ripple > 0 && _ripple < 1)) return;
  // Halfway through, the radius is 16 and the alpha 100; the wide soft ring drawn first gets a
  // third of that, 33.
  const double radius = 4 + 24 * _ripple;
  const int alpha = static_cast<int>(200 * (1 - _ripple));
  const QPointF at(*_ripple_at);
  p.save();
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(theme::tint(theme::CYAN, alpha / 3), 6));
  p.drawEllipse(at, radius, radius);
  p.setPen(QPen(theme::tint(theme::CYAN, alpha), 2.2));
  p.drawEllipse(at, radius, radius);
  p.restore();
  theme::paint_dot(p, at, 3, QColor(theme::CYAN), 1 - _ripple);
}

void SelectionOverlay::paint_hint(QPainter& p) {
  if (!(_hint > 0)) return;
  // Starts 8 lower and slides up into place as it appears.
  const QRectF r = hint_rect().translated(0, 8 * (1 - _hint));
  p.save();
  p.setOpacity(_opacity * _hint);
  theme::Glass glass;
  glass.radius = r.height() / 2;
  glass.notch = false;
  glass.alpha = 232;
  glass.shadow = true;
  theme::paint_glass(p, r, glass);
  const double cy = r.center().y();
  theme::paint_dot(p, QPointF(r.left() + 22, cy), 3.5, QColor(theme::CYAN), 0.9);

  double x = r.left() + 36;
  // Draws one piece and moves x past it, so the calls must follow the reading order. The extra
  // pixel of width keeps rounding from cutting the last letter.
  const auto text = [&](const QString& s, const QFont& font, const QString& ink) {
    const double advance = QFontMetricsF(font).horizontalAdvance(s);
    p.setFont(font);
    p.setPen(QColor(ink));
    p.drawText(QRectF(x, r.top(), advance + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, s);
    x += advance;
  };
  text(HINT_TITLE, picker_font(13, QFont::DemiBold), theme::TEXT);
  text(QStringLiteral("  \u00B7  ") + HINT_DETAIL, picker_font(13), theme::MUTED);

  const QFont small = picker_font(11);
  const QRectF cap(x + 12, cy - 10, QFontMetricsF(small).horizontalAdvance(QStringLiteral("Esc")) + 14, 20);
  p.setPen(QPen(theme::tint(theme::OUTLINE, 150), 1));
  p.setBrush(theme::tint(theme::TEXT, 10));
  p.drawRoundedRect(cap, 6, 6);
  p.setFont(small);
  p.setPen(QColor(theme::FAINT));
  p.drawText(cap, Qt::AlignCenter, QStringLiteral("Esc"));
  p.restore();
}

void SelectionOverlay::paint_chip(QPainter& p) {
  const std::optional<QRectF> chip = chip_rect();
  if (!chip) return;
  const double lift = _chip_lift;
  // Only the drawing rises. The hit area stays put, so the chip cannot move out from under the
  // pointer and flicker at its edge.
  const QRectF r = chip->translated(0, -2 * lift);
  p.save();
  // Shares the hint's fade, so the chip and the hint appear together.
  p.setOpacity(_opacity * _hint);
  theme::Glass glass;
  glass.radius = r.height() / 2;
  glass.notch = false;
  glass.alpha = 240;
  glass.shadow = true;
  theme::paint_glass(p, r, glass);
  if (lift > 0) {
    const QRectF ring = r.adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(theme::tint(theme::CYAN, static_cast<int>(170 * lift)), 1.3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
  }
  theme::paint_dot(p, QPointF(r.left() + 18, r.center().y()), 3.5, QColor(theme::CYAN), 0.6 + 0.4 * lift);
  p.setFont(picker_font(13, QFont::DemiBold));
  p.setPen(QColor(theme::TEXT));
  p.drawText(r.adjusted(30, 0, -14, 0), Qt::AlignLeft | Qt::AlignVCenter, CHIP_TEXT);
  p.restore();
}

}  // namespace vesk::reader::ui
