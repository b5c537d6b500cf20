// Region text and the focused selection, and the three lanes that ask for them off the UI thread:
// hung and failing calls, closing, the newest pointer question winning, the provider map's rebuilds.
#include "core/clock.h"
#include "core/threads.h"
#include "core/unicode.h"
#include "reader/reader_accessibility.h"
#include "reader/reader_text_map.h"
#include "reader_desktop.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vesk::reader::accessibility {
namespace {

using test::qs;
using test::us;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RegionTest : public test::ReaderDesktopTest {
 public:
  sim::NodePtr add(const sim::NodePtr& parent, os::Rect rect, const char16_t* name = u"", int type = os::UIA_TextControlTypeId) {
    sim::ElementSpec e;
    e.rect = rect;
    e.name = name;
    e.control_type = type;
    return desk->add_element(parent, e);
  }
  std::optional<AccessibilityResult> extract(os::Rect region) { return extract_region(automation, region, lane_now() + 5); }
};

const os::Rect REGION{200, 200, 400, 300};  // centre (300, 250)

TEST_F(RegionTest, RegionsReadTheContainersLeavesAsTheContainerKindAllows) {
  struct Row {
    const char* what;
    std::function<void(RegionTest&, const sim::NodePtr&)> build;
    std::optional<QString> text;
    bool complete;
  };
  const auto pane_with = [](int type) {
    return [type](RegionTest& t, const sim::NodePtr& holder) {
      const sim::NodePtr c = t.add(holder, {100, 100, 700, 500}, u"", type);
      t.add(c, {100, 100, 300, 120}, u"Above the region");    // out of the region
      t.add(c, {250, 240, 350, 260}, u"Inside the region");   // at the centre
      t.add(c, {100, 800, 300, 820}, u"Scrolled out of view");
    };
  };
  const Row rows[] = {
      {"a pane reads every leaf once one is reached", pane_with(os::UIA_PaneControlTypeId),
       QString("Above the region\nInside the region\nScrolled out of view"), true},
      {"a document reads only the leaves over the region", pane_with(os::UIA_DocumentControlTypeId),
       QString("Inside the region"), true},
      {"a password field at the centre", [](RegionTest& t, const sim::NodePtr& holder) {
         const sim::NodePtr c = t.add(holder, {100, 100, 700, 500}, u"", os::UIA_PaneControlTypeId);
         t.add(c, {100, 100, 300, 120}, u"Label");
         sim::add_password_field(*t.desk, c, {250, 240, 350, 260}, u"hunter2");
       }, std::nullopt, false},
      {"a password field as the container", [](RegionTest& t, const sim::NodePtr& holder) {
         const sim::NodePtr secret = sim::add_password_field(*t.desk, holder, {100, 100, 700, 500}, u"hunter2");
         t.add(secret, {250, 240, 350, 260}, u"Inside");
       }, std::nullopt, false},
      {"a password field deep in the subtree stops the walk", [](RegionTest& t, const sim::NodePtr& holder) {
         const sim::NodePtr c = t.add(holder, {100, 100, 700, 500}, u"", os::UIA_PaneControlTypeId);
         t.add(c, {250, 240, 350, 260}, u"Before");
         const sim::NodePtr group = t.add(c, {100, 400, 700, 500}, u"", os::UIA_PaneControlTypeId);
         sim::add_password_field(*t.desk, group, {100, 400, 300, 420}, u"hunter2");
         t.add(c, {100, 450, 300, 470}, u"After");
       }, QString("Before"), false},
      {"no contributing leaf over the region", [](RegionTest& t, const sim::NodePtr& holder) {
         const sim::NodePtr c = t.add(holder, {100, 100, 700, 500}, u"", os::UIA_PaneControlTypeId);
         t.add(c, {100, 100, 300, 120}, u"A notice at the top");
       }, std::nullopt, false},
      {"a label and its echo are read once, equal text ranges twice", [](RegionTest& t, const sim::NodePtr& holder) {
         const sim::NodePtr c = t.add(holder, {100, 100, 700, 500}, u"", os::UIA_PaneControlTypeId);
         t.add(c, {250, 240, 350, 250}, u"Label");
         t.add(c, {250, 250, 350, 260}, u"Label");
         for (int i = 0; i < 2; ++i) {
           sim::ElementSpec field;
           field.rect = {250, 260 + i * 10, 350, 270 + i * 10};
           field.text = sim::TextSpec{};
           field.text->value = u"Same\r\ntext";
           t.desk->add_element(c, field);
         }
       }, QString("Label\nSame\ntext\nSame\ntext"), true},
      {"a viewer of line elements", [](RegionTest& t, const sim::NodePtr& holder) {
         sim::add_line_viewer(*t.desk, holder, {100, 100, 700, 500},
                              {{u"שלום עולם", {150, 150, 400, 170}}, {u"Line over the region", {150, 230, 400, 250}},
                               {u"Another line", {150, 260, 400, 280}}});
       }, QString("Line over the region\nAnother line"), true},
      {"a failure listing children ends the extraction", [](RegionTest& t, const sim::NodePtr& holder) {
         const sim::NodePtr c = t.add(holder, {100, 100, 700, 500}, u"", os::UIA_PaneControlTypeId);
         t.add(c, {250, 240, 350, 260}, u"Inside");
         const sim::NodePtr broken = t.add(c, {100, 400, 300, 420}, u"", os::UIA_PaneControlTypeId);
         t.add(broken, {100, 400, 300, 420}, u"Hidden");
         t.desk->edit([&] { broken->spec.failing = {"GetFirstChildElement"}; });
       }, std::nullopt, false},
      {"this program's elements are skipped", [](RegionTest& t, const sim::NodePtr& holder) {
         const sim::NodePtr c = t.add(holder, {100, 100, 700, 500}, u"", os::UIA_PaneControlTypeId);
         t.add(c, {250, 240, 350, 260}, u"Theirs");
         sim::ElementSpec own;
         own.rect = {100, 300, 300, 320};
         own.name = u"Ours";
         sim::add_own_element(*t.desk, c, own);
       }, QString("Theirs"), true},
      {"this program's element at the centre", [](RegionTest& t, const sim::NodePtr& holder) {
         const sim::NodePtr c = t.add(holder, {100, 100, 700, 500}, u"", os::UIA_PaneControlTypeId);
         sim::ElementSpec own;
         own.rect = {250, 240, 350, 260};
         own.name = u"Ours";
         sim::add_own_element(*t.desk, c, own);
       }, std::nullopt, false},
      // A window drawing its own pixels (a canvas, a video, a remote desktop) has only its title.
      {"a childless window is not read by its title", [](RegionTest& t, const sim::NodePtr& holder) {
         t.add(holder, {100, 100, 700, 500}, u"Viewer", os::UIA_WindowControlTypeId);
       }, std::nullopt, false},
      {"nor a childless pane inside a window", [](RegionTest& t, const sim::NodePtr& holder) {
         const sim::NodePtr w = t.add(holder, {100, 100, 700, 500}, u"Remote desktop", os::UIA_WindowControlTypeId);
         t.add(w, {100, 100, 700, 500}, u"Session canvas", os::UIA_PaneControlTypeId);
       }, std::nullopt, false},
      {"named leaves of a window are read as before", [](RegionTest& t, const sim::NodePtr& holder) {
         const sim::NodePtr w = t.add(holder, {100, 100, 700, 500}, u"Viewer", os::UIA_WindowControlTypeId);
         t.add(w, {250, 240, 350, 250}, u"Open", os::UIA_ButtonControlTypeId);
         t.add(w, {250, 250, 350, 260}, u"Help topics", os::UIA_HyperlinkControlTypeId);
         t.add(w, {250, 260, 350, 270}, u"Ready");
       }, QString("Open\nHelp topics\nReady"), true},
      {"a pane's title beside a label is read with it", [](RegionTest& t, const sim::NodePtr& holder) {
         const sim::NodePtr c = t.add(holder, {100, 100, 700, 500}, u"", os::UIA_PaneControlTypeId);
         t.add(c, {250, 240, 350, 250}, u"Preview", os::UIA_PaneControlTypeId);
         t.add(c, {250, 250, 350, 260}, u"Page 1 of 3");
       }, QString("Preview\nPage 1 of 3"), true},
      {"a childless pane's own text is read", [](RegionTest& t, const sim::NodePtr& holder) {
         sim::ElementSpec pane;
         pane.rect = {100, 100, 700, 500};
         pane.control_type = os::UIA_PaneControlTypeId;
         pane.text = sim::TextSpec{};
         pane.text->value = u"Text the pane shows";
         t.desk->add_element(holder, pane);
       }, QString("Text the pane shows"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const sim::NodePtr holder = add(root, {0, 0, 1200, 900}, u"", os::UIA_PaneControlTypeId);
    row.build(*this, holder);
    const auto result = extract(REGION);
    ASSERT_EQ(result.has_value(), row.text.has_value()) << (result ? result->text.toStdString() : "nothing");
    if (result) {
      EXPECT_EQ(result->text, *row.text);
      EXPECT_EQ(result->complete, row.complete);
      EXPECT_EQ(result->source, ReaderSource::accessible);
    }
    desk->remove_element(holder);
  }
}

TEST_F(RegionTest, AWalkPastItsNodeBoundIsIncomplete) {
  const sim::NodePtr c = add(root, {100, 100, 700, 500}, u"", os::UIA_PaneControlTypeId);
  add(c, {250, 240, 350, 260}, u"First");
  for (int i = 0; i < MAX_NODES + 10; ++i) add(c, {100, 600, 200, 610}, (u"Leaf " + QString::number(i).toStdU16String()).c_str());
  const auto result = extract(REGION);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->complete);
  EXPECT_TRUE(result->text.startsWith("First\nLeaf 0\n"));
  EXPECT_EQ(result->text.count(QChar(u'\n')), MAX_NODES - 2);  // the container and 1,023 leaves
}

TEST_F(RegionTest, ThePdfViewerGuardHandsHebrewAndOversizedTextToVision) {
  sim::TextLayout layout{150, 200, 10, 20, 1, true};
  struct Row {
    std::vector<std::u16string> lines;
    os::Rect region;
    bool answered;
  };
  const Row rows[] = {
      {{u"English line over the region."}, {140, 195, 500, 225}, true},
      {{u"שלום עולם יפה מאוד."}, {140, 195, 500, 225}, false},
      {{u"English line over the region."}, {140, 205, 500, 210}, false},  // the line is 4 times the region
  };
  for (const Row& row : rows) {
    const sim::NodePtr holder = add(root, {0, 0, 1200, 900}, u"", os::UIA_PaneControlTypeId);
    sim::add_pdf_viewer(*desk, holder, {100, 100, 700, 500}, row.lines, layout);
    EXPECT_EQ(extract(row.region).has_value(), row.answered) << qs(row.lines[0]).toStdString();
    desk->remove_element(holder);
  }
}

TEST_F(RegionTest, TheFocusedSelectionAnswersFirstAndAHugeOneIsReadOnlyToItsBound) {
  const sim::NodePtr c = add(root, {100, 100, 700, 500}, u"", os::UIA_PaneControlTypeId);
  add(c, {250, 240, 350, 260}, u"Under the region");
  sim::ElementSpec field;
  field.rect = {800, 600, 1000, 700};
  field.control_type = os::UIA_EditControlTypeId;
  field.text = sim::TextSpec{};
  QString huge;
  while (huge.size() < 250000) huge += QStringLiteral("selected words ");
  field.text->value = us(huge);
  field.text->selections = {{0, static_cast<int>(huge.size())}};
  const sim::NodePtr focused = desk->add_element(root, field);
  desk->set_focused_element(focused);
  desk->clear_text_bounds();
  for (const auto& result : {extract({0, 0, 50, 50}), collect_focused_selection(automation, nullptr)}) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->source, ReaderSource::selection);
    EXPECT_EQ(unicode::length(result->text), MAX_TEXT);
    EXPECT_FALSE(result->complete);
  }
  for (int bound : desk->text_bounds()) {
    EXPECT_GE(bound, 0) << "a selected range was read whole";
    EXPECT_LE(bound, 2 * (MAX_TEXT + 1));
  }
  // A selection of this program's own field is never read: the region is.
  desk->edit([&] { focused->spec.process_id = sim::Desktop::own_process_id(); });
  const auto region = extract(REGION);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->text, "Under the region");
  EXPECT_EQ(collect_focused_selection(automation, nullptr), std::nullopt);
  // A password field in focus ends the question.
  desk->set_focused_element(sim::add_password_field(*desk, root, {0, 850, 100, 880}, u"hunter2"));
  EXPECT_EQ(extract(REGION), std::nullopt);
  EXPECT_EQ(collect_focused_selection(automation, nullptr), std::nullopt);
}

