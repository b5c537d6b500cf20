#pragma once
// A fresh simulated desktop per reader test, installed as the operating system, with a target
// program's window (pid 4242) to put hosts of text in, and an automation object for this thread.
// Every reader test ends by checking that nothing was selected, focused, scrolled or invoked and
// that no automation object crossed threads.

#include "platform/accessibility.h"
#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "platform/sim/reading_hosts.h"

#include <gtest/gtest.h>

#include <QString>

#include <memory>

namespace vesk::test {

inline QString qs(const std::u16string& text) { return QString::fromStdU16String(text); }
inline std::u16string us(const QString& text) { return text.toStdU16String(); }

class ReaderDesktopTest : public ::testing::Test {
 public:
  void SetUp() override {
    platform::accessibility::retire_probe(2.0);
    desk = sim::Desktop::create();
    sim::install_desktop(desk);
    desk->add_process({4242, u"C:\\Program Files\\App\\Viewer.EXE"});
    sim::WindowSpec w;
    w.process_id = 4242;
    w.thread_id = 7001;
    w.title = u"Viewer";
    w.rect = {0, 0, 1200, 900};
    window = desk->add_window(w);
    root = desk->window_element(window);
    desk->set_foreground(window);
    automation = platform::accessibility::uia_module()->create_automation();
  }
  void TearDown() override {
    desk->release_gates();
    EXPECT_EQ(desk->changing_calls(), 0) << "the reader changed the other program";
    EXPECT_EQ(desk->wrong_thread_calls(), 0) << "an automation object crossed lanes";
  }

  os::ElementPtr element(const sim::NodePtr& node) {
    // The element of a node, found through the tree as a reader finds it.
    os::ElementPtr found;
    const auto walker = automation->raw_view_walker();
    std::vector<os::ElementPtr> stack{automation->element_from_handle(window)};
    while (!stack.empty() && !found) {
      auto e = stack.back();
      stack.pop_back();
      if (e->runtime_id() == node->spec.runtime_id.value_or(os::RuntimeId{})) found = e;
      for (auto c = walker->get_first_child_element(e); c; c = walker->get_next_sibling_element(c)) stack.push_back(c);
    }
    return found;
  }

  std::shared_ptr<sim::Desktop> desk;
  os::Hwnd window = 0;
  sim::NodePtr root;
  os::AutomationPtr automation;
};

}  // namespace vesk::test
