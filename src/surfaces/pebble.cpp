/*
 * Lays out, animates and paints a pill with a caption bubble above it inside a widget owned by a
 * host. State changes go through fit_popup, which computes the rectangles that both the painting
 * and the hover checks read. Hover timers start the expansion, and each expansion or caption
 * animation step runs the layout again. dismiss freezes the layout, swaps the child widgets for
 * snapshots and fades everything out; reset_exit undoes that. While _exiting is set, layout, hover
 * and audio updates return early, so the exit alone decides what is drawn.
 */
#include "surfaces/pebble.h"

#include "platform/placement.h"
#include "platform/win32.h"
#include "surfaces/audio_mark.h"
#include "surfaces/glass.h"
#include "surfaces/handler_guard.h"
#include "surfaces/live_screen.h"
#include "surfaces/paint_guard.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace vesk::surfaces::pebble {

namespace {

// Suspends a widget's repaints for a scope and puts back whatever setting it had, even when the
// scope fails.
class RepaintsSuspended {
 public:
  // The earlier setting is remembered rather than assumed to be on, so a scope inside another
  // suspension does not switch repaints back on too early.
  explicit RepaintsSuspended(QWidget& widget) : widget_(widget), before_(widget.updatesEnabled()) {
    widget_.setUpdatesEnabled(false);
  }
  ~RepaintsSuspended() { widget_.setUpdatesEnabled(before_); }
  RepaintsSuspended(const RepaintsSuspended&) = delete;
  RepaintsSuspended& operator=(const RepaintsSuspended&) = delete;

 private:
  QWidget& widget_;
  bool before_;
};

// Eases from 0 to 1 with a flat start and end: 0.25 gives 0.0625 * 2.5 = 0.156. The clamp matters
// to exit_step, which passes negative values before a part's fade begins and values above 1 after
// it ends.
double smoothstep(double v) {
  const double t = std::clamp(v, 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// The tail's base starts half a pixel inside the bubble so that the two overlap and the union has
// a single outline, with no border line drawn between them.
QPainterPath joined_caption_shape(const QRectF& rect, QPointF tip) {
  QPainterPath bubble;
  bubble.addRoundedRect(rect, 15, 15);
  QPainterPath tail;
  const double cx = rect.center().x();
  tail.moveTo(cx - 7, rect.bottom() - 0.5);
  tail.lineTo(tip);
  tail.lineTo(cx + 7, rect.bottom() - 0.5);
  tail.closeSubpath();
  return bubble.united(tail);
}

// Joining the bubble and its tail is a path union, dearer than all the rest of the caption's painting,
// and the outline changes only when the caption moves or grows: the last few are kept, keyed by the
// exact rectangle and tip (two cards may show at once). Painting runs on the UI thread; each thread
// keeps its own.
const QPainterPath& caption_shape(const QRectF& rect, QPointF tip) {
  // The coordinates are stored one by one and compared exactly, so that any change at all, however
  // small, builds a new outline.
  struct Kept {
    double x, y, width, height, tip_x, tip_y;
    QPainterPath shape;
  };
  constexpr std::size_t KEPT = 4;
  thread_local std::vector<Kept> kept;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Kept& k = kept[i];
    if (k.x == rect.x() && k.y == rect.y() && k.width == rect.width() && k.height == rect.height() &&
        k.tip_x == tip.x() && k.tip_y == tip.y()) {
      // Moves the match to the front and shifts the ones before it back by one, which keeps the
      // list in order of last use. The entry dropped at the end is therefore the one unused for
      // longest.
      if (i != 0) std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i), kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return kept.front().shape;
    }
  }
  if (kept.size() >= KEPT) kept.pop_back();
  kept.insert(kept.begin(), Kept{rect.x(), rect.y(), rect.width(), rect.height(), tip.x(), tip.y(),
                                 joined_caption_shape(rect, tip)});
  // The reference holds only until the next call on this thread, which may reorder or replace the
  // entries; use it at once.
  return kept.front().shape;
}

// The opacity multiplies what the painter already has, so an outer fade still applies. The shadow
// is drawn first and 2 pixels lower, leaving the nearly opaque fill to cover its inner part.
void paint_surface(QPainter& p, const QPainterPath& shape, double opacity, double shift) {
  p.save();
  p.setOpacity(p.opacity() * opacity);
  p.translate(0, shift);
  p.setBrush(Qt::NoBrush);
  // Three wide, faint strokes under the surface; the same every frame while nothing moves.
  static const std::vector<QPen> shadow_pens = {QPen(QColor(0, 7, 12, 12), 10.0), QPen(QColor(0, 7, 12, 12), 6.0),
                                                QPen(QColor(0, 7, 12, 12), 2.0)};
  theme::paint_strokes(p, shape.translated(0, 2), shadow_pens);
  p.setPen(QPen(QColor::fromString(QStringLiteral("#496675")), 0.8));
  p.setBrush(QColor(17, 34, 46, 249));
  p.drawPath(shape);
  p.restore();
}

// The application-wide set of departing pebbles, kept by the application object.
class DepartingSet final : public QObject {
 public:
  explicit DepartingSet(QObject* parent) : QObject(parent) {}
  // Guarded pointers: a core that is deleted while listed turns null here instead of dangling.
  std::vector<QPointer<PebbleCore>> members;

