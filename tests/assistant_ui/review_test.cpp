// The owner's review of an action: its sentences, the preview with its markers, and the dialog on the
// Qt thread answering a waiting runner thread (allow, Escape, a time-out, a cancellation).
#include "assistant/ui/review.h"

#include "assistant/accessibility.h"
#include "assistant/input.h"
#include "assistant/ui/capture.h"
#include "platform/sim/compositor.h"
#include "platform/sim/own_windows.h"
#include "platform/sim/session.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk::assistant {
namespace {

const Target WINDOW(std::int64_t(0x4242), 900, 1700000000.0);

Observation observed(Json controls = Json::array()) {
  return Observation("o1", 1, WINDOW, 10.0, Json::array({100, 100, 900, 700}), 96, Json{{"controls", controls}});
}

Action action(const std::string& tool, Json args = Json::object(), Json expected = Json::object()) {
  return Action("a1", tool, args, "o1", 1, expected);
}

TEST(ActionSummaryTest, EachToolReadsAsItsOwnPlainSentence) {
  const Json controls = Json::array({{{"id", "e1"}, {"name", "Bold"}},
                                     {{"id", "e2"}, {"name", "  Total\n\n  due \t now  "}},
                                     {{"id", "e3"}, {"name", ""}}});
  const Observation o = observed(controls);
  struct Row {
    std::string tool;
    Json args;
    const char* sentence;
  };
  const Row rows[] = {
      {"ui.toggle", {{"element", "e1"}, {"checked", true}}, "Set \u201CBold\u201D to checked."},
      {"ui.toggle", {{"element", "missing"}, {"checked", false}}, "Set the selected control to unchecked."},
      {"ui.invoke", {{"element", "e2"}}, "Activate \u201CTotal due now\u201D."},
      {"ui.dismiss", {{"element", "e3"}}, "Activate the selected control to dismiss it."},
      {"ui.reveal_text", {{"element", "e1"}, {"chord", "CTRL+A"}}, "Press CTRL+A in \u201CBold\u201D to make its text accessible."},
      {"ui.focus", {{"element", "e1"}}, "Focus \u201CBold\u201D."},
      {"sheet.save", Json::object(), "Save the current workbook to its existing file."},
      {"ui.expand", {{"element", "e1"}, {"expanded", true}}, "Expand \u201CBold\u201D."},
      {"ui.expand", {{"element", "e1"}, {"expanded", false}}, "Collapse \u201CBold\u201D."},
      {"ui.replace_text", {{"element", "e1"}}, "Replace the text in \u201CBold\u201D."},
      {"ui.set_value", {{"element", "e1"}}, "Change the value of \u201CBold\u201D."},
      {"ui.edit_text", {{"element", "e1"}}, "Edit part of the text in \u201CBold\u201D."},
      {"ui.type_keys", {{"element", "e1"}}, "Type text into \u201CBold\u201D."},
      {"ui.type_keys", {{"element", "e1"}, {"text", "one line"}}, "Type text into \u201CBold\u201D."},
      // Typed line breaks press Enter: the sentence shows the text, each break a visible mark.
      {"ui.type_keys", {{"element", "e1"}, {"text", "rm -rf x\r\nexit\n"}},
       "Type \u201Crm -rf x\u21B5exit\u21B5\u201D into \u201CBold\u201D; each \u21B5 is a line break that acts as Enter."},
      {"screen.type_text", {{"text", "Hi\rthere"}},
       "Type \u201CHi\u21B5there\u201D into the focused field; each \u21B5 is a line break that acts as Enter."},
      {"ui.select", {{"element", "e1"}}, "Select \u201CBold\u201D."},
      {"screen.click", {{"x", 0.5}, {"y", 0.5}}, "Click at the marked position."},
      {"screen.drag", Json::object(), "Drag from marker 1 to marker 2."},
      {"screen.press_key", {{"chord", std::string(50, 'K')}}, nullptr},
      {"screen.type_text", Json::object(), "Type text into the focused field."},
      {"screen.scroll", Json::object(), "Scroll in the current window."},
      {"sheet.write_cells", Json::object(), "Perform the action shown in the details."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    const QString sentence = action_summary(action(row.tool, row.args), o);
    if (row.sentence != nullptr) {
      EXPECT_EQ(sentence.toStdString(), row.sentence);
    } else {
      EXPECT_EQ(sentence, QStringLiteral("Press %1 in the current window.").arg(QString(40, QLatin1Char('K'))));
    }
  }
  // Long typed text is cut to 1,000 characters in the sentence (the details hold all of it).
  const QString long_text = action_summary(action("screen.type_text", {{"text", std::string(1500, 'w') + "\n"}}), o);
  EXPECT_EQ(long_text, QStringLiteral("Type \u201C%1\u2026\u201D into the focused field; each \u21B5 is a line break that "
                                      "acts as Enter.")
                           .arg(QString(1000, QLatin1Char('w'))));
  // A long name is cut to 160 characters.
  const Observation long_name = observed(Json::array({{{"id", "e1"}, {"name", std::string(300, 'n')}}}));
  EXPECT_EQ(action_summary(action("ui.focus", {{"element", "e1"}}), long_name),
            QStringLiteral("Focus \u201C%1\u201D.").arg(QString(160, QLatin1Char('n'))));
}

QByteArray window_png(int width = 800, int height = 600) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, width, height);
  gradient.setColorAt(0, QColor(0x20, 0x30, 0x50));
  gradient.setColorAt(1, QColor(0xe0, 0xe6, 0xf0));
  painter.fillRect(image.rect(), gradient);
  painter.fillRect(QRect(0, 0, width, 30), QColor(0xdd, 0xdd, 0xe4));
  painter.drawText(QPoint(10, 20), QStringLiteral("Ledger"));
  painter.fillRect(QRect(width / 3, height / 2, 120, 36), QColor(0x3a, 0x7b, 0xd5));
  painter.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

TEST(ReviewPreviewTest, ThePictureFitsAndItsMarkersStayInside) {
  EXPECT_FALSE(review_preview(QByteArray("not a png"), action("screen.click")));
  const std::optional<QImage> plain = review_preview(window_png(), action("screen.scroll"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), QSize(400, 300));
  const std::optional<QImage> drag =
      review_preview(window_png(1600, 400), action("screen.drag", {{"x", 0.1}, {"y", 0.9}, {"end_x", 1.0}, {"end_y", 0.0}}));
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->size(), QSize(480, 120));
  QDir().mkpath(QStringLiteral(VESK_ARTEFACTS_DIR));
  EXPECT_TRUE(drag->scaled(960, 240).save(QStringLiteral(VESK_ARTEFACTS_DIR "/review_preview_drag_to_corner.png")));
  // The second marker's ring is drawn at the top-right corner, in the marker colour.
  const QColor ring = drag->pixelColor(479 - 9, 0);
  EXPECT_GT(ring.red(), 200);
  EXPECT_GT(ring.green(), 150);
  EXPECT_LT(ring.blue(), 150);
}

