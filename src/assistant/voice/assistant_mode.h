#pragma once
// When the assistant listens. Every 250 ms while enabled the mode checks, in a fixed order, that an
// account is signed in, that no dictation or reading runs, that nobody else holds the audio lease
// and that a voice token is ready, and starts or stops the voice controller to match; it turns a
// manual request into a turn without the wake word, and follows the foreground keyboard layout when
// the language setting is automatic. It runs on the UI thread and reports a state only on change.

#include "assistant/voice/voice_token.h"
#include "core/clock.h"
#include "speech/audio_session.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vesk::assistant::voice {

// What the mode drives: the voice controller. It owns the microphone pump and the conversation
// audio; the mode only starts and stops it, reads where the conversation is and installs its token
// source.
class VoiceControl : public QObject {
  Q_OBJECT

 public:
  // (language) → a ready token's value or nothing; never does input or output.
  using TokenSource = std::function<std::optional<QString>(const QString& language)>;

  explicit VoiceControl(QObject* parent = nullptr) : QObject(parent) {}
  ~VoiceControl() override = default;

  virtual void set_language(const QString& language) = 0;
  virtual QString language() const = 0;
  virtual void set_token_source(TokenSource source) = 0;
  // A manual start opens a turn at once (or, with the microphone already running, asks the audio to
  // open one now); a plain start listens for the wake word. A failed start emits `failed`.
  virtual void start(bool manual = false) = 0;
  virtual void stop() = 0;
  // The microphone runs (the controller has a pump).
  virtual bool running() const = 0;
  // The conversation audio's state ("off", "wake", "waiting", "listening", "transcribing",
  // "acting", "speaking", "followup", "discarding"), its current turn generation, and whether it
  // returns to wake listening after a conversation.
  virtual QString audio_state() const = 0;
  virtual std::int64_t audio_generation() const = 0;
  virtual void set_return_to_wake(bool value) = 0;

 signals:
  // The session stopped with this sentence.
  void failed(const QString& sentence);
  // The owner stopped the assistant card.
  void card_stopped();
};

inline constexpr int MODE_POLL_MS = 250;
inline constexpr double MODE_RETRY_SECONDS = 30.0;
inline const QString DEFAULT_MODE_LANGUAGE = QStringLiteral("en-US");

class AssistantMode : public QObject {
  Q_OBJECT

 public:
  using Mint = VoiceTokenReserve::Mint;
  using ReserveFactory = std::function<std::unique_ptr<VoiceTokenReserve>(const QString& language)>;

  struct Hooks {
    // (token, the conversation audio's turn generation): a token handed to a turn.
    std::function<void(const PreparedVoiceToken& token, std::int64_t generation)> token_consumed;
    // A token dropped unused (expired, replaced, or dropped when a reserve closed). Any thread.
    std::function<void(const PreparedVoiceToken& token)> token_discarded;
    // The language of the foreground window's keyboard layout (given only for the automatic
    // language setting); a failure or an empty answer changes nothing.
    std::function<std::optional<QString>()> language_provider;
    // The mode switched to this language.
    std::function<void(const QString& code)> language_changed;
    // Makes the reserve of a language; by default a VoiceTokenReserve over `mint` retrying after
    // 30 s and discarding through `token_discarded`.
    ReserveFactory reserve_factory;
  };

  // `available`: no dictation records or transcribes and the reader is not active.
  AssistantMode(VoiceControl* voice, std::shared_ptr<speech::AudioOwner> owner, Mint mint,
                std::function<bool()> authenticated, std::function<bool()> available, Hooks hooks = {},
                QString language = DEFAULT_MODE_LANGUAGE, std::shared_ptr<Clock> clock = SystemClock::shared(),
                QObject* parent = nullptr);
  ~AssistantMode() override;

  void enable();
  void start_request();
  void disable();
  void suspend(const QString& reason);
  void resume(const QString& reason);
  // The voice controller's token source.
  std::optional<QString> take(const QString& language);
  void poll();
  void close();

  const QString& state() const { return state_; }
  bool enabled() const { return enabled_; }
  bool is_closed() const { return closed_; }
  bool manual_pending() const { return manual_pending_; }
  bool manual_only() const { return manual_only_; }
  const QSet<QString>& suspended() const { return suspended_; }
  const QString& language() const { return language_; }
  VoiceTokenReserve* reserve() const { return reserve_.get(); }
  // The language a switch waits for, while it waits.
  std::optional<QString> pending_language() const;
  VoiceTokenReserve* pending_reserve() const { return pending_ ? pending_->second.get() : nullptr; }
  const QTimer& timer() const { return timer_; }

 signals:
  void changed(const QString& state);
  void failed(const QString& sentence);

 private:
  void report(const QString& state);
  void stop_voice();
  void close_reserves();
  void apply_automatic_language();
  void on_voice_failed(const QString& sentence);
  std::unique_ptr<VoiceTokenReserve> make_reserve(const QString& language);

  QPointer<VoiceControl> voice_;
  std::shared_ptr<speech::AudioOwner> owner_;
  Mint mint_;
  std::function<bool()> authenticated_;
  std::function<bool()> available_;
  Hooks hooks_;
  QString language_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<VoiceTokenReserve> reserve_;
  std::optional<std::pair<QString, std::unique_ptr<VoiceTokenReserve>>> pending_;
  bool enabled_ = false;
  bool closed_ = false;
  bool manual_pending_ = false;
  bool manual_only_ = false;
  QSet<QString> suspended_;
  QString state_ = QStringLiteral("off");
  QTimer timer_;
};

}  // namespace vesk::assistant::voice
