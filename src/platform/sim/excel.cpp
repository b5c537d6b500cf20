/*
 * Simulates a spreadsheet object model in memory, with each workbook stored under the handle of
 * its document window. A caller gets a window object for such a handle, then walks to the sheet,
 * its ranges and the parent workbook. These objects hold no cell data, only the shared SimExcel
 * and the handle, so they see later changes. Their object-model calls first pass through enter(),
 * which may throw a planned failure, and then read or change the workbook under the one mutex.
 * enter() takes that mutex itself and it is not recursive, so it must run before the caller locks.
 */
#include "platform/sim/excel.h"

#include "platform/os/installed.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace vesk::sim {

namespace {


// A rectangle of cells of one workbook.
class SimRange final : public os::ExcelRange {
 public:
  // Corners are inclusive and counted from 1. The constructor takes no lock, which lets
  // visible_range() build a range while holding the mutex.
  SimRange(std::shared_ptr<SimExcel> excel, os::Hwnd document, std::int64_t r1, std::int64_t c1, std::int64_t r2,
           std::int64_t c2)
      : excel_(std::move(excel)), document_(document), r1_(r1), c1_(c1), r2_(r2), c2_(c2) {}

  os::ExcelGrid value2() override {
    excel_->enter("Value2");
    return grid([](const SimCell* cell) { return cell ? cell->value : os::ExcelValue{}; });
  }
  // A cell without a formula answers its value as text, and a cell never written answers empty
  // text, where value2() gives an empty value instead.
  os::ExcelGrid formula() override {
    excel_->enter("Formula");
    return grid([](const SimCell* cell) -> os::ExcelValue {
      if (cell == nullptr) return std::u16string();
      if (!cell->formula.empty()) return cell->formula;
      return text_of(cell->value);
    });
  }
  // A range where only some cells have a formula answers nothing rather than true or false; see
  // all().
  std::optional<bool> has_formula() override {
    excel_->enter("HasFormula");
    return all([](const SimCell* cell) { return cell != nullptr && !cell->formula.empty(); });
  }
  std::optional<bool> merge_cells() override {
    excel_->enter("MergeCells");
    return all([](const SimCell* cell) { return cell != nullptr && cell->merged; });
  }
  std::int64_t row() override { return r1_; }
  std::int64_t column() override { return c1_; }
  std::int64_t rows_count() override { return r2_ - r1_ + 1; }
  std::int64_t columns_count() override { return c2_ - c1_ + 1; }

  // Assigns the one value to every cell of the range. A planned failure or a protected sheet
  // throws before the first write, so the range is never left half changed.
  void set_value2(const os::ExcelValue& value) override {
    excel_->enter("set_Value2");
    std::lock_guard lock(excel_->mutex());
    SimBook& book = excel_->book_locked(document_);
    if (book.protect_contents) throw os::ComError(os::DISP_E_EXCEPTION);
    for (std::int64_t r = r1_; r <= r2_; ++r)
      for (std::int64_t c = c1_; c <= c2_; ++c) {
        // operator[] creates cells that did not exist yet; the readers use find() and leave the
        // map as it is.
        SimCell& cell = book.cells[{r, c}];
        // typed() sets the formula only for text starting with "=", so the old one must be cleared
        // first or it would survive a plain value.
        cell.formula.clear();
        cell.value = typed(value, cell.formula);
      }
    book.saved = false;
  }

  static std::u16string text_of(const os::ExcelValue& value) {
    if (const auto* text = std::get_if<std::u16string>(&value)) return *text;
    // Fifteen significant digits hide binary rounding: the sum 0.1 + 0.2 reads "0.3".
    if (const auto* number = std::get_if<double>(&value)) return QString::number(*number, 'g', 15).toStdU16String();
    if (const auto* whole = std::get_if<std::int64_t>(&value)) return QString::number(*whole).toStdU16String();
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? u"TRUE" : u"FALSE";
    return u"";
  }

 private:
  // Excel's typing of assigned text: an apostrophe keeps text as it is, a number reads as a number,
  // "=" starts a formula (left unevaluated here: its value is empty).
  static os::ExcelValue typed(const os::ExcelValue& value, std::u16string& formula) {
    const auto* text = std::get_if<std::u16string>(&value);
    if (text == nullptr) {
      // Whole numbers are stored as doubles, so a cell set to 5 reads back as 5.0 through
      // value2().
      if (const auto* whole = std::get_if<std::int64_t>(&value)) return static_cast<double>(*whole);
      return value;
    }
    // The apostrophe itself is dropped: "'007" is stored as the text "007", while "007" without it
    // becomes the number 7.
    if (!text->empty() && (*text)[0] == u'\'') return text->substr(1);
    if (!text->empty() && (*text)[0] == u'=') {
      formula = *text;
      return os::ExcelValue{};
    }
    bool ok = false;
    const double number = QString::fromStdU16String(*text).trimmed().toDouble(&ok);
    if (ok && std::isfinite(number)) return number;
    return *text;
  }

