// The whole program, end to end on this machine: build/vesk with a data folder, the example scene,
// a timed event script, the WAV microphone, and the backend and the Live service played by the
// in-process servers over TLS. Two taps of Right Ctrl in the editor's field place the service's
// final into the field, through the real dictation card and the real per-segment pass (the word
// list's alias corrected, the Exact tidy's hesitation gone), the history says "Written" and the
// backend hears "dictation-finish" with the word count.
#include "platform/sim/data_protection.h"
#include "reader/reader_client_fixture.h"
#include "records/storage.h"
#include "service/account.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wss_server.h"
#include "tour/practice_passage.h"
#include "tour/tour.h"
#include "tour/tour_window.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QLockFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QTemporaryDir>

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace {

using vesk::test::HttpsServer;
using vesk::test::WssRule;
using vesk::test::WssServer;
using vesk::test::WssTrigger;
namespace live = vesk::test::live;

constexpr int WAIT_MS = 90000;  // a bound for the sanitizer build on a busy machine, never a pause

// 16 kHz mono 16-bit PCM of a spoken-level tone, wrapped as a WAV file.
QByteArray wav_file(double seconds) {
  const int frames = static_cast<int>(16000 * seconds);
  QByteArray pcm;
  pcm.reserve(frames * 2);
  for (int i = 0; i < frames; ++i) {
    const auto sample = static_cast<qint16>(std::lround(9000.0 * std::sin(2.0 * M_PI * 220.0 * i / 16000.0)));
    pcm.append(static_cast<char>(sample & 0xff));
    pcm.append(static_cast<char>((sample >> 8) & 0xff));
  }
  auto le32 = [](QByteArray& out, quint32 v) {
    for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto le16 = [](QByteArray& out, quint16 v) {
    out.append(static_cast<char>(v & 0xff));
    out.append(static_cast<char>(v >> 8));
  };
  QByteArray out("RIFF");
  le32(out, 36 + pcm.size());
  out.append("WAVEfmt ");
  le32(out, 16);
  le16(out, 1);
  le16(out, 1);
  le32(out, 16000);
  le32(out, 32000);
  le16(out, 2);
  le16(out, 16);
  out.append("data");
  le32(out, pcm.size());
  out.append(pcm);
  return out;
}

void write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

QByteArray read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool wait_until(const std::function<bool()>& done, int bound_ms = WAIT_MS) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > bound_ms) return false;
    QThread::msleep(20);
  }
  return true;
}

class ScriptedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    for (const char* name : {"data", "sim", "keys", "runtime", "out"}) QDir(root.path()).mkpath(name);
    QFile::setPermissions(path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(path("keys"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QString path(const QString& name) const { return QDir(root.path()).filePath(name); }
  QString data(const QString& name) const { return QDir(path("data")).filePath(name); }

  // The owner is signed in: the harness seals the session with the simulated desktop's key.
  void sign_in() {
    auto protection = std::make_shared<vesk::sim::SimDataProtection>(path("keys"));
    vesk::service::account::SessionStore store(data("session.dpapi"), protection);
    store.save({"access-e2e", "refresh-e2e", 4102444800.0, "owner@example.com"});
  }

  QProcessEnvironment environment(const HttpsServer& backend, const WssServer& live_server) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VESK_DATA_DIR", path("data"));
    env.insert("VESK_SIM_DIR", path("sim"));
    env.insert("VESK_SIM_KEY_DIR", path("keys"));
    env.insert("XDG_RUNTIME_DIR", path("runtime"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VESK_SIM_SCENE", QString(VESK_TEST_SOURCE_DIR) + "/tests/support/scenes/editor.json");
    env.insert("VESK_SIM_EVENTS", path("events.json"));
    env.insert("VESK_TEST_MICROPHONE_WAV", path("speech.wav"));
    env.insert("VESK_TEST_BACKEND_URL", QString::fromStdString(backend.base_url()));
    env.insert("VESK_TEST_LIVE_ORIGIN", QString::fromStdString(live_server.origin()));
    env.insert("VESK_TEST_CA_FILE", vesk::test::TestCa::shared().ca_path());
    env.insert("VESK_TEST_READY_FILE", path("out/ready"));
    if (!env.contains("ASAN_OPTIONS")) env.insert("ASAN_OPTIONS", "detect_leaks=0");
    return env;
  }

  QTemporaryDir root;
};

TEST_F(ScriptedRun, TwoTapsPlaceTheFinalIntoTheFieldAndReportTheSession) {
  sign_in();
  write_file(data("settings.json"),
             R"({"microphone": "Vesk test recording", "keep_history": true, "history_choice_made": true,
                 "tour_version": 1, "language": "en-US", "cleanup_mode": "exact"})");
  write_file(data("vocabulary.json"),
             R"({"entries": [{"term": "Kubernetes", "source": "manual", "heard": ["cube netties"]}]})");
  write_file(path("speech.wav"), wav_file(2.0));
  write_file(path("events.json"), QStringLiteral(R"({"comment": "tap, speak, tap; then look and quit",
    "events": [
      {"at": 1500, "tap": "right_ctrl"},
      {"at": 4500, "tap": "right_ctrl"},
      {"at": 13000, "report": "%1"},
      {"at": 13500, "quit": true}]})")
                                             .arg(path("out/fields.json"))
                                             .toUtf8());

  HttpsServer backend;
  backend.reply("POST", "/functions/v1/live-token", 200,
                R"({"token": "live-e2e", "usage_id": "use-e2e", "new_session_expires": 4102444800})");
  backend.reply("POST", "/functions/v1/dictation-finish", 200, "{}");

  WssServer::Options live_options;
  live_options.tls = vesk::test::TestCa::shared().server_context();
  live_options.rules = {{WssTrigger::ActivityEnd, 0, 1,
                         {{0.0, live::usage(40)},
                          {0.0, live::final_text("uh and the final words on cube netties")},
                          {0.0, live::generation_complete()},
                          {0.0, live::turn_complete()}}}};
  WssServer live_server(live_options);

  QProcess program;
  program.setProcessEnvironment(environment(backend, live_server));
  program.start(VESK_BINARY, {"--tray"});
  ASSERT_TRUE(program.waitForStarted(WAIT_MS));
  ASSERT_TRUE(program.waitForFinished(WAIT_MS)) << "the script's quit did not end the program";
  const QString err = QString::fromLocal8Bit(program.readAllStandardError());
  ASSERT_EQ(program.exitStatus(), QProcess::NormalExit) << err.toStdString();
  EXPECT_EQ(program.exitCode(), 0) << err.toStdString();
  const QString log = QString::fromUtf8(read_file(data("vesk.log")));
  EXPECT_EQ(read_file(path("out/ready")), "ready\n");

  // The field reads its text plus the final.
  const QJsonObject fields = QJsonDocument::fromJson(read_file(path("out/fields.json"))).object();
  EXPECT_EQ(fields.value("text").toString(), "Dear team,\nThe draft is ready and the final words on Kubernetes")
      << log.toStdString() << err.toStdString();

  // The history row and the session's end, reported with its word count.
  const QJsonArray rows = QJsonDocument::fromJson(read_file(data("history.json"))).array();
  ASSERT_EQ(rows.size(), 1) << log.toStdString();
  EXPECT_EQ(rows[0].toObject().value("status").toString(), "Written");
  EXPECT_EQ(rows[0].toObject().value("text").toString(), "and the final words on Kubernetes");

  ASSERT_TRUE(backend.wait_for_requests(2, std::chrono::milliseconds(WAIT_MS)));
  bool reported = false;
  for (const auto& request : backend.requests()) {
    if (request.path != "/functions/v1/dictation-finish") continue;
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    EXPECT_EQ(body.value("usage_id").toString(), "use-e2e");
    EXPECT_EQ(body.value("words").toInt(), 7);  // the spoken words, the hesitation among them
    EXPECT_EQ(body.value("status").toString(), "completed");
    EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer access-e2e");
    reported = true;
  }
  EXPECT_TRUE(reported) << log.toStdString();
  ASSERT_FALSE(live_server.tokens().empty());
  EXPECT_EQ(live_server.tokens().front(), "live-e2e");
  EXPECT_TRUE(log.contains("dictation: phase=inserting->success")) << log.toStdString();
  // The dictation card itself went through the phases and the pass applied the word list.
  for (const char* line : {"card: phase=idle->recording", "card: phase=recording->transcribing",
                           "card: phase=inserting->success", "correct: applied=1"}) {
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.toStdString();
  }
}

TEST_F(ScriptedRun, WithLayoutOnThePassReachesTheBackendThroughTheTestCa) {
  sign_in();
  write_file(data("settings.json"),
             R"({"microphone": "Vesk test recording", "history_choice_made": true, "tour_version": 1,
                 "language": "en-US", "cleanup_mode": "smart", "format_prose": true})");
  write_file(path("speech.wav"), wav_file(2.0));
  write_file(path("events.json"), QStringLiteral(R"({"events": [
      {"at": 1500, "tap": "right_ctrl"},
      {"at": 4500, "tap": "right_ctrl"},
      {"at": 13000, "report": "%1"},
      {"at": 13500, "quit": true}]})")
                                             .arg(path("out/fields.json"))
                                             .toUtf8());
  HttpsServer backend;
  backend.reply("POST", "/functions/v1/live-token", 200,
                R"({"token": "live-e2e", "usage_id": "use-e2e", "new_session_expires": 4102444800})");
  backend.reply("POST", "/functions/v1/dictation-finish", 200, "{}");
  backend.reply("POST", "/functions/v1/format", 200, R"({"text": "Thanks Sam\n\nsee you Friday"})");
  WssServer::Options live_options;
  live_options.tls = vesk::test::TestCa::shared().server_context();
  live_options.rules = {{WssTrigger::ActivityEnd, 0, 1,
                         {{0.0, live::final_text("Thanks Sam see you Friday")},
                          {0.0, live::generation_complete()},
                          {0.0, live::turn_complete()}}}};
  WssServer live_server(live_options);

  QProcess program;
  program.setProcessEnvironment(environment(backend, live_server));
  program.start(VESK_BINARY, {"--tray"});
  ASSERT_TRUE(program.waitForFinished(WAIT_MS)) << "the script's quit did not end the program";
  const QString log = QString::fromUtf8(read_file(data("vesk.log")));
  EXPECT_EQ(program.exitCode(), 0) << log.toStdString();
  bool laid_out = false;
  for (const auto& request : backend.requests()) laid_out = laid_out || request.path == "/functions/v1/format";
  EXPECT_TRUE(laid_out) << log.toStdString();
  const QJsonObject fields = QJsonDocument::fromJson(read_file(path("out/fields.json"))).object();
  EXPECT_TRUE(fields.value("text").toString().endsWith("Thanks Sam\n\nsee you Friday"))
      << fields.value("text").toString().toStdString() << "\n" << log.toStdString();
}

