#pragma once
// The real dictation card behind the Controller's card view: every operation the Controller calls is
// passed to the DictationPopup it owns, and the popup's six requests come out as the view's signals.

#include "app/views.h"
#include "core/clock.h"

#include <functional>
#include <memory>

namespace vesk::surfaces {
class DictationPopup;
}

namespace vesk::app {

class PopupCard final : public CardView {
 public:
  // `clock` drives the card's own motion (the system clock when null); `cursor` gives the pointer for
  // its hover (the system's when empty).
  explicit PopupCard(std::shared_ptr<Clock> clock = nullptr, std::function<QPoint()> cursor = nullptr,
                     QObject* parent = nullptr);
  ~PopupCard() override;

  // The card itself, for the tour's guide and for tests.
  surfaces::DictationPopup& popup() const { return *popup_; }

  void show() override;
  void hide() override;
  bool isVisible() const override;
  bool underMouse() const override;
  void dismiss() override;
  void set_state(const QString& phase, const QString& language) override;
  void set_transcript(const QString& committed, const QString& tail, const QString& language) override;
  void set_transcript_visible(bool on) override;
  void set_notice(const QString& text) override;
  void set_waiting(bool on) override;
  void set_activity(const QString& text) override;
  void set_copy_available(bool on) override;
  void set_report_available(bool on) override;
  void set_translation_available(bool on) override;
  void set_polish_available(bool on) override;
  void set_output_language(const std::optional<QString>& code) override;
  void set_polish_style(const std::optional<QString>& style) override;
  void place(const platform::Target& target, const QString& position) override;
  void set_level(double level) override;
  void set_elapsed(double seconds) override;
  void set_reduced(bool reduced) override;
  void set_smoothed(double level) override;
  void set_tick_interval(int milliseconds) override;
  void seed_meter(const std::vector<double>& levels) override;
  bool expanded() const override;
  std::optional<QRect> translate_rect() const override;
  std::optional<QRect> polish_rect() const override;
  QRect control_rect() const override;

 private:
  std::unique_ptr<surfaces::DictationPopup> popup_;
};

}  // namespace vesk::app