  // Builds the answer of value2() and formula() by applying `of` to each cell, with nullptr for a
  // cell that has no entry. `of` runs under the mutex, so it must not call enter().
  template <class F>
  os::ExcelGrid grid(F of) {
    std::lock_guard lock(excel_->mutex());
    const SimBook& book = excel_->book_locked(document_);
    const auto at = [&](std::int64_t r, std::int64_t c) -> const SimCell* {
      auto it = book.cells.find({r, c});
      return it == book.cells.end() ? nullptr : &it->second;
    };
    // A single cell answers a bare value, not a 1 by 1 table, so callers have to handle both
    // shapes.
    if (r1_ == r2_ && c1_ == c2_) return of(at(r1_, c1_));
    std::vector<std::vector<os::ExcelValue>> rows;
    for (std::int64_t r = r1_; r <= r2_; ++r) {
      rows.emplace_back();
      for (std::int64_t c = c1_; c <= c2_; ++c) rows.back().push_back(of(at(r, c)));
    }
    return rows;
  }

  // Answers true or false when the test gives the same result for every cell, and nothing when
  // results differ. With a formula in A1 only, has_formula() is true for A1, false for B1 and
  // nothing for A1:B1.
  template <class F>
  std::optional<bool> all(F test) {
    std::lock_guard lock(excel_->mutex());
    const SimBook& book = excel_->book_locked(document_);
    bool any_true = false, any_false = false;
    for (std::int64_t r = r1_; r <= r2_; ++r)
      for (std::int64_t c = c1_; c <= c2_; ++c) {
        auto it = book.cells.find({r, c});
        (test(it == book.cells.end() ? nullptr : &it->second) ? any_true : any_false) = true;
      }
    if (any_true && any_false) return std::nullopt;
    return any_true;
  }

  std::shared_ptr<SimExcel> excel_;
  os::Hwnd document_;
  std::int64_t r1_, c1_, r2_, c2_;
};

class SimWorkbook final : public os::ExcelWorkbook {
 public:
  SimWorkbook(std::shared_ptr<SimExcel> excel, os::Hwnd document) : excel_(std::move(excel)), document_(document) {}
  std::u16string full_name() override { return read("FullName", [](const SimBook& b) { return b.full_name; }); }
  std::u16string path() override { return read("Path", [](const SimBook& b) { return b.path; }); }
  bool read_only() override { return read("ReadOnly", [](const SimBook& b) { return b.read_only; }); }
  bool saved() override { return read("Saved", [](const SimBook& b) { return b.saved; }); }
  // A workbook with no path, or a read-only one, throws and keeps its saved flag and save count.
  void save() override {
    excel_->enter("Save");
    std::lock_guard lock(excel_->mutex());
    SimBook& book = excel_->book_locked(document_);
    if (book.path.empty() || book.read_only) throw os::ComError(os::DISP_E_EXCEPTION);
    book.saved = true;
    ++book.saves;
  }

 private:
  // The getters' lambdas return by value, so the result is a copy that stays valid after the lock
  // is released.
  template <class F>
  std::invoke_result_t<F, const SimBook&> read(const char* call, F of) {
    excel_->enter(call);
    std::lock_guard lock(excel_->mutex());
    return of(excel_->book_locked(document_));
  }
  std::shared_ptr<SimExcel> excel_;
  os::Hwnd document_;
};

class SimSheet final : public os::ExcelSheet {
 public:
  SimSheet(std::shared_ptr<SimExcel> excel, os::Hwnd document) : excel_(std::move(excel)), document_(document) {}
  std::u16string name() override { return read("Name", [](const SimBook& b) { return b.sheet_name; }); }
  std::u16string code_name() override { return read("CodeName", [](const SimBook& b) { return b.code_name; }); }
  bool protect_contents() override {
    return read("ProtectContents", [](const SimBook& b) { return b.protect_contents; });
  }
  os::ExcelWorkbookPtr parent() override {
    excel_->enter("Parent");
    return std::make_shared<SimWorkbook>(excel_, document_);
  }
  // Accepts one cell or two corners, top left first. "B2:A1" is refused rather than swapped, and
  // whole columns such as "A:A" fail because parse_cell() needs a row.
  os::ExcelRangePtr range(const std::u16string& address) override {
    excel_->enter("Range");
    const std::size_t colon = address.find(u':');
    const auto first = parse_cell(address.substr(0, colon));
    // Without a colon, substr(0, npos) above took the whole address, and that cell serves as both
    // corners.
    const auto last = colon == std::u16string::npos ? first : parse_cell(address.substr(colon + 1));
    if (!first || !last || last->first < first->first || last->second < first->second)
      throw os::ComError(os::DISP_E_EXCEPTION);
    return std::make_shared<SimRange>(excel_, document_, first->first, first->second, last->first, last->second);
  }

