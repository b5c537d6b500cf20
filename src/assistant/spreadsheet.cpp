/*
 * Reads, edits, scrolls and saves an Excel workbook through its object model. observe turns the
 * visible cells into an Observation; perform observes again, binds a second time and compares both
 * with the earlier observation before it sends input; verify only compares two observations and
 * does not touch Excel. refresh_source re-reads cells named in an earlier source. Each pass over
 * Excel goes through an ExcelBinding, whose check is repeated around object model calls because
 * the window can change or the token be cancelled between them. spreadsheet_commands packages the
 * adapter for the runtime.
 */
#include "assistant/spreadsheet.h"

#include "platform/os/installed.h"

#include <QRegularExpression>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cmath>
#include <thread>

namespace vesk::assistant {

namespace {

AssistantError error(const char* code) { return AssistantError(QString::fromLatin1(code)); }
// Used in perform when the state differs from what was observed; each such throw comes before the
// input is sent, so nothing has been written yet.
BeforeInputChanged stale(const char* code) { return BeforeInputChanged(QString::fromLatin1(code)); }

// Throws rather than returning null, so callers use the result untested.
std::shared_ptr<os::WindowSystem> windows() {
  auto w = os::get<os::WindowSystem>();
  if (!w) throw PlatformError("no window system");
  return w;
}

std::string utf8(const std::u16string& text) { return QString::fromStdU16String(text).toStdString(); }

// A zero or negative length gives an empty string, which matches neither of the class names
// compared here.
std::u16string class_of(os::WindowSystem& w, os::Hwnd window) {
  char16_t buffer[256] = {};
  const int length = w.class_name(window, buffer, 256);
  return std::u16string(buffer, static_cast<std::size_t>(std::max(length, 0)));
}

// A cell's Value2 as a fact: text, a boolean, a whole or floating-point number, or null when empty;
// none for anything else (an error value, text beyond the text limit).
std::optional<Json> value_fact(const os::ExcelValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return Json(nullptr);
  if (const auto* flag = std::get_if<bool>(&value)) return Json(*flag);
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return Json(*whole);
  if (const auto* number = std::get_if<double>(&value)) {
    // JSON has no form for NaN or infinity, so such a number counts as no fact.
    if (!std::isfinite(*number)) return std::nullopt;
    return Json(*number);
  }
  if (const auto* text = std::get_if<std::u16string>(&value)) {
    const QString q = QString::fromStdU16String(*text);
    if (code_points(q.toStdString()) > static_cast<std::size_t>(DEFAULT_TEXT_LENGTH)) return std::nullopt;
    return Json(q.toStdString());
  }
  return std::nullopt;
}

// The result is a string in every case: empty when the value is not text or is longer than the
// text limit.
std::string formula_fact(const os::ExcelValue& value) {
  const auto* text = std::get_if<std::u16string>(&value);
  if (text == nullptr) return "";
  const std::string out = utf8(*text);
  return code_points(out) <= static_cast<std::size_t>(DEFAULT_TEXT_LENGTH) ? out : "";
}

// A grid read as rows; a single value is a one-by-one grid.
std::vector<std::vector<os::ExcelValue>> rows_of(const os::ExcelGrid& grid) {
  if (const auto* single = std::get_if<os::ExcelValue>(&grid)) return {{*single}};
  return std::get<std::vector<std::vector<os::ExcelValue>>>(grid);
}

// An empty grid gives a default ExcelValue instead of an out-of-range access.
os::ExcelValue single(const os::ExcelGrid& grid) {
  const auto rows = rows_of(grid);
  return rows.empty() || rows[0].empty() ? os::ExcelValue{} : rows[0][0];
}

// Returns a copy of the row with this id, or none when the controls are not an array or no row
// matches.
std::optional<Json> row_of(const Observation& observation, const std::string& element) {
  const Json& controls = observation.facts().at("controls");
  if (!controls.is_array()) return std::nullopt;
  for (const Json& row : controls)
    if (row.is_object() && row.value("id", Json()) == element) return row;
  return std::nullopt;
}

// Operation names here have no "sheet." prefix. A row without an operations member allows nothing.
bool lists(const Json& row, const std::string& operation) {
  for (const Json& op : row.value("operations", Json::array()))
    if (op == operation) return true;
  return false;
}

bool is_number(const Json& value) { return value.is_number() && !value.is_boolean(); }

}  // namespace

// Columns count in base 26 without a zero digit, hence the minus one in both steps. Column 28
// gives 27 % 26 = 1, "B", then 27 / 26 = 1, which gives "A", so the letters are "AB". Column 26
// gives "Z" and stops, as 25 / 26 is 0.
std::string cell_address(std::int64_t row, std::int64_t column) {
  std::string letters;
  for (std::int64_t c = column; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), char('A' + (c - 1) % 26));
  return letters + std::to_string(row);
}

