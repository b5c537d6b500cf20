// The record reader's guards: nesting refused by a flat scan (in every reader), numbers beyond a
// double read as null, whole numbers and sums held at the 64-bit bounds.
#include "core/json.h"

#include "core/canonical_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vesk::json {
namespace {

std::string nested(int levels, const std::string& open = "[", const std::string& close = "]") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(RecordParse, NestingBeyondTheLimitIsRefusedWithoutBuildingIt) {
  // The record files' reader, the reader of every network message and the strict reader of signed
  // manifests keep the same limit.
  const std::vector<std::pair<const char*, std::function<std::optional<Json>(const std::string&)>>> parsers = {
      {"parse_record", [](const std::string& t) { return parse_record(t); }},
      {"parse", [](const std::string& t) { return parse(t); }},
      {"parse_unique", [](const std::string& t) { return parse_unique(t); }},
  };
  for (const auto& [name, read] : parsers) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read(nested(RECORD_DEPTH_LIMIT)).has_value());
    EXPECT_FALSE(read(nested(RECORD_DEPTH_LIMIT + 1)).has_value());
    EXPECT_FALSE(read(nested(100'000)).has_value());
    // Objects count like arrays, and the depth is the deepest point, not the number of brackets.
    EXPECT_FALSE(read("{\"a\":" + nested(RECORD_DEPTH_LIMIT, "[", "]") + "}").has_value());
    std::string wide = "[";
    for (int i = 0; i < 10'000; ++i) wide += nested(3) + ",";
    wide += "1]";
    EXPECT_TRUE(read(wide).has_value());
    // Brackets inside strings, with escaped quotes, are text.
    const std::string inside = "{\"t\": \"" + std::string(100'000, '[') + "\\\" [[[\", \"n\": 2}";
    const auto parsed = read(inside);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)["n"], 2);
    EXPECT_EQ((*parsed)["t"].get<std::string>().size(), 100'000u + 5u);
    // What the plain parser refuses stays refused.
    EXPECT_FALSE(read("[1, 2").has_value());
    EXPECT_FALSE(read("]]][[[").has_value());
    EXPECT_FALSE(read("").has_value());
  }
}

TEST(RecordParse, ANumberBeyondADoubleIsNullAndTheRestLoads) {
  struct Case {
    const char* number;
    Json expected;
  };
  const std::string zeros400 = "1" + std::string(400, '0');
  const Case cases[] = {
      {"1e400", nullptr},
      {"-1e400", nullptr},
      {"1.5E+309", nullptr},
      {"0.000001e315", nullptr},
      {zeros400.c_str(), nullptr},
      {"1e-400", 0.0},
      {"0e999999", 0.0},
      {"1e300", 1e300},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"18446744073709551615", std::uint64_t{18446744073709551615u}},
      {"-12.5", -12.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const auto parsed = parse_record(std::string("{\"a\": \"1e400\", \"n\": ") + c.number + ", \"z\": [true, 3]}");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)["a"], "1e400");
    EXPECT_EQ((*parsed)["n"], c.expected);
    EXPECT_EQ((*parsed)["z"], Json::array({true, 3}));
  }
  // The plain parser still refuses such a number.
  EXPECT_FALSE(parse(std::string("[1e400]")).has_value());
}

TEST(RecordNumbers, WholeNumbersAndSaturatingSums) {
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(whole_number(Json(top)), top);
  EXPECT_EQ(whole_number(Json(bottom)), bottom);
  EXPECT_EQ(whole_number(Json(std::uint64_t{9223372036854775808u})), std::nullopt);
  EXPECT_EQ(whole_number(Json(12.9)), 12);
  EXPECT_EQ(whole_number(Json(-12.9)), -12);
  EXPECT_EQ(whole_number(Json(1e300)), std::nullopt);
  EXPECT_EQ(whole_number(Json(9223372036854775808.0)), std::nullopt);
  EXPECT_EQ(whole_number(Json(-9223372036854775808.0)), bottom);
  EXPECT_EQ(whole_number(Json(true)), std::nullopt);
  EXPECT_EQ(whole_number(Json("5")), std::nullopt);
  EXPECT_EQ(whole_number(Json(nullptr)), std::nullopt);

  EXPECT_EQ(saturating_add(top, 1), top);
  EXPECT_EQ(saturating_add(top, top), top);
  EXPECT_EQ(saturating_add(bottom, -1), bottom);
  EXPECT_EQ(saturating_add(top, bottom), -1);
  EXPECT_EQ(saturating_add(40, 2), 42);
  EXPECT_EQ(saturating_integer(1e300), top);
  EXPECT_EQ(saturating_integer(-1e300), bottom);
  EXPECT_EQ(saturating_integer(std::nan("")), 0);
  EXPECT_EQ(saturating_integer(-7.9), -7);
}

}  // namespace
}  // namespace vesk::json
