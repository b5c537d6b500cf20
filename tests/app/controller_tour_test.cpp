// The Controller as the tour's owner, with recording tour views, a manual clock and manual timers:
// when the tour opens, what completes a step, the automatic step, the choices, sign-out and the
// failed settings write inside a button's slot.
#include "app/views_tour.h"
#include "core/features.h"
#include "controller_fixture.h"
#include "support/own_windows.h"
#include "tour/help_ui.h"
#include "tour/tour_coach.h"
#include "text/qt_region.h"

#include <QDir>
#include <QPlainTextEdit>

namespace vesk::app::testing {
namespace {

// Drives a Controller through its tour with three recording fakes standing in for the tour window,
// the coach card and the reader. build_tour hands them over through the fixture's customize hook;
// a test then picks a step with at(), opens the tour, emits a view's signal or calls the
// controller, and reads back the step, the recorded views and the log. The window fake is made
// only when the controller calls its factory, so tour_window stays null until then. Waiting is
// done by advancing the manual timers. The last test uses a real CoachAdapter on the simulated
// desktop instead of the fakes.
class RecordingTourWindow final : public TourWindowView {
 public:
  std::vector<tour::TourView> views;
  QStringList problems;
  bool visible = false;
  int placed = 0;
  int activated = 0;
  int focused = 0;
  bool box_focus = false;
  // Only the address matters: practice_editor() returns it, and a region whose box reports the
  // same pointer counts as the tour's own practice box. The value is never read.
  int editor_tag = 0;  // the practice box's identity
  std::optional<bool> app_health_seen;
  bool reader_off_seen = false;

  // Each view is appended, so last_view() gives the newest one, while the two flags keep only the
  // latest call's values.
  void set_view(const tour::TourView& view, const QString&, std::optional<bool> app_health, bool reader_off) override {
    views.push_back(view);
    app_health_seen = app_health;
    reader_off_seen = reader_off;
  }
  void show_problem(const QString& message) override { problems << message; }
  void place_under_pointer() override { ++placed; }
  // hide() leaves the activated count alone, so a test can tell a second opening from a window
  // that merely stayed visible.
  void show_raise_activate() override {
    visible = true;
    ++activated;
  }
  void hide() override { visible = false; }
  bool isVisible() const override { return visible; }
  void focus_practice() override { ++focused; }
  // Tests that need text placed in the practice box build their own box around practice_editor()
  // instead of asking for this one.
  std::shared_ptr<live_edit::PracticeBox> practice_box() override { return nullptr; }
  const void* practice_editor() const override { return &editor_tag; }
  // 77 is just a recognisable handle; the practice source test checks that it comes through to the
  // reader.
  ReaderView::Practice practice() override {
    ReaderView::Practice p;
    p.window = 77;
    return p;
  }
};

class RecordingCoach final : public CoachView {
 public:
  // The controller supplies a callable, not a fixed text. Tests call it whenever they want to know
  // what the card would say at that moment, and an empty result means it has nothing to point at.
  Target target;
  bool following_ = false;
  bool docked_ = false;
  QString docked_text;
  QString docked_side;
  // Counts each call, even when nothing was docked, which is why the opening test can expect at
  // least one without docking first.
  int undocks = 0;
  void set_target(Target t) override { target = std::move(t); }
  void follow(bool on) override { following_ = on; }
  bool following() const override { return following_; }
  void dock(const QString& text, const QRect&, const QString& side) override {
    docked_ = true;
    docked_text = text;
    docked_side = side;
  }
  void undock() override {
    docked_ = false;
    ++undocks;
  }
  bool docked() const override { return docked_; }
};

class RecordingReader final : public ReaderView {
 public:
  // The one thing tests vary on this reader: while true, a completed tour step must wait before it
  // moves on.
  bool is_active = false;
  bool active() const override { return is_active; }
  QString phase() const override { return QStringLiteral("idle"); }
  qint64 generation() const override { return 0; }
  bool visual() const override { return false; }
  void toggle() override {}
  void cancel() override {}
  void close() override {}
  void preview(const QString&, const QString&) override {}
  bool has_overlay() const override { return false; }
  void set_overlay_reduced_motion(bool) override {}
  void set_overlay_text_visible(bool) override {}
};

// A placement into a field of some window.
class FieldRegion final : public live_edit::Region {
 public:
  // Only the window handle tells one field from another here; 0 stands for a field with no
  // particular window.
  explicit FieldRegion(platform::Handle window) { target.hwnd = window; }
  bool valid() override { return true; }
  void update(const QString&) override {}
};

class ControllerTourTest : public ControllerTest {
 protected:
  RecordingTourWindow* tour_window = nullptr;
  RecordingCoach* coach = nullptr;
  RecordingReader* reader = nullptr;