// ---- binding ----

ExcelBinding::ExcelBinding(const Target& target, WindowIdentity identity, const CancelTokenPtr& cancel)
    : target_(target.window()), identity_(std::move(identity)), owner_(std::this_thread::get_id()) {
  // No native object is held yet, so this call tests only the token, the thread and the frame.
  check(cancel);
  auto w = windows();
  const auto frame = static_cast<os::Hwnd>(target_.hwnd());
  if (class_of(*w, frame) != u"XLMAIN") throw error("not_excel_window");
  auto access = os::get<os::ExcelAccess>();
  if (!access) throw error("excel_native_object_unavailable");
  std::vector<os::Hwnd> candidates;
  for (os::Hwnd child : access->child_windows(frame)) {
    if (cancel) cancel->check();
    os::Dword pid = 0;
    w->window_thread_process_id(child, &pid);
    // A candidate must be a visible document window of the target's own process and sit under this
    // very frame.
    if (class_of(*w, child) == u"EXCEL7" && w->is_window_visible(child) &&
        static_cast<std::int64_t>(pid) == target_.pid() && w->ancestor(child, os::GA_ROOT) == frame)
      candidates.push_back(child);
  }
  // None and several fail alike: with more than one there is no telling which document the target
  // means.
  if (candidates.size() != 1) throw error("ambiguous_excel_document_window");
  // Tries up to three times with a pause before the second and third, so at most 200 ms are spent
  // sleeping. The check in each round ends the wait early if the window changes or the token is
  // cancelled.
  for (int attempt = 0; attempt < ATTEMPTS && !window_; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_MS));
    check(cancel);
    os::ExcelWindowPtr object;
    if (access->accessible_object_from_window(candidates[0], os::OBJID_NATIVEOM, &object) == os::S_OK && object)
      window_ = std::move(object);
  }
  if (!window_) throw error("excel_native_object_unavailable");
  // With the native object now held, this is the first check that also covers the document window.
  check(cancel);
}

// Call before using an Excel object and again after slow reads. The token is tested at both ends
// because the window queries between them take time.
void ExcelBinding::check(const CancelTokenPtr& cancel) const {
  if (cancel) cancel->check();
  // COM objects belong to the apartment they were obtained in, so a binding is usable only on the
  // thread that built it.
  if (std::this_thread::get_id() != owner_) throw error("wrong_apartment");
  auto w = windows();
  const auto frame = static_cast<os::Hwnd>(target_.hwnd());
  bool same = false;
  try {
    // Comparing the whole identity, not just the handle, catches a handle that now belongs to
    // another window. A lookup that throws counts as a changed window.
    same = identity_(frame) == target_;
  } catch (const std::exception&) {
    same = false;
  }
  if (!same || !w->is_window_visible(frame) || w->is_iconic(frame)) throw error("excel_window_changed");
  if (window_) {
    const os::Hwnd document = window_->hwnd();
    // The native object may report the frame's own handle or that of a window below it; both are
    // accepted.
    if (document != frame && w->ancestor(document, os::GA_ROOT) != frame) throw error("excel_document_window_changed");
  }
  if (cancel) cancel->check();
}

// The second check discards a sheet that was fetched while the window was changing.
os::ExcelSheetPtr ExcelBinding::active_sheet(const CancelTokenPtr& cancel) const {
  check(cancel);
  os::ExcelSheetPtr sheet = window_->active_sheet();
  check(cancel);
  return sheet;
}

// ---- adapter ----

SpreadsheetAdapter::SpreadsheetAdapter(WindowIdentity identity, std::int64_t generation, Connect connect,
                                       std::shared_ptr<Clock> clock)
    : identity_(identity ? std::move(identity) : WindowIdentity(WindowsAccessibility::identity)),
      generation_(generation),
      connect_(std::move(connect)),
      clock_(std::move(clock)) {
  if (!connect_) {
    // The identity is copied into the function, so it does not refer back to this adapter. A
    // connect function passed to the constructor replaces this one entirely.
    connect_ = [identity = identity_](const Target& target, const CancelTokenPtr& cancel) {
      return std::make_unique<ExcelBinding>(target, identity, cancel);
    };
  }
}

