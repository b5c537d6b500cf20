/*
 * Builds the reader voice chooser: one card per voice option, a combo for the sample language and
 * a button that shows or hides the cards other than the chosen one. A click or key on a card emits
 * its voice, which VoicePicker takes in set_selected(); that marks the cards, updates what is
 * visible and then signals a real change. A Preview click takes the same path first and then goes
 * out with the language resolved at that moment. Progress comes back through set_preview_state(),
 * which swaps a card's button for moving bars.
 */
#include "reader/ui/voice_picker.h"

#include "platform/win32.h"
#include "reader/reader_voices.h"
#include "records/languages.h"
#include "records/storage.h"
#include "surfaces/glass.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/handler_guard.h"
#include "surfaces/paint_guard.h"
#include "surfaces/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

namespace vesk::reader::ui {

namespace theme = surfaces::theme;
namespace languages = records::languages;
using surfaces::guarded;
using surfaces::guarded_paint;

namespace {

QLabel* plain_label(const QString& text, const QString& name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setOpenExternalLinks(false);
  // A label without text interaction ignores mouse presses, so a click on the name or tone reaches
  // the card and chooses the voice.
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  return l;
}

// An absent test means full motion. The answer starts as false, so that is also the result if
// guarded() comes back before the test has finished.
bool ask(const std::function<bool()>& test) {
  if (!test) return false;
  bool answer = false;
  guarded("voice chooser reduced motion", [&] { answer = test(); });
  return answer;
}

}  // namespace

// ---- The pulse --------------------------------------------------------------------------------------

PreviewPulse::PreviewPulse(std::function<bool()> reduced, QWidget* parent) : QWidget(parent), reduced_(std::move(reduced)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer.setInterval(16);
  connect(&timer, &QTimer::timeout, this, [this] { guarded("voice pulse tick", [this] { pulse_tick(); }); });
}

bool PreviewPulse::is_reduced() const { return ask(reduced_); }

void PreviewPulse::set_mode(const QString& next) {
  mode = next;
  update();
}

// Restarts the animation from phase 0 and records the wish to run apart from the timer: while the
// widget is hidden, running_ stays true and showEvent() starts the timer later. Under reduced
// motion no timer runs and update() paints the bars at a standstill.
void PreviewPulse::start() {
  phase = 0;
  running_ = true;
  if (!is_reduced() && isVisible()) {
    timer.start();
  } else {
    timer.stop();
  }
  update();
}

// Clearing running_ keeps a later showEvent() from starting the timer again.
void PreviewPulse::stop() {
  running_ = false;
  timer.stop();
}

void PreviewPulse::pulse_tick() {
  // One 16 ms interval adds 0.016, so the phase runs in nominal seconds. It counts ticks, not
  // elapsed time, so late ticks slow the bars rather than make them jump.
  phase += 0.016;
  update();
}

void PreviewPulse::hideEvent(QHideEvent* event) {
  timer.stop();  // a hidden pulse keeps no timer
  QWidget::hideEvent(event);
}

void PreviewPulse::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Takes up an animation that was started while hidden or cut off by hiding; the phase goes on
  // from where it stood.
  if (running_ && !is_reduced()) timer.start();
}

void PreviewPulse::paintEvent(QPaintEvent*) {
  guarded_paint("voice pulse", [this] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const std::vector<double> heights = theme::bar_heights(QStringLiteral("transcribing"), 0.6, phase, is_reduced());
    const QString ink = mode == QLatin1String("playing") ? theme::CYAN : theme::MUTED;
    theme::paint_bars(p, (width() - 31) / 2.0, height() / 2.0, heights, height() / 2.0 - 1, 3, 4, ink);
  });
}

// ---- The dot ----------------------------------------------------------------------------------------

