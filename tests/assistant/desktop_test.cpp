/*
 * Checks desktop automation against a simulated desktop, from reading a window's controls to
 * acting on them and confirming the result. One fixture builds a mail window and a provider that
 * turns it into a snapshot of JSON facts. A second fixture puts an adapter and an executor on top,
 * where a test observes, builds an action bound to that observation, runs it, then compares the
 * result with the simulated state. Some rules are tested without a desktop, on hand-built
 * observations. The provider is bound to the thread that creates it, so the fixtures build and use
 * it on the test thread, and the last test builds it on a worker instead.
 */
#include "assistant/accessibility.h"
#include "assistant/desktop_adapter.h"
#include "assistant/executor.h"

#include "platform/accessibility.h"
#include "platform/sim/control_patterns.h"
#include "platform/sim/desktop.h"
#include "platform/sim/input_effects.h"
#include "platform/sim/install.h"
#include "support/error_code.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace vesk::assistant {
namespace {

using vesk::test::code_of;

// A mail window of process 900 with one control of each kind the rows tell apart.
struct DesktopScene : ::testing::Test {
  // Held by shared pointer because the installed platform layer, the input effects and the tests
  // all work on this one desktop.
  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  std::shared_ptr<sim::InputEffects> effects;
  os::Hwnd window = 0;
  os::Hwnd other = 0;
  sim::NodePtr root, subject, body, hidden_text, read_only, send, unnamed, data, password, offscreen, checkbox,
      mixed, folder, inbox, tab, label, foreign, broken;
  std::unique_ptr<WindowsAccessibility> provider;

  // Appends a child control with the same default rectangle, which lies inside the mail window.
  // The optional callback runs before the element is handed over, so it can override any default,
  // including the process id.
  sim::NodePtr add(const sim::NodePtr& parent, int type, std::u16string name, std::function<void(sim::ElementSpec&)> more = {}) {
    sim::ElementSpec e;
    e.control_type = type;
    e.name = std::move(name);
    e.rect = {110, 110, 200, 130};
    if (more) more(e);
    return desk->add_element(parent, std::move(e));
  }
  // Gives a control a text with a value pattern and makes it focusable. Those settings earn
  // set_value, focus, replace_text and edit_text in the row table below; read_only takes all but
  // focus away again.
  static void editable(sim::ElementSpec& e, std::u16string value) {
    sim::TextSpec t;
    t.value = std::move(value);
    t.value_pattern = true;
    e.text = t;
    e.control.keyboard_focusable = true;
  }

