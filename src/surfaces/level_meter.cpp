/*
 * Keeps two records of the same input: a smoothed history and a list of raw, timed samples. push
 * writes both and trims them by count and by age. heights then reads the raw samples for the noise
 * floor and the smoothed ones for the bars.
 */
#include "surfaces/level_meter.h"

#include <algorithm>
#include <cmath>

namespace vesk::surfaces::theme {

LevelMeter::LevelMeter(int size_, double attack_, double release_, double floor_window_)
    : size(size_), attack(attack_), release(release_), floor_window(floor_window_) {}

void LevelMeter::reset() {
  history.clear();
  floor_samples.clear();
  _last_t.reset();
}

void LevelMeter::push(double level, double now) {
  level = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
  const double previous = history.empty() ? level : history.back();
  const double dt = _last_t ? std::max(0.0, now - *_last_t) : 0.0;
  _last_t = now;
  const double tau = level >= previous ? attack : release;
  // The first push, and one at the same or an earlier time, takes the level unsmoothed.
  const double smoothed = dt <= 0 ? level : previous + (level - previous) * (1 - std::exp(-dt / tau));
  history.push_back(smoothed);
  while (static_cast<int>(history.size()) > std::max(0, size)) history.pop_front();

  while (!floor_samples.empty() && now - floor_samples.front().first > floor_window) floor_samples.pop_front();
  floor_samples.emplace_back(now, level);
}

std::vector<double> LevelMeter::heights(int count) const {
  const int n = std::max(0, count);
  if (history.empty()) return std::vector<double>(static_cast<std::size_t>(n), 0.03);

  // The floor: the quietest of the samples before the newest, once there are enough of them.
  double floor = 0.0;
  // The newest sample is left out, so a sudden drop does not set the floor at once.
  const int older = static_cast<int>(floor_samples.size()) - 1;
  if (older >= METER_FLOOR_MIN_SAMPLES) {
    floor = floor_samples.front().second;
    for (int i = 0; i < older; ++i) floor = std::min(floor, floor_samples[i].second);
    floor = std::min(floor, 0.9);
  }

  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  const double mid = (n - 1) / 2.0;
  const int last = static_cast<int>(history.size()) - 1;
  for (int i = 0; i < n; ++i) {
    // Five bars get ages 2, 1, 0, 1, 2; with a short history the outer bars repeat the oldest
    // level.
    const int age = std::min(static_cast<int>(std::nearbyint(std::abs(i - mid))), last);
    const double level = history[last - age];
    // With floor 0.2, a level of 0.4 becomes 0.2 / 0.8 = 0.25, and the root draws it at 0.5.
    const double lifted = std::max(0.0, level - floor) / std::max(0.000001, 1 - floor);
    out.push_back(std::clamp(std::sqrt(lifted), 0.03, 1.0));
  }
  return out;
}

// Times restart at 0, so this belongs on a meter that was just reset.
void LevelMeter::seed(const std::vector<double>& levels, double step) {
  for (std::size_t i = 0; i < levels.size(); ++i) push(levels[i], static_cast<double>(i) * step);
}

}  // namespace vesk::surfaces::theme
