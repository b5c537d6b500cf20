// The Controller as the tour's owner: when the tour opens and for whom, which real outcomes complete
// a practice step, the automatic step after a success, the guide card that points at the dictation
// card, the tour's choices, and the practice box and passage as parts of the program's own window.
#include "app/app_constants.h"
#include "app/controller.h"
#include "app/views_inert.h"
#include "core/crash_log.h"
#include "core/features.h"
#include "core/log.h"
#include "platform/placement.h"
#include "platform/win32.h"
#include "records/languages.h"
#include "speech/audio.h"
#include "text/polish_styles.h"
#include "tour/coach_hint.h"
#include "tour/help_ui.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace vesk::app {

namespace {

// Button presses in the tour window run through tour_slot and change the tour's own record, whose
// new view comes back through tour_changed. That method refreshes the window, starts the delayed
// step after a success and returns the keyboard to the practice box. The flag tour_running links
// the parts: together with the window's visibility it decides whether the guide card follows the
// dictation card. The guide can instead be docked at a screen edge, and refresh_tour then leaves
// it alone. Pausing keeps the record pending, so the tour can resume at its step.
const QStringList COACHED = {QStringLiteral("dictate"), QStringLiteral("translate"), QStringLiteral("polish")};

// The available area of the screen under the pointer (the primary screen's when none).
QRect area_under_pointer() {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  // With no screen at all, a fixed rectangle stands in so that docking still has an area to work
  // with.
  return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
}

}  // namespace

// An exception must not escape from a slot into Qt's event handling, so the window's actions are
// wrapped here.
void Controller::tour_slot(const char* what, const std::function<void()>& operation) {
  try {
    operation();
  } catch (...) {
    // A failed settings write leaves the record changed in memory; the window shows that state, so
    // a second press acts on the step the owner sees.
    log::error(QStringLiteral("tour: %1 failed\n").arg(QString::fromLatin1(what)) +
               crash_log::describe(std::current_exception()));
    // The refresh can fail for the same reason as the operation, hence a second try of its own.
    try {
      refresh_tour();
    } catch (...) {
      log::error("tour: could not refresh\n" + crash_log::describe(std::current_exception()));
    }
  }
}

TourWindowView* Controller::tour_window_view() {
  // The window is built on first use and then kept, so the connections below are made once and a
  // press is not handled twice.
  if (tour_window != nullptr) return tour_window;
  tour_window = options_.views.make_tour_window ? options_.views.make_tour_window(*this) : nullptr;
  if (tour_window == nullptr) tour_window = new InertTourWindow(this);
  // A window that came without a parent is given to the Controller, which then deletes it through
  // Qt's ownership.
  if (tour_window->parent() == nullptr) tour_window->setParent(this);
  TourWindowView* w = tour_window;
  connect(w, &TourWindowView::start_requested, this, [this] { tour_slot("advance", [this] { tour->advance(); }); });
  connect(w, &TourWindowView::continue_requested, this, [this] { tour_slot("advance", [this] { tour->advance(); }); });
  connect(w, &TourWindowView::skip_step_requested, this,
          [this] { tour_slot("skip_step", [this] { tour->skip_step(); }); });
  connect(w, &TourWindowView::skip_tour_requested, this, [this] { tour_slot("end", [this] { end_tour(true); }); });
  connect(w, &TourWindowView::finish_requested, this, [this] { tour_slot("end", [this] { end_tour(false); }); });
  connect(w, &TourWindowView::pause_requested, this, [this] { tour_slot("pause", [this] { pause_tour(); }); });
  connect(w, &TourWindowView::anywhere_requested, this,
          [this] { tour_slot("anywhere", [this] { tour_anywhere(); }); });
  connect(w, &TourWindowView::history_choice_requested, this,
          [this](bool keep) { tour_slot("history", [this, keep] { choose_history(keep); }); });
  connect(w, &TourWindowView::app_health_requested, this,
          [this](bool on) { tour_slot("app_health", [this, on] { set_app_health(on); }); });
  connect(w, &TourWindowView::microphone_changed, this,
          [this](const QString& device) { tour_slot("microphone", [this, device] { tour_microphone(device); }); });
  connect(w, &TourWindowView::reader_enable_requested, this,
          [this] { tour_slot("reader", [this] { tour_enable_reader(); }); });
  return tour_window;
}

