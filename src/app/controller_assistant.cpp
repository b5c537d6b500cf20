// The voice assistant's binding to the Controller, and the Controller's own assistant glue: building
// the binding, the assistant's usage rows and the shortcut's configuration.

#include "app/controller_assistant.h"

#include "app/controller.h"
#include "assistant/ui/browser_setup.h"
#include "assistant/voice/wake_detector.h"
#include "core/features.h"
#include "core/log.h"
#include "reader/reader_gemini.h"
#include "service/http.h"
#include "platform/win32.h"
#include "records/languages.h"

#include <QUuid>

namespace vesk::app {

// Builds the speech assistant service on first need and turns its signals into status text,
// settings changes and Escape updates. Control reaches the service mostly through apply, which
// drops an outdated service, builds a new one if the switch or a manual request calls for it, then
// starts the mode; the states it reports come back through changed and are worded by the table
// below. The Controller's build_assistant has to run first, because it creates the binding and
// installs the options hook that apply calls on each build. Speech usage travels back as JSON text
// over a queued signal and ends as a usage record.
QString assistant_status_line(const QString& state) {
  static const QMap<QString, QString> lines = {
      {QStringLiteral("off"), QStringLiteral("Voice assistant is off.")},
      {QStringLiteral("signed_out"), ASSISTANT_SIGNED_OUT},
      {QStringLiteral("preparing"), QStringLiteral("Preparing voice connection...")},
      {QStringLiteral("connection_unavailable"), QStringLiteral("Voice connection unavailable. Retrying...")},
      {QStringLiteral("waiting_for_audio"), QStringLiteral("Waiting for the microphone...")},
      {QStringLiteral("suspended"), QStringLiteral("Voice assistant paused during dictation or reading.")},
      {QStringLiteral("listening"), QStringLiteral("Ready. Say Vesk followed by your request.")},
      {QStringLiteral("request_listening"), QStringLiteral("Listening. Speak your request without saying Vesk.")},
  };
  return lines.value(state, state);
}

AppAssistant::AppAssistant(Controller& controller, Factory factory, BrowserCurrent browser)
    : QObject(&controller), controller_(controller), factory_(std::move(factory)), browser_(std::move(browser)) {
  if (!factory_) {
    factory_ = [](std::shared_ptr<service::backend::Backend> backend, std::shared_ptr<speech::AudioOwner> owner,
                  const QString& wake_helper, std::function<bool()> available, Service::Options options) {
      return std::make_unique<Service>(std::move(backend), std::move(owner), wake_helper, std::move(available),
                                       std::move(options));
    };
  }
}

// The connections are cut before the members are destroyed, so a signal sent while service_ is
// torn down cannot run a slot on a half-destroyed object.
AppAssistant::~AppAssistant() {
  for (const QMetaObject::Connection& c : wiring_) disconnect(c);
  wiring_.clear();
}

// Serves both as the check in start_request and as the callback given to the service, so the two
// agree on when dictation or reading blocks the assistant.
bool AppAssistant::available() const { return !controller_.active() && !controller_.reader->active(); }

// Settings listed here force a rebuild when they change, because apply compares this snapshot with
// the stored one. A setting read during a build but missing here would take effect only at the
// next rebuild.
AppAssistant::Configuration AppAssistant::read_configuration() const {
  const records::Settings& s = controller_.settings;
  return Configuration{s.microphone, s.language, s.reader_voice, s.reduced_motion};
}

void AppAssistant::drop_service() {
  // Disconnecting comes first: an "off" reported while closing would reach changed, clear
  // assistant_enabled, and make apply return early instead of rebuilding.
  for (const QMetaObject::Connection& c : wiring_) disconnect(c);
  wiring_.clear();
  if (!service_) return;
  // Ownership moves to a local, so code that runs during close finds service_ empty. The old
  // service is destroyed on return even if close throws.
  std::unique_ptr<Service> service = std::move(service_);
  service_.reset();
  try {
    service->close();
  } catch (...) {
    assistant::log_failure(QStringLiteral("assistant_close"), std::current_exception());
  }
}

// With manual set, a request runs even though the wake switch is off. If the microphone setting
// changes while a service exists and the assistant is enabled, the same call drops the service,
// builds another and enables it, taking builds_ from 1 to 2.
void AppAssistant::apply(bool manual) {
  if (closed_) return;
  const Configuration now = read_configuration();
  if (service_ && configuration_ && *configuration_ != now) drop_service();
  // A tool worker closed for good (a time-out or a native failure) would fail every later request;
  // once its thread has ended, so that it can send no more input, the service is built anew.
  if (service_ && service_->worker_closed()) {
    log::warning(QStringLiteral("assistant tool worker closed; rebuilding the assistant"));
    drop_service();
  }
  // Stored even if no service gets built. The comparison above needs a live service too, so a
  // stale value alone never causes a drop.
  configuration_ = now;

  // Switching off disables the mode but keeps the service, so switching on again with unchanged
  // settings needs no new build.
  if (!controller_.settings.assistant_enabled && !manual) {
    if (service_) service_->mode().disable();
    return;
  }

  if (!service_) {
    try {
      Service::Options options;
      Controller* controller = &controller_;
      options.authenticated = [controller] { return controller->ready(); };
      options.window = controller_.window->assistant_parent();
      options.browser = browser_;
      options.usage_callback = [controller](const json::Json& record) {
        // Any thread: the Controller records it on the UI thread.
        emit controller->assistant_usage_ready(QByteArray::fromStdString(record.dump()));
      };
      options.microphone = now.microphone;
      options.language =
          records::languages::language_for_layout(platform::foreground_layout(), now.language);
      // The language above is worked out once, at build time. Under "auto" the service also gets a
      // provider that reads the foreground layout at each call; a fixed language needs none.
      if (now.language == QLatin1String("auto")) {
        options.language_provider = []() -> std::optional<QString> {
          return records::languages::language_for_layout(platform::foreground_layout());
        };
      }
      options.voice = now.reader_voice;
      options.reduced_motion = now.reduced_motion;
      // Runs after the defaults are filled in, so the hook can see and replace them.
      if (controller_.assistant_options) controller_.assistant_options(options);
      auto built = factory_(controller_.backend, controller_.audio_owner, assistant::voice::wake_helper_path(),
                            [this] { return available(); }, std::move(options));
      // A factory that returns null takes the same path as one that throws, and builds_ counts
      // successes only.
      if (!built) throw std::runtime_error("no assistant service");
      service_ = std::move(built);
      ++builds_;
    } catch (...) {
      assistant::log_failure(QStringLiteral("assistant_build"), std::current_exception());
      // service_ must be empty before failed runs, since failed brings up the main window only
      // when there is no service.
      service_.reset();
      failed(ASSISTANT_START_FAILED);
      return;
    }
    // Connected before the mode is started below, so the first states it reports already reach
    // changed.
    wiring_.push_back(connect(service_.get(), &Service::changed, this, &AppAssistant::changed));
    wiring_.push_back(connect(service_.get(), &Service::failed, this, &AppAssistant::failed));
    wiring_.push_back(connect(service_.get(), &Service::activity, this, &AppAssistant::refresh_escape));
  }

  if (manual) {
    service_->mode().start_request();
  } else {
    service_->mode().enable();
  }
}

// Sign-in is checked first, so a signed-out owner gets the sign-in line even while a reading runs.
// Neither refusal builds a service.
void AppAssistant::start_request() {
  if (!controller_.ready()) {
    controller_.window->set_assistant_status(ASSISTANT_SIGNED_OUT);
    return;
  }
  if (!available()) {
    controller_.window->set_assistant_status(ASSISTANT_BUSY);
    return;
  }
  // May leave no service, after close or a failed build; the window then stays visible so that its
  // status can be read.
  apply(true);
  // The owner's application comes to the front before the turn captures its target.
  if (service_ && service_->mode().enabled()) controller_.window->hide();
}

void AppAssistant::changed(const QString& state) {
  controller_.window->set_assistant_status(assistant_status_line(state));
  // Only a pending manual request opens the card. Wake listening passes through "preparing" with
  // just the status line.
  if (state == QLatin1String("preparing") && service_ && service_->mode().manual_pending()) {
    assistant::ui::AssistantCard& card = service_->card();
    const std::int64_t run = service_->assistant().run_id();
    card.begin(run);
    card.update_state(run, QStringLiteral("planning"),
                      QStringLiteral("Preparing voice connection. Wait for Listening before speaking."));
    card.show();
  }
  if (state == QLatin1String("off")) untick();
  refresh_escape();
}

// Clearing the setting keeps a later non-manual apply from retrying until the assistant is enabled
// again.
void AppAssistant::failed(const QString& message) {
  untick();
  controller_.window->set_assistant_status(message);
  if (!service_) controller_.show_window();
}

// Memory and the page change before the save, so a failed save still leaves the assistant off for
// this run.
void AppAssistant::untick() {
  controller_.settings.assistant_enabled = false;
  controller_.window->untick_assistant();
  try {
    controller_.settings.save();
  } catch (...) {
    log::warning(QStringLiteral("assistant: could not save the settings"));
  }
}

// A manual request counts as active while it is still pending, before the service itself reports
// activity.
bool AppAssistant::active() const {
  if (!service_) return false;
  return service_->active() || (service_->mode().enabled() && service_->mode().manual_pending());
}

void AppAssistant::refresh_escape() { controller_.set_escape_active(); }

void AppAssistant::sync() {
  if (service_) service_->mode().poll();
}

// Controller::start calls this before the session begins; set_phase calls resume whenever no
// dictation is active, so the two calls need not pair one to one.
void AppAssistant::suspend() {
  if (service_) service_->mode().suspend(QStringLiteral("dictation"));
}

void AppAssistant::resume() {
  if (service_) service_->mode().resume(QStringLiteral("dictation"));
}

void AppAssistant::stop() {
  if (service_) {
    service_->voice().stop();
    service_->mode().disable();
  }
  refresh_escape();
}

void AppAssistant::close() {
  // Set first because apply returns on it, so nothing rebuilds the service afterwards. Cutting the
  // connections before closing also keeps an "off" sent during shut-down from saving the switch as
  // disabled.
  closed_ = true;
  for (const QMetaObject::Connection& c : wiring_) disconnect(c);
  wiring_.clear();
  if (service_) service_->close();
}

// ---------------------------------------------------------------------------------------------
// The Controller's side

void Controller::build_assistant() {
  if constexpr (!features::ASSISTANT_AVAILABLE) return;
  // The assistant's speech worker and spoken replies reach the same services as the dictation's.
  const speech::Connector connector = options_.connector;
  const std::shared_ptr<service::http::Client> http = options_.http_client;
  // Copied because assistant_options is replaced just below; reading the member inside the new
  // hook would make it call itself. The earlier hook runs last and can override the values filled
  // in here.
  const auto customize = assistant_options;
  // The assistant's screen captures see the screen as the reader's do.
  const assistant::ScreenGrab grab = screen_grabber();
  assistant_options = [connector, http, grab, customize](assistant::AssistantService::Options& o) {
    if (connector && !o.connector) o.connector = connector;
    if (http && !o.tts_transport) o.tts_transport = reader::stream_interaction_over(http);
    if (!o.screen_grab) o.screen_grab = grab;
    if (customize) customize(o);
  };
  // The browser tasks use the browser link's verified adapter, when it has one for the task's window.
  AppAssistant::BrowserCurrent browser = options_.assistant_browser;
  // A source given in the options wins. Otherwise app_browser must already exist, so
  // build_browser_link has to run before this.
  if (!browser && app_browser != nullptr) {
    browser = [current = app_browser->published()]() -> std::optional<assistant::BrowserOffer> {
      const std::shared_ptr<assistant::BrowserAdapter> adapter = current();
      if (!adapter) return std::nullopt;
      // Target and generation are read when the offer is made, and the lambdas hold the adapter by
      // shared pointer, keeping it alive as long as the offer.
      assistant::BoundAdapter bound{adapter, adapter->target(), adapter->generation(),
                                    assistant::BrowserAdapter::TOOLS(),
                                    [adapter](assistant::ToolRegistry& r) { adapter->register_tools(r, adapter); },
                                    {}};
      return assistant::BrowserOffer{std::move(bound),
                                     [adapter](std::int64_t generation) { adapter->set_generation(generation); }};
    };
  }
  // The constructor makes the Controller its QObject parent, which owns and deletes it.
  assistant_binding = new AppAssistant(*this, options_.assistant_factory, std::move(browser));
  connect(window, &WindowView::assistant_start_requested, assistant_binding, &AppAssistant::start_request);
  // Queued, so the record is handled later on the Controller's thread whichever thread emitted it.
  connect(this, &Controller::assistant_usage_ready, this, &Controller::record_assistant_usage, Qt::QueuedConnection);
}

void Controller::configure_assistant_shortcut() {
  if (!hotkeys) return;
  // A build without the assistant still calls configure, with "none" in place of the saved
  // shortcut.
  const QString shortcut = features::ASSISTANT_AVAILABLE ? settings.assistant_shortcut : QStringLiteral("none");
  bool ok = false;
  try {
    ok = hotkeys->assistant_shortcut().configure(shortcut);
  } catch (...) {
    ok = false;
  }
  if (!ok) window->set_assistant_status(ASSISTANT_SHORTCUT_FAILED);
}

// Parses the text dumped by the callback in apply. Other categories or statuses are dropped
// silently, while an exception from parsing or recording is logged and goes no further.
void Controller::record_assistant_usage(const QByteArray& event) {
  try {
    const json::Json record = json::Json::parse(event.toStdString());
    if (!record.is_object()) return;
    const std::string category = record.value("category", std::string());
    const std::string status = record.value("status", std::string());
    if (category != "assistant_asr" && category != "assistant_tts") return;
    if (status != "failed" && status != "cancelled" && status != "completed") return;
    records::usage::Call call;
    call.metadata = record.contains("metadata") ? record["metadata"] : json::Json();
    // Failed and cancelled calls are recorded too, with finished false.
    call.finished = status == "completed";
    call.category = QString::fromStdString(category);
    call.model = QString::fromStdString(record.value("model", std::string()));
    if (record.contains("estimate_cost") && record["estimate_cost"].is_number())
      call.estimate_cost = record["estimate_cost"].get<double>();
    call.status = QString::fromStdString(status);
    // A missing or non-numeric duration counts as 0.0: 2.5 stays 2.5, but the text "2.5" becomes
    // 0.0.
    const double seconds =
        record.contains("seconds") && record["seconds"].is_number() ? record["seconds"].get<double>() : 0.0;
    // Id128 gives 32 hex digits without braces or dashes, so the id has 42 characters. It is new
    // on each call, so the same event delivered twice gets two ids.
    const QString id = QStringLiteral("assistant-") + QUuid::createUuid().toString(QUuid::Id128).toLower();
    const double cost = usage->record(id, seconds, call);
    reader_usage_updated(cost);
  } catch (...) {
    log::warning(QStringLiteral("Assistant speech usage could not be recorded."));
  }
}

}  // namespace vesk::app
