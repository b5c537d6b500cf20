/*
 * Builds the floating reader card and keeps it in step with the reading. Its owner pushes in
 * phases, sentences, word positions and settings; button presses go out as signals, and the card
 * waits for a new phase before it changes its playback look. Layout and look are written into the
 * shared pebble core, after which fit_popup() or refit() applies the size and update() repaints.
 * Several animations run side by side, and the sentence's opacity is the product of two of them.
 * Slots run inside guarded(), and hiding the card stops the frame timer, the sentence fade, the
 * loading fade and the entrance.
 */
#include "reader/ui/reader_card.h"

#include "core/unicode.h"
#include "platform/win32.h"
#include "records/languages.h"
#include "records/storage.h"
#include "surfaces/handler_guard.h"
#include "surfaces/paint_guard.h"
#include "surfaces/plain_label.h"
#include "surfaces/pebble_buttons.h"
#include "surfaces/visuals.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vesk::reader::ui {

namespace languages = records::languages;
using surfaces::guarded;
using surfaces::guarded_paint;
using surfaces::pebble::TransportButton;

// Six significant digits without trailing zeros: 1.0 gives "1" and 1.25 gives "1.25".
QString rate_text(double rate) { return QString::number(rate, 'g', 6); }

namespace {

// Takes no keyboard focus, in keeping with a card that is itself shown without being activated.
QPushButton* button(const QString& text, const QString& accessible, const QString& tip, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setAccessibleName(accessible);
  if (!tip.isEmpty()) b->setToolTip(tip);
  b->setFocusPolicy(Qt::NoFocus);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QPushButton* transport(const QString& text, const QString& kind, const QString& accessible, const QString& tip,
                       QWidget* parent) {
  auto* b = new TransportButton(text, kind, parent);
  b->setAccessibleName(accessible);
  if (!tip.isEmpty()) b->setToolTip(tip);
  b->setFocusPolicy(Qt::NoFocus);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

using surfaces::plain_label;

// What one phase does to the controls. `forced` holds the card open whether or not the pointer is
// over it.
struct PhaseLook {
  const char* status;      // "" for READING: the line hides
  const char* play;        // the play button's text
  const char* play_name;   // its accessible name
  bool play_enabled;
  bool steps_enabled;      // previous and next
  bool forced;
};

// An unknown phase gets the last row, with the play and step buttons disabled, rather than
// failing.
PhaseLook look_of(const QString& phase) {
  if (phase == QLatin1String("extracting")) return {"Finding text", "Pause", "Pause reading", false, false, false};
  if (phase == QLatin1String("buffering")) return {"Preparing speech", "Pause", "Pause reading", false, false, false};
  if (phase == QLatin1String("reading")) return {"", "Pause", "Pause reading", true, true, false};
  if (phase == QLatin1String("paused")) return {"Paused", "Resume", "Resume reading", true, true, false};
  if (phase == QLatin1String("success")) return {"Finished", "Replay", "Replay reading", true, false, true};
  if (phase == QLatin1String("error")) return {"Reader needs attention", "Retry", "Retry reading", true, false, true};
  return {"Preparing reader", "Pause", "Pause reading", false, false, false};
}

}  // namespace

// A null clock or cursor source falls back to the system clock and the real pointer. Both
// arguments are moved into the members, so the body passes on `clock_` and `cursor_`; the
// parameters are empty by then.
ReaderOverlay::ReaderOverlay(QWidget* parent, bool reduced, std::shared_ptr<Clock> clock, surfaces::pebble::CursorSource cursor)
    : Pebble(parent),
      reduced_motion(reduced),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      cursor_(cursor ? std::move(cursor) : surfaces::pebble::CursorSource([] { return QCursor::pos(); })) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  setObjectName(QStringLiteral("readerOverlay"));
  setAccessibleName(QStringLiteral("Vesk reader controls"));
  // winId() makes the native window exist now, so the no-activate style is in place before the
  // first show.
  platform::make_no_activate(static_cast<platform::Handle>(winId()));

  init_pebble(QStringLiteral("reader"), clock_, cursor_);
  surfaces::pebble::PebbleCore& pb = pebble();
  pb._base_width = DESIGN_WIDTH;
  pb._expanded_width = DESIGN_WIDTH;
  pb._expanded_height = EXPANDED_HEIGHT;

  // The caption: the sentence in its scroll area, the reveal over the bubble, the fade pieces.
  sentence = new SentenceLabel();
  sentence->setObjectName(QStringLiteral("readerSentence"));
  sentence->setAccessibleName(QStringLiteral("Current reader sentence"));
  sentence->setStyleSheet(QStringLiteral("font-size: 14px; background: transparent;"));
  sentence->setWordWrap(true);
  sentence->setTextInteractionFlags(Qt::TextSelectableByMouse);
  sentence_scroll = new QScrollArea();
  sentence_scroll->setWidget(sentence);
  sentence_scroll->setWidgetResizable(true);
  sentence_scroll->setFrameShape(QFrame::NoFrame);
  sentence_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sentence_scroll->setFocusPolicy(Qt::NoFocus);
  pb.caption_layout->addWidget(sentence_scroll);
  pb.caption_content = sentence;
  pb.caption_scroll = sentence_scroll;
  // The reveal gets a function instead of a value, so a later change of `reduced_motion` reaches
  // it.
  reveal = new surfaces::translation_reveal::TranslationReveal(pb.caption, sentence_scroll, [this] { return reduced_motion; },
                                                               clock_);
  pb.reveal = reveal;
  // The ghost is a picture of the outgoing sentence laid over the new one while they cross. It
  // lets the mouse through, so the text below can still be selected.
  _sentence_ghost = new QLabel(pb.caption);
  _sentence_ghost->setAttribute(Qt::WA_TransparentForMouseEvents);
  _sentence_ghost->setAccessibleName(QString());
  _sentence_ghost_opacity = new QGraphicsOpacityEffect(_sentence_ghost);
  _sentence_ghost->setGraphicsEffect(_sentence_ghost_opacity);
  _sentence_ghost->hide();
  // A second opacity effect, on the live text. It stays disabled at full opacity so that the text
  // is painted directly and not by way of an offscreen picture.
  _sentence_text_fade = new QGraphicsOpacityEffect(sentence_scroll);
  _sentence_text_fade->setOpacity(1);
  _sentence_text_fade->setEnabled(false);
  sentence_scroll->setGraphicsEffect(_sentence_text_fade);

  // The control row.
  auto* column = new QVBoxLayout(pb.controls);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(8);

  // The header: status and source, clear of the mark.
  auto* header = new QHBoxLayout();
  header->setContentsMargins(44, 0, 0, 0);
  header->setSpacing(8);
  status = plain_label(QStringLiteral("Preparing speech"), pb.controls);
  status->setAccessibleName(QStringLiteral("Reader status"));
  status->setWordWrap(true);
  source = plain_label(QString(), pb.controls);
  source->setAccessibleName(QStringLiteral("Reader source"));
  source->setStyleSheet(QStringLiteral("color: #A8BEC9; font-size: 11px;"));
  header->addWidget(status, 1);
  header->addWidget(source);
  column->addLayout(header);

  // The transport row.
  auto* block = new QVBoxLayout();
  block->setSpacing(0);
  auto* row = new QHBoxLayout();
  row->setSpacing(4);
  previous_button = transport(QStringLiteral("Previous"), QStringLiteral("previous"), QStringLiteral("Previous sentence"),
                              QStringLiteral("Previous sentence"), pb.controls);
  previous_button->setFixedWidth(34);
  play_pause_button = transport(QStringLiteral("Pause"), QStringLiteral("play"), QStringLiteral("Pause reading"), QString(),
                                pb.controls);
  play_pause_button->setObjectName(QStringLiteral("primary"));
  play_pause_button->setMinimumWidth(66);
  next_button = transport(QStringLiteral("Next"), QStringLiteral("next"), QStringLiteral("Next sentence"),
                          QStringLiteral("Next sentence"), pb.controls);
  next_button->setFixedWidth(34);
  // The accessible name is left empty here because show_speed(), called near the end of this
  // constructor, fills it in.
  speed = button(QStringLiteral("1×"), QString(), QStringLiteral("Reading speed"), pb.controls);
  speed->setObjectName(QStringLiteral("speedButton"));
  speed->setMinimumWidth(52);
  language_button = button(QStringLiteral("Translate"), QStringLiteral("Choose the language to read in"),
                           QStringLiteral("Choose the language to read in"), pb.controls);
  // Stays hidden until set_translation_available(true).
  language_button->hide();
  stop_button = button(QStringLiteral("Stop"), QStringLiteral("Stop reading"), QString(), pb.controls);
  row->addWidget(previous_button);
  row->addWidget(play_pause_button);
  row->addWidget(next_button);
  row->addStretch();
  row->addWidget(speed);
  row->addWidget(language_button);
  row->addWidget(stop_button);
  block->addLayout(row);

  // The speed row, under the transport row.
  speed_row = new QWidget(pb.controls);
  auto* chips = new QHBoxLayout(speed_row);
  chips->setContentsMargins(0, 8, 0, 0);
  chips->setSpacing(4);
  // Chips are added in the table's order: show_speed() pairs chip i with READER_SPEEDS[i].
  for (const double rate : records::READER_SPEEDS) {
    QPushButton* chip = button(rate_text(rate) + QStringLiteral("×"),
                               QStringLiteral("Read at ") + rate_text(rate) + QStringLiteral(" times speed"), QString(), speed_row);
    chip->setObjectName(QStringLiteral("speedChip"));
    chip->setCheckable(true);
    chips->addWidget(chip, 1);
    speed_chips.push_back(chip);
    connect(chip, &QPushButton::clicked, this, [this, rate] {
      guarded("reader speed chip", [&] {
        // A click toggles a checkable button, so pressing the chip already chosen would uncheck
        // it; show_speed() sets the checks again from the rate. The linger timer then closes the
        // row after a pause.
        show_speed(rate);
        _linger.start();
        emit speed_requested(rate);
      });
    });
  }
  speed_row->hide();
  speed_row_opacity = new QGraphicsOpacityEffect(speed_row);
  speed_row->setGraphicsEffect(speed_row_opacity);
  block->addWidget(speed_row);
  column->addLayout(block);

  connect(previous_button, &QPushButton::clicked, this, [this] { guarded("reader previous", [this] { emit previous_requested(); }); });
  connect(play_pause_button, &QPushButton::clicked, this, [this] { guarded("reader play", [this] { toggle_pause(); }); });
  connect(next_button, &QPushButton::clicked, this, [this] { guarded("reader next", [this] { emit next_requested(); }); });
  connect(speed, &QPushButton::clicked, this, [this] { guarded("reader speed", [this] { set_speed_row(!speed_row_open); }); });
  connect(language_button, &QPushButton::clicked, this, [this] { guarded("reader language", [this] { emit language_requested(); }); });
  connect(stop_button, &QPushButton::clicked, this, [this] { guarded("reader stop", [this] { emit stop_requested(); }); });

  // Timers and animations.
  _frame_timer.setInterval(16);
  // At 16 ms this is about 60 ticks a second. check_frame_timer() starts and stops it.
  connect(&_frame_timer, &QTimer::timeout, this, [this] { guarded("reader frame", [this] { frame_tick(); }); });
  _linger.setSingleShot(true);
  _linger.setInterval(SPEED_ROW_LINGER_MS);
  connect(&_linger, &QTimer::timeout, this, [this] {
    guarded("reader speed linger", [this] {
      // A pointer still resting on the row buys another full interval; the row closes at the first
      // timeout that finds the pointer elsewhere.
      if (pointer_over(speed_row)) {
        _linger.start();
      } else {
        set_speed_row(false);
      }
    });
  });
  _speed_anim = new QVariantAnimation(this);
  _speed_anim->setDuration(SPEED_ROW_MS);
  _speed_anim->setEasingCurve(QEasingCurve::OutCubic);
  connect(_speed_anim, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { guarded("reader speed row", [&] { speed_row_step(v.toDouble()); }); });
  // While values are changing the animation still counts as running, so even the value 1.0 is
  // treated as a step on the way. This call comes after it has stopped, which lets
  // speed_row_step() take its settled branch.
  connect(_speed_anim, &QVariantAnimation::finished, this,
          [this] { guarded("reader speed row end", [this] { speed_row_step(speed_row_open ? 1.0 : 0.0); }); });
  _loading_anim = new QVariantAnimation(this);
  _loading_anim->setDuration(LOADING_FADE_MS);
  _loading_anim->setEasingCurve(QEasingCurve::InOutSine);
  connect(_loading_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    guarded("reader loading", [&] {
      pebble()._loading = std::clamp(v.toDouble(), 0.0, 1.0);
      // Checked at each step, because a fade reaching 0 may remove the last reason for the frame
      // timer to run.
      check_frame_timer();
      update();
    });
  });
  // Runs evenly from 0 to 1; fade_step() splits that into a half for the old sentence and a half
  // for the new one.
  _fade = new QVariantAnimation(this);
  _fade->setDuration(SENTENCE_FADE_MS);
  _fade->setEasingCurve(QEasingCurve::Linear);
  _fade->setStartValue(0.0);
  _fade->setEndValue(1.0);
  connect(_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    guarded("reader sentence fade", [&] { fade_step(v.toDouble()); });
  });
  connect(_fade, &QVariantAnimation::finished, this, [this] { guarded("reader sentence fade end", [this] { finish_fade(); }); });
  // Gets its start and end values from hold_caption(), which also starts it.
  _appear = new QVariantAnimation(this);
  _appear->setDuration(CAPTION_APPEAR_MS);
  _appear->setEasingCurve(QEasingCurve::OutCubic);
  connect(_appear, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    guarded("reader caption appear", [&] {
      pebble()._caption_alpha = std::clamp(v.toDouble(), 0.0, 1.0);
      apply_text_opacity();
      update();
    });
  });

  // The speed shown, and the collapsed pebble's button as the pause toggle.
  show_speed(1.0);
  // The mode button goes through the same toggle as the play button, so both act alike in each
  // phase.
  connect(pb.mode_button, &QPushButton::clicked, this, [this] { guarded("reader mode button", [this] { toggle_pause(); }); });
  pb.mode_button->setFocusPolicy(Qt::NoFocus);

  // The first phase; hidden, the mark takes its loading look at once.
  set_phase(QStringLiteral("buffering"));
}

