// The UI Automation loader, the focus resolution with the WinUI host rule, the probe thread and its
// one waiting slot, the caret rules, and the start-up self-check.

#include "platform/accessibility.h"

#include "core/log.h"
#include "core/threads.h"
#include "desktop_fixture.h"
#include "platform/sim/scene.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

namespace vesk::test {
namespace {

namespace acc = platform::accessibility;
using platform::Caret;

// Fixture for tests that run the accessibility code against the simulated desktop held in `desk`.
// A test scripts the desktop (elements, failures, delays, hooks), calls the real entry points, and
// then checks the answers against the desktop's own call counters.
class AccessibilityTest : public DesktopTest {
 public:
  // Goes through the loader, so the first use in a test may generate the binding as a side effect.
  os::AutomationPtr automation() { return acc::uia_module()->create_automation(); }
};

// ---------------------------------------------------------------- the loader

TEST_F(AccessibilityTest, LoaderReturnsTheSameCompleteBindingToEveryCaller) {
  const auto first = acc::uia_module();
  EXPECT_TRUE(first->offers("CUIAutomation"));
  EXPECT_TRUE(first->offers("IUIAutomation"));
  EXPECT_EQ(acc::uia_module(), first);
  EXPECT_EQ(desk->generations(), 1);
}

TEST_F(AccessibilityTest, AnEmptyCachedBindingIsRegeneratedOnce) {
  // The seeded binding is present but incomplete, so a loader that trusted the mere existence of a
  // cache would hand it out and leave the count at 0. A count of 1 shows it was checked and
  // replaced.
  desk->seed_cached_binding(false);
  const auto binding = acc::uia_module();
  EXPECT_TRUE(binding->offers("CUIAutomation"));
  EXPECT_EQ(desk->generations(), 1);
  EXPECT_NE(binding->create_automation(), nullptr);
}

TEST_F(AccessibilityTest, ABindingThatStaysIncompleteFailsWithItsSentence) {
  struct Case {
    const char* name;
    std::function<void(sim::Desktop&)> setup;
    int generations;
  };
  // The counts tell the two failures apart. An incomplete result is generated a second time before
  // the loader gives up, hence 2; a bad cache that cannot be removed stops the loader before any
  // generation, hence 0.
  const std::vector<Case> cases = {
      {"generation yields an incomplete binding", [](sim::Desktop& d) { d.set_generation_complete(false); }, 2},
      {"the empty cache cannot be deleted",
       [](sim::Desktop& d) {
         d.seed_cached_binding(false);
         d.set_cache_undeletable(true);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp for the test, so each row tears down first and then builds a new
    // desktop. Without this, the generation count and the remembered load failure of one row would
    // leak into the next.
    TearDown();
    SetUp();
    c.setup(*desk);
    try {
      acc::uia_module();
      ADD_FAILURE() << "no failure";
    } catch (const acc::UiaModuleError& failure) {
      EXPECT_STREQ(failure.what(), "UI Automation module is incomplete");
    }
    EXPECT_EQ(desk->generations(), c.generations);
    // Every later caller sees the same failure.
    EXPECT_THROW(acc::uia_module(), acc::UiaModuleError);
  }
}

TEST_F(AccessibilityTest, ConcurrentFirstLoadsAreSerialised) {
  // Generations that overlap spoil the cache; the loader lock keeps them one at a time.
  desk->set_generation_delay(0.02);
  // An exception that leaves a std::thread ends the whole process, so the workers swallow it. A
  // failed load still shows, because `complete` then stays below 5.
  std::vector<std::thread> threads;
  std::atomic<int> complete{0};
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      try {
        if (acc::uia_module()->offers("IUIAutomation")) ++complete;
      } catch (...) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(complete.load(), 5);
  EXPECT_EQ(desk->max_concurrent_loads(), 1);
  EXPECT_EQ(desk->generations(), 1);
}

// ---------------------------------------------------------------- focus resolution

class WinUiHost : public AccessibilityTest {
 public:
  // Builds host window, bridge window, then a web view element under the bridge. Focus rests on
  // the bridge and not on an editor, which forces the resolver to search below it for the real
  // target. Tests add their editors under `webview`.
  void SetUp() override {
    AccessibilityTest::SetUp();
    sim::WindowSpec frame;
    frame.process_id = 800;
    frame.thread_id = 900;
    frame.class_name = u"WinUIDesktopWin32WindowClass";
    host = desk->add_window(frame);
    sim::WindowSpec island;
    island.parent = host;
    island.process_id = 800;
    island.thread_id = 900;
    island.class_name = u"Microsoft.UI.Content.DesktopChildSiteBridge";
    bridge = desk->add_window(island);
    desk->focus(bridge);
    bridge_node = desk->window_element(bridge);
    // The class name of the automation element is set apart from that of the window: the window
    // keeps the name given in its spec, and the element carries the one that the WinUI rule is
    // tested with.
    desk->edit([&] { bridge_node->spec.class_name = acc::WINUI_BRIDGE_CLASS; });
    desk->set_focused_element(bridge_node);
    sim::ElementSpec web;
    web.class_name = u"Chrome_WidgetWin_1";
    webview = desk->add_element(bridge_node, web);
  }
  // Defaults describe a valid candidate, an edit control with keyboard focus, so a row spells out
  // just the property that departs from it.
  sim::NodePtr editor(const char* name, os::RuntimeId id, int control = os::UIA_EditControlTypeId,
                      bool focus = true) {
    sim::ElementSpec e;
    e.name = QString::fromLatin1(name).toStdU16String();
    e.runtime_id = id;
    e.control_type = control;
    e.has_keyboard_focus = focus;
    return desk->add_element(webview, e);
  }
  os::Hwnd host = 0;
  os::Hwnd bridge = 0;
  sim::NodePtr bridge_node;
  sim::NodePtr webview;
};

TEST_F(WinUiHost, FocusedElementFindsTheOneFocusedEditor) {
  struct Case {
    const char* name;
    std::function<void(WinUiHost&)> setup;
    bool zero_focus;
    QString result;  // the editor's name, or the failure sentence
  };
  const std::vector<Case> cases = {
      {"one focused editor", [](WinUiHost& s) { s.editor("composer", {42, 1, 1}); }, false, "composer"},
      {"reported twice with the same runtime id: that editor (the later report)",
       [](WinUiHost& s) {
         // Candidates are told apart by runtime id, not by node. Both reports carry {42, 1, 1} and
         // count as one editor; the row further down with {42, 1, 1} and {42, 1, 2} is ambiguous
         // and fails.
         s.editor("first report", {42, 1, 1});
         s.editor("second report", {42, 1, 1});
       },
       false, "second report"},
      {"focused controls that are not editors do not count",
       [](WinUiHost& s) {
         s.editor("button", {42, 1, 2}, os::UIA_ButtonControlTypeId);
         s.editor("unfocused", {42, 1, 3}, os::UIA_EditControlTypeId, false);
         s.editor("composer", {42, 1, 1});
       },
       false, "composer"},
      {"native focus handle 0", [](WinUiHost& s) { s.editor("composer", {42, 1, 1}); }, true,
       acc::NO_VERIFIABLE_EDITOR},
      {"the bridge is a password field",
       [](WinUiHost& s) {
         s.editor("composer", {42, 1, 1});
         // The password flag sits on the bridge while the editor below stays a valid candidate, so
         // the refusal can come from the bridge alone.
         s.desk->edit([&] { s.bridge_node->spec.is_password = true; });
       },
       false, acc::NO_VERIFIABLE_EDITOR},
      {"a candidate without a runtime id", [](WinUiHost& s) { s.editor("composer", {}); }, false,
       acc::NO_VERIFIABLE_EDITOR},
      {"two focused editors",
       [](WinUiHost& s) {
         s.editor("one", {42, 1, 1});
         s.editor("two", {42, 1, 2});
       },
       false, acc::MORE_THAN_ONE_EDITOR},
      {"no focused editor", [](WinUiHost&) {}, false, acc::NO_STABLE_EDITOR},
      {"the focus moved during the search",
       [](WinUiHost& s) {
         s.editor("composer", {42, 1, 1});
         // The hook moves the focus when FindAll is called, after the resolver has started from
         // the bridge. The one editor is still there to be found, so success would mean that the
         // focus was not checked again after the search. The new element hangs under the host,
         // outside the bridge.
         auto elsewhere = s.desk->add_element(s.desk->window_element(s.host), {});
         s.desk->before("FindAll", [d = s.desk.get(), elsewhere] { d->set_focused_element(elsewhere); });
       },
       false, acc::NO_STABLE_EDITOR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*this);
    const auto uia = automation();
    QString got;
    try {
      // A row with `zero_focus` changes just the handle passed in; the simulated focus stays on
      // the bridge.
      const auto element = acc::focused_element(uia, c.zero_focus ? 0 : bridge);
      got = QString::fromStdU16String(element->current_name());
    } catch (const acc::ValueFailure& failure) {
      got = QString::fromUtf8(failure.what());
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST_F(AccessibilityTest, AnOrdinaryFocusedElementKeepsItsNormalPath) {
  add_editor();
  const auto uia = automation();
  const auto element = acc::focused_element(uia, 0);
  EXPECT_EQ(element->runtime_id(), (os::RuntimeId{42, 7, 4, 1}));
  // With an ordinary focused element the search below it must not run at all, even though the
  // native handle passed is 0.
  EXPECT_EQ(desk->calls("FindAll"), 0);
  // The trailing 1 limits the failure to one call. It must surface as ComError and not be turned
  // into one of the ValueFailure sentences.
  desk->fail("GetFocusedElement", os::RPC_E_DISCONNECTED, 1);
  EXPECT_THROW(acc::focused_element(uia, field), os::ComError) << "automation failures reach the caller unchanged";
}

// ---------------------------------------------------------------- the probe's answers

TEST_F(AccessibilityTest, CaretRules) {
  struct Case {
    const char* name;
    sim::TextSpec text;
    std::optional<Caret> expected;
    std::function<void(sim::Desktop&)> setup = {};
  };
  // The rows show how the layout reads: left, top, character width, height, caret width, and a
  // flag that is false where expanding a selection yields nothing. `caret` left empty means no
  // caret position is set, and `pattern2` false leaves the selection as the path under test.
  auto make = [](std::u16string value, sim::TextLayout layout, std::vector<std::pair<int, int>> selections = {},
                 std::optional<int> caret = std::nullopt, bool pattern2 = true, bool active = true) {
    sim::TextSpec t;
    t.value = std::move(value);
    t.layout = layout;
    t.selections = std::move(selections);
    t.caret = caret;
    t.pattern2 = pattern2;
    t.caret_active = active;
    return t;
  };
  // Worked positions: with left 100 and characters 8 wide, selection {1, 1} gives 100 + 1 * 8 =
  // 108, and {2, 4} gives 100 + 2 * 8 = 116, so the start of the selection counts and not its end.
  // Heights below 16 are raised to 16, while 18.9 is cut to 18. Width decides acceptance: at
  // height 12, a character 20 wide passes and one 30 wide does not.
  const std::vector<Case> cases = {
      {"a caret range 2 wide and 18 high", make(u"", {100, 200, 8, 18, 2, true}), Caret{100, 200, 18}},
      {"a caret 10 high is reported 16 high", make(u"", {100, 200, 8, 10, 2, true}), Caret{100, 200, 16}},
      {"fractions are truncated", make(u"", {100.9, 200.7, 8, 18.9, 2, true}), Caret{100, 200, 18}},
      {"a caret range 30 wide and 10 high falls to the selection",
       make(u"Hello", {100, 200, 8, 10, 30, true}, {{0, 0}}, 3), Caret{100, 200, 16}},
      {"an inactive caret falls to the selection",
       make(u"Hello", {100, 200, 8, 18, 2, true}, {{1, 1}}, 3, true, false), Caret{108, 200, 18}},
      {"an expanded character 20 wide and 12 high is accepted",
       make(u"Hello", {100, 200, 20, 12, 2, true}, {{0, 0}}, std::nullopt, false), Caret{100, 200, 16}},
      {"an expanded character 30 wide and 12 high is rejected",
       make(u"Hello", {100, 200, 30, 12, 2, true}, {{0, 0}}, std::nullopt, false), std::nullopt},
      {"a selection at the end expands to nothing",
       make(u"Hello", {100, 200, 8, 18, 2, false}), std::nullopt},
      {"a failing caret range falls to the selection",
       make(u"Hello", {100, 200, 8, 18, 2, true}, {{2, 4}}), Caret{116, 200, 18},
       [](sim::Desktop& d) { d.fail("GetCaretRange", os::E_FAIL); }},
      {"failures on both paths give no caret",
       make(u"Hello", {100, 200, 8, 18, 2, true}, {{2, 4}}), std::nullopt,
       [](sim::Desktop& d) {
         // Neither failure has a count, so both stay in force for the whole row and no path can
         // succeed on a later call.
         d.fail("GetCaretRange", os::E_FAIL);
         d.fail("ExpandToEnclosingUnit", os::UIA_E_ELEMENTNOTAVAILABLE);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    add_editor();
    desk->edit([&] { text->spec.text = c.text; });
    // Most rows leave `setup` empty, and calling an empty std::function throws. It runs after
    // `add_editor`, so the failures apply to the probe's reads and not to the building of the
    // scene.
    if (c.setup) c.setup(*desk);
    const auto focus = acc::read_focus(automation());
    EXPECT_EQ(focus.identity, (os::RuntimeId{42, 7, 4, 1}));
    EXPECT_FALSE(focus.password);
    EXPECT_EQ(focus.caret, c.expected);
  }
}

TEST_F(AccessibilityTest, APasswordFieldGetsItsIdentityAndNoCaret) {
  add_editor();
  desk->edit([&] { text->spec.is_password = true; });
  const auto focus = acc::snapshot(2.0);
  ASSERT_TRUE(focus.has_value());
  EXPECT_EQ(*focus, (acc::Focus{{42, 7, 4, 1}, true, std::nullopt}));
  // The sum is zero only if both counts are, so neither the caret path nor the selection path was
  // tried on the password field.
  EXPECT_EQ(desk->calls("GetCaretRange") + desk->calls("GetSelection"), 0);
}

TEST_F(AccessibilityTest, ProbeRunsOnItsOwnThreadInItsOwnApartment) {
  add_editor();
  QString thread;
  // The hook runs on whichever thread makes the call, which is how the test learns the probe
  // thread's name. `thread` is read after the snapshot has delivered its answer, so the write has
  // already happened.
  desk->before("GetFocusedElement", [&] { thread = current_thread_name(); }, 1);
  const auto focus = acc::snapshot(2.0);
  ASSERT_TRUE(focus.has_value());
  EXPECT_EQ(thread, "Vesk accessibility");
  EXPECT_EQ(desk->apartments(), 1);
  EXPECT_EQ(desk->calls("CoCreateInstance"), 1);
  acc::snapshot(2.0);
  EXPECT_EQ(desk->calls("CoCreateInstance"), 1) << "the automation object lives as long as the thread";
  acc::retire_probe(2.0);
  EXPECT_EQ(desk->apartments(), 0);
}

TEST_F(AccessibilityTest, OneWaitingSlotAndAnswersDroppedForAskersWhoLeft) {
  add_editor();
  const auto probe = acc::warm();
  ASSERT_TRUE(probe->snapshot(2.0).has_value());
  // Baseline for the count at the end: the stuck request adds 1, the timed-out one in the slot
  // adds 1, and the fresh one adds 1, giving `before` + 3. The request turned away at the full
  // slot adds nothing.
  const int before = desk->calls("GetFocusedElement");

  auto gate = desk->slow("GetFocusedElement");
  EXPECT_EQ(probe->snapshot(0.02), std::nullopt);  // being served, stuck
  // Confirms that the probe has taken the first request out of the slot. Without this wait the
  // next request could find the slot still occupied and be turned away instead of waiting in it.
  ASSERT_TRUE(gate->wait_entered());
  EXPECT_EQ(probe->snapshot(0.02), std::nullopt);  // waits in the slot and times out
  const auto started = std::chrono::steady_clock::now();
  // The 5 second limit is far above the 1 second bound checked below, so a quick return can only
  // be a refusal and not a time-out.
  EXPECT_EQ(probe->snapshot(5.0), std::nullopt);  // the slot is taken: none at once
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1.0);

  gate->release();
  // The stuck request and the timed-out one are both still served; their answers go nowhere, and the
  // next asker gets a fresh answer of its own.
  for (int i = 0; i < 400 && desk->calls("GetFocusedElement") < before + 2; ++i) {
    // Polls for about 2 seconds at least before giving up; the exact count is checked after the
    // fresh request.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto fresh = probe->snapshot(2.0);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->identity, (os::RuntimeId{42, 7, 4, 1}));
  EXPECT_EQ(desk->calls("GetFocusedElement"), before + 3);
  EXPECT_TRUE(probe->alive());
}

TEST_F(AccessibilityTest, COMFailuresGiveNoAnswerAndKeepTheProbe) {
  add_editor();
  const auto probe = acc::warm();
  desk->fail("GetRuntimeId", os::UIA_E_ELEMENTNOTAVAILABLE, 1);
  EXPECT_EQ(probe->snapshot(2.0), std::nullopt);
  ASSERT_TRUE(probe->snapshot(2.0).has_value());
  // The same probe object is still the current one, so an automation failure costs one answer and
  // not the thread.
  EXPECT_EQ(acc::warm(), probe);
}

TEST_F(AccessibilityTest, AStoppedProbeIsLoggedOnceAndReplaced) {
  add_editor();
  QStringList lines;
  const int observer = log::add_observer([&](log::Level, const QString& line) { lines << line; });
  const auto first = acc::warm();
  // A logic_error is no automation failure, so it ends the probe thread instead of just voiding
  // one answer.
  desk->raise("GetFocusedElement", [] { throw std::logic_error("broken provider"); }, 1);
  EXPECT_EQ(acc::snapshot(2.0), std::nullopt);
  // The asker can get its empty answer before the thread has finished, so the end of the probe is
  // polled for.
  for (int i = 0; i < 200 && first->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(first->alive());
  const auto answer = acc::snapshot(2.0);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(acc::warm(), first);
  log::remove_observer(observer);
  EXPECT_EQ(lines, QStringList{"accessibility: probe stopped error=logic_error"});
  EXPECT_EQ(desk->apartments(), 1) << "the stopped probe left its apartment";
}

TEST_F(AccessibilityTest, ARequestWaitingWhenTheProbeStopsGetsNoneAtOnce) {
  add_editor();
  const auto probe = acc::warm();
  ASSERT_TRUE(probe->snapshot(2.0).has_value());
  auto gate = desk->slow("GetFocusedElement");
  // Combined with the gate above, the call first hangs and then throws once released, which leaves
  // time to place a second request in the slot.
  desk->raise("GetFocusedElement", [] { throw std::logic_error("broken provider"); }, 1);
  EXPECT_EQ(probe->snapshot(0.02), std::nullopt);  // being served, stuck, and about to break the probe
  ASSERT_TRUE(gate->wait_entered());

  // Starts out filled, so an empty value afterwards proves that the asker's call returned none.
  std::optional<acc::Focus> waited = acc::Focus{};
  double took = 0;
  std::thread asker([&] {
    const auto started = std::chrono::steady_clock::now();
    waited = probe->snapshot(5.0);
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the asker now waits in the slot
  gate->release();
  asker.join();
  EXPECT_EQ(waited, std::nullopt);
  EXPECT_LT(took, 2.0) << "the waiting asker is not left to its own time-out";
  EXPECT_FALSE(probe->alive());
}

TEST_F(AccessibilityTest, AProbeThatCannotLoadTheBindingStopsAndEveryAskerGetsNone) {
  add_editor();
  desk->set_generation_complete(false);
  QStringList lines;
  const int observer = log::add_observer([&](log::Level, const QString& line) { lines << line; });
  EXPECT_EQ(acc::snapshot(0.5), std::nullopt);
  log::remove_observer(observer);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.front(), "accessibility: probe stopped error=UiaModuleError");
  EXPECT_TRUE(platform::capture_target(true, 0.5).identity.empty());
}

// ---------------------------------------------------------------- the self-check

class SelfCheckTest : public AccessibilityTest {
 public:
  // Runs the check with 4 lanes and returns the raw report, after testing what must hold whatever
  // the outcome. A lane still stuck on return would break the apartment check, so the join-bound
  // test calls `self_check` directly.
  QByteArray run(int expected_code, acc::SelfCheckBounds bounds = {}) {
    const QString out = scratch.filePath("uia-check.json");
    QStringList lines;
    const int observer = log::add_observer([&](log::Level, const QString& line) { lines << line; });
    EXPECT_EQ(acc::self_check(out, 4, bounds), expected_code);
    log::remove_observer(observer);
    EXPECT_TRUE(lines.isEmpty()) << "the self-check writes no log";
    EXPECT_TRUE(QDir(data.path()).isEmpty()) << "the data folder is untouched";
    EXPECT_EQ(desk->apartments(), 0) << "every started lane left its apartment";
    return read_bytes(out);
  }
  TempDataDir data;
  QTemporaryDir scratch;
};

TEST_F(SelfCheckTest, AllLanesLoadTheBinding) {
  EXPECT_EQ(run(0), R"({"ok": true, "results": ["ok", "ok", "ok", "ok", "ok"], "cache": null})");
  EXPECT_EQ(desk->generations(), 1);
  EXPECT_EQ(desk->max_concurrent_loads(), 1);
  // Five results but four initialisations: the four lanes enter apartments of their own, and the
  // remaining result belongs to the calling thread.
  EXPECT_EQ(desk->calls("CoInitializeEx"), 4) << "the calling thread keeps its apartment";

  desk->set_binding_cache_folder(u"C:\\Users\\Zo\u00eb\\AppData\\Local\\Temp\\Vesk\\bindings");
  EXPECT_EQ(run(0), R"({"ok": true, "results": ["ok", "ok", "ok", "ok", "ok"], )"
                    R"("cache": "C:\\Users\\Zo\u00eb\\AppData\\Local\\Temp\\Vesk\\bindings"})");
}

TEST_F(SelfCheckTest, AnOutputFileThatCannotBeWrittenFailsTheCheck) {
  // The parent folder does not exist. The check must return 1 and must not create the folder to
  // make the write succeed.
  EXPECT_EQ(acc::self_check(scratch.filePath("missing/uia-check.json")), 1);
  EXPECT_FALSE(QFile::exists(scratch.filePath("missing/uia-check.json")));
  EXPECT_TRUE(QDir(data.path()).isEmpty());
}

TEST_F(SelfCheckTest, AnIncompleteLoaderFailsEveryLane) {
  desk->set_generation_complete(false);
  EXPECT_EQ(run(1), R"({"ok": false, "results": ["UiaModuleError", "UiaModuleError", "UiaModuleError", )"
                    R"("UiaModuleError", "UiaModuleError"], "cache": null})");
}

TEST_F(SelfCheckTest, ALaneThatMissesTheBarrierFailsTheCheck) {
  auto gate = desk->slow("CoInitializeEx");
  // Holds one lane for 150 ms after it enters, longer than the 0.05 second barrier bound but well
  // inside the 5 second join bound. The barrier therefore breaks for everyone, yet all lanes
  // finish and can report.
  std::thread releaser([gate] {
    gate->wait_entered(1, 5.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    gate->release();
  });
  const QByteArray out = run(1, {0.05, 5.0});
  releaser.join();
  EXPECT_EQ(out, R"({"ok": false, "results": ["BrokenBarrierError", "BrokenBarrierError", "BrokenBarrierError", )"
                 R"("BrokenBarrierError", "BrokenBarrierError"], "cache": null})");
}

TEST_F(SelfCheckTest, ALaneStillStuckAfterTheJoinBoundIsReportedEmpty) {
  auto gate = desk->slow("CoInitializeEx");
  const QString out = scratch.filePath("uia-check.json");
  // The gate stays shut until after this call, so the held lane outlasts the 0.1 second join
  // bound. Its result is null, while the others, the calling thread included, report the broken
  // barrier.
  EXPECT_EQ(acc::self_check(out, 4, {0.05, 0.1}), 1);
  const auto report = json::parse(read_bytes(out));
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE((*report)["ok"].get<bool>());
  int empty = 0;
  for (const auto& r : (*report)["results"]) {
    if (r.is_null()) {
      ++empty;
    } else {
      EXPECT_EQ(r.get<std::string>(), "BrokenBarrierError");
    }
  }
  EXPECT_EQ(empty, 1);
  gate->release();
  // The released lane outlives `self_check`, so the test waits for all four lanes to leave their
  // apartments before it checks the count and lets the fixture go.
  for (int i = 0; i < 400 && desk->calls("CoUninitialize") < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(desk->apartments(), 0);
}

TEST_F(SelfCheckTest, ASceneNamedByTheEnvironmentSetsTheLoaderUp) {
  const QString scene = scratch.filePath("incomplete-scene.json");
  write_bytes(scene, R"({"automation": {"loader": "incomplete"}})");
  // The variable is set just around `install_desktop`, which reads the scene while it builds the
  // new desktop. Clearing it straight afterwards keeps the scene out of later tests in the same
  // process.
  setenv(sim::SCENE_VARIABLE, scene.toLocal8Bit().constData(), 1);
  desk = sim::install_desktop();
  unsetenv(sim::SCENE_VARIABLE);
  EXPECT_EQ(run(1), R"({"ok": false, "results": ["UiaModuleError", "UiaModuleError", "UiaModuleError", )"
                    R"("UiaModuleError", "UiaModuleError"], "cache": null})");
}

}  // namespace
}  // namespace vesk::test