// The runner's half on a thread of its own; the test's thread is the Qt thread and pumps.
struct ReviewFixture : ::testing::Test {
  QWidget parent;
  std::vector<Target> restored;
  bool restore_fails = false;
  std::unique_ptr<ActionReviewService> service;
  std::thread runner;
  std::atomic<bool> finished{false};
  std::optional<bool> answer;
  bool cancelled = false;

  void SetUp() override {
    parent.resize(900, 640);
    parent.show();
    // The restored window is back in front at once (the seam test below lets it come late).
    service = std::make_unique<ActionReviewService>(
        &parent,
        [this](const Target& t) {
          if (restore_fails) throw std::runtime_error("window gone");
          restored.push_back(t);
        },
        ActionReviewService::Wait{}, [](const Target&) { return true; });
  }
  void TearDown() override {
    if (runner.joinable()) runner.join();
  }
  void ask(Action a, CancelTokenPtr cancel, std::optional<QByteArray> image = std::nullopt) {
    runner = std::thread([this, a = std::move(a), cancel, image]() mutable {
      try {
        answer = (*service)(a, observed(), cancel, std::move(image));
      } catch (const Cancelled&) {
        cancelled = true;
      }
      finished = true;
    });
  }
  bool pump_until(const std::function<bool()>& ready) {
    for (int i = 0; i < 400 && !ready(); ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
  }
  QMessageBox* open_dialog() {
    pump_until([this] { return service->dialog() != nullptr && service->dialog()->isVisible(); });
    return service->dialog();
  }
};

TEST_F(ReviewFixture, TheDialogSaysWhatAndWhereAndAllowRestoresTheWindowFirst) {
  ask(action("screen.click", {{"x", 0.4}, {"y", 0.55}}, {{"description", "The Total row is selected."}}),
      CancelToken::make(), window_png());
  QMessageBox* box = open_dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Vesk \u2014 review action"));
  EXPECT_EQ(box->text(), QStringLiteral("Allow this action?\n\nClick at the marked position."));
  EXPECT_EQ(box->informativeText(), QStringLiteral("Expected result (not yet verified):\nThe Total row is selected."));
  EXPECT_TRUE(box->detailedText().contains(QStringLiteral("\"tool\": \"screen.click\"")));
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
  EXPECT_EQ(box->button(QMessageBox::Yes)->text(), QStringLiteral("Allow action"));
  EXPECT_FALSE(box->iconPixmap().isNull());
  QDir().mkpath(QStringLiteral(VESK_ARTEFACTS_DIR));
  EXPECT_TRUE(box->grab().save(QStringLiteral(VESK_ARTEFACTS_DIR "/review_click.png")));
  box->button(QMessageBox::Yes)->click();
  ASSERT_TRUE(pump_until([this] { return finished.load(); }));
  EXPECT_EQ(answer, true);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0], WINDOW);
}

