/*
 * Puts the Controller's card calls onto one popup widget that the adapter owns, and sends the
 * popup's requests back up as the view's signals. No card state is kept on this side: getters ask
 * the popup each time, so they also see changes the popup made by itself. Two things are
 * translated on the way through: an empty language code becomes "no value", and widget-local
 * geometry becomes global rectangles for whoever points at the card from outside.
 */
#include "app/views_card.h"

#include "core/log.h"
#include "surfaces/dictation_popup.h"

namespace vesk::app {

namespace {

// The Controller speaks of "no language" as an empty code; the card keeps its own then.
std::optional<QString> language_or_keep(const QString& language) {
  // isEmpty is true for a null QString as well as for "", so both come out as nullopt, while a
  // code such as "de" passes through unchanged.
  if (language.isEmpty()) return std::nullopt;
  return language;
}

}  // namespace

PopupCard::PopupCard(std::shared_ptr<Clock> clock, std::function<QPoint()> cursor, QObject* parent)
    : CardView(parent),
      popup_(std::make_unique<surfaces::DictationPopup>(nullptr, std::move(clock), std::move(cursor))) {
  surfaces::DictationPopup* p = popup_.get();
  // Signal is joined to signal, with no slot between. With both objects on the UI thread, the
  // Controller's handlers run inside the popup's own emit, before the popup continues.
  connect(p, &surfaces::DictationPopup::stop_requested, this, &CardView::stop_requested);
  connect(p, &surfaces::DictationPopup::cancel_requested, this, &CardView::cancel_requested);
  connect(p, &surfaces::DictationPopup::copy_requested, this, &CardView::copy_requested);
  connect(p, &surfaces::DictationPopup::report_requested, this, &CardView::report_requested);
  connect(p, &surfaces::DictationPopup::translate_requested, this, &CardView::translate_requested);
  connect(p, &surfaces::DictationPopup::polish_requested, this, &CardView::polish_requested);
}

// The card window goes with its view; a card still leaving drops out of the departing set by itself.
PopupCard::~PopupCard() = default;

void PopupCard::show() { popup_->show(); }
void PopupCard::hide() { popup_->hide(); }
bool PopupCard::isVisible() const { return popup_->isVisible(); }
bool PopupCard::underMouse() const { return popup_->underMouse(); }
void PopupCard::dismiss() { popup_->dismiss(); }

// The log names each phase the card took on (a card that is leaving keeps its last one).
void PopupCard::set_state(const QString& phase, const QString& language) {
  // A copy taken before the call, because set_state may overwrite the member.
  const QString before = popup_->phase;
  popup_->set_state(phase, language_or_keep(language));
  // Compares with the phase the popup now holds, not with the requested one, so a request the
  // popup ignored logs nothing. Going from "idle" to "recording" logs "card:
  // phase=idle->recording".
  if (popup_->phase != before) log::warning(QStringLiteral("card: phase=%1->%2").arg(before, popup_->phase));
}

void PopupCard::set_transcript(const QString& committed, const QString& tail, const QString& language) {
  // The language follows the same rule as in set_state: empty means the popup gets no value.
  popup_->set_transcript(committed, tail, language_or_keep(language));
}

void PopupCard::set_transcript_visible(bool on) { popup_->set_transcript_visible(on); }
void PopupCard::set_notice(const QString& text) { popup_->set_notice(text); }
void PopupCard::set_waiting(bool on) { popup_->set_waiting(on); }
void PopupCard::set_activity(const QString& text) { popup_->set_activity(text); }
void PopupCard::set_copy_available(bool on) { popup_->set_copy_available(on); }
void PopupCard::set_report_available(bool on) { popup_->set_report_available(on); }
void PopupCard::set_translation_available(bool on) { popup_->set_translation_available(on); }
void PopupCard::set_polish_available(bool on) { popup_->set_polish_available(on); }
void PopupCard::set_output_language(const std::optional<QString>& code) { popup_->set_output_language(code); }
void PopupCard::set_polish_style(const std::optional<QString>& style) { popup_->set_polish_style(style); }
void PopupCard::place(const platform::Target& target, const QString& position) { popup_->place(target, position); }
void PopupCard::set_level(double level) { popup_->set_level(level); }
// Elapsed time, reduced motion and the smoothed level are assigned straight to popup members
// rather than passed through a popup method.
void PopupCard::set_elapsed(double seconds) { popup_->elapsed = seconds; }
void PopupCard::set_reduced(bool reduced) { popup_->reduced = reduced; }
void PopupCard::set_smoothed(double level) { popup_->smoothed = level; }
void PopupCard::set_tick_interval(int milliseconds) { popup_->tick.setInterval(milliseconds); }
void PopupCard::seed_meter(const std::vector<double>& levels) { popup_->meter.seed(levels); }

bool PopupCard::expanded() const { return popup_->is_expanded(); }

namespace {
// The button's rectangle in global coordinates, or nothing. QWidget::isVisible is also false when
// a parent is hidden, so a hidden card yields nothing even if the button itself was never hidden.
// A 90x28 button whose corner maps to (140, 208) gives QRect(140, 208, 90, 28).
std::optional<QRect> global_rect(const QWidget* button) {
  if (button == nullptr || !button->isVisible()) return std::nullopt;
  return QRect(button->mapToGlobal(QPoint(0, 0)), button->size());
}
}  // namespace

std::optional<QRect> PopupCard::translate_rect() const { return global_rect(popup_->translate_button); }
std::optional<QRect> PopupCard::polish_rect() const { return global_rect(popup_->polish_button); }

// Unlike the button rectangles, this one is returned whether or not the card is visible. Corner
// and size are rounded separately: a local area at (10.4, 5.6) sized 120.5x30.2 becomes offset
// (10, 6) and size 121x30 before the corner is mapped to global coordinates.
QRect PopupCard::control_rect() const {
  const QRectF local = popup_->control_rect();
  return QRect(popup_->mapToGlobal(local.topLeft().toPoint()), local.size().toSize());
}

}  // namespace vesk::app
