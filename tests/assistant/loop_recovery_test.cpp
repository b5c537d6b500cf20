// The task loop's own rules on scripted windows: recoveries from unconfirmed effects, the repeated
// state, the move of an Excel window to UI Automation and the inspect rows kept across switches.
// The hosted side is the HTTPS test server; the windows are fake adapters behind a real executor.
#include "assistant/runner.h"
#include "hosted_script.h"

#include <gtest/gtest.h>

namespace vesk::assistant {
namespace {

using testing::HostedScript;

// A clock whose waits pass at once.
class SteppingClock : public Clock {
 public:
  double monotonic() const override { return now_; }
  double wall() const override { return 1.7e9 + now_; }
  // Time moves only here. The method is const, which is why now_ is mutable, and the wall clock is
  // derived from now_ so that both clocks advance together.
  void sleep(double seconds) const override { now_ += seconds; }

 private:
  mutable double now_ = 100.0;
};

// A window of scripted control rows; performing runs the script's effect on them.
class ScriptedWindow : public ToolAdapter {
 public:
  ScriptedWindow(std::shared_ptr<Clock> clock, Target target, Json controls)
      : clock_(std::move(clock)), target_(target), controls_(std::move(controls)) {}
  std::function<void(const Action&, Json& controls)> effect;
  // When this is empty, no effect is ever confirmed, so each action performed counts as
  // unverified.
  std::function<bool(const Action&, const Observation&)> verifier;
  std::string failing_code;  // every look fails with it
  int performs = 0;

  Observation observe(const Target&, const CancelTokenPtr& cancel) override {
    if (cancel) cancel->check();
    if (!failing_code.empty()) throw AssistantError(QString::fromStdString(failing_code));
    // Each look gets a new id and its own copy of the controls, so a look taken before an action
    // keeps the old rows after the effect has changed them.
    return Observation("look" + std::to_string(++looks_), 1, target_, clock_->monotonic(), Json::array({0, 0, 10, 10}), 96,
                       Json{{"foreground", true}, {"controls", controls_}});
  }
  void perform(const Action& action, const Observation&, const CancelTokenPtr&) override {
    ++performs;
    if (effect) effect(action, controls_);
  }
  bool verify(const Action& action, const Observation&, const Observation& after) override {
    return verifier ? verifier(action, after) : false;
  }
  // Offers evidence for ui.dismiss alone, and only when the first control's name differs between
  // the two looks. A script that dismisses must therefore have at least one control with a name.
  std::optional<Json> recovery_evidence(const Action& action, const Observation& before,
                                        const Observation& after) override {
    if (action.tool() != "ui.dismiss") return std::nullopt;
    const Json was = before.facts().at("controls")[0]["name"];
    const Json now = after.facts().at("controls")[0]["name"];
    if (was == now) return std::nullopt;
    return Json{{"before", was}, {"after", now}};
  }

 private:
  std::shared_ptr<Clock> clock_;
  Target target_;
  Json controls_;
  int looks_ = 0;
};

const Schema ELEMENT{{"element", Field::text(160)}};

struct LoopRun : ::testing::Test {
  // Declared before the session, whose initialiser takes this clock.
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  SessionPtr session = std::make_shared<Session>(clock);
  HostedScript hosted;
  // Set by the session's start. The grants and the cancel token belong to this number, so surfaces
  // and runs must be made after SetUp.
  std::int64_t generation = 0;

  void SetUp() override { generation = session->start("do it"); }

