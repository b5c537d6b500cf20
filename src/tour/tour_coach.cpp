/*
 * Places, words and paints the guide card beside a target on screen. While following, a timer
 * calls refresh(), which asks the target callback for a text and a rectangle, sizes the card to
 * the text, and lets coach_position() choose the side. Docking suspends this: refresh() returns at
 * once until undock(). The flags below_ and docked_ link layout and painting, because
 * set_margins() reserves the room in which paintEvent() draws the tail.
 */
#include "tour/tour_coach.h"

#include "surfaces/non_activating.h"
#include "surfaces/theme.h"
#include "tour/tour_paint.h"
#include "tour/tour_window.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vesk::tour {

namespace theme = surfaces::theme;

// There is a hint only while recording, and only for three steps. The second field names what to
// point at. A language or style already chosen is tested before the expanded state, so the owner
// is told to speak even when the pill is closed.
std::optional<CoachHint> coach_hint(const QString& step, const QString& phase, bool expanded,
                                    const std::optional<QString>& output_language, const std::optional<QString>& style,
                                    const QString& shortcut) {
  if (phase != QStringLiteral("recording")) return std::nullopt;
  const QString rest = QStringLiteral("Rest the pointer on the pill to see its buttons.");
  if (step == QStringLiteral("dictate"))
    return CoachHint{QStringLiteral("Say a sentence, then press %1 again.").arg(shortcut), QStringLiteral("pill")};
  if (step == QStringLiteral("translate")) {
    if (output_language)
      return CoachHint{QStringLiteral("Now speak. Vesk writes it in %1. Press %2 to finish.").arg(*output_language, shortcut),
                       QStringLiteral("pill")};
    if (!expanded) return CoachHint{rest, QStringLiteral("pill")};
    return CoachHint{QStringLiteral("Press Translate and choose a language."), QStringLiteral("translate")};
  }
  if (step == QStringLiteral("polish")) {
    if (style)
      return CoachHint{QStringLiteral("Now speak. Vesk makes it %1 when you press %2.").arg(style->toLower(), shortcut),
                       QStringLiteral("pill")};
    if (!expanded) return CoachHint{rest, QStringLiteral("pill")};
    return CoachHint{QStringLiteral("Press Polish and choose a style."), QStringLiteral("polish")};
  }
  return std::nullopt;
}

// Centres the card over the target and prefers the place above it. With gap 10, margin 8 and an
// area starting at 0, a 300 by 80 card for a target at (800, 900) sized 320 by 60 gets x = 960 -
// 150 = 810 and y = 900 - 10 - 80 = 810. If the target's top were 50, y would be -40, less than
// the margin, so the card goes below at 50 + 60 + 10 = 120.
CoachPlace coach_position(const QRectF& target, QSizeF size, const QRectF& area, double gap, double margin) {
  const double w = size.width();
  const double h = size.height();
  double x = std::nearbyint(target.center().x() - w / 2.0);
  // The lower bound wins when the card is wider than the room.
  x = std::max(area.left() + margin, std::min(x, area.left() + area.width() - margin - w));
  const double above = std::nearbyint(target.top() - gap - h);
  if (above >= area.top() + margin) return {int(x), int(above), false};
  return {int(x), int(std::nearbyint(target.top() + target.height() + gap)), true};
}

TourCoach::TourCoach(Target target, QWidget* parent)
    : QWidget(parent), target_(std::move(target)), follow_timer_(new QTimer(this)) {
  surfaces::non_activating(this);
  // Named for assistive technology and the event script; the card shows no title bar.
  setWindowTitle(QStringLiteral("Vesk guide"));
  setStyleSheet(tour_style() + QStringLiteral("\nQLabel#coachText { color: %1; font-size: 13px; }").arg(theme::TEXT));
  column_ = new QVBoxLayout(this);
  column_->setSpacing(10);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("coachText"));
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setMaximumWidth(MAX_TEXT);
  column_->addWidget(text_);
  actions_ = new QWidget(this);
  auto* row = new QHBoxLayout(actions_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addStretch(1);
  auto* skip = new QPushButton(QStringLiteral("Skip"), actions_);
  skip->setObjectName(QStringLiteral("tourQuiet"));
  skip->setAccessibleName(QStringLiteral("Skip"));
  skip->setFocusPolicy(Qt::NoFocus);
  auto* back = new QPushButton(QStringLiteral("Back to the tour"), actions_);
  back->setObjectName(QStringLiteral("small"));
  back->setAccessibleName(QStringLiteral("Back to the tour"));
  back->setFocusPolicy(Qt::NoFocus);
  row->addWidget(skip);
  row->addWidget(back);
  column_->addWidget(actions_);
  actions_->hide();
  connect(skip, &QPushButton::clicked, this, &TourCoach::skip_requested);
  connect(back, &QPushButton::clicked, this, &TourCoach::back_requested);
  // The target is polled, so the card keeps up with a target that moves without having to be told.
  follow_timer_->setInterval(60);
  connect(follow_timer_, &QTimer::timeout, this, &TourCoach::refresh);
  set_margins();
}

QString TourCoach::text() const { return text_->text(); }

bool TourCoach::following() const { return follow_timer_->isActive(); }

void TourCoach::follow(bool on) {
  if (on) {
    follow_timer_->start();
    // Places the card at once instead of waiting for the first tick.
    refresh();
  } else {
    follow_timer_->stop();
    hide();
  }
}

