/*
 * Builds the panel in which a Polish style is picked and the small floating pill that offers the
 * original words back. The panel turns a plain list of row data into buttons, and a click on one
 * hides the panel and emits the choice. The pill goes from shown to restored to faded out, with
 * one animation serving both fades and a flag telling them apart. Both only emit signals; applying
 * a style or restoring text is left to whoever listens.
 */
#include "surfaces/polish_ui.h"

#include "surfaces/glass.h"
#include "surfaces/handler_guard.h"
#include "surfaces/paint_guard.h"
#include "surfaces/theme.h"
#include "text/polish_styles.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vesk::surfaces::polish_ui {

namespace polish = text::polish;

// The three-argument `arg` fills the markers in one pass, and %1 and %2 each appear more than
// once. A new literal percent sign followed by a digit would be taken for a marker.
const QString POLISH_STYLE = QStringLiteral(
    "QLabel#styleTitle { color: %1; font-size: 13px; background: transparent; }\n"
    "QLabel#styleNote { color: %2; font-size: 11px; background: transparent; }\n"
    "QLabel#styleSuggested { color: %3; font-size: 10px; font-weight: 600; background: rgba(92, 225, 242, 0.14); "
    "border-radius: 7px; padding: 1px 6px; }\n"
    "QPushButton#pillButton { color: %1; background: transparent; border: none; font-size: 12px; padding: 4px 10px; }\n"
    "QPushButton#pillButton:hover { background: rgba(92, 225, 242, 0.16); border-radius: 10px; }\n"
    "QPushButton#pillButton:disabled { color: %2; }\n")
                                 .arg(theme::TEXT, theme::MUTED, theme::CYAN);

std::vector<StyleRow> style_rows(const std::optional<QString>& active, const std::optional<QString>& suggested) {
  std::vector<StyleRow> rows;
  // "Off" carries no style and is active only when `active` is empty. An active name that is not
  // in the list therefore marks no row at all, not even this one.
  rows.push_back({std::nullopt, QStringLiteral("Off"), QString(), !active.has_value(), false});
  for (const QString& style : polish::STYLES()) {
    rows.push_back({style, polish::STYLE_TITLES(style), polish::STYLE_NOTES(style), active == style, suggested == style});
  }
  return rows;
}

QPoint pill_dock_position(QSize size, const platform::placement::Area& work, const QString& anchor) {
  double x = platform::placement::docked_x(work, size.width(), anchor);
  double y = work.bottom - size.height() - platform::placement::DOCK_MARGIN;
  // The left edge is applied last, so it wins when the pill is wider than the work area: with
  // edges 0 and 1000 and a width of 1200, min gives at most -200 and max brings it back to 0. The
  // next line favours the top edge in the same way.
  x = std::max(work.left, std::min(x, work.right - size.width()));
  y = std::max(y, work.top);
  // x goes to the nearest pixel, while y drops its fraction: 100.7 becomes 101 across but 100
  // down.
  return {static_cast<int>(std::nearbyint(x)), static_cast<int>(std::trunc(y))};
}

// ---- StyleButton -----------------------------------------------------------------------------------

namespace {
// Removes every trailing full stop, so that joining with ". " does not double it; an ellipsis
// typed as three dots goes too.
QString without_final_stops(QString text) {
  while (text.endsWith(QLatin1Char('.'))) text.chop(1);
  return text;
}
}  // namespace

