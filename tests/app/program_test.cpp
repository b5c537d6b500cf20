// The built program, started as a person would: its lock, its log, the second instance, the check
// modes, the signals that end it, and failures it must survive.
#include "core/features.h"
#include "core/json.h"
#include "platform/sim/named_mutex.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <unistd.h>
#include <functional>

namespace {

constexpr int WAIT_MS = 60000;  // a bound for the sanitizer build on a busy machine, never a pause

const QRegularExpression RECORD_LINE(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (WARNING|ERROR|CRITICAL) \S)");

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    for (const char* name : {"data", "sim", "runtime", "out"}) QDir(root.path()).mkpath(name);
    QFile::setPermissions(path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  void TearDown() override {
    for (auto& p : started) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(WAIT_MS);
      }
    }
  }

  QString path(const QString& name) const { return QDir(root.path()).filePath(name); }
  QString data(const QString& name) const { return QDir(path("data")).filePath(name); }

  QProcessEnvironment environment(const QMap<QString, QString>& extra = {}) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("VESK_TEST_MESSAGE_BOX");
    env.remove("VESK_TEST_FAULTS");
    env.insert("VESK_DATA_DIR", path("data"));
    env.insert("VESK_SIM_DIR", path("sim"));
    env.insert("XDG_RUNTIME_DIR", path("runtime"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (!env.contains("ASAN_OPTIONS")) env.insert("ASAN_OPTIONS", "detect_leaks=0");
    for (auto it = extra.begin(); it != extra.end(); ++it) env.insert(it.key(), it.value());
    return env;
  }

  QProcess* start(const QStringList& arguments, const QMap<QString, QString>& extra = {}) {
    return start_with(environment(extra), VESK_BINARY, arguments);
  }
  QProcess* start_with(const QProcessEnvironment& env, const QString& program, const QStringList& arguments,
                       std::function<void()> in_child = {}) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    if (in_child) process->setChildProcessModifier(in_child);
    process->start(program, arguments);
    EXPECT_TRUE(process->waitForStarted(WAIT_MS));
    started.push_back(std::move(process));
    return started.back().get();
  }

  // Runs the program to its end; answers its exit code (-1 when it did not end normally).
  int run(const QStringList& arguments, const QMap<QString, QString>& extra = {}, QString* err = nullptr) {
    QProcess* p = start(arguments, extra);
    if (!p->waitForFinished(WAIT_MS) || p->exitStatus() != QProcess::NormalExit) return -1;
    if (err != nullptr) *err = QString::fromLocal8Bit(p->readAllStandardError());
    return p->exitCode();
  }

  static bool wait_until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > WAIT_MS) return false;
      QThread::msleep(10);
    }
    return true;
  }

  bool instance_running() {
    return vesk::sim::NamedMutexSim(QDir(path("sim")).filePath("mutexes")).exists("Local\\Vesk.Running");
  }

  // Sends a signal and answers the exit code of a normal end (-1 otherwise).
  static int end_with(QProcess* p, int signal) {
    ::kill(static_cast<pid_t>(p->processId()), signal);
    if (!p->waitForFinished(WAIT_MS) || p->exitStatus() != QProcess::NormalExit) return -1;
    return p->exitCode();
  }

  QStringList log_lines() {
    const QString text = QString::fromUtf8(vesk::test::read_bytes(data("vesk.log")));
    QStringList lines = text.split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
  }

  QTemporaryDir root;
  std::vector<std::unique_ptr<QProcess>> started;
};

