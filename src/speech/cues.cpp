/*
 * Builds two short tones from a formula, keeps each as a WAV file in the data folder and plays
 * them through one player object per name. Playing a cue looks its player up in a map; on a miss,
 * the file is written if absent or of the wrong size, and a new player is pointed at it. A change
 * of audio outputs empties that map but leaves the files, so the next cue builds a player without
 * synthesizing the sound again. Failures on the way surface as exceptions and end in the play
 * call, which swallows them.
 */
#include "speech/cues.h"

#include "core/json.h"
#include "core/wav_pcm.h"
#include "records/storage.h"

#include <QDir>
#include <QFileInfo>
#include <QSoundEffect>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vesk::speech::cues {

QByteArray cue_wav(const QString& name) {
  double first = 0.0;
  double second = 0.0;
  if (name == u"start") {
    first = 660.0;
    second = 880.0;
  } else if (name == u"finish") {
    first = 880.0;
    second = 660.0;
  } else {
    throw std::invalid_argument("unknown cue");
  }
  QByteArray pcm;
  pcm.reserve(CUE_FRAMES * 2);
  // The sine runs on the index of the whole cue while the envelope runs on the index inside the
  // note. The change of frequency at frame 1680 is therefore not heard as a click: the envelope is
  // down to 1/480 on the frame before it and is 0 on the frame itself.
  for (int i = 0; i < CUE_FRAMES; ++i) {
    const bool first_note = i < NOTE_FRAMES;
    const double frequency = first_note ? first : second;
    const int local = first_note ? i : i - NOTE_FRAMES;
    // Two ramps multiplied: at local frame 96 the attack gives 96/192 = 0.5 and the release is
    // capped at 1; at local frame 1440 the attack is capped and the release gives 240/480 = 0.5.
    const double envelope = std::min(1.0, static_cast<double>(local) / ATTACK_FRAMES) *
                            std::min(1.0, static_cast<double>(NOTE_FRAMES - local) / RELEASE_FRAMES);
    // The peak is 0.35 * 32767, about 11468, so the cast to 16 bits below cannot overflow.
    const double value =
        AMPLITUDE * envelope * 32767.0 * std::sin(2.0 * std::numbers::pi * frequency * i / SAMPLE_RATE);
    const auto sample = static_cast<std::int16_t>(std::trunc(value));
    const auto bits = static_cast<std::uint16_t>(sample);
    // Low byte first, as WAV samples are stored, whatever the byte order of the machine.
    pcm.append(static_cast<char>(bits & 0xFFu));
    pcm.append(static_cast<char>(bits >> 8));
  }
  return reader::wav_pcm(pcm, json::Json{{"sample_rate", SAMPLE_RATE}});
}

namespace {

class QtSoundEffect final : public SoundEffect {
 public:
  void set_source(const QUrl& url) override { effect_.setSource(url); }
  void set_volume(double volume) override { effect_.setVolume(static_cast<float>(volume)); }
  void play() override { effect_.play(); }

 private:
  QSoundEffect effect_;
};

}  // namespace

std::unique_ptr<SoundEffect> qt_sound_effect() { return std::make_unique<QtSoundEffect>(); }

Cues::Cues(SoundEffectFactory factory) : factory_(std::move(factory)) {}

SoundEffect& Cues::prepare(const QString& name) {
  if (auto it = effects_.find(name); it != effects_.end()) return *it->second;
  const QString folder = QDir(records::data_dir()).filePath(QStringLiteral("sounds"));
  if (!QDir().mkpath(folder)) throw std::runtime_error("sounds folder");
  const QString path = QDir(folder).filePath(name + QStringLiteral(".wav"));
  // A file of another size is a broken earlier write: write it again, through a temporary file.
  const QFileInfo info(path);
  // Only the size is compared, so files already on disk keep their sound when the formula changes
  // but the length does not. CUE_FILE_BYTES has to follow the length: with any other value the
  // file would be rewritten at each preparation.
  if (!info.exists() || info.size() != CUE_FILE_BYTES) json::atomic_write(path, cue_wav(name));
  std::unique_ptr<SoundEffect> effect = factory_();
  if (!effect) throw std::runtime_error("sound effect");
  effect->set_source(QUrl::fromLocalFile(path));
  effect->set_volume(VOLUME);
  // Stored only after every step has succeeded, so a failed attempt leaves no entry and the next
  // play tries again.
  return *effects_.emplace(name, std::move(effect)).first->second;
}

void Cues::play(const QString& name) noexcept {
  // The name becomes part of a file path in prepare, so anything but the two fixed names stops
  // here, before the folder is touched.
  if (!enabled || (name != u"start" && name != u"finish")) return;
  try {
    prepare(name).play();
  } catch (...) {
    // A cue never fails a dictation.
  }
}

void Cues::outputs_changed() { effects_.clear(); }

}  // namespace vesk::speech::cues