StyleButton::StyleButton(const StyleRow& row, QWidget* parent) : QPushButton(parent), style_name(row.style) {
  setObjectName(QStringLiteral("languageRow"));
  setCheckable(true);
  setChecked(row.active);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setMinimumHeight(row.note.isEmpty() ? ROW_HEIGHT : ROW_HEIGHT_WITH_NOTE);

  auto* inner = new QVBoxLayout(this);
  inner->setContentsMargins(10, 6, 10, 6);
  inner->setSpacing(1);
  auto* head = new QHBoxLayout();
  head->setSpacing(6);
  title = new QLabel(row.title, this);
  title->setObjectName(QStringLiteral("styleTitle"));
  title->setTextFormat(Qt::PlainText);
  suggested = new QLabel(QStringLiteral("Suggested"), this);
  suggested->setObjectName(QStringLiteral("styleSuggested"));
  suggested->setTextFormat(Qt::PlainText);
  suggested->setVisible(row.suggested);
  head->addWidget(title, 1);
  head->addWidget(suggested);
  inner->addLayout(head);
  if (!row.note.isEmpty()) {
    note = new QLabel(row.note, this);
    note->setObjectName(QStringLiteral("styleNote"));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    inner->addWidget(note);
  }
  // The labels cover the button, so they let the mouse through for hover and clicks to reach it. A
  // row without a note has no third label.
  for (QLabel* label : {title, suggested, note}) {
    if (label != nullptr) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  }

  // The button's own text is empty, so a screen reader needs a name put together here. Title
  // "Formal", note "Polite tone." and both flags give "Formal. Polite tone. Suggested for this app
  // (selected)".
  QStringList parts{row.title};
  if (!row.note.isEmpty()) parts << without_final_stops(row.note);
  if (row.suggested) parts << QStringLiteral("Suggested for this app");
  QString name = parts.join(QStringLiteral(". "));
  if (row.active) name += QStringLiteral(" (selected)");
  setAccessibleName(name);
}

// A push button measures its own text and icon, not a layout inside it, so the width comes from
// the layout and the height is the largest of layout, button and minimum height.
QSize StyleButton::sizeHint() const {
  const QSize own = QPushButton::sizeHint();
  const QSize inner = layout() != nullptr ? layout()->sizeHint() : QSize();
  return inner.expandedTo(QSize(0, own.height())).expandedTo(QSize(0, minimumHeight()));
}

// Zero width lets a long title shrink to the panel's fixed width instead of pushing against it.
QSize StyleButton::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

// ---- PolishChooser -------------------------------------------------------------------------------

