#include "assistant/ui/assistant_service.h"

#include "assistant/accessibility.h"
#include "assistant/applications.h"
#include "assistant/spreadsheet.h"
#include "assistant/vision.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/os/windows.h"
#include "records/usage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <mutex>
#include <thread>

namespace vesk::assistant {

namespace {

// The UI Automation provider of the tool worker, made and closed on its thread; its clipboard
// writes go through the service's clipboard lease on the UI thread.
struct ProviderResource final : WorkerResource {
  explicit ProviderResource(WindowsAccessibility::ClipboardLease lease)
      : provider(std::make_shared<WindowsAccessibility>(std::move(lease))) {}
  void close() override { provider->close(); }
  std::shared_ptr<WindowsAccessibility> provider;
};

Json variant_json(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return Json::object();
  const QJsonValue json = QJsonValue::fromVariant(value);
  if (!json.isObject()) return Json::object();
  try {
    return Json::parse(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact).toStdString());
  } catch (...) {
    return Json::object();
  }
}

// One hosted "dictation-finish" on a short daemon thread of its own; it holds the backend client,
// never the service, and a failure is one warning line.
void finish_later(const QString& thread_name, std::shared_ptr<const service::backend::Backend> backend,
                  const QString& usage_id, double seconds, const QString& status, const QString& failure_line) {
  std::thread worker = spawn_thread(thread_name, [backend, usage_id, seconds, status, failure_line] {
    try {
      backend->finish_dictation(usage_id, seconds, 0, status);
    } catch (...) {
      log::warning(failure_line);
    }
  });
  worker.detach();
}

}  // namespace

