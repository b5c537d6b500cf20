/*
 * Checks the reader's voice list and preview sentences against the records tables, then the disk
 * cache that keeps spoken previews as WAV files. The table tests only read constants. The cache
 * tests run in a fixture with its own temporary data directory and follow one path: a voice and
 * language give a file path, a sample is stored there, and loading gives it back or nothing.
 * Samples are built in memory, and damaged copies show what storing and loading refuse.
 */
#include "reader/reader_voices.h"

#include "core/unicode.h"
#include "reader/reader_audio.h"
#include "reader/reader_gemini.h"
#include "records/languages.h"
#include "records/storage.h"
#include "support/temp_dir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

#include <map>

namespace vesk::reader {
namespace {

TEST(VoiceTableTest, VoicesAreTheSettingsVoicesInOrder) {
  QStringList names;
  for (const auto& v : VOICE_OPTIONS) names << v.name;
  // List equality covers order as well as content, so a voice moved in only one of the two lists
  // fails here.
  EXPECT_EQ(names, records::READER_VOICES);
  ASSERT_EQ(VOICE_OPTIONS.size(), 30u);
  EXPECT_EQ(VOICE_OPTIONS[3].name, "Kore");
  EXPECT_EQ(VOICE_OPTIONS[3].descriptor, "Firm");
  EXPECT_EQ(VOICE_OPTIONS[28].descriptor, "Knowledgeable");
  EXPECT_EQ(VOICE_OPTIONS[29].descriptor, "Warm");
}

TEST(VoiceTableTest, EveryLanguageHasOneSampleAndTheGivenOnesAreVerbatim) {
  QSet<QString> table, samples;
  for (const auto& row : records::languages::LANGUAGES) table.insert(row.code);
  for (const auto& [code, text] : VOICE_PREVIEW_SAMPLES) {
    // Looked up before the insert, because a set swallows duplicates and the comparison below
    // would not notice a code listed twice.
    EXPECT_FALSE(samples.contains(code)) << code.toStdString();
    samples.insert(code);
  }
  // Fails in both directions: a language without a sample, and a sample whose code is not in the
  // language table.
  EXPECT_EQ(samples, table);
  EXPECT_EQ(VOICE_PREVIEW_SAMPLES.size(), 84u);
  EXPECT_EQ(VOICE_PREVIEW_SAMPLES.front().first, "af-ZA");
  EXPECT_EQ(VOICE_PREVIEW_SAMPLES.back().first, "zh-HK");

  const std::map<QString, QString> given = {
      {"en-US", "Hello. This is a short Vesk reader voice sample."},
      {"en-GB", "Hello. This is Vesk, reading in British English."},
      {"de-DE", "Hallo. Das ist Vesk, sie liest auf Deutsch."},
      {"es-MX", QString::fromUtf8("Hola. Esto es Vesk, leyendo en español de Latinoamérica.")},
      {"fr-CA", QString::fromUtf8("Bonjour. Voici Vesk, qui lit en français canadien.")},
      {"pt-PT", QString::fromUtf8("Olá. Esta é a Vesk, a ler em português de Portugal.")},
      {"tr-TR", QString::fromUtf8("Merhaba. Bu Vesk, Türkçe okuyor.")},
  };
  for (const auto& [code, text] : given) EXPECT_EQ(fixed_preview_text(code), text) << code.toStdString();
  EXPECT_THROW(fixed_preview_text("xx-XX"), std::out_of_range);
}

TEST(VoiceTableTest, EachSampleIsInItsOwnScript) {
  // The ICU script of every letter a row's sample may hold; rows not listed are Latin. The rows in
  // `latin_name` write the product's name in Latin letters, every other row in its own script.
  const std::map<QString, QSet<QString>> scripts = {
      {"am-ET", {"Ethiopic"}},   {"ar-SA", {"Arabic"}},     {"ar-EG", {"Arabic"}},     {"be-BY", {"Cyrillic"}},
      {"bg-BG", {"Cyrillic"}},   {"bn-BD", {"Bengali"}},    {"el-GR", {"Greek"}},      {"fa-IR", {"Arabic"}},
      {"gu-IN", {"Gujarati"}},   {"he-IL", {"Hebrew"}},     {"hi-IN", {"Devanagari"}}, {"hy-AM", {"Armenian"}},
      {"ja-JP", {"Han", "Hiragana", "Katakana"}},           {"ka-GE", {"Georgian"}},   {"kk-KZ", {"Cyrillic"}},
      {"km-KH", {"Khmer"}},      {"kn-IN", {"Kannada"}},    {"ko-KR", {"Hangul"}},     {"ky-KG", {"Cyrillic"}},
      {"lo-LA", {"Lao"}},        {"mk-MK", {"Cyrillic"}},   {"ml-IN", {"Malayalam"}},  {"mn-MN", {"Cyrillic"}},
      {"mr-IN", {"Devanagari"}}, {"my-MM", {"Myanmar"}},    {"ne-NP", {"Devanagari"}}, {"pa-IN", {"Gurmukhi"}},
      {"ps-AF", {"Arabic"}},     {"ru-RU", {"Cyrillic"}},   {"si-LK", {"Sinhala"}},    {"sr-RS", {"Cyrillic"}},
      {"ta-IN", {"Tamil"}},      {"te-IN", {"Telugu"}},     {"th-TH", {"Thai"}},       {"uk-UA", {"Cyrillic"}},
      {"ur-PK", {"Arabic"}},     {"zh-CN", {"Han"}},        {"zh-TW", {"Han"}},        {"zh-HK", {"Han"}},
  };
  const QSet<QString> latin_name = {"km-KH", "lo-LA", "my-MM", "zh-CN", "zh-TW", "zh-HK"};
  QSet<QString> seen;
  for (const auto& [code, sample] : VOICE_PREVIEW_SAMPLES) {
    EXPECT_FALSE(seen.contains(sample)) << "two rows share a sample: " << code.toStdString();
    seen.insert(sample);
    const auto it = scripts.find(code);
    const QSet<QString> allowed = it == scripts.end() ? QSet<QString>{"Latin"} : it->second;
    QString text = sample;
    // Three cases. A listed row must hold the Latin name exactly once, and it is cut out so that
    // its letters do not fail the script check: zh-CN allows only Han, and the V would count as
    // Latin. Other non-Latin rows must not hold it, and Latin rows must.
    if (latin_name.contains(code)) {
      EXPECT_EQ(text.count("Vesk"), 1) << code.toStdString();
      text.remove("Vesk");
    } else if (it != scripts.end()) {
      EXPECT_FALSE(text.contains("Vesk")) << code.toStdString();
    } else {
      EXPECT_TRUE(text.contains("Vesk")) << code.toStdString();
    }
    for (const char32_t cp : unicode::to_u32(text)) {
      const QString script = unicode::script(cp);
      // Spaces, digits and punctuation are Common and combining marks are Inherited; they belong
      // to no single script, so they prove nothing about the row.
      if (script == "Common" || script == "Inherited") continue;
      EXPECT_TRUE(allowed.contains(script)) << code.toStdString() << " holds a " << script.toStdString() << " letter";
    }
    // A greeting, then a sentence: some mark or space parts them and the sample is short.
    EXPECT_LT(unicode::length(sample), 80) << code.toStdString();
    // The script check cannot tell English from another Latin-script language, so an English
    // sentence left in such a row is caught by its wording.
    if (!code.startsWith("en-")) {
      EXPECT_FALSE(sample.contains("This is")) << code.toStdString();
    }
  }
}

// Builds a WAV from a byte pattern that repeats only every 256 bytes, so lost or shifted audio
// shows in a comparison. At two bytes a sample and 24000 samples a second, 24000 bytes last half a
// second and 12000 bytes exactly a quarter, the shortest length these tests store.
QByteArray sample_wav(int pcm_bytes, int rate = 24000) {
  QByteArray pcm(pcm_bytes, '\0');
  for (int i = 0; i < pcm_bytes; ++i) pcm[i] = static_cast<char>(i * 7);
  return wav_pcm(pcm, json::Json{{"sample_rate", rate}});
}

// Overwrites a two-byte header field, low byte first as WAV stores it. The array is taken by
// value, so the caller's good sample stays intact.
QByteArray with_u16(QByteArray wav, int at, quint16 value) {
  wav[at] = static_cast<char>(value & 0xFF);
  wav[at + 1] = static_cast<char>(value >> 8);
  return wav;
}

// GoogleTest builds a new fixture for each test, so no test sees another's samples and the folder
// is missing until a path is asked for.
class VoiceCacheTest : public ::testing::Test {
 protected:
  test::TempDataDir data_;
  QString folder() const { return QDir(data_.path()).filePath("voice-samples"); }
  QStringList leftovers() const { return QDir(folder()).entryList({"*.tmp"}, QDir::Files); }
};

TEST_F(VoiceCacheTest, PathIsTheDigestOfTheKeyAndMakesTheFolder) {
  ASSERT_FALSE(QFileInfo::exists(folder()));
  const QString path = fixed_voice_preview_path("Kore", "de-DE");
  EXPECT_TRUE(QFileInfo(folder()).isDir());  // made even though nothing is stored
  // The zero bytes keep neighbouring parts apart; without them, different splits of the same
  // letters would give one digest. The spoken text is part of the key, so rewording a sample leads
  // to a new file.
  const QByteArray key = QByteArray(TTS_MODEL) + '\0' + "Kore" + '\0' + "de-DE" + '\0' +
                         QString::fromUtf8("Hallo. Das ist Vesk, sie liest auf Deutsch.").toUtf8();
  EXPECT_EQ(QFileInfo(path).fileName(),
            QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex()) + ".wav");
  EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(folder()).absoluteFilePath());
  EXPECT_EQ(fixed_voice_preview_path("Kore", "de-DE"), path);
  EXPECT_NE(voice_preview_path("another-model", "Kore", "de-DE", fixed_preview_text("de-DE")), path);
  EXPECT_NE(fixed_voice_preview_path("Puck", "de-DE"), path);
  EXPECT_NE(fixed_voice_preview_path("Kore", "en-US"), path);
}

