// The checks on a rewrite in their order (empty, script, length, kept, structure, meaning), the
// script of a text, the items a rewrite must keep, whole-word term counts and the protected terms.
#include "text/meaning_words.h"
#include "text/polish.h"

#include <gtest/gtest.h>

namespace polish = vesk::text::polish;

namespace {

// Pins down when a rewrite may replace its original and what the helpers behind that decision
// return. Nearly every test runs a table of short cases, each naming its input and the expected
// result, with SCOPED_TRACE telling which row failed. The tests that call check_reply use a
// fixture that first loads the word lists from the test data; the helper tests need no setup. Case
// texts are UTF-8 literals with escapes, turned into QString by u().
QString u(const char* text) { return QString::fromUtf8(text); }

class PolishChecks : public ::testing::Test {
 protected:
  // The meaning check depends on these lists, so they are set before each test that calls
  // check_reply. The path is joined at compile time from the source directory macro, which the
  // build has to define.
  void SetUp() override {
    vesk::text::meaning_words::use_lists_file(QStringLiteral(VESK_TEST_SOURCE_DIR "/data/meaning_words.json"));
  }
};

TEST(PolishStyles, TablesFollowTheSettingsList) {
  EXPECT_EQ(polish::STYLES(), (QStringList{"clearer", "formal", "friendly", "shorter"}));
  // This is an ASSERT because the loop below indexes the rows by position; with fewer rows it
  // would read past the end.
  ASSERT_EQ(polish::STYLE_ROWS().size(), 4u);
  for (qsizetype i = 0; i < polish::STYLES().size(); ++i) EXPECT_EQ(polish::STYLE_ROWS()[i].style, polish::STYLES()[i]);
  EXPECT_EQ(polish::STYLE_TITLES("formal"), "Formal");
  EXPECT_EQ(polish::STYLE_NOTES("shorter"), "Same message in fewer words.");
  EXPECT_EQ(polish::STYLE_NOTES("clearer"), "Same tone, tighter sentences.");
  // An unknown style gives an empty title instead of failing.
  EXPECT_EQ(polish::STYLE_TITLES("poetic"), "");
}

TEST(PolishSpace, ThirtyCharactersOfWhiteSpace) {
  int count = 0;
  // Walks every code point up to U+10FFFF, so one character added to or dropped from the set
  // changes the total even if no check below names it.
  for (char32_t c = 0; c < 0x110000; ++c) count += polish::is_polish_space(c) ? 1 : 0;
  EXPECT_EQ(count, 30);
  // U+FEFF and U+001C lack the Unicode White_Space property, so a plain property test in
  // is_polish_space would miss them.
  EXPECT_TRUE(polish::is_polish_space(0xFEFF));
  EXPECT_TRUE(polish::is_polish_space(0x1C));
  EXPECT_FALSE(polish::is_polish_space(0x200B));
  EXPECT_EQ(polish::strip(u("\u3000\ufeff hi \u00a0\n")), "hi");
}

TEST(PolishScript, TheScriptThatDecides) {
  struct Case {
    const char* text;
    std::optional<QString> script;
  };
  // Han wins only when no kana or Hangul is present, whatever the numbers: three Hangul letters
  // beat five Han ones, and one katakana letter beats two kanji. Among the other scripts the count
  // decides, so one Greek letter loses to two Cyrillic ones.
  const std::vector<Case> cases = {
      {"hello", std::nullopt},                                 // Latin is no script
      {"\u05e9\u05dc\u05d5\u05dd", QString("Hebrew")},
      {"\u6f22\u5b57\u3072\u3089\u304c\u306a", QString("Hiragana")},  // kanji and hiragana
      {"\u6f22\u5b57", QString("Han")},                        // kanji alone
      {"\u6f22\u5b57\u30ab", QString("Katakana")},
      {"\ud55c\uad6d\uc5b4 \u6f22\u5b57\u6f22\u5b57\u6f22", QString("Hangul")},
      {"\uff76\uff80\uff76\uff85", QString("Katakana")},        // half-width katakana
      {"\u3005", QString("Han")},                              // ideographic iteration mark
      {"\u0640\u0640", std::nullopt},                          // Arabic tatweel is no script
      {"\u2126", QString("Greek")},                            // ohm sign
      {"\u0430\u0431 \u03b1\u03b2", QString("Cyrillic")},      // a tie goes to the first seen
      {"\u03b1\u03b2 \u0430\u0431", QString("Greek")},
      {"\u03b1 \u0430\u0431", QString("Cyrillic")},            // else the most letters
      {"123 !?", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(polish::reply_script(u(c.text)), c.script);
  }
}

TEST(PolishKeep, NumbersLinksAddressesAndTerms) {
  using Items = std::map<QString, int>;
  // Each key carries its kind before the colon, and the value is how often the item occurs. A
  // time, a fraction or a decimal stays one number: 10:30 is not split into 10 and 30.
  EXPECT_EQ(polish::must_keep(u("Pay 3.5 or 10:30 on 1/2, mail a.b+c@mail.example.org")),
            (Items{{"email:a.b+c@mail.example.org", 1}, {"number:1/2", 1}, {"number:10:30", 1}, {"number:3.5", 1}}));
  // The link loses its trailing punctuation; its digits count as numbers too.
  EXPECT_EQ(polish::must_keep(u("(see https://x.org/v2/a_(b)).")),
            (Items{{"link:https://x.org/v2/a_(b", 1}, {"number:2", 1}}));
  EXPECT_EQ(polish::must_keep(u("WWW.Example.com/x\u3000next")), (Items{{"link:WWW.Example.com/x", 1}}));
  // A term listed twice is still counted once per occurrence, so the result is 2 and not 4; the
  // blank term is skipped.
  EXPECT_EQ(polish::must_keep(u("Sam and Sam met Samuel"), {"Sam", "Sam", " "}), (Items{{"term:Sam", 2}}));
}

TEST(PolishKeep, WholeWordTermCounts) {
  struct Case {
    const char* text;
    const char* term;
    int count;
  };
  // An occurrence counts only when neither neighbour is a letter, mark or number. In "aaa" the
  // term "aa" is refused at 0 because of the letter after it, then at 1 because of the letter
  // before it.
  const std::vector<Case> cases = {
      {"Sam, Sam and Samuel", "Sam", 2},
      {"_Sam_", "Sam", 1},                     // "_" is no letter, mark or number
      {"Sa\u0301m Sam\u0301", "Sam", 0},        // a combining mark joins the word
      {"Sam2 2Sam", "Sam", 0},
      {"aaa", "aa", 0},                        // a refused occurrence moves on by one character
      {"aa aa", "aa", 2},
      {"x", "", 0},
      {"\u05e9\u05dc\u05d5\u05dd-\u05e9\u05dc\u05d5\u05dd", "\u05e9\u05dc\u05d5\u05dd", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(polish::term_count(u(c.text), u(c.term)), c.count);
  }
}

TEST(PolishTerms, WhichTermsGoWithTheRequest) {
  const QString text = QString("Ana met ") + QString(65, QChar('x')) + " and Bob";
  // The result follows the order of the list, not of the text, where Ana comes first. Dropped are
  // the blank term, the repeated Bob, Zed, which the text lacks, and the 65-character term,
  // although the text contains it.
  EXPECT_EQ(polish::protected_terms(text, {"Bob", " ", QString(65, QChar('x')), "Zed", "Bob", "Ana", "met"}),
            (QStringList{"Bob", "Ana", "met"}));
  QStringList many;
  QString passage;
  for (int i = 0; i < 60; ++i) {
    many << QString("t%1x").arg(i);
    passage += QString("t%1x ").arg(i);
  }
  // All 60 terms occur in the passage, so only the cap of 50 can shorten the list, and it keeps
  // the first ones.
  const QStringList kept = polish::protected_terms(passage, many);
  ASSERT_EQ(kept.size(), 50);
  EXPECT_EQ(kept.back(), "t49x");
}

TEST_F(PolishChecks, EachCheckInItsOrder) {
  const QString a200(200, QChar('a'));
  const QString a20(20, QChar('a'));
  struct Case {
    const char* name;
    QString original;
    QString polished;
    QString style;
    QString language;
    // The trailing underscore is needed because protected is a C++ keyword.
    QStringList protected_;
    // An empty optional means that the rewrite is accepted.
    std::optional<QString> reason;
  };
  // For 200 characters, shorter accepts 50 to 200 and friendly 100 to 320, which is half to 1.6
  // times. For 20 characters that factor would allow only 32, yet formal accepts up to 60: short
  // passages get slack on top. The shorter style gets none, so 21 for 20 fails.
  const std::vector<Case> cases = {
      {"ideographic space", "Hello there", u("\u3000\ufeff"), "formal", "en-US", {}, QString("empty")},
      {"nothing", "Hello there", "", "formal", "en-US", {}, QString("empty")},
      {"Hebrew to Latin", u("\u05e9\u05dc\u05d5\u05dd \u05dc\u05db\u05d5\u05dd"), "Shalom lakhem", "formal", "he-IL", {},
       QString("script")},
      {"English to French", "I am ready now", u("Je suis pr\u00eat"), "formal", "en-US", {}, std::nullopt},
      {"shorter at 50", a200, QString(50, QChar('a')), "shorter", "en-US", {}, std::nullopt},
      {"shorter at 49", a200, QString(49, QChar('a')), "shorter", "en-US", {}, QString("length")},
      {"shorter at 200", a200, a200, "shorter", "en-US", {}, std::nullopt},
      {"shorter at 201", a200, QString(201, QChar('a')), "shorter", "en-US", {}, QString("length")},
      {"shorter gets no slack", a20, QString(21, QChar('a')), "shorter", "en-US", {}, QString("length")},
      {"formal at 10", a20, QString(10, QChar('a')), "formal", "en-US", {}, std::nullopt},
      {"formal at 9", a20, QString(9, QChar('a')), "formal", "en-US", {}, QString("length")},
      {"formal with the slack at 60", a20, QString(60, QChar('a')), "formal", "en-US", {}, std::nullopt},
      {"formal past the slack at 61", a20, QString(61, QChar('a')), "formal", "en-US", {}, QString("length")},
      {"friendly at 100", a200, QString(100, QChar('a')), "friendly", "en-US", {}, std::nullopt},
      {"friendly at 320", a200, QString(320, QChar('a')), "friendly", "en-US", {}, std::nullopt},
      {"friendly at 321", a200, QString(321, QChar('a')), "friendly", "en-US", {}, QString("length")},
      {"lengths are stripped", u("  \u3000") + a20 + "\n\n", QString(60, QChar('a')), "clearer", "en-US", {},
       std::nullopt},
      {"a time for a number", "Meet at 5", "Meet at 17:00", "formal", "en-US", {}, QString("kept")},
      {"a dropped repeat", "Call 2 or 2 more", "Call 2 or more", "formal", "en-US", {}, QString("kept")},
      {"a decimal comma", "It costs 3.5 euros", "It costs 3,5 euros", "formal", "en-US", {}, QString("kept")},
      {"a link with a full stop", "Read https://x.org/a.", "Please read https://x.org/a", "formal", "en-US", {},
       std::nullopt},
      {"a link in parentheses", "Read it (https://x.org/a)", "Read it at https://x.org/a.", "formal", "en-US", {},
       std::nullopt},
      {"a longer link", "Read https://x.org/a", "Read https://x.org/ab", "formal", "en-US", {}, QString("kept")},
      {"a protected term lost once", "Ask Sam and Sam", "Ask Sam and Samuel", "formal", "en-US", {"Sam"},
       QString("kept")},
      {"three lines to two", "One.\nTwo.\nThree.", "One. Two.\nThree.", "formal", "en-US", {}, QString("structure")},
      {"three lines to two, shorter", "One here.\nTwo here.\nThree.", "One here. Two here.\nThree.", "shorter",
       "en-US", {}, std::nullopt},
      {"shorter keeps its list lines", "- one item\n- two items", "one item, two items", "shorter", "en-US", {},
       QString("structure")},
      {"line breaks of any kind", "One.\r\n\r\nTwo.\rThree.", "One.\nTwo.\n \nThree.", "formal", "en-US", {},
       std::nullopt},
      {"one negation for another", "I do not agree with this", "I never agree with this", "formal", "en-US", {},
       std::nullopt},
      {"a lost never", "I will never sign this", "I will sign this", "formal", "en-US", {}, QString("meaning")},
      {"a lost English not in German", "Wir sind not ready", "Wir sind ready", "formal", "de-DE", {},
       QString("meaning")},
  };
  // In the last rows, structure compares lines that are not blank, whichever break ends them, and
  // shorter may merge such lines but not drop list markers. Meaning lets one negation stand for
  // another, and it looks for English negations even when the language is German.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(polish::check_reply(c.original, c.polished, c.style, c.language, c.protected_), c.reason);
  }
}

TEST_F(PolishChecks, ListMarkersCountOnlyForShorter) {
  struct Case {
    const char* line;
    const char* rewrite;
    // Numbers survive in each rewrite ("12. a" becomes "12 a"), because a lost number would be
    // reported as "kept" before structure is looked at. A marker is a dash, bullet or star, or one
    // to three digits with a dot or bracket, followed by a space.
    bool marker;
  };
  // Each list line against a rewrite without one.
  const std::vector<Case> cases = {{"- a", "a", true},          {"\u2022 a", "a", true},   {"* a", "a", true},
                                   {"12. a", "12 a", true},      {"123) a", "123 a", true}, {"1234. a", "1234 a", false},
                                   {"-a", "a", false},           {"  \u3000- a", "a", true}, {"1.5 a", "1.5a", false},
                                   {"a - b", "a b", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The same second line ends both texts, so only the first line can cause a refusal.
    const QString rest = QStringLiteral("\nrest of it here");
    EXPECT_EQ(polish::check_reply(u(c.line) + rest, u(c.rewrite) + rest, "shorter", "en-US"),
              c.marker ? std::optional<QString>("structure") : std::nullopt);
  }
}

}  // namespace
