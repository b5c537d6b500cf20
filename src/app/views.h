#pragma once
// What the Controller calls on the surfaces above it: the dictation card, the landing line, the main
// window, the reader and the tour. Each is a narrow interface holding exactly the operations the
// Controller uses, so the Controller never links a widget library it does not need and its logic
// tests drive recording views. The real surfaces implement these through adapters; until they exist,
// the program runs with the inert views of views_inert.h.
//
// Every view lives on the UI thread and is called only there.

#include "platform/win32.h"
#include "text/qt_region.h"
#include "tour/tour.h"

#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::window {
class BrowserLink;
class BrowserSetupDialog;
}  // namespace vesk::window

class QScreen;

class QWidget;

namespace vesk::app {

// The dictation card.
class CardView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~CardView() override = default;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool isVisible() const = 0;
  virtual bool underMouse() const = 0;
  // The animated exit, then hidden.
  virtual void dismiss() = 0;
  // One of "idle", "recording", "transcribing", "inserting", "success", "error".
  virtual void set_state(const QString& phase, const QString& language) = 0;
  virtual void set_transcript(const QString& committed, const QString& tail, const QString& language) = 0;
  virtual void set_transcript_visible(bool on) = 0;
  virtual void set_notice(const QString& text) = 0;
  virtual void set_waiting(bool on) = 0;
  virtual void set_activity(const QString& text) = 0;
  virtual void set_copy_available(bool on) = 0;
  virtual void set_report_available(bool on) = 0;
  virtual void set_translation_available(bool on) = 0;
  virtual void set_polish_available(bool on) = 0;
  virtual void set_output_language(const std::optional<QString>& code) = 0;
  virtual void set_polish_style(const std::optional<QString>& style) = 0;
  // Docks the card for the field at "caret", "bottom-left", "bottom-center" or "bottom-right".
  virtual void place(const platform::Target& target, const QString& position) = 0;
  // The fields the Controller writes.
  virtual void set_level(double level) = 0;
  virtual void set_elapsed(double seconds) = 0;
  virtual void set_reduced(bool reduced) = 0;
  virtual void set_smoothed(double level) = 0;
  virtual void set_tick_interval(int milliseconds) = 0;
  // Levels pushed into the meter 0.12 s apart on its private clock (the preview).
  virtual void seed_meter(const std::vector<double>& levels) = 0;
  // What the tour's guide card points at: whether the card shows its buttons, and the global
  // rectangles of its Translate and Polish buttons (nothing while hidden) and of its control area.
  virtual bool expanded() const { return false; }
  virtual std::optional<QRect> translate_rect() const { return std::nullopt; }
  virtual std::optional<QRect> polish_rect() const { return std::nullopt; }
  virtual QRect control_rect() const { return {}; }

 signals:
  void stop_requested();
  void cancel_requested();
  void copy_requested();
  void report_requested();
  void translate_requested();
  void polish_requested();
};

// The landing line drawn under placed words.
class LandingView {
 public:
  virtual ~LandingView() = default;
  virtual void set_reduced(bool reduced) = 0;
  // Physical (from x, to x, top, height), or nothing.
  struct Span {
    int from_x = 0;
    int to_x = 0;
    int top = 0;
    int height = 0;
  };
  virtual std::optional<Span> landing_span(const std::optional<platform::Caret>& start, const platform::Caret& end,
                                           const platform::Rect& window) = 0;
  // A physical point and height in logical pixels on the screen that holds it (null: none); fails
  // when no screen exists.
  struct Logical {
    QScreen* screen = nullptr;
    double x = 0;
    double y = 0;
    double height = 0;
  };
  virtual Logical to_logical(double x, double y, double height) = 0;
  virtual void play(double from_x, double to_x, double top, double height, double device_pixel_ratio,
                    QScreen* screen) = 0;
};

// A Help dialog of the main window, as far as the failure expiry concerns it.
class HelpDialogView {
 public:
  virtual ~HelpDialogView() = default;
  // Monotonic seconds after which the failure facts leave its diagnostics, or nothing.
  virtual std::optional<double> failure_expires_at() const = 0;
  virtual void clear_insertion_failure() = 0;
};