  // The order matters: the desktop is installed before anything uses it, processes come before the
  // windows that name them, and the window comes before its root element. The provider is made
  // last, over a finished tree.
  void SetUp() override {
    platform::accessibility::retire_probe(2.0);
    sim::install_desktop(desk);
    effects = sim::InputEffects::attach(desk);
    // The last field is a start time in ticks of 100 nanoseconds, so the added 5000000 ticks are
    // half a second. Process 901 is given no start time, which makes the two identities differ.
    desk->add_process({900, u"C:\\Program Files\\Mail\\Mail.EXE", true, true, 134116992000000000ULL + 5000000ULL});
    desk->add_process({901, u"C:\\Apps\\Other.exe"});
    sim::WindowSpec w;
    w.process_id = 900;
    w.thread_id = 9001;
    w.title = u"Inbox - Mail";
    w.rect = {100, 100, 900, 700};
    // Differs from the usual 96, so a snapshot that reports 120 must have taken it from this
    // window.
    w.dpi = 120;
    window = desk->add_window(w);
    sim::WindowSpec o;
    o.process_id = 901;
    o.thread_id = 9011;
    o.title = u"Other";
    o.rect = {1000, 100, 1400, 500};
    other = desk->add_window(o);
    desk->set_foreground(window);
    root = desk->window_element(window);

    subject = add(root, os::UIA_EditControlTypeId, u"Subject", [](sim::ElementSpec& e) { editable(e, u"Hi"); });
    body = add(root, os::UIA_EditControlTypeId, u"Body", [](sim::ElementSpec& e) {
      editable(e, u"Dear team");
      e.has_keyboard_focus = true;
    });
    // Value and text are set apart here, so the two ways of reading this control disagree. The
    // text also displays a key chord, which is what earns reveal_text.
    hidden_text = add(root, os::UIA_EditControlTypeId, u"Notes", [](sim::ElementSpec& e) {
      sim::TextSpec t;
      t.value = u"Press Ctrl+Shift+R to show";
      e.text = t;
      e.value = u"";
      e.control.keyboard_focusable = true;
    });
    read_only = add(root, os::UIA_EditControlTypeId, u"From", [](sim::ElementSpec& e) {
      editable(e, u"me@example.org");
      e.text->read_only = true;
    });
    // Invokable and focusable yet disabled: being disabled alone must remove every operation,
    // while the row itself stays listed.
    send = add(root, os::UIA_ButtonControlTypeId, u"Send", [](sim::ElementSpec& e) {
      e.control.invoke = true;
      e.control.enabled = false;
      e.control.keyboard_focusable = true;
    });
    unnamed = add(root, os::UIA_ButtonControlTypeId, u"", [](sim::ElementSpec& e) { e.control.invoke = true; });
    data = add(root, os::UIA_DataItemControlTypeId, u"Cell", [](sim::ElementSpec& e) { e.value = u"42"; });
    password = add(root, os::UIA_EditControlTypeId, u"Password", [](sim::ElementSpec& e) {
      editable(e, u"hunter2");
      e.is_password = true;
    });
    offscreen = add(root, os::UIA_ButtonControlTypeId, u"Far away", [](sim::ElementSpec& e) {
      e.control.invoke = true;
      e.control.offscreen = true;
    });
    // Toggle states follow UI Automation: 0 is off, 1 is on, 2 is indeterminate.
    checkbox = add(root, os::UIA_CheckBoxControlTypeId, u"Urgent", [](sim::ElementSpec& e) { e.control.toggle_state = 0; });
    mixed = add(root, os::UIA_CheckBoxControlTypeId, u"All", [](sim::ElementSpec& e) { e.control.toggle_state = 2; });
    // Expand states follow UI Automation: 0 is collapsed and 3 is a leaf, which has nothing to
    // expand. That is why the folder offers expand and the inbox under it does not.
    folder = add(root, os::UIA_TreeItemControlTypeId, u"Folders", [](sim::ElementSpec& e) { e.control.expand_state = 0; });
    inbox = add(folder, os::UIA_TreeItemControlTypeId, u"Inbox", [](sim::ElementSpec& e) { e.control.expand_state = 3; });
    tab = add(root, os::UIA_TabItemControlTypeId, u"Drafts", [](sim::ElementSpec& e) { e.control.selected = false; });
    label = add(root, os::UIA_TextControlTypeId, u"Not sent");
    // Sits in the mail window's tree but belongs to process 901, so it must not be listed among
    // the controls of process 900.
    foreign = add(root, os::UIA_ButtonControlTypeId, u"Injected", [](sim::ElementSpec& e) {
      e.process_id = 901;
      e.control.invoke = true;
    });
    // Claims to support invoke while the interface behind the pattern is missing. The claim alone
    // must not earn the operation.
    broken = add(root, os::UIA_ButtonControlTypeId, u"Broken", [](sim::ElementSpec& e) {
      e.control.invoke = true;
      e.control.missing_interfaces = {os::UIA_InvokePatternId};
    });
    // Separate from the has_keyboard_focus flag on the body. The fallback for large trees follows
    // this setting: a later test points it at the root while the flag stays on the body, and the
    // row disappears.
    desk->set_focused_element(body);
    provider = std::make_unique<WindowsAccessibility>();
  }
  // The provider goes first, while the simulated desktop it was built on is still in place; the
  // gates are released before the probe is retired.
  void TearDown() override {
    provider.reset();
    desk->release_gates();
    platform::accessibility::retire_probe(2.0);
  }

