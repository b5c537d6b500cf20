/*
 * Builds the tour window and redraws it from a TourView that its owner supplies. The constructor
 * makes the widgets once, and set_view then fills, shows or hides them for the current step. The
 * window decides nothing about progress: its buttons emit request signals, and the result comes
 * back through another set_view call. Remembered values (the last step, its completion, the
 * shortcut the rows were built for) tell set_view what has changed, so repeated calls neither
 * rebuild rows nor replay animations. show_problem works between set_view calls and shares the
 * status row with them.
 */
#include "tour/tour_window.h"

#include "platform/win32.h"
#include "platform/window_drag.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"
#include "surfaces/visuals.h"

#include <QCloseEvent>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>
#include <map>

namespace vesk::tour {

namespace theme = surfaces::theme;

namespace {

// The fixed wording of a step. The accent also colours the background, progress strip, eyebrow,
// instruction rows, waiting dot, check mark and success line, all through set_view.
struct StepCopy {
  QString accent;
  QString eyebrow;
  QString title;
  QString body;
};

// Looks up the wording by step name. Each name in STEPS needs an entry here, because set_view
// reads the table with at(), which throws for a missing key.
const std::map<QString, StepCopy>& copy() {
  // Built on the first call and kept for the life of the program, so references into it stay
  // valid.
  static const std::map<QString, StepCopy> table = {
      {QStringLiteral("welcome"),
       {theme::CYAN, QStringLiteral("WELCOME"), QStringLiteral("Meet Vesk"),
        QStringLiteral("Vesk writes what you say and reads what is on your screen, in any app. This short tour lets "
                       "you try each part once. It takes about three minutes.")}},
      {QStringLiteral("dictate"),
       {theme::CYAN, QStringLiteral("DICTATION"), QStringLiteral("Say it, and it is written"),
        QStringLiteral("Dictation works in any text field: email, chat, documents. Vesk listens while you speak and "
                       "writes your words when you finish.")}},
      {QStringLiteral("translate"),
       {theme::CYAN, QStringLiteral("TRANSLATION"), QStringLiteral("Write in another language"),
        QStringLiteral("Speak in your own language and Vesk writes in the language you choose. The choice applies to "
                       "the whole dictation.")}},
      {QStringLiteral("polish"),
       {theme::GOLD, QStringLiteral("POLISH"), QStringLiteral("Polish your words"),
        QStringLiteral("Polish rewrites one dictation in the tone you choose: clearer, formal, friendly or shorter. "
                       "Your own words are one click away.")}},
      {QStringLiteral("read"),
       {theme::VIOLET, QStringLiteral("SCREEN READER"), QStringLiteral("Hear any text"),
        QStringLiteral("The screen reader reads text from any app aloud: web pages, documents, email. It never "
                       "changes the page.")}},
      {QStringLiteral("choices"),
       {theme::MINT, QStringLiteral("YOUR CHOICES"), QStringLiteral("Your choices"),
        QStringLiteral("Decide what Vesk keeps on this computer. You can change this any time in Settings.")}},
      {QStringLiteral("anywhere"),
       {theme::CYAN, QStringLiteral("EVERYWHERE"), QStringLiteral("Now try it in your own app"),
        QStringLiteral("Vesk works wherever you type. Open any app, click where you would type, and dictate one "
                       "sentence.")}},
      {QStringLiteral("done"),
       {theme::CYAN, QStringLiteral("ALL SET"), QStringLiteral("You're ready"),
        QStringLiteral("That is everything. Take this tour again any time from Settings, General.")}},
  };
  return table;
}

using Line = std::vector<InstructionPart>;

// Returns the numbered lines for a step, with `s` as the dictation shortcut. Steps without
// instructions return an empty list, which makes set_view hide both the rows and the gap below
// them.
std::vector<Line> instructions_for(const QString& step, const QString& s) {
  // A QStringList part is drawn as key caps and a QString part as words, so the shortcut is
  // wrapped in a one-element list to get a single cap.
  const QStringList key{s};
  const QStringList chord = TourWindow::READER_CHORD;
  auto w = [](const char* text) { return InstructionPart(QString::fromUtf8(text)); };
  if (step == QStringLiteral("dictate"))
    return {{w("Click in the box below.")}, {w("Press"), key, w("and say a sentence.")},
            {w("Press"), key, w("again to finish.")}};
  if (step == QStringLiteral("translate"))
    return {{w("Click in the box and press"), key, w("to start.")},
            {w("Rest the pointer on the Vesk pill and press Translate.")},
            {w("Choose a language, speak, then press"), key, w("to finish.")}};
  if (step == QStringLiteral("polish"))
    return {{w("Click in the box and press"), key, w("to start.")},
            {w("Rest the pointer on the pill, press Polish and choose a style.")},
            {w("Speak, then press"), key, w("to finish.")}};
  if (step == QStringLiteral("read"))
    return {{w("Press"), chord, w("to open the reader.")}, {w("Click the first sentence below.")},
            {w("Listen. Press Escape to stop.")}};
  if (step == QStringLiteral("anywhere"))
    return {{w("Open an app you use: email, chat or a document.")},
            {w("Click where you type and press"), key, w("to start.")},
            {w("Say a sentence, then press"), key, w("again.")}};
  return {};
}

// An empty result means the step has no tip, and set_view then hides the label.
QString tip_for(const QString& step) {
  if (step == QStringLiteral("dictate")) return QStringLiteral("Escape cancels. Nothing is written.");
  if (step == QStringLiteral("translate")) return QStringLiteral("You can choose the language any time before you finish.");
  if (step == QStringLiteral("read")) return QStringLiteral("Drag across a few words to hear only those.");
  return {};
}

// Gives the line shown beside the check mark once a step is completed. "done" has none, so its
// success row stays hidden even when the view is completed.
QString success_for(const QString& step, const std::optional<QString>& outcome) {
  if (step == QStringLiteral("welcome")) return QStringLiteral("Here we go.");
  if (step == QStringLiteral("dictate")) return QStringLiteral("That's dictation. It works the same in every app.");
  if (step == QStringLiteral("translate")) return QStringLiteral("Translated. Your words, in the language you chose.");
  if (step == QStringLiteral("polish")) {
    // An outcome that is not set compares unequal to "kept", so it gets the ordinary "Polished"
    // line.
    if (outcome == QStringLiteral("kept"))
      return QStringLiteral("This time Polish kept your own words. When it rewrites, Get original brings yours back.");
    return QStringLiteral("Polished. Get original brings your own words back for a few seconds.");
  }
  if (step == QStringLiteral("read")) return QStringLiteral("That's the reader. Use it on any page.");
  if (step == QStringLiteral("choices")) return QStringLiteral("Saved.");
  if (step == QStringLiteral("anywhere")) return QStringLiteral("It works everywhere. That is all there is to it.");
  return {};
}

// Maps a step to its index in pages_. The numbers must match the order of the addWidget calls in
// the constructor: practice 0, passage 1, welcome 2, choices 3, sheet 4, apps 5. Three steps share
// page 0, and a name not listed here, "anywhere" included, gets page 5.
int page_of(const QString& step) {
  if (step == QStringLiteral("dictate") || step == QStringLiteral("translate") || step == QStringLiteral("polish")) return 0;
  if (step == QStringLiteral("read")) return 1;
  if (step == QStringLiteral("welcome")) return 2;
  if (step == QStringLiteral("choices")) return 3;
  if (step == QStringLiteral("done")) return 4;
  return 5;
}

// The steps that wait for the user to do something with dictation or the reader. set_view shows
// "Waiting for you" for these alone; "choices" is answered with its own buttons and is left out.
bool practice_step(const QString& step) {
  return step == QStringLiteral("dictate") || step == QStringLiteral("translate") || step == QStringLiteral("polish") ||
         step == QStringLiteral("read") || step == QStringLiteral("anywhere");
}

// The object name selects the label's rule in tour_style, so the two must be changed together.
QLabel* label(const QString& text, const char* object, QWidget* parent, bool wrap = false) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(object));
  // Without this Qt guesses the format, and text that looks like markup would be rendered as rich
  // text instead of being shown as written.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(wrap);
  return l;
}

