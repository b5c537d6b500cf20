// The controller through the task runtime over real HTTPS on a simulated editor: the request is
// planned, acted on and verified as one job on the tool worker, with its log lines in order, the
// card's states and the memory row the next request receives.
#include "assistant/accessibility.h"
#include "assistant/applications.h"
#include "assistant/runtime.h"
#include "assistant/ui/assistant_controller.h"
#include "assistant/hosted_script.h"

#include "assistant/voice/request_log.h"
#include "platform/accessibility.h"
#include "platform/sim/desktop.h"
#include "platform/sim/input_effects.h"
#include "platform/sim/install.h"
#include "support/spin_until.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vesk::assistant::ui {
namespace {

using testing::HostedScript;

using vesk::test::spin_until;

// The UI Automation provider, made and closed on the worker thread.
struct ProviderResource : WorkerResource {
  // The task factory copies this pointer into the runtime it builds, so the provider may have
  // other holders when close() runs on it.
  std::shared_ptr<WindowsAccessibility> provider = std::make_shared<WindowsAccessibility>();
  void close() override { provider->close(); }
};

// One Notepad window with one edit field stands for the desktop, and scripted answers stand for
// the hosted model. The controller, the card, the worker and the runtime between them are the real
// ones.
struct ControllerOnEditor : ::testing::Test {
  test::TempDataDir data;
  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  std::shared_ptr<sim::InputEffects> effects;
  os::Hwnd window = 0;
  sim::NodePtr field;
  HostedScript hosted;
  // The card and the controller share this clock, and the test never advances it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0.0, 100.0);
  std::unique_ptr<AssistantCard> card;
  std::shared_ptr<ToolWorker> worker;
  std::unique_ptr<AssistantController> controller;
  // One entry per request, in order, added by the task wrapper as the run begins. The test reads
  // it only after the run has signalled its end.
  std::vector<std::vector<Json>> histories;

