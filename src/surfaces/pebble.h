#pragma once
// The pebble: the compact floating form shared by the dictation card and the reader card. At rest a
// 96 × 40 pill holding the audio mark and a mode button; under the pointer it grows into a control
// row the host fills; above it an optional caption bubble with a tail. It docks near the bottom of
// its monitor's work area, keeps its window size steady while a docked caption grows, follows a voice
// with its mark, and leaves with an animated exit.
//
// A host mixes it in as `Pebble<Base>`, Base being its widget base (the voice ribbon for the dictation
// card, a plain frame for the reader card). The state and the logic live in one PebbleCore per host,
// a child object of the host; what the pebble reads of its host it asks through PebbleHost, whose
// defaults Pebble<Base> takes from the base's fields where the base has them.
//
// Ownership: the host's owner owns the host. A dismissed pebble sits in one application-wide set of
// departing pebbles (QPointers to cores) until its exit is reset; the owner may delete the host from
// the exit's `finished` callback, which runs last. All of it runs on the UI thread.

#include "core/clock.h"
#include "speech/voice_wave.h"
#include "surfaces/pebble_buttons.h"

#include <QAbstractAnimation>
#include <QEnterEvent>
#include <QFrame>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QRectF>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWidget>

#include <array>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QPainter;

namespace vesk::surfaces::pebble {

// Where the pointer is, in global logical coordinates (QCursor::pos when none is given).
using CursorSource = std::function<QPoint()>;

// A layer over the caption that the pebble covers and raises (the translation reveal); the pebble
// disarms it when it stops, so a hidden host keeps no armed reveal and no tick of it.
class RevealLayer : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  virtual void disarm() = 0;
};

// What the pebble reads of its host.
class PebbleHost {
 public:
  virtual ~PebbleHost() = default;
  // The host's phase as text; an exit not told otherwise is a cancellation unless it reads "success".
  virtual QString pebble_phase() const = 0;
  // "caret", "bottom", "bottom-left", "bottom-center" or "bottom-right"; none when the host has none.
  virtual std::optional<QString> pebble_placed_mode() const = 0;
  // The host's `reduced` or `reduced_motion`.
  virtual bool pebble_reduced() const = 0;
  // The reader's status widget, on whose height the expanded reader pebble centres its mark.
  virtual QWidget* pebble_status() const { return nullptr; }
  // The host's own entrance and departure animations, stopped when the exit begins.
  virtual QAbstractAnimation* pebble_departure() const { return nullptr; }
  virtual QAbstractAnimation* pebble_enter() const { return nullptr; }
  // The placement hook, called at the end of every layout with the work area and the window's size.
  virtual void position_popup(const QRect& area, int width, int height) = 0;
};

class PebbleCore : public QObject {
  Q_OBJECT

 public:
  static constexpr double PILL_WIDTH = 96;
  static constexpr double PILL_HEIGHT = 40;
  static constexpr double MARGIN = 12;
  static constexpr double CAPTION_WIDTH = 380;
  static constexpr double CAPTION_GAP = 11;
  static constexpr double DOCK_DISTANCE = 18;
  static constexpr double HOVER_SLACK = 8;

  // `mode` is "dictation" or "reader". Builds the caption, the control frame and the mode button as
  // children of `widget`, sets POPUP_STYLE on it and clears any fixed size.
  PebbleCore(QWidget& widget, PebbleHost& host, const QString& mode, std::shared_ptr<Clock> clock = nullptr,
             CursorSource cursor = nullptr);
  ~PebbleCore() override;

  // --- Operations ---------------------------------------------------------------------------------
  void set_expanded(bool expanded);
  bool is_expanded() const { return _expansion > 0.98; }
  void fit_controls(double minimum);
  QPoint chooser_anchor() const;
  void set_text_visible(bool visible);
  void set_audio_level(double level);
  void advance_audio();
  void paint_pebble(QPainter& painter);
  void stop_pebble();
  void fit_popup();
  // The pebble's own placement: docked on the bottom of the work area.
  void dock(const QRect& area, int width, int height);
  bool is_reduced() const { return host_.pebble_reduced(); }

  // --- Exit ---------------------------------------------------------------------------------------
  // Plays the exit, hides the host and then calls `finished`. `cancelled` absent: cancelled unless
  // the host's phase reads "success". A second request during an exit is dropped with its callback.
  void dismiss(std::optional<bool> cancelled = std::nullopt, std::function<void()> finished = nullptr);
  // Ends any exit at once and restores the pebble; never calls `finished`.
  void reset_exit();
  double exit_duration() const { return _exit_animation->duration(); }

  // --- Events the host passes on; each answers whether the host's base should still see it ----------
  bool on_enter();
  bool on_leave();
  bool eventFilter(QObject* watched, QEvent* event) override;

  // The control frame and the caption while it shows, widened by the hover slack, in widget coordinates.
  QRectF visible_rect() const;

  QWidget& widget() const { return widget_; }
  double now() const { return clock_->monotonic(); }

  // --- Host-set values ----------------------------------------------------------------------------
  double _base_width = 312;
  double _expanded_width = 312;
  double _expanded_height = 48;
  QPointer<QWidget> caption_content;
  QPointer<QScrollArea> caption_scroll;
  QPointer<RevealLayer> reveal;