// The accessible name falls back to the visible text. Pass `name` where the text says too little
// by itself, as with the "×" button, which is announced as "Pause the tour".
QPushButton* button(const QString& text, const char* object, QWidget* parent, const QString& name = {}) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(object));
  b->setAccessibleName(name.isEmpty() ? text : name);
  return b;
}

// Takes every item out at once; each widget is hidden, detached and scheduled for destruction, so a
// replaced row never paints under its replacement while it waits.
void empty_layout(QLayout* layout) {
  // Collecting first leaves the layout empty before a widget is hidden or detached, so those calls
  // cannot disturb the walk.
  std::vector<QLayoutItem*> items;
  while (QLayoutItem* item = layout->takeAt(0)) items.push_back(item);
  for (QLayoutItem* item : items) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      // Deferred deletion keeps a widget alive until control returns to the event loop, in case
      // one of its own handlers is still running.
      widget->deleteLater();
    } else if (QLayout* child = item->layout()) {
      empty_layout(child);
    }
    // Deleting a widget's item leaves the widget itself alone, while for a nested layout the item
    // is the layout. The child is therefore emptied first: its widgets belong to the parent widget
    // and would otherwise stay behind.
    delete item;
  }
}

// Makes one card with a glyph, a title and wrapped text. The stretch at the end keeps the contents
// at the top when a neighbouring card is taller.
QWidget* tile(const QString& glyph, const QString& accent, const QString& title, const QString& text, QWidget* parent) {
  auto* panel = new theme::SurfacePanel(parent);
  panel->setAccessibleName(title);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(8);
  column->addWidget(new Glyph(glyph, accent, panel));
  column->addWidget(label(title, "tourTileTitle", panel));
  column->addWidget(label(text, "tourTileText", panel, true));
  column->addStretch(1);
  return panel;
}

