// One request end to end on a simulated editor window: hosted proposals and choice over real HTTPS,
// the executor on the UI Automation surface, and the completion review re-checked locally.
#include "assistant/accessibility.h"
#include "assistant/desktop_adapter.h"
#include "assistant/runner.h"
#include "assistant/runtime.h"
#include "assistant/ui/review.h"
#include "hosted_script.h"

#include "platform/accessibility.h"
#include "platform/sim/applications.h"
#include "platform/sim/desktop.h"
#include "platform/sim/input_effects.h"
#include "platform/sim/install.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace vesk::assistant {
namespace {

using testing::HostedScript;

// The planner in run() is given this list, and the first proposal body must name exactly these
// tools in this order. Both uses share the one constant, so adding or moving a tool here changes
// what is offered and what is expected together. The tests that go through hosted_runtime do not
// pass it.
const std::vector<std::string> UI_TOOLS = {"ui.set_value", "ui.replace_text", "ui.edit_text", "ui.toggle",
                                           "ui.select",    "ui.focus",        "ui.type_keys", "ui.invoke",
                                           "ui.dismiss",   "ui.reveal_text",  "ui.expand"};

// An editor of process 700 with one text field and a Save button, in front.
struct EditorRun : ::testing::Test {
  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  std::shared_ptr<sim::InputEffects> effects;
  os::Hwnd window = 0;
  sim::NodePtr field, save;
  HostedScript hosted;
  SessionPtr session = std::make_shared<Session>(std::make_shared<ManualClock>(0.0, 100.0));
  std::shared_ptr<WindowsAccessibility> provider;
  // Filled by the callback that run() hands to its Runner, one JSON object per event in the order
  // they happen. Tests that use hosted_runtime leave it empty.
  std::vector<Json> events;

  void SetUp() override {
    platform::accessibility::retire_probe(2.0);
    sim::install_desktop(desk);
    effects = sim::InputEffects::attach(desk);
    desk->add_process({700, u"C:\\Windows\\System32\\notepad.exe"});
    sim::WindowSpec w;
    w.process_id = 700;
    w.thread_id = 7001;
    w.title = u"Untitled - Notepad";
    w.rect = {100, 100, 900, 700};
    window = desk->add_window(w);
    // The editor has to be in front: the runtime ends a request with surface_not_foreground when
    // its target window is not, as the background case further down shows.
    desk->set_foreground(window);
    const sim::NodePtr root = desk->window_element(window);
    sim::ElementSpec e;
    e.control_type = os::UIA_EditControlTypeId;
    e.name = u"Text editor";
    e.rect = {110, 110, 800, 600};
    sim::TextSpec t;
    // The Value pattern lets a client set and read the field's whole text, which the set_value
    // tests depend on. The field is also made focusable below, because the typing test sends its
    // keys to whichever element has the focus.
    t.value_pattern = true;
    e.text = t;
    e.control.keyboard_focusable = true;
    // Added before the button, so the field is control 0 of an observation. cite() and several
    // expectations use that index; an element inserted ahead of it would make them point at
    // something else.
    field = desk->add_element(root, e);
    sim::ElementSpec b;
    b.control_type = os::UIA_ButtonControlTypeId;
    b.name = u"Save";
    b.rect = {110, 620, 200, 650};
    // The button can really be invoked, so a count of zero Invoke calls in the declined case comes
    // from the refusal and not from a control that lacks the action.
    b.control.invoke = true;
    save = desk->add_element(root, b);
    provider = std::make_shared<WindowsAccessibility>();
  }
  void TearDown() override {
    // The provider is closed and dropped while the simulated desktop still exists. Gates are
    // released next, and the probe is retired last, the same call that SetUp makes before
    // installing its desktop.
    provider->close();
    provider.reset();
    desk->release_gates();
    platform::accessibility::retire_probe(2.0);
  }

