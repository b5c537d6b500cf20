/*
 * Provides the invoke, expand, toggle and selection objects for an element, plus ready-made
 * effects for invoking one. control_pattern decides from the node's ControlSpec which object to
 * give. The objects keep no copy of the control's state: each call passes through Base::enter and
 * then reads or changes the node under the desktop's lock. The invoke_ helpers store a function on
 * the node, which SimInvoke runs later.
 */
#include "platform/sim/control_patterns.h"

#include <thread>

namespace vesk::sim {

namespace {

// The calls of one pattern object: the thread check, the call's rules, then the node's own state.
class Base {
 public:
  Base(std::shared_ptr<Desktop> desktop, NodePtr node) : desktop_(std::move(desktop)), node_(std::move(node)) {}
  // Each pattern call starts here. It checks the thread, passes the call to the desktop, then
  // fails if the element is gone or the call's name is listed in the node's failing set. The lock
  // is released on return, so callers take it again before they touch the node.
  void enter(const char* call) const {
    if (std::this_thread::get_id() != owner_) desktop_->wrong_thread(call);
    desktop_->enter(call);
    std::lock_guard lock(desktop_->lock());
    if (!node_->alive) throw os::ComError(os::UIA_E_ELEMENTNOTAVAILABLE);
    if (node_->spec.failing.count(call) != 0) throw os::ComError(os::E_FAIL);
  }

 protected:
  // A changing call on a disabled element fails as the facility's does.
  void enabled_locked() const {
    if (!node_->spec.control.enabled) throw os::ComError(os::UIA_E_ELEMENTNOTENABLED);
  }
  std::shared_ptr<Desktop> desktop_;
  NodePtr node_;
  // Set when the object is built, so the thread that asked for the pattern is the one expected to
  // use it.
  std::thread::id owner_ = std::this_thread::get_id();
};

class SimInvoke final : public os::InvokePattern, Base {
 public:
  using Base::Base;
  void invoke() override {
    enter("Invoke");
    std::function<void()> effect;
    {
      std::lock_guard lock(desktop_->lock());
      enabled_locked();
      // The effect is copied under the lock and run after it is released, because effects such as
      // those below go back into the desktop to edit it. The copy also lets an effect replace
      // on_invoke while it runs.
      effect = node_->spec.control.on_invoke;
    }
    if (effect) effect();
  }
};

class SimExpandCollapse final : public os::ExpandCollapsePattern, Base {
 public:
  using Base::Base;
  int current_expand_collapse_state() override {
    enter("CurrentExpandCollapseState");
    std::lock_guard lock(desktop_->lock());
    return node_->spec.control.expand_state.value_or(os::ExpandCollapseState_LeafNode);
  }
  void expand() override { change("Expand", os::ExpandCollapseState_Expanded); }
  void collapse() override { change("Collapse", os::ExpandCollapseState_Collapsed); }