// Each tuple is glyph kind, accent, title and text, in that order; three of the four are plain
// strings to the compiler, so a swap goes unnoticed. The equal stretch factors share the spare
// width evenly.
QWidget* tile_row(const std::vector<std::tuple<QString, QString, QString, QString>>& tiles, QWidget* parent) {
  auto* row_widget = new QWidget(parent);
  auto* row = new QHBoxLayout(row_widget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  for (const auto& [glyph, accent, title, text] : tiles) row->addWidget(tile(glyph, accent, title, text, row_widget), 1);
  return row_widget;
}

}  // namespace

// Used by the "read" instructions and by two rows of the closing sheet, so a change here updates
// both.
const QStringList TourWindow::READER_CHORD = {QStringLiteral("Right Alt"), QStringLiteral("Right Ctrl")};

// Builds the window's whole style sheet. The selectors match the object names given by label(),
// button() and the page builders.
QString tour_style() {
  const QString rules = QStringLiteral(
      "QWidget#tourContent, QWidget#tourPractice, QWidget#tourPage { background: transparent; }\n"
      "QLabel#tourEyebrow { font-size: 11px; font-weight: 700; letter-spacing: 1.6px; }\n"
      "QLabel#tourTitle { color: %1; font-size: 28px; font-weight: 600; }\n"
      "QLabel#tourBody { color: %2; font-size: 14px; }\n"
      "QLabel#tourLine { color: %1; font-size: 14px; }\n"
      "QLabel#tourKey { background: %3; border: 1px solid %4; border-bottom: 2px solid %4; border-radius: 5px; "
      "padding: 2px 8px; color: %1; font-size: 12px; font-weight: 600; }\n"
      "QLabel#tourPlus { color: %5; font-size: 12px; }\n"
      "QLabel#tourTip { color: %5; font-size: 12px; }\n"
      "QLabel#tourStatus { color: %2; font-size: 13px; }\n"
      "QLabel#tourProblem { color: %6; font-size: 13px; }\n"
      "QLabel#tourTileTitle, QLabel#tourRowTitle { color: %1; font-size: 14px; font-weight: 600; }\n"
      "QLabel#tourTileText, QLabel#tourRowSub { color: %2; font-size: 12px; }\n"
      "QLabel#tourSheetName { color: %2; font-size: 13px; }\n"
      "QPushButton#tourQuiet { background: transparent; border: none; color: %2; padding: 8px 10px; font-weight: 500; }\n"
      "QPushButton#tourQuiet:hover { color: %1; }\n"
      "QPushButton#tourQuiet:focus { border: 1px solid %7; border-radius: 6px; }\n"
      "QPushButton#tourClose { background: transparent; border: none; border-radius: 6px; color: %2; font-size: 17px; "
      "padding: 0px; }\n"
      "QPushButton#tourClose:hover { background: rgba(255, 255, 255, 22); color: %1; }\n"
      "QPushButton#tourClose:focus { border: 1px solid %7; }\n"
      "QPushButton#small { padding: 6px 14px; border-radius: 6px; font-size: 13px; }\n"
      "QPlainTextEdit#tourBox { background: transparent; border: none; color: %1; font-size: 16px; }");
  // The base style stays outside arg(), so a percent sign in it is never taken for a placeholder.
  // The tour's rules follow it and win over base rules of equal specificity. The seven colours
  // fill %1 to %7 in the order listed, in one call, so a new placeholder needs its argument in the
  // matching position.
  return theme::APP_STYLE + QLatin1Char('\n') +
         rules.arg(theme::TEXT, theme::W_MUTED, theme::RAISED, theme::EDGE, theme::W_FAINT, theme::CORAL, theme::CYAN);
}

PracticeBoxEdit::PracticeBoxEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("tourBox"));
  setAccessibleName(QStringLiteral("Tour practice box"));
  // Tab moves on to the next control instead of typing a tab character, so keyboard users can
  // leave the box.
  setTabChangesFocus(true);
  setMinimumHeight(96);
  // Only the placeholder colour is changed here; typed text gets its colour from the tourBox rule
  // in tour_style.
  QPalette palette = this->palette();
  palette.setColor(QPalette::PlaceholderText, QColor(theme::W_MUTED));
  setPalette(palette);
}

// Qt asks this before a paste or a drop. Null data, or data without text such as a bare image, is
// refused.
bool PracticeBoxEdit::canInsertFromMimeData(const QMimeData* source) const { return source && source->hasText(); }

void PracticeBoxEdit::insertFromMimeData(const QMimeData* source) {
  // Pasted rich text arrives as plain text.
  if (source && source->hasText()) insertPlainText(source->text());
}

