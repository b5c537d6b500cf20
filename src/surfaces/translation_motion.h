#pragma once
// The timing curves of the translation reveal: the sweep that brings a translation in from the top
// of the caption to its bottom, and the soft light that travels down the caption while a translation
// is on its way. Pure functions of times in milliseconds and lengths in pixels; no widgets.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace vesk::surfaces::translation_motion {

inline constexpr double WIPE_MS = 520.0;
inline constexpr double SHIMMER_MS = 1500.0;
inline constexpr double GLOW_HEIGHT = 26.0;
inline constexpr double DISSOLVE_HEIGHT = 30.0;
inline constexpr int DISSOLVE_STEPS = 8;
inline constexpr double SHIMMER_HEIGHT = 64.0;
inline constexpr double SHIMMER_ALPHA = 0.16;
inline constexpr double GLOW_ALPHA = 0.34;

// 0 to 1 with zero speed and zero acceleration at both ends.
inline double smootherstep(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * t * (t * (6.0 * t - 15.0) + 10.0);
}

inline double wipe_progress(double elapsed_ms, double duration_ms = WIPE_MS) {
  if (duration_ms <= 0) return 1.0;
  return smootherstep(std::max(elapsed_ms, 0.0) / duration_ms);
}

// The edge's distance from the top of the text: from 13 px above it to 13 px below it.
inline double wipe_edge(double elapsed_ms, double height, double duration_ms = WIPE_MS) {
  return -GLOW_HEIGHT / 2.0 + (std::max(height, 0.0) + GLOW_HEIGHT) * wipe_progress(elapsed_ms, duration_ms);
}

// The edge's opacity: up quickly, down again before the edge leaves, exactly 0 at both ends.
inline double wipe_alpha(double elapsed_ms, double duration_ms = WIPE_MS) {
  const double p = duration_ms <= 0 ? 1.0 : std::clamp(elapsed_ms / duration_ms, 0.0, 1.0);
  // sin(pi) is not 0 in floating point; the ends are the sweep's own rest.
  if (p <= 0.0 || p >= 1.0) return 0.0;
  return GLOW_ALPHA * std::pow(std::max(std::sin(std::numbers::pi * p), 0.0), 0.65);
}

inline bool wipe_done(double elapsed_ms, double duration_ms = WIPE_MS) { return elapsed_ms >= duration_ms; }

// The top and bottom of the waiting light from the top of the text: from wholly above the text to
// wholly below it, so the loop has no visible seam.
inline std::pair<double, double> shimmer_span(double elapsed_ms, double height, double period_ms = SHIMMER_MS,
                                              double band = SHIMMER_HEIGHT) {
  height = std::max(height, 0.0);
  if (period_ms <= 0) return {0.0, height};
  const double phase = std::fmod(std::max(elapsed_ms, 0.0), period_ms) / period_ms;
  const double centre = -band + (height + 2.0 * band) * smootherstep(phase);
  return {centre - band / 2.0, centre + band / 2.0};
}

}  // namespace vesk::surfaces::translation_motion
