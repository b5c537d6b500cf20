// With no audio output the backend reports the playback failure instead of playing. This program
// is pointed at a server that does not exist, so no device is ever found.
#include "reader/reader_audio_output.h"
#include "reader/reader_player.h"

#include <QMediaDevices>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {
const bool no_server = [] {
  setenv("PULSE_SERVER", "unix:/nonexistent/vesk-no-audio", 1);
  return true;
}();
}  // namespace

namespace vesk::reader {
namespace {

TEST(AudioOutputNoDeviceTest, PlayWithoutAnOutputEmitsThePlaybackFailure) {
  ASSERT_TRUE(no_server);
  ASSERT_TRUE(QMediaDevices::defaultAudioOutput().isNull());
  ReaderPlayer player;
  std::vector<QString> errors;
  QObject::connect(&player, &ReaderPlayer::error, [&](const QString& e) { errors.push_back(e); });
  QByteArray pcm(48000, '\0');
  player.load({{pcm, json::Json::object()}}, -1);
  player.play();
  EXPECT_EQ(errors, std::vector<QString>{"audio_playback_failed"});
  player.stop();
}

TEST(AudioOutputNoDeviceTest, RatesBeyondTheStretchAreRefused) {
  QtMediaBackend backend([] {});
  for (const double rate : {0.75, 1.0, 2.0}) EXPECT_TRUE(backend.set_rate(rate)) << rate;
  for (const double rate : {0.0, -1.0, 8.0}) EXPECT_FALSE(backend.set_rate(rate)) << rate;
}

}  // namespace
}  // namespace vesk::reader
