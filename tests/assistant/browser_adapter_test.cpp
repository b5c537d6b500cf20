// The browser adapter: strict addresses and page records, the verify rules in their order, the
// checks before anything is sent, and, through the stand-in host and the test browser, a browser
// task on the task runtime whose fill runs without review, whose invoke asks for it, and whose every
// effect is read back from a fresh look.
#include "assistant/browser_adapter.h"

#include "assistant/hosted.h"
#include "assistant/runner.h"
#include "browser_link_fixture.h"
#include "hosted_script.h"

#include <gtest/gtest.h>

namespace vesk::assistant {
namespace {

using testing::BROWSER_ORIGIN;

// Gives the code of the AssistantError the body throws, or an empty string if it returns normally.
// Exceptions of other types pass through and fail the test.
template <class F>
std::string code_of(F&& body) {
  try {
    body();
  } catch (const AssistantError& e) {
    return e.code().toStdString();
  }
  return "";
}

TEST(HttpUrl, OnlyAbsoluteHttpAddressesWithAHostAndNoUser) {
  // The part up to and including the slash after the host has 21 characters, so the address is
  // exactly 4,096 long, the greatest length allowed; the table adds one letter to go over it.
  const std::string long_path = "https://shop.example/" + std::string(4096 - 21, 'a');
  ASSERT_EQ(long_path.size(), 4096u);
  const std::vector<std::pair<std::string, bool>> table = {
      {"https://shop.example/", true},
      {"http://127.0.0.1:8080/a?b=c#d", true},
      {"https://xn--bcher-kva.example/path", true},
      {long_path, true},
      {long_path + "a", false},
      {"javascript:alert(1)", false},
      {"file:///C:/Windows/win.ini", false},
      {"ftp://shop.example/", false},
      {"data:text/html,hi", false},
      {"https://user@shop.example/", false},
      {"https://user:pw@shop.example/", false},
      {"https://:pw@shop.example/", false},
      {"https://@shop.example/", false},
      {"//shop.example/", false},
      {"/relative", false},
      {"https:///nohost", false},
      {"https://shop example/", false},
      {"", false},
  };
  for (const auto& [url, ok] : table) {
    if (ok) {
      // An accepted address comes back exactly as given, port, query and fragment included, with
      // nothing normalised.
      EXPECT_EQ(http_url(url), url) << url;
    } else {
      EXPECT_EQ(code_of([&] { http_url(url); }), "invalid_browser_url") << url;
    }
  }
  // A value that is not a string gets the same code as a bad address, so callers can pass a
  // planner's argument on without checking its type first.
  EXPECT_EQ(code_of([] { http_url(Json(12)); }), "invalid_browser_url");
}

TEST(BrowserBindingRecord, ConnectionIdsAndWholeNumbersOnly) {
  EXPECT_EQ(BrowserBinding("c", 0, 0).connection_id(), "c");
  EXPECT_EQ(BrowserBinding(std::string(160, 'c'), 7, 3).tab_id(), 7);
  // The order is connection, tab, window. An id has 1 to 160 characters, and both numbers are
  // whole and not negative, with 0 allowed. The booleans are listed because a loose conversion
  // would turn them into 1 and 0.
  const std::vector<std::tuple<Json, Json, Json>> bad = {
      {"", 1, 1}, {std::string(161, 'c'), 1, 1}, {12, 1, 1}, {"c", -1, 1}, {"c", true, 1}, {"c", 1, false}, {"c", 1.5, 1},
      {"c", nullptr, 1},
  };
  for (const auto& [c, t, w] : bad)
    EXPECT_EQ(code_of([&] { BrowserBinding(c, t, w); }), "invalid_browser_binding") << c << t << w;
}

TEST(PageRecord, IsCheckedExactly) {
  EXPECT_NO_THROW(validate_page(test::sample_page()));
  // Each row starts from its own copy of the valid page and alters one thing, so the code it
  // expects can be traced to that change.
  const auto changed = [](const std::function<void(Json&)>& change) {
    Json page = test::sample_page();
    change(page);
    return page;
  };
  const Json plain_row{{"id", "x"}, {"name", "X"}, {"role", "button"}, {"value", ""}, {"editable", false}};
  const Json option{{"label", "A"}, {"value", "a"}, {"enabled", true}};
  const std::vector<std::tuple<const char*, Json, const char*>> table = {
      {"no title", changed([](Json& p) { p.erase("title"); }), "invalid_browser_observation"},
      {"an extra key", changed([](Json& p) { p["script"] = "x"; }), "invalid_browser_observation"},
      {"an empty revision", changed([](Json& p) { p["revision"] = ""; }), "invalid_browser_observation"},
      {"a revision number", changed([](Json& p) { p["revision"] = 3; }), "invalid_browser_observation"},
      {"an unknown challenge", changed([](Json& p) { p["challenge"] = "robot"; }), "invalid_browser_observation"},
      {"201 elements",
       changed([&](Json& p) {
         p["elements"] = Json::array();
         for (int i = 0; i < 201; ++i) {
           Json row = plain_row;
           // Distinct ids keep the count as the one thing wrong; with equal ids the page would
           // also break the rule against two rows with one id, which has a different code.
           row["id"] = "e" + std::to_string(i);
           p["elements"].push_back(row);
         }
       }),
       "invalid_browser_observation"},
      {"a file url", changed([](Json& p) { p["url"] = "file:///etc/passwd"; }), "invalid_browser_url"},
      {"text over 24,000", changed([](Json& p) { p["text"] = std::string(24001, 'a'); }), "browser_text_limit"},
      {"text not text", changed([](Json& p) { p["text"] = Json::array(); }), "browser_text_limit"},
      {"two rows with one id", changed([&](Json& p) { p["elements"] = Json::array({plain_row, plain_row}); }),
       "invalid_browser_element"},
      {"a row without editable", changed([&](Json& p) {
         Json row = plain_row;
         row.erase("editable");
         p["elements"] = Json::array({row});
       }),
       "invalid_browser_element"},
      {"editable as a number", changed([&](Json& p) {
         Json row = plain_row;
         // A number is not taken for a boolean, even though 1 would convert to true.
         row["editable"] = 1;
         p["elements"] = Json::array({row});
       }),
       "invalid_browser_element"},
      {"a label of 513", changed([&](Json& p) {
         Json row = plain_row;
         Json o = option;
         o["label"] = std::string(513, 'l');
         row["options"] = Json::array({o});
         p["elements"] = Json::array({row});
       }),
       "invalid_browser_options"},
      {"201 options", changed([&](Json& p) {
         Json row = plain_row;
         row["options"] = Json::array();
         for (int i = 0; i < 201; ++i) row["options"].push_back(option);
         p["elements"] = Json::array({row});
       }),
       "invalid_browser_options"},
      {"an option with an extra key", changed([&](Json& p) {
         Json row = plain_row;
         Json o = option;
         o["selected"] = true;
         row["options"] = Json::array({o});
         p["elements"] = Json::array({row});
       }),
       "invalid_browser_options"},
  };
  for (const auto& [what, page, code] : table) EXPECT_EQ(code_of([&] { validate_page(page); }), code) << what;
  // The bounds themselves are still pages.
  Json at_bounds = test::sample_page();
  at_bounds["text"] = std::string(24000, 'a');
  Json row = plain_row;
  Json o = option;
  o["label"] = std::string(512, 'l');
  row["options"] = Json::array();
  // All 200 options are the same, value included. Repeated values are therefore valid in a page
  // record; they are refused later, when a select has to tell two of them apart.
  for (int i = 0; i < 200; ++i) row["options"].push_back(o);
  at_bounds["elements"] = Json::array({row});
  EXPECT_NO_THROW(validate_page(at_bounds));
}

// ---------------------------------------------------------------- verify, in its order

Observation look(const Json& page) {
  // Wraps a page into an observation in which all but the page and the id is fixed, so that verify
  // has nothing else to judge by.
  return Observation(fresh_hex_id(), 1, Target(1, 2, 3.0), 1.0, Json::array({0, 0, 100, 100}), 96, Json{{"page", page}});
}

TEST(BrowserVerify, TheRulesInTheirOrder) {
  // No bridge is given: verify decides from the two looks it is passed and asks the browser for
  // nothing.
  BrowserAdapter adapter(nullptr, BrowserBinding("c", 1, 1), Target(1, 2, 3.0), 1,
                         [](const Target& t) { return BrowserWindowState{t, {0, 0, 100, 100}, 96}; });
  const Json before = test::sample_page();
  const auto after = [&](const std::function<void(Json&)>& change) {
    Json page = before;
    change(page);
    // Set after the change, so each later page carries a new revision; a different revision is
    // thus no obstacle to verifying.
    page["revision"] = "rev-2";
    return page;
  };
  const auto action = [](const char* tool, Json args, Json expected = Json::object()) {
    return Action(fresh_hex_id(), tool, args, fresh_hex_id(), 1, expected);
  };
  const Json filled = after([](Json& p) { p["elements"][0]["value"] = "Ada"; });
  const Json selected = after([](Json& p) { p["elements"][1]["value"] = "de"; });
  const Json done = after([](Json& p) {
    p["url"] = "https://shop.example/done";
    p["text"] = "Thank you";
  });
  // The address is the right one but the text is nothing except white space, which is not accepted
  // as having arrived.
  const Json done_blank = after([](Json& p) {
    p["url"] = "https://shop.example/done";
    p["text"] = " \n\t";
  });
  const Json named = after([](Json& p) { p["elements"][2]["name"] = "Ordered"; });
  // The field holds the wanted value here, so the challenge alone is what makes this look fail.
  const Json captcha = after([](Json& p) {
    p["elements"][0]["value"] = "Ada";
    p["challenge"] = "captcha";
  });
  struct Row {
    const char* what;
    Action act;
    Json was;
    Json now;
    bool verified;
  };
  // The rows come in pairs that part at one condition. Reading the value back is not enough if the
  // address moved meanwhile, as with select and activate on another page. An expected effect must
  // also be new: an invoke whose expected address was already open, or an activate whose name was
  // already Ordered, proves nothing and gives false.
  const std::vector<Row> rows = {
      {"fill read back", action("browser.fill", {{"element", "name"}, {"text", "Ada"}}), before, filled, true},
      {"fill not there", action("browser.fill", {{"element", "name"}, {"text", "Bea"}}), before, filled, false},
      {"a captcha after", action("browser.fill", {{"element", "name"}, {"text", "Ada"}}), before, captcha, false},
      {"select read back", action("browser.select", {{"element", "country"}, {"value", "de"}}), before, selected, true},
      {"select on another page", action("browser.select", {{"element", "country"}, {"value", "de"}}), before,
       after([](Json& p) {
         p["elements"][1]["value"] = "de";
         p["url"] = "https://shop.example/other";
       }),
       false},
      {"navigate arrived", action("browser.navigate", {{"url", "https://shop.example/done"}}), before, done, true},
      {"navigate to a blank page", action("browser.navigate", {{"url", "https://shop.example/done"}}), before,
       done_blank, false},
      {"invoke arrived", action("browser.invoke", {{"element", "order"}}, {{"url", "https://shop.example/done"}}),
       before, done, true},
      {"invoke already there", action("browser.invoke", {{"element", "order"}}, {{"url", "https://shop.example/done"}}),
       done, done, false},
      {"activate changed the name",
       action("browser.activate", {{"element", "order"}},
              {{"element", "order"}, {"property", "name"}, {"value", "Ordered"}}),
       before, named, true},
      {"activate already had it",
       action("browser.activate", {{"element", "order"}},
              {{"element", "order"}, {"property", "name"}, {"value", "Ordered"}}),
       named, named, false},
      {"activate on another page",
       action("browser.activate", {{"element", "order"}},
              {{"element", "order"}, {"property", "name"}, {"value", "Ordered"}}),
       before, after([](Json& p) {
         p["elements"][2]["name"] = "Ordered";
         p["url"] = "https://shop.example/other";
       }),
       false},
  };
  for (const Row& r : rows) EXPECT_EQ(adapter.verify(r.act, look(r.was), look(r.now)), r.verified) << r.what;
  // An expected address that is not an http address is a failure, not a false.
  EXPECT_EQ(code_of([&] {
              // The look after it is a good page; the error comes from the expectation itself. A
              // plain false would make a malformed expectation look like an action that had no
              // effect.
              adapter.verify(action("browser.invoke", {{"element", "order"}}, {{"url", "javascript:void(0)"}}),
                             look(before), look(done));
            }),
            "invalid_browser_url");
}

// ---------------------------------------------------------------- over the real link

class LiveAdapter : public testing::BrowserLink {
 public:
  std::shared_ptr<BrowserBridge> bridge;
  std::shared_ptr<BrowserAdapter> adapter;
  test::BrowserPeer* browser = nullptr;

