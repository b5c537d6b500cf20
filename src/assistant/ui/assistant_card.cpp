/*
 * Shows an assistant run on a floating card. A state name is looked up in two tables: one gives
 * the header text, the other the phase handed to the inherited ribbon. State, level and countdown
 * updates carry a generation and are dropped unless it equals generation_, which begin adopts and
 * clear moves past. An accepted update_state resets the level, the body and the follow-up row, so
 * set_level and set_followup have to come after it. Button clicks and the ribbon's own cancel and
 * stop requests leave as signals, and the listener acts on the run.
 */
#include "assistant/ui/assistant_card.h"

#include "core/unicode.h"
#include "platform/os/installed.h"
#include "platform/os/windows.h"
#include "platform/win32.h"
#include "surfaces/handler_guard.h"
#include "surfaces/theme.h"

#include <QHBoxLayout>
#include <QShowEvent>

#include <algorithm>
#include <cmath>

namespace vesk::assistant::ui {

// The keys double as the list of states update_state accepts. A state added here needs an entry in
// PHASES as well, or the ribbon is given an empty phase.
const QMap<QString, QString> LABELS = {
    {QStringLiteral("idle"), QStringLiteral("Ready")},
    {QStringLiteral("listening"), QStringLiteral("Listening")},
    {QStringLiteral("planning"), QStringLiteral("Understanding")},
    {QStringLiteral("acting"), QStringLiteral("Working")},
    {QStringLiteral("verifying"), QStringLiteral("Checking")},
    {QStringLiteral("speaking"), QStringLiteral("Speaking")},
    {QStringLiteral("awaiting_user"), QStringLiteral("Over to you")},
    {QStringLiteral("stopped"), QStringLiteral("Stopped")},
    {QStringLiteral("failed"), QStringLiteral("Couldn\u2019t finish")},
};

const QMap<QString, QString> PHASES = {
    {QStringLiteral("idle"), QStringLiteral("idle")},
    {QStringLiteral("listening"), QStringLiteral("recording")},
    {QStringLiteral("planning"), QStringLiteral("transcribing")},
    {QStringLiteral("acting"), QStringLiteral("inserting")},
    {QStringLiteral("verifying"), QStringLiteral("transcribing")},
    {QStringLiteral("speaking"), QStringLiteral("recording")},
    {QStringLiteral("awaiting_user"), QStringLiteral("ready")},
    {QStringLiteral("stopped"), QStringLiteral("idle")},
    {QStringLiteral("failed"), QStringLiteral("error")},
};

namespace {

const QString BUTTON_STYLE = QStringLiteral(
    "QPushButton { color: %1; font-family: 'Segoe UI'; font-size: 11px; background: #274253;"
    " border: 1px solid #476173; border-radius: 8px; padding: 4px 9px; }")
                                 .arg(surfaces::theme::TEXT);

}  // namespace

AssistantCard::AssistantCard(bool reduced_motion, std::shared_ptr<Clock> clock, QWidget* parent)
    : VoiceRibbon(parent, /*floating=*/true, /*card=*/true, std::move(clock)) {
  reduced = reduced_motion;
  // Stays hidden and serves as storage: detail() and subtitle_text() read the text back from it.
  detail_label_ = new QLabel(this);
  detail_label_->setTextFormat(Qt::PlainText);
  detail_label_->hide();
  header_label_ = new QLabel(LABELS.value(state_), this);
  header_label_->setTextFormat(Qt::PlainText);
  header_label_->hide();
  stop_ = new QPushButton(QStringLiteral("Stop Vesk assistant"), this);
  stop_->setFocusPolicy(Qt::NoFocus);
  stop_->hide();
  connect(stop_, &QPushButton::clicked, this, [this] { emit stopped(); });

  // The countdown and its two buttons live in one child widget, so a single show or hide switches
  // them together.
  followup_row_ = new QWidget(this);
  auto* row = new QHBoxLayout(followup_row_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  countdown_ = new QLabel(followup_row_);
  countdown_->setTextFormat(Qt::PlainText);
  countdown_->setStyleSheet(
      QStringLiteral("color: %1; font-family: 'Segoe UI'; font-size: 11px;").arg(surfaces::theme::TEXT));
  extend_ = new QPushButton(QStringLiteral("+15s"), followup_row_);
  extend_->setAccessibleName(QStringLiteral("Extend follow-up listening by 15 seconds"));
  end_ = new QPushButton(QStringLiteral("End"), followup_row_);
  end_->setAccessibleName(QStringLiteral("End conversation"));
  for (QPushButton* button : {extend_, end_}) {
    button->setStyleSheet(BUTTON_STYLE);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
  }
  row->addWidget(countdown_, 1);
  row->addWidget(extend_);
  row->addWidget(end_);
  followup_row_->hide();
  connect(extend_, &QPushButton::clicked, this, [this] { emit followup_extended(); });
  connect(end_, &QPushButton::clicked, this, [this] { emit followup_ended(); });

  setAccessibleName(QStringLiteral("Vesk assistant"));
  setToolTip(QStringLiteral("Click \u00d7 or press Escape to stop Vesk."));
  set_transcript_visible(false);

  // The ×: stop and hide; a click on a listening, understanding, checking or speaking card: stop.
  connect(this, &VoiceRibbon::cancel_requested, this, [this] {
    // The signal goes first, so a directly connected AssistantController::stop can still set
    // "stopped" before the card disappears.
    emit stopped();
    hide();
  });
  connect(this, &VoiceRibbon::stop_requested, this, [this] { emit stopped(); });
}

void AssistantCard::set_body(const QString& text) {
  if (text.isEmpty()) {
    set_notice(std::nullopt);
  } else {
    set_notice(text);
  }
}

void AssistantCard::begin(std::int64_t generation) {
  // Has to precede update_state, which would otherwise refuse the new generation.
  generation_ = generation;
  update_state(generation, QStringLiteral("listening"), QStringLiteral("Say your request naturally."));
}

bool AssistantCard::update_state(std::int64_t generation, const QString& state, const QString& detail) {
  if (generation != generation_ || !LABELS.contains(state)) return false;
  const QString cut = unicode::left(detail, DETAIL_LIMIT);
  state_ = state;
  header_label_->setText(LABELS.value(state));
  detail_label_->setText(cut);
  // The countdown belongs to one stretch of listening. Even a repeated "listening" update removes
  // the row until set_followup is called again.
  followup_row_->hide();
  // The qualified name is needed because the two-argument set_level of this class hides the
  // inherited one.
  VoiceRibbon::set_level(0.0);
  set_state(PHASES.value(state));
  // Only these two states show their detail as the body. For "acting" the text reaches just the
  // hidden label and the accessible name, and an earlier body is taken away.
  const bool body = state == QLatin1String("failed") || state == QLatin1String("awaiting_user");
  set_body(body ? cut : QString());
  setAccessibleName(QStringLiteral("Vesk assistant: ") + LABELS.value(state) + QStringLiteral(". ") + cut);
  update();
  emit state_changed(state_);
  return true;
}

void AssistantCard::set_level(std::int64_t generation, double level) {
  // Infinities are dropped, not clamped, and NaN would pass through clamp unchanged. A finite 1.7
  // becomes 1.0.
  if (generation != generation_ || !std::isfinite(level)) return;
  VoiceRibbon::set_level(std::clamp(level, 0.0, 1.0));
}

void AssistantCard::set_followup(std::int64_t generation, double seconds) {
  if (generation != generation_ || state_ != QLatin1String("listening") || std::isnan(seconds)) return;
  // Rounds up, so 14.2 reads "15s" and "0s" appears only when no time is left; negative values
  // also read "0s".
  const double left = std::max(0.0, std::ceil(seconds));
  countdown_->setText(QStringLiteral("Anything else? %1s").arg(static_cast<long long>(left)));
  // Makes room for the row below the normal card. At the minimum width of 360 the row is 360 - 84
  // = 276 wide, with 42 free on each side.
  setFixedSize(std::max(360, width()), CARD_BASE_HEIGHT + 44);
  followup_row_->setGeometry(42, 103, width() - 84, 30);
  followup_row_->show();
  reposition();
  update();
}

void AssistantCard::set_target(const std::optional<Target>& target) {
  if (!target) return;
  try {
    auto ws = os::get<os::WindowSystem>();
    if (!ws) return;
    os::Rect rect{};
    const auto hwnd = static_cast<os::Hwnd>(target->hwnd());
    if (!ws->window_rect(hwnd, &rect)) return;
    platform::Target where;
    where.hwnd = hwnd;
    where.rect = rect;
    place(where);
  } catch (...) {
  }
}

void AssistantCard::clear() {
  // With run 7 accepted this gives 8, so a late report of run 7 fails the generation check.
  ++generation_;
  detail_label_->clear();
  set_body(QString());
  followup_row_->hide();
  state_ = QStringLiteral("idle");
  header_label_->setText(LABELS.value(state_));
  set_state(PHASES.value(state_));
  setAccessibleName(QStringLiteral("Vesk assistant"));
  // Without a placed target the next showEvent captures one afresh instead of keeping the old
  // place.
  placed_target.reset();
  placed_screen.clear();
  hide();
  emit state_changed(state_);
}

QString AssistantCard::header_text() const { return LABELS.value(state_, QStringLiteral("Ready")); }

QString AssistantCard::subtitle_text() const {
  // The wording of the detail is the switch here: a text that no longer contains "opening" loses
  // this subtitle.
  if (state_ == QLatin1String("listening") && unicode::fold(detail_label_->text()).contains(QStringLiteral("opening")))
    return QStringLiteral("Opening app \u00b7 still listening");
  return QStringLiteral("Vesk assistant \u00b7 Esc to stop");
}

QString AssistantCard::body_hint() const { return QStringLiteral("Esc to stop \u00b7 \u00d7 to dismiss"); }

void AssistantCard::paint_body(QPainter& p, const QRectF& rect) {
  // The row takes the place of the body. isHidden tells whether the row itself was hidden, even
  // while the whole card is not on screen.
  if (followup_row_->isHidden()) VoiceRibbon::paint_body(p, rect);
}

void AssistantCard::showEvent(QShowEvent* event) {
  surfaces::guarded("assistant card show", [&] {
    // A card that already has a target keeps its place; the capture is only the fallback.
    if (!placed_target) place(platform::capture_target());
  });
  VoiceRibbon::showEvent(event);
  // Comes after the base handler, so a tick started there is stopped too.
  if (reduced) tick.stop();
}

}  // namespace vesk::assistant::ui