TEST_F(ScriptedRun, ResetRemovesTheProgramsOwnFilesAndTheNewInstanceStartsOnceTheLockIsFree) {
  sign_in();
  write_file(data("settings.json"), R"({"keep_history": true, "history_choice_made": true, "sounds": true})");
  write_file(data("usage.json"), "{}");
  write_file(data("apps.json"), "{}");
  write_file(data("notes.txt"), "mine");
  QTemporaryDir outside;
  write_file(QDir(outside.path()).filePath("tone.wav"), "not ours");
  ASSERT_TRUE(QFile::link(outside.path(), data("sounds")));
  write_file(path("events.json"), R"({"events": [{"at": 3000, "reset": true}]})");

  HttpsServer backend;
  WssServer live_server;
  QProcess program;
  program.setProcessEnvironment(environment(backend, live_server));
  program.start(VESK_BINARY, {"--tray"});
  ASSERT_TRUE(program.waitForStarted(WAIT_MS));
  ASSERT_TRUE(wait_until([&] { return read_file(path("out/ready")) == "ready\n"; }));
  // The new instance plays a script of its own: it reports the field and quits.
  write_file(path("events.json"), QStringLiteral(R"({"events": [{"at": 500, "report": "%1"}, {"at": 800, "quit": true}]})")
                                      .arg(path("out/second.json"))
                                      .toUtf8());
  ASSERT_TRUE(program.waitForFinished(WAIT_MS));
  EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();

  // The new instance came up (it did not meet "Vesk is already open") and ended by its script.
  ASSERT_TRUE(wait_until([&] { return read_file(path("out/ready")) == "ready\nready\n"; }))
      << read_file(path("out/ready")).toStdString() << read_file(data("vesk.log")).toStdString();
  ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(path("out/second.json")); }));
  QLockFile lock(data("vesk.lock"));
  ASSERT_TRUE(lock.tryLock(WAIT_MS));
  lock.unlock();

  EXPECT_FALSE(QFileInfo(data("sounds")).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(QDir(outside.path()).filePath("tone.wav")));
  EXPECT_TRUE(QFileInfo::exists(data("notes.txt")));
  EXPECT_FALSE(QFileInfo::exists(data("usage.json")));
  EXPECT_FALSE(QFileInfo::exists(data("apps.json")));
  EXPECT_FALSE(QFileInfo::exists(data("session.dpapi")));  // the new instance starts signed out
  // (That "vesk.lock" itself stays through the reset is shown by the Controller's own reset test; here
  // the last instance removes it when it lets go of the lock.)
}

TEST_F(ScriptedRun, AnUnreadableSpellingKeyInTheSceneStopsTheRunNamingIt) {
  QFile scene(QString(VESK_TEST_SOURCE_DIR) + "/tests/support/scenes/editor.json");
  ASSERT_TRUE(scene.open(QIODevice::ReadOnly));
  QJsonObject object = QJsonDocument::fromJson(scene.readAll()).object();
  object.insert("spelling", QJsonObject{{"dictionaries", 3}});
  write_file(path("scene.json"), QJsonDocument(object).toJson());
  write_file(path("events.json"), R"({"events": [{"at": 100, "quit": true}]})");
  HttpsServer backend;
  WssServer live_server;
  QProcessEnvironment env = environment(backend, live_server);
  env.insert("VESK_SIM_SCENE", path("scene.json"));
  QProcess program;
  program.setProcessEnvironment(env);
  program.start(VESK_BINARY, {"--tray"});
  ASSERT_TRUE(program.waitForFinished(WAIT_MS));
  EXPECT_EQ(program.exitCode(), 2);
  const QByteArray err = program.readAllStandardError();
  EXPECT_TRUE(err.contains("spelling: dictionaries: expected an object")) << err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(path("out/ready")));
}

TEST_F(ScriptedRun, AScriptOrSceneMistakeStopsTheRunNamingIt) {
  struct Case {
    const char* events;
    const char* scene_change;  // a key of the editor scene's first window set to a value of the wrong type
    const char* mentions;
  };
  const std::vector<Case> cases = {
      {R"({"events": [{"at": 100, "tapp": "right_ctrl"}]})", nullptr, "events: events[0].tapp: unknown key"},
      // A misspelt focus target would let the run pass for the wrong reason.
      {R"({"events": [{"at": 100, "focus": "text"}, {"at": 200, "focus": "txet"}]})", nullptr,
       "events: events[1].focus: no element or window named \"txet\""},
      {R"({"events": [{"at": 100, "focus": "terminl"}]})", nullptr, "events[0].focus"},
      {R"({"events": [{"at": 100, "quit": true}]})", "title", "windows[0].title: expected text"},
      {R"({"events": [{"at": 100, "quit": true}]})", "rect", "windows[0].rect: expected a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mentions);
    write_file(path("events.json"), c.events);
    HttpsServer backend;
    WssServer live_server;
    QProcessEnvironment env = environment(backend, live_server);
    if (c.scene_change != nullptr) {
      QFile scene(QString(VESK_TEST_SOURCE_DIR) + "/tests/support/scenes/editor.json");
      ASSERT_TRUE(scene.open(QIODevice::ReadOnly));
      QJsonObject object = QJsonDocument::fromJson(scene.readAll()).object();
      QJsonArray windows = object.value("windows").toArray();
      QJsonObject first = windows.at(0).toObject();
      first.insert(c.scene_change, std::string(c.scene_change) == "rect" ? QJsonValue(QJsonArray{100, "80", 1300, 880})
                                                                         : QJsonValue(5));
      windows.replace(0, first);
      object.insert("windows", windows);
      write_file(path("scene.json"), QJsonDocument(object).toJson());
      env.insert("VESK_SIM_SCENE", path("scene.json"));
    }
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(VESK_BINARY, {"--tray"});
    ASSERT_TRUE(program.waitForFinished(WAIT_MS));
    EXPECT_EQ(program.exitCode(), 2);
    const QByteArray err = program.readAllStandardError();
    EXPECT_TRUE(err.contains(c.mentions)) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("out/ready")));
  }
}

}  // namespace

