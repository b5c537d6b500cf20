/*
 * Carries the style sheet of the pebble's controls and draws their glyphs as vector paths, in
 * logical pixels measured from the button's centre. The mode button lets the style paint itself
 * whole and adds its glyph on top. The transport button asks the style for an empty frame first,
 * then picks a shape from its kind and text. Glyph colours are set here in code, so a change of
 * colour in the sheet does not reach them.
 */
#include "surfaces/pebble_buttons.h"

#include "surfaces/paint_guard.h"
#include "surfaces/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace vesk::surfaces::pebble {

// An id outranks a state in a style sheet, so `#primary` needs its own hover and disabled rules:
// `QPushButton:disabled` alone would leave its cyan fill in place.
const QString POPUP_STYLE = QStringLiteral(
    "QWidget { color: #EEF6FA; font-family: \"Segoe UI\"; font-size: 12px; }\n"
    "QWidget#pebbleControls, QFrame#pebbleCaption { background: transparent; }\n"
    "QLabel { background: transparent; border: none; }\n"
    "QPushButton { background: transparent; border: 1px solid transparent; border-radius: 14px; padding: 5px 9px; min-height: 22px; }\n"
    "QPushButton:hover, QPushButton:focus { background: #284858; border-color: #608491; }\n"
    "QPushButton:disabled { color: #617A87; }\n"
    "QPushButton#primary { background: #34D8ED; color: #08212A; font-weight: 600; }\n"
    "QPushButton#primary:hover { background: #74E8F5; }\n"
    // A Finish that cannot be pressed (before recording, while finishing, once done) must not look
    // like the card's one live action.
    "QPushButton#primary:disabled { background: transparent; border-color: #496675; color: #617A87; }\n"
    "QPushButton#speedButton { border: 1px solid #496675; border-radius: 13px; }\n"
    "QPushButton#speedChip { padding: 4px 4px; }\n"
    "QPushButton#speedChip:checked { background: #28515F; border-color: #608491; color: #FFFFFF; }\n"
    "QComboBox { background: transparent; border: 1px solid #496675; border-radius: 13px; padding: 5px 24px 5px 9px; min-height: 22px; }\n"
    "QComboBox::drop-down { border: none; width: 22px; }\n"
    "QComboBox::down-arrow { image: none; }\n"
    "QComboBox QAbstractItemView { background: #172E3D; color: #EEF6FA; selection-background-color: #28515F; border: 1px solid #496675; }\n"
    "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }\n"
    "QScrollBar:vertical { width: 5px; background: transparent; }\n"
    "QScrollBar::handle:vertical { background: #557382; border-radius: 2px; min-height: 20px; }\n"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }");

ModeButton::ModeButton(QString mode_name, QWidget* parent) : QPushButton(parent), mode(std::move(mode_name)) {
  // The glyphs do not scale with the button; the tallest reaches about 10 px from the centre, well
  // inside the 18 px available here.
  setFixedSize(38, 36);
}

void ModeButton::paintEvent(QPaintEvent* event) {
  guarded_paint("mode button", [&] {
    QPushButton::paintEvent(event);  // the style's background, hover and focus
    // Opened only after the base has painted, since a widget takes one active painter at a time.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    QPen pen(QColor::fromString(theme::TEXT), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (mode == QLatin1String("dictation")) {
      // The radius is half the width of 6.8, so the capsule's ends are full half circles.
      p.drawRoundedRect(QRectF(-3.4, -9.5, 6.8, 12), 3.4, 3.4);
      QPainterPath cradle(QPointF(-6.7, -2.5));
      // The curve's lowest point is (-2.5 + 3·7 + 3·7 - 2.5) / 8 = 4.6, so the stem starting at y
      // = 5 meets it within the pen's width.
      cradle.cubicTo(QPointF(-6.7, 7), QPointF(6.7, 7), QPointF(6.7, -2.5));
      p.drawPath(cradle);
      p.drawLine(QPointF(0, 5), QPointF(0, 9));
      p.drawLine(QPointF(-3.5, 9), QPointF(3.5, 9));
    } else {
      // The outline mirrors itself about y = 0; a change to a point in the upper half needs its
      // twin in the lower.
      QPainterPath body(QPointF(-8, -3.2));
      body.lineTo(-4.7, -3.2);
      body.lineTo(0, -7.2);
      body.quadTo(QPointF(1.5, -8.4), QPointF(1.5, -6.4));
      body.lineTo(1.5, 6.4);
      body.quadTo(QPointF(1.5, 8.4), QPointF(0, 7.2));
      body.lineTo(-4.7, 3.2);
      body.lineTo(-8, 3.2);
      body.quadTo(QPointF(-9, 3.2), QPointF(-9, 2.2));
      body.lineTo(-9, -2.2);
      body.quadTo(QPointF(-9, -3.2), QPointF(-8, -3.2));
      body.closeSubpath();
      p.drawPath(body);
      pen.setWidthF(1.8);
      // The painter keeps its own copy of the pen, so the new width counts only once it is set
      // again.
      p.setPen(pen);
      QPainterPath wave(QPointF(5, -5.5));
      wave.cubicTo(QPointF(9, -3), QPointF(9, 3), QPointF(5, 5.5));
      p.drawPath(wave);
    }
  });
}

TransportButton::TransportButton(const QString& text, QString kind_name, QWidget* parent)
    : QPushButton(text, parent), kind(std::move(kind_name)) {}

void TransportButton::paintEvent(QPaintEvent* event) {
  guarded_paint("transport button", [&] {
    const bool pause = text() == QLatin1String("Pause");
    const bool resume = text() == QLatin1String("Resume");
    // Compared with the literal English captions: a renamed or translated "Pause" would fall
    // through to the text button.
    if (kind == QLatin1String("play") && !pause && !resume) {
      QPushButton::paintEvent(event);  // "Replay", "Retry": a text button
      return;
    }
    {
      // This block ends the style painter before the next painter opens on the same widget. Text
      // and icon are cleared only in the option, so `text()` still decides the glyph.
      QStylePainter frame(this);
      QStyleOptionButton option;
      initStyleOption(&option);
      option.text.clear();
      option.icon = QIcon();
      frame.drawControl(QStyle::CE_PushButton, option);
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Disabled is tested first, so a disabled primary button gets the grey ink rather than the
    // dark one meant for its cyan fill.
    const QString ink = !isEnabled() ? QStringLiteral("#617A87")
                        : objectName() == QLatin1String("primary") ? QStringLiteral("#08212A")
                                                                    : theme::TEXT;
    p.setBrush(QColor::fromString(ink));
    p.translate(width() / 2.0, height() / 2.0);
    QPainterPath triangle(QPointF(-5, -6));
    triangle.lineTo(4, 0);
    triangle.lineTo(-5, 6);
    triangle.closeSubpath();
    if (kind == QLatin1String("play")) {
      if (pause) {
        p.drawRoundedRect(QRectF(-5, -6, 3, 12), 1, 1);
        p.drawRoundedRect(QRectF(2, -6, 3, 12), 1, 1);
      } else {
        p.drawPath(triangle);
      }
      return;
    }
    // Flips the x axis about the centre: the triangle then points left and the bar moves from 5..7
    // to -7..-5. The frame is already drawn and stays as it is.
    if (kind == QLatin1String("previous")) p.scale(-1, 1);
    p.drawPath(triangle);
    p.drawRoundedRect(QRectF(5, -6, 2, 12), 0.7, 0.7);
  });
}

}  // namespace vesk::surfaces::pebble
