// The built program's render mode, run as a developer runs it: every surface drawn into
// artefacts/render as a valid PNG, nothing else written there or in the data folder (whose stored
// settings, history and word list stay byte for byte as they were), beside a held instance lock and
// beside a running copy of the program, replacing the pictures of an earlier run.
#include "app/render_mode.h"
#include "app/views.h"
#include "controller_fixture.h"
#include "core/features.h"
#include "records/storage.h"
#include "tour/tour.h"
#include "tour/tour_steps.h"
#include "tour/tour_window.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLockFile>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

namespace {

constexpr int WAIT_MS = 120000;  // a bound for the sanitizer build on a busy machine, never a pause

// The pictures of the main window, which is never smaller than its minimum size.
const QSet<QString> WINDOW_PICTURES = {
    "general.png",          "dictation.png",   "dictation-narrow.png",   "listening.png",
    "rail-last-dictation.png", "rail-held.png", "rail-message.png",      "reader-settings.png",
    "appearance.png",       "insights.png",    "history.png",            "privacy.png",
    "first-run.png",        "account.png",     "account-code.png",       "account-recovery.png",
    "account-recovery-error.png", "assistant-settings.png", "words.png", "words-empty.png",
    "dictation-polish-on.png", "dictation-polish-off.png", "voice-settings.png",
};

QMap<QString, QByteArray> contents(const QString& folder) {
  QMap<QString, QByteArray> files;
  for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
    files.insert(name, vesk::test::read_bytes(QDir(folder).filePath(name)));
  return files;
}

class RenderMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    for (const char* name : {"data", "sim", "runtime"}) QDir(root.path()).mkpath(name);
    QFile::setPermissions(path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  void TearDown() override {
    if (running && running->state() != QProcess::NotRunning) {
      running->kill();
      running->waitForFinished(WAIT_MS);
    }
  }

  QString path(const QString& name) const { return QDir(root.path()).filePath(name); }
  QString data(const QString& name) const { return QDir(path("data")).filePath(name); }

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("VESK_TEST_MESSAGE_BOX");
    env.remove("VESK_TEST_FAULTS");
    env.insert("VESK_DATA_DIR", path("data"));
    env.insert("VESK_SIM_DIR", path("sim"));
    env.insert("XDG_RUNTIME_DIR", path("runtime"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
  }

  // Runs `vesk --render out`; answers the exit code (-1 when it did not end normally).
  int render(QString* err) {
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(VESK_BINARY, {"--render", out});
    if (!process.waitForStarted(WAIT_MS) || !process.waitForFinished(WAIT_MS)) return -1;
    *err = QString::fromLocal8Bit(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }

  // Every expected picture, each a PNG of a plausible size that is not one flat colour, and nothing else.
  void expect_pictures() {
    const QStringList expected = vesk::app::render_mode::file_names();
    EXPECT_EQ(expected.size(), 86);
    QStringList wanted = expected;
    wanted.sort();
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name), wanted)
        << "the 86 pictures and nothing else: no sample word list, no empty list";
    for (const QString& name : expected) {
      const QString file = QDir(out).filePath(name);
      QImageReader reader(file);
      EXPECT_EQ(reader.format(), QByteArray("png")) << name.toStdString();
      const QImage image = reader.read();
      ASSERT_FALSE(image.isNull()) << name.toStdString();
      if (WINDOW_PICTURES.contains(name)) {
        EXPECT_GE(image.width(), 860) << name.toStdString();
        EXPECT_GE(image.height(), 650) << name.toStdString();
      } else {
        EXPECT_GE(image.width(), 60) << name.toStdString();
        EXPECT_GE(image.height(), 30) << name.toStdString();
      }
      EXPECT_LE(image.width(), 2000) << name.toStdString();
      EXPECT_LE(image.height(), 1200) << name.toStdString();
      QSet<QRgb> colours;
      for (int y = 0; y < image.height() && colours.size() < 16; y += 3)
        for (int x = 0; x < image.width() && colours.size() < 16; x += 3) colours.insert(image.pixel(x, y));
      EXPECT_GE(colours.size(), 16) << name.toStdString() << " holds a drawing";
    }
  }

  QTemporaryDir root;
  const QString out = QStringLiteral(VESK_RENDER_DIR);
  const QString failing = QStringLiteral(VESK_RENDER_DIR "-failing");
  std::unique_ptr<QProcess> running;
};

TEST_F(RenderMode, DrawsEverySurfaceIntoItsFolderAndLeavesTheDataFolderAsItWas) {
  // The owner's stored files, and the instance lock held by another process's lock file.
  vesk::test::write_bytes(data("settings.json"), R"({"reader_voice": "Puck", "keep_history": true})");
  vesk::test::write_bytes(data("history.json"),
                          R"([{"id": "a1", "text": "the private zebra memo", "language": "en-US", "duration": 2.0,)"
                          R"( "status": "Written", "time": "2026-12-01T09:00:00", "draft": ""}])");
  vesk::test::write_bytes(data("vocabulary.json"), R"({"terms": [{"term": "Quokka", "source": "manual"}]})");
  QLockFile held(data("vesk.lock"));
  ASSERT_TRUE(held.tryLock(0));
  const QMap<QString, QByteArray> before = contents(path("data"));
  ASSERT_EQ(before.size(), 4);

  // An earlier run's folder: a stale picture and the sample list of an interrupted run.
  QDir(out).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(out));
  vesk::test::write_bytes(QDir(out).filePath("general.png"), "not a picture");
  vesk::test::write_bytes(QDir(out).filePath("_render-vocabulary.json"),
                          R"({"terms": [{"term": "Wombat", "source": "manual"}]})");