TEST_F(RegionTest, TheSelectionIsLookedForOnAncestorsOfTheFocusAndItsRectanglesKept) {
  sim::ElementSpec doc;
  doc.rect = {0, 0, 1200, 900};
  doc.control_type = os::UIA_DocumentControlTypeId;
  doc.text = sim::TextSpec{};
  doc.text->value = u"Pick these words\r\nand these.";
  doc.text->selections = {{5, 10}, {18, 21}};
  const sim::NodePtr page = desk->add_element(root, doc);
  sim::ElementSpec inner;
  inner.rect = {10, 10, 100, 30};
  const sim::NodePtr leaf = desk->add_element(page, inner);
  desk->set_focused_element(leaf);
  const auto result = collect_focused_selection(automation, nullptr);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "these\nand");
  EXPECT_TRUE(result->complete);
  EXPECT_EQ(result->rects.size(), 2u);
}

// ---------------------------------------------------------------- the lanes

class LanesTest : public RegionTest {
 protected:
  void TearDown() override {
    if (lanes) lanes->close(2.0);
    RegionTest::TearDown();
  }
  // Starts the lanes and waits until all three have joined their apartments.
  void start(std::shared_ptr<const Clock> clock = {}) {
    lanes = std::make_unique<ReaderAccessibility>(AutomationFactory{}, AutomationFactory{}, AutomationFactory{}, clock);
    for (int i = 0; i < 200 && desk->calls("CoCreateInstance") < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sim::NodePtr document_with(const std::vector<std::u16string>& paragraphs) {
    return sim::add_word_document(*desk, root, {0, 0, 1200, 900}, paragraphs, sim::TextLayout{100, 100, 8, 20, 1, true});
  }
  std::unique_ptr<ReaderAccessibility> lanes;
};

TEST_F(LanesTest, EachLaneHasItsNamedThreadApartmentAndAutomationObject) {
  std::mutex m;
  std::set<QString> names;
  desk->before("CoInitializeEx", [&] {
    std::lock_guard lock(m);
    names.insert(current_thread_name());
  });
  start();
  EXPECT_EQ(names, (std::set<QString>{"Vesk reader accessibility (extract)", "Vesk reader accessibility (selection)",
                                      "Vesk reader accessibility (pointer)"}));
  EXPECT_EQ(desk->apartments(), 3);
  EXPECT_TRUE(lanes->close());
  EXPECT_EQ(desk->apartments(), 0);
  EXPECT_EQ(lanes->extract(REGION), std::nullopt);
  EXPECT_FALSE(lanes->pointer_query("hover", 1, window, {{10, 10}}, [](auto) {}));
}

TEST_F(LanesTest, AHungSelectionAnswersNothingWhileExtractionStillWorks) {
  const sim::NodePtr c = add(root, {100, 100, 700, 500}, u"", os::UIA_PaneControlTypeId);
  add(c, {250, 240, 350, 260}, u"Region text");
  sim::ElementSpec field;
  field.rect = {800, 600, 1000, 700};
  field.text = sim::TextSpec{};
  field.text->value = u"Selected";
  field.text->selections = {{0, 8}};
  desk->set_focused_element(desk->add_element(root, field));
  start();
  const sim::GatePtr gate = desk->slow("GetSelection");
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(lanes->focused_selection(), std::nullopt);
  EXPECT_GE(seconds_since(begun), 0.24);
  EXPECT_LT(seconds_since(begun), 1.0);
  begun = std::chrono::steady_clock::now();
  EXPECT_EQ(lanes->focused_selection(), std::nullopt);  // the slot is still taken
  EXPECT_LT(seconds_since(begun), 0.1);
  const auto extracted = lanes->extract(REGION);  // its own lane; its GetSelection is not held
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->text, "Selected");
  gate->release();
  std::optional<AccessibilityResult> freed;
  // Once the hung call returns, the slot is free again.
  for (int i = 0; i < 200 && !freed; ++i) {
    freed = lanes->focused_selection();
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->source, ReaderSource::selection);
  EXPECT_EQ(lanes->focused_selection(0), std::nullopt);
}

TEST_F(LanesTest, ClosingFreesAWaitingCallerAndNeverCallsAHungQuestionsCallback) {
  document_with({u"A sentence to hover over."});
  start();
  const sim::GatePtr region_gate = desk->slow("ElementFromPoint");
  const sim::GatePtr pointer_gate = desk->slow("RangeFromPoint");
  auto waiting = std::async(std::launch::async, [&] { return lanes->extract(REGION, 30.0); });
  ASSERT_TRUE(region_gate->wait_entered());
  std::atomic<bool> called{false};
  ASSERT_TRUE(lanes->pointer_query("hover", 1, window, {{120, 110}}, [&](auto) { called = true; }));
  ASSERT_TRUE(pointer_gate->wait_entered());
  std::promise<void> pointer_done;
  desk->before("CoUninitialize", [&] {
    if (current_thread_name() == "Vesk reader accessibility (pointer)") pointer_done.set_value();
  });
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(lanes->close(0.2));  // two threads are stuck in facility calls
  EXPECT_LT(seconds_since(begun), 1.5);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  pointer_gate->release();
  region_gate->release();
  ASSERT_EQ(pointer_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(called) << "a closed lane called back";
}

TEST_F(LanesTest, OnABusyPointerLaneOnlyTheNewestWaitingQuestionRuns) {
  document_with({u"First sentence here. Second sentence here."});
  start();
  ASSERT_TRUE(lanes->open_text_map(window, 7, [](bool) {}));
  const sim::GatePtr gate = desk->slow("RangeFromPoint");
  std::mutex m;
  std::vector<int> answered;
  std::promise<void> last;
  auto ask = [&](int id) {
    return lanes->pointer_query("hover", 7, window, {{120, 110}}, [&, id](std::optional<text_map::PointText> answer) {
      std::lock_guard lock(m);
      answered.push_back(answer ? id : -id);
      if (id == 4) last.set_value();
    });
  };
  ASSERT_TRUE(ask(1));
  ASSERT_TRUE(gate->wait_entered());
  for (int id : {2, 3, 4}) ASSERT_TRUE(ask(id));
  gate->release();
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::lock_guard lock(m);
  EXPECT_EQ(answered, (std::vector<int>{1, 4}));
}

TEST_F(LanesTest, ForgettingTheMapReplacesAWaitingQuestion) {
  document_with({u"A sentence."});
  start();
  const sim::GatePtr gate = desk->slow("ElementFromHandle");
  std::promise<bool> opened;
  ASSERT_TRUE(lanes->open_text_map(window, 1, [&](bool found) { opened.set_value(found); }));
  ASSERT_TRUE(gate->wait_entered());
  std::atomic<bool> hovered{false};
  ASSERT_TRUE(lanes->pointer_query("hover", 1, window, {{110, 110}}, [&](auto) { hovered = true; }));
  ASSERT_TRUE(lanes->forget_text_map());
  gate->release();
  auto found = opened.get_future();
  ASSERT_EQ(found.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(found.get());
  std::promise<void> after;
  ASSERT_TRUE(lanes->pointer_query("drag", 1, window, {{110, 110}, {150, 110}}, [&](auto) { after.set_value(); }));
  ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(hovered);
}

TEST_F(LanesTest, AnUnsettledMapIsRebuiltAtMostEveryHalfSecondUntilADocumentAppears) {
  auto clock = std::make_shared<ManualClock>();
  sim::ElementSpec button;
  button.control_type = os::UIA_ButtonControlTypeId;
  button.rect = {0, 0, 100, 30};
  button.name = u"Back";
  desk->add_element(root, button);
  start(clock);
  auto ask = [&](const char* kind, os::Point point) {
    auto promise = std::make_shared<std::promise<std::optional<text_map::PointText>>>();
    EXPECT_TRUE(lanes->pointer_query(kind, 3, window, {point, point}, [promise](auto answer) { promise->set_value(answer); }));
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  };
  std::promise<bool> opened;
  ASSERT_TRUE(lanes->open_text_map(window, 3, [&](bool found) { opened.set_value(found); }));
  EXPECT_FALSE(opened.get_future().get());  // only the browser's own controls so far
  document_with({u"The page shows up late. Read it."});
  clock->advance(0.3);
  EXPECT_EQ(ask("hover", {120, 110}), std::nullopt);  // not yet rebuilt
  clock->advance(0.3);
  const auto late = ask("hover", {120, 110});
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->rects.empty());
  // Settled: a provider added later is not seen in this reading, whatever the time.
  sim::ElementSpec box;
  box.rect = {100, 100, 200, 130};
  box.text = sim::TextSpec{};
  box.text->value = u"Overlay";
  box.text->layout = {100, 100, 8, 20, 1, true};
  desk->add_element(root, box);
  clock->advance(5);
  const auto range = ask("range", {104, 110});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->text, "The ");
  // Another reading builds afresh.
  std::promise<std::optional<text_map::PointText>> fresh;
  ASSERT_TRUE(lanes->pointer_query("range", 4, window, {{104, 110}, {104, 110}}, [&](auto a) { fresh.set_value(a); }));
  const auto other = fresh.get_future().get();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->text, "Overlay");
}

