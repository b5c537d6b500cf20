// The tour window shows a TourView and emits requests; every step is rendered open and completed.
#include "tour/tour_window.h"

#include "render.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>

namespace vesk::tour {
namespace {

namespace theme = surfaces::theme;

// Feeds hand-built TourViews to a real TourWindow, with no Tour behind it, and reads back what the
// window shows. view_of() makes a view for a step with the earlier steps done: translate gets
// index 2 with welcome and dictate done. Tests pass it to set_view() together with the shortcut,
// the app health value, the reader-off flag and a flag for sliding. Counters for built rows,
// slides, check plays and sheet fills tell a plain refresh from a real change. Clicks are checked
// through signals, because the window asks for things and waits for the next view.
TourView view_of(const QString& step, bool completed = false, std::optional<QString> outcome = std::nullopt,
                 bool history_made = false, bool keep = false) {
  TourView view;
  view.pending = true;
  view.step = step;
  // A name that is not in STEPS gives -1, and the loop below then adds no earlier steps.
  view.index = int(STEPS.indexOf(step));
  view.completed = completed;
  // An open step keeps an empty outcome even if the caller passed one.
  if (completed) view.outcome = outcome ? outcome : QStringLiteral("done");
  for (int i = 0; i < view.index; ++i) view.done_steps.insert(STEPS.at(i));
  if (completed) view.done_steps.insert(step);
  view.history_choice_made = history_made;
  view.keep_history = keep;
  return view;
}

// Holds the window and the values that go with a view. The window is built in the constructor
// body, after the microphone is set, and is declared after settings and reduced so that it is
// destroyed before them.
struct WindowFixture : ::testing::Test {
  test::TempDataDir data;
  records::Settings settings = records::Settings::fresh();
  // The window asks for this through a callback, so a test can flip it after the window has been
  // built.
  bool reduced = false;
  std::unique_ptr<TourWindow> window;
  WindowFixture() {
    // Must come before the window is built, which opens its microphone list on the stored device.
    settings.microphone = QStringLiteral("usb-2");
    window = std::make_unique<TourWindow>(
        settings,
        std::vector<std::pair<QString, QString>>{{QStringLiteral("Default Windows microphone"), QString()},
                                                 {QStringLiteral("USB microphone"), QStringLiteral("usb-2")}},
        [this] { return reduced; });
  }
  // Needed before any isVisible() check, since a child of a hidden window never counts as visible.
  // Handling the pending events lets the window settle first.
  void show() {
    window->show();
    QApplication::processEvents();
  }
  // Saves a picture of the current view. It dereferences the window's view, so set_view() must
  // have been called before.
  QImage shot(const QString& name) {
    // Sends the same view again with the fixture's shortcut, app_health and reader_off. A test
    // that passed other values to set_view() has to store them in these fields first, or the
    // picture shows a different state.
    window->set_view(*window->view(), shortcut, app_health, reader_off, false);
    // A check still drawing is shown at its end (played again as under reduced motion, which stops
    // the drawing and completes it).
    const bool was = reduced;
    // Raised only around play() and then put back, so the test's own motion setting survives the
    // picture.
    reduced = true;
    window->check()->play();
    reduced = was;
    QApplication::processEvents();
    return renders::grab_window(window.get(), name);
  }
  // These three are the values shot() sends along with the view; the tests change them to match
  // the state they want drawn.
  QString shortcut = QStringLiteral("Right Ctrl");
  std::optional<bool> app_health;
  bool reader_off = false;
};

TEST_F(WindowFixture, ItIsAFramelessActivatableWindowOfFixedSize) {
  EXPECT_EQ(window->size(), QSize(780, 640));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Vesk tour"));
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  // The window must be able to take focus, because the practice box in it receives the text.
  EXPECT_FALSE(window->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->practice_box->accessibleName(), QStringLiteral("Tour practice box"));
  EXPECT_EQ(window->practice_box->objectName(), QStringLiteral("tourBox"));
  // Tab leaves the box instead of typing a tab character, so the keyboard can reach the buttons.
  EXPECT_TRUE(window->practice_box->tabChangesFocus());
  EXPECT_GE(window->practice_box->minimumHeight(), 96);
  // The data of an entry is the device id and its text is the label; the selection follows the id
  // set in the fixture.
  EXPECT_EQ(window->microphones()->currentData().toString(), QStringLiteral("usb-2"));
}

TEST_F(WindowFixture, EveryStepOpenAndCompletedIsDrawn) {
  show();
  struct Case {
    const char* step;
    const char* eyebrow;
    // An empty string means that the button is hidden while the step is open, because the step
    // waits for the user to do something.
    const char* primary;       // when open
    const char* done_primary;  // when completed
    // Empty for done, which has no success line to show.
    const char* success;
  };
  const Case cases[] = {
      {"welcome", "STEP 1 OF 8 \u00B7 WELCOME", "Start the tour", "Start the tour", "Here we go."},
      {"dictate", "STEP 2 OF 8 \u00B7 DICTATION", "", "Continue", "That's dictation. It works the same in every app."},
      {"translate", "STEP 3 OF 8 \u00B7 TRANSLATION", "", "Continue", "Translated. Your words, in the language you chose."},
      {"polish", "STEP 4 OF 8 \u00B7 POLISH", "", "Continue",
       "Polished. Get original brings your own words back for a few seconds."},
      {"read", "STEP 5 OF 8 \u00B7 SCREEN READER", "", "Continue", "That's the reader. Use it on any page."},
      {"choices", "STEP 6 OF 8 \u00B7 YOUR CHOICES", "", "Continue", "Saved."},
      {"anywhere", "STEP 7 OF 8 \u00B7 EVERYWHERE", "Try it now", "Continue",
       "It works everywhere. That is all there is to it."},
      {"done", "STEP 8 OF 8 \u00B7 ALL SET", "Finish", "Finish", ""},
  };
  for (const Case& c : cases) {
    const QString step = QString::fromUtf8(c.step);
    SCOPED_TRACE(c.step);
    // Each step is shown open before it is shown completed, so the second view is a completion of
    // the step on screen and not an arrival at a finished one.
    window->set_view(view_of(step), shortcut, std::nullopt, false, false);
    EXPECT_EQ(window->eyebrow()->text(), QString::fromUtf8(c.eyebrow));
    // Tests the first character, so an empty string reads as "not visible".
    EXPECT_EQ(window->primary()->isVisible(), *c.primary != 0);
    if (*c.primary) {
      EXPECT_EQ(window->primary()->text(), QString::fromUtf8(c.primary));
    }
    EXPECT_EQ(window->skip_tour_button()->isVisible(), step != QStringLiteral("done"));
    // welcome and done have nothing to skip: the one is left through its own button, the other is
    // the end.
    EXPECT_EQ(window->skip_step_button()->isVisible(), step != QStringLiteral("welcome") && step != QStringLiteral("done"));
    shot(QStringLiteral("step-%1-open").arg(step));

    // The history choice counts as made on choices alone, the step it completes.
    window->set_view(view_of(step, true, std::nullopt, step == QStringLiteral("choices"), true), shortcut, std::nullopt,
                     false, false);
    EXPECT_EQ(window->primary()->text(), QString::fromUtf8(c.done_primary));
    EXPECT_EQ(window->primary()->accessibleName(), window->primary()->text());
    // A completed step is left with the primary button, so skipping it and waiting for it both
    // disappear.
    EXPECT_FALSE(window->skip_step_button()->isVisible());
    EXPECT_FALSE(window->waiting_group()->isVisible());
    EXPECT_EQ(window->success_group()->isVisible(), *c.success != 0);
    EXPECT_EQ(window->success_label()->text(), QString::fromUtf8(c.success));
    shot(QStringLiteral("step-%1-completed").arg(step));
  }
}

TEST_F(WindowFixture, SameViewTwiceRebuildsAndReplaysNothing) {
  show();
  window->set_view(view_of(QStringLiteral("dictate")));
  // Read after the first view, which builds rows and slides in by itself; the later checks compare
  // against these values.
  const int rows = window->row_builds();
  const int slides = window->slides();
  const int plays = window->check()->plays();
  // An equal view is a new object with the same content, so it is the content that decides whether
  // anything is rebuilt.
  window->set_view(view_of(QStringLiteral("dictate")));
  EXPECT_EQ(window->row_builds(), rows);
  EXPECT_EQ(window->slides(), slides);
  EXPECT_EQ(window->check()->plays(), plays);
  // Completing the open step plays the check once, in the step's accent.
  window->set_view(view_of(QStringLiteral("dictate"), true));
  EXPECT_EQ(window->check()->plays(), plays + 1);
  EXPECT_EQ(window->success_label()->text(), QStringLiteral("That's dictation. It works the same in every app."));
  EXPECT_TRUE(window->success_label()->styleSheet().contains(theme::CYAN));
  EXPECT_EQ(window->primary()->text(), QStringLiteral("Continue"));
  // The step is already completed on screen, so repeating the view must not replay the check.
  // Completion is not a new step either, so the slide count stays where it was.
  window->set_view(view_of(QStringLiteral("dictate"), true));
  EXPECT_EQ(window->check()->plays(), plays + 1);
  EXPECT_EQ(window->slides(), slides);
}

TEST_F(WindowFixture, ArrivingCompletedPlaysNoCheck) {
  show();
  window->set_view(view_of(QStringLiteral("read")));
  const int plays = window->check()->plays();
  // choices was never open in this window: the view goes from read straight to a finished step.
  // The check belongs to a completion the user sees happen, so it stays still here. Made and kept
  // are both true, which gives the result line and hides the choice buttons.
  window->set_view(view_of(QStringLiteral("choices"), true, std::nullopt, true, true));
  EXPECT_EQ(window->check()->plays(), plays);
  EXPECT_EQ(window->success_label()->text(), QStringLiteral("Saved."));
  EXPECT_TRUE(window->history_result()->isVisible());
  EXPECT_EQ(window->history_result()->text(), QStringLiteral("Keeping your last 100"));
  EXPECT_FALSE(window->keep_100()->isVisible());
  EXPECT_EQ(window->primary()->text(), QStringLiteral("Continue"));
}

TEST_F(WindowFixture, KeptPolishReadsItsOwnLine) {
  show();
  window->set_view(view_of(QStringLiteral("polish")), shortcut, std::nullopt, false, false);
  // Same step and same completion; only the outcome differs from the usual "done", and it alone
  // selects the other success line.
  window->set_view(view_of(QStringLiteral("polish"), true, QStringLiteral("kept")), shortcut, std::nullopt, false, false);
  EXPECT_EQ(window->success_label()->text(),
            QStringLiteral("This time Polish kept your own words. When it rewrites, Get original brings yours back."));
  EXPECT_TRUE(window->success_label()->styleSheet().contains(theme::GOLD));
  shot(QStringLiteral("step-polish-kept"));
}

TEST_F(WindowFixture, ReaderOffAsksToTurnItOn) {
  show();
  // Matches the flag passed below, so that the picture is taken with the reader still off.
  reader_off = true;
  window->set_view(view_of(QStringLiteral("read")), shortcut, std::nullopt, true, false);
  EXPECT_TRUE(window->reader_button()->isVisible());
  // Waiting for the user to read makes no sense while the reader is off, so the button takes the
  // place of the waiting line.
  EXPECT_FALSE(window->waiting_group()->isVisible());
  shot(QStringLiteral("step-read-reader-off"));
  QSignalSpy enable(window.get(), &TourWindow::reader_enable_requested);
  window->reader_button()->click();
  // The click only asks. The button goes away when a later view says that the reader is on.
  EXPECT_EQ(enable.count(), 1);
  reader_off = false;
  window->set_view(view_of(QStringLiteral("read")), shortcut, std::nullopt, false, false);
  EXPECT_FALSE(window->reader_button()->isVisible());
  EXPECT_TRUE(window->waiting_group()->isVisible());
}

TEST_F(WindowFixture, AProblemSurvivesARefreshAndLeavesOnCompletion) {
  show();
  // There is no step yet that the problem could belong to, so the text is dropped.
  window->show_problem(QStringLiteral("ignored before any view"));
  EXPECT_FALSE(window->problem_group()->isVisible());
  window->set_view(view_of(QStringLiteral("translate")), shortcut, std::nullopt, false, false);
  window->show_problem(QStringLiteral("Translation is not available right now."));
  EXPECT_TRUE(window->problem_group()->isVisible());
  // The problem takes the place of the waiting line; they are not shown together.
  EXPECT_FALSE(window->waiting_group()->isVisible());
  window->set_view(view_of(QStringLiteral("translate")), shortcut, std::nullopt, false, false);
  EXPECT_TRUE(window->problem_group()->isVisible()) << "a refresh of the same open step keeps it";
  EXPECT_FALSE(window->waiting_group()->isVisible());
  EXPECT_EQ(window->problem_label()->objectName(), QStringLiteral("tourProblem"));
  shot(QStringLiteral("step-translate-problem"));
  // Completion settles the problem, and the step then refuses new ones until another view arrives.
  window->set_view(view_of(QStringLiteral("translate"), true), shortcut, std::nullopt, false, false);
  EXPECT_FALSE(window->problem_group()->isVisible());
  window->show_problem(QStringLiteral("ignored on a completed step"));
  EXPECT_FALSE(window->problem_group()->isVisible());
}

TEST_F(WindowFixture, AShortcutChangeRebuildsRowsPlaceholderAndSheet) {
  show();
  window->set_view(view_of(QStringLiteral("dictate")));
  const int rows = window->row_builds();
  EXPECT_EQ(window->practice_box->placeholderText(), QStringLiteral("Click here, then press Right Ctrl."));
  window->set_view(view_of(QStringLiteral("dictate")), QStringLiteral("F8"));
  // The step is the same but its rows name the key, so exactly one rebuild is expected.
  EXPECT_EQ(window->row_builds(), rows + 1);
  EXPECT_EQ(window->practice_box->placeholderText(), QStringLiteral("Click here, then press F8."));
  QStringList caps;
  // findChildren() returns hidden labels as well, so those are filtered out and just the key caps
  // on show are compared.
  for (QLabel* l : window->instructions()->findChildren<QLabel*>(QStringLiteral("tourKey"))) {
    if (!l->isHidden()) caps.append(l->text());
  }
  // The extra parentheses keep the macro from splitting the braces at the comma.
  EXPECT_EQ(caps, (QStringList{"F8", "F8"}));
  window->set_view(view_of(QStringLiteral("done")), QStringLiteral("F8"));
  // Read after the first view of done. The same shortcut again adds no fill; "Ctrl + Space" adds
  // one.
  const int fills = window->sheet_fills();
  window->set_view(view_of(QStringLiteral("done")), QStringLiteral("F8"));
  EXPECT_EQ(window->sheet_fills(), fills);
  window->set_view(view_of(QStringLiteral("done")), QStringLiteral("Ctrl + Space"));
  EXPECT_EQ(window->sheet_fills(), fills + 1);
  // Page numbers are not step numbers: done is the eighth step but sits on page 4, while anywhere,
  // the seventh, sits on page 5.
  EXPECT_EQ(window->pages()->currentIndex(), 4);
  EXPECT_FALSE(window->skip_tour_button()->isVisible());
  EXPECT_FALSE(window->instructions()->isVisible());
}

TEST_F(WindowFixture, ButtonsEmitByTheCurrentView) {
  show();
  QSignalSpy start(window.get(), &TourWindow::start_requested);
  QSignalSpy cont(window.get(), &TourWindow::continue_requested);
  QSignalSpy anywhere(window.get(), &TourWindow::anywhere_requested);
  QSignalSpy finish(window.get(), &TourWindow::finish_requested);
  QSignalSpy skip(window.get(), &TourWindow::skip_step_requested);
  QSignalSpy skip_tour(window.get(), &TourWindow::skip_tour_requested);
  QSignalSpy history(window.get(), &TourWindow::history_choice_requested);
  QSignalSpy microphone(window.get(), &TourWindow::microphone_changed);
  QSignalSpy pause(window.get(), &TourWindow::pause_requested);
  // The one primary button stands for four requests: start on welcome, try it on anywhere while
  // open, continue once that is completed, and finish on done. The window does not move by itself
  // after a click, so the test supplies each following view.
  window->set_view(view_of(QStringLiteral("welcome")));
  window->primary()->click();
  // The list stands on the second entry, usb-2, so choosing the first is a real change and sends
  // one signal.
  window->microphones()->setCurrentIndex(0);
  window->set_view(view_of(QStringLiteral("anywhere")));
  EXPECT_EQ(window->pages()->currentIndex(), 5);
  window->primary()->click();
  window->skip_step_button()->click();
  window->set_view(view_of(QStringLiteral("anywhere"), true));
  window->primary()->click();
  window->set_view(view_of(QStringLiteral("choices")));
  // Both choices can be clicked in turn because the first click sends a request and leaves the
  // buttons up until a new view comes.
  window->keep_100()->click();
  window->keep_off()->click();
  window->skip_tour_button()->click();
  window->set_view(view_of(QStringLiteral("done")));
  window->primary()->click();
  EXPECT_EQ(start.count(), 1);
  EXPECT_EQ(anywhere.count(), 1);
  EXPECT_EQ(cont.count(), 1);
  EXPECT_EQ(skip.count(), 1);
  EXPECT_EQ(skip_tour.count(), 1);
  EXPECT_EQ(finish.count(), 1);
  ASSERT_EQ(history.count(), 2);
  EXPECT_EQ(history.at(0).at(0).toBool(), true);
  EXPECT_EQ(history.at(1).at(0).toBool(), false);
  ASSERT_EQ(microphone.count(), 1);
  EXPECT_EQ(microphone.at(0).at(0).toString(), QString());
  // The close button asks for a pause and leaves the window visible, which is why closing it
  // afterwards counts a second time.
  window->findChild<QPushButton*>(QStringLiteral("tourClose"))->click();
  EXPECT_EQ(pause.count(), 1);
  window->close();
  EXPECT_EQ(pause.count(), 2) << "closing a visible window pauses";
}

TEST_F(WindowFixture, AppHealthRowShowsOnlyWithAValueSetQuietly) {
  show();
  QSignalSpy health(window.get(), &TourWindow::app_health_requested);
  window->set_view(view_of(QStringLiteral("choices")), shortcut, std::nullopt, false, false);
  EXPECT_FALSE(window->health_row()->isVisible());
  // Passing a value shows the row and sets the switch in code. That must not look like a user's
  // click, or each refresh would send a request back.
  window->set_view(view_of(QStringLiteral("choices")), shortcut, true, false, false);
  EXPECT_TRUE(window->health_row()->isVisible());
  EXPECT_TRUE(window->health_switch()->isChecked());
  EXPECT_EQ(health.count(), 0);
  // shot() sends this field, so without it the picture would be taken with the row hidden.
  app_health = true;
  shot(QStringLiteral("step-choices-app-health"));
  // The switch was on, so a click turns it off and the request carries false.
  window->health_switch()->click();
  ASSERT_EQ(health.count(), 1);
  EXPECT_FALSE(health.at(0).at(0).toBool());
}

TEST_F(WindowFixture, NewStepsSlideUnlessMotionIsReduced) {
  show();
  window->set_view(view_of(QStringLiteral("dictate")));
  EXPECT_EQ(window->slides(), 1);
  // No events have run since the view was set, so the fade is still at its beginning.
  EXPECT_LT(window->page_opacity()->opacity(), 1.0);
  reduced = true;
  window->set_view(view_of(QStringLiteral("translate")));
  EXPECT_EQ(window->slides(), 1);
  // The slide to dictate was still under way; under reduced motion the next step must not inherit
  // its half-faded page.
  EXPECT_DOUBLE_EQ(window->page_opacity()->opacity(), 1.0);
  reduced = false;
  // Motion is allowed again, but the last argument turns the slide off for this call, so the page
  // is opaque at once.
  window->set_view(view_of(QStringLiteral("polish")), shortcut, std::nullopt, false, false);
  EXPECT_DOUBLE_EQ(window->page_opacity()->opacity(), 1.0);
}

TEST_F(WindowFixture, ThePracticeBoxTakesPlainTextAndTabMovesOn) {
  show();
  window->set_view(view_of(QStringLiteral("dictate")), shortcut, std::nullopt, false, false);
  window->activateWindow();
  window->practice_box->setFocus();
  auto* rich = new QMimeData;  // the clipboard owns it
  // The clipboard offers both forms, so the box has to choose the plain one; taking the HTML would
  // bring the bold along.
  rich->setHtml(QStringLiteral("<b>bold</b> words"));
  rich->setText(QStringLiteral("bold words"));
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setMimeData(rich, QClipboard::Clipboard);
  window->practice_box->paste();
  clipboard->clear();
  EXPECT_EQ(window->practice_box->toPlainText(), QStringLiteral("bold words"));
  // Qt writes bold as this weight in its HTML, so its absence shows that the formatting was
  // dropped.
  EXPECT_FALSE(window->practice_box->document()->toHtml().contains(QStringLiteral("font-weight:700")));
  // The event carries a tab as its text, as a real key press does, so a box that accepted tabs
  // would insert it.
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t"));
  QApplication::sendEvent(window->practice_box, &tab);
  EXPECT_FALSE(window->practice_box->toPlainText().contains(QLatin1Char('\t')));
}

TEST_F(WindowFixture, PlaceCentresOnTheScreensAvailableArea) {
  // The last screen differs from the first one on a machine with several, so place() has to use
  // the screen it is given.
  QScreen* screen = QGuiApplication::screens().back();
  window->place(screen);
  const QRect area = screen->availableGeometry();
  // Half of the 780 by 640 window is taken from the centre. An area of 1920 by 1040 at the origin
  // has its centre at (959, 519), which puts the window at (569, 199).
  EXPECT_EQ(window->pos(), QPoint(area.center().x() - 390, area.center().y() - 320));
}

}  // namespace
}  // namespace vesk::tour
