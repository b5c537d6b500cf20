#pragma once
// The reader's fixed voices, the one sample sentence per language a voice preview speaks, and the
// cache of synthesized samples in the data folder ("voice-samples"): the only reader audio that
// reaches the disk, and only ever made from these fixed public sentences.

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace vesk::reader {

struct VoiceOption {
  QString name;        // what a speech request sends as "voice"
  QString descriptor;  // shown beside the name
};

// The 30 voices in the order the chooser shows them.
extern const std::vector<VoiceOption> VOICE_OPTIONS;

// Language code -> sample sentence, for every code of the language table, in a fixed order.
extern const std::vector<std::pair<QString, QString>> VOICE_PREVIEW_SAMPLES;

// A quarter of a second of 24 kHz audio: the shortest PCM a cached sample may hold.
inline constexpr int MIN_PREVIEW_PCM_BYTES = 24000 * 2 / 4;

// The sample sentence of a code of the language table; any other code throws std::out_of_range.
QString fixed_preview_text(const QString& language);

// The cache file for these four values (SHA-256 of their UTF-8 joined by U+0000, in
// "voice-samples" of the data folder). Creates the folder on every call; a failure to create it
// throws std::runtime_error.
QString voice_preview_path(const QString& model, const QString& voice, const QString& language, const QString& text);
// The path of a voice's fixed sample in a language, under the speech model of the reader.
QString fixed_voice_preview_path(const QString& voice, const QString& language);

// The whole file, header included, when it is a valid sample; nothing when it cannot be read. An
// invalid file is deleted. Never throws.
std::optional<QByteArray> load_voice_preview(const QString& path);

// Caches a sample through a randomly named temporary sibling replaced over the target in one step.
// Audio that is not a valid sample throws std::invalid_argument("Voice previews must be valid WAV
// audio.") and writes nothing; a failure to write or replace throws std::runtime_error and keeps the
// target as it was. The temporary file never remains.
void store_voice_preview(const QString& path, const QByteArray& wav);

// A 44-byte header of 16-bit mono integer PCM at 24000 Hz whose data size is the rest of the file,
// even and at least MIN_PREVIEW_PCM_BYTES.
bool valid_wav(const QByteArray& bytes);

}  // namespace vesk::reader
