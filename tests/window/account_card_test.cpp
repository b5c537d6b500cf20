// The sign-in and account card: its states as data, what each action sends, the account shown and
// cleared, and the window-modal confirmation boxes (clicked by timers, never waited for).
#include "window_fixture.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

using vesk::test::WindowTest;
using vesk::window::MainWindow;
using vesk::window::SIGN_IN_IDLE;

namespace {

// Drives the sign-in card of a real main window and checks it from outside. Look folds hidden,
// enabled and disabled into one value, so a sign-in state can be written as one table row and
// compared widget by widget. State changes go in through set_sign_in_state() and show_account(),
// while user actions come out as signals caught by spies. The confirmation calls block until their
// box is answered, so each answer has to be queued before the call that opens the box.
enum Look { Hidden, Shown, Disabled };

// Hidden is tested first, so a widget that is both hidden and disabled reads as Hidden. isHidden()
// looks at the widget's own flag, not at whether it can be seen on screen at the moment.
Look look(QWidget* w) {
  if (w->isHidden()) return Hidden;
  return w->isEnabled() ? Shown : Disabled;
}

}  // namespace

TEST_F(WindowTest, SignInStatesSetTheCardRowByRow) {
  MainWindow& w = make();
  w.show();
  // focusWidget() reports a widget only in an active window, and the rows below check the focus.
  QApplication::setActiveWindow(&w);
  struct Row {
    QString state;
    Look title;
    QString title_text;
    Look box;
    // These six widgets change together, so one value covers them all.
    Look group;  // Google, "or use email", e-mail, Sign in, Create account, Forgot password?
    Look password;
    QString password_name;
    Look confirm;  // the confirmation field and Save new password
    Look code;     // the code field and Confirm code
    Look cancel;
    QString cancel_text;
    QWidget* focus;  // null: unchanged
    QString message;
  };
  // The rows run in this order on one window. waitlist and signed_in set no message of their own,
  // so they expect the line left by the password row. Reordering the rows would change what they
  // should expect.
  const Row rows[] = {
      {"idle", Shown, "Sign in to Vesk", Hidden, Shown, Shown, "Password", Hidden, Hidden, Hidden, "", w.email_field, SIGN_IN_IDLE},
      {"waiting", Shown, "Sign in to Vesk", Hidden, Disabled, Disabled, "Password", Hidden, Hidden, Shown, "Cancel", nullptr, SIGN_IN_IDLE},
      {"code", Shown, "Sign in to Vesk", Hidden, Hidden, Hidden, "Password", Hidden, Shown, Shown, "Back", w.code_field,
       "Enter the code we emailed you."},
      {"password", Shown, "Sign in to Vesk", Hidden, Hidden, Shown, "New password", Shown, Hidden, Shown, "Cancel",
       w.password_field, "Choose a new password for your Vesk account."},
      {"waitlist", Shown, "Your Vesk account", Shown, Hidden, Hidden, "Password", Hidden, Hidden, Hidden, "", nullptr,
       "Choose a new password for your Vesk account."},
      {"signed_in", Hidden, "Sign in to Vesk", Shown, Hidden, Hidden, "Password", Hidden, Hidden, Hidden, "", nullptr,
       "Choose a new password for your Vesk account."},
  };
  for (const Row& r : rows) {
    // Parks the focus on a button outside the card. A state that leaves the focus alone must find
    // it still there, and one that moves it has to move it from here.
    w.tour_button->setFocus();
    w.set_sign_in_state(r.state);
    SCOPED_TRACE(r.state.toStdString());
    EXPECT_EQ(w.sign_in_state, r.state);
    EXPECT_EQ(look(w.sign_in_title), r.title);
    // The text is compared only while the title is shown, so title_text in the signed_in row is
    // not checked.
    if (r.title != Hidden) {
      EXPECT_EQ(w.sign_in_title->text(), r.title_text);
    }
    EXPECT_EQ(look(w.account_box), r.box);
    for (QWidget* g : std::initializer_list<QWidget*>{w.google_button, w.email_divider, w.email_field, w.email_button,
                                                      w.create_link, w.forgot_link}) {
      EXPECT_EQ(look(g), r.group) << g->metaObject()->className();
    }
    EXPECT_EQ(look(w.password_field), r.password);
    EXPECT_EQ(w.password_field->placeholderText(), r.password_name);
    EXPECT_EQ(w.password_field->accessibleName(), r.password_name);
    EXPECT_EQ(look(w.password_confirm_field), r.confirm);
    EXPECT_EQ(look(w.password_save_button), r.confirm);
    EXPECT_EQ(look(w.code_field), r.code);
    EXPECT_EQ(look(w.code_button), r.code);
    EXPECT_EQ(look(w.cancel_sign_in_button), r.cancel);
    if (r.cancel != Hidden) {
      EXPECT_EQ(w.cancel_sign_in_button->text(), r.cancel_text);
      // The same button either goes back or cancels, and its spoken name follows its text.
      EXPECT_EQ(w.cancel_sign_in_button->accessibleName(), r.cancel_text == "Back" ? "Back to sign-in" : "Cancel sign-in");
    }
    EXPECT_EQ(QApplication::focusWidget(), r.focus ? r.focus : static_cast<QWidget*>(w.tour_button));
    EXPECT_EQ(w.sign_in_message->text(), r.message);
    EXPECT_FALSE(w.sign_in_message->isHidden());
  }
  // A message passed along with the state replaces the state's default line.
  w.set_sign_in_state("waiting", "Finish signing in with Google in your browser.");
  EXPECT_EQ(w.sign_in_message->text(), "Finish signing in with Google in your browser.");
  // An unknown name is ignored as a whole, so the card stays in the state set just before.
  w.set_sign_in_state("nonsense");
  EXPECT_EQ(w.sign_in_state, "waiting");
}

