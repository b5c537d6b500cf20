#pragma once
// The simulated editor most tests aim at: a frame of editor.exe (pid 4242, thread 7001) whose child
// control holds the keyboard focus. Header-only: the tests that include it link the simulated desktop.

#include "platform/sim/desktop.h"

namespace vesk::test {

struct EditorWindows {
  os::Hwnd frame = 0;
  os::Hwnd control = 0;
  os::Rect control_rect{};
};

inline EditorWindows add_editor_windows(sim::Desktop& desk) {
  sim::WindowSpec frame;
  frame.process_id = 4242;
  frame.thread_id = 7001;
  frame.title = u"Notes - Editor";
  frame.class_name = u"EditorFrame";
  frame.rect = {100, 80, 1300, 880};
  EditorWindows out;
  out.frame = desk.add_window(frame);
  sim::WindowSpec child;
  child.parent = out.frame;
  child.process_id = 4242;
  child.thread_id = 7001;
  child.class_name = u"Edit";
  child.rect = {108, 111, 1292, 872};
  out.control = desk.add_window(child);
  out.control_rect = child.rect;
  desk.focus(out.control);
  return out;
}

}  // namespace vesk::test
