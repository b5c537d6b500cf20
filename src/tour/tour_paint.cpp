/*
 * Holds the small painted widgets of the tour: numbered instructions, the progress strip, a
 * pulsing dot, a check mark, tile glyphs and the background. Colours arrive as names and pass
 * through token() where they need transparency. The strip and the dot work out their pulse from
 * the clock at paint time, so their timers only ask for repaints and run only between show and
 * hide. The check mark instead stores a progress value that an animation drives. These three ask a
 * reduced-motion callback first and show a still state when it says so.
 */
#include "tour/tour_paint.h"

#include "surfaces/theme.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace vesk::tour {

namespace theme = surfaces::theme;

// The alpha runs from 0, invisible, to 255, opaque, and replaces any alpha the named colour had.
QColor token(const QString& name, int alpha) {
  QColor color(name);
  color.setAlpha(alpha);
  return color;
}

// A chord of n keys adds n caps with n - 1 plus signs between them, and an empty chord adds
// nothing. The labels belong to the given parent, not to the row.
void add_key_caps(QHBoxLayout* row, const QStringList& chord, QWidget* parent) {
  for (int i = 0; i < chord.size(); ++i) {
    if (i > 0) {
      auto* plus = new QLabel(QStringLiteral("+"), parent);
      plus->setObjectName(QStringLiteral("tourPlus"));
      row->addWidget(plus, 0, Qt::AlignVCenter);
    }
    auto* cap = new QLabel(chord.at(i), parent);
    cap->setObjectName(QStringLiteral("tourKey"));
    cap->setTextFormat(Qt::PlainText);
    row->addWidget(cap, 0, Qt::AlignVCenter);
  }
}

// ---- the number and the instruction line ----

Number::Number(int n, const QString& a, QWidget* parent) : QWidget(parent), number(n), accent(a) {
  setFixedSize(24, 24);
}

void Number::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The one pixel inset keeps the outline's antialiased edge inside the 24 pixel widget.
  const QRectF square(1, 1, 22, 22);
  p.setPen(QPen(token(accent, 150), 1));
  p.setBrush(token(accent, 30));
  p.drawEllipse(square);
  QFont font = this->font();
  font.setPixelSize(12);
  font.setWeight(QFont::DemiBold);
  p.setFont(font);
  p.setPen(QColor(accent));
  p.drawText(square, Qt::AlignCenter, QString::number(number));
}

// Builds the spoken form of a line: the parts "Press", the chord Ctrl and Space, and "to talk"
// become "Press Ctrl plus Space to talk".
QString instruction_name(const std::vector<InstructionPart>& parts) {
  QStringList words;
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<QString>(&part)) words.append(*text);
    else words.append(std::get<QStringList>(part).join(QStringLiteral(" plus ")));
  }
  return words.join(QLatin1Char(' '));
}

Instruction::Instruction(int n, std::vector<InstructionPart> p, const QString& a, QWidget* parent)
    : QWidget(parent), number(n), parts(std::move(p)), accent(a) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(new Number(number, accent, this), 0, Qt::AlignVCenter);
  row->addSpacing(4);
  // Reads the member, because the parameter p was moved from in the initialiser list.
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<QString>(&part)) {
      auto* label = new QLabel(*text, this);
      label->setObjectName(QStringLiteral("tourLine"));
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(false);
      row->addWidget(label, 0, Qt::AlignVCenter);
    } else {
      add_key_caps(row, std::get<QStringList>(part), this);
    }
  }
  row->addStretch(1);
  // The line is split over several labels, so the whole sentence is given as one name for
  // assistive technology.
  setAccessibleName(instruction_name(parts));
}

// ---- the progress strip ----

