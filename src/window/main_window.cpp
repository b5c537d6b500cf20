/*
 * Builds the application's frameless main window: a navigation rail on the left, a stack of pages
 * beside it, and window buttons laid over the top. The constructor fixes the build order, since
 * later steps use widgets, layout positions and flags left by earlier ones. Status text flows
 * through one label: setting it emits a signal, and the handler decides whether the rail card
 * shows a notice or goes quiet. Settings are read back from the page controls into the shared
 * settings object, saved, and then announced by signal. The settings and history objects are held
 * by reference and belong to the caller, so they must outlive the window.
 */
#include "window/main_window.h"

#include "core/features.h"
#include "platform/os/windows.h"
#include "platform/win32.h"
#include "records/languages.h"
#include "records/storage.h"
#include "speech/audio.h"
#include "surfaces/visuals.h"
#include "surfaces/rail_icons.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"
#include "vesk/build_config.h"
#include "window/guard.h"
#include "window/status_card.h"

#include <QCloseEvent>
#include <QColor>
#include <QDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace vesk::window {

namespace theme = surfaces::theme;

// A page's position here is the index handed to the page stack, so it must match the order in
// which pages are added. The rail shows a different order: Words is the fourth button but index 8.
const QStringList PAGES = {
    QStringLiteral("General"),  QStringLiteral("Dictation"), QStringLiteral("Screen reader"),
    QStringLiteral("Appearance"), QStringLiteral("Insights"), QStringLiteral("History"),
    QStringLiteral("Privacy & usage"), QStringLiteral("Assistant"), QStringLiteral("Words"),
};

// Runs parallel to PAGES, one accent per index; Screen reader at index 2 gets violet. An empty
// string means no accent, and the rail then falls back to neutral colours. Add or move entries in
// both lists together.
const QStringList PAGE_ACCENTS = {
    QString(),          QString(theme::CYAN),   QString(theme::VIOLET), QString(theme::ROSE), QString(theme::INDIGO),
    QString(theme::INDIGO), QString(theme::MINT), QString(theme::VIOLET), QString(theme::CYAN),
};

namespace {

// One row of the rail. The kind decides how the row is built: with an icon it becomes a page
// button, without one it becomes a heading.
struct RailEntry {
  QString title;  // a group title, or the page's title
  QString kind;   // rail icon kind; empty for a group title
};

// Gives the rail rows from top to bottom. A page row's title must match its PAGES entry exactly,
// because build_rail looks up the index by title and then uses it to address PAGE_ACCENTS and the
// button list without a range check.
const std::vector<RailEntry>& rail_entries() {
  static const std::vector<RailEntry> entries = {
      {QStringLiteral("VESK"), {}},
      {QStringLiteral("General"), QStringLiteral("sliders")},
      {QStringLiteral("Dictation"), QStringLiteral("mic")},
      {QStringLiteral("Words"), QStringLiteral("book")},
      {QStringLiteral("Screen reader"), QStringLiteral("eye")},
      {QStringLiteral("Assistant"), QStringLiteral("sparkle")},
      {QStringLiteral("Appearance"), QStringLiteral("popup")},
      {QStringLiteral("DATA"), {}},
      {QStringLiteral("Insights"), QStringLiteral("chart")},
      {QStringLiteral("History"), QStringLiteral("clock")},
      {QStringLiteral("Privacy & usage"), QStringLiteral("shield")},
  };
  return entries;
}

// "rgba(r, g, b, a)" for a colour token and an alpha, the base sheet's rule.
QString rgba(const QString& color, int alpha) {
  // A string that does not parse as a colour becomes black, so the sheet still receives a
  // well-formed value. For example, "#102030" with alpha 45 gives "rgba(16, 32, 48, 45)".
  const QColor c(color);
  const QColor parsed = c.isValid() ? c : QColor(0, 0, 0);
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(parsed.red()).arg(parsed.green()).arg(parsed.blue()).arg(alpha);
}

QString white(int alpha) { return QStringLiteral("rgba(255, 255, 255, %1)").arg(alpha); }

// A rail glyph that follows `button` (hover, keyboard focus and, for a page button, its checked state).
QWidget* rail_icon(const QString& kind, const std::optional<QString>& color, std::function<bool()> reduced,
                   const std::optional<QString>& hover, QPushButton* button) {
  // Keeps "no colour" distinct from a colour: an absent value stays absent instead of turning into
  // an invalid QColor. Callers therefore pass nullopt, not an empty string, when there is no
  // accent.
  const auto as_color = [](const std::optional<QString>& c) -> std::optional<QColor> {
    if (!c) return std::nullopt;
    return QColor(*c);
  };
  auto* icon = surfaces::rail_icons::RailIcon::create(kind, as_color(color), std::move(reduced), as_color(hover));
  icon->follow(button);
  return icon;
}

// Default source for refresh_microphones when the services supply none. An exception from the
// audio layer passes through here and is caught by that caller.
QStringList listed_microphones() {
  QStringList names;
  for (const speech::ListedMicrophone& m : speech::microphones()) names << m.description.name;
  return names;
}

}  // namespace