  QString err;
  ASSERT_EQ(render(&err), 0) << err.toStdString();
  EXPECT_FALSE(err.contains("vesk: render:")) << err.toStdString();
  expect_pictures();
  EXPECT_EQ(contents(path("data")), before) << "settings, history, word list and lock untouched; no log, no new file";
  held.unlock();

  // Again, beside a running copy of the program: the pictures are replaced.
  const QDateTime first = QFileInfo(QDir(out).filePath("voice-settings.png")).lastModified();
  running = std::make_unique<QProcess>();
  running->setProcessEnvironment(environment());
  running->start(VESK_BINARY, QStringList());
  ASSERT_TRUE(running->waitForStarted(WAIT_MS));
  QElapsedTimer waited;
  waited.start();
  const auto lock_held = [&] {
    QLockFile probe(data("vesk.lock"));
    if (!probe.tryLock(0)) return true;
    probe.unlock();
    return false;
  };
  while (!lock_held() && waited.elapsed() < WAIT_MS && running->state() == QProcess::Running) {
    running->waitForFinished(50);
  }
  ASSERT_TRUE(lock_held()) << "the running copy holds the lock";
  ASSERT_EQ(render(&err), 0) << err.toStdString();
  expect_pictures();
  EXPECT_GT(QFileInfo(QDir(out).filePath("voice-settings.png")).lastModified(), first);
  EXPECT_EQ(running->state(), QProcess::Running) << "the running copy goes on";
  // The running copy itself may write its settings (with app health built in it records its
  // installation there at start); the owner's history and word list stay as they were.
  QStringList untouched{"history.json", "vocabulary.json"};
  if (!vesk::features::APP_HEALTH_AVAILABLE) untouched << "settings.json";
  for (const QString& name : untouched)
    EXPECT_EQ(vesk::test::read_bytes(data(name)), before.value(name)) << name.toStdString();
  ::kill(static_cast<pid_t>(running->processId()), SIGTERM);
  ASSERT_TRUE(running->waitForFinished(WAIT_MS));
  EXPECT_EQ(running->exitCode(), 0);
}

