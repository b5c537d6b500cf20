// The spreadsheet tools on a simulated Excel: the visible region and its facts, typed writes read back
// from the object model, scrolling and saving, the binding to exactly one document window, and the
// re-read of an earlier source.
#include "assistant/spreadsheet.h"

#include "platform/sim/excel.h"
#include "assistant/runner.h"
#include "platform/sim/install.h"

#include <gtest/gtest.h>

namespace vesk::assistant {
namespace {

// The "before:" prefix keeps a refusal made ahead of any input apart from other assistant errors.
// An empty string means the call returned normally, and exceptions of other types, such as a COM
// error, pass through.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const BeforeInputChanged& failure) {
    return "before:" + failure.code().toStdString();
  } catch (const AssistantError& failure) {
    return failure.code().toStdString();
  }
  return "";
}

// One simulated desktop with a single Excel frame, and an adapter built for generation 3, the same
// number that act() puts into its actions.
struct SpreadsheetFixture : ::testing::Test {
  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  std::shared_ptr<sim::SimExcel> excel;
  os::Hwnd frame = 0;
  os::Hwnd document = 0;
  std::optional<Target> target;
  std::shared_ptr<SpreadsheetAdapter> adapter = std::make_shared<SpreadsheetAdapter>(WindowIdentity{}, 3);
  int counter = 0;

  // The order matters: Excel is installed on an existing desktop, the workbook is opened inside a
  // frame that already exists, and the identity is taken last, from the finished window.
  void SetUp() override {
    sim::install_desktop(desk);
    excel = sim::install_excel(desk);
    desk->add_process({900, u"C:\\Program Files\\Office\\EXCEL.EXE"});
    sim::WindowSpec w;
    w.process_id = 900;
    w.thread_id = 901;
    w.class_name = u"XLMAIN";
    w.title = u"Budget.xlsx - Excel";
    w.rect = {0, 0, 1400, 900};
    frame = desk->add_window(w);
    desk->set_foreground(frame);
    sim::SimBook book;
    book.full_name = u"C:\\Books\\Budget.xlsx";
    book.path = u"C:\\Books";
    // Cells are keyed by row, then column, so {4, 2} is B4. Each holds a value and a formula text;
    // B4 carries both, its 1201 being B2's 1200 plus 1.
    book.cells[{1, 1}] = {std::u16string(u"Item"), u""};
    book.cells[{1, 2}] = {std::u16string(u"Cost"), u""};
    book.cells[{2, 1}] = {std::u16string(u"Rent"), u""};
    book.cells[{2, 2}] = {1200.0, u""};
    book.cells[{3, 2}] = {true, u""};
    book.cells[{4, 2}] = {1201.0, u"=B2+1"};
    document = excel->open_workbook(frame, book);
    target = WindowsAccessibility::identity(frame);
  }
  Action act(const std::string& tool, Json args = Json::object()) {
    // The counter gives each action its own id within a test: a1, a2 and so on.
    return Action("a" + std::to_string(++counter), tool, args, "o", 3);
  }
  // Answers null when no control has the id, so a cell absent from the look fails the comparison
  // made on its fields.
  static Json row(const Observation& o, const std::string& id) {
    for (const Json& r : o.facts().at("controls"))
      if (r["id"] == id) return r;
    return nullptr;
  }
  // Performs and verifies as the executor would, answering the verdict.
  bool run(const Action& action, const Observation& before) {
    adapter->perform(action, before, CancelToken::make());
    // The verdict rests on a new look at the window, not on perform() having returned, so a write
    // that did not reach the sheet can't verify.
    return adapter->verify(action, before, adapter->observe(*target, CancelToken::make()));
  }
};

