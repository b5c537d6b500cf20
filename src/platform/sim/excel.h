#pragma once
// A simulated Excel behind an "XLMAIN" frame and its "EXCEL7" document windows: one workbook per
// document window with one active sheet of cells (value, formula, merged), a view (scroll row and
// column, visible rows and columns) and the workbook's name, path and flags. The document window
// answers AccessibleObjectFromWindow with its Window object; the objects read and change the
// workbook under one lock. A test can make the native object unavailable for some attempts, and make
// any object-model call fail with a COM error ("Value2", "set_Value2", "Save", "ActiveSheet", ...).

#include "platform/os/excel.h"
#include "platform/sim/desktop.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::sim {

struct SimCell {
  os::ExcelValue value;
  std::u16string formula;  // "=..." for a formula cell, else empty
  bool merged = false;
};

struct SimBook {
  std::u16string full_name = u"Book1";
  std::u16string path;
  std::u16string sheet_name = u"Sheet1";
  std::u16string code_name = u"Sheet1";
  bool read_only = false;
  bool saved = true;
  bool protect_contents = false;
  std::map<std::pair<std::int64_t, std::int64_t>, SimCell> cells;  // (row, column) from 1
  std::int64_t scroll_row = 1;
  std::int64_t scroll_column = 1;
  std::int64_t visible_rows = 20;
  std::int64_t visible_columns = 10;
  int saves = 0;
};

inline constexpr std::int64_t SHEET_ROWS = 1048576;
inline constexpr std::int64_t SHEET_COLUMNS = 16384;

class SimExcel final : public os::ExcelAccess, public std::enable_shared_from_this<SimExcel> {
 public:
  explicit SimExcel(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

  // An "EXCEL7" window inside `frame` holding the workbook; answers its handle.
  os::Hwnd open_workbook(os::Hwnd frame, SimBook book, bool visible = true);
  // Reads or changes a workbook under the lock.
  void edit(os::Hwnd document, const std::function<void(SimBook&)>& change);
  SimBook book(os::Hwnd document) const;
  // The next `attempts` native-object requests fail.
  void fail_native_object(int attempts);
  int native_object_requests() const;
  // The next `times` calls of that object-model entry fail with the code.
  void fail_call(const std::string& call, os::HResult code, int times = 1);

  std::vector<os::Hwnd> child_windows(os::Hwnd parent) override;
  os::HResult accessible_object_from_window(os::Hwnd window, std::int32_t object_id,
                                            os::ExcelWindowPtr* object) override;

  // For the simulated objects: runs the failure rules of a call.
  void enter(const std::string& call);
  std::mutex& mutex() const { return mutex_; }
  SimBook& book_locked(os::Hwnd document) { return books_.at(document); }

 private:
  std::shared_ptr<Desktop> desktop_;
  mutable std::mutex mutex_;
  std::map<os::Hwnd, SimBook> books_;
  std::vector<std::pair<os::Hwnd, os::Hwnd>> children_;  // (frame, document) in opening order
  int native_failures_ = 0;
  int native_requests_ = 0;
  std::map<std::string, std::pair<os::HResult, int>> failing_;
};

// Installs a simulated Excel over the desktop and answers it.
std::shared_ptr<SimExcel> install_excel(std::shared_ptr<Desktop> desktop);

// The address "A1" of a cell, and the (row, column) of one; none for anything else.
std::u16string cell_address(std::int64_t row, std::int64_t column);
std::optional<std::pair<std::int64_t, std::int64_t>> parse_cell(const std::u16string& address);

}  // namespace vesk::sim
