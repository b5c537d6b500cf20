// The voice assistant's binding to the Controller, on the real assistant service over the in-process
// backend: the tray entry and the switch-off build, the status table and the quiet untick, the
// refusals, a rebuild when the microphone changes or when the tool worker has closed and ended,
// Escape stopping an active assistant, a dictation pausing it, and the usage rows it records.
#include "app/controller_fixture.h"
#include "app/views_window.h"
#include "assistant/accessibility.h"
#include "platform/sim/compositor.h"
#include "platform/sim/monitor_painter.h"
#include "support/sim_screens.h"
#include "core/features.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/render.h"
#include "window/main_window.h"

#include <QAction>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>

namespace vesk::app::testing {
namespace {

// A microphone that delivers nothing: the binding's tests never speak.
struct QuietStream final : os::AudioInputStream {
  // The calls do nothing and `active` stays false, so no audio callback ever reaches the pump.
  void start() override {}
  void stop() override {}
  void close() override {}
  bool active() const override { return false; }
};

// Runs the real assistant service and replaces just the audio stream under its microphone pump.
// The token route answers from the in-process backend, so the voice connection can be prepared
// without an outside service.
class AssistantBindingTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    backend_server.reply("POST", "/functions/v1/live-token", 200,
                         R"({"token": "live-assistant", "usage_id": "use-assistant", "new_session_expires": 4102444800})");
    customize = [](ControllerOptions& options) {
      options.assistant_options = [](assistant::AssistantService::Options& o) {
        // The pump itself is the real one, with its consume and failed callbacks passed on. Its
        // last argument opens the stream, and here that gives the quiet one whatever microphone is
        // named.
        o.pump_factory = [](assistant::voice::MicrophonePump::Consume consume,
                            assistant::voice::MicrophonePump::Failed failed, const QString& microphone) {
          return std::make_unique<assistant::voice::MicrophonePump>(
              std::move(consume), std::move(failed), microphone,
              [](os::AudioInputCallback) { return std::make_unique<QuietStream>(); });
        };
      };
    };
  }
  // The binding is null when the assistant is not built in, so the tests that use this skip
  // themselves before the first call.
  AppAssistant& binding() { return *controller->assistant_binding; }
  // Separators become "---", so one list comparison checks the entries, their order and their
  // grouping.
  QStringList tray_entries() {
    QStringList entries;
    for (QAction* action : controller->tray_menu->actions())
      entries << (action->isSeparator() ? QStringLiteral("---") : action->text());
    return entries;
  }
};

TEST_F(AssistantBindingTest, TheTrayAndTheBindingFollowTheBuildSwitch) {
  serve({});
  build();
  // The menu is never opened here, so its style and size are settled by hand before it is grabbed
  // as a picture.
  controller->tray_menu->ensurePolished();
  controller->tray_menu->adjustSize();
  if constexpr (features::ASSISTANT_AVAILABLE) {
    ASSERT_NE(controller->assistant_binding, nullptr);
    EXPECT_EQ(tray_entries(), (QStringList{"Open Vesk", "Start voice request", "Copy last text", "---", "Quit Vesk"}));
    EXPECT_TRUE(vesk::test::save_render(controller->tray_menu->grab().toImage(), "tray_menu_assistant"));
  } else {
    EXPECT_EQ(controller->assistant_binding, nullptr);
    EXPECT_EQ(tray_entries(), (QStringList{"Open Vesk", "Copy last text", "---", "Quit Vesk"}));
    EXPECT_TRUE(vesk::test::save_render(controller->tray_menu->grab().toImage(), "tray_menu_without_assistant"));
  }
}

