// The assistant's hot paths: freezing a value of the full budget, a snapshot of a window with 300
// controls on the simulated desktop, and the interruption monitor's hook decision.
#include "assistant/accessibility.h"
#include "assistant/contracts.h"
#include "assistant/input_monitor.h"
#include "platform/input_tag.h"

#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "platform/sim/messages.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

using vesk::assistant::Json;

// 1,024 members of about 128 units each: the whole 131,072-unit budget, less a little.
Json full_budget() {
  Json value = Json::object();
  for (int i = 0; i < 1024; ++i) {
    Json row = Json::object();
    row["id"] = std::to_string(i);
    row["name"] = std::string(96, 'n');
    row["on"] = (i % 2) == 0;
    value["k" + std::to_string(i)] = row;
  }
  return value;
}

void BM_FreezeFullBudget(benchmark::State& state) {
  const Json value = full_budget();
  for (auto _ : state) benchmark::DoNotOptimize(vesk::assistant::freeze(value));
}
BENCHMARK(BM_FreezeFullBudget)->Unit(benchmark::kMillisecond);

void BM_FreezeTextFullBudget(benchmark::State& state) {
  const std::string text = full_budget().dump();
  for (auto _ : state) benchmark::DoNotOptimize(vesk::assistant::freeze_text(text));
}
BENCHMARK(BM_FreezeTextFullBudget)->Unit(benchmark::kMillisecond);

void BM_Snapshot300(benchmark::State& state) {
  auto desk = vesk::sim::Desktop::create();
  vesk::sim::install_desktop(desk);
  desk->add_process({900, u"C:\\Apps\\Form.exe"});
  vesk::sim::WindowSpec w;
  w.process_id = 900;
  w.thread_id = 901;
  w.rect = {0, 0, 1200, 900};
  w.title = u"Form";
  const auto window = desk->add_window(w);
  desk->set_foreground(window);
  const auto root = desk->window_element(window);
  for (int i = 0; i < 300; ++i) {
    vesk::sim::ElementSpec e;
    e.name = u"Control " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
    e.rect = {10, 10 + i, 200, 30 + i};
    switch (i % 4) {
      case 0:
        e.control_type = vesk::os::UIA_EditControlTypeId;
        e.text = vesk::sim::TextSpec{};
        e.text->value = u"value";
        e.text->value_pattern = true;
        e.control.keyboard_focusable = true;
        break;
      case 1:
        e.control_type = vesk::os::UIA_ButtonControlTypeId;
        e.control.invoke = true;
        break;
      case 2:
        e.control_type = vesk::os::UIA_CheckBoxControlTypeId;
        e.control.toggle_state = 1;
        break;
      default:
        e.control_type = vesk::os::UIA_TextControlTypeId;
    }
    desk->add_element(root, e);
  }
  vesk::assistant::WindowsAccessibility provider;
  const auto target = vesk::assistant::WindowsAccessibility::identity(window);
  for (auto _ : state) benchmark::DoNotOptimize(provider.snapshot(target, nullptr));
}
BENCHMARK(BM_Snapshot300)->Unit(benchmark::kMillisecond);

// What one hook call decides for a key press: the event's fields against the tag.
void BM_HookDecision(benchmark::State& state) {
  vesk::os::KBDLLHOOKSTRUCT record;
  record.vkCode = 65;
  record.flags = vesk::os::LLKHF_INJECTED;
  record.dwExtraInfo = vesk::assistant::INPUT_TAG;
  std::uint32_t message = 0x0100;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::assistant::InputMonitor::is_intervention(
        vesk::assistant::InputKind::Keyboard, message, record.flags, record.dwExtraInfo));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HookDecision);

// A whole key press through the simulated low-level hook chain to the monitor's own thread and back.
void BM_HookRoundTrip(benchmark::State& state) {
  auto desk = vesk::sim::Desktop::create();
  vesk::sim::install_desktop(desk);
  auto layer = vesk::sim::install_messages(desk);
  std::atomic<int> interruptions{0};
  vesk::assistant::InputMonitor monitor([&] { ++interruptions; });
  monitor.start();
  for (auto _ : state) layer->inject_key(vesk::sim::injected_key(65, true, vesk::assistant::INPUT_TAG));
  monitor.close();
}
BENCHMARK(BM_HookRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