// For the two edit tools, the part after "sheet." equals the operation name that observe puts on
// writable rows; perform relies on that match.
const std::vector<std::string>& SpreadsheetAdapter::TOOLS() {
  static const std::vector<std::string> tools{"sheet.set_number", "sheet.set_text", "sheet.show_cell", "sheet.save"};
  return tools;
}

// self must be the shared pointer that owns this adapter, since it is handed to each Tool. An
// element of 32 characters is ample for an address, as the longest, "XFD1048576", has 10.
void SpreadsheetAdapter::register_tools(ToolRegistry& registry, const std::shared_ptr<SpreadsheetAdapter>& self) const {
  const auto tool = [&](const char* name, Schema args, const char* effect) {
    registry.register_(Tool{name, std::move(args), {}, self, effect});
  };
  tool("sheet.save", {}, "overwrite");
  tool("sheet.show_cell",
       {{"row", Field::whole(1, double(SHEET_LAST_ROW))}, {"column", Field::whole(1, double(SHEET_LAST_COLUMN))}},
       "navigate");
  tool("sheet.set_number", {{"element", Field::text(32)}, {"value", Field::real()}}, "edit");
  tool("sheet.set_text", {{"element", Field::text(32)}, {"value", Field::text(DEFAULT_TEXT_LENGTH)}}, "edit");
}

