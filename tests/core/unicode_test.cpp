#include "core/json.h"
#include "core/term_digest.h"
#include "core/unicode.h"

#include <gtest/gtest.h>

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
