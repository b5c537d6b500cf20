/*
 * Shows a card in a side rail with a passing notice, a held notice or a preview of the last text.
 * The public state methods change held, notice, last_dismissed and the timer, and then refresh()
 * works out from those fields which widgets show. From there refresh() either fades the card in
 * and squeezes it into the rail's height, or hides it and undoes the squeezing. set_preview() only
 * stores its text, so a call to refresh() must follow before the card reflects it.
 */
#include "window/status_card.h"

#include "surfaces/theme.h"
#include "window/guard.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace vesk::window {

namespace theme = surfaces::theme;

// ---------------------------------------------------------------- dot

StatusDot::StatusDot(QString ready_color, int size, QWidget* parent)
    : QWidget(parent), ready_color_(ready_color.isEmpty() ? QString(theme::CYAN) : std::move(ready_color)) {
  setFixedSize(size, size);
}

void StatusDot::set_ready(bool ready) {
  ready_ = ready;
  update();
}

QColor StatusDot::color() const { return QColor(ready_ ? ready_color_ : QString(theme::CORAL)); }

void StatusDot::paintEvent(QPaintEvent*) {
  guarded([&] {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color());
    painter.drawEllipse(rect());
  });
}

// ---------------------------------------------------------------- card

RailCard::RailCard(QLabel* message_label, QPushButton* copy, QPushButton* fix, std::function<bool()> reduced_motion,
                   QWidget* parent)
    : QWidget(parent),
      message(message_label),
      copy_button(copy),
      fix_button(fix),
      reduced_motion_(std::move(reduced_motion)) {
  // paintEvent() draws the rounded background itself, so neither the style nor the palette may
  // fill the corners behind it.
  setAttribute(Qt::WA_StyledBackground, false);
  setAutoFillBackground(false);

  dot = new StatusDot(QString(theme::CYAN), 7, this);
  dot->set_ready(true);
  heading = new QLabel(QStringLiteral("LAST DICTATION"), this);
  heading->setObjectName(QStringLiteral("railHead"));
  close_button = new QPushButton(QStringLiteral("\u00D7"), this);
  close_button->setObjectName(QStringLiteral("railClose"));
  close_button->setAccessibleName(QStringLiteral("Dismiss message"));
  close_button->setToolTip(QStringLiteral("Dismiss"));
  close_button->setCursor(Qt::PointingHandCursor);
  preview = new QLabel(this);
  preview->setObjectName(QStringLiteral("railPreview"));
  preview->setWordWrap(true);
  // Dictated text can look like markup; the plain format shows it as it was written.
  preview->setTextFormat(Qt::PlainText);
  held_message = new QLabel(this);
  held_message->setObjectName(QStringLiteral("railMsg"));
  held_message->setWordWrap(true);
  held_message->setTextFormat(Qt::PlainText);
  held_message->setMinimumWidth(0);
  held_message->setAccessibleName(QStringLiteral("Status"));
  held_message->hide();
  message->setWordWrap(true);
  // A message cut to two lines shows its first two.
  message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  held_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(12, 10, 8, 10);
  column_->setSpacing(6);
  top_row_ = new QHBoxLayout();
  top_row_->setSpacing(8);
  top_row_->addWidget(dot, 0, Qt::AlignTop);
  // The message, the held message and the heading share this place in the row, and refresh() shows
  // at most one of them.
  top_row_->addWidget(message, 1);
  top_row_->addWidget(held_message, 1);
  top_row_->addWidget(heading, 1, Qt::AlignVCenter);
  top_row_->addWidget(close_button, 0, Qt::AlignTop);
  column_->addLayout(top_row_);
  column_->addWidget(preview);
  actions_ = new QHBoxLayout();
  actions_->setSpacing(6);
  actions_->addWidget(copy_button, 1);
  actions_->addWidget(fix_button, 1);
  column_->addLayout(actions_);

  timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, [this] { guarded([&] { expire(); }); });

  opacity = new QGraphicsOpacityEffect(this);
  opacity->setOpacity(1.0);
  setGraphicsEffect(opacity);
  fade = new QVariantAnimation(this);
  fade->setDuration(FADE_MS);
  fade->setEasingCurve(QEasingCurve::OutCubic);
  connect(fade, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { opacity->setOpacity(value.toDouble()); });

  connect(close_button, &QPushButton::clicked, this, [this] { guarded([&] { close_card(); }); });
  // An explicit hide keeps the card away when its parent is shown, until refresh() has something
  // to put in it.
  hide();
}