// Builds the window from top to bottom: header, page area, status row, footer. An empty `reduced`
// means motion is allowed, and a null clock means the shared system clock. Both are settled in the
// initialiser list because the progress strip, dots and check mark created below receive them.
// Step-dependent text stays empty until the first set_view.
TourWindow::TourWindow(const records::Settings& settings, std::vector<std::pair<QString, QString>> microphones,
                       Reduced reduced, QWidget* parent, std::shared_ptr<const Clock> clock)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      reduced_(reduced ? std::move(reduced) : Reduced([] { return false; })),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {
  setWindowTitle(QStringLiteral("Vesk tour"));
  setAccessibleName(QStringLiteral("Vesk tour"));
  setFixedSize(WIDTH, HEIGHT);
  setStyleSheet(tour_style());
  // The background sits outside the layout, so it is sized by hand here and again in resizeEvent.
  // It is lowered to stay behind the other children.
  background_ = new Background(this);
  background_->setGeometry(rect());
  background_->lower();

  auto* content = new QVBoxLayout(this);
  // The right margin is only 22 so that the close button can sit near the edge. The page area adds
  // 18 of its own, and 22 + 18 = 40 matches the left margin.
  content->setContentsMargins(40, 22, 22, 26);
  content->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  header->addWidget(new surfaces::visuals::Wordmark(this), 0, Qt::AlignVCenter);
  header->addStretch(1);
  progress_ = new ProgressSegments(reduced_, clock_, this);
  header->addWidget(progress_, 0, Qt::AlignVCenter);
  header->addSpacing(6);
  auto* close = button(QStringLiteral("\u00D7"), "tourClose", this, QStringLiteral("Pause the tour"));
  close->setToolTip(QStringLiteral("Close. The tour continues from here next time."));
  close->setFixedSize(30, 30);
  // A click does not take the keyboard focus away from the practice box, while Tab still reaches
  // the button.
  close->setFocusPolicy(Qt::TabFocus);
  // The button asks for a pause and does not hide the window itself; that is left to whoever
  // handles the signal.
  connect(close, &QPushButton::clicked, this, &TourWindow::pause_requested);
  header->addWidget(close, 0, Qt::AlignVCenter);
  content->addLayout(header);
  content->addSpacing(26);

  page_area_ = new QWidget(this);
  page_area_->setObjectName(QStringLiteral("tourContent"));
  // The effect covers page_area_ only, so the header, status row and footer stay solid while a new
  // step fades in. page_area_ takes ownership of it.
  opacity_ = new QGraphicsOpacityEffect(page_area_);
  opacity_->setOpacity(1.0);
  page_area_->setGraphicsEffect(opacity_);
  page_layout_ = new QVBoxLayout(page_area_);
  page_layout_->setContentsMargins(0, 0, 18, 0);
  page_layout_->setSpacing(0);
  eyebrow_ = label({}, "tourEyebrow", page_area_);
  title_ = label({}, "tourTitle", page_area_, true);
  body_ = label({}, "tourBody", page_area_, true);
  page_layout_->addWidget(eyebrow_);
  page_layout_->addSpacing(8);
  page_layout_->addWidget(title_);
  page_layout_->addSpacing(8);
  page_layout_->addWidget(body_);
  page_layout_->addSpacing(18);
  instructions_ = new QWidget(page_area_);
  instruction_rows_ = new QVBoxLayout(instructions_);
  instruction_rows_->setContentsMargins(0, 0, 0, 0);
  instruction_rows_->setSpacing(9);
  page_layout_->addWidget(instructions_);
  // The gap is a widget and not layout spacing so that set_view can hide it together with the
  // instructions; plain spacing would remain as a hole.
  instruction_gap_ = new QWidget(page_area_);
  instruction_gap_->setFixedHeight(16);
  page_layout_->addWidget(instruction_gap_);
  pages_ = new QStackedWidget(page_area_);
  pages_->setObjectName(QStringLiteral("tourPractice"));
  // The order of these six calls defines the indices that page_of returns. pages_ takes ownership
  // of the pages, which is why the builders create them without a parent.
  pages_->addWidget(build_practice_page());
  pages_->addWidget(build_passage_page());
  pages_->addWidget(build_welcome_page(settings, microphones));
  pages_->addWidget(build_choices_page());
  pages_->addWidget(build_sheet_page());
  pages_->addWidget(build_apps_page());
  // The pages take the spare height and no more, so the tallest page never pushes the status row.
  pages_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  page_layout_->addWidget(pages_, 1);
  page_layout_->addSpacing(8);
  tip_ = label({}, "tourTip", page_area_, true);
  page_layout_->addWidget(tip_);
  content->addWidget(page_area_, 1);
  content->addSpacing(14);

  auto* status = new QHBoxLayout;
  status->setSpacing(10);
  waiting_ = new QWidget(this);
  auto* waiting_row = new QHBoxLayout(waiting_);
  waiting_row->setContentsMargins(0, 0, 0, 0);
  waiting_row->setSpacing(8);
  waiting_dot_ = new Breath(reduced_, clock_, waiting_);
  waiting_row->addWidget(waiting_dot_);
  waiting_row->addWidget(label(QStringLiteral("Waiting for you"), "tourStatus", waiting_));
  status->addWidget(waiting_);
  success_ = new QWidget(this);
  auto* success_row = new QHBoxLayout(success_);
  success_row->setContentsMargins(0, 0, 0, 0);
  success_row->setSpacing(10);
  check_ = new Check(reduced_, success_);
  success_row->addWidget(check_);
  success_line_ = label({}, "tourStatus", success_, true);
  success_row->addWidget(success_line_, 1);
  status->addWidget(success_, 1);
  problem_ = new QWidget(this);
  auto* problem_row = new QHBoxLayout(problem_);
  problem_row->setContentsMargins(0, 0, 0, 0);
  problem_row->setSpacing(10);
  // This dot gets a callback that always reports reduced motion, whatever the window's own setting
  // is. Its coral colour is set once, since set_view recolours only waiting_dot_.
  auto* still = new Breath([] { return true; }, clock_, problem_);
  still->set_accent(theme::CORAL);
  problem_row->addWidget(still);
  problem_text_ = label({}, "tourProblem", problem_, true);
  problem_row->addWidget(problem_text_, 1);
  status->addWidget(problem_, 1);
  problem_->hide();
  // Takes the place of the waiting row on the "read" step while the reader is off; set_view
  // decides when it shows.
  reader_button_ = button(QStringLiteral("Turn on the screen reader"), "small", this);
  reader_button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(reader_button_, &QPushButton::clicked, this, &TourWindow::reader_enable_requested);
  status->addWidget(reader_button_);
  reader_button_->hide();
  content->addLayout(status);
  content->addSpacing(20);

  auto* foot = new QHBoxLayout;
  foot->setSpacing(8);
  skip_tour_ = button(QStringLiteral("Skip the tour"), "tourQuiet", this);
  connect(skip_tour_, &QPushButton::clicked, this, &TourWindow::skip_tour_requested);
  foot->addWidget(skip_tour_);
  foot->addStretch(1);
  skip_step_ = button(QStringLiteral("Skip this step"), "tourQuiet", this);
  connect(skip_step_, &QPushButton::clicked, this, &TourWindow::skip_step_requested);
  foot->addWidget(skip_step_);
  // One button serves several purposes. set_view gives it its text and primary_clicked picks the
  // signal, so both must test the steps in the same order.
  primary_ = button({}, "primary", this);
  connect(primary_, &QPushButton::clicked, this, &TourWindow::primary_clicked);
  foot->addWidget(primary_);
  primary_->hide();
  content->addLayout(foot);

  // Runs from 0 to 1 in 240 ms and passes each value to set_slide. set_view starts it, and only
  // when the step changes.
  slide_ = new QVariantAnimation(this);
  slide_->setDuration(240);
  slide_->setEasingCurve(QEasingCurve::OutCubic);
  slide_->setStartValue(0.0);
  slide_->setEndValue(1.0);
  connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { set_slide(v.toDouble()); });
  hide();
}

