#pragma once
// The dictation card: the floating card of one dictation. It stands by the field being written in
// (docked at the bottom of that monitor's work area, or at the caret), never takes the keyboard, and
// shows the phase, the live words or a notice, and what the owner may do while speaking: Translate,
// Polish, Finish, cancel, and after a failed placement Copy and Report. Collapsed it is the pebble's
// pill; under the pointer it opens into the control row.
//
// It is a view: the application core moves it through the phases and decides what every click means.
// From the voice ribbon it keeps the window, the phase, language and transcript state, the document,
// the level meter, the 16 ms tick, placement by target and the stop and cancel signals; from the
// pebble its shape, painting, hover, docking and exit.

#include "core/clock.h"
#include "surfaces/pebble.h"
#include "surfaces/translation_reveal.h"
#include "surfaces/voice_ribbon.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;

namespace vesk::surfaces {

class DictationPopup : public pebble::Pebble<visuals::VoiceRibbon> {
  Q_OBJECT

 public:
  // The phases in which the status hides when it would only repeat the phase's label.
  static const QStringList SILENT_PHASES;
  static constexpr int DESIGN_WIDTH = 312;
  static constexpr int EXPANDED_HEIGHT = 48;
  static const QString TOOLTIP;

  // `clock` gives the monotonic time of the ribbon, the pebble and the reveal; `cursor` the pointer
  // for the hover (the system's when empty).
  explicit DictationPopup(QWidget* parent = nullptr, std::shared_ptr<Clock> clock = nullptr,
                          pebble::CursorSource cursor = nullptr);
  ~DictationPopup() override;

  // --- What the core calls ----------------------------------------------------------------------
  void set_state(const QString& phase, const std::optional<QString>& language = std::nullopt) override;
  void set_level(double level) override;
  // Re-enters a departing card first, so a refused start shown during the last exit stays.
  void place(const platform::Target& target, const QString& mode = QStringLiteral("bottom"),
             std::optional<QSize> popup_size = std::nullopt) override;
  void resize_to_content() override;
  void advance(std::optional<double> now = std::nullopt) override;
  using Pebble::dismiss;
  void dismiss() override { Pebble::dismiss(std::nullopt, nullptr); }

  void set_translation_available(bool available);
  void set_polish_available(bool available);
  void set_polish_style(const std::optional<QString>& style);
  void set_output_language(const std::optional<QString>& target);
  void set_activity(const QString& text);
  void set_copy_available(bool available);
  void set_report_available(bool available);
  void begin_translation_reveal();
  void reveal_translation(bool more = false);
  void cancel_translation_reveal();

  // The pebble's placement hook: at the caret through the ribbon's placement, else docked.
  void position_popup(const QRect& area, int width, int height) override;

  // The language tag: the table code (or the code itself) up to its first "-", in capitals.
  static QString language_tag(const QString& code);

  QRectF control_rect() const { return pebble().control_rect; }

  // --- Widgets (read by the core for the tour, and by tests) ---------------------------------------
  QLabel* caption_content = nullptr;
  QScrollArea* caption_scroll = nullptr;
  translation_reveal::TranslationReveal* reveal = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* translate_button = nullptr;
  QPushButton* polish_button = nullptr;
  QLabel* language_label = nullptr;
  QPushButton* finish_button = nullptr;
  QPushButton* report_button = nullptr;
  QPushButton* cancel_button = nullptr;

  // --- State --------------------------------------------------------------------------------------
  std::optional<QString> polish_style;
  QString activity;
  std::optional<QString> output_language;
  bool translation_available = false;
  bool polish_available = false;
  bool copy_available = false;

 signals:
  void translate_requested();
  void polish_requested();
  void copy_requested();
  void report_requested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void refresh_finish();
  void refresh_polish_texts();
  void refit();
  void on_finish_clicked();
  void on_mode_clicked();
};

}  // namespace vesk::surfaces