ProgressSegments::ProgressSegments(Reduced reduced, std::shared_ptr<const Clock> clock, QWidget* parent)
    : QWidget(parent),
      reduced_(reduced ? std::move(reduced) : Reduced([] { return false; })),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      birth_(clock_->monotonic()),
      accent_(theme::CYAN),
      timer_(new QTimer(this)) {
  // The width fits eight segments at a pitch of 30, each 24 wide: 7 * 30 + 24 = 234. A different
  // number of steps needs a different width here.
  setFixedSize(234, 22);
  setAccessibleName(QStringLiteral("Tour progress"));
  timer_->setInterval(50);
  connect(timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void ProgressSegments::set_view(const std::optional<TourView>& view, const QString& accent) {
  view_ = view;
  accent_ = accent;
  // The index counts from zero, so index 2 of 8 reads "Step 3 of 8".
  if (view_) setAccessibleDescription(QStringLiteral("Step %1 of %2").arg(view_->index + 1).arg(view_->total));
  update();
}

// The order of the tests decides: the current step reads "current" even when it is done, and an
// earlier step reads "skipped" only if it is not in the done set. At index 3 with the first and
// third steps done, the list starts done, skipped, done, current, and the rest are ahead. Without
// a view every segment is ahead.
QStringList ProgressSegments::states() const {
  QStringList out;
  for (int i = 0; i < STEPS.size(); ++i) {
    if (!view_) out.append(QStringLiteral("ahead"));
    else if (i == view_->index) out.append(QStringLiteral("current"));
    else if (view_->done_steps.contains(STEPS.at(i))) out.append(QStringLiteral("done"));
    else if (i < view_->index) out.append(QStringLiteral("skipped"));
    else out.append(QStringLiteral("ahead"));
  }
  return out;
}

bool ProgressSegments::animating() const { return timer_->isActive(); }

// Swings between 0 and 1 about every two seconds (2 * pi / 3.2), starting from 0.5 at
// construction. Reduced motion gives a steady 0.
double ProgressSegments::glow() const {
  if (reduced_()) return 0.0;
  return 0.5 + 0.5 * std::sin(3.2 * (clock_->monotonic() - birth_));
}

void ProgressSegments::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Reduced motion is asked at each show, so a still strip costs no repaints; glow() asks again at
  // each paint.
  if (!reduced_()) timer_->start();
}

void ProgressSegments::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_->stop();
}

void ProgressSegments::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double g = glow();
  const QStringList all = states();
  for (int i = 0; i < all.size(); ++i) {
    const QRectF segment(30.0 * i, 8.5, 24, 5);
    const QString& state = all.at(i);
    p.setPen(Qt::NoPen);
    if (state == QStringLiteral("current")) {
      // The halo's alpha goes from 30 to 70 with the glow, and stays at 30 under reduced motion.
      p.setBrush(token(accent_, static_cast<int>(30 + 40 * g)));
      p.drawRoundedRect(segment.adjusted(-2, -3, 2, 3), 5, 5);
      p.setBrush(QColor(accent_));
      p.drawRoundedRect(segment, 2.5, 2.5);
    } else if (state == QStringLiteral("done")) {
      p.setBrush(token(theme::CYAN, 210));
      p.drawRoundedRect(segment, 2.5, 2.5);
    } else if (state == QStringLiteral("skipped")) {
      p.setBrush(Qt::NoBrush);
      // The half pixel inset below centres the one pixel pen so that the hollow outline is as
      // large as a filled segment.
      p.setPen(QPen(token(theme::EDGE, 150), 1));
      p.drawRoundedRect(segment.adjusted(0.5, 0.5, -0.5, -0.5), 2.5, 2.5);
    } else {
      p.setBrush(token(theme::EDGE, 55));
      p.drawRoundedRect(segment, 2.5, 2.5);
    }
  }
}

// ---- the waiting dot ----

Breath::Breath(Reduced reduced, std::shared_ptr<const Clock> clock, QWidget* parent)
    : QWidget(parent),
      reduced_(reduced ? std::move(reduced) : Reduced([] { return false; })),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      birth_(clock_->monotonic()),
      accent_(theme::CYAN),
      timer_(new QTimer(this)) {
  setFixedSize(18, 18);
  timer_->setInterval(40);
  connect(timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void Breath::set_accent(const QString& accent) {
  accent_ = accent;
  update();
}

// One breath takes about 2.6 seconds (2 * pi / 2.4). Reduced motion holds the middle value, which
// leaves the halo visible at radius 6.5 instead of at its smallest.
double Breath::breath() const {
  if (reduced_()) return 0.5;
  return 0.5 + 0.5 * std::sin(2.4 * (clock_->monotonic() - birth_));
}

bool Breath::animating() const { return timer_->isActive(); }

void Breath::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!reduced_()) timer_->start();
}