TEST_F(SpreadsheetFixture, TheObservationListsTheVisibleRegionWithItsFacts) {
  const Observation o = adapter->observe(*target, CancelToken::make());
  const Json& sheet = o.facts().at("spreadsheet");
  EXPECT_EQ(sheet["workbook"], "C:\\Books\\Budget.xlsx");
  EXPECT_EQ(sheet["sheet"], "Sheet1");
  EXPECT_EQ(sheet["save_available"], true);
  // The four numbers are first row, first column, row count and column count. 20 rows by 10
  // columns give the 200 controls expected below, so empty cells are listed too.
  EXPECT_EQ(sheet["visible_region"], Json::array({1, 1, 20, 10}));
  EXPECT_EQ(o.facts().at("window")["process"], "EXCEL.EXE");
  EXPECT_EQ(o.facts().at("controls").size(), 200u);
  EXPECT_EQ(row(o, "B2")["value"], 1200.0);
  EXPECT_EQ(row(o, "B3")["value"], true);
  EXPECT_EQ(row(o, "B4")["formula"], "=B2+1");
  EXPECT_EQ(row(o, "B4")["has_formula"], true);  // a mixed region asks each cell
  EXPECT_EQ(row(o, "B2")["has_formula"], false);
  // A plain constant reports its own text as its formula, so has_formula is what tells a real
  // formula from a typed value.
  EXPECT_EQ(row(o, "B2")["formula"], "1200");
  EXPECT_EQ(row(o, "A1")["operations"], Json::array({"set_number", "set_text"}));
}

TEST_F(SpreadsheetFixture, TheRegionIsClippedAtTheSheetsEdgeAndAMergedCellMakesItReadOnly) {
  struct Row {
    std::int64_t scroll_row, scroll_column, visible_rows, visible_columns;
    Json region;
  };
  // In the first case the view starts 6 rows before the last row and 4 columns before the last
  // column. Counting the starting cell, 7 rows and 5 columns remain of the 30 by 30 asked for,
  // which makes 35 controls.
  const Row rows[] = {
      {sim::SHEET_ROWS - 6, sim::SHEET_COLUMNS - 4, 30, 30, Json::array({sim::SHEET_ROWS - 6, sim::SHEET_COLUMNS - 4, 7, 5})},
      {5, 3, 1, 1, Json::array({5, 3, 1, 1})},
      {1, 1, 8, 4, Json::array({1, 1, 8, 4})},
  };
  for (const Row& r : rows) {
    // Changes the book behind the adapter's back, as a user scrolling or resizing the window
    // would; the next look has to pick it up.
    excel->edit(document, [&](sim::SimBook& b) {
      b.scroll_row = r.scroll_row;
      b.scroll_column = r.scroll_column;
      b.visible_rows = r.visible_rows;
      b.visible_columns = r.visible_columns;
    });
    const Observation o = adapter->observe(*target, CancelToken::make());
    EXPECT_EQ(o.facts().at("spreadsheet")["visible_region"], r.region);
    // Ties the controls to the clipped region and not to the requested size: 7 x 5, 1 x 1 and 8 x
    // 4.
    EXPECT_EQ(o.facts().at("controls").size(), r.region[2].get<std::size_t>() * r.region[3].get<std::size_t>());
  }
  // The view of the last case is still in force, rows 1 to 8 and columns 1 to 4, so C7 lies inside
  // it. A merged cell outside the view would not test the rule.
  excel->edit(document, [](sim::SimBook& b) { b.cells[{7, 3}].merged = true; });
  const Observation o = adapter->observe(*target, CancelToken::make());
  for (const Json& r : o.facts().at("controls")) ASSERT_EQ(r["operations"], Json::array()) << r["id"];
  // A1 is not merged itself, but the look offered no operation on it, so the write is refused all
  // the same.
  EXPECT_EQ(code_of([&] { adapter->perform(act("sheet.set_text", {{"element", "A1"}, {"value", "x"}}), o, CancelToken::make()); }),
            "unobserved_spreadsheet_cell");
}

