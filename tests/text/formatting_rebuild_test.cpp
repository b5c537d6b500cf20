/*
 * Tests the lock that decides whether a proposed layout of a text may be used, and the rebuild
 * that applies it. The lock accepts new line breaks and list markers within limits and refuses
 * changed words; the rebuild then writes the input's own characters with the accepted breaks and
 * markers. Fixed rows pin the rules, and a randomized test lays out the same words twice, as input
 * and as proposal, and compares both functions with their formatting_reference counterparts.
 */
#include "text/formatting.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <optional>
#include <random>
#include <vector>

namespace vesk::text::formatting_reference {
std::optional<formatting::Lock> accepted_layout_lock(const QString& before, const QString& after);
std::optional<QString> layout_rebuild(const QString& before, const QString& after);
}  // namespace vesk::text::formatting_reference

namespace vesk::text::formatting {
namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

struct Case {
  const char* name;
  QString before;
  QString after;
  std::optional<QString> expected;  // nothing: the lock refuses
};

TEST(LayoutRebuildTest, LockTable) {
  const QString notes = "Hi Sam thanks for the notes see you Friday";
  // A marker counts as dictated when the input has the same characters at that place, counted
  // without white space. In "list 1. eggs 2. milk" the line "list" takes 4 characters and the
  // input goes on with "1." there, so the number stays text. A new marker has to count from 1
  // within its block: in "1. a\n2) b" the ")" opens a block of its own, so 2 is refused where 1
  // was due.
  const std::vector<Case> cases = {
      {"paragraphs", notes, "Hi Sam\n\nthanks for the notes\n\nsee you Friday",
       QString("Hi Sam\n\nthanks for the notes\n\nsee you Friday")},
      {"three breaks give one blank line", "a b", "a\n\n\n\nb", QString("a\n\nb")},
      {"CR LF is one break", "a b", "a\r\nb", QString("a\nb")},
      {"the input's own white space stays where no break is proposed", u8("a\u00a0b\t c"), "a b\nc",
       u8("a\u00a0b\nc")},
      {"an input break without a proposed one becomes a space", "a\nb c", "a b c", QString("a b c")},
      {"a reply's no-break space is never placed", "a b", u8("a\u00a0b"), QString("a b")},
      {"a reply's line separator becomes a line feed", "a b", u8("a\u2028b"), QString("a\nb")},
      {"leading and trailing white space goes", "  hi there \n", "hi\nthere", QString("hi\nthere")},
      {"a comma added", "a b", "a, b", std::nullopt},
      {"a letter's case changed", "a b", "A b", std::nullopt},
      {"a changed apostrophe", "don't stop", u8("don\u2019t\nstop"), std::nullopt},
      {"a space removed", "a b", "ab", std::nullopt},
      {"a Latin word broken", "hello", "hel\nlo", std::nullopt},
      {"a new space without a break", u8("今日は晴れ。明日は雨。"), u8("今日は晴れ。 明日は雨。"), std::nullopt},
      {"a break after the full stop", u8("今日は晴れ。明日は雨。"), u8("今日は晴れ。\n明日は雨。"),
       u8("今日は晴れ。\n明日は雨。")},
      {"a blank line after the full stop", u8("晴れ。雨。"), u8("晴れ。\n\n雨。"), u8("晴れ。\n\n雨。")},
      {"a break after the comma", u8("はい、そうです"), u8("はい、\nそうです"), u8("はい、\nそうです")},
      {"no break before a digit", u8("晴れ。3時に雨。"), u8("晴れ。\n3時に雨。"), std::nullopt},
      {"no break before an Arabic-Indic digit", u8("晴れ。٣"), u8("晴れ。\n٣"), std::nullopt},
      {"a break after an ordinary letter", u8("今日は晴れ"), u8("今日は\n晴れ"), std::nullopt},
      {"whitespace only", "a b", " \n ", std::nullopt},
      {"bullets come out as dashes", "eggs milk", u8("\u2022 eggs\n* milk"), QString("- eggs\n- milk")},
      {"\")\" markers come out as \"n. \"", "eggs milk", "1) eggs\n2) milk", QString("1. eggs\n2. milk")},
      {"a list from 2", "eggs milk", "2. eggs\n3. milk", std::nullopt},
      {"a list from 3", "eggs milk", "3) eggs\n4) milk", std::nullopt},
      {"a skipped number", "eggs milk tea", "1. eggs\n2. milk\n4. tea", std::nullopt},
      {"a bullet restarts the numbering", "a b c", "1. a\n- b\n1. c", QString("1. a\n- b\n1. c")},
      {"a plain line restarts the numbering", "a b c", "1. a\nb\n1. c", QString("1. a\nb\n1. c")},
      {"a blank line keeps the block", "a b", "1. a\n\n2. b", QString("1. a\n\n2. b")},
      {"a new delimiter starts at 1", "a b", "1. a\n1) b", QString("1. a\n1. b")},
      {"a new delimiter continuing the count", "a b", "1. a\n2) b", std::nullopt},
      {"a line with only a marker", "eggs milk", "- eggs\n- \nmilk", std::nullopt},
      {"the speaker's own dashes are text", "shopping list - eggs - milk", "shopping list\n- eggs\n- milk",
       QString("shopping list\n- eggs\n- milk")},
      {"the speaker's own numbers are text", "list 1. eggs 2. milk", "list\n1. eggs\n2. milk",
       QString("list\n1. eggs\n2. milk")},
      {"a marker in front of the first word", "eggs", "- eggs", QString("- eggs")},
      {"a decomposed letter stays decomposed", u8("cafe\u0301 ok"), u8("caf\u00e9\nok"), u8("cafe\u0301\nok")},
      {"a Kelvin sign stays the input's", u8("100 \u212a"), "100\nK", u8("100\n\u212a")},
      {"a marker after a cut inside a word", u8("買う物。卵 牛乳"), u8("買う物。\n- 卵\n- 牛乳"),
       u8("買う物。\n- 卵\n- 牛乳")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_rebuild(c.before, c.after), c.expected) << c.name;
    // A refused row must give no lock either, so a rebuild that gives up after the lock has
    // accepted fails here.
    EXPECT_EQ(accepted_layout_lock(c.before, c.after).has_value(), c.expected.has_value()) << c.name;
  }
}

TEST(LayoutRebuildTest, WhiteSpaceIsLayoutsOwn) {
  EXPECT_TRUE(is_whitespace(0x00A0));
  EXPECT_TRUE(is_whitespace(0x3000));
  EXPECT_TRUE(is_whitespace(0x2000));
  EXPECT_FALSE(is_whitespace(0x001C));
  EXPECT_FALSE(is_whitespace(0x200B));
  // U+001F is not white space here, so the lock treats it as a character that must stay.
  EXPECT_EQ(layout_rebuild(u8("a\u001fb"), u8("a\u001f\nb")), std::nullopt);
}

// Random inputs and proposals (paragraphs, new and dictated list markers with right and wrong
// numbers, breaks after full-width marks, decomposed accents, every kind of white space and line
// break, dropped or changed characters): the lock and the rebuild give what the plain form gives,
// call after call on one thread, long texts between short ones.
TEST(LayoutRebuildTest, SameResultsAsThePlainLockAndRebuild) {
  // Words such as "1.", "2)" and "-" let a line start with text that looks like a marker. The
  // decomposed "café" has 5 characters but 4 in NFC, so offsets in the input and in the lock drift
  // apart.
  const QStringList words = {"the", "notes", "Friday", "42", "1.", "2)", "-", "*", u8("\u2022"), u8("café"),
                             u8("cafe\u0301"), u8("東京。"), u8("はい、"), u8("「引用」"), u8("終わり！"),
                             u8("（注）"), "end.", "x", u8("\U0001F600"), u8("ﬁne")};
  const QStringList spaces = {" ", " ", " ", "  ", "\t", "\n", "\r\n", "\r", "\n\n", u8("\u00a0"), u8("\u3000"),
                              u8("\u2028"), "\x0b", " \n "};
  const QStringList breaks = {" ", "\n", "\n\n", "\r\n", "\n\n\n", "  \n"};
  // The last entry has no space behind it, so it joins the word after it, as in "-the", and is no
  // marker.
  const QStringList markers = {"- ", "* ", "1. ", "2. ", "1) ", u8("\u2022 "), "3. ", "-"};
  std::mt19937 random(2427);
  const auto pick = [&](const QStringList& from) { return from[static_cast<int>(random() % from.size())]; };
  int accepted = 0;
  for (int round = 0; round < 1500; ++round) {
    // Every fiftieth round may reach 2999 words while the others stop at 29. A length of 0 gives
    // an input without words, which the lock refuses.
    const int length = static_cast<int>(random() % (round % 50 == 49 ? 3000 : 30));
    QStringList chosen;
    for (int w = 0; w < length; ++w) chosen << pick(words);
    QString before, after;
    for (int w = 0; w < chosen.size(); ++w) {
      if (w > 0) before += pick(spaces);
      before += chosen[w];
      // The proposal: the same words, its own breaks, now and then a new marker at a line start, a
      // break inside a word after a full-width mark, or a changed character.
      if (w > 0) after += random() % 3 ? pick(breaks) : QString(" ");
      if ((w == 0 || after.endsWith('\n')) && random() % 4 == 0) after += pick(markers);
      QString word = chosen[w];
      if (random() % 6 == 0) {
        const qsizetype mark = word.indexOf(QRegularExpression(u8("[。、」！）]")));
        if (mark >= 0 && mark + 1 < word.size()) word.insert(mark + 1, random() % 2 ? "\n" : "\n\n");
      }
      // Has to stay rare: one changed word can refuse the whole proposal, and at 1 in 200 a text
      // of 15 words stays whole about 93 times in 100.
      if (random() % 200 == 0) word = random() % 2 ? word + "s" : QString("x");
      after += word;
    }
    // White space at either end makes no boundary, so it alone must not turn an accepted proposal
    // into a refusal.
    if (random() % 10 == 0) after = "\n" + after + pick(spaces);
    const auto expected = formatting_reference::layout_rebuild(before, after);
    ASSERT_EQ(layout_rebuild(before, after), expected) << "round " << round << "\nbefore: " << before.toStdString()
                                                       << "\nafter: " << after.toStdString();
    const auto lock = accepted_layout_lock(before, after);
    const auto reference = formatting_reference::accepted_layout_lock(before, after);
    ASSERT_EQ(lock.has_value(), reference.has_value()) << "round " << round;
    if (lock) {
      // Checked apart from the text because a lock holds more than the text shows: "a\n\n\nb"
      // gives the boundary (1, 3) and "a\n\nb" gives (1, 2), yet both are written with one blank
      // line.
      ASSERT_EQ(lock->boundaries, reference->boundaries) << "round " << round;
      ASSERT_EQ(lock->markers, reference->markers) << "round " << round;
    }
    if (expected) ++accepted;
  }
  // Both outcomes are reached often enough for the comparison to mean something.
  EXPECT_GT(accepted, 300);
  // Both limits depend on the seed and the lists above: one more entry changes what later draws
  // pick, so check the count again after such an edit.
  EXPECT_LT(accepted, 1400);
}

}  // namespace
}  // namespace vesk::text::formatting