 private:
  template <class F>
  std::invoke_result_t<F, const SimBook&> read(const char* call, F of) {
    excel_->enter(call);
    std::lock_guard lock(excel_->mutex());
    return of(excel_->book_locked(document_));
  }
  std::shared_ptr<SimExcel> excel_;
  os::Hwnd document_;
};

class SimWindowObject final : public os::ExcelWindow {
 public:
  SimWindowObject(std::shared_ptr<SimExcel> excel, os::Hwnd document) : excel_(std::move(excel)), document_(document) {}
  os::Hwnd hwnd() override {
    excel_->enter("Hwnd");
    // Needs no lock, as the handle never changes after construction.
    return document_;
  }
  os::ExcelSheetPtr active_sheet() override {
    excel_->enter("ActiveSheet");
    return std::make_shared<SimSheet>(excel_, document_);
  }
  os::ExcelRangePtr visible_range() override {
    excel_->enter("VisibleRange");
    std::lock_guard lock(excel_->mutex());
    const SimBook& b = excel_->book_locked(document_);
    // The view is cut at the sheet's edge: scrolled to row 1048570 with 20 visible rows, it would
    // end at 1048589 and is held to 1048576.
    const std::int64_t last_row = std::min(SHEET_ROWS, b.scroll_row + b.visible_rows - 1);
    const std::int64_t last_column = std::min(SHEET_COLUMNS, b.scroll_column + b.visible_columns - 1);
    return std::make_shared<SimRange>(excel_, document_, b.scroll_row, b.scroll_column, last_row, last_column);
  }
  std::int64_t scroll_row() override {
    excel_->enter("ScrollRow");
    std::lock_guard lock(excel_->mutex());
    return excel_->book_locked(document_).scroll_row;
  }
  std::int64_t scroll_column() override {
    excel_->enter("ScrollColumn");
    std::lock_guard lock(excel_->mutex());
    return excel_->book_locked(document_).scroll_column;
  }
  void set_scroll_row(std::int64_t row) override {
    excel_->enter("set_ScrollRow");
    // Checked before the change, so a refused row leaves the view where it was. Scrolling does not
    // touch the saved flag.
    if (row < 1 || row > SHEET_ROWS) throw os::ComError(os::DISP_E_EXCEPTION);
    std::lock_guard lock(excel_->mutex());
    excel_->book_locked(document_).scroll_row = row;
  }
  void set_scroll_column(std::int64_t column) override {
    excel_->enter("set_ScrollColumn");
    if (column < 1 || column > SHEET_COLUMNS) throw os::ComError(os::DISP_E_EXCEPTION);
    std::lock_guard lock(excel_->mutex());
    excel_->book_locked(document_).scroll_column = column;
  }

 private:
  std::shared_ptr<SimExcel> excel_;
  os::Hwnd document_;
};

}  // namespace

// Creates the document window on the frame's own process and thread, and registers the workbook
// under the new handle.
os::Hwnd SimExcel::open_workbook(os::Hwnd frame, SimBook book, bool visible) {
  Dword pid = 0;
  const Dword thread = desktop_->window_thread_process_id(frame, &pid);
  os::Rect rect{};
  desktop_->window_rect(frame, &rect);
  WindowSpec spec;
  spec.parent = frame;
  spec.process_id = pid;
  spec.thread_id = thread;
  spec.class_name = u"EXCEL7";
  spec.title = book.full_name;
  // Insets the document within the frame: a frame of (0, 0, 800, 600) gives (8, 120, 792, 570).
  spec.rect = {rect.left + 8, rect.top + 120, rect.right - 8, rect.bottom - 30};
  spec.style = os::WS_VISIBLE;
  spec.visible = visible;
  // The desktop is called before the mutex is taken, so its work never runs under this lock.
  const os::Hwnd document = desktop_->add_window(spec);
  std::lock_guard lock(mutex_);
  books_[document] = std::move(book);
  children_.emplace_back(frame, document);
  return document;
}

