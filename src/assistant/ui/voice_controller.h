#pragma once
// The voice controller carries one spoken request from the microphone to the task and back to a
// spoken answer. It owns the microphone pump and the conversation audio, starts a transcription on
// the speech worker for every turn (fed by the turn's own audio feed), passes partial text to the
// streaming turn and the final command to the assistant controller, turns the run's outcome into one
// short spoken reply and opens the 15 s follow-up window, keeping the assistant card in step.
//
// Everything other threads report reaches it as a queued message handled on the UI thread. Three
// counters make late reports harmless: the epoch (every stop increases it) for an earlier session,
// the audio's turn generation for an earlier turn, and `action_run` for an earlier task run.

#include "assistant/contracts.h"
#include "assistant/runner.h"
#include "assistant/ui/assistant_controller.h"
#include "assistant/voice/assistant_mode.h"
#include "assistant/voice/conversation_audio.h"
#include "assistant/voice/microphone_pump.h"
#include "assistant/voice/reply_speaker.h"
#include "assistant/voice/streaming_turn.h"
#include "core/clock.h"
#include "speech/audio_session.h"
#include "speech/gemini.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vesk::assistant::voice {

// The six statuses a task run can end with.
extern const QStringList OUTCOME_STATUSES;
// The 53 reason codes the outcome line may name; any other is logged as "other".
extern const QStringList OUTCOME_REASONS;

// The sentences of the session's failures and of its two pauses.
inline const QString MICROPHONE_UNAVAILABLE = QStringLiteral("Microphone or wake detection is unavailable.");
inline const QString HANDOFF_FAILED = QStringLiteral("The voice request stopped before execution could continue.");
inline const QString TRANSCRIPT_UNREADABLE = QStringLiteral("The spoken request could not be read.");
inline const QString RECOGNITION_UNAVAILABLE = QStringLiteral("Speech recognition is unavailable.");
inline const QString TASK_UNVERIFIED = QStringLiteral("The task stopped before the full result could be verified.");
inline const QString EXECUTOR_STOPPED = QStringLiteral("The executor stopped before it could verify the result.");
inline const QString REPLY_UNPLAYABLE = QStringLiteral("The task finished, but its spoken reply could not be played.");
inline const QString EARLY_OPENING_UNVERIFIED =
    QStringLiteral("I could not verify the early app opening. Please check the window before continuing.");
inline const QString INTERVENTION = QStringLiteral("Paused because you took control. Completed changes remain in place.");
inline const QString REQUEST_TOO_LONG =
    QStringLiteral("That request was too long. Pause, then say Vesk with a shorter request.");
inline const QString VERIFIED_WITHOUT_ANSWER = QStringLiteral("Done. I verified the result.");

// The spoken reply for a run that ended "verified", "blocked", "awaiting_user" or "uncertain", first
// matching row wins; nothing for any other status (the session then fails). A verified answer is
// trimmed, and one that is only white space is spoken as "Done. I verified the result.".
std::optional<QString> reply_for(const RunResult& result);

// One message to the UI thread; each carries the epoch at which it was posted.
struct VoiceMessage {
  std::int64_t epoch = 0;
  QString kind;  // "start", "cancel", "submit", "state", "failure", "stream_interrupted"
  std::int64_t generation = 0;
  std::shared_ptr<speech::AudioFeed> feed;
  QString text;
  QString state;
};

// The streaming turn of one voice turn as the controller drives it: partial and final command texts,
// a poll every 100 ms, and a cancel when the turn is dropped.
class StreamingLink {
 public:
  virtual ~StreamingLink() = default;
  virtual void on_partial(const QString& text) = 0;
  virtual void on_final(const QString& text) = 0;
  virtual void poll() = 0;
  virtual void cancel() = 0;
};

// The mode drives it as its `VoiceControl`; a turn's streaming bridge reaches it as its host.
class VoiceController : public VoiceControl, public StreamingHost {
  Q_OBJECT

 public:
  // (request, target, history): starts the task once the streaming turn hands over.
  using Continuation =
      std::function<void(const QString& request, const std::optional<Target>& target, const std::vector<Json>& history)>;
  using StreamingFactory = std::function<std::shared_ptr<StreamingLink>(
      VoiceController& voice, const std::optional<Target>& target, Continuation continuation)>;
  using CaptureTarget = std::function<std::optional<Target>()>;
  using PumpFactory = std::function<std::unique_ptr<MicrophonePump>(MicrophonePump::Consume consume,
                                                                    MicrophonePump::Failed failed,
                                                                    const QString& microphone)>;