  Target target() const { return WindowsAccessibility::identity(window); }
  static std::string id(const sim::NodePtr& n) { return runtime_id_text(*n->spec.runtime_id); }
  // Copies the text out inside edit(), the route the tests also use to change the field, so no
  // reference to the node's own string leaves the callback.
  std::u16string value() {
    std::u16string v;
    desk->edit([&] { v = field->spec.text->value; });
    return v;
  }
  // Builds one row as the hosted model would send it. The expected part may stay an empty object:
  // set_hello() leaves it so and its write still ends verified, while the typing and invoke rows
  // say what should be seen afterwards.
  static Json candidate(const char* tool, Json args, Json expected = Json::object()) {
    return Json{{"tool", tool}, {"args", std::move(args)}, {"expected", std::move(expected)}};
  }
  Json set_hello() const { return candidate("ui.set_value", {{"element", id(field)}, {"text", "hello"}}); }
  // A review reply that claims success and points at the value of control 0. The claim holds only
  // when the quoted value equals what the window shows: with "hello" in the field, cite("hello")
  // passes and cite("goodbye") ends as goal_unverified. The answer text is the same whatever value
  // is cited.
  static Json cite(const char* value) {
    return Json{{"satisfied", true},
                {"evidence", Json::array({{{"path", {"observation", "controls", 0, "value"}}, {"value", value}}})},
                {"answer", "I wrote hello."}};
  }

  // Assembles the task loop by hand, without the application choice that the runtime makes first,
  // so a script for run() starts at the proposals. Each call starts a new generation with its own
  // registry, adapter, executor and observation store, while the session, the hosted script and
  // the desktop are shared between calls.
  RunResult run(Runner::Review review = {}) {
    const std::int64_t generation = session->start("write hello here");
    auto registry = std::make_shared<ToolRegistry>();
    auto adapter = std::make_shared<DesktopAdapter>(provider, generation, session->clock());
    adapter->register_tools(*registry, adapter);
    auto executor = std::make_shared<Executor>(session, registry, std::make_shared<ObservationStore>(),
                                               std::make_shared<Policy>());
    // Edits and navigation are granted for this generation and this window only. An action with
    // another effect, such as invoking Save or typing a line break, has to go through the review
    // callback; that is why the plain set_value test can run with no callback at all.
    executor->policy()->grant(generation, target(), {"edit", "navigate"});
    auto proposals = std::make_shared<HostedProposals>(hosted.client);
    auto planner = std::make_shared<CandidatePlanner>(registry, UI_TOOLS, proposals);
    auto selector = std::make_shared<HostedSelector>(hosted.client);
    auto verifier = std::make_shared<GoalVerifier>(HostedReview(hosted.client));
    Runner runner(session, Surface{target(), adapter, executor, planner}, selector, verifier, nullptr,
                  [this](const Frozen& e) { events.push_back(e.json()); }, std::move(review));
    return runner.run("write hello here", target(), generation, session->token(generation));
  }
};

TEST_F(EditorRun, OneRequestIsWrittenAndVerifiedByItsCitedValue) {
  // Candidates get their ids by position, so "a0" picks the first row. Replies are used in order:
  // the first round writes, the second offers nothing and chooses "finish", and that choice leads
  // to the review.
  hosted.answer("propose_select", {{"candidates", Json::array({set_hello()})}, {"choice", "a0"}});
  hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "finish"}});
  hosted.answer("review", EditorRun::cite("hello"));

  const RunResult r = run();
  EXPECT_EQ(r.status, "verified");
  EXPECT_EQ(r.reason, "goal_verified");
  // Choosing "finish" is not counted as a step, so two proposal rounds give one step and one
  // context row.
  EXPECT_EQ(r.steps, 1);
  EXPECT_EQ(r.answer, "I wrote hello.");
  EXPECT_EQ(value(), u"hello");
  ASSERT_EQ(r.context.size(), 1u);
  const Json& row = r.context[0];
  EXPECT_EQ(row["tool"], "ui.set_value");
  EXPECT_EQ(row["status"], "verified");
  EXPECT_EQ(row["control_name"], "Text editor");
  EXPECT_EQ(row["verified_changes"], (Json{{"value", {{"before", ""}, {"after", "hello"}}}}));
  EXPECT_EQ(row["target"], target().to_json());
  EXPECT_EQ(row["readback"]["value"], "hello");

  EXPECT_EQ(hosted.operations(), (std::vector<std::string>{"propose_select", "propose_select", "review"}));
  const std::vector<Json> bodies = hosted.bodies();
  // The first proposal body: the look, the target, no history, the eleven tools in order, no routes.
  EXPECT_EQ(bodies[0]["request"], "write hello here");
  EXPECT_EQ(bodies[0]["current_target"], target().to_json());
  EXPECT_EQ(bodies[0]["history"], Json::array());
  EXPECT_EQ(bodies[0]["routes"], Json::array());
  // Keys are collected in the order they stand in the body, so the comparison below catches a
  // reordered tool list as well as a missing or extra tool.
  std::vector<std::string> tools;
  for (auto it = bodies[0]["tools"].begin(); it != bodies[0]["tools"].end(); ++it) tools.push_back(it.key());
  EXPECT_EQ(tools, UI_TOOLS);
  // Limits that do not apply to a text argument are sent as null, and an empty choice list as an
  // empty array, rather than being left out. The whole object is compared, so a new field in the
  // schema fails here.
  EXPECT_EQ(bodies[0]["tools"]["ui.set_value"]["args"]["text"],
            (Json{{"type", "string"}, {"max_length", 16000}, {"minimum", nullptr}, {"maximum", nullptr}, {"choices", Json::array()}}));
  // The model reads what happened back.
  EXPECT_EQ(bodies[1]["history"].size(), 1u);
  EXPECT_EQ(bodies[1]["history"][0]["tool"], "ui.set_value");
  // The review sees the field as it is now; nothing it cites comes from elsewhere.
  EXPECT_EQ(bodies[2]["observation"]["controls"][0]["value"], "hello");
  EXPECT_EQ(bodies[2]["observation"]["verified_effects"], Json::array());
  EXPECT_EQ(bodies[2]["current_target"], target().to_json());

  std::vector<std::string> stages;
  // The status is appended only to events that carry one. A look at the target gives plain
  // "target", the write gives "action:verified", and the second look comes before the round that
  // finishes.
  for (const Json& e : events) stages.push_back(e["stage"].get<std::string>() + (e.contains("status") ? ":" + e["status"].get<std::string>() : ""));
  EXPECT_EQ(stages, (std::vector<std::string>{"target", "action:verified", "target"}));
}