TEST_F(WindowTest, CardActionsSendWhatIsTypedByState) {
  MainWindow& w = make();
  w.show();
  QSignalSpy sign_in(&w, &MainWindow::email_sign_in_requested);
  QSignalSpy sign_up(&w, &MainWindow::email_sign_up_requested);
  QSignalSpy code(&w, &MainWindow::code_requested);
  QSignalSpy password(&w, &MainWindow::password_requested);
  QSignalSpy recover(&w, &MainWindow::recover_requested);
  QSignalSpy cancel(&w, &MainWindow::cancel_sign_in_requested);

  w.email_field->setText("  Ada@Example.COM ");
  w.password_field->setText(" secret ");
  QTest::keyClick(w.password_field, Qt::Key_Return);  // idle: signs in
  ASSERT_EQ(sign_in.count(), 1);
  EXPECT_EQ(sign_in[0][0].toString(), "ada@example.com");
  EXPECT_EQ(sign_in[0][1].toString(), " secret ");  // passwords go as typed
  QTest::mouseClick(w.create_link, Qt::LeftButton);
  ASSERT_EQ(sign_up.count(), 1);
  EXPECT_EQ(sign_up[0][0].toString(), "ada@example.com");
  QTest::mouseClick(w.forgot_link, Qt::LeftButton);
  ASSERT_EQ(recover.count(), 1);
  EXPECT_EQ(recover[0][0].toString(), "ada@example.com");

  w.set_sign_in_state("waiting");
  QTest::keyClick(w.password_field, Qt::Key_Return);
  // The count is still the one from idle, so Return did not send a second sign-in.
  EXPECT_EQ(sign_in.count(), 1);  // nothing while waiting
  QTest::mouseClick(w.cancel_sign_in_button, Qt::LeftButton);
  EXPECT_EQ(cancel.count(), 1);

  // Goes out as the third argument of code_requested, next to the address and the code.
  w.pending_kind = "recovery";
  w.set_sign_in_state("code");
  // Eleven characters are typed and the field stops at eight: the space and the digits 1 to 7.
  // Trimming then removes the space, so "1234567" is sent.
  QTest::keyClicks(w.code_field, " 1234567890");
  EXPECT_EQ(w.code_field->text(), " 1234567");  // eight characters at most
  QTest::keyClick(w.code_field, Qt::Key_Return);
  ASSERT_EQ(code.count(), 1);
  EXPECT_EQ(code[0][0].toString(), "ada@example.com");  // the hidden e-mail field still counts
  EXPECT_EQ(code[0][1].toString(), "1234567");
  EXPECT_EQ(code[0][2].toString(), "recovery");

  w.set_sign_in_state("password");
  w.password_field->setText("new password");
  // Differs from the first field in the last letter. The card does not compare the two; it sends
  // both as typed, and the receiver of the signal gets to see the mismatch.
  w.password_confirm_field->setText("new passwort");
  QTest::keyClick(w.password_field, Qt::Key_Return);
  QTest::keyClick(w.password_confirm_field, Qt::Key_Return);
  QTest::mouseClick(w.password_save_button, Qt::LeftButton);
  // Return in either field and the button each send once. In this state Return in the password
  // field no longer means signing in, which the unchanged counts below confirm.
  ASSERT_EQ(password.count(), 3);
  EXPECT_EQ(password[0][0].toString(), "new password");
  EXPECT_EQ(password[0][1].toString(), "new passwort");
  EXPECT_EQ(sign_in.count(), 1);
  EXPECT_EQ(code.count(), 1);
}