  // Reads the live window on each call, so a test that closes the window has to take its target
  // beforehand.
  Target target() const { return WindowsAccessibility::identity(window); }
  // Dereferences the runtime id, so the node must already be part of the desktop and have one.
  static std::string id(const sim::NodePtr& n) { return runtime_id_text(*n->spec.runtime_id); }
  // Finds a control's row by its runtime id text, or returns null when the control is not listed.
  // The pointer leads into the given facts, which must outlive it.
  static const Json* row(const Json& facts, const sim::NodePtr& n) {
    for (const Json& r : facts["controls"])
      if (r["id"] == id(n)) return &r;
    return nullptr;
  }
  // A missing row gives a marker instead of an empty list. Otherwise a control that vanished from
  // the snapshot would pass for one listed without operations, such as the disabled button.
  static std::vector<std::string> ops(const Json* r) {
    return r ? (*r)["operations"].get<std::vector<std::string>>() : std::vector<std::string>{"<no row>"};
  }
};

TEST_F(DesktopScene, IdentityIsStablePerProcessAndJoinsTheMultithreadedApartment) {
  const Target t = target();
  EXPECT_EQ(t.pid(), 900);
  EXPECT_DOUBLE_EQ(t.process_started(), 1767225600.5);  // 2026-01-01 plus half a second
  EXPECT_EQ(WindowsAccessibility::identity(window), t);
  EXPECT_NE(WindowsAccessibility::identity(other).process_started(), t.process_started());
  // The apartment was joined by the provider built in SetUp on this same thread; close() leaves it
  // again.
  EXPECT_EQ(desk->apartment_of(std::this_thread::get_id()), std::optional<os::Dword>(os::COINIT_MULTITHREADED));
  provider->close();
  EXPECT_FALSE(desk->apartment_of(std::this_thread::get_id()).has_value());
  EXPECT_THROW(WindowsAccessibility::identity(0x7777), PlatformError);
}

TEST_F(DesktopScene, TheRowTableEarnsOperationsInTableOrder) {
  const Snapshot snap = provider->snapshot(target(), nullptr);
  const Json& f = snap.facts;
  EXPECT_EQ(snap.dpi, 120);
  EXPECT_EQ(snap.bounds, (Bounds{100, 100, 900, 700}));
  EXPECT_EQ(f["foreground"], true);
  // The process is reported as the bare file name in lower case, taken from the full path ending
  // in Mail.EXE.
  EXPECT_EQ(f["window"], (Json{{"title", "Inbox - Mail"}, {"process", "mail.exe"}}));
  // The 17 nodes are all the descendants of the window, without the root itself. The password,
  // off-screen and foreign controls are counted although they get no row.
  EXPECT_EQ(f["accessibility"], (Json{{"enumeration_complete", true}, {"node_count", 17}, {"reason", "available"}}));
  struct Row {
    const char* name;
    sim::NodePtr node;
    std::vector<std::string> operations;
  };
  const Row rows[] = {
      {"editable", subject, {"set_value", "focus", "replace_text", "edit_text"}},
      {"focused editable", body, {"set_value", "focus", "type_keys", "replace_text", "edit_text"}},
      {"conflicting readback", hidden_text, {"focus", "reveal_text"}},
      {"read-only", read_only, {"focus"}},
      {"disabled", send, {}},
      {"unnamed button", unnamed, {"invoke"}},
      {"data item", data, {}},
      {"checkbox", checkbox, {"toggle"}},
      {"indeterminate", mixed, {"toggle"}},
      {"tree item", folder, {"expand"}},
      {"leaf", inbox, {}},
      {"tab", tab, {"select"}},
      {"label", label, {}},
      {"missing interface", broken, {}},
  };
  // The lists are compared as vectors, so order counts as well as content. The focused body
  // differs from the subject only by type_keys, placed between focus and replace_text.
  for (const Row& r : rows) EXPECT_EQ(ops(row(f, r.node)), r.operations) << r.name;
  EXPECT_EQ((*row(f, hidden_text))["value_status"], "conflicting_text_readback");
  // With two conflicting readings neither is presented as the value; the displayed text is
  // reported under its own key instead.
  EXPECT_FALSE(row(f, hidden_text)->contains("value"));
  EXPECT_EQ((*row(f, hidden_text))["text_readback"], "Press Ctrl+Shift+R to show");
  // Taken from the displayed text "Press Ctrl+Shift+R to show" and normalized to upper case.
  EXPECT_EQ((*row(f, hidden_text))["shortcuts"], Json::array({"CTRL+SHIFT+R"}));
  EXPECT_EQ((*row(f, read_only))["value"], "me@example.org");
  EXPECT_EQ((*row(f, data))["value_status"], "unverified_commit_semantics");
  EXPECT_EQ((*row(f, checkbox))["checked"], false);
  // A boolean cannot express the indeterminate state, so the key is left out rather than set to
  // false.
  EXPECT_FALSE(row(f, mixed)->contains("checked"));
  EXPECT_EQ((*row(f, folder))["expansion"], "collapsed");
  EXPECT_EQ((*row(f, inbox))["parent_id"], id(folder));
  EXPECT_EQ((*row(f, send))["name"], "Send");
  for (const sim::NodePtr& never : {password, offscreen, foreign}) EXPECT_EQ(row(f, never), nullptr);
  // Every row's operations go through the freeze of an observation.
  EXPECT_NO_THROW(Observation("o", 1, snap.target, 0, snap.bounds.to_json(), snap.dpi, f));
}

// Pins the limit from both sides: 300 descendants still give a full listing, 301 do not.
TEST_F(DesktopScene, ThreeHundredDescendantsAreListedAndOneMoreYieldsOnlyTheFocusedControl) {
  const int present = 17;
  // Starts at the 17 controls of the scene, so 283 fillers are added and the total is exactly 300.
  for (int i = present; i < 300; ++i) add(root, os::UIA_TextControlTypeId, u"filler");
  Json f = provider->snapshot(target(), nullptr).facts;
  EXPECT_EQ(f["accessibility"]["reason"], "available");
  EXPECT_EQ(f["accessibility"]["node_count"], 300);
  add(root, os::UIA_TextControlTypeId, u"one more");
  f = provider->snapshot(target(), nullptr).facts;
  // Past the limit the listing is marked incomplete, so a control's absence from it proves
  // nothing.
  EXPECT_EQ(f["accessibility"], (Json{{"enumeration_complete", false}, {"node_count", 301}, {"reason", "focused_control_only"}}));
  ASSERT_EQ(f["controls"].size(), 1u);
  EXPECT_EQ(f["controls"][0]["id"], id(body));
  // The focus on the window's own element: no row at all.
  desk->set_focused_element(root);
  f = provider->snapshot(target(), nullptr).facts;
  EXPECT_EQ(f["accessibility"]["reason"], "node_limit_use_visual");
  EXPECT_TRUE(f["controls"].empty());
}

TEST_F(DesktopScene, AVanishingElementIsLookedAtAgainAndAClosedWindowIsAChangedOne) {
  // With a failure count of 2 the snapshot still succeeds, so the provider tries again by itself.
  // With 3, below, it gives up and the COM error reaches the caller unchanged.
  desk->fail("GetRuntimeId", os::UIA_E_ELEMENTNOTAVAILABLE, 2);
  EXPECT_EQ(provider->snapshot(target(), nullptr).facts["accessibility"]["reason"], "available");
  desk->fail("GetRuntimeId", os::UIA_E_ELEMENTNOTAVAILABLE, 3);
  try {
    provider->snapshot(target(), nullptr);
    ADD_FAILURE();
  } catch (const os::ComError& e) {
    EXPECT_EQ(e.hresult(), os::UIA_E_ELEMENTNOTAVAILABLE);
  }
  // Removes the failure rules, so the next error can come only from the closed window.
  desk->clear_rules();
  const Target t = target();
  desk->close_window(window);
  EXPECT_EQ(code_of([&] { provider->snapshot(t, nullptr); }), "window_identity_or_visibility");
}

// The executor over the desktop adapter, on the test thread as the worker would run it.
struct DesktopRun : DesktopScene {
  SessionPtr session = std::make_shared<Session>();
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  std::shared_ptr<ObservationStore> store = std::make_shared<ObservationStore>();
  std::shared_ptr<DesktopAdapter> adapter;
  std::unique_ptr<Executor> executor;
  std::shared_ptr<WindowsAccessibility> shared_provider;
  // Numbers the actions a1, a2 and so on, which keeps their ids distinct within a test.
  int n = 0;