  void SetUp() override {
    browser = &peer();
    // The bridge is made before the peer starts, and the wait for ready() follows. Without that
    // wait, the first request of a test could come before the connection stands.
    bridge = std::make_shared<BrowserBridge>(QStringList{BROWSER_ORIGIN}, locator, 2.0);
    start_peer();
    ASSERT_TRUE(until([&] { return bridge->ready(); }));
    // Connection conn-1, tab 7 and window 3 name the tab; the 4 is the generation that
    // observations will carry. Window bounds and dpi come from the function passed last, read from
    // the simulated desktop.
    adapter = std::make_shared<BrowserAdapter>(bridge, BrowserBinding("conn-1", 7, 3), chrome_target(), 4,
                                               &WindowsBrowserWindow::window_state);
  }
  void TearDown() override {
    // The adapter shares ownership of the bridge, so it lets go first. The bridge may be missing
    // if SetUp stopped early, hence the test before close().
    adapter.reset();
    if (bridge) bridge->close();
  }
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const Json& r : browser->requests()) out.push_back(r.value("operation", ""));
    return out;
  }
  Action act(const char* tool, Json args, const Observation& on, Json expected = Json::object()) {
    // The action takes its observation id and generation from the look it was chosen on, which
    // ties it to that look when it is performed.
    return Action(fresh_hex_id(), tool, args, on.id(), on.generation(), expected);
  }
};