// One box serves the "dictate", "translate" and "polish" steps. set_view changes its placeholder
// and never its contents, so text can carry over from one step to the next.
QWidget* TourWindow::build_practice_page() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("tourPage"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* panel = new theme::GlassPanel(page, true, 22, true);
  auto* inner = new QVBoxLayout(panel);
  // The top margin adds the panel's MARK_ROOM to the usual padding, so the text starts below the
  // space the panel reserves there.
  inner->setContentsMargins(22, 14 + theme::GlassPanel::MARK_ROOM, 22, 12);
  practice_box = new PracticeBoxEdit(panel);
  inner->addWidget(practice_box);
  layout->addWidget(panel);
  return page;
}

// Holds the text that the "read" step is practised on. set_view brings this page forward but does
// not touch the passage.
QWidget* TourWindow::build_passage_page() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("tourPage"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* panel = new theme::SurfacePanel(page);
  auto* inner = new QVBoxLayout(panel);
  inner->setContentsMargins(6, 6, 6, 6);
  passage = new PracticePassage(panel);
  inner->addWidget(passage);
  layout->addWidget(panel);
  return page;
}

// Each microphone is a pair of visible name and stored identifier. The list and the saved choice
// are read once, here; later set_view calls do not refresh them.
QWidget* TourWindow::build_welcome_page(const records::Settings& settings,
                                        const std::vector<std::pair<QString, QString>>& microphones) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("tourPage"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  layout->addWidget(tile_row(
      {{QStringLiteral("mic"), theme::CYAN, QStringLiteral("Dictate"),
        QStringLiteral("Speak, and your words appear where you type.")},
       {QStringLiteral("speaker"), theme::VIOLET, QStringLiteral("Read aloud"),
        QStringLiteral("Hear any text on your screen, from any app.")},
       {QStringLiteral("sparkle"), theme::GOLD, QStringLiteral("Translate & Polish"),
        QStringLiteral("Write in another language, or in a better tone.")}},
      page));
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* words = new QVBoxLayout;
  words->setSpacing(2);
  words->addWidget(label(QStringLiteral("Microphone"), "tourRowTitle", page));
  words->addWidget(label(QStringLiteral("Vesk listens only while you dictate."), "tourRowSub", page));
  row->addLayout(words, 1);
  combo_ = new theme::GlassCombo(page);
  combo_->setAccessibleName(QStringLiteral("Microphone"));
  combo_->setFixedWidth(280);
  // Works on a copy so that an empty list can be given one default entry; the combo box therefore
  // always has something to select.
  std::vector<std::pair<QString, QString>> entries = microphones;
  if (entries.empty()) entries.emplace_back(QStringLiteral("Default Windows microphone"), QString());
  int chosen = -1;
  // The first entry whose identifier equals the saved one wins. With identifiers a, b, b and b
  // saved, index 1 is chosen and the later duplicate is ignored. If nothing matches, entry 0 is
  // selected.
  for (int i = 0; i < int(entries.size()); ++i) {
    combo_->addItem(entries[i].first, entries[i].second);
    if (chosen < 0 && entries[i].second == settings.microphone) chosen = i;
  }
  if (chosen < 0) chosen = 0;
  combo_->setCurrentIndex(chosen);
  // Connected after the entries and the selection are in place, because filling the combo box also
  // changes its index and would be reported as a user's choice. The signal carries the identifier,
  // not the visible name.
  connect(combo_, &QComboBox::currentIndexChanged, this,
          [this](int index) { emit microphone_changed(combo_->itemData(index).toString()); });
  row->addWidget(combo_, 0, Qt::AlignVCenter);
  layout->addLayout(row);
  layout->addStretch(1);
  return page;
}

