/*
 * Pins the language table and the lookups built on it. One group turns a Windows keyboard layout
 * or a loose code into a table code, and a code into names, a badge, a writing direction and
 * scripts. The other goes from text to its script and on to a language, and words the message for
 * speech that does not fit the keyboard. The tests share only a constant, so their order does not
 * matter. Expected values are literals, so a changed row or default has to be changed here as
 * well.
 */
#include "records/languages.h"

#include <gtest/gtest.h>

#include <QSet>

#include <optional>

namespace vesk::records::languages {
namespace {

// A no-break space, which keeps "Win + Space" on one line in the message; an ordinary space in its
// place would fail the comparison.
const QString NBSP = QString(QChar(0x00A0));

TEST(LanguageTable, RowsAndLayouts) {
  ASSERT_EQ(LANGUAGES.size(), 84u);
  // A set drops duplicates, so its size equals the row count only when each code occurs once.
  QSet<QString> codes;
  QStringList rtl;
  for (const Language& row : LANGUAGES) {
    codes.insert(row.code);
    if (row.rtl) rtl.append(row.code);
    // A row lists just the scripts it uses besides Latin; scripts_for() puts Latin in front, as
    // the ja-JP check further down shows.
    EXPECT_FALSE(row.scripts.contains(LATIN)) << row.code.toStdString();
  }
  EXPECT_EQ(codes.size(), 84);
  // Compared as a list, so the order of these rows in the table counts too.
  EXPECT_EQ(rtl, (QStringList{"ar-SA", "ar-EG", "fa-IR", "he-IL", "ps-AF", "ur-PK"}));
  EXPECT_EQ(LANGUAGES.rows().front().code, "af-ZA");
  EXPECT_EQ(LANGUAGES.rows().back().code, "zh-HK");

  // Every row is reachable from some Windows language identifier.
  QSet<QString> reached;
  // Tries all 65,536 values of a language identifier. Comparing the sets for equality also proves
  // that no identifier leads to a code outside the table.
  for (std::uint64_t id = 0; id <= 0xFFFF; ++id) reached.insert(language_for_layout(id));
  EXPECT_EQ(reached, codes);
}

TEST(LanguageTable, LanguageForLayout) {
  struct Case {
    // Only the low 16 bits name the language: 0xF01B081A is read as 0x081A. The value is 64 bits
    // wide because a layout handle may arrive sign-extended, as in the 0xFFFFFFFF0C0C0C0C case.
    std::uint64_t layout;
    // A code the table can resolve wins over the layout, so "fr" gives fr-FR on an English one.
    // With "auto", an empty string or the unknown "xx" the layout decides.
    const char* override_;
    const char* expected;
  };
  // 0x041A and 0x081A share their low ten bits, the primary language, yet give hr-HR and sr-RS, so
  // the full identifier has to be tried first. 0x140C shows the fallback: its primary language
  // 0x0C gives fr-FR. An identifier that matches neither way ends at en-US.
  const std::vector<Case> cases = {
      {0x04090409, "auto", "en-US"},        {0x08090809, "auto", "en-GB"},
      {0x040D040D, "auto", "he-IL"},        {0xF01B081A, "auto", "sr-RS"},
      {0x041A041A, "auto", "hr-HR"},        {0x04170417, "auto", "en-US"},  // Romansh: in neither map
      {0x0000140C, "auto", "fr-FR"},        {0xFFFFFFFF0C0C0C0Cull, "auto", "fr-CA"},
      {0x04090409, "fr", "fr-FR"},          {0x040D040D, "xx", "he-IL"},
      {0x040D040D, "", "he-IL"},            {0x0000048C, "auto", "fa-IR"},  // Dari
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(language_for_layout(c.layout, c.override_), c.expected);
  }
  // Leaving the override out works like "auto".
  EXPECT_EQ(language_for_layout(0x04070407), "de-DE");
}

TEST(LanguageTable, Normalize) {
  struct Case {
    const char* code;
    std::optional<QString> expected;
  };
  // An unlisted region falls back to its language's default row, so pt-AO becomes pt-BR. Case
  // matters: "EN-us" is refused, not repaired. "fil" must be matched whole, since its first two
  // letters are another language's code.
  const std::vector<Case> cases = {
      {"he", "he-IL"},     {"he-IL", "he-IL"}, {"en-NZ", "en-US"}, {"pt-AO", "pt-BR"}, {"fil", "fil-PH"},
      {"zh-SG", "zh-CN"},  {"EN-us", std::nullopt}, {"auto", std::nullopt}, {"und", std::nullopt},
      {"", std::nullopt},  {"-US", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(normalize(QString(c.code)), c.expected);
  }
  // The Json overload takes a stored value of whatever type; a number or null gives no code and
  // does not throw.
  EXPECT_EQ(normalize(json::Json(42)), std::nullopt);
  EXPECT_EQ(normalize(json::Json(nullptr)), std::nullopt);
  EXPECT_EQ(normalize(json::Json("he")), QString("he-IL"));
}

TEST(LanguageTable, NamesBadgesAndDirection) {
  struct Case {
    const char* code;
    const char* english;
    QString native;
    // The badge is the first two letters of the code in capitals, even for the three-letter "fil".
    const char* chip;
    bool rtl;
  };
  // The short code "he" works here like "he-IL". Unknown and empty codes give placeholders and
  // left-to-right, so a caller can show the result without checking first.
  const std::vector<Case> cases = {
      {"zh-TW", "Chinese (Traditional)", QString::fromUtf8("中文（繁體）"), "ZH", false},
      {"fil-PH", "Filipino", "Filipino", "FI", false},
      {"he", "Hebrew", QString::fromUtf8("עברית"), "HE", true},
      {"en-US", "English (US)", "English", "EN", false},
      {"ur-PK", "Urdu", QString::fromUtf8("اردو"), "UR", true},
      {"xx", "Unknown", "Unknown", "??", false},
      {"", "Unknown", "Unknown", "??", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(english_name(c.code), c.english);
    EXPECT_EQ(display_name(c.code), c.native);
    EXPECT_EQ(chip(c.code), c.chip);
    EXPECT_EQ(is_rtl(c.code), c.rtl);
  }
  // The entries are the opening words of Unicode character names, and the trailing blank in "LATIN
  // " is part of the value.
  EXPECT_EQ(scripts_for("ja-JP"),
            (QStringList{"LATIN ", "CJK UNIFIED IDEOGRAPH", "CJK COMPATIBILITY IDEOGRAPH", "HIRAGANA ", "KATAKANA "}));
  EXPECT_EQ(scripts_for("xx"), QStringList{"LATIN "});
}

TEST(LanguageTable, Choices) {
  // The choices have their own order: Afrikaans, Albanian and finally Welsh follow the English
  // names, whereas the table itself ends with zh-HK.
  const auto list = choices();
  ASSERT_EQ(list.size(), 84u);
  EXPECT_EQ(list.front(), std::make_pair(QString("af-ZA"), QString("Afrikaans")));
  EXPECT_EQ(list[1], std::make_pair(QString("sq-AL"), QString::fromUtf8("Shqip — Albanian")));
  EXPECT_EQ(list.back(), std::make_pair(QString("cy-GB"), QString::fromUtf8("Cymraeg — Welsh")));
  // A code that is not in the list gives an empty label, which then fails the comparison.
  const auto label = [&](const char* code) {
    for (const auto& [c, l] : list)
      if (c == code) return l;
    return QString();
  };
  // The English rows show their English name alone instead of "English — English (US)", and a
  // language whose two names are equal shows the name once.
  EXPECT_EQ(label("en-US"), "English (US)");
  EXPECT_EQ(label("en-GB"), "English (UK)");
  EXPECT_EQ(label("fil-PH"), "Filipino");
  EXPECT_EQ(label("he-IL"), QString::fromUtf8("עברית — Hebrew"));
  EXPECT_EQ(label("es-ES"), QString::fromUtf8("Español — Spanish (Spain)"));
}

TEST(LanguageTable, HeardScript) {
  // Latin is not reported: text with only Latin letters gives the same empty result as no text.
  EXPECT_EQ(heard_script("hello"), std::nullopt);
  EXPECT_EQ(heard_script(""), std::nullopt);
  // Two ideographs come before two kana, so the tie rule alone would pick CJK. Kana wins because
  // it marks the text as Japanese.
  EXPECT_EQ(heard_script(QString::fromUtf8("漢字かな")), QString("HIRAGANA"));
  EXPECT_EQ(heard_script(QString::fromUtf8("Привет, мир")), QString("CYRILLIC"));
  // One Hangul letter outweighs two ideographs for the same reason.
  EXPECT_EQ(heard_script(QString::fromUtf8("漢字한")), QString("HANGUL"));
  // A tie goes to the script met first.
  EXPECT_EQ(heard_script(QString::fromUtf8("αβ שׁל")), QString("GREEK"));
  EXPECT_EQ(script_of(U'\u4E00'), "CJK");
  EXPECT_EQ(script_of(U'a'), "LATIN");
  // The highest code point has no character assigned, so there is no name to take a script from.
  EXPECT_EQ(script_of(0x10FFFF), "UNKNOWN");
}

TEST(LanguageTable, MismatchMessage) {
  const QString advice_speaking =
      "Switch the keyboard to the language you are speaking (Win" + NBSP + "+" + NBSP + "Space) and try again.";
  struct Case {
    std::optional<QString> script;
    QString expected;
  };
  // There are three wordings. No script gives the plain sentence. A script tied to one language,
  // such as Hebrew, names that language and says to switch to it. Other scripts are named by their
  // letters and get the general advice, with the script's own name in title case when it has no
  // special phrase, as for Tibetan.
  const std::vector<Case> cases = {
      {std::nullopt, "That did not sound like English (US). " + advice_speaking},
      {QString("HEBREW"), "That sounded like Hebrew, but the keyboard is set to English (US). Switch the keyboard to Hebrew (Win" +
                              NBSP + "+" + NBSP + "Space) and try again."},
      {QString("BOPOMOFO"), "That sounded like Chinese, but the keyboard is set to English (US). Switch the keyboard to Chinese (Win" +
                                NBSP + "+" + NBSP + "Space) and try again."},
      {QString("CYRILLIC"), "Vesk heard Cyrillic letters, but the keyboard is set to English (US). " + advice_speaking},
      {QString("CJK"), "Vesk heard Chinese characters, but the keyboard is set to English (US). " + advice_speaking},
      {QString("ARABIC"), "Vesk heard Arabic script, but the keyboard is set to English (US). " + advice_speaking},
      {QString("TIBETAN"), "Vesk heard Tibetan letters, but the keyboard is set to English (US). " + advice_speaking},
      {QString("KATAKANA-HIRAGANA"),
       "Vesk heard Katakana-Hiragana letters, but the keyboard is set to English (US). " + advice_speaking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.value_or("none").toStdString());
    EXPECT_EQ(mismatch_message("en-US", c.script), c.expected);
  }
  EXPECT_EQ(mismatch_message("xx", std::nullopt), "That did not sound like Unknown. " + advice_speaking);
}

TEST(LanguageTable, LanguageOfText) {
  struct Case {
    const char* name;
    QString text;
    // Used when the text has no letters or only an unlisted script, and for Latin text if the
    // fallback's language is written in Latin.
    QString fallback;
    const char* expected;
  };
  // Kana and Hangul beat ideographs even when outnumbered: 3 Hangul letters win over 6 ideographs.
  // Otherwise the larger count wins, as with 9 Cyrillic letters against 4 Hebrew ones. Latin does
  // not compete, so a single Hebrew word decides an English sentence. Latin text with ru-RU or
  // az-AZ as fallback gives en-US.
  const std::vector<Case> cases = {
      {"kana among ideographs", QString::fromUtf8("日本語のテキスト"), "en-US", "ja-JP"},
      {"hangul among ideographs", QString::fromUtf8("漢字 한국어 漢字 漢字"), "en-US", "ko-KR"},
      {"any Hebrew in a Latin passage", QString::fromUtf8("Please read שלום to everyone here"), "en-US", "he-IL"},
      {"the more frequent script of a mixed text", QString::fromUtf8("שלום привет мир"), "en-US", "ru-RU"},
      {"a tie goes to the script met first", QString::fromUtf8("мир שלו"), "en-US", "ru-RU"},
      {"an unlisted script is passed over", QString::fromUtf8("བོད བོད γεια"), "en-US", "el-GR"},
      {"Mongolian script", QString::fromUtf8("ᠮᠣᠩᠭᠣᠯ"), "en-US", "mn-MN"},
      {"ideographs alone", QString::fromUtf8("中文"), "en-US", "zh-CN"},
      {"Latin with a Latin fallback", "Guten Tag", "de-DE", "de-DE"},
      {"Latin with a short fallback", "Guten Tag", "de", "de-DE"},
      {"Latin with a Cyrillic fallback", "Hello", "ru-RU", "en-US"},
      {"Latin with az-AZ", "Salam", "az-AZ", "en-US"},
      {"empty fallback", "Hello", "", "en-US"},
      {"only an unlisted script", QString::fromUtf8("བོད"), "fr-FR", "fr-FR"},
      {"no letters", "123 !", "it-IT", "it-IT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(language_of_text(c.text, c.fallback), c.expected);
  }
  EXPECT_EQ(language_of_text("Hello"), "en-US");
}

}  // namespace
}  // namespace vesk::records::languages