// Appends this window's rules to the application's base sheet. The selectors match object names
// set with setObjectName, so renaming a widget's object name means changing its rule here too.
QString window_style() {
  const QString TEXT(theme::TEXT), W_MUTED(theme::W_MUTED), W_FAINT(theme::W_FAINT), CYAN(theme::CYAN),
      CORAL(theme::CORAL), RAISED(theme::RAISED), EDGE(theme::EDGE), LINE(theme::LINE);
  QStringList rules = {
      QStringLiteral("QPushButton#winMin, QPushButton#winMax, QPushButton#winClose { background: transparent; border: none; "
                     "border-radius: 15px; color: %1; font-size: 15px; font-weight: 600; padding: 0; }").arg(W_MUTED),
      QStringLiteral("QPushButton#winMin:hover, QPushButton#winMax:hover { background: %1; color: %2; }").arg(white(22), TEXT),
      QStringLiteral("QPushButton#winMin:pressed, QPushButton#winMax:pressed { background: %1; }").arg(white(35)),
      QStringLiteral("QPushButton#winClose:hover { background: %1; color: %2; }").arg(rgba(CORAL, 45), TEXT),
      QStringLiteral("QPushButton#winClose:pressed { background: %1; }").arg(rgba(CORAL, 70)),
      QStringLiteral("QPushButton#winMin:focus, QPushButton#winMax:focus, QPushButton#winClose:focus { border: 1.5px solid %1; }").arg(CYAN),
      QStringLiteral("QLabel#groupTitle { color: %1; font-size: 11px; font-weight: 600; letter-spacing: 1px; }").arg(W_FAINT),
      QStringLiteral("QLabel#rowTitle { color: %1; font-size: 14px; font-weight: 600; }").arg(TEXT),
      QStringLiteral("QLabel#accountEmail { color: %1; font-size: 15px; font-weight: 600; }").arg(TEXT),
      QStringLiteral("QLabel#rowSub { color: %1; font-size: 12px; }").arg(W_MUTED),
      QStringLiteral("QLabel#value { color: %1; font-size: 13px; }").arg(TEXT),
      QStringLiteral("QLabel#pageSub { color: %1; font-size: 14px; }").arg(W_MUTED),
      QStringLiteral("QLabel#chordKey { background: %1; border: 1px solid %2; border-radius: 5px; padding: 3px 8px; color: %3; "
                     "font-size: 12px; }").arg(RAISED, EDGE, TEXT),
      QStringLiteral("QPushButton#nav { padding: 0; font-size: 14px; }"),
      QStringLiteral("QPushButton#nav QLabel { color: %1; }").arg(W_MUTED),
      QStringLiteral("QPushButton#nav:checked QLabel { color: %1; }").arg(TEXT),
      QStringLiteral("QPushButton#small { padding: 6px 14px; border-radius: 6px; font-size: 13px; }"),
      QStringLiteral("QFrame#styleTile { background: %1; border: 1px solid %2; border-radius: 6px; }").arg(rgba(TEXT, 5), EDGE),
      QStringLiteral("QFrame#divider { background: %1; max-height: 2px; min-height: 2px; border: none; }").arg(LINE),
      QStringLiteral("QLabel#railStatus { color: %1; font-size: 12px; }").arg(W_MUTED),
      QStringLiteral("QPushButton#railIcon { background: transparent; border: none; border-radius: 15px; padding: 0; }"),
      QStringLiteral("QPushButton#railIcon:hover { background: %1; }").arg(rgba(TEXT, 18)),
      QStringLiteral("QPushButton#railIcon:focus { border: 1.5px solid %1; }").arg(CYAN),
      QStringLiteral("QLabel#railMsg { color: %1; font-size: 12px; }").arg(TEXT),
      QStringLiteral("QLabel#railHead { color: %1; font-size: 10px; font-weight: 600; letter-spacing: 0.5px; }").arg(W_FAINT),
      QStringLiteral("QLabel#railPreview { color: %1; font-size: 11px; font-style: italic; }").arg(W_MUTED),
      QStringLiteral("QPushButton#railAct { padding: 5px 0; border-radius: 6px; font-size: 12px; }"),
      QStringLiteral("QPushButton#railClose { background: transparent; border: none; border-radius: 10px; color: %1; "
                     "min-width: 20px; max-width: 20px; min-height: 20px; max-height: 20px; padding: 0; font-size: 14px; }").arg(W_MUTED),
      QStringLiteral("QPushButton#railClose:hover { background: %1; color: %2; }").arg(rgba(TEXT, 18), TEXT),
      QStringLiteral("QPushButton#railClose:focus { border: 1.5px solid %1; }").arg(CYAN),
      // Keyboard focus must show on every control: the base sheet's borderless link and quiet
      // buttons would otherwise look the same focused and unfocused.
      QStringLiteral("QPushButton#link:focus, QPushButton#quiet:focus { border: 1px solid %1; border-radius: 6px; }").arg(CYAN),
  };
  // The base sheet comes first because, between rules of equal specificity, the later one wins in
  // a Qt style sheet. Swapping the order would let base rules override these.
  return theme::APP_STYLE + QLatin1Char('\n') + rules.join(QLatin1Char('\n'));
}