  // Finds the set by its object name among the application's direct children, so the name set on
  // creation must match the one searched for. Gives null without an application, or when no set
  // exists and create is false.
  static DepartingSet* get(bool create) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return nullptr;
    auto* set = app->findChild<DepartingSet*>(QStringLiteral("vesk departing pebbles"), Qt::FindDirectChildrenOnly);
    if (set == nullptr && create) {
      set = new DepartingSet(app);
      set->setObjectName(QStringLiteral("vesk departing pebbles"));
    }
    return set;
  }
  void add(PebbleCore* core) {
    prune();
    for (const auto& m : members) {
      if (m == core) return;
    }
    members.emplace_back(core);
  }
  // Clears out null entries in the same pass, and does nothing for a core that is not listed.
  void remove(const PebbleCore* core) {
    std::erase_if(members, [core](const QPointer<PebbleCore>& m) { return m.isNull() || m.data() == core; });
  }
  void prune() {
    std::erase_if(members, [](const QPointer<PebbleCore>& m) { return m.isNull(); });
  }
};

}  // namespace

// Returns a copy, so a caller can end exits, which take pebbles out of the set, while walking the
// result. The pointers in it are plain ones and do not notice a deletion. Asking does not create
// the set.
std::vector<PebbleCore*> departing_pebbles() {
  std::vector<PebbleCore*> out;
  if (DepartingSet* set = DepartingSet::get(false)) {
    for (const auto& m : set->members) {
      if (!m.isNull()) out.push_back(m.data());
    }
  }
  return out;
}