// The main window.
class WindowView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~WindowView() override = default;

  // The status line.
  virtual void set_message(const QString& text) = 0;
  virtual QString message() const = 0;
  virtual void show_progress(const QString& text) = 0;
  virtual void hold_status() = 0;
  virtual void refresh_idle_message() = 0;
  virtual void refresh_ready(bool ready) = 0;
  // The Copy button and the last text.
  virtual void set_copy_enabled(bool on) = 0;
  virtual void set_last_text(const QString& text) = 0;
  virtual void set_last_app(const QString& executable) = 0;
  virtual QString shortcut_name() const = 0;
  // Account card and pages.
  virtual void show_account(const std::optional<QString>& email, const QString& status) = 0;
  virtual void set_app_health(bool on) = 0;
  virtual void set_reader_busy(bool on) = 0;
  // The Screen reader page's voice chooser animates the card of the voice whose sample plays.
  virtual void set_voice_preview_state(const QString& voice, const QString& state) {
    (void)voice;
    (void)state;
  }
  virtual void refresh_apps() = 0;
  virtual void refresh_vocabulary() = 0;
  virtual void refresh_history() {}
  virtual void refresh_cost(double last, double month_total, bool finished,
                            const std::vector<std::pair<QString, double>>& by_category) = 0;
  // Lifetime.
  virtual void set_quitting(bool quitting) = 0;
  virtual bool quitting() const = 0;
  virtual void show_maximized() = 0;
  virtual void raise_and_activate() = 0;
  virtual void hide() = 0;
  virtual platform::Handle native_handle() = 0;
  virtual std::vector<HelpDialogView*> help_dialogs() = 0;
  // The widget Help is parented to (the main window), and how many microphones it last counted.
  virtual QWidget* dialog_parent() { return nullptr; }
  virtual std::optional<int> microphone_count() const { return std::nullopt; }
  // The update row: which texts it shows (the window words them).
  enum class UpdateRow { available, downloading, waiting_to_install, failed };
  virtual void show_update(UpdateRow row, bool flag, std::optional<int> percent) = 0;
  // What the tour asks of the window: a page by its title, the microphone list as (shown name,
  // device value) pairs ("" for the system default), choices shown without emitting their change,
  // and the reader switch ticked.
  virtual void navigate(const QString& page) { (void)page; }
  virtual std::vector<std::pair<QString, QString>> microphone_choices() const { return {}; }
  virtual void refresh_microphones() {}
  virtual void select_microphone(const QString& device) { (void)device; }
  virtual void select_history_limit(int limit) { (void)limit; }
  virtual void tick_reader_switch() {}
  // The assistant's browser link (the window's "Set up browser" uses it), and the setup dialog the
  // window made for it, if any.
  virtual void set_browser_link(window::BrowserLink* link) { (void)link; }
  virtual window::BrowserSetupDialog* browser_setup_dialog() const { return nullptr; }
  // The Assistant page: its status line, and its "Listen for Vesk" switch turned off without its own
  // settings handler running (the switch's earlier signal blocking is restored).
  virtual void set_assistant_status(const QString& text) { assistant_status_ = text; }
  virtual QString assistant_status() const { return assistant_status_; }
  virtual void untick_assistant() {}
  // The widget a window-parented part of the assistant sits under (null: none).
  virtual QWidget* assistant_parent() { return dialog_parent(); }

 signals:
  void settings_changed();
  void update_requested();
  void preview_requested();
  void voice_preview_requested(const QString& voice, const QString& language);
  void quit_requested();
  void reset_requested();
  void help_requested();
  void tour_requested();
  void app_rule_requested();
  void app_health_changed(bool on);
  void copy_clicked();
  // The window's own way to start or finish a dictation (no control of it emits it yet).
  void toggle_requested();
  // The Assistant page's "Start voice request".
  void assistant_start_requested();

 private:
  QString assistant_status_;
};

// The reader engine.
class ReaderView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~ReaderView() override = default;

  virtual bool active() const = 0;
  // The phase's text ("idle" when no reading is under way), its generation and whether the content
  // came from the vision reading.
  virtual QString phase() const = 0;
  virtual qint64 generation() const = 0;
  virtual bool visual() const = 0;
  virtual void toggle() = 0;
  virtual void cancel() = 0;
  virtual void close() = 0;
  virtual void preview(const QString& voice, const QString& language) = 0;
  // The reader card, when it exists.
  virtual bool has_overlay() const = 0;
  virtual void set_overlay_reduced_motion(bool on) = 0;
  virtual void set_overlay_text_visible(bool on) = 0;
  // The tour's practice passage and its window, asked on every pointer question while the tour
  // window is the reading's target; nothing when the tour does not offer it.
  struct Practice {
    std::function<bool(const QPointF& global)> claims;
    std::function<std::optional<tour::PassageAnswer>(const QString& kind, const std::vector<QPointF>& points)> query;
    platform::Handle window = 0;
  };
  using PracticeSource = std::function<std::optional<Practice>()>;
  virtual void set_practice(PracticeSource practice) { practice_ = std::move(practice); }
  const PracticeSource& practice() const { return practice_; }

 signals:
  void state_changed(const QString& phase);
  void usage_updated(double cost);
  void preview_state(const QString& first, const QString& second, const QString& third);
  void language_chooser_requested();

 private:
  PracticeSource practice_;
};

// The tour's window, as far as the Controller drives it.
class TourWindowView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~TourWindowView() override = default;

  virtual void set_view(const tour::TourView& view, const QString& shortcut, std::optional<bool> app_health,
                        bool reader_off) = 0;
  virtual void show_problem(const QString& message) = 0;
  // Centres the window on the screen under the pointer (the primary screen when none).
  virtual void place_under_pointer() = 0;
  virtual void show_raise_activate() = 0;
  virtual void hide() = 0;
  virtual bool isVisible() const = 0;
  // The practice box takes the keyboard with its caret at the end.
  virtual void focus_practice() = 0;
  // The practice box as the practice region sees it while it has the keyboard; null otherwise.
  virtual std::shared_ptr<live_edit::PracticeBox> practice_box() = 0;
  // The box's identity, compared with a practice region's editor.
  virtual const void* practice_editor() const = 0;
  // The passage's two questions and the window's handle.
  virtual ReaderView::Practice practice() = 0;

 signals:
  void start_requested();
  void continue_requested();
  void skip_step_requested();
  void skip_tour_requested();
  void finish_requested();
  void pause_requested();
  void anywhere_requested();
  void history_choice_requested(bool keep);
  void app_health_requested(bool on);
  void microphone_changed(const QString& device);
  void reader_enable_requested();
};

// The tour's guide card.
class CoachView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~CoachView() override = default;

  using Target = std::function<std::optional<std::pair<QString, std::optional<QRectF>>>()>;
  virtual void set_target(Target target) = 0;
  virtual void follow(bool on) = 0;
  virtual bool following() const = 0;
  virtual void dock(const QString& text, const QRect& area, const QString& side) = 0;
  virtual void undock() = 0;
  virtual bool docked() const = 0;

 signals:
  void back_requested();
  void skip_requested();
};

}  // namespace vesk::app
