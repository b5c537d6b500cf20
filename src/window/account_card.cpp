// The sign-in and account card of the General page, and the window's confirmation boxes. The card
// validates nothing and calls no service: every action is a signal the application core answers by
// driving the card back through set_sign_in_state, show_account and show_account_notice.

#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"
#include "window/guard.h"
#include "window/main_window.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesk::window {

namespace theme = surfaces::theme;

namespace {

// The button is made without a parent; adding it to a layout that belongs to a widget gives it
// one, and that parent later deletes it. With no accessible name given, Qt falls back to the
// button's text for screen readers.
QPushButton* button(const QString& text, const QString& object_name, const QString& accessible = {}) {
  auto* made = new QPushButton(text);
  made->setObjectName(object_name);
  if (!accessible.isEmpty()) made->setAccessibleName(accessible);
  return made;
}

// A placeholder disappears as soon as the user types, so the field also gets an accessible name
// that stays.
QLineEdit* field(const QString& placeholder, const QString& accessible) {
  auto* made = new QLineEdit();
  made->setPlaceholderText(placeholder);
  made->setAccessibleName(accessible);
  return made;
}

}  // namespace

// Builds the widgets for all sign-in states once, in a single column. Later changes only show,
// hide, enable or relabel them through set_sign_in_state. Parts that the idle state doesn't use
// are hidden here, so the card looks idle before the first state is set. A new widget that belongs
// to some states only needs both a hide here and a line in set_sign_in_state.
void MainWindow::build_sign_in(QVBoxLayout* body) {
  sign_in = new theme::SurfacePanel();
  sign_in->setObjectName(QStringLiteral("signIn"));
  auto* column = new QVBoxLayout(sign_in);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(10);

  sign_in_title = label(QStringLiteral("Sign in to Vesk"), QStringLiteral("rowTitle"));
  column->addWidget(sign_in_title);

  account_box = new QWidget();
  auto* box_line = new QHBoxLayout(account_box);
  box_line->setContentsMargins(0, 0, 0, 0);
  box_line->setSpacing(14);
  account_avatar = new Avatar();
  box_line->addWidget(account_avatar, 0, Qt::AlignTop);
  auto* who = new QVBoxLayout();
  who->setSpacing(3);
  auto* who_line = new QHBoxLayout();
  who_line->setSpacing(10);
  account_email = label({}, QStringLiteral("accountEmail"));
  // The address is data, so it is shown as plain text. By default a QLabel guesses the format and
  // would render text that looks like HTML as markup.
  account_email->setTextFormat(Qt::PlainText);
  account_email->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // A zero minimum width lets the layout squeeze a long address, so it doesn't force the whole
  // card wider.
  account_email->setMinimumWidth(0);
  who_line->addWidget(account_email);
  who_line->addStretch();
  who->addLayout(who_line);
  box_line->addLayout(who, 1);
  sign_out_button = button(QStringLiteral("Sign out"), QStringLiteral("small"), QStringLiteral("Sign out"));
  connect(sign_out_button, &QPushButton::clicked, this, &MainWindow::sign_out_requested);
  box_line->addWidget(sign_out_button);
  account_box->hide();
  column->addWidget(account_box);

  sign_in_message = label(SIGN_IN_IDLE, QStringLiteral("rowSub"), true);
  sign_in_message->setTextFormat(Qt::PlainText);
  column->addWidget(sign_in_message);
  google_button = button(QStringLiteral("Continue with Google"), QStringLiteral("primary"), QStringLiteral("Continue with Google"));
  connect(google_button, &QPushButton::clicked, this, &MainWindow::google_sign_in_requested);
  column->addWidget(google_button);
  email_divider = label(QStringLiteral("or use email"), QStringLiteral("rowSub"));
  email_divider->setAlignment(Qt::AlignCenter);
  column->addWidget(email_divider);
  email_field = field(QStringLiteral("Email"), QStringLiteral("Email"));
  column->addWidget(email_field);
  password_field = field(QStringLiteral("Password"), QStringLiteral("Password"));
  password_field->setEchoMode(QLineEdit::Password);
  // Enter goes through email_clicked because this field serves two states: the current password
  // while idle, and the new password in the "password" state. email_clicked picks the right
  // request from sign_in_state.
  connect(password_field, &QLineEdit::returnPressed, this, [this] { guarded([&] { email_clicked(); }); });
  column->addWidget(password_field);
  password_confirm_field = field(QStringLiteral("Confirm new password"), QStringLiteral("Confirm new password"));
  password_confirm_field->setEchoMode(QLineEdit::Password);
  password_confirm_field->hide();
  connect(password_confirm_field, &QLineEdit::returnPressed, this, [this] { guarded([&] { password_clicked(); }); });
  column->addWidget(password_confirm_field);
  code_field = field(QStringLiteral("Code from your email"), QStringLiteral("Verification code"));
  // QLineEdit cuts typed or pasted input at this length, so with 8 a ten-character paste keeps its
  // first eight characters, counting any leading spaces. The trimming in code_clicked happens
  // after that cut.
  code_field->setMaxLength(8);
  code_field->hide();
  connect(code_field, &QLineEdit::returnPressed, this, [this] { guarded([&] { code_clicked(); }); });
  column->addWidget(code_field);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  email_button = button(QStringLiteral("Sign in"), QStringLiteral("small"), QStringLiteral("Sign in with email"));
  connect(email_button, &QPushButton::clicked, this, [this] { guarded([&] { email_clicked(); }); });
  code_button = button(QStringLiteral("Confirm code"), QStringLiteral("small"));
  code_button->hide();
  connect(code_button, &QPushButton::clicked, this, [this] { guarded([&] { code_clicked(); }); });
  password_save_button = button(QStringLiteral("Save new password"), QStringLiteral("small"));
  password_save_button->hide();
  connect(password_save_button, &QPushButton::clicked, this, [this] { guarded([&] { password_clicked(); }); });
  cancel_sign_in_button = button(QStringLiteral("Cancel"), QStringLiteral("small"), QStringLiteral("Cancel sign-in"));
  cancel_sign_in_button->hide();
  connect(cancel_sign_in_button, &QPushButton::clicked, this, &MainWindow::cancel_sign_in_requested);
  for (QPushButton* b : {email_button, code_button, password_save_button, cancel_sign_in_button}) buttons->addWidget(b);
  buttons->addStretch();
  column->addLayout(buttons);

  auto* links = new QHBoxLayout();
  create_link = button(QStringLiteral("Create account"), QStringLiteral("link"));
  connect(create_link, &QPushButton::clicked, this, [this] { guarded([&] { create_clicked(); }); });
  forgot_link = button(QStringLiteral("Forgot password?"), QStringLiteral("link"));
  // The signal carries the address, so a lambda reads it at the moment of the click. The other
  // direct connections need no argument and go straight from signal to signal.
  connect(forgot_link, &QPushButton::clicked, this, [this] { emit recover_requested(email_()); });
  links->addWidget(create_link);
  links->addStretch();
  links->addWidget(forgot_link);
  column->addLayout(links);

  account_notice = label({}, QStringLiteral("rowSub"), true);
  account_notice->setTextFormat(Qt::PlainText);
  account_notice->hide();
  column->addWidget(account_notice);

  // set_sign_in_state doesn't touch this row. show_account shows it when there is an account and
  // hides it when there is none.
  account_actions = new QWidget();
  auto* actions = new QHBoxLayout(account_actions);
  actions->setContentsMargins(0, 0, 0, 0);
  refresh_account_button = button(QStringLiteral("Refresh account"), QStringLiteral("quiet"));
  connect(refresh_account_button, &QPushButton::clicked, this, &MainWindow::refresh_account_requested);
  delete_account_button = button(QStringLiteral("Delete account"), QStringLiteral("quiet"), QStringLiteral("Delete account"));
  connect(delete_account_button, &QPushButton::clicked, this, &MainWindow::delete_account_requested);
  actions->addWidget(refresh_account_button);
  actions->addWidget(delete_account_button);
  actions->addStretch();
  account_actions->hide();
  column->addWidget(account_actions);

  body->addWidget(sign_in);
}