TEST_F(AssistantBindingTest, TheStatusLineFollowsTheModeAndOffUnticksTheSetting) {
  if constexpr (!features::ASSISTANT_AVAILABLE) GTEST_SKIP() << "the assistant is not built in";
  serve({});
  build();
  // Each mode has a fixed line. The last row is a state the table does not know, which must appear
  // as its own name and not as an empty line.
  const std::vector<std::pair<QString, QString>> table = {
      {"off", "Voice assistant is off."},
      {"signed_out", "Sign in to use the voice assistant."},
      {"preparing", "Preparing voice connection..."},
      {"connection_unavailable", "Voice connection unavailable. Retrying..."},
      {"waiting_for_audio", "Waiting for the microphone..."},
      {"suspended", "Voice assistant paused during dictation or reading."},
      {"listening", "Ready. Say Vesk followed by your request."},
      {"request_listening", "Listening. Speak your request without saying Vesk."},
      {"something_new", "something_new"},
  };
  for (const auto& [state, line] : table) {
    // Set again for every row, because the "off" row clears it. Without this the later rows would
    // find it already false.
    controller->settings.assistant_enabled = true;
    binding().changed(state);
    EXPECT_EQ(window->assistant_status(), line) << state.toStdString();
    EXPECT_EQ(controller->settings.assistant_enabled, state != "off") << state.toStdString();
  }
  // "off" is the first row and the later ones set the switch to true in memory only. The file
  // still saying false shows that the untick was saved and nothing was written over it.
  EXPECT_TRUE(test::read_bytes(data.file("settings.json")).contains("\"assistant_enabled\": false"));
}

// When the assistant turns itself off, the switch has to follow without acting as if the user had
// clicked it. That would send `settings_changed` for a change the program made itself.
TEST(AssistantSwitch, UntickingTurnsTheSwitchOffWithoutItsOwnHandler) {
  if constexpr (!features::ASSISTANT_AVAILABLE) GTEST_SKIP() << "the assistant is not built in";
  test::TempDataDir data;
  records::Settings settings;
  settings.assistant_enabled = true;
  records::History history;
  WindowView* view = make_main_window(settings, history, nullptr, nullptr, nullptr, nullptr);
  auto* main = qobject_cast<window::MainWindow*>(view->dialog_parent());
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(main->assistant_enabled->isChecked());
  QSignalSpy saved(view, &WindowView::settings_changed);
  // Gives the check of the restored state a known start: signals are not blocked before the
  // untick, so they must not be blocked after it.
  main->assistant_enabled->blockSignals(false);
  view->untick_assistant();
  EXPECT_FALSE(main->assistant_enabled->isChecked());
  EXPECT_TRUE(saved.isEmpty()) << "the switch's own handler did not run";
  EXPECT_FALSE(main->assistant_enabled->signalsBlocked()) << "the earlier blocking state is back";
  // A real change of the switch still reaches the handler and is reported once, so the quiet
  // untick did not leave it deaf.
  main->assistant_enabled->setChecked(true);
  EXPECT_EQ(saved.size(), 1);
  delete view;
}

// A refused request shows a sentence and builds no service. An accepted one works even with the
// setting off, and leaves that setting off.
TEST_F(AssistantBindingTest, AManualRequestIsRefusedSignedOutOrWhileBusy) {
  if constexpr (!features::ASSISTANT_AVAILABLE) GTEST_SKIP() << "the assistant is not built in";
  serve({});
  build(false);
  binding().start_request();
  EXPECT_EQ(window->assistant_status(), "Sign in to use the voice assistant.");
  EXPECT_EQ(binding().service(), nullptr);

  controller.reset();
  build(true);
  // The phase is set directly to look like a running dictation, so no recording is needed. It has
  // to go back to idle below, or the last request would be refused too.
  controller->session.phase = Phase::RECORDING;
  binding().start_request();
  EXPECT_EQ(window->assistant_status(), "Finish dictation or reading before starting a voice request.");
  EXPECT_EQ(binding().service(), nullptr);
  controller->session.phase = Phase::IDLE;

  // A manual request with the switch off builds the service for that one request.
  binding().start_request();
  ASSERT_NE(binding().service(), nullptr);
  EXPECT_TRUE(binding().service()->mode().enabled());
  // `manual_only` marks a mode that is enabled for one request and not for listening to the wake
  // word, which is why the saved setting can stay false.
  EXPECT_TRUE(binding().service()->mode().manual_only());
  EXPECT_FALSE(controller->settings.assistant_enabled);
  EXPECT_TRUE(binding().active()) << "a pending manual request claims Escape";
  // Escape (no dictation, no notice) stops it; the mode reports off.
  controller->cancel();
  // The service object remains after Escape. What ends is its mode, and with it the binding's
  // claim on the key.
  EXPECT_FALSE(binding().active());
  EXPECT_FALSE(binding().service()->mode().enabled());
  EXPECT_EQ(window->assistant_status(), "Voice assistant is off.");
}

