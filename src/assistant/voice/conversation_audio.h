#pragma once
// What each microphone block of the assistant is for: while it waits for its name the blocks go to
// the wake handoff (a 3 s pre-roll ring in front of the wake detector); while a request is spoken
// they go into the turn's own AudioFeed, which the speech worker transcribes. It ends a turn on
// silence or length, turns the final transcript into a command, and keeps the follow-up window in
// which a further request needs no wake word. It holds the audio lease as "assistant" from `enable`
// to `close`. Every operation takes one re-entrant lock; its callbacks run under it and only queue.

#include "core/assistant_error.h"
#include "core/clock.h"
#include "speech/audio_session.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vesk::assistant::voice {

// The command inside a transcript: a leading "hey"/"היי"/"הי" and the name "vesk"/"וסק" with the
// punctuation after it removed once, any case; the rest trimmed. "invalid_transcript" past 16,000
// characters.
QString command_text(const QString& text);

inline constexpr double SPEECH_RMS = 0.012;
inline constexpr double NO_SPEECH_SECONDS = 10.0;
inline constexpr double FOLLOWUP_SECONDS = 15.0;
inline constexpr int PREFIX_BLOCKS = 3;

class ConversationAudio {
 public:
  struct Callbacks {
    std::function<void(std::int64_t generation, std::shared_ptr<speech::AudioFeed> feed)> start_transcription;
    std::function<void()> cancel_transcription;
    std::function<void(std::int64_t generation, const QString& command)> submit;
    std::function<void(const QString& state)> changed;
  };

  // Limits outside silence 0.5–3 s or turn 5–60 s: "audio_limits".
  ConversationAudio(std::shared_ptr<speech::AudioOwner> owner, std::shared_ptr<speech::WakeDetector> detector,
                    Callbacks callbacks, std::shared_ptr<Clock> clock, double silence_seconds = 2.0,
                    double max_turn_seconds = 30.0, double speech_rms = SPEECH_RMS);

  void enable();
  bool activate_manually();
  void consume(const QByteArray& block, double rms);
  bool transcript(std::int64_t generation, const QString& text);
  void playback_started();
  void ready_for_followup();
  std::optional<double> followup_remaining();
  void extend_followup();
  void end_followup();
  void close();

  QString state() const;
  std::int64_t generation() const;
  std::optional<QString> end_reason() const;
  bool return_to_wake() const;
  void set_return_to_wake(bool value);
  std::shared_ptr<speech::AudioFeed> feed() const;
  speech::WakeState handoff_state() const;
  std::size_t prefix_blocks() const;

 private:
  void set_state(const QString& state);
  void open_turn();
  void send(const QByteArray& pcm);
  void back_to_listening_for_name();
  void close_locked();
  template <class F>
  auto closing_on_failure(F&& body);

  mutable std::recursive_mutex mutex_;
  std::shared_ptr<speech::AudioOwner> owner_;
  Callbacks callbacks_;
  std::shared_ptr<Clock> clock_;
  // Turn and quiet time are kept in bytes of PCM and compared exactly, so ten 0.1 s blocks are 1 s.
  std::int64_t silence_limit_bytes_ = 0;
  std::int64_t max_turn_bytes_ = 0;
  double speech_rms_ = SPEECH_RMS;
  std::optional<std::int64_t> lease_;
  std::int64_t generation_ = 0;
  QString state_ = QStringLiteral("off");
  bool return_to_wake_ = true;
  std::shared_ptr<speech::AudioFeed> feed_;
  std::int64_t elapsed_bytes_ = 0;
  std::int64_t silence_bytes_ = 0;
  bool heard_speech_ = false;
  std::optional<QString> end_reason_;
  double followup_until_ = 0;
  std::deque<QByteArray> prefix_;
  std::unique_ptr<speech::WakeHandoff> handoff_;
};

}  // namespace vesk::assistant::voice