// ---------------------------------------------------------------- small widgets

void StatusText::setText(const QString& text) {
  // QLabel::setText is not virtual, so this version hides it instead of overriding it. Status text
  // must be set through a StatusText pointer; a call through a QLabel pointer would change the
  // label without emitting the signal.
  QLabel::setText(text);
  // Emitted even when the text is unchanged, so repeating the same status reaches status_changed
  // again.
  emit text_set(text);
}

// The accessible name gives screen readers a meaning that the bare "1" lacks.
Badge::Badge(QWidget* parent) : QLabel(QStringLiteral("1"), parent) {
  setFixedSize(18, 18);
  setAccessibleName(QStringLiteral("Needs attention"));
}

// Draws the disc and then the text itself, without calling QLabel's painting, so the label's text
// appears once, on top of the fill. Both use the same 18 by 18 rectangle fixed in the constructor;
// change the sizes together.
void Badge::paintEvent(QPaintEvent*) {
  guarded([&] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(theme::CORAL));
    p.drawEllipse(QRectF(0, 0, 18, 18));
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(11);
    p.setFont(f);
    p.setPen(QColor(theme::ACCENT_INK));
    p.drawText(QRectF(0, 0, 18, 18), Qt::AlignCenter, text());
  });
}

void Root::paintEvent(QPaintEvent* event) {
  guarded([&] {
    QPainter p(this);
    // The painter lives inside the lambda, so it has ended before the base class paints the same
    // widget.
    p.fillRect(rect(), QColor(theme::WINDOW_BG));
  });
  QWidget::paintEvent(event);
}

Avatar::Avatar(QWidget* parent) : QWidget(parent) { setFixedSize(40, 40); }

void Avatar::set_email(const std::optional<QString>& email) {
  // Takes the first character in upper case, so "mira" shows "M". A missing or empty address shows
  // "?". The update() that follows is needed because the letter is drawn by paintEvent, not held
  // by a label.
  initial = email && !email->isEmpty() ? email->left(1).toUpper() : QStringLiteral("?");
  update();
}

void Avatar::paintEvent(QPaintEvent*) {
  guarded([&] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ring(theme::CYAN);
    ring.setAlpha(120);
    QColor fill(theme::CYAN);
    fill.setAlpha(34);
    p.setPen(QPen(ring, 1.0));
    p.setBrush(fill);
    // Inset by half a pixel because the 1 px pen is centred on the outline. The stroke then spans
    // 0 to 40 and is not clipped by the 40 by 40 widget.
    const QRectF disc(0.5, 0.5, 39, 39);
    p.drawEllipse(disc);
    QFont f = font();
    f.setPixelSize(17);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(QColor(theme::CYAN));
    p.drawText(disc, Qt::AlignCenter, initial);
  });
}

