// A failure inside a paint is stopped at the paint and logged once per call site.
#include "surfaces/paint_guard.h"

#include "core/log.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(PaintGuard, StopsAFailureAndLogsItOnce) {
  int lines = 0;
  const int observer = vesk::log::add_observer([&](vesk::log::Level level, const QString& m) {
    if (m.startsWith("paint failed in Probe: ")) {
      ++lines;
      EXPECT_EQ(level, vesk::log::Level::Error);
      EXPECT_TRUE(m.contains("runtime_error")) << m.toStdString();
    }
  });
  int painted = 0;
  for (int frame = 0; frame < 3; ++frame) {
    vesk::surfaces::guarded_paint("Probe", [&] {
      ++painted;
      throw std::runtime_error("broken frame");
    });
  }
  vesk::log::remove_observer(observer);
  EXPECT_EQ(painted, 3);
  EXPECT_EQ(lines, 1);
}