  // The hook has to be set before build(), because the views are handed over while the controller
  // is being made. The settings are changed after it, because only then is there a controller to
  // hold them. The result is a pending tour at "welcome" with nothing done. On a second call coach
  // and reader point to new fakes at once, but tour_window keeps its old value until the factory
  // runs again.
  void build_tour(bool confirmed = true, bool polish = true) {
    customize = [this](ControllerOptions& options) {
      options.views.make_tour_window = [this](Controller&) {
        tour_window = new RecordingTourWindow;
        return tour_window;
      };
      coach = new RecordingCoach;
      options.views.coach = coach;
      reader = new RecordingReader;
      options.views.reader = reader;
    };
    build();
    controller->settings.tour_version = 0;
    controller->settings.tour_step = QStringLiteral("welcome");
    controller->settings.tour_done.clear();
    controller->settings.history_choice_made = false;
    if (confirmed) {
      // The account fields are written under the controller's own account lock, and the block ends
      // before the test calls the controller again.
      std::lock_guard lock(controller->_account_lock);
      controller->_account_confirmed = true;
      controller->account_snapshot = Controller::AccountSnapshot{QStringLiteral("owner@example.com"),
                                                                 QStringLiteral("active"), polish, false};
    }
  }
  // Needs a built window that has received at least one view; back() on an empty vector is
  // undefined.
  tour::TourView last_view() const { return tour_window->views.back(); }
  // The next settings write fails: a folder stands where the file goes (with app health built in,
  // start-up has already written the file once).
  void block_settings_writes() {
    // The file must go first, since a folder cannot be created under a path where a file stands.
    // The inner folder keeps settings.json from being an empty directory. The assertion ends only
    // this helper on failure, not the calling test.
    QFile::remove(data.file(QStringLiteral("settings.json")));
    ASSERT_TRUE(QDir(data.path()).mkpath(QStringLiteral("settings.json/blocked")));
  }
  // Asks the tour itself rather than the last view sent to the window, so tests can compare the
  // two.
  QString step() const { return controller->tour->view().step; }
  // Writes the record directly, without telling the window, so the window's last view can lag
  // behind until the controller acts. Leaving out done empties the list, which also clears a
  // completion left by an earlier check.
  void at(const QString& s, QStringList done = {}) {
    controller->settings.tour_step = s;
    controller->settings.tour_done = std::move(done);
  }
};

TEST_F(ControllerTourTest, OpeningNeedsAReadyConfirmedAccount) {
  build_tour(/*confirmed=*/false);
  // The refusal happens before the window factory is called, and its reason goes to the main
  // window's status.
  EXPECT_FALSE(controller->open_tour());
  EXPECT_EQ(tour_window, nullptr) << "the window is not even built";
  EXPECT_EQ(window->status, controller->not_ready_message());
  EXPECT_FALSE(controller->tour_running);
}

TEST_F(ControllerTourTest, OpeningShowsTheWindowAtItsStepAndLogs) {
  build_tour();
  at(QStringLiteral("translate"), {QStringLiteral("welcome")});
  ASSERT_TRUE(controller->open_tour());
  ASSERT_NE(tour_window, nullptr);
  EXPECT_TRUE(controller->tour_running);
  EXPECT_TRUE(tour_window->visible);
  EXPECT_EQ(tour_window->placed, 1);
  EXPECT_EQ(last_view().step, QStringLiteral("translate")) << "a pending tour continues at its step";
  EXPECT_GE(coach->undocks, 1);
  EXPECT_TRUE(coach->following_) << "the card follows on a coached step";
  EXPECT_GE(tour_window->focused, 1);
  EXPECT_TRUE(logged(QStringLiteral("tour: opened at step=translate")));
  // The optional is empty where the switch is not built in, so the same check holds in both kinds
  // of build.
  EXPECT_EQ(tour_window->app_health_seen.has_value(), features::APP_HEALTH_AVAILABLE)
      << "the app-health choice shows only where that switch is built in";
  // With restart it begins again from the first step.
  ASSERT_TRUE(controller->open_tour(true));
  EXPECT_EQ(step(), QStringLiteral("welcome"));
  EXPECT_FALSE(coach->following_) << "welcome is not coached";
}

TEST_F(ControllerTourTest, OpeningClosesAnOpenHelpButARefusalLeavesItOpen) {
  build_tour(/*confirmed=*/false);
  controller->show_help();
  // A QPointer turns null if the dialog is deleted, so the later checks cannot touch a dead
  // object. The final check that it is still set shows Help was hidden, not destroyed.
  QPointer<tour::HelpDialog> help = controller->_help_dialog;
  ASSERT_TRUE(help && help->isVisible());
  EXPECT_FALSE(controller->open_tour(true));
  EXPECT_TRUE(help && help->isVisible()) << "a refused tour leaves Help as it was";
  {
    // Only the confirmed flag changes, and that is enough to turn the refusal into an opening. The
    // scope releases the lock before open_tour runs.
    std::lock_guard lock(controller->_account_lock);
    controller->_account_confirmed = true;
  }
  // The main window's "Take the tour" (not Help's own button): Help steps aside all the same.
  ASSERT_TRUE(controller->open_tour(true));
  ASSERT_TRUE(help);
  EXPECT_FALSE(help->isVisible());
  EXPECT_TRUE(tour_window->visible);
  EXPECT_TRUE(logged(QStringLiteral("tour: opened at step=welcome")));
}

TEST_F(ControllerTourTest, APendingTourOpensByItselfOncePerLaunch) {
  build_tour();
  controller->show_window();
  ASSERT_NE(tour_window, nullptr);
  EXPECT_EQ(tour_window->activated, 1);
  // The tour is still pending after a pause, so the second show_window stays quiet because of the
  // launch limit, not because the tour ended.
  controller->pause_tour();
  EXPECT_FALSE(tour_window->visible);
  controller->show_window();
  EXPECT_EQ(tour_window->activated, 1) << "at most once per launch";
  EXPECT_EQ(step(), QStringLiteral("welcome")) << "pausing keeps the step";
}

TEST_F(ControllerTourTest, AnEndedTourNeverOpensByItself) {
  build_tour();
  // A stored version equal to the current one marks the tour as ended; build_tour's 0 leaves it
  // pending.
  controller->settings.tour_version = tour::CURRENT_TOUR_VERSION;
  controller->show_window();
  EXPECT_EQ(tour_window, nullptr);
}

TEST_F(ControllerTourTest, PolishNotOfferedIsSkippedWithALogLine) {
  build_tour(true, /*polish=*/false);
  // "translate" is already done, so Continue leaves it at once. The next step would be "polish",
  // and the tour lands on "read" instead.
  at(QStringLiteral("translate"), {QStringLiteral("welcome"), QStringLiteral("translate")});
  ASSERT_TRUE(controller->open_tour());
  emit tour_window->continue_requested();
  EXPECT_EQ(step(), QStringLiteral("read"));
  EXPECT_TRUE(logged(QStringLiteral("tour: polish step skipped (not offered)")));
  // The polish button setting off counts as not offered too.
  build_tour(true, /*polish=*/true);
  // The account offers polish this time, so the setting alone causes the skip. Leaving by Skip
  // rather than Continue shows that both ways out pass over the step.
  controller->settings.polish_button = false;
  at(QStringLiteral("translate"), {QStringLiteral("translate")});
  ASSERT_TRUE(controller->open_tour());
  emit tour_window->skip_step_requested();
  EXPECT_EQ(step(), QStringLiteral("read"));
}

TEST_F(ControllerTourTest, ACompletedStepMovesOnAfterTheDictationAndReaderAreIdle) {
  build_tour();
  at(QStringLiteral("dictate"), {QStringLiteral("welcome")});
  ASSERT_TRUE(controller->open_tour());
  // tour_inserted judges the passage by the controller's current region, so the region has to be
  // set before the call.
  controller->region = std::make_shared<FieldRegion>(0);
  controller->tour_inserted();
  EXPECT_TRUE(last_view().completed);
  EXPECT_TRUE(controller->tour_advance_pending());
  reader->is_active = true;
  // The step is held for 1.4 s after completion: 1.399 s is just short of it, and the next 0.001 s
  // reaches it.
  timers->advance(1.399);
  EXPECT_EQ(step(), QStringLiteral("dictate"));
  timers->advance(0.001);
  EXPECT_EQ(step(), QStringLiteral("dictate")) << "the reader is still active";
  EXPECT_TRUE(controller->tour_advance_pending());
  // When the wait ends with the reader active, the move is put off and checked again. At 2.0 s the
  // reader still blocks it; once it is idle, the check due by 2.6 s moves on to "translate".
  timers->advance(0.6);
  EXPECT_EQ(step(), QStringLiteral("dictate"));
  reader->is_active = false;
  timers->advance(0.6);
  EXPECT_EQ(step(), QStringLiteral("translate"));
  // Closing the window stops the timer.
  controller->region = std::make_shared<FieldRegion>(0);
  // The translate step needs a passage that was really translated, so both the controller's target
  // and the segment ledger are set to German before it is reported.
  controller->translation_target = QStringLiteral("de");
  controller->ledger = std::make_unique<speech::SegmentLedger>(1);
  controller->ledger->retarget(QStringLiteral("de"));
  controller->tour_inserted();
  EXPECT_TRUE(last_view().completed);
  controller->pause_tour();
  // 5 s is well past the 1.4 s hold, so a timer that survived the pause would have moved the step.
  timers->advance(5);
  EXPECT_EQ(step(), QStringLiteral("translate"));
}

TEST_F(ControllerTourTest, WhereAPassageLandedAndWhetherPolishKeptTheWords) {
  build_tour();
  ASSERT_TRUE(controller->open_tour());
  // A field of another process is elsewhere; the "anywhere" step takes only that.
  at(QStringLiteral("anywhere"), {QStringLiteral("welcome")});
  // Takes the first window the fixture knows, so the scene must have at least one.
  const auto editor = names.windows.begin()->second;
  controller->region = std::make_shared<FieldRegion>(editor);
  controller->tour_inserted();
  EXPECT_TRUE(controller->tour->view().completed) << "a field of the scene's editor is elsewhere";

  // The tour's own practice box is "tour"; another practice editor of the program is "app".
  struct Box final : live_edit::PracticeBox {
    // Apart from reporting focus and the editor pointer the box is inert, because the pointer is
    // what decides whose field it is.
    explicit Box(const void* e) : e_(e) {}
    QString plain_text() const override { return {}; }
    int selection_start() const override { return 0; }
    int selection_end() const override { return 0; }
    bool has_focus() const override { return true; }
    int replace(int, int, const QString&) override { return 0; }
    void set_cursor(int) override {}
    const void* editor() const override { return e_; }
    const void* e_;
  };
  // Its address differs from the tour window's tag, which makes this a practice editor that is not
  // the tour's.
  int other = 0;
  at(QStringLiteral("anywhere"));
  controller->region = std::make_shared<live_edit::QtRegion>(std::make_shared<Box>(&other), platform::Target{});
  controller->tour_inserted();
  EXPECT_FALSE(controller->tour->view().completed) << "another practice editor is the program's own";
  controller->region =
      std::make_shared<live_edit::QtRegion>(std::make_shared<Box>(tour_window->practice_editor()), platform::Target{});
  controller->tour_inserted();
  EXPECT_FALSE(controller->tour->view().completed);
  // The region is unchanged from the check above: the same practice box that does not count for
  // "anywhere" does count for "dictate", so the result depends on step and place together.
  at(QStringLiteral("dictate"));
  controller->tour_inserted();
  EXPECT_TRUE(controller->tour->view().completed) << "the practice box completes dictation";

  // Polish chosen but no rewrite placed: kept.
  at(QStringLiteral("polish"));
  // A style is chosen but polish_state is empty, meaning no rewrite took place, so the outcome is
  // "kept".
  controller->polish_style = QStringLiteral("friendly");
  controller->polish_state.reset();
  controller->tour_inserted();
  EXPECT_EQ(controller->tour->view().outcome, QStringLiteral("kept"));
  // A placed rewrite: done.
  at(QStringLiteral("polish"));
  // The state says done, no note is left and the final text differs from the original words, which
  // together give the outcome "done".
  controller->polish_state = QStringLiteral("done");
  controller->polish_original = QStringLiteral("my words");
  controller->polish_note.clear();
  controller->desired = QStringLiteral("My better words.");
  controller->tour_inserted();
  EXPECT_EQ(controller->tour->view().outcome, QStringLiteral("done"));
  // Nothing while the tour is not running.
  controller->pause_tour();
  at(QStringLiteral("dictate"));
  controller->tour_inserted();
  EXPECT_FALSE(controller->tour->view().completed);
}

TEST_F(ControllerTourTest, AFailedReportIsLoggedAndGoesNoFurther) {
  build_tour();
  at(QStringLiteral("dictate"));
  ASSERT_TRUE(controller->open_tour());
  // Blocked only after opening, so the failure falls in the report of the passage and not in
  // open_tour.
  block_settings_writes();
  controller->region = std::make_shared<FieldRegion>(0);
  EXPECT_NO_THROW(controller->tour_inserted());
  EXPECT_TRUE(logged(QStringLiteral("tour: could not report a placed passage")));
}

TEST_F(ControllerTourTest, AFailedSettingsWriteInAButtonLeavesTheWindowOnTheState) {
  build_tour();
  at(QStringLiteral("welcome"));
  ASSERT_TRUE(controller->open_tour());
  block_settings_writes();
  // The signal runs the controller's slot directly, and Qt does not support exceptions leaving a
  // slot, so the failed write has to be caught and logged inside it.
  EXPECT_NO_THROW(emit tour_window->start_requested());
  EXPECT_TRUE(logged(QStringLiteral("tour: advance failed")));
  // The record kept the move; the window shows it, so the next press acts on what the owner sees.
  EXPECT_EQ(step(), QStringLiteral("dictate"));
  EXPECT_EQ(last_view().step, QStringLiteral("dictate"));
  // Clearing the folder lets writes succeed again. Skip then goes from "dictate" to "translate",
  // which shows that the earlier move counted although it was not saved.
  QDir(data.file(QStringLiteral("settings.json"))).removeRecursively();
  emit tour_window->skip_step_requested();
  EXPECT_EQ(step(), QStringLiteral("translate"));
  EXPECT_EQ(last_view().step, QStringLiteral("translate"));
}

// Signing out works like a pause: window and card go away, but the step stays and the tour is
// still pending, so it can be continued later.
TEST_F(ControllerTourTest, SignOutPausesAtTheStep) {
  build_tour();
  at(QStringLiteral("polish"));
  ASSERT_TRUE(controller->open_tour());
  controller->sign_out();
  EXPECT_FALSE(controller->tour_running);
  EXPECT_FALSE(tour_window->visible);
  EXPECT_FALSE(coach->following_);
  EXPECT_EQ(step(), QStringLiteral("polish"));
  EXPECT_TRUE(controller->tour->pending());
}

TEST_F(ControllerTourTest, AnywhereDocksTheCardAwayFromTheDictationCardAndComesBack) {
  build_tour();
  // The docked card takes the side opposite the dictation card: "bottom-right" puts it on the
  // left, and "bottom-left" further down puts it on the right.
  controller->settings.overlay_position = QStringLiteral("bottom-right");
  at(QStringLiteral("anywhere"), {QStringLiteral("welcome")});
  ASSERT_TRUE(controller->open_tour());
  emit tour_window->anywhere_requested();
  EXPECT_FALSE(tour_window->visible);
  EXPECT_TRUE(coach->docked_);
  EXPECT_EQ(coach->docked_side, QStringLiteral("left"));
  EXPECT_EQ(coach->docked_text,
            QStringLiteral("Open any app, click where you type, press Right Ctrl and say a sentence."));
  EXPECT_TRUE(controller->tour_running) << "the tour steps aside, still running";
  // Skip on the docked card reaches "done", which brings the window back.
  emit coach->skip_requested();
  EXPECT_EQ(step(), QStringLiteral("done"));
  EXPECT_FALSE(coach->docked_);
  EXPECT_TRUE(tour_window->visible);
  // Finish ends the tour and closes the window.
  emit tour_window->finish_requested();
  EXPECT_FALSE(controller->tour->pending());
  EXPECT_FALSE(tour_window->visible);
  EXPECT_TRUE(logged(QStringLiteral("tour: finished")));

  // The position is changed between two openings and the new side is used, so it is not fixed when
  // the controller is built. After the restart the step is "welcome", and tour_anywhere docks the
  // card from there too.
  controller->settings.overlay_position = QStringLiteral("bottom-left");
  ASSERT_TRUE(controller->open_tour(true));
  controller->tour_anywhere();
  EXPECT_EQ(coach->docked_side, QStringLiteral("right"));
}

TEST_F(ControllerTourTest, ChoicesReachTheSettingsAndTheWindow) {
  build_tour();
  controller->settings.history_limit = 20;
  at(QStringLiteral("choices"), {QStringLiteral("welcome")});
  ASSERT_TRUE(controller->open_tour());
  // Choosing to keep history raises the limit from 20 to 100 and also completes the step.
  emit tour_window->history_choice_requested(true);
  EXPECT_EQ(controller->settings.history_limit, 100);
  EXPECT_TRUE(controller->settings.keep_history);
  EXPECT_TRUE(last_view().completed);
  // Loading afresh from disk proves the choice was saved, not just changed in memory.
  const records::Settings stored = records::Settings::load();
  EXPECT_EQ(stored.history_limit, 100);
  EXPECT_TRUE(stored.history_choice_made);

  emit tour_window->microphone_changed(QStringLiteral("usb-2"));
  EXPECT_EQ(controller->settings.microphone, QStringLiteral("usb-2"));
  EXPECT_EQ(records::Settings::load().microphone, QStringLiteral("usb-2"));

  // Changing the setting directly tells nobody, so refresh_tour is needed to pass it on. The
  // enable button below updates the window without such a call.
  controller->settings.reader_enabled = false;
  controller->refresh_tour();
  EXPECT_TRUE(tour_window->reader_off_seen);
  emit tour_window->reader_enable_requested();
  EXPECT_TRUE(controller->settings.reader_enabled);
  EXPECT_FALSE(tour_window->reader_off_seen);
}

TEST_F(ControllerTourTest, ThePracticeSourceAndTheCoachTargetOnlyWhileTheTourRuns) {
  build_tour();
  // The first call fetches the source the controller installed, the second asks it. It exists
  // before the tour opens but gives nothing until then.
  EXPECT_FALSE(reader->practice()());
  at(QStringLiteral("translate"), {QStringLiteral("welcome")});
  ASSERT_TRUE(controller->open_tour());
  const auto practice = reader->practice()();
  ASSERT_TRUE(practice);
  EXPECT_EQ(practice->window, 77u);

  // The coach target: nothing while the card is hidden, then the hint at the control area.
  EXPECT_FALSE(coach->target());
  card->visible = true;
  EXPECT_FALSE(coach->target()) << "only while recording";
  // A visible card is not enough; the hint needs the recording phase as well.
  controller->session.phase = Phase::RECORDING;
  const auto target = coach->target();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->first, QStringLiteral("Rest the pointer on the pill to see its buttons."));
  // A translation target replaces the pointer hint with one that names the language, here "de" as
  // German. The same callable gives the new text, so it reads the state on each call.
  controller->translation_target = QStringLiteral("de");
  EXPECT_EQ(coach->target()->first, QStringLiteral("Now speak. Vesk writes it in German. Press Right Ctrl to finish."));
  controller->session.phase = Phase::IDLE;