TEST_F(WindowTest, ShowAccountAndBack) {
  MainWindow& w = make();
  w.show();
  QApplication::setActiveWindow(&w);
  w.email_field->setText("ada@example.com");
  w.password_field->setText("secret");
  w.code_field->setText("123456");
  // An address that looks like markup has to appear letter for letter. With rich text the tags
  // would vanish from the label; as plain text they stay, and the avatar takes "<", the first
  // character.
  w.show_account(QStringLiteral("<b>ada</b>@example.com"));
  EXPECT_EQ(w.sign_in_state, "signed_in");
  EXPECT_TRUE(w.sign_in_title->isHidden());
  EXPECT_FALSE(w.account_box->isHidden());
  EXPECT_EQ(w.account_email->text(), "<b>ada</b>@example.com");
  EXPECT_EQ(w.account_email->textFormat(), Qt::PlainText);
  EXPECT_EQ(w.account_avatar->initial, "<");
  EXPECT_FALSE(w.account_actions->isHidden());
  EXPECT_EQ(w.sign_in_message->text(), "Signed in. Tap your shortcut in a text field to dictate.");
  // The password and the code are wiped once an account is shown, while the address stays in its
  // field.
  EXPECT_EQ(w.password_field->text(), "");
  EXPECT_EQ(w.code_field->text(), "");
  EXPECT_EQ(w.email_field->text(), "ada@example.com");

  w.show_account(QStringLiteral("bea@example.com"), "waitlist");
  EXPECT_EQ(w.sign_in_state, "waitlist");
  EXPECT_EQ(w.sign_in_title->text(), "Your Vesk account");
  EXPECT_EQ(w.sign_in_message->text(), vesk::window::WAITLIST_MESSAGE);
  // The initial is upper-cased, so "bea" gives "B".
  EXPECT_EQ(w.account_avatar->initial, "B");

  w.show_account_notice("Deleting your account\u2026");
  EXPECT_FALSE(w.account_notice->isHidden());
  EXPECT_EQ(w.account_notice->textFormat(), Qt::PlainText);
  // An empty notice hides the line instead of leaving a blank one.
  w.show_account_notice("");
  EXPECT_TRUE(w.account_notice->isHidden());

  // Set so that clearing the account has a visible notice to remove.
  w.show_account_notice("Could not refresh.");
  // No account means signed out: back to idle with its default message, the actions and the notice
  // hidden, and the focus in the e-mail field, ready for the next sign-in.
  w.show_account(std::nullopt);
  EXPECT_EQ(w.sign_in_state, "idle");
  EXPECT_EQ(w.sign_in_message->text(), SIGN_IN_IDLE);
  EXPECT_TRUE(w.account_actions->isHidden());
  EXPECT_TRUE(w.account_notice->isHidden());
  EXPECT_EQ(QApplication::focusWidget(), w.email_field);

  vesk::window::Avatar avatar;
  // No address and an empty one both fall back to "?", since there is no first character to take.
  avatar.set_email(std::nullopt);
  EXPECT_EQ(avatar.initial, "?");
  avatar.set_email(QString());
  EXPECT_EQ(avatar.initial, "?");

  // The reader's skip row follows the account details; a missing divider is skipped.
  QWidget skip;
  // Lends the window a local widget through a plain pointer.
  w.reader_skip_row = &skip;
  w.set_reader_filter_available(false);
  EXPECT_TRUE(skip.isHidden());
  w.set_reader_filter_available(true);
  EXPECT_FALSE(skip.isHidden());
  // Taken back before skip goes out of scope; the window outlives this test body and would keep a
  // dangling pointer.
  w.reader_skip_row = nullptr;
}

