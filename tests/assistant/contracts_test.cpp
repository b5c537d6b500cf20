/*
 * Drives the assistant's data contracts to their limits: freezing JSON values and text, checking
 * arguments against fields and schemas, building records, and logging a failure without its
 * message. Refusals are read as short codes through `code_of`, which gives an empty string when
 * nothing was thrown. Larger groups are tables of rows whose name is printed on a mismatch.
 * Several inputs break two rules at once, so the expected code also fixes which check runs first.
 * The tests share no state of their own; the log test adds an observer to the common log and has
 * to take it off again.
 */
#include "assistant/contracts.h"

#include "core/log.h"
#include "support/error_code.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vesk::assistant {
namespace {

using vesk::test::code_of;

// Wraps a value in `depth` arrays, so it ends up at that depth with the outermost array at 0:
// `nested_array(2, 1)` is [[1]]. `Json::array({v})` is spelled out because plain braces around a
// single Json value may be taken as a copy, which would add no level.
Json nested_array(int depth, Json innermost) {
  Json v = std::move(innermost);
  for (int i = 0; i < depth; ++i) v = Json::array({v});
  return v;
}

TEST(Freeze, TheBudgetCountsValuesKeysAndUtf8BytesExactlyAtItsEdge) {
  // 1 unit for the text plus its bytes: 131,071 ASCII letters are exactly the budget.
  EXPECT_EQ(freeze(Json(std::string(131071, 'a'))).json().get<std::string>().size(), 131071u);
  // One letter more makes 131,072 bytes and the text's unit, 131,073 in all, one over the budget.
  EXPECT_EQ(code_of([] { freeze(Json(std::string(131072, 'a'))); }), "data_size");
  // A key costs one unit and its bytes: {"ab": 1} is 5 units, so 131,067 bytes of text beside it fit.
  Json edge = Json::object();
  edge["ab"] = 1;
  // That leaves 131,064 letters: 8 units for the object, the keys, the number and the text itself,
  // and 131,064 + 8 = 131,072. The second assignment below adds one letter and goes over.
  edge["t"] = std::string(131072 - 5 - 3, 'x');  // object 1 + "ab" 3 + 1 + "t" 2 + text 1 + bytes
  EXPECT_NO_THROW(freeze(edge));
  edge["t"] = std::string(131072 - 5 - 2, 'x');
  EXPECT_EQ(code_of([&] { freeze(edge); }), "data_size");
  // Multi-byte letters count by their UTF-8 bytes: 32,767 four-byte letters and the text's unit fit.
  std::string wide;
  // 32,767 letters of four bytes are 131,068 bytes. With "abc" and the text's own unit that makes
  // exactly 131,072; "abcd" is one too many. A count by characters would let both pass.
  for (int i = 0; i < 32767; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_NO_THROW(freeze(Json(wide + "abc")));
  EXPECT_EQ(code_of([&] { freeze(Json(wide + "abcd")); }), "data_size");
}

TEST(Freeze, DepthTwelveHoldsAnEmptyContainerAndNothingInside) {
  EXPECT_NO_THROW(freeze(nested_array(12, Json::array())));
  // The array that holds the 1 sits at depth 12, which is allowed; the 1 itself would be at 13.
  EXPECT_EQ(code_of([] { freeze(nested_array(12, Json::array({1}))); }), "data_depth");
  // An object at depth 12 refuses even its first key, which lies at depth 13.
  EXPECT_NO_THROW(freeze(nested_array(12, Json::object())));
  EXPECT_EQ(code_of([] { freeze(nested_array(12, Json::object({{"k", nullptr}}))); }), "data_depth");
  // Text comes in with the same bound, and a very deep document costs no recursion.
  std::string deep(100000, '[');
  // The brackets are balanced, so the text is valid JSON and depth is the one reason left to
  // refuse it.
  deep += std::string(100000, ']');
  EXPECT_EQ(code_of([&] { freeze_text(deep); }), "data_depth");
  // Twelve brackets put the innermost array at depth 11, one level less than `nested_array(12,
  // ...)` above, which has thirteen containers.
  EXPECT_NO_THROW(freeze_text(std::string(12, '[') + std::string(12, ']')));
}

TEST(Freeze, NumbersBeyondTheLargestIntegerFailHoweverTheyWereStored) {
  // The accepted range is symmetric: 9223372036854775807 passes with either sign, while the lowest
  // int64, one further down, is refused in the table below.
  EXPECT_NO_THROW(freeze(Json(9223372036854775807LL)));
  EXPECT_NO_THROW(freeze(Json(-9223372036854775807LL)));
  struct Row {
    const char* name;
    std::function<void()> body;
    const char* code;
  };
  // The same limits through both entrances, built values and parsed text. An integer literal too
  // long for any integer type must still report "number_size" although the parser stored it as a
  // real, while a real that overflows to infinity is "invalid_json".
  const Row rows[] = {
      {"lowest int64", [] { freeze(Json(std::numeric_limits<std::int64_t>::min())); }, "number_size"},
      {"unsigned above", [] { freeze(Json(9223372036854775808ULL)); }, "number_size"},
      {"text lowest", [] { freeze_text("[-9223372036854775808]"); }, "number_size"},
      {"text unsigned", [] { freeze_text("{\"n\": 18446744073709551615}"); }, "number_size"},
      {"text long literal made a real", [] { freeze_text("[123456789012345678901234567890]"); }, "number_size"},
      {"not a number", [] { freeze(Json(std::nan(""))); }, "invalid_json"},
      {"infinite text real", [] { freeze_text("[1e400]"); }, "invalid_json"},
      {"raw bytes", [] { freeze(Json::binary({1, 2, 3})); }, "invalid_json"},
      {"bad utf-8", [] { freeze(Json(std::string("\xC3\x28"))); }, "invalid_json"},
      {"not json text", [] { freeze_text("{\"a\": }"); }, "invalid_json"},
  };
  for (const Row& row : rows) EXPECT_EQ(code_of(row.body), row.code) << row.name;
  // A real that holds a whole number is a real, and text reals stay reals.
  EXPECT_TRUE(freeze_text("[1.5e3]").json()[0].is_number_float());
}

TEST(Freeze, TheFirstFailureInMemberOrderWins) {
  Json v = Json::object();
  // Both members are faulty: "a" by its number, "b" by its depth, with its 1 at depth 15. The code
  // of "a" shows that the walk stops at the first fault and does not check depth for the whole
  // value beforehand.
  v["a"] = std::numeric_limits<std::int64_t>::min();
  v["b"] = nested_array(14, 1);
  EXPECT_EQ(code_of([&] { freeze(v); }), "number_size");
  // The same two faults in the opposite order and as text: the deep array comes first, so the
  // oversized number after it is not what gets reported.
  const std::string text = "[" + std::string(14, '[') + "1" + std::string(14, ']') + ", 99999999999999999999999]";
  EXPECT_EQ(code_of([&] { freeze_text(text); }), "data_depth");
}

TEST(Freeze, EqualityIgnoresMemberOrderAndKeepsTheOrder) {
  const Frozen a = freeze_text(R"({"x": 1, "y": [true, {"p": "q", "r": null}]})");
  const Frozen b = freeze_text(R"({"y": [true, {"r": null, "p": "q"}], "x": 1})");
  EXPECT_EQ(a, b);
  // The two values are equal, yet each still lists its own first member first: equality must not
  // be reached by sorting the members.
  EXPECT_EQ(a.json().begin().key(), "x");
  EXPECT_EQ(b.json().begin().key(), "y");
  EXPECT_FALSE(freeze(Json(true)) == freeze(Json(1)));  // booleans are not numbers
  // Integer and real compare by value, unlike the boolean and the number above.
  EXPECT_EQ(freeze(Json(2)), freeze(Json(2.0)));
  EXPECT_FALSE(freeze_text("[1, 2]") == freeze_text("[2, 1]"));  // arrays keep their order
  EXPECT_EQ(freeze(a), a);
  // A key written twice in text keeps one member, the later value, in the first place.
  const Frozen twice = freeze_text(R"({"a": 1, "b": 2, "a": 3})");
  // The text names three members and two remain. "a" keeps its place before "b" but holds 3, so
  // the later value replaced the earlier one where it stood.
  EXPECT_EQ(twice.json().size(), 2u);
  EXPECT_EQ(twice.json().begin().key(), "a");
  EXPECT_EQ(twice.at("a"), 3);
  // Unsigned integers within range become the one integer kind.
  EXPECT_TRUE(freeze(Json(std::uint64_t{5})).json().is_number_integer());
  // This is the check that decides: `is_number_integer` above is also true for an unsigned number,
  // so it alone would not show the conversion.
  EXPECT_FALSE(freeze(Json(std::uint64_t{5})).json().is_number_unsigned());
}

// A field checks kind, then size or range, then choices. Rows that break two of these, such as 7
// for a text or 9 for a range of 0 to 5 with choices 1 and 2, must report the earlier one.
TEST(Fields, EachCheckInItsOrder) {
  struct Row {
    const char* name;
    Field field;
    Json value;
    const char* code;  // "" when it passes
  };
  // Text size is counted in characters here, unlike the byte budget of `freeze`: three four-byte
  // letters are 12 bytes and still fit `text(3)`. A real field takes the integer 3, but a whole
  // field refuses 3.0.
  const Row rows[] = {
      {"real takes an integer", Field::real(), 3, ""},
      {"real refuses a boolean", Field::real(), true, "argument_type"},
      {"integer refuses a real", Field::whole(), 3.0, "argument_type"},
      {"integer refuses a boolean", Field::whole(), true, "argument_type"},
      {"text refuses a number", Field::text(), 1, "argument_type"},
      {"16,000 characters pass", Field::text(), std::string(16000, 'a'), ""},
      {"16,001 characters fail", Field::text(), std::string(16001, 'a'), "argument_size"},
      {"size counts characters", Field::text(3), "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", ""},
      {"kind before size", Field::text(2), 7, "argument_type"},
      {"below the minimum", Field::whole(0, 10), -1, "argument_range"},
      {"above the maximum", Field::real(0, 1), 1.5, "argument_range"},
      {"bounds inclusive", Field::whole(0, 10), 10, ""},
      {"range before choice", [] { Field f = Field::whole(0, 5); f.choices = {1, 2}; return f; }(), 9,
       "argument_range"},
      {"not a choice", Field::text(40, {"name", "value"}), "other", "argument_choice"},
      {"a choice", Field::text(40, {"name", "value"}), "value", ""},
      {"a boolean is no numeric choice", [] { Field f = Field::whole(); f.choices = {1}; return f; }(), true,
       "argument_type"},
  };
  for (const Row& row : rows) EXPECT_EQ(code_of([&] { row.field.validate(row.value); }), row.code) << row.name;
}

TEST(Schemas, KeysAreCheckedBeforeAnyFieldAndTheResultKeepsTheSchemaOrder) {
  const Schema schema{{"a", Field::whole()}, {"b", Field::text()}};
  // "a" has the wrong kind and "b" is missing; the missing key is reported, so the set of keys is
  // compared before a value is looked at.
  EXPECT_EQ(code_of([&] { schema.validate(Json{{"a", "not an integer"}}); }), "argument_fields");
  EXPECT_EQ(code_of([&] { schema.validate(Json{{"a", "x"}, {"b", "y"}, {"c", 1}}); }), "argument_fields");
  EXPECT_EQ(code_of([&] { schema.validate(Json::array()); }), "argument_fields");
  EXPECT_EQ(code_of([&] { schema.validate(Json{{"b", 1}, {"a", "x"}}); }), "argument_type");  // a first
  Json given = Json::object();
  // Given as b, a on purpose, so that "a" coming first in the result can only stem from the
  // schema's order.
  given["b"] = "y";
  given["a"] = 4;
  const Frozen out = schema.validate(given);
  EXPECT_EQ(out.json().begin().key(), "a");
  // A schema without fields accepts the empty object and nothing more: one unknown key is already
  // refused. The result equals a default-made `Frozen`.
  EXPECT_EQ(Schema{}.validate(Json::object()), Frozen());
  EXPECT_EQ(code_of([] { Schema{}.validate(Json{{"x", 1}}); }), "argument_fields");
}

TEST(Records, ChecksRunInTheirOrderAndFailedBuildsLeaveNothing) {
  // Window handle, process id and start time. The fraction in the start time has to come back
  // unchanged in the JSON at the end of this test.
  const Target window(5, 10, 1767225600.25);
  const Json facts = {{"foreground", true}};
  struct Row {
    const char* name;
    std::function<void()> body;
    const char* code;
  };
  // The boolean rows matter because C++ would silently turn true into 1, which is a valid id,
  // generation or bound. "dpi before target" has both a dpi of 0 and no target, and must report
  // the dpi. In "facts too deep" the facts object itself takes depth 0, so the 1 inside twelve
  // arrays lands at 13.
  const Row rows[] = {
      {"hwnd zero", [] { Target(0, 1, 1); }, "invalid_integer"},
      {"pid boolean", [] { Target(1, true, 1); }, "invalid_integer"},
      {"started zero", [] { Target(1, 1, 0); }, "invalid_process_identity"},
      {"started boolean", [] { Target(1, 1, true); }, "invalid_process_identity"},
      {"element empty", [] { Target(1, 1, 1, ""); }, "invalid_identifier"},
      {"id too long", [&] { Observation(std::string(161, 'a'), 1, window, 0, {0, 0, 1, 1}, 96, facts); },
       "invalid_identifier"},
      {"generation true", [&] { Observation("o", true, window, 0, {0, 0, 1, 1}, 96, facts); }, "invalid_integer"},
      {"dpi before target", [&] { Observation("o", 1, std::nullopt, 0, {0, 0, 1, 1}, 0, facts); }, "invalid_integer"},
      {"no target", [&] { Observation("o", 1, std::nullopt, 0, {0, 0, 1, 1}, 96, facts); }, "invalid_target"},
      {"time infinite", [&] { Observation("o", 1, window, INFINITY, {0, 0, 1, 1}, 96, facts); }, "invalid_timestamp"},
      {"empty bounds", [&] { Observation("o", 1, window, 0, {0, 0, 0, 10}, 96, facts); }, "invalid_bounds"},
      {"boolean bound", [&] { Observation("o", 1, window, 0, {0, 0, true, 10}, 96, facts); }, "invalid_bounds"},
      {"three bounds", [&] { Observation("o", 1, window, 0, {0, 0, 10}, 96, facts); }, "invalid_bounds"},
      {"facts a list", [&] { Observation("o", 1, window, 0, {0, 0, 1, 1}, 96, Json::array()); }, "invalid_facts"},
      {"facts too deep", [&] { Observation("o", 1, window, 0, {0, 0, 1, 1}, 96, {{"x", nested_array(12, 1)}}); },
       "data_depth"},
      {"args a list", [] { Action("a", "ui.focus", Json::array(), "o", 1); }, "invalid_action_data"},
      {"expected text", [] { Action("a", "ui.focus", Json::object(), "o", 1, "x"); }, "invalid_action_data"},
      {"tool empty", [] { Action("a", "", Json::object(), "o", 1); }, "invalid_identifier"},
      {"task status", [] { Result("a", "awaiting_user"); }, "invalid_status"},
  };
  for (const Row& row : rows) EXPECT_EQ(code_of(row.body), row.code) << row.name;
  // Evidence that was not given reads as the empty frozen value, so a caller need not tell the two
  // apart.
  EXPECT_EQ(Result("a", "verified").evidence(), Frozen());
  // The whole object is compared, so a target without an element must not write an element key,
  // not even a null one.
  EXPECT_EQ(window.to_json(), (Json{{"hwnd", 5}, {"pid", 10}, {"process_started", 1767225600.25}}));
}

TEST(Records, SameStateIgnoresIdTimeAndMemberOrder) {
  const Target window(5, 10, 1.5);
  const Observation a("a", 1, window, 1.0, {0, 0, 10, 10}, 96, Json::parse(R"({"x": 1, "y": 2})"));
  // Differs from the first in id, in time (7.0 against 1.0) and in the order of its facts, the
  // three things `same_state` has to overlook.
  const Observation b("b", 1, window, 7.0, {0, 0, 10, 10}, 96, Json::parse(R"({"y": 2, "x": 1})"));
  EXPECT_TRUE(a.same_state(b));
  const Observation moved("c", 1, window, 1.0, {0, 0, 10, 11}, 96, Json::parse(R"({"x": 1, "y": 2})"));
  const Observation other_dpi("d", 1, window, 1.0, {0, 0, 10, 10}, 120, Json::parse(R"({"x": 1, "y": 2})"));
  const Observation other_facts("e", 1, window, 1.0, {0, 0, 10, 10}, 96, Json::parse(R"({"x": 1, "y": 3})"));
  // The same window handle and process id but a start time of 2.5 instead of 1.5: that is another
  // process, so the state is not the same.
  const Observation other_process("f", 1, Target(5, 10, 2.5), 1.0, {0, 0, 10, 10}, 96,
                                  Json::parse(R"({"x": 1, "y": 2})"));
  // Apart from the id, each of these differs from the first in a single respect, so a comparison
  // that forgot one of them fails here under that observation's id.
  for (const Observation* o : {&moved, &other_dpi, &other_facts, &other_process}) EXPECT_FALSE(a.same_state(*o)) << o->id();
}

// Kept out of line so that it has a frame of its own, which the test looks for by name. The
// message is a recognisable text that must not turn up in the log.
[[gnu::noinline]] void raise_with_content() { throw AssistantError(QStringLiteral("secret_words_of_the_owner")); }
[[gnu::noinline]] void middle_step() { raise_with_content(); }

TEST(FailureLog, TheLineHoldsStageKindAndLocationsNeverTheMessage) {
  QStringList lines;
  // Keeps warnings only, so lines of other levels do not disturb the count of one below.
  const int observer = log::add_observer([&](log::Level level, const QString& line) {
    if (level == log::Level::Warning) lines << line;
  });
  try {
    middle_step();
  } catch (...) {
    log_failure(QStringLiteral("native_worker"), std::current_exception());
  }
  // Taken off before the first ASSERT: a failed ASSERT leaves the test at once, and the observer
  // would stay registered with a reference to a list that no longer exists.
  log::remove_observer(observer);
  ASSERT_EQ(lines.size(), 1);
  const QString line = lines.front();
  EXPECT_TRUE(line.startsWith(QStringLiteral("assistant failure stage=native_worker type=AssistantError frames="))) << line.toStdString();
  EXPECT_FALSE(line.contains(QStringLiteral("secret_words"))) << line.toStdString();
  // Everything after "frames=" is the list of locations, separated by commas.
  const QStringList frames = line.section(QStringLiteral("frames="), 1).split(QLatin1Char(','));
  // Guards the `front()` and `back()` below, which need a list that is not empty; two is the least
  // that can show both the catching test and the raiser.
  ASSERT_GE(frames.size(), 2) << line.toStdString();
  EXPECT_LE(frames.size(), 8);
  // Outermost first, down to the raiser; each "file:line:function" with the file's bare name.
  EXPECT_TRUE(frames.back().contains(QStringLiteral("raise_with_content"))) << line.toStdString();
  EXPECT_TRUE(frames.back().startsWith(QStringLiteral("contracts_test.cpp:"))) << line.toStdString();
  for (const QString& frame : frames) {
    // At least two colons and not exactly two, because a function name may itself contain "::".
    EXPECT_EQ(frame.count(QLatin1Char(':')) >= 2, true) << frame.toStdString();
    EXPECT_FALSE(frame.contains(QLatin1Char('/'))) << frame.toStdString();
  }
  // The catching test body is where the frames begin.
  EXPECT_TRUE(frames.front().contains(QStringLiteral("TheLineHoldsStageKindAndLocationsNeverTheMessage"))) << line.toStdString();
}

}  // namespace
}  // namespace vesk::assistant
