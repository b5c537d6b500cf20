// The event script's widget events: what it accepts, and click, hover, wait and grab on the real
// tour window through the program's widget actions.
#include "app/script_widgets.h"
#include "platform/sim/scene.h"
#include "support/temp_dir.h"
#include "tour/tour_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QThread>

namespace vesk::app {
namespace {

// Parses script text that must hold exactly one event and returns that event, for checks on single
// fields. The first test works on loading alone, while the later ones play events against a shown
// tour window through an EventScript given the widget actions. Events go in either directly
// through play, which ignores their times here, or as a list run by start, which needs the event
// loop turning. What goes wrong while playing is collected in the script's failures, so a test can
// go on and read them afterwards.
sim::ScriptEvent only(const char* text) {
  const auto events = sim::load_event_script(json::Json::parse(text));
  EXPECT_EQ(events.size(), 1u);
  return events.front();
}

TEST(ScriptWidgetEvents, LoadWithTheirWindowAndNameTheBadKey) {
  const auto click = only(R"({"events": [{"at": 5, "click": "Keep last 100 dictations", "window": "Vesk tour"}]})");
  EXPECT_EQ(click.kind, sim::ScriptEvent::Kind::WidgetClick);
  EXPECT_EQ(click.name, "Keep last 100 dictations");
  EXPECT_EQ(click.window, "Vesk tour");
  const auto wait = only(R"({"events": [{"at": 5, "wait": "Saved.", "window": "Vesk tour", "within": 300}]})");
  EXPECT_EQ(wait.kind, sim::ScriptEvent::Kind::Wait);
  EXPECT_EQ(wait.within_ms, 300);
  const auto grab = only(R"({"events": [{"at": 5, "grab": "/tmp/x.png", "window": "Vesk tour"}]})");
  EXPECT_EQ(grab.file, QStringLiteral("/tmp/x.png"));

  // Each pair holds a faulty script and the path its error must name. Where one key is at fault
  // the path ends in that key; the last script has two actions in one event, so the path stops at
  // the event itself.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"events": [{"at": 5, "click": "Finish"}]})", "events[0].window"},
      {R"({"events": [{"at": 5, "hover": "", "window": "Vesk tour"}]})", "events[0].hover"},
      {R"({"events": [{"at": 5, "tap": "f8", "window": "Vesk tour"}]})", "events[0].window"},
      {R"({"events": [{"at": 5, "click": "Finish", "window": "Vesk tour", "within": 5}]})", "events[0].within"},
      {R"({"events": [{"at": 5, "click": "Finish", "grab": "/tmp/x.png", "window": "Vesk tour"}]})", "events[0]"},
  };
  for (const auto& [text, where] : bad) {
    try {
      sim::load_event_script(json::Json::parse(text));
      // Reached only when the loader accepts the script, since a refusal jumps to the catch.
      ADD_FAILURE() << text;
    } catch (const sim::SceneError& error) {
      EXPECT_NE(std::string(error.what()).find(where), std::string::npos) << error.what();
    }
  }
}

// Member order matters: the window is built from settings, so settings must be initialised before
// it, and it is destroyed before them.
struct WidgetScript : ::testing::Test {
  test::TempDataDir data;
  records::Settings settings = records::Settings::fresh();
  tour::TourWindow window{settings};
  sim::ScriptActions actions;
  WidgetScript() {
    add_widget_actions(actions);
    tour::TourView view;
    view.pending = true;
    view.step = QStringLiteral("choices");
    view.index = 5;
    // No value for app health keeps that row off the page.
    window.set_view(view, QStringLiteral("Right Ctrl"), std::nullopt, false, false);
    window.show();
    // Lets the show and layout events run, so the buttons have their final places before a test
    // clicks or hovers.
    QApplication::processEvents();
  }
  sim::ScriptEvent event(sim::ScriptEvent::Kind kind, std::string name, std::string title = "Vesk tour") {
    sim::ScriptEvent e;
    e.kind = kind;
    e.name = std::move(name);
    e.window = std::move(title);
    return e;
  }
};

TEST_F(WidgetScript, ClickReachesTheNamedButtonAndFailuresNameWhatWasMissing) {
  QSignalSpy history(&window, &tour::TourWindow::history_choice_requested);
  // The event list is empty because this test plays each event by hand and never calls start.
  sim::EventScript script({}, nullptr, nullptr, {}, actions);
  script.play(event(sim::ScriptEvent::Kind::WidgetClick, "Keep last 100 dictations"));
  ASSERT_EQ(history.count(), 1);
  EXPECT_TRUE(history.at(0).at(0).toBool());
  EXPECT_TRUE(script.failures().empty());

  // A failed event is noted and the next one still plays, so these four give four entries in
  // playing order.
  script.play(event(sim::ScriptEvent::Kind::WidgetClick, "Turn on the screen reader"));  // hidden on this step
  script.play(event(sim::ScriptEvent::Kind::WidgetClick, "Nothing of that name"));
  script.play(event(sim::ScriptEvent::Kind::Hover, "Keep history off", "No such window"));
  // Disabled only now, so that the click below fails for this reason; the button is still visible
  // and found by name.
  window.keep_off()->setEnabled(false);
  script.play(event(sim::ScriptEvent::Kind::WidgetClick, "Keep history off"));
  ASSERT_EQ(script.failures().size(), 4u);
  EXPECT_EQ(script.failures()[0], "click: widget \"Turn on the screen reader\" in \"Vesk tour\" is hidden");
  EXPECT_EQ(script.failures()[1], "click: no widget \"Nothing of that name\" in \"Vesk tour\"");
  EXPECT_EQ(script.failures()[2], "hover: no window \"No such window\"");
  EXPECT_EQ(script.failures()[3], "click: widget \"Keep history off\" in \"Vesk tour\" is disabled");
  // The click that worked at the start now fails on the window, and the message names the window
  // instead of the button.
  window.hide();
  script.play(event(sim::ScriptEvent::Kind::WidgetClick, "Keep last 100 dictations"));
  EXPECT_EQ(script.failures().back(), "click: window \"Vesk tour\" is hidden");
}

// A card that watches where the pointer rests (the dictation card expands so) sees a hover: the
// pointer moves to the widget's centre. A window is also found by its own accessible name.
TEST_F(WidgetScript, HoverMovesThePointerToTheWidgetAndAWindowAnswersToItsOwnName) {
  sim::EventScript script({}, nullptr, nullptr, {}, actions);
  QPushButton* keep = window.keep_100();
  script.play(event(sim::ScriptEvent::Kind::Hover, "Keep last 100 dictations"));
  // The centre is taken from a QRectF because QRect's own centre rounds down: for the 120 by 40
  // card below it would be 59, 19 instead of 60, 20.
  EXPECT_EQ(QCursor::pos(), keep->mapToGlobal(QRectF(keep->rect()).center()).toPoint());

  QWidget card;
  card.setWindowTitle(QStringLiteral("Vesk dictation"));
  card.setAccessibleName(QStringLiteral("recording, English (US)"));
  card.resize(120, 40);
  card.show();
  QApplication::processEvents();
  // Title and accessible name differ here: the title finds the window, and the name then matches
  // the window itself, not a child.
  script.play(event(sim::ScriptEvent::Kind::Hover, "recording, English (US)", "Vesk dictation"));
  EXPECT_EQ(QCursor::pos(), card.mapToGlobal(QRectF(card.rect()).center()).toPoint());
  EXPECT_TRUE(script.failures().empty()) << script.failures().front();
}

TEST_F(WidgetScript, WaitHoldsLaterEventsUntilTheTextShowsAndGrabWritesThePicture) {
  const QString picture = data.file(QStringLiteral("choices.png"));
  sim::ScriptEvent wait = event(sim::ScriptEvent::Kind::Wait, "Saved.");
  wait.at_ms = 0;
  // Far longer than the 150 ms the test holds the text back, so the wait does not run out first.
  wait.within_ms = 5000;
  sim::ScriptEvent grab = event(sim::ScriptEvent::Kind::Grab, "");
  grab.at_ms = 10;
  grab.file = picture;
  sim::EventScript script({wait, grab}, nullptr, nullptr, {}, actions);
  script.start();
  QElapsedTimer timer;
  // The grab is due at 10 ms, so after 150 ms of turning the event loop a missing file means it
  // was held back, not that its time had not come.
  timer.start();
  while (timer.elapsed() < 150) QApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(QFile::exists(picture)) << "the grab waits for the text";
  tour::TourView done;
  done.pending = true;
  done.step = QStringLiteral("choices");
  done.index = 5;
  // Completion is what differs from the view set in the constructor, and the awaited text has to
  // appear through this change alone.
  done.completed = true;
  done.outcome = QStringLiteral("done");
  window.set_view(done, QStringLiteral("Right Ctrl"), std::nullopt, false, false);
  // An upper bound, not a pause: the loop ends as soon as the file exists.
  timer.restart();
  while (!QFile::exists(picture) && timer.elapsed() < 3000) QApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(QFile::exists(picture));
  // The picture is in device pixels, so a ratio of 1.5 would make 100 logical pixels 150 in the
  // file.
  EXPECT_EQ(QImage(picture).size(), window.size() * window.devicePixelRatio());
  EXPECT_TRUE(script.failures().empty());
}

}  // namespace
}  // namespace vesk::app