namespace {

// The tour walked in the running program: shown at launch with a pending tour, the account reply
// opens it; the welcome is started, a real dictation lands in the practice box and completes the
// step, which moves on by itself; the tour is paused from its close button and keeps its step.
// Each step is grabbed into artefacts/tour/walk.
TEST_F(ScriptedRun, ThePendingTourOpensAtLaunchAndADictationInTheBoxCompletesItsStep) {
  const QString walk = QStringLiteral(VESK_ARTEFACTS_DIR "/../tour/walk");
  QDir().mkpath(walk);
  sign_in();
  write_file(data("settings.json"),
             R"({"microphone": "Vesk test recording", "keep_history": true, "history_choice_made": false,
                 "language": "en-US", "cleanup_mode": "exact"})");
  write_file(path("speech.wav"), wav_file(2.0));
  write_file(path("events.json"), QStringLiteral(R"({"comment": "the tour's first steps",
    "events": [
      {"at": 0, "wait": "Meet Vesk", "window": "Vesk tour", "within": 60000},
      {"at": 400, "grab": "%1/01-welcome.png", "window": "Vesk tour"},
      {"at": 420, "click": "Start the tour", "window": "Vesk tour"},
      {"at": 430, "wait": "Say it, and it is written", "window": "Vesk tour", "within": 20000},
      {"at": 800, "grab": "%1/02-dictate.png", "window": "Vesk tour"},
      {"at": 900, "tap": "right_ctrl"},
      {"at": 3900, "tap": "right_ctrl"},
      {"at": 4000, "wait": "That's dictation.", "window": "Vesk tour", "within": 30000},
      {"at": 4700, "grab": "%1/03-dictate-completed.png", "window": "Vesk tour"},
      {"at": 4800, "wait": "Write in another language", "window": "Vesk tour", "within": 20000},
      {"at": 5200, "grab": "%1/04-translate.png", "window": "Vesk tour"},
      {"at": 5300, "click": "Pause the tour", "window": "Vesk tour"},
      {"at": 5800, "report": "%2"},
      {"at": 6000, "quit": true}]})")
                                             .arg(walk, path("out/fields.json"))
                                             .toUtf8());

  HttpsServer backend;
  backend.reply("POST", "/functions/v1/me", 200, R"({"email": "owner@example.com", "status": "active", "polish": true})");
  backend.reply("POST", "/functions/v1/live-token", 200,
                R"({"token": "live-e2e", "usage_id": "use-e2e", "new_session_expires": 4102444800})");
  backend.reply("POST", "/functions/v1/dictation-finish", 200, "{}");

  WssServer::Options live_options;
  live_options.tls = vesk::test::TestCa::shared().server_context();
  live_options.rules = {{WssTrigger::ActivityEnd, 0, 1,
                         {{0.0, live::usage(40)},
                          {0.0, live::final_text("Practice makes the tour complete")},
                          {0.0, live::generation_complete()},
                          {0.0, live::turn_complete()}}}};
  WssServer live_server(live_options);

  QProcess program;
  program.setProcessEnvironment(environment(backend, live_server));
  program.start(VESK_BINARY, {});
  ASSERT_TRUE(program.waitForStarted(WAIT_MS));
  ASSERT_TRUE(program.waitForFinished(3 * WAIT_MS)) << "the script's quit did not end the program";
  const QString err = QString::fromLocal8Bit(program.readAllStandardError());
  EXPECT_EQ(program.exitCode(), 0) << err.toStdString();
  const QString log = QString::fromUtf8(read_file(data("vesk.log")));
  EXPECT_FALSE(log.contains("events: ")) << log.toStdString();
  EXPECT_TRUE(log.contains("tour: opened at step=welcome")) << log.toStdString();
  EXPECT_TRUE(log.contains("tour: step=dictate completed outcome=done")) << log.toStdString();

  const QJsonObject settings = QJsonDocument::fromJson(read_file(data("settings.json"))).object();
  EXPECT_EQ(settings.value("tour_version").toInt(), 0) << "paused, still pending";
  EXPECT_EQ(settings.value("tour_step").toString(), "translate");
  EXPECT_EQ(settings.value("tour_done").toArray(), QJsonArray({"welcome", "dictate"}));

  // The words went into the practice box, not the scene's editor.
  const QJsonObject fields = QJsonDocument::fromJson(read_file(path("out/fields.json"))).object();
  EXPECT_EQ(fields.value("text").toString(), "Dear team,\nThe draft is ready") << log.toStdString();
  const QJsonArray rows = QJsonDocument::fromJson(read_file(data("history.json"))).array();
  ASSERT_EQ(rows.size(), 1) << log.toStdString();
  EXPECT_EQ(rows[0].toObject().value("text").toString(), "Practice makes the tour complete");
}

}  // namespace

namespace {

// The program's screens: the scene's two monitors, both at 100 %, named as the scene names them.
constexpr char WALK_SCREENS[] = R"({"screens": [
  {"name": "\\\\.\\DISPLAY1", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96},
  {"name": "\\\\.\\DISPLAY2", "x": 1920, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96}]})";

// Where the tour window stands at its "read" step, centred on the first monitor as the program
// places it, and where the middle of its practice passage's first sentence shows: the same window,
// laid out by its own code with this machine's fonts, so the point comes from the passage's layout
// and no pixel number is written down.
struct ReadStepPlace {
  QPoint window;    // the window's top-left
  QPoint sentence;  // the middle of the first sentence
};
std::optional<ReadStepPlace> read_step_on_the_first_monitor() {
  vesk::records::Settings settings;
  settings.tour_step = QStringLiteral("read");
  settings.tour_done = {"welcome", "dictate", "translate", "polish"};
  const vesk::tour::TourView view = vesk::tour::Tour(settings).view();
  vesk::tour::TourWindow window(settings);
  window.set_view(view, QStringLiteral("Right Ctrl"), std::nullopt, false, /*animate=*/false);
  QScreen* first = nullptr;
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen->geometry().topLeft() == QPoint(0, 0)) first = screen;
  }
  // The program's first monitor is 1920 x 1080 at 100 % (WALK_SCREENS), as the tests' own is.
  if (first == nullptr || first->geometry().size() != QSize(1920, 1080) || first->devicePixelRatio() != 1.0) {
    return std::nullopt;
  }
  window.place(first);
  window.show();
  QCoreApplication::processEvents();
  const std::vector<QRectF> rects = window.passage->sentence_rects(0);
  if (rects.empty()) return std::nullopt;
  const ReadStepPlace place{window.geometry().topLeft(), window.passage->mapToGlobal(rects.front().center()).toPoint()};
  window.hide();
  return place;
}

// How closely two pictures of one size agree: the correlation of their grey levels, 1 for the same
// picture whatever uniform veil lies over one of them, near 0 for unrelated ones (0 when either is
// one flat colour).
double likeness(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return 0;
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  const double n = static_cast<double>(a.width()) * a.height();
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const double u = qGray(a.pixel(x, y));
      const double v = qGray(b.pixel(x, y));
      sa += u;
      sb += v;
      saa += u * u;
      sbb += v * v;
      sab += u * v;
    }
  }
  const double va = saa - sa * sa / n;
  const double vb = sbb - sb * sb / n;
  if (va <= 0 || vb <= 0) return 0;
  return (sab - sa * sb / n) / std::sqrt(va * vb);
}