AssistantService::AssistantService(std::shared_ptr<service::backend::Backend> backend,
                                   std::shared_ptr<speech::AudioOwner> owner, const QString& wake_helper,
                                   std::function<bool()> available, Options options)
    : QObject(nullptr),  // owned by its binding; the main window only parents its dialogs
      // Every hosted call of the assistant waits up to 45 s.
      backend_(backend->with_timeout(ASSISTANT_BACKEND_TIMEOUT)),
      clock_(options.clock ? options.clock : SystemClock::shared()) {
  // The outline, the capture service (the card and the outline stay out of its pictures) and
  // the clipboard service.
  outline_ = std::make_unique<WindowOutline>();
  card_ = std::make_unique<ui::AssistantCard>(options.reduced_motion, clock_);
  WindowOutline* outline = outline_.get();
  ui::AssistantCard* card = card_.get();
  capture_ = std::make_unique<CaptureService>(options.screen_grab, [outline, card] {
    std::vector<QWidget*> overlays{card};
    for (const QPointer<OutlineSegment>& segment : outline->segments())
      if (segment) overlays.push_back(segment.data());
    return overlays;
  });
  clipboard_ = std::make_unique<ClipboardService>();
  // The action review, which brings the reviewed window back, and the flag that tells the
  // input monitor to ignore the owner's answers to it. An approval goes back to the run once the
  // window is in front again with its outline laid around it at once (the outline hid while the
  // dialog was in front), so the action finds the screen as it was planned on.
  std::shared_ptr<WindowsApplications> platform =
      options.platform ? options.platform : std::make_shared<WindowsApplications>();
  review_ = std::make_unique<ActionReviewService>(
      options.window, [platform](const Target& target) { platform->focus(target); }, ActionReviewService::Wait{},
      [platform, outline](const Target& target) {
        if (!platform->foreground(target)) return false;
        outline->refresh();
        return true;
      });
  reviewing_ = std::make_shared<std::atomic<bool>>(false);
  // The usage accounting.
  usage_callback_ = options.usage_callback ? options.usage_callback : [](const Json&) {};
  // The wake detector starts nothing until fed.
  detector_ = std::make_shared<voice::LazyWakeDetector>(wake_helper, clock_);

  // The assistant controller with its card, its tool worker and the runner of every run.
  ClipboardService* clipboard = clipboard_.get();
  worker_ = std::make_shared<ToolWorker>(
      [clipboard] {
        return std::make_unique<ProviderResource>(
            [clipboard](const std::string& text, const CancelTokenPtr& cancel) { return clipboard->lease(text, cancel); });
      },
      ASSISTANT_JOB_TIMEOUT);
  const std::shared_ptr<const service::backend::Backend> hosted = backend_;
  const BrowserSource browser = options.browser;
  AdapterFactory browser_factory = [browser](const Target& target, std::int64_t generation) -> std::optional<BoundAdapter> {
    if (!browser) return std::nullopt;
    std::optional<BrowserOffer> offer = browser();
    // Only an adapter bound to exactly the task's window (handle, process id and start time).
    if (!offer || !offer->bound.adapter || offer->bound.target != target) return std::nullopt;
    if (offer->set_generation) offer->set_generation(generation);
    offer->bound.generation = generation;
    return offer->bound;
  };
  const AdapterFactory command_adapter = options.command_adapter ? options.command_adapter : spreadsheet_commands();
  const auto applications = options.applications ? options.applications : [] { return installed_applications(); };
  const std::shared_ptr<std::atomic<bool>> reviewing = reviewing_;
  QPointer<AssistantService> self(this);
  ActionReviewService* review = review_.get();
  // The screen-vision surface of the current run: every run makes its own, and the review reads the
  // planned-on frame back from it. Both run on the tool worker; the lock keeps the hand-over sound.
  struct CurrentVision {
    std::mutex mutex;
    std::shared_ptr<HostedVisualFactory> factory;
  };
  const auto vision = std::make_shared<CurrentVision>();
  Runner::Review review_hook = [reviewing, review, vision](const std::string&, const Action& action,
                                                            const Observation& look, const CancelTokenPtr& token) {
    reviewing->store(true);
    struct Clear {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Clear() {
        flag->store(false);
        log::warning(QStringLiteral("assistant action review closed"));
      }
    } clear{reviewing};
    log::warning(QStringLiteral("assistant action review opened"));
    if (token) token->check();
    // The frame the action was planned on, when a screen-vision surface made the observation.
    std::optional<QByteArray> picture;
    std::shared_ptr<HostedVisualFactory> factory;
    {
      std::lock_guard lock(vision->mutex);
      factory = vision->factory;
    }
    if (factory)
      if (std::optional<Frame> frame = factory->frame(look)) picture = frame->png;
    const bool approved = (*review)(action, look, token, picture);
    log::warning(QStringLiteral("assistant action review approved=%1").arg(log::truth(approved)));
    return approved;
  };
  CaptureService* capture = capture_.get();
  auto build_runner = [hosted, command_adapter, browser_factory, applications, platform, review_hook, vision, capture,
                       clipboard](WorkerResource& resource, const SessionPtr& session,
                                  ui::AssistantController::Progress progress) -> ui::AssistantController::TaskRun {
    auto provider = static_cast<ProviderResource&>(resource).provider;
    // The catalogue is read again for every run.
    auto launcher = std::make_shared<ApplicationLauncher>(applications(), platform);
    // Windows that show only pixels are worked on through screenshots held in memory; typed text
    // goes through the clipboard lease.
    auto visual = std::make_shared<HostedVisualFactory>(
        hosted, [capture](const Target& target, const CancelTokenPtr& cancel) { return (*capture)(target, cancel); },
        visible_bounds(), keyboard_with_clipboard(*clipboard));
    {
      std::lock_guard lock(vision->mutex);
      vision->factory = visual;
    }
    std::shared_ptr<NativeTaskRunner> runtime =
        hosted_runtime(provider, session, launcher, *hosted, command_adapter, browser_factory, visual_factory(visual),
                       review_hook, progress);
    return [runtime](const std::string& request, const std::optional<Target>& target, std::int64_t generation,
                     const CancelTokenPtr& token, const std::vector<Json>& history) {
      return runtime->run(request, target, generation, token, history);
    };
  };
  ui::AssistantController::MonitorFactory monitor_factory = [reviewing](std::function<void()> interrupt) {
    // Input the owner gives to the review dialog never interrupts the task.
    return std::make_unique<InputMonitor>([reviewing, interrupt] {
      if (!reviewing->load()) interrupt();
    });
  };
  assistant_ = std::make_unique<ui::AssistantController>(card, worker_, build_runner, monitor_factory, clock_);

  // The spoken replies on the hosted speech in the owner's reader voice.
  player_ = std::make_unique<reader::ReaderPlayer>(options.player_backend, reader::ReaderPlayer::BufferFactory{}, nullptr,
                                                   clock_);
  reader::GeminiTTS::Options tts;
  tts.url = backend_->url(QStringLiteral("tts"));
  tts.headers = [hosted](const QString&) { return hosted->headers(); };
  tts.transport = options.tts_transport;
  tts.clock = clock_;
  const service::backend::SessionProvider session_of = backend_->session();
  synthesis_ = std::make_shared<voice::GeminiReplySynthesis>(
      std::make_shared<reader::GeminiTTS>(tts),
      [session_of] {
        const std::optional<service::account::Session> session = session_of ? session_of() : std::nullopt;
        return session ? session->access_token : QString();
      },
      options.voice, options.language, usage_callback_);
  std::shared_ptr<voice::GeminiReplySynthesis> synthesis = synthesis_;
  speaker_ = std::make_unique<voice::ReplySpeaker>(
      player_.get(),
      [synthesis](const QString& text, int serial, const CancelEventPtr& cancel, const voice::Publish& publish) {
        (*synthesis)(text, serial, cancel, publish);
      },
      clock_);

  // The voice controller over its own speech worker on the shared audio owner.
  transcriber_ = std::make_shared<speech::Gemini>(owner, SystemClock::shared(),
                                                  options.connector ? options.connector : speech::idle_connection);
  voice::VoiceController::Options vo;
  vo.detector = detector_;
  vo.owner = owner;
  vo.transcriber = transcriber_;
  vo.assistant = assistant_.get();
  vo.prepared_token = [](const QString&) { return std::optional<QString>(); };  // the mode installs its own
  vo.capture_target = &AssistantService::target;
  vo.language = options.language;
  vo.microphone = options.microphone;
  vo.pump_factory = options.pump_factory;
  vo.speaker = speaker_.get();
  vo.clock = clock_;
  vo.streaming_factory = [hosted](voice::VoiceController& voice, const std::optional<Target>& target,
                                  voice::VoiceController::Continuation continuation)
      -> std::shared_ptr<voice::StreamingLink> {
    struct Link final : voice::StreamingLink {
      std::unique_ptr<voice::StreamingBridge> bridge;
      void on_partial(const QString& text) override { bridge->on_partial(text); }
      void on_final(const QString& text) override { bridge->on_final(text); }
      void poll() override { bridge->poll(); }
      void cancel() override { bridge->cancel(); }
    };
    auto link = std::make_shared<Link>();
    auto selector = std::make_shared<const HostedSelector>(hosted->with_timeout(ASSISTANT_BACKEND_TIMEOUT), true, false);
    link->bridge = std::make_unique<voice::StreamingBridge>(
        voice, voice.request_id().value_or(QString()), target, std::move(continuation), selector,
        [] { return std::make_shared<const ApplicationLauncher>(installed_applications(), std::make_shared<WindowsApplications>()); },
        [](std::function<void()> interrupt) { return std::make_unique<InputMonitor>(std::move(interrupt)); });
    return link;
  };
  voice_ = std::make_unique<voice::VoiceController>(std::move(vo));

  // The assistant mode, parented to the service.
  voice::AssistantMode::Hooks hooks;
  hooks.token_consumed = [self](const voice::PreparedVoiceToken& token, std::int64_t generation) {
    if (self) self->token_consumed(token, generation);
  };
  hooks.token_discarded = [hosted](const voice::PreparedVoiceToken& token) {
    // The minting thread may call it: it touches nothing but the backend client.
    if (token.usage_id().isEmpty()) return;
    finish_later(UNUSED_TOKEN_THREAD, hosted, token.usage_id(), 0, QStringLiteral("cancelled"),
                 QStringLiteral("Unused assistant transcription token could not be finalized."));
  };
  hooks.language_provider = options.language_provider;
  hooks.language_changed = [synthesis](const QString& code) { synthesis->set_language(code); };
  mode_ = std::make_unique<voice::AssistantMode>(voice_.get(), owner, voice::backend_mint(hosted, clock_),
                                                 options.authenticated ? options.authenticated : [] { return false; },
                                                 available ? available : [] { return true; }, std::move(hooks),
                                                 options.language, clock_);

  connect(mode_.get(), &voice::AssistantMode::changed, this, &AssistantService::changed);
  connect(mode_.get(), &voice::AssistantMode::failed, this, &AssistantService::failed);
  connect(voice_.get(), &voice::VoiceController::message, this, &AssistantService::voice_activity, Qt::QueuedConnection);
  connect(transcriber_.get(), &speech::Gemini::event, this, &AssistantService::transcription_usage, Qt::QueuedConnection);
  connect(assistant_.get(), &ui::AssistantController::target_changed, this, &AssistantService::target_changed);
}

