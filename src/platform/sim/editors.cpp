/*
 * Turns simulated key input into text edits on the desktop's focused field. Key batches from the
 * desktop reach on_input, which tracks Ctrl and runs one paste for each V pressed while it is
 * down. A paste reads the clipboard and the field's paste mode, then either edits the field
 * through apply or holds the text until deliver_late. Typing shares apply but skips the clipboard.
 * The mutex guards the Ctrl flag, the paste count and the held texts, while field contents change
 * inside the desktop's edit.
 */
#include "platform/sim/editors.h"

#include <algorithm>

namespace vesk::sim {

namespace {
constexpr int VK_CONTROL = 17;
constexpr int VK_LCONTROL = 162;
constexpr int VK_RCONTROL = 163;
constexpr int VK_V = 86;

bool is_white(char16_t c) { return c == u' ' || c == u'\t' || c == 0x00A0 || c == u'\n' || c == u'\r'; }
}  // namespace

std::shared_ptr<Editors> Editors::attach(const std::shared_ptr<Desktop>& desktop,
                                         const std::shared_ptr<SimClipboard>& clipboard) {
  auto editors = std::shared_ptr<Editors>(new Editors());
  editors->desktop_ = desktop;
  editors->clipboard_ = clipboard;
  // The desktop keeps its editors; they hold the desktop and the clipboard only weakly.
  desktop->on_send_input([editors](const std::vector<os::Input>& inputs) { editors->on_input(inputs); });
  // The clipboard's callbacks capture the desktop weakly, so they do not extend its life. Once it
  // is gone, the setter does nothing and the getter answers 0.
  std::weak_ptr<Desktop> weak_desktop = desktop;
  clipboard->attach(
      [weak_desktop](os::Hwnd window) {
        if (auto d = weak_desktop.lock()) d->set_clipboard_open_by(window);
      },
      [weak_desktop]() -> os::Hwnd {
        auto d = weak_desktop.lock();
        return d ? d->open_clipboard_window() : 0;
      });
  return editors;
}

void Editors::on_input(const std::vector<os::Input>& inputs) {
  // Pastes are counted under the lock and run after it is released, because paste locks the same
  // non-recursive mutex to hold a late text. The Ctrl flag is a member, so Ctrl and V may arrive
  // in separate batches.
  int pastes = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& input : inputs) {
      if (input.type != os::INPUT_KEYBOARD) continue;
      const int vk = input.u.ki.wVk;
      const bool up = (input.u.ki.dwFlags & os::KEYEVENTF_KEYUP) != 0;
      if (vk == VK_CONTROL || vk == VK_LCONTROL || vk == VK_RCONTROL) {
        ctrl_down_ = !up;
      } else if (vk == VK_V && !up && ctrl_down_) {
        ++pastes_seen_;
        ++pastes;
      }
    }
  }
  for (int i = 0; i < pastes; ++i) paste();
}

NodePtr Editors::paste_target() const {
  auto desktop = desktop_.lock();
  return desktop ? desktop->focused_text_field() : nullptr;
}

bool Editors::paste() {
  auto clipboard = clipboard_.lock();
  if (!clipboard) return false;
  const auto text = clipboard->text();
  NodePtr node = paste_target();
  if (!node || !text.has_value()) return false;
  auto desktop = desktop_.lock();
  if (!desktop) return false;
  PasteMode mode = PasteMode::Normal;
  bool read_only = false;
  desktop->edit([&] {
    mode = node->spec.text->paste;
    read_only = node->spec.text->read_only;
  });
  if (read_only || mode == PasteMode::Ignore) return false;
  if (mode == PasteMode::Late) {
    // The text is copied now, so a later clipboard change does not alter what deliver_late
    // inserts.
    std::lock_guard lock(mutex_);
    held_.push_back(Held{node, *text});
    return true;
  }
  apply(node, *text, mode);
  return true;
}

int Editors::deliver_late() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mutex_);
    // Swapping the list out lets the edits run without the mutex, and a paste held meanwhile waits
    // for the next call. Entries whose node no longer exists are dropped uncounted.
    held.swap(held_);
  }
  int applied = 0;
  for (auto& h : held) {
    if (auto node = h.node.lock()) {
      apply(node, h.text, PasteMode::Normal);
      ++applied;
    }
  }
  return applied;
}

void Editors::type(const std::u16string& text) {
  if (NodePtr node = paste_target()) apply(node, text, PasteMode::Normal);
}

int Editors::pastes_seen() const {
  std::lock_guard lock(mutex_);
  return pastes_seen_;
}

void Editors::apply(const NodePtr& node, std::u16string text, PasteMode mode) {
  auto desktop = desktop_.lock();
  if (!desktop) return;
  // Each pair of line feeds becomes one: "a\n\nb" turns into "a\nb", and four in a row become two.
  if (mode == PasteMode::OneLineBreak) {
    std::u16string rendered;
    for (std::size_t i = 0; i < text.size(); ++i) {
      rendered.push_back(text[i]);
      if (text[i] == u'\n' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    }
    text = rendered;
  }
  if (mode == PasteMode::DropLeadingSpace && !text.empty() && text.front() == u' ') text.erase(0, 1);
  desktop->edit([&] {
    if (!node->alive || !node->spec.text.has_value()) return;
    TextSpec& spec = *node->spec.text;
    const int n = static_cast<int>(spec.value.size());
    // Without a selection the text goes at the end. Otherwise the first selection is used, ordered
    // by min and max since it may run backwards, and clamped to the current length. With "hello"
    // and selection {4, 1}, inserting "X" replaces offsets 1 to 4, giving "hXo" with the caret at
    // 2.
    int start = n;
    int end = n;
    if (!spec.selections.empty()) {
      start = std::clamp(std::min(spec.selections.front().first, spec.selections.front().second), 0, n);
      end = std::clamp(std::max(spec.selections.front().first, spec.selections.front().second), 0, n);
    }
    spec.value.replace(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start), text);
    const int caret = start + static_cast<int>(text.size());
    // Looks at the character just after the inserted text, so this must follow the replacement. At
    // most one white character is removed, and none when the caret is at the end.
    if (mode == PasteMode::DropSpaceAfter && caret < static_cast<int>(spec.value.size()) &&
        is_white(spec.value[static_cast<std::size_t>(caret)]))
      spec.value.erase(static_cast<std::size_t>(caret), 1);
    spec.selections = {{caret, caret}};
    spec.caret.reset();
  });
}

}  // namespace vesk::sim
