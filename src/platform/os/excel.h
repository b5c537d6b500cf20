#pragma once
// Excel's object model, reduced to what the assistant's spreadsheet tools ask of it: the document
// window's Window object (got from the window itself through AccessibleObjectFromWindow with
// OBJID_NATIVEOM, never from the running application), its active sheet and visible range, ranges
// by address with their values, formulas and flags, and the sheet's workbook. Values are Excel's
// Value2: empty, a boolean, a number, text or an error value. Every call may fail with a COM error
// code, thrown as ComError the way a late-bound call raises.

#include "platform/os/automation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk::os {

inline constexpr std::int32_t OBJID_NATIVEOM = static_cast<std::int32_t>(0xFFFFFFF0u);
inline constexpr HResult DISP_E_EXCEPTION = static_cast<HResult>(0x80020009u);

// An error value of a cell (#N/A, #DIV/0!, ...), as Excel reports it.
struct ExcelErrorValue {
  std::int32_t code = 0;
  friend bool operator==(const ExcelErrorValue&, const ExcelErrorValue&) = default;
};
// Value2 of one cell. Whole numbers come as integers where the variant carries one.
using ExcelValue = std::variant<std::monostate, bool, std::int64_t, double, std::u16string, ExcelErrorValue>;
// Value2 or Formula of a range: a single value for one cell, else a grid of rows.
using ExcelGrid = std::variant<ExcelValue, std::vector<std::vector<ExcelValue>>>;

class ExcelWorkbook {
 public:
  virtual ~ExcelWorkbook() = default;
  virtual std::u16string full_name() = 0;
  virtual std::u16string path() = 0;  // empty for a workbook never saved
  virtual bool read_only() = 0;
  virtual bool saved() = 0;
  virtual void save() = 0;
};
using ExcelWorkbookPtr = std::shared_ptr<ExcelWorkbook>;

class ExcelRange {
 public:
  virtual ~ExcelRange() = default;
  virtual ExcelGrid value2() = 0;
  virtual ExcelGrid formula() = 0;
  // True, false, or none for a range that mixes both (Excel's null).
  virtual std::optional<bool> has_formula() = 0;
  virtual std::optional<bool> merge_cells() = 0;
  virtual std::int64_t row() = 0;
  virtual std::int64_t column() = 0;
  virtual std::int64_t rows_count() = 0;
  virtual std::int64_t columns_count() = 0;
  // Assigns Value2 as Excel takes typed input: text starting with an apostrophe is kept as text
  // without it; other text that reads as a number becomes the number; text starting with "=" is
  // a formula.
  virtual void set_value2(const ExcelValue& value) = 0;
};
using ExcelRangePtr = std::shared_ptr<ExcelRange>;

class ExcelSheet {
 public:
  virtual ~ExcelSheet() = default;
  virtual std::u16string name() = 0;
  virtual std::u16string code_name() = 0;
  virtual bool protect_contents() = 0;
  virtual ExcelWorkbookPtr parent() = 0;
  // "B7" or "B7:K26".
  virtual ExcelRangePtr range(const std::u16string& address) = 0;
};
using ExcelSheetPtr = std::shared_ptr<ExcelSheet>;

class ExcelWindow {
 public:
  virtual ~ExcelWindow() = default;
  virtual Hwnd hwnd() = 0;
  virtual ExcelSheetPtr active_sheet() = 0;
  virtual ExcelRangePtr visible_range() = 0;
  virtual std::int64_t scroll_row() = 0;
  virtual std::int64_t scroll_column() = 0;
  virtual void set_scroll_row(std::int64_t row) = 0;
  virtual void set_scroll_column(std::int64_t column) = 0;
};
using ExcelWindowPtr = std::shared_ptr<ExcelWindow>;

// The window-side entries: the child windows of a window (EnumChildWindows, in z-order) and a
// window's native object (AccessibleObjectFromWindow; S_OK with an object, else a failure code).
class ExcelAccess {
 public:
  virtual ~ExcelAccess() = default;
  virtual std::vector<Hwnd> child_windows(Hwnd parent) = 0;
  virtual HResult accessible_object_from_window(Hwnd window, std::int32_t object_id, ExcelWindowPtr* object) = 0;
};

}  // namespace vesk::os