// The core is a child of the widget and is deleted with it. The caption, controls and mode button
// are children of the widget too, not of the core. Without a given clock or cursor source, the
// system's are used.
PebbleCore::PebbleCore(QWidget& widget, PebbleHost& host, const QString& mode, std::shared_ptr<Clock> clock,
                       CursorSource cursor)
    : QObject(&widget),
      _mode(mode),
      _wave(mode == QLatin1String("dictation") ? std::nullopt : std::optional<double>(0.0)),
      widget_(widget),
      host_(host),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      cursor_(cursor ? std::move(cursor) : CursorSource([] { return QCursor::pos(); })) {
  // fit_popup does nothing before this is set, and after it still waits until the controls have
  // been given a layout.
  _pebble_ready = true;
  _loading_born = now();
  _motion_at = now();

  caption = new QFrame(&widget_);
  caption->setObjectName(QStringLiteral("pebbleCaption"));
  caption_layout = new QVBoxLayout(caption);
  caption_layout->setContentsMargins(16, 11, 16, 11);
  caption->hide();

  controls = new QFrame(&widget_);
  controls->setObjectName(QStringLiteral("pebbleControls"));
  controls->hide();

  mode_button = new ModeButton(mode, &widget_);
  const QString name = mode == QLatin1String("dictation") ? QStringLiteral("Finish dictation")
                                                          : QStringLiteral("Pause or resume reading");
  mode_button->setAccessibleName(name);
  mode_button->setToolTip(name);
  // Entering a child does not send the widget a leave event, so the filter is what tells the hover
  // logic that the pointer is on the button.
  mode_button->installEventFilter(this);

  // Both hover timers only ask for a change. Their handlers check the pointer again when they
  // fire, since it may have moved during the 140 or 280 ms.
  _hover_in.setSingleShot(true);
  _hover_in.setInterval(140);
  connect(&_hover_in, &QTimer::timeout, this, [this] { guarded("pebble hover in", [this] { expand_after_hover(); }); });
  _hover_out.setSingleShot(true);
  _hover_out.setInterval(280);
  connect(&_hover_out, &QTimer::timeout, this, [this] { guarded("pebble hover out", [this] { collapse_if_away(); }); });

  _morph = new QVariantAnimation(this);
  _morph->setDuration(180);
  _morph->setEasingCurve(QEasingCurve::OutCubic);
  connect(_morph, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    guarded("pebble expansion", [&] { morph_step(v.toDouble()); });
  });

  // Each step stores the height and lays out again. That layout asks animated_caption_height for
  // the same target, which returns the stored value without restarting the animation.
  _caption_growth = new QVariantAnimation(this);
  _caption_growth->setDuration(140);
  _caption_growth->setEasingCurve(QEasingCurve::OutCubic);
  connect(_caption_growth, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    guarded("pebble caption growth", [&] {
      _caption_height = v.toDouble();
      fit_popup();
    });
  });

  _exit_animation = new QVariantAnimation(this);
  // Linear because the animated value is elapsed milliseconds; exit_step applies its own easing to
  // each part.
  _exit_animation->setEasingCurve(QEasingCurve::Linear);
  connect(_exit_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    guarded("pebble exit", [&] { exit_step(v.toDouble()); });
  });
  connect(_exit_animation, &QVariantAnimation::finished, this, [this] { guarded("pebble exit end", [this] { finish_exit(); }); });

  widget_.setStyleSheet(POPUP_STYLE);
  // Lifts size limits, because layout_popup computes the window size itself.
  widget_.setMinimumSize(0, 0);
  widget_.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

PebbleCore::~PebbleCore() {
  _hover_in.stop();
  _hover_out.stop();
  _morph->stop();
  _caption_growth->stop();
  if (finishing_) {
    // Deleted from inside the exit's own `finished` callback: the animation is still returning from
    // its signal, so it goes later, on its own.
    _exit_animation->blockSignals(true);
    // Detached first, or the core's destruction would delete it as a child while its signal is
    // still being delivered.
    _exit_animation->setParent(nullptr);
    _exit_animation->deleteLater();
  } else {
    _exit_animation->stop();
  }
  if (DepartingSet* set = DepartingSet::get(false)) set->remove(this);
}

QPoint PebbleCore::pointer() const { return widget_.mapFromGlobal(cursor_()); }

// ---- Layout ---------------------------------------------------------------------------------------

void PebbleCore::fit_popup() {
  // An exit keeps the geometry it started with, so the snapshots stay aligned with the painted
  // surfaces. in_layout_ stops recursion: starting the caption animation or moving widgets during
  // a layout can lead back here.
  if (!_pebble_ready || _exiting || in_layout_) return;
  if (controls == nullptr || controls->layout() == nullptr) return;
  {
    // The inner block ends before the update call below, because a widget with updates disabled
    // ignores update().
    RepaintsSuspended suspended(widget_);
    in_layout_ = true;
    try {
      layout_popup();
    } catch (...) {
      // Without this reset, one failed layout would make each later call return at the guard
      // above.
      in_layout_ = false;
      throw;
    }
    in_layout_ = false;
  }
  widget_.update();
}

// Animates only between two nonzero heights; appearing, disappearing, a hidden widget and reduced
// motion jump straight to the target. If the target changes from 74 to 100 while the height is at
// 60, a new run starts from 60, so the caption does not jump.
double PebbleCore::animated_caption_height(double target) {
  if (!widget_.isVisible() || is_reduced() || target == 0 || _caption_height == 0) {
    _caption_growth->stop();
    _caption_height = target;
    _caption_height_target = target;
    return _caption_height;
  }
  if (target != _caption_height_target) {
    _caption_growth->stop();
    _caption_height_target = target;
    _caption_growth->setStartValue(_caption_height);
    _caption_growth->setEndValue(target);
    _caption_growth->start();
  }
  return _caption_height;
}

