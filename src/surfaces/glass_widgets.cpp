#include "surfaces/glass_widgets.h"

#include "surfaces/glass.h"
#include "surfaces/paint_guard.h"
#include "surfaces/theme.h"

#include <QEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QWheelEvent>

#include <algorithm>

namespace vesk::surfaces::theme {

namespace {

// Panels paint themselves; a style sheet never paints under them.
void paint_own_background(QWidget* w) {
  w->setAttribute(Qt::WA_StyledBackground, false);
  w->setAutoFillBackground(false);
}

// A style sheet with a background switches the styled background back on when it polishes the
// widget; switch it off again after every polish.
bool keep_own_background(QWidget* w, QEvent* event, bool handled) {
  if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange) paint_own_background(w);
  return handled;
}

}  // namespace

GlassPanel::GlassPanel(QWidget* parent, bool notch_, double radius_, bool shadow_, std::shared_ptr<const Clock> clock)
    : QFrame(parent), notch(notch_), radius(radius_), shadow(shadow_), clock_(clock ? std::move(clock) : SystemClock::shared()) {
  paint_own_background(this);
}

bool GlassPanel::event(QEvent* event) { return keep_own_background(this, event, QFrame::event(event)); }

QRectF GlassPanel::glass_rect() const {
  return QRectF(rect()).adjusted(1, notch ? MARK_ROOM : 1, -1, -1);
}

void GlassPanel::paintEvent(QPaintEvent*) {
  guarded_paint("GlassPanel", [this] {
    QPainter p(this);
    Glass glass;
    glass.radius = radius;
    glass.notch = notch;
    glass.shadow = shadow;
    glass.alpha = 240;
    glass.clock = clock_.get();
    paint_glass(p, glass_rect(), glass);
  });
}

SurfacePanel::SurfacePanel(QWidget* parent, bool, double, bool) : QFrame(parent) { paint_own_background(this); }

bool SurfacePanel::event(QEvent* event) { return keep_own_background(this, event, QFrame::event(event)); }

void SurfacePanel::paintEvent(QPaintEvent*) {
  guarded_paint("SurfacePanel", [this] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromString(CARD));
    p.drawRoundedRect(QRectF(rect()), RADIUS, RADIUS);
  });
}

GlassSwitch::GlassSwitch(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
  setCursor(Qt::PointingHandCursor);
}

void GlassSwitch::set_accent(const std::optional<QString>& color) {
  accent_ = color;
  update();
}

QSize GlassSwitch::sizeHint() const {
  const QFontMetrics metrics(font());
  int width = TRACK_WIDTH + 6;
  if (!text().isEmpty()) width += 10 + metrics.horizontalAdvance(text());
  return {width, std::max(TRACK_HEIGHT + 10, metrics.height() + 8)};
}

bool GlassSwitch::hitButton(const QPoint& pos) const { return contentsRect().contains(pos); }

void GlassSwitch::paintEvent(QPaintEvent*) {
  guarded_paint("GlassSwitch", [this] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.5);
    const QRectF track(3, (height() - TRACK_HEIGHT) / 2.0, TRACK_WIDTH, TRACK_HEIGHT);
    const bool on = isChecked();

    p.setPen(Qt::NoPen);
    p.setBrush(on ? tint(accent_.value_or(CYAN), 215) : QColor::fromString(TRACK));
    p.drawRoundedRect(track, TRACK_HEIGHT / 2.0, TRACK_HEIGHT / 2.0);

    const double knob = 14;
    const double knob_x = on ? track.right() - knob - 3 : track.left() + 3;
    p.setBrush(QColor::fromString(on ? ACCENT_INK : W_MUTED));
    p.drawEllipse(QRectF(knob_x, track.top() + 3, knob, knob));

    if (hasFocus()) {
      const QRectF ring = track.adjusted(-2.5, -2.5, 2.5, 2.5);
      p.setPen(QPen(QColor::fromString(CYAN), 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
    }

    if (!text().isEmpty()) {
      p.setPen(QColor::fromString(TEXT));
      p.setFont(font());
      const QRectF label(track.right() + 10, 0, std::max(0.0, width() - 2 - (track.right() + 10)), height());
      p.drawText(label, Qt::AlignVCenter | Qt::AlignLeft, text());
    }
  });
}