TEST_F(ReviewFixture, ADragNearTheEdgeKeepsItsNumbersInsideThePicture) {
  ask(action("screen.drag", {{"x", 0.05}, {"y", 0.95}, {"end_x", 0.99}, {"end_y", 0.01}}), CancelToken::make(),
      window_png());
  QMessageBox* box = open_dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("Allow this action?\n\nDrag from marker 1 to marker 2."));
  EXPECT_TRUE(box->grab().save(QStringLiteral(VESK_ARTEFACTS_DIR "/review_drag_near_edge.png")));
  // Not a PNG: only the preview is lost.
  box->reject();
  ASSERT_TRUE(pump_until([this] { return finished.load(); }));
  EXPECT_EQ(answer, false);
}

TEST_F(ReviewFixture, EscapeDeclinesAndAFailedRestoreLeavesItUnapproved) {
  ask(action("screen.press_key", {{"chord", "ENTER"}}), CancelToken::make(), QByteArray("not a png"));
  QMessageBox* box = open_dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->iconPixmap().isNull());
  QTest::keyClick(box, Qt::Key_Escape);
  ASSERT_TRUE(pump_until([this] { return finished.load(); }));
  EXPECT_EQ(answer, false);
  EXPECT_TRUE(restored.empty());

  runner.join();
  finished = false;
  restore_fails = true;
  ask(action("screen.click", {{"x", 0.5}, {"y", 0.5}}), CancelToken::make());
  box = open_dialog();
  ASSERT_NE(box, nullptr);
  box->button(QMessageBox::Yes)->click();
  ASSERT_TRUE(pump_until([this] { return finished.load(); }));
  EXPECT_EQ(answer, false);
}

TEST_F(ReviewFixture, ACancellationWhileTheDialogIsOpenClosesItAndRaises) {
  auto cancel = CancelToken::make();
  ask(action("screen.click", {{"x", 0.5}, {"y", 0.5}}), cancel);
  QPointer<QMessageBox> box = open_dialog();
  ASSERT_TRUE(box);
  cancel->cancel();
  ASSERT_TRUE(pump_until([this] { return finished.load(); }));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(answer);
  EXPECT_TRUE(pump_until([&] { return box.isNull() || !box->isVisible(); }));
}

