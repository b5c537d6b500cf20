// Help and the report dialog on the offscreen platform: the states and their actions, the counter,
// the report id's binding to what is sent, the expiry cut, the clipboard; renders in artefacts/tour.

#include "tour/help_ui.h"

#include "render.h"
#include "surfaces/theme.h"
#include "tour/support.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vesk::tour {
namespace {

namespace theme = vesk::surfaces::theme;

// Twenty lines. The last four, from App on, are what the expiry test cuts away.
const QString DIAGNOSTICS = QStringLiteral(
    "Vesk diagnostics (privacy-safe)\nVesk version: 0.2.11\nWindows: Windows 11 (build 10.0.22631)\nBuild: source\n"
    "Account: active\nDictation: idle\nReader: idle\nDisplays: 1 (100%)\nMicrophone: default (2 available)\n"
    "Language: auto\nShortcut: right_ctrl\nScreen reader: on\nWord highlighting: off\nLocal history: on (3 entries)\n"
    "Update checks: on\nReduced motion: off\nApp: notepad.exe\nControl: 50004\nStage: confirm\nTrace: clip=True");

struct Sent {
  QString id;
  QString message;
  std::optional<QString> diagnostics;
};

// Help with its report dialog open and nothing behind it: requests are only recorded, so the
// dialog stays in its sending state until a test itself answers with success or failure. Without
// an email the owner counts as signed out.
struct Fixture {
  explicit Fixture(std::optional<QString> email = QStringLiteral("owner@example.com"))
      : help(DIAGNOSTICS, nullptr, email, QStringLiteral("0.2.11"), [this](const QString& text) { copied << text; }) {
    QObject::connect(&help, &HelpDialog::report_requested, &help,
                     [this](const QString& id, const QString& message, const std::optional<QString>& diagnostics) {
                       sent.push_back({id, message, diagnostics});
                     });
    help.show();
    help.open_report();
    // The pointer is fetched once and used across hiding and reopening, so the tests rely on
    // open_report() showing the same dialog again.
    report = help.report();
  }
  void type(const QString& text) { report->message_field()->setPlainText(text); }
  // Lists accessible names in the fixed order below, not in layout order. isVisibleTo() asks
  // whether a button would show if the dialog did, so the answer does not depend on the dialog
  // being on screen.
  QStringList visible_actions() const {
    QStringList out;
    for (QPushButton* b : {report->copy_button(), report->cancel_button(), report->close_button(), report->send_button()})
      if (b->isVisibleTo(report)) out << b->accessibleName() + (b->isEnabled() ? "" : " (off)");
    return out;
  }

