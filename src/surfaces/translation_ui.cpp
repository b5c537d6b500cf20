/*
 * Runs a pop-up panel that lists languages without taking focus and closes itself when the user
 * presses elsewhere. set_languages() turns the stored languages into rows and open_at() measures
 * them to choose the panel's height, so the rows and the note should be set before it opens. A
 * click on a row goes through choose(), which hides the panel and emits the target, while
 * dismiss() hides it and reports that nothing was chosen. The panel watches the whole application
 * for presses, but only between its show and hide events.
 */
#include "surfaces/translation_ui.h"

#include "records/languages.h"
#include "surfaces/glass.h"
#include "surfaces/handler_guard.h"
#include "surfaces/non_activating.h"
#include "surfaces/paint_guard.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace vesk::surfaces {

namespace translation_ui {
// The id selectors match the object names set on the title, note and rows; a widget without its
// name loses these rules.
const QString CHOOSER_STYLE = QStringLiteral(
    "QLabel#chooserTitle { color: #EEF6FA; font-size: 13px; font-weight: 600; background: transparent; }\n"
    "QLabel#chooserNote { color: #A8BEC9; font-size: 11px; background: transparent; }\n"
    "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }\n"
    "QPushButton#languageRow { color: #EEF6FA; background: rgba(255, 255, 255, 0.04); border: none; "
    "border-radius: 8px; padding: 6px 10px; text-align: left; font-size: 13px; }\n"
    "QPushButton#languageRow:hover { background: rgba(120, 208, 235, 0.16); }\n"
    "QPushButton#languageRow:checked { background: rgba(120, 208, 235, 0.26); color: #FFFFFF; }\n");
}  // namespace translation_ui

// ---- ChooserPanel ----------------------------------------------------------------------------------

ChooserPanel::ChooserPanel(QWidget* parent) : QWidget(parent) {
  non_activating(this);
  // The native window exists from here on, so Windows reads its no-activate style before any show.
  no_activate_native(this);
}

ChooserPanel::~ChooserPanel() {
  // A visible widget is hidden by QWidget's destructor, too late for this class's hideEvent(), so
  // the filter is taken off here.
  if (watching_) QCoreApplication::instance()->removeEventFilter(this);
}

void ChooserPanel::dismiss() {
  // One click can bring both a deactivation and an outside press; this test keeps dismissed to a
  // single emission.
  if (!isVisible()) return;
  hide();
  emit dismissed();
}

void ChooserPanel::open_sized(QPoint anchor, QScreen* screen, int width, int height) {
  // The pointer is only compared with the live screens, not read, because its screen may have been
  // unplugged since the caller got it.
  if (screen == nullptr || !QGuiApplication::screens().contains(screen)) screen = QGuiApplication::primaryScreen();
  resize(width, height);
  const QRect available = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, width, height);
  move(clamp_to_screen(anchor, QSize(width, height), available));
  no_activate_native(this);
  show();
  raise();
}

bool ChooserPanel::event(QEvent* event) {
  if (event->type() == QEvent::WindowDeactivate) guarded("chooser deactivate", [this] { dismiss(); });
  return QWidget::event(event);
}

// A window the owner never activated gets no deactivation, so a press anywhere else in the program
// closes the panel as a deactivation would.
bool ChooserPanel::eventFilter(QObject* watched, QEvent* event) {
  // The filter sits on the application and sees objects of other kinds too; the type test is what
  // makes the cast valid.
  if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->window() != this) guarded("chooser outside press", [this] { dismiss(); });
  }
  // False lets the press go on, so the click that closes the panel still acts where it landed.
  return false;
}

void ChooserPanel::showEvent(QShowEvent* event) {
  if (!watching_) {
    QCoreApplication::instance()->installEventFilter(this);
    watching_ = true;
  }
  QWidget::showEvent(event);
}

void ChooserPanel::hideEvent(QHideEvent* event) {
  if (watching_) {
    QCoreApplication::instance()->removeEventFilter(this);
    watching_ = false;
  }
  QWidget::hideEvent(event);
}

void ChooserPanel::paintEvent(QPaintEvent*) {
  guarded_paint("chooser", [this] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    theme::Glass glass;
    glass.notch = false;
    theme::paint_glass(p, QRectF(rect().adjusted(0, 0, -1, -1)), glass);
  });
}

// ---- Row ----------------------------------------------------------------------------------------

