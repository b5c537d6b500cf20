#include "app/app.h"

#include <QCursor>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include "app/app_constants.h"
#include "app/controller.h"
#include "app/text_passes.h"
#include "app/views_card.h"
#include "app/views_flows_real.h"
#include "app/views_landing.h"
#include "app/screen_picture.h"
#include "app/script_widgets.h"
#include "platform/sim/own_windows.h"
#include "app/views_tour.h"
#include "platform/win32.h"
#include "app/views_window.h"
#include "app/application.h"
#include "app/quit_signals.h"
#include "app/render_mode.h"
#include "app/taskbar.h"
#include "app/test_hooks.h"
#include "app/window_watch.h"
#include "assistant/self_check.h"
#include "core/crash_log.h"
#include "core/log.h"
#include "core/program_files.h"
#include "platform/os/installed.h"
#include "platform/os/named_mutex.h"
#include "platform/accessibility.h"
#include "platform/sim/applications.h"
#include "platform/sim/audio_devices.h"
#include "platform/sim/audio_endpoints.h"
#include "platform/sim/data_protection.h"
#include "platform/sim/event_script.h"
#include "platform/sim/install.h"
#include "platform/sim/system_info.h"
#include "platform/sim/messages.h"
#include "platform/sim/monitor_painter.h"
#include "platform/sim/process_sim.h"
#include "records/storage.h"
#include "speech/audio.h"
#include "surfaces/dictation_popup.h"
#include "text/meaning_words.h"
#include "vesk/build_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace vesk::app {

struct Facilities {
  std::shared_ptr<sim::Desktop> desktop;
  std::shared_ptr<sim::SimMessages> messages;
  sim::SceneNames names;
  std::vector<sim::ScriptEvent> events;
};

namespace {

constexpr const char* RUNNING_MUTEX = "Local\\Vesk.Running";
constexpr int LOCK_WAIT_MS = 100;

void print(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
  std::fflush(stream);
}

// An option that takes a value, as "--name VALUE" or "--name=VALUE". Answers false when `argument`
// is not this option; `error` is set when it is but the value is missing.
bool take_value(const QStringList& arguments, int& i, const QString& name, const QString& value_name,
                std::optional<QString>& value, QString& error) {
  const QString& argument = arguments[i];
  if (argument == name) {
    if (i + 1 >= arguments.size() || arguments[i + 1].startsWith(QLatin1String("--"))) {
      error = QStringLiteral("argument %1: expected one argument %2").arg(name, value_name);
      return true;
    }
    value = arguments[++i];
    return true;
  }
  if (argument.startsWith(name + '=')) {
    value = argument.mid(name.size() + 1);
    if (value->isEmpty()) error = QStringLiteral("argument %1: expected one argument %2").arg(name, value_name);
    return true;
  }
  return false;
}

}  // namespace

ParsedOptions parse_options(const QStringList& arguments) {
  Options options;
  QString error;
  for (int i = 0; i < arguments.size() && error.isEmpty(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QLatin1String("--tray")) {
      options.tray = true;
    } else if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
      options.help = true;
    } else if (take_value(arguments, i, "--render", "DIR", options.render, error) ||
               take_value(arguments, i, "--assistant-self-check", "FILE", options.assistant_self_check, error) ||
               take_value(arguments, i, "--uia-self-check", "FILE", options.uia_self_check, error)) {
    } else {
      error = QStringLiteral("unrecognized arguments: %1").arg(argument);
    }
  }
  if (!error.isEmpty()) return {std::nullopt, error};
  return {options, {}};
}

QString usage_text() {
  return QStringLiteral(
             "usage: vesk [-h] [--tray] [--render DIR] [--assistant-self-check FILE] [--uia-self-check FILE]\n"
             "\n"
             "%1\n"
             "\n"
             "options:\n"
             "  -h, --help            show this help message and exit\n"
             "  --tray                start hidden in the tray\n"
             "  --render DIR          render every surface to image files in DIR and exit\n"
             "  --assistant-self-check FILE\n"
             "                        run the assistant's offline worker check, write its report to FILE and exit\n"
             "  --uia-self-check FILE\n"
             "                        run the UI Automation load check, write its result to FILE and exit\n")
      .arg(QString::fromUtf8(DESCRIPTION));
}

// What the screen under the cursor shows, written as a PNG.
static void write_screenshot(sim::Desktop& desktop, const QString& file) {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  paint_screen(desktop, screen).save(file, "PNG");
}

