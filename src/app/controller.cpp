// Construction and wiring of the Controller: its parts in their fixed order, the tray, the tick,
// `ready`, `mode`, the worker runner and showing the main window.
#include "app/controller.h"
#include "tour/help_ui.h"
#include "app/controller_internal.h"

#include "app/app.h"
#include "app/app_constants.h"
#include "app/updater.h"
#include "app/views_inert.h"
#include "core/crash_log.h"
#include "core/features.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/mic_mute.h"
#include "vesk/build_config.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMediaDevices>
#include <QMenu>
#include <QMetaObject>
#include <QProcess>
#include <QSystemTrayIcon>

namespace vesk::app {

// ---------------------------------------------------------------------------------------------
// The worker runner

void background(Job job, JobDone done) {
  std::thread thread = spawn_thread(QStringLiteral("Vesk worker"), [job = std::move(job), done = std::move(done)] {
    std::optional<std::any> result;
    QString message;
    try {
      result = job();
    } catch (const service::account::AuthError& failure) {
      message = failure.message();
    } catch (const service::backend::BackendError& failure) {
      message = failure.message();
    } catch (...) {
      log::error("account: worker failed\n" + crash_log::describe(std::current_exception()));
      message = QStringLiteral("Something went wrong. Please try again.");
    }
    done(std::move(result), message);
  });
  thread.detach();  // a daemon thread: nothing joins it, and it ends with the process at the latest
}

TextPasses TextPasses::identity() {
  TextPasses p;
  p.correct = [](const QString& text, const text::vocabulary::Aliases&) {
    return std::pair<QString, std::vector<std::pair<QString, QString>>>{text, {}};
  };
  p.tidy = [](const QString& text, const QString&) { return text; };
  p.format_layout = [](const QString& text, const QString&, const QString&, const std::function<service::Headers()>&) {
    LayoutResult r;
    r.text = text;
    return r;
  };
  return p;
}

// ---------------------------------------------------------------------------------------------
// Liveness and jobs

void Controller::later(int milliseconds, std::function<void()> then) {
  std::weak_ptr<Liveness> alive = alive_;
  options_.scheduler->single_shot(milliseconds, [alive, then = std::move(then)] {
    if (auto a = alive.lock(); a && a->owner() != nullptr) then();
  });
}

void Controller::run_job(Job job, std::function<void(std::optional<std::any>, QString)> done) {
  std::shared_ptr<Liveness> alive = alive_;
  work(std::move(job), [alive, done = std::move(done)](std::optional<std::any> result, const QString& message) {
    alive->post([done, result = std::move(result), message]() mutable { done(std::move(result), message); });
  });
}

double Controller::now() const { return clock_->monotonic(); }

// ---------------------------------------------------------------------------------------------
// Construction

Controller::Controller(QApplication* application, ControllerOptions options)
    : QObject(nullptr), options_(std::move(options)) {
  // The Qt object, the application and the layout lister.
  app = application;
  clock_ = options_.clock ? options_.clock : SystemClock::shared();
  alive_ = std::make_shared<Liveness>(this);
  token_slots_ = std::make_shared<TokenSlots>();
  if (!options_.scheduler) options_.scheduler = live_edit::qt_scheduler();
  if (!options_.set_clipboard) {
    options_.set_clipboard = [](const QString& text) {
      if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    };
  }
  if (!options_.start_detached) {
    options_.start_detached = [](const QString& program, const QStringList& arguments) {
      return QProcess::startDetached(program, arguments);
    };
  }
  if (!options_.microphone_muted) options_.microphone_muted = platform::microphone_muted;
  if (!options_.connector) options_.connector = speech::idle_connection;
  layouts = options_.layouts ? options_.layouts : platform::keyboard_layouts;

  // The records, the word list, the per-app memory and the first dictation fields.
  settings = records::Settings::load();
  history = std::make_unique<records::History>();
  usage = std::make_unique<records::Usage>();
  stats = std::make_unique<records::Stats>();
  vocabulary = options_.vocabulary ? options_.vocabulary
                                   : std::make_shared<text::Vocabulary>(QString(), clock_, settings.keep_history);
  apps = options_.app_memory ? options_.app_memory : std::make_shared<records::AppMemory>();
  app_name.clear();
  last_app.clear();
  cleanup_mode = settings.cleanup_mode;
  prose = settings.format_prose;

  // The main window (with the program's icon, once it exists).
  window = options_.views.window         ? options_.views.window
           : options_.views.make_window ? options_.views.make_window(*this)
                                        : new InertWindow(this);
  if (window->parent() == nullptr) window->setParent(this);

  // The dictation card and the landing line; the dictation state.
  overlay = options_.views.card ? options_.views.card : new InertCard(this);
  if (overlay->parent() == nullptr) overlay->setParent(this);
  landing = options_.views.landing ? std::move(options_.views.landing) : std::make_unique<InertLanding>();
  session = DictationState{};

  // Sign-in client, session store, worker runner and the saved session.
  session_store = options_.session_store ? options_.session_store
                                         : std::make_shared<service::account::SessionStore>();
  const QString backend_url = options_.backend_url.isEmpty() ? QString::fromUtf8(build::BACKEND_URL)
                                                             : options_.backend_url;
  const QString backend_key = options_.backend_key.isEmpty() ? QString::fromUtf8(build::BACKEND_API_KEY)
                                                             : options_.backend_key;
  service::Transport transport = options_.transport ? options_.transport : service::Transport(service::make_request);
  auth = options_.auth ? options_.auth
                       : std::make_shared<service::account::AuthClient>(backend_url, backend_key, transport);
  work = options_.work ? options_.work : Work(background);
  account = session_store->load();
  if (account) service::account::register_secrets(*account);

  // The tour over the shared settings, telling the Controller of every change; its window is built
  // at the first opening. The guide card lives as long as the process and points through
  // `coach_target`. Only a window shown at launch lets an account reply open a pending tour.
  tour = std::make_unique<tour::Tour>(settings, [this](const tour::TourView& view) { tour_changed(view); });
  auto_tour = options_.show;
  tour_coach = options_.views.coach ? options_.views.coach : new InertCoach(this);
  if (tour_coach->parent() == nullptr) tour_coach->setParent(this);
  tour_coach->set_target([this] { return coach_target(); });
  connect(tour_coach, &CoachView::back_requested, this, [this] { tour_slot("back", [this] { tour_back(); }); });
  connect(tour_coach, &CoachView::skip_requested, this,
          [this] { tour_slot("skip_step", [this] { tour->skip_step(); }); });

  // The backend on the session provider, unless one was handed in. The provider runs on
  // background threads: it holds the liveness token, never the Controller.
  if (options_.backend) {
    backend = options_.backend;
  } else {
    std::weak_ptr<Liveness> alive = alive_;
    auto provider = [alive]() -> std::optional<service::account::Session> {
      auto a = alive.lock();
      if (!a) return std::nullopt;
      return a->session();
    };
    backend = std::make_shared<service::backend::Backend>(backend_url, backend_key, provider, transport, 10.0, clock_);
  }

  // The return-from-idle watcher; silent without shortcuts. Its slots belong to the warm-token
  // topic, which warms nothing yet.
  warm_return = std::make_unique<platform::WarmReturn>(
      app, [this] { return static_cast<os::Hwnd>(window->native_handle()); }, this, options_.hotkeys);

  // App health: one runtime, inert while its switch is off; the window shows the stored switch.
  {
    tour::health::HealthOptions health_options;
    health_options.scheduler = options_.scheduler;
    health_options.clock = clock_;
    health = new tour::health::HealthRuntime(settings, backend, work, this, health_options);
  }
  window->set_app_health(settings.share_app_health);

  // The reader, with its state and usage glue.
  reader = options_.views.reader        ? options_.views.reader
           : options_.views.build_reader ? build_reader_view()
                                         : new InertReader(this);
  if (reader->parent() == nullptr) reader->setParent(this);
  // The tour's practice passage answers the reader's pointer questions over the tour window.
  reader->set_practice([this] { return reader_practice(); });
  connect(reader, &ReaderView::state_changed, this, &Controller::reader_state_changed);
  connect(reader, &ReaderView::usage_updated, this, &Controller::reader_usage_updated);

  // The audio lease and the speech worker. Its connector waits, on the worker's thread, for a
  // token that is still being fetched, so the microphone fills the capture stream meanwhile.
  audio_owner = std::make_shared<speech::AudioOwner>();
  {
    std::shared_ptr<TokenSlots> pending = token_slots_;
    speech::Connector real = options_.connector;
    engine = std::make_unique<speech::Gemini>(
        audio_owner, options_.engine_clock ? options_.engine_clock : SystemClock::shared(),
        [pending, real](const QString& token) -> std::unique_ptr<speech::LiveSocket> {
          return real(pending->resolve(token));
        });
  }

  // The speech worker's events, queued onto the UI thread.
  connect(engine.get(), &speech::Gemini::event, this, &Controller::on_event, Qt::QueuedConnection);

  // With the assistant built in: its browser link first, handed to the window, then the voice
  // assistant's binding over it, with the page's start button.
  build_browser_link();
  assistant_options = options_.assistant_options;
  build_assistant();

  // Cues and the audio-device watcher.
  cues = std::make_unique<speech::cues::Cues>(options_.sound_effects ? options_.sound_effects
                                                                      : speech::cues::SoundEffectFactory(
                                                                            speech::cues::qt_sound_effect));
  audio_devices = new QMediaDevices(this);
  connect(audio_devices, &QMediaDevices::audioOutputsChanged, this, [this] { cues->outputs_changed(); });
  connect(audio_devices, &QMediaDevices::audioInputsChanged, this, &Controller::microphones_changed);

  // Readiness and the account on the window.
  window->refresh_ready(ready());
  window->show_account(account ? std::optional<QString>(account->email) : std::nullopt, account_status);

  // The window's word list page follows the word list.
  vocabulary->on_change([alive = std::weak_ptr<Liveness>(alive_)] {
    if (auto a = alive.lock(); a && a->owner() != nullptr) a->owner()->window->refresh_vocabulary();
  });

  // The window's cost hook.
  refresh_cost(0.0, false);

  // The global shortcuts, each signal queued.
  if (options_.hotkeys) {
    hotkeys = std::make_unique<platform::Hotkeys>(app);
    connect(hotkeys.get(), &platform::Hotkeys::toggled, this, &Controller::shortcut_toggle, Qt::QueuedConnection);
    connect(hotkeys.get(), &platform::Hotkeys::reader_toggled, this, &Controller::reader_toggle, Qt::QueuedConnection);
    if (assistant_binding != nullptr)
      connect(hotkeys.get(), &platform::Hotkeys::assistant_requested, assistant_binding, &AppAssistant::start_request,
              Qt::QueuedConnection);
    connect(hotkeys.get(), &platform::Hotkeys::cancelled, this, &Controller::cancel, Qt::QueuedConnection);
  }

  // The window.
  connect(window, &WindowView::settings_changed, this, &Controller::apply_settings);
  connect(window, &WindowView::preview_requested, this, &Controller::preview);
  connect(window, &WindowView::voice_preview_requested, reader, &ReaderView::preview);
  connect(reader, &ReaderView::preview_state, this,
          [this](const QString& voice, const QString&, const QString& state) {
            window->set_voice_preview_state(voice, state);
          });
  connect(window, &WindowView::quit_requested, this, &Controller::quit);
  connect(window, &WindowView::reset_requested, this, &Controller::reset);
  connect(window, &WindowView::tour_requested, this, [this] { tour_slot("open", [this] { open_tour(true); }); });
  connect(window, &WindowView::copy_clicked, this, &Controller::copy_last);
  connect(window, &WindowView::toggle_requested, this, &Controller::toggle);
  connect(window, &WindowView::help_requested, this, &Controller::show_help);

  // The card.
  connect(overlay, &CardView::stop_requested, this, &Controller::stop);
  connect(overlay, &CardView::report_requested, this, &Controller::report_insertion);
  connect(overlay, &CardView::cancel_requested, this, &Controller::cancel);
  connect(overlay, &CardView::copy_requested, this, &Controller::copy_last);

  // The tray.
  build_tray();

  // The updater and its binding, which waits while a dictation or a reading is active.
  if (options_.updates) {
    updater::Updater::Options u = options_.updater_options;
    if (u.current_version.isEmpty()) u.current_version = QString::fromUtf8(VERSION);
    if (u.data_folder.isEmpty()) u.data_folder = records::data_dir();
    updater_core = new updater::Updater(u, this);
    updater::UpdateBinding::Hooks hooks;
    hooks.busy = [this] { return active() || reader->active(); };
    hooks.show = [this](const updater::UpdateText& text) {
      using Row = WindowView::UpdateRow;
      const Row row = text.kind == updater::UpdateText::Kind::available     ? Row::available
                      : text.kind == updater::UpdateText::Kind::downloading ? Row::downloading
                      : text.kind == updater::UpdateText::Kind::waiting_to_install ? Row::waiting_to_install
                                                                                    : Row::failed;
      window->show_update(row, text.flag, text.percent);
    };
    hooks.notify = [this](const QString& title, const QString& text) {
      if (tray != nullptr) tray->showMessage(title, text);
      emit tray_message(title, text);
    };
    hooks.quit = [this] { quit(); };
    hooks.website = QString::fromUtf8(build::WEBSITE_URL);
    update_binding = new updater::UpdateBinding(settings, *updater_core, std::move(hooks), this);
    connect(window, &WindowView::update_requested, update_binding, &updater::UpdateBinding::clicked);
    connect(window, &WindowView::settings_changed, update_binding, &updater::UpdateBinding::settings_changed);
  }

  // The 60 ms tick, from construction until clean-up.
  timer = new QTimer(this);
  timer->setInterval(60);
  connect(timer, &QTimer::timeout, this, &Controller::tick);
  timer->start();

  // The account, warm-token, translation, Polish and update flows (their own topic files).
  build_flows();

  // The settings.
  apply_settings();

  // The orderly shut-down before the loop returns.
  if (app != nullptr) connect(app, &QCoreApplication::aboutToQuit, this, &Controller::cleanup);

  // The window at launch.
  if (options_.show) open_at_launch();
}

Controller::~Controller() {
  alive_->clear();
  // A Help dialog without a window to own it goes with the Controller.
  if (_help_dialog && _help_dialog->parent() == nullptr) delete _help_dialog.data();
  token_slots_->abandon_all();
  if (!cleaned_) {
    try {
      if (engine) engine->close();
      if (hotkeys) hotkeys->close();
    } catch (...) {
    }
  }
}

void Controller::build_tray() {
  tray = new QSystemTrayIcon(app_icon(), this);
  tray_menu = new QMenu();
  connect(this, &QObject::destroyed, tray_menu, [menu = tray_menu] { delete menu; });
  tray_menu->addAction(QStringLiteral("Open Vesk"), this, &Controller::show_window);
  if (assistant_binding != nullptr)
    tray_menu->addAction(QStringLiteral("Start voice request"), assistant_binding, &AppAssistant::start_request);
  tray_copy = tray_menu->addAction(QStringLiteral("Copy last text"), this, &Controller::copy_last);
  tray_copy->setEnabled(!last_text.isEmpty());
  tray_menu->addSeparator();
  tray_menu->addAction(QStringLiteral("Quit Vesk"), this, &Controller::quit);
  tray->setContextMenu(tray_menu);
  connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) show_window();
  });
  tray->show();
}

