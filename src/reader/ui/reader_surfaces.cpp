/*
 * Puts two Qt widgets, the selection overlay and the reader card, behind the Picker and Card
 * interfaces, so that code holding a factory never handles the widgets themselves. Calls go down
 * to the widget through a guarded pointer, and the widget's signals come back up through callbacks
 * that are looked up at the moment of each signal. Teardown cuts the signals first and then lets
 * go of the widget; after that, calls on the adapter find a null pointer and do nothing or return
 * an empty value.
 */
#include "reader/ui/reader_surfaces.h"

#include "reader/ui/picker.h"
#include "reader/ui/reader_card.h"

#include <QPointer>

namespace vesk::reader::ui {

namespace {

class OverlayPicker final : public Picker {
 public:
  explicit OverlayPicker(const PickerRequest& request) {
    PickerOptions options;
    options.highlight = request.highlight;
    options.highlight_rects = request.highlight_rects;
    options.reduced_motion = request.reduced_motion;
    widget_ = new SelectionOverlay(request.snapshot, request.target, options);
    snapshot_ = request.snapshot;
    // The adapter is no QObject, so the widget serves as its own connection context. The lambdas
    // hold a bare `this`, which is why the connections must be cut before the adapter goes away.
    QObject::connect(widget_, &SelectionOverlay::hovered, widget_, [this](QPoint point) {
      if (on_hovered) on_hovered(point);
    });
    QObject::connect(widget_, &SelectionOverlay::dragged, widget_, [this](QPoint from, QPoint to) {
      if (on_dragged) on_dragged(from, to);
    });
    QObject::connect(widget_, &SelectionOverlay::picked, widget_, [this](const ReaderPick& pick) {
      if (on_picked) on_picked(pick);
    });
    QObject::connect(widget_, &SelectionOverlay::cancelled, widget_, [this] {
      if (on_cancelled) on_cancelled();
    });
  }
  ~OverlayPicker() override { dispose(); }

  // Returns the adapter's own member, so the reference holds after dispose and until the picker is
  // destroyed.
  const capture::MonitorSnapshot& snapshot() const override { return snapshot_; }
  void show() override {
    if (widget_) widget_->show();
  }
  void show_hover(const std::vector<QRectF>& rects, bool rtl) override {
    if (widget_) widget_->show_hover(rects, rtl);
  }
  void show_range(const std::vector<QRectF>& rects, bool rtl) override {
    if (widget_) widget_->show_range(rects, rtl);
  }
  // Once the picker is disposed, `then` is dropped without being called, so no next step may
  // depend on it from there on. The same holds for play_pick.
  void play_click(const std::vector<QRectF>& rects, std::function<void()> then, bool rtl) override {
    if (widget_) widget_->play_click(rects, std::move(then), rtl);
  }
  void play_pick(std::function<void()> then) override {
    if (widget_) widget_->play_pick(std::move(then));
  }
  void hide_for_extraction() override {
    if (widget_) widget_->hide_for_extraction();
  }
  void dispose() override {
    // An explicit dispose is followed by the destructor's; the second finds the pointer cleared
    // and returns.
    if (!widget_) return;
    // The widget's signals end here: nothing reaches the controller after its dispose.
    QObject::disconnect(widget_, nullptr, widget_, nullptr);
    widget_->dispose();
    widget_.clear();
  }

 private:
  QPointer<SelectionOverlay> widget_;
  capture::MonitorSnapshot snapshot_;
};

class OverlayCard final : public Card {
 public:
  // The widget has no parent to delete it, so its release rests on destroy.
  explicit OverlayCard(bool reduced_motion) : widget_(new ReaderOverlay(nullptr, reduced_motion)) {
    ReaderOverlay* w = widget_;
    QObject::connect(w, &ReaderOverlay::previous_requested, w, [this] { call(on_previous); });
    QObject::connect(w, &ReaderOverlay::pause_requested, w, [this] { call(on_pause); });
    QObject::connect(w, &ReaderOverlay::resume_requested, w, [this] { call(on_resume); });
    QObject::connect(w, &ReaderOverlay::play_requested, w, [this] { call(on_play); });
    QObject::connect(w, &ReaderOverlay::next_requested, w, [this] { call(on_next); });
    QObject::connect(w, &ReaderOverlay::stop_requested, w, [this] { call(on_stop); });
    QObject::connect(w, &ReaderOverlay::language_requested, w, [this] { call(on_language); });
    QObject::connect(w, &ReaderOverlay::speed_requested, w, [this](double rate) {
      if (on_speed) on_speed(rate);
    });
  }
  ~OverlayCard() override { destroy(); }