// A PulseAudio daemon with a null sink for the reader's voice: the test suite's own
// (VESK_TEST_PULSE_SERVER), else one started here and stopped at the end. Its log goes to `folder`;
// its home, runtime folder and socket live in a short private temporary folder (removed at the end),
// as a socket's address holds only 108 bytes and the build tree can lie deeper than that.
class NullSink {
 public:
  explicit NullSink(const QString& folder) {
    server_ = qEnvironmentVariable("VESK_TEST_PULSE_SERVER");
    if (!server_.isEmpty()) return;
    if (!private_.isValid()) return;
    const QDir dir(private_.path());
    dir.mkpath("home");
    dir.mkpath("runtime");
    QDir().mkpath(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir.filePath("home"));
    env.insert("XDG_RUNTIME_DIR", dir.filePath("runtime"));
    env.insert("PULSE_RUNTIME_PATH", dir.filePath("runtime"));
    daemon_.setProcessEnvironment(env);
    const QString log = QDir(folder).filePath("daemon.log");
    daemon_.setStandardOutputFile(log);
    daemon_.setStandardErrorFile(log, QIODevice::Append);
    daemon_.start("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                 "--use-pid-file=no", "--load=module-null-sink sink_name=vesk_null",
                                 "--load=module-native-protocol-unix socket=" + dir.filePath("native") +
                                     " auth-anonymous=1"});
    if (!daemon_.waitForStarted(WAIT_MS)) return;
    if (wait_until([&] { return QFileInfo(dir.filePath("native")).exists(); }, 10000)) {
      server_ = "unix:" + dir.filePath("native");
    }
  }
  ~NullSink() {
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    if (daemon_.waitForFinished(10000)) return;
    daemon_.kill();
    daemon_.waitForFinished(10000);
  }
  // The address the program is given as PULSE_SERVER; empty when no daemon could be had.
  const QString& server() const { return server_; }

 private:
  // Under /tmp rather than the temporary folder the test programs are given, which is in the build tree.
  QTemporaryDir private_{QStringLiteral("/tmp/vesk-pulse-XXXXXX")};
  QString server_;
  QProcess daemon_;
};