// Builds the history choice and the app health switch. Both only emit requests; the state on
// display comes from set_view.
QWidget* TourWindow::build_choices_page() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("tourPage"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* panel = new theme::SurfacePanel(page);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(20, 8, 20, 8);
  column->setSpacing(0);

  auto* history = new QWidget(panel);
  auto* history_row = new QHBoxLayout(history);
  history_row->setContentsMargins(0, 12, 0, 12);
  history_row->setSpacing(12);
  auto* history_words = new QVBoxLayout;
  history_words->setSpacing(3);
  history_words->addWidget(label(QStringLiteral("Local dictation history"), "tourRowTitle", history));
  history_words->addWidget(label(QStringLiteral("Off by default. Turn it on only if you want your recent dictations "
                                                "saved on this computer."),
                                 "tourRowSub", history, true));
  history_row->addLayout(history_words, 1);
  // These buttons and history_result_ share one spot: set_view shows the pair until a choice is
  // made, and the result text afterwards.
  keep_off_ = button(QStringLiteral("Keep off"), "small", history, QStringLiteral("Keep history off"));
  keep_100_ = button(QStringLiteral("Keep last 100"), "small", history, QStringLiteral("Keep last 100 dictations"));
  history_result_ = label({}, "tourRowSub", history);
  history_row->addWidget(keep_off_, 0, Qt::AlignVCenter);
  history_row->addWidget(keep_100_, 0, Qt::AlignVCenter);
  history_row->addWidget(history_result_, 0, Qt::AlignVCenter);
  connect(keep_off_, &QPushButton::clicked, this, [this] { emit history_choice_requested(false); });
  connect(keep_100_, &QPushButton::clicked, this, [this] { emit history_choice_requested(true); });
  column->addWidget(history);

  // A separate widget so that it can disappear together with the health row, leaving no stray line
  // under the history choice.
  health_divider_ = new QWidget(panel);
  health_divider_->setFixedHeight(1);
  health_divider_->setStyleSheet(QStringLiteral("background: %1;").arg(theme::LINE));
  column->addWidget(health_divider_);
  health_row_ = new QWidget(panel);
  auto* health = new QHBoxLayout(health_row_);
  health->setContentsMargins(0, 12, 0, 12);
  health->setSpacing(12);
  auto* health_words = new QVBoxLayout;
  health_words->setSpacing(3);
  health_words->addWidget(label(QStringLiteral("Share app health"), "tourRowTitle", health_row_));
  health_words->addWidget(label(QStringLiteral("A short daily report of counts and error locations, never your words. "
                                               "Change it any time in Privacy & usage."),
                                "tourRowSub", health_row_, true));
  health->addLayout(health_words, 1);
  health_switch_ = new theme::GlassSwitch(QString(), health_row_);
  health_switch_->setAccessibleName(QStringLiteral("Share app health"));
  health_switch_->set_accent(theme::MINT);
  connect(health_switch_, &QCheckBox::toggled, this, &TourWindow::app_health_requested);
  health->addWidget(health_switch_, 0, Qt::AlignVCenter);
  column->addWidget(health_row_);
  layout->addWidget(panel);
  layout->addStretch(1);
  return page;
}

// Creates an empty grid. set_view fills it on the "done" step, because the rows show the dictation
// shortcut, which is not known here. Column 1 takes the spare width, so the key caps start at a
// common left edge.
QWidget* TourWindow::build_sheet_page() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("tourPage"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  sheet_panel_ = new theme::SurfacePanel(page);
  sheet_grid_ = new QGridLayout(sheet_panel_);
  sheet_grid_->setContentsMargins(22, 16, 22, 16);
  sheet_grid_->setHorizontalSpacing(18);
  sheet_grid_->setVerticalSpacing(12);
  sheet_grid_->setColumnStretch(1, 1);
  layout->addWidget(sheet_panel_);
  layout->addStretch(1);
  return page;
}

