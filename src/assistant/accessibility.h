#pragma once
// The assistant's UI Automation provider: one top-level window becomes a bounded snapshot of its
// actionable controls, and one pattern or one keyboard input is carried out on a control of the
// latest snapshot. Made, used and closed on the tool worker's thread, which holds its COM objects
// in the multithreaded apartment. It knows nothing of tools, policies or plans.

#include "assistant/contracts.h"
#include "assistant/input.h"
#include "assistant/session.h"
#include "assistant/worker.h"

#include "platform/os/automation.h"

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk::assistant {

// A window-system call failed (a closed window, an inaccessible process).
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The actionable patterns, in the order a row earns its operations.
struct PatternRow {
  const char* operation;
  int pattern_id;
  std::vector<int> control_types;
};
const std::vector<PatternRow>& PATTERNS();

struct Snapshot {
  Target target;
  Bounds bounds;
  std::int64_t dpi = 0;
  Json facts;
};

// What the desktop adapter needs of a provider.
class DesktopProvider {
 public:
  virtual ~DesktopProvider() = default;
  virtual Snapshot snapshot(const Target& target, const CancelTokenPtr& cancel) = 0;
  virtual void perform(const std::string& operation, const Json& args, const CancelTokenPtr& cancel) = 0;
  virtual void finish_input() {}
};

class SpreadsheetAdapter;

class WindowsAccessibility final : public WorkerResource, public DesktopProvider {
 public:
  static constexpr int NODE_LIMIT = 300;
  static constexpr int ANCESTRY_LIMIT = 64;
  static constexpr int NAME_LIMIT = 512;
  static constexpr int VALUE_LIMIT = 16000;
  static constexpr int ATTEMPTS = 3;
  static constexpr int RETRY_MS = 20;

  // Leases the clipboard with a text and answers the clean-up that restores it (the clipboard
  // service's `begin`). Without it, text that needs pasting cannot be replaced.
  using ClipboardLease = std::function<std::function<void()>(const std::string& text, const CancelTokenPtr& cancel)>;

  // Joins the multithreaded apartment on the calling thread and makes the automation object; on a
  // failure after joining, leaves the apartment again and lets the failure through.
  explicit WindowsAccessibility(ClipboardLease clipboard = {});
  ~WindowsAccessibility() override;

  // The window's handle, process id and process start time (epoch seconds), without an element id;
  // PlatformError when the window or its process cannot be read.
  static Target identity(std::uintptr_t window);
  // An Excel main window ("XLMAIN") goes to the spreadsheet adapter, bound to `identity` and the
  // generation, instead of UI Automation; any other window gives none (spreadsheet.cpp).
  static std::shared_ptr<SpreadsheetAdapter> command_adapter(const Target& target, std::int64_t generation);

  Snapshot snapshot(const Target& target, const CancelTokenPtr& cancel) override;
  void perform(const std::string& operation, const Json& args, const CancelTokenPtr& cancel) override;
  void finish_input() override;
  void close() override;

 private:
  struct Entry {
    os::PatternPtr pattern;
    os::ElementPtr element;
  };
  Snapshot attempt(const Target& target, const CancelTokenPtr& cancel);
  os::ElementPtr focused_descendant(const os::ElementPtr& root, const Target& target, const CancelTokenPtr& cancel);
  std::optional<Json> row_of(const os::ElementPtr& element, const Target& target);
  void focus_check(const std::string& element, const CancelTokenPtr& cancel);

  ClipboardLease clipboard_;
  os::AutomationPtr automation_;
  bool joined_ = false;
  std::map<std::pair<std::string, std::string>, Entry> nodes_;
  std::optional<Target> target_;
  std::function<void()> input_cleanup_;
};

// The runtime id as the rows write it: its integers in decimal joined by ",".
std::string runtime_id_text(const os::RuntimeId& id);

}  // namespace vesk::assistant
