/*
 * Connects the flow views to the real chooser panels, the dictation popup and the pill. The
 * choosers and the pill each own their widget, while the card's flows work on a popup handed in by
 * reference and test their pointer before using it. Calls go down to the widget and its signals
 * come back as the view's signals. The one piece of state kept here is the failed flag, which
 * turns the card's translate button into a retry button and back.
 */
#include "app/views_flows_real.h"

#include "surfaces/dictation_popup.h"
#include "surfaces/live_screen.h"
#include "surfaces/polish_ui.h"
#include "surfaces/translation_ui.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

namespace vesk::app {

// ---- the language chooser ----------------------------------------------------------------------

PanelChooser::PanelChooser(QObject* parent)
    : ChooserView(parent), panel_(std::make_unique<surfaces::TranslationChooser>()) {
  // Carries the chosen code up unchanged, including the null that stands for the original
  // language.
  connect(panel_.get(), &surfaces::TranslationChooser::target_selected, this, &ChooserView::target_selected);
  connect(panel_.get(), &surfaces::ChooserPanel::dismissed, this, &ChooserView::dismissed);
}

// Defined in this file because unique_ptr can delete the panel only where its type is complete,
// which the includes above ensure.
PanelChooser::~PanelChooser() = default;

void PanelChooser::set_note(const QString& note) { panel_->set_note(note); }
void PanelChooser::set_rows(const QStringList& recent, const std::optional<QString>& active) {
  panel_->set_languages(recent, active);
}
void PanelChooser::open_at(const QPoint& anchor, QScreen* screen) { panel_->open_at(anchor, screen); }
void PanelChooser::hide() { panel_->hide(); }
bool PanelChooser::isVisible() const { return panel_->isVisible(); }

// ---- the Polish style chooser --------------------------------------------------------------------

PanelPolishChooser::PanelPolishChooser(QObject* parent)
    : PolishChooserView(parent), panel_(std::make_unique<surfaces::polish_ui::PolishChooser>()) {
  // Only a choice is passed on; this interface has no signal for closing without one.
  connect(panel_.get(), &surfaces::polish_ui::PolishChooser::style_selected, this, &PolishChooserView::style_selected);
}

PanelPolishChooser::~PanelPolishChooser() = default;

void PanelPolishChooser::set_styles(const std::optional<QString>& active, const std::optional<QString>& suggestion) {
  panel_->set_styles(active, suggestion);
}
void PanelPolishChooser::open_at(const QPoint& anchor, QScreen* screen) { panel_->open_at(anchor, screen); }
void PanelPolishChooser::hide() { panel_->hide(); }
bool PanelPolishChooser::isVisible() const { return panel_->isVisible(); }

// ---- the dictation card's flows ------------------------------------------------------------------

PopupCardFlows::PopupCardFlows(surfaces::DictationPopup& popup, QObject* parent) : CardFlowsView(parent), popup_(&popup) {
  // The card's own click asks for the chooser too; the Controller opens it only while recording, so
  // in the failed state the click means the retry alone.
  connect(popup.translate_button, &QPushButton::clicked, this, [this] {
    // The flag is read at the moment of the click, so a single connection made in the constructor
    // serves both states and nothing has to be reconnected when the translation fails or recovers.
    if (failed_) emit retry_translation_requested();
  });
}

// Without a popup the answer is (0, 0), which a caller cannot tell from a real anchor at that
// point.
QPoint PopupCardFlows::chooser_anchor() const { return popup_ ? popup_->chooser_anchor() : QPoint(); }

QScreen* PopupCardFlows::live_screen() const {
  if (!popup_) return nullptr;
  // The screen the card was placed on comes first. Only when that one is gone is the widget's own
  // screen asked, and then only while the popup is visible; a hidden card without a placed screen
  // gives null.
  if (QScreen* placed = surfaces::live_screen(popup_->placed_screen)) return placed;
  return popup_->isVisible() ? surfaces::live_screen(QPointer<QScreen>(popup_->screen())) : nullptr;
}

void PopupCardFlows::start_translation_reveal() {
  if (popup_) popup_->begin_translation_reveal();
}
void PopupCardFlows::play_translation_reveal(bool more) {
  if (popup_) popup_->reveal_translation(more);
}
void PopupCardFlows::cancel_translation_reveal() {
  if (popup_) popup_->cancel_translation_reveal();
}

void PopupCardFlows::set_translation_failed(bool on) {
  // Set before the pointer test, so the flag follows the request even when there is no popup to
  // change.
  failed_ = on;
  if (!popup_) return;
  QPushButton* button = popup_->translate_button;
  if (on) {
    button->setText(QStringLiteral("Retry translation"));
    button->setAccessibleName(QStringLiteral("Retry translation"));
    button->setToolTip(QStringLiteral("Translate the failed parts again"));
    // Enabled and shown explicitly, because outside the "recording" phase the normal state of this
    // button is disabled, and a disabled button could not take the retry click.
    button->setEnabled(true);
    button->setVisible(true);
    // The label has just changed, so the controls are fitted again from the pebble's base width;
    // pebble() is asked for only once has_pebble() confirms there is one.
    if (popup_->has_pebble()) popup_->fit_controls(popup_->pebble()._base_width);
  } else {
    // The card's own texts, visibility and enabled state come back.
    button->setToolTip(QStringLiteral("Choose the language to write this dictation in"));
    // The failed state changed only the button, not the popup's stored language and availability,
    // so passing those values through the popup's own setters again brings the normal look back.
    popup_->set_output_language(popup_->output_language);
    popup_->set_translation_available(popup_->translation_available);
    // With the phase at "recording" the button can be clicked again; at "success", for example, it
    // ends up disabled.
    button->setEnabled(popup_->phase == QLatin1String("recording"));
  }
}

// ---- the Get original pill -----------------------------------------------------------------------

PillOffer::PillOffer(std::function<bool()> reduced, std::function<QPoint()> cursor, QObject* parent)
    : PillView(parent),
      pill_(std::make_unique<surfaces::polish_ui::OriginalPill>(std::move(reduced), nullptr, std::move(cursor))) {
  connect(pill_.get(), &surfaces::polish_ui::OriginalPill::restore_requested, this, &PillView::restore_requested);
}

PillOffer::~PillOffer() = default;

QSize PillOffer::size_hint() const { return pill_->sizeHint(); }

void PillOffer::show_at(const QPoint& position, QScreen* screen) {
  // The pointer is only compared with the current screens before use, so one left over from an
  // unplugged monitor is never dereferenced. The pill then keeps the screen it had, and is still
  // shown at the given position.
  if (screen != nullptr && QGuiApplication::screens().contains(screen)) pill_->setScreen(screen);
  pill_->show_at(position);
}

void PillOffer::fade_out() { pill_->fade_out(); }
void PillOffer::show_restored() { pill_->show_restored(); }
bool PillOffer::under_mouse() const { return pill_->contains_cursor(); }
// A pill that is fading out is still a visible widget, but counts as gone here: visible and
// leaving gives false.
bool PillOffer::isVisible() const { return pill_->isVisible() && !pill_->leaving(); }

}  // namespace vesk::app