QWidget* TourWindow::build_apps_page() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("tourPage"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tile_row({{QStringLiteral("mail"), theme::CYAN, QStringLiteral("Email"),
                               QStringLiteral("Gmail, Outlook, any mail app.")},
                              {QStringLiteral("chat"), theme::CYAN, QStringLiteral("Chat"),
                               QStringLiteral("Slack, Teams, WhatsApp, web chats.")},
                              {QStringLiteral("doc"), theme::CYAN, QStringLiteral("Documents"),
                               QStringLiteral("Word, Google Docs, notes and forms.")}},
                             page));
  layout->addStretch(1);
  return page;
}

// Brings every part of the window in line with `view` and may be called as often as the state
// changes. An `app_health` without a value hides that row, `reader_off` matters only on an
// unfinished "read" step, and `animate` only when the step changes. The order matters: the problem
// row is settled before the waiting row reads it, and the remembered values are updated last.
void TourWindow::set_view(const TourView& view, const QString& shortcut, std::optional<bool> app_health,
                          bool reader_off, bool animate) {
  const QString& step = view.step;
  const bool step_changed = !shown_step_ || *shown_step_ != step;
  // True only when completion arrives while the step is already on screen. Opening a step that was
  // completed earlier shows the success line without playing the check mark.
  const bool newly_completed = view.completed && !shown_completed_ && !step_changed;
  // A problem message survives updates of the same unfinished step and is cleared by a new step or
  // by success.
  if (step_changed || view.completed) problem_->hide();

  view_ = view;
  // An unknown step name borrows the wording of the first step, so at() is not asked for a key
  // that is not in the table.
  const StepCopy& text = copy().at(STEPS.contains(step) ? step : STEPS.front());
  const QString accent = text.accent;
  background_->set_accent(accent);
  progress_->set_view(view, accent);

  // The index counts from zero: index 1 of 8 with the eyebrow DICTATION gives "STEP 2 OF 8 ·
  // DICTATION".
  eyebrow_->setText(QStringLiteral("STEP %1 OF %2 \u00B7 %3").arg(view.index + 1).arg(view.total).arg(text.eyebrow));
  eyebrow_->setStyleSheet(QStringLiteral("color: %1;").arg(accent));
  title_->setText(text.title);
  body_->setText(text.body);

  const std::vector<Line> lines = instructions_for(step, shortcut);
  // The rows depend only on the step and the shortcut, so they are rebuilt when either differs
  // from the last build. An update that merely marks the step completed leaves them in place.
  if (!rows_for_ || *rows_for_ != std::make_pair(step, shortcut)) {
    empty_layout(instruction_rows_);
    int number = 1;
    for (const Line& line : lines) instruction_rows_->addWidget(new Instruction(number++, line, accent, instructions_));
    rows_for_ = std::make_pair(step, shortcut);
    ++row_builds_;
  }
  instructions_->setVisible(!lines.empty());
  instruction_gap_->setVisible(!lines.empty());

  pages_->setCurrentIndex(page_of(step));
  practice_box->setPlaceholderText(QStringLiteral("Click here, then press %1.").arg(shortcut));

  // The sheet depends on the shortcut alone. It is filled on the first visit to "done" and again
  // only if the shortcut has changed since.
  if (step == QStringLiteral("done") && (!sheet_for_ || *sheet_for_ != shortcut)) {
    empty_layout(sheet_grid_);
    const std::vector<std::pair<QString, QStringList>> rows = {
        {QStringLiteral("Dictate: start and finish"), {shortcut}},
        {QStringLiteral("Cancel a dictation or stop reading"), {QStringLiteral("Escape")}},
        {QStringLiteral("Read text on screen"), READER_CHORD},
        {QStringLiteral("Pause or resume reading"), READER_CHORD},
    };
    for (int i = 0; i < int(rows.size()); ++i) {
      sheet_grid_->addWidget(label(rows[i].first, "tourSheetName", sheet_panel_), i, 0);
      auto* keys = new QWidget(sheet_panel_);
      auto* keys_row = new QHBoxLayout(keys);
      keys_row->setContentsMargins(0, 0, 0, 0);
      keys_row->setSpacing(6);
      add_key_caps(keys_row, rows[i].second, keys);
      keys_row->addStretch(1);
      sheet_grid_->addWidget(keys, i, 1);
    }
    sheet_for_ = shortcut;
    ++sheet_fills_;
  }

  const QString tip = tip_for(step);
  tip_->setText(tip);
  tip_->setVisible(!tip.isEmpty());

  keep_off_->setVisible(!view.history_choice_made);
  keep_100_->setVisible(!view.history_choice_made);
  history_result_->setVisible(view.history_choice_made);
  // The text is set even while the label is hidden; it becomes visible only once
  // history_choice_made is true.
  history_result_->setText(view.keep_history ? QStringLiteral("Keeping your last 100") : QStringLiteral("History stays off"));

  health_row_->setVisible(app_health.has_value());
  health_divider_->setVisible(app_health.has_value());
  if (app_health) {
    // setChecked emits toggled when the value changes, and that is connected to
    // app_health_requested. Without the blocker, showing the stored state would be sent back as a
    // new request from the user.
    const QSignalBlocker quiet(health_switch_);
    health_switch_->setChecked(*app_health);
  }

  const bool practice = practice_step(step);
  // While this holds, the button to turn the reader on replaces the waiting row. Completing the
  // step removes it even if the reader is still off.
  const bool reader_needed = step == QStringLiteral("read") && reader_off && !view.completed;
  // isHidden reports whether the problem row itself was hidden, not whether it is on screen. The
  // test therefore also works while the whole window is hidden, when isVisible would be false in
  // either case.
  waiting_->setVisible(practice && !view.completed && problem_->isHidden() && !reader_needed);
  reader_button_->setVisible(reader_needed);
  waiting_dot_->set_accent(accent);

  const QString line = view.completed ? success_for(step, view.outcome) : QString();
  success_->setVisible(view.completed && !line.isEmpty());
  success_line_->setText(line);
  success_line_->setStyleSheet(QStringLiteral("color: %1;").arg(accent));
  check_->set_accent(accent);
  if (newly_completed) check_->play();

  skip_tour_->setVisible(step != QStringLiteral("done"));
  // A completed step offers "Continue" instead of a skip, and the first and last steps cannot be
  // skipped one by one.
  skip_step_->setVisible(step != QStringLiteral("welcome") && step != QStringLiteral("done") && !view.completed);

  // "welcome" and "done" are tested before completion, so they keep their own wording even when
  // completed. An empty text hides the button: an unfinished "dictate" step has none, and moves on
  // by being completed or skipped.
  QString primary;
  if (step == QStringLiteral("welcome")) primary = QStringLiteral("Start the tour");
  else if (step == QStringLiteral("done")) primary = QStringLiteral("Finish");
  else if (view.completed) primary = QStringLiteral("Continue");
  else if (step == QStringLiteral("anywhere")) primary = QStringLiteral("Try it now");
  primary_->setText(primary);
  primary_->setAccessibleName(primary);
  primary_->setVisible(!primary.isEmpty());

  // Stored after newly_completed has been used, so that the next call compares against this one.
  shown_completed_ = view.completed;
  if (step_changed) {
    shown_step_ = step;
    // A slide from the previous step may still be running. It is stopped so that it cannot
    // overwrite the value set below; without motion, 1.0 also repairs a slide that was cut off
    // halfway.
    slide_->stop();
    if (!animate || reduced_()) {
      set_slide(1.0);
    } else {
      ++slides_;
      // Applied before the start so that the new step is not painted once at full opacity.
      set_slide(0.0);
      slide_->start();
    }
  }
}