// Describes at most 20 rows by 10 columns from the scrolled position. Nothing is selected or
// moved, and the Excel objects are locals that end with the call.
Observation SpreadsheetAdapter::observe(const Target& target, const CancelTokenPtr& cancel) {
  std::unique_ptr<ExcelBinding> binding = connect_(target, cancel);
  os::ExcelSheetPtr sheet = binding->active_sheet(cancel);
  os::ExcelWorkbookPtr book = sheet->parent();
  os::ExcelRangePtr visible = binding->window().visible_range();
  binding->check(cancel);
  // The region starts at the later of the visible range's first row and the scroll row, and
  // likewise for columns.
  const std::int64_t first_row = std::max(visible->row(), binding->window().scroll_row());
  const std::int64_t first_column = std::max(visible->column(), binding->window().scroll_column());
  // The last term stops the region at the sheet's end: from row 1048570 at most 7 rows remain.
  const std::int64_t rows =
      std::min<std::int64_t>({REGION_ROWS, visible->rows_count(), SHEET_LAST_ROW + 1 - first_row});
  const std::int64_t columns =
      std::min<std::int64_t>({REGION_COLUMNS, visible->columns_count(), SHEET_LAST_COLUMN + 1 - first_column});
  binding->check(cancel);
  Json controls = Json::array();
  std::vector<std::vector<os::ExcelValue>> values, formulas;
  // Three-valued: Excel gives no single answer for a range that mixes cells with and without
  // formulas, or merged and unmerged ones, and that is held as none.
  std::optional<bool> all_formula, merged;
  os::ExcelRangePtr region;
  if (rows > 0 && columns > 0) {
    const std::string from = cell_address(first_row, first_column);
    const std::string to = cell_address(first_row + rows - 1, first_column + columns - 1);
    region = sheet->range(QString::fromStdString(from + ":" + to).toStdU16String());
    // Values and formulas are each fetched for the whole region in one call, which spares a call
    // per cell.
    values = rows_of(region->value2());
    formulas = rows_of(region->formula());
    all_formula = region->has_formula();
    merged = region->merge_cells();
  }
  const bool read_only = book->read_only();
  // Decided for the region as a whole: one merged cell in it, or an unknown merge state, leaves
  // each row without operations.
  const bool writable = region && !read_only && !sheet->protect_contents() && merged.has_value() && !*merged;
  const bool all_literal = all_formula.has_value() && !*all_formula;
  for (std::int64_t r = 0; r < static_cast<std::int64_t>(values.size()); ++r) {
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(values[r].size()); ++c) {
      if (cancel) cancel->check();
      const std::optional<Json> value = value_fact(values[r][c]);
      // A cell without a usable value, such as an error, gets no row and so cannot be chosen for
      // an edit.
      if (!value) continue;
      const std::string address = cell_address(first_row + r, first_column + c);
      bool has_formula = false;
      // Cells are asked one by one only if the region is not known to be free of formulas.
      if (!all_literal) {
        const std::optional<bool> own = sheet->range(QString::fromStdString(address).toStdU16String())->has_formula();
        has_formula = own.value_or(false);
      }
      // The two grids come from separate calls, so the formula grid's shape is tested before it is
      // indexed.
      const os::ExcelValue formula =
          r < static_cast<std::int64_t>(formulas.size()) && c < static_cast<std::int64_t>(formulas[r].size())
              ? formulas[r][c]
              : os::ExcelValue{};
      // The address serves as both id and name. A source drops the id but keeps the name, and
      // refresh_source finds the cell by it.
      Json row = {{"id", address},
                  {"name", address},
                  {"value", *value},
                  {"formula", formula_fact(formula)},
                  {"has_formula", has_formula},
                  {"operations", writable ? Json::array({"set_number", "set_text"}) : Json::array()}};
      controls.push_back(std::move(row));
    }
  }
  auto w = windows();
  const auto frame = static_cast<os::Hwnd>(target.hwnd());
  char16_t title[513] = {};
  const int length = w->window_text(frame, title, 513);
  // Enumeration is reported as incomplete because only the visible region was read. Saving is
  // offered only if the workbook has a path and is not read-only, since a new workbook has no file
  // to overwrite.
  const Json facts = {
      {"foreground", w->foreground_window() == frame},
      {"window", {{"title", QString::fromStdU16String(std::u16string(title, std::max(length, 0))).left(512).toStdString()},
                  {"process", "EXCEL.EXE"}}},
      {"spreadsheet",
       {{"workbook", utf8(book->full_name())},
        {"sheet", utf8(sheet->name())},
        {"sheet_code", utf8(sheet->code_name())},
        {"saved", book->saved()},
        {"save_available", !book->path().empty() && !read_only},
        {"visible_region", Json::array({first_row, first_column, rows, columns})}}},
      {"accessibility", {{"enumeration_complete", false}, {"reason", "bounded_visible_cells"}}},
      {"controls", controls}};
  // Last check before the facts are used: a window that changed during the reads yields an error
  // instead of a mixed observation.
  binding->check(cancel);
  os::Rect rect{};
  w->window_rect(frame, &rect);
  const auto dpi = static_cast<std::int64_t>(w->dpi_for_window(frame));
  binding->close();
  return Observation(QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString(), generation_, target.window(),
                     clock_->monotonic(), Json::array({rect.left, rect.top, rect.right, rect.bottom}), dpi, facts);
}