void PebbleCore::layout_popup() {
  // Prefers the remembered screen, then the widget's own, then the primary one, and remembers the
  // choice. With no screen at all, the previous geometry stays.
  QScreen* screen = live_screen(_popup_screen);
  if (screen == nullptr) screen = live_screen(QPointer<QScreen>(widget_.screen()));
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  _popup_screen = screen;
  const QRect area = screen->availableGeometry();

  // Leaves 20 pixels on each side of the work area, but does not go below 240: a 1920 wide area
  // gives 1880.
  const double available = std::max(240.0, area.width() - 40.0);
  const double expanded_width = std::min(available, _expanded_width);
  const int rounded_width = static_cast<int>(std::lround(expanded_width));
  // The controls get their full width even while the pill is collapsed, so the height measured
  // below is the one they need when open.
  controls->setFixedWidth(rounded_width);
  QLayout* layout = controls->layout();
  layout->activate();

  double expanded_height = std::max<double>(_expanded_height, layout->minimumSize().height());
  if (layout->hasHeightForWidth()) expanded_height = std::max<double>(expanded_height, layout->heightForWidth(rounded_width));

  // 0 is the collapsed pill and 1 the full controls; width and height move together between them.
  const double e = _expansion;
  const double cw = PILL_WIDTH + (expanded_width - PILL_WIDTH) * e;
  const double ch = PILL_HEIGHT + (expanded_height - PILL_HEIGHT) * e;

  const bool caption_shows = _caption_enabled && _caption_present;
  const double caption_width = std::min(CAPTION_WIDTH, available);
  double text_height = 0;
  if (caption_shows && caption_content) {
    const int text_width = static_cast<int>(std::lround(caption_width - 40));
    // A negative answer means the content's height does not depend on its width, so its size hint
    // is used.
    const int h = caption_content->heightForWidth(text_width);
    text_height = h >= 0 ? h : caption_content->sizeHint().height();
  }
  // The caption may take a third of the work area. With a height of 1040 the cap is 346: text of
  // 10 gives the minimum 48, text of 100 gives 126, and text of 500 stops at 346 and may scroll.
  const double cap = std::max(80.0, std::floor(area.height() / 3.0));
  double caption_height = caption_shows ? std::max(48.0, std::min(cap, text_height + 26)) : 0.0;

  if (caption_scroll) {
    caption_scroll->setVerticalScrollBarPolicy(caption_shows && text_height + 26 >= cap ? Qt::ScrollBarAsNeeded
                                                                                         : Qt::ScrollBarAlwaysOff);
  }

  const std::optional<QString> placed = host_.pebble_placed_mode();
  const QString mode = placed.value_or(QStringLiteral("bottom"));
  // Away from the caret, the window is sized for the open controls and the tallest caption.
  // Expansion and caption growth then move shapes inside a window of steady size instead of
  // resizing it on each frame.
  const bool stable = _caption_enabled && mode != QLatin1String("caret");
  if (stable) caption_height = animated_caption_height(caption_height);

  const double gap = caption_shows ? CAPTION_GAP : 0.0;
  int window_width = static_cast<int>(std::ceil(std::max(cw, caption_shows ? caption_width : 0.0) + 2 * MARGIN));
  int window_height = static_cast<int>(std::ceil(ch + caption_height + gap + 2 * MARGIN));
  if (stable) {
    window_width = static_cast<int>(std::ceil(std::max(expanded_width, caption_width) + 2 * MARGIN));
    window_height = static_cast<int>(std::ceil(expanded_height + cap + CAPTION_GAP + 2 * MARGIN));
  }

  const double cx = window_width / 2.0;
  // Measured from the bottom: the pill's lower edge stays MARGIN above the window's edge, and the
  // pill and caption grow upwards.
  control_rect = QRectF(cx - cw / 2, window_height - MARGIN - ch, cw, ch);
  caption_rect = QRectF(cx - caption_width / 2, control_rect.top() - gap - caption_height, caption_width, caption_height);
  caption_tip = QPointF(cx, caption_rect.bottom() + 7);

  caption->setGeometry(caption_rect.toRect());
  caption->setVisible(caption_shows);
  if (reveal) {
    reveal->setGeometry(caption->rect());
    reveal->raise();
  }

  controls->setGeometry(static_cast<int>(std::lround(cx - expanded_width / 2)), static_cast<int>(std::lround(control_rect.top())),
                        rounded_width, static_cast<int>(std::lround(expanded_height)));
  // Between 0.02 and 0.98 neither the controls nor the mode button shows, so the moving pill is
  // only painted and no child widget has to follow its size.
  controls->setVisible(e > 0.98);

  mode_button->move(static_cast<int>(std::lround(control_rect.right() - 44)),
                    static_cast<int>(std::lround(control_rect.center().y() - 18)));
  mode_button->setVisible(e < 0.02);

  host_.position_popup(area, window_width, window_height);
}