void GlassSwitch::focusInEvent(QFocusEvent* event) {
  QCheckBox::focusInEvent(event);
  update();
}

void GlassSwitch::focusOutEvent(QFocusEvent* event) {
  QCheckBox::focusOutEvent(event);
  update();
}

GlassCombo::GlassCombo(QWidget* parent) : QComboBox(parent) {
  connect(this, &QComboBox::currentTextChanged, this, [this] { refresh_tip(); });
}

int GlassCombo::text_room() const {
  QStyleOptionComboBox option;
  initStyleOption(&option);
  QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  // The label is drawn a pixel in from each side of the field, after the icon and its gap.
  int room = field.width() - 2;
  if (!option.currentIcon.isNull()) room -= option.iconSize.width() + 4;
  return std::max(0, room);
}

QSize GlassCombo::sizeHint() const { return with_label_room(QComboBox::sizeHint()); }

QSize GlassCombo::minimumSizeHint() const { return with_label_room(QComboBox::minimumSizeHint()); }

QSize GlassCombo::with_label_room(QSize measured) const {
  // A box held to one width keeps it, and one sized by a least contents length is meant to cut.
  if (!measured.isValid() || minimumWidth() == maximumWidth()) return measured;
  const auto policy = sizeAdjustPolicy();
  if (policy != AdjustToContents && policy != AdjustToContentsOnFirstShow) return measured;
  // The toolkit measures its entries by their ink, which is narrower than the advance the label
  // needs, and a style sheet can take the drop-down from the field a second time: so the room is
  // measured here, entry by entry, against the field the style gives at the measured width.
  const QFontMetrics metrics = fontMetrics();
  int widest = placeholderText().isEmpty() ? 0 : metrics.horizontalAdvance(placeholderText());
  for (int i = 0; i < count(); ++i) {
    int needed = metrics.horizontalAdvance(itemText(i));
    if (!itemIcon(i).isNull()) needed += iconSize().width() + 4;
    widest = std::max(widest, needed);
  }
  QStyleOptionComboBox option;
  initStyleOption(&option);
  option.rect = QRect(QPoint(0, 0), measured);
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  // The label sits a pixel in from each side of the field (see text_room), and one pixel more
  // covers the rounding of a text's advance to whole pixels.
  const int short_by = widest + 3 - field.width();
  if (short_by > 0) measured.rwidth() += short_by;
  return measured;
}

QString GlassCombo::shown_text() const {
  const QString text = currentText();
  return fontMetrics().elidedText(text, Qt::ElideRight, text_room());
}

void GlassCombo::refresh_tip() {
  const QString whole = currentText();
  const bool cut = !isEditable() && shown_text() != whole;
  // A tooltip that is not the one this box set belongs to its owner.
  if (!toolTip().isEmpty() && toolTip() != tip_) return;
  tip_ = cut ? whole : QString();
  setToolTip(tip_);
}

bool GlassCombo::event(QEvent* event) {
  const bool handled = QComboBox::event(event);
  switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::Polish:
      refresh_tip();
      break;
    default:
      break;
  }
  return handled;
}

void GlassCombo::resizeEvent(QResizeEvent* event) {
  QComboBox::resizeEvent(event);
  refresh_tip();
}

void GlassCombo::paintEvent(QPaintEvent*) {
  guarded_paint("GlassCombo", [this] {
    // As the toolkit's combo box paints, with the current text elided to its field.
    {
      QStylePainter painter(this);
      painter.setPen(palette().color(QPalette::Text));
      QStyleOptionComboBox option;
      initStyleOption(&option);
      painter.drawComplexControl(QStyle::CC_ComboBox, option);
      if (currentIndex() < 0 && !placeholderText().isEmpty()) {
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
        option.currentText = placeholderText();
      }
      if (!isEditable()) option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, text_room());
      painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor::fromString(W_MUTED), 1.4);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const double cx = width() - 16, cy = height() / 2.0;
    QPainterPath chevron;
    chevron.moveTo(cx - 4, cy - 2.5);
    chevron.lineTo(cx, cy + 2.5);
    chevron.lineTo(cx + 4, cy - 2.5);
    p.drawPath(chevron);
  });
}

void GlassCombo::wheelEvent(QWheelEvent* event) { event->ignore(); }

}  // namespace vesk::surfaces::theme
