#pragma once
// The assistant's progress card: the dictation's floating night-glass card showing one of nine
// assistant states with a detail sentence, the microphone level while a request is spoken, and the
// follow-up countdown with "+15s" and "End". Every update carries the run id it belongs to; updates of
// an older run are ignored, so a late report never overwrites the card. It never takes the focus.

#include "assistant/contracts.h"
#include "core/clock.h"
#include "surfaces/voice_ribbon.h"

#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

namespace vesk::assistant::ui {

// Assistant state → the card's header text, and → the phase of the shared card (its dot and motion).
extern const QMap<QString, QString> LABELS;
extern const QMap<QString, QString> PHASES;

inline constexpr int DETAIL_LIMIT = 1000;

class AssistantCard : public surfaces::visuals::VoiceRibbon {
  Q_OBJECT

 public:
  explicit AssistantCard(bool reduced_motion = false, std::shared_ptr<Clock> clock = nullptr, QWidget* parent = nullptr);

  // Accepts `generation` from now on: "listening" with "Say your request naturally.".
  void begin(std::int64_t generation);
  // False, and nothing changed, for another generation or an unknown state.
  bool update_state(std::int64_t generation, const QString& state, const QString& detail = QString());
  void set_level(std::int64_t generation, double level);
  // The follow-up countdown row, only while listening for the accepted generation.
  void set_followup(std::int64_t generation, double seconds);
  // Places the card at the bottom of that window; nothing for nothing; failures are ignored.
  void set_target(const std::optional<Target>& target);
  // Every update of the current run becomes stale; the card is emptied, "idle" and hidden.
  void clear();

  QString header_text() const override;
  QString subtitle_text() const override;
  QString body_hint() const override;
  void paint_body(QPainter& p, const QRectF& rect) override;

  const QString& state() const { return state_; }
  std::int64_t generation() const { return generation_; }
  QString detail() const { return detail_label_->text(); }
  bool followup_visible() const { return !followup_row_->isHidden(); }
  QWidget* followup_row() const { return followup_row_; }
  QLabel* countdown() const { return countdown_; }
  QPushButton* extend_button() const { return extend_; }
  QPushButton* end_button() const { return end_; }
  QPushButton* stop_button() const { return stop_; }

 signals:
  void stopped();
  void followup_extended();
  void followup_ended();
  void dismissed();  // nothing emits it
  // After every change of `state` (an accepted update, `begin`, `clear`), with the new state: the
  // states a run passes through, however quickly they follow one another.
  void state_changed(const QString& state);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void set_body(const QString& text);

  QString state_ = QStringLiteral("idle");
  std::int64_t generation_ = 0;
  QLabel* detail_label_ = nullptr;
  QLabel* header_label_ = nullptr;
  QPushButton* stop_ = nullptr;
  QWidget* followup_row_ = nullptr;
  QLabel* countdown_ = nullptr;
  QPushButton* extend_ = nullptr;
  QPushButton* end_ = nullptr;
};

}  // namespace vesk::assistant::ui
