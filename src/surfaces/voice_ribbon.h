#pragma once
// The voice ribbon: the floating night-glass card of a voice activity. Its header shows a status dot
// (a check on success), the phase title, a subtitle with the language and running time, and a cancel
// ×; in the card form a body below shows the live transcript, a notice or the waiting line, and a
// hint. It grows with its text, places itself on the monitor of the caret or of the target window,
// and runs a 16 ms tick that eases the level display. A floating ribbon never takes the focus.
//
// It is a base class: the dictation card and the assistant's card override the hooks below.

#include "core/clock.h"
#include "platform/win32.h"
#include "surfaces/level_meter.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QRectF>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QPainter;

class QTextDocument;

namespace vesk::surfaces::visuals {

class VoiceRibbon : public QWidget {
  Q_OBJECT

 public:
  static constexpr int COMPACT_WIDTH = 346;
  static constexpr int COMPACT_HEIGHT = 114;
  static constexpr int COMPACT_MARGIN_SIDE = 13;
  static constexpr int COMPACT_MARGIN_TOP = 19;
  static constexpr int COMPACT_MARGIN_BOTTOM = 19;
  static constexpr int CARD_MARGIN_SIDE = 16;
  static constexpr int CARD_MARGIN_TOP = 22;
  static constexpr int CARD_MARGIN_BOTTOM = 18;
  static constexpr int CARD_HEADER_HEIGHT = 76;
  static constexpr int CARD_TEXT_PAD = 22;
  static constexpr int CARD_DIVIDER_GAP = 14;
  static constexpr int CARD_HINT_HEIGHT = 28;
  static constexpr int CARD_BASE_WIDTH = 320;
  static constexpr int CARD_BASE_HEIGHT = CARD_MARGIN_TOP + CARD_HEADER_HEIGHT + CARD_MARGIN_BOTTOM;
  static constexpr int CARD_MAX_WIDTH = 560;
  static constexpr int CARD_MAX_BODY = 210;
  static const QStringList HEADER_ONLY_PHASES;
  static const QString TOOLTIP;

  // `clock` gives the monotonic time of shows, phases, ticks and levels (the system clock when null).
  explicit VoiceRibbon(QWidget* parent = nullptr, bool floating = false, bool card = false,
                       std::shared_ptr<Clock> clock = nullptr);
  ~VoiceRibbon() override;

  // --- What the callers drive -------------------------------------------------------------------
  double level() const { return level_; }
  // Stores the level and feeds the meter at the current time. NaN is silence; others are clamped.
  virtual void set_level(double level);
  virtual void set_state(const QString& phase, const std::optional<QString>& language = std::nullopt);
  void set_transcript(const std::optional<QString>& committed, const std::optional<QString>& partial,
                      const std::optional<QString>& language = std::nullopt);
  void set_waiting(bool waiting);
  void set_notice(const std::optional<QString>& text);
  void set_transcript_visible(bool visible);

  // Puts a floating ribbon below the caret (mode "caret") or docks it on the work area's bottom.
  virtual void place(const platform::Target& target, const QString& mode = QStringLiteral("bottom"),
                     std::optional<QSize> popup_size = std::nullopt);
  void reposition();
  // Fades out over 160 ms and hides (at once under reduced motion or when not floating).
  virtual void dismiss();
  // One tick; `now` in monotonic seconds (the clock's when absent).
  virtual void advance(std::optional<double> now = std::nullopt);
  // The monitor to use and its physical top-left, from the native lookup; nothing when Windows does
  // not describe the monitor.
  virtual std::optional<std::pair<QScreen*, QPoint>> target_screen(const platform::Target& target,
                                                                    const std::optional<platform::Caret>& caret);

  // --- Hooks ------------------------------------------------------------------------------------
  virtual QString header_text() const;
  virtual QString subtitle_text() const;
  virtual QString body_hint() const;
  virtual void paint_body(QPainter& p, const QRectF& rect);
  virtual void resize_to_content();

  // --- Geometry, shared by painting and hit testing ---------------------------------------------
  QRectF glass_rect() const;
  // The 18 × 18 box of the ×, from the glass and the last measured title end.
  QRectF close_rect() const;
  // The width of a card with live words off: its titles and subtitles clear of the notch and the ×.
  static int header_only_width();
  const Clock& clock() const { return *clock_; }
  double now() const { return clock_->monotonic(); }

  // --- State (read by subclasses and tests) -----------------------------------------------------
  bool floating = false;
  bool card = false;
  std::optional<platform::Target> placed_target;
  QString placed_mode = QStringLiteral("bottom");
  QPointer<QScreen> placed_screen;
  QString phase = QStringLiteral("idle");
  QString language = QStringLiteral("en-US");
  theme::LevelMeter meter;
  std::vector<double> displayed_bars = std::vector<double>(5, 0.03);
  std::optional<double> _bar_tick;
  double _bars_right = 0;
  bool show_transcript = true;
  double smoothed = 0;
  double elapsed = 0;
  bool reduced = false;
  QString committed;
  QString partial;
  bool waiting = false;
  QString notice;
  std::unique_ptr<QTextDocument> document;
  double born = 0;
  double phase_start = 0;
  QTimer tick;
  QPropertyAnimation* departure = nullptr;

 signals:
  void stop_requested();
  void cancel_requested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

  // The header: dot or check, title, subtitle and (when `show_close`) the ×.
  void paint_header(QPainter& p, const QRectF& rect, double t, bool show_close);
  // Rebuilds the body's rich text (card form) and resizes.
  void build_document();

 private:
  void write_level(double level);
  void paint_ribbon(QPainter& p);

  std::shared_ptr<Clock> clock_;
  double level_ = 0;
};

}  // namespace vesk::surfaces::visuals