AssistantService::~AssistantService() {
  close();
  // The members go in reverse order of building: the mode before the voice controller, which goes
  // before the speaker, the assistant controller and its worker.
  mode_.reset();
  voice_.reset();
  transcriber_.reset();
  speaker_.reset();
  player_.reset();
  assistant_.reset();
  worker_.reset();
  review_.reset();
  clipboard_.reset();
  capture_.reset();
  card_.reset();
  outline_.reset();
}

bool AssistantService::active() const {
  if (!voice_) return false;
  const QString state = voice_->audio_state();
  return state != QLatin1String("off") && state != QLatin1String("wake");
}

std::optional<Target> AssistantService::target() {
  const auto windows = os::get<os::WindowSystem>();
  const os::Hwnd window = windows ? windows->foreground_window() : 0;
  if (!window) return std::nullopt;
  return WindowsAccessibility::identity(window);
}

std::optional<voice::PreparedVoiceToken> AssistantService::mint(const QString& language) const {
  return voice::backend_mint(backend_, clock_)(language);
}

bool AssistantService::worker_closed() const { return worker_ && worker_->closed() && worker_->ended(); }

void AssistantService::close() {
  if (closed_) return;
  closed_ = true;
  mode_->close();
  voice_->close();
  assistant_->close();
  outline_->close();
}