// The animations are children of this object and are deleted only after this body, when the
// members their slots use are gone. They are therefore disconnected first and then stopped.
// `_enter` is null when no entrance has been started.
ReaderOverlay::~ReaderOverlay() {
  _frame_timer.stop();
  _linger.stop();
  for (QVariantAnimation* a : {_speed_anim, _loading_anim, _fade, _appear, _enter}) {
    if (a != nullptr) {
      a->disconnect(this);
      a->stop();
    }
  }
}

// Asks the injected cursor source instead of relying on hover events, so it also answers when the
// pointer has not moved. The global position is mapped into the widget's own coordinates, where
// rect() starts at (0, 0).
bool ReaderOverlay::pointer_over(const QWidget* widget) const {
  if (widget == nullptr || !widget->isVisible()) return false;
  return widget->rect().contains(widget->mapFromGlobal(cursor_()));
}

// Called when the source, a button's visibility or text, or the speed row's height changes.
void ReaderOverlay::refit() { fit_controls(DESIGN_WIDTH); }

// ---- Phases ---------------------------------------------------------------------------------------

void ReaderOverlay::set_phase(ReaderPhase value, const QString& message) { set_phase(phase_text(value), message); }

// Derives the whole look from the phase and the message, so calling it again with the stored pair
// restores the card; end_note() relies on that. The old force-open flag must be read before it is
// overwritten: going from "error" to "buffering" collapses the card, while going from "reading" to
// "paused" leaves it as the pointer had it.
void ReaderOverlay::set_phase(const QString& next, const QString& message) {
  surfaces::pebble::PebbleCore& pb = pebble();
  // Whether the phase being left held the card open decides whether the expansion survives it.
  const bool was_forced = pb._force_open;
  phase = next;
  phase_message = message;
  const bool reading = phase == QLatin1String("reading");
  const bool loading_phase = phase == QLatin1String("extracting") || phase == QLatin1String("buffering");
  // The word stays marked only while a reading is under way.
  show_highlight(reading || phase == QLatin1String("paused") ? _highlight_index : -1);
  // The status line, and the description in every case.
  const PhaseLook look = look_of(phase);
  // While reading without a message the status line is hidden, so the word "Reading" reaches only
  // the accessible description. A message replaces the label in any phase and is shown.
  const QString label = reading ? QStringLiteral("Reading") : QString::fromUtf8(look.status);
  const QString text = message.isEmpty() ? label : message;
  if (reading && message.isEmpty()) {
    status->clear();
    status->hide();
  } else {
    status->setText(text);
    status->show();
  }
  setAccessibleDescription(text);
  // The controls.
  play_pause_button->setText(QString::fromUtf8(look.play));
  play_pause_button->setAccessibleName(QString::fromUtf8(look.play_name));
  play_pause_button->setEnabled(look.play_enabled);
  previous_button->setEnabled(look.steps_enabled);
  next_button->setEnabled(look.steps_enabled);
  pb.mode_button->setEnabled(look.play_enabled);
  // An enabled button is named by its action; a disabled one by the status, for example "Preparing
  // speech" in place of "Pause reading".
  const QString mode_name = look.play_enabled ? play_pause_button->accessibleName() : text;
  pb.mode_button->setAccessibleName(mode_name);
  pb.mode_button->setToolTip(mode_name);
  // Some phases hold the card open; the mark falls silent outside a reading.
  pb._force_open = look.forced;
  if (!reading) set_audio_level(0.0);
  // Leaving SUCCESS or ERROR collapses; other changes keep the expansion the pointer gave.
  set_expanded(pb._force_open || (pb._expanded && !was_forced));
  // The loading look while text or audio is still on its way.
  set_loading(loading_phase || (reading && waiting) ? 1.0 : 0.0);
  // The caption holds its last sentence while the next one is being fetched.
  hold_caption(loading_phase && !reveal->armed);
  // The frame timer runs only while something moves.
  check_frame_timer();
  // Runs once the status line, the expansion and the caption's presence have their new values, so
  // the card is sized for the new phase.
  fit_popup();
  update();
}