bool Controller::open_tour(bool restart) {
  bool confirmed = false;
  {
    // The lock covers just the copy of the flag, not the window work that follows.
    std::lock_guard lock(_account_lock);
    confirmed = _account_confirmed;
  }
  if (!ready() || !confirmed) {
    window->navigate(QStringLiteral("General"));
    window->set_message(not_ready_message());
    return false;
  }
  // A pending tour resumes where it stopped. One that is over, or an explicit restart, begins
  // anew.
  if (restart || !tour->pending()) tour->start();
  // Help steps aside: the tour window takes the keyboard and the owner's attention.
  if (_help_dialog) _help_dialog->close();
  TourWindowView* w = tour_window_view();
  // Set for manual openings as well, so maybe_open_tour does not bring the tour back in the same
  // launch after a pause.
  _tour_shown_this_launch = true;
  // Undocking comes before the refresh, because refresh_tour does not change the following of a
  // docked guide.
  tour_coach->undock();
  tour_running = true;
  refresh_tour();
  w->place_under_pointer();
  w->show_raise_activate();
  // The card's following depends on the window being visible, which it is only now; the same view
  // again changes nothing else.
  refresh_tour();
  focus_practice();
  log::warning(QStringLiteral("tour: opened at step=%1").arg(tour->view().step));
  return true;
}

void Controller::maybe_open_tour() {
  if (!tour->pending() || _tour_shown_this_launch) return;
  bool confirmed = false;
  {
    std::lock_guard lock(_account_lock);
    confirmed = _account_confirmed;
  }
  // Checked here too, because open_tour would answer a refusal by moving the window to General and
  // showing a message, which an automatic opening should not do.
  if (!ready() || !confirmed) return;
  open_tour(false);
}

void Controller::refresh_tour() {
  if (tour_window == nullptr) return;
  const tour::TourView view = tour->view();
  std::optional<bool> app_health;
  // Without the feature the value stays empty, which tells the window apart from a choice of off.
  if constexpr (features::APP_HEALTH_AVAILABLE) app_health = settings.share_app_health;
  tour_window->set_view(view, window->shortcut_name(), app_health, !settings.reader_enabled);
  const bool should_follow = tour_running && tour_window->isVisible() && COACHED.contains(view.step);
  // follow is called on a change only, so frequent refreshes do not restart it.
  if (!tour_coach->docked() && tour_coach->following() != should_follow) tour_coach->follow(should_follow);
}

bool Controller::polish_for_tour() const { return polish_offered() && settings.polish_button; }

void Controller::tour_changed(const tour::TourView& view) {
  // The step is skipped only once an account snapshot exists; before that, whether Polish is
  // offered is not yet known.
  if (view.pending && view.step == QStringLiteral("polish") && !view.completed && account_snapshot &&
      !polish_for_tour()) {
    log::warning(QStringLiteral("tour: polish step skipped (not offered)"));
    tour->skip_step();
    // The view in hand is out of date after the skip, so nothing below may act on it.
    return;
  }
  // Cleared before the refresh, which would otherwise keep the guide following after the tour has
  // ended.
  if (!view.pending) tour_running = false;
  refresh_tour();
  if (view.auto_advances()) start_tour_advance(1400);
  // A docked guide means the window was hidden for the practice in another app, so reaching the
  // last step brings it back.
  if (view.step == QStringLiteral("done") && tour_coach->docked()) {
    tour_back();
  } else if (!view.completed) {
    focus_practice();
  }
}

// The counter stands in for cancelling a timer. If this start takes number 5 and a stop or a newer
// start raises it to 6, the callback of 5 sees the difference and does nothing.
void Controller::start_tour_advance(int milliseconds) {
  const int started = ++_tour_advance;
  _tour_advance_running = true;
  _tour_advance_interval = milliseconds;
  later(milliseconds, [this, started] {
    if (started != _tour_advance) return;
    _tour_advance_running = false;
    tour_slot("advance", [this] { advance_tour_when_idle(); });
  });
}

void Controller::stop_tour_advance() {
  ++_tour_advance;
  _tour_advance_running = false;
}

void Controller::advance_tour_when_idle() {
  const tour::TourView view = tour->view();
  // The owner may have moved on or ended the tour during the delay, so the state is read afresh
  // before advancing.
  if (!view.pending || !view.auto_advances()) return;
  // A working dictation or reader puts the step off by 600 ms, again and again until both are
  // idle.
  if (active() || reader->active()) {
    // The next instructions never appear under a card that is still working.
    start_tour_advance(600);
    return;
  }
  tour->advance();
}

void Controller::focus_practice() {
  if (tour_window == nullptr || !tour_window->isVisible() || !tour_running) return;
  // The keyboard is not moved during a dictation, whose text belongs to the field where it began.
  if (!COACHED.contains(tour->view().step) || active()) return;
  tour_window->focus_practice();
}

