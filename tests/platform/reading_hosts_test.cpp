// What a screen reader meets on the simulated desktop: element trees in the control and raw views,
// hit tests that follow the windows' order, text documents with paragraphs, wrapped rows and uneven
// hosts, the thread that owns each automation object, the ready-made hosts and their scene keys.
#include "desktop_fixture.h"
#include "platform/sim/monitor_painter.h"
#include "platform/sim/reading_hosts.h"
#include "platform/sim/scene.h"

#include <thread>

namespace vesk::test {
namespace {

// Each test starts with one 800 by 600 window and an automation object made on the test's own
// thread. That thread owns the object and what is reached through it, so tests must use them from
// there.
class ReadingHostsTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    desk->add_process({4242, u"C:\\Program Files\\App\\Editor.EXE"});
    sim::WindowSpec w;
    w.process_id = 4242;
    w.thread_id = 7001;
    w.title = u"Notes";
    w.rect = {0, 0, 800, 600};
    window = desk->add_window(w);
    automation = platform::accessibility::uia_module()->create_automation();
  }
  // A missing element gives a readable name, so a failed lookup shows as a mismatch and not as a
  // crash.
  std::u16string name_of(const os::ElementPtr& e) { return e ? e->current_name() : u"(none)"; }

  os::Hwnd window = 0;
  os::AutomationPtr automation;
};

TEST_F(ReadingHostsTest, TheControlViewLiftsTheChildrenOfARawOnlyNode) {
  const sim::NodePtr root = desk->window_element(window);
  sim::ElementSpec a, hidden, b, c;
  a.name = u"a";
  hidden.name = u"hidden";
  hidden.raw_only = true;
  b.name = u"b";
  c.name = u"c";
  desk->add_element(root, a);
  const sim::NodePtr h = desk->add_element(root, hidden);
  // b hangs under the hidden node, so the raw tree is a, hidden (b), c, while the control view
  // shows a, b, c.
  const sim::NodePtr bn = desk->add_element(h, b);
  desk->add_element(root, c);
  const os::ElementPtr top = automation->element_from_handle(window);
  const auto control = automation->control_view_walker();
  const auto raw = automation->raw_view_walker();
  std::vector<std::u16string> seen;
  for (auto e = control->get_first_child_element(top); e; e = control->get_next_sibling_element(e)) seen.push_back(name_of(e));
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"a", u"b", u"c"}));
  seen.clear();
  // Walking backwards from the last child also covers the other two walker calls, and gives the
  // raw siblings in reverse.
  for (auto e = raw->get_last_child_element(top); e; e = raw->get_previous_sibling_element(e)) seen.push_back(name_of(e));
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"c", u"hidden", u"a"}));
  // The element is found through the control view, yet each walker answers for its own view: the
  // parent is the window in one and the hidden node in the other.
  const auto b_element = control->get_next_sibling_element(control->get_first_child_element(top));
  EXPECT_EQ(name_of(control->get_parent_element(b_element)), u"Notes");
  EXPECT_EQ(name_of(raw->get_parent_element(b_element)), u"hidden");
  // A failing child listing fails on that element alone.
  desk->edit([&] { bn->spec.failing = {"GetFirstChildElement", "CurrentBoundingRectangle", "GetRuntimeId"}; });
  EXPECT_THROW(control->get_first_child_element(b_element), os::ComError);
  EXPECT_THROW(b_element->current_bounding_rectangle(), os::ComError);
  EXPECT_THROW(b_element->runtime_id(), os::ComError);
  // The window's own child listing still works, although a node below it fails.
  EXPECT_NO_THROW(control->get_first_child_element(top));
}