// Gives every request the same form of the address: outer spaces removed and letters lowered, so "
// ANA " becomes "ana". The field itself keeps what was typed.
QString MainWindow::email_() const { return email_field->text().trimmed().toLower(); }

// Handles both the button and Enter in the password field. In the "password" state it passes on to
// password_clicked, in "idle" it sends the sign-in request, and in the other states it does
// nothing, so Enter can't start a second sign-in while one is waiting. The password goes out
// untrimmed, because spaces may be part of it.
void MainWindow::email_clicked() {
  if (sign_in_state == QStringLiteral("password")) {
    password_clicked();
  } else if (sign_in_state == QStringLiteral("idle")) {
    emit email_sign_in_requested(email_(), password_field->text());
  }
}

// Sends both entries without comparing them; whoever receives the signal has to handle a mismatch.
// The state test makes a late click or Enter harmless once the card has moved on.
void MainWindow::password_clicked() {
  if (sign_in_state == QStringLiteral("password")) {
    emit password_requested(password_field->text(), password_confirm_field->text());
  }
}

// The address is read from email_field, which is hidden in this state but still holds its text.
// Clearing that field on the way to "code" would send the code with an empty address. Spaces
// around a pasted code are dropped.
void MainWindow::code_clicked() {
  if (sign_in_state == QStringLiteral("code")) emit code_requested(email_(), code_field->text().trimmed(), pending_kind);
}