// ---------------------------------------------------------------- construction

MainWindow::MainWindow(records::Settings& settings, records::History& history, records::Stats* stats,
                       records::Usage* usage, text::vocabulary::Vocabulary* vocabulary, records::AppMemory* apps,
                       WindowServices services, QWidget* parent)
    : QMainWindow(parent),
      settings_(settings),
      history_(history),
      stats_(stats),
      usage_(usage),
      vocabulary_(vocabulary),
      apps_(apps),
      services_(std::move(services)) {
  setWindowTitle(QStringLiteral("Vesk \u2014 live dictation"));
  // Set before winId() is called at the end of the constructor, since changing window flags later
  // can make Qt recreate the native window and leave the handle used there out of date.
  setWindowFlag(Qt::FramelessWindowHint);
  setMinimumSize(860, 650);
  resize(1080, 780);
  setStyleSheet(window_style());

  auto* root = new Root();
  root->setObjectName(QStringLiteral("root"));
  setCentralWidget(root);
  auto* outer = new QVBoxLayout(root);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* body = new QHBoxLayout();
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  outer->addLayout(body);
  pages = new QStackedWidget();
  pages->setObjectName(QStringLiteral("pages"));
  // The rail comes before the pages and the status card: it creates the layout, the card's slot
  // and the page buttons that build_status_card and navigate depend on.
  build_rail();
  body->addWidget(rail);
  body->addWidget(pages, 1);

  // Creates the message label and its two buttons ahead of the pages; the card that displays them
  // is built after the pages.
  build_status();
  build_general();
  build_dictation();
  build_reader();
  build_insights();
  build_history();
  build_privacy();
  build_assistant();
  build_words();
  apply_page_accents(pages, PAGE_ACCENTS);
  build_status_card();
  // Until this is true save_settings returns at once, so filling controls during construction
  // cannot write half-built values back to the settings.
  built_ = true;
  // Selects General and checks its rail button, which needs both the page stack and the button
  // list in place.
  navigate(0);

  frame_ = build_frame_overlays(this, pages);
  minimize_button = frame_.minimize_button;
  maximize_button = frame_.maximize_button;
  close_button = frame_.close_button;
  // Tab runs from the rail through the window buttons to the page.
  setTabOrder(quit_button, minimize_button);
  setTabOrder(minimize_button, maximize_button);
  setTabOrder(maximize_button, close_button);
  // Starts in the "not ready" state, with the badge showing, until a caller reports otherwise.
  refresh_ready(false);

  // The native frame last: the handle, the taskbar identity, round corners, the resizable styles.
  const auto handle = static_cast<platform::Handle>(winId());
  // The identity service is optional. It runs after winId() has forced the native window into
  // existence.
  if (services_.identity) guarded([&] { services_.identity(this); });
  platform::round_window(handle);
  platform::enable_resizable_frame(handle);
}

MainWindow::~MainWindow() = default;

bool MainWindow::rail_reduced_motion() const { return reduced_motion_test()(); }

// A test that holds nothing of the window, so a child asking while the window is torn down is safe.
std::function<bool()> MainWindow::reduced_motion_test() const {
  // Captures a pointer to the settings and a copy of the callback, not the window itself. The
  // settings object must outlive each copy of the returned test.
  const records::Settings* settings = &settings_;
  std::function<bool()> animations = services_.animations_enabled;
  return [settings, animations] {
    // The user's setting is read at each call, so a change takes effect without rebuilding the
    // icons. When it is on, the system is not asked; otherwise motion is reduced if system
    // animations are off. If that query throws, the answer is false and motion stays on.
    if (settings->reduced_motion) return true;
    try {
      return !(animations ? animations() : platform::animations_enabled());
    } catch (...) {
      return false;
    }
  };
}