TEST_F(ReadingHostsTest, HitTestsFollowWindowOrderAndVisibilityAndMeetTheProgramsOwnWindows) {
  sim::ElementSpec field;
  field.name = u"field";
  field.rect = {100, 100, 300, 200};
  desk->add_element(desk->window_element(window), field);
  sim::WindowSpec other;
  other.process_id = 4242;
  other.title = u"Other";
  // The windows overlap at (250, 160), which is also inside the field, so that point tells which
  // window is in front. The point (150, 120) lies only in the first window.
  other.rect = {200, 150, 500, 400};
  const os::Hwnd front = desk->add_window(other);
  // The window added last stands in front.
  EXPECT_EQ(name_of(automation->element_from_point({250, 160})), u"Other");
  EXPECT_EQ(name_of(automation->element_from_point({150, 120})), u"field");
  // Bringing a window to the foreground also raises it for hit tests.
  desk->set_foreground(window);
  EXPECT_EQ(name_of(automation->element_from_point({250, 160})), u"field");
  // A minimized window is passed over, and the hit falls to the window behind it.
  desk->set_minimized(window, true);
  EXPECT_EQ(name_of(automation->element_from_point({250, 160})), u"Other");
  desk->set_minimized(window, false);
  sim::WindowSpec picker;
  picker.hwnd = 0x7000;
  picker.title = u"picker";
  // The program's own window covers the whole first screen, so once shown it is hit in place of
  // the field, and hiding it uncovers the field again.
  picker.rect = {0, 0, 1920, 1080};
  ASSERT_TRUE(desk->add_own_window(picker));
  desk->show_window(0x7000);
  const auto hit = automation->element_from_point({150, 120});
  EXPECT_EQ(name_of(hit), u"picker");
  EXPECT_EQ(static_cast<os::Dword>(hit->current_process_id()), sim::Desktop::own_process_id());
  desk->hide_window(0x7000);
  EXPECT_EQ(name_of(automation->element_from_point({150, 120})), u"field");
  (void)front;
}

TEST_F(ReadingHostsTest, AWordLikeDocumentHasParagraphsDistinctFromItsWrappedRows) {
  sim::TextLayout layout{10, 20, 10, 20, 1, true};
  // Rows hold at most 12 columns and break between words: "One two three" would need 13.
  layout.wrap = 12;
  const sim::NodePtr doc = sim::add_word_document(*desk, desk->window_element(window), {0, 0, 800, 600},
                                                  {u"One two three four five.", u"Six."}, layout);
  const auto element = automation->element_from_handle(window);
  const auto walker = automation->control_view_walker();
  const auto page = walker->get_first_child_element(element);
  auto pattern = std::dynamic_pointer_cast<os::TextPattern>(page->current_pattern(os::UIA_TextPatternId));
  ASSERT_TRUE(pattern);
  // "One two three four five.\rSix.\r": rows "One two ", "three four ", "five.", "Six.".
  auto at = pattern->range_from_point({10 + 2 * 10 + 3, 20 + 20 + 5});  // row 1, column 2: "three"
  at->expand_to_enclosing_unit(os::TextUnit_Word);
  EXPECT_EQ(at->text(-1), u"three ");
  auto row = at->clone();
  row->expand_to_enclosing_unit(os::TextUnit_Line);
  EXPECT_EQ(row->text(-1), u"three four ");
  auto paragraph = at->clone();
  paragraph->expand_to_enclosing_unit(os::TextUnit_Paragraph);
  EXPECT_EQ(paragraph->text(-1), u"One two three four five.\r");
  // Each group of four is x, y, width and height for one wrapped row. At 10 pixels a character,
  // "One two " is 80 wide and "three four " is 110; "five." is 50, as the closing \r adds no
  // width.
  EXPECT_EQ(paragraph->bounding_rectangles(),
            (std::vector<double>{10, 20, 80, 20, 10, 40, 110, 20, 10, 60, 50, 20}));
  // The reads above were recorded too, so the list is emptied before the limits of the next two
  // are checked.
  desk->clear_text_bounds();
  paragraph->text(4);
  paragraph->text(-1);
  EXPECT_EQ(desk->text_bounds(), (std::vector<int>{4, -1}));
  EXPECT_EQ(paragraph->text(4), u"One ");

  // A host whose point lands two units off stays inside the paragraph; a lossy mover answers what it
  // moved; a drifting one lands elsewhere than it says.
  desk->edit([&] { doc->spec.text->point_offset = 30; });
  auto off = pattern->range_from_point({13, 25});
  off->expand_to_enclosing_unit(os::TextUnit_Character);
  EXPECT_EQ(off->text(-1), u"\r");
  desk->edit([&] {
    doc->spec.text->point_offset = 0;
    doc->spec.text->move_shortfall = 2;
  });
  auto mover = pattern->document_range();
  // Asked for 8, the host moves 6 and says so; index 6 is the "o" of "two".
  EXPECT_EQ(mover->move_endpoint_by_unit(os::TextPatternRangeEndpoint_Start, os::TextUnit_Character, 8), 6);
  EXPECT_EQ(mover->text(3), u"o t");
  desk->edit([&] {
    doc->spec.text->move_shortfall = 0;
    doc->spec.text->move_drift = 1;
  });
  mover = pattern->document_range();
  // The host reports the 4 units asked for but lands on index 5, so the returned count cannot
  // reveal the error and only the text does.
  EXPECT_EQ(mover->move_endpoint_by_unit(os::TextPatternRangeEndpoint_Start, os::TextUnit_Character, 4), 4);
  EXPECT_EQ(mover->text(3), u"wo ");

  // At the viewport's top one character measures nothing and a longer range one wrong box.
  desk->edit([&] {
    doc->spec.text->move_drift = 0;
    doc->spec.text->layout.top_row_quirk = true;
  });
  auto first = pattern->document_range();
  // Moving the end onto the range's own start empties it, so the next move leaves exactly one
  // character.
  first->move_endpoint_by_range(os::TextPatternRangeEndpoint_End, first, os::TextPatternRangeEndpoint_Start);
  first->move_endpoint_by_unit(os::TextPatternRangeEndpoint_End, os::TextUnit_Character, 1);
  EXPECT_TRUE(first->bounding_rectangles().empty());
  first->move_endpoint_by_unit(os::TextPatternRangeEndpoint_End, os::TextUnit_Character, 5);
  // Four numbers are a single box; the six characters all lie in the first row.
  EXPECT_EQ(first->bounding_rectangles().size(), 4u);
  EXPECT_EQ(first->get_enclosing_element()->current_name(), u"Page 1 content");
  // Reading, cloning and moving ranges must leave the host unchanged. Selecting is the first call
  // here that counts as a change.
  EXPECT_EQ(desk->changing_calls(), 0);
  first->select();
  EXPECT_EQ(desk->changing_calls(), 1);
}