// Needs no state test of its own, because create_link is enabled only while the card is idle.
void MainWindow::create_clicked() { emit email_sign_up_requested(email_(), password_field->text()); }

// Sets the visibility, enabling and labels of the sign-in widgets from the state name alone, so
// any state can follow any other without leftovers from the one before. An unknown name returns
// before anything changes, and the card keeps its current state. A new state has to be added to
// STATES and to the conditions below.
void MainWindow::set_sign_in_state(const QString& state, const QString& message_text) {
  static const QStringList STATES = {"idle", "waiting", "code", "password", "waitlist", "signed_in"};
  if (!STATES.contains(state)) return;
  sign_in_state = state;
  const bool idle = state == QStringLiteral("idle");
  const bool waiting = state == QStringLiteral("waiting");
  const bool code = state == QStringLiteral("code");
  const bool password = state == QStringLiteral("password");
  const bool waitlist = state == QStringLiteral("waitlist");
  const bool signed_in = state == QStringLiteral("signed_in");

  sign_in_title->setVisible(!signed_in);
  sign_in_title->setText(waitlist ? QStringLiteral("Your Vesk account") : QStringLiteral("Sign in to Vesk"));
  account_box->setVisible(waitlist || signed_in);
  for (QWidget* w : std::initializer_list<QWidget*>{google_button, email_divider, email_field, email_button, create_link,
                                                    forgot_link}) {
    // While waiting, these stay visible but disabled, so the card keeps its shape and a second
    // request can't be started.
    w->setVisible(idle || waiting);
    w->setEnabled(idle);
  }
  password_field->setVisible(idle || waiting || password);
  // Enabled again in every state except waiting. Without this, moving from "waiting" to "password"
  // would show a field that can't be typed in.
  password_field->setEnabled(!waiting);
  // The field changes its role with the state, so the placeholder and the accessible name change
  // together and screen readers hear the same name that is shown.
  const QString password_name = password ? QStringLiteral("New password") : QStringLiteral("Password");
  password_field->setPlaceholderText(password_name);
  password_field->setAccessibleName(password_name);
  password_confirm_field->setVisible(password);
  password_save_button->setVisible(password);
  code_field->setVisible(code);
  code_button->setVisible(code);
  cancel_sign_in_button->setVisible(waiting || code || password);
  // The same button and signal serve three states; only the wording differs, with "Back" for the
  // code step and "Cancel" for the others.
  cancel_sign_in_button->setText(code ? QStringLiteral("Back") : QStringLiteral("Cancel"));
  cancel_sign_in_button->setAccessibleName(code ? QStringLiteral("Back to sign-in") : QStringLiteral("Cancel sign-in"));

  // A given message wins over the default for the state. "waiting", "waitlist" and "signed_in"
  // have no default, so an empty message leaves the previous text in place; callers pass one when
  // the old text no longer fits.
  if (!message_text.isEmpty()) {
    sign_in_message->setText(message_text);
  } else if (idle) {
    sign_in_message->setText(SIGN_IN_IDLE);
  } else if (code) {
    sign_in_message->setText(QStringLiteral("Enter the code we emailed you."));
  } else if (password) {
    sign_in_message->setText(QStringLiteral("Choose a new password for your Vesk account."));
  }

  // Focus is set last because Qt gives no focus to a disabled widget, and email_field may have
  // been disabled until the loop above ran. The states without an input field leave the focus
  // alone.
  if (idle) email_field->setFocus(Qt::OtherFocusReason);
  if (code) code_field->setFocus(Qt::OtherFocusReason);
  if (password) password_field->setFocus(Qt::OtherFocusReason);
}