// The whole tour walked in the running program, from the pending tour opened at launch to Finish:
// a dictation into the practice box, a translated one with the language chosen on the dictation
// card, a Polish that falls back to the dictated words ("kept"), the practice passage read aloud
// from its first sentence (the reader's picker, the backend's "tts" and playback into a null sink),
// "Keep last 100" on the choices, an "anywhere" dictation into the scene's editor with the guide
// card docked, and Finish once the tour comes back. Each step is grabbed into artefacts/tour/walk.
TEST_F(ScriptedRun, TheWholeTourIsWalkedFromLaunchToFinishWithEveryOutcomeReal) {
  const QString walk = QStringLiteral(VESK_ARTEFACTS_DIR "/../tour/walk");
  QDir().mkpath(walk);
  sign_in();
  write_file(data("settings.json"),
             R"({"microphone": "Vesk test recording", "keep_history": true, "history_choice_made": false,
                 "language": "en-US", "cleanup_mode": "exact"})");
  write_file(path("speech.wav"), wav_file(2.0));
  write_file(path("screens.json"), WALK_SCREENS);
  // The reader opens with Right Alt held and Right Ctrl tapped, and reads from the sentence clicked.
  const std::optional<ReadStepPlace> read_step = read_step_on_the_first_monitor();
  ASSERT_TRUE(read_step.has_value());
  const QPoint sentence = read_step->sentence;
  // A dictation: two taps of the shortcut around three seconds of speech.
  const QString script = QStringLiteral(R"walk({"comment": "the whole tour",
    "events": [
      {"at": 0, "wait": "Meet Vesk", "window": "Vesk tour", "within": 60000},
      {"at": 400, "grab": "%1/full-01-welcome.png", "window": "Vesk tour"},
      {"at": 420, "click": "Start the tour", "window": "Vesk tour"},
      {"at": 430, "wait": "Say it, and it is written", "window": "Vesk tour", "within": 20000},
      {"at": 900, "tap": "right_ctrl"},
      {"at": 3900, "tap": "right_ctrl"},
      {"at": 4000, "wait": "That's dictation.", "window": "Vesk tour", "within": 30000},
      {"at": 4700, "grab": "%1/full-02-dictate-completed.png", "window": "Vesk tour"},

      {"at": 4800, "wait": "Write in another language", "window": "Vesk tour", "within": 20000},
      {"at": 5200, "grab": "%1/full-03-translate.png", "window": "Vesk tour"},
      {"at": 5300, "tap": "right_ctrl"},
      {"at": 5800, "hover": "recording, English (US)", "window": "Vesk dictation"},
      {"at": 5900, "wait": "Press Translate and choose a language.", "window": "Vesk guide", "within": 20000},
      {"at": 6300, "grab": "%1/full-04-translate-coach.png", "window": "Vesk guide"},
      {"at": 6400, "click": "Choose the language to write in", "window": "Vesk dictation"},
      {"at": 6500, "wait": "Spanish", "window": "Translate", "within": 10000},
      {"at": 6700, "grab": "%1/full-05-translate-chooser.png", "window": "Translate"},
      {"at": 6800, "click": "Spanish (Spain) \u00B7 Espa\u00F1ol", "window": "Translate"},
      {"at": 6900, "wait": "Vesk writes it in Spanish", "window": "Vesk guide", "within": 10000},
      {"at": 7200, "grab": "%1/full-06-translate-speak.png", "window": "Vesk guide"},
      {"at": 8800, "tap": "right_ctrl"},
      {"at": 8900, "wait": "Translated.", "window": "Vesk tour", "within": 30000},
      {"at": 9600, "grab": "%1/full-07-translate-completed.png", "window": "Vesk tour"},

      {"at": 9700, "wait": "Polish your words", "window": "Vesk tour", "within": 20000},
      {"at": 10100, "grab": "%1/full-08-polish.png", "window": "Vesk tour"},
      {"at": 10200, "tap": "right_ctrl"},
      {"at": 10700, "hover": "recording, English (US)", "window": "Vesk dictation"},
      {"at": 10800, "wait": "Press Polish and choose a style.", "window": "Vesk guide", "within": 20000},
      {"at": 11200, "grab": "%1/full-09-polish-coach.png", "window": "Vesk guide"},
      {"at": 11300, "click": "Polish this dictation in another tone", "window": "Vesk dictation"},
      {"at": 11400, "wait": "Formal", "window": "Polish", "within": 10000},
      {"at": 11600, "grab": "%1/full-10-polish-chooser.png", "window": "Polish"},
      {"at": 11700, "click": "Formal. Polite and professional, for email and documents", "window": "Polish"},
      {"at": 11800, "wait": "Vesk makes it formal", "window": "Vesk guide", "within": 10000},
      {"at": 13700, "tap": "right_ctrl"},
      {"at": 13800, "wait": "This time Polish kept your own words.", "window": "Vesk tour", "within": 30000},
      {"at": 14500, "grab": "%1/full-11-polish-kept.png", "window": "Vesk tour"},

      {"at": 14600, "wait": "Hear any text", "window": "Vesk tour", "within": 20000},
      {"at": 15000, "grab": "%1/full-12-read.png", "window": "Vesk tour"},
      {"at": 15100, "move": [%3, %4]},
      {"at": 15200, "key": "right_alt", "down": true},
      {"at": 15220, "tap": "right_ctrl"},
      {"at": 15240, "key": "right_alt", "down": false},
      {"at": 18100, "screenshot": "%1/full-13-read-picker.png"},
      {"at": 18200, "click": [%3, %4]},
      {"at": 17700, "wait": "That's the reader. Use it on any page.", "window": "Vesk tour", "within": 30000},
      {"at": 18400, "screenshot": "%1/full-14-read-reading.png"},
      {"at": 18500, "grab": "%1/full-15-read-completed.png", "window": "Vesk tour"},

      {"at": 18300, "wait": "Local dictation history", "window": "Vesk tour", "within": 30000},
      {"at": 18700, "grab": "%1/full-16-choices.png", "window": "Vesk tour"},
      {"at": 18800, "click": "Keep last 100 dictations", "window": "Vesk tour"},
      {"at": 18900, "wait": "Keeping your last 100", "window": "Vesk tour", "within": 10000},
      {"at": 19600, "grab": "%1/full-17-choices-completed.png", "window": "Vesk tour"},
      {"at": 19700, "click": "Continue", "window": "Vesk tour"},

      {"at": 19800, "wait": "Now try it in your own app", "window": "Vesk tour", "within": 20000},
      {"at": 20200, "grab": "%1/full-18-anywhere.png", "window": "Vesk tour"},
      {"at": 20300, "click": "Try it now", "window": "Vesk tour"},
      {"at": 20400, "wait": "Open any app, click where you type", "window": "Vesk guide", "within": 10000},
      {"at": 20800, "grab": "%1/full-19-anywhere-docked.png", "window": "Vesk guide"},
      {"at": 20900, "focus": "text"},
      {"at": 21100, "tap": "right_ctrl"},
      {"at": 24100, "tap": "right_ctrl"},

      {"at": 24200, "wait": "You're ready", "window": "Vesk tour", "within": 30000},
      {"at": 24900, "grab": "%1/full-20-done.png", "window": "Vesk tour"},
      {"at": 25000, "report": "%2"},
      {"at": 25100, "click": "Finish", "window": "Vesk tour"},
      {"at": 25700, "quit": true}]})walk")
                             .arg(walk, path("out/fields.json"))
                             .arg(sentence.x())
                             .arg(sentence.y());
  write_file(path("events.json"), script.toUtf8());

  HttpsServer backend;
  backend.reply("POST", "/functions/v1/me", 200, R"({"email": "owner@example.com", "status": "active", "polish": true})");
  backend.reply("POST", "/functions/v1/live-token", 200,
                R"({"token": "live-e2e", "usage_id": "use-e2e", "new_session_expires": 4102444800})");
  backend.reply("POST", "/functions/v1/dictation-finish", 200, "{}");
  // Translation writes the dictated words in the target language; Polish is out of service, so the
  // program places the dictated words as they were.
  backend.route("POST", "/functions/v1/translate", [](vesk::test::Exchange& ex) {
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(ex.request().body)).object();
    QJsonArray units;
    for (const auto& unit : body["units"].toArray()) {
      units.append(QJsonObject{{"id", unit.toObject()["id"]}, {"text", "La práctica completa el recorrido"}});
    }
    const QJsonObject out{{"version", 1},
                          {"request_id", body["request_id"]},
                          {"target_language", body["target_language"]},
                          {"units", units},
                          {"usage", QJsonObject{{"input_tokens", 10}, {"output_tokens", 8}}}};
    ex.respond(200, QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString());
  });
  backend.reply("POST", "/functions/v1/polish", 502, R"({"code": "upstream"})");
  // Speech: each sentence the reader sends comes back as a short streamed tone; the texts are kept.
  std::mutex spoken_mutex;
  QStringList spoken_texts;
  const QByteArray tone = vesk::test::samples(24000 * 2 * 3 / 2, '\x05');  // 1.5 s at 24 kHz
  backend.route("POST", "/functions/v1/tts", [&spoken_mutex, &spoken_texts, tone](vesk::test::Exchange& ex) {
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(ex.request().body)).object();
    {
      std::lock_guard lock(spoken_mutex);
      spoken_texts << body.value("input").toString();
    }
    ex.begin_stream(200, "text/event-stream", true, {{"X-Vesk-Request-Id", "3b0c5f4e-7a21-4d1b-9e55-2f6a8c9d0e11"}});
    ex.sse(vesk::test::audio_event(tone));
    ex.sse(R"({"event_type": "interaction.completed", "interaction": {"status": "completed"}})");
    ex.sse("[DONE]");
    ex.end();
  });

  // Every dictation's words, at the end of its turn. Choosing the language while recording closes
  // the turn spoken so far: for the translated dictation nothing was said before the choice, and
  // the words come at the end of the turn after it.
  const std::vector<WssRule> spoken = {{WssTrigger::ActivityEnd, 0, 1,
                                        {{0.0, live::usage(40)},
                                         {0.0, live::final_text("Practice makes the tour complete")},
                                         {0.0, live::generation_complete()},
                                         {0.0, live::turn_complete()}}}};
  const std::vector<WssRule> spoken_after_choice = {
      {WssTrigger::ActivityEnd, 0, 1, {{0.0, live::generation_complete()}, {0.0, live::turn_complete()}}},
      {WssTrigger::ActivityEnd, 1, 1,
       {{0.0, live::usage(40)},
        {0.0, live::final_text("Practice makes the tour complete")},
        {0.0, live::generation_complete()},
        {0.0, live::turn_complete()}}}};
  WssServer::Options live_options;
  live_options.tls = vesk::test::TestCa::shared().server_context();
  live_options.rules = spoken;
  WssServer live_server(live_options);

  // The reader's voice plays into a null sink.
  NullSink sink(path("pulse"));
  ASSERT_FALSE(sink.server().isEmpty()) << "no PulseAudio daemon for the reader's voice";
  QProcessEnvironment env = environment(backend, live_server);
  env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + path("screens.json"));
  env.insert("PULSE_SERVER", sink.server());
  QProcess program;
  program.setProcessEnvironment(env);
  program.setStandardErrorFile(path("out/stderr"));
  program.start(VESK_BINARY, {});
  ASSERT_TRUE(program.waitForStarted(WAIT_MS));
  const auto logged = [&](const char* line) {
    return wait_until([&] { return read_file(data("vesk.log")).contains(line); }, 2 * WAIT_MS);
  };
  EXPECT_TRUE(logged("tour: step=dictate completed")) << read_file(data("vesk.log")).toStdString();
  live_server.set_rules(spoken_after_choice);
  EXPECT_TRUE(logged("tour: step=translate completed")) << read_file(data("vesk.log")).toStdString();
  live_server.set_rules(spoken);
  ASSERT_TRUE(program.waitForFinished(4 * WAIT_MS)) << "the script's quit did not end the program";
  const QString err = QString::fromLocal8Bit(read_file(path("out/stderr")));
  EXPECT_EQ(program.exitCode(), 0) << err.toStdString();
  const QString log = QString::fromUtf8(read_file(data("vesk.log")));
  EXPECT_FALSE(log.contains("events: ")) << log.toStdString();
  for (const char* line : {"tour: opened at step=welcome", "tour: step=dictate completed outcome=done",
                           "tour: step=translate completed outcome=done", "polish: fell back code=upstream",
                           "tour: step=polish completed outcome=kept", "tour: step=read completed outcome=done",
                           "tour: step=anywhere completed outcome=done", "tour: finished"}) {
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.toStdString();
  }
  EXPECT_FALSE(log.contains("tour: could not report a placed passage")) << log.toStdString();
  EXPECT_FALSE(log.contains("reader error:")) << log.toStdString();
  // The reader read the passage aloud from the clicked first sentence to its end: the clicked
  // sentence as a piece of its own, so it is spoken first, then the rest. The two requests run side
  // by side, so they may reach the server in either order.
  {
    std::lock_guard lock(spoken_mutex);
    const QStringList sentences = vesk::tour::PracticePassage().sentences();
    ASSERT_EQ(sentences.size(), 3);
    EXPECT_TRUE(spoken_texts.contains(sentences[0].trimmed())) << spoken_texts.join('|').toStdString();
    const QString heard = spoken_texts.join(' ');
    for (const QString& sentence : sentences) EXPECT_TRUE(heard.contains(sentence.trimmed())) << heard.toStdString();
  }
  // The picker's frozen screen is the screen as a grab of it had it at the chord: the tour window over
  // the main window, its heading and the passage to click as the window's own grab showed them just
  // before (under the picker's veil).
  {
    const QImage picker = QImage(walk + "/full-13-read-picker.png").convertToFormat(QImage::Format_RGB32);
    const QImage tour = QImage(walk + "/full-12-read.png").convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(picker.isNull());
    ASSERT_FALSE(tour.isNull());
    for (const QRect& part : {QRect(40, 80, 700, 60), QRect(40, 320, 700, 180)}) {
      EXPECT_GT(likeness(picker.copy(part.translated(read_step->window)), tour.copy(part)), 0.9)
          << part.y() << ": the frozen screen does not show the tour window there";
    }
  }
  // What the screen showed while it read: the tour window over the main window, its heading as the
  // window's own grab shows it.
  {
    const QImage screen = QImage(walk + "/full-14-read-reading.png").convertToFormat(QImage::Format_RGB32);
    const QImage tour = QImage(walk + "/full-15-read-completed.png").convertToFormat(QImage::Format_RGB32);
    const QRect heading(40, 80, 700, 60);
    ASSERT_FALSE(screen.isNull());
    ASSERT_FALSE(tour.isNull());
    EXPECT_EQ(screen.copy(heading.translated(read_step->window)), tour.copy(heading));
  }
  if (HasFailure()) {
    for (const auto& request : backend.requests()) std::fprintf(stderr, "backend heard %s\n", request.path.c_str());
  }

  // Finished: the version is stored and the completed steps are in the order they were done.
  const QJsonObject settings = QJsonDocument::fromJson(read_file(data("settings.json"))).object();
  EXPECT_EQ(settings.value("tour_version").toInt(), 1);
  EXPECT_EQ(settings.value("tour_done").toArray(),
            QJsonArray({"welcome", "dictate", "translate", "polish", "read", "choices", "anywhere"}));
  EXPECT_TRUE(settings.value("history_choice_made").toBool());
  EXPECT_EQ(settings.value("history_limit").toInt(), 100);

  // Only the anywhere dictation went into the scene's editor.
  const QJsonObject fields = QJsonDocument::fromJson(read_file(path("out/fields.json"))).object();
  EXPECT_EQ(fields.value("text").toString(), "Dear team,\nThe draft is ready Practice makes the tour complete")
      << log.toStdString();
  // Every dictation is in the history, newest first: the translated one in Spanish.
  const QJsonArray rows = QJsonDocument::fromJson(read_file(data("history.json"))).array();
  QStringList texts;
  for (const auto& row : rows) texts << row.toObject().value("text").toString();
  EXPECT_EQ(texts, QStringList({"Practice makes the tour complete", "Practice makes the tour complete",
                                "La práctica completa el recorrido", "Practice makes the tour complete"}))
      << log.toStdString();
}

}  // namespace