// The work area handed to placement has inclusive edges: a 1040 high area from 0 has its bottom at
// 1039, so a window 200 high starts at 839 less DOCK_DISTANCE. The centred case is computed here:
// width 400 in 1920 starts at 760.
void PebbleCore::dock(const QRect& area, int width, int height) {
  const QString anchor = platform::placement::dock_anchor(host_.pebble_placed_mode().value_or(QStringLiteral("bottom-center")));
  const platform::placement::Area work{double(area.left()), double(area.top()), double(area.left() + area.width() - 1),
                                       double(area.top() + area.height() - 1)};
  int x = 0;
  if (anchor == QLatin1String("center")) {
    x = static_cast<int>(std::lround(area.left() + area.width() / 2.0 - width / 2.0));
  } else {
    x = static_cast<int>(std::lround(platform::placement::docked_x(work, width, anchor, DOCK_DISTANCE)));
  }
  const int y = static_cast<int>(work.bottom - height - DOCK_DISTANCE);
  widget_.setGeometry(x, y, width, height);
}

// The layout's preferred width can raise the minimum but not lower it. layout_popup still limits
// the result to the width available on the screen.
void PebbleCore::fit_controls(double minimum) {
  double wanted = minimum;
  if (controls != nullptr && controls->layout() != nullptr) {
    controls->layout()->activate();
    wanted = std::max(wanted, double(controls->layout()->sizeHint().width()));
  }
  _expanded_width = wanted;
  fit_popup();
}

// The top centre of the pill in global coordinates, or the widget's top centre before the first
// layout has set control_rect.
QPoint PebbleCore::chooser_anchor() const {
  const QPointF local = control_rect.isNull() ? QPointF(widget_.width() / 2.0, 0)
                                              : QPointF(control_rect.center().x(), control_rect.top());
  const QPointF global = widget_.mapToGlobal(local);
  return QPoint(static_cast<int>(std::trunc(global.x())), static_cast<int>(std::trunc(global.y())));
}

void PebbleCore::set_text_visible(bool visible) {
  _caption_enabled = visible;
  fit_popup();
}

void PebbleCore::morph_step(double value) {
  _expansion = value;
  fit_popup();
}

// _expanded is the goal and _expansion the current progress. Reversing midway starts from the
// current progress, so the pill does not jump. While _force_open is set, a request to collapse
// becomes one to expand.
void PebbleCore::set_expanded(bool expanded) {
  if (_exiting) return;
  const bool goal = expanded || _force_open;
  _expanded = goal;
  _morph->stop();
  const double target = goal ? 1.0 : 0.0;
  if (is_reduced() || !widget_.isVisible()) {
    morph_step(target);
    return;
  }
  _morph->setStartValue(_expansion);
  _morph->setEndValue(target);
  _morph->start();
}

// ---- Hover ----------------------------------------------------------------------------------------

bool PebbleCore::pointer_on_pill() const {
  if (!widget_.isVisible() || _exiting) return false;
  const QPoint at = pointer();
  if (!control_rect.contains(at)) return false;
  // The button does not count as the pill: expanding under a pointer that is about to click would
  // hide the button. isDown covers a press that was dragged off it.
  if (mode_button->isVisible() && mode_button->isEnabled() &&
      (mode_button->geometry().contains(at) || mode_button->isDown())) {
    return false;
  }
  return true;
}