// On this machine the operating system's facilities are the simulated desktop's. A scene or an event
// script that cannot be read throws sim::SceneError naming the key.
static Facilities install_facilities() {
  Facilities f;
  sim::install_process_facilities();
  f.names = sim::install_program_desktop(&f.desktop);
  f.messages = sim::install_messages(f.desktop, /*real_time=*/true);
  sim::install_program_applications(f.desktop);
  sim::install_data_protection();
  sim::install_audio_devices({.portaudio = true, .test_microphones = true});
  sim::install_audio_endpoints();
  sim::install_program_spell_checking();
  sim::install_system_info();
  const QString events = qEnvironmentVariable(sim::EVENTS_VARIABLE);
  if (!events.isEmpty()) {
    f.events = sim::load_event_script_file(events, test_hooks::test_build());
    sim::check_event_targets(f.events, f.names);
  }
  return f;
}

MessageBox default_message_box() {
  return [](const QString& title, const QString& text) { QMessageBox::information(nullptr, title, text); };
}

std::unique_ptr<QLockFile> take_instance_lock(const QString& path, const MessageBox& show_already_open) {
  auto lock = std::make_unique<QLockFile>(path);
  // Never stale because of its age; a lock left by a process that no longer runs is taken over.
  lock->setStaleLockTime(0);
  if (lock->tryLock(LOCK_WAIT_MS)) return lock;
  if (show_already_open) show_already_open(QString::fromUtf8(ALREADY_OPEN_TITLE), QString::fromUtf8(ALREADY_OPEN_TEXT));
  return nullptr;
}

