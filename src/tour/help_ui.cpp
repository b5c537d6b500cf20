/*
 * Builds the Help dialog and the report dialog it opens, with the style sheet and topic texts they
 * use. Help creates one ReportDialog on first use and keeps it; a report leaves as a signal with
 * id, message and diagnostics, Help passes it on as `report_requested`, and the outcome comes back
 * through `report_sent` or `report_failed`. Inside the report, `refresh` derives what is visible
 * and enabled from `sending_`, `sent_`, `attempt_`, the account and the typed text, so those flags
 * must be set before it is called. A report id belongs to one pair of message and diagnostics, and
 * a changed pair gets a new id.
 */
#include "tour/help_ui.h"

#include "core/unicode.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"
#include "tour/support.h"
#include "vesk/build_config.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QUuid>
#include <QVBoxLayout>

namespace vesk::tour {

namespace theme = surfaces::theme;

namespace {

QString new_report_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// A count with a comma between thousands, whatever the locale.
QString with_commas(qsizetype n) {
  QString digits = QString::number(n);
  // Works from the right, so a comma already inserted never shifts a position still to come:
  // 1234567 becomes 1234,567 at 4 and then 1,234,567 at 1. With three digits or fewer the loop
  // does not run.
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(','));
  return digits;
}

QLabel* label(const QString& text, const QString& name, QWidget* parent, bool wrap = false) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  // Left to itself, QLabel guesses rich text from the content. Plain text keeps a failure message
  // or an address with angle brackets exactly as it was written.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(wrap);
  return l;
}

