#pragma once
// What synthetic input does on the simulated desktop beyond pasting (editors.h): Unicode key events
// type into the focused field at its selection, Ctrl+A selects all of it, Backspace deletes the
// selection or the character before the caret, Ctrl+Home puts the caret at its start; pointer moves,
// button presses and releases and wheel turns are recorded with their screen positions.

#include "platform/sim/desktop.h"

#include <memory>
#include <mutex>
#include <vector>

namespace vesk::sim {

struct PointerEvent {
  enum class Kind { Move, LeftDown, LeftUp, RightDown, RightUp, MiddleDown, MiddleUp, Wheel };
  Kind kind = Kind::Move;
  os::Point position{};     // the physical screen point after the event
  std::int32_t wheel = 0;   // the signed wheel delta of a wheel turn
  std::uint64_t extra = 0;  // the sender's extra information
};

class InputEffects : public std::enable_shared_from_this<InputEffects> {
 public:
  // The desktop keeps the listener; it holds the effects weakly through the answer's owner.
  static std::shared_ptr<InputEffects> attach(const std::shared_ptr<Desktop>& desktop);

  std::vector<PointerEvent> pointer_events() const;
  os::Point cursor() const;
  // The field typing goes to: the focused element with text, else its focused descendant with text.
  NodePtr field() const;

 private:
  InputEffects() = default;
  void on_input(const std::vector<os::Input>& inputs);
  void key(const os::KeybdInput& ki);
  void pointer(const os::MouseInput& mi);

  std::weak_ptr<Desktop> desktop_;
  mutable std::mutex mutex_;
  bool ctrl_down_ = false;
  os::Point cursor_{};
  std::vector<PointerEvent> pointer_events_;
};

}  // namespace vesk::sim