// `change` runs with the mutex held, so it must not call other locking methods of this object. An
// unknown handle throws std::out_of_range.
void SimExcel::edit(os::Hwnd document, const std::function<void(SimBook&)>& change) {
  std::lock_guard lock(mutex_);
  change(books_.at(document));
}

SimBook SimExcel::book(os::Hwnd document) const {
  std::lock_guard lock(mutex_);
  return books_.at(document);
}

void SimExcel::fail_native_object(int attempts) {
  std::lock_guard lock(mutex_);
  native_failures_ = attempts;
}

int SimExcel::native_object_requests() const {
  std::lock_guard lock(mutex_);
  return native_requests_;
}

// Replaces any earlier rule for the same call. A negative `times` fails without end, since enter()
// counts down positive values only.
void SimExcel::fail_call(const std::string& call, os::HResult code, int times) {
  std::lock_guard lock(mutex_);
  failing_[call] = {code, times};
}

// With `times` at 2, the first two calls throw and the third passes; the used-up rule stays in the
// map at 0.
void SimExcel::enter(const std::string& call) {
  std::lock_guard lock(mutex_);
  auto it = failing_.find(call);
  if (it == failing_.end() || it->second.second == 0) return;
  if (it->second.second > 0) --it->second.second;
  throw os::ComError(it->second.first);
}

std::vector<os::Hwnd> SimExcel::child_windows(os::Hwnd parent) {
  std::lock_guard lock(mutex_);
  std::vector<os::Hwnd> found;
  for (const auto& [frame, document] : children_)
    if (frame == parent) found.push_back(document);
  return found;
}

// Counts every request, including refused ones. Invalid arguments return before the planned
// failures are looked at and so use none of them up.
os::HResult SimExcel::accessible_object_from_window(os::Hwnd window, std::int32_t object_id,
                                                    os::ExcelWindowPtr* object) {
  std::lock_guard lock(mutex_);
  ++native_requests_;
  if (object == nullptr || object_id != os::OBJID_NATIVEOM) return os::E_INVALIDARG;
  if (native_failures_ > 0) {
    --native_failures_;
    return os::E_FAIL;
  }
  // Windows without a workbook, the frame included, have no native object. shared_from_this()
  // below needs this object to be owned by a shared_ptr, as install_excel() arranges.
  if (!books_.count(window)) return os::E_FAIL;
  *object = std::make_shared<SimWindowObject>(shared_from_this(), window);
  return os::S_OK;
}

std::shared_ptr<SimExcel> install_excel(std::shared_ptr<Desktop> desktop) {
  auto excel = std::make_shared<SimExcel>(std::move(desktop));
  os::install<os::ExcelAccess>(excel);
  return excel;
}

std::u16string cell_address(std::int64_t row, std::int64_t column) {
  std::u16string letters;
  // Letters are base 26 without a zero, hence the c - 1. Column 28 gives "B", then c becomes 1 and
  // gives "A", making "AB"; column 26 stops after "Z".
  for (std::int64_t c = column; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), char16_t(u'A' + (c - 1) % 26));
  return letters + QString::number(row).toStdU16String();
}

// Takes up to three capital letters, then digits: "AB12" gives column 1 * 26 + 2 = 28 and so (12,
// 28). Lower case and "$" are refused.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_cell(const std::u16string& address) {
  std::size_t i = 0;
  std::int64_t column = 0;
  while (i < address.size() && address[i] >= u'A' && address[i] <= u'Z' && i < 3) column = column * 26 + (address[i++] - u'A' + 1);
  // Refuses an address with no letters, no digits or a leading zero. The size test must precede
  // the read of address[i].
  if (i == 0 || i == address.size() || address[i] == u'0') return std::nullopt;
  std::int64_t row = 0;
  for (; i < address.size(); ++i) {
    // Testing the row before each further digit stops long input from overflowing it. A fourth
    // letter is also refused here, as a non-digit.
    if (address[i] < u'0' || address[i] > u'9' || row > SHEET_ROWS) return std::nullopt;
    row = row * 10 + (address[i] - u'0');
  }
  if (row < 1 || row > SHEET_ROWS || column > SHEET_COLUMNS) return std::nullopt;
  return std::make_pair(row, column);
}

}  // namespace vesk::sim
