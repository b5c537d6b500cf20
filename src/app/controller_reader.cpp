// The Controller as the reader's owner: the one reader controller, built at start-up on the shared
// records, the backend's functions and headers, a translator of its own and the account's details.
#include "app/controller.h"
#include "app/controller_internal.h"
#include "app/views_reader.h"
#include "reader/reader_capture.h"
#include "reader/ui/reader_surfaces.h"

#include <QPointer>
#include <QPixmap>
#include <QScreen>

namespace vesk::app {

std::function<QImage(QScreen*)> Controller::screen_grabber() const {
  if (options_.views.screen_grab) return options_.views.screen_grab;
  return [](QScreen* screen) { return screen ? screen->grabWindow(0).toImage() : QImage(); };
}

ReaderView* Controller::build_reader_view() {
  namespace r = vesk::reader;
  r::ReaderController::Options o;
  // Asked on reader workers: the session is read under the account's own lock and handed back as a
  // copy, through the liveness token (never the Controller itself).
  std::weak_ptr<Liveness> alive = alive_;
  o.key = [alive]() -> QString {
    auto a = alive.lock();
    if (!a) return {};
    const auto session = a->session();
    return session ? session->access_token : QString();
  };
  o.settings = &settings;
  o.usage = usage.get();
  o.stats = stats.get();
  o.target = [] { return platform::capture_target(false); };
  const r::capture::Grab grab = screen_grabber();
  o.capture = [grab](const platform::Target& target) { return r::capture::capture_foreground_monitor(target, grab); };

  std::shared_ptr<service::backend::Backend> client = backend;
  r::ServiceHeaders headers = [client](const QString&) { return client->headers(); };
  std::shared_ptr<service::http::Client> http = options_.http_client;
  r::GeminiTTS::Options tts;
  tts.url = client->url(QStringLiteral("tts"));
  tts.headers = headers;
  if (http) tts.transport = r::stream_interaction_over(http);
  o.tts = r::speak_with(std::make_shared<r::GeminiTTS>(tts));
  r::VisualReader::Options vision;
  vision.url = client->url(QStringLiteral("vision"));
  vision.headers = headers;
  vision.client = http;
  auto visual = std::make_shared<r::VisualReader>(vision);
  o.visual = r::see_with(visual);
  o.visual_warm = [visual] { visual->warm(); };
  o.aligner = r::align_with(std::make_shared<r::alignment::GeminiAlignment>(
      client->url(QStringLiteral("reader-align")), [client](const QString&) { return client->headers(); },
      options_.transport ? options_.transport : service::Transport(service::make_request)));
  o.translator = r::translate_with(std::make_shared<text::translation::Translator>(client));

  const QString filter_url = client->url(QStringLiteral("reader-filter"));
  o.filter_factory = [filter_url, client, http](r::filter::FilterSession::Emit emit_event, CancelEventPtr cancel) {
    r::filter::FilterSession::Options f;
    f.emit_ = std::move(emit_event);
    f.cancel = std::move(cancel);
    f.url = filter_url;
    f.headers = [client] { return client->headers(); };
    if (http) f.transport = std::make_shared<r::filter::HttpTransport>(f.url, f.headers, r::filter::LINE_TIMEOUT,
                                                                       r::filter::IDLE_REUSE, http);
    return std::make_shared<r::filter::FilterSession>(f);
  };
  o.filter_warm = [filter_url, http] { r::filter::warm(filter_url, 3.0, http); };

  // Asked on the UI thread only.
  QPointer<Controller> self(this);
  o.translation_available = [self] { return self && self->ready() && self->account_status == QLatin1String("active"); };
  o.filter_available = [self] {
    return self && self->account_snapshot.has_value() && self->account_snapshot->reader_filter;
  };
  o.status = [self](const QString& message) {
    if (self) self->reader_status(message);
  };
  o.reduced_motion = [self] { return self && (self->settings.reduced_motion || !platform::animations_enabled()); };
  o.selector_factory = r::ui::picker_factory();
  o.overlay_factory = r::ui::card_factory();

  auto* engine = new ReaderEngine(std::move(o), this);
  // The card's language button reaches the shared chooser through the same engine, which the
  // Controller owns as its child.
  if (!options_.flows.reader) options_.flows.reader = std::shared_ptr<ReaderFlowsView>(engine, [](ReaderFlowsView*) {});
  return engine;
}

}  // namespace vesk::app