TEST_F(Program, TrayStartSecondInstanceOtherModesAndQuit) {
  QProcess* first = start({"--tray"});
  ASSERT_TRUE(wait_until([&] { return instance_running(); })) << first->readAllStandardError().toStdString();
  EXPECT_TRUE(QFileInfo::exists(data("vesk.lock")));
  EXPECT_TRUE(QFileInfo::exists(data("vesk.log")));
  const qint64 log_size = QFileInfo(data("vesk.log")).size();

  // A second start with the same data folder says so and ends with 0; the log does not grow.
  const QString box = path("out/box.txt");
  EXPECT_EQ(run({"--tray"}, {{"VESK_TEST_MESSAGE_BOX", box}}), 0);
  EXPECT_EQ(vesk::test::read_bytes(box), "Vesk is already open\nOpen Vesk from the system tray.\n");
  EXPECT_EQ(QFileInfo(data("vesk.log")).size(), log_size);
  EXPECT_EQ(first->state(), QProcess::Running);

  // The UI Automation check runs beside the instance: no lock, no log, the exact result bytes. With the
  // binding forced incomplete it fails with 1 and the failure form.
  EXPECT_EQ(run({"--uia-self-check", path("out/uia.json")}), 0);
  EXPECT_EQ(vesk::test::read_bytes(path("out/uia.json")),
            R"({"ok": true, "results": ["ok", "ok", "ok", "ok", "ok"], "cache": null})");
  vesk::test::write_bytes(path("out/incomplete.json"), R"({"automation": {"loader": "incomplete"}})");
  EXPECT_EQ(run({"--uia-self-check", path("out/bad.json")}, {{"VESK_SIM_SCENE", path("out/incomplete.json")}}), 1);
  EXPECT_TRUE(vesk::test::read_bytes(path("out/bad.json")).startsWith(R"x({"ok": false, "results": ["UiaModuleError")x"))
      << vesk::test::read_bytes(path("out/bad.json")).toStdString();
  EXPECT_EQ(QFileInfo(data("vesk.log")).size(), log_size);
  // Only the running instance's own files: with app health built in, its start also keeps the
  // first-run sharing choice in the settings and its install state beside them.
  QStringList instance_files({"vesk.lock", "vesk.log"});
  if constexpr (vesk::features::APP_HEALTH_AVAILABLE) {
    instance_files << "install.json" << "settings.json";
    EXPECT_TRUE(wait_until([&] { return QFileInfo::exists(data("install.json")); }));
  }
  instance_files.sort();
  EXPECT_EQ(QDir(data("")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), instance_files);

  // The assistant's worker check runs beside the instance too: no lock, no log. It counts the
  // catalogue of the scene; a provider that cannot be built fails it with the failure's frames.
  vesk::test::write_bytes(path("out/apps.json"),
                          R"({"applications": {"files": {"C:\\Windows\\System32\\notepad.exe": "MZ",
                                                          "C:\\Windows\\System32\\calc.exe": "MZ"}}})");
  EXPECT_EQ(run({"--assistant-self-check", path("out/a.json")}, {{"VESK_SIM_SCENE", path("out/apps.json")}}), 0);
  EXPECT_EQ(vesk::test::read_bytes(path("out/a.json")),
            "{\n  \"passed\": true,\n  \"stage\": \"complete\",\n  \"applications\": 2\n}");
  EXPECT_EQ(run({"--assistant-self-check", path("out/a-bad.json")}, {{"VESK_SIM_SCENE", path("out/incomplete.json")}}), 1);
  const QJsonObject failed = QJsonDocument::fromJson(vesk::test::read_bytes(path("out/a-bad.json"))).object();
  EXPECT_EQ(failed.keys(), QStringList({"error_type", "frames", "passed", "stage"}));
  EXPECT_EQ(failed.value("passed"), QJsonValue(false));
  EXPECT_EQ(failed.value("stage"), QJsonValue("provider"));
  EXPECT_EQ(failed.value("error_type"), QJsonValue("UiaModuleError"));
  // Each frame is an object of the file's name without folders, the function and the line, in that
  // order; at most 8 of them, the last one where the provider's failure was raised.
  const vesk::json::Json report = vesk::json::Json::parse(vesk::test::read_bytes(path("out/a-bad.json")).toStdString());
  const vesk::json::Json& frames = report["frames"];
  ASSERT_TRUE(frames.is_array());
  EXPECT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), 8u);
  for (const vesk::json::Json& frame : frames) {
    ASSERT_TRUE(frame.is_object()) << frame.dump();
    std::vector<std::string> keys;
    for (auto it = frame.begin(); it != frame.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "function", "line"})) << frame.dump();
    ASSERT_TRUE(frame["file"].is_string() && frame["function"].is_string()) << frame.dump();
    EXPECT_TRUE(frame["line"].is_number_integer()) << frame.dump();
    const std::string file = frame["file"].get<std::string>();
    EXPECT_FALSE(file.empty()) << frame.dump();
    EXPECT_EQ(file.find('/'), std::string::npos) << frame.dump();
    EXPECT_EQ(file.find('\\'), std::string::npos) << frame.dump();
    EXPECT_FALSE(frame["function"].get<std::string>().empty()) << frame.dump();
  }
  EXPECT_EQ(frames.back()["file"], "accessibility.cpp") << frames.dump();
  EXPECT_EQ(QFileInfo(data("vesk.log")).size(), log_size);
  EXPECT_EQ(QDir(data("")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), instance_files);

  QString err;
  EXPECT_EQ(run({"--bogus"}, {}, &err), 2);
  EXPECT_TRUE(err.startsWith("usage: vesk ")) << err.toStdString();
  EXPECT_TRUE(err.contains("Vesk live dictation"));
  EXPECT_TRUE(err.endsWith("vesk: error: unrecognized arguments: --bogus\n"));
  EXPECT_EQ(QFileInfo(data("vesk.log")).size(), log_size);
  EXPECT_EQ(first->state(), QProcess::Running);

  // SIGTERM ends the loop: exit code 0, lock released, the running mutex gone.
  EXPECT_EQ(end_with(first, SIGTERM), 0);
  EXPECT_FALSE(QFileInfo::exists(data("vesk.lock")));
  EXPECT_FALSE(instance_running());
  for (const QString& line : log_lines()) EXPECT_TRUE(RECORD_LINE.match(line).hasMatch()) << line.toStdString();

  // A start made after that succeeds; SIGINT ends it the same way.
  QProcess* again = start({});
  ASSERT_TRUE(wait_until([&] { return instance_running(); }));
  EXPECT_EQ(end_with(again, SIGINT), 0);
  EXPECT_FALSE(QFileInfo::exists(data("vesk.lock")));
  EXPECT_EQ(log_lines(), QStringList());
}