// ---------------------------------------------------------------------------------------------
// Properties and the window

bool Controller::ready() const {
  std::lock_guard lock(_account_lock);
  return account.has_value() && account_status == QLatin1String("active");
}

QString Controller::mode() const {
  return records::live_mode(active() ? cleanup_mode : settings.cleanup_mode);
}

bool Controller::active() const {
  return session.phase == Phase::RECORDING || session.phase == Phase::TRANSCRIBING;
}

QString Controller::not_ready_message() const {
  std::lock_guard lock(_account_lock);
  if (account && account_status == QLatin1String("waitlist")) {
    return QStringLiteral("You're on the list. We'll email you when your invite is ready.");
  }
  return QStringLiteral("Please sign in to Vesk.");
}

void Controller::show_window() {
  window->show_maximized();
  window->raise_and_activate();
  // A tour already open (an account reply can open it before the launch's own activation) stays in
  // front with the keyboard; otherwise a pending tour may open now.
  if (tour_running && tour_window != nullptr && tour_window->isVisible()) {
    tour_window->show_raise_activate();
    focus_practice();
  }
  maybe_open_tour();
}

void Controller::open_at_launch() {
  window->show_maximized();
  QMetaObject::invokeMethod(this, &Controller::show_window, Qt::QueuedConnection);
}

void Controller::shortcut_toggle() { toggle(); }

void Controller::refresh_cost(double last, bool finished) {
  try {
    window->refresh_cost(last, usage->month_total(), finished, usage->month_by_category());
  } catch (...) {
  }
}

void Controller::reader_busy() { window->set_reader_busy(active() || reader->active()); }

}  // namespace vesk::app