void ReaderOverlay::toggle_pause() {
  // Changes nothing on the card itself. Finished and failed readings ask to play again; a paused
  // one emits resume_requested first and play_requested after it; any other phase asks for a
  // pause.
  if (phase == QLatin1String("success") || phase == QLatin1String("error")) {
    emit play_requested();
  } else if (phase == QLatin1String("paused")) {
    emit resume_requested();
    emit play_requested();
  } else {
    emit pause_requested();
  }
}

// ---- Content and language -------------------------------------------------------------------------

void ReaderOverlay::set_content(const std::optional<ReaderContent>& content) {
  // Without content the source label is emptied and hidden, but the text direction set by the last
  // content stays.
  if (content) {
    source->setText(source_label(source_text(content->source()), content->complete()));
    source->show();
    set_language(content->language());
  } else {
    source->clear();
    source->hide();
  }
  refit();
}

// Sets the direction that set_sentence() hands to base_direction() along with the text; the
// sentence already on show keeps its layout.
void ReaderOverlay::set_language(const QString& code) { _rtl = languages::is_rtl(code); }

void ReaderOverlay::set_voice(const QString& name) { voice = name; }

void ReaderOverlay::set_translation_available(bool available) {
  language_button->setVisible(available);
  refit();
}

void ReaderOverlay::set_output_language(const std::optional<QString>& code) {
  // No code means no translation is chosen, and the button goes back to its offer. The text's
  // length changes with the language's name, hence the refit at the end.
  if (code) {
    const QString name = languages::english_name(*code);
    language_button->setText(QStringLiteral("Read in %1").arg(name));
    language_button->setAccessibleName(QStringLiteral("Reading in %1. Choose another language").arg(name));
  } else {
    language_button->setText(QStringLiteral("Translate"));
    language_button->setAccessibleName(QStringLiteral("Choose the language to read in"));
  }
  language_button->setToolTip(QStringLiteral("Choose the language to read in"));
  refit();
}