PolishChooser::PolishChooser(QWidget* parent) : ChooserPanel(parent) {
  setStyleSheet(translation_ui::CHOOSER_STYLE + POLISH_STYLE);
  setFixedWidth(PANEL_WIDTH);
  setWindowTitle(QStringLiteral("Polish"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(10, 10, 10, 10);
  outer->setSpacing(6);
  auto* title = new QLabel(QStringLiteral("Polish"), this);
  title->setObjectName(QStringLiteral("chooserTitle"));
  title->setTextFormat(Qt::PlainText);
  auto* note = new QLabel(QStringLiteral("Applies to the whole dictation. Your original stays one click away."), this);
  note->setObjectName(QStringLiteral("chooserNote"));
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  list_layout = new QVBoxLayout();
  list_layout->setSpacing(2);
  outer->addWidget(title);
  outer->addWidget(note);
  outer->addLayout(list_layout);
  // Needs `list_layout`, so it comes last; the panel has its rows before anyone sets a choice.
  set_styles();
}

void PolishChooser::set_styles(const std::optional<QString>& active, const std::optional<QString>& suggested) {
  // Rows may be rebuilt from inside one of their own clicks: they go once the event is over.
  while (QLayoutItem* item = list_layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Taking the item out of the layout leaves the widget a child of the panel; hidden at once,
      // it does not show among the new rows while its deletion waits.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  rows.clear();
  for (const StyleRow& row : style_rows(active, suggested)) {
    auto* button = new StyleButton(row, this);
    // Copied for the lambda, because `row` refers into a temporary list that is gone after the
    // loop.
    const std::optional<QString> style = row.style;
    connect(button, &QPushButton::clicked, this, [this, style] { guarded("polish row", [&] { choose(style); }); });
    list_layout->addWidget(button);
    rows.push_back(button);
  }
}

void PolishChooser::choose(const std::optional<QString>& style) {
  hide();
  // A name that is not a known style is reported as no style, the same as "Off".
  emit style_selected(style && polish::is_style(*style) ? style : std::nullopt);
}

void PolishChooser::open_at(QPoint anchor, QScreen* screen) {
  // Style sheet fonts and margins must be applied before measuring, or a panel not yet shown could
  // be sized from stale hints.
  ensurePolished();
  layout()->activate();
  // The notes wrap, so the height depends on the width and is asked for at the panel's fixed one.
  const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(PANEL_WIDTH)
                                                    : layout()->totalSizeHint().height();
  open_sized(anchor, screen, PANEL_WIDTH, height);
}

// ---- OriginalPill --------------------------------------------------------------------------------

OriginalPill::OriginalPill(std::function<bool()> reduced, QWidget* parent, std::function<QPoint()> cursor)
    : QWidget(parent), reduced_motion(std::move(reduced)), cursor_(std::move(cursor)) {
  non_activating(this);
  setStyleSheet(POLISH_STYLE);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 8, 6);
  button = new QPushButton(QStringLiteral("Get original"), this);
  button->setObjectName(QStringLiteral("pillButton"));
  button->setFocusPolicy(Qt::NoFocus);
  button->setCursor(Qt::PointingHandCursor);
  button->setAccessibleName(QStringLiteral("Get original: put back your words from before Polish"));
  row->addWidget(button);
  connect(button, &QPushButton::clicked, this, [this] { guarded("pill click", [this] { emit restore_requested(); }); });

  // `finished` comes only when a fade runs to its end, not from `stop()`, so cutting a fade short
  // does not hide the pill.
  fade = new QPropertyAnimation(this, "windowOpacity", this);
  fade->setDuration(FADE_MS);  // the default linear curve
  connect(fade, &QPropertyAnimation::finished, this, [this] {
    guarded("pill fade", [this] {
      if (leaving_) hide();  // the end of a fade-in hides nothing
    });
  });
  restored.setSingleShot(true);
  restored.setInterval(RESTORED_MS);
  connect(&restored, &QTimer::timeout, this, [this] { guarded("pill restored", [this] { fade_out(); }); });

  // Windows reads the no-activate style before the first show, so the native window exists now.
  no_activate_native(this);
}

OriginalPill::~OriginalPill() {
  // Both stop first, so neither can call back into a pill that is being taken apart.
  restored.stop();
  fade->stop();
}

bool OriginalPill::is_reduced() const {
  // Without a callback, or if the call does not complete, the answer stays false and the fades
  // play.
  bool answer = false;
  if (reduced_motion) guarded("pill reduced motion", [&] { answer = reduced_motion(); });
  return answer;
}

// Also brings back a pill that is fading or already restored: text, enabled state, flag, fade and
// timer are all reset. The text is set before `adjustSize`, which measures it.
void OriginalPill::show_at(QPoint point) {
  button->setText(QStringLiteral("Get original"));
  button->setEnabled(true);
  adjustSize();
  move(point);
  leaving_ = false;
  fade->stop();
  restored.stop();
  no_activate_native(this);
  if (is_reduced()) {
    // An earlier fade-out may have left the opacity at 0.
    setWindowOpacity(1.0);
    show();
  } else {
    // Set before `show`, so the pill does not flash at full opacity ahead of the fade.
    setWindowOpacity(0.0);
    show();
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->start();
  }
}

// Changes the pill in place and does not show it. The button is disabled against a second restore,
// and another call starts the wait afresh.
void OriginalPill::show_restored() {
  button->setText(QStringLiteral("Original restored"));
  button->setEnabled(false);
  adjustSize();
  restored.start();
}

void OriginalPill::fade_out() {
  // A repeated call would otherwise restart the fade and delay its end. The flag stays set after
  // hiding until `show_at` clears it.
  if (!isVisible() || leaving_) return;
  leaving_ = true;
  fade->stop();
  restored.stop();
  if (is_reduced()) {
    hide();
    return;
  }
  // Starts from the current opacity, so a fade-in cut off at 0.4 runs from 0.4 to 0 without a
  // jump.
  fade->setStartValue(windowOpacity());
  fade->setEndValue(0.0);
  fade->start();
}

bool OriginalPill::contains_cursor() const {
  if (!isVisible()) return false;
  const QPoint at = cursor_ ? cursor_() : QCursor::pos();
  // Compares in global coordinates, and a pill that is still fading out counts as under the
  // cursor.
  return QRect(pos(), size()).contains(at);
}

void OriginalPill::paintEvent(QPaintEvent*) {
  guarded_paint("original pill", [this] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    theme::Glass glass;
    glass.radius = 16;
    glass.notch = false;
    glass.shadow = false;
    // One pixel short on the right and bottom, so 120 × 40 is painted as 119 × 39, leaving room
    // for the edge.
    theme::paint_glass(p, QRectF(rect().adjusted(0, 0, -1, -1)), glass);
  });
}

}  // namespace vesk::surfaces::polish_ui
