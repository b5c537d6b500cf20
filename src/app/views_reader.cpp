/*
 * Wraps one ReaderController and presents it both as the Controller's reader view and as the
 * reader side of the shared language chooser. Calls go straight down to the controller or to its
 * card, and the controller's signals come back up as the view's own. The card may be absent at any
 * moment, so each use of it first tests the pointer. During the tour, the reader's questions about
 * the practice passage go the other way, through a callable installed in the options.
 */
#include "app/views_reader.h"

#include <QCursor>
#include <QGuiApplication>

namespace vesk::app {

namespace {

// The tour's practice passage as the reader asks it: the same answers in the reader's own record.
class TourPassage final : public reader::PracticePassage {
 public:
  explicit TourPassage(ReaderView::Practice practice) : practice_(std::move(practice)) {}
  // An offer without a claims callable claims no point, since calling an empty std::function would
  // throw.
  bool claims(QPointF point) override { return practice_.claims && practice_.claims(point); }
  std::optional<reader::PracticeAnswer> query(const QString& kind, const std::vector<QPointF>& points) override {
    if (!practice_.query) return std::nullopt;
    const std::optional<tour::PassageAnswer> answer = practice_.query(kind, points);
    if (!answer) return std::nullopt;
    return reader::PracticeAnswer{answer->text, answer->rects, answer->complete, answer->rtl};
  }

 private:
  ReaderView::Practice practice_;
};

}  // namespace

// The practice hook has to be in the options before they are moved into the controller. A hook the
// caller has already supplied is kept.
ReaderEngine::ReaderEngine(reader::ReaderController::Options options, QObject* parent) : ReaderView(parent) {
  // The passage the Controller hands in later (set_practice) answers while the tour offers it; the
  // controller lives inside this engine, so the callable never outlives it.
  if (!options.practice) {
    options.practice = [this]() -> std::optional<std::pair<std::shared_ptr<reader::PracticePassage>, os::Hwnd>> {
      // Two separate tests: first whether a callable has been set at all, then whether that
      // callable has an offer right now. Both are made on every request, so a passage offered or
      // withdrawn later is noticed.
      if (!practice()) return std::nullopt;
      const std::optional<ReaderView::Practice> offered = practice()();
      if (!offered) return std::nullopt;
      // Each request gets a new TourPassage with its own copy of the offer, so the answerer does
      // not depend on the local variable.
      return std::make_pair(std::make_shared<TourPassage>(*offered), static_cast<os::Hwnd>(offered->window));
    };
  }
  controller_ = std::make_unique<reader::ReaderController>(std::move(options));
  reader::ReaderController* c = controller_.get();
  // The phase goes through the same phase_text() that phase() uses, so the signal and the getter
  // spell it alike.
  connect(c, &reader::ReaderController::state_changed, this,
          [this](reader::ReaderPhase phase) { emit state_changed(reader::phase_text(phase)); });
  connect(c, &reader::ReaderController::usage_updated, this, &ReaderView::usage_updated);
  connect(c, &reader::ReaderController::preview_state, this, &ReaderView::preview_state);
  connect(c, &reader::ReaderController::language_chooser_requested, this, &ReaderView::language_chooser_requested);
}

ReaderEngine::~ReaderEngine() = default;

bool ReaderEngine::active() const { return controller_->active(); }
QString ReaderEngine::phase() const { return reader::phase_text(controller_->session().phase()); }
qint64 ReaderEngine::generation() const { return controller_->session().generation(); }
// Without content there is no source to compare, and the answer is false.
bool ReaderEngine::visual() const {
  return controller_->content() && controller_->content()->source() == reader::ReaderSource::visual;
}
void ReaderEngine::toggle() { controller_->toggle(); }
void ReaderEngine::cancel() { controller_->cancel(); }
void ReaderEngine::close() { controller_->close(); }
void ReaderEngine::preview(const QString& voice, const QString& language) { controller_->preview(voice, language); }
bool ReaderEngine::has_overlay() const { return controller_->overlay() != nullptr; }
// The card reads both on every show; a card that is up keeps its look until the next reading.
void ReaderEngine::set_overlay_reduced_motion(bool) {}
void ReaderEngine::set_overlay_text_visible(bool on) {
  if (auto* card = controller_->overlay()) card->set_text_visible(on);
}

bool ReaderEngine::has_card() const { return controller_->overlay() != nullptr; }
std::optional<QString> ReaderEngine::output_language() const { return controller_->output_language(); }
void ReaderEngine::open_language_chooser() { controller_->open_language_chooser(); }
void ReaderEngine::dismiss_language_chooser() { controller_->dismiss_language_chooser(); }
// The controller is set first because output_language() reads from it; the card, if one is up, is
// then brought into line.
void ReaderEngine::set_output_language(const std::optional<QString>& code) {
  controller_->set_output_language(code);
  if (auto* card = controller_->overlay()) card->set_output_language(code);
}
// With no card the anchor falls back to the pointer's position, while live_screen() returns null,
// so a caller using both must accept a null screen.
QPoint ReaderEngine::chooser_anchor() const {
  auto* card = controller_->overlay();
  return card ? card->chooser_anchor() : QCursor::pos();
}
QScreen* ReaderEngine::live_screen() const {
  auto* card = controller_->overlay();
  return card ? card->live_screen() : nullptr;
}

}  // namespace vesk::app