// ---- Speed ----------------------------------------------------------------------------------------

void ReaderOverlay::show_speed(double rate) {
  // Updates the display and emits nothing, so both a chip press and an outside change can use it.
  _speed = rate;
  speed->setText(rate_text(rate) + QStringLiteral("×"));
  speed->setAccessibleName(QStringLiteral("Reading speed ") + rate_text(rate) + QStringLiteral(" times. Change speed"));
  // Comparing doubles exactly works because chips and set_speed() pass values equal to table
  // entries. A rate not in the table would leave the chips unchecked.
  for (std::size_t i = 0; i < speed_chips.size(); ++i) speed_chips[i]->setChecked(records::READER_SPEEDS[i] == rate);
}

// A rate outside the table is ignored and the old one stays. No speed_requested is emitted, so
// applying a stored speed does not come back as a request.
void ReaderOverlay::set_speed(double rate) {
  if (std::find(records::READER_SPEEDS.begin(), records::READER_SPEEDS.end(), rate) == records::READER_SPEEDS.end()) return;
  show_speed(rate);
}

void ReaderOverlay::set_speed_row(bool open) {
  speed_row_open = open;
  if (open) _linger.stop();  // a row opened by the button stays until it is pressed again or a speed is chosen
  const bool running = _speed_anim->state() == QAbstractAnimation::Running;
  // Reversing in mid-flight continues from where the row is: closing at 0.4 animates from 0.4 to 0
  // and does not jump to 1 first.
  const double from = running ? _speed_anim->currentValue().toDouble() : (open ? 0.0 : 1.0);
  // Stopped before the reduced-motion branch as well, since speed_row_step() treats a value as
  // final only when the animation is not running.
  _speed_anim->stop();
  // A hidden widget takes no room in its layout, so the row has to be shown before its height can
  // grow.
  if (open) speed_row->show();
  if (reduced_motion) {
    speed_row_step(open ? 1.0 : 0.0);
    return;
  }
  _speed_anim->setStartValue(from);
  _speed_anim->setEndValue(open ? 1.0 : 0.0);
  _speed_anim->start();
}