TEST_F(LanesTest, ReadingFromAClickHandsTheHeadOnFirstOnThePointerLane) {
  document_with({u"One sentence. Another one follows."});
  start();
  std::vector<std::pair<QString, QString>> seen;  // (what, thread)
  std::promise<void> done;
  ASSERT_TRUE(lanes->pointer_query(
      "read_from", 1, window, {{100 + 8 * 15, 110}},
      [&](std::optional<text_map::PointText> answer) {
        seen.emplace_back(answer ? answer->text : QString(), current_thread_name());
        done.set_value();
      },
      [&](const text_map::PointText& head) { seen.emplace_back(head.text, current_thread_name()); }));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "Another one follows.");
  EXPECT_EQ(seen[1].first, "Another one follows.\n");
  EXPECT_EQ(seen[0].second, "Vesk reader accessibility (pointer)");
}

TEST_F(LanesTest, LanesWhoseAutomationCannotBeMadeAnswerNothing) {
  desk->fail("CoCreateInstance", os::E_FAIL);
  document_with({u"A sentence."});
  start();
  EXPECT_EQ(lanes->extract(REGION), std::nullopt);
  EXPECT_EQ(lanes->focused_selection(), std::nullopt);
  std::atomic<bool> called{false};
  EXPECT_TRUE(lanes->pointer_query("hover", 1, window, {{110, 110}}, [&](auto) { called = true; }));
  EXPECT_TRUE(lanes->close());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vesk::reader::accessibility