// Where the review ends and the action begins: a terminal's window on the desktop, observed as the
// run saw it, and the run's click in its middle once the review has allowed it.
struct ReviewSeamTest : ::testing::Test {
  static os::Hwnd terminal(sim::Desktop& desk) {
    desk.add_process({900, u"C:\\Apps\\Terminal.exe"});
    sim::WindowSpec spec;
    spec.process_id = 900;
    spec.thread_id = 901;
    spec.title = u"Terminal";
    spec.rect = {200, 200, 1000, 700};
    const os::Hwnd window = desk.add_window(spec);
    desk.set_foreground(window);
    return window;
  }
  // "" when the click went in, else the code of the refusal; `no_input` says a refusal sent nothing.
  std::string click(bool* no_input = nullptr) {
    try {
      input::mouse_action("screen.click", target, bounds, {600, 450}, {600, 450}, nullptr, visible_bounds());
      return "";
    } catch (const NoInputSent& refusal) {
      if (no_input != nullptr) *no_input = true;
      return refusal.code().toStdString();
    } catch (const AssistantError& failure) {
      return failure.code().toStdString();
    }
  }
  static bool pump_until(const std::function<bool()>& ready) {
    for (int i = 0; i < 400 && !ready(); ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
  }
  // The input sent since the first `from` calls is one click: the move, the press and the release.
  void expect_clicked(std::size_t from = 0) const {
    const auto sent = desk->send_input_calls();
    ASSERT_EQ(sent.size(), from + 3);
    EXPECT_EQ(sent[from + 1][0].u.mi.dwFlags, input::MOUSEEVENTF_LEFTDOWN);
    EXPECT_EQ(sent[from + 2][0].u.mi.dwFlags, input::MOUSEEVENTF_LEFTUP);
  }

  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  sim::Session session = sim::install_session(desk);
  os::Hwnd window = terminal(*desk);
  Target target = WindowsAccessibility::identity(window);
  Bounds bounds = visible_geometry(target).first;
  Observation look{"o1", 1, target, 10.0, bounds.to_json(), 96, Json::object()};
};

// On the desktop that knows the program's own windows, the owner allows a click, and the observed
// window's return to the front comes late (the restore step asks for it; the desktop makes it happen
// only later). The answer waits for the window, so the click's guards look at the screen without
// the review on it and the click lands on the window.
TEST_F(ReviewSeamTest, AnAllowedClickWaitsForItsWindowBackInFrontAndThenLandsOnIt) {
  sim::OwnWindowFilter own(desk);
  QWidget parent;
  parent.setGeometry(1300, 100, 300, 200);
  parent.show();

  std::atomic<int> restores{0};
  ActionReviewService service(&parent, [&](const Target&) { ++restores; });
  std::atomic<bool> finished{false};
  std::optional<bool> answer;
  std::string outcome = "not tried";
  std::thread runner([&] {
    answer = service(action("screen.click", {{"x", 0.5}, {"y", 0.5}}), look, CancelToken::make());
    if (*answer) outcome = click();
    finished = true;
  });
  ASSERT_TRUE(pump_until([&] { return service.dialog() != nullptr && service.dialog()->isVisible(); }));
  const auto dialog = static_cast<os::Hwnd>(service.dialog()->winId());
  EXPECT_EQ(desk->foreground_window(), dialog) << "the dialog is in front while the owner answers";
  service.dialog()->button(QMessageBox::Yes)->click();
  ASSERT_TRUE(pump_until([&] { return restores.load() == 1; }));
  EXPECT_FALSE(desk->is_window_visible(dialog));
  // The window is not back yet: the answer has not gone to the run, whose click has not been tried.
  const int looks = desk->calls("GetForegroundWindow");
  pump_until([&] { return finished.load() || desk->calls("GetForegroundWindow") >= looks + 3; });
  EXPECT_FALSE(finished.load()) << "the click's guards looked before its window was back: " << outcome;
  EXPECT_TRUE(desk->send_input_calls().empty());

  desk->focus(window);  // the window comes back in front
  ASSERT_TRUE(pump_until([&] { return finished.load(); }));
  runner.join();
  EXPECT_EQ(answer, true);
  EXPECT_EQ(outcome, "");
  expect_clicked();
}

// The owner's answer counts from the moment it is given: a click allowed a fifth of a second before
// the 90 seconds end, its window slow to come back, waits past them for the window and then lands
// on it; when the window never comes back the answer still goes to the run after the review's
// checks, and the click's guards refuse it. The injected wait stands for the owner's 89.8 seconds of
// thinking without spending them; from the answer on its waits are real.
TEST_F(ReviewSeamTest, AClickAllowedJustBeforeTheDeadlineIsNotDeclinedWhileItsWindowComesBack) {
  constexpr int ANSWERED = ActionReviewService::POLLS - 10;
  sim::OwnWindowFilter own(desk);
  QWidget parent;
  parent.setGeometry(1300, 100, 300, 200);
  parent.show();
  for (const bool comes_back : {true, false}) {
    SCOPED_TRACE(comes_back ? "the window comes back" : "the window never comes back");
    const std::size_t sent = desk->send_input_calls().size();
    std::atomic<int> restores{0};
    std::atomic<int> waits{0};
    Event answered;  // the owner has answered: the wait the answer came in ends
    ActionReviewService service(&parent, [&](const Target&) { ++restores; }, [&](const Event& done, int milliseconds) {
      const int wait = ++waits;
      if (wait < ANSWERED) return done.is_set();
      if (wait == ANSWERED) answered.wait(60000);
      return done.wait(milliseconds);
    });
    // The wait for the window outlasts the ten waits left of the 90 seconds: long enough for a busy
    // machine where the window comes back, half a second where it never does.
    service.set_settle_checks(comes_back ? 500 : 25);
    std::atomic<bool> finished{false};
    std::optional<bool> answer;
    std::string outcome = "not tried";
    bool no_input = false;
    std::thread runner([&] {
      answer = service(action("screen.click", {{"x", 0.5}, {"y", 0.5}}), look, CancelToken::make());
      if (*answer) outcome = click(&no_input);
      finished = true;
    });
    struct Join {
      Event& answered;
      std::thread& runner;
      ~Join() {
        answered.set();
        runner.join();
      }
    } join{answered, runner};
    ASSERT_TRUE(pump_until([&] {
      return waits.load() >= ANSWERED && service.dialog() != nullptr && service.dialog()->isVisible();
    }));
    service.dialog()->button(QMessageBox::Yes)->click();
    ASSERT_EQ(restores.load(), 1);
    answered.set();
    if (comes_back) {
      pump_until([&] { return finished.load() || waits.load() >= ActionReviewService::POLLS + 10; });
      EXPECT_FALSE(finished.load()) << "the 90 seconds ended an allowed click: " << answer.value_or(false);
      EXPECT_EQ(desk->send_input_calls().size(), sent);
      desk->focus(window);  // the window comes back in front
    }
    ASSERT_TRUE(pump_until([&] { return finished.load(); }));
    EXPECT_EQ(answer, true);
    if (comes_back) {
      EXPECT_EQ(outcome, "");
      expect_clicked(sent);
    } else {
      EXPECT_EQ(outcome, "capture_not_foreground");
      EXPECT_TRUE(no_input);
      EXPECT_EQ(desk->send_input_calls().size(), sent);
    }
    desk->set_foreground(window);
  }
}

// When the window does not come back, the answer goes to the run after the last check and the
// click is refused before any input, saying why (the dialog was hidden; another window is in front).
TEST_F(ReviewSeamTest, AWindowThatNeverComesBackIsNotClickedAndTheRefusalSaysWhy) {
  desk->add_process({700, u"C:\\Apps\\Clock.exe"});
  sim::WindowSpec other;
  other.process_id = 700;
  other.thread_id = 701;
  other.rect = {1200, 100, 1400, 300};
  desk->set_foreground(desk->add_window(other));  // another window stays in front

  QWidget parent;
  ActionReviewService service(&parent, [](const Target&) {});
  service.set_settle_checks(3);
  auto request = std::make_shared<ReviewRequest>(action("screen.click", {{"x", 0.5}, {"y", 0.5}}), look,
                                                 CancelToken::make(), std::nullopt);
  service.show_request(request);
  ASSERT_NE(service.dialog(), nullptr);
  service.dialog()->button(QMessageBox::Yes)->click();
  // Three checks 20 ms apart, then the answer goes back.
  ASSERT_TRUE(pump_until([&] { return request->done.is_set(); }));
  EXPECT_TRUE(request->approved);
  bool no_input = false;
  EXPECT_EQ(click(&no_input), "capture_not_foreground");
  EXPECT_TRUE(no_input);
  EXPECT_TRUE(desk->send_input_calls().empty());
}

TEST(ReviewTimeoutTest, NoAnswerIn4500WaitsIsDeclinedAndTheDialogClosesItself) {
  QWidget parent;
  parent.show();
  int waits = 0;
  // The injected wait spends no time: 4,500 of them stand for the 90 seconds.
  ActionReviewService service(&parent, {}, [&](const Event& done, int milliseconds) {
    EXPECT_EQ(milliseconds, 20);
    ++waits;
    return done.is_set();
  });
  // The runner asks on this thread: the queued request is shown only once the loop runs again.
  EXPECT_FALSE(service(action("screen.click", {{"x", 0.5}, {"y", 0.5}}), observed(), CancelToken::make()));
  EXPECT_EQ(waits, 4500);
  QApplication::processEvents();  // the abandoned request is only marked done, no dialog opens
  EXPECT_EQ(service.dialog(), nullptr);

  // A dialog already open when its request is abandoned rejects itself on its 50 ms watch.
  auto request = std::make_shared<ReviewRequest>(action("screen.click"), observed(), CancelToken::make(), std::nullopt);
  service.show_request(request);
  QPointer<QMessageBox> box = service.dialog();
  ASSERT_TRUE(box);
  request->abandoned.set();
  for (int i = 0; i < 100 && !request->done.is_set(); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(request->done.is_set());
  EXPECT_FALSE(request->approved);
}

}  // namespace
}  // namespace vesk::assistant