// The object name serves as a style class here, so several buttons share "quiet". The accessible
// name tells apart buttons with the same caption, such as "Close help" and "Close report".
QPushButton* button(const QString& text, const QString& name, const QString& accessible, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setAccessibleName(accessible);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

ClipboardWriter system_clipboard() {
  return [](const QString& text) {
    // The clipboard is looked up at each call rather than when the writer is made, and without one
    // the text is dropped silently.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  };
}

QString help_style() {
  // The selectors match the object names set in the constructors below, so renaming a widget there
  // silently loses its rule here.
  const QString rules = QStringLiteral(
      "QDialog#helpDialog, QDialog#reportDialog, QScrollArea#helpScroll, QScrollArea#helpScroll > QWidget, "
      "QWidget#helpContent { background: %1; }\n"
      "QLabel#helpTitle { color: %2; font-size: 25px; font-weight: 600; }\n"
      "QLabel#reportTitle { color: %2; font-size: 20px; font-weight: 600; }\n"
      "QLabel#helpSub, QLabel#reportNote, QLabel#supportSub { color: %3; font-size: 13px; font-weight: normal; }\n"
      "QLabel#supportTitle { color: %2; font-size: 15px; font-weight: 600; }\n"
      "QLabel#supportAddress { color: %2; font-size: 14px; font-weight: normal; }\n"
      "QLabel#topicTitle { color: %2; font-size: 14px; font-weight: 600; }\n"
      "QLabel#topicText { color: %3; font-size: 12px; font-weight: normal; }\n"
      "QLabel#privacyNote, QLabel#reportCounter { color: %4; font-size: 11px; font-weight: normal; }\n"
      "QLabel#reportStatus { color: %3; font-size: 13px; font-weight: normal; }\n"
      "QLabel#reportStatus[tone=\"error\"] { color: %5; }\n"
      "QLabel#reportStatus[tone=\"done\"] { color: %6; }\n"
      "QFrame#topic { border: none; border-bottom: 1px solid %7; }\n"
      "QPlainTextEdit { background: %8; border: 1px solid %7; border-radius: 8px; padding: 6px 8px; color: %2; "
      "font-size: 13px; }\n"
      "QPlainTextEdit#reportDiagnostics { color: %3; font-size: 12px; }");
  // The common sheet comes first, so between rules of equal weight the ones above win. The numbers
  // follow the order of the arguments, from %1 for WINDOW_BG to %8 for FIELD_BG; a colour inserted
  // in the middle would renumber the ones after it.
  return theme::APP_STYLE + QLatin1Char('\n') +
         rules.arg(theme::WINDOW_BG, theme::TEXT, theme::W_MUTED, theme::W_FAINT, theme::CORAL, theme::MINT,
                   theme::EDGE, theme::FIELD_BG);
}

// Pairs of title and advice, shown by Help in this order. The list is built on the first call and
// lives as long as the program, so the reference stays valid.
const std::vector<std::pair<QString, QString>>& help_topics() {
  static const std::vector<std::pair<QString, QString>> topics = {
      {QStringLiteral("Dictation does not start"),
       QStringLiteral("Confirm that you are signed in and a microphone is chosen in General, then click inside a text "
                      "field and try again.")},
      {QStringLiteral("Words were not inserted"),
       QStringLiteral("Keep the same writing field focused until dictation finishes. Use Copy last text if the field "
                      "changed.")},
      {QStringLiteral("The reader cannot find text"),
       QStringLiteral("Try dragging over the exact words. Protected or custom controls may not expose readable text.")},
      {QStringLiteral("A shortcut does nothing"),
       QStringLiteral("Open General and choose another shortcut. Other apps can reserve a key before Vesk receives it.")},
      {QStringLiteral("Vesk is offline"),
       QStringLiteral("Reconnect to the internet, then try again. Dictation, reading, and account refresh need a "
                      "connection.")},
      {QStringLiteral("Microphone access is blocked"),
       QStringLiteral("In Windows Settings, open Privacy & security, then Microphone. Allow microphone access for "
                      "desktop apps, then return to General and choose your microphone.")},
      {QStringLiteral("Sign-in expired or you are on the list"),
       QStringLiteral("Open General and sign in again if your session expired. If you are on the list, Vesk will email "
                      "you when your invite is ready.")},
      {QStringLiteral("An update did not finish"),
       QStringLiteral("Choose Try download again in the update banner. A failed download leaves your current version "
                      "unchanged.")},
  };
  return topics;
}

// ---- the report dialog ----------------------------------------------------------------------------

ReportDialog::ReportDialog(const QString& diagnostics, const std::optional<QString>& account_email, QWidget* parent,
                           ClipboardWriter clipboard)
    : QDialog(parent),
      diagnostics_(diagnostics),
      account_email_(account_email),
      clipboard_(clipboard ? std::move(clipboard) : system_clipboard()),
      report_id_(new_report_id()) {
  setObjectName(QStringLiteral("reportDialog"));
  setWindowTitle(QStringLiteral("Report a problem"));
  // It blocks its Help dialog and the windows above that, and no other window.
  setWindowModality(Qt::WindowModal);
  setMinimumSize(480, 420);
  resize(540, 480);
  setStyleSheet(help_style());

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(10);
  layout->addWidget(label(QStringLiteral("Report a problem"), QStringLiteral("reportTitle"), this));

  message_ = new QPlainTextEdit(this);
  message_->setObjectName(QStringLiteral("reportMessage"));
  message_->setAccessibleName(QStringLiteral("Report message"));
  message_->setPlaceholderText(QStringLiteral("What happened, and what did you expect?"));
  connect(message_, &QPlainTextEdit::textChanged, this, &ReportDialog::refresh);
  layout->addWidget(message_, 1);

  counter_ = label(QString(), QStringLiteral("reportCounter"), this);
  counter_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  counter_->hide();
  layout->addWidget(counter_);

  auto* options = new QHBoxLayout();
  include_ = new QCheckBox(QStringLiteral("Include diagnostics"), this);
  include_->setObjectName(QStringLiteral("reportIncludeDiagnostics"));
  include_->setAccessibleName(QStringLiteral("Include diagnostics"));
  // Ticked before the signal is connected: `refresh` touches buttons that are only created further
  // down.
  include_->setChecked(true);
  connect(include_, &QCheckBox::toggled, this, &ReportDialog::refresh);
  options->addWidget(include_);
  options->addStretch(1);
  whats_included_ = button(QStringLiteral("What's included"), QStringLiteral("quiet"), QStringLiteral("What's included"), this);
  // `isHidden` reads the preview's own flag, which does not depend on whether the dialog around it
  // is on screen.
  connect(whats_included_, &QPushButton::clicked, this, [this] { preview_->setVisible(preview_->isHidden()); });
  options->addWidget(whats_included_);
  layout->addLayout(options);

  preview_ = new QPlainTextEdit(this);
  preview_->setObjectName(QStringLiteral("reportDiagnostics"));
  preview_->setAccessibleName(QStringLiteral("Diagnostics that will be sent"));
  preview_->setReadOnly(true);
  preview_->setFixedHeight(110);
  preview_->setPlainText(diagnostics_);
  preview_->hide();
  layout->addWidget(preview_);

  // An empty address counts as signed out, just like none at all. The note's wording is settled
  // here once; `refresh` only shows or hides it.
  const bool signed_in = account_email_ && !account_email_->isEmpty();
  note_ = label(signed_in ? QStringLiteral("Sent by email to Vesk support. We'll reply to %1.").arg(*account_email_)
                          : QStringLiteral("Sign in to send a report, or email %1. Copy report keeps your text.")
                                .arg(support::support_address()),
                QStringLiteral("reportNote"), this, true);
  layout->addWidget(note_);

  status_ = label(QString(), QStringLiteral("reportStatus"), this, true);
  status_->setProperty("tone", QString());
  status_->hide();
  layout->addWidget(status_);

  auto* actions = new QHBoxLayout();
  copy_ = button(QStringLiteral("Copy report"), QStringLiteral("quiet"), QStringLiteral("Copy report"), this);
  // Copies the same trimmed message and the same diagnostics choice that Send would use. No length
  // is checked, so an empty or overlong draft can be copied too.
  connect(copy_, &QPushButton::clicked, this,
          [this] { clipboard_(support::report_text(trimmed_message(), chosen_diagnostics())); });
  actions->addWidget(copy_);
  actions->addStretch(1);
  cancel_ = button(QStringLiteral("Cancel"), QStringLiteral("quiet"), QStringLiteral("Cancel report"), this);
  // Hiding keeps the dialog and its draft, so opening the report again continues where the owner
  // stopped. It does not cancel a report on its way: `sending_` stays set until `sent` or `failed`
  // is called.
  connect(cancel_, &QPushButton::clicked, this, &QWidget::hide);
  actions->addWidget(cancel_);
  close_ = button(QStringLiteral("Close"), QStringLiteral("quiet"), QStringLiteral("Close report"), this);
  connect(close_, &QPushButton::clicked, this, &QWidget::hide);
  actions->addWidget(close_);
  send_ = button(QStringLiteral("Send"), QStringLiteral("primary"), QStringLiteral("Send report"), this);
  connect(send_, &QPushButton::clicked, this, &ReportDialog::send);
  actions->addWidget(send_);
  layout->addLayout(actions);

  // Sets the first visibility of the buttons, and has to come last because it touches widgets from
  // the whole constructor.
  refresh();
}

// The counter, the limits and the report itself all use this text, so blank space around the
// message neither counts nor is sent.
QString ReportDialog::trimmed_message() const { return unicode::strip(message_->toPlainText()); }

std::optional<QString> ReportDialog::chosen_diagnostics() const {
  // Nothing means the owner left diagnostics out, which is not the same as an empty text. `send`
  // compares the two as different, so changing the tick after an attempt makes a new report.
  if (!include_->isChecked()) return std::nullopt;
  return diagnostics_;
}

// Runs on each edit, on each change of the tick and after the state flags change. It derives
// everything from the current values and keeps no memory of its own, so calling it once too often
// does no harm.
void ReportDialog::refresh() {
  const qsizetype length = unicode::length(trimmed_message());
  counter_->setVisible(length >= COUNT_FROM);
  counter_->setText(with_commas(length) + QStringLiteral(" / ") + with_commas(REPORT_LIMIT));
  const bool signed_in = account_email_ && !account_email_->isEmpty();
  // Signed out, the owner sees Copy report and Cancel. Signed in, it is Send and Cancel, with Send
  // greyed out while a report is on its way; once sent, Close is the only one of these four
  // buttons left.
  send_->setVisible(signed_in && !sent_);
  // The length is taken after trimming, so a message of spaces counts as 0 and cannot be sent,
  // while one of exactly REPORT_LIMIT still can.
  send_->setEnabled(signed_in && !sending_ && length >= 1 && length <= REPORT_LIMIT);
  // `attempt_` is filled by the first send, so a signed-in owner gets the Copy button from then
  // on, including after a failure.
  copy_->setVisible(!sent_ && (!signed_in || attempt_.has_value()));
  cancel_->setVisible(!sent_);
  note_->setVisible(!sent_);
  close_->setVisible(sent_);
  // Locked while sending and after success, so the message on screen stays the one that went out.
  // A failure unlocks it for editing.
  message_->setReadOnly(sending_ || sent_);
  include_->setEnabled(!(sending_ || sent_));
}

void ReportDialog::set_status(const QString& text, const QString& tone) {
  status_->setText(text);
  status_->setVisible(!text.isEmpty());
  // Styling again is needed only when the tone changes: a second error in a row replaces the text
  // and skips this.
  if (status_->property("tone").toString() != tone) {
    status_->setProperty("tone", tone);
    // The tone picks a rule of the style sheet, which applies only once the style is applied again.
    status_->style()->unpolish(status_);
    status_->style()->polish(status_);
  }
}

// Starts one attempt: checks the draft, settles its id, locks the dialog and emits the request.
// The answer must come back through `sent` or `failed`, since nothing else clears `sending_`.
void ReportDialog::send() {
  const QString message = trimmed_message();
  const std::optional<QString> diagnostics = chosen_diagnostics();
  const bool signed_in = account_email_ && !account_email_->isEmpty();
  const qsizetype length = unicode::length(message);
  // Repeats the conditions that enable the button, so a call that arrives any other way cannot
  // start a second report while one is pending or pass the limit.
  if (!signed_in || sending_ || length < 1 || length > REPORT_LIMIT) return;
  const std::pair<QString, std::optional<QString>> pair{message, diagnostics};
  // The id stays bound to exactly what it was first sent with.
  if (attempt_ && *attempt_ != pair) report_id_ = new_report_id();
  // Only the latest attempt is remembered. Sending A, failing and sending A again keeps the id;
  // sending A, then B, then A uses three different ids.
  attempt_ = pair;
  sending_ = true;
  send_->setText(QStringLiteral("Sending…"));
  set_status(QString(), QString());
  // The flags are set and drawn before the signal goes out. A slot connected directly may call
  // `sent` or `failed` before the emit returns, and its result must not be overwritten.
  refresh();
  emit send_requested(report_id_, message, diagnostics);
}

// Ends the attempt with success. The message stays on screen, read-only, and is cleared only when
// the dialog is next shown.
void ReportDialog::sent() {
  sending_ = false;
  send_->setText(QStringLiteral("Send"));
  sent_ = true;
  set_status(QStringLiteral("Report sent. We'll reply to %1.").arg(account_email_.value_or(QString())),
             QStringLiteral("done"));
  refresh();
}

// Ends the attempt without success but keeps `attempt_`, so an unchanged retry goes out under the
// same id.
void ReportDialog::failed(const QString& message) {
  sending_ = false;
  send_->setText(QStringLiteral("Send"));
  // Both places are filled in one pass, so a "%2" inside the message itself is left as it is.
  set_status(QStringLiteral("%1 You can also email %2.").arg(message, support::support_address()),
             QStringLiteral("error"));
  refresh();
}

// Takes the insertion failure out of the diagnostics and the preview together, so the preview
// keeps showing what would be sent. Without an earlier attempt the id has not been used yet and
// can stay.
void ReportDialog::cut_failure() {
  diagnostics_ = support::without_failure(diagnostics_);
  preview_->setPlainText(diagnostics_);
  // What would be sent has changed, so a retry is a new report.
  if (attempt_) {
    attempt_.reset();
    report_id_ = new_report_id();
  }
}

void ReportDialog::showEvent(QShowEvent* event) {
  // An unsent draft skips this block and comes back as it was left, with its text, its tick and
  // any error status.
  if (sent_) {
    // A sent report is done: showing the dialog again starts a fresh draft.
    sent_ = false;
    // The flags are reset before the message is cleared, because clearing fires `textChanged` and
    // `refresh` should already see a new, unsent draft.
    attempt_.reset();
    report_id_ = new_report_id();
    message_->clear();
    include_->setChecked(true);
    set_status(QString(), QString());
    refresh();
  }
  QDialog::showEvent(event);
}

// ---- Help -----------------------------------------------------------------------------------------

HelpDialog::HelpDialog(const QString& diagnostics, QWidget* parent, const std::optional<QString>& account_email,
                       const QString& version, ClipboardWriter clipboard)
    : QDialog(parent),
      diagnostics_(diagnostics),
      account_email_(account_email),
      clipboard_(clipboard ? std::move(clipboard) : system_clipboard()) {
  setObjectName(QStringLiteral("helpDialog"));
  setWindowTitle(QStringLiteral("Help & feedback"));
  // Help leaves the other windows usable, so the owner can follow the advice with it open; only
  // the report dialog blocks the windows it belongs to.
  setModal(false);
  setMinimumSize(560, 580);
  resize(620, 680);
  setStyleSheet(help_style());

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 24, 28, 24);
  layout->setSpacing(10);

  auto* heading = new QHBoxLayout();
  heading->addWidget(label(QStringLiteral("Help & feedback"), QStringLiteral("helpTitle"), this), 1);
  heading->addWidget(
      label(QStringLiteral("Vesk ") + (version.isEmpty() ? QString::fromUtf8(build::VERSION) : version),
            QStringLiteral("helpSub"), this),
      0, Qt::AlignTop);
  layout->addLayout(heading);
  layout->addWidget(
      label(QStringLiteral("Fixes for common problems, and how to reach us."), QStringLiteral("helpSub"), this, true));

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("helpScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the content follow the width of the scroll area, so the wrapped topic texts reflow when
  // the dialog is resized.
  scroll->setWidgetResizable(true);
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("helpContent"));
  auto* topics = new QVBoxLayout(content);
  topics->setContentsMargins(0, 4, 8, 4);
  topics->setSpacing(0);
  for (const auto& [title, text] : help_topics()) {
    auto* topic = new QFrame(content);
    topic->setObjectName(QStringLiteral("topic"));
    auto* column = new QVBoxLayout(topic);
    column->setContentsMargins(0, 11, 0, 11);
    column->setSpacing(4);
    column->addWidget(label(title, QStringLiteral("topicTitle"), topic));
    column->addWidget(label(text, QStringLiteral("topicText"), topic, true));
    topics->addWidget(topic);
  }
  // Takes up spare height at the bottom, so the topics keep their natural size instead of
  // spreading out.
  topics->addStretch(1);
  // Handed over only after its layout is in place, which QScrollArea needs to show the content.
  // The scroll area owns the widget from here on.
  scroll->setWidget(content);
  layout->addWidget(scroll, 1);

  layout->addSpacing(6);
  auto* panel = new theme::SurfacePanel(this);
  panel->setObjectName(QStringLiteral("supportPanel"));
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(20, 16, 18, 16);
  row->setSpacing(16);
  auto* words = new QVBoxLayout();
  words->setSpacing(3);
  words->addWidget(label(QStringLiteral("Still stuck? Write to us."), QStringLiteral("supportTitle"), panel));
  words->addWidget(
      label(QStringLiteral("We read every message and reply by email."), QStringLiteral("supportSub"), panel, true));
  words->addSpacing(4);
  auto* address_row = new QHBoxLayout();
  address_row->setSpacing(4);
  QLabel* address = label(support::support_address(), QStringLiteral("supportAddress"), panel);
  // Lets the address be selected with the mouse, besides the Copy button next to it.
  address->setTextInteractionFlags(Qt::TextSelectableByMouse);
  address->setAccessibleName(QStringLiteral("Support email address"));
  address_row->addWidget(address);
  QPushButton* copy_address = button(QStringLiteral("Copy"), QStringLiteral("link"), QStringLiteral("Copy support address"), panel);
  connect(copy_address, &QPushButton::clicked, this, [this] { clipboard_(support::support_address()); });
  address_row->addWidget(copy_address);
  address_row->addStretch(1);
  words->addLayout(address_row);
  row->addLayout(words, 1);
  QPushButton* report = button(QStringLiteral("Report a problem"), QStringLiteral("primary"),
                               QStringLiteral("Report a problem"), panel);
  connect(report, &QPushButton::clicked, this, &HelpDialog::open_report);
  row->addWidget(report, 0, Qt::AlignVCenter);
  layout->addWidget(panel);
  layout->addSpacing(4);

  // The diagnostics arrive as finished text through the constructor, so a new entry in them has to
  // keep this sentence true.
  layout->addWidget(label(QStringLiteral("Diagnostics contain settings and state categories and, if you choose, the app "
                                         "you were dictating into—never your email, words, screen content, file paths, "
                                         "device names, tokens, or logs."),
                          QStringLiteral("privacyNote"), this, true));

  auto* actions = new QHBoxLayout();
  QPushButton* copy = button(QStringLiteral("Copy diagnostics"), QStringLiteral("quiet"), QStringLiteral("Copy diagnostics"), this);
  // Reads `diagnostics_` at the click rather than now, so after `clear_insertion_failure` the
  // shortened text is copied.
  connect(copy, &QPushButton::clicked, this, [this] { clipboard_(diagnostics_); });
  actions->addWidget(copy);
  QPushButton* tour = button(QStringLiteral("Take the tour"), QStringLiteral("quiet"), QStringLiteral("Take the tour"), this);
  connect(tour, &QPushButton::clicked, this, &HelpDialog::tour_requested);
  actions->addWidget(tour);
  actions->addStretch(1);
  QPushButton* close = button(QStringLiteral("Close"), QStringLiteral("quiet"), QStringLiteral("Close help"), this);
  connect(close, &QPushButton::clicked, this, &QDialog::close);
  actions->addWidget(close);
  layout->addLayout(actions);
}

void HelpDialog::open_report() {
  // The report dialog is created once, as a child that Qt deletes together with Help, and then
  // reused, which is what keeps an unsent draft. It takes its own copy of the diagnostics as they
  // stand now; a later cut reaches it through `cut_failure`.
  if (report_ == nullptr) {
    report_ = new ReportDialog(diagnostics_, account_email_, this, clipboard_);
    connect(report_, &ReportDialog::send_requested, this, &HelpDialog::report_requested);
  }
  report_->show();
  // Showing a dialog that is already open changes nothing, so these two bring it to the front and
  // give it the focus.
  report_->raise();
  report_->activateWindow();
}

// Help and the report each hold a copy of the diagnostics, so the failure has to be cut from both.
// A report dialog created later starts from the text already cut here.
void HelpDialog::clear_insertion_failure() {
  failure_expires_at.reset();
  diagnostics_ = support::without_failure(diagnostics_);
  if (report_ != nullptr) report_->cut_failure();
}

// Until the report has been opened there is no dialog to tell, and the call does nothing; the same
// holds for `report_failed`.
void HelpDialog::report_sent() {
  if (report_ != nullptr) report_->sent();
}

void HelpDialog::report_failed(const QString& message) {
  if (report_ != nullptr) report_->failed(message);
}

}  // namespace vesk::tour