Row::Row(const std::optional<QString>& tag_, const QString& label, bool active, QWidget* parent)
    : QPushButton(label, parent), tag(tag_) {
  setCheckable(true);
  setChecked(active);
  setCursor(Qt::PointingHandCursor);
  setMinimumHeight(translation_ui::ROW_HEIGHT);
  setObjectName(QStringLiteral("languageRow"));
  setFocusPolicy(Qt::NoFocus);
  // A long name is cut at the panel's edge rather than widening the list past it.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
  // Taken from the row's own language; a row without a tag is laid out left to right.
  setLayoutDirection(tag && records::languages::is_rtl(*tag) ? Qt::RightToLeft : Qt::LeftToRight);
  setAccessibleName(active ? label + QStringLiteral(" (selected)") : label);
}

// ---- TranslationChooser --------------------------------------------------------------------------

TranslationChooser::TranslationChooser(bool reduced, QWidget* parent) : ChooserPanel(parent), reduced_motion(reduced) {
  setStyleSheet(translation_ui::CHOOSER_STYLE);
  setFixedWidth(translation_ui::PANEL_WIDTH);
  setWindowTitle(QStringLiteral("Translate"));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(10, 10, 10, 10);
  outer->setSpacing(6);
  title = new QLabel(QStringLiteral("Translate"), this);
  title->setObjectName(QStringLiteral("chooserTitle"));
  title->setTextFormat(Qt::PlainText);
  note = new QLabel(this);
  note->setObjectName(QStringLiteral("chooserNote"));
  // The text comes from the caller, and plain format keeps Qt from reading it as markup.
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  note->hide();
  scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  // Created without a parent because setWidget() below gives it to the scroll area.
  list = new QWidget();
  list_layout = new QVBoxLayout(list);
  list_layout->setContentsMargins(0, 0, 0, 0);
  list_layout->setSpacing(2);
  // Keeps a short list at the top instead of spreading it out. rebuild() removes this stretch with
  // the rows and adds a new one.
  list_layout->addStretch(1);
  scroll->setWidget(list);
  outer->addWidget(title);
  outer->addWidget(note);
  outer->addWidget(scroll, 1);
}

void TranslationChooser::set_note(const QString& text) {
  note->setText(text);
  note->setVisible(!text.isEmpty());
}

void TranslationChooser::set_languages(const QStringList& stored, const std::optional<QString>& active_,
                                       const std::optional<QSet<QString>>& supported) {
  active = active_;
  rebuild(chooser_rows(stored, supported, active_));
}

void TranslationChooser::set_languages(const json::Json& stored, const std::optional<QString>& active_,
                                       const std::optional<QSet<QString>>& supported) {
  active = active_;
  rebuild(chooser_rows(stored, supported, active_));
}

void TranslationChooser::rebuild(const std::vector<ChooserRow>& triples) {
  // The rows may be rebuilt from inside one of their own clicks: they go once the event is over.
  while (QLayoutItem* item = list_layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Hidden at once, since deleteLater() would leave it showing in the list until the event
      // loop runs.
      w->hide();
      w->deleteLater();
    }
    // takeAt() hands the layout item to the caller; deleting it does not delete the widget.
    delete item;
  }
  rows.clear();
  for (const ChooserRow& row : triples) {
    auto* button = new Row(row.target, row.label, row.active, list);
    // Copied for the handler, because row refers into triples, which need not outlive this call.
    const std::optional<QString> target = row.target;
    connect(button, &QPushButton::clicked, this, [this, target] { guarded("chooser row", [&] { choose(target); }); });
    list_layout->addWidget(button);
    rows.push_back(button);
  }
  list_layout->addStretch(1);
}

void TranslationChooser::choose(const std::optional<QString>& target) {
  // hide() rather than dismiss(), so a choice does not also emit dismissed. The receiver may
  // rebuild the rows, as their deletion is deferred.
  hide();
  emit target_selected(target);
}

void TranslationChooser::open_at(QPoint anchor, QScreen* screen) {
  // The style sheet's font sizes must be in force before the size hints are read.
  ensurePolished();
  // The natural height shows every row: the scroll area's own hint is capped and remembered.
  const QMargins m = layout()->contentsMargins();
  // With margins of 10 and spacing of 6, a title of 18 and rows of 200 give 20 + 18 + 200 + 6 =
  // 244 before the limits.
  int natural = m.top() + m.bottom() + title->sizeHint().height() + list_layout->sizeHint().height() +
                layout()->spacing();
  // A wrapped note's height depends on the width left between the margins. isHidden() is asked
  // because isVisible() is false for children of a panel not yet shown.
  if (!note->isHidden()) natural += note->heightForWidth(translation_ui::PANEL_WIDTH - m.left() - m.right()) + layout()->spacing();
  // Rows beyond the maximum height are reached by scrolling.
  const int height = std::min(translation_ui::PANEL_MAX_HEIGHT, std::max(translation_ui::PANEL_MIN_HEIGHT, natural));
  open_sized(anchor, screen, translation_ui::PANEL_WIDTH, height);
}

}  // namespace vesk::surfaces