namespace {

// ---- the voice assistant, in the build that has it ----

// A hosted function that takes an "operation" (the assistant's, its vision's): each operation answered
// from its own queue, in order.
struct OperationScript {
  explicit OperationScript(const std::string& function) : path("/functions/v1/" + function) {}
  const std::string path;
  std::mutex mutex;
  std::map<std::string, std::deque<std::string>> replies;
  std::vector<std::string> operations;
  void answer(const std::string& operation, const QJsonObject& reply) {
    std::lock_guard lock(mutex);
    replies[operation].push_back(QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString());
  }
  void serve(HttpsServer& backend) {
    backend.route("POST", path, [this](vesk::test::Exchange& exchange) {
      const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(exchange.request().body)).object();
      const std::string operation = body.value("operation").toString().toStdString();
      std::string reply = "{}";
      int status = 500;
      {
        std::lock_guard lock(mutex);
        operations.push_back(operation);
        auto& queue = replies[operation];
        if (!queue.empty()) {
          reply = queue.front();
          queue.pop_front();
          status = 200;
        }
      }
      exchange.respond(status, reply);
    });
  }
};

// The hosted speech: one short tone streamed for the reply.
void serve_speech(HttpsServer& backend) {
  backend.route("POST", "/functions/v1/tts", [](vesk::test::Exchange& exchange) {
    QByteArray pcm(24000, '\0');  // half a second of 24 kHz audio
    for (int i = 0; i < pcm.size() / 2; ++i) {
      const auto v = static_cast<qint16>(std::lround(6000 * std::sin(2 * M_PI * 330.0 * i / 24000.0)));
      pcm[2 * i] = static_cast<char>(v & 0xff);
      pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    const QJsonObject delta{{"type", "audio"}, {"mime_type", "audio/pcm"}, {"sample_rate", 24000},
                            {"data", QString::fromLatin1(pcm.toBase64())}};
    exchange.begin_stream(200, "text/event-stream");
    exchange.sse(QJsonDocument(QJsonObject{{"event_type", "step.delta"}, {"delta", delta}})
                     .toJson(QJsonDocument::Compact)
                     .toStdString());
    exchange.sse(R"({"event_type": "interaction.completed", "interaction": {"status": "completed"}})");
    exchange.sse("[DONE]");
    exchange.end();
  });
}

// 16 kHz speech-level tone, then silence, as a WAV file.
QByteArray speech_then_silence(double speech, double silence) {
  QByteArray wav = wav_file(speech + silence);
  const int header = 44;
  const int voiced = static_cast<int>(16000 * speech) * 2;
  for (int i = header + voiced; i < wav.size(); ++i) wav[i] = '\0';
  return wav;
}

// The editor scene with a writable value on its field, as the task writes it.
QByteArray writable_scene() {
  QFile scene(QString(VESK_TEST_SOURCE_DIR) + "/tests/support/scenes/editor.json");
  if (!scene.open(QIODevice::ReadOnly)) return {};
  QJsonObject object = QJsonDocument::fromJson(scene.readAll()).object();
  QJsonArray windows = object.value("windows").toArray();
  QJsonObject editor = windows.at(0).toObject();
  QJsonArray children = editor.value("children").toArray();
  QJsonObject field = children.at(0).toObject();
  QJsonArray elements = field.value("elements").toArray();
  QJsonObject text = elements.at(0).toObject();
  QJsonObject spec = text.value("text").toObject();
  spec.insert("value_pattern", true);
  text.insert("text", spec);
  elements.replace(0, text);
  field.insert("elements", elements);
  children.replace(0, field);
  editor.insert("children", children);
  windows.replace(0, editor);
  object.insert("windows", windows);
  return QJsonDocument(object).toJson();
}

// The events of the request log, in order.
QStringList request_events(const QString& file) {
  QStringList events;
  for (const QByteArray& line : read_file(file).split('\n')) {
    if (line.isEmpty()) continue;
    events << QJsonDocument::fromJson(line).object().value("event").toString();
  }
  return events;
}

class ScriptedVoiceRun : public ScriptedRun {
 protected:
  void SetUp() override {
    if (!vesk_assistant_built_in()) GTEST_SKIP() << "the assistant is not built in";
    ScriptedRun::SetUp();
  }
  static bool vesk_assistant_built_in() { return VESK_ASSISTANT_AVAILABLE != 0; }

  // The task: the current window, one edit of the field, then done, verified by the review.
  void script_task(OperationScript& script, const char* text) {
    script.answer("select_application", {{"choice", "000000000000000000000000"}});
    script.answer("propose_select",
                  {{"candidates", QJsonArray{QJsonObject{{"tool", "ui.set_value"},
                                                         {"args", QJsonObject{{"element", "42,65560,4,7"}, {"text", text}}},
                                                         {"expected", QJsonObject{}}}}},
                   {"choice", "a0"}});
    script.answer("propose_select", {{"candidates", QJsonArray{}}, {"choice", "finish"}});
    script.answer("review",
                  {{"satisfied", true},
                   {"evidence", QJsonArray{QJsonObject{{"path", QJsonArray{"observation", "controls", 0, "value"}},
                                                       {"value", text}}}},
                   {"answer", "I wrote it."}});
  }

  // Settings of an owner who has switched the assistant on, with the test microphone.
  void write_assistant_settings() const {
    write_file(data("settings.json"),
               R"({"microphone": "Vesk test recording", "keep_history": true, "history_choice_made": true,
                   "tour_version": 1, "language": "en-US", "assistant_enabled": true})");
  }
  QProcessEnvironment voice_environment(const HttpsServer& backend, const WssServer& live_server) const {
    QProcessEnvironment env = environment(backend, live_server);
    env.insert("VESK_SIM_SCENE", path("scene.json"));
    // The reply plays into the test run's null sink when there is one.
    if (env.contains("VESK_TEST_PULSE_SERVER")) env.insert("PULSE_SERVER", env.value("VESK_TEST_PULSE_SERVER"));
    return env;
  }
};

