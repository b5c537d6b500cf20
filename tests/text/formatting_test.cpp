/*
 * Runs one table of lines through both is_list_item and the bare LIST_MARKER pattern, so the two
 * must give the same answer on each row.
 */
#include "text/formatting.h"

#include "core/unicode.h"

#include <gtest/gtest.h>

namespace vesk::text::formatting {
namespace {

TEST(IsListItemTest, MarkersAtTheStartOfALine) {
  struct Case {
    QString line;
    bool expected;
  };
  // One to three digits can number an item, so "999. last" passes and "1234. x" fails; whitespace
  // must follow the marker, so "1.5 litres" fails too.
  const std::vector<Case> cases = {
      {"- milk", true},       {"  \u2022 tea", true},  {"12) eggs", true},     {"* butter", true},
      {"\t3.\tflour", true},  {"999. last", true},     {"1. ", true},          {"-milk", false},
      {"*bold*", false},      {"1234. x", false},      {"", false},            {"   ", false},
      {"-", false},           {"a. apple", false},     {"1.5 litres", false},  {"12 eggs", false},
      {"\u00a0- nbsp", false}, {"\u0661. arabic digit", false}, {"1: colon", false}, {"text - dash", false},
  };
  const unicode::Regex pattern(LIST_MARKER);
  ASSERT_TRUE(pattern.valid());
  for (const Case& c : cases) {
    EXPECT_EQ(is_list_item(c.line), c.expected) << c.line.toStdString();
    EXPECT_EQ(pattern.search(c.line), c.expected) << "pattern: " << c.line.toStdString();
  }
}

}  // namespace
}  // namespace vesk::text::formatting