  void SetUp() override {
    platform::accessibility::retire_probe(2.0);
    sim::install_desktop(desk);
    effects = sim::InputEffects::attach(desk);
    desk->add_process({700, u"C:\\Windows\\System32\\notepad.exe"});
    sim::WindowSpec w;
    // The id of the process added above, which ties this window to notepad.exe.
    w.process_id = 700;
    w.thread_id = 7001;
    w.title = u"Untitled - Notepad";
    w.rect = {100, 100, 900, 700};
    window = desk->add_window(w);
    desk->set_foreground(window);
    sim::ElementSpec e;
    e.control_type = os::UIA_EditControlTypeId;
    e.name = u"Text editor";
    e.rect = {110, 110, 800, 600};
    sim::TextSpec t;
    // The field offers the Value pattern, so its text counts as a control value, which the
    // scripted reviews cite.
    t.value_pattern = true;
    e.text = t;
    e.control.keyboard_focusable = true;
    field = desk->add_element(desk->window_element(window), e);

    card = std::make_unique<AssistantCard>(true, clock);
    worker = std::make_shared<ToolWorker>([] { return std::make_unique<ProviderResource>(); }, 180.0);
    auto client = hosted.client;
    controller = std::make_unique<AssistantController>(
        card.get(), worker,
        [this, client](WorkerResource& resource, const SessionPtr& session, AssistantController::Progress progress) {
          // The cast holds only because the worker's own factory, passed above, makes a
          // ProviderResource.
          auto provider = static_cast<ProviderResource&>(resource).provider;
          // The list of applications to launch is empty, so the script has to choose the current
          // application.
          auto launcher = std::make_shared<ApplicationLauncher>(std::vector<Application>{},
                                                                std::make_shared<WindowsApplications>());
          std::shared_ptr<NativeTaskRunner> runtime =
              hosted_runtime(provider, session, launcher, *client, {}, {}, {}, {}, progress);
          // The wrapper keeps the runtime alive through its captured pointer. It stores the
          // history before running, so the entry exists even if the run throws.
          return [this, runtime](const std::string& request, const std::optional<Target>& target, std::int64_t generation,
                                 const CancelTokenPtr& token, const std::vector<Json>& history) {
            histories.push_back(history);
            return runtime->run(request, target, generation, token, history);
          };
        },
        AssistantController::MonitorFactory{}, clock);
  }
  // The controller goes first, since it holds a raw pointer to the card and uses the worker. The
  // worker is closed before the card and the desktop go, because its task captures this fixture.
  void TearDown() override {
    controller.reset();
    worker->close();
    worker.reset();
    card.reset();
    desk->release_gates();
    platform::accessibility::retire_probe(2.0);
  }
  // Reads the text from the simulated field itself, so a check on it does not depend on what the
  // provider or the review reported.
  std::u16string value() {
    std::u16string v;
    desk->edit([&] { v = field->spec.text->value; });
    return v;
  }
  // The runtime id is dereferenced unchecked, so call this only after SetUp has added the field.
  std::string field_id() const { return runtime_id_text(*field->spec.runtime_id); }
  Json set_text(const char* text) const {
    return Json{{"tool", "ui.set_value"}, {"args", {{"element", field_id()}, {"text", text}}}, {"expected", Json::object()}};
  }
  // A review that accepts the result and backs it with one quoted value. cite("hello") says that
  // observation, controls, 0, value reads "hello", so the text must match what the preceding
  // set_text wrote.
  static Json cite(const char* value) {
    return Json{{"satisfied", true},
                {"evidence", Json::array({{{"path", {"observation", "controls", 0, "value"}}, {"value", value}}})},
                {"answer", "I wrote it."}};
  }
  // Turns each JSON row into its event, then stage, then status, joined by colons. A row with
  // event "progress", stage "action" and status "verified" becomes "progress:action:verified"; a
  // missing key adds nothing.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const QByteArray& line : test::read_bytes(data.file(request_log::FILE_NAME)).split('\n')) {
      // Splitting after a final newline leaves an empty piece, which would not parse as JSON.
      if (line.isEmpty()) continue;
      const Json row = Json::parse(line.toStdString());
      std::string s = row["event"];
      for (const char* key : {"stage", "status"}) {
        if (row.contains(key)) s += ":" + row[key].get<std::string>();
      }
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(ControllerOnEditor, PlansActsAndVerifiesWithItsLogLinesAndAMemoryRow) {
  // The script must be in place before start(). The run picks the application, proposes the edit
  // as a0, proposes finishing with no candidates left, then asks for the review.
  hosted.answer("select_application", {{"choice", CURRENT_APPLICATION_ID}});
  hosted.answer("propose_select", {{"candidates", Json::array({set_text("hello")})}, {"choice", "a0"}});
  hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "finish"}});
  hosted.answer("review", cite("hello"));
  QSignalSpy completed(controller.get(), &AssistantController::completed);
  QSignalSpy halted(controller.get(), &AssistantController::halted);
  // The card's states as it announces them: a queued batch of progress can pass "acting" between
  // two turns of the event loop, so looking at the card now and then would miss it.
  QStringList states;
  QObject::connect(card.get(), &AssistantCard::state_changed, [&states](const QString& s) { states << s; });
  controller->start("write hello here", WindowsAccessibility::identity(window));
  // Waiting for either signal lets a halted run fail at once on the next line, with its reason,
  // instead of using up the wait.
  ASSERT_TRUE(spin_until([&] { return completed.size() + halted.size() > 0; }));
  ASSERT_EQ(completed.size(), 1) << (halted.isEmpty() ? "" : halted[0][0].toString().toStdString());
  const auto result = completed[0][0].value<RunResult>();
  EXPECT_EQ(result.status, "verified");
  EXPECT_EQ(value(), u"hello");
  // Planned, then acted on, then shown as done.
  ASSERT_FALSE(states.isEmpty());
  // Exactly one state is announced before planning.
  EXPECT_EQ(states.indexOf("planning"), 1) << states.join(' ').toStdString();
  // indexOf gives -1 for a state that never came, so a missing "acting" fails here too.
  EXPECT_GT(states.indexOf("acting"), states.indexOf("planning")) << states.join(' ').toStdString();
  EXPECT_EQ(states.back(), "idle");
  EXPECT_EQ(card->state(), "idle");
  EXPECT_EQ(card->detail(), "The requested result is verified.");
  const auto lines = log_lines();
  // A start, at least one progress row and an outcome; this also makes front() and back() below
  // valid.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "execution_started");
  EXPECT_EQ(lines.back(), "outcome:verified");
  // Checks only the rows between first and last: with five lines, indexes 1 to 3. rfind from
  // position 0 is a prefix test.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("progress", 0), 0u) << lines[i];
  EXPECT_NE(std::find(lines.begin(), lines.end(), "progress:action:verified"), lines.end());

  // A follow-up gets the previous turn's rows, the turn row last.
  hosted.answer("select_application", {{"choice", CURRENT_APPLICATION_ID}});
  // Setting a value replaces the whole text, so the follow-up sends "hello world" and not just the
  // added word.
  hosted.answer("propose_select", {{"candidates", Json::array({set_text("hello world")})}, {"choice", "a0"}});
  hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "finish"}});
  hosted.answer("review", cite("hello world"));
  controller->start("add world", WindowsAccessibility::identity(window));
  // The spies still hold the first run's signal, so the second run has ended when the total passes
  // 1.
  ASSERT_TRUE(spin_until([&] { return completed.size() + halted.size() > 1; }));
  ASSERT_EQ(histories.size(), 2u);
  ASSERT_FALSE(histories[1].empty());
  EXPECT_EQ(histories[1].back()["tool"], "conversation.previous_turn");
  EXPECT_EQ(histories[1].back()["request"], "write hello here");
  EXPECT_EQ(histories[1].front()["tool"], "ui.set_value");
  EXPECT_EQ(value(), u"hello world");
}

}  // namespace
}  // namespace vesk::assistant::ui