int run_instance(QApplication& app, const Options& options, const MessageBox& show_already_open,
                 const Facilities* facilities) {
  // The single-instance lock, in the data folder (created when missing).
  std::unique_ptr<QLockFile> lock = take_instance_lock(records::data_path("vesk.lock"), show_already_open);
  if (!lock) return 0;  // another instance runs: nothing else starts and nothing is logged

  bool hooked = false;
  try {
    log::open(records::data_path("vesk.log"), log::Level::Warning);
    crash_log::install();
    window_watch::install(&app);
    hooked = true;

    // The audio device layer starts (a few tens of milliseconds) on a thread of its own while the
    // toolkit builds the card and the window; the General page's first microphone listing waits for
    // it under the audio module's lock and lists exactly what it would have started itself.
    std::thread audio_start([] {
      try {
        speech::microphones();
      } catch (...) {
        // A layer that does not start leaves the list out of date: the page's own listing tries again.
      }
    });
    struct Joined {
      std::thread& thread;
      ~Joined() {
        if (thread.joinable()) thread.join();
      }
    } audio_started{audio_start};

    QuitSignals quit_signals(&app);

    // Exists exactly while an instance runs: created, not owned, and held until the process ends.
    std::unique_ptr<os::NamedMutex> running;
    if (std::shared_ptr<os::NamedMutexes> mutexes = os::get<os::NamedMutexes>()) {
      long error = 0;
      running = mutexes->create(QString::fromUtf8(RUNNING_MUTEX), /*initially_owned=*/false, &error);
    }

    // The Controller, with its window shown unless --tray. A new instance asked for by a reset starts
    // only once this one has let go of the lock, so it never meets "Vesk is already open".
    std::optional<std::pair<QString, QStringList>> relaunch;
    // The simulated desktop knows the program's own windows, as Windows does, from before the first
    // of them exists: an activated one (the tour window) holds the focus in this process, a window
    // with the no-activate style never takes it, and a hidden one gives it back.
    std::unique_ptr<sim::OwnWindowFilter> own_windows;
    if (facilities != nullptr && facilities->desktop) own_windows = std::make_unique<sim::OwnWindowFilter>(facilities->desktop);
    ControllerOptions parts;
    parts.show = !options.tray;
    parts.hotkeys = true;
    parts.start_detached = [&relaunch](const QString& program, const QStringList& arguments) {
      relaunch = std::make_pair(program, arguments);
      return true;
    };
    parts.views.make_window = [](Controller& c) -> WindowView* {
      return make_main_window(c.settings, *c.history, c.stats.get(), c.usage.get(), c.vocabulary.get(), c.apps.get());
    };
    // The real dictation card, landing line and per-segment text functions.
    auto* card = new PopupCard();
    parts.views.card = card;
    // The card's choosers, translation reveal and failed-state actions, and the Get original pill.
    parts.flows.card = new PopupCardFlows(card->popup());
    parts.flows.chooser = new PanelChooser();
    parts.flows.polish_chooser = new PanelPolishChooser();
    parts.flows.pill = new PillOffer([card = QPointer<PopupCard>(card)] { return card && card->popup().reduced; });
    parts.views.landing = std::make_unique<SheetLanding>();
    // The tour window, built at the first opening, and the guide card.
    parts.views.make_tour_window = [](Controller& c) -> TourWindowView* {
      return new TourWindowAdapter(c.settings, c.window->microphone_choices(), [&c] {
        return c.settings.reduced_motion || !platform::animations_enabled();
      });
    };
    parts.views.coach = new CoachAdapter();
    // The reader engine; on the simulated desktop a screen's pixels are the painted monitor with
    // the program's own shown windows in it, as a grab of the screen has them on Windows.
    parts.views.build_reader = true;
    if (facilities != nullptr && facilities->desktop) {
      std::shared_ptr<sim::Desktop> desktop = facilities->desktop;
      parts.views.screen_grab = [desktop](QScreen* screen) {
        return screen ? paint_screen(*desktop, screen).convertToFormat(QImage::Format_RGB32) : QImage();
      };
    }
    auto protected_terms = std::make_shared<ProtectedTerms>();
    parts.passes = real_text_passes(protected_terms, test_hooks::layout_transport());
    test_hooks::apply_endpoints(parts);
    auto controller = std::make_unique<Controller>(&app, std::move(parts));
    // The window's listing has waited for the layer, so the thread is done: let go of it now.
    audio_start.join();
    follow_word_list(*controller->vocabulary, protected_terms);
    if (facilities != nullptr && !facilities->events.empty()) {
      Controller* c = controller.get();
      sim::ScriptActions actions{[c] { c->quit(); }, [c] { c->reset(); }};
      add_widget_actions(actions);
      actions.screenshot = [desktop = facilities->desktop](const QString& file) { write_screenshot(*desktop, file); };
      auto* script = new sim::EventScript(facilities->events, facilities->desktop, facilities->messages,
                                          facilities->names, std::move(actions), controller.get());
      script->start();
    }
    // The automation library is loaded before the first dictation.
    platform::accessibility::warm();
    test_hooks::arm_fault_probe(&app);
    test_hooks::arm_files_report(&app);
    test_hooks::arm_ready_file(&app);

    const int code = app.exec();
    controller.reset();
    platform::accessibility::retire_probe();
    lock->unlock();
    if (relaunch) {
      // Detached from this process's standard streams, which may close with it.
      QProcess next;
      next.setProgram(relaunch->first);
      next.setArguments(relaunch->second);
      next.setStandardInputFile(QProcess::nullDevice());
      next.setStandardOutputFile(QProcess::nullDevice());
      next.setStandardErrorFile(QProcess::nullDevice());
      if (!next.startDetached()) log::warning(QStringLiteral("reset: could not start Vesk again"));
    }
    return code;
  } catch (...) {
    if (hooked) {
      crash_log::handle_uncaught(std::current_exception());
    } else {
      print(stderr, crash_log::describe(std::current_exception()) + '\n');
    }
    return 1;
  }
}

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const ParsedOptions parsed = parse_options(arguments);
  if (!parsed.options) {
    print(stderr, usage_text() + QStringLiteral("vesk: error: %1\n").arg(parsed.error));
    return 2;
  }
  const Options& options = *parsed.options;
  if (options.help) {
    print(stdout, usage_text());
    return 0;
  }

  // ---- The UI Automation self-check runs here, before anything else: no toolkit object, no lock, no
  // ---- log and no window exists yet, so it also runs beside a running instance.
  if (options.uia_self_check) {
    sim::install_desktop();
    return platform::accessibility::self_check(*options.uia_self_check);
  }

  Facilities facilities;
  try {
    facilities = install_facilities();
  } catch (const sim::SceneError& failure) {
    print(stderr, QStringLiteral("vesk: %1\n").arg(QString::fromUtf8(failure.what())));
    return 2;
  }
  // The meaning words a Polish rewrite keeps lie in the data folder beside the program.
  text::meaning_words::use_data_folder(program_files::asset_base() + QStringLiteral("/data"));
  // The explicit taskbar identity precedes every window and dialog.
  taskbar::configure_process();

  // The toolkit application gets only the program's own path, never the options.
  static char fallback_name[] = "vesk";
  char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
  int qt_argc = 1;
  Application app(qt_argc, qt_argv);
  app.setApplicationName(QStringLiteral("Vesk"));
  app.setQuitOnLastWindowClosed(false);  // the program lives in the tray

  // The check and render modes run before the lock, beside a running instance, without log or hooks.
  if (options.assistant_self_check) {
    try {
      return assistant::check_worker(*options.assistant_self_check);
    } catch (const std::exception& failure) {
      print(stderr, QStringLiteral("vesk: %1\n").arg(QString::fromUtf8(failure.what())));
      return 1;
    }
  }
  if (options.render) return render_mode::render(app, *options.render);

  return run_instance(app, options, test_hooks::message_box().value_or(default_message_box()), &facilities);
}

QIcon app_icon() {
  try {
    const QString path = asset_path(QStringLiteral("vesk.ico"));
    if (!QFileInfo(path).isFile()) return {};
    return QIcon(path);
  } catch (...) {
    return {};
  }
}

}  // namespace vesk::app
