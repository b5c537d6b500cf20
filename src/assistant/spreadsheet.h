#pragma once
// The tool adapter for an Excel main window, through Excel's own object model rather than UI
// Automation: typed edits of visible cells, scrolling to a cell and saving, each read back from the
// object model once committed. Every call binds afresh to the exact window observed (its "XLMAIN"
// frame, its one "EXCEL7" document window, that window's native object) and drops every Excel
// object before it returns; nothing is kept between calls. Tool worker thread only.

#include "assistant/accessibility.h"
#include "assistant/executor.h"
#include "assistant/runtime.h"
#include "platform/os/excel.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vesk::assistant {

inline constexpr std::int64_t SHEET_LAST_ROW = 1048576;
inline constexpr std::int64_t SHEET_LAST_COLUMN = 16384;
inline constexpr int REGION_ROWS = 20;
inline constexpr int REGION_COLUMNS = 10;
inline constexpr int SOURCE_CELLS = 96;

// "A1" for (1, 1); "XFD1048576" for the last cell.
std::string cell_address(std::int64_t row, std::int64_t column);

using WindowIdentity = std::function<Target(std::uintptr_t window)>;

// One binding to the object model behind one "XLMAIN" window.
class ExcelBinding {
 public:
  static constexpr int ATTEMPTS = 3;
  static constexpr int RETRY_MS = 100;

  // "not_excel_window", "ambiguous_excel_document_window", "excel_native_object_unavailable".
  ExcelBinding(const Target& target, WindowIdentity identity, const CancelTokenPtr& cancel);
  ~ExcelBinding() { close(); }
  ExcelBinding(const ExcelBinding&) = delete;
  ExcelBinding& operator=(const ExcelBinding&) = delete;

  // "wrong_apartment", "excel_window_changed", "excel_document_window_changed", or Cancelled.
  void check(const CancelTokenPtr& cancel) const;
  os::ExcelSheetPtr active_sheet(const CancelTokenPtr& cancel) const;
  os::ExcelWindow& window() const { return *window_; }
  void close() { window_.reset(); }

 private:
  Target target_;
  WindowIdentity identity_;
  std::thread::id owner_;
  os::ExcelWindowPtr window_;
};

class SpreadsheetAdapter final : public ToolAdapter {
 public:
  using Connect = std::function<std::unique_ptr<ExcelBinding>(const Target&, const CancelTokenPtr&)>;

  SpreadsheetAdapter(WindowIdentity identity, std::int64_t generation, Connect connect = {},
                     std::shared_ptr<Clock> clock = SystemClock::shared());

  static const std::vector<std::string>& TOOLS();
  void register_tools(ToolRegistry& registry, const std::shared_ptr<SpreadsheetAdapter>& self) const;

  Observation observe(const Target& target, const CancelTokenPtr& cancel) override;
  void perform(const Action& action, const Observation& observed, const CancelTokenPtr& cancel) override;
  bool verify(const Action& action, const Observation& before, const Observation& after) override;
  // Re-reads the cells of an earlier source without moving the view.
  Frozen refresh_source(const Frozen& source, const Target& target, const CancelTokenPtr& cancel);

 private:
  WindowIdentity identity_;
  std::int64_t generation_;
  Connect connect_;
  std::shared_ptr<Clock> clock_;
};

// The runtime's command adapters: the provider's spreadsheet adapter for an Excel main window, with
// its tools in order and its re-read of an Excel source; none for any other window.
AdapterFactory spreadsheet_commands();

}  // namespace vesk::assistant
