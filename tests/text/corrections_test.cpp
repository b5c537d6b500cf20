/*
 * Holds correct(), which swaps misheard phrases for their stored terms and reports what it
 * swapped, to fixed answers and to a second implementation. A table of short texts pins both
 * halves of the result, the new text and the list of replacements, and small tests cover empty
 * input, a lone surrogate and overlapping matches. The last test draws random aliases, protected
 * terms and texts from a seeded generator and requires the same result from
 * corrections_reference::correct.
 */
#include "text/corrections.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk::text::corrections_reference {
std::pair<QString, corrections::Applied> correct(const QString& text, const corrections::Aliases& aliases,
                                                 const QSet<QString>& protected_terms);
}

namespace vesk::text::corrections {
namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

struct Case {
  const char* name;
  Aliases aliases;
  QString text;
  QString expected;
  // Replacements in text order, each with the words as they stood in the input and the term as it
  // is stored. For "Mark   down" the pair holds "markdown", although the output says "Markdown"; a
  // Hebrew prefix shows in the first half only.
  Applied applied;
  QSet<QString> protected_terms = {};
};

TEST(CorrectionsTest, AliasTable) {
  const Aliases markdown = {{"mark down", "markdown"}};
  const Aliases csharp = {{"c#", "C sharp"}};
  const Aliases cpp = {{"c++", "C plus plus"}};
  const Aliases sefer = {{u8("ספר"), u8("ספרה")}};
  const std::vector<Case> cases = {
      {"runs of white space match and the capital survives", markdown, "Mark   down is easy", "Markdown is easy",
       {{"Mark   down", "markdown"}}},
      {"a run of other white space (U+000B, U+001F, U+0085) matches too", markdown,
       u8("mark\u000b\u001f\u0085down"), "markdown", {{u8("mark\u000b\u001f\u0085down"), "markdown"}}},
      {"whole words only", markdown, "remark down and mark downs", "remark down and mark downs", {}},
      {"longest form first, then the shorter one elsewhere", {{"ann", "Anne"}, {"ann lee", "Annlee"}},
       "ann lee met ann", "Annlee met Anne", {{"ann lee", "Annlee"}, {"ann", "Anne"}}},
      {"a change of case only is ignored", {{"Rose", "rose"}}, "Rose and rose", "Rose and rose", {}},
      {"a form ending in a symbol needs white space after it", csharp, "c#. use c# now", "c#. use C sharp now",
       {{"c#", "C sharp"}}},
      {"c++ only before white space or the end", cpp, "c++, c++x and c++ c++", "c++, c++x and C plus plus C plus plus",
       {{"c++", "C plus plus"}, {"c++", "C plus plus"}}},
      {"a term with its own capital is written as stored", {{"vesk app", "VeskApp"}}, "Vesk app vesk app", "VeskApp VeskApp",
       {{"Vesk app", "VeskApp"}, {"vesk app", "VeskApp"}}},
      {"an all-capital match starts the term with a capital", {{"gpt", "chat model"}}, "GPT", "Chat model",
       {{"GPT", "chat model"}}},
      {"case-insensitive with simple folding", {{u8("straße"), "street"}}, u8("STRAßE strasse"), u8("Street strasse"),
       {{u8("STRAßE"), "street"}}},
      {"a Hebrew prefix stays in the output", sefer, u8("וספר"), u8("וספרה"), {{u8("וספר"), u8("ספרה")}}},
      {"two prefix letters", sefer, u8("ומספר"), u8("ומספרה"), {{u8("ומספר"), u8("ספרה")}}},
      {"a protected look-alike blocks the prefix", sefer, u8("ומספר וספר"), u8("ומספר וספרה"),
       {{u8("וספר"), u8("ספרה")}}, {u8("מספר")}},
      {"the bare form matches too", sefer, u8("ספר"), u8("ספרה"), {{u8("ספר"), u8("ספרה")}}},
      {"three prefix letters are too many", sefer, u8("שומספר"), u8("שומספר"), {}},
      {"a form beginning with a proclitic takes no prefix", {{u8("בית"), u8("בית ספר")}}, u8("ובית בית"),
       u8("ובית בית ספר"), {{u8("בית"), u8("בית ספר")}}},
      {"a decomposed accent stays with its word", {{"cafe", "coffee"}}, u8("cafe\u0301 cafe"), u8("cafe\u0301 coffee"),
       {{"cafe", "coffee"}}},
      {"a Hindi vowel sign stays with its word", {{u8("क"), u8("ख")}}, u8("कि क"), u8("कि ख"), {{u8("क"), u8("ख")}}},
      {"a mark after a word does not start a new one", {{u8("\u0301x"), "y"}}, u8("e\u0301x \u0301x"), u8("e\u0301x y"),
       {{u8("\u0301x"), "y"}}},
      {"empty parts are ignored", {{"", "x"}, {"y", ""}}, "y", "y", {}},
  };
  for (const Case& c : cases) {
    const auto [text, applied] = correct(c.text, c.aliases, c.protected_terms);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(applied, c.applied) << c.name;
  }
}

TEST(CorrectionsTest, EmptyInputsReturnTheTextItself) {
  const QString text = "mark down";
  EXPECT_EQ(correct(text, {}).first, text);
  EXPECT_TRUE(correct({}, {{"a", "b"}}).second.empty());
  // A text of astral characters and lone surrogates never fails.
  QString odd = u8("😀 mark down ");
  // Added as a QChar because a lone surrogate cannot be written in valid UTF-8, which u8()
  // expects.
  odd.append(QChar(0xD800));
  // The emoji takes two UTF-16 units ahead of the match, so an offset counted in code points would
  // cut the text in the wrong place.
  EXPECT_EQ(correct(odd, {{"mark down", "markdown"}}).first, u8("😀 markdown ") + QChar(0xD800));
}

TEST(CorrectionsTest, OwnScanNeverOverlapsItself) {
  // "a a" in "a a a": the form's own scan takes the first two words, the third stays.
  const auto [text, applied] = correct("a a a", {{"a a", "b"}});
  EXPECT_EQ(text, "b a");
  ASSERT_EQ(applied.size(), 1u);
}


// The scan that picks forms by their first two characters gives what the plain first-character scan
// gives, on random texts and word lists of cased, accented, decomposed, Hebrew (with proclitics),
// multi-word and space-edged forms, protected terms included.
TEST(CorrectionsTest, IndexedScanMatchesThePlainScan) {
  // A fixed seed repeats the same rounds on every run of a build, so the round number in a failure
  // message is enough to find the case again.
  std::mt19937 random(2412);
  // U+212A is the Kelvin sign, which folds to "k", so the two pieces match only when case folding
  // covers more than ASCII.
  const QStringList pieces = {"mark", "Mark", "MARK", "down", "a", "A", "ab", "aB", "b", "x", "k", u8("\u212A"),
                              u8("caf\u00E9"), u8("cafe\u0301"), u8("\u05E9\u05DC\u05D5\u05DD"),
                              u8("\u05D5\u05D4"), u8("\u05D1"), u8("\u05DC\u05D5"), "1", "_", "-", ".", ",",
                              "straße", "STRASSE", u8("😀"), u8("\u0915\u093F"), u8("aB\u05E9"), u8("Ab\u05D1\u05DC")};
  // The empty entry lets two pieces run together: "mark" and "down" become one word, in which
  // neither stands as a whole word.
  const QStringList spaces = {" ", "  ", "\t", "\n", "", u8("\u00A0")};
  const auto pick = [&](const QStringList& from) { return from[static_cast<int>(random() % from.size())]; };
  // Gives 1 to `most` pieces, so `most` must be at least 1; a separator goes only between pieces.
  const auto phrase = [&](int most) {
    QString out;
    for (int w = static_cast<int>(1 + random() % most); w > 0; --w) {
      out += pick(pieces);
      if (w > 1) out += random() % 4 ? QStringLiteral(" ") : pick(spaces);
    }
    return out;
  };
  for (int round = 0; round < 1500; ++round) {
    Aliases aliases;
    QSet<QString> protected_terms;
    for (int a = static_cast<int>(random() % 6); a > 0; --a) {
      QString misheard = phrase(3);
      // One form in eight may gain a space at either end; each side is drawn separately, so a
      // quarter of these stay bare.
      if (random() % 8 == 0) misheard = (random() % 2 ? " " : "") + misheard + (random() % 2 ? " " : "");
      // No piece contains "Z", so these terms differ from their form by more than case. The other
      // third are plain phrases, which can equal the form or differ from it in case only.
      const QString term = random() % 3 ? pick(pieces) + "Z" : phrase(2);
      aliases.emplace_back(misheard, term);
      if (random() % 4 == 0) protected_terms.insert(misheard.toLower());
    }
    QString text;
    for (int w = static_cast<int>(random() % 30); w > 0; --w) text += pick(pieces) + pick(spaces);
    const auto ours = correct(text, aliases, protected_terms);
    const auto plain = corrections_reference::correct(text, aliases, protected_terms);
    ASSERT_EQ(ours.first, plain.first) << "round " << round << ": " << text.toStdString();
    ASSERT_EQ(ours.second, plain.second) << "round " << round;
  }
}

}  // namespace
}  // namespace vesk::text::corrections