void AssistantService::target_changed(const std::optional<Target>& target) {
  if (!target) {
    outline_->clear();
    return;
  }
  outline_->set_target(target);
  card_->set_target(target);
}

void AssistantService::token_consumed(const voice::PreparedVoiceToken& token, std::int64_t generation) {
  if (!token.usage_id().isEmpty()) transcription_ids_[generation] = token.usage_id();
}

void AssistantService::token_discarded(const voice::PreparedVoiceToken& token) const {
  if (token.usage_id().isEmpty()) return;
  finish_later(UNUSED_TOKEN_THREAD, backend_, token.usage_id(), 0, QStringLiteral("cancelled"),
               QStringLiteral("Unused assistant transcription token could not be finalized."));
}

void AssistantService::transcription_usage(const QVariantMap& event) {
  if (event.value(QStringLiteral("type")).toString() != QLatin1String("usage") ||
      !event.value(QStringLiteral("finished")).toBool())
    return;
  const std::int64_t generation = event.value(QStringLiteral("generation")).toLongLong();
  const double seconds = event.value(QStringLiteral("seconds"), 0.0).toDouble();
  QString status = event.value(QStringLiteral("status")).toString();
  if (status.isEmpty()) status = QStringLiteral("cancelled");
  if (const auto it = transcription_ids_.find(generation); it != transcription_ids_.end()) {
    const QString usage_id = it->second;
    transcription_ids_.erase(it);
    finish_later(USAGE_THREAD, backend_, usage_id, seconds, status,
                 QStringLiteral("Assistant transcription usage could not be finalized."));
  }
  Json record = Json::object();
  record["category"] = "assistant_asr";
  record["model"] = records::usage::MODEL.toStdString();
  record["seconds"] = seconds;
  record["metadata"] = variant_json(event.value(QStringLiteral("metadata")));
  record["status"] = status.toStdString();
  try {
    usage_callback_(record);
  } catch (...) {
    log_failure(QStringLiteral("assistant_usage"), std::current_exception());
  }
}

void AssistantService::voice_activity() { emit activity(); }

}  // namespace vesk::assistant
