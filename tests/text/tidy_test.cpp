#include "text/tidy.h"

#include <QStringList>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::text {
namespace {

struct Case {
  const char* language;
  const char* input;
  const char* expected;
};

TEST(TidyTest, HesitationTable) {
  const std::vector<Case> cases = {
      // A sentence mark at a sentence start goes with the token; the next word takes the capital.
      {"en-US", "Um. thanks for coming", "Thanks for coming"},
      {"en-US", "Um.", ""},
      {"en-US", "Hello. Um, we can", "Hello. We can"},
      {"en-US", "Um. Uh, so", "So"},
      {"en-US", "Um.\nthanks", "\nThanks"},
      // The pause mark before the token takes the sentence mark's place.
      {"en-US", "well, uh.", "well."},
      // Pause-bound forms go only before a pause, a sentence mark or a line end.
      {"en-US", "I was, um, thinking", "I was, thinking"},
      {"en-US", "the er, thing", "the thing"},
      {"en-US", "the er thing", "the er thing"},
      {"en-US", "the errr, thing", "the thing"},
      {"en-US", "err, yes", "err, yes"},
      {"en-US", "That is all, uh", "That is all"},
      {"en-US", "That is all uh", "That is all"},
      {"en-US", "That is all um  ", "That is all"},
      {"en-US", "okay uh\nnext", "okay\nnext"},
      {"en-US", "okay, um\r\nnext", "okay\r\nnext"},
      // Digits next to the token keep it.
      {"en-US", "uh 5 minutes", "uh 5 minutes"},
      {"en-US", "take 5 uh, then", "take 5 uh, then"},
      // Doubling and "huh".
      {"en-US", "uhh uh", "uhh uh"},
      {"en-US", "uh, huh", "uh, huh"},
      {"en-US", "mmmm mmm", "mmmm mmm"},
      // Capitals that are not the recognizer's sentence start stay.
      {"en-US", "UM, okay", "UM, okay"},
      {"en-US", "we Uh go", "we Uh go"},
      {"en-US", "uh-oh", "uh-oh"},
      // A dash or a colon after the token.
      {"en-US", "uh \u2014 never mind", "uh \u2014 never mind"},
      {"en-US", "so uh: the plan", "so uh: the plan"},
      {"en-US", "so uh ... ok", "so uh ... ok"},
      // Free forms go wherever nothing else holds them.
      {"en-US", "so uh we go", "so we go"},
      {"en-US", "so umm we go", "so we go"},
      {"en-US", "Das ist, \u00e4h, gut", "Das ist, \u00e4h, gut"},
      {"de-DE", "Das ist, \u00e4h, gut", "Das ist, gut"},
      {"de", "\u00c4hm, also gut", "Also gut"},
      // Spanish: "em" free, "eh" pause-bound.
      {"es-ES", "pues em vamos", "pues vamos"},
      {"es-ES", "pues eh vamos", "pues eh vamos"},
      {"es-MX", "pues, eh, vamos", "pues, vamos"},
      {"es", "Eh. bueno", "Bueno"},
      // Japanese, with its own pause and sentence marks.
      {"ja-JP", "\u3048\u30fc\u3068\u3001\u4eca\u65e5\u306f", "\u4eca\u65e5\u306f"},
      {"ja", "\u4eca\u65e5\u306f\u3001\u3048\u3063\u3068\u3002", "\u4eca\u65e5\u306f\u3002"},
      {"ja", "\u3048\u30fc\u3068 3\u6642", "\u3048\u30fc\u3068 3\u6642"},
      // Shared forms in a language without patterns of its own, and none at all.
      {"it", "allora hmm andiamo", "allora andiamo"},
      {"", "allora uh andiamo", "allora uh andiamo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tidy(QString::fromUtf8(c.input), QString::fromUtf8(c.language)), QString::fromUtf8(c.expected))
        << c.language << ": " << c.input;
  }
}

TEST(TidyTest, NoLookBackBelowAnEarlierDeletion) {
  EXPECT_EQ(tidy("so uh, uh, we go", "en"), "so uh, uh, we go");  // doubled: both stay
  EXPECT_EQ(tidy("so um, uh, we go", "en"), "so we go");
  // The second cut starts where the first ended: the pause mark that the first cut already took
  // does not widen it, and what the first cut copied stays as it was.
  EXPECT_EQ(tidy("so, umm, uh", "en"), "so, ");
  // A sentence start is judged on what the output holds: after "Um." went, "Uh" opens the text.
  EXPECT_EQ(tidy("Um. Uh. go", "en"), "Go");
}

TEST(TidyTest, UnchangedTextIsTheInputItself) {
  const QString text = QString::fromUtf8("  Hello,\tworld.\n\n  Second  line  ");
  const QString out = tidy(text, "en-US");
  EXPECT_EQ(out, text);
  EXPECT_TRUE(out.isSharedWith(text));
  EXPECT_EQ(tidy({}, "en"), QString());
  // Lone surrogates and astral characters never fail.
  QString odd = QString::fromUtf8("😀 uh ");
  odd.append(QChar(0xDC00));
  EXPECT_EQ(tidy(odd, "en"), QString::fromUtf8("😀 ") + QChar(0xDC00));
}

TEST(TidyTest, IsHesitationFoldsWhileTidyKeepsCapitals) {
  EXPECT_TRUE(is_hesitation("UM", "en-US"));
  EXPECT_EQ(tidy("so UM, we", "en-US"), "so UM, we");
}

TEST(TidyTest, SafeFromSeveralThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  const QStringList languages = {"en", "de", "ja", "he", "es", "fr", "ar", "xx"};
  for (const QString& language : languages) {
    threads.emplace_back([&wrong, language] {
      for (int i = 0; i < 50; ++i) {
        if (tidy("so uh we go", language) != (language == "en" ? "so we go" : "so uh we go")) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vesk::text
