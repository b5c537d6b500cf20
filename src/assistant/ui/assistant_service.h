#pragma once
// The signed-in assistant's composition root: it builds, once, every long-lived piece of the
// assistant (its own 45 s backend client, the window outline, capture and clipboard services, the
// action review service, the assistant controller with its card and tool worker, the reply speaker,
// the voice controller with its speech worker and wake detector, and the assistant mode), wires
// their signals, keeps the accounting of transcription usage, and closes everything in order.
//
// Everything runs on the UI thread except the runner builder, the browser factory and the review
// hook (the tool worker's thread) and the two short finalization threads.

#include "assistant/contracts.h"
#include "assistant/runtime.h"
#include "assistant/ui/assistant_card.h"
#include "assistant/ui/assistant_controller.h"
#include "assistant/ui/capture.h"
#include "assistant/ui/review.h"
#include "assistant/ui/voice_controller.h"
#include "assistant/voice/assistant_mode.h"
#include "assistant/voice/reply_speaker.h"
#include "assistant/voice/voice_token.h"
#include "assistant/voice/wake_detector.h"
#include "core/clock.h"
#include "reader/reader_gemini.h"
#include "reader/reader_player.h"
#include "service/backend.h"
#include "speech/audio_session.h"
#include "speech/gemini.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vesk::assistant {

inline constexpr double ASSISTANT_BACKEND_TIMEOUT = 45.0;
inline constexpr double ASSISTANT_JOB_TIMEOUT = 180.0;
inline const QString UNUSED_TOKEN_THREAD = QStringLiteral("Vesk unused voice token finalization");
inline const QString USAGE_THREAD = QStringLiteral("Vesk assistant usage finalization");

// The verified browser adapter the browser link offers for one window: the adapter bound to that
// window, and how to move it to a run's generation.
struct BrowserOffer {
  BoundAdapter bound;
  std::function<void(std::int64_t generation)> set_generation;
};
using BrowserSource = std::function<std::optional<BrowserOffer>()>;

class AssistantService : public QObject {
  Q_OBJECT

 public:
  using UsageCallback = std::function<void(const Json& record)>;

  struct Options {
    std::function<bool()> authenticated;
    QWidget* window = nullptr;  // the main window: the review dialog's parent and the service's
    BrowserSource browser;      // empty or answering nothing: no browser adapter
    QString language = QStringLiteral("en-US");
    QString microphone;
    QString voice = QStringLiteral("Kore");
    bool reduced_motion = false;
    UsageCallback usage_callback;
    std::function<std::optional<QString>()> language_provider;  // only for the automatic language

    // The seams a test replaces (empty: the real ones).
    std::shared_ptr<Clock> clock;                     // the mode's, the audio's, the card's
    speech::Connector connector;                      // the speech worker's Live socket
    voice::VoiceController::PumpFactory pump_factory;       // the microphone
    reader::TTSTransport tts_transport;               // the reply synthesis's stream
    reader::MediaBackend* player_backend = nullptr;
    ScreenGrab screen_grab;  // the reader's grab of a whole screen; empty: the toolkit's
    std::function<std::vector<Application>()> applications;  // the catalogue read for every run
    std::shared_ptr<WindowsApplications> platform;
    AdapterFactory command_adapter;  // empty: the provider's spreadsheet commands
  };

  // Builds every member; nothing goes to the network here (the first Live token is minted by the
  // mode's reserve thread). A wake helper path that names no helper fails here.
  AssistantService(std::shared_ptr<service::backend::Backend> backend, std::shared_ptr<speech::AudioOwner> owner,
                   const QString& wake_helper, std::function<bool()> available, Options options);
  ~AssistantService() override;

  // The conversation audio is in a state other than "off" and "wake".
  bool active() const;
  // The identity of the foreground window, or nothing.
  static std::optional<Target> target();
  // A "VERBATIM" Live token for the language (the reserve's minting thread).
  std::optional<voice::PreparedVoiceToken> mint(const QString& language) const;
  // Closes the mode, the voice controller, the assistant controller and the outline, in that order.
  void close();

  voice::AssistantMode& mode() { return *mode_; }
  voice::VoiceController& voice() { return *voice_; }
  ui::AssistantController& assistant() { return *assistant_; }
  ui::AssistantCard& card() { return *card_; }
  WindowOutline& outline() { return *outline_; }
  CaptureService& capture() { return *capture_; }
  ActionReviewService& review() { return *review_; }
  voice::ReplySpeaker* speaker() { return speaker_.get(); }
  voice::GeminiReplySynthesis& synthesis() { return *synthesis_; }
  const std::shared_ptr<service::backend::Backend>& backend() const { return backend_; }
  bool reviewing() const { return reviewing_->load(); }
  const std::map<std::int64_t, QString>& transcription_ids() const { return transcription_ids_; }
  // The tool worker is closed for good (a job timed out or failed natively) and its thread ended.
  bool worker_closed() const;

 signals:
  void changed(const QString& state);
  void failed(const QString& message);
  void activity();

 private:
  // What the service does when the card's target changes, a prepared voice token is used or
  // discarded, a transcription reports its usage, or the voice is heard.
  void target_changed(const std::optional<Target>& target);
  void token_consumed(const voice::PreparedVoiceToken& token, std::int64_t generation);
  void token_discarded(const voice::PreparedVoiceToken& token) const;
  void transcription_usage(const QVariantMap& event);
  void voice_activity();

  std::shared_ptr<service::backend::Backend> backend_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<WindowOutline> outline_;
  std::unique_ptr<ui::AssistantCard> card_;
  std::unique_ptr<CaptureService> capture_;
  std::unique_ptr<ClipboardService> clipboard_;
  std::unique_ptr<ActionReviewService> review_;
  std::shared_ptr<std::atomic<bool>> reviewing_;
  UsageCallback usage_callback_;
  std::map<std::int64_t, QString> transcription_ids_;
  std::shared_ptr<voice::LazyWakeDetector> detector_;
  std::shared_ptr<ToolWorker> worker_;
  std::unique_ptr<ui::AssistantController> assistant_;
  std::unique_ptr<reader::ReaderPlayer> player_;
  std::shared_ptr<voice::GeminiReplySynthesis> synthesis_;
  std::unique_ptr<voice::ReplySpeaker> speaker_;
  std::shared_ptr<speech::Gemini> transcriber_;
  std::unique_ptr<voice::VoiceController> voice_;
  std::unique_ptr<voice::AssistantMode> mode_;
  bool closed_ = false;
};

}  // namespace vesk::assistant