void SpreadsheetAdapter::perform(const Action& action, const Observation& observed, const CancelTokenPtr& cancel) {
  // The full state is read again and must equal the observed one with the window in front. This
  // binding is gone by the time of the input, so the essentials are compared once more below.
  const Observation again = observe(observed.target(), cancel);
  if (!again.same_state(observed) || again.facts().at("foreground") != true)
    throw stale("spreadsheet_changed_before_input");
  const std::string& tool = action.tool();
  const bool writes = tool == "sheet.set_number" || tool == "sheet.set_text";
  std::optional<Json> row;
  if (writes) {
    const Json& element = action.args().at("element");
    if (element.is_string()) row = row_of(observed, element.get<std::string>());
    // substr(6) strips "sheet.", so "sheet.set_text" needs "set_text" among the row's operations.
    // A cell that was not observed, or was observed as not writable, is refused before Excel is
    // bound again.
    if (!row || !lists(*row, tool.substr(6))) throw error("unobserved_spreadsheet_cell");
  }
  std::unique_ptr<ExcelBinding> binding = connect_(observed.target(), cancel);
  os::ExcelSheetPtr sheet = binding->active_sheet(cancel);
  os::ExcelWorkbookPtr book = sheet->parent();
  const Json& seen = observed.facts().at("spreadsheet");
  // The user may have switched sheet, workbook or window since the second observation, so the
  // fresh binding is compared as well.
  if (utf8(book->full_name()) != seen.value("workbook", "") || utf8(sheet->code_name()) != seen.value("sheet_code", "") ||
      utf8(sheet->name()) != seen.value("sheet", "") ||
      windows()->foreground_window() != static_cast<os::Hwnd>(observed.target().hwnd()))
    throw stale("spreadsheet_changed_before_input");
  if (tool == "sheet.save") {
    // Both the observation and the live workbook must allow saving, as either may be out of step
    // with the other.
    if (seen.value("save_available", false) != true || book->path().empty() || book->read_only())
      throw stale("spreadsheet_save_unavailable");
    binding->check(cancel);
    book->save();
    // The input has been sent, so only cancellation is tested here; whether it took effect is for
    // verify to judge.
    if (cancel) cancel->check();
  } else if (tool == "sheet.show_cell") {
    // Row and column are two separate calls with a check between them, so a failure there can
    // leave the view scrolled by row only.
    binding->check(cancel);
    binding->window().set_scroll_row(action.args().at("row").get<std::int64_t>());
    binding->check(cancel);
    binding->window().set_scroll_column(action.args().at("column").get<std::int64_t>());
    if (cancel) cancel->check();
  } else if (writes) {
    if (book->read_only() || sheet->protect_contents()) throw stale("spreadsheet_protected_before_input");
    os::ExcelRangePtr cell = sheet->range(QString::fromStdString((*row)["name"].get<std::string>()).toStdU16String());
    // The one cell is read again just before the write, so that an edit made since the observation
    // is not overwritten.
    const std::optional<Json> value = value_fact(single(cell->value2()));
    const os::ExcelValue formula = single(cell->formula());
    const std::optional<bool> merged = cell->merge_cells();
    // merged != false also holds when the merge state is unknown. The formula is compared only if
    // Excel returned it as text.
    if (merged != false || !value || !same_json(*value, (*row)["value"]) ||
        (std::holds_alternative<std::u16string>(formula) && formula_fact(formula) != (*row)["formula"]))
      throw stale("spreadsheet_cell_changed_before_input");
    binding->check(cancel);
    if (tool == "sheet.set_number") {
      cell->set_value2(action.args().at("value").get<double>());
    } else {
      // The leading apostrophe makes Excel store the rest as text, so "=1+1" or "007" is not
      // turned into a formula or number. It is not part of Value2, and verify can therefore
      // compare with the plain argument.
      cell->set_value2(u"'" + QString::fromStdString(action.args().at("value").get<std::string>()).toStdU16String());
    }
    if (cancel) cancel->check();
  } else {
    throw error("unknown_tool");
  }
  binding->close();
}

// Judges from the two observations alone. Each of the three workbook and sheet members must be
// present in both and equal, or the result is false whatever the tool.
bool SpreadsheetAdapter::verify(const Action& action, const Observation& before, const Observation& after) {
  const Json& a = before.facts().at("spreadsheet");
  const Json& b = after.facts().at("spreadsheet");
  for (const char* key : {"workbook", "sheet", "sheet_code"})
    if (!a.contains(key) || !b.contains(key) || a[key] != b[key]) return false;
  const std::string& tool = action.tool();
  if (tool == "sheet.save") return b.value("saved", false) == true && b.value("save_available", false) == true;
  // Scrolling succeeded if the asked cell has a row in the later observation.
  if (tool == "sheet.show_cell")
    return row_of(after, cell_address(action.args().at("row").get<std::int64_t>(),
                                      action.args().at("column").get<std::int64_t>()))
        .has_value();
  const Json& element = action.args().at("element");
  if (!element.is_string()) return false;
  const std::optional<Json> row = row_of(after, element.get<std::string>());
  // Both edits write literals, so a cell that holds a formula afterwards does not count as the
  // result.
  if (!row || (*row)["has_formula"] != false) return false;
  const Json& value = (*row)["value"];
  // Compared as doubles, so a cell read back as the whole number 5 equals an argument of 5.0.
  if (tool == "sheet.set_number") return is_number(value) && value.get<double>() == action.args().at("value").get<double>();
  // The type counts as well: the number 5 does not satisfy the text "5".
  if (tool == "sheet.set_text") return value.is_string() && value == action.args().at("value");
  return false;
}