void TourCoach::set_text(const QString& text) {
  // refresh() comes here on each tick, so an unchanged text must not touch the label or the count.
  if (text_->text() == text) return;
  text_->setText(text);
  ++text_sets_;
}

// The side facing the target gets 12 + 8 = 20 pixels and the other 12; a docked card has no tail
// and gets 12 on both. The 34 on the left clears the dot, whose halo ends at 19 + 8 = 27.
void TourCoach::set_margins() {
  const int top = 12 + ((below_ && !docked_) ? TAIL : 0);
  const int bottom = 12 + ((!below_ && !docked_) ? TAIL : 0);
  column_->setContentsMargins(34, top, 16, bottom);
}

void TourCoach::show_quietly() {
  // The native no-activate styles go on before every show, so the card never takes the focus.
  surfaces::no_activate_native(this);
  if (!isVisible()) show();
}

void TourCoach::showEvent(QShowEvent* event) {
  surfaces::no_activate_native(this);
  QWidget::showEvent(event);
}

void TourCoach::refresh() {
  // A docked card keeps its corner even if the timer is still running.
  if (docked_) return;
  std::optional<std::pair<QString, std::optional<QRectF>>> answer;
  if (target_) answer = target_();
  // A text without a rectangle also hides the card, as there is nothing to point at.
  if (!answer || !answer->second) {
    hide();
    return;
  }
  const QRectF target = *answer->second;
  actions_->hide();
  set_text(answer->first);
  QRectF area(0, 0, 1920, 1080);
  if (QScreen* screen = QGuiApplication::screenAt(target.center().toPoint())) area = screen->availableGeometry();
  else if (QScreen* primary = QGuiApplication::primaryScreen()) area = primary->availableGeometry();
  // The size must reflect the new text and the current margins before the place is worked out from
  // it.
  set_margins();
  adjustSize();
  CoachPlace place = coach_position(target, size(), area);
  if (place.below != below_) {
    // The tail's room only moves between the top and bottom margins; the height stays.
    below_ = place.below;
    set_margins();
    adjustSize();
  }
  // Keeps the tail's tip 22 pixels from either side, which is the 14 pixel corner radius plus half
  // the tail's base. A target centred 2 pixels into the card still gives 22. The inner max keeps
  // the upper bound from falling under the lower one on a card narrower than 44 pixels, which
  // std::clamp does not allow.
  tail_x_ = std::clamp(target.center().x() - place.x, 22.0, std::max(22.0, width() - 22.0));
  move(place.x, place.y);
  show_quietly();
  update();
}

void TourCoach::dock(const QString& text, const QRect& area, const QString& side) {
  docked_ = true;
  // paintEvent() reads this flag even when docked, so it is reset along with the target's side.
  below_ = false;
  set_text(text);
  actions_->show();
  set_margins();
  adjustSize();
  // Any side other than "left" means right. Left plus width is used because QRect::right() is one
  // pixel less: for a 1920 wide area at 0 and a 330 wide card, x is 1566.
  const int x = side == QStringLiteral("left") ? area.left() + 24 : area.left() + area.width() - width() - 24;
  const int y = area.top() + area.height() - height() - 24;
  move(x, y);
  show_quietly();
  update();
}

void TourCoach::undock() {
  // Clearing the flag lets the next refresh() place the card again; until then it stays hidden.
  docked_ = false;
  actions_->hide();
  set_margins();
  hide();
}

void TourCoach::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double tail = docked_ ? 0 : TAIL;
  QRectF body = QRectF(rect()).adjusted(1, 1, -1, -1);
  if (below_) body.setTop(body.top() + tail);
  else body.setBottom(body.bottom() - tail);
  QPainterPath outline;
  outline.addRoundedRect(body, 14, 14);
  if (tail > 0) {
    QPolygonF triangle;
    if (below_) {
      // The triangle's base lies half a pixel inside the body, so the two shapes overlap and unite
      // into one outline with no seam.
      const double edge = body.top() + 0.5;
      triangle << QPointF(tail_x_ - 8, edge) << QPointF(tail_x_ + 8, edge) << QPointF(tail_x_, body.top() - tail);
    } else {
      const double edge = body.bottom() - 0.5;
      triangle << QPointF(tail_x_ - 8, edge) << QPointF(tail_x_ + 8, edge) << QPointF(tail_x_, body.bottom() + tail);
    }
    QPainterPath tip;
    tip.addPolygon(triangle);
    tip.closeSubpath();
    outline = outline.united(tip);
  }
  // The wide faint stroke, one pixel lower, is a shadow and has to be painted before the body
  // covers its inner half.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0, 7, 12, 40), 4));
  p.drawPath(outline.translated(0, 1));
  p.setBrush(QColor(17, 34, 46, 250));
  p.setPen(QPen(QColor(QStringLiteral("#496675")), 0.9));
  p.drawPath(outline);
  // Lines the dot up with the first line of text, not the middle of the card, so it stays put when
  // the text wraps.
  const double dot_y = body.top() + 12 + QFontMetricsF(text_->font()).height() / 2.0;
  const QPointF centre(19, dot_y);
  QRadialGradient halo(centre, 8);
  halo.setColorAt(0, token(theme::CYAN, 150));
  halo.setColorAt(1, token(theme::CYAN, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(halo);
  p.drawEllipse(centre, 8, 8);
  p.setBrush(QColor(theme::CYAN));
  p.drawEllipse(centre, 3.4, 3.4);
}

}  // namespace vesk::tour