  // Builds a real registry, executor, policy and planner around a fake window. Each surface has
  // its own policy and observation store, so a grant on one says nothing about another.
  Surface surface(const std::shared_ptr<ScriptedWindow>& window, const Target& target) {
    auto registry = std::make_shared<ToolRegistry>();
    registry->register_(Tool{"ui.set_value", Schema{{"element", Field::text(160)}, {"text", Field::text()}}, Schema{}, window, "edit"});
    registry->register_(Tool{"ui.dismiss", ELEMENT, Schema{}, window, "edit"});
    registry->register_(Tool{"ui.invoke", ELEMENT, Schema{}, window, "edit"});
    registry->register_(Tool{"ui.focus", ELEMENT, Schema{}, window, "navigate"});
    auto executor = std::make_shared<Executor>(session, registry, std::make_shared<ObservationStore>(),
                                               std::make_shared<Policy>());
    // The grant names the two effects under which the tools above are registered. Without it the
    // policy would have no permission to go by for this target.
    executor->policy()->grant(generation, target, {"edit", "navigate"});
    auto planner = std::make_shared<CandidatePlanner>(
        registry, std::vector<std::string>{"ui.set_value", "ui.dismiss", "ui.invoke", "ui.focus"},
        std::make_shared<HostedProposals>(hosted.client));
    return Surface{target, window, executor, planner};
  }
  // Builds a fresh runner for each call, on the hosted client that is in place at that moment.
  // Without a workspace the run has nothing to route or switch with.
  RunResult run(const Surface& first, std::shared_ptr<TaskWorkspace> workspace = nullptr, bool offer_switch = false) {
    Runner runner(session, first, std::make_shared<HostedSelector>(hosted.client, offer_switch),
                  std::make_shared<GoalVerifier>(HostedReview(hosted.client)), std::move(workspace));
    return runner.run("do it", first.target, generation, session->token(generation));
  }
  static Json candidate(const char* tool, Json args) {
    return Json{{"tool", tool}, {"args", std::move(args)}, {"expected", Json::object()}};
  }
  // Scripts one combined reply that carries both the candidates and the choice among them. The
  // choice is "a0" for the first candidate, or a word such as "ask" or "switch".
  void propose(std::vector<Json> candidates, const char* choice) {
    hosted.answer("propose_select", {{"candidates", candidates}, {"choice", choice}});
  }
};

const Target EDITOR{11, 110, 1.7e9};

TEST_F(LoopRun, AnUnchangedSetterAndARenamedDismissButtonAreRecoveredOnceAndNotOfferedAgain) {
  struct Case {
    const char* name;
    Json control;
    Json first;
    Json again;
    const char* recovery;
  };
  // Both first actions end unconfirmed, but for different reasons: the field still holds its old
  // text, while the button's name has changed. The second dismiss proposal uses another tool on
  // the same element, which shows that the element is ruled out and not just the tool.
  const std::vector<Case> cases = {
      {"setter", {{"id", "f1"}, {"name", "Name"}, {"value", "old"}, {"operations", {"set_value"}}},
       candidate("ui.set_value", {{"element", "f1"}, {"text", "new"}}),
       candidate("ui.set_value", {{"element", "f1"}, {"text", "newer"}}), "field_unchanged_after_set_value"},
      {"dismiss", {{"id", "b1"}, {"name", "Close"}, {"operations", {"dismiss", "invoke"}}},
       candidate("ui.dismiss", {{"element", "b1"}}), candidate("ui.invoke", {{"element", "b1"}}),
       "changed_native_control_after_unverified_activation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostedScript script;
    // Each case has its own server, so that its bodies and operations are counted from zero. The
    // swap must come before surface() and run(), which both read hosted.client.
    std::swap(hosted.client, script.client);
    auto window = std::make_shared<ScriptedWindow>(clock, EDITOR, Json::array({c.control}));
    // The button's label changes but the effect is never confirmed; the field keeps its text.
    window->effect = [](const Action& a, Json& controls) {
      if (a.tool() == "ui.dismiss") controls[0]["name"] = "Closing";
    };
    script.answer("propose_select", {{"candidates", {c.first}}, {"choice", "a0"}});
    // The same element offered again is left out, so the combined choice is forgotten.
    script.answer("propose_select", {{"candidates", {c.again}}, {"choice", "a0"}});
    // With the only candidate left out, the loop asks for a selection on its own, and this reply
    // hands the task back to the user.
    script.answer("select", {{"choice", "ask"}});
    const RunResult r = run(surface(window, EDITOR));
    // Swapped back before the script goes out of scope, as its client talks to the server that
    // ends with it.
    std::swap(hosted.client, script.client);
    EXPECT_EQ(r.status, "awaiting_user");
    EXPECT_EQ(r.reason, "selector_needs_information");
    // One performance although two actions were proposed: the uncertain one was not repeated.
    EXPECT_EQ(window->performs, 1);
    ASSERT_EQ(r.context.size(), 1u);
    EXPECT_EQ(r.context[0]["status"], "uncertain");
    EXPECT_EQ(r.context[0]["error_code"], "postcondition_failed");
    EXPECT_EQ(r.context[0]["recovery"], c.recovery);
    EXPECT_EQ(script.operations(), (std::vector<std::string>{"propose_select", "propose_select", "select"}));
    // The third request offers no options, so the left-out candidate never reached the selector.
    EXPECT_EQ(script.bodies()[2]["options"], Json::object());
  }
}

TEST_F(LoopRun, TheSameActionOnAnUnchangedWindowChosenAThirdTimeEndsTheRun) {
  auto window = std::make_shared<ScriptedWindow>(clock, EDITOR,
                                                 Json::array({{{"id", "f1"}, {"name", "Name"}, {"operations", {"focus"}}}}));
  // Every effect is confirmed, which keeps the recovery rules out of this run. What ends it is the
  // window that stays the same.
  window->verifier = [](const Action&, const Observation&) { return true; };
  for (int i = 0; i < 3; ++i) propose({candidate("ui.focus", {{"element", "f1"}})}, "a0");
  const RunResult r = run(surface(window, EDITOR));
  EXPECT_EQ(r.status, "blocked");
  EXPECT_EQ(r.reason, "repeated_state");
  // The choice is made three times but carried out twice: the third is stopped before it is
  // performed and is not counted as a step.
  EXPECT_EQ(window->performs, 2);
  EXPECT_EQ(r.steps, 2);
}

// A workspace that answers the scripted surfaces in turn.
class ScriptedWorkspace : public TaskWorkspace {
 public:
  // Both lists are used up from the front, one entry per call, so a test must queue at least as
  // many surfaces as the run will ask for.
  std::vector<Surface> routes;
  std::vector<std::pair<Surface, Json>> switches;
  std::vector<std::string> modes;
  Surface route(const Target&, const std::string& mode, std::int64_t, const CancelTokenPtr&) override {
    modes.push_back(mode);
    Surface s = routes.front();
    routes.erase(routes.begin());
    return s;
  }
  std::pair<Surface, Json> switch_to(const std::string&, const std::vector<Json>&, const CancelTokenPtr&) override {
    auto s = switches.front();
    switches.erase(switches.begin());
    return s;
  }
};

TEST_F(LoopRun, AnExcelWindowWithoutItsObjectModelMovesToUiAutomation) {
  auto excel = std::make_shared<ScriptedWindow>(clock, EDITOR, Json::array());
  // Each look at this window fails, so the run can only go on by way of the workspace.
  excel->failing_code = "excel_native_object_unavailable";
  auto uia = std::make_shared<ScriptedWindow>(clock, EDITOR,
                                              Json::array({{{"id", "c1"}, {"name", "Cell"}, {"operations", {"focus"}}}}));
  auto workspace = std::make_shared<ScriptedWorkspace>();
  workspace->routes.push_back(surface(uia, EDITOR));
  // No candidates and the choice "ask" end the run at the first question, once the new surface is
  // in use.
  propose({}, "ask");
  const RunResult r = run(surface(excel, EDITOR), workspace);
  EXPECT_EQ(r.reason, "selector_needs_information");
  EXPECT_EQ(workspace->modes, (std::vector<std::string>{"accessibility"}));
  EXPECT_EQ(r.context, Json::array({{{"tool", "surface.route"},
                                     {"status", "verified"},
                                     {"mode", "accessibility"},
                                     {"reason", "excel_native_object_unavailable"}}}));
  // The very first request already shows the UI Automation window, so the failed look cost no
  // hosted call.
  EXPECT_EQ(hosted.bodies()[0]["observation"]["controls"][0]["name"], "Cell");
}

TEST_F(LoopRun, OnlyTheNewestTwoInspectRowsSurviveSwitches) {
  std::vector<std::shared_ptr<ScriptedWindow>> windows;
  auto workspace = std::make_shared<ScriptedWorkspace>();
  for (int i = 0; i < 4; ++i) {
    const Target t{100 + i, 1000 + i, 1.7e9};
    windows.push_back(std::make_shared<ScriptedWindow>(
        clock, t, Json::array({{{"id", "x"}, {"name", "Window " + std::to_string(i)}, {"value", "v"}, {"operations", {"focus"}}}})));
    // Window 0 is where the run starts. Windows 1 to 3 are queued as the results of the three
    // switches.
    if (i > 0)
      workspace->switches.emplace_back(surface(windows.back(), t),
                                       Json{{"tool", "application.open"}, {"status", "verified"},
                                            {"application_id", std::to_string(i)}, {"target", t.to_json()}});
  }
  for (int i = 0; i < 3; ++i) propose({}, "switch");
  propose({}, "ask");
  const RunResult r = run(surface(windows[0], Target{100, 1000, 1.7e9}), workspace, true);
  EXPECT_EQ(r.reason, "selector_needs_information");
  EXPECT_EQ(r.steps, 3);
  std::vector<std::string> rows;
  for (const Json& row : r.context)
    rows.push_back(row["tool"].get<std::string>() +
                   (row.contains("source") ? " " + row["source"]["controls"][0]["name"].get<std::string>() : ""));
  // Leaving windows 0, 1 and 2 would give three inspect rows. The one for window 0 is dropped as
  // the oldest, while all three application.open rows stay in their places.
  EXPECT_EQ(rows, (std::vector<std::string>{"application.open", "native.inspect Window 1", "application.open",
                                            "native.inspect Window 2", "application.open"}));
  // The sources hold what the windows showed, never their ids or operations.
  EXPECT_EQ(r.context[1]["source"]["controls"][0], (Json{{"name", "Window 1"}, {"value", "v"}}));
  EXPECT_EQ(r.context[1]["source"]["historical"], true);
}

}  // namespace
}  // namespace vesk::assistant