void Breath::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_->stop();
}

void Breath::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double b = breath();
  const QPointF centre(9, 9);
  QRadialGradient halo(centre, 9);
  halo.setColorAt(0, token(accent_, static_cast<int>(90 + 80 * b)));
  halo.setColorAt(1, token(accent_, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(halo);
  // The radius runs from 4 to 9, and 9 just reaches the edge of the 18 pixel widget. The gradient
  // keeps its own radius of 9, so a smaller disc shows only the brighter inner part.
  const double r = 4 + 5 * b;
  p.drawEllipse(centre, r, r);
  p.setBrush(QColor(accent_));
  p.drawEllipse(centre, 3.2, 3.2);
}

// ---- the check mark ----

Check::Check(Reduced reduced, QWidget* parent)
    : QWidget(parent), reduced_(reduced ? std::move(reduced) : Reduced([] { return false; })), accent_(theme::CYAN) {
  setFixedSize(26, 26);
}

void Check::set_accent(const QString& accent) {
  accent_ = accent;
  update();
}

// Both parts share one progress value and overlap: the ring is full at 0.55, while the tick starts
// at 0.35 and ends at 1. At 0.45 the ring is about 82 percent drawn and the tick about 15 percent.
double Check::ring(double p) { return std::min(1.0, p / 0.55); }
double Check::tick(double p) { return std::max(0.0, (p - 0.35) / 0.65); }

void Check::set_progress(double progress) {
  progress_ = progress;
  update();
}

void Check::play() {
  ++plays_;
  // A running animation is stopped first, since it would otherwise go on overwriting the progress
  // set below.
  if (animation_) animation_->stop();
  if (reduced_()) {
    // Reduced motion jumps to the finished mark; the play is still counted.
    set_progress(1.0);
    return;
  }
  // Created on first use and then kept, so valueChanged is connected only once however often the
  // mark is played.
  if (!animation_) {
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(520);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    connect(animation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { set_progress(value.toDouble()); });
  }
  set_progress(0.0);
  animation_->start();
}

void Check::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double r = ring(progress_);
  const double t = tick(progress_);
  p.setPen(Qt::NoPen);
  p.setBrush(token(accent_, static_cast<int>(40 * r)));
  p.drawEllipse(QRectF(1, 1, 24, 24));
  // With no progress the arc is left out, as a round cap could leave a dot at 12 o'clock.
  if (r > 0) {
    QPen pen(QColor(accent_), 1.6);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // From 12 o'clock, clockwise (negative angles in the toolkit's sixteenths of a degree).
    p.drawArc(QRectF(1.8, 1.8, 22.4, 22.4), 90 * 16, -static_cast<int>(std::lround(360.0 * r * 16)));
  }
  if (t > 0) {
    const QPointF a(7.6, 13.4), b(11.4, 17.0), c(18.6, 9.4);
    const double first = std::hypot(b.x() - a.x(), b.y() - a.y());
    const double second = std::hypot(c.x() - b.x(), c.y() - b.y());
    // The tick is drawn by distance, so the pen moves evenly round the corner at b. The strokes
    // are about 5.2 and 10.5 long; at t = 0.5 the length is about 7.9, which is the whole short
    // stroke and a quarter of the long one.
    const double length = (first + second) * std::min(1.0, t);
    // Maps a distance along the tick to a point, and stops at c if the distance runs past the end.
    auto at = [&](double d) {
      if (d <= first) return a + (b - a) * (d / first);
      return b + (c - b) * (std::min(d - first, second) / second);
    };
    QPainterPath path(at(0));
    // The last of the 23 samples falls exactly on the wanted length.
    for (int i = 1; i < 24; ++i) path.lineTo(at(length * i / 23.0));
    QPen pen(QColor(accent_), 2.2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  }
}

// ---- the tile glyphs ----

Glyph::Glyph(const QString& k, const QString& a, QWidget* parent) : QWidget(parent), kind(k), accent(a) {
  setFixedSize(34, 34);
}

void Glyph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(token(accent, 30));
  p.drawRoundedRect(QRectF(0, 0, 34, 34), 10, 10);
  QPen pen(QColor(accent), 1.6);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The shapes below use coordinates relative to the tile's centre, so they run from about -9 to
  // 9.
  p.translate(17, 17);
  if (kind == QStringLiteral("mic")) {
    p.drawRoundedRect(QRectF(-3.4, -9, 6.8, 11.5), 3.4, 3.4);
    QPainterPath cradle(QPointF(-6.5, -2));
    cradle.cubicTo(QPointF(-6.5, 7), QPointF(6.5, 7), QPointF(6.5, -2));
    p.drawPath(cradle);
    p.drawLine(QPointF(0, 5.2), QPointF(0, 8.6));
  } else if (kind == QStringLiteral("mail")) {
    p.drawRoundedRect(QRectF(-9, -6.5, 18, 13), 2.5, 2.5);
    p.drawPolyline(QPolygonF({QPointF(-8, -5), QPointF(0, 1), QPointF(8, -5)}));
  } else if (kind == QStringLiteral("chat")) {
    QPainterPath body;
    body.addRoundedRect(QRectF(-9, -8, 18, 13), 5, 5);
    QPainterPath tail;
    tail.addPolygon(QPolygonF({QPointF(-5, 4), QPointF(-7, 9), QPointF(-1, 5)}));
    tail.closeSubpath();
    // Uniting the two paths removes the line where the tail meets the bubble.
    p.drawPath(body.united(tail));
  } else if (kind == QStringLiteral("doc")) {
    p.drawPolygon(QPolygonF({QPointF(-6.5, -9), QPointF(3, -9), QPointF(7, -5), QPointF(7, 9), QPointF(-6.5, 9)}));
    for (double y : {-2.0, 1.5, 5.0}) p.drawLine(QPointF(-3.5, y), QPointF(4, y));
  } else if (kind == QStringLiteral("speaker")) {
    p.drawPolygon(QPolygonF({QPointF(-8, -3), QPointF(-4.5, -3), QPointF(0, -7), QPointF(0, 7), QPointF(-4.5, 3),
                             QPointF(-8, 3)}));
    // Each arc spans 90 degrees, from -45 to 45, and so opens to the right of the speaker.
    for (double r : {4.0, 7.5}) p.drawArc(QRectF(-r + 1.5, -r, 2 * r, 2 * r), -45 * 16, 90 * 16);
  } else {
    // Any other kind gets a spark of eight rays, 45 degrees apart and alternately long and short,
    // each starting 2 pixels from the centre.
    for (int i = 0; i < 8; ++i) {
      const double angle = i * M_PI / 4.0;
      const double outer = (i % 2 == 0) ? 8.0 : 4.5;
      p.drawLine(QPointF(2 * std::cos(angle), 2 * std::sin(angle)),
                 QPointF(outer * std::cos(angle), outer * std::sin(angle)));
    }
  }
}

