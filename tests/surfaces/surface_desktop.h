#pragma once
// The floating surfaces on the simulated desktop: a fresh desktop per test whose monitors follow the
// two standard offscreen screens, the program's own windows registered with it, and an editor in
// front whose field holds the focus, so a test can check that a surface never takes it.

#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "platform/win32.h"
#include "support/own_windows.h"
#include "support/screen_set.h"
#include "support/sim_editor.h"
#include "support/sim_screens.h"

#include <gtest/gtest.h>

#include <memory>

namespace vesk::test {

inline const QString DISPLAY1 = QStringLiteral("\\\\.\\DISPLAY1");
inline const QString DISPLAY2 = QStringLiteral("\\\\.\\DISPLAY2");

class SurfaceDesktopTest : public ::testing::Test {
 public:
  void SetUp() override {
    desk = sim::Desktop::create();
    sim::install_desktop(desk);
    screens = std::make_unique<ScreenSet>();
    mirror_screens(*screens, desk);
    own = std::make_unique<OwnWindowFilter>(desk);
    desk->add_process({4242, u"C:\\Program Files\\App\\Editor.EXE"});
    const EditorWindows windows = add_editor_windows(*desk);
    editor = windows.frame;
    field = windows.control;
  }
  void TearDown() override {
    own.reset();
    screens.reset();
    desk->release_gates();
  }

  // A target on the editor with the given window rectangle and caret, in physical pixels.
  platform::Target target(os::Rect rect, std::optional<platform::Caret> caret = std::nullopt) const {
    platform::Target t;
    t.hwnd = editor;
    t.focus = field;
    t.rect = rect;
    t.caret = caret;
    return t;
  }

  std::shared_ptr<sim::Desktop> desk;
  std::unique_ptr<ScreenSet> screens;
  std::unique_ptr<OwnWindowFilter> own;
  os::Hwnd editor = 0;
  os::Hwnd field = 0;
};

}  // namespace vesk::test
