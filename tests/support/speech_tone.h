#pragma once
// A short tone of signed 16-bit mono PCM at 24 kHz, as the hosted speech service streams it; the
// test servers answer speech requests with it.

#include <QByteArray>

#include <cmath>

namespace vesk::test {

inline QByteArray speech_tone(double seconds) {
  const int frames = static_cast<int>(24000 * seconds);
  QByteArray pcm;
  for (int i = 0; i < frames; ++i) {
    const auto s = static_cast<qint16>(std::lround(6000.0 * std::sin(2.0 * M_PI * 330.0 * i / 24000.0)));
    pcm.append(static_cast<char>(s & 0xff));
    pcm.append(static_cast<char>((s >> 8) & 0xff));
  }
  return pcm;
}

}  // namespace vesk::test
