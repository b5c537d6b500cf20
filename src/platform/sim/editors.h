#pragma once
// The editors behind the simulated fields. A Ctrl+V that SendInput delivers puts the clipboard's text
// into the focused field the way that field's editor does (TextSpec::paste): replacing the selection
// and leaving the caret after it, or rendering it its own way, late, or not at all. Attaching also
// joins the clipboard to the desktop, so the window that holds the clipboard open is one fact.

#include "platform/sim/clipboard.h"
#include "platform/sim/desktop.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::sim {

class Editors : public std::enable_shared_from_this<Editors> {
 public:
  static std::shared_ptr<Editors> attach(const std::shared_ptr<Desktop>& desktop,
                                         const std::shared_ptr<SimClipboard>& clipboard);

  // The field a paste or typing goes to: the focused element when it has text, else its one
  // descendant with the keyboard focus and text (an editor inside a WinUI host); null for none.
  NodePtr paste_target() const;
  // Puts the clipboard's text into the focused field as its editor takes a paste. Answers whether
  // the paste reached a field (a held late paste counts).
  bool paste();
  // Applies the pastes that late editors are holding; answers how many were applied.
  int deliver_late();
  // The owner types at the field's selection (no clipboard).
  void type(const std::u16string& text);
  // How many Ctrl+V presses SendInput delivered.
  int pastes_seen() const;

 private:
  Editors() = default;
  void on_input(const std::vector<os::Input>& inputs);
  void apply(const NodePtr& node, std::u16string text, PasteMode mode);

  std::weak_ptr<Desktop> desktop_;
  std::weak_ptr<SimClipboard> clipboard_;
  mutable std::mutex mutex_;
  bool ctrl_down_ = false;
  int pastes_seen_ = 0;
  struct Held {
    std::weak_ptr<Node> node;
    std::u16string text;
  };
  std::vector<Held> held_;
};

}  // namespace vesk::sim
