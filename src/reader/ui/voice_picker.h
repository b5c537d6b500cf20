#pragma once
// The voice chooser of the Screen reader page: a card for each reader voice (only the chosen one
// until the owner asks for all), a Preview button on each, and one combo that sets the language the
// previews speak in, "Your keyboard language" following the keyboard layout at the moment of the
// request. It decides nothing: it emits the choice and the preview requests, and shows the preview
// state the reader engine reports (moving bars on that voice's card).

#include "window/pages.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

namespace vesk::surfaces::theme {
class GlassCombo;
}

namespace vesk::reader::ui {

// Moving bars in place of a card's Preview button while its sample loads or plays.
class PreviewPulse : public QWidget {
  Q_OBJECT
 public:
  explicit PreviewPulse(std::function<bool()> reduced = {}, QWidget* parent = nullptr);
  void set_mode(const QString& mode);  // "loading" or "playing"
  void start();
  void stop();
  void pulse_tick();
  bool is_reduced() const;

  QString mode = QStringLiteral("loading");
  double phase = 0;
  QTimer timer;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  std::function<bool()> reduced_;
  bool running_ = false;
};

// The glowing dot of the chosen voice.
class GlowDot : public QWidget {
  Q_OBJECT
 public:
  explicit GlowDot(double radius = 3.5, QWidget* parent = nullptr, const QString& color = QString(), double glow = 0.85);
  double radius;
  QString color;
  double glow;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class VoiceCard : public QFrame {
  Q_OBJECT
 public:
  VoiceCard(const QString& voice, const QString& descriptor, std::function<bool()> reduced = {}, QWidget* parent = nullptr);

  void set_state(const QString& state);  // "idle", "loading" or "playing"
  void set_chosen(bool chosen);
  void choose();
  void set_preview_language_name(const QString& name);
  // The style sheet of one card, keyed on its "chosen" property.
  static QString style_sheet();

  const QString voice;
  const QString descriptor;
  QString state = QStringLiteral("idle");
  QLabel* name_label = nullptr;
  QLabel* tone_label = nullptr;
  QPushButton* preview_button = nullptr;
  PreviewPulse* pulse = nullptr;
  GlowDot* dot = nullptr;

 signals:
  void selected(const QString& voice);
  void preview_requested(const QString& voice);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

class VoicePicker : public window::VoiceChooser {
  Q_OBJECT
 public:
  using KeyboardLanguage = std::function<QString()>;
  // `keyboard_language` gives the keyboard's language tag (by default the language of the layout of
  // the program's own UI thread); `reduced_motion` answers whether motion is reduced (never, by default).
  explicit VoicePicker(const QString& selected_voice = QStringLiteral("Kore"),
                       const QString& preview_language = QStringLiteral("auto"), KeyboardLanguage keyboard_language = {},
                       QWidget* parent = nullptr, std::function<bool()> reduced_motion = {});

  // --- The page's view ----------------------------------------------------------------------------
  QString selected_voice() const override { return selected_; }
  QString preview_language() const override;
  void set_preview_enabled(bool enabled) override;
  void set_preview_state(const QString& voice, const QString& state) override;
  void set_preview_state(const QString& voice, const QString& language, const QString& state);

  void set_selected(const QString& voice, bool emit_change = true);
  QString resolved_language() const;
  void refresh_keyboard_language();
  void toggle_expanded();

  // The cards in the order of the voice table.
  std::vector<std::pair<QString, VoiceCard*>> cards;
  VoiceCard* card(const QString& voice) const;
  bool expanded = false;
  QLabel* caption = nullptr;
  surfaces::theme::GlassCombo* combo = nullptr;
  QPushButton* expand_button = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The keyboard's own language, normalized; "en-US" when that gives nothing or the source fails.
  QString keyboard_tag() const;
  void show_cards();
  void on_combo_changed();

  QString selected_;
  KeyboardLanguage keyboard_;
  std::function<bool()> reduced_;
};

}  // namespace vesk::reader::ui