TEST_F(ScriptedVoiceRun, TheWakePhraseRunsARequestThatWritesTheFieldAndSpeaksTheReply) {
  sign_in();
  write_assistant_settings();
  write_file(path("scene.json"), writable_scene());
  write_file(path("speech.wav"), speech_then_silence(1.5, 20.0));
  write_file(path("events.json"), QStringLiteral(R"({"comment": "say Vesk and a request; then look and quit",
    "events": [{"at": 16000, "report": "%1"}, {"at": 16500, "quit": true}]})")
                                             .arg(path("out/fields.json"))
                                             .toUtf8());

  HttpsServer backend;
  backend.reply("POST", "/functions/v1/live-token", 200,
                R"({"token": "live-voice", "usage_id": "use-voice", "new_session_expires": 4102444800})");
  backend.reply("POST", "/functions/v1/dictation-finish", 200, "{}");
  OperationScript script{"assistant"};
  script.serve(backend);
  script_task(script, "hello from the assistant");
  serve_speech(backend);

  WssServer::Options live_options;
  live_options.tls = vesk::test::TestCa::shared().server_context();
  live_options.rules = {{WssTrigger::Audio, 0, 2, {{0.0, live::interim("Vesk, write")}}},
                        {WssTrigger::ActivityEnd, 0, 1,
                         {{0.0, live::final_text("Vesk, write hello from the assistant")},
                          {0.0, live::generation_complete()},
                          {0.0, live::turn_complete()}}}};
  WssServer live_server(live_options);

  QProcessEnvironment env = voice_environment(backend, live_server);
  env.insert("VESK_WAKE_VOICED_MS", "300");  // the stand-in wake helper hears its name in the speech
  QProcess program;
  program.setProcessEnvironment(env);
  program.start(VESK_BINARY, {"--tray"});
  ASSERT_TRUE(program.waitForStarted(WAIT_MS));
  ASSERT_TRUE(program.waitForFinished(WAIT_MS)) << "the script's quit did not end the program";
  const QString err = QString::fromLocal8Bit(program.readAllStandardError());
  const QString log = QString::fromUtf8(read_file(data("vesk.log")));
  EXPECT_EQ(program.exitCode(), 0) << err.toStdString();

  // The field holds the requested text.
  const QJsonObject fields = QJsonDocument::fromJson(read_file(path("out/fields.json"))).object();
  EXPECT_EQ(fields.value("text").toString(), "hello from the assistant") << log.toStdString();

  // The request log's events, in order.
  QStringList events = request_events(data("assistant-requests.jsonl"));
  events.removeAll("transcript_partial");
  events.removeAll("progress");
  EXPECT_EQ(events.mid(0, 5), (QStringList{"listening", "transcript_ended", "submitted", "execution_started", "outcome"}))
      << events.join(",").toStdString() << "\n" << log.toStdString();
  EXPECT_TRUE(request_events(data("assistant-requests.jsonl")).contains("transcript_partial"));
  EXPECT_TRUE(request_events(data("assistant-requests.jsonl")).contains("progress"));
  EXPECT_EQ(live_server.tokens().front(), "live-voice");

  // The reply was synthesised and played.
  EXPECT_TRUE(log.contains("assistant reply status=playback_requested")) << log.toStdString();
  EXPECT_TRUE(log.contains("assistant outcome status=verified reason=")) << log.toStdString();

  // Usage rows for the transcription and the reply, and the token's usage closed with its id.
  const QJsonObject usage = QJsonDocument::fromJson(read_file(data("usage.json"))).object();
  QStringList categories;
  for (const QString& id : usage.keys()) {
    if (id.startsWith("assistant-")) categories << usage.value(id).toObject().value("category").toString();
  }
  EXPECT_TRUE(categories.contains("assistant_asr")) << QJsonDocument(usage).toJson().toStdString();
  EXPECT_TRUE(categories.contains("assistant_tts")) << QJsonDocument(usage).toJson().toStdString();
  bool finished = false;
  for (const auto& request : backend.requests()) {
    if (request.path != "/functions/v1/dictation-finish") continue;
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    finished = finished || body.value("usage_id").toString() == "use-voice";
  }
  EXPECT_TRUE(finished) << log.toStdString();
}

TEST_F(ScriptedVoiceRun, TheVoiceShortcutOpensTheRequestedApplicationWhileTheOwnerStillSpeaks) {
  sign_in();
  write_file(data("settings.json"),
             R"({"microphone": "Vesk test recording", "keep_history": true, "history_choice_made": true,
                 "tour_version": 1, "language": "en-US", "assistant_shortcut": "f9"})");
  // Notepad is in the catalogue, and launching it brings up its window.
  QJsonObject scene = QJsonDocument::fromJson(writable_scene()).object();
  scene.insert("applications",
               QJsonObject{{"files", QJsonObject{{"C:\\Windows\\System32\\notepad.exe", "MZ"}}},
                           {"launches", QJsonObject{{"C:\\Windows\\System32\\notepad.exe",
                                                     QJsonObject{{"pid", 4100}, {"title", "Untitled - Notepad"},
                                                                 {"delay_ms", 200}}}}}});
  write_file(path("scene.json"), QJsonDocument(scene).toJson());
  write_file(path("speech.wav"), speech_then_silence(2.0, 20.0));
  write_file(path("events.json"), QStringLiteral(R"({"comment": "F9, speak a request; then quit",
    "events": [{"at": 1500, "tap": "f9"}, {"at": 16000, "report": "%1"}, {"at": 16500, "quit": true}]})")
                                             .arg(path("out/fields.json"))
                                             .toUtf8());

  HttpsServer backend;
  backend.reply("POST", "/functions/v1/live-token", 200,
                R"({"token": "live-voice", "usage_id": "use-voice", "new_session_expires": 4102444800})");
  backend.reply("POST", "/functions/v1/dictation-finish", 200, "{}");
  serve_speech(backend);
  // The opening picks Notepad among the offered applications; the task then finishes at once.
  std::mutex mutex;
  QStringList operations;
  backend.route("POST", "/functions/v1/assistant", [&](vesk::test::Exchange& exchange) {
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(exchange.request().body)).object();
    const QString operation = body.value("operation").toString();
    {
      std::lock_guard lock(mutex);
      operations << operation;
    }
    QJsonObject reply;
    if (operation == "select_opening") {
      QString choice = "wait";
      const QJsonObject options = body.value("options").toObject();
      for (const QString& id : options.keys())
        if (options.value(id).toString().contains("Notepad", Qt::CaseInsensitive)) choice = id;
      reply = {{"choice", choice}};
    } else if (operation == "select_application") {
      reply = {{"choice", "000000000000000000000000"}};
    } else if (operation == "propose_select") {
      reply = {{"candidates", QJsonArray{}}, {"choice", "finish"}};
    } else if (operation == "review") {
      reply = {{"satisfied", false}, {"evidence", QJsonArray{}}, {"answer", ""}};
    } else {
      exchange.respond(500, "{}");
      return;
    }
    exchange.respond(200, QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString());
  });

  WssServer::Options live_options;
  live_options.tls = vesk::test::TestCa::shared().server_context();
  live_options.rules = {{WssTrigger::Audio, 0, 2, {{0.0, live::interim("open Notepad and then")}}},
                        {WssTrigger::ActivityEnd, 0, 1,
                         {{0.0, live::final_text("open Notepad and then write a list")},
                          {0.0, live::generation_complete()},
                          {0.0, live::turn_complete()}}}};
  WssServer live_server(live_options);

  QProcess program;
  program.setProcessEnvironment(voice_environment(backend, live_server));
  program.start(VESK_BINARY, {"--tray"});
  ASSERT_TRUE(program.waitForStarted(WAIT_MS));
  ASSERT_TRUE(program.waitForFinished(WAIT_MS)) << "the script's quit did not end the program";
  const QString err = QString::fromLocal8Bit(program.readAllStandardError());
  const QString log = QString::fromUtf8(read_file(data("vesk.log")));
  EXPECT_EQ(program.exitCode(), 0) << err.toStdString();

  // The opening was selected and verified before the final transcript was submitted.
  QStringList events = request_events(data("assistant-requests.jsonl"));
  events.removeAll("transcript_partial");
  events.removeAll("progress");
  ASSERT_FALSE(events.isEmpty()) << log.toStdString();
  EXPECT_EQ(events.first(), "listening");
  const auto at = [&](const char* name) { return events.indexOf(QString::fromLatin1(name)); };
  EXPECT_GE(at("early_selection"), 0) << events.join(",").toStdString() << "\n" << log.toStdString();
  EXPECT_GE(at("early_opening"), 0) << events.join(",").toStdString();
  EXPECT_LT(at("early_selection"), at("early_opening"));
  EXPECT_LT(at("early_opening"), at("execution_started"));
  EXPECT_GE(at("outcome"), 0) << events.join(",").toStdString();
  EXPECT_TRUE(log.contains("assistant early opening verified")) << log.toStdString();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(operations.contains("select_opening")) << operations.join(",").toStdString();
  }
  // No wake phrase was needed, and the reply was spoken.
  EXPECT_TRUE(log.contains("assistant reply status=playback_requested")) << log.toStdString();
  // The manual-only session ended with the request: the setting stays off.
  EXPECT_TRUE(read_file(data("settings.json")).contains("\"assistant_enabled\": false"));
}