// Splits on runs of whitespace and keeps the first PREVIEW_WORDS: twelve words give ten and an
// ellipsis, ten give no ellipsis. Text with words in it also undoes an earlier dismissal; blank
// text only empties the preview.
void RailCard::set_preview(const QString& text) {
  const QStringList words = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  if (words.isEmpty()) {
    preview->clear();
    return;
  }
  last_dismissed = false;
  QString quoted = words.mid(0, PREVIEW_WORDS).join(QLatin1Char(' '));
  if (words.size() > PREVIEW_WORDS) quoted += QStringLiteral("\u2026");
  preview->setText(QStringLiteral("\u201C") + quoted + QStringLiteral("\u201D"));
}

// The Copy button's enabled state is part of the answer, so whoever enables or disables it should
// refresh the card afterwards.
bool RailCard::has_last() const { return copy_button->isEnabled() && !preview->text().isEmpty() && !last_dismissed; }

QLabel* RailCard::shown_message() const { return held ? held_message : message; }

void RailCard::refresh() {
  const bool last = has_last();
  const bool any = !notice.isEmpty();
  dot->set_ready(!held);
  dot->setVisible(any);
  message->setVisible(any && !held);
  held_message->setVisible(any && held);
  if (held) held_message->setText(notice);
  heading->setVisible(!any && last);
  preview->setVisible(last);
  copy_button->setVisible(last);
  fix_button->setVisible(last && fix_button->isEnabled());
  update();
  if (any || last) {
    // The card is shown before it is fitted, because fit_to_rail() tests the preview with
    // isVisible(), which is false inside a hidden card.
    appear();
    fit_to_rail();
    return;
  }
  timer->stop();
  fade->stop();
  hide();
  // fit_to_rail() may have hidden the companion and capped the labels; with the card gone, both
  // are put back.
  if (companion) companion->show();
  message->setMaximumHeight(QWIDGETSIZE_MAX);
  message->setToolTip({});
  held_message->setMaximumHeight(QWIDGETSIZE_MAX);
  held_message->setToolTip({});
}

void RailCard::appear() {
  // A card already on screen keeps its opacity, so repeated refreshes don't restart the fade.
  if (isVisible()) return;
  show();
  fade->stop();
  if (reduced_motion_ && reduced_motion_()) {
    opacity->setOpacity(1.0);
    return;
  }
  opacity->setOpacity(0.0);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  fade->start();
}

void RailCard::measure(QWidget* rail) {
  const QMargins margins = rail->layout()->contentsMargins();
  const int usable = std::max(1, std::max(rail->width(), rail->minimumWidth()) - margins.left() - margins.right());
  // Layouts cache their sizes. They are invalidated here because fit_to_rail() hides widgets and
  // caps labels between two measurements in the same pass.
  top_row_->invalidate();
  actions_->invalidate();
  column_->invalidate();
  const int needed = column_->hasHeightForWidth() ? column_->totalHeightForWidth(usable) : column_->totalMinimumSize().height();
  // The wrapped height becomes the card's minimum, which is how it enters the rail's total that
  // fit_to_rail() compares with the rail's real height.
  setMinimumHeight(needed);
  rail->layout()->invalidate();
}

