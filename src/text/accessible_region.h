#pragma once
// The UI Automation region: places a passage into any field that UI Automation exposes with a text
// pattern, by putting it on the clipboard and sending one synthetic Ctrl+V, then reading the field
// back every 35 ms for up to 2.5 s until it shows the passage where it was meant to stand with one
// collapsed caret; then it rebuilds a range over the passage so that it can be replaced once more.
// It never sends Backspace, Delete or Select All and never types: the only selection it makes is of
// its own tracked range, and the only keys it sends are the one Ctrl+V. The owner's clipboard comes
// back 400 ms after a success, 8,000 ms after a failure, at once when the keys were refused.
//
// UI thread only: the COM objects, the clipboard and the single-shot timers all live there.

#include "platform/os/automation.h"
#include "platform/os/clipboard.h"
#include "text/live_edit.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::live_edit {

// Puts a passage on the clipboard the way a placement does: the text and the three formats that
// keep it out of clipboard monitors, the clipboard history and the cloud clipboard. Throws when
// there is no clipboard or it cannot be opened or written.
void copy_passage(const QString& text);

// Every format of the clipboard, byte for byte, in the order they were put.
using ClipboardData = std::vector<std::pair<os::ClipFormat, os::Blob>>;

// What was seen when the paste was sent, for the failure line.
struct PasteTrace {
  bool fg = false;     // the foreground window was the target's
  bool focus = false;  // the focused control was the target's
  bool clip = false;   // the clipboard read back with the passage's length
  QString clip_open;   // who held the clipboard open
};

class AccessibleRegion final : public Region, public std::enable_shared_from_this<AccessibleRegion> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Opens the region on the target's focused field; only reads. A failure is logged and thrown as
  // RegionRefused carrying the failure as raised, the stage and the control type.
  //
  // The region is always shared: its confirmation readings, clipboard restore and late watch hold it
  // until they have run, so the owner's clipboard comes back even when the caller has let go of it.
  static std::shared_ptr<AccessibleRegion> open(const platform::Target& target, RegionEnv env = {});
  AccessibleRegion(Key, const platform::Target& target, RegionEnv env);
  ~AccessibleRegion() override;
  AccessibleRegion(const AccessibleRegion&) = delete;
  AccessibleRegion& operator=(const AccessibleRegion&) = delete;

  // The whole field text: the value pattern's value when there is one, else the document range's text.
  QString document_text();
  bool valid() override;
  // Sends the paste and returns with `pending` set; ignored while pending. Throws TargetChanged.
  void update(const QString& passage) override;
  // One confirmation reading (run by the region's own timer).
  void acknowledge();
  // Puts the saved clipboard back unless someone else wrote it meanwhile.
  void restore(std::optional<os::Dword> sequence = std::nullopt);

  os::TypeBindingPtr uia;
  os::AutomationPtr automation;
  os::ElementPtr element;
  std::shared_ptr<os::TextPattern> pattern;
  std::shared_ptr<os::ValuePattern> value_pattern;
  QString prefix;
  QString suffix;
  QString expected;
  os::TextRangePtr range;
  std::optional<os::Dword> sequence;
  std::optional<ClipboardData> saved;
  bool reselected = false;
  QStringList paste_keys;
  PasteTrace trace;
  QString wanted;
  int attempts = 0;
  double paste_sent = 0.0;
  std::optional<double> changed_after;

  // The soft shadow verdict of the current paste (diagnostics only).
  int soft_checks = 0;
  std::optional<double> soft_after;
  std::optional<QString> soft_layout;

 private:
  void open();
  void schedule(int milliseconds, void (AccessibleRegion::*step)());
  // Waits up to MODIFIER_WAIT_SECONDS for Shift, Alt and Windows to be released; answers those still held.
  QStringList wait_for_keys();
  QString confirm_detail(const QString& actual, bool found, int selections, bool collapsed);
  void finish(bool success, bool not_confirmed);

  // Diagnostics (live_edit_diagnostics.cpp).
  QString trace_detail();
  void soft_check(const QString& actual, bool collapsed, double waited) noexcept;
  QString soft_note(const QString& reason = QStringLiteral("tokens"));
  void watch_late();

  struct SoftState {
    std::optional<double> paste;  // the paste time the state belongs to
    std::optional<QStringList> expected_words;
    struct Reading {
      QString actual;
      bool collapsed = false;
      std::optional<QString> verdict;
    };
    std::optional<Reading> last;
    bool broken = false;
  };

  RegionEnv env_;
  SoftState soft_;
  double late_started_ = 0.0;
};

// Chooses the region for a target: the practice box when it is given and has the keyboard focus,
// else Word when Word's active window is the target, else UI Automation, whose refusal propagates
// as RegionRefused.
class PracticeBox;
std::shared_ptr<Region> create_region(const platform::Target& target, std::shared_ptr<PracticeBox> practice = nullptr,
                                      RegionEnv env = {});

}  // namespace vesk::live_edit
