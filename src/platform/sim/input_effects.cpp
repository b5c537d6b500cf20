/*
 * Turns synthetic input sent to the desktop into edits of the focused text field and a log of
 * pointer events. attach registers a listener that passes each batch to on_input, which hands
 * keyboard entries to key and mouse entries to pointer. The held Ctrl flag, the cursor and the log
 * sit under mutex_, while text is changed inside the desktop's own edit call.
 */
#include "platform/sim/input_effects.h"

#include <algorithm>
#include <cmath>

namespace vesk::sim {

namespace {
constexpr std::uint32_t KEYUP = 0x2;
constexpr std::uint32_t UNICODE_KEY = 0x4;

// The selection as (start, end), clamped to the text.
std::pair<int, int> selection_of(const TextSpec& spec) {
  const int n = static_cast<int>(spec.value.size());
  // No selection counts as a caret at the end of the text.
  if (spec.selections.empty()) return {n, n};
  const auto [a, b] = spec.selections.front();
  // A selection made backwards is put in order first: (7, 3) in a text of 5 becomes (3, 5).
  return {std::clamp(std::min(a, b), 0, n), std::clamp(std::max(a, b), 0, n)};
}

}  // namespace

std::shared_ptr<InputEffects> InputEffects::attach(const std::shared_ptr<Desktop>& desktop) {
  auto effects = std::shared_ptr<InputEffects>(new InputEffects());
  effects->desktop_ = desktop;
  std::weak_ptr<InputEffects> weak = effects;
  desktop->on_send_input([weak](const std::vector<os::Input>& inputs) {
    if (auto live = weak.lock()) live->on_input(inputs);
  });
  return effects;
}

std::vector<PointerEvent> InputEffects::pointer_events() const {
  std::lock_guard lock(mutex_);
  return pointer_events_;
}

os::Point InputEffects::cursor() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

NodePtr InputEffects::field() const {
  auto desktop = desktop_.lock();
  return desktop ? desktop->focused_text_field() : nullptr;
}

void InputEffects::on_input(const std::vector<os::Input>& inputs) {
  for (const os::Input& input : inputs) {
    if (input.type == os::INPUT_KEYBOARD) key(input.u.ki);
    else if (input.type == os::INPUT_MOUSE) pointer(input.u.mi);
  }
}

void InputEffects::key(const os::KeybdInput& ki) {
  const bool up = (ki.dwFlags & KEYUP) != 0;
  bool ctrl = false;
  {
    std::lock_guard lock(mutex_);
    // The general, left and right Ctrl keys share one flag, so releasing either side clears it.
    if (ki.wVk == 17 || ki.wVk == 162 || ki.wVk == 163) {
      ctrl_down_ = !up;
      return;
    }
    ctrl = ctrl_down_;
  }
  // Text changes on the press, so other releases end here.
  if (up) return;
  NodePtr node = field();
  auto desktop = desktop_.lock();
  if (!node || !desktop) return;
  desktop->edit([&] {
    // Checked again inside the edit, because the node may have died or lost its text since field()
    // found it.
    if (!node->alive || !node->spec.text.has_value()) return;
    TextSpec& spec = *node->spec.text;
    const auto [start, end] = selection_of(spec);
    const bool unicode = (ki.dwFlags & UNICODE_KEY) != 0;
    if (unicode && !ctrl) {
      if (spec.read_only) return;
      // One UTF-16 unit replaces the selection: X typed over (1, 3) of "hello" gives "hXlo" with
      // the caret at 2.
      spec.value.replace(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start), 1, static_cast<char16_t>(ki.wScan));
      spec.selections = {{start + 1, start + 1}};
    } else if (ctrl && ki.wVk == 'A') {
      spec.selections = {{0, static_cast<int>(spec.value.size())}};
    } else if (ctrl && ki.wVk == 36) {
      spec.selections = {{0, 0}};
    } else if (!ctrl && ki.wVk == 8) {
      if (spec.read_only) return;
      // A caret at 3 erases the character from 2 to 3; at 0 the range is empty and nothing goes.
      const int from = start == end ? std::max(0, start - 1) : start;
      spec.value.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(end - from));
      spec.selections = {{from, from}};
    } else {
      return;
    }
    spec.caret.reset();
  });
}

void InputEffects::pointer(const os::MouseInput& mi) {
  auto desktop = desktop_.lock();
  if (!desktop) return;
  std::lock_guard lock(mutex_);
  // The move is applied before the buttons and the wheel, so these carry the new position when one
  // input holds both.
  if ((mi.dwFlags & 0x0001) != 0) {
    if ((mi.dwFlags & 0x8000) != 0) {
      // Absolute positions span the virtual screen from 0 to 65,535.
      const int left = desktop->system_metrics(76), top = desktop->system_metrics(77);
      const int width = desktop->system_metrics(78), height = desktop->system_metrics(79);
      // With left -1920 and width 3840, dx 0 gives -1920 and dx 65535 gives 1919, the last column.
      cursor_.x = left + static_cast<std::int32_t>(std::lround(mi.dx * (std::max(width, 2) - 1) / 65535.0));
      cursor_.y = top + static_cast<std::int32_t>(std::lround(mi.dy * (std::max(height, 2) - 1) / 65535.0));
    } else {
      cursor_.x += mi.dx;
      cursor_.y += mi.dy;
    }
    pointer_events_.push_back(PointerEvent{PointerEvent::Kind::Move, cursor_, 0, mi.dwExtraInfo});
  }
  const std::pair<std::uint32_t, PointerEvent::Kind> buttons[] = {
      {0x0002, PointerEvent::Kind::LeftDown},   {0x0004, PointerEvent::Kind::LeftUp},
      {0x0008, PointerEvent::Kind::RightDown},  {0x0010, PointerEvent::Kind::RightUp},
      {0x0020, PointerEvent::Kind::MiddleDown}, {0x0040, PointerEvent::Kind::MiddleUp}};
  for (const auto& [flag, kind] : buttons) {
    if ((mi.dwFlags & flag) != 0) pointer_events_.push_back(PointerEvent{kind, cursor_, 0, mi.dwExtraInfo});
  }
  if ((mi.dwFlags & 0x0800) != 0)
    pointer_events_.push_back(
        PointerEvent{PointerEvent::Kind::Wheel, cursor_, static_cast<std::int32_t>(mi.mouseData), mi.dwExtraInfo});
}

}  // namespace vesk::sim