// Moves the row's height, its opacity and the card's expanded height together. With a natural
// height of 36, a value of 0.5 gives the row 18 px and the card EXPANDED_HEIGHT + 18. The two end
// states need a stopped animation and a matching `speed_row_open`; anything else is handled as a
// step between them.
void ReaderOverlay::speed_row_step(double value) {
  const double v = std::clamp(value, 0.0, 1.0);
  surfaces::pebble::PebbleCore& pb = pebble();
  const int full = speed_row->sizeHint().height();
  const bool settled = _speed_anim->state() != QAbstractAnimation::Running;
  if (settled && v >= 1.0 && speed_row_open) {
    // Lifts the cap left by the animation, so the open row can take whatever height the layout
    // gives it.
    speed_row->setMaximumHeight(QWIDGETSIZE_MAX);
    speed_row_opacity->setOpacity(1.0);
    speed_row_opacity->setEnabled(false);  // fully shown: painted as it is
    pb._expanded_height = EXPANDED_HEIGHT + full;
  } else if (settled && v <= 0.0 && !speed_row_open) {
    speed_row->hide();
    speed_row_opacity->setOpacity(0.0);
    pb._expanded_height = EXPANDED_HEIGHT;
  } else {
    const int height = static_cast<int>(std::lround(full * v));
    speed_row->setMaximumHeight(height);
    pb._expanded_height = EXPANDED_HEIGHT + height;
    speed_row_opacity->setEnabled(true);
    speed_row_opacity->setOpacity(v);
  }
  refit();
}