// `builds()` counts the services made, and the test follows it from 1 to 3. A changed microphone
// or an ended worker adds one; switching the setting off, or applying settings after the binding
// is closed, adds none.
TEST_F(AssistantBindingTest, TheServiceIsRebuiltOnAMicrophoneChangeAndAfterItsWorkerClosed) {
  if constexpr (!features::ASSISTANT_AVAILABLE) GTEST_SKIP() << "the assistant is not built in";
  serve({});
  build();
  controller->settings.assistant_enabled = true;
  controller->apply_settings();
  ASSERT_NE(binding().service(), nullptr);
  EXPECT_EQ(binding().builds(), 1);
  EXPECT_TRUE(binding().service()->mode().enabled());
  ASSERT_TRUE(until([&] { return window->assistant_status() == "Ready. Say Vesk followed by your request."; }))
      << window->assistant_status().toStdString();

  // Switching "Listen for Vesk" off keeps the service and turns its mode off.
  controller->settings.assistant_enabled = false;
  controller->apply_settings();
  EXPECT_EQ(binding().builds(), 1);
  EXPECT_FALSE(binding().service()->mode().enabled());

  // Another microphone: a new service at once while the setting is on.
  controller->settings.assistant_enabled = true;
  controller->settings.microphone = QStringLiteral("Desk microphone");
  controller->apply_settings();
  EXPECT_EQ(binding().builds(), 2);
  EXPECT_EQ(binding().configuration()->microphone, "Desk microphone");

  // A tool worker closed for good: once its thread has ended the next apply builds anew.
  auto worker = binding().service()->assistant().worker();
  worker->close();
  // Closing the worker and its thread ending are separate steps. The test waits for the second,
  // because the rebuild is due only once the thread is gone.
  ASSERT_TRUE(until([&] { return worker->ended(); }));
  controller->apply_settings();
  EXPECT_EQ(binding().builds(), 3);
  EXPECT_FALSE(binding().service()->assistant().worker()->closed());

  // After close nothing is built again.
  binding().close();
  // The microphone changes from "Desk microphone" to an empty name. Before `close` such a change
  // would have built a fourth service.
  controller->settings.microphone = QString();
  controller->apply_settings();
  EXPECT_EQ(binding().builds(), 3);
}

// Dictation and the assistant share one audio lease. Starting a dictation must free it before
// `start` returns, and cancelling the dictation must lift the suspension again.
TEST_F(AssistantBindingTest, ADictationStartPausesWakeListeningAndItsEndResumesIt) {
  if constexpr (!features::ASSISTANT_AVAILABLE) GTEST_SKIP() << "the assistant is not built in";
  serve({});
  build();
  warm();
  controller->settings.assistant_enabled = true;
  controller->apply_settings();
  // Voice has to be running first, or the check that the dictation stopped it would pass without
  // proving anything.
  ASSERT_TRUE(until([&] { return binding().service()->voice().running(); }));
  QElapsedTimer timer;
  timer.start();
  controller->start();
  // Suspension is kept as a set of reasons. The test looks for "dictation" by name, so another
  // reason in the set would not affect it.
  EXPECT_TRUE(binding().service()->mode().suspended().contains("dictation"));
  EXPECT_FALSE(binding().service()->voice().running()) << "the audio lease is free for the dictation";
  // The elapsed nanoseconds are divided by 1e6 for milliseconds. The figure is printed for reading
  // and no limit is enforced on it.
  std::cout << "[ bench ] suspend at a dictation start until the lease is free: " << timer.nsecsElapsed() / 1e6
            << " ms\n";
  controller->cancel();
  ASSERT_FALSE(controller->active());
  EXPECT_FALSE(binding().service()->mode().suspended().contains("dictation"));
}