  // copied and sent stand before help because its callbacks write to them: members are built in
  // this order and destroyed in reverse, so both lists outlive the dialog.
  QStringList copied;
  std::vector<Sent> sent;
  HelpDialog help;
  ReportDialog* report = nullptr;
};

TEST(HelpDialogLayout, TextsNamesSizesAndTopics) {
  Fixture f;
  EXPECT_EQ(f.help.windowTitle(), "Help & feedback");
  EXPECT_EQ(f.help.objectName(), "helpDialog");
  EXPECT_EQ(f.help.minimumSize(), QSize(560, 580));
  EXPECT_EQ(f.help.size(), QSize(620, 680));
  EXPECT_FALSE(f.help.isModal());
  // The report blocks only the Help window it belongs to, and Help itself blocks nothing.
  EXPECT_EQ(f.report->windowModality(), Qt::WindowModal);
  EXPECT_EQ(f.report->parentWidget(), &f.help);
  EXPECT_EQ(f.report->minimumSize(), QSize(480, 420));
  QStringList titles, texts;
  for (QLabel* l : f.help.findChildren<QLabel*>("topicTitle")) titles << l->text();
  for (QLabel* l : f.help.findChildren<QLabel*>("topicText")) texts << l->text();
  ASSERT_EQ(titles.size(), 8);
  for (std::size_t i = 0; i < help_topics().size(); ++i) EXPECT_EQ(titles[int(i)], help_topics()[i].first);
  EXPECT_EQ(titles.first(), "Dictation does not start");
  EXPECT_EQ(titles.last(), "An update did not finish");
  auto* address = f.help.findChild<QLabel*>("supportAddress");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->text(), support::support_address());
  EXPECT_EQ(address->textFormat(), Qt::PlainText);
  // Every label shows its text as plain text: an address or sentence is never read as markup.
  for (QLabel* l : f.help.findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->objectName().toStdString();
  EXPECT_EQ(f.help.findChild<QLabel*>("helpSub")->text(), "Vesk 0.2.11");

  // The buttons, found as the owner's screen reader finds them.
  const auto press = [&](const QString& name) {
    // The report dialog is a child of Help, so findChildren() reaches its buttons too; the
    // window() check keeps the click in Help itself. A name that matches nothing fails the test.
    for (QPushButton* b : f.help.findChildren<QPushButton*>())
      if (b->accessibleName() == name && b->window() == &f.help) return b->click();
    ADD_FAILURE() << name.toStdString();
  };
  press("Copy support address");
  press("Copy diagnostics");
  // The spy has to exist before the press, as it records only later emissions.
  QSignalSpy tour(&f.help, &HelpDialog::tour_requested);
  press("Take the tour");
  EXPECT_EQ(tour.count(), 1);
  EXPECT_EQ(f.copied, (QStringList{support::support_address(), DIAGNOSTICS}));
}

TEST(ReportDialogStates, ActionsInEachState) {
  {
    Fixture f(std::nullopt);
    EXPECT_EQ(f.visible_actions(), (QStringList{"Copy report", "Cancel report"}));
    EXPECT_EQ(f.report->note()->text(), QString("Sign in to send a report, or email %1. Copy report keeps your text.")
                                            .arg(support::support_address()));
    f.type("Something odd");
    // Signed out there is no Send button, and calling send() directly with a valid message must be
    // refused as well.
    f.report->send();
    EXPECT_TRUE(f.sent.empty());
  }
  Fixture f;
  EXPECT_EQ(f.report->note()->text(), "Sent by email to Vesk support. We'll reply to owner@example.com.");
  EXPECT_EQ(f.visible_actions(), (QStringList{"Cancel report", "Send report (off)"}));
  // Only the trimmed message counts: blank text leaves Send off just like an empty field.
  f.type("  \n\t ");
  EXPECT_EQ(f.visible_actions(), (QStringList{"Cancel report", "Send report (off)"}));
  f.type("  The words landed twice.  ");
  EXPECT_EQ(f.visible_actions(), (QStringList{"Cancel report", "Send report"}));

  f.report->send_button()->click();
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].message, "The words landed twice.");
  EXPECT_EQ(f.sent[0].diagnostics, DIAGNOSTICS);
  EXPECT_EQ(QUuid(f.sent[0].id).version(), QUuid::Random);
  // 32 hex digits and four hyphens: the id is sent without braces.
  EXPECT_EQ(f.sent[0].id.size(), 36);
  EXPECT_EQ(f.report->send_button()->text(), "Sending…");
  // Copy report is offered from Send on and stays after a failure. The text is locked until a
  // failure hands it back.
  EXPECT_EQ(f.visible_actions(), (QStringList{"Copy report", "Cancel report", "Send report (off)"}));
  EXPECT_TRUE(f.report->message_field()->isReadOnly());
  EXPECT_FALSE(f.report->include_diagnostics()->isEnabled());
  f.report->send();
  EXPECT_EQ(f.sent.size(), 1u) << "a second Send while sending";

  f.help.report_failed("Reports are busy right now. Try again later.");
  EXPECT_EQ(f.report->status()->text(), QString("Reports are busy right now. Try again later. You can also email %1.")
                                            .arg(support::support_address()));
  EXPECT_EQ(f.report->status()->property("tone").toString(), "error");
  EXPECT_TRUE(f.report->status()->isVisibleTo(f.report));
  EXPECT_EQ(f.visible_actions(), (QStringList{"Copy report", "Cancel report", "Send report"}));
  EXPECT_FALSE(f.report->message_field()->isReadOnly());

  f.report->send();
  f.help.report_sent();
  EXPECT_EQ(f.report->status()->text(), "Report sent. We'll reply to owner@example.com.");
  EXPECT_EQ(f.report->status()->property("tone").toString(), "done");
  EXPECT_EQ(f.visible_actions(), (QStringList{"Close report"}));
  EXPECT_FALSE(f.report->note()->isVisibleTo(f.report));
  EXPECT_TRUE(f.report->message_field()->isReadOnly());

  // Showing it again after a sent report starts a fresh draft under a new id.
  const QString old_id = f.report->report_id();
  f.report->close_button()->click();
  // Unchecked on purpose: the fresh draft must check the box again, and without this step that
  // check below would prove nothing.
  f.report->include_diagnostics()->setChecked(false);
  f.help.open_report();
  EXPECT_EQ(f.report->message_field()->toPlainText(), "");
  EXPECT_TRUE(f.report->include_diagnostics()->isChecked());
  EXPECT_NE(f.report->report_id(), old_id);
  EXPECT_FALSE(f.report->status()->isVisibleTo(f.report));
  EXPECT_EQ(f.visible_actions(), (QStringList{"Cancel report", "Send report (off)"}));

  // Cancel keeps the draft.
  f.type("Draft kept");
  f.report->cancel_button()->click();
  EXPECT_FALSE(f.report->isVisible());
  f.help.open_report();
  EXPECT_EQ(f.report->message_field()->toPlainText(), "Draft kept");
}

