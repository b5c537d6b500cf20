// The spell-checker test on the simulated spell checker and desktop.
#include "text/spelling.h"

#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "platform/sim/spell_checking.h"

#include <gtest/gtest.h>

namespace vesk::text::spelling {
namespace {

constexpr sim::Hkl GERMAN = 0x04070407;
constexpr sim::Hkl ENGLISH = 0x04090409;
constexpr sim::Hkl HEBREW = 0x040D040D;

QString u8(const char* text) { return QString::fromUtf8(text); }

class SpellingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = sim::install_desktop(sim::Desktop::create());
    desktop->set_installed_layouts({GERMAN, ENGLISH, GERMAN});
    checking = sim::install_spell_checking();
    checking->add_dictionary("de-DE", {"haus", "gut", "Berlin"});
    checking->add_dictionary("en-US", {"house", "good", u8("don\u2019t"), "well-known", "stop"});
  }
  void TearDown() override { os::install<os::SpellChecking>(nullptr); }

  std::optional<bool> ask(const QString& text, const std::optional<QStringList>& languages = std::nullopt) {
    return is_real_word(text, languages, checkers);
  }

  std::shared_ptr<sim::Desktop> desktop;
  std::shared_ptr<sim::SimSpellChecking> checking;
  platform::spelling::Checkers checkers;
};

TEST_F(SpellingTest, KeyboardLanguagesInOrderOnce) {
  EXPECT_EQ(keyboard_languages(), QStringList({"de-DE", "en-US"}));
}

TEST_F(SpellingTest, TrueFalseAndNothing) {
  struct Case {
    QString text;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases = {
      {"Haus", true},                  // the first keyboard language knows it
      {"house", true},                 // only the second does
      {"good stop", true},
      {"good stopp", false},           // a misspelled second word in every dictionary
      {"Hauss", false},
      {u8("don\u2019t"), true},        // one word with its right single quotation mark
      {"well-known", true},
      {"", std::nullopt},
      {"-", std::nullopt},             // a piece without a word character is no word
      {"?! ...", std::nullopt},
      {u8("\u05e9\u05dc\u05d5\u05dd"), false},  // no Hebrew dictionary, but the keyboard's answered
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.text), c.expected) << c.text.toStdString();
}

TEST_F(SpellingTest, NoDictionaryForAnyLanguageIsNothing) {
  checking->remove_dictionary("de-DE");
  checking->remove_dictionary("en-US");
  EXPECT_EQ(ask("house"), std::nullopt);
  EXPECT_EQ(ask(u8("\u05e9\u05dc\u05d5\u05dd")), std::nullopt);
}

TEST_F(SpellingTest, TheTextsOwnLanguageIsAdded) {
  // Only a Hebrew keyboard: "en-US" is added for Latin letters and decides.
  EXPECT_EQ(ask("house", QStringList{"he-IL"}), true);
  EXPECT_EQ(ask("housse", QStringList{"he-IL"}), false);
  // With a Hebrew dictionary (seen by checkers made after it was installed), a Hebrew word on a
  // German keyboard is real.
  checking->add_dictionary("he-IL", {u8("\u05e9\u05dc\u05d5\u05dd")});
  platform::spelling::Checkers after_install;
  EXPECT_EQ(is_real_word(u8("\u05e9\u05dc\u05d5\u05dd"), QStringList{"de-DE"}, after_install), true);
}

TEST_F(SpellingTest, EachTagIsAskedOnceAndNoneIsRemembered) {
  for (int i = 0; i < 3; ++i) {
    ask("house");
    ask(u8("\u05e9\u05dc\u05d5\u05dd"));
  }
  const auto calls = checking->calls();
  EXPECT_EQ(calls.factory, 1);
  EXPECT_EQ(calls.is_supported.at("de-DE"), 1);
  EXPECT_EQ(calls.is_supported.at("en-US"), 1);
  EXPECT_EQ(calls.is_supported.at("he-IL"), 1);  // the answer "no dictionary" is kept too
  EXPECT_EQ(calls.create.count("he-IL"), 0u);
  EXPECT_EQ(calls.create.at("en-US"), 1);
}

TEST_F(SpellingTest, AnyFailureIsNothing) {
  checking->set_failures({.check = {{"en-US", os::HR_E_FAIL}}});
  EXPECT_EQ(ask("house"), std::nullopt);  // German answered false, then English failed
  EXPECT_EQ(ask("Haus"), true);           // German decides before English is asked
  checking->set_failures({.next = {{"de-DE", os::HR_E_FAIL}}});
  EXPECT_EQ(ask("Haus"), std::nullopt);

  // A failing factory is not remembered: the next call asks again.
  platform::spelling::Checkers fresh;
  checking->set_failures({.factory = os::HR_CLASS_NOT_REGISTERED});
  EXPECT_EQ(is_real_word("house", std::nullopt, fresh), std::nullopt);
  checking->set_failures({});
  EXPECT_EQ(is_real_word("house", std::nullopt, fresh), true);
  checking->set_failures({.is_supported = {{"fr-FR", os::HR_E_FAIL}}});
  EXPECT_EQ(is_real_word("house", QStringList{"fr-FR"}, fresh), std::nullopt);

  // Nothing installed at all.
  os::install<os::SpellChecking>(nullptr);
  platform::spelling::Checkers none;
  EXPECT_EQ(is_real_word("house", std::nullopt, none), std::nullopt);
}

TEST(SpellingWordsTest, PiecesOfAText) {
  EXPECT_EQ(words_of(u8("don\u2019t stop, well-known!")), QStringList({u8("don\u2019t"), "stop", "well-known"}));
  EXPECT_EQ(words_of(u8("cafe\u0301 \u0915\u093f\u0924\u093e\u092c")),
            QStringList({u8("cafe\u0301"), u8("\u0915\u093f\u0924\u093e\u092c")}));
  EXPECT_EQ(words_of("- ' _"), QStringList({"_"}));
}

}  // namespace
}  // namespace vesk::text::spelling