// Neither skip_tour nor finish is called, so the tour stays pending and open_tour can resume it.
void Controller::pause_tour() { close_tour(); }

void Controller::end_tour(bool skipped) {
  // The record changes first. If that throws, the window stays open and tour_slot refreshes it.
  if (skipped) tour->skip_tour();
  else tour->finish();
  close_tour();
}

void Controller::close_tour() {
  tour_running = false;
  // A delayed step still waiting would otherwise advance the tour behind a closed window.
  stop_tour_advance();
  tour_coach->undock();
  // Docking and following are separate states, so both are ended. cleanup also comes here,
  // possibly with no window built.
  tour_coach->follow(false);
  if (tour_window != nullptr) tour_window->hide();
}

void Controller::tour_back() {
  tour_coach->undock();
  TourWindowView* w = tour_window_view();
  // The record decides: if the tour is no longer pending, the guide is gone but the window stays
  // hidden.
  tour_running = tour->pending();
  if (!tour_running) return;
  refresh_tour();
  w->show_raise_activate();
  // The second refresh is needed because following requires a visible window, and it became
  // visible just above.
  refresh_tour();
}

void Controller::tour_anywhere() {
  // tour_running stays set although the window is hidden, so the practice goes on and tour_back
  // can show the window again.
  if (tour_window != nullptr) tour_window->hide();
  tour_coach->follow(false);
  const QString side =
      platform::placement::dock_anchor(settings.overlay_position) == QLatin1String("right") ? QStringLiteral("left")
                                                                                  : QStringLiteral("right");
  tour_coach->dock(QStringLiteral("Open any app, click where you type, press ") + window->shortcut_name() +
                       QStringLiteral(" and say a sentence."),
                   area_under_pointer(), side);
}

void Controller::choose_history(bool enabled) {
  if (enabled) settings.history_limit = 100;
  tour->choose_history(enabled);
  // The selector is moved to 100 or 0 before the settings are applied, and the list is refreshed
  // after them.
  window->select_history_limit(enabled ? 100 : 0);
  apply_settings();
  window->refresh_history();
}

void Controller::tour_microphone(const QString& device) {
  settings.microphone = device;
  window->select_microphone(device);
  // Saved at once, so the choice outlasts a tour that is paused or closed here.
  settings.save();
}

void Controller::tour_enable_reader() {
  window->tick_reader_switch();
  // Set before the refresh, which passes the reader's state to the window.
  settings.reader_enabled = true;
  refresh_tour();
}

void Controller::microphones_changed() {
  // The pre-connection is dropped before the device list is renewed, so none prepared under the
  // old list is kept.
  discard_preconnect();
  speech::devices_changed();
  window->refresh_microphones();
}

std::optional<ReaderView::Practice> Controller::reader_practice() {
  // Visibility is checked on its own because the tour also runs with its window hidden, while the
  // owner practises in another app.
  if (tour_window == nullptr || !tour_running || !tour_window->isVisible()) return std::nullopt;
  return tour_window->practice();
}

void Controller::tour_problem(const QString& message) {
  if (tour_running && tour_window != nullptr && tour_window->isVisible()) tour_window->show_problem(message);
}

std::optional<std::pair<QString, std::optional<QRectF>>> Controller::coach_target() {
  const tour::TourView view = tour->view();
  // No target is given for a completed step, a step without coaching or a hidden card, as there is
  // nothing to point at.
  if (!tour_running || view.completed || !COACHED.contains(view.step) || !overlay->isVisible()) return std::nullopt;
  std::optional<QString> language;
  if (translation_target) language = records::languages::english_name(*translation_target);
  std::optional<QString> style;
  if (polish_style) style = text::polish::STYLE_TITLES(*polish_style);
  const auto hint = tour::coach_hint(view.step, phase_value(session.phase), overlay->expanded(), language, style,
                                     window->shortcut_name());
  if (!hint) return std::nullopt;
  std::optional<QRect> button;
  if (hint->target == QStringLiteral("translate")) button = overlay->translate_rect();
  else if (hint->target == QStringLiteral("polish")) button = overlay->polish_rect();
  // When the wanted button has no rectangle, or the hint names neither button, the guide points at
  // the card's main control instead.
  const QRect rect = button ? *button : overlay->control_rect();
  return std::make_pair(hint->text, std::optional<QRectF>(QRectF(rect)));
}

}  // namespace vesk::app
