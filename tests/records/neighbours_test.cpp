// The small shared names the records stand on: WAV wrapping and the recent translation targets.

#include "core/wav_pcm.h"
#include "records/recent_targets.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vesk {
namespace {

using json::Json;

// Reads a little-endian number from its highest byte down, so 24 00 00 00 gives 36. The cast to
// unsigned char stops a byte such as 0x80 from being sign-extended over the higher bits. The
// caller makes sure that four bytes exist at the offset.
std::uint32_t u32_at(const QByteArray& bytes, int offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

std::uint16_t u16_at(const QByteArray& bytes, int offset) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                    (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

TEST(WavPcm, EmptyPcmGivesTheCanonicalHeader) {
  const QByteArray wav = reader::wav_pcm(QByteArray());
  // Numbers are little-endian. The size field is 36 because it leaves out the first 8 of the 44
  // header bytes, and the byte rate of 48000 is 24000 samples of 2 bytes each.
  const QByteArray expected = QByteArray::fromHex(
      "52494646"  // RIFF
      "24000000"  // 36
      "57415645"  // WAVE
      "666d7420"  // "fmt "
      "10000000"  // 16
      "0100"      // PCM
      "0100"      // mono
      "c05d0000"  // 24000
      "80bb0000"  // 48000
      "0200"      // block align
      "1000"      // 16 bits
      "64617461"  // data
      "00000000");
  EXPECT_EQ(wav, expected);
  // Empty metadata means the same defaults as none: mono at 24000 Hz.
  EXPECT_EQ(reader::wav_pcm(QByteArray(), Json::object()), expected);
}

TEST(WavPcm, SizesAndRateFollowTheInput) {
  const QByteArray pcm("\x01\x02\x03\x04\x05\x06", 6);
  // The unrelated "usage" key must be ignored, not refused.
  const QByteArray wav = reader::wav_pcm(pcm, Json{{"sample_rate", 16000}, {"channels", 1}, {"usage", {{"x", 1}}}});
  // 44 header bytes and 6 of sound. This is an ASSERT because the reads below index into the
  // array.
  ASSERT_EQ(wav.size(), 50);
  EXPECT_EQ(u32_at(wav, 4), 42u);
  EXPECT_EQ(u16_at(wav, 22), 1u);
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(u16_at(wav, 32), 2u);
  EXPECT_EQ(u32_at(wav, 40), 6u);
  EXPECT_EQ(wav.mid(44), pcm);
}

TEST(WavPcm, RefusesWhatIsNotMonoPcmWithARate) {
  // The rate must be a JSON integer, so 16000.0, "16000" and true are refused. 4294967296 is 2^32,
  // one more than the header's 32-bit field can hold. The last value is not an object at all.
  const std::vector<Json> bad = {
      Json{{"channels", 2}},         Json{{"sample_rate", 0}},         Json{{"sample_rate", -8000}},
      Json{{"sample_rate", 16000.0}}, Json{{"sample_rate", "16000"}},  Json{{"sample_rate", true}},
      Json{{"channels", true}},      Json{{"sample_rate", 4294967296}}, Json(5),
  };
  for (const Json& metadata : bad) {
    SCOPED_TRACE(metadata.dump());
    // Caught by hand so that the message can be compared too; ADD_FAILURE covers a call that
    // returns normally.
    try {
      reader::wav_pcm(QByteArray("ab"), metadata);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Reader audio must be mono PCM with a valid sample rate.");
    }
  }
}

TEST(RecentTargets, CleansStoredLists) {
  // "fr" becomes fr-FR and the second entry is then a duplicate. 7, "" and "xx-XX" are dropped,
  // he-IL and de-DE fill the list to three, and it-IT no longer fits.
  const Json stored = Json::parse(R"(["fr", "fr-FR", 7, "", "he-IL", "xx-XX", "de-DE", "it-IT"])");
  EXPECT_EQ(records::recent_targets(stored), (QStringList{"fr-FR", "he-IL", "de-DE"}));
  EXPECT_EQ(records::recent_targets(Json(nullptr)), QStringList{});
  EXPECT_EQ(records::recent_targets(Json::array()), QStringList{});
  EXPECT_EQ(records::recent_targets(Json("fr-FR")), QStringList{});
  // The optional set limits the result to the codes it contains.
  EXPECT_EQ(records::recent_targets(Json::parse(R"(["fr-FR", "he-IL"])"), QSet<QString>{"he-IL"}),
            QStringList{"he-IL"});
  EXPECT_EQ(records::recent_targets(QStringList{"en", "en-US", "pt"}), (QStringList{"en-US", "pt-BR"}));
}

TEST(RecentTargets, RememberPutsTheChoiceFirst) {
  const QStringList stored{"fr-FR", "he-IL", "de-DE"};
  // A choice already in the list moves to the front and is not repeated.
  EXPECT_EQ(records::remember_target(stored, "de-DE"), (QStringList{"de-DE", "fr-FR", "he-IL"}));
  // A new choice pushes out the last one, de-DE, as the list holds three at most.
  EXPECT_EQ(records::remember_target(stored, "it-IT"), (QStringList{"it-IT", "fr-FR", "he-IL"}));
  EXPECT_EQ(records::remember_target(stored, QString()), stored);
  // Without a choice the stored list is still normalized and freed of duplicates.
  EXPECT_EQ(records::remember_target(QStringList{"fr", "xx", "fr-FR"}, QString()), QStringList{"fr-FR"});
  EXPECT_EQ(records::remember_target({}, "he"), QStringList{"he-IL"});
}

}  // namespace
}  // namespace vesk
