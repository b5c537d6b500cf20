/*
 * Lays a moving band of light over a caption, then wipes an image of the old wording away to
 * uncover the new. arm() takes the image and starts the shimmer, play() turns the same layer to
 * the wipe, and a 16 ms tick repaints it and decides whether a finished wipe ends the reveal or
 * returns to the shimmer. The phase is held in armed, _wiping and _more, and its time runs from
 * _started, which is reset when a phase begins. play() does nothing without an arm() before it,
 * and disarm() ends any phase and drops the image.
 */
#include "surfaces/translation_reveal.h"

#include "surfaces/handler_guard.h"
#include "surfaces/paint_guard.h"
#include "surfaces/theme.h"
#include "surfaces/translation_motion.h"

#include <QColor>
#include <QEvent>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace vesk::surfaces::translation_reveal {

namespace motion = translation_motion;

void paint_beam(QPainter& painter, const QRect& rect, double top, double bottom, double alpha, double ratio) {
  const int band_top = static_cast<int>(std::trunc(top));
  // A span thinner than a pixel still gets one row, so the layer below never has zero height.
  const int band_height = std::max(1, static_cast<int>(std::trunc(bottom - top)));
  const QRect band(rect.left(), band_top, rect.width(), band_height);
  if (alpha <= 0 || band.width() <= 0 || !band.intersects(rect)) return;
  // Written as a negated comparison so that NaN falls back to 1 as well.
  if (!(ratio > 0)) ratio = 1.0;

  // Rounded up to cover the whole band: a width of 101 at ratio 1.25 needs 126.25 and gets 127
  // device pixels.
  QImage layer(QSize(static_cast<int>(std::ceil(band.width() * ratio)), static_cast<int>(std::ceil(band.height() * ratio))),
               QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(ratio);
  layer.fill(Qt::transparent);
  {
    QPainter lp(&layer);
    const QColor cyan(theme::CYAN);
    const auto at = [&](double w) {
      QColor c = cyan;
      c.setAlphaF(static_cast<float>(std::clamp(alpha * w, 0.0, 1.0)));
      return c;
    };
    QLinearGradient vertical(0, 0, 0, band.height());
    vertical.setColorAt(0.0, at(0.0));
    vertical.setColorAt(0.5, at(1.0));
    vertical.setColorAt(1.0, at(0.0));
    lp.fillRect(QRectF(0, 0, band.width(), band.height()), vertical);

    // DestinationIn keeps the light already drawn and multiplies it by the alpha of this fill, so
    // the black is never seen and only fades the two ends.
    lp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    QLinearGradient horizontal(0, 0, band.width(), 0);
    horizontal.setColorAt(0.0, QColor(0, 0, 0, 0));
    horizontal.setColorAt(TAPER, QColor(0, 0, 0, 255));
    horizontal.setColorAt(1.0 - TAPER, QColor(0, 0, 0, 255));
    horizontal.setColorAt(1.0, QColor(0, 0, 0, 0));
    lp.fillRect(QRectF(0, 0, band.width(), band.height()), horizontal);
  }
  painter.save();
  painter.setClipRect(rect, Qt::IntersectClip);
  painter.drawImage(band.topLeft(), layer);
  painter.restore();
}

TranslationReveal::TranslationReveal(QWidget* parent, QWidget* source_widget, std::function<bool()> reduced_motion,
                                     std::shared_ptr<Clock> clock)
    : pebble::RevealLayer(parent),
      source(source_widget),
      reduced(std::move(reduced_motion)),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(QString());
  pulse_tick.setInterval(16);
  connect(&pulse_tick, &QTimer::timeout, this, [this] { guarded("translation reveal tick", [this] { on_tick(); }); });
  if (parent != nullptr) {
    host_ = parent->window();
    host_->installEventFilter(this);
  }
  hide();
}

TranslationReveal::~TranslationReveal() {
  pulse_tick.stop();
  // host_ is a QPointer and reads as null if the window has gone first.
  if (host_) host_->removeEventFilter(this);
}

bool TranslationReveal::is_reduced() const {
  if (!reduced) return false;
  bool answer = false;
  guarded("translation reveal reduced", [&] { answer = reduced(); });
  return answer;
}

double TranslationReveal::elapsed_ms() const { return (clock_->monotonic() - _started) * 1000.0; }

void TranslationReveal::start_ticking() {
  if (!pulse_tick.isActive()) pulse_tick.start();
}

void TranslationReveal::arm() {
  if (is_reduced()) return;
  // Set before snapshot(), which returns at once while the layer is not armed.
  armed = true;
  _wiping = false;
  _started = clock_->monotonic();
  snapshot();
  raise();
  show();
  start_ticking();
}