TEST_F(LiveAdapter, AnObservationCarriesThePageTheWindowAndAHandoffForAChallenge) {
  const Observation o = adapter->observe(chrome_target(), CancelToken::make());
  EXPECT_EQ(o.generation(), 4);
  EXPECT_EQ(o.target(), chrome_target());
  EXPECT_EQ(o.bounds(), (Bounds{0, 0, 1280, 800}));
  EXPECT_EQ(o.dpi(), 120);
  EXPECT_EQ(o.id().size(), 32u);
  // Without a challenge the facts hold the page and nothing else; the handoff entry checked below
  // appears beside the page once there is one.
  EXPECT_TRUE(same_json(o.facts().json(), Json{{"page", test::sample_page()}}));
  Json page = test::sample_page();
  page["challenge"] = "captcha";
  browser->set_page(page);
  EXPECT_EQ(adapter->observe(chrome_target(), CancelToken::make()).facts().at("handoff"), "captcha");
  // Another window, or the browser not in front, is refused before the tab is asked.
  const std::size_t asked = browser->requests().size();
  EXPECT_EQ(code_of([&] { adapter->observe(Target(1, 2, 3.0), CancelToken::make()); }), "browser_target_changed");
  desk->add_process({950, u"C:\\Windows\\System32\\notepad.exe"});
  sim::WindowSpec w;
  w.process_id = 950;
  w.thread_id = 9500;
  w.title = u"Notes";
  w.rect = {0, 0, 400, 300};
  desk->set_foreground(desk->add_window(w));
  EXPECT_EQ(code_of([&] { adapter->observe(chrome_target(), CancelToken::make()); }), "browser_not_foreground");
  // The count has not moved over both refusals: the window is checked before any request goes to
  // the tab.
  EXPECT_EQ(browser->requests().size(), asked);
}