// Moves and fades the page together: 0 is transparent and 24 pixels to the right, 0.5 is half
// opaque and 12 pixels in, 1 is opaque and in place. The other margins must repeat those set in
// the constructor, because the call replaces all four.
void TourWindow::set_slide(double value) {
  opacity_->setOpacity(value);
  page_layout_->setContentsMargins(static_cast<int>(std::lround(24.0 * (1.0 - value))), 0, 18, 0);
}

// Swaps the waiting row for a message. It is ignored before the first set_view and on a completed
// step, where it would contradict the success line.
void TourWindow::show_problem(const QString& message) {
  if (!view_ || view_->completed) return;
  problem_text_->setText(message);
  problem_->show();
  waiting_->hide();
}

// Centres the window on the given screen, or on the primary one when null, and does nothing if
// there is no screen at all. The available area leaves out the taskbar. Its coordinates span all
// monitors, so an area from x 1920 to 3839 has its centre at 2879 and the window lands on that
// second screen.
void TourWindow::place(QScreen* screen) {
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  move(area.center().x() - width() / 2, area.center().y() - height() / 2);
}

// Turns the click into the signal that fits the step last shown. view_ is not changed here; the
// window moves on when set_view is called again. The order of the tests mirrors the one that chose
// the button's text.
void TourWindow::primary_clicked() {
  if (!view_) return;
  if (view_->step == QStringLiteral("welcome")) emit start_requested();
  else if (view_->step == QStringLiteral("done")) emit finish_requested();
  else if (view_->completed) emit continue_requested();
  else if (view_->step == QStringLiteral("anywhere")) emit anywhere_requested();
}

void TourWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Rounded corners without a coloured border; a refusal leaves square corners.
  platform::round_window(static_cast<platform::Handle>(winId()));
}

// The layout does not manage the background, so it has to follow the window's size here.
void TourWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  background_->setGeometry(rect());
}

// The window has no title bar, so its top 70 pixels serve as one; that strip reaches past the 22
// pixel margin and the 30 pixel close button. The system move is tried only for a left press
// there, and a press that does not start one goes to the default handling.
void TourWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && event->position().y() < 70 &&
      platform::start_system_move(static_cast<platform::Handle>(winId()))) {
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void TourWindow::closeEvent(QCloseEvent* event) {
  // Closing by other means, such as Alt+F4, counts as a pause, just like the close button. A
  // window that is already hidden sends no second request.
  if (isVisible()) emit pause_requested();
  QWidget::closeEvent(event);
}

}  // namespace vesk::tour