TEST_F(VoiceCacheTest, StoredSampleLoadsBackWhole) {
  const QString path = fixed_voice_preview_path("Kore", "en-US");
  EXPECT_FALSE(load_voice_preview(path).has_value());  // missing: nothing, no failure
  const QByteArray wav = sample_wav(24000);
  store_voice_preview(path, wav);
  EXPECT_EQ(load_voice_preview(path), std::optional<QByteArray>(wav));
  EXPECT_TRUE(leftovers().isEmpty());
  // The second sample is shorter than the first, so bytes left over from the old file would show
  // in the size checked next.
  store_voice_preview(path, sample_wav(12000));  // replaced whole
  EXPECT_EQ(load_voice_preview(path)->size(), 44 + 12000);
}

TEST_F(VoiceCacheTest, InvalidSamplesAreRefusedOnStoreAndDeletedOnLoad) {
  const QByteArray good = sample_wav(12000);
  // Drops one whole sample from the end while the header still declares 12000 data bytes, so only
  // 11998 follow it.
  QByteArray mismatched = good;
  mismatched.chop(2);
  const std::vector<std::pair<const char*, QByteArray>> cases = {
      {"16 kHz", sample_wav(24000, 16000)},
      {"stereo", with_u16(good, 22, 2)},
      {"8-bit", with_u16(good, 34, 8)},
      {"float format", with_u16(good, 20, 3)},
      {"odd data", sample_wav(12001)},
      {"short: under a quarter second", sample_wav(11998)},
      {"data size not the file's rest", mismatched},
      {"header only", good.left(44)},
      {"shorter than a header", good.left(43)},
      {"not RIFF", QByteArray("RIFX") + good.mid(4)},
      {"no data chunk", good.left(36) + "list" + good.mid(40)},
  };
  const QString path = fixed_voice_preview_path("Puck", "fr-FR");
  store_voice_preview(path, good);
  // Each bad sample is tried from both sides. Storing must throw and leave the good file at the
  // target unchanged. The same bytes are then written straight to disk, past the check in the
  // store, and loading must return nothing and remove the file.
  for (const auto& [name, bytes] : cases) {
    try {
      store_voice_preview(path, bytes);
      ADD_FAILURE() << name << " was stored";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Voice previews must be valid WAV audio.") << name;
    }
    EXPECT_EQ(test::read_bytes(path), good) << name << ": the refused store touched the target";
    const QString bad = QDir(folder()).filePath(QString("bad-%1.wav").arg(name));
    test::write_bytes(bad, bytes);
    EXPECT_FALSE(load_voice_preview(bad).has_value()) << name;
    EXPECT_FALSE(QFileInfo::exists(bad)) << name << " was not deleted";
  }
  EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(VoiceCacheTest, FailedReplaceLeavesNoTemporaryFileAndTheTargetWhole) {
  // A target that is a folder with something in it cannot be replaced by a file.
  const QString path = fixed_voice_preview_path("Leda", "it-IT");
  ASSERT_TRUE(QDir().mkpath(path));
  test::write_bytes(QDir(path).filePath("keep"), "kept");
  // The sample itself is valid, so the error comes from replacing the target and has another type
  // than the invalid_argument thrown for bad audio.
  EXPECT_THROW(store_voice_preview(path, sample_wav(12000)), std::runtime_error);
  EXPECT_TRUE(leftovers().isEmpty());
  EXPECT_EQ(test::read_bytes(QDir(path).filePath("keep")), "kept");
  EXPECT_FALSE(load_voice_preview(path).has_value());  // a folder cannot be read as a sample
}

}  // namespace
}  // namespace vesk::reader