// A picture that cannot be saved (a folder stands where its file would go) gives one line naming it;
// every other picture is drawn and the run ends with 1.
TEST_F(RenderMode, APictureThatCannotBeSavedIsNamedAndTheRestAreDrawn) {
  QDir(failing).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(QDir(failing).filePath("pill.png")));
  QProcess process;
  process.setProcessEnvironment(environment());
  process.start(VESK_BINARY, {"--render", failing});
  ASSERT_TRUE(process.waitForFinished(WAIT_MS));
  const QString err = QString::fromLocal8Bit(process.readAllStandardError());
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 1);
  QStringList lines;
  for (const QString& line : err.split('\n'))
    if (line.startsWith("vesk: render:")) lines << line;
  ASSERT_EQ(lines.size(), 1) << err.toStdString();
  EXPECT_TRUE(lines[0].startsWith("vesk: render: pill.png could not be drawn")) << lines[0].toStdString();
  for (const QString& name : vesk::app::render_mode::file_names()) {
    if (name == "pill.png") continue;
    EXPECT_FALSE(QImage(QDir(failing).filePath(name)).isNull()) << name.toStdString();
  }
  EXPECT_TRUE(QFileInfo(QDir(failing).filePath("pill.png")).isDir());
  EXPECT_TRUE(contents(path("data")).isEmpty()) << "an empty data folder stays empty";
  QDir(failing).removeRecursively();
}

// The synthetic page's spans: a span starts where its text starts on the line and is as wide as
// its text; the Hebrew sentence ends where the right-aligned prefix begins.
TEST(RenderArticle, SpansStandOnTheirWordsInBothDirections) {
  using namespace vesk::app::render_mode;
  const Article article = article_snapshot();
  ASSERT_EQ(article.lines.size(), 6u);
  ASSERT_EQ(article.hebrew_lines.size(), 2u);
  EXPECT_EQ(article.snapshot.image.size(), QSize(960, 540));
  EXPECT_EQ(article.snapshot.screen_name, "render");
  EXPECT_EQ(article.snapshot.image.pixelColor(5, 5), QColor("#F4F7FA"));
  const QFontMetricsF& m = article.metrics;
  EXPECT_DOUBLE_EQ(article.lines[0].top(), 150 - m.ascent());
  EXPECT_DOUBLE_EQ(article.lines[1].top(), 184 - m.ascent());
  EXPECT_DOUBLE_EQ(article.hebrew_lines[0].top(), 374 - m.ascent());
  EXPECT_DOUBLE_EQ(article.hebrew_lines[1].top(), 408 - m.ascent());
  EXPECT_DOUBLE_EQ(article.hebrew_lines[0].right(), HEBREW_RIGHT_EDGE);

  const QString line2 = ARTICLE[1];
  const QRectF whole = line_span(article.lines, m, 2, "warm", "starts.");
  EXPECT_DOUBLE_EQ(whole.left(), 120);
  EXPECT_DOUBLE_EQ(whole.width(), m.horizontalAdvance("warm, and most requests ask for faster starts."));
  const QRectF to_end = line_span(article.lines, m, 2, "Next");
  EXPECT_DOUBLE_EQ(to_end.left(), 120 + m.horizontalAdvance(line2.left(line2.indexOf("Next"))));
  EXPECT_DOUBLE_EQ(to_end.right(), article.lines[1].right());
  EXPECT_EQ(to_end.top(), article.lines[1].top());
  EXPECT_EQ(to_end.height(), article.lines[1].height());

  const QRectF hebrew =
      hebrew_sentence_span(article.hebrew_lines, m, 1, HEBREW_SENTENCE_PREFIX, HEBREW_SENTENCE);
  EXPECT_DOUBLE_EQ(hebrew.right(), HEBREW_RIGHT_EDGE - m.horizontalAdvance(HEBREW_SENTENCE_PREFIX));
  EXPECT_DOUBLE_EQ(hebrew.width(), m.horizontalAdvance(HEBREW_SENTENCE));
  EXPECT_GE(hebrew.left(), 120);
  // Ink lies inside the sentence's span and none right of the line's right edge.
  const QImage& page = article.snapshot.image;
  const QColor fill("#F4F7FA");
  bool ink_in_span = false;
  for (int x = static_cast<int>(hebrew.left()) + 2; x < static_cast<int>(hebrew.right()) - 2 && !ink_in_span; ++x)
    for (int y = static_cast<int>(hebrew.top()); y < static_cast<int>(hebrew.bottom()); ++y)
      if (page.pixelColor(x, y) != fill) ink_in_span = true;
  EXPECT_TRUE(ink_in_span);
  for (int x = static_cast<int>(HEBREW_RIGHT_EDGE) + 2; x < 960; ++x)
    for (int y = static_cast<int>(hebrew.top()); y < static_cast<int>(hebrew.bottom()); ++y)
      ASSERT_EQ(page.pixelColor(x, y), fill) << "ink right of the right edge at " << x << "," << y;
}