 private:
  // The enabled check comes first, so a disabled leaf reports that it is not enabled rather than
  // not supported. Asking for the state it already has succeeds and changes nothing.
  void change(const char* call, int state) {
    enter(call);
    std::lock_guard lock(desktop_->lock());
    enabled_locked();
    if (node_->spec.control.expand_state.value_or(os::ExpandCollapseState_LeafNode) == os::ExpandCollapseState_LeafNode)
      throw os::ComError(os::UIA_E_NOTSUPPORTED);
    node_->spec.control.expand_state = state;
  }
};

class SimToggle final : public os::TogglePattern, Base {
 public:
  using Base::Base;
  int current_toggle_state() override {
    enter("CurrentToggleState");
    std::lock_guard lock(desktop_->lock());
    return node_->spec.control.toggle_state.value_or(os::ToggleState_Off);
  }
  void toggle() override {
    enter("Toggle");
    std::lock_guard lock(desktop_->lock());
    enabled_locked();
    ControlSpec& c = node_->spec.control;
    const int state = c.toggle_state.value_or(os::ToggleState_Off);
    // Off, On, then Indeterminate for a three-state box, then Off again.
    if (state == os::ToggleState_Off) c.toggle_state = os::ToggleState_On;
    else if (state == os::ToggleState_On) c.toggle_state = c.three_state ? os::ToggleState_Indeterminate : os::ToggleState_Off;
    else c.toggle_state = os::ToggleState_Off;
  }
};

class SimSelectionItem final : public os::SelectionItemPattern, Base {
 public:
  using Base::Base;
  bool current_is_selected() override {
    enter("CurrentIsSelected");
    std::lock_guard lock(desktop_->lock());
    return node_->spec.control.selected.value_or(false);
  }
  void select() override {
    enter("Select");
    std::lock_guard lock(desktop_->lock());
    enabled_locked();
    // One selected item among its siblings.
    if (auto parent = node_->parent.lock()) {
      for (const NodePtr& sibling : parent->children) {
        // Siblings that carry no selected state are left alone, so they do not start to offer the
        // pattern. The loop also clears this node, which is why its own flag is set afterwards.
        if (sibling->spec.control.selected.has_value()) sibling->spec.control.selected = false;
      }
    }
    node_->spec.control.selected = true;
  }
};

// A pattern object that answers no interface of its kind.
class Bare final : public os::Pattern {};

}  // namespace

// Null means the element does not offer the pattern; a Bare object means it offers the pattern but
// the specific interface is missing. The missing interface is looked at only for a pattern that is
// offered.
os::PatternPtr control_pattern(const std::shared_ptr<Desktop>& desktop, const NodePtr& node, int pattern_id) {
  const ControlSpec& c = node->spec.control;
  bool offered = false;
  switch (pattern_id) {
    case os::UIA_InvokePatternId: offered = c.invoke; break;
    case os::UIA_ExpandCollapsePatternId: offered = c.expand_state.has_value(); break;
    case os::UIA_TogglePatternId: offered = c.toggle_state.has_value(); break;
    case os::UIA_SelectionItemPatternId: offered = c.selected.has_value(); break;
    default: break;
  }
  if (!offered) return nullptr;
  if (c.missing_interfaces.count(pattern_id) != 0) return std::make_shared<Bare>();
  switch (pattern_id) {
    case os::UIA_InvokePatternId: return std::make_shared<SimInvoke>(desktop, node);
    case os::UIA_ExpandCollapsePatternId: return std::make_shared<SimExpandCollapse>(desktop, node);
    case os::UIA_TogglePatternId: return std::make_shared<SimToggle>(desktop, node);
    // Only the selection item can get here, since an unknown id has already returned null.
    default: return std::make_shared<SimSelectionItem>(desktop, node);
  }
}

// Replaces whatever effect the invoked node had. The effect is stored inside a node, so it holds
// weak pointers: strong ones could form a cycle that keeps the desktop or the nodes alive. If
// either is gone when the effect runs, nothing happens.
void invoke_renames(const std::shared_ptr<Desktop>& desktop, const NodePtr& invoked, const NodePtr& target,
                    std::u16string name) {
  std::weak_ptr<Desktop> weak = desktop;
  std::weak_ptr<Node> node = target;
  desktop->edit([&] {
    invoked->spec.control.on_invoke = [weak, node, name] {
      auto d = weak.lock();
      auto n = node.lock();
      if (d && n) d->edit([&] { n->spec.name = name; });
    };
  });
}

// Follows the same weak-pointer rule as invoke_renames, so invoking again after the target has
// been freed does nothing.
void invoke_removes(const std::shared_ptr<Desktop>& desktop, const NodePtr& invoked, const NodePtr& target) {
  std::weak_ptr<Desktop> weak = desktop;
  std::weak_ptr<Node> node = target;
  desktop->edit([&] {
    invoked->spec.control.on_invoke = [weak, node] {
      auto d = weak.lock();
      auto n = node.lock();
      if (d && n) d->remove_element(n);
    };
  });
}

void invoke_sets_value(const std::shared_ptr<Desktop>& desktop, const NodePtr& invoked, const NodePtr& target,
                       std::u16string value) {
  std::weak_ptr<Desktop> weak = desktop;
  std::weak_ptr<Node> node = target;
  desktop->edit([&] {
    invoked->spec.control.on_invoke = [weak, node, value] {
      auto d = weak.lock();
      auto n = node.lock();
      if (!d || !n) return;
      d->edit([&] {
        // Chosen when the effect runs, not when it is installed: an element with a text pattern
        // gets the new text there, any other gets it as its plain value.
        if (n->spec.text) n->spec.text->value = value;
        else n->spec.value = value;
      });
    };
  });
}

// A thread whose entry has a count of zero or less answers none, just like a thread with no entry.
std::optional<Dword> Desktop::apartment_of(std::thread::id thread) const {
  std::lock_guard lock(mutex_);
  auto it = apartments_.find(thread);
  if (it == apartments_.end() || it->second.second <= 0) return std::nullopt;
  return it->second.first;
}

}  // namespace vesk::sim