// Covers what is drawn, not the whole window, which can be much larger. The slack makes it easier
// to stay open than to open, since pointer_on_pill tests the bare rectangle.
QRectF PebbleCore::visible_rect() const {
  QRectF r = control_rect;
  if (_caption_enabled && _caption_present) r = r.united(caption_rect);
  return r.adjusted(-HOVER_SLACK, -HOVER_SLACK, HOVER_SLACK, HOVER_SLACK);
}

bool PebbleCore::pointer_over_visible() const { return visible_rect().contains(pointer()); }

void PebbleCore::expand_after_hover() {
  if (pointer_on_pill()) set_expanded(true);
}

void PebbleCore::collapse_if_away() {
  if (QApplication::activePopupWidget() != nullptr) {
    _hover_out.start();  // an open list: wait for it
    return;
  }
  if (pointer_over_visible() || _force_open) return;
  set_expanded(false);
}

// The answer is false during an exit, when the event changes nothing.
bool PebbleCore::on_enter() {
  if (_exiting) return false;
  _hover_out.stop();
  _hover_in.start();
  return true;
}

bool PebbleCore::on_leave() {
  if (_exiting) return false;
  _hover_in.stop();
  _hover_out.start();
  return true;
}

// Resting on the button cancels a pending expansion, and leaving it starts the wait again. The
// event is only observed, so the button still receives it.
bool PebbleCore::eventFilter(QObject* watched, QEvent* event) {
  if (watched == mode_button && mode_button->isEnabled()) {
    if (event->type() == QEvent::Enter) {
      _hover_in.stop();
    } else if (event->type() == QEvent::Leave && widget_.isVisible()) {
      _hover_in.start();
    }
  }
  return QObject::eventFilter(watched, event);
}

// ---- Audio ----------------------------------------------------------------------------------------

void PebbleCore::set_audio_level(double level) {
  // NaN is tested first because clamp would pass it through unchanged.
  const double clean = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
  _wave.push(clean, now());
}

void PebbleCore::advance_audio() {
  if (_exiting) return;
  // Checks the pointer on each call as well, since moving onto an empty part of the window sends
  // no leave event. A running timer is left alone: restarting it every time would push its
  // deadline back and it would not fire.
  if (_expanded) {
    if (pointer_over_visible()) {
      _hover_out.stop();
    } else if (!_hover_out.isActive()) {
      _hover_out.start();
    }
  } else {
    if (pointer_on_pill()) {
      if (!_hover_in.isActive()) _hover_in.start();
    } else {
      _hover_in.stop();
    }
  }
  const double t = now();
  // The cap keeps the mark from jumping after a long gap between calls. A 16 ms step while
  // speaking adds 0.016 / 0.32 = 0.05, so the full shape takes 20 steps; going back is slower.
  const double dt = std::clamp(t - _motion_at, 0.0, 0.1);
  _motion_at = t;
  _wave.advance(t);
  _audio_smooth = _wave.energy();
  if (_wave.speaking()) {
    _audio_morph = std::min(1.0, _audio_morph + dt / 0.32);
  } else {
    _audio_morph = std::max(0.0, _audio_morph - dt / 0.46);
  }
  // The wave itself still advances; only the values used for drawing are held at zero.
  if (is_reduced()) {
    _audio_smooth = 0.0;
    _audio_morph = 0.0;
  }
  widget_.update();
}

// Ends an exit first, which brings the hidden children back and drops its callback uncalled. The
// expansion is set to 0 without a layout, so the next fit_popup applies it.
void PebbleCore::stop_pebble() {
  reset_exit();
  _hover_in.stop();
  _hover_out.stop();
  _morph->stop();
  _caption_growth->stop();
  _expanded = false;
  _expansion = 0.0;
  _audio_smooth = 0.0;
  _audio_morph = 0.0;
  _wave.reset();
  if (reveal) reveal->disarm();
  theme::release_stroke_images();
}

// ---- Painting -------------------------------------------------------------------------------------