// ---- the night background ----

Background::Background(QWidget* parent) : QWidget(parent), accent_(theme::CYAN) {
  // Mouse events pass through to the widgets around it, so the backdrop never takes a click.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Background::set_accent(const QString& accent) {
  accent_ = accent;
  update();
}

void Background::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = width();
  const double h = height();
  p.fillRect(rect(), QColor(theme::WINDOW_BG));
  // Both glows are centred outside the widget and scale with its width, so only their soft edges
  // show. At a width of 1000 this one sits at (820, -60) with radius 620. They are translucent and
  // need the solid fill beneath them.
  QRadialGradient glow(QPointF(0.82 * w, -60), 0.62 * w);
  glow.setColorAt(0, token(accent_, 46));
  glow.setColorAt(1, token(accent_, 0));
  p.fillRect(rect(), glow);
  QRadialGradient low(QPointF(-40, h + 40), 0.5 * w);
  low.setColorAt(0, token(theme::CYAN, 16));
  low.setColorAt(1, token(theme::CYAN, 0));
  p.fillRect(rect(), low);
  p.setPen(QPen(QColor(255, 255, 255, 18), 1));
  // The half pixel offset puts the one pixel line on a single pixel row, which keeps it sharp with
  // antialiasing on.
  p.drawLine(QPointF(24, 0.5), QPointF(w - 24, 0.5));
}

}  // namespace vesk::tour