void TranslationReveal::snapshot() {
  // Leaving here keeps any earlier image and offset. If there was none, nothing is painted and
  // play() puts the layer away.
  if (!armed || !source || !source->isVisible() || source->width() <= 0 || source->height() <= 0) return;
  // The caption as the owner sees it: the words over the bubble the host paints beneath them, so the
  // old wording covers the new one below the edge. The reveal's own light is left out of the image.
  QWidget* top = source->window();
  // grab() paints child widgets too, this layer among them, so the flag silences paintEvent() for
  // the length of the call.
  _grabbing = true;
  _snapshot = top != source ? top->grab(QRect(source->mapTo(top, QPoint(0, 0)), source->size())) : source->grab();
  _grabbing = false;
  QWidget* bubble = parentWidget();
  _offset = bubble != nullptr ? bubble->mapFromGlobal(source->mapToGlobal(QPoint(0, 0))) : source->pos();
}

void TranslationReveal::play(bool more) {
  if (!armed) return;
  // Without an image there is nothing to wipe away, so the new caption simply shows.
  if (is_reduced() || !_snapshot) {
    disarm();
    return;
  }
  _more = more;
  _wiping = true;
  _started = clock_->monotonic();
  raise();
  show();
  start_ticking();
}

void TranslationReveal::disarm() {
  armed = false;
  _wiping = false;
  _more = false;
  _snapshot.reset();
  pulse_tick.stop();
  hide();
}

// The shimmer has no end of its own here and runs until play() or disarm(). After a wipe with
// _more set the layer stays armed, ready for another play().
void TranslationReveal::on_tick() {
  if (_wiping && motion::wipe_done(elapsed_ms())) {
    if (!_more) {
      disarm();
      return;
    }
    _wiping = false;
    _more = false;
    _started = clock_->monotonic();
    snapshot();  // the caption now reads the translated text
  }
  update();
}

QRectF TranslationReveal::text_rect() const {
  if (!_snapshot) return QRectF(rect());
  // Pixmap sizes are in device pixels: 300 at ratio 1.5 is 200 in widget units.
  const double dpr = _snapshot->devicePixelRatio() > 0 ? _snapshot->devicePixelRatio() : 1.0;
  return QRectF(QPointF(_offset), QSizeF(_snapshot->width() / dpr, _snapshot->height() / dpr));
}

bool TranslationReveal::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_ && event->type() == QEvent::Hide) {
    guarded("translation reveal host hide", [this] { disarm(); });
  }
  return false;
}

void TranslationReveal::paintEvent(QPaintEvent*) {
  guarded_paint("translation reveal", [this] {
    if (_grabbing || is_reduced() || !_snapshot) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p);
  });
}

void TranslationReveal::paint(QPainter& p) {
  const QRectF r = text_rect();
  const QRect ri = r.toAlignedRect();
  const double ratio = devicePixelRatioF();
  const double elapsed = elapsed_ms();
  if (!_wiping) {
    const auto [top, bottom] = motion::shimmer_span(elapsed, r.height());
    paint_beam(p, ri, r.top() + top, r.top() + bottom, motion::SHIMMER_ALPHA, ratio);
    return;
  }
  const double edge = r.top() + motion::wipe_edge(elapsed, r.height());
  // Below the dissolve the old wording still covers the caption.
  const int solid_top = static_cast<int>(std::trunc(edge + motion::DISSOLVE_HEIGHT));
  // Nothing is drawn above the edge, which lets the new caption under this layer show through
  // there.
  p.save();
  p.setClipRect(QRectF(r.left(), solid_top, r.width(), r.bottom() - solid_top));
  p.drawPixmap(r.topLeft(), *_snapshot);
  p.restore();
  // Over the 30 px under the edge the old wording fades in, in overlapping strips.
  const double step = motion::DISSOLVE_HEIGHT / motion::DISSOLVE_STEPS;
  for (int i = 0; i < motion::DISSOLVE_STEPS; ++i) {
    p.save();
    // Neighbouring strips start at most one pixel more than the truncated step apart, so this
    // height leaves no bare row between them.
    p.setClipRect(QRectF(r.left(), static_cast<int>(std::trunc(edge + i * step)), r.width(),
                         static_cast<int>(std::trunc(step)) + 1));
    // Opacity climbs from 1 / DISSOLVE_STEPS in the first strip to 1 in the last, where it meets
    // the solid part.
    p.setOpacity(static_cast<double>(i + 1) / motion::DISSOLVE_STEPS);
    p.drawPixmap(r.topLeft(), *_snapshot);
    p.restore();
  }
  paint_beam(p, ri, edge - motion::GLOW_HEIGHT / 2.0, edge + motion::GLOW_HEIGHT / 2.0, motion::wipe_alpha(elapsed), ratio);
}

}  // namespace vesk::surfaces::translation_reveal