// Reads by address, so cells scrolled out of view are reached too. Failures are plain errors, as
// no input follows.
Frozen SpreadsheetAdapter::refresh_source(const Frozen& source, const Target& target, const CancelTokenPtr& cancel) {
  const Json& controls = source.at("controls");
  // Each cell costs several Excel calls. The limit equals SOURCE_ROWS, so a source built by
  // native_source fits.
  if (!controls.is_array() || controls.size() > static_cast<std::size_t>(SOURCE_CELLS))
    throw error("spreadsheet_source_limit");
  std::unique_ptr<ExcelBinding> binding = connect_(target, cancel);
  os::ExcelSheetPtr sheet = binding->active_sheet(cancel);
  os::ExcelWorkbookPtr book = sheet->parent();
  const Json& seen = source.at("spreadsheet");
  if (!seen.is_object() || utf8(book->full_name()) != seen.value("workbook", "") ||
      utf8(sheet->name()) != seen.value("sheet", "") || utf8(sheet->code_name()) != seen.value("sheet_code", ""))
    throw error("spreadsheet_source_changed");
  // Accepts a single plain address only; "a1", "A01" and "A1:B2" do not match.
  static const QRegularExpression pattern(QStringLiteral("^([A-Z]{1,3})([1-9][0-9]{0,6})$"));
  Json rows = Json::array();
  for (const Json& control : controls) {
    const std::string name = control.is_object() ? control.value("name", "") : "";
    const QRegularExpressionMatch match = pattern.match(QString::fromStdString(name));
    if (!match.hasMatch()) throw error("invalid_source_cell");
    // Addresses past the sheet's last column (XFD) or row would only fail later as COM errors.
    std::int64_t column = 0;
    // The reverse of cell_address: "AB" gives 1, then 1 * 26 + 2 = 28. "XFE" gives 16385, one past
    // the last column, and is refused.
    for (const QChar letter : match.captured(1)) column = column * 26 + (letter.unicode() - u'A' + 1);
    if (column > SHEET_LAST_COLUMN || match.captured(2).toLongLong() > SHEET_LAST_ROW) throw error("invalid_source_cell");
    if (cancel) cancel->check();
    os::ExcelRangePtr cell = sheet->range(QString::fromStdString(name).toStdU16String());
    Json row = {{"name", name}};
    // Only members the earlier row had are read, so the row keeps its shape. A value that cannot
    // be a fact becomes null, just like an empty cell.
    if (control.contains("value")) row["value"] = value_fact(single(cell->value2())).value_or(Json(nullptr));
    if (control.contains("formula")) row["formula"] = formula_fact(single(cell->formula()));
    if (control.contains("has_formula")) {
      const std::optional<bool> has = cell->has_formula();
      // Null stands for an answer Excel did not give, distinct from false.
      row["has_formula"] = has ? Json(*has) : Json(nullptr);
    }
    rows.push_back(std::move(row));
  }
  binding->check(cancel);
  // Works on a copy of the source. Members not replaced below, such as the target and the
  // truncated flag, carry over as they were.
  Json out = source.json();
  out["historical"] = false;
  out["controls"] = std::move(rows);
  out["spreadsheet"]["saved"] = book->saved();
  binding->close();
  return freeze(out);
}

// The frame's class alone decides. A missing window system gives null here, not the exception that
// windows() throws, so the caller sees just a window without an adapter.
std::shared_ptr<SpreadsheetAdapter> WindowsAccessibility::command_adapter(const Target& target,
                                                                         std::int64_t generation) {
  auto w = os::get<os::WindowSystem>();
  if (!w || class_of(*w, static_cast<os::Hwnd>(target.hwnd())) != u"XLMAIN") return nullptr;
  return std::make_shared<SpreadsheetAdapter>(WindowsAccessibility::identity, generation);
}

AdapterFactory spreadsheet_commands() {
  return [](const Target& target, std::int64_t generation) -> std::optional<BoundAdapter> {
    std::shared_ptr<SpreadsheetAdapter> adapter = WindowsAccessibility::command_adapter(target, generation);
    if (!adapter) return std::nullopt;
    // Both functions hold the adapter by shared pointer, which keeps it alive as long as either
    // exists. The second converts between plain and frozen JSON around refresh_source.
    return BoundAdapter{
        adapter, target.window(), generation, SpreadsheetAdapter::TOOLS(),
        [adapter](ToolRegistry& registry) { adapter->register_tools(registry, adapter); },
        [adapter, target](const Json& source, const CancelTokenPtr& token) {
          return adapter->refresh_source(freeze(source), target.window(), token).json();
        }};
  };
}

}  // namespace vesk::assistant
