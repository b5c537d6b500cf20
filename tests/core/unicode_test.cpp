#include "core/json.h"
#include "core/term_digest.h"
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace u = vesk::unicode;

TEST(Unicode, CodePointsNeverSplitSurrogatePairs) {
  const QString text = QString::fromUtf8("a😀b");
  EXPECT_EQ(text.size(), 4);
  EXPECT_EQ(u::length(text), 3);
  EXPECT_EQ(u::slice(text, 1, 2), QString::fromUtf8("😀"));
  EXPECT_EQ(u::slice(text, 2), "b");
  EXPECT_EQ(u::utf16_offset(text, 2), 3);
  EXPECT_EQ(u::code_point_offset(text, 3), 2);
}

TEST(Unicode, FoldingNormalisationAndClasses) {
  EXPECT_EQ(u::fold(QString::fromUtf8("Straße")), "strasse");
  EXPECT_EQ(u::nfc(QString::fromUtf8("e\u0301")), QString::fromUtf8("é"));
  EXPECT_EQ(u::nfkd(QString::fromUtf8("é")).size(), 2);
  EXPECT_TRUE(u::is_space(0x85));
  EXPECT_TRUE(u::is_space(0x1C));
  EXPECT_TRUE(u::is_space(0x3000));
  EXPECT_FALSE(u::is_space(0x200B));  // zero width space is Cf
  EXPECT_TRUE(u::is_word_char(U'_'));
  EXPECT_TRUE(u::is_word_char(0x05D0));  // Hebrew alef
  EXPECT_FALSE(u::is_word_char(U'-'));
  EXPECT_EQ(u::collapse_space(QString::fromUtf8(" a \u00a0\t b ")), "a b");
  EXPECT_EQ(u::script(U'я'), "Cyrillic");
  EXPECT_TRUE(u::script_extensions(0x30FC).contains("Hiragana"));
  EXPECT_EQ(u::char_name(U'a'), "LATIN SMALL LETTER A");
  EXPECT_EQ(u::category(U'A'), "Lu");
}

TEST(Unicode, RegexOffsetsAreCodePoints) {
  u::Regex words(R"(\p{L}+)");
  const auto found = words.all(QString::fromUtf8("😀 héllo wörld"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].start, 2);
  EXPECT_EQ(found[0].text, QString::fromUtf8("héllo"));
  EXPECT_EQ(u::Regex("(a)(b)?").first("xa")->groups, QStringList({"a", ""}));
  EXPECT_EQ(u::Regex(R"(\s+)").replace("a  b", " "), "a b");
}

TEST(Json, RecordAndCompactForms) {
  vesk::json::Json j = vesk::json::Json::object();
  j["b"] = 1.0;
  j["a"] = QString::fromUtf8("é😀").toStdString();
  j["list"] = {1, 2};
  EXPECT_EQ(vesk::json::pretty(j), "{\n  \"b\": 1.0,\n  \"a\": \"é😀\",\n  \"list\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(vesk::json::compact(j), "{\"b\": 1.0, \"a\": \"\\u00e9\\ud83d\\ude00\", \"list\": [1, 2]}");
}

TEST(TermDigest, IgnoresOrderCaseAndSpacing) {
  EXPECT_EQ(vesk::vocabulary_digest({"ABC"}), "ba7816bf8f01cfea");
  EXPECT_EQ(vesk::vocabulary_digest({"  abc "}), "ba7816bf8f01cfea");
  EXPECT_EQ(vesk::vocabulary_digest({}), "");
  EXPECT_EQ(vesk::vocabulary_digest({"b", "A"}), vesk::vocabulary_digest({"a", "B", "a"}));
}

// The matches of a scan, with offsets counted from the text's start the slow way.
namespace {
std::vector<u::Match> reference_matches(const u::Regex& pattern, const QString& text) {
  std::vector<u::Match> out;
  qsizetype from = 0;
  const qsizetype length = u::length(text);
  while (from <= length) {
    const auto m = pattern.first(text, from);
    if (!m) break;
    EXPECT_EQ(u::slice(text, m->start, m->end), m->text);
    out.push_back(*m);
    from = m->end > m->start ? m->end : m->end + 1;
  }
  return out;
}
}  // namespace

TEST(Unicode, RegexScansMatchTheOneByOneSearch) {
  const QString unit = QString::fromUtf8("😀 héllo, 𝔘𝔫𝔦 wörld\n\t日本語 e\u0301 ");
  const QString text = unit.repeated(120);
  for (const char* pattern : {R"(\p{L}+)", R"(\s+)", R"([😀𝔫]|o)", R"(\b)", R"(x*)"}) {
    const u::Regex regex(QString::fromUtf8(pattern));
    ASSERT_TRUE(regex.valid());
    const auto all = regex.all(text);
    const auto one_by_one = reference_matches(regex, text);
    ASSERT_EQ(all.size(), one_by_one.size()) << pattern;
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].start, one_by_one[i].start) << pattern << " #" << i;
      EXPECT_EQ(all[i].end, one_by_one[i].end) << pattern << " #" << i;
      EXPECT_EQ(all[i].text, one_by_one[i].text) << pattern << " #" << i;
    }
  }
  // `first` from a position inside the text, past a surrogate pair, and past the end.
  const u::Regex letters(R"(\p{L}+)");
  EXPECT_EQ(letters.first(QString::fromUtf8("😀😀ab"), 1)->start, 2);
  EXPECT_EQ(letters.first(QString::fromUtf8("😀😀ab"), 3)->text, "b");
  EXPECT_FALSE(letters.first("ab", 5).has_value());
  // split keeps every piece, astral characters included.
  EXPECT_EQ(u::Regex(",").split(QString::fromUtf8("😀,a,,𝔘")), QStringList({QString::fromUtf8("😀"), "a", "", QString::fromUtf8("𝔘")}));
  EXPECT_EQ(u::Regex("(").split("a,b"), QStringList({"a,b"}));
}

// Code points back to UTF-16 give exactly what Qt's own converter gives, on random texts drawn from
// ASCII, the rest of the basic plane, astral characters, lone surrogates, values past U+10FFFF and a
// byte-order mark in front (which Qt drops), empty text included.
TEST(Unicode, FromCodePointsMatchesQtConverter) {
  std::mt19937 random(24);
  const std::vector<std::pair<char32_t, char32_t>> ranges = {
      {0x20, 0x7E}, {0x00, 0x1F}, {0xA0, 0x2FFF}, {0x3000, 0xD7FF}, {0xD800, 0xDFFF},
      {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}, {0x110000, 0x110010}, {0xFEFF, 0xFEFF}, {0xFFFE0000, 0xFFFE0000}};
  for (int round = 0; round < 3000; ++round) {
    std::u32string text;
    const int length = static_cast<int>(random() % 12);
    // Most texts keep to a few kinds, so the plain cases come often and the odd ones still come.
    const size_t kinds = 1 + random() % ranges.size();
    for (int i = 0; i < length; ++i) {
      const auto [low, high] = ranges[random() % kinds];
      text.push_back(low + static_cast<char32_t>(random() % (high - low + 1)));
    }
    const QString qt = QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
    const QString ours = u::from_u32(text);
    ASSERT_EQ(ours, qt) << "round " << round;
    ASSERT_EQ(ours.isNull(), qt.isNull()) << "round " << round;
  }
  EXPECT_EQ(u::from_u32(U"a\U0001F600b"), QString::fromUtf8("a😀b"));
}