TEST_F(SpreadsheetFixture, WritesAreTypedAndVerifiedByTheirKindOfValue) {
  Observation o = adapter->observe(*target, CancelToken::make());
  // Text that looks like a number stays text, and verifies as text.
  EXPECT_TRUE(run(act("sheet.set_text", {{"element", "C1"}, {"value", "42"}}), o));
  // Reads the simulated book directly. std::get throws if the cell holds a number, so this proves
  // the stored type as well as the characters.
  EXPECT_EQ(std::get<std::u16string>(excel->book(document).cells.at({1, 3}).value), u"42");
  // The write to C1 has made the earlier look out of date, so the next action starts from a new
  // one.
  o = adapter->observe(*target, CancelToken::make());
  EXPECT_TRUE(run(act("sheet.set_text", {{"element", "C2"}, {"value", "=SUM(A1:A3)"}}), o));
  // Text beginning with an equals sign must be stored as text; a formula here would mean that it
  // had been entered as one.
  EXPECT_TRUE(excel->book(document).cells.at({2, 3}).formula.empty());
  o = adapter->observe(*target, CancelToken::make());
  EXPECT_TRUE(run(act("sheet.set_number", {{"element", "C3"}, {"value", 42}}), o));
  const Observation after = adapter->observe(*target, CancelToken::make());
  // The cell was written with the integer 42 and is checked against 42.0: numbers are compared by
  // value, whichever way the JSON spells them.
  EXPECT_TRUE(adapter->verify(act("sheet.set_number", {{"element", "C3"}, {"value", 42.0}}), o, after));
  // A number never matches a boolean, nor text that reads alike.
  EXPECT_FALSE(adapter->verify(act("sheet.set_number", {{"element", "B3"}, {"value", 1}}), o, after));
  EXPECT_FALSE(adapter->verify(act("sheet.set_number", {{"element", "C1"}, {"value", 42}}), o, after));
  EXPECT_FALSE(adapter->verify(act("sheet.set_text", {{"element", "C3"}, {"value", "42"}}), o, after));
  // A formula overwritten verifies once the cell holds no formula any more.
  o = after;
  EXPECT_TRUE(run(act("sheet.set_number", {{"element", "B4"}, {"value", 7.5}}), o));
  EXPECT_TRUE(excel->book(document).cells.at({4, 2}).formula.empty());
  // Writing leaves the workbook unsaved; saving is an action of its own.
  EXPECT_FALSE(excel->book(document).saved);
}

TEST_F(SpreadsheetFixture, ACellChangedSinceTheLookIsRefusedBeforeAnyInput) {
  const Observation o = adapter->observe(*target, CancelToken::make());
  // B2 goes from 1200 to 1300 after the look. The action would overwrite it anyway, but it was
  // chosen on the old value, so it is refused.
  excel->edit(document, [](sim::SimBook& b) { b.cells[{2, 2}].value = 1300.0; });
  EXPECT_EQ(code_of([&] { adapter->perform(act("sheet.set_number", {{"element", "B2"}, {"value", 1}}), o, CancelToken::make()); }),
            "before:spreadsheet_changed_before_input");
  // A new look takes in the 1300, which leaves the sheet protection as the only difference in the
  // next refusal.
  const Observation fresh = adapter->observe(*target, CancelToken::make());
  excel->edit(document, [](sim::SimBook& b) { b.protect_contents = true; });
  EXPECT_EQ(code_of([&] { adapter->perform(act("sheet.set_number", {{"element", "B2"}, {"value", 1}}), fresh, CancelToken::make()); }),
            "before:spreadsheet_changed_before_input");  // the writable facts changed with it
  // A COM failure of the object model passes through as the call's failure.
  excel->edit(document, [](sim::SimBook& b) { b.protect_contents = false; });
  const Observation again = adapter->observe(*target, CancelToken::make());
  // The fault sits in the write itself, behind the comparison with the look, so it must not be
  // reported as a change before input.
  excel->fail_call("set_Value2", os::DISP_E_EXCEPTION);
  EXPECT_THROW(adapter->perform(act("sheet.set_number", {{"element", "B2"}, {"value", 1}}), again, CancelToken::make()),
               os::ComError);
}