// ---- Waiting, loading, notes ----------------------------------------------------------------------

void ReaderOverlay::set_waiting(bool flag) {
  // The flag is stored in any phase but shows only during "reading"; set_phase() looks at it again
  // when that phase begins.
  waiting = flag;
  const bool loading_phase = phase == QLatin1String("extracting") || phase == QLatin1String("buffering");
  set_loading(loading_phase || (phase == QLatin1String("reading") && waiting) ? 1.0 : 0.0);
}

void ReaderOverlay::set_loading(double goal) {
  surfaces::pebble::PebbleCore& pb = pebble();
  const bool running = _loading_anim->state() == QAbstractAnimation::Running;
  // Being at the goal is not enough to return: a running fade may be passing this value on its way
  // elsewhere and has to be stopped.
  if (pb._loading == goal && !running) return;
  _loading_anim->stop();
  // Nobody would see a fade on a hidden card, so the value jumps, as it does for the constructor's
  // first phase.
  if (!isVisible() || reduced_motion) {
    pb._loading = goal;
    check_frame_timer();
    update();
    return;
  }
  // The start time is taken only when the look begins from nothing; a fade turned round halfway
  // keeps the earlier one.
  if (pb._loading == 0.0) pb._loading_born = clock_->monotonic();
  _loading_anim->setStartValue(pb._loading);
  _loading_anim->setEndValue(goal);
  _loading_anim->start();
}

void ReaderOverlay::show_note(const QString& text) {
  // Overwrites the status line but not `phase` or `phase_message`, which is what lets end_note()
  // bring the old text back.
  status->setText(text);
  status->show();
  setAccessibleDescription(text);
  set_expanded(true);
  if (_note_timer == nullptr) {
    _note_timer = new QTimer(this);
    _note_timer->setSingleShot(true);
    _note_timer->setInterval(NOTE_MS);
    connect(_note_timer, &QTimer::timeout, this, [this] { guarded("reader note end", [this] { end_note(); }); });
  }
  // Starting a running timer restarts it, so a second note gets its full NOTE_MS.
  _note_timer->start();
  fit_popup();
}

// Also stops the timer, so a note can be ended early. set_phase() puts back the text of the phase
// that is current now, which may differ from the one the note covered. The card then collapses,
// since show_note() opened it, unless the phase holds it open or the pointer is over it.
void ReaderOverlay::end_note() {
  if (_note_timer != nullptr) _note_timer->stop();
  set_phase(phase, phase_message);
  if (!pebble()._force_open && !pointer_over(this)) set_expanded(false);
}

// ---- Frame timer ----------------------------------------------------------------------------------

void ReaderOverlay::check_frame_timer() {
  const surfaces::pebble::PebbleCore& pb = pebble();
  const bool moving = phase == QLatin1String("reading") || pb._audio_morph > 0 || pb._loading > 0;
  if (moving && isVisible() && !reduced_motion) {
    // start() on an active timer would begin the interval afresh; with the loading fade calling
    // here at each step, ticks could be pushed back again and again.
    if (!_frame_timer.isActive()) _frame_timer.start();
  } else {
    _frame_timer.stop();
  }
}

void ReaderOverlay::frame_tick() {
  // The audio moves first, since this may bring its morph to 0, and then the check can stop the
  // timer.
  advance_audio();
  check_frame_timer();
}

// ---- Placement, show and hide ---------------------------------------------------------------------

void ReaderOverlay::place_on_screen(QScreen* screen) {
  placed_screen = screen;
  pebble()._popup_screen = screen;
  fit_popup();
}

void ReaderOverlay::position_popup(const QRect& area, int width, int height) {
  // Centred on the work area, 18 px above its (inclusive) bottom; half pixels go to the even side.
  const int x = static_cast<int>(std::nearbyint(area.left() + area.width() / 2.0 - width / 2.0));
  // On a work area 1920 by 1040 at the origin, bottom() is 1039, so a card of 360 by 120 rests at
  // x = 780 and y = 901.
  const int y = area.bottom() - height - 18;
  // The resting place is stored without the entrance offset. A resize during the entrance thus
  // keeps the current rise, and each entrance step adds its own offset to a fixed point.
  _rest = QPoint(x, y);
  setGeometry(x, y + static_cast<int>(std::nearbyint(_rise)), width, height);
}