TEST_F(Program, TheBuiltProgramFindsItsLogoIconAndDataBesideItselfWhereverItRuns) {
  // Started as it lies in the build folder, from a working folder that holds neither.
  const QString beside = QFileInfo(QStringLiteral(VESK_BINARY)).absolutePath();
  const QString report = path("out/files");
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(
      environment({{"VESK_TEST_FILES_REPORT", report}, {"VESK_TEST_READY_FILE", path("out/ready")}}));
  process->setWorkingDirectory(path("out"));
  process->start(VESK_BINARY, {"--tray"});
  ASSERT_TRUE(process->waitForStarted(WAIT_MS));
  started.push_back(std::move(process));
  QProcess* program = started.back().get();
  ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(path("out/ready")); }))
      << program->readAllStandardError().toStdString();

  QMap<QString, QStringList> found;
  for (const QString& line : QString::fromUtf8(vesk::test::read_bytes(report)).split('\n', Qt::SkipEmptyParts)) {
    const QStringList parts = line.split(' ');
    found[parts.value(0)] = parts.mid(1);
  }
  EXPECT_EQ(found.value("logo"), (QStringList{QDir(beside).filePath("assets/vesk-logo.svg"), "read"}));
  ASSERT_EQ(found.value("icon").size(), 2);
  EXPECT_EQ(found.value("icon")[0], QDir(beside).filePath("assets/vesk.ico"));
  const QStringList sizes = found.value("icon")[1].split(',');
  EXPECT_TRUE(sizes.contains("16") && sizes.contains("32")) << found.value("icon")[1].toStdString();
  EXPECT_EQ(found.value("meaning-words"), (QStringList{QDir(beside).filePath("data/meaning_words.json"), "loaded"}));

  // The rail's wordmark as this program draws it: the logo's cyan mark and light lettering.
  const QImage wordmark(report + ".png");
  ASSERT_FALSE(wordmark.isNull());
  int cyan = 0;
  int light = 0;
  for (int y = 0; y < wordmark.height(); ++y) {
    for (int x = 0; x < wordmark.width(); ++x) {
      const QColor c = wordmark.pixelColor(x, y);
      if (c.blue() > 180 && c.green() > 160 && c.red() < 120) ++cyan;
      if (c.red() > 200 && c.green() > 200 && c.blue() > 200) ++light;
    }
  }
  EXPECT_GT(cyan, 40);
  EXPECT_GT(light, 40);
  QDir().mkpath(QStringLiteral(VESK_ARTEFACTS_DIR));
  const QString picture = QDir(QStringLiteral(VESK_ARTEFACTS_DIR)).filePath("program_wordmark.png");
  EXPECT_TRUE(wordmark.scaled(wordmark.size() * 4).save(picture));
  EXPECT_EQ(end_with(program, SIGTERM), 0);
}

TEST_F(Program, ALockLeftByAKilledInstanceDoesNotBlockTheNextStart) {
  QProcess* killed = start({"--tray"});
  ASSERT_TRUE(wait_until([&] { return instance_running(); }));
  killed->kill();
  ASSERT_TRUE(killed->waitForFinished(WAIT_MS));
  ASSERT_TRUE(QFileInfo::exists(data("vesk.lock")));  // left behind
  EXPECT_FALSE(instance_running());                   // the system closed its handle

  const QString box = path("out/box.txt");
  QProcess* next = start({"--tray"}, {{"VESK_TEST_MESSAGE_BOX", box}});
  ASSERT_TRUE(wait_until([&] { return instance_running(); })) << next->readAllStandardError().toStdString();
  EXPECT_FALSE(QFileInfo::exists(box));
  EXPECT_EQ(end_with(next, SIGTERM), 0);
}