// The runtime offers the window in front beside the catalogue; choosing it runs the request there.
TEST_F(EditorRun, TheRuntimeRunsTheRequestOnTheWindowInFrontWhenItIsChosen) {
  hosted.answer("select_application", {{"choice", CURRENT_APPLICATION_ID}});
  hosted.answer("propose_select", {{"candidates", Json::array({set_hello()})}, {"choice", "a0"}});
  hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "finish"}});
  hosted.answer("review", cite("hello"));
  // Makes the title far longer than an option may be. The program name, a space and the original
  // title take 30 characters, so of the 320 kept for the description 290 are left for the 1000
  // added letters; the length check below counts exactly that.
  desk->set_title(window, u"Untitled - Notepad" + std::u16string(1000, u'x') + u"  ");
  const std::int64_t generation = session->start("write hello here");
  // With an empty catalogue the window in front is the single thing to choose, hence one option in
  // the first body.
  auto launcher = std::make_shared<ApplicationLauncher>(std::vector<Application>{}, std::make_shared<WindowsApplications>());
  auto runtime = hosted_runtime(provider, session, launcher, *hosted.client);
  const RunResult r = runtime->run("write hello here", target(), generation, session->token(generation));
  EXPECT_EQ(r.status, "verified");
  EXPECT_EQ(r.steps, 1);
  EXPECT_EQ(value(), u"hello");
  EXPECT_EQ(hosted.operations(),
            (std::vector<std::string>{"select_application", "propose_select", "propose_select", "review"}));
  const std::vector<Json> bodies = hosted.bodies();
  ASSERT_EQ(bodies[0]["options"].size(), 1u);
  const std::string option = bodies[0]["options"][CURRENT_APPLICATION_ID].get<std::string>();
  const std::string head = "Current foreground application: ";
  EXPECT_EQ(option.rfind(head + "notepad.exe Untitled - Notepad", 0), 0u) << option;
  const std::string tail = ". Keep this window for contextual requests about its content; do not type "
                           "application-opening commands here.";
  EXPECT_EQ(option.size(), head.size() + 320 + tail.size());
  // Opening another application stays on offer even with an empty catalogue. No visual factory was
  // passed to the runtime, so "visual" is not among the routes.
  EXPECT_EQ(bodies[1]["routes"], Json::array({"switch"}));
  // No application was opened, so no opening row.
  for (const Json& row : r.context) EXPECT_NE(row["tool"], "application.open");
}