GlowDot::GlowDot(double r, QWidget* parent, const QString& c, double g)
    : QWidget(parent), radius(r), color(c.isEmpty() ? theme::CYAN : c), glow(g) {
  // Leaves 4 pixels beyond the dot on each side: radius 3 gives a widget of 14 by 14.
  const int side = static_cast<int>(2 * radius + 8);
  setFixedSize(side, side);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GlowDot::paintEvent(QPaintEvent*) {
  guarded_paint("voice dot", [this] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    theme::paint_dot(p, QRectF(rect()).center(), radius, QColor(color), glow);
  });
}

// ---- The card ---------------------------------------------------------------------------------------

QString VoiceCard::style_sheet() {
  const QString card = QStringLiteral("QFrame#readerVoiceCard");
  // The base rule draws a border in the card's own colour, so its 1-pixel room is already there
  // and nothing shifts when the chosen or focus rule makes it visible.
  return card + " { background: " + theme::CARD + "; border: 1px solid " + theme::CARD + "; border-radius: 8px; }\n" +
         card + "[chosen=\"true\"] { border: 1px solid " + theme::CYAN + "; background: " + theme::rgba(theme::CYAN, 30) + "; }\n" +
         card + ":focus { border: 1px solid " + theme::CYAN + "; }\n" +
         "QLabel#readerVoiceName { color: " + theme::TEXT + "; font-weight: 600; background: transparent; }\n" +
         "QLabel#readerVoiceTone { color: " + theme::W_MUTED + "; font-size: 12px; background: transparent; }\n" +
         "QPushButton { background: " + theme::RAISED + "; color: " + theme::TEXT + "; border: 1px solid " + theme::EDGE +
         "; border-radius: 6px; padding: 5px 10px; }\n" +
         "QPushButton:hover { background: " + theme::RAISED_HOVER + "; }\n" +
         "QPushButton:disabled { color: " + theme::W_MUTED + "; border-color: " + theme::LINE + "; background: " + theme::CARD + "; }";
}

VoiceCard::VoiceCard(const QString& voice_name, const QString& tone, std::function<bool()> reduced, QWidget* parent)
    : QFrame(parent), voice(voice_name), descriptor(tone) {
  setObjectName(QStringLiteral("readerVoiceCard"));
  setAccessibleName(QStringLiteral("%1, %2 reader voice").arg(voice, descriptor));
  setFocusPolicy(Qt::StrongFocus);
  // Set before the style sheet, so the first polish already finds a value for the chosen selector.
  setProperty("chosen", false);
  setStyleSheet(style_sheet());

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(10);
  dot = new GlowDot(3, this);
  dot->hide();
  name_label = plain_label(voice, QStringLiteral("readerVoiceName"), this);
  tone_label = plain_label(descriptor, QStringLiteral("readerVoiceTone"), this);
  preview_button = new QPushButton(QStringLiteral("Preview"), this);
  preview_button->setAccessibleName(QStringLiteral("Preview %1").arg(voice));
  pulse = new PreviewPulse(std::move(reduced), this);
  // The pulse takes the button's preferred size, which keeps the row from jumping when set_state()
  // swaps the two.
  pulse->setFixedSize(preview_button->sizeHint());
  pulse->hide();
  row->addWidget(dot);
  row->addWidget(name_label);
  row->addWidget(tone_label, 1);
  row->addWidget(preview_button);
  row->addWidget(pulse);

  connect(preview_button, &QPushButton::clicked, this, [this] {
    guarded("voice card preview", [this] {
      emit selected(voice);  // previewing a voice also chooses it, saved before the preview is asked for
      emit preview_requested(voice);
    });
  });
}

void VoiceCard::set_preview_language_name(const QString& name) {
  preview_button->setAccessibleName(QStringLiteral("Preview %1 in %2").arg(voice, name));
}

void VoiceCard::choose() { emit selected(voice); }

void VoiceCard::set_chosen(bool chosen) {
  setProperty("chosen", chosen);
  dot->setVisible(chosen);
  // Qt does not evaluate property selectors again when a dynamic property changes; without
  // unpolish and polish the card would keep its former border and background.
  style()->unpolish(this);
  style()->polish(this);
  update();
}