TEST_F(ReadingHostsTest, ObjectsUsedOffTheirAutomationThreadFailAndAreCounted) {
  sim::TextLayout layout;
  sim::add_word_document(*desk, desk->window_element(window), {0, 0, 800, 600}, {u"Hello."}, layout);
  // The element and the range are made on the test's thread, so every use on the other thread
  // below is a wrong one.
  const auto page = automation->control_view_walker()->get_first_child_element(automation->element_from_handle(window));
  const auto range = std::dynamic_pointer_cast<os::TextPattern>(page->current_pattern(os::UIA_TextPatternId))->document_range();
  int failures = 0;
  std::thread other([&] {
    for (const auto& call : std::vector<std::function<void()>>{[&] { page->current_name(); },
                                                                [&] { range->text(-1); },
                                                                [&] { automation->focused_element(); }}) {
      // Each call has its own try, so all three are made; an exception leaving the thread's
      // function would end the whole program.
      try {
        call();
      } catch (const os::ComError& failure) {
        failures += failure.hresult() == os::RPC_E_WRONG_THREAD;
      }
    }
  });
  // The counter is a plain int shared by reference, so it may be read only after the join.
  other.join();
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(desk->wrong_thread_calls(), 3);
  // The refused calls did no harm to the range, which still answers on its own thread.
  EXPECT_EQ(range->text(-1), u"Hello.\r");
}

TEST_F(ReadingHostsTest, ADeadPatternFailsEveryCallAndTheLineViewerShowsItsLinesAsValues) {
  const sim::NodePtr viewer = sim::add_line_viewer(*desk, desk->window_element(window), {0, 0, 800, 600},
                                                    {{u"שלום עולם", {10, 10, 200, 30}}, {u"Hello world", {10, 40, 200, 60}}});
  const auto walker = automation->control_view_walker();
  const auto page = walker->get_first_child_element(automation->element_from_handle(window));
  auto pattern = std::dynamic_pointer_cast<os::TextPattern>(page->current_pattern(os::UIA_TextPatternId));
  ASSERT_TRUE(pattern);
  // The pattern is offered but every call on it throws, so finding a pattern does not prove that
  // the text can be read. A reader has to fall back to the line elements.
  EXPECT_THROW(pattern->document_range(), os::ComError);
  EXPECT_THROW(pattern->range_from_point({20, 20}), os::ComError);
  const auto line = walker->get_first_child_element(page);
  EXPECT_EQ(line->current_control_type(), os::UIA_EditControlTypeId);
  EXPECT_EQ(std::dynamic_pointer_cast<os::ValuePattern>(line->current_pattern(os::UIA_ValuePatternId))->current_value(),
            u"שלום עולם");
  // A line offers its text only as a value and has no text pattern.
  EXPECT_EQ(line->current_pattern(os::UIA_TextPatternId), nullptr);
  (void)viewer;
}

