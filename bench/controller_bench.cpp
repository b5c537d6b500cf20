// The Controller's own hot paths, on the simulated desktop with instant fakes:
//   BM_SecondTapToConfirmed  the second tap to the placed and confirmed passage (the region's fixed
//                            confirmation timer is advanced outside the timing); target 30 ms
//   BM_StartToTrayReady      building the Controller until its tray icon shows; target 250 ms
//   BM_Idle                  an idle Controller's event loop for 5 s: CPU share of one core and the
//                            resident size as counters; targets 0.2 % and 60 MiB
// Reported, not asserted. Run from the program build (no sanitizers): cmake -DVESK_BENCH=ON.
#include "app/controller.h"
#include "app/views_inert.h"
#include "platform/accessibility.h"
#include "platform/sim/audio_devices.h"
#include "platform/sim/data_protection.h"
#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "platform/sim/messages.h"
#include "platform/sim/scene.h"
#include "platform/sim/session.h"
#include "platform/sim/test_microphone.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QEventLoop>

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace {

using namespace vesk;

// Timers on a clock that moves only when told.
class ManualTimers final : public live_edit::Scheduler {
 public:
  explicit ManualTimers(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  // Keeps the absolute due time: 30 ms asked for at clock 100.0 is due at 100.03. Nothing runs
  // from here, not even a task of 0 ms; it waits for advance.
  void single_shot(int ms, std::function<void()> task) override {
    tasks_.push_back({clock_->monotonic() + ms / 1000.0, std::move(task)});
  }
  // Moves the clock, then runs what has come due, in the order it was scheduled and not by due
  // time. The clock is shared, so advancing one ManualTimers also moves time for the other, but
  // runs only its own tasks.
  void advance(double seconds) {
    clock_->advance(seconds);
    const double now = clock_->monotonic();
    std::vector<std::pair<double, std::function<void()>>> due;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // The small tolerance keeps a task from being missed when sums of fractional seconds round
      // to just above the clock's reading.
      if (it->first <= now + 1e-9) {
        due.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    // Due tasks have already left tasks_, so a task may call single_shot without disturbing the
    // loop above. What it schedules waits for the next advance, even if it is due already.
    for (auto& task : due) task.second();
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::vector<std::pair<double, std::function<void()>>> tasks_;
};

// A Live connection that waits, so the speech worker stays put while the bench plays its events.
struct HeldConnection {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = true;
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    cv.notify_all();
  }
  // Needs no notify, as waiters only wait for held to become false. It affects connections tried
  // from now on.
  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
};

struct World {
  World() {
    // Set before any Controller is built, so that its data goes to the temporary directory.
    qputenv("VESK_DATA_DIR", data.path().toUtf8());
    desktop = sim::Desktop::create();
    names = sim::load_scene_file(*desktop, QStringLiteral(VESK_SOURCE_DIR "/tests/support/scenes/editor.json"));
    sim::install_session(desktop);
    messages = sim::install_messages(desktop, /*real_time=*/true);  // as the program runs
    protection = sim::install_data_protection(data.path() + "/keys");
    devices = sim::install_audio_devices();
    devices->connect(sim::TestMicrophone{QStringLiteral("Bench microphone"), sim::tone_pcm(220.0, 1.0, 0.3), true, 0.0});
    devices->set_default_input(QStringLiteral("Bench microphone"));
    platform::accessibility::retire_probe();
  }

  // Builds a Controller on the world's fakes, with a stored session valid for one day of the
  // manual clock. The application object must exist already, as its instance is passed in.
  std::unique_ptr<app::Controller> build(bool hotkeys) {
    auto store = std::make_shared<service::account::SessionStore>(data.path() + "/session.dpapi", protection);
    store->save({"access", "refresh", clock->wall() + 86400.0, "owner@example.com"});
    app::ControllerOptions options;
    options.show = false;
    options.hotkeys = hotkeys;
    options.session_store = store;
    options.clock = clock;
    options.scheduler = timers;
    options.region_env.clock = clock;
    // The region has its own timers, so a bench can fire its confirmation without running the
    // Controller's other tasks.
    options.region_env.scheduler = region_timers;
    options.backend_url = QStringLiteral("http://127.0.0.1:9");
    auto held = connection;
    // Blocks the connecting thread until release, then throws, so no connection ever opens. The
    // lambda shares ownership of the held state and does not depend on the World's member.
    options.connector = [held](const QString&) -> std::unique_ptr<speech::LiveSocket> {
      std::unique_lock lock(held->mutex);
      held->cv.wait(lock, [&] { return !held->held; });
      throw std::runtime_error("bench: no service");
    };
    options.microphone_muted = [](const QString&) { return std::optional<bool>(false); };
    options.sound_effects = [] { return std::unique_ptr<speech::cues::SoundEffect>(); };
    options.set_clipboard = [](const QString&) {};
    return std::make_unique<app::Controller>(static_cast<QApplication*>(QCoreApplication::instance()),
                                             std::move(options));
  }

  // Puts the field back to the same text with no selection; otherwise each pass would start from
  // the text the one before had placed.
  void reset_field() {
    desktop->edit([&] {
      auto& text = *names.elements.at("text")->spec.text;
      text.value = u"Dear team,\nThe draft is ready";
      text.selections.clear();
    });
  }

  // Declared first, so the directory is removed only after the members below are gone. Likewise
  // the clock must precede the two timers that are initialised from it.
  QTemporaryDir data;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>(clock);
  std::shared_ptr<ManualTimers> region_timers = std::make_shared<ManualTimers>(clock);
  std::shared_ptr<HeldConnection> connection = std::make_shared<HeldConnection>();
  std::shared_ptr<sim::Desktop> desktop;
  sim::SceneNames names;
  std::shared_ptr<sim::SimMessages> messages;
  std::shared_ptr<sim::SimDataProtection> protection;
  std::shared_ptr<sim::AudioDevices> devices;
};

// Stores a token for both languages, valid for an hour from the clock's present time. It is
// repeated in each pass because a pass moves the clock by 0.035 + 2 + 10 = 12.035 s.
void warm(app::Controller& c, const std::shared_ptr<ManualClock>& clock) {
  service::backend::LiveToken token;
  token.token = QStringLiteral("live");
  token.usage_id.clear();
  token.new_session_expires = clock->wall() + 3600.0;
  token.language = c.language;
  token.mode = QStringLiteral("SMART");
  for (const char* language : {"en-US", "de-DE"}) {
    token.language = QString::fromLatin1(language);
    c.backend->store(token);
  }
}

void BM_SecondTapToConfirmed(benchmark::State& state) {
  World world;
  auto controller = world.build(false);
  controller->settings.keep_history = false;
  controller->settings.learn_words = false;
  for (auto _ : state) {
    state.PauseTiming();
    world.reset_field();
    // The previous pass ended with a release, so the hold must be back before the first tap, or
    // the worker's connection would fail at once.
    world.connection->hold();
    warm(*controller, world.clock);
    controller->toggle();  // the first tap
    const qint64 generation = controller->session.generation;
    state.ResumeTiming();

    controller->toggle();  // the second tap
    // These events are played by hand in the worker's place, with the generation read after the
    // first tap: first the final text, then the end of capture.
    controller->on_event({{"type", "segment_final"}, {"generation", generation}, {"segment", 0},
                          {"text", "and the final words"}});
    controller->on_event({{"type", "capture_ended"}, {"generation", generation}});

    state.PauseTiming();
    world.region_timers->advance(0.035);  // the region's fixed confirmation reading
    state.ResumeTiming();

    // Called directly, with no event loop in between, and the phase is checked straight after it.
    controller->tick();

    state.PauseTiming();
    if (controller->session.phase != app::Phase::SUCCESS) state.SkipWithError("the passage was not confirmed");
    // Lets the connector throw so the worker can finish. That takes real time on another thread,
    // hence the wall-clock wait of up to 5 s; then queued events and leftover timers are run off
    // before the next pass.
    world.connection->release();
    QElapsedTimer wait;
    wait.start();
    while (controller->engine->busy() && wait.elapsed() < 5000) QThread::msleep(1);
    QCoreApplication::processEvents();
    world.timers->advance(2.0);
    world.region_timers->advance(10.0);
    state.ResumeTiming();
  }
  world.connection->release();
}
BENCHMARK(BM_SecondTapToConfirmed)->Unit(benchmark::kMillisecond)->Iterations(30);

// The world is built once and untimed. Each pass times build, including the saving of the session,
// while the Controller's destruction is paused out.
void BM_StartToTrayReady(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    auto controller = world.build(true);
    // A hidden icon is an error only where the system has a tray; on a platform without one the
    // pass still counts.
    if (!controller->tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) state.SkipWithError("no tray");
    state.PauseTiming();
    controller.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToTrayReady)->Unit(benchmark::kMillisecond)->Iterations(5);

// User plus system time of the whole process, all threads included: 1 s and 250,000 µs of user
// time with 500,000 µs of system time give 1.75.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads Linux's own figure in kB: a line "VmRSS: 61440 kB" gives 61440 / 1024 = 60 MiB. The result
// is 0 if the file or the line is not there.
double resident_mib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  }
  return 0;
}

void BM_Idle(benchmark::State& state) {
  World world;
  auto controller = world.build(state.range(0) != 0);
  for (auto _ : state) {
    const double cpu = cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    // A real Qt timer has to end the loop, since the manual clock stands still here.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    // Divides by the time measured, as the loop may overrun its 5 s: 0.01 s of CPU over 5 s is 0.2
    // %.
    state.counters["cpu_percent_of_a_core"] = 100.0 * (cpu_seconds() - cpu) / (wall.elapsed() / 1000.0);
    state.counters["resident_mib"] = resident_mib();
  }
}
// The argument is the hotkeys switch: one run without them and one with.
BENCHMARK(BM_Idle)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform when constructed. A value already set
  // is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