void MainWindow::build_rail() {
  rail = new QWidget();
  rail->setObjectName(QStringLiteral("rail"));
  rail->setFixedWidth(210);
  rail_layout_ = new QVBoxLayout(rail);
  rail_layout_->setContentsMargins(16, 26, 16, 18);
  rail_layout_->setSpacing(2);
  const auto reduced = reduced_motion_test();

  auto* brand = new QHBoxLayout();
  brand->setContentsMargins(6, 0, 0, 0);
  brand->addWidget(new surfaces::visuals::Wordmark());
  brand->addStretch();
  rail_layout_->addLayout(brand);
  rail_layout_->addSpacing(18);

  // Buttons are created in rail order but stored by page index, so they can be found by the same
  // number as their page.
  QVector<QPushButton*> by_index(PAGES.size(), nullptr);
  bool any_button = false;
  for (const RailEntry& entry : rail_entries()) {
    if (entry.kind.isEmpty()) {
      // Separates a group from the buttons above it. The first heading has no buttons before it
      // and so gets no divider.
      if (any_button) {
        rail_layout_->addSpacing(10);
        rail_layout_->addWidget(divider());
        rail_layout_->addSpacing(10);
      }
      rail_layout_->addWidget(label(entry.title, QStringLiteral("groupTitle")));
      rail_layout_->addSpacing(4);
      continue;
    }
    const int index = static_cast<int>(PAGES.indexOf(entry.title));
    const QString accent = PAGE_ACCENTS[index];
    auto* button = new QPushButton();
    button->setObjectName(QStringLiteral("nav"));
    button->setCheckable(true);
    button->setFixedHeight(38);
    button->setAccessibleName(entry.title);
    button->setCursor(Qt::PointingHandCursor);
    auto* inner = new QHBoxLayout(button);
    inner->setContentsMargins(12, 0, 12, 0);
    inner->setSpacing(10);
    inner->addWidget(rail_icon(entry.kind, accent.isEmpty() ? std::nullopt : std::optional<QString>(accent), reduced,
                               std::nullopt, button));
    QLabel* caption = label(entry.title);
    // Lets mouse events pass through the caption to the button beneath, so clicks and hover work
    // across the whole row. The badge and the help caption are treated the same way.
    caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    inner->addWidget(caption);
    inner->addStretch();
    // Index 0 is General, where setup is finished, so the badge sits on that row. refresh_ready
    // uses it without a null check.
    if (index == 0) {
      setup_badge = new Badge();
      setup_badge->setAttribute(Qt::WA_TransparentForMouseEvents);
      inner->addWidget(setup_badge);
    }
    // The checked background depends on the page, so it is set per button instead of in
    // window_style. A page without an accent uses the text colour at alpha 18; the others use
    // their accent at alpha 30.
    button->setStyleSheet(QStringLiteral("QPushButton#nav:checked { background: %1; }")
                              .arg(accent.isEmpty() ? rgba(QString(theme::TEXT), 18) : rgba(accent, 30)));
    // A click on a checkable button toggles it, so clicking the current page's button would
    // uncheck it. navigate then sets the checked states again and the current page stays marked.
    connect(button, &QPushButton::clicked, this, [this, index] { guarded([&] { navigate(index); }); });
    // The button is hidden but still created and stored, so the indexes of the other buttons do
    // not shift.
    if (index == PAGES.indexOf(QStringLiteral("Assistant")) && !features::ASSISTANT_AVAILABLE) button->hide();
    rail_layout_->addWidget(button);
    by_index[index] = button;
    any_button = true;
  }
  nav = QList<QPushButton*>(by_index.begin(), by_index.end());

  rail_layout_->addStretch();
  // Records the position just after the stretch, where the status card is inserted later. Layout
  // items so far are 2 for the brand, 2 for the first heading, 6 buttons, 5 for the second heading
  // with its divider, 3 buttons and 1 stretch, which makes the slot 19. Items appended afterwards
  // do not move it.
  card_slot_ = rail_layout_->count();

  rail_state = new QWidget();
  auto* ready = new QHBoxLayout(rail_state);
  ready->setContentsMargins(14, 12, 6, 0);
  ready->setSpacing(9);
  status_dot = new StatusDot(QString(theme::MINT), 8);
  ready->addWidget(status_dot, 0, Qt::AlignVCenter);
  rail_status = label(QStringLiteral("Not ready yet"), QStringLiteral("railStatus"));
  ready->addWidget(rail_status, 1);
  rail_layout_->addWidget(rail_state);

  rail_layout_->addSpacing(10);
  help_button = new QPushButton();
  // Shares the page buttons' style but is not checkable and not in nav, so navigate leaves it
  // alone.
  help_button->setObjectName(QStringLiteral("nav"));
  help_button->setAccessibleName(QStringLiteral("Help and feedback"));
  help_button->setFixedHeight(40);
  help_button->setCursor(Qt::PointingHandCursor);
  auto* help_inner = new QHBoxLayout(help_button);
  help_inner->setContentsMargins(12, 0, 12, 0);
  help_inner->setSpacing(10);
  help_inner->addWidget(rail_icon(QStringLiteral("help"), std::nullopt, reduced, std::nullopt, help_button));
  QLabel* help_caption = label(QStringLiteral("Help & feedback"));
  help_caption->setAttribute(Qt::WA_TransparentForMouseEvents);
  help_inner->addWidget(help_caption);
  help_inner->addStretch();
  connect(help_button, &QPushButton::clicked, this, &MainWindow::help_requested);
  rail_layout_->addWidget(help_button);

  rail_layout_->addSpacing(6);
  auto* foot = new QHBoxLayout();
  foot->setContentsMargins(14, 0, 4, 0);
  version_label = label(QStringLiteral("Vesk ") + QString::fromLatin1(build::VERSION), QStringLiteral("small"));
  foot->addWidget(version_label);
  foot->addStretch();
  quit_button = new QPushButton();
  quit_button->setObjectName(QStringLiteral("railIcon"));
  quit_button->setFixedSize(30, 30);
  quit_button->setAccessibleName(QStringLiteral("Quit Vesk"));
  quit_button->setToolTip(QStringLiteral("Quit Vesk"));
  quit_button->setCursor(Qt::PointingHandCursor);
  auto* quit_inner = new QHBoxLayout(quit_button);
  quit_inner->setContentsMargins(7, 7, 7, 7);
  // No resting colour is given, just a coral one for hover.
  quit_inner->addWidget(rail_icon(QStringLiteral("power"), std::nullopt, reduced, theme::CORAL, quit_button));
  connect(quit_button, &QPushButton::clicked, this, &MainWindow::quit_requested);
  foot->addWidget(quit_button);
  rail_layout_->addLayout(foot);
}

