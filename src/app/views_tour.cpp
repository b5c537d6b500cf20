/*
 * Puts the tour's window and its guide card behind the Controller's view interfaces, passing calls
 * down and relaying the widgets' signals up. Beyond the relaying, it decides when the practice box
 * counts as having the keyboard, and hands out the practice box and passage in forms that outlive
 * the window without touching it. Those objects hold guarded pointers and check them on each call,
 * so a caller may still hold one after the tour has closed.
 */
#include "app/views_tour.h"

#include "app/app.h"
#include "tour/practice_box.h"
#include "tour/tour_coach.h"
#include "tour/tour_window.h"

#include "platform/win32.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTextCursor>

namespace vesk::app {

// A null clock is replaced by the shared system clock, so the window always receives one.
TourWindowAdapter::TourWindowAdapter(const records::Settings& settings,
                                     std::vector<std::pair<QString, QString>> microphones,
                                     std::function<bool()> reduced, std::shared_ptr<const Clock> clock,
                                     QObject* parent)
    : TourWindowView(parent),
      window_(std::make_unique<tour::TourWindow>(settings, std::move(microphones), std::move(reduced), nullptr,
                                                 clock ? std::move(clock) : SystemClock::shared())) {
  window_->setWindowIcon(app_icon());
  tour::TourWindow* w = window_.get();
  connect(w, &tour::TourWindow::start_requested, this, &TourWindowView::start_requested);
  connect(w, &tour::TourWindow::continue_requested, this, &TourWindowView::continue_requested);
  connect(w, &tour::TourWindow::skip_step_requested, this, &TourWindowView::skip_step_requested);
  connect(w, &tour::TourWindow::skip_tour_requested, this, &TourWindowView::skip_tour_requested);
  connect(w, &tour::TourWindow::finish_requested, this, &TourWindowView::finish_requested);
  connect(w, &tour::TourWindow::pause_requested, this, &TourWindowView::pause_requested);
  connect(w, &tour::TourWindow::anywhere_requested, this, &TourWindowView::anywhere_requested);
  connect(w, &tour::TourWindow::history_choice_requested, this, &TourWindowView::history_choice_requested);
  connect(w, &tour::TourWindow::app_health_requested, this, &TourWindowView::app_health_requested);
  connect(w, &tour::TourWindow::microphone_changed, this, &TourWindowView::microphone_changed);
  connect(w, &tour::TourWindow::reader_enable_requested, this, &TourWindowView::reader_enable_requested);
}

TourWindowAdapter::~TourWindowAdapter() = default;

void TourWindowAdapter::set_view(const tour::TourView& view, const QString& shortcut, std::optional<bool> app_health,
                                 bool reader_off) {
  window_->set_view(view, shortcut, app_health, reader_off);
}

void TourWindowAdapter::show_problem(const QString& message) { window_->show_problem(message); }

// screenAt() returns null when the pointer lies on no screen, so place() may be given null.
void TourWindowAdapter::place_under_pointer() { window_->place(QGuiApplication::screenAt(QCursor::pos())); }

// The window is shown first because raising or activating a hidden window does not bring it up.
void TourWindowAdapter::show_raise_activate() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void TourWindowAdapter::hide() { window_->hide(); }

bool TourWindowAdapter::isVisible() const { return window_->isVisible(); }

void TourWindowAdapter::focus_practice() {
  QPlainTextEdit* box = window_->practice_box;
  box->setFocus(Qt::OtherFocusReason);
  // textCursor() returns a copy, so the move takes effect only once setTextCursor() puts it back.
  // With "hello" in the box the caret ends at position 5, after the last letter.
  QTextCursor cursor = box->textCursor();
  cursor.movePosition(QTextCursor::End);
  box->setTextCursor(cursor);
}

// The box has the keyboard when the platform's foreground is the tour window and the box is that
// window's focus widget: a floating card shown meanwhile never takes it, whatever the toolkit's own
// idea of the active window.
bool TourWindowAdapter::box_focused() const {
  // focusWidget() names the child that has, or would get, the focus inside this window, even while
  // another program is in front. That is why the foreground handle has to be compared as well.
  if (!window_->isVisible() || window_->focusWidget() != window_->practice_box) return false;
  return platform::capture_target(false).hwnd == static_cast<platform::Handle>(window_->winId());
}

// Returns null unless the box has the keyboard at this moment. The returned object asks again
// through the callable each time, and gets false once the adapter is gone.
std::shared_ptr<live_edit::PracticeBox> TourWindowAdapter::practice_box() {
  if (!box_focused()) return nullptr;
  QPointer<TourWindowAdapter> self(this);
  return std::make_shared<tour::PlainTextPracticeBox>(window_->practice_box,
                                                      [self] { return self && self->box_focused(); });
}

const void* TourWindowAdapter::practice_editor() const { return window_->practice_box; }

// The callables capture the guarded passage pointer, not the adapter. After the passage is
// destroyed, claims answers false and query answers with nothing.
ReaderView::Practice TourWindowAdapter::practice() {
  QPointer<tour::PracticePassage> passage = window_->passage;
  ReaderView::Practice out;
  out.claims = [passage](const QPointF& point) { return passage && passage->claims(point); };
  out.query = [passage](const QString& kind, const std::vector<QPointF>& points) -> std::optional<tour::PassageAnswer> {
    if (!passage) return std::nullopt;
    return passage->query(kind, points);
  };
  // winId() creates the native window if there is none yet, so this call can do more than read a
  // value.
  out.window = static_cast<platform::Handle>(window_->winId());
  return out;
}

// The coach gets no parent; coach_ alone owns it and deletes it with the adapter.
CoachAdapter::CoachAdapter(QObject* parent) : CoachView(parent), coach_(std::make_unique<tour::TourCoach>()) {
  connect(coach_.get(), &tour::TourCoach::back_requested, this, &CoachView::back_requested);
  connect(coach_.get(), &tour::TourCoach::skip_requested, this, &CoachView::skip_requested);
}

CoachAdapter::~CoachAdapter() = default;

void CoachAdapter::set_target(Target target) { coach_->set_target(std::move(target)); }
void CoachAdapter::follow(bool on) { coach_->follow(on); }
bool CoachAdapter::following() const { return coach_->following(); }
void CoachAdapter::dock(const QString& text, const QRect& area, const QString& side) { coach_->dock(text, area, side); }
void CoachAdapter::undock() { coach_->undock(); }
bool CoachAdapter::docked() const { return coach_->docked(); }

}  // namespace vesk::app
