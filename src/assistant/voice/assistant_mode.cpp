/*
 * Runs a small state machine that decides when the voice controller may use the microphone. Each
 * poll, from the timer or straight from a call such as enable or resume, goes down a fixed list of
 * conditions, stops at the first that is not met and reports it as a state. Tokens flow the other
 * way: the controller asks through the installed token source, and take answers from the current
 * reserve. A language switch prepares a second reserve beside the first, so the mode keeps a
 * usable token until the new one is ready.
 */
#include "assistant/voice/assistant_mode.h"

#include <utility>

namespace vesk::assistant::voice {

namespace {

bool wake_or_waiting(const QString& state) {
  return state == QLatin1String("wake") || state == QLatin1String("waiting");
}

}  // namespace

AssistantMode::AssistantMode(VoiceControl* voice, std::shared_ptr<speech::AudioOwner> owner, Mint mint,
                             std::function<bool()> authenticated, std::function<bool()> available, Hooks hooks,
                             QString language, std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent),
      voice_(voice),
      owner_(std::move(owner)),
      mint_(std::move(mint)),
      authenticated_(std::move(authenticated)),
      available_(std::move(available)),
      hooks_(std::move(hooks)),
      language_(std::move(language)),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {
  timer_.setInterval(MODE_POLL_MS);
  connect(&timer_, &QTimer::timeout, this, &AssistantMode::poll);
  voice_->set_language(language_);
  // The lambda captures this, so the destructor has to install an empty source before the object
  // goes away.
  voice_->set_token_source([this](const QString& code) { return take(code); });
  connect(voice_, &VoiceControl::failed, this, &AssistantMode::on_voice_failed);
  // Stopping the assistant card turns the mode off.
  connect(voice_, &VoiceControl::card_stopped, this, &AssistantMode::disable);
}

AssistantMode::~AssistantMode() {
  timer_.stop();
  if (voice_) {
    disconnect(voice_, nullptr, this, nullptr);
    voice_->set_token_source({});
  }
  close_reserves();
}

// Polls at once instead of waiting for the first timer tick; the manual flags must therefore be
// set before this is called.
void AssistantMode::enable() {
  if (closed_) return;
  enabled_ = true;
  timer_.start();
  poll();
}

void AssistantMode::start_request() {
  if (closed_ || manual_pending_) return;
  // Only while nothing is being recorded, transcribed, carried out or answered.
  const QString audio = voice_->audio_state();
  if (audio != QLatin1String("off") && audio != QLatin1String("wake") && audio != QLatin1String("followup")) return;
  // A request made while the mode is already on leaves the flag alone, so wake listening continues
  // afterwards. Made while it is off, the request lasts for one conversation.
  if (!enabled_) manual_only_ = true;
  // A manual-only session goes back to waiting after its conversation, never to wake listening.
  voice_->set_return_to_wake(!manual_only_);
  // Set before enable, whose immediate poll would otherwise see a manual-only session with nothing
  // pending and nothing running, and turn the mode off again.
  manual_pending_ = true;
  enable();
}

// Leaves suspended_ as it is: a reason given earlier still holds the mode back after the next
// enable, until resume removes it.
void AssistantMode::disable() {
  manual_pending_ = false;
  manual_only_ = false;
  enabled_ = false;
  timer_.stop();
  stop_voice();
  close_reserves();
  report(QStringLiteral("off"));
}

void AssistantMode::suspend(const QString& reason) {
  // Reasons form a set, so the same one given twice is lifted by one resume, while two different
  // ones both have to be removed before poll goes on.
  suspended_.insert(reason);
  stop_voice();  // the reserves and their token are kept
  if (enabled_) report(QStringLiteral("suspended"));
}

void AssistantMode::resume(const QString& reason) {
  suspended_.remove(reason);
  poll();
}

std::optional<QString> AssistantMode::take(const QString& language) {
  if (!enabled_ || !suspended_.isEmpty() || !reserve_) return std::nullopt;
  if (!authenticated_() || !available_()) return std::nullopt;
  if (!hooks_.token_consumed) return reserve_->take(language);
  auto token = reserve_->take_record(language);
  if (!token) return std::nullopt;
  // Reports the token together with the turn generation current at that moment, so the hook can
  // tie its use to one turn.
  hooks_.token_consumed(*token, voice_->audio_generation());
  return token->value();
}

void AssistantMode::poll() {
  if (!enabled_ || closed_) return;
  // Signing out drops the reserves with their tokens, whereas the suspended branch below only
  // stops the voice and keeps them for a quick return.
  if (!authenticated_()) {
    stop_voice();
    close_reserves();
    report(QStringLiteral("signed_out"));
    return;
  }
  if (!suspended_.isEmpty() || !available_()) {
    stop_voice();
    report(QStringLiteral("suspended"));
    return;
  }
  if (manual_only_ && !manual_pending_ && !voice_->running()) {
    disable();  // the manual-only session has ended
    return;
  }
  if (!reserve_) reserve_ = make_reserve(language_);
  // Comes before ensure because it may replace reserve_ with the reserve of another language.
  apply_automatic_language();
  reserve_->ensure();
  if (voice_->running()) {
    // With the microphone already running, the request stays pending over as many polls as the
    // token needs, then start(true) opens the turn.
    if (manual_pending_) {
      if (reserve_->ready()) {
        manual_pending_ = false;
        voice_->start(true);
      }
    } else if (manual_only_ && wake_or_waiting(voice_->audio_state())) {
      disable();
    }
    return;
  }
  // Reached only while the voice is stopped, so the lease taken for the mode's own conversation is
  // not mistaken for somebody else's. Without an owner the check is skipped.
  if (owner_ && !owner_->available()) {
    report(QStringLiteral("waiting_for_audio"));
    return;
  }
  if (!reserve_->ready()) {
    report(reserve_->failed() ? QStringLiteral("connection_unavailable") : QStringLiteral("preparing"));
    return;
  }
  if (manual_pending_) {
    manual_pending_ = false;
    voice_->start(true);
  } else {
    // Undoes the false that an earlier manual-only request may have left in the controller.
    voice_->set_return_to_wake(true);
    voice_->start(false);
  }
  // A failed start has disabled the mode through the controller's `failed`.
  if (enabled_ && voice_->running()) {
    report(voice_->audio_state() == QLatin1String("listening") ? QStringLiteral("request_listening")
                                                                 : QStringLiteral("listening"));
  }
}

// Final: closed_ is never cleared, and enable, start_request and poll all return early once it is
// set.
void AssistantMode::close() {
  closed_ = true;
  disable();
}

std::optional<QString> AssistantMode::pending_language() const {
  if (!pending_) return std::nullopt;
  return pending_->first;
}

void AssistantMode::report(const QString& state) {
  if (state == state_) return;
  state_ = state;
  emit changed(state);
}

void AssistantMode::stop_voice() {
  if (voice_ && voice_->running()) voice_->stop();
}

void AssistantMode::close_reserves() {
  // Destroying a reserve closes it, which hands its unused token to `token_discarded`.
  pending_.reset();
  reserve_.reset();
}

void AssistantMode::apply_automatic_language() {
  if (!hooks_.language_provider) return;
  // Never during a conversation.
  const QString audio = voice_->audio_state();
  if (audio != QLatin1String("off") && audio != QLatin1String("wake")) return;
  std::optional<QString> requested;
  try {
    requested = hooks_.language_provider();
  } catch (...) {
    return;
  }
  if (!requested || requested->isEmpty()) return;
  // With "en-US" in use and "fr-FR" being prepared, an answer of "en-US" drops the French reserve
  // here and then returns on the next line.
  if (pending_ && pending_->first != *requested) pending_.reset();  // an abandoned switch
  if (*requested == language_) return;
  if (!pending_) pending_.emplace(*requested, make_reserve(*requested));
  pending_->second->ensure();
  if (!pending_->second->ready()) return;
  // The new language's token is ready: switch, then let the old reserve discard its token.
  auto old = std::move(reserve_);
  reserve_ = std::move(pending_->second);
  pending_.reset();
  language_ = *requested;
  voice_->set_language(language_);
  if (hooks_.language_changed) {
    try {
      hooks_.language_changed(language_);
    } catch (...) {
      // The spoken replies keep their language; the switch itself stands.
    }
  }
  // Destroyed last, so its discard hook runs when the new language and reserve are already in
  // place.
  old.reset();
}

// Turns the mode off before passing the sentence on, so a listener already finds the state "off".
void AssistantMode::on_voice_failed(const QString& sentence) {
  disable();
  emit failed(sentence);
}

std::unique_ptr<VoiceTokenReserve> AssistantMode::make_reserve(const QString& language) {
  if (hooks_.reserve_factory) return hooks_.reserve_factory(language);
  return std::make_unique<VoiceTokenReserve>(mint_, language, clock_, TOKEN_MARGIN, MODE_RETRY_SECONDS,
                                             hooks_.token_discarded);
}

}  // namespace vesk::assistant::voice