void VoiceCard::set_state(const QString& next) {
  // A repeated report returns here, so bars that already move are not thrown back to phase 0.
  // Going from loading to playing does restart them.
  if (next == state) return;
  state = next;
  if (state == QLatin1String("loading") || state == QLatin1String("playing")) {
    pulse->set_mode(state);
    pulse->setAccessibleName(QStringLiteral("%1 sample %2").arg(voice, state));
    preview_button->hide();
    pulse->show();
    pulse->start();
  } else {
    pulse->stop();
    pulse->hide();
    preview_button->show();
  }
}

void VoiceCard::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    guarded("voice card press", [this] { choose(); });
  }
  QFrame::mousePressEvent(event);
}

void VoiceCard::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      guarded("voice card key", [this] { choose(); });
      event->accept();
      return;
    default: QFrame::keyPressEvent(event);
  }
}

// ---- The picker -------------------------------------------------------------------------------------

VoicePicker::VoicePicker(const QString& voice, const QString& language, KeyboardLanguage keyboard, QWidget* parent,
                         std::function<bool()> reduced_motion)
    : VoiceChooser(parent),
      selected_(records::READER_VOICES.contains(voice) ? voice : QStringLiteral("Kore")),
      keyboard_(keyboard ? std::move(keyboard)
                         : KeyboardLanguage([] { return languages::language_for_layout(platform::current_layout()); })),
      reduced_(std::move(reduced_motion)) {
  // The initial voice is checked against READER_VOICES, but the cards come from VOICE_OPTIONS and
  // set_selected() ignores a name without a card. A voice must therefore be in both tables, above
  // all "Kore", which is the fallback.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  // The header: the caption and the sample-language combo.
  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  caption = plain_label(QStringLiteral("Hear samples in"), QStringLiteral("readerVoiceTone"), this);
  combo = new theme::GlassCombo(this);
  combo->setAccessibleName(QStringLiteral("Voice sample language"));
  combo->setMinimumWidth(260);
  // This item must stay at index 0: refresh_keyboard_language() rewrites its text there, and a
  // stored code without a match falls back to it.
  combo->addItem(QStringLiteral("Your keyboard language"), QStringLiteral("auto"));
  for (const auto& [code, label] : languages::choices()) combo->addItem(label, code);
  header->addWidget(caption);
  header->addWidget(combo);
  header->addStretch();
  column->addLayout(header);

  // The stored sample language, set before the change signal is connected so building emits nothing.
  const QString wanted = languages::normalize(language).value_or(QStringLiteral("auto"));
  // A stored "de" has become "de-DE" and is found; "auto" names no language, so normalize() gives
  // nothing and value_or() puts it back. findData() answers -1 for no match.
  const int at = combo->findData(wanted);
  combo->setCurrentIndex(at >= 0 ? at : 0);
  connect(combo, &QComboBox::currentIndexChanged, this, [this] { guarded("voice sample language", [this] { on_combo_changed(); }); });

  // One card per voice, in the table's order.
  for (const VoiceOption& option : VOICE_OPTIONS) {
    auto* c = new VoiceCard(option.name, option.descriptor, reduced_, this);
    connect(c, &VoiceCard::selected, this, [this](const QString& v) { guarded("voice card chosen", [&] { set_selected(v); }); });
    connect(c, &VoiceCard::preview_requested, this, [this](const QString& v) {
      // The language is resolved at the click, so "auto" follows a layout switched since the
      // picker was shown.
      guarded("voice card preview request", [&] { emit preview_requested(v, resolved_language()); });
    });
    column->addWidget(c);
    cards.emplace_back(option.name, c);
  }

  // The keyboard's language in the first item and on every Preview button.
  refresh_keyboard_language();

  // The expand button.
  expand_button = new QPushButton(QStringLiteral("Show all voices"), this);
  expand_button->setObjectName(QStringLiteral("quiet"));
  expand_button->setAccessibleName(QStringLiteral("Show all reader voices"));
  column->addWidget(expand_button, 0, Qt::AlignLeft);
  connect(expand_button, &QPushButton::clicked, this, [this] { guarded("voice chooser expand", [this] { toggle_expanded(); }); });

  // The initial voice, without emitting.
  column->addStretch();
  // Must come after the cards and expand_button exist, since show_cards() writes to both.
  set_selected(selected_, false);
}

