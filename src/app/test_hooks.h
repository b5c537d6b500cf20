#pragma once
// Hooks that let the process tests see what a person would, honoured only in test builds
// (VESK_TEST_HOOKS); in every other build they do nothing.
//   VESK_TEST_MESSAGE_BOX=FILE  the second instance's message box appends its title and text to FILE
//                               instead of waiting for a person to close it.
//   VESK_TEST_FAULTS=FILE       once the event loop runs, one failure is raised in a Qt slot and one on
//                               a worker thread; a crash-log listener appends "heard N frames" to FILE
//                               for each, and "alive" follows once both have passed.

#include "app/app.h"

class QCoreApplication;

namespace vesk::app::test_hooks {

// The replacement message box, or nothing.
std::optional<MessageBox> message_box();
void arm_fault_probe(QCoreApplication* app);

}  // namespace vesk::app::test_hooks