double PebbleCore::mark_center_y() const {
  QWidget* status = host_.pebble_status();
  // The same 0.98 limit that shows the controls, so the mark lines up with the status widget from
  // the moment that widget can be seen.
  if (_mode == QLatin1String("reader") && _expansion > 0.98 && status != nullptr) {
    return status->mapTo(&widget_, status->rect().center()).y() + 0.5;
  }
  return control_rect.center().y();
}

void PebbleCore::paint_pebble(QPainter& p) {
  guarded_paint("pebble", [&] { paint_surfaces(p); });
}

void PebbleCore::paint_surfaces(QPainter& p) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const auto& [caption_opacity, caption_shift, pill_opacity, pill_shift] = _exit_values;
  if (_caption_enabled && _caption_present && !caption_rect.isNull()) {
    paint_surface(p, caption_shape(caption_rect, caption_tip), caption_opacity * _caption_alpha, caption_shift);
  }
  QPainterPath pill;
  // The ends are half circles up to a height of 44, as 30 gives a radius of 15; a taller pill
  // keeps corners of 22.
  const double radius = std::min(22.0, control_rect.height() / 2);
  pill.addRoundedRect(control_rect, radius, radius);
  paint_surface(p, pill, pill_opacity, pill_shift);

  const double mark_y = _exiting ? _exit_mark_y : mark_center_y();
  p.save();
  p.setOpacity(p.opacity() * pill_opacity);
  p.translate(0, pill_shift);
  const bool still = is_reduced();
  const Envelope envelope = still ? Envelope() : Envelope([this](double u) { return _wave.envelope(u); });
  paint_audio_mark(p, QPointF(control_rect.left() + 28, mark_y), 26, still ? 0.0 : _audio_smooth, _wave.phase(),
                   still ? 0.0 : _audio_morph, _loading,
                   still ? std::nullopt : std::optional<double>((now() - _loading_born) * 1000.0), envelope);
  p.restore();

  if (_exiting) {
    // The snapshots stand in for the hidden children. The caption's fades with its bubble; those
    // of the controls and the mode button fade with the pill.
    for (const Layer& layer : _exit_layers) {
      const bool is_caption = layer.child.data() == caption;
      const double opacity = is_caption ? caption_opacity : pill_opacity;
      const double shift = is_caption ? caption_shift : pill_shift;
      p.save();
      p.setOpacity(p.opacity() * opacity);
      p.drawPixmap(QPointF(layer.position.x(), layer.position.y() + shift), layer.image);
      p.restore();
    }
  }
  p.restore();
}

// ---- Exit -----------------------------------------------------------------------------------------

void PebbleCore::set_click_through(bool through) {
  // The attribute makes Qt skip the widget, while the window flag lets clicks reach what lies
  // behind it. Before a native window exists, only the attribute is set.
  widget_.setAttribute(Qt::WA_TransparentForMouseEvents, through);
  QWindow* window = widget_.windowHandle();
  if (window == nullptr) return;
  const bool now_through = window->flags().testFlag(Qt::WindowTransparentForInput);
  if (now_through == through) return;
  // On the window, not through QWidget::setWindowFlags, which would hide a shown top-level; the
  // native style is rewritten by the flag change, so the no-activate bits go back on after it.
  window->setFlag(Qt::WindowTransparentForInput, through);
  platform::make_no_activate(static_cast<platform::Handle>(window->winId()));
}

