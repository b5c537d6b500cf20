#pragma once
// A fresh simulated desktop per test, installed as the operating system, with the focus probe of the
// previous test stopped; and a small editor to aim at.

#include "platform/accessibility.h"
#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "support/sim_editor.h"

#include <gtest/gtest.h>

#include <memory>

namespace vesk::test {

class DesktopTest : public ::testing::Test {
 public:
  void SetUp() override {
    platform::accessibility::retire_probe(2.0);
    desk = sim::Desktop::create();
    sim::install_desktop(desk);
  }
  void TearDown() override {
    desk->release_gates();
    platform::accessibility::retire_probe(2.0);
  }

  // An editor in front: a frame (pid 4242, thread 7001) whose child field has the keyboard focus and
  // a UI Automation Edit element with text.
  void add_editor() {
    desk->add_process({4242, u"C:\\Program Files\\App\\Editor.EXE"});
    const EditorWindows windows = add_editor_windows(*desk);
    editor = windows.frame;
    field = windows.control;
    desk->set_thread_layout(7001, 0x04070407);
    sim::ElementSpec e;
    e.class_name = u"EditorDocument";
    e.control_type = os::UIA_EditControlTypeId;
    e.runtime_id = os::RuntimeId{42, 7, 4, 1};
    e.rect = windows.control_rect;
    sim::TextSpec t;
    t.value = u"Dear team,\nThe draft";
    t.layout = {116, 119, 8, 20, 2, true};
    e.text = t;
    text = desk->add_element(desk->window_element(field), e);
    desk->set_focused_element(text);
  }

  std::shared_ptr<sim::Desktop> desk;
  os::Hwnd editor = 0;
  os::Hwnd field = 0;
  sim::NodePtr text;
};

}  // namespace vesk::test