// The counter appears from 3,500 and Send goes off above 4,000, both measured on the trimmed text.
TEST(ReportDialogCounter, EdgesInCodePoints) {
  Fixture f;
  struct Case {
    QString text;
    bool counter;
    QString reads;
    bool send;
  };
  const QString face = QString::fromUtf8("😀");  // one code point, two UTF-16 units
  // The third row is 4,004 characters raw but 4,000 once trimmed, so it may be sent. 4,000 faces
  // take 8,000 UTF-16 units and still fit; 1,750 faces take 3,500 units, which would bring up the
  // counter if units were counted. Where the counter is hidden, reads only labels a failure.
  const std::vector<Case> cases = {
      {QString(3499, 'a'), false, "3,499 / 4,000", true},
      {QString(3500, 'a'), true, "3,500 / 4,000", true},
      {"  " + QString(4000, 'a') + "\n ", true, "4,000 / 4,000", true},
      {QString(4001, 'a'), true, "4,001 / 4,000", false},
      {face.repeated(4000), true, "4,000 / 4,000", true},
      {face.repeated(1750), false, "1,750 / 4,000", true},
  };
  for (const Case& c : cases) {
    f.type(c.text);
    EXPECT_EQ(f.report->counter()->isVisibleTo(f.report), c.counter) << c.reads.toStdString();
    if (c.counter) {
      EXPECT_EQ(f.report->counter()->text(), c.reads);
    }
    EXPECT_EQ(f.report->send_button()->isEnabled(), c.send) << c.reads.toStdString();
  }
}

// The id belongs to the content, not to the attempt, so an unchanged retry keeps it. The failed()
// calls between the sends are needed because a send is ignored while another is pending.
TEST(ReportDialogId, BoundToTheMessageAndDiagnosticsPair) {
  Fixture f;
  f.type("It crashed.");
  f.report->send();
  f.report->failed("Still sending. Try again in a minute.");
  f.type("  It crashed. ");
  f.report->send();  // the same trimmed message and diagnostics: the same report
  f.report->failed("x");
  f.type("It crashed again.");
  f.report->send();  // another message: another report
  f.report->failed("x");
  f.report->include_diagnostics()->setChecked(false);
  f.report->send();  // the same message without diagnostics: another report
  f.report->failed("x");
  f.report->send();
  ASSERT_EQ(f.sent.size(), 5u);
  EXPECT_EQ(f.sent[1].id, f.sent[0].id);
  EXPECT_NE(f.sent[2].id, f.sent[1].id);
  EXPECT_NE(f.sent[3].id, f.sent[2].id);
  EXPECT_EQ(f.sent[3].diagnostics, std::nullopt);
  EXPECT_EQ(f.sent[4].id, f.sent[3].id);

  // Copy report with diagnostics unchecked copies the trimmed message alone; checked, both.
  f.type("  Only this.  ");
  // The box is still unchecked from above, and the fifth send has had no answer, so these copies
  // are made while the dialog is sending and still take the current text.
  f.report->copy_button()->click();
  f.report->include_diagnostics()->setChecked(true);
  f.report->copy_button()->click();
  EXPECT_EQ(f.copied, (QStringList{"Only this.", "Only this.\n\n" + DIAGNOSTICS}));
}