TEST_F(EditorRun, TheRuntimeEndsRequestsItCannotPlaceWithNoSteps) {
  struct Case {
    const char* name;
    Json choice;
    bool background;
    const char* status;
    const char* reason;
    std::vector<std::string> operations;
  };
  // A string that was not offered and a plain number end with the same reason. The background case
  // expects no hosted operations, because the request is refused before the chooser is asked and
  // its scripted reply stays unused.
  const std::vector<Case> cases = {
      {"ask", "ask", false, "awaiting_user", "application_needs_information", {"select_application"}},
      // The chooser itself refuses an id it did not offer.
      {"an id not offered", "0123456789abcdef01234567", false, "blocked", "invalid_application_selection",
       {"select_application"}},
      {"a number", 7, false, "blocked", "invalid_application_selection", {"select_application"}},
      {"the window went to the back", "ask", true, "blocked", "surface_not_foreground", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own script, so a reply left unused by one case is not handed to the next
    // and the list of operations starts empty.
    HostedScript script;
    script.answer("select_application", {{"choice", c.choice}});
    if (c.background) {
      sim::WindowSpec o;
      o.process_id = 700;
      o.thread_id = 7002;
      o.title = u"Other";
      o.rect = {0, 0, 50, 50};
      // The new window belongs to the same process 700, so a matching process is not enough: the
      // target window itself has to be in front.
      desk->set_foreground(desk->add_window(o));
    }
    const std::int64_t generation = session->start("write hello here");
    auto launcher = std::make_shared<ApplicationLauncher>(std::vector<Application>{}, std::make_shared<WindowsApplications>());
    const RunResult r = hosted_runtime(provider, session, launcher, *script.client)
                            ->run("write hello here", target(), generation, session->token(generation));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.steps, 0);
    EXPECT_EQ(r.context, Json::array());
    EXPECT_EQ(script.operations(), c.operations);
    // Brings the editor back to the front, so that a case added after the background one would not
    // inherit its state.
    desk->set_foreground(window);
  }
}

// Typing a line break presses Enter in the window, so text that holds one is reviewed as a key
// press is, with the text in the review's sentence; text without one still types without asking.
TEST_F(EditorRun, TypedTextWithALineBreakIsReviewedFirstAndTypedOnlyWhenAllowed) {
  struct Case {
    const char* name;
    const char* text;
    bool asked;
    bool allowed;
    const char* status;
    const char* sentence;  // of the review, when asked
  };
  const std::vector<Case> cases = {
      {"one line", "Thanks", false, false, "verified", ""},
      {"a line feed, allowed", "Thanks\nBye", true, true, "verified",
       "Type \u201CThanks\u21B5Bye\u201D into \u201CText editor\u201D; each \u21B5 is a line break that acts as Enter."},
      {"a carriage return, refused", "Thanks\r", true, false, "awaiting_user",
       "Type \u201CThanks\u21B5\u201D into \u201CText editor\u201D; each \u21B5 is a line break that acts as Enter."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one field. Without clearing it, the text typed by the previous case would
    // still be there and the final value would not match.
    desk->edit([&] { field->spec.text->value.clear(); });
    desk->set_focused_element(field);
    hosted.answer("propose_select",
                  {{"candidates", Json::array({candidate("ui.type_keys", {{"element", id(field)}, {"text", c.text}},
                                                         {{"value", c.text}})})},
                   {"choice", "a0"}});
    // The finish and review replies are queued only when the run gets that far. After a refusal
    // they would stay in the shared script and be taken by the next case's first round.
    if (!c.asked || c.allowed) {
      hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "finish"}});
      hosted.answer("review", cite(c.text));
    }
    std::vector<std::string> sentences;
    // Input calls add up over the cases, so a refusal is checked against the count from just
    // before the run and not against zero.
    const auto typed_before = desk->send_input_calls().size();
    const RunResult r = run([&](const std::string&, const Action& action, const Observation& look, const CancelTokenPtr&) {
      sentences.push_back(action_summary(action, look).toStdString());
      return c.allowed;
    });
    EXPECT_EQ(r.status, c.status) << r.reason;
    if (c.asked) {
      EXPECT_EQ(sentences, std::vector<std::string>{c.sentence});
    } else {
      EXPECT_TRUE(sentences.empty());
    }
    if (c.asked && !c.allowed) {
      EXPECT_EQ(r.reason, "action_review_declined");
      EXPECT_EQ(desk->send_input_calls().size(), typed_before) << "nothing was typed";
      EXPECT_EQ(value(), u"");
    } else {
      EXPECT_EQ(value(), QString::fromUtf8(c.text).toStdU16String());
    }
  }
}

