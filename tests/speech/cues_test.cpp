/*
 * Pins the bytes of the two cue sounds, then checks how Cues turns a play request into a WAV file
 * under the data folder and an effect that plays it. The fixture hands Cues a factory that counts
 * its calls and returns a fake, so a test reads the outcome from one shared log and from the disk.
 * The last test leaves the factory out and goes through Qt, where loading is asynchronous and
 * needs the event loop to run. Cues are off until enabled is set, so a test that expects a sound
 * sets it first.
 */
#include "speech/cues.h"

#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdint>

namespace vesk::speech::cues {
namespace {

// Little-endian, so the highest byte is taken first: 64 1A 00 00 gives 0x1A64, which is 6756. The
// cast to unsigned char keeps a byte above 0x7F from being sign-extended over the bytes already
// gathered.
std::uint32_t u32(const QByteArray& b, int at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t u16(const QByteArray& b, int at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// Samples start after the 44-byte header, two bytes per mono frame. The cast restores the sign:
// frame 100 is at offset 244, and bytes AB E8 read as 0xE8AB, which is -5973.
int sample(const QByteArray& wav, int frame) { return static_cast<std::int16_t>(u16(wav, 44 + 2 * frame)); }

TEST(CueWavTest, HeaderAndSamplesAreTheFixedTones) {
  struct Case {
    const char* name;
    const char* sha256;
    std::vector<std::pair<int, int>> samples;  // (frame, value)
  };
  // 6720 data bytes are 3360 frames, so 3359 is the last one. Frame 1680 is the midpoint, where
  // both cues are at zero, and its neighbours show the change of tone there.
  const std::vector<Case> cases = {
      {"start", "99dbb51f96e74b6db166e02ec8abc9d39e59b5a0f47bd3cfb546f64f27c9741f",
       {{0, 0}, {1, 10}, {100, -5973}, {192, 11265}, {1679, 21}, {1680, 0}, {1681, -45}, {2000, 9931}, {3359, 20}}},
      {"finish", "669d6d43f3b7c13b5cb162825718cd3331b7fb36dc3c3e932e2ddc32d748e5eb",
       {{0, 0}, {1, 13}, {100, -5172}, {192, 2852}, {1000, -9931}, {1679, -9}, {1680, 0}, {1681, 59}, {3359, 17}}},
  };
  for (const Case& c : cases) {
    const QByteArray wav = cue_wav(c.name);
    ASSERT_EQ(wav.size(), CUE_FILE_BYTES) << c.name;
    EXPECT_EQ(wav.left(4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 36 more header bytes plus 6720 of samples.
    EXPECT_EQ(u32(wav, 4), 6756u);
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(wav, 16), 16u);
    EXPECT_EQ(u16(wav, 20), 1);      // integer PCM
    EXPECT_EQ(u16(wav, 22), 1);      // mono
    EXPECT_EQ(u32(wav, 24), 24000u);
    EXPECT_EQ(u32(wav, 28), 48000u);  // byte rate
    EXPECT_EQ(u16(wav, 32), 2);       // block align
    EXPECT_EQ(u16(wav, 34), 16);
    EXPECT_EQ(wav.mid(36, 4), "data");
    EXPECT_EQ(u32(wav, 40), 6720u);
    for (const auto& [frame, value] : c.samples) EXPECT_EQ(sample(wav, frame), value) << c.name << " frame " << frame;
    // The hash covers every byte; the samples above it show where a changed waveform first
    // departs.
    EXPECT_EQ(QCryptographicHash::hash(wav, QCryptographicHash::Sha256).toHex(), c.sha256) << c.name;
  }
  EXPECT_THROW(cue_wav("beep"), std::invalid_argument);
}

// One log serves every effect of a test, so the counts add up across effects while source and
// volume hold the values set last.
struct EffectLog {
  int made = 0;
  int plays = 0;
  QUrl source;
  double volume = 0.0;
};

class FakeEffect final : public SoundEffect {
 public:
  explicit FakeEffect(EffectLog* log) : log_(log) {}
  void set_source(const QUrl& url) override { log_->source = url; }
  void set_volume(double volume) override { log_->volume = volume; }
  void play() override { ++log_->plays; }

 private:
  // Not owned. The log must outlive the effects that Cues keeps.
  EffectLog* log_;
};

class CuesTest : public ::testing::Test {
 protected:
  QString sounds() const { return QDir(data.path()).filePath("sounds"); }
  QString file(const QString& name) const { return QDir(sounds()).filePath(name + ".wav"); }

  // Declaration order matters: the folder and the log are built before cues and destroyed after
  // it, so the effects never point at a dead log.
  test::TempDataDir data;
  EffectLog log;
  Cues cues{[this] {
    ++log.made;
    return std::make_unique<FakeEffect>(&log);
  }};
};

TEST_F(CuesTest, NothingHappensWhileOffOrForOtherNames) {
  cues.play("start");
  EXPECT_FALSE(QFileInfo::exists(sounds()));
  cues.enabled = true;
  cues.play("beep");
  cues.play("");
  EXPECT_FALSE(QFileInfo::exists(sounds()));
  EXPECT_EQ(log.made, 0);
}

TEST_F(CuesTest, FirstPlayWritesTheFileAndLaterPlaysReuseTheEffect) {
  cues.enabled = true;
  cues.play("start");
  cues.play("start");
  EXPECT_EQ(test::read_bytes(file("start")), cue_wav("start"));
  EXPECT_FALSE(QFileInfo::exists(file("finish")));
  EXPECT_EQ(log.made, 1);
  EXPECT_EQ(log.plays, 2);
  EXPECT_EQ(log.source, QUrl::fromLocalFile(file("start")));
  EXPECT_DOUBLE_EQ(log.volume, 0.6);
  cues.play("finish");
  EXPECT_EQ(test::read_bytes(file("finish")), cue_wav("finish"));
  EXPECT_EQ(log.made, 2);
  // QDir sorts by name by default, which puts finish before start.
  EXPECT_EQ(QDir(sounds()).entryList(QDir::Files), (QStringList{"finish.wav", "start.wav"}));  // no temporary left
}

TEST_F(CuesTest, AWholeExistingFileIsKeptAndATruncatedOneIsWrittenAgain) {
  QDir().mkpath(sounds());
  // The right length but not the cue's content, so finding it unchanged shows that content is not
  // compared before a file is kept.
  const QByteArray own(CUE_FILE_BYTES, '\x05');
  test::write_bytes(file("start"), own);
  test::write_bytes(file("finish"), cue_wav("finish").left(1000));  // an interrupted write
  cues.enabled = true;
  cues.play("start");
  cues.play("finish");
  EXPECT_EQ(test::read_bytes(file("start")), own);
  EXPECT_EQ(test::read_bytes(file("finish")), cue_wav("finish"));
  EXPECT_EQ(log.plays, 2);
}

TEST_F(CuesTest, OutputsChangedPreparesAFreshEffectFromTheExistingFile) {
  cues.enabled = true;
  cues.play("finish");
  // Other bytes of full length, so a rewrite of the file would show in the last check.
  test::write_bytes(file("finish"), QByteArray(CUE_FILE_BYTES, '\x07'));
  cues.outputs_changed();
  EXPECT_EQ(cues.prepared(), 0u);
  cues.play("finish");
  EXPECT_EQ(log.made, 2);
  EXPECT_EQ(test::read_bytes(file("finish")), QByteArray(CUE_FILE_BYTES, '\x07'));
}

TEST_F(CuesTest, FailuresAreSwallowed) {
  // "sounds" is a file, so the folder cannot be made.
  test::write_bytes(sounds(), "not a folder");
  cues.enabled = true;
  cues.play("start");
  EXPECT_EQ(log.made, 0);

  // Here the folder can be made once the blocking file is removed, so the failure comes from the
  // factory. The effect must not be counted as prepared.
  Cues broken([]() -> std::unique_ptr<SoundEffect> { throw std::runtime_error("no audio"); });
  broken.enabled = true;
  QFile::remove(sounds());
  broken.play("start");
  EXPECT_EQ(broken.prepared(), 0u);
}

TEST(QtCuesTest, PlaysThroughQtWithoutAnOutputQuietly) {
  test::TempDataDir data;
  Cues cues;
  cues.enabled = true;
  cues.play("start");
  cues.play("finish");
  EXPECT_EQ(cues.prepared(), 2u);
  EXPECT_EQ(test::read_bytes(QDir(data.path()).filePath("sounds/start.wav")), cue_wav("start"));
  // Qt loads the sounds on its sample cache's own thread; the test ends only once both are loaded,
  // since a load still running when the process exits leaves Qt's objects behind for the leak check.
  for (const char* name : {"start", "finish"}) {
    QSoundEffect probe;  // shares the sample the cue loads
    probe.setSource(QUrl::fromLocalFile(QDir(data.path()).filePath(QStringLiteral("sounds/%1.wav").arg(name))));
    QElapsedTimer waited;
    waited.start();
    // The loader's result reaches this thread through the event loop, so sleeping alone would
    // never end the wait. An error status ends it too, and after 10 seconds the check below fails
    // instead of hanging.
    while (probe.status() == QSoundEffect::Loading && waited.elapsed() < 10000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_NE(probe.status(), QSoundEffect::Loading) << name;
  }
}

}  // namespace
}  // namespace vesk::speech::cues
