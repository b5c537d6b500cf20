/*
 * Turns loudness readings into the motion of a wave in two steps. `push` judges each reading
 * against the noise floor and sets a target; `advance` eases energy, flow and phase towards it.
 * They meet only in the target and the voice times, so they may run at different rates, but both
 * need seconds from the same clock.
 */
#include "speech/voice_wave.h"

#include <algorithm>
#include <cmath>

namespace vesk::speech {

VoiceWave::VoiceWave(std::optional<double> fixed_floor) : fixed_floor_(fixed_floor) { reset(); }

void VoiceWave::reset() {
  window_.clear();
  floor_ = fixed_floor_;
  target_ = 0.0;
  target_time_.reset();
  last_voice_ = 0.0;
  heard_voice_ = false;
  last_advance_.reset();
  last_history_.reset();
  history_.fill(0.0);
  energy_ = 0.0;
  flow_ = 0.0;
  phase_ = 0.0;
  speaking_ = false;
}

void VoiceWave::push(double level, double now) {
  if (std::isnan(level)) level = 0.0;
  level = std::clamp(level, 0.0, 1.0);
  // Pure silence stays out of the window, so a muted stretch cannot pull the learned floor down to
  // 0.
  if (level > SILENT) window_.emplace_back(now, level);
  std::erase_if(window_, [now](const auto& entry) { return now - entry.first > FLOOR_WINDOW; });

  bool learned = false;
  if (fixed_floor_) {
    floor_ = fixed_floor_;
    learned = true;
  } else if (window_.empty()) {
    floor_.reset();
  } else {
    double lowest = window_.front().second;
    for (const auto& entry : window_) lowest = std::min(lowest, entry.second);
    floor_ = lowest;
    learned = window_.size() >= static_cast<std::size_t>(FLOOR_SAMPLES);
  }

  // The margin decides in a quiet room, the ratio in a loud one: a floor of 0.01 needs more than
  // 0.04, a floor of 0.1 more than 0.25.
  const bool talking =
      floor_.has_value() && learned && level > std::max(*floor_ * TALK_RATIO, *floor_ + TALK_MARGIN);
  if (talking) {
    last_voice_ = now;
    heard_voice_ = true;
    // Level 0.3 over a floor of 0.1 gives 0.222, and a target of about 0.56; the square root lifts
    // quiet speech.
    const double above = (level - *floor_) / std::max(0.000001, 1.0 - *floor_);
    target_ = std::min(1.0, std::sqrt(std::min(1.0, above * 1.4)));
  } else {
    target_ = 0.0;
  }
  target_time_ = now;
}

void VoiceWave::advance(double now) {
  // The cap keeps a long pause between frames from making the wave jump.
  const double dt = last_advance_ ? std::clamp(now - *last_advance_, 0.0, 0.1) : 0.0;
  last_advance_ = now;

  // If readings stop coming, the last target lapses after 0.25 s and the energy falls.
  const double target = (target_time_ && now - *target_time_ <= STALE) ? target_ : 0.0;
  const double constant = target > energy_ ? ATTACK : RELEASE;
  if (dt > 0.0) energy_ += (target - energy_) * (1.0 - std::exp(-dt / constant));

  speaking_ = heard_voice_ && now - last_voice_ < HOLD;

  const double goal = speaking_ ? 0.35 + 0.65 * energy_ : 0.0;
  if (dt > 0.0) flow_ += (goal - flow_) * (1.0 - std::exp(-dt / FLOW_EASE));
  // Exponential easing never quite reaches 0, so the remainder is cut off and the phase comes to a
  // full stop.
  if (!speaking_ && flow_ < 0.001) {
    flow_ = 0.0;
    if (energy_ < 0.001) energy_ = 0.0;
  }
  phase_ += dt * flow_;

  if (!last_history_ || now - *last_history_ >= HISTORY_STEP) {
    last_history_ = now;
    std::rotate(history_.begin(), history_.begin() + 1, history_.end());
    history_.back() = energy_;
  }
}

double VoiceWave::envelope(double u) const {
  const double scaled = std::clamp(u, 0.0, 1.0) * (HISTORY_LENGTH - 1);
  const auto low = static_cast<int>(std::floor(scaled));
  const int high = std::min(low + 1, HISTORY_LENGTH - 1);
  const double fraction = scaled - low;
  return history_[static_cast<std::size_t>(low)] +
         (history_[static_cast<std::size_t>(high)] - history_[static_cast<std::size_t>(low)]) * fraction;
}

}  // namespace vesk::speech
