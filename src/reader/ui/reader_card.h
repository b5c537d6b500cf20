#pragma once
// The reader card: the small night card of point to read, docked at the bottom centre of the
// monitor where the reading happens. At rest it is the pebble's pill with the audio mark; on hover,
// or when it has something to say, it opens into a control row with the reading's status, where the
// words came from, previous / pause or resume / next, a speed button with its row of speed chips,
// Translate and Stop. Above it floats the caption bubble with the sentence being read: a new
// sentence cross-fades over the old one, the words stay away while text is found and speech is
// prepared, a translation sweeps in under the reveal's light, and the spoken word is marked and
// kept in view.
//
// It is a view: it reports the owner's choices by signals and shows what the reader engine tells
// it. It never takes the focus. Everything runs on the UI thread.

#include "core/clock.h"
#include "reader/reader_state.h"
#include "reader/ui/caption.h"
#include "surfaces/pebble.h"
#include "surfaces/translation_reveal.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVariantAnimation>

#include <memory>
#include <optional>
#include <vector>

namespace vesk::reader::ui {

class ReaderOverlay : public surfaces::pebble::Pebble<QFrame> {
  Q_OBJECT

 public:
  static constexpr int ENTER_MS = 220;
  static constexpr int ENTER_RISE = 10;
  static constexpr int EXPANDED_HEIGHT = 106;
  static constexpr int SPEED_ROW_MS = 180;
  static constexpr int SPEED_ROW_LINGER_MS = 3000;
  static constexpr int SENTENCE_FADE_MS = 260;
  static constexpr int LOADING_FADE_MS = 240;
  static constexpr int CAPTION_APPEAR_MS = 220;
  static constexpr int NOTE_MS = 4000;
  static constexpr int DESIGN_WIDTH = 368;

  // `clock` gives the pebble's and the reveal's time, `cursor` the pointer (the system's when empty).
  explicit ReaderOverlay(QWidget* parent = nullptr, bool reduced_motion = false, std::shared_ptr<Clock> clock = nullptr,
                         surfaces::pebble::CursorSource cursor = nullptr);
  ~ReaderOverlay() override;

  // --- What the reader engine calls -------------------------------------------------------------
  void set_phase(const QString& phase, const QString& message = QString());
  void set_phase(ReaderPhase phase, const QString& message = QString());
  void set_content(const std::optional<ReaderContent>& content);
  void set_language(const QString& code);
  void set_voice(const QString& voice);
  void set_speed(double rate);
  void set_translation_available(bool available);
  void set_output_language(const std::optional<QString>& code);
  void set_waiting(bool waiting);
  void show_note(const QString& text);
  void end_note();
  void place_on_screen(QScreen* screen);

  void set_sentence(const QString& sentence);
  void set_word(int index);
  void begin_translation_reveal();
  void cancel_translation_reveal();
  void refit();

  // --- The pebble's host ----------------------------------------------------------------------------
  QString pebble_phase() const override { return phase; }
  std::optional<QString> pebble_placed_mode() const override { return std::nullopt; }
  bool pebble_reduced() const override { return reduced_motion; }
  QWidget* pebble_status() const override { return status; }
  QAbstractAnimation* pebble_enter() const override { return _enter; }
  void position_popup(const QRect& area, int width, int height) override;

  // --- Widgets --------------------------------------------------------------------------------------
  SentenceLabel* sentence = nullptr;
  QScrollArea* sentence_scroll = nullptr;
  surfaces::translation_reveal::TranslationReveal* reveal = nullptr;
  QLabel* status = nullptr;
  QLabel* source = nullptr;
  QPushButton* previous_button = nullptr;
  QPushButton* play_pause_button = nullptr;
  QPushButton* next_button = nullptr;
  QPushButton* speed = nullptr;
  QPushButton* language_button = nullptr;
  QPushButton* stop_button = nullptr;
  QWidget* speed_row = nullptr;
  QGraphicsOpacityEffect* speed_row_opacity = nullptr;
  std::vector<QPushButton*> speed_chips;
  QLabel* _sentence_ghost = nullptr;
  QGraphicsOpacityEffect* _sentence_ghost_opacity = nullptr;
  QGraphicsOpacityEffect* _sentence_text_fade = nullptr;

  // --- State ----------------------------------------------------------------------------------------
  QString phase = QStringLiteral("buffering");
  QString phase_message;
  bool reduced_motion = false;
  double _speed = 1.0;
  bool speed_row_open = false;
  bool _rtl = false;
  bool waiting = false;
  QString voice;
  QPointer<QScreen> placed_screen;
  double _rise = 0;
  std::optional<QPoint> _rest;
  QVariantAnimation* _enter = nullptr;
  std::vector<WordSpan> _sentence_words;
  int _highlight_index = -1;
  double _text_fade = 1;
  bool caption_held = false;

  QTimer _frame_timer;
  QTimer _linger;
  QTimer* _note_timer = nullptr;
  QVariantAnimation* _speed_anim = nullptr;
  QVariantAnimation* _loading_anim = nullptr;
  QVariantAnimation* _fade = nullptr;
  QVariantAnimation* _appear = nullptr;

  // For tests: one frame of the caption's word timing, as the frame timer runs it.
  void frame_tick();

 signals:
  void previous_requested();
  void pause_requested();
  void resume_requested();
  void play_requested();
  void next_requested();
  void stop_requested();
  void speed_requested(double rate);
  void language_requested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void hold_caption(bool held);
  // The pause toggle of the play button and the collapsed mode button.
  void toggle_pause();
  // Shows a speed on the button and the chips.
  void show_speed(double rate);
  void set_speed_row(bool open);
  void speed_row_step(double value);
  void set_loading(double goal);
  void check_frame_timer();
  void finish_fade();
  void fade_step(double value);
  void apply_text_opacity();
  void begin_fade(const QString& next);
  void show_highlight(int index);
  bool pointer_over(const QWidget* widget) const;
  void start_entrance();

  std::shared_ptr<Clock> clock_;
  surfaces::pebble::CursorSource cursor_;
};

// A rate in its shortest decimal form ("0.75", "1", "2").
QString rate_text(double rate);

}  // namespace vesk::reader::ui