TEST_F(SpreadsheetFixture, ShowCellScrollsAndSaveNeedsAPath) {
  Observation o = adapter->observe(*target, CancelToken::make());
  EXPECT_TRUE(run(act("sheet.show_cell", {{"row", 500}, {"column", 30}}), o));
  // The requested cell becomes the top left corner of the view: row 500, column 30.
  EXPECT_EQ(excel->book(document).scroll_row, 500);
  EXPECT_EQ(excel->book(document).scroll_column, 30);
  // Marks the book as changed, so that the save has something to do.
  excel->edit(document, [](sim::SimBook& b) { b.saved = false; });
  o = adapter->observe(*target, CancelToken::make());
  EXPECT_TRUE(run(act("sheet.save"), o));
  EXPECT_EQ(excel->book(document).saves, 1);

  // An empty path stands for a workbook that has never been saved, whose full name is then just a
  // bare name without a folder.
  excel->edit(document, [](sim::SimBook& b) {
    b.path.clear();
    b.full_name = u"Book2";
  });
  o = adapter->observe(*target, CancelToken::make());
  EXPECT_EQ(o.facts().at("spreadsheet")["save_available"], false);
  EXPECT_EQ(code_of([&] { adapter->perform(act("sheet.save"), o, CancelToken::make()); }),
            "before:spreadsheet_save_unavailable");
  // Still the one save from before, so the refusal came before the workbook was touched.
  EXPECT_EQ(excel->book(document).saves, 1);
}

TEST_F(SpreadsheetFixture, TheBindingNeedsExactlyOneDocumentWindowAndItsNativeObject) {
  // Shares the process and thread of the Excel frame, so belonging to the Excel process is not
  // enough to be taken for an Excel window.
  sim::WindowSpec other;
  other.process_id = 900;
  other.thread_id = 901;
  other.class_name = u"Notepad";
  other.rect = {10, 10, 100, 100};
  const os::Hwnd notepad = desk->add_window(other);
  EXPECT_EQ(code_of([&] { adapter->observe(WindowsAccessibility::identity(notepad), CancelToken::make()); }),
            "not_excel_window");
  // Three failures use up every attempt: the request count below shows that no fourth follows.
  // With two failures, the last attempt still succeeds.
  excel->fail_native_object(3);
  EXPECT_EQ(code_of([&] { adapter->observe(*target, CancelToken::make()); }), "excel_native_object_unavailable");
  EXPECT_EQ(excel->native_object_requests(), 3);
  excel->fail_native_object(2);
  EXPECT_EQ(code_of([&] { adapter->observe(*target, CancelToken::make()); }), "");  // the third attempt binds
  // A second visible document window (two workbooks in one frame) leaves the binding ambiguous, the
  // code on which the runtime routes the window to UI Automation.
  excel->open_workbook(frame, sim::SimBook{});
  EXPECT_EQ(code_of([&] { adapter->observe(*target, CancelToken::make()); }), "ambiguous_excel_document_window");
}

TEST_F(SpreadsheetFixture, ASourceIsReReadWithoutMovingTheViewAndItsAddressesAreChecked) {
  const Observation o = adapter->observe(*target, CancelToken::make());
  // A source as kept from an earlier look: the sheet it came from and the cells to read again,
  // each addressed by its name.
  Json source = {{"historical", true},
                 {"spreadsheet", o.facts().at("spreadsheet")},
                 {"controls", Json::array({{{"name", "B2"}, {"value", 1200.0}}, {{"name", "B4"}, {"formula", "=B2+1"}, {"has_formula", true}}})}};
  const Frozen first = adapter->refresh_source(freeze(source), *target, CancelToken::make());
  const Frozen second = adapter->refresh_source(freeze(source), *target, CancelToken::make());
  // Reading twice gives the same result, so a refresh leaves nothing behind that would alter the
  // next one.
  EXPECT_EQ(first, second);
  // The source went in marked as historical; the values are current again after the refresh, and
  // the mark is cleared.
  EXPECT_EQ(first.at("historical"), false);
  EXPECT_EQ(first.at("controls")[1]["formula"], "=B2+1");
  EXPECT_EQ(first.at("controls")[1]["has_formula"], true);
  // With the view starting at row 40, B2 and B4 are off screen. The result must not change, and
  // the view must stay at row 40, so cells are read by address and not by scrolling to them.
  excel->edit(document, [](sim::SimBook& b) { b.scroll_row = 40; });
  EXPECT_EQ(adapter->refresh_source(freeze(source), *target, CancelToken::make()), first);
  EXPECT_EQ(excel->book(document).scroll_row, 40);

  // The last cell of a sheet is XFD1048576. These are one column too far, one row too far, a row
  // below 1, a lower-case column and a column of four letters.
  for (const char* bad : {"XFE1", "A1048577", "A0", "b2", "AAAA1"}) {
    Json wrong = source;
    wrong["controls"] = Json::array({{{"name", bad}, {"value", 1}}});
    EXPECT_EQ(code_of([&] { adapter->refresh_source(freeze(wrong), *target, CancelToken::make()); }), "invalid_source_cell")
        << bad;
  }
  // The very last cell is valid, so the bounds are inclusive. It is empty here, and that is no
  // error either.
  Json edge = source;
  edge["controls"] = Json::array({{{"name", "XFD1048576"}, {"value", 1}}});
  EXPECT_EQ(code_of([&] { adapter->refresh_source(freeze(edge), *target, CancelToken::make()); }), "");
  Json many = source;
  many["controls"] = Json::array();
  // Addresses A1 to A97 are all valid, so it is their number alone that is refused.
  for (int i = 1; i <= 97; ++i) many["controls"].push_back({{"name", "A" + std::to_string(i)}, {"value", 1}});
  EXPECT_EQ(code_of([&] { adapter->refresh_source(freeze(many), *target, CancelToken::make()); }), "spreadsheet_source_limit");
  // The cells are untouched, but the source names Sheet1. Values under another sheet name can't be
  // taken for the same source.
  excel->edit(document, [](sim::SimBook& b) { b.sheet_name = u"Renamed"; });
  EXPECT_EQ(code_of([&] { adapter->refresh_source(freeze(source), *target, CancelToken::make()); }), "spreadsheet_source_changed");
}

}  // namespace
}  // namespace vesk::assistant