  // Lends the widget without giving up ownership; null after destroy.
  ReaderOverlay* widget() const { return widget_; }
  void set_content(const std::optional<ReaderContent>& content) override { if (widget_) widget_->set_content(content); }
  void set_translation_available(bool on) override { if (widget_) widget_->set_translation_available(on); }
  void set_output_language(const std::optional<QString>& code) override { if (widget_) widget_->set_output_language(code); }
  void set_voice(const QString& voice) override { if (widget_) widget_->set_voice(voice); }
  void set_text_visible(bool on) override { if (widget_) widget_->set_text_visible(on); }
  void set_speed(double rate) override { if (widget_) widget_->set_speed(rate); }
  void set_phase(ReaderPhase phase, const QString& message) override { if (widget_) widget_->set_phase(phase, message); }
  void set_sentence(const QString& text) override { if (widget_) widget_->set_sentence(text); }
  void set_word(int index) override { if (widget_) widget_->set_word(index); }
  void set_audio_level(double level) override { if (widget_) widget_->set_audio_level(level); }
  void set_waiting(bool on) override { if (widget_) widget_->set_waiting(on); }
  void show_note(const QString& text) override { if (widget_) widget_->show_note(text); }
  void begin_translation_reveal() override { if (widget_) widget_->begin_translation_reveal(); }
  void cancel_translation_reveal() override { if (widget_) widget_->cancel_translation_reveal(); }
  void place_on_screen(QScreen* screen) override { if (widget_) widget_->place_on_screen(screen); }
  void show() override { if (widget_) widget_->show(); }
  void hide() override { if (widget_) widget_->hide(); }
  // With the widget gone there is nothing left to dismiss, so `finished` runs at once, inside this
  // call, and a caller waiting for it still goes on.
  void dismiss(std::function<void()> finished) override {
    if (widget_) widget_->dismiss(std::nullopt, std::move(finished));
    else if (finished) finished();
  }
  QPoint chooser_anchor() const override { return widget_ ? widget_->chooser_anchor() : QPoint(); }
  // The screen is tracked by a QPointer, so a monitor that has been unplugged also gives null.
  QScreen* live_screen() const override { return widget_ ? widget_->placed_screen.data() : nullptr; }
  void destroy() override {
    if (!widget_) return;
    // Cut before hiding, so that no signal sent while the card hides reaches the callbacks.
    QObject::disconnect(widget_, nullptr, widget_, nullptr);
    widget_->hide();
    // The deletion is deferred because destroy can be reached from one of the widget's own
    // signals, as when on_stop ends the card, and the sender must outlive its emission. The
    // pointer is cleared right away, since it would otherwise stay set until the event loop
    // deletes the widget.
    widget_->deleteLater();
    widget_.clear();
  }

 private:
  static void call(const std::function<void()>& f) {
    if (f) f();
  }
  QPointer<ReaderOverlay> widget_;
};

}  // namespace

PickerFactory picker_factory() {
  // Each call makes a new picker, and releasing its last shared pointer disposes it.
  return [](const PickerRequest& request) -> std::shared_ptr<Picker> { return std::make_shared<OverlayPicker>(request); };
}

CardFactory card_factory() {
  return [](bool reduced_motion) -> std::shared_ptr<Card> { return std::make_shared<OverlayCard>(reduced_motion); };
}

}  // namespace vesk::reader::ui