  // --- State --------------------------------------------------------------------------------------
  bool _pebble_ready = false;
  QString _mode;
  bool _expanded = false;
  double _expansion = 0.0;
  bool _force_open = false;
  bool _caption_enabled = true;
  bool _caption_present = false;
  QPointer<QScreen> _popup_screen;
  double _audio_smooth = 0.0;
  double _audio_morph = 0.0;
  speech::VoiceWave _wave;
  double _loading = 0.0;
  double _loading_born = 0.0;
  double _caption_alpha = 1.0;
  double _motion_at = 0.0;
  QRectF control_rect;
  QRectF caption_rect;
  QPointF caption_tip;
  QFrame* caption = nullptr;
  QVBoxLayout* caption_layout = nullptr;
  QFrame* controls = nullptr;
  ModeButton* mode_button = nullptr;
  QTimer _hover_in;
  QTimer _hover_out;
  QVariantAnimation* _morph = nullptr;
  double _caption_height = 0.0;
  double _caption_height_target = 0.0;
  QVariantAnimation* _caption_growth = nullptr;

  bool _exiting = false;
  bool _exit_cancelled = false;
  std::function<void()> _exit_finished;
  std::pair<double, double> _exit_audio{0.0, 0.0};
  double _exit_mark_y = 0.0;
  double _exit_settle = 0.0;
  std::array<double, 4> _exit_values{1.0, 0.0, 1.0, 0.0};
  struct Layer {
    QPointer<QWidget> child;
    QPixmap image;
    QPoint position;
  };
  std::vector<Layer> _exit_layers;
  QVariantAnimation* _exit_animation = nullptr;

  // For tests: one step of the open/close morph, and the hover timers' slots.
  void morph_step(double value);
  void expand_after_hover();   // the hover-in timer's slot
  void collapse_if_away();     // the hover-out timer's slot

 private:
  void exit_step(double ms);
  // The hover checks, in widget coordinates.
  bool pointer_on_pill() const;
  bool pointer_over_visible() const;
  void layout_popup();
  double animated_caption_height(double target);
  void finish_exit();
  void paint_surfaces(QPainter& painter);
  void set_click_through(bool through);
  QPoint pointer() const;
  double mark_center_y() const;

  QWidget& widget_;
  PebbleHost& host_;
  std::shared_ptr<Clock> clock_;
  CursorSource cursor_;
  bool in_layout_ = false;
  bool finishing_ = false;
};

// The pebbles between their `dismiss` and their `reset_exit`, application-wide. Cores that have
// been deleted drop out.
std::vector<PebbleCore*> departing_pebbles();

template <class Base>
class Pebble : public Base, public PebbleHost {
 public:
  using Base::Base;
  ~Pebble() override {
    delete core_;  // before the base goes: the core's end asks nothing of the host
    core_ = nullptr;
  }

  void init_pebble(const QString& mode, std::shared_ptr<Clock> clock = nullptr, CursorSource cursor = nullptr) {
    if (core_ == nullptr) core_ = new PebbleCore(*this, *this, mode, std::move(clock), std::move(cursor));
  }
  PebbleCore& pebble() const { return *core_; }
  bool has_pebble() const { return core_ != nullptr; }

  // The operations, safe before init_pebble (they do nothing then).
  void set_expanded(bool expanded) {
    if (core_) core_->set_expanded(expanded);
  }
  bool is_expanded() const { return core_ && core_->is_expanded(); }
  void fit_controls(double minimum) {
    if (core_) core_->fit_controls(minimum);
  }
  void set_text_visible(bool visible) {
    if (core_) core_->set_text_visible(visible);
  }
  void set_audio_level(double level) {
    if (core_) core_->set_audio_level(level);
  }
  void advance_audio() {
    if (core_) core_->advance_audio();
  }
  void paint_pebble(QPainter& painter) {
    if (core_) core_->paint_pebble(painter);
  }
  void stop_pebble() {
    if (core_) core_->stop_pebble();
  }
  void reset_exit() {
    if (core_) core_->reset_exit();
  }
  void fit_popup() {
    if (core_) core_->fit_popup();
  }
  QPoint chooser_anchor() const { return core_ ? core_->chooser_anchor() : this->mapToGlobal(QPoint(this->width() / 2, 0)); }

  // The pebble's exit takes the place of the base's own departure.
  void dismiss(std::optional<bool> cancelled, std::function<void()> finished = nullptr) {
    if (core_) core_->dismiss(cancelled, std::move(finished));
  }
  void dismiss() { dismiss(std::nullopt, nullptr); }

  // --- PebbleHost defaults from the base's fields ---------------------------------------------------
  QString pebble_phase() const override {
    if constexpr (requires(const Base& b) { QString(b.phase); }) {
      return QString(Base::phase);
    } else {
      return {};
    }
  }
  std::optional<QString> pebble_placed_mode() const override {
    if constexpr (requires(const Base& b) { QString(b.placed_mode); }) {
      return QString(Base::placed_mode);
    } else {
      return std::nullopt;
    }
  }
  bool pebble_reduced() const override {
    bool reduced = false;
    if constexpr (requires(const Base& b) { bool(b.reduced); }) reduced = reduced || bool(Base::reduced);
    if constexpr (requires(const Base& b) { bool(b.reduced_motion); }) reduced = reduced || bool(Base::reduced_motion);
    return reduced;
  }
  QAbstractAnimation* pebble_departure() const override {
    if constexpr (requires(const Base& b) { static_cast<QAbstractAnimation*>(b.departure); }) {
      return Base::departure;
    } else {
      return nullptr;
    }
  }
  void position_popup(const QRect& area, int width, int height) override {
    if (core_) core_->dock(area, width, height);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    if (core_) core_->reset_exit();
    Base::showEvent(event);
  }
  void enterEvent(QEnterEvent* event) override {
    if (core_ && !core_->on_enter()) return;
    Base::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    if (core_ && !core_->on_leave()) return;
    Base::leaveEvent(event);
  }

 private:
  PebbleCore* core_ = nullptr;
};

}  // namespace vesk::surfaces::pebble