void MainWindow::build_status() {
  idle_message_ = idle_message();
  progress_ = false;
  message = new StatusText();
  // The text_set signal is not connected yet, so this first text raises no notice.
  message->setText(idle_message_);
  message->setObjectName(QStringLiteral("railMsg"));
  // Plain text makes Qt show characters such as "<" as they are instead of reading them as markup.
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setMinimumWidth(0);
  message->setAccessibleName(QStringLiteral("Status"));
  copy_last = new QPushButton(QStringLiteral("Copy"));
  copy_last->setObjectName(QStringLiteral("railAct"));
  copy_last->setAccessibleName(QStringLiteral("Copy last text"));
  copy_last->setToolTip(QStringLiteral("Copy the last dictation"));
  copy_last->setEnabled(false);
  fix_last = new QPushButton(QStringLiteral("Fix a word"));
  fix_last->setObjectName(QStringLiteral("railAct"));
  fix_last->setAccessibleName(QStringLiteral("Fix a word"));
  fix_last->setEnabled(false);
}

// Must run after build_status and build_rail, because it uses the label, both buttons, the
// recorded slot and the page buttons.
void MainWindow::build_status_card() {
  status_card = new RailCard(message, copy_last, fix_last, reduced_motion_test());
  rail_layout_->insertWidget(card_slot_, status_card);
  status_card->watch_rail(rail_state);
  connect(message, &StatusText::text_set, this, [this](const QString& text) { guarded([&] { status_changed(text); }); });
  connect(copy_last, &QPushButton::clicked, this, [this] { guarded([&] { status_card->release(); }); });
  // The filter lets the window notice when either button is enabled or disabled, by whatever code,
  // and refresh the card; see eventFilter.
  copy_last->installEventFilter(this);
  fix_last->installEventFilter(this);
  // Tab reaches the card where it stands: after the last page button, before Help.
  setTabOrder(nav[PAGES.indexOf(QStringLiteral("Privacy & usage"))], status_card->close_button);
  setTabOrder(status_card->close_button, copy_last);
  setTabOrder(copy_last, fix_last);
}

