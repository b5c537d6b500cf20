/*
 * Checks how text is cut into pieces for reading aloud and how the resulting audio is measured and
 * wrapped. Tables of cases fix the cutting rules and the two searches for a sentence's start and
 * end, and random text then checks what must hold for any input: the pieces join back to the exact
 * text. Text positions and caps count code points, while audio lengths assume 16-bit mono samples,
 * at 24 kHz unless the format says otherwise. The tests share no state, so their order does not
 * matter.
 */
#include "reader/reader_audio.h"

#include "core/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace vesk::reader {
namespace {

QStringList texts(const std::vector<ReadingChunk>& pieces) {
  QStringList out;
  for (const auto& p : pieces) out << p.text;
  return out;
}

// Joins without a separator, so comparing with the input shows any character that was lost,
// doubled or trimmed.
QString joined(const std::vector<ReadingChunk>& pieces) { return texts(pieces).join(QString()); }

// `first` caps the first piece; the second may reach 350, so in these short texts the rest is cut
// further just by a blank line. A sentence or clause mark wins over a later plain space: "one two,
// " ends at 9 although a space also stands at 20. White space after a mark stays with its piece
// even past the cap, so "Dr. Smith went.   " has 18 characters under a cap of 16.
TEST(SplitReadingTest, CutsAtTheRulesOfTheWindow) {
  struct Case {
    const char* name;
    QString text;
    int first;
    QStringList pieces;
  };
  const QString no_space(200, QChar('x'));
  const std::vector<Case> cases = {
      {"empty text", "", 160, {}},
      {"no space cuts inside the word", no_space, 160, {no_space.left(160), no_space.mid(160)}},
      {"a piece never spans a blank line", "a\n\n\n\nb", 160, {"a\n\n", "\n\n", "b"}},
      {"clause mark beats later spaces", "one two, three four five six", 20, {"one two, ", "three four five six"}},
      {"full stop before a letter is no boundary", "aaaa.bbbb cccc", 9, {"aaaa.bbbb", " cccc"}},
      {"space after the mark passes the cap", "Dr. Smith went.   Next", 16, {"Dr. Smith went.   ", "Next"}},
      {"1,000 and 10:30 stay whole", "Meet at 10:30 with 1,000 people", 22, {"Meet at 10:30 with ", "1,000 people"}},
      {"question and exclamation marks", "Why? Because! Yes", 12, {"Why? ", "Because! Yes"}},
      {"ideographic marks without spaces", QString::fromUtf8("今日は晴れ。明日は雨！"), 8,
       {QString::fromUtf8("今日は晴れ。"), QString::fromUtf8("明日は雨！")}},
      {"fullwidth clause mark needs white space", QString::fromUtf8("一二，三四五六七八"), 5,
       {QString::fromUtf8("一二，三四"), QString::fromUtf8("五六七八")}},
      {"Arabic question mark", QString::fromUtf8("كيف؟ بخير"), 7, {QString::fromUtf8("كيف؟ "), QString::fromUtf8("بخير")}},
      {"a full stop ending the text counts", "ab.", 2, {"ab", "."}},
  };
  for (const Case& c : cases) {
    const auto pieces = split_reading(c.text, 350, c.first);
    EXPECT_EQ(texts(pieces), c.pieces) << c.name;
    EXPECT_EQ(joined(pieces), c.text) << c.name;
  }
}

TEST(SplitReadingTest, CapsGrowFromFirstToLaterAndCountCodePoints) {
  QString text;
  for (int i = 0; i < 40; ++i) text += "Hello world. ";
  std::vector<qsizetype> lengths;
  for (const auto& p : split_reading(text)) lengths.push_back(p.text.size());
  // The text is 40 sentences of 13 characters. Twelve fit into 160, giving 156. The 27th full stop
  // is character 350, just inside the next cap, and its space makes 351. One sentence of 13 is
  // left.
  EXPECT_EQ(lengths, (std::vector<qsizetype>{156, 351, 13}));

  // The first cap is min(first, max) and later pieces take max(max, later).
  const QString words = QString("abcd ").repeated(100);
  std::vector<qsizetype> small;
  // Here max is 10, first 20 and later 15. The second piece is still held to max; the larger cap
  // starts with the third. Words of five characters fill each cap exactly.
  for (const auto& p : split_reading(words, 10, 20, 15)) small.push_back(p.text.size());
  ASSERT_GE(small.size(), 3u);
  EXPECT_EQ(small[0], 10);
  EXPECT_EQ(small[1], 10);
  EXPECT_EQ(small[2], 15);

  // Astral characters count once: 200 of them (400 UTF-16 units) split 160 + 40.
  QString astral;
  for (int i = 0; i < 200; ++i) astral += unicode::from_code_point(0x1F600);
  const auto pieces = split_reading(astral);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(unicode::length(pieces[0].text), 160);
  EXPECT_EQ(unicode::length(pieces[1].text), 40);
}

// Both arguments share one message, so a bad `first` is also reported as max_chars.
TEST(SplitReadingTest, CapsBelowOneFail) {
  for (auto [max, first] : std::vector<std::pair<int, int>>{{0, 160}, {350, 0}, {-1, -1}}) {
    try {
      split_reading("text", max, first);
      ADD_FAILURE() << max << " " << first;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "max_chars must be positive");
    }
  }
  EXPECT_NO_THROW(split_reading("text", 350, 160, 0));  // only max and first are checked
}

