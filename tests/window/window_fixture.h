#pragma once
// A main window over a fresh data folder and simulated desktop: the desktop knows the window under
// its native id and mirrors its maximized state, drags are recorded, and the microphones are a list
// the test sets (or a lister that fails).

#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "platform/sim/system_drag.h"
#include "records/storage.h"
#include "support/own_windows.h"
#include "support/temp_dir.h"
#include "support/window_state_mirror.h"
#include "window/main_window.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace vesk::test {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk = sim::install_desktop(sim::Desktop::create());
    drags = sim::install_system_drags();
    own = std::make_unique<OwnWindowFilter>(desk);
    mirror = std::make_unique<MaximizedMirror>(desk);
    settings.reduced_motion = true;  // pictures and focus looks without waiting for motion
  }
  void TearDown() override {
    window.reset();
    mirror.reset();
    own.reset();
    os::install<os::NonClientInput>(nullptr);
  }

  window::WindowServices services() {
    window::WindowServices s;
    s.microphones = [this] {
      if (microphones_fail) throw std::runtime_error("audio layer down");
      return microphone_names;
    };
    s.animations_enabled = [] { return true; };
    s.identity = [this](QWidget*) { identity_attached_at = static_cast<int>(desk->dwm_calls().size()); };
    return s;
  }

  window::MainWindow& make(text::vocabulary::Vocabulary* vocabulary = nullptr) {
    window = std::make_unique<window::MainWindow>(settings, history, nullptr, nullptr, vocabulary, nullptr, services());
    return *window;
  }

  TempDataDir data;
  std::shared_ptr<sim::Desktop> desk;
  std::shared_ptr<sim::SystemDrags> drags;
  std::unique_ptr<OwnWindowFilter> own;
  std::unique_ptr<MaximizedMirror> mirror;
  records::Settings settings;
  records::History history;
  QStringList microphone_names;
  bool microphones_fail = false;
  int identity_attached_at = -1;
  std::unique_ptr<window::MainWindow> window;
};

}  // namespace vesk::test