VoiceCard* VoicePicker::card(const QString& voice) const {
  for (const auto& [name, c] : cards) {
    if (name == voice) return c;
  }
  return nullptr;
}

QString VoicePicker::preview_language() const {
  const QVariant data = combo->currentData();
  return data.isValid() && !data.toString().isEmpty() ? data.toString() : QStringLiteral("auto");
}

void VoicePicker::set_preview_enabled(bool enabled) {
  for (const auto& [name, c] : cards) c->preview_button->setEnabled(enabled);
}

void VoicePicker::set_preview_state(const QString& voice, const QString& state) {
  // The other cards go to idle, so at most one shows bars; a name without a card idles them all.
  for (const auto& [name, c] : cards) c->set_state(name == voice ? state : QStringLiteral("idle"));
}

void VoicePicker::set_preview_state(const QString& voice, const QString&, const QString& state) {
  set_preview_state(voice, state);
}

void VoicePicker::set_selected(const QString& voice, bool emit_change) {
  if (card(voice) == nullptr) return;
  // Compared before selected_ is overwritten. The signal goes out last, so a listener that asks
  // selected_voice() gets the new voice and the cards already agree with it.
  const bool changed = voice != selected_;
  selected_ = voice;
  for (const auto& [name, c] : cards) c->set_chosen(name == voice);
  show_cards();
  if (emit_change && changed) emit voice_selected(voice);
}

void VoicePicker::show_cards() {
  for (const auto& [name, c] : cards) c->setVisible(expanded || name == selected_);
  expand_button->setText(expanded ? QStringLiteral("Show fewer") : QStringLiteral("Show all voices"));
}

void VoicePicker::toggle_expanded() {
  expanded = !expanded;
  show_cards();
}

QString VoicePicker::keyboard_tag() const {
  std::optional<QString> tag;
  try {
    // normalize() maps a bare "de" to "de-DE" and gives nothing for an empty or unknown tag, which
    // then ends as DEFAULT, like a source that throws.
    tag = languages::normalize(keyboard_());
  } catch (...) {
    tag.reset();  // a failing keyboard source reads as the default language
  }
  return tag.value_or(languages::DEFAULT);
}

QString VoicePicker::resolved_language() const {
  const QString chosen = preview_language();
  return chosen == QLatin1String("auto") ? keyboard_tag() : chosen;
}

// The two texts can name different languages: with a German keyboard and French picked in the
// combo, the first item reads "Deutsch" while the buttons announce "in French". Changing an item's
// text does not fire currentIndexChanged, so this cannot loop with on_combo_changed().
void VoicePicker::refresh_keyboard_language() {
  combo->setItemText(0, QStringLiteral("Your keyboard language — ") + languages::display_name(keyboard_tag()));
  const QString name = languages::english_name(resolved_language());
  for (const auto& [voice, c] : cards) c->set_preview_language_name(name);
}

void VoicePicker::on_combo_changed() {
  refresh_keyboard_language();
  // Sends "auto" itself, not the tag it stands for now, so a listener that keeps the value goes on
  // following the keyboard.
  emit preview_language_changed(preview_language());
}

void VoicePicker::showEvent(QShowEvent* event) {
  VoiceChooser::showEvent(event);
  // The layout may have changed while the picker was hidden, so the names are worked out again.
  guarded("voice chooser show", [this] { refresh_keyboard_language(); });
}

}  // namespace vesk::reader::ui