  // Runs on top of the base scene and moves its provider into shared ownership. It stays the same
  // object, so its apartment is still that of the test thread.
  void SetUp() override {
    DesktopScene::SetUp();
    shared_provider = std::shared_ptr<WindowsAccessibility>(provider.release());
    session->start("write the mail");
    adapter = std::make_shared<DesktopAdapter>(shared_provider, 1, session->clock());
    adapter->register_tools(*registry, adapter);
    executor = std::make_unique<Executor>(session, registry, store);
    // Grants only edit and navigate. An invoke needs interact, so it stops at policy_review until
    // a test approves it. The 1 is the same number that the adapter and each action carry.
    executor->policy()->grant(1, target(), {"edit", "navigate"});
  }
  // Drops the executor, the adapter and then the last provider reference held here before the base
  // tears down the desktop. The base's own provider pointer is already empty after SetUp.
  void TearDown() override {
    executor.reset();
    adapter.reset();
    shared_provider.reset();
    DesktopScene::TearDown();
  }
  // Observes and also stores the observation, since an action refers to it only by id and the
  // executor has to find it in the store.
  Observation look() {
    Observation o = adapter->observe(target(), CancelToken::make());
    store->put(o);
    return o;
  }
  // Binds the action to the id of the given observation. The optional last argument names a
  // control, a property and the value it should show afterwards.
  Action act(const Observation& on, const char* tool, Json args, Json expected = Json::object()) {
    return Action("a" + std::to_string(++n), tool, std::move(args), on.id(), 1, std::move(expected));
  }
  Result run(const Action& a) { return executor->execute(a, CancelToken::make()); }
  // Reads the simulated control directly, bypassing provider and adapter, so a verified result is
  // checked against the desktop itself. The text wins over the plain value when a control has
  // both.
  std::u16string text_of(const sim::NodePtr& node) {
    std::u16string v;
    desk->edit([&] { v = node->spec.text ? node->spec.text->value : node->spec.value.value_or(u""); });
    return v;
  }
};

// Each action gets a fresh observation, because the one before it has changed the window.
TEST_F(DesktopRun, SetReplaceToggleAndInvokeAreReadBack) {
  Result r = run(act(look(), "ui.set_value", {{"element", id(subject)}, {"text", "Quarterly report"}}));
  EXPECT_EQ(r.status(), "verified") << r.error_code().value_or("");
  EXPECT_EQ(text_of(subject), u"Quarterly report");

  r = run(act(look(), "ui.replace_text", {{"element", id(body)}, {"text", "Hello all"}}));
  EXPECT_EQ(r.status(), "verified") << r.error_code().value_or("");
  EXPECT_EQ(text_of(body), u"Hello all");
  EXPECT_FALSE(desk->send_input_calls().empty());

  // Builds on the text left by the previous step: in "Hello all" the anchor "all" occurs once,
  // which gives "Hello team".
  r = run(act(look(), "ui.edit_text", {{"element", id(body)}, {"old_text", "all"}, {"new_text", "team"}}));
  EXPECT_EQ(r.status(), "verified") << r.error_code().value_or("");
  EXPECT_EQ(text_of(body), u"Hello team");

  r = run(act(look(), "ui.toggle", {{"element", id(checkbox)}, {"checked", true}}));
  EXPECT_EQ(r.status(), "verified") << r.error_code().value_or("");
  const int toggles = desk->calls("Toggle");
  r = run(act(look(), "ui.toggle", {{"element", id(checkbox)}, {"checked", true}}));
  EXPECT_EQ(r.status(), "verified");
  EXPECT_EQ(desk->calls("Toggle"), toggles);  // already checked: nothing sent

  r = run(act(look(), "ui.expand", {{"element", id(folder)}, {"expanded", true}}));
  EXPECT_EQ(r.status(), "verified") << r.error_code().value_or("");

  // An invoke the owner approved, read back on another control.
  desk->edit([&] { unnamed->spec.control.enabled = true; });
  // Makes the invoke of one button rename another control. The expected change therefore names the
  // label, not the button that was pressed.
  sim::invoke_renames(desk, unnamed, label, u"Sent");
  const Observation on = look();
  const Action invoke = act(on, "ui.invoke", {{"element", id(unnamed)}},
                            {{"element", id(label)}, {"property", "name"}, {"value", "Sent"}});
  EXPECT_EQ(run(invoke).error_code(), std::optional<std::string>("policy_review"));
  const Observation again = look();
  const Action approved = act(again, "ui.invoke", {{"element", id(unnamed)}},
                              {{"element", id(label)}, {"property", "name"}, {"value", "Sent"}});
  // The approval is for this one action on this one observation, so it is given after both exist
  // and before the run.
  executor->policy()->approve(approved, again, "interact");
  r = run(approved);
  EXPECT_EQ(r.status(), "verified") << r.error_code().value_or("");
}

// Every row must be refused before any input goes out, and the result must say that no effect can
// have occurred.
TEST_F(DesktopRun, RefusalsThatSendNothingAreBlockedWithoutEffect) {
  struct Row {
    const char* name;
    std::function<Action(const Observation&)> action;
    const char* code;
  };
  const Row rows[] = {
      {"mixed box", [&](const Observation& o) { return act(o, "ui.toggle", {{"element", id(mixed)}, {"checked", false}}); },
       "indeterminate_toggle"},
      {"no such operation", [&](const Observation& o) { return act(o, "ui.set_value", {{"element", id(read_only)}, {"text", "x"}}); },
       "unsupported_control"},
      {"gone element", [&](const Observation& o) { return act(o, "ui.focus", {{"element", "1,2,3"}}); }, "unsupported_control"},
      {"multi-line without paste", [&](const Observation& o) {
         return act(o, "ui.replace_text", {{"element", id(body)}, {"text", "two\nlines"}});
       }, "multiline_text_requires_paste"},
  };
  for (const Row& row : rows) {
    // Counted anew for each row, so an input sent by one row cannot hide behind another.
    const auto sent = desk->send_input_calls().size();
    const Result r = run(row.action(look()));
    EXPECT_EQ(r.status(), "blocked") << row.name;
    EXPECT_EQ(r.error_code().value_or(""), row.code) << row.name;
    EXPECT_EQ(r.evidence().json(), (Json{{"effect_may_have_occurred", false}})) << row.name;
    EXPECT_EQ(desk->send_input_calls().size(), sent) << row.name;
  }
  EXPECT_EQ(desk->calls("Toggle"), 0);
}

// An observation taken in the foreground is no longer valid once another window has come to the
// front, and the input must not reach that other window.
TEST_F(DesktopRun, ForegroundLostBeforeInputBlocksAndSendsNothing) {
  const Observation on = look();
  desk->set_foreground(other);
  const Result r = run(act(on, "ui.replace_text", {{"element", id(body)}, {"text", "Hello"}}));
  EXPECT_EQ(r.status(), "blocked");
  EXPECT_EQ(r.error_code().value_or(""), "stale_observation");
  EXPECT_TRUE(desk->send_input_calls().empty());
  EXPECT_EQ(desk->changing_calls(), 0);
  EXPECT_EQ(text_of(body), u"Dear team");
  // The change between the preflight and the input: the adapter's own last look refuses it.
  desk->set_foreground(window);
  const Observation fresh = look();
  int looks = 0;
  // Installed after the observation, so only the looks made during the run are counted. The first
  // still finds the mail window in front; the second brings the other window forward, and SetValue
  // must then never be called.
  desk->before("FindAll", [&] {
    if (++looks == 2) desk->set_foreground(other);
  });
  const Result late = run(act(fresh, "ui.set_value", {{"element", id(subject)}, {"text", "x"}}));
  EXPECT_EQ(late.status(), "blocked");
  EXPECT_EQ(late.error_code().value_or(""), "stale_observation");
  EXPECT_EQ(late.evidence().json(), (Json{{"effect_may_have_occurred", false}}));
  EXPECT_EQ(desk->calls("SetValue"), 0);
}

TEST_F(DesktopRun, OnlyDisplayedChordsArePressedAndRevealedTextIsReadBack) {
  const Observation on = look();
  const Action made_up = act(on, "ui.reveal_text", {{"element", id(hidden_text)}, {"chord", "CTRL+ALT+R"}});
  // Approved on purpose: without it the run could stop at policy_review and the check of the chord
  // would not be reached. CTRL+ALT+R is not on display, only CTRL+SHIFT+R is.
  executor->policy()->approve(made_up, on, "interact");
  Result r = run(made_up);
  EXPECT_EQ(r.error_code().value_or(""), "unobserved_shortcut");
  EXPECT_TRUE(desk->send_input_calls().empty());
  EXPECT_EQ(ops(row(look().facts().json(), hidden_text)).back(), "reveal_text");
}

TEST_F(DesktopRun, FocusMovesAndIsReadBack) {
  const Result r = run(act(look(), "ui.focus", {{"element", id(subject)}}));
  EXPECT_EQ(r.status(), "verified") << r.error_code().value_or("");
  const Json facts = look().facts().json();
  EXPECT_EQ((*row(facts, subject))["focused"], true);
  EXPECT_EQ((*row(facts, body))["focused"], false);
  // type_keys follows the focus, so the body loses it while its other operations stay in the same
  // order.
  EXPECT_EQ(ops(row(facts, body)), (std::vector<std::string>{"set_value", "focus", "replace_text", "edit_text"}));
}

TEST_F(DesktopRun, CallsFromAnotherThreadAreTheWrongApartment) {
  std::string code;
  // The error is turned into a code inside the thread, because an exception leaving a thread
  // function would end the process. The join comes before the code is read, so the two threads do
  // not race.
  std::thread([&] { code = code_of([&] { adapter->observe(target(), CancelToken::make()); }); }).join();
  EXPECT_EQ(code, "wrong_apartment");
}

TEST(DesktopRules, EditedTextCountsWithoutOverlap) {
  const Json row = {{"value", "aaa"}};
  // Matches are counted without overlap: in "aaa" the search for "aa" finds the first two letters
  // and goes on with the third, so there is one match and the result is "ba".
  EXPECT_EQ(DesktopAdapter::edited_text(row, {{"old_text", "aa"}, {"new_text", "b"}}), "ba");
  // Here "a" occurs three times, so it is not clear which one is meant and the edit is refused.
  EXPECT_EQ(code_of([&] { DesktopAdapter::edited_text(row, {{"old_text", "a"}, {"new_text", "b"}}); }),
            "edit_anchor_not_unique");
  EXPECT_EQ(code_of([&] { DesktopAdapter::edited_text(row, {{"old_text", ""}, {"new_text", "b"}}); }),
            "edit_anchor_not_unique");
  // A row without a value has nothing to search, and is reported with the same code as an
  // ambiguous anchor.
  EXPECT_EQ(code_of([&] { DesktopAdapter::edited_text(Json::object(), {{"old_text", "a"}, {"new_text", "b"}}); }),
            "edit_anchor_not_unique");
  // The anchor is the whole value, so the new text and the edited result are both 16001 characters
  // long. The case does not tell which of the two is measured.
  EXPECT_EQ(code_of([&] {
              DesktopAdapter::edited_text({{"value", "x"}}, {{"old_text", "x"}, {"new_text", std::string(16001, 'y')}});
            }),
            "argument_size");
}

// Builds an observation by hand with just the facts these rules are tested on: the controls,
// whether the listing is complete, and whether the window is in front.
Observation view(const std::string& id, Json controls, bool complete = true, bool fore = true) {
  return Observation(id, 1, Target(5, 6, 7), 0, {0, 0, 10, 10}, 96,
                     {{"foreground", fore}, {"controls", std::move(controls)},
                      {"accessibility", {{"enumeration_complete", complete}}}});
}

TEST(DesktopRules, ADismissNeedsItsControlAndOneTwinGone) {
  // No provider is needed, because verify and recovery_evidence judge only the observations passed
  // in.
  DesktopAdapter adapter(nullptr, 1);
  const Json close = {{"id", "1"}, {"name", "Close"}, {"control_type", 50000}};
  const Json twin = {{"id", "2"}, {"name", "Close"}, {"control_type", 50000}};
  const Json moved = {{"id", "3"}, {"name", "Close"}, {"control_type", 50000}};
  const Action dismiss("d", "ui.dismiss", {{"element", "1"}}, "before", 1);
  const Observation before = view("before", {close, twin});
  // Two controls named Close become one and id 1 is the one that is gone, so the dismiss counts as
  // done.
  EXPECT_TRUE(adapter.verify(dismiss, before, view("gone", {twin})));
  // Id 1 is gone here too, but there are still two controls named Close. The missing id alone
  // would mistake a rebuilt control for a dismissed one.
  EXPECT_FALSE(adapter.verify(dismiss, before, view("moved", {twin, moved})));  // it moved to a new id
  // An incomplete listing may simply have left the control out, so its absence is no proof.
  EXPECT_FALSE(adapter.verify(dismiss, before, view("incomplete", {twin}, false)));
  EXPECT_FALSE(adapter.verify(dismiss, before, view("background", {twin}, true, false)));
  // Renamed in place: never verified, but both names come back as evidence.
  const Json renamed = {{"id", "1"}, {"name", "Closed"}, {"control_type", 50000}};
  const Observation after = view("after", {renamed, twin});
  EXPECT_FALSE(adapter.verify(dismiss, before, after));
  const auto evidence = adapter.recovery_evidence(dismiss, before, after);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(*evidence, (Json{{"expected_change", "The activated control disappears"},
                             {"observed_before", {{"element", "1"}, {"name", "Close"}}},
                             {"observed_after", {{"element", "1"}, {"name", "Closed"}}}}));
  // Evidence needs a complete listing as well, even though the renamed control is present in it.
  EXPECT_FALSE(adapter.recovery_evidence(dismiss, before, view("partial", {renamed, twin}, false)));
  const Json link = {{"id", "1"}, {"name", "Close"}, {"control_type", 50005}};
  const Json link_renamed = {{"id", "1"}, {"name", "Closed"}, {"control_type", 50005}};
  // The same rename on control type 50005 instead of 50000 gives no evidence, so the rule depends
  // on the kind of control.
  EXPECT_FALSE(adapter.recovery_evidence(dismiss, view("b", {link}), view("a", {link_renamed})));
}

TEST(DesktopRules, ToggleNeedsABooleanAndRevealNeedsANewFocusedTwin) {
  DesktopAdapter adapter(nullptr, 1);
  const Action toggle("t", "ui.toggle", {{"element", "1"}, {"checked", true}}, "b", 1);
  // The number 1 is not accepted in place of true. The earlier view is empty in both toggle cases,
  // so the verdict rests on the later one.
  EXPECT_FALSE(adapter.verify(toggle, view("b", Json::array()), view("a", {{{"id", "1"}, {"checked", 1}}})));
  EXPECT_TRUE(adapter.verify(toggle, view("b", Json::array()), view("a", {{{"id", "1"}, {"checked", true}}})));
  const Json hidden = {{"id", "1"}, {"control_type", 50004}, {"value_status", "conflicting_text_readback"}};
  const Json shown = {{"id", "9"}, {"control_type", 50004}, {"focused", true}, {"value", "secret"}};
  const Action reveal("r", "ui.reveal_text", {{"element", "1"}, {"chord", "CTRL+R"}}, "b", 1);
  // The revealed text appears in a new control: id 9 has the same type as the hidden one, holds
  // the focus and has a value.
  EXPECT_TRUE(adapter.verify(reveal, view("b", {hidden}), view("a", {shown})));
  // Two new focused controls of that type fit equally well, so neither can be taken as the
  // revealed one.
  EXPECT_FALSE(adapter.verify(reveal, view("b", {hidden}), view("a", {shown, {{"id", "8"}, {"control_type", 50004}, {"focused", true}, {"value", "x"}}})));
  // With an incomplete earlier view, control 9 may have been there already and cannot be called
  // new.
  EXPECT_FALSE(adapter.verify(reveal, view("b", {hidden}, false), view("a", {shown})));
}

}  // namespace
}  // namespace vesk::assistant

