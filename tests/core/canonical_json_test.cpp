// Strict JSON reading (repeated names, integers kept apart from reals) and the canonical byte form.
#include "core/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using vesk::json::canonical;
using vesk::json::Json;
using vesk::json::parse_unique;

TEST(ParseUnique, RefusesARepeatedNameInAnyObject) {
  // Names are compared within one object at a time, at whatever depth it lies. A refused text
  // gives an empty result, and so does a second document after the first.
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"outer":{"x":1,"x":2}})", false},
      {R"({"list":[{"k":1},{"k":2,"k":3}]})", false},
      {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", true},  // the same name in different objects
      {R"([{"n":1},{"n":2}])", true},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":"\ud800"})", false},  // a lone surrogate
      {"{\"a\":\"\xC3\x28\"}", false},  // not UTF-8
      {R"({"a":123456789012345678901234567890})", false},  // no integer of 64 bits
      {R"({"a":1,})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unique(c.text).has_value(), c.accepted) << c.text;
}

TEST(ParseUnique, KeepsIntegersRealsAndBooleansApart) {
  // "i" and "r" have the same value, so only the way they are written keeps them apart. "u" is
  // 2^64 - 1, which fits only an unsigned integer.
  const auto doc = parse_unique(R"({"i":1048576,"r":1048576.0,"e":2.5e6,"b":true,"u":18446744073709551615,"n":-3})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["i"].is_number_integer());
  EXPECT_TRUE((*doc)["r"].is_number_float());
  EXPECT_TRUE((*doc)["e"].is_number_float());
  EXPECT_TRUE((*doc)["b"].is_boolean());
  EXPECT_TRUE((*doc)["u"].is_number_unsigned());
  EXPECT_EQ((*doc)["n"].get<int>(), -3);
}

TEST(Canonical, SortsByCodePointWithoutSpacesAndEscapesEverythingOutsidePrintableAscii) {
  // U+1F600 sorts after U+FFFD by code point (UTF-16 order would put it first), "Z" before "a".
  const auto doc = parse_unique(
      "{\"\xEF\xBF\xBD\": 1, \"\xF0\x9F\x98\x80\": 2, \"a\": [true, null, \"x\"], \"Z\": {\"b\": 1, \"a\": 2},"
      " \"t\": \"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7F\xC3\xA9\xF0\x9F\x98\x80~\"}");
  ASSERT_TRUE(doc);
  // DEL is escaped although it is ASCII, the escaped slash comes back plain, and U+1F600 becomes a
  // surrogate pair in lower-case hex.
  EXPECT_EQ(*canonical(*doc),
            R"({"Z":{"a":2,"b":1},"a":[true,null,"x"],"t":"\"\\/\b\f\n\r\t\u0001\u007f\u00e9\ud83d\ude00~",)"
            R"("\ufffd":1,"\ud83d\ude00":2})");
}

TEST(Canonical, WritesIntegersPlainAndRealsInTheirShortestForm) {
  // Reals keep a ".0" so that they read back as reals. The exponent form starts below 0.0001 and
  // at 1e16, with at least two exponent digits.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"0", "0"},
      {"-17", "-17"},
      {"18446744073709551615", "18446744073709551615"},
      {"1048576.0", "1048576.0"},
      {"2.5e6", "2500000.0"},
      {"0.1", "0.1"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"-1.5e300", "-1.5e+300"},
      {"-0.0", "-0.0"},
      {"123.456", "123.456"},
  };
  for (const auto& c : cases) {
    const auto doc = parse_unique(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(*canonical(*doc), c.expected) << c.text;
  }
}

TEST(Canonical, ANumberThatIsNotFiniteHasNoCanonicalForm) {
  // Built by hand and nested, so the check has to go down into inner objects to find the bad
  // number.
  Json doc = {{"a", {{"b", std::numeric_limits<double>::infinity()}}}};
  EXPECT_FALSE(canonical(doc).has_value());
  doc["a"]["b"] = std::nan("");
  EXPECT_FALSE(canonical(doc).has_value());
  // Either the reader or the writer may refuse 1e400. The && keeps the second result from being
  // dereferenced when reading already failed.
  EXPECT_FALSE(parse_unique(R"({"a":1e400})").has_value() && canonical(*parse_unique(R"({"a":1e400})")).has_value());
}
