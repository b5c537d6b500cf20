/*
 * Builds pages from the outside in: page() appends a scrolling page to the stack and returns its
 * body layout, card() adds a panel to that body and returns the panel's rows layout, and row()
 * fills it. A row with a control stands in a ResponsiveStrip, which chooses its direction from its
 * own width and the control's size hint, and puts the measuring off until a size question, the
 * layout or a resize needs it. apply_page_accents() belongs after the rows are built, since it
 * reaches just the switches already there.
 */
#include "window/page_kit.h"

#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"
#include "window/frame.h"
#include "window/product_copy.h"

#include <QFrame>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace vesk::window {

namespace theme = surfaces::theme;

const std::vector<std::pair<int, QString>> MAX_LENGTHS = {
    {60, QStringLiteral("1 minute")},
    {180, QStringLiteral("3 minutes")},
    {300, QStringLiteral("5 minutes")},
    {600, QStringLiteral("10 minutes")},
};

const std::vector<std::pair<int, QString>> HISTORY_LIMITS = {
    {0, QStringLiteral("Off")},
    {25, QStringLiteral("Last 25")},
    {100, QStringLiteral("Last 100")},
    {500, QStringLiteral("Last 500")},
};

const std::vector<std::pair<QString, QString>> STYLE_ACCENTS = {
    {QStringLiteral("clearer"), QString(theme::CYAN)},
    {QStringLiteral("formal"), QString(theme::INDIGO)},
    {QStringLiteral("friendly"), QString(theme::ROSE)},
    {QStringLiteral("shorter"), QString(theme::MINT)},
};

const QString LAYOUT_SENTENCE = QStringLiteral(
    "Puts greetings, paragraphs and list items on their own lines. Your words are checked and never changed. "
    "Adds a short step when you finish.");
const QString WAITLIST_MESSAGE = QStringLiteral("You're on the list. We'll email you when your invite is ready.");
const QString SIGN_IN_IDLE = product_copy::sign_in_intro();

namespace {
constexpr const char* HAS_ROW = "vesk_has_row";
}

QLabel* label(const QString& text, const QString& object_name, bool wrap) {
  auto* made = new QLabel(text);
  if (!object_name.isEmpty()) made->setObjectName(object_name);
  made->setWordWrap(wrap);
  return made;
}

QFrame* divider() {
  auto* line = new QFrame();
  line->setObjectName(QStringLiteral("divider"));
  return line;
}

// ---------------------------------------------------------------- responsive strip

ResponsiveStrip::ResponsiveStrip(const QList<QWidget*>& widgets, int breakpoint, QMargins margins, QWidget* parent)
    : QWidget(parent), widgets_(widgets), breakpoint_(breakpoint) {
  box_ = new QBoxLayout(QBoxLayout::TopToBottom, this);
  box_->setContentsMargins(margins);
  box_->setSpacing(10);
  box_->setSizeConstraint(QLayout::SetNoConstraint);
  // Only the first widget stretches, so in a row the spare width goes to the text and not to the
  // control.
  for (int i = 0; i < widgets_.size(); ++i) box_->addWidget(widgets_[i], i == 0 ? 1 : 0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

namespace {
// No breakpoint is ever below this, so a narrower strip stacks whatever its control measures.
constexpr int LEAST_BREAKPOINT = 360;
}  // namespace

// Any pending choice is made first, under the old breakpoint. A control still waiting is then
// dropped, as breakpoint() would otherwise write its measure over the new number. The resize event
// sent by hand chooses again at the present width.
void ResponsiveStrip::set_breakpoint(int breakpoint) {
  settle();
  measure_.clear();
  breakpoint_ = breakpoint;
  QResizeEvent again(size(), size());
  resizeEvent(&again);
}

// Notes just the control and the present width. settle() later chooses at that noted width, and a
// resize settles it before applying its own.
void ResponsiveStrip::set_breakpoint_from(const QWidget* control) {
  settle();
  measure_ = control;
  pending_width_ = size().width();
}

// Measures a waiting control once and keeps the result. If the control was destroyed meanwhile,
// the QPointer is null and the earlier breakpoint stays.
int ResponsiveStrip::breakpoint() const {
  if (measure_) {
    breakpoint_ = row_breakpoint(measure_);
    measure_.clear();
  }
  return breakpoint_;
}

void ResponsiveStrip::settle() const {
  if (!pending_width_) return;
  const int width = *pending_width_;
  // Cleared before the choice is made, so a call that comes back here finds nothing pending and
  // returns.
  pending_width_.reset();
  // The strip is being measured or laid out right now, so its geometry is not marked stale again.
  const_cast<ResponsiveStrip*>(this)->apply_direction(width, false);
}

QBoxLayout* ResponsiveStrip::box() const {
  settle();
  return box_;
}

QSize ResponsiveStrip::sizeHint() const {
  settle();
  return QWidget::sizeHint();
}

int ResponsiveStrip::heightForWidth(int width) const {
  settle();
  return QWidget::heightForWidth(width);
}

// The width is that of the widest single widget, even while they stand side by side; with their
// sum the strip could not become narrow enough to stack. Widgets needing 200 and 120 px, without
// side margins, give 200 and not 344 (the sum plus the gap of 24).
QSize ResponsiveStrip::minimumSizeHint() const {
  settle();
  int widest = 0;
  for (const QWidget* w : widgets_) {
    const int least = std::max(w->minimumWidth(), w->minimumSizeHint().width());
    widest = std::max(widest, std::min(w->maximumWidth(), least));
  }
  const QMargins m = box_->contentsMargins();
  return {widest + m.left() + m.right(), box_->minimumSize().height()};
}

void ResponsiveStrip::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  settle();
  apply_direction(event->size().width(), true);
}

// Below 360 px the test ends before breakpoint() is asked, so a waiting control stays unmeasured.
// With a breakpoint of 560, a width of 559 stacks and 560 goes side by side.
void ResponsiveStrip::apply_direction(int width, bool tell) {
  // A strip narrower than any breakpoint stacks, whatever its control measures.
  const bool wide = width >= LEAST_BREAKPOINT && width >= breakpoint();
  const auto direction = wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
  if (direction == box_->direction()) return;
  box_->setDirection(direction);
  const bool side_by_side = direction == QBoxLayout::LeftToRight;
  box_->setSpacing(side_by_side ? 24 : 10);
  // Starts at 1: the first widget keeps filling its cell, while the others are centred beside it
  // or set at the left below it.
  for (int i = 1; i < widgets_.size(); ++i) box_->setAlignment(widgets_[i], side_by_side ? Qt::AlignVCenter : Qt::AlignLeft);
  if (tell) updateGeometry();
}

// ---------------------------------------------------------------- scaffolding

Page page(QStackedWidget* pages, const QString& title, const std::optional<QString>& subtitle) {
  auto* holder = new QWidget();
  auto* outer = new QVBoxLayout(holder);
  outer->setContentsMargins(0, TITLEBAR_HEIGHT, RESIZE_MARGIN, 0);
  outer->setSpacing(0);
  auto* scroll = new QScrollArea(holder);
  scroll->setWidgetResizable(true);
  // The page scrolls to whichever control takes the focus; the area itself is no Tab stop.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  outer->addWidget(scroll);
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("root"));
  content->setMaximumWidth(1280);
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(32, 8, 32, 32);
  body->setSpacing(14);
  body->addWidget(label(title, QStringLiteral("title")));
  if (subtitle && !subtitle->isEmpty()) body->addWidget(label(*subtitle, QStringLiteral("pageSub"), true));
  body->addSpacing(4);
  // Comes after the content has its layout, because QScrollArea may not show a widget whose layout
  // is set later. Adding to `body` afterwards still works.
  scroll->setWidget(content);
  pages->addWidget(holder);
  return {scroll, body};
}