namespace vesk::assistant {
namespace {

TEST_F(SpreadsheetFixture, AnExcelMainWindowGetsTheSheetToolsAndAnyOtherWindowNone) {
  // The factory answers with an adapter or with nothing, and it is called again below with other
  // windows and generations.
  const AdapterFactory commands = spreadsheet_commands();
  const std::optional<BoundAdapter> bound = commands(*target, 5);
  ASSERT_TRUE(bound);
  // The comparison is exact, so adding, dropping or reordering a tool has to be matched here.
  EXPECT_EQ(bound->tools, (std::vector<std::string>{"sheet.set_number", "sheet.set_text", "sheet.show_cell", "sheet.save"}));
  EXPECT_EQ(bound->generation, 5);
  ToolRegistry registry;
  bound->register_tools(registry);
  EXPECT_EQ(registry.get("sheet.save").effect, "overwrite");
  EXPECT_EQ(registry.get("sheet.show_cell").effect, "navigate");
  const Observation o = bound->adapter->observe(*target, CancelToken::make());
  // The generation given to the factory reaches the adapter's observations, 5 here in place of the
  // fixture's 3.
  EXPECT_EQ(o.generation(), 5);
  const Json source = {{"spreadsheet", o.facts().at("spreadsheet")},
                       {"controls", Json::array({{{"name", "B2"}, {"value", 1200.0}}})}};
  // The bound refresh takes no target: it reads from the window the factory was called with.
  EXPECT_EQ(bound->refresh_source(source, CancelToken::make())["controls"][0]["value"], 1200.0);

  sim::WindowSpec other;
  other.process_id = 900;
  other.thread_id = 901;
  other.class_name = u"Notepad";
  EXPECT_FALSE(commands(WindowsAccessibility::identity(desk->add_window(other)), 5));
  // Two document windows: the adapter is offered, and its first look raises the code on which the
  // runner moves the window to UI Automation.
  excel->open_workbook(frame, sim::SimBook{});
  const std::optional<BoundAdapter> ambiguous = commands(*target, 5);
  ASSERT_TRUE(ambiguous);
  EXPECT_EQ(code_of([&] { ambiguous->adapter->observe(*target, CancelToken::make()); }), "ambiguous_excel_document_window");
  // The code raised by the adapter and the entry in this set are separate strings that must stay
  // equal, so renaming one means renaming the other.
  EXPECT_TRUE(CAPABILITY_UNAVAILABLE.count("ambiguous_excel_document_window"));
}

}  // namespace
}  // namespace vesk::assistant
