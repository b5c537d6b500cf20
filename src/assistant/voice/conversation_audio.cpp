/*
 * Sorts microphone blocks by the state of the conversation and carries a request from the first
 * sound to the submitted command. A turn opens through the wake handoff, by hand or by speech in
 * the follow-up window; consume measures it and ends it, and transcript then accepts the text and
 * submits the command. The generation number ties a transcript to its turn, so late results are
 * refused. A failure while a block is handled closes the session and gives the audio lease back.
 */
#include "assistant/voice/conversation_audio.h"

#include "core/log.h"
#include "core/unicode.h"

#include <QRegularExpression>

#include <cmath>

namespace vesk::assistant::voice {
namespace {

AssistantError fail(const char* code) { return AssistantError(QString::fromLatin1(code)); }

// Rounds to whole two-byte samples, so the result is always even: a length of 100.4 samples
// becomes 100 samples, or 200 bytes.
std::int64_t seconds_to_bytes(double seconds) {
  return static_cast<std::int64_t>(std::llround(seconds * speech::PCM_BYTES_PER_SECOND / 2.0)) * 2;
}

QString one_decimal(std::int64_t bytes) {
  return QString::number(static_cast<double>(bytes) / speech::PCM_BYTES_PER_SECOND, 'f', 1);
}

}  // namespace

// "Hey Vesk, open mail" gives "open mail", and "Vesk" alone gives an empty command. "Vesky open
// mail" stays whole, because the name must not run on into another letter, digit, mark or
// underscore.
QString command_text(const QString& text) {
  if (unicode::length(text) > 16000) throw fail("invalid_transcript");
  // Greeting, name at a word boundary, then one run of white space and the listed punctuation.
  static const QRegularExpression lead(
      QStringLiteral("^\\s*(?:(?:hey|\u05d4\u05d9\u05d9|\u05d4\u05d9)\\s+)?(?:vesk|\u05d5\u05e1\u05e7)(?![\\p{L}\\p{N}\\p{M}_])"
                     "[\\s,:.!?\u2013\u2014-]*"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  const auto match = lead.match(text);
  const QString rest = match.hasMatch() ? text.mid(match.capturedLength()) : text;
  return unicode::strip(rest);
}

ConversationAudio::ConversationAudio(std::shared_ptr<speech::AudioOwner> owner,
                                     std::shared_ptr<speech::WakeDetector> detector, Callbacks callbacks,
                                     std::shared_ptr<Clock> clock, double silence_seconds, double max_turn_seconds,
                                     double speech_rms)
    : owner_(std::move(owner)), callbacks_(std::move(callbacks)), clock_(std::move(clock)), speech_rms_(speech_rms) {
  // Written as negated ranges so that NaN, which fails every comparison, is rejected as well.
  if (!(silence_seconds >= 0.5 && silence_seconds <= 3.0) || !(max_turn_seconds >= 5.0 && max_turn_seconds <= 60.0))
    throw fail("audio_limits");
  // set_state calls this callback without a check, so an absent one becomes a function that does
  // nothing. start_transcription and submit get no such default and must be supplied.
  if (!callbacks_.changed) callbacks_.changed = [](const QString&) {};
  silence_limit_bytes_ = seconds_to_bytes(silence_seconds);
  max_turn_bytes_ = seconds_to_bytes(max_turn_seconds);
  handoff_ = std::make_unique<speech::WakeHandoff>(
      std::move(detector), [this] { open_turn(); }, [this](const QByteArray& pcm) { send(pcm); }, clock_);
}

void ConversationAudio::set_state(const QString& state) {
  state_ = state;
  callbacks_.changed(state);
}

// Runs a step with the mutex held; if it throws, the session is closed and the lease released
// before the same exception goes on to the caller.
template <class F>
auto ConversationAudio::closing_on_failure(F&& body) {
  try {
    return body();
  } catch (...) {
    close_locked();
    throw;
  }
}

void ConversationAudio::enable() {
  std::lock_guard guard(mutex_);
  if (state_ != QLatin1String("off")) return;
  const auto lease = owner_->acquire(QStringLiteral("assistant"));
  if (!lease) throw fail("audio_busy");
  // Stored before the guarded step, so that close_locked can release it if the handoff fails to
  // start.
  lease_ = lease;
  closing_on_failure([this] {
    handoff_->enable();
    set_state(QStringLiteral("wake"));
  });
}

void ConversationAudio::open_turn() {
  // The new number makes transcripts of earlier turns fail the check in transcript.
  ++generation_;
  feed_ = std::make_shared<speech::AudioFeed>();
  elapsed_bytes_ = 0;
  silence_bytes_ = 0;
  heard_speech_ = false;
  end_reason_.reset();
  // Must come before any audio is delivered, since send drops blocks in every state but
  // "listening".
  set_state(QStringLiteral("listening"));
  callbacks_.start_transcription(generation_, feed_);
}

void ConversationAudio::send(const QByteArray& pcm) {
  if (state_ == QLatin1String("listening") && feed_) feed_->push(pcm);
}

bool ConversationAudio::activate_manually() {
  std::lock_guard guard(mutex_);
  if (state_ != QLatin1String("wake") && state_ != QLatin1String("followup")) return false;
  return closing_on_failure([this] {
    handoff_->disable();
    prefix_.clear();
    open_turn();
    // The detector did not open this turn, so the handoff is put into its active state by hand;
    // the turn's later blocks still pass through its feed.
    handoff_->set_state(speech::WakeState::active);
    return true;
  });
}

// In "waiting" the handoff is enabled too, but consume returns before feeding it, so the name is
// not listened for. activate_manually refuses this state as well; the session leaves it by
// closing.
void ConversationAudio::back_to_listening_for_name() {
  handoff_->enable();
  set_state(return_to_wake_ ? QStringLiteral("wake") : QStringLiteral("waiting"));
}

void ConversationAudio::consume(const QByteArray& block, double rms) {
  std::lock_guard guard(mutex_);
  closing_on_failure([&] {
    if (block.size() % 2 != 0 || block.size() > 3200) throw fail("pcm_format");
    const std::int64_t bytes = block.size();
    if (state_ == QLatin1String("discarding")) {
      // Any loud block starts the count again. With the default 2 s limit and 0.1 s blocks, twenty
      // quiet blocks in a row are needed before the name is listened for again.
      silence_bytes_ = rms >= speech_rms_ ? 0 : silence_bytes_ + bytes;
      if (silence_bytes_ >= silence_limit_bytes_) {
        prefix_.clear();
        end_reason_.reset();
        back_to_listening_for_name();
      }
      return;
    }
    if (state_ == QLatin1String("followup")) {
      // Does not return after the window has run out: the same block goes on to the wake handoff
      // below, so a name spoken just then is not lost.
      if (clock_->monotonic() >= followup_until_) {
        prefix_.clear();
        back_to_listening_for_name();
      } else {
        // Keeps the newest three blocks, this one included, so the quiet beginning of a word is
        // not cut off. After quiet blocks A, B and C, a loud D opens the turn with B, C and D.
        prefix_.push_back(block);
        while (prefix_.size() > PREFIX_BLOCKS) prefix_.pop_front();
        if (rms < speech_rms_) return;
        open_turn();
        // Set after open_turn, which clears it.
        heard_speech_ = true;
        handoff_->set_state(speech::WakeState::active);
        QByteArray joined;
        for (const QByteArray& b : prefix_) joined.append(b);
        prefix_.clear();
        send(joined);
        // The current block was already sent as the end of the joined prefix; going on would
        // deliver it twice.
        return;
      }
    }
    if (state_ != QLatin1String("wake") && state_ != QLatin1String("listening")) return;
    // Starting needs the full level, continuing only a third of it: 0.012 and then 0.004 by
    // default, so softly spoken words do not count as silence.
    const double threshold = heard_speech_ ? speech_rms_ / 3.0 : speech_rms_;
    const bool speech = rms >= threshold;
    handoff_->feed(block, speech);
    // Checked again because feed may have just opened a turn through its callback; the block that
    // did so is then counted.
    if (state_ != QLatin1String("listening")) return;
    elapsed_bytes_ += bytes;
    if (speech) heard_speech_ = true;
    silence_bytes_ = speech ? 0 : silence_bytes_ + bytes;
    const bool too_long = elapsed_bytes_ >= max_turn_bytes_;
    const bool quiet = heard_speech_ && silence_bytes_ >= silence_limit_bytes_;
    const bool nothing = !heard_speech_ && elapsed_bytes_ >= seconds_to_bytes(NO_SPEECH_SECONDS);
    if (!too_long && !quiet && !nothing) return;
    // A turn without any speech also ends as "silence". The length limit wins when several
    // conditions hold at once, and transcript refuses such a turn.
    end_reason_ = too_long ? QStringLiteral("duration_limit") : QStringLiteral("silence");
    log::warning(QStringLiteral("assistant listening ended reason=%1 seconds=%2 silence=%3 speech=%4")
                     .arg(*end_reason_, one_decimal(elapsed_bytes_), one_decimal(silence_bytes_),
                          log::truth(heard_speech_)));
    // Finished, not cleared, because the transcription may still be reading the audio; transcript
    // clears it later.
    feed_->finish();
    handoff_->disable();
    set_state(QStringLiteral("transcribing"));
  });
}

bool ConversationAudio::transcript(std::int64_t generation, const QString& text) {
  std::lock_guard guard(mutex_);
  if (generation != generation_ || state_ != QLatin1String("transcribing")) return false;
  const QString command = command_text(text);
  if (feed_) feed_->clear();
  feed_.reset();
  // An over-long request is never submitted. The state is set before the throw and no closing
  // guard surrounds it, so the session survives and waits for the speaker to fall quiet.
  if (end_reason_ == QStringLiteral("duration_limit")) {
    ++generation_;
    prefix_.clear();
    silence_bytes_ = 0;
    set_state(QStringLiteral("discarding"));
    throw fail("request_duration_limit");
  }
  // Only the name was spoken, so the follow-up window opens for the request itself. The nested
  // call locks the mutex again, which the recursive type allows.
  if (command.isEmpty()) {
    ready_for_followup();
    return false;
  }
  set_state(QStringLiteral("acting"));
  callbacks_.submit(generation_, command);
  return true;
}

void ConversationAudio::playback_started() {
  std::lock_guard guard(mutex_);
  if (state_ != QLatin1String("acting")) throw fail("unexpected_playback");
  handoff_->playback_started();
  set_state(QStringLiteral("speaking"));
}

// Also accepts "acting", for a command that ends without playback. Calls in other states are
// ignored, so a late one cannot revive a closed session.
void ConversationAudio::ready_for_followup() {
  std::lock_guard guard(mutex_);
  if (state_ != QLatin1String("acting") && state_ != QLatin1String("speaking") && state_ != QLatin1String("transcribing"))
    return;
  prefix_.clear();
  followup_until_ = clock_->monotonic() + FOLLOWUP_SECONDS;
  set_state(QStringLiteral("followup"));
}

std::optional<double> ConversationAudio::followup_remaining() {
  std::lock_guard guard(mutex_);
  if (state_ != QLatin1String("followup")) return std::nullopt;
  // Stays at 0 after the window has run out, until the next block lets consume change the state.
  return std::max(0.0, followup_until_ - clock_->monotonic());
}

void ConversationAudio::extend_followup() {
  std::lock_guard guard(mutex_);
  if (state_ != QLatin1String("followup") || clock_->monotonic() >= followup_until_) return;
  // Counts a full window from now and adds nothing to the rest: with 4 s left the result is 15 s,
  // not 19 s.
  followup_until_ = clock_->monotonic() + FOLLOWUP_SECONDS;
}

void ConversationAudio::end_followup() {
  std::lock_guard guard(mutex_);
  if (state_ != QLatin1String("followup")) return;
  prefix_.clear();
  back_to_listening_for_name();
}

void ConversationAudio::close() {
  std::lock_guard guard(mutex_);
  close_locked();
}

// The caller holds the mutex. Raising the generation first makes transcripts still under way
// useless.
void ConversationAudio::close_locked() {
  ++generation_;
  end_reason_.reset();
  handoff_->disable();
  prefix_.clear();
  if (feed_) feed_->clear();
  feed_.reset();
  try {
    if (callbacks_.cancel_transcription) callbacks_.cancel_transcription();
  } catch (...) {
    // Repeats the release steps so that a failing cancel callback cannot leave the lease held or
    // the state open.
    if (lease_) owner_->release(QStringLiteral("assistant"), *lease_);
    lease_.reset();
    set_state(QStringLiteral("off"));
    throw;
  }
  if (lease_) owner_->release(QStringLiteral("assistant"), *lease_);
  lease_.reset();
  set_state(QStringLiteral("off"));
}

// Like the accessors below, returns a copy made under the lock; the conversation may have moved on
// by the time the caller looks at it.
QString ConversationAudio::state() const {
  std::lock_guard guard(mutex_);
  return state_;
}
std::int64_t ConversationAudio::generation() const {
  std::lock_guard guard(mutex_);
  return generation_;
}
std::optional<QString> ConversationAudio::end_reason() const {
  std::lock_guard guard(mutex_);
  return end_reason_;
}
bool ConversationAudio::return_to_wake() const {
  std::lock_guard guard(mutex_);
  return return_to_wake_;
}
// Read only when a conversation goes back to listening for the name, so a change does not affect a
// session already in "waiting".
void ConversationAudio::set_return_to_wake(bool value) {
  std::lock_guard guard(mutex_);
  return_to_wake_ = value;
}
std::shared_ptr<speech::AudioFeed> ConversationAudio::feed() const {
  std::lock_guard guard(mutex_);
  return feed_;
}
speech::WakeState ConversationAudio::handoff_state() const {
  std::lock_guard guard(mutex_);
  return handoff_->state();
}
std::size_t ConversationAudio::prefix_blocks() const {
  std::lock_guard guard(mutex_);
  return prefix_.size();
}

}  // namespace vesk::assistant::voice