// The way scripts/run starts the program where there is no display. A Ctrl+C in a terminal reaches its
// whole foreground process group: the program must end through its own clean quit while the display is
// still there, and the private server must go once the program has ended.
TEST_F(Program, OnItsOwnXvfbACtrlCEndsItCleanlyAndTheServerGoes) {
  if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xauth").isEmpty()) {
    GTEST_SKIP() << "Xvfb is not installed";
  }
  QProcessEnvironment env = environment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"}) env.remove(name);
  QProcess* p = start_with(env, "bash", {VESK_TEST_SOURCE_DIR "/scripts/under-xvfb", VESK_BINARY, "--tray"},
                           [] { ::setsid(); });  // a terminal's process group of its own
  ASSERT_TRUE(wait_until([&] { return instance_running() || p->state() == QProcess::NotRunning; }));
  ASSERT_TRUE(instance_running()) << p->readAllStandardError().toStdString();
  const pid_t group = static_cast<pid_t>(p->processId());

  // The display the program was given, from its own environment.
  QString display;
  for (const QByteArray& entry : vesk::test::read_bytes(QString("/proc/%1/environ").arg(group)).split('\0')) {
    if (entry.startsWith("DISPLAY=:")) display = QString::fromLatin1(entry.mid(9));
  }
  EXPECT_FALSE(display.isEmpty()) << "the script becomes the program";
  const QString socket = "/tmp/.X11-unix/X" + display;
  EXPECT_TRUE(display.isEmpty() || QFileInfo::exists(socket));

  ::kill(-group, SIGINT);
  ASSERT_TRUE(p->waitForFinished(WAIT_MS));
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
  EXPECT_FALSE(QFileInfo::exists(data("vesk.lock")));
  if (!display.isEmpty()) {
    EXPECT_TRUE(wait_until([&] { return !QFileInfo::exists(socket); }));
  }
}

TEST_F(Program, FailuresInASlotAndOnAWorkerThreadAreLoggedAndTheProgramGoesOn) {
  const QString probe = path("out/faults.txt");
  QProcess* p = start({"--tray"}, {{"VESK_TEST_FAULTS", probe}});
  ASSERT_TRUE(wait_until([&] { return vesk::test::read_bytes(probe).contains("alive"); }))
      << p->readAllStandardError().toStdString();
  EXPECT_EQ(p->state(), QProcess::Running);

  // Both reached the registered listener with their frames, and the loop went on after them.
  const QStringList heard = QString::fromUtf8(vesk::test::read_bytes(probe)).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(heard.size(), 3);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(QRegularExpression(R"(^heard [1-9]\d* frames$)").match(heard[i]).hasMatch());
  EXPECT_EQ(heard[2], "alive");

  // Each is one error record whose frames follow on the next lines and end at the throw site.
  QStringList records;
  for (const QString& line : log_lines()) {
    if (RECORD_LINE.match(line).hasMatch()) {
      records << line;
    } else {
      ASSERT_FALSE(records.isEmpty()) << line.toStdString();
      EXPECT_TRUE(line.startsWith("  ")) << line.toStdString();
      records.back() += '\n' + line;
    }
  }
  ASSERT_EQ(records.size(), 2) << records.join("\n").toStdString();
  const QRegularExpression slot(
      R"(^\S+ \S+ ERROR uncaught exception std::runtime_error: fault in a slot\n  File .*)"
      R"(  File "[^"]*src/app/test_hooks\.cpp", line \d+, in [^\n]*\n    [^\n]*throw std::runtime_error\("fault in a slot"\)[^\n]*$)",
      QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpression thread(
      R"(^\S+ \S+ ERROR uncaught in thread Vesk fault probe std::runtime_error: fault in a thread\n  File .*)"
      R"(  File "[^"]*src/app/test_hooks\.cpp", line \d+, in [^\n]*\n    [^\n]*throw std::runtime_error\("fault in a thread"\)[^\n]*$)",
      QRegularExpression::DotMatchesEverythingOption);
  EXPECT_TRUE(slot.match(records[0]).hasMatch()) << records[0].toStdString();
  EXPECT_TRUE(thread.match(records[1]).hasMatch()) << records[1].toStdString();
  EXPECT_TRUE(records[0].contains("in vesk::app::Application::notify(QObject*, QEvent*)"));

  EXPECT_EQ(end_with(p, SIGTERM), 0);
}

}  // namespace