// When the insertion failure expires, its lines leave Help, the dialog and the preview together.
// An attempt already made was bound to the longer diagnostics, so its id no longer fits and a new
// one is given.
TEST(HelpExpiry, CutLeavesTheSixteenLinesAndRenewsAPendingAttempt) {
  Fixture f;
  f.help.failure_expires_at = 2800.0;
  f.type("Words vanished.");
  f.report->send();
  f.report->failed("x");
  const QString before = f.report->report_id();
  f.help.clear_insertion_failure();
  EXPECT_EQ(f.help.failure_expires_at, std::nullopt);
  // The search text includes the line break before App, so the cut removes that break too and
  // split() gives 16 parts, not a seventeenth empty one.
  const QString cut = DIAGNOSTICS.left(DIAGNOSTICS.indexOf("\nApp: "));
  EXPECT_EQ(f.help.diagnostics(), cut);
  EXPECT_EQ(f.help.diagnostics().split('\n').size(), 16);
  EXPECT_EQ(f.report->diagnostics(), cut);
  EXPECT_EQ(f.report->preview()->toPlainText(), cut);
  EXPECT_NE(f.report->report_id(), before);
  f.report->send();
  EXPECT_EQ(f.sent.back().diagnostics, cut);
  // The send after the cut uses the id already renewed instead of making yet another.
  EXPECT_EQ(f.sent.back().id, f.report->report_id());
  // With no attempt pending, the id stays.
  Fixture g;
  // Nothing was sent from this fixture, so no id is bound to the diagnostics that are being cut.
  const QString id = g.report->report_id();
  g.help.clear_insertion_failure();
  EXPECT_EQ(g.report->report_id(), id);
}

// What one picture of a window shows: the texts of its visible labels and buttons, the buttons
// with whether they take a click, and how many pixels of a colour lie inside one of its widgets.
struct Picture {
  QImage image;
  // Borrowed, not owned. labels() and buttons() read the live widgets, not the image, so ask them
  // before the window moves on to its next state; pixels_of() needs the window alive to place the
  // widget in the picture.
  QWidget* window = nullptr;

  static Picture take(QWidget* window, const QString& name) {
    // Pending layout and repaint events must run first, or the picture could show the state before
    // the last change.
    QApplication::processEvents();
    return Picture{renders::grab_window(window, name), window};
  }
  // Leaves out hidden and empty labels as well as those of child dialogs, whose window() is
  // another widget.
  QStringList labels() const {
    QStringList out;
    for (QLabel* l : window->findChildren<QLabel*>())
      if (l->window() == window && l->isVisibleTo(window) && !l->text().isEmpty()) out << l->text();
    return out;
  }
  // Uses the text on the button, not the accessible name: Cancel here is Cancel report in
  // visible_actions().
  QStringList buttons() const {
    QStringList out;
    for (QPushButton* b : window->findChildren<QPushButton*>())
      if (b->window() == window && b->isVisibleTo(window)) out << b->text() + (b->isEnabled() ? "" : " (off)");
    return out;
  }
  // Pixels within `tolerance` of `color` inside `widget`'s rectangle in the picture.
  int pixels_of(QWidget* widget, const QString& color, int tolerance = 24) const {
    const QColor want = QColor::fromString(color);
    // Widget coordinates serve directly as image pixels, which holds for a picture taken at scale
    // 1. The intersection keeps pixelColor() within the image; for a widget outside it the
    // rectangle is empty and the count 0.
    const QRect area = QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()).intersected(image.rect());
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // The tolerance applies to the sum of the three channel differences: at 24, being off by
        // 10, 10 and 4 still counts, by 10, 10 and 5 does not.
        if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) + std::abs(c.blue() - want.blue()) <=
            tolerance)
          ++count;
      }
    return count;
  }
};