// Undoes all earlier squeezing, then gives up space in a fixed order until the rail fits: the
// preview, the companion, and last the message beyond two lines. Starting afresh each time lets
// things return when the rail grows.
void RailCard::fit_to_rail() {
  QWidget* rail = parentWidget();
  if (rail == nullptr || rail->layout() == nullptr) return;
  // Style sheet fonts and padding must be in place before anything is measured.
  ensurePolished();
  for (QWidget* child : findChildren<QWidget*>()) child->ensurePolished();
  if (companion) companion->show();
  for (QLabel* label : {message, held_message}) {
    label->setMaximumHeight(QWIDGETSIZE_MAX);
    label->setToolTip({});
  }
  preview->setVisible(has_last());
  measure(rail);
  auto too_tall = [&] { return rail->layout()->totalMinimumSize().height() > rail->height(); };
  if (too_tall() && preview->isVisible()) {
    preview->hide();
    measure(rail);
  }
  if (too_tall() && companion && companion->isVisible()) {
    companion->hide();
    measure(rail);
  }
  if (too_tall()) {
    QLabel* shown = shown_message();
    // The tooltip carries the full text of a label that is about to be cut.
    shown->setToolTip(shown == held_message ? notice : message->text());
    shown->setMaximumHeight(2 * shown->fontMetrics().lineSpacing());
    measure(rail);
  }
}

// Needs the card to have its parent already: the filter goes on the parent of this moment, and
// without one no resize is followed.
void RailCard::watch_rail(QWidget* rail_companion) {
  companion = rail_companion;
  if (parentWidget() != nullptr) parentWidget()->installEventFilter(this);
}

bool RailCard::eventFilter(QObject* watched, QEvent* event) {
  // isHidden() looks at the card's own flag, so a card in a rail that is not yet on screen is
  // fitted too.
  if (watched == parentWidget() && event->type() == QEvent::Resize && !isHidden()) {
    guarded([&] { fit_to_rail(); });
  }
  return false;
}

void RailCard::show_notice(const QString& text) {
  notice = text;
  held = false;
  // Started before refresh(), which stops it again if the text is empty and there is no preview to
  // show.
  timer->start(SHOW_MS);
  refresh();
}

bool RailCard::pointer_inside() const {
  if (!isVisible()) return false;
  return underMouse() || rect().contains(mapFromGlobal(QCursor::pos()));
}

bool RailCard::focus_inside() const {
  QWidget* focus = QApplication::focusWidget();
  return focus != nullptr && (focus == this || isAncestorOf(focus));
}

void RailCard::expire() {
  if (pointer_inside() || focus_inside()) {
    timer->start(HOVER_MS);
    return;
  }
  clear_notice();
}

void RailCard::clear_notice() {
  // A held notice outlasts this call; release() drops held first so that its own call gets
  // through.
  if (held) return;
  notice.clear();
  timer->stop();
  refresh();
}

void RailCard::hold() {
  held = true;
  timer->stop();
  refresh();
}

void RailCard::release() {
  held = false;
  clear_notice();
}

void RailCard::close_card() {
  held = false;
  notice.clear();
  // Stays set until set_preview() receives text with words in it, so later refreshes don't bring
  // the dismissed preview back.
  last_dismissed = true;
  timer->stop();
  refresh();
}

// Jumps to the end of the fade and applies pending layouts at once instead of on the next pass of
// the event loop.
void RailCard::settle() {
  fade->stop();
  opacity->setOpacity(1.0);
  if (layout()) layout()->activate();
  if (parentWidget() && parentWidget()->layout()) parentWidget()->layout()->activate();
}

void RailCard::paintEvent(QPaintEvent*) {
  guarded([&] {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF area = rect();
    if (held) {
      // The half-pixel inset keeps the one-pixel outline inside the widget and on whole pixels.
      area.adjust(0.5, 0.5, -0.5, -0.5);
      QColor edge(theme::CORAL);
      edge.setAlpha(150);
      painter.setPen(QPen(edge, 1.0));
    } else {
      painter.setPen(Qt::NoPen);
    }
    painter.setBrush(QColor(theme::CARD));
    painter.drawRoundedRect(area, 8, 8);
  });
}

}  // namespace vesk::window