// ---------------------------------------------------------------- status line

void MainWindow::status_changed(const QString& text) {
  // Progress text, empty text and the idle message are not news, so they clear the card's notice.
  // Other text is shown as one.
  if (progress_ || text.isEmpty() || text == idle_message_) {
    status_card->clear_notice();
  } else {
    status_card->show_notice(text);
  }
}

void MainWindow::show_progress(const QString& text) {
  progress_ = true;
  // Raises the flag just for the duration of setText. The signal runs status_changed directly
  // inside that call, so it sees progress_ as true and shows no notice. The destructor lowers the
  // flag even if setText throws; otherwise later messages would be treated as progress too.
  struct Lower {
    bool& flag;
    ~Lower() { flag = false; }
  } lower{progress_};
  message->setText(text);
}

void MainWindow::hold_status() { status_card->hold(); }

QString MainWindow::shortcut_name() const {
  const QString& code = settings_.shortcut;
  if (code == QStringLiteral("right_ctrl")) return QStringLiteral("Right Ctrl");
  if (code == QStringLiteral("f8")) return QStringLiteral("F8");
  if (code == QStringLiteral("ctrl_space")) return QStringLiteral("Ctrl + Space");
  // An unrecognised code still yields words that fit inside the idle sentence.
  return QStringLiteral("your shortcut");
}

QString MainWindow::idle_message() const {
  std::optional<QString> language;
  // With "auto" the language stays unset, so the idle text is asked for without a language name.
  if (settings_.language != QStringLiteral("auto")) language = records::languages::english_name(settings_.language);
  return product_copy::idle_status(settings_.show_live_transcript, shortcut_name(), language);
}

void MainWindow::refresh_idle_message() {
  // The old text is kept to tell whether the label still shows the idle message. If it shows
  // something else, that stays. The stored message is updated before the label, so status_changed
  // recognises the new text as idle and raises no notice.
  const QString previous = idle_message_;
  idle_message_ = idle_message();
  if (message->text() == previous) message->setText(idle_message_);
}

void MainWindow::set_last_text(const std::optional<QString>& text) {
  last_text_ = text.value_or(QString());
  // Fixing a word needs both a last text and a vocabulary, and the vocabulary pointer may be null.
  fix_last->setEnabled(!last_text_.isEmpty() && vocabulary_ != nullptr);
  if (status_card != nullptr) {
    status_card->set_preview(last_text_);
    // Called explicitly because replacing one text with another leaves the button enabled, and
    // then no EnabledChange event arrives to trigger the refresh.
    status_card->refresh();
  }
}

void MainWindow::set_last_app(const std::optional<QString>& name) { last_app_ = name.value_or(QString()); }

void MainWindow::refresh_microphones() {
  QStringList names;
  try {
    names = services_.microphones ? services_.microphones() : listed_microphones();
  } catch (...) {
    // A failed listing counts as no microphones, so the connected count becomes 0 and the list
    // below can still be rebuilt.
    names.clear();
  }
  microphones_connected = static_cast<int>(names.size());
  if (microphone == nullptr) return;
  // Clearing and refilling a combo box changes its current item. Blocking signals keeps listeners
  // from taking those passing values for a choice by the user.
  const QSignalBlocker quiet(microphone);
  microphone->clear();
  microphone->addItem(QStringLiteral("Default Windows microphone"), QString());
  for (const QString& name : names) microphone->addItem(name, name);
  const QString& stored = settings_.microphone;
  // Keeps a chosen but unplugged microphone in the list, so a later save does not replace it with
  // the default. With two connected devices and "Desk mic" stored but absent, the default is at 0,
  // the devices at 1 and 2, and "Not connected · Desk mic" is added at 3 and selected.
  if (!stored.isEmpty() && !names.contains(stored)) {
    microphone->addItem(QStringLiteral("Not connected \u00B7 ") + stored, stored);
  }
  const int at = microphone->findData(stored);
  microphone->setCurrentIndex(at >= 0 ? at : 0);
}

// ---------------------------------------------------------------- navigation and state

