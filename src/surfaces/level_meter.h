#pragma once
// Turns a dictation's microphone levels into bar heights: an attack/release envelope, a noise floor
// taken from the last two seconds, and a square root that lifts quiet speech. Times are only ever
// subtracted from one another; the meter reads no clock itself.

#include "surfaces/theme.h"

#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::surfaces::theme {

class LevelMeter {
 public:
  explicit LevelMeter(int size = METER_HISTORY, double attack = METER_ATTACK, double release = METER_RELEASE,
                      double floor_window = METER_FLOOR_WINDOW);

  // Forgets every level; a new recording starts from here.
  void reset();
  // One real level at `now` seconds. NaN counts as silence; other values are clamped to 0..1.
  void push(double level, double now);
  // The heights of `count` bars, mirrored about the centre (the newest level in the middle); pure.
  std::vector<double> heights(int count = 5) const;
  // Pushes `levels` at the synthetic times 0, step, 2 step, … (for previews without a microphone).
  void seed(const std::vector<double>& levels, double step = 0.12);

  int size;
  double attack;
  double release;
  double floor_window;
  std::deque<double> history;                          // smoothed levels, oldest first
  std::deque<std::pair<double, double>> floor_samples;  // (time, raw level)
  std::optional<double> _last_t;
};

}  // namespace vesk::surfaces::theme
