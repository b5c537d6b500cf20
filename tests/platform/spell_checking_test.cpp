// The simulated spell checker and the boundary's per-tag checkers.
#include "platform/spelling.h"

#include "platform/sim/desktop.h"
#include "platform/sim/scene.h"
#include "platform/sim/spell_checking.h"

#include <gtest/gtest.h>

namespace vesk::platform::spelling {
namespace {

TEST(SpellCheckingTest, SceneKeyGivesDictionariesAndFailures) {
  // One scene serves two loaders. The desktop must accept the "spelling" key without acting on it,
  // and the spell checker reads only its own part.
  const auto scene = json::parse(std::string(R"({
    "comment": "a desktop with dictionaries",
    "spelling": {
      "dictionaries": {"en-US": ["house"], "de-DE": ["haus"]},
      "failures": {"check": {"de-DE": "0x80004005"}}
    }
  })"));
  ASSERT_TRUE(scene);
  auto desktop = sim::Desktop::create();
  EXPECT_NO_THROW(sim::load_scene(*desktop, *scene));  // the desktop leaves the key to the checker
  auto checking = sim::SimSpellChecking::create();
  checking->load_scene(*scene);
  Checkers checkers(checking);
  const auto english = checkers.checker_for("en-US");
  ASSERT_TRUE(english);
  EXPECT_TRUE(english->is_word("house"));
  // The dictionary holds "house" in lower case. A capital first letter or all capitals are
  // accepted as well, but the mixed form "hOuse" is not.
  EXPECT_TRUE(english->is_word("House"));
  EXPECT_TRUE(english->is_word("HOUSE"));
  EXPECT_FALSE(english->is_word("hOuse"));
  EXPECT_FALSE(english->is_word("houses"));
  EXPECT_EQ(checkers.checker_for("fr-FR"), nullptr);
  const auto german = checkers.checker_for("de-DE");
  // The failure rule covers the check only, so a checker for the language is still handed out.
  ASSERT_TRUE(german);
  try {
    // The word is in the dictionary, so only the failure rule can explain the exception.
    german->is_word("haus");
    ADD_FAILURE() << "the failure rule did not apply";
  } catch (const SpellingFailure& failure) {
    // The scene's text "0x80004005" is the numeric value of E_FAIL.
    EXPECT_EQ(failure.code(), os::HR_E_FAIL);
  }
  // A call that fails is counted too.
  EXPECT_EQ(checking->calls().check.at("de-DE"), 1);

  auto broken = sim::SimSpellChecking::create();
  // The misspelt key "dictionary" is rejected instead of being ignored, and below, a failure code
  // given by name and not as a number.
  EXPECT_THROW(broken->load_scene(*json::parse(std::string(R"({"spelling": {"dictionary": {}}})"))), std::runtime_error);
  EXPECT_THROW(broken->load_scene(*json::parse(std::string(R"({"spelling": {"failures": {"check": {"x": "E_FAIL"}}}})"))),
               std::runtime_error);
}

TEST(SpellCheckingTest, CheckersAreKeptPerTag) {
  auto checking = sim::SimSpellChecking::create();
  checking->add_dictionary("en-US", {"house"});
  Checkers checkers(checking);
  const auto first = checkers.checker_for("en-US");
  EXPECT_EQ(checkers.checker_for("en-US"), first);
  EXPECT_EQ(checkers.checker_for("xx"), nullptr);
  // A missing dictionary is remembered like a found one, which is why installing "xx" afterwards
  // does not change this object's answer.
  EXPECT_EQ(checkers.checker_for("xx"), nullptr);
  // A dictionary installed later is seen only by a new set of checkers (after a restart).
  checking->add_dictionary("xx", {"a"});
  EXPECT_EQ(checkers.checker_for("xx"), nullptr);
  EXPECT_NE(Checkers(checking).checker_for("xx"), nullptr);
  // Two lookups of the tag led to one question to the system.
  EXPECT_EQ(checking->calls().is_supported.at("en-US"), 1);
  // One factory for each of the two Checkers objects, however many tags they were asked for.
  EXPECT_EQ(checking->calls().factory, 2);
}

}  // namespace
}  // namespace vesk::platform::spelling
