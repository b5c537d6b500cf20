/*
 * Checks a voice level meter at its boundaries, using only timestamps that the cases pass in, so
 * nothing sleeps or depends on the machine's speed. Levels go in through push and time through
 * advance; the cases then read back the floor, the talking state, the energy, the flow, the phase
 * and the history. The cases sit in one table, and each runs on a fresh wave.
 */
#include "speech/voice_wave.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace vesk::speech {
namespace {

// Frames painted every 16 ms from `from` to `to` (inclusive of `to`).
void frames(VoiceWave& wave, double from, double to) {
  // The strict bound leaves the end to the line below, so the last frame lands exactly on it: 0.0
  // to 0.2 paints 0.192 and then 0.2.
  for (double t = from; t < to; t += 0.016) wave.advance(t);
  wave.advance(to);
}

TEST(VoiceWaveTest, EdgeCases) {
  struct Case {
    const char* label;
    // Empty makes the wave learn its floor from the pushed levels; a number fixes it from the
    // start.
    std::optional<double> fixed_floor;
    std::function<void(VoiceWave&)> check;
  };
  const std::vector<Case> cases = {
      {"levels of exactly 0 never set the floor", std::nullopt,
       [](VoiceWave& w) {
         for (int i = 0; i < 10; ++i) w.push(0.0, i * 0.1);
         EXPECT_FALSE(w.floor());
         w.advance(1.0);
         EXPECT_FALSE(w.speaking());
         w.push(0.8, 1.1);  // one real level: a floor, but not a learned one
         w.advance(1.1);
         EXPECT_EQ(w.floor(), 0.8);
         EXPECT_FALSE(w.speaking());
       }},
      {"with a learned floor of 0.02, 0.05 is not talking and 0.051 is", std::nullopt,
       [](VoiceWave& w) {
         // The lowest level becomes the floor, and talking needs more than 0.03 above it: 0.02 +
         // 0.03 = 0.05 is still quiet.
         w.push(0.02, 0.0);
         w.push(0.03, 0.1);
         w.push(0.04, 0.2);
         w.push(0.05, 0.3);
         w.advance(0.3);
         EXPECT_FALSE(w.speaking());
         w.push(0.051, 0.4);
         w.advance(0.4);
         EXPECT_TRUE(w.speaking());
         EXPECT_EQ(w.floor(), 0.02);
       }},
      {"two levels are not enough to learn a floor", std::nullopt,
       [](VoiceWave& w) {
         w.push(0.01, 0.0);
         w.push(0.5, 0.1);
         w.advance(0.1);
         EXPECT_FALSE(w.speaking());
       }},
      {"the floor forgets levels older than two seconds", std::nullopt,
       [](VoiceWave& w) {
         w.push(0.01, 0.0);
         w.push(0.2, 1.0);
         w.push(0.2, 1.5);
         // The level pushed at 0.0 is now 2.01 s old and drops out; otherwise it would hold the
         // floor at 0.01.
         w.push(0.2, 2.01);
         EXPECT_EQ(w.floor(), 0.2);
       }},
      {"with a fixed floor of 0, 0.031 talks from the first push and 0.03 does not", 0.0,
       [](VoiceWave& w) {
         w.push(0.03, 0.0);
         w.advance(0.0);
         EXPECT_FALSE(w.speaking());
         w.push(0.031, 0.1);
         w.advance(0.1);
         EXPECT_TRUE(w.speaking());
       }},
      {"the first advance moves nothing and a one-second gap counts as 0.1 s", 0.0,
       [](VoiceWave& w) {
         w.push(0.9, 0.0);
         w.advance(0.0);
         EXPECT_EQ(w.energy(), 0.0);
         EXPECT_EQ(w.phase(), 0.0);
         // Pushed again because the first level would be stale by now, which makes the target 0.
         w.push(0.9, 1.0);
         w.advance(1.0);
         // The order matters: the energy eases first, the flow then eases towards a goal built
         // from the new energy, and the phase moves by the new flow.
         EXPECT_NEAR(w.energy(), 1.0 - std::exp(-0.1 / VoiceWave::ATTACK), 1e-12);
         const double flow = 0.35 + 0.65 * w.energy();
         EXPECT_NEAR(w.flow(), flow * (1.0 - std::exp(-0.1 / VoiceWave::FLOW_EASE)), 1e-12);
         EXPECT_NEAR(w.phase(), 0.1 * w.flow(), 1e-12);
       }},
      {"a stale target releases, speaking ends 0.3 s after the last voice, then the phase stops", 0.0,
       [](VoiceWave& w) {
         w.push(0.9, 0.0);
         frames(w, 0.0, 0.2);
         EXPECT_GT(w.energy(), 0.8);
         w.advance(0.26);  // 0.26 s after the push: the target counts as 0
         // Read once the target is 0, so the next step is a pure release over 0.29 - 0.26 = 0.03
         // s.
         const double before = w.energy();
         w.advance(0.29);
         EXPECT_NEAR(w.energy(), before * std::exp(-0.03 / VoiceWave::RELEASE), 1e-12);
         EXPECT_TRUE(w.speaking());
         w.advance(0.3);
         EXPECT_FALSE(w.speaking());
         frames(w, 0.3, 3.0);
         // Exact zeros are required, not tiny remainders, so that the phase can stand still
         // afterwards.
         EXPECT_EQ(w.flow(), 0.0);
         EXPECT_EQ(w.energy(), 0.0);
         const double still = w.phase();
         frames(w, 3.0, 4.0);
         EXPECT_EQ(w.phase(), still);
       }},
      {"levels are clamped and not-a-number counts as silence", 0.0,
       [](VoiceWave& w) {
         w.push(std::numeric_limits<double>::quiet_NaN(), 0.0);
         w.advance(0.0);
         EXPECT_FALSE(w.speaking());
         w.push(7.0, 0.05);
         w.advance(0.1);
         EXPECT_TRUE(w.speaking());
         EXPECT_NEAR(w.energy(), 1.0 - std::exp(-0.1 / VoiceWave::ATTACK), 1e-12);  // target 1
       }},
      {"the envelope runs from the oldest history value to the newest, clamped", 0.0,
       [](VoiceWave& w) {
         // Thirteen samples go into twelve slots, so the zero taken at the first advance is pushed
         // out and the oldest one left is above 0.
         for (int i = 0; i <= 12; ++i) {
           w.push(0.9, i * 0.051);
           w.advance(i * 0.051);
         }
         const auto& h = w.history();
         EXPECT_GT(h[0], 0.0);
         EXPECT_GT(h[11], h[10]);
         EXPECT_EQ(w.envelope(0.0), h[0]);
         EXPECT_EQ(w.envelope(1.0), h[11]);
         EXPECT_EQ(w.envelope(-3.0), h[0]);
         EXPECT_EQ(w.envelope(1.5), h[11]);
         // Positions scale by 11, the last index, so 5.5 / 11 falls halfway between slots 5 and 6.
         EXPECT_NEAR(w.envelope(5.5 / 11.0), (h[5] + h[6]) / 2.0, 1e-12);
       }},
      {"history samples are taken at least 0.05 s apart", 0.0,
       [](VoiceWave& w) {
         w.push(0.9, 0.0);
         w.advance(0.0);
         w.advance(0.02);
         w.advance(0.04);
         EXPECT_GT(w.energy(), 0.0);
         EXPECT_EQ(w.history()[11], 0.0);  // only the sample taken at 0.0 so far
         w.advance(0.05);
         EXPECT_EQ(w.history()[11], w.energy());
         EXPECT_EQ(w.history()[10], 0.0);
       }},
      {"reset forgets the room and the wave", std::nullopt,
       [](VoiceWave& w) {
         for (int i = 0; i < 5; ++i) w.push(0.01, i * 0.1);
         w.push(0.6, 0.5);
         frames(w, 0.0, 0.6);
         EXPECT_TRUE(w.speaking());
         w.reset();
         EXPECT_FALSE(w.floor());
         EXPECT_FALSE(w.speaking());
         EXPECT_EQ(w.energy(), 0.0);
         EXPECT_EQ(w.phase(), 0.0);
         EXPECT_EQ(w.envelope(1.0), 0.0);
         w.advance(10.0);  // a first advance again
         EXPECT_EQ(w.energy(), 0.0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VoiceWave wave(c.fixed_floor);
    c.check(wave);
  }
}

}  // namespace
}  // namespace vesk::speech