// "switch" keeps what the editor showed and opens a catalogued application through the launcher,
// which starts it (nothing real runs) and waits for its window on an injected clock.
TEST_F(EditorRun, ASwitchOpensACataloguedApplicationThroughTheLauncher) {
  test::TempDataDir dir;
  auto clock = std::make_shared<ManualClock>(0.0, 1000.0);
  // The simulated applications count in milliseconds and the injected clock in seconds, hence the
  // factor of 1000. The window scripted with 100 below therefore appears once the clock has moved
  // 0.1 s, which the last check of this test confirms.
  auto apps = sim::install_applications(desk, dir.file("windows"), [clock] { return clock->monotonic() * 1000.0; });
  apps->write_file("C:\\Apps\\Tool.exe", "MZ");
  apps->script_launch("C:\\Apps\\Tool.exe", {4200, u"Tool", 100});
  // The path differs in case from the file written above, yet the launch is recorded with the
  // file's own spelling and the name becomes "Tool".
  const Application tool = executable_record("C:\\apps\\tool.exe");
  // The launcher's wait is replaced by one that advances the same clock the simulation reads, so
  // the window comes up without real time passing.
  auto launcher = std::make_shared<ApplicationLauncher>(std::vector<Application>{tool},
                                                        std::make_shared<WindowsApplications>(), clock,
                                                        [clock](double s) { clock->advance(s); });
  hosted.answer("select_application", {{"choice", CURRENT_APPLICATION_ID}});
  hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "switch"}});
  hosted.answer("select_application", {{"choice", tool.id}});
  hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "ask"}});
  const std::int64_t generation = session->start("open the tool");
  const RunResult r = hosted_runtime(provider, session, launcher, *hosted.client)
                          ->run("open the tool", target(), generation, session->token(generation));
  EXPECT_EQ(r.status, "awaiting_user");
  EXPECT_EQ(r.reason, "selector_needs_information");
  // The context has two rows, the kept look at the editor and the opening, but they count as one
  // step together.
  EXPECT_EQ(r.steps, 1);
  EXPECT_EQ(apps->launches(), (std::vector<QString>{"C:\\Apps\\Tool.exe"}));
  ASSERT_EQ(r.context.size(), 2u);
  EXPECT_EQ(r.context[0]["tool"], "native.inspect");
  EXPECT_EQ(r.context[0]["source"]["controls"][0]["name"], "Text editor");
  EXPECT_EQ(r.context[1]["tool"], "application.open");
  EXPECT_EQ(r.context[1]["application_id"], tool.id);
  EXPECT_EQ(r.context[1]["application_name"], "Tool");
  EXPECT_EQ(r.context[1]["target"]["pid"], 4200);
  const std::vector<Json> bodies = hosted.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[2]["options"], (Json{{tool.id, "Tool"}}));  // the catalogue alone
  EXPECT_EQ(bodies[3]["current_target"]["pid"], 4200);
  EXPECT_GE(clock->monotonic(), 0.1);
}

struct Variant {
  const char* name;
  // A function rather than ready-made replies: the table is built when the tests are registered,
  // before any fixture exists, while the replies need the runtime ids of elements that SetUp
  // creates.
  std::function<void(EditorRun&)> script;
  bool approve;
  const char* status;
  const char* reason;
  std::vector<std::string> operations;
  std::u16string value;
};

struct EditorVariant : EditorRun, ::testing::WithParamInterface<Variant> {};

