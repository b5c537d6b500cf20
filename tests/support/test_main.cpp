// The test programs' main: a QApplication on the offscreen platform with the standard two screens
// (support/screen_set.h), then GoogleTest.
#include "support/exit_after_run.h"
#include "support/screen_set.h"

#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  // Every temporary file and folder of a test (and of the programs it starts) goes under the build
  // tree, never into the machine's shared temporary folder.
  if (QDir().mkpath(QStringLiteral(VESK_TEST_TMP_DIR))) setenv("TMPDIR", VESK_TEST_TMP_DIR, 1);
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  vesk::test::ScreenSet::start_platform();
  QApplication app(argc, argv);
  vesk::test::ScreenSet::platform_started();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // A program that asked to leave right after its tests skips the teardown at exit; leaks are
  // looked for first, while everything still held is reachable.
  if (vesk::test::exit_after_run()) {
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(result);
  }
  return result;
}
