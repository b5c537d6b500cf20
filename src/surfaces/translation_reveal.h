#pragma once
// The translation reveal: a click-through layer over a caption bubble. While a translation is on its
// way a soft band of cyan light travels down the caption; when it lands, a brighter edge sweeps from
// the top of the text to its bottom, the new wording showing above it and the old one, an image of
// the caption as it read before, dissolving just under it. The image is taken only while armed,
// stays in memory and goes as soon as the reveal is put away or its host hides.

#include "core/clock.h"
#include "surfaces/pebble.h"

#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QPainter;

namespace vesk::surfaces::translation_reveal {

// The fraction of a light band's width over which each end fades out.
inline constexpr double TAPER = 0.12;

// One band of light across `rect` between the heights `top` and `bottom` at opacity `alpha`, composed
// on a layer the band's size at the surface's pixel ratio `ratio`. Paints nothing for alpha <= 0, a
// band without width or one that misses `rect`. The painter's state is the same afterwards.
void paint_beam(QPainter& painter, const QRect& rect, double top, double bottom, double alpha, double ratio = 1.0);

class TranslationReveal : public pebble::RevealLayer {
  Q_OBJECT

 public:
  // `parent` is the caption bubble, `source` the caption's scroll area whose look is captured,
  // `reduced` answers whether motion is reduced (never, when empty), `clock` the monotonic time (the
  // system clock when null).
  TranslationReveal(QWidget* parent, QWidget* source, std::function<bool()> reduced = {},
                    std::shared_ptr<Clock> clock = nullptr);
  ~TranslationReveal() override;

  void arm();
  void snapshot();
  void play(bool more = false);
  void disarm() override;

  // One 16 ms step (the timer calls it).
  void on_tick();

  bool is_reduced() const;
  // The text rectangle: the snapshot's logical rectangle at its offset, else the widget's own.
  QRectF text_rect() const;
  double elapsed_ms() const;

  QPointer<QWidget> source;
  std::function<bool()> reduced;
  bool armed = false;
  std::optional<QPixmap> _snapshot;
  QPoint _offset;
  double _started = 0;
  bool _wiping = false;
  bool _more = false;
  QTimer pulse_tick;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void paint(QPainter& p);
  void start_ticking();

  std::shared_ptr<Clock> clock_;
  QPointer<QWidget> host_;
  bool _grabbing = false;
};

}  // namespace vesk::surfaces::translation_reveal
