// The test programs' main: a QApplication on the offscreen platform with the standard two screens
// (support/screen_set.h), then GoogleTest.
#include "support/screen_set.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  vesk::test::ScreenSet::start_platform();
  QApplication app(argc, argv);
  vesk::test::ScreenSet::platform_started();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
