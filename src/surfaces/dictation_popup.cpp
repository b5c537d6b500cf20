/*
 * Runs the dictation card: a caption with the live text over a row of controls, whose look follows
 * the current phase. `set_state` is the hub: it passes the phase to the base, then sets texts,
 * enabled buttons and whether the card is held open. The other setters store a value, update their
 * own button or label, and have the controls fitted again. Buttons do no work themselves but emit
 * signals for the owner to act on. Several offers (activity text, report, copy) are withdrawn by
 * `set_state`, so they have to be made after the phase they belong to.
 */
#include "surfaces/dictation_popup.h"

#include "records/languages.h"
#include "surfaces/plain_label.h"
#include "surfaces/handler_guard.h"
#include "surfaces/live_screen.h"
#include "surfaces/paint_guard.h"
#include "surfaces/visuals.h"
#include "text/polish_styles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>

namespace vesk::surfaces {

namespace languages = records::languages;
namespace polish = text::polish;

// In these phases the visible status label is hidden, but the same words still go into the
// accessible description.
const QStringList DictationPopup::SILENT_PHASES = {QStringLiteral("recording")};
const QString DictationPopup::TOOLTIP =
    QStringLiteral("Hover for controls. Click the microphone to finish. Escape cancels.");

namespace {

QPushButton* plain_button(const QString& text, const QString& accessible, const QString& tip, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setAccessibleName(accessible);
  if (!tip.isEmpty()) b->setToolTip(tip);
  // Without a focus policy, a click on the button does not move keyboard focus to it.
  b->setFocusPolicy(Qt::NoFocus);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}


const QString POLISH_TIP = QStringLiteral("Rewrite this dictation in another tone when you finish");

}  // namespace

DictationPopup::DictationPopup(QWidget* parent, std::shared_ptr<Clock> clock, pebble::CursorSource cursor)
    : Pebble(parent, true, true, clock) {
  // The ribbon is a floating card (the base built the non-activating tool window and its tick).
  // The pebble, which also clears the ribbon's fixed card size.
  init_pebble(QStringLiteral("dictation"), clock, std::move(cursor));
  // Valid from here on because `init_pebble` has run; the caption and control widgets below are
  // built into the parts it provides.
  pebble::PebbleCore& pb = pebble();
  // The design width and the least expanded height.
  pb._base_width = DESIGN_WIDTH;
  pb._expanded_width = DESIGN_WIDTH;
  pb._expanded_height = EXPANDED_HEIGHT;
  // Named for assistive technology and the event script; the frameless card shows no title bar.
  setWindowTitle(QStringLiteral("Vesk dictation"));

  // The caption: the one rich-text label, its scroll area and the reveal over the bubble.
  caption_content = new QLabel();
  caption_content->setTextFormat(Qt::RichText);
  caption_content->setWordWrap(true);
  caption_content->setOpenExternalLinks(false);
  caption_content->setTextInteractionFlags(Qt::NoTextInteraction);
  caption_content->setStyleSheet(QStringLiteral("font-size: 14px; color: #EEF6FA; background: transparent;"));
  caption_content->setAccessibleName(QStringLiteral("Live dictation text"));
  caption_scroll = new QScrollArea();
  // The scroll area takes ownership of the label, which was made without a parent.
  caption_scroll->setWidget(caption_content);
  // Lets the label follow the width of the scroll area, so its text wraps there and grows
  // downwards; sideways scrolling is off.
  caption_scroll->setWidgetResizable(true);
  caption_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  caption_scroll->setFrameShape(QFrame::NoFrame);
  caption_scroll->setFocusPolicy(Qt::NoFocus);
  pb.caption_layout->addWidget(caption_scroll);
  // The core gets the same two widgets this class goes on using, so they must not be replaced on
  // one side alone.
  pb.caption_content = caption_content;
  pb.caption_scroll = caption_scroll;
  // The callback reads `reduced` when it is called, so a later change of that setting counts
  // without rebuilding the reveal.
  reveal = new translation_reveal::TranslationReveal(pb.caption, caption_scroll, [this] { return reduced; }, clock);
  pb.reveal = reveal;

  // The control row.
  auto* row = new QHBoxLayout(pb.controls);
  row->setContentsMargins(56, 6, 8, 6);
  row->setSpacing(8);
  status_label = plain_label(QStringLiteral("Listening"), pb.controls);
  translate_button = plain_button(QStringLiteral("Translate"), QStringLiteral("Choose the language to write in"),
                                  QStringLiteral("Choose the language to write this dictation in"), pb.controls);
  polish_button = plain_button(QStringLiteral("Polish"), QStringLiteral("Polish this dictation in another tone"),
                               POLISH_TIP, pb.controls);
  language_label = plain_label(QStringLiteral("EN"), pb.controls);
  language_label->setStyleSheet(QStringLiteral("color: #A8BEC9; font-size: 11px;"));
  language_label->setToolTip(languages::english_name(language));
  finish_button = plain_button(QStringLiteral("Finish"), QStringLiteral("Finish dictation"), QString(), pb.controls);
  finish_button->setObjectName(QStringLiteral("primary"));
  report_button = plain_button(QStringLiteral("Report"), QStringLiteral("Report an insertion problem"), QString(), pb.controls);
  cancel_button = plain_button(QStringLiteral("×"), QStringLiteral("Cancel dictation"), QStringLiteral("Cancel · Escape"),
                               pb.controls);
  cancel_button->setFixedWidth(32);
  cancel_button->setStyleSheet(QStringLiteral("font-size: 18px;"));
  // The stretch gives the status text the spare width while it is shown, which keeps the buttons
  // at the right end.
  row->addWidget(status_label, 1);
  row->addWidget(translate_button);
  row->addWidget(polish_button);
  row->addWidget(language_label);
  row->addWidget(finish_button);
  row->addWidget(report_button);
  row->addWidget(cancel_button);
  // These three start hidden and appear when `set_translation_available`, `set_polish_available`
  // or `set_report_available` offers them.
  translate_button->hide();
  polish_button->hide();
  report_button->hide();

  connect(translate_button, &QPushButton::clicked, this,
          [this] { guarded("card translate", [this] { emit translate_requested(); }); });
  connect(polish_button, &QPushButton::clicked, this, [this] { guarded("card polish", [this] { emit polish_requested(); }); });
  connect(report_button, &QPushButton::clicked, this, [this] { guarded("card report", [this] { emit report_requested(); }); });
  connect(cancel_button, &QPushButton::clicked, this, [this] { guarded("card cancel", [this] { emit cancel_requested(); }); });
  connect(finish_button, &QPushButton::clicked, this, [this] { guarded("card finish", [this] { on_finish_clicked(); }); });

  // The Polish texts, the microphone, the card's tooltip, a first layout.
  refresh_polish_texts();
  connect(pb.mode_button, &QPushButton::clicked, this, [this] { guarded("card microphone", [this] { on_mode_clicked(); }); });
  setToolTip(TOOLTIP);
  fit_popup();
}

DictationPopup::~DictationPopup() = default;

// Prefers the table's form of the code and falls back to the code as given, then keeps the part
// before the first hyphen: "pt-BR" is shown as "PT".
QString DictationPopup::language_tag(const QString& code) {
  const QString table = languages::normalize(code).value_or(code);
  return table.section(QLatin1Char('-'), 0, 0).toUpper();
}

void DictationPopup::set_state(const QString& new_phase, const std::optional<QString>& new_language) {
  pebble::PebbleCore& pb = pebble();
  // Comes before the early return, so any phase change takes the report offer back.
  // `set_report_available` must therefore be called after the error phase is set.
  report_button->hide();
  if (new_phase == QLatin1String("recording")) {
    // A new dictation takes back a card that is still leaving, its wave learned afresh.
    reset_exit();
    pb._wave.reset();
  } else if (pb._exiting) {
    return;  // a departing card keeps its last look
  }
  // Must be read before the flag is overwritten further down, because the last line needs to know
  // whether the previous phase held the card open.
  const bool was_forced = pb._force_open;
  // The base call goes first: everything below reads the members `phase` and `language`, not the
  // arguments.
  VoiceRibbon::set_state(new_phase, new_language);

  // An activity text belongs to the phase it was set in, so it must not carry over into the next
  // one.
  activity.clear();
  const QString label = header_text();
  if (SILENT_PHASES.contains(phase)) {
    status_label->clear();  // it would only repeat the phase
    status_label->hide();
  } else {
    status_label->setText(label);
    status_label->show();
  }
  setAccessibleDescription(label);

  language_label->setText(language_tag(language));
  language_label->setToolTip(languages::english_name(language));

  const bool recording = phase == QLatin1String("recording");
  // A new recording withdraws the copy offer of an earlier dictation, so a later error shows Copy
  // only after `set_copy_available(true)` is called again.
  if (recording) copy_available = false;
  refresh_finish();
  translate_button->setEnabled(recording);
  polish_button->setEnabled(recording);
  pb.mode_button->setEnabled(recording);
  pb._force_open = phase == QLatin1String("error");
  // Brings the sound level down to rest, since `set_level` stops passing levels on outside
  // recording and the last one would otherwise stand.
  if (!recording) set_audio_level(0.0);
  // An error opens the card. When it ends, a card that was open because of it closes, while one
  // already open in an ordinary phase stays open: going from recording to transcribing changes
  // nothing, going from error to recording collapses it.
  set_expanded(pb._force_open || (pb._expanded && !was_forced));
}

// One button has two roles, Copy in the error phase and Finish in the others. `on_finish_clicked`
// makes the same phase test to pick its signal, so the two must be changed together. Running this
// also turns "Copied" back into "Copy".
void DictationPopup::refresh_finish() {
  const bool error = phase == QLatin1String("error");
  // The stored flags survive an error untouched, so both buttons come back by themselves when the
  // next phase begins.
  translate_button->setVisible(translation_available && !error);
  polish_button->setVisible(polish_available && !error);
  if (error) {
    finish_button->setText(QStringLiteral("Copy"));
    finish_button->setAccessibleName(QStringLiteral("Copy the dictated words"));
    finish_button->setVisible(copy_available);
    finish_button->setEnabled(copy_available);
  } else {
    finish_button->setText(QStringLiteral("Finish"));
    finish_button->setAccessibleName(QStringLiteral("Finish dictation"));
    finish_button->setVisible(true);
    finish_button->setEnabled(phase == QLatin1String("recording"));
  }
  refit();
}

// Needed after a change of a button's text or visibility, since that changes the room the row
// takes. It fits from the base width, not the current one, so earlier growth does not add up.
void DictationPopup::refit() { fit_controls(pebble()._base_width); }

void DictationPopup::on_finish_clicked() {
  if (phase == QLatin1String("error")) {
    emit copy_requested();
    // Stays until `refresh_finish` runs again, through a new state or a new copy offer.
    finish_button->setText(QStringLiteral("Copied"));
    refit();
  } else {
    emit stop_requested();
  }
}

void DictationPopup::on_mode_clicked() {
  // Outside recording a click does nothing; `set_state` disables the button then as well.
  if (phase == QLatin1String("recording")) emit stop_requested();
}

void DictationPopup::set_translation_available(bool available) {
  // Stored even during an error, when the button stays hidden, so that `refresh_finish` can show
  // it afterwards.
  translation_available = available;
  translate_button->setVisible(available && phase != QLatin1String("error"));
  refit();
}

void DictationPopup::set_polish_available(bool available) {
  polish_available = available;
  polish_button->setVisible(available && phase != QLatin1String("error"));
  refresh_polish_texts();
  refit();
}

void DictationPopup::set_polish_style(const std::optional<QString>& style) {
  // An unknown style counts as none, so `refresh_polish_texts` looks up titles only for styles
  // that `is_style` accepts.
  polish_style = style && polish::is_style(*style) ? style : std::nullopt;
  refresh_polish_texts();
  refit();
}

void DictationPopup::refresh_polish_texts() {
  if (polish_style) {
    const QString title = polish::STYLE_TITLES(*polish_style);
    polish_button->setText(QStringLiteral("Polish: ") + title);
    polish_button->setAccessibleName(QStringLiteral("Polish: ") + title + QStringLiteral(". Choose another style"));
  } else {
    polish_button->setText(QStringLiteral("Polish"));
    polish_button->setAccessibleName(QStringLiteral("Polish this dictation in another tone"));
  }
  polish_button->setToolTip(POLISH_TIP);
}

void DictationPopup::set_output_language(const std::optional<QString>& target) {
  // Changes what the card says and emits nothing, so the owner can call it in answer to
  // `translate_requested` without causing another request.
  output_language = target;
  if (target) {
    const QString name = languages::english_name(*target);
    translate_button->setText(QStringLiteral("Translate to %1").arg(name));
    translate_button->setAccessibleName(QStringLiteral("Writing in %1. Choose another language").arg(name));
  } else {
    translate_button->setText(QStringLiteral("Translate"));
    translate_button->setAccessibleName(QStringLiteral("Choose the language to write in"));
  }
  refit();
}

void DictationPopup::set_activity(const QString& text) {
  // Kept in any phase but shown only while transcribing. An empty text brings the phase's own
  // header back, so the label is not left blank.
  activity = text;
  if (phase == QLatin1String("transcribing")) {
    const QString shown = activity.isEmpty() ? header_text() : activity;
    status_label->setText(shown);
    status_label->setVisible(true);
    setAccessibleDescription(shown);
    refit();
  }
}

void DictationPopup::set_copy_available(bool available) {
  copy_available = available;
  refresh_finish();
}

void DictationPopup::set_report_available(bool available) {
  report_button->setVisible(available && phase == QLatin1String("error"));
  refit();
}

// These calls are handed straight to `reveal`; the earlier caption it works with is captured by
// the snapshot in `resize_to_content`.
void DictationPopup::begin_translation_reveal() { reveal->arm(); }
void DictationPopup::reveal_translation(bool more) { reveal->play(more); }
void DictationPopup::cancel_translation_reveal() { reveal->disarm(); }

void DictationPopup::resize_to_content() {
  // Does nothing until both the pebble and the caption label exist, so an early call cannot reach
  // either of them.
  if (!has_pebble() || caption_content == nullptr) return;
  pebble::PebbleCore& pb = pebble();
  // A notice turns the caption on even when the transcript is switched off.
  pb._caption_enabled = show_transcript || !notice.isEmpty();
  pb._caption_present = document != nullptr;
  reveal->snapshot();  // the caption as it still reads
  // Without a document the label is emptied, so old words do not linger.
  caption_content->setText(document ? document->toHtml() : QString());
  fit_popup();
  // Scrolls to the newest words at the bottom. This follows the fitting, since the bar's maximum
  // depends on the new text and size.
  if (QScrollBar* bar = caption_scroll->verticalScrollBar()) bar->setValue(bar->maximum());
}

void DictationPopup::place(const platform::Target& target, const QString& mode, std::optional<QSize> popup_size) {
  // Placing a card that is still leaving takes it back first, so it does not go on disappearing at
  // its new position.
  if (has_pebble() && pebble()._exiting) reset_exit();
  VoiceRibbon::place(target, mode, popup_size);
  if (!has_pebble()) return;
  // Reads `placed_screen` after the base has placed the card, and before `fit_popup`, so the
  // layout works with the new screen.
  pebble()._popup_screen = live_screen(placed_screen);
  fit_popup();
}

void DictationPopup::position_popup(const QRect& area, int width, int height) {
  // Caret mode without a stored target is docked in the area like the other modes.
  if (placed_mode == QLatin1String("caret") && placed_target) {
    // The ribbon's placement by name: it sets the geometry and never lays out again.
    VoiceRibbon::place(*placed_target, QStringLiteral("caret"), QSize(width, height));
  } else {
    pebble().dock(area, width, height);
  }
}

void DictationPopup::set_level(double value) {
  VoiceRibbon::set_level(value);
  // Passes on `level()`, the value the base holds after the call above, not the raw input, so the
  // order of the two lines matters.
  if (phase == QLatin1String("recording")) set_audio_level(level());
}

void DictationPopup::advance(std::optional<double> now) {
  // The base moves first, then the audio wave, within the same tick.
  VoiceRibbon::advance(now);
  advance_audio();
}

void DictationPopup::paintEvent(QPaintEvent*) {
  guarded_paint("dictation card", [this] {
    if (!has_pebble()) return;
    QPainter p(this);
    paint_pebble(p);
  });
}

// Skips the base handlers, so a press on the bare card starts nothing here; the buttons receive
// their own presses.
void DictationPopup::mousePressEvent(QMouseEvent* event) { event->ignore(); }

void DictationPopup::hideEvent(QHideEvent* event) {
  VoiceRibbon::hideEvent(event);
  // Ends the pebble's activity once the card is hidden.
  stop_pebble();
}

void DictationPopup::showEvent(QShowEvent* event) {
  // Fitted before the base handler runs, so the card appears at the size its present content
  // needs.
  fit_popup();
  Pebble::showEvent(event);
}

}  // namespace vesk::surfaces