QVBoxLayout* card(QVBoxLayout* body, const std::optional<QString>& heading) {
  if (heading) {
    body->addSpacing(6);
    body->addWidget(label(*heading, QStringLiteral("sectionTitle")));
  }
  auto* panel = new theme::SurfacePanel();
  auto* rows = new QVBoxLayout(panel);
  rows->setContentsMargins(20, 6, 20, 6);
  rows->setSpacing(0);
  body->addWidget(panel);
  // row() reads this to leave out the divider before the first row, and sets it from then on.
  rows->setProperty(HAS_ROW, false);
  return rows;
}

// Keeps 260 px for what stands beside the control: a size hint of 300 gives 560, while 80 gives
// 340 and is raised to 360.
int row_breakpoint(const QWidget* control) { return std::max(LEAST_BREAKPOINT, 260 + control->sizeHint().width()); }

QWidget* row(QVBoxLayout* rows, const QString& title, const std::optional<QString>& description, QWidget* control) {
  if (rows->property(HAS_ROW).toBool()) rows->addWidget(divider());
  rows->setProperty(HAS_ROW, true);

  auto* text = new QVBoxLayout();
  text->setContentsMargins(0, 0, 0, 0);
  text->setSpacing(3);
  text->addWidget(label(title, QStringLiteral("rowTitle"), true));
  if (description) text->addWidget(label(*description, QStringLiteral("rowSub"), true));

  QWidget* made = nullptr;
  if (control != nullptr) {
    // A switch without an accessible name takes the row's title, so assistive tools can announce
    // it; a name already set is kept.
    if (auto* toggle = qobject_cast<theme::GlassSwitch*>(control); toggle && toggle->accessibleName().isEmpty()) {
      toggle->setAccessibleName(title);
    }
    auto* column = new QWidget();
    column->setLayout(text);
    auto* strip = new ResponsiveStrip({column, control}, 600, QMargins(0, 14, 0, 14));
    rows->addWidget(strip);
    // Measured once the control stands under the window's style sheet, and not before it counts.
    control->ensurePolished();
    strip->set_breakpoint_from(control);
    return strip;
  } else {
    made = new QWidget();
    text->setContentsMargins(0, 14, 0, 14);
    made->setLayout(text);
  }
  rows->addWidget(made);
  return made;
}

QWidget* keys(const QStringList& names) {
  auto* caps = new QWidget();
  auto* line = new QHBoxLayout(caps);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  for (int i = 0; i < names.size(); ++i) {
    if (i > 0) line->addWidget(label(QStringLiteral("+"), QStringLiteral("muted")));
    line->addWidget(label(names[i], QStringLiteral("chordKey")));
  }
  return caps;
}

theme::GlassCombo* combo() { return new theme::GlassCombo(); }

theme::GlassSwitch* switch_(const QString& text) { return new theme::GlassSwitch(text); }

// Pages past the end of `accents` are left untouched, whereas an empty entry within it means CYAN.
// The search covers a page's nested widgets too, but a switch added after this call is not
// reached.
void apply_page_accents(QStackedWidget* pages, const QStringList& accents) {
  for (int i = 0; i < pages->count() && i < accents.size(); ++i) {
    const QString accent = accents[i].isEmpty() ? QString(theme::CYAN) : accents[i];
    for (auto* toggle : pages->widget(i)->findChildren<theme::GlassSwitch*>()) {
      if (!toggle->accent()) toggle->set_accent(accent);
    }
  }
}

}  // namespace vesk::window