// The tour window as the program drives it: what the Controller hands it with each view.
class SeenTourWindow final : public vesk::app::TourWindowView {
 public:
  struct Choices {
    QString shortcut;
    std::optional<bool> app_health;
    bool reader_off = false;
  };
  std::optional<Choices> last;

  void set_view(const vesk::tour::TourView&, const QString& shortcut, std::optional<bool> app_health,
                bool reader_off) override {
    last = Choices{shortcut, app_health, reader_off};
  }
  void show_problem(const QString&) override {}
  void place_under_pointer() override {}
  void show_raise_activate() override { visible_ = true; }
  void hide() override { visible_ = false; }
  bool isVisible() const override { return visible_; }
  void focus_practice() override {}
  std::shared_ptr<vesk::live_edit::PracticeBox> practice_box() override { return nullptr; }
  const void* practice_editor() const override { return &visible_; }
  vesk::app::ReaderView::Practice practice() override { return {}; }

 private:
  bool visible_ = false;
};

class RenderTour : public vesk::app::testing::ControllerTest {};

// The tour's choices page as the render draws it is the page the program shows a fresh install:
// the program's own Controller opens its tour at that step, and the page posed with what it hands
// its tour window (the app-health row only where that switch is built in, then as a fresh install's
// setting has it) is the render's picture. The other pose draws a different picture, so the
// comparison sees the row.
TEST_F(RenderTour, TheChoicesPageIsThePageTheProgramShows) {
  using namespace vesk::app::render_mode;
  const int choices = static_cast<int>(vesk::tour::STEPS.indexOf(QStringLiteral("choices")));
  SeenTourWindow* seen = nullptr;
  customize = [&seen](vesk::app::ControllerOptions& options) {
    options.views.make_tour_window = [&seen](vesk::app::Controller&) { return seen = new SeenTourWindow; };
  };
  build();
  {
    std::lock_guard lock(controller->_account_lock);
    controller->_account_confirmed = true;
    controller->account_snapshot = vesk::app::Controller::AccountSnapshot{QStringLiteral("owner@example.com"),
                                                                           QStringLiteral("active"), true, false};
  }
  controller->settings.tour_version = 0;
  controller->settings.tour_step = QStringLiteral("choices");
  controller->settings.tour_done = vesk::tour::STEPS.mid(0, choices);
  ASSERT_TRUE(controller->open_tour());
  ASSERT_EQ(controller->tour->view().step, QStringLiteral("choices"));
  ASSERT_TRUE(seen != nullptr && seen->last);
  const SeenTourWindow::Choices program = *seen->last;

  const QString folder = QStringLiteral(VESK_RENDER_DIR "-tour");
  QDir(folder).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(folder));
  Pictures pictures(folder);
  render_tour(*qobject_cast<QApplication*>(QCoreApplication::instance()), pictures);
  ASSERT_FALSE(pictures.failed());
  const QImage rendered = QImage(QDir(folder).filePath("tour-6-choices.png")).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(rendered.isNull());

  const vesk::records::Settings defaults;
  const std::optional<bool> other = program.app_health ? std::nullopt : std::make_optional(false);
  const auto posed = [&](std::optional<bool> app_health) {
    vesk::tour::TourWindow window(defaults, {{QStringLiteral("Default Windows microphone"), QString()}},
                                  [] { return true; });
    window.show();
    window.set_view(tour_view(choices), program.shortcut, app_health, program.reader_off, false);
    QApplication::processEvents();
    EXPECT_EQ(window.health_row()->isVisible(), app_health.has_value());
    return window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  };
  EXPECT_TRUE(posed(program.app_health) == rendered) << "the render's choices page is the program's";
  EXPECT_FALSE(posed(other) == rendered) << "a row shown or hidden changes the picture";
  QDir(folder).removeRecursively();
}

}  // namespace
