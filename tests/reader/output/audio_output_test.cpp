// The audio output played for real into the PulseAudio null sink that scripts/test starts. This
// program alone is given the daemon's address (VESK_TEST_PULSE_SERVER becomes its PULSE_SERVER), so
// the other suites still see no output device. Without the daemon these tests fail; none skips.
#include "reader/reader_audio_output.h"
#include "support/exit_after_run.h"
#include "support/spin_until.h"
#include "reader/reader_player.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdlib>

namespace {

// Before Qt's audio engine starts: its list of devices here never learns of a sink added later, so
// the second sink of the device-follow test is made first.
const bool pulse_server_set = [] {
  if (const char* server = std::getenv("VESK_TEST_PULSE_SERVER"); server && *server) {
    setenv("PULSE_SERVER", server, 1);
  }
  return std::system("pactl list short sinks 2>/dev/null | grep -q vesk_null_two || "
                     "pactl load-module module-null-sink sink_name=vesk_null_two >/dev/null 2>&1") == 0;
}();

}  // namespace

namespace vesk::reader {
namespace {

// A tone of `ms` milliseconds at 24 kHz, so the sink has something other than silence.
QByteArray tone_ms(double ms) {
  const auto samples = static_cast<qsizetype>(ms * 24.0);
  QByteArray out(samples * 2, '\0');
  for (qsizetype i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 24000.0));
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

// This program plays into PulseAudio: it leaves right after its tests (support/exit_after_run.h).
[[maybe_unused]] const bool leaves_after_run = (vesk::test::exit_after_run() = true);

// Runs the event loop until `done` holds or `seconds` pass; true when it held.
using vesk::test::spin_until;

QString pactl(const QStringList& args) {
  QProcess p;
  p.start("pactl", args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class AudioOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_server_set) << "no PulseAudio server to add the second null sink to: these tests play "
                                     "into the daemon that scripts/test starts (VESK_TEST_PULSE_SERVER)";
    ASSERT_FALSE(QMediaDevices::defaultAudioOutput().isNull())
        << "no audio output: these tests play into the PulseAudio null sink that scripts/test starts "
           "(VESK_TEST_PULSE_SERVER names its socket)";
  }
  void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

TEST_F(AudioOutputTest, CompleteAudioPlaysToItsEndAndReportsItsPosition) {
  ReaderPlayer player;
  int finished = 0;
  std::vector<double> positions;
  QObject::connect(&player, &ReaderPlayer::finished, [&] { ++finished; });
  QObject::connect(&player, &ReaderPlayer::media_position, [&](int, double ms) { positions.push_back(ms); });
  QString failure;
  QObject::connect(&player, &ReaderPlayer::error, [&](const QString& e) { failure = e; });
  player.load({{tone_ms(2000), json::Json::object()}}, -1);
  player.mark_complete(-1);
  QElapsedTimer timer;
  timer.start();
  player.play();
  ASSERT_TRUE(spin_until([&] { return finished > 0 || !failure.isEmpty(); }, 8)) << "no end of media";
  EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
  EXPECT_EQ(finished, 1);
  // Never faster than real time. The null sink may hold a new stream back for up to its 2 s
  // latency before it starts, so the upper bound leaves room for that.
  EXPECT_GE(timer.elapsed(), 1900);
  EXPECT_LE(timer.elapsed(), 5000);
  ASSERT_GE(positions.size(), 20u);
  for (size_t i = 1; i < positions.size(); ++i) EXPECT_GE(positions[i], positions[i - 1]);
  EXPECT_GE(positions.back(), 1700.0);
  EXPECT_LE(positions.back(), 2100.0);
}

TEST_F(AudioOutputTest, StreamingChunkPlaysWhileItGrowsThenNextChunk) {
  ReaderPlayer player;
  int finished = 0;
  std::vector<int> chunks;
  QObject::connect(&player, &ReaderPlayer::finished, [&] { ++finished; });
  QObject::connect(&player, &ReaderPlayer::chunk_changed, [&](int i) { chunks.push_back(i); });
  player.begin_generation(4, 0);
  const QByteArray first = tone_ms(1500);
  QElapsedTimer timer;
  timer.start();
  player.absorb(0, first.left(tone_ms(800).size()), json::Json::object(), 4, false);  // starts
  ASSERT_TRUE(spin_until([&] { return timer.elapsed() >= 400; }, 2));
  player.absorb(0, first, json::Json::object(), 4, true);
  player.absorb(1, tone_ms(500), json::Json::object(), 4, true);
  player.mark_complete(4);
  ASSERT_TRUE(spin_until([&] { return finished > 0; }, 8));
  EXPECT_EQ(chunks, std::vector<int>{1});
  EXPECT_GE(timer.elapsed(), 1900);  // 1.5 s then 0.5 s
  EXPECT_LE(timer.elapsed(), 8000);
}

TEST_F(AudioOutputTest, StopWhileTheAudioThreadWaitsReturnsAtOnce) {
  ReaderPlayer player;
  player.begin_generation(1, 0);
  player.absorb(0, tone_ms(800), json::Json::object(), 1, false);
  auto* backend = dynamic_cast<QtMediaBackend*>(player.backend());
  ASSERT_NE(backend, nullptr);
  // Everything fed is read, so the audio thread is waiting on the stream for more.
  ASSERT_TRUE(spin_until([&] { return player.buffers().size() == 1 && player.buffers()[0]->bytesAvailable() == 0; }, 3));
  QElapsedTimer timer;
  timer.start();
  player.stop();
  EXPECT_LT(timer.elapsed(), 200);

  // The backend alone cancels its stream before it joins, whoever forgot to.
  StreamingWave wave(tone_ms(100), json::Json::object());
  QtMediaBackend alone([] {});
  alone.set_source(&wave);
  alone.play();
  ASSERT_TRUE(spin_until([&] { return wave.bytesAvailable() == 0; }, 3));
  timer.restart();
  alone.stop();
  EXPECT_LT(timer.elapsed(), 200);
  EXPECT_TRUE(wave.is_cancelled());
}

TEST_F(AudioOutputTest, DoubleRatePlaysFourSecondsInAboutTwo) {
  ReaderPlayer player;
  ASSERT_TRUE(player.set_rate(2.0));
  int finished = 0;
  double last_position = 0;
  QObject::connect(&player, &ReaderPlayer::finished, [&] { ++finished; });
  QObject::connect(&player, &ReaderPlayer::media_position, [&](int, double ms) { last_position = ms; });
  player.load({{tone_ms(4000), json::Json::object()}}, -2);
  player.mark_complete(-2);
  QElapsedTimer timer;
  timer.start();
  player.play();
  ASSERT_TRUE(spin_until([&] { return finished > 0; }, 8));
  // Time-stretched, not resampled: half the samples at the same sample rate.
  auto* backend = dynamic_cast<QtMediaBackend*>(player.backend());
  EXPECT_NEAR(static_cast<double>(backend->played_bytes()) / 48000.0, 2.0, 0.05);
  EXPECT_GE(timer.elapsed(), 1900);
  EXPECT_LE(timer.elapsed(), 5000);
  EXPECT_GE(last_position, 3400.0);  // media time, not sink time
  EXPECT_LE(last_position, 4200.0);
}

TEST_F(AudioOutputTest, PlaybackFollowsANewDefaultOutput) {
  const QString original = pactl({"get-default-sink"});
  ASSERT_TRUE(pactl({"list", "short", "sinks"}).contains("vesk_null_two"));
  struct Restore {
    QString original;
    ~Restore() { pactl({"set-default-sink", original}); }
  } restore{original};

  ReaderPlayer player;
  auto* backend = dynamic_cast<QtMediaBackend*>(player.backend());
  ASSERT_NE(backend, nullptr);
  // Qt 6.4's device list here does not hear the server's change of default, so the default is
  // read from the server and the notice is given as QMediaDevices gives it where it does.
  backend->set_default_output([] {
    const QString name = pactl({"get-default-sink"});
    for (const QAudioDevice& d : QMediaDevices::audioOutputs()) {
      if (QString::fromUtf8(d.id()) == name) return d;
    }
    return QAudioDevice();
  });
  int finished = 0;
  QObject::connect(&player, &ReaderPlayer::finished, [&] { ++finished; });
  const QByteArray audio = tone_ms(3000);
  player.load({{audio, json::Json::object()}}, -3);
  player.mark_complete(-3);
  player.play();
  ASSERT_TRUE(spin_until([&] { return backend->played_bytes() >= 48000; }, 5));  // a second is in the sink
  const QByteArray before = backend->device().id();
  backend->follow_default_output();  // the default is as it was: nothing moves
  EXPECT_EQ(backend->device().id(), before);
  pactl({"set-default-sink", "vesk_null_two"});
  backend->follow_default_output();
  EXPECT_EQ(backend->device().id(), "vesk_null_two");
  EXPECT_NE(before, backend->device().id());
  // The stream now plays on the second sink, and all of the audio reaches a sink.
  const QString sink_index =
      pactl({"list", "short", "sinks"}).split('\n').filter("vesk_null_two").value(0).section('\t', 0, 0);
  EXPECT_TRUE(pactl({"list", "short", "sink-inputs"}).contains(QString("\t%1\t").arg(sink_index)));
  ASSERT_TRUE(spin_until([&] { return finished > 0; }, 8));
  EXPECT_EQ(backend->played_bytes(), audio.size());
}

}  // namespace
}  // namespace vesk::reader