TEST_F(LiveAdapter, NothingIsSentWhenAPreconditionFails) {
  Json page = test::sample_page();
  // One option list serves three rows of the table: fr is shared by two options, de belongs to a
  // disabled one, and it is the value of none. The first two are valid in a page record and fail
  // only as a choice.
  page["elements"][1]["options"] = Json::array({Json{{"label", "France"}, {"value", "fr"}, {"enabled", true}},
                                                Json{{"label", "Ile"}, {"value", "fr"}, {"enabled", true}},
                                                Json{{"label", "Deutschland"}, {"value", "de"}, {"enabled", false}}});
  browser->set_page(page);
  const Observation o = adapter->observe(chrome_target(), CancelToken::make());
  const std::vector<std::tuple<const char*, Action, const char*>> table = {
      {"fill on a row that is not editable", act("browser.fill", {{"element", "order"}, {"text", "x"}}, o),
       "browser_element_changed"},
      {"an element the page does not list", act("browser.invoke", {{"element", "gone"}}, o), "browser_element_changed"},
      {"a value two options share", act("browser.select", {{"element", "country"}, {"value", "fr"}}, o),
       "browser_option_changed"},
      {"a disabled option", act("browser.select", {{"element", "country"}, {"value", "de"}}, o),
       "browser_option_changed"},
      {"a value no option has", act("browser.select", {{"element", "country"}, {"value", "it"}}, o),
       "browser_option_changed"},
      {"a script address", act("browser.navigate", {{"url", "javascript:alert(1)"}}, o), "invalid_browser_url"},
  };
  for (const auto& [what, action, code] : table) {
    const std::size_t asked = browser->requests().size();
    // perform() looks at the page again before it acts. The revision is still the one observed, so
    // that check passes and each row fails on its own element, option or address.
    EXPECT_EQ(code_of([&] { adapter->perform(action, o, CancelToken::make()); }), code) << what;
    // Only the fresh look reached the tab.
    EXPECT_EQ(browser->requests().size(), asked + 1) << what;
    EXPECT_EQ(browser->requests().back()["operation"], "inspect") << what;
  }
  // A page that moved on since the look: nothing is sent either.
  Json moved = page;
  // The elements are the same as before and the named field can be filled; the new revision alone
  // must stop the action. Its own exception type tells the caller that the page changed before any
  // input was given.
  moved["revision"] = "rev-9";
  browser->set_page(moved);
  bool before_input = false;
  try {
    adapter->perform(act("browser.fill", {{"element", "name"}, {"text", "Ada"}}, o), o, CancelToken::make());
  } catch (const BeforeInputChanged& e) {
    before_input = e.code() == "browser_revision_changed";
  }
  EXPECT_TRUE(before_input);
  EXPECT_EQ(browser->requests().back()["operation"], "inspect");
  // Refusing an action is no fault of the link, which stays open for the next one.
  EXPECT_TRUE(bridge->ready() && !bridge->closed());
}