void ReaderOverlay::start_entrance() {
  // A show during an earlier entrance replaces it. deleteLater() leaves the deletion to the event
  // loop, so the object is not destroyed in the middle of one of its own signals.
  if (_enter != nullptr) {
    _enter->stop();
    _enter->deleteLater();
    _enter = nullptr;
  }
  if (reduced_motion) {
    setWindowOpacity(1.0);
    _rise = 0;
    // `_rest` is empty until position_popup() has run once.
    if (_rest) move(*_rest);
    return;
  }
  _enter = new QVariantAnimation(this);
  _enter->setDuration(ENTER_MS);
  _enter->setEasingCurve(QEasingCurve::OutCubic);
  _enter->setStartValue(0.0);
  _enter->setEndValue(1.0);
  connect(_enter, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    guarded("reader entrance", [&] {
      const double value = v.toDouble();
      setWindowOpacity(value);
      // Screen y grows downwards, so the card starts ENTER_RISE below its place and is half that
      // far below when the value is 0.5.
      _rise = ENTER_RISE * (1 - value);
      if (_rest) move(_rest->x(), _rest->y() + static_cast<int>(std::nearbyint(_rise)));
    });
  });
  // The first state is set by hand before starting, so the card is not seen at full opacity in its
  // final place.
  _rise = ENTER_RISE;
  setWindowOpacity(0.0);
  if (_rest) move(_rest->x(), _rest->y() + ENTER_RISE);
  _enter->start();
}

void ReaderOverlay::showEvent(QShowEvent* event) {
  Pebble::showEvent(event);  // ends any exit in progress
  guarded("reader card show", [this] {
    // Applied again on each show, because Qt may have made a new native window since the
    // constructor ran.
    platform::make_no_activate(static_cast<platform::Handle>(winId()));
    fit_popup();
    check_frame_timer();
    // Comes after the fit, because the entrance moves the card relative to `_rest`.
    start_entrance();
  });
}

void ReaderOverlay::hideEvent(QHideEvent* event) {
  guarded("reader card hide", [this] {
    _frame_timer.stop();
    // An animation stopped before its end does not emit finished(), so the ghost is cleared and
    // the text brought back by the direct call that follows.
    _fade->stop();
    finish_fade();
    _loading_anim->stop();
    if (_enter != nullptr) {
      _enter->stop();
      _enter->deleteLater();
      _enter = nullptr;
    }
    // Cutting the entrance short leaves an offset behind; cleared here, it cannot shift a
    // placement made while the card is hidden.
    _rise = 0;
    stop_pebble();
  });
  QFrame::hideEvent(event);
}

void ReaderOverlay::paintEvent(QPaintEvent*) {
  guarded_paint("reader card", [this] {
    QPainter p(this);
    paint_pebble(p);
  });
}

// ---- The sentence ---------------------------------------------------------------------------------

void ReaderOverlay::set_sentence(const QString& sentence_text) {
  // The order matters: the reveal's snapshot and the fade's picture need the old text, so both
  // come before set_plain(); scrolling to the top and playing the reveal need the new text fitted,
  // so they come last.
  const QString next = caption_text(sentence_text);
  surfaces::pebble::PebbleCore& pb = pebble();
  // The spans are taken from the cleaned caption text, not the raw argument, so the indices given
  // to set_word() count words of the text on show.
  _sentence_words = word_spans(next);
  _highlight_index = -1;
  reveal->snapshot();
  begin_fade(next);
  sentence->set_plain(next, sentence_highlight_html(next, -1));
  // While the caption is held, new text is stored but the caption stays absent until
  // hold_caption(false).
  pb._caption_present = !unicode::is_blank(next) && !caption_held;
  show_highlight(-1);
  const QString direction = surfaces::visuals::base_direction(next, _rtl ? QStringLiteral("rtl") : QStringLiteral("ltr"));
  sentence->setLayoutDirection(direction == QLatin1String("rtl") ? Qt::RightToLeft : Qt::LeftToRight);
  fit_popup();
  if (QScrollBar* bar = sentence_scroll->verticalScrollBar()) bar->setValue(0);
  reveal->play();
}

// Runs while the label still has the old sentence. It crossfades only when there is old text in
// view that differs from the new, and no other effect has hold of the caption: an armed reveal, an
// exit or an unfinished appearance rules it out.
void ReaderOverlay::begin_fade(const QString& next) {
  surfaces::pebble::PebbleCore& pb = pebble();
  const bool was_running = _fade->state() == QAbstractAnimation::Running;
  _fade->stop();
  const QString& shown = sentence->plain_text();
  const bool wanted = pb.caption->isVisible() && pb._caption_present && !unicode::is_blank(shown) && shown != next &&
                      !reduced_motion && !reveal->armed && isVisible() && !pb._exiting && pb._caption_alpha >= 1.0;
  if (!wanted) {
    // The fade was stopped above, so its ghost and half-faded text have to be cleared even when no
    // new fade follows.
    finish_fade();
    return;
  }
  if (!was_running) {
    // A running fade keeps the oldest picture: that is what the owner still sees fading.
    const QPixmap picture = sentence_scroll->grab();
    _sentence_ghost->setPixmap(picture);
    _sentence_ghost->move(sentence_scroll->pos());
    _sentence_ghost->resize(sentence_scroll->size());
  }
  _sentence_ghost->show();
  _sentence_ghost->raise();
  // The ghost was just raised, so the reveal is raised again to stay above it.
  reveal->raise();
  _sentence_text_fade->setEnabled(true);
  // Sets the ghost to full and the new text to 0 at once, before the text is swapped, so the new
  // sentence does not flash up.
  fade_step(0.0);
  _fade->start();
}

