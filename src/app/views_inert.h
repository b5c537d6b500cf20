/*
 * Gives the Controller a set of view objects that take its calls and draw nothing. Content passed
 * to the setters is dropped, apart from a few flags and one text that are stored so that a later
 * getter agrees with the call before it. The remaining getters return constants such as false,
 * zero, null or an empty list, and a caller has to cope with those. The classes share no state
 * with each other, and no code here emits a signal, so none of them starts a flow by itself.
 */
#pragma once
// Views with nothing behind them yet: the program runs with these until the real dictation card,
// landing line, main window, reader and tour are built. Each keeps the little state the Controller
// reads back (the status line, visibility) and draws nothing.

#include "app/views.h"

namespace vesk::app {

// Visibility is the one thing kept. After show() and then dismiss(), isVisible() is false again,
// and underMouse() stays false even while the card counts as shown.
class InertCard final : public CardView {
 public:
  using CardView::CardView;
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  bool isVisible() const override { return visible_; }
  bool underMouse() const override { return false; }
  // Takes effect at once, just as hide() does, so isVisible() is already false when the call
  // returns.
  void dismiss() override { visible_ = false; }
  void set_state(const QString&, const QString&) override {}
  void set_transcript(const QString&, const QString&, const QString&) override {}
  void set_transcript_visible(bool) override {}
  void set_notice(const QString&) override {}
  void set_waiting(bool) override {}
  void set_activity(const QString&) override {}
  void set_copy_available(bool) override {}
  void set_report_available(bool) override {}
  void set_translation_available(bool) override {}
  void set_polish_available(bool) override {}
  void set_output_language(const std::optional<QString>&) override {}
  void set_polish_style(const std::optional<QString>&) override {}
  void place(const platform::Target&, const QString&) override {}
  void set_level(double) override {}
  void set_elapsed(double) override {}
  void set_reduced(bool) override {}
  void set_smoothed(double) override {}
  void set_tick_interval(int) override {}
  void seed_meter(const std::vector<double>&) override {}

 private:
  bool visible_ = false;
};

class InertLanding final : public LandingView {
 public:
  void set_reduced(bool) override {}
  // An empty span is also what SheetLanding returns when its geometry finds no line, so callers
  // need no special case for this class.
  std::optional<Span> landing_span(const std::optional<platform::Caret>&, const platform::Caret&,
                                   const platform::Rect&) override {
    return std::nullopt;
  }
  // Passes the coordinates through unscaled with a null screen: 300, 200, 20 comes back as 300,
  // 200, 20. Unlike SheetLanding's version it does not throw when there is no screen.
  Logical to_logical(double x, double y, double height) override { return {nullptr, x, y, height}; }
  void play(double, double, double, double, double, QScreen*) override {}
};

class InertWindow final : public WindowView {
 public:
  using WindowView::WindowView;
  void set_message(const QString& text) override { message_ = text; }
  QString message() const override { return message_; }
  // Shares message_ with set_message(), so message() returns whichever of the two texts was set
  // last.
  void show_progress(const QString& text) override { message_ = text; }
  void hold_status() override {}
  void refresh_idle_message() override {}
  void refresh_ready(bool) override {}
  void set_copy_enabled(bool) override {}
  void set_last_text(const QString&) override {}
  void set_last_app(const QString&) override {}
  // A readable phrase rather than an empty string, so a sentence built around the name still makes
  // sense.
  QString shortcut_name() const override { return QStringLiteral("your shortcut"); }
  void show_account(const std::optional<QString>&, const QString&) override {}
  void set_app_health(bool) override {}
  void set_reader_busy(bool) override {}
  void refresh_apps() override {}
  void refresh_vocabulary() override {}
  void refresh_cost(double, double, bool, const std::vector<std::pair<QString, double>>&) override {}
  // The flag is only stored for quitting() to read back; setting it closes nothing.
  void set_quitting(bool quitting) override { quitting_ = quitting; }
  bool quitting() const override { return quitting_; }
  void show_maximized() override {}
  void raise_and_activate() override {}
  void hide() override {}
  // There is no native window, so the handle is 0 and must not be used as a real one.
  platform::Handle native_handle() override { return 0; }
  std::vector<HelpDialogView*> help_dialogs() override { return {}; }
  void show_update(UpdateRow, bool, std::optional<int>) override {}

 private:
  QString message_;
  bool quitting_ = false;
};

// Stands idle for good: toggle() leaves active() false, phase() at "idle" and generation() at 0.
// Code that waits for a state change after a toggle gets none from this class.
class InertReader final : public ReaderView {
 public:
  using ReaderView::ReaderView;
  bool active() const override { return false; }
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

// The tour window before a real one is handed in: it keeps only whether it is shown and the last
// view, so the Controller's tour logic runs unchanged.
class InertTourWindow final : public TourWindowView {
 public:
  using TourWindowView::TourWindowView;
  void set_view(const tour::TourView&, const QString&, std::optional<bool>, bool) override {}
  void show_problem(const QString&) override {}
  void place_under_pointer() override {}
  // Only the shown flag changes; there is no window to raise or activate.
  void show_raise_activate() override { visible_ = true; }
  void hide() override { visible_ = false; }
  bool isVisible() const override { return visible_; }
  void focus_practice() override {}
  std::shared_ptr<live_edit::PracticeBox> practice_box() override { return nullptr; }
  const void* practice_editor() const override { return nullptr; }
  // The record comes back with its callables empty, so a user has to test them before calling, as
  // TourPassage in views_reader.cpp does.
  ReaderView::Practice practice() override { return {}; }

 private:
  bool visible_ = false;
};

// Following and docking are separate flags: follow(true) and then dock() leaves both true, and
// undock() does not stop the following.
class InertCoach final : public CoachView {
 public:
  using CoachView::CoachView;
  void set_target(Target) override {}
  void follow(bool on) override { following_ = on; }
  bool following() const override { return following_; }
  // Docking is not counted: two dock() calls are cleared by one undock().
  void dock(const QString&, const QRect&, const QString&) override { docked_ = true; }
  void undock() override { docked_ = false; }
  bool docked() const override { return docked_; }

 private:
  bool following_ = false;
  bool docked_ = false;
};

}  // namespace vesk::app