TEST(SplitReadingTest, GeneratedTextJoinsBackExactly) {
  // CR LF, lone CR, blank lines, astral characters, every mark and long runs without space.
  const std::vector<QString> alphabet = {
      "a", "b", "word", " ", "  ", "\n", "\r\n", "\r", "\n\n", ".", ",", ";", ":", "!", "?",
      QString::fromUtf8("。"), QString::fromUtf8("，"), QString::fromUtf8("—"), QString::fromUtf8("؟"),
      unicode::from_code_point(0x1F600), unicode::from_code_point(0x20000), QString::fromUtf8("\u00A0"),
      "3.14", "1,000", "\t"};
  // A fixed seed repeats the same texts on each run, so the round number in a failure is enough to
  // find the case again.
  std::mt19937 rng(25);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 900);
  // Caps as small as 1 force cuts inside words and next to surrogate pairs. The three are drawn
  // independently, so `first` may exceed `max` and `later` may be below it.
  std::uniform_int_distribution<int> cap(1, 40);
  for (int round = 0; round < 300; ++round) {
    QString text;
    // The length counts entries of the alphabet, not characters. Zero gives an empty text, which
    // must join back from no pieces.
    for (int i = length(rng); i > 0; --i) text += alphabet[pick(rng)];
    const int max = cap(rng), first = cap(rng), later = cap(rng);
    const auto pieces = split_reading(text, max, first, later);
    ASSERT_EQ(joined(pieces), text) << round;
    for (const auto& p : pieces) {
      // Must come before the next check, since back() needs a string that is not empty.
      ASSERT_FALSE(p.text.isEmpty()) << round;
      ASSERT_FALSE(p.text.back().isHighSurrogate()) << round;  // no surrogate pair is ever split
      // Only white space pulled in after a boundary may follow a blank line inside a piece.
      if (const auto blank = p.text.indexOf("\n\n"); blank >= 0) {
        // Looking at the first blank line is enough, because everything after it has to be blank:
        // "a\n\n  " passes and "a\n\nb" fails.
        ASSERT_TRUE(unicode::is_blank(p.text.mid(blank + 2))) << "a piece spans a blank line, round " << round;
      }
    }
  }
}

// The offset is where the last sentence begun in the prefix starts, or 0 without a boundary. Line
// breaks count as they stand: "One.", two CR LF pairs and two spaces make 10. A single LF does not
// start a sentence, but a lone CR does, and the mark in "Ends." has nothing after it to start.
TEST(SentenceRulesTest, SentenceStartIsAnOffsetOfTheRawPrefix) {
  const std::vector<std::pair<QString, qsizetype>> cases = {
      {"First one. Second ", 11}, {"Pi is 3.14 and ", 0}, {"A\nB ", 0},       {"A\n\nB ", 3},
      {"A\rB ", 2},               {"A\r\n\r\nB ", 5},     {"Ends.", 0},        {"", 0},
      {"Why? Because ", 5},       {"One.\r\n\r\n  Two ", 10},
      {QString::fromUtf8("第一。第二"), 3},
      {unicode::from_code_point(0x1F600) + ". Next ", 3},  // code points, not UTF-16 units
  };
  for (const auto& [prefix, offset] : cases) EXPECT_EQ(sentence_start(prefix), offset) << prefix.toStdString();
}