  struct Options {
    std::shared_ptr<speech::WakeDetector> detector;
    std::shared_ptr<speech::AudioOwner> owner;
    std::shared_ptr<speech::Gemini> transcriber;
    ui::AssistantController* assistant = nullptr;
    TokenSource prepared_token;
    CaptureTarget capture_target;
    QString language = QStringLiteral("en");
    QString microphone;
    PumpFactory pump_factory;  // empty: a MicrophonePump on the named microphone
    ReplySpeaker* speaker = nullptr;
    StreamingFactory streaming_factory;  // empty: no early opening
    std::shared_ptr<Clock> clock;        // the audio's and the follow-up's time (empty: the system clock)
  };

  explicit VoiceController(Options options, QObject* parent = nullptr);
  ~VoiceController() override;

  void start(bool manual = false) override;
  void stop() override;
  void close();

  // What the mode sets and reads.
  void set_language(const QString& language) override { language_ = language; }
  QString language() const override { return language_; }
  void set_token_source(TokenSource source) override { prepared_token_ = std::move(source); }
  bool running() const override { return pump_ != nullptr; }
  QString audio_state() const override { return audio_->state(); }
  std::int64_t audio_generation() const override { return audio_->generation(); }
  void set_return_to_wake(bool value) override { audio_->set_return_to_wake(value); }
  ConversationAudio& audio() { return *audio_; }
  ui::AssistantController* assistant() const { return assistant_; }
  speech::Gemini* transcriber() const { return transcriber_.get(); }
  ReplySpeaker* speaker() const { return speaker_; }
  std::int64_t epoch() const override;
  const std::optional<QString>& request_id() const { return request_id_; }
  const std::optional<Target>& target() const { return target_; }
  std::optional<std::int64_t> action_run() const { return action_run_; }
  bool has_streaming() const { return streaming_ != nullptr; }
  double level() const;
  QTimer& feedback_timer() { return feedback_timer_; }

  // Posts a message stamped with the epoch now; any thread.
  void post(const QString& kind);
  // Emits `failed` with the sentence and shows it on the card for the current run.
  void fail(const QString& sentence) override;

  // What a turn's streaming bridge asks of it.
  void post_stream_interrupted(std::int64_t epoch) override;
  void show_listening(const QString& detail) override;
  void target_changed(const Target& target) override;
  std::shared_ptr<ToolWorker> tool_worker() const override;

  // The handlers (UI thread); public so a test can drive one message or event at a time.
  void handle(const VoiceMessage& message);
  void on_transcription(const QVariantMap& event);
  void on_completed(const RunResult& result);
  void on_halted(const QString& sentence);
  void on_reply_finished(std::int64_t generation);
  void on_reply_failed(std::int64_t generation);
  void feedback_step();
  // The streaming bridge's hand-over.
  void continue_request(const QString& request, const std::optional<Target>& target, const std::vector<Json>& history);

  struct Shared;

 signals:
  void message(const vesk::assistant::voice::VoiceMessage& message);

 private:
  void on_start(const VoiceMessage& message);
  void on_submit(const VoiceMessage& message);
  void on_state(const QString& state);
  void drop_streaming();
  void show_card();
  std::int64_t run_id() const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ConversationAudio> audio_;
  std::shared_ptr<speech::Gemini> transcriber_;
  ui::AssistantController* assistant_ = nullptr;
  TokenSource prepared_token_;
  CaptureTarget capture_target_;
  QString language_;
  QString microphone_;
  PumpFactory pump_factory_;
  ReplySpeaker* speaker_ = nullptr;
  StreamingFactory streaming_factory_;
  std::unique_ptr<MicrophonePump> pump_;
  std::optional<QString> request_id_;
  std::optional<Target> target_;
  std::optional<std::int64_t> action_run_;
  std::shared_ptr<StreamingLink> streaming_;
  QTimer feedback_timer_;
};

}  // namespace vesk::assistant::voice

Q_DECLARE_METATYPE(vesk::assistant::voice::VoiceMessage)