  controller->pause_tour();
  EXPECT_FALSE(reader->practice()());
  EXPECT_FALSE(coach->target());
}

TEST_F(ControllerTourTest, TheProblemOfAStoppedDictationReachesTheOpenWindow) {
  build_tour();
  at(QStringLiteral("dictate"));
  // A problem reported before the tour opens is dropped, not queued: the list checked at the end
  // holds only the later message.
  controller->tour_problem(QStringLiteral("not yet open"));
  ASSERT_TRUE(controller->open_tour());
  controller->tour_problem(QStringLiteral("Vesk could not place the text. Your words are ready to copy."));
  EXPECT_EQ(tour_window->problems, QStringList{"Vesk could not place the text. Your words are ready to copy."});
}

// The real guide card on the simulated desktop: its native window carries the no-activate style
// before it is first shown, so the desktop never gives it the focus.
TEST_F(ControllerTourTest, TheRealCoachIsNoActivateBeforeItsFirstShow) {
  test::OwnWindowFilter own(desktop);
  CoachAdapter coach_view;
  // Docking is what shows the card, so the handle is read afterwards and matched against the style
  // calls the desktop recorded.
  coach_view.dock(QStringLiteral("Open any app."), QRect(0, 0, 1920, 1040), QStringLiteral("right"));
  const auto handle = static_cast<os::Hwnd>(coach_view.coach().winId());
  bool styled_before_show = false;
  for (const auto& call : desktop->set_window_long_calls()) {
    // Tests the single bit, since the extended style value may carry other flags too.
    if (call.window == handle && call.index == os::GWL_EXSTYLE && (call.value & os::WS_EX_NOACTIVATE)) {
      styled_before_show = true;
    }
  }
  EXPECT_TRUE(styled_before_show);
  EXPECT_TRUE(coach_view.coach().isVisible());
  // Being visible must not have made the card the foreground window, or the owner's typing would
  // leave the app being dictated into.
  EXPECT_NE(desktop->foreground_window(), handle);
}

}  // namespace
}  // namespace vesk::app::testing