namespace vesk::assistant {
namespace {

TEST_F(DesktopScene, TheProviderLivesOnTheToolWorkerInItsApartment) {
  // The fixture's provider joined the test thread to the apartment. It has to go first, or the
  // check at the end that this thread is in no apartment would fail.
  provider.reset();
  // Written on the worker thread and read on the test thread, hence atomic. It is declared before
  // the worker, so it outlives the factory that refers to it.
  std::atomic<std::thread::id> made_on{};
  ToolWorker worker([&]() -> std::unique_ptr<WorkerResource> {
    made_on = std::this_thread::get_id();
    return std::make_unique<WindowsAccessibility>();
  }, 5.0);
  // Taken on the test thread and copied into the job. Reading the identity leaves this thread
  // without an apartment, as the check near the end shows.
  const Target t = target();
  JobFuture job = worker.submit([&, t](WorkerResource& resource, const CancelTokenPtr& cancel) {
    // The cast to a reference throws if the resource is of another type, so a wrong one cannot go
    // unnoticed.
    auto& uia = dynamic_cast<WindowsAccessibility&>(resource);
    const bool mta = desk->apartment_of(std::this_thread::get_id()) == std::optional<os::Dword>(os::COINIT_MULTITHREADED);
    return std::any(std::make_pair(mta, uia.snapshot(t, cancel).facts["accessibility"]["reason"].get<std::string>()));
  }, CancelToken::make());
  // The order of these checks matters: the job must have finished, and without failure, before its
  // value is read.
  ASSERT_TRUE(job.wait(5.0));
  ASSERT_FALSE(job.failure());
  // The type named here must match exactly the pair the job put into the any; otherwise the cast
  // throws.
  const auto [mta, reason] = std::any_cast<std::pair<bool, std::string>>(job.value());
  EXPECT_TRUE(mta);
  EXPECT_EQ(reason, "available");
  EXPECT_EQ(made_on.load(), worker.thread_id());
  EXPECT_FALSE(desk->apartment_of(std::this_thread::get_id()).has_value());
  worker.close();
}

}  // namespace
}  // namespace vesk::assistant