// On a hidden widget the callback runs at once, before this returns. During a running exit the
// call is ignored and its callback is dropped. Without an explicit choice, any phase other than
// success counts as a cancel.
void PebbleCore::dismiss(std::optional<bool> cancelled, std::function<void()> finished) {
  if (_exiting) return;
  if (!widget_.isVisible()) {
    if (finished) finished();
    return;
  }
  const bool is_cancel = cancelled.value_or(host_.pebble_phase() != QLatin1String("success"));

  _hover_in.stop();
  _hover_out.stop();
  _morph->stop();
  if (QAbstractAnimation* departure = host_.pebble_departure()) departure->stop();
  if (QAbstractAnimation* enter = host_.pebble_enter()) enter->stop();
  _caption_growth->stop();

  // Set before the children are grabbed and hidden, so that no layout can move or show them again
  // in between.
  _exiting = true;
  DepartingSet::get(true)->add(this);

  _exit_cancelled = is_cancel;
  _exit_finished = std::move(finished);
  _exit_audio = {_audio_smooth, _audio_morph};
  _exit_mark_y = mark_center_y();
  // A successful end with a visible voice shape first gets 120 ms for the mark to calm down; the
  // fade starts after that.
  _exit_settle = (!is_cancel && !is_reduced() && _audio_morph > 0.02) ? 120.0 : 0.0;

  set_click_through(true);

  // A child widget paints itself and would not follow the painter's opacity, so each visible one
  // is grabbed, then hidden, and paint_surfaces draws its picture instead.
  for (QWidget* child : {static_cast<QWidget*>(caption), static_cast<QWidget*>(controls), static_cast<QWidget*>(mode_button)}) {
    if (child == nullptr || !child->isVisible()) continue;
    _exit_layers.push_back({child, child->grab(), child->pos()});
    child->hide();
  }

  // 230 covers the pill's 50 ms delay plus its 180 ms fade; with the settling time a successful
  // exit lasts 350 ms. The end value equals the duration, so the animated value is the elapsed
  // time.
  const double duration = (is_cancel ? 110.0 : 230.0) + _exit_settle;
  _exit_animation->stop();
  _exit_animation->setStartValue(0.0);
  _exit_animation->setEndValue(duration);
  _exit_animation->setDuration(static_cast<int>(duration));
  exit_step(0.0);
  _exit_animation->start();
}

// With a settle of 120, at 240 ms the elapsed time is 120: the caption is gone, and the pill is at
// smoothstep(70 / 180) = 0.34, so its opacity is 0.66 and it has sunk about 1.3 pixels. A cancel
// fades both together without sinking.
void PebbleCore::exit_step(double ms) {
  if (!_exiting) return;
  const double elapsed = std::max(0.0, ms - _exit_settle);
  double caption_part = 0;
  double pill_part = 0;
  if (_exit_cancelled) {
    caption_part = pill_part = smoothstep(elapsed / 110.0);
  } else {
    caption_part = smoothstep(elapsed / 120.0);
    pill_part = smoothstep((elapsed - 50.0) / 180.0);
  }
  const bool drift = !is_reduced() && !_exit_cancelled;
  _exit_values = {1 - caption_part, drift ? 3 * caption_part : 0.0, 1 - pill_part, drift ? 4 * pill_part : 0.0};
  // Eases the mark's saved values to zero, half of them being left at 60 ms. advance_audio returns
  // early during an exit and so does not overwrite them.
  if (_exit_settle > 0) {
    const double s = 1 - smoothstep(ms / _exit_settle);
    _audio_smooth = _exit_audio.first * s;
    _audio_morph = _exit_audio.second * s;
  }
  widget_.update();
}

void PebbleCore::finish_exit() {
  if (!_exiting) return;
  // Taken out before the hide, because reset_exit clears the stored callback.
  std::function<void()> finished = std::move(_exit_finished);
  _exit_finished = nullptr;
  widget_.hide();               // the host's hide stops the pebble, which resets the exit
  if (_exiting) reset_exit();   // a host that does not
  if (!finished) return;
  QPointer<PebbleCore> self(this);
  // Tells the destructor that the animation is still inside its finished signal.
  finishing_ = true;
  finished();  // last: it may delete the host, and this core with it
  if (self) self->finishing_ = false;
}

// Also runs when no exit took place, and then changes little. The stored callback is dropped
// without being called.
void PebbleCore::reset_exit() {
  _exit_animation->stop();
  _exiting = false;
  _exit_values = {1.0, 0.0, 1.0, 0.0};
  _exit_finished = nullptr;
  // Shows each child that the exit hid; the next layout decides again which of them should be
  // visible.
  for (const Layer& layer : _exit_layers) {
    if (layer.child) layer.child->show();
  }
  _exit_layers.clear();
  if (DepartingSet* set = DepartingSet::get(false)) set->remove(this);
  set_click_through(false);
}

}  // namespace vesk::surfaces::pebble