TEST_F(WindowTest, ConfirmationBoxesAreWindowModalAndCancelByDefault) {
  MainWindow& w = make();
  w.show();
  QPushButton other("Reader picker");  // another top-level, standing for the reader's picker
  other.resize(200, 60);
  other.show();
  QSignalSpy other_clicked(&other, &QPushButton::clicked);
  QSignalSpy tour(&w, &MainWindow::tour_requested);

  // Queues the answer for the next turn of the event loop, which comes when the box runs its own
  // loop. It must therefore be called before the confirmation. act is copied because answer() has
  // already returned by the time it runs.
  auto answer = [&](std::function<void(QMessageBox*)> act) {
    QTimer::singleShot(0, [&, act] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // The assertion ends only the timer's lambda, not the test, but it keeps act from using a
      // null box.
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->windowModality(), Qt::WindowModal);
      EXPECT_EQ(box->parentWidget(), &w);
      act(box);
    });
  };

  answer([&](QMessageBox* box) {
    EXPECT_EQ(box->text(), "Delete your Vesk account for good?");
    EXPECT_EQ(box->windowTitle(), "Delete account");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    // While the box is up the other top-level takes clicks; the main window does not.
    QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, QPoint(100, 30));
    // The click goes to the window handle and not to the button, so it passes through Qt's window
    // events, where a modal box holds it back. That needs the position in window coordinates.
    const QPoint tour_at = w.tour_button->mapTo(&w, w.tour_button->rect().center());
    QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, tour_at);
    QTest::keyClick(box, Qt::Key_Return);
  });
  EXPECT_FALSE(w.confirm_delete_account());  // Enter picks the default, Cancel
  EXPECT_EQ(other_clicked.count(), 1);
  // The click on the main window was swallowed while the box was up, whereas the other window got
  // its own.
  EXPECT_EQ(tour.count(), 0);

  answer([](QMessageBox* box) {
    // The accepting button has its own label, so it is looked up by text.
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == "Delete account") b->click();
    }
  });
  EXPECT_TRUE(w.confirm_delete_account());

  // Escape counts as Cancel too, so the call returns false.
  answer([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); });
  EXPECT_FALSE(w.confirm_delete_account());

  // A confirmed reset is announced by a signal and not by a return value, so the spy is what tells
  // Cancel from Yes: still 0 after Enter, 1 after Yes.
  QSignalSpy reset(&w, &MainWindow::reset_requested);
  answer([](QMessageBox* box) {
    EXPECT_EQ(box->windowTitle(), "Reset Vesk");
    QTest::keyClick(box, Qt::Key_Return);
  });
  w.confirm_reset();
  EXPECT_EQ(reset.count(), 0);
  answer([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
  w.confirm_reset();
  EXPECT_EQ(reset.count(), 1);

  // With no box up, the same click reaches the tour button.
  QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, w.tour_button->mapTo(&w, w.tour_button->rect().center()));
  // Shows that the position was right all along, so the earlier count of 0 came from the box and
  // not from a missed click.
  EXPECT_EQ(tour.count(), 1);
}