void MainWindow::navigate(int index) {
  // Ignores an index outside the stack. This also covers the title overload, where an unknown
  // title gives -1.
  if (index < 0 || index >= pages->count()) return;
  pages->setCurrentIndex(index);
  for (int i = 0; i < nav.size(); ++i) {
    // Each button is set explicitly, leaving the one for this page checked. A page without a rail
    // button would have a null entry, hence the check.
    if (nav[i] != nullptr) nav[i]->setChecked(i == index);
  }
}

void MainWindow::navigate(const QString& title) { navigate(static_cast<int>(PAGES.indexOf(title))); }

void MainWindow::refresh_ready(bool is_ready) {
  setup_badge->setVisible(!is_ready);
  status_dot->set_ready(is_ready);
  rail_status->setText(is_ready ? QStringLiteral("Ready to dictate") : QStringLiteral("Not ready yet"));
  rail_status->setToolTip(is_ready ? idle_message_ : QStringLiteral("Finish setup on the General page."));
}

void MainWindow::refresh_cost(double, double, bool, const QVariantMap&) {}

// The namespace qualifier selects the free function; without it the name would resolve to this
// member. The page method below does the same.
void MainWindow::toggle_maximized() { window::toggle_maximized(this); }

int MainWindow::run_dialog(QDialog* dialog) {
  // Must be set before exec(), which otherwise makes the dialog modal for the whole application.
  // exec() blocks in its own event loop until the dialog closes, and the dialog stays the caller's
  // to delete.
  dialog->setWindowModality(Qt::WindowModal);
  return dialog->exec();
}

void MainWindow::save_settings() {
  if (!built_) return;
  ++saves_;
  records::Settings& s = settings_;
  // A control that does not exist leaves its setting as it was. The values are saved before the
  // signal goes out, so listeners find the new settings already stored.
  if (language) s.language = language->currentData().toString();
  if (shortcut) s.shortcut = shortcut->currentData().toString();
  if (microphone) s.microphone = microphone->currentData().toString();
  if (launch_at_login) s.launch_at_login = launch_at_login->isChecked();
  if (sounds) s.sounds = sounds->isChecked();
  s.save();
  emit settings_changed();
}

Page MainWindow::page(const QString& title, const std::optional<QString>& subtitle) {
  return window::page(pages, title, subtitle);
}

// ---------------------------------------------------------------- events

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // Overlays are not in a layout, so they are placed by hand whenever the window's size changes.
  guarded([&] { layout_frame_overlays(frame_, size()); });
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // The window can be maximized without its own button, for instance by a system shortcut, so the
  // button follows the state change instead of the click.
  if (event->type() == QEvent::WindowStateChange) guarded([&] { sync_maximize_button(maximize_button, isMaximized()); });
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Devices may have been plugged in or removed while the window was hidden, so the list is read
  // again when it is shown.
  guarded([&] { refresh_microphones(); });
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing just hides the window unless quitting is set, so code that wants to end the
  // application must set that flag before closing it.
  if (quitting) {
    event->accept();
    return;
  }
  hide();
  event->ignore();
}

bool MainWindow::nativeEvent(const QByteArray& event_type, void* message_pointer, qintptr* result) {
  bool handled = false;
  guarded([&] {
    // Checks the event type before the cast, since the pointer refers to a Windows MSG just for
    // this type.
    if (event_type != QByteArrayLiteral("windows_generic_MSG") || message_pointer == nullptr) return;
    const auto* msg = static_cast<const os::Msg*>(message_pointer);
    if (msg->message != os::WM_NCCALCSIZE) return;
    // WM_NCCALCSIZE asks how much of the window is client area. If the platform helper gives an
    // answer, it is stored and the message ends here; with no answer, Qt's own handling runs.
    if (auto answer = platform::handle_nccalcsize(msg->hWnd, msg->wParam, msg->lParam)) {
      if (result != nullptr) *result = static_cast<qintptr>(*answer);
      handled = true;
    }
  });
  return handled || QMainWindow::nativeEvent(event_type, message_pointer, result);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == copy_last || watched == fix_last) && event->type() == QEvent::EnabledChange && status_card != nullptr) {
    guarded([&] { status_card->refresh(); });
  }
  // The refresh does not consume the event: the base class decides the result, so the buttons
  // still process their own enabled change.
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace vesk::window