// The length includes the mark but not the space or line break after it: "Hello." is 6. Unlike the
// search for the start, a single line break is enough to stop here. Without a mark or break, the
// limit or the end of the text decides.
TEST(SentenceRulesTest, SentenceEndStopsAtTheMarkOrTheLineBreak) {
  const std::vector<std::tuple<QString, qsizetype, qsizetype>> cases = {
      {"Hello. World", 600, 6},
      {"Version 3.14 ships", 600, 18},
      {"Line one\r\nLine two", 600, 8},
      {"End.", 600, 4},
      {QString(1000, QChar('x')), 600, 600},
      {QString(1000, QChar('x')), 300, 300},
      {"Short", 2, 2},
      {"Hi! There", 600, 3},
      {"", 600, 0},
  };
  for (const auto& [text, limit, length] : cases) EXPECT_EQ(sentence_end(text, limit), length) << text.left(20).toStdString();
}

// 48000 bytes are 24000 samples: 1000 ms at 24 kHz, 1500 ms at 16 kHz. A rate that is a string or
// zero, or a format that is no object, falls back to 24 kHz. The estimate takes 14 characters per
// second and treats a negative count as none.
TEST(ReaderAudioArithmeticTest, DurationsAndWavHeader) {
  EXPECT_DOUBLE_EQ(pcm_duration_ms(QByteArray(48000, '\0')), 1000.0);
  EXPECT_DOUBLE_EQ(pcm_duration_ms(QByteArray(48000, '\0'), json::Json{{"sample_rate", 16000}}), 1500.0);
  EXPECT_DOUBLE_EQ(pcm_duration_ms(QByteArray(48000, '\0'), json::Json{{"sample_rate", "16000"}}), 1000.0);
  EXPECT_DOUBLE_EQ(pcm_duration_ms(QByteArray(48000, '\0'), json::Json{{"sample_rate", 0}}), 1000.0);
  EXPECT_DOUBLE_EQ(pcm_duration_ms(QByteArray(48000, '\0'), json::Json::array()), 1000.0);
  EXPECT_DOUBLE_EQ(estimated_chunk_ms(140), 10000.0);
  EXPECT_DOUBLE_EQ(estimated_chunk_ms(-5), 0.0);

  const QByteArray wav = wav_pcm(QByteArray());
  ASSERT_EQ(wav.size(), 44);
  // Reads a little-endian number. Going through unsigned char keeps bytes from 0x80 up from
  // turning negative, such as the low byte 0xC0 of 24000, and the top byte is widened before its
  // shift so that it cannot overflow an int.
  const auto u32 = [&](int at) {
    return static_cast<quint32>(static_cast<unsigned char>(wav[at]) | static_cast<unsigned char>(wav[at + 1]) << 8 |
                                static_cast<unsigned char>(wav[at + 2]) << 16 | static_cast<quint32>(static_cast<unsigned char>(wav[at + 3])) << 24);
  };
  // Without samples the RIFF size is the 44 header bytes less the first 8. The byte rate is 24000
  // samples of 2 bytes.
  EXPECT_EQ(u32(4), 36u);
  EXPECT_EQ(u32(24), 24000u);
  EXPECT_EQ(u32(28), 48000u);
  EXPECT_EQ(u32(40), 0u);
  // A wrong header would make the audio play wrongly, so a zero rate throws here, although the
  // duration above falls back. "ab" is one whole sample, which leaves the format as the reason.
  for (const json::Json& bad : {json::Json{{"channels", 2}}, json::Json{{"sample_rate", 0}}, json::Json{{"sample_rate", 22050.5}}}) {
    EXPECT_THROW(wav_pcm(QByteArray("ab"), bad), std::invalid_argument);
  }
}

}  // namespace
}  // namespace vesk::reader