// A missing and an empty address both mean that nobody is signed in: the card returns to idle, and
// the account buttons and the notice are hidden. With an address, "waitlist" selects the waitlist
// view and every other status counts as signed in, so a new status needs its own branch if it must
// not look that way.
void MainWindow::show_account(const std::optional<QString>& email, const QString& status) {
  if (!email || email->isEmpty()) {
    set_sign_in_state(QStringLiteral("idle"));
    account_actions->hide();
    account_notice->hide();
    return;
  }
  account_email->setText(*email);
  account_avatar->set_email(*email);
  account_actions->show();
  if (status == QStringLiteral("waitlist")) {
    set_sign_in_state(QStringLiteral("waitlist"), WAITLIST_MESSAGE);
  } else {
    set_sign_in_state(QStringLiteral("signed_in"), QStringLiteral("Signed in. Tap your shortcut in a text field to dictate."));
  }
  // Typed passwords and codes are wiped once an account is shown, so they don't come back when the
  // card returns to idle. The address in email_field stays.
  password_field->clear();
  password_confirm_field->clear();
  code_field->clear();
}

// An empty message hides the line, so callers clear a notice by passing an empty string.
void MainWindow::show_account_notice(const QString& message_text) {
  account_notice->setText(message_text);
  account_notice->setVisible(!message_text.isEmpty());
}

// Either pointer may be null, for instance before that part of the page is built, and each is
// tested on its own. A call made that early changes nothing and isn't remembered.
void MainWindow::set_reader_filter_available(bool available) {
  if (reader_skip_row) reader_skip_row->setVisible(available);
  if (reader_skip_divider) reader_skip_divider->setVisible(available);
}

// Returns true only if the delete button itself was clicked; closing the box or pressing Escape
// gives false. The method only asks, and the caller does the deleting.
bool MainWindow::confirm_delete_account() {
  auto* box = new QMessageBox(this);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(QStringLiteral("Delete account"));
  box->setText(QStringLiteral("Delete your Vesk account for good?"));
  box->setInformativeText(QStringLiteral(
      "Your Vesk account and its records on our servers are deleted, and you are signed out. "
      "Settings and history on this computer stay; Reset Vesk removes those."));
  QPushButton* remove = box->addButton(QStringLiteral("Delete account"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(QMessageBox::Cancel);
  // Cancel is both the default and the escape button, so neither a stray Enter nor Escape can
  // confirm the deletion.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  run_dialog(box);
  // The added button has a role but no standard button code, so the answer is found by comparing
  // pointers. This has to happen before the box is deleted, since the box owns both buttons.
  const bool confirmed = box->clickedButton() == remove;
  delete box;
  return confirmed;
}

// Asks first and emits reset_requested only on Yes. Cancel is the default button, and as the box's
// only Cancel button it also answers Escape.
void MainWindow::confirm_reset() {
  auto* box = new QMessageBox(this);
  box->setWindowTitle(QStringLiteral("Reset Vesk"));
  box->setText(QStringLiteral("Delete all of Vesk's local data and restart?"));
  box->setInformativeText(QStringLiteral(
      "Settings, history, insights, your word list, per-app rules, your sign-in and cached voice samples are removed. "
      "Nothing else on this computer is touched."));
  box->setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
  box->setDefaultButton(QMessageBox::Cancel);
  const int answer = run_dialog(box);
  // Yes is accepted from either the clicked button or the dialog's result code. Both are read
  // while the box still exists.
  const bool yes = box->clickedButton() == box->button(QMessageBox::Yes) || answer == QMessageBox::Yes;
  delete box;
  // The box is already deleted here, so handlers of the signal don't run with the dialog still
  // open.
  if (yes) emit reset_requested();
}

}  // namespace vesk::window
