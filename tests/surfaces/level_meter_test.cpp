// The level meter: envelope, noise floor and the mirrored bars.
#include "surfaces/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using vesk::surfaces::theme::LevelMeter;

TEST(LevelMeter, PushEasesFromTheFirstLevelTakenUnchanged) {
  LevelMeter meter;
  EXPECT_EQ(meter.heights(), std::vector<double>(5, 0.03));  // nothing heard yet
  meter.push(std::numeric_limits<double>::quiet_NaN(), 1000.0);
  EXPECT_EQ(meter.history.back(), 0.0);  // NaN is silence, never a full bar
  meter.reset();
  meter.push(0.6, 1000.0);
  EXPECT_EQ(meter.history.back(), 0.6);  // the first push after a reset: no easing
  EXPECT_EQ(meter.heights(), std::vector<double>(5, std::sqrt(0.6)));  // one entry fills every bar
  meter.push(0.2, 1000.1);  // falling: release
  EXPECT_NEAR(meter.history.back(), 0.6 + (0.2 - 0.6) * (1 - std::exp(-0.1 / 0.18)), 1e-12);
  meter.push(1.7, 1000.15);  // rising and clamped: attack
  const double before = meter.history[1];
  EXPECT_NEAR(meter.history.back(), before + (1.0 - before) * (1 - std::exp(-0.05 / 0.04)), 1e-12);
  meter.push(0.5, 999.0);  // time going backwards counts as no time
  EXPECT_EQ(meter.history.back(), 0.5);
  meter.push(-2, 999.5);
  EXPECT_EQ(meter.floor_samples.back().second, 0.0);
  for (int i = 0; i < 9; ++i) meter.push(0.1, 1001.0 + i);
  EXPECT_EQ(meter.history.size(), 5u);
}

TEST(LevelMeter, FloorNeedsThreeOlderSamplesWithinTheWindow) {
  // Four samples before the newest, the quietest (0.1) at time 0; the newest at 1.99, 2.0 and 2.01 s.
  const struct {
    double newest_at;
    double floor;
  } cases[] = {{1.99, 0.1}, {2.0, 0.1}, {2.01, 0.5}};
  for (const auto& c : cases) {
    LevelMeter meter;
    meter.push(0.1, 0.0);
    meter.push(0.5, 0.5);
    meter.push(0.5, 1.0);
    meter.push(0.5, 1.5);
    meter.push(0.5, c.newest_at);
    const double level = meter.history.back();
    const double expected = std::clamp(std::sqrt(std::max(0.0, level - c.floor) / (1 - c.floor)), 0.03, 1.0);
    EXPECT_DOUBLE_EQ(meter.heights()[2], expected) << c.newest_at;
  }
  // Right after a reset a steady level still shows raised bars: two older samples are not enough.
  LevelMeter steady;
  for (int i = 0; i < 3; ++i) steady.push(0.4, 10.0 + 0.1 * i);
  EXPECT_DOUBLE_EQ(steady.heights()[2], std::sqrt(0.4));
  steady.push(0.4, 10.3);
  EXPECT_DOUBLE_EQ(steady.heights()[2], 0.03);  // now the room's level is the floor
  // The floor is capped at 0.9.
  LevelMeter loud;
  for (int i = 0; i < 5; ++i) loud.push(0.95, 0.1 * i);
  EXPECT_NEAR(loud.heights()[2], std::sqrt(0.05 / 0.1), 1e-9);
}

TEST(LevelMeter, BarsAreMirroredByAgeRoundedHalfToEven) {
  LevelMeter meter;
  meter.seed({0.09, 0.16, 0.25, 0.36, 0.49}, 10.0);  // far apart: each push lands fully
  // Five floor samples but 10 s apart: only the newest is in the window, so no floor.
  const auto h = [](double v) { return std::sqrt(v); };
  const auto five = meter.heights(5);
  const std::vector<double> expected5 = {h(0.25), h(0.36), h(0.49), h(0.36), h(0.25)};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(five[i], expected5[i], 1e-9) << i;
  // Four bars: mid 1.5, ages round 1.5 -> 2 and 0.5 -> 0.
  const auto four = meter.heights(4);
  const std::vector<double> expected4 = {h(0.25), h(0.49), h(0.49), h(0.25)};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(four[i], expected4[i], 1e-9) << i;
  // Nine bars reach past the history: the outer ones show the oldest entry.
  const auto nine = meter.heights(9);
  EXPECT_NEAR(nine[0], h(0.09), 1e-9);
  EXPECT_NEAR(nine[8], h(0.09), 1e-9);
  EXPECT_EQ(meter.heights(9), nine);  // pure
}