// The service the binding builds captures a window with the grab the Controller gives the reader:
// here the simulated monitor's painter, so the frame holds the scene's window as it is painted.
TEST_F(AssistantBindingTest, TheBuiltServiceCapturesAWindowWithTheReadersScreenGrab) {
  if constexpr (!features::ASSISTANT_AVAILABLE) GTEST_SKIP() << "the assistant is not built in";
  sim::install_compositor(desktop);
  test::sync_monitors(*desktop, test::standard_screens());
  int grabs = 0;
  // Keeps the fixture's hook, so the quiet microphone stays in place when the screen grab is added
  // to the options.
  const auto inner = customize;
  customize = [&, inner](ControllerOptions& options) {
    inner(options);
    // Counts the calls and paints the monitor that belongs to the given screen. The count later
    // shows that one capture costs one grab.
    options.views.screen_grab = [&, d = desktop](QScreen* screen) {
      ++grabs;
      return sim::paint_monitor(*d, test::device_name(screen->name()));
    };
  };
  serve({});
  build();
  controller->settings.assistant_enabled = true;
  controller->apply_settings();
  ASSERT_NE(binding().service(), nullptr);
  const assistant::Target editor = assistant::WindowsAccessibility::identity(names.windows.at("editor"));
  std::optional<assistant::Frame> frame;
  // `capture()` gives back the capture function, which is then called with the window's identity
  // and a cancel token that nobody triggers.
  ASSERT_NO_THROW(frame = binding().service()->capture()(editor, assistant::CancelToken::make()));
  ASSERT_TRUE(frame);
  EXPECT_EQ(grabs, 1);
  // The window's visible bounds (its frame inset by a pixel), cut from the painted monitor.
  EXPECT_EQ(frame->bounds, (assistant::Bounds{101, 81, 1299, 879}));
  QImage picture;
  ASSERT_TRUE(picture.loadFromData(frame->png, "PNG"));
  // Bounds hold left, top, right and bottom, while `copy` wants a size: 1299 - 101 = 1198 wide and
  // 879 - 81 = 798 high. The format is converted because images of different formats do not
  // compare as equal.
  const QImage expected =
      sim::paint_monitor(*desktop, u"\\\\.\\DISPLAY1").copy(101, 81, 1198, 798).convertToFormat(picture.format());
  EXPECT_EQ(picture, expected);
  EXPECT_TRUE(vesk::test::save_render(picture, "assistant_capture_of_editor"));
  binding().stop();
}

// A usage row needs both the assistant's speech category and a completed status. Other reports are
// ignored without an error.
TEST_F(AssistantBindingTest, OnlyFinishedAssistantSpeechBecomesAUsageRow) {
  if constexpr (!features::ASSISTANT_AVAILABLE) GTEST_SKIP() << "the assistant is not built in";
  serve({});
  build();
  const auto rows = [&] { return controller->usage->rows().size(); };
  const std::size_t before = rows();
  // The first two reports each miss one condition: this one is completed but has the wrong
  // category, the next has the right category but is still running.
  emit controller->assistant_usage_ready(R"({"category": "dictation", "status": "completed", "seconds": 3})");
  emit controller->assistant_usage_ready(R"({"category": "assistant_asr", "status": "running", "seconds": 3})");
  // Lets a queued delivery run before the count is checked, so a row that should not exist has had
  // the chance to appear.
  QCoreApplication::processEvents();
  EXPECT_EQ(rows(), before);
  emit controller->assistant_usage_ready(
      R"({"category": "assistant_asr", "status": "completed", "seconds": 4.5, "model": "gemini-3.5-transcribe-live", "metadata": {}})");
  ASSERT_TRUE(until([&] { return rows() == before + 1; }));
  QString id;
  // The row's key is generated, so it is found by its prefix. If there is none, `id` stays empty
  // and the pattern check below fails.
  for (const auto& [key, row] : controller->usage->rows().items()) {
    if (QString::fromStdString(key).startsWith("assistant-")) id = QString::fromStdString(key);
  }
  // The key has to be the prefix followed by exactly 32 lowercase hexadecimal digits, with nothing
  // before or after.
  EXPECT_TRUE(QRegularExpression("^assistant-[0-9a-f]{32}$").match(id).hasMatch()) << id.toStdString();
  const auto& row = controller->usage->rows()[id.toStdString()];
  EXPECT_EQ(row["category"], "assistant_asr");
  EXPECT_EQ(row["status"], "completed");
}

}  // namespace
}  // namespace vesk::app::testing
