#pragma once
// A simulated session per test for the insertion regions: the desktop with its clipboard, editors and
// Word, a focused writing field of "editor.exe", virtual time (a clock whose sleeps pass at once and a
// scheduler whose single-shot tasks run as the test moves time on), and the log records.

#include "support/manual_tasks.h"
#include "core/clock.h"
#include "core/log.h"
#include "platform/accessibility.h"
#include "support/sim_editor.h"
#include "platform/sim/session.h"
#include "platform/win32.h"
#include "text/accessible_region.h"
#include "text/live_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <ostream>

namespace vesk::test {

// Time that moves only when told; a sleep moves it at once.
class VirtualClock final : public Clock {
 public:
  double monotonic() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  double wall() const override { return 1'767'225'600.0 + monotonic(); }
  void sleep(double seconds) const override {
    std::lock_guard lock(mutex_);
    if (seconds > 0) now_ += seconds;
  }
  void set(double now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }

 private:
  mutable std::mutex mutex_;
  mutable double now_ = 1000.0;
};

using ManualScheduler = ManualTasks<VirtualClock>;

class RegionTest : public ::testing::Test {
 public:
  void SetUp() override {
    platform::accessibility::retire_probe(2.0);
    session = sim::install_session(sim::Desktop::create());
    desk = session.desktop;
    clipboard = session.clipboard;
    editors = session.editors;
    word = session.word;
    env.clock = clock;
    env.scheduler = scheduler;
    live_edit::set_keep_clipboard(false);
    observer = log::add_observer([this](log::Level, const QString& message) {
      std::lock_guard lock(log_mutex);
      lines.append(message);
    });
    desk->add_process({4242, u"C:\\Program Files\\App\\Editor.EXE"});
    desk->add_process({5151, u"C:\\Tools\\Other.exe"});
  }
  void TearDown() override {
    scheduler->discard();
    log::remove_observer(observer);
    live_edit::set_keep_clipboard(false);
    desk->release_gates();
    platform::accessibility::retire_probe(2.0);
  }

  // A window of editor.exe whose child control holds the keyboard focus and a UI Automation Edit
  // element with this text and selection (UTF-16 offsets; a caret at the end when none is given).
  sim::NodePtr add_field(const std::u16string& value, std::vector<std::pair<int, int>> selections = {},
                         std::function<void(sim::ElementSpec&)> adjust = {}) {
    const EditorWindows windows = add_editor_windows(*desk);
    window = windows.frame;
    control = windows.control;
    sim::ElementSpec e;
    e.class_name = u"RichEdit";
    e.control_type = os::UIA_EditControlTypeId;
    e.runtime_id = os::RuntimeId{42, 7, 4, next_id_++};
    e.rect = windows.control_rect;
    e.has_keyboard_focus = true;
    sim::TextSpec t;
    t.value = value;
    const int n = static_cast<int>(value.size());
    t.selections = selections.empty() ? std::vector<std::pair<int, int>>{{n, n}} : selections;
    t.value_pattern = true;
    e.text = t;
    if (adjust) adjust(e);
    field = desk->add_element(desk->window_element(control), e);
    desk->set_focused_element(field);
    return field;
  }

  // Another program's window in front.
  os::Hwnd add_other_window() {
    sim::WindowSpec frame;
    frame.process_id = 5151;
    frame.thread_id = 7101;
    frame.class_name = u"OtherFrame";
    frame.rect = {0, 0, 400, 300};
    return desk->add_window(frame);
  }

  platform::Target capture() { return platform::capture_target(true); }

  std::shared_ptr<live_edit::AccessibleRegion> open_region() { return live_edit::AccessibleRegion::open(capture(), env); }

  QString field_value() {
    QString value;
    desk->edit([&] { value = QString::fromStdU16String(field->spec.text->value); });
    return value;
  }
  std::pair<int, int> field_selection() {
    std::pair<int, int> sel{-1, -1};
    desk->edit([&] { sel = field->spec.text->selections.front(); });
    return sel;
  }
  void set_field(const std::u16string& value, std::pair<int, int> selection) {
    desk->edit([&] {
      field->spec.text->value = value;
      field->spec.text->selections = {selection};
    });
  }
  void set_paste_mode(sim::PasteMode mode) {
    desk->edit([&] { field->spec.text->paste = mode; });
  }
  QString clipboard_text() {
    auto text = clipboard->text();
    return text ? QString::fromStdU16String(*text) : QStringLiteral("<none>");
  }
  std::size_t pastes_sent() { return desk->send_input_calls().size(); }
  QStringList log_lines() {
    std::lock_guard lock(log_mutex);
    return lines;
  }
  bool logged(const QString& start) {
    const QStringList all = log_lines();
    return std::any_of(all.begin(), all.end(), [&](const QString& line) { return line.startsWith(start); });
  }
  QString log_line(const QString& start) {
    for (const QString& line : log_lines())
      if (line.startsWith(start)) return line;
    return {};
  }

  sim::Session session;
  std::shared_ptr<sim::Desktop> desk;
  std::shared_ptr<sim::SimClipboard> clipboard;
  std::shared_ptr<sim::Editors> editors;
  std::shared_ptr<sim::SimWord> word;
  std::shared_ptr<VirtualClock> clock = fresh_clock();
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(clock);
  live_edit::RegionEnv env;
  os::Hwnd window = 0;
  os::Hwnd control = 0;
  sim::NodePtr field;
  int observer = 0;
  std::mutex log_mutex;
  QStringList lines;

  // Every test's time starts far after the last one's, so keys noted in the process-wide key-seen map
  // by an earlier test never count as seen in this one.
  static std::shared_ptr<VirtualClock> fresh_clock() {
    static double base = 1'000'000.0;
    base += 100'000.0;
    auto made = std::make_shared<VirtualClock>();
    made->set(base);
    return made;
  }

 private:
  int next_id_ = 1;
};

}  // namespace vesk::test