TEST_F(ReadingHostsTest, TheNestedPdfViewerDocumentAndItsLinesAreReachable) {
  sim::TextLayout layout{20, 100, 10, 20, 1, true};
  sim::add_pdf_viewer(*desk, desk->window_element(window), {0, 0, 800, 600}, {u"First line.", u"Second line."}, layout);
  const auto walker = automation->control_view_walker();
  const auto outer = walker->get_first_child_element(automation->element_from_handle(window));
  EXPECT_EQ(outer->current_framework_id(), u"Chrome");
  // The viewer's document sits two levels below the outer one, with an element between them.
  const auto inner = walker->get_first_child_element(walker->get_first_child_element(outer));
  const auto value = std::dynamic_pointer_cast<os::ValuePattern>(inner->current_pattern(os::UIA_ValuePatternId))->current_value();
  // A search from the end that is limited to position 0 tests whether the value starts with the
  // address.
  EXPECT_EQ(value.rfind(sim::PDF_VIEWER_ADDRESS, 0), 0u);
  auto pattern = std::dynamic_pointer_cast<os::TextPattern>(outer->current_pattern(os::UIA_TextPatternId));
  // The column is (105 - 20) / 10 = 8 and the row (125 - 100) / 20 = 1, which is the "i" of
  // "line." in the second line.
  auto range = pattern->range_from_point({105, 125});
  range->expand_to_enclosing_unit(os::TextUnit_Word);
  EXPECT_EQ(range->text(-1), u"line.");
  // The pattern belongs to the outer document, yet its ranges lead to the line elements nested
  // inside the inner one.
  EXPECT_EQ(range->get_enclosing_element()->current_name(), u"Second line.");
  const auto second = walker->get_last_child_element(inner);
  EXPECT_EQ(pattern->range_from_child(second)->text(-1), u"Second line.");
}

TEST_F(ReadingHostsTest, ScenesBuildTheHostsWithTheirNewKeysAndRefuseUnknownOnes) {
  const char* scene = R"({"windows": [{"name": "w", "pid": 4242, "rect": [0, 0, 900, 700], "elements": [
      {"build": "word_document", "id": "doc", "rect": [0, 0, 900, 700], "paragraphs": ["A b.", "C d."],
       "layout": {"x": 10, "y": 10, "wrap": 40, "top_row_quirk": false}},
      {"build": "password_field", "id": "pw", "rect": [0, 650, 200, 680], "secret": "hunter2"},
      {"id": "leaf", "control_type": "Text", "name": "x", "framework": "Chrome", "aria_role": "article",
       "raw_only": true, "own_process": true, "failing": ["CurrentName"], "value": "v", "text_span": [0, 2],
       "text": {"value": "xy", "dead": true, "pattern": true, "char_rects": [[1, 2, 3, 4], null],
                "unmeasured": [0], "point_offset": -1, "move_shortfall": 1, "move_drift": 0}}]}]})";
  auto fresh = sim::Desktop::create();
  const sim::SceneNames names = sim::load_scene(*fresh, *json::parse(std::string(scene)));
  const sim::NodePtr doc = names.elements.at("doc");
  // The builder ends each paragraph with \r, the last one included.
  EXPECT_EQ(doc->spec.text->value, u"A b.\rC d.\r");
  EXPECT_EQ(doc->spec.text->layout.wrap, 40);
  // The scene sets no password key; the builder marks the field itself.
  EXPECT_TRUE(names.elements.at("pw")->spec.is_password);
  const sim::ElementSpec& leaf = names.elements.at("leaf")->spec;
  EXPECT_EQ(leaf.aria_role, u"article");
  EXPECT_TRUE(leaf.raw_only);
  // The own_process key outranks the process id of the window, which is 4242.
  EXPECT_EQ(leaf.process_id, sim::Desktop::own_process_id());
  EXPECT_EQ(leaf.failing.count("CurrentName"), 1u);
  // A null rectangle stays in the list as an empty entry, so later entries keep the index of their
  // character.
  ASSERT_EQ(leaf.text->char_rects.size(), 2u);
  EXPECT_FALSE(leaf.text->char_rects[1].has_value());
  EXPECT_EQ(leaf.text->point_offset, -1);
  // An unknown builder, an unknown builder key, an unknown text key and an unknown layout key each
  // have to be refused, so that a misspelt scene fails loudly and does not build something else.
  for (const char* bad : {R"({"windows": [{"elements": [{"build": "spreadsheet"}]}]})",
                          R"({"windows": [{"elements": [{"build": "word_document", "paragraphs": [], "colour": 1}]}]})",
                          R"({"windows": [{"elements": [{"text": {"value": "x", "lossy": 1}}]}]})",
                          R"({"windows": [{"elements": [{"text": {"layout": {"wrapping": 3}}}]}]})"}) {
    // Each scene gets a new desktop, so whatever a refused one had already built cannot affect the
    // next.
    auto other = sim::Desktop::create();
    EXPECT_THROW(sim::load_scene(*other, *json::parse(std::string(bad))), sim::SceneError) << bad;
  }
}

}  // namespace
}  // namespace vesk::test