// The table is built on the first call and then shared, so the reference returned stays valid for
// the rest of the program.
const std::vector<Variant>& variants() {
  static const std::vector<Variant> all = {
      {"ask",
       [](EditorRun& t) { t.hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "ask"}}); },
       true, "awaiting_user", "selector_needs_information", {"propose_select"}, u""},
      {"25 candidates",
       [](EditorRun& t) {
         // Each row is one that other cases accept, and "a0" would exist. The reply is refused for
         // its number of rows, and the field stays empty because nothing of a refused plan is
         // carried out.
         Json rows = Json::array();
         for (int i = 0; i < 25; ++i) rows.push_back(t.set_hello());
         t.hosted.answer("propose_select", {{"candidates", rows}, {"choice", "a0"}});
       },
       true, "blocked", "invalid_plan", {"propose_select"}, u""},
      {"uncited",
       [](EditorRun& t) {
         // The write itself succeeds, so the field holds "hello" at the end. The review says
         // satisfied but cites nothing, and that alone does not count as reaching the goal.
         t.hosted.answer("propose_select", {{"candidates", Json::array({t.set_hello()})}, {"choice", "a0"}});
         t.hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "finish"}});
         t.hosted.answer("review", {{"satisfied", true}, {"evidence", Json::array()}});
       },
       true, "blocked", "goal_unverified", {"propose_select", "propose_select", "review"}, u"hello"},
      {"differing value",
       [](EditorRun& t) {
         t.hosted.answer("propose_select", {{"candidates", Json::array({t.set_hello()})}, {"choice", "a0"}});
         t.hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "finish"}});
         t.hosted.answer("review", EditorRun::cite("goodbye"));
       },
       true, "blocked", "goal_unverified", {"propose_select", "propose_select", "review"}, u"hello"},
      {"declined invoke",
       [](EditorRun& t) {
         t.hosted.answer("propose_select",
                         {{"candidates", Json::array({EditorRun::candidate("ui.invoke", {{"element", EditorRun::id(t.save)}}, {{"element", EditorRun::id(t.save)}, {"property", "name"}, {"value", "Saved"}})})}, {"choice", "a0"}});
       },
       false, "awaiting_user", "action_review_declined", {"propose_select"}, u""},
      {"rate",
       [](EditorRun& t) { t.hosted.answer("propose_select", Json::object(), 429); },
       true, "blocked", "backend_rate", {"propose_select"}, u""},
      {"bad request falls back to propose and select",
       [](EditorRun& t) {
         // After a 400 the planner falls back to separate propose and select calls. The second
         // round goes straight to "propose" without trying the combined call again, which makes
         // six operations in all.
         t.hosted.answer("propose_select", Json::object(), 400);
         t.hosted.answer("propose", {{"candidates", Json::array({t.set_hello()})}});
         t.hosted.answer("select", {{"choice", "a0"}});
         t.hosted.answer("propose", {{"candidates", Json::array()}});
         t.hosted.answer("select", {{"choice", "finish"}});
         t.hosted.answer("review", EditorRun::cite("hello"));
       },
       true, "verified", "goal_verified", {"propose_select", "propose", "select", "propose", "select", "review"},
       u"hello"},
  };
  return all;
}

TEST_P(EditorVariant, EndsAsItsRepliesSay) {
  const Variant& v = GetParam();
  v.script(*this);
  const RunResult r = run([&](const std::string&, const Action&, const Observation&, const CancelTokenPtr&) {
    return v.approve;
  });
  EXPECT_EQ(r.status, v.status);
  EXPECT_EQ(r.reason, v.reason);
  EXPECT_EQ(hosted.operations(), v.operations);
  EXPECT_EQ(value(), v.value);
  // Holds for the whole table, the declined case included: the review is asked before the button
  // is touched.
  EXPECT_EQ(desk->calls("Invoke"), 0);
  // An answer is given only with a verified result. The differing-value case shows it: its review
  // carries an answer, but the run ends blocked and the answer is dropped.
  EXPECT_EQ(r.answer.empty(), r.status != "verified");
}

INSTANTIATE_TEST_SUITE_P(Replies, EditorVariant, ::testing::ValuesIn(variants()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "25 candidates" becomes "25_candidates". The cast is needed
                           // because isalnum is undefined for negative char values.
                           for (char& c : name) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace vesk::assistant