// Each picture of Help and of the report dialog, checked for what it must show: its texts, the
// buttons that take a click, and the tone of the status line and of Send.
TEST(HelpRenders, HelpAndTheReportStates) {
  {
    Fixture f;
    // The fixture opens the report, so it is hidden, with a short wait for the window change,
    // before Help is pictured alone.
    f.report->hide();
    QTest::qWait(20);
    const Picture help = Picture::take(&f.help, "help");
    EXPECT_EQ(help.image.size(), QSize(620, 680));
    const QStringList help_labels = help.labels();
    EXPECT_TRUE(help_labels.contains("Help & feedback"));
    EXPECT_TRUE(help_labels.contains("Vesk 0.2.11"));
    EXPECT_TRUE(help_labels.contains(support::support_address()));
    EXPECT_TRUE(help_labels.contains("Dictation does not start"));
    // The window paints its own night background, and the title its ink.
    EXPECT_EQ(help.image.pixelColor(4, help.image.height() - 4), QColor::fromString(theme::WINDOW_BG));
    // A minimum of ink pixels shows that text was drawn without fixing its exact glyphs, which
    // depend on the font.
    EXPECT_GT(help.pixels_of(f.help.findChild<QLabel*>("helpTitle"), theme::TEXT), 40);
    for (QPushButton* b : f.help.findChildren<QPushButton*>()) {
      if (b->window() == &f.help) {
        EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
      }
    }

    f.help.open_report();
    // 38 characters times 95 is 3,610; trimming the last space leaves 3,609, enough to show the
    // counter and still below the limit.
    f.type(QString("The words landed in the wrong window. ").repeated(95));
    // This button toggles the preview: the click here opens it, the one before sending closes it.
    f.report->whats_included()->click();
    const Picture counting = Picture::take(f.report, "report-signed-in-counter");
    EXPECT_TRUE(counting.labels().contains("3,609 / 4,000")) << counting.labels().join('|').toStdString();
    EXPECT_TRUE(counting.labels().contains("Sent by email to Vesk support. We'll reply to owner@example.com."));
    EXPECT_TRUE(f.report->preview()->isVisibleTo(f.report));
    EXPECT_EQ(f.report->preview()->toPlainText(), DIAGNOSTICS);
    EXPECT_TRUE(counting.buttons().contains("Send")) << counting.buttons().join('|').toStdString();
    EXPECT_TRUE(counting.buttons().contains("Cancel"));
    EXPECT_FALSE(counting.buttons().contains("Copy report"));
    // Send takes a click: it is drawn in the accent.
    EXPECT_GT(counting.pixels_of(f.report->send_button(), theme::CYAN, 12), 200);

    f.type("The second sentence of my dictation never arrived.");
    f.report->whats_included()->click();
    // The shorter text has hidden the counter again, and with no answer given the dialog rests in
    // its sending state for the picture.
    f.report->send();
    const Picture sending = Picture::take(f.report, "report-sending");
    EXPECT_EQ(sending.buttons(), (QStringList{"What's included", "Copy report", "Cancel", "Sending… (off)"}));
    EXPECT_FALSE(f.report->preview()->isVisibleTo(f.report));
    EXPECT_FALSE(f.report->status()->isVisibleTo(f.report));
    EXPECT_FALSE(sending.labels().contains("3,609 / 4,000"));
    // Waiting, Send wears the disabled look, not the accent.
    EXPECT_EQ(sending.pixels_of(f.report->send_button(), theme::CYAN, 12), 0);
    EXPECT_GT(sending.pixels_of(f.report->send_button(), theme::RAISED, 6), 200);

    // Called on the dialog itself, where the state test goes through Help. The status text comes
    // out the same, so it is the dialog that appends the support address.
    f.report->failed("Reports are busy right now. Try again later.");
    const Picture failed = Picture::take(f.report, "report-failed");
    const QString failure =
        QString("Reports are busy right now. Try again later. You can also email %1.").arg(support::support_address());
    EXPECT_TRUE(failed.labels().contains(failure)) << failed.labels().join('|').toStdString();
    EXPECT_EQ(failed.buttons(), (QStringList{"What's included", "Copy report", "Cancel", "Send"}));
    // The failure reads in coral, never in the sent tone's mint.
    EXPECT_GT(failed.pixels_of(f.report->status(), theme::CORAL, 30), 30);
    EXPECT_EQ(failed.pixels_of(f.report->status(), theme::MINT, 30), 0);

    // A retry from the failed state. Once it is accepted, the status replaces the note and Close
    // replaces the other actions.
    f.report->send();
    f.report->sent();
    const Picture sent = Picture::take(f.report, "report-sent");
    EXPECT_TRUE(sent.labels().contains("Report sent. We'll reply to owner@example.com."));
    EXPECT_FALSE(sent.labels().contains("Sent by email to Vesk support. We'll reply to owner@example.com."));
    EXPECT_EQ(sent.buttons(), (QStringList{"What's included", "Close"}));
    EXPECT_GT(sent.pixels_of(f.report->status(), theme::MINT, 30), 30);
    EXPECT_EQ(sent.pixels_of(f.report->status(), theme::CORAL, 30), 0);
  }
  // The email is given when Help is built, so the signed-out picture needs a fixture of its own.
  Fixture f(std::nullopt);
  const Picture signed_out = Picture::take(f.report, "report-signed-out");
  EXPECT_TRUE(signed_out.labels().contains(
      QString("Sign in to send a report, or email %1. Copy report keeps your text.").arg(support::support_address())));
  EXPECT_EQ(signed_out.buttons(), (QStringList{"What's included", "Copy report", "Cancel"}));
}

}  // namespace
}  // namespace vesk::tour