TEST_F(LiveAdapter, ActivateIsSentAsInvokeWithTheRevisionAndTheArgumentsAsGiven) {
  // The peer answers an invoke by renaming the button in its own page, so the later look has a
  // real change to find.
  browser->on_invoke([](Json& p, const std::string& element) {
    if (element == "order") p["elements"][2]["name"] = "Ordered";
  });
  const Observation o = adapter->observe(chrome_target(), CancelToken::make());
  const Action a = act("browser.activate", {{"element", "order"}}, o,
                       {{"element", "order"}, {"property", "name"}, {"value", "Ordered"}});
  adapter->perform(a, o, CancelToken::make());
  // On the wire there is no separate activate: it travels as invoke. The revision is that of the
  // page looked at, and the arguments hold the element alone; the expected name stays behind for
  // verify to use.
  const Json sent = browser->requests().back();
  EXPECT_EQ(sent["operation"], "invoke");
  EXPECT_EQ(sent["revision"], "rev-1");
  EXPECT_EQ(sent["args"], (Json{{"element", "order"}}));
  EXPECT_TRUE(adapter->verify(a, o, adapter->observe(chrome_target(), CancelToken::make())));
}

// A browser task through the runtime: the planner sees exactly the five tools, the fill runs without
// review, the invoke asks for it, and each effect is read back from a fresh "inspect".
TEST_F(LiveAdapter, ABrowserTaskRunsThroughTheRuntime) {
  // Clicking the order button takes the peer's page to the address the planner expects. A click on
  // any other element changes nothing, so the run can succeed only by invoking the right one.
  browser->on_invoke([](Json& p, const std::string& element) {
    if (element != "order") return;
    p["url"] = "https://shop.example/done";
    p["text"] = "Thank you for your order";
  });
  testing::HostedScript hosted;
  // The fill carries no expectation because its own text says what to look for. An invoke does not
  // show its effect in its arguments, so it names the address it should lead to.
  const Json fill{{"tool", "browser.fill"}, {"args", {{"element", "name"}, {"text", "Ada"}}}, {"expected", Json::object()}};
  const Json invoke{{"tool", "browser.invoke"}, {"args", {{"element", "order"}}},
                    {"expected", {{"url", "https://shop.example/done"}}}};
  // The answers follow the run: keep the current application, then three planning rounds, which
  // fill, invoke and finish, then the closing review. In each of the first two rounds a0 picks the
  // one candidate offered.
  hosted.answer("select_application", {{"choice", CURRENT_APPLICATION_ID}});
  hosted.answer("propose_select", {{"candidates", Json::array({fill})}, {"choice", "a0"}});
  hosted.answer("propose_select", {{"candidates", Json::array({invoke})}, {"choice", "a0"}});
  hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "finish"}});
  // The evidence names a path into the observation and the value found there, so the claim that
  // the order was placed rests on the page's address.
  hosted.answer("review", {{"satisfied", true},
                           {"evidence", Json::array({{{"path", {"observation", "page", "url"}},
                                                      {"value", "https://shop.example/done"}}})},
                           {"answer", "I placed the order."}});

  auto session = std::make_shared<Session>(std::make_shared<ManualClock>(0.0, 100.0));
  auto provider = std::make_shared<WindowsAccessibility>();
  auto launcher =
      std::make_shared<ApplicationLauncher>(std::vector<Application>{}, std::make_shared<WindowsApplications>());
  // Its looks are timed on the session's clock, as the executor times their age.
  const auto verified = std::make_shared<BrowserAdapter>(bridge, adapter->binding(), adapter->target(), 1,
                                                         &WindowsBrowserWindow::window_state, session->clock());
  // The runtime asks this factory for an adapter for a target. Any window but the one bound to the
  // tab gets nullopt, and so no browser tools from here.
  AdapterFactory browser_factory = [verified](const Target& target, std::int64_t generation) -> std::optional<BoundAdapter> {
    if (!(verified->target() == target.window())) return std::nullopt;
    // The adapter was made with generation 1 and is reused, so it must take over the generation of
    // the current run before it is handed out; its observations carry that number.
    verified->set_generation(generation);
    return BoundAdapter{verified, verified->target(), generation, BrowserAdapter::TOOLS(),
                        [verified](ToolRegistry& r) { verified->register_tools(r, verified); }, {}};
  };
  std::vector<std::string> reviewed;
  // Approves whatever it is asked and notes the tool. The list therefore shows which actions came
  // for review, and the fill must be absent from it.
  Runner::Review review = [&](const std::string&, const Action& action, const Observation&, const CancelTokenPtr&) {
    reviewed.push_back(action.tool());
    return true;
  };
  // start() returns the generation that both the run and its cancel token are tied to, so it has
  // to come first.
  const std::int64_t generation = session->start("place the order for Ada");
  auto runtime = hosted_runtime(provider, session, launcher, *hosted.client, {}, browser_factory, {}, review);
  const RunResult r = runtime->run("place the order for Ada", chrome_target(), generation, session->token(generation));
  provider->close();

  EXPECT_EQ(reviewed, std::vector<std::string>{"browser.invoke"});
  // The context holds other rows as well; those of a browser tool that have a status are kept, in
  // the order in which they ran.
  std::vector<std::pair<std::string, std::string>> steps;
  for (const Json& row : r.context)
    if (row.value("tool", "").rfind("browser.", 0) == 0 && row.contains("status"))
      steps.emplace_back(row["tool"].get<std::string>(), row["status"].get<std::string>());
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::string>>{{"browser.fill", "verified"},
                                                                      {"browser.invoke", "verified"}}))
      << r.status << " " << r.reason << " " << Json(r.context).dump();
  EXPECT_EQ(r.status, "verified") << r.reason;

  // The planner was offered exactly the five browser tools.
  const std::vector<Json> bodies = hosted.bodies();
  std::vector<std::string> offered;
  // The first planning request is enough, so the loop stops there. The tools are an object keyed
  // by name, and the comparison with BROWSER_TOOLS covers their order too.
  for (const Json& b : bodies) {
    if (b.value("operation", "") != "propose_select") continue;
    for (auto it = b["tools"].begin(); it != b["tools"].end(); ++it) offered.push_back(it.key());
    break;
  }
  EXPECT_EQ(offered, BROWSER_TOOLS);

  // Each effect went out once, with the revision it was chosen on, and was read back by an inspect.
  const std::vector<Json> requests = browser->requests();
  std::vector<std::string> ops;
  for (const Json& q : requests) ops.push_back(q["operation"].get<std::string>());
  // Gives the position of the first request with this operation, or the end if there is none. The
  // two ASSERTs on the counts must stand before its use as an index: they make sure that the
  // position exists and is the sole one.
  const auto at = [&](const char* op) { return std::find(ops.begin(), ops.end(), op) - ops.begin(); };
  ASSERT_EQ(std::count(ops.begin(), ops.end(), "fill"), 1);
  ASSERT_EQ(std::count(ops.begin(), ops.end(), "invoke"), 1);
  EXPECT_EQ(requests[at("fill")]["args"], (Json{{"element", "name"}, {"text", "Ada"}}));
  EXPECT_EQ(requests[at("fill")]["revision"], "rev-1");
  EXPECT_EQ(ops[at("fill") + 1], "inspect");
  EXPECT_EQ(ops[at("invoke") + 1], "inspect");
  // Checked on the peer's own page as well, so the result does not depend on what the adapter
  // reported.
  EXPECT_EQ(browser->page()["elements"][0]["value"], "Ada");
  EXPECT_EQ(browser->page()["url"], "https://shop.example/done");
}

}  // namespace
}  // namespace vesk::assistant
