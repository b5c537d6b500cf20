#pragma once
// The pure model behind the listening wave of the dictation and reader cards. It learns the room's
// noise floor (the quietest level of the last two seconds), counts as talking only what is clearly
// above it, and eases an energy, a flow speed and a phase that advances only while there is voice.
// It reads no clock: push() and advance() are given monotonic seconds.

#include <array>
#include <deque>
#include <optional>
#include <utility>

namespace vesk::speech {

class VoiceWave {
 public:
  static constexpr double FLOOR_WINDOW = 2.0;
  static constexpr double TALK_RATIO = 2.5;
  static constexpr double TALK_MARGIN = 0.03;
  static constexpr int FLOOR_SAMPLES = 3;
  static constexpr double SILENT = 0.00001;
  static constexpr double HOLD = 0.3;
  static constexpr double STALE = 0.25;
  static constexpr double ATTACK = 0.09;
  static constexpr double RELEASE = 0.3;
  static constexpr double FLOW_EASE = 0.25;
  static constexpr double HISTORY_STEP = 0.05;
  static constexpr int HISTORY_LENGTH = 12;

  // A known floor (0.0 for the reader's own voice), or nothing to learn it (the microphone).
  explicit VoiceWave(std::optional<double> fixed_floor = std::nullopt);

  // Forgets the room and the wave: every field back to its first value.
  void reset();
  // One loudness reading, 0 to 1 (not-a-number counts as 0), at `now` seconds.
  void push(double level, double now);
  // Steps the easing to `now`; once per painted frame.
  void advance(double now);
  // The energy at `u` along the wave: 0 the oldest, left end; 1 the newest.
  double envelope(double u) const;

  double energy() const { return energy_; }
  bool speaking() const { return speaking_; }
  double phase() const { return phase_; }
  double flow() const { return flow_; }
  std::optional<double> floor() const { return floor_; }
  const std::array<double, HISTORY_LENGTH>& history() const { return history_; }

 private:
  std::optional<double> fixed_floor_;
  std::deque<std::pair<double, double>> window_;  // (time, level)
  std::optional<double> floor_;
  double target_ = 0.0;
  std::optional<double> target_time_;
  double last_voice_ = 0.0;
  bool heard_voice_ = false;  // false: the last voice time is minus infinity
  std::optional<double> last_advance_;
  std::optional<double> last_history_;
  std::array<double, HISTORY_LENGTH> history_{};
  double energy_ = 0.0;
  double flow_ = 0.0;
  double phase_ = 0.0;
  bool speaking_ = false;
};

}  // namespace vesk::speech