// The two sentences are not seen over each other: at 0.25 the ghost is at 0.5 and the text at 0,
// at 0.5 both are at 0, and at 0.75 the text is at 0.5.
void ReaderOverlay::fade_step(double value) {
  _sentence_ghost_opacity->setOpacity(std::max(0.0, 1 - 2 * value));
  _text_fade = std::max(0.0, 2 * value - 1);
  apply_text_opacity();
}

// Also called when no fade has run, so it just sets the end state. The empty pixmap lets go of the
// picture.
void ReaderOverlay::finish_fade() {
  _sentence_ghost->hide();
  _sentence_ghost->setPixmap(QPixmap());
  _text_fade = 1;
  apply_text_opacity();
}

// The sentence fade and the caption's appearance each keep their own factor and meet here, so
// neither overwrites the other: 0.5 and 0.5 give 0.25. At 1 the effect is switched off.
void ReaderOverlay::apply_text_opacity() {
  const double product = _text_fade * pebble()._caption_alpha;
  _sentence_text_fade->setOpacity(product);
  _sentence_text_fade->setEnabled(product < 1);
}

// Holding takes the caption away without clearing its text. The appearance plays only when the
// caption goes from absent to present, so calling this repeatedly with the same flag does not
// restart it.
void ReaderOverlay::hold_caption(bool held) {
  surfaces::pebble::PebbleCore& pb = pebble();
  const bool was_present = pb._caption_present;
  caption_held = held;
  pb._caption_present = !unicode::is_blank(sentence->plain_text()) && !held;
  if (pb._caption_present && !was_present) {
    _appear->stop();
    if (!isVisible() || reduced_motion) {
      pb._caption_alpha = 1.0;
    } else {
      pb._caption_alpha = 0.0;
      _appear->setStartValue(0.0);
      _appear->setEndValue(1.0);
      _appear->start();
    }
    apply_text_opacity();
  }
}

// Brings the caption back at full strength, with any appearance cut short, and fits the card
// before arming the reveal. While `reveal->armed` is set, loading phases do not hold the caption
// and begin_fade() stands aside.
void ReaderOverlay::begin_translation_reveal() {
  hold_caption(false);
  _appear->stop();
  pebble()._caption_alpha = 1.0;
  apply_text_opacity();
  fit_popup();
  reveal->arm();
}

void ReaderOverlay::cancel_translation_reveal() { reveal->disarm(); }

void ReaderOverlay::set_word(int index) {
  const int count = static_cast<int>(_sentence_words.size());
  // An index outside the sentence counts as no word, so a late position from a longer sentence
  // clears the mark and does not read past the spans.
  const int wanted = index >= 0 && index < count ? index : -1;
  const QString html = sentence_highlight_html(sentence->plain_text(), wanted);
  // The index alone is not enough: set_phase() can take the mark off the label while
  // `_highlight_index` still remembers the word.
  if (wanted == _highlight_index && html == sentence->html()) return;
  _highlight_index = wanted;
  show_highlight(wanted);
}

// Draws the mark without changing `_highlight_index`. That is how set_phase() can hide the word
// during loading and show the same one again when reading resumes.
void ReaderOverlay::show_highlight(int index) {
  const int count = static_cast<int>(_sentence_words.size());
  const int shown = index >= 0 && index < count ? index : -1;
  const QString html = sentence_highlight_html(sentence->plain_text(), shown);
  // The label is touched only when its markup changes, so repeated calls for the same word leave
  // it alone.
  if (html != sentence->html()) sentence->set_plain(sentence->plain_text(), html);
  if (shown < 0) return;
  // Follows the word by its first character and scrolls just far enough to keep that point 12 px
  // from the sides and 24 px from the top and bottom. Without a rectangle the view stays where it
  // is.
  const std::optional<QRect> at = plain_text_char_rect(*sentence, _sentence_words[shown].start, html);
  if (at) sentence_scroll->ensureVisible(at->center().x(), at->center().y(), 12, 24);
}

}  // namespace vesk::reader::ui