// The scene's terminal offers no readable controls: only its pixels. It is in front, and a click
// on its Accept place (in the middle of the window) changes its title.
QByteArray pixel_only_scene() {
  QJsonObject scene = QJsonDocument::fromJson(writable_scene()).object();
  QJsonArray windows = scene.value("windows").toArray();
  QJsonObject terminal = windows.at(1).toObject();
  terminal.insert("clicks", QJsonArray{QJsonObject{{"rect", QJsonArray{560, 420, 640, 480}}, {"title", "Terminal - accepted"}}});
  windows.replace(1, terminal);
  scene.insert("windows", windows);
  scene.insert("foreground", "terminal");
  scene.insert("focus", "terminal");
  return QJsonDocument(scene).toJson();
}

// How many pixels of the picture have exactly this colour.
int pixels_of(const QImage& picture, QRgb colour) {
  int count = 0;
  const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < rgb.height(); ++y)
    for (int x = 0; x < rgb.width(); ++x)
      if ((rgb.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) ++count;
  return count;
}

// A window that shows only pixels goes to the screen-vision surface: the assistant looks at its
// frame, the owner reviews the proposed click in the dialog that shows that frame, and the click
// changes what the window shows.
TEST_F(ScriptedVoiceRun, ARequestIntoAPixelOnlyWindowIsDoneOnItsScreenWithAReviewedClick) {
  sign_in();
  write_assistant_settings();
  write_file(path("scene.json"), pixel_only_scene());
  write_file(path("screens.json"), WALK_SCREENS);
  write_file(path("speech.wav"), speech_then_silence(1.5, 30.0));
  const QString review_shot = path("out/review.png");
  write_file(path("events.json"), QStringLiteral(R"({"comment": "say Vesk and a request; allow the reviewed click; then quit",
    "events": [{"at": 500, "wait": "Click at the marked position.", "window": "Vesk \u2014 review action", "within": 45000},
               {"at": 800, "grab": "%1", "window": "Vesk \u2014 review action"},
               {"at": 1000, "click": "Allow action", "window": "Vesk \u2014 review action"},
               {"at": 14000, "quit": true}]})")
                                             .arg(review_shot)
                                             .toUtf8());

  HttpsServer backend;
  backend.reply("POST", "/functions/v1/live-token", 200,
                R"({"token": "live-voice", "usage_id": "use-voice", "new_session_expires": 4102444800})");
  backend.reply("POST", "/functions/v1/dictation-finish", 200, "{}");
  OperationScript script{"assistant"};
  script.serve(backend);
  OperationScript vision{"assistant-vision"};
  vision.serve(backend);
  serve_speech(backend);
  // While the owner still speaks, the early opening is asked and waits: the request names no
  // application to open. Then the window in front; its structured look has nothing to aim at, so
  // the model takes the screen.
  script.answer("select_opening", {{"choice", "wait"}});
  script.answer("select_application", {{"choice", "000000000000000000000000"}});
  script.answer("propose_select", {{"candidates", QJsonArray{}}, {"choice", "visual"}});
  vision.answer("describe", {{"summary", "A terminal asking to accept the licence, with an Accept button in the middle."}});
  vision.answer("propose", {{"candidates", QJsonArray{QJsonObject{{"tool", "screen.click"},
                                                                  {"args", QJsonObject{{"x", 0.5}, {"y", 0.5}}},
                                                                  {"expected", QJsonObject{{"description", "The licence is accepted"}}}}}}});
  script.answer("select", {{"choice", "a0"}});
  vision.answer("assess", {{"summary", "The title now reads Terminal - accepted."}, {"verified", true}});
  vision.answer("propose", {{"candidates", QJsonArray{}}});
  script.answer("select", {{"choice", "finish"}});
  script.answer("review",
                {{"satisfied", true},
                 {"evidence", QJsonArray{QJsonObject{{"path", QJsonArray{"observation", "screen_description"}},
                                                     {"value", "The title now reads Terminal - accepted."}}}},
                 {"answer", "I accepted it."}});

  WssServer::Options live_options;
  live_options.tls = vesk::test::TestCa::shared().server_context();
  live_options.rules = {{WssTrigger::Audio, 0, 2, {{0.0, live::interim("Vesk, accept")}}},
                        {WssTrigger::ActivityEnd, 0, 1,
                         {{0.0, live::final_text("Vesk, accept the licence in the terminal")},
                          {0.0, live::generation_complete()},
                          {0.0, live::turn_complete()}}}};
  WssServer live_server(live_options);

  QProcessEnvironment env = voice_environment(backend, live_server);
  env.insert("VESK_WAKE_VOICED_MS", "300");
  env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + path("screens.json"));
  QProcess program;
  program.setProcessEnvironment(env);
  program.start(VESK_BINARY, {"--tray"});
  ASSERT_TRUE(program.waitForStarted(WAIT_MS));
  ASSERT_TRUE(program.waitForFinished(WAIT_MS)) << "the script's quit did not end the program";
  const QString err = QString::fromLocal8Bit(program.readAllStandardError());
  const QString log = QString::fromUtf8(read_file(data("vesk.log")));
  EXPECT_EQ(program.exitCode(), 0) << err.toStdString();
  EXPECT_FALSE(log.contains("events: ")) << log.toStdString();

  // The early opening's wait, the structured look, then the screen: described, proposed on, the
  // click assessed, done.
  {
    std::lock_guard lock(script.mutex);
    EXPECT_EQ(script.operations, (std::vector<std::string>{"select_opening", "select_application", "propose_select",
                                                            "select", "select", "review"}))
        << log.toStdString();
  }
  {
    std::lock_guard lock(vision.mutex);
    EXPECT_EQ(vision.operations, (std::vector<std::string>{"describe", "propose", "assess", "propose"})) << log.toStdString();
  }
  // The frame the model saw is the terminal's visible bounds, grabbed from the painted monitor.
  QImage frame;
  for (const auto& request : backend.requests()) {
    if (request.path != "/functions/v1/assistant-vision") continue;
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    if (body.value("operation").toString() != "describe") continue;
    frame.loadFromData(QByteArray::fromBase64(body.value("images").toArray().at(0).toString().toLatin1()), "PNG");
  }
  EXPECT_EQ(frame.size(), QSize(798, 498));
  // The click was reviewed with the frame in the dialog, allowed, and verified.
  EXPECT_TRUE(log.contains("assistant action review opened")) << log.toStdString();
  EXPECT_TRUE(log.contains("assistant action review approved=True")) << log.toStdString();
  EXPECT_TRUE(log.contains("assistant outcome status=verified reason=")) << log.toStdString();
  QImage shot;
  ASSERT_TRUE(shot.load(review_shot)) << log.toStdString();
  EXPECT_GE(shot.width(), 480);
  EXPECT_GE(shot.height(), 300);
  // The preview is the frame fitted to 480 x 300: the terminal's face and its title band show in it.
  EXPECT_GT(pixels_of(shot, qRgb(250, 250, 248)), 480 * 200);
  EXPECT_GT(pixels_of(shot, qRgb(228, 230, 235)), 480 * 10);
  QDir().mkpath(QStringLiteral(VESK_ARTEFACTS_DIR));
  EXPECT_TRUE(shot.save(QStringLiteral(VESK_ARTEFACTS_DIR) + "/scripted_review_of_click.png"));
  EXPECT_TRUE(frame.save(QStringLiteral(VESK_ARTEFACTS_DIR) + "/scripted_frame_of_terminal.png"));
  EXPECT_TRUE(log.contains("assistant reply status=playback_requested")) << log.toStdString();
}

}  // namespace
