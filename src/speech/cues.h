#pragma once
// Two short tones around a dictation: "start" when recording begins and "finish" when a dictation
// ends in success. Generated from a fixed formula and written once as WAV files into the data
// folder's "sounds" folder, because the sound-effect player takes a file URL. UI thread only.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>

namespace vesk::speech::cues {

inline constexpr int SAMPLE_RATE = 24000;
inline constexpr double CUE_SECONDS = 0.14;
inline constexpr int CUE_FRAMES = 3360;  // two notes of NOTE_FRAMES each
inline constexpr int NOTE_FRAMES = 1680;
inline constexpr double AMPLITUDE = 0.35;
inline constexpr int ATTACK_FRAMES = 192;   // 0.008 s
inline constexpr int RELEASE_FRAMES = 480;  // 0.02 s
inline constexpr double VOLUME = 0.6;
// A cue file: a 44-byte header and 6720 bytes of samples.
inline constexpr qsizetype CUE_FILE_BYTES = 6764;

// The WAV bytes of "start" (660 Hz then 880 Hz) or "finish" (880 Hz then 660 Hz). Another name
// throws std::invalid_argument.
QByteArray cue_wav(const QString& name);

// The part of a sound effect a cue uses.
class SoundEffect {
 public:
  virtual ~SoundEffect() = default;
  virtual void set_source(const QUrl& url) = 0;
  virtual void set_volume(double volume) = 0;
  virtual void play() = 0;
};
using SoundEffectFactory = std::function<std::unique_ptr<SoundEffect>()>;

// Qt's sound effect (QSoundEffect). Where there is no audio output, play does nothing.
std::unique_ptr<SoundEffect> qt_sound_effect();

class Cues {
 public:
  explicit Cues(SoundEffectFactory factory = qt_sound_effect);

  // Off at construction; the owner switches it with the "sounds" setting.
  bool enabled = false;

  // Plays "start" or "finish" when enabled; anything else does nothing. Never fails.
  void play(const QString& name) noexcept;
  // Forgets every prepared sound effect (the audio outputs changed); the next play prepares anew.
  void outputs_changed();

  std::size_t prepared() const { return effects_.size(); }

 private:
  SoundEffect& prepare(const QString& name);

  SoundEffectFactory factory_;
  std::map<QString, std::unique_ptr<SoundEffect>> effects_;
};

}  // namespace vesk::speech::cues
