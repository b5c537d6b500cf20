#pragma once
// The simulated desktop's actionable patterns: Invoke, ExpandCollapse, Toggle and SelectionItem,
// which change the tree, and the effects an Invoke can be scripted with.

#include "platform/sim/desktop.h"

#include <memory>

namespace vesk::sim {

// The pattern `pattern_id` of the node when its ControlSpec offers it; a bare pattern object when its
// interface is missing; null otherwise. Made for, and usable only on, the calling thread.
os::PatternPtr control_pattern(const std::shared_ptr<Desktop>& desktop, const NodePtr& node, int pattern_id);

// Scripted Invoke effects, each run after the invoke.
void invoke_renames(const std::shared_ptr<Desktop>& desktop, const NodePtr& invoked, const NodePtr& target,
                    std::u16string name);
void invoke_removes(const std::shared_ptr<Desktop>& desktop, const NodePtr& invoked, const NodePtr& target);
void invoke_sets_value(const std::shared_ptr<Desktop>& desktop, const NodePtr& invoked, const NodePtr& target,
                       std::u16string value);

}  // namespace vesk::sim
