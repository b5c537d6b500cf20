// The shared rules of the insertion regions: failure sentences, the separator, the re-cutting of the
// text pattern's pieces, the comparisons and the outlines.
#include "text/live_edit.h"

#include "platform/os/automation.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace le = vesk::live_edit;

namespace {
template <class E>
std::exception_ptr failure(E error) {
  return std::make_exception_ptr(std::move(error));
}

const QString OBJ = QString(QChar(0xFFFC));
}  // namespace

TEST(SafeError, RendersOnlyFixedSentencesKindsAndCodes) {
  struct Case {
    std::exception_ptr failure;
    QString expected;
  };
  const std::vector<Case> cases{
      {failure(le::TargetChanged(le::ONE_FIELD)), "TargetChanged: Choose one editable text field"},
      {failure(le::TargetChanged(le::CURSOR_CHANGED)),
       "TargetChanged: The cursor or document changed. Your words are ready to copy."},
      // A sentence outside the table may quote the field: the kind alone.
      {failure(le::TargetChanged("Hello my secret draft")), "TargetChanged"},
      {failure(le::ValueError("NULL COM pointer access")), "ValueError: NULL COM pointer access"},
      {failure(le::ValueError("field text here")), "ValueError"},
      // The focus resolution's sentences are value failures.
      {failure(le::ValueError(vesk::platform::accessibility::MORE_THAN_ONE_EDITOR)),
       "ValueError: More than one focused editor in the embedded window"},
      // A refusal renders the failure it carries.
      {failure(le::RegionRefused(failure(le::TargetChanged(le::PASSWORD_FIELD)), "password", 50004)),
       "TargetChanged: Cannot write in a password field"},
      {failure(le::RegionRefused(failure(vesk::os::ComError(vesk::os::E_FAIL)), "text-pattern", std::nullopt)),
       "COMError: 0x80004005"},
      // HRESULTs whichever sign they are held with.
      {failure(vesk::os::ComError(static_cast<vesk::os::HResult>(0x80070005u))), "COMError: 0x80070005"},
      {failure(vesk::os::ComError(vesk::os::E_FAIL)), "COMError: 0x80004005"},
      {failure(vesk::os::ComError(1)), "COMError: 0x00000001"},
      {failure(le::OsError("clipboard holds my text")), "OSError"},
      {failure(std::runtime_error("arbitrary text with content")), "runtime_error"},
      {failure(42), "int"},
  };
  for (const auto& c : cases) EXPECT_EQ(le::safe_error(c.failure), c.expected);
  EXPECT_EQ(le::SAFE_MESSAGES().size(), 14);
}

TEST(LiveEditHelpers, Utf16LengthAndSeparator) {
  EXPECT_EQ(le::utf16_length(QString::fromUtf8("a\xF0\x9F\x98\x80")), 3);
  struct Case {
    QString before, selected, expected;
  };
  const std::vector<Case> cases{
      {"Hello", "", " "},         {"Hello ", "", ""},       {"Hello\n", "", ""},   {"call (", "", ""},
      {"list [", "", ""},         {"set {", "", ""},        {"say \u201C", "", ""}, {"", "", ""},
      {"Hello", "world", ""},     {"end.", "", " "},        {"tab\t", "", ""},     {"nbsp\u00A0", "", ""},
      {QString::fromUtf8("x\xF0\x9F\x98\x80"), "", " "},
  };
  for (const auto& c : cases) EXPECT_EQ(le::leading_space(c.before, c.selected), c.expected) << c.before.toStdString();
}

TEST(LogicalParts, RecutsOnTheValue) {
  struct Case {
    QString prefix, selected, suffix, value;
    le::Parts expected;
  };
  const std::vector<Case> cases{
      {"abc", "d", "ef", "", {"", "", ""}},
      // An empty field that reports one line break.
      {"", "", "\n", "\n", {"", "", ""}},
      {"", "", "\r", "\n", {"", "", ""}},
      {"A" + OBJ + "B", "", "", "AB", {"AB", "", ""}},
      {"He", "ll", "o", "Hello", {"He", "ll", "o"}},
      // Lengths agree: cut as reported even with objects inside.
      {"A" + OBJ, "", "", "AB", {"AB", "", ""}},
      // A line break beside a block widget is left out of the value.
      {"A" + OBJ + "\nBCD", "", "", "ABCD", {"ABCD", "", ""}},
      {"A" + OBJ + "\nBC", "D", "E", "ABCDE", {"ABC", "D", "E"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(le::logical_parts(c.prefix, c.selected, c.suffix, c.value), c.expected) << c.value.toStdString();
}

TEST(LogicalParts, RefusesWhatCannotBeAligned) {
  // The caret lies within two characters after the break that would be dropped.
  EXPECT_THROW(le::without_widget_breaks("A" + OBJ + "\nB", "", "", "AB"), le::TargetChanged);
  EXPECT_THROW(le::logical_parts("A" + OBJ + "\nB", "", "", "AB"), le::TargetChanged);
  EXPECT_THROW(le::logical_parts("Hello", "", "", "Help"), le::TargetChanged);
  // A line break without an object beside it is never dropped.
  EXPECT_THROW(le::logical_parts("A\nBCD", "", "", "ABCD"), le::TargetChanged);
  // The value holds more than the pattern.
  EXPECT_THROW(le::without_widget_breaks("AB", "", "", "ABC"), le::TargetChanged);
  try {
    le::logical_parts("Hello", "", "", "Help");
  } catch (const le::TargetChanged& e) {
    EXPECT_EQ(e.sentence(), le::INCONSISTENT_RANGE);
  }
  EXPECT_EQ(le::without_widget_breaks("A" + OBJ + "\nBCD", "", "", "ABCD"), (le::Parts{"ABCD", "", ""}));
}

TEST(CharacterClasses, ViewsOfAText) {
  EXPECT_TRUE(le::invisible(0x200B));
  EXPECT_TRUE(le::invisible(0xFFFC));
  EXPECT_TRUE(le::invisible(0x00A0));
  EXPECT_TRUE(le::invisible(0x00AD));
  EXPECT_FALSE(le::invisible(U'a'));
  EXPECT_EQ(le::visible_text("a b\u200B\nc" + OBJ), "abc");
  EXPECT_EQ(le::filled_lines("a\r\n\nb\rc"), (QStringList{"a", "b", "c"}));
  // Line words: U+2028 counts as a space, not a break; format characters become spaces.
  const auto lines = le::line_words("one two\n\n three\u2028four\rfive\u200Bsix");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (QStringList{"one", "two"}));
  EXPECT_EQ(lines[1], (QStringList{"three", "four"}));
  EXPECT_EQ(lines[2], (QStringList{"five", "six"}));
  // Words: a format character inside a word stays; a piece of format characters alone is dropped.
  EXPECT_EQ(le::words("a\u200Db \u200B c" + OBJ + "d"), (QStringList{"a\u200Db", "c", "d"}));
}

TEST(RenderedPassage, FindsTheEditorsRendering) {
  struct Case {
    const char* name;
    QString actual, prefix, wanted, suffix;
    std::optional<QString> expected;
  };
  const std::vector<Case> cases{
      {"exact", "Hello this is a test", "Hello", " this is a test", "", " this is a test"},
      {"two breaks as one", "Hi one\ntwo", "Hi ", "one\n\ntwo", "", "one\ntwo"},
      {"comma for breaks", "Hi one,two", "Hi ", "one\n\ntwo", "", std::nullopt},
      {"paste lost", "Hi ", "Hi ", "one\n\ntwo", "", std::nullopt},
      {"word changed", "Hi one three", "Hi ", "one two", "", std::nullopt},
      {"key typed meanwhile", "Hello this is a testx", "Hello", " this is a test", "", std::nullopt},
      // The editor dropped the space after the caret: visible text unchanged, found through the cuts.
      {"space dropped after caret", "Hello this is a test world", "Hello", " this is a test", "  world",
       " this is a test"},
      // The editor dropped the pasted leading space.
      {"leading space dropped", "Hellothis is a test", "Hello", " this is a test", "", "this is a test"},
      {"with suffix", "ab XY cd", "ab", " XY", " cd", " XY"},
      // Carriage return where a line feed was pasted.
      {"cr for lf", "x a\rb", "x ", "a\nb", "", "a\rb"},
  };
  for (const auto& c : cases) EXPECT_EQ(le::rendered_passage(c.actual, c.prefix, c.wanted, c.suffix), c.expected) << c.name;
}

TEST(RenderedPassage, CutsAndSamePassage) {
  EXPECT_EQ(le::cuts("a  b", 1), (std::vector<qsizetype>{1, 2, 3}));
  EXPECT_EQ(le::cuts("a  b", 1, true), (std::vector<qsizetype>{3, 2, 1}));
  EXPECT_EQ(le::cuts("ab", 0), (std::vector<qsizetype>{0}));
  EXPECT_EQ(le::cuts("ab", 0, true), (std::vector<qsizetype>{2}));
  EXPECT_EQ(le::cuts("ab ", 2), (std::vector<qsizetype>{2, 3}));
  EXPECT_EQ(le::cuts("ab", 3), (std::vector<qsizetype>{}));
  EXPECT_TRUE(le::same_passage("one\ntwo", "one\n\ntwo"));
  EXPECT_TRUE(le::same_passage(" one\r\ntwo ", "one\ntwo"));
  EXPECT_TRUE(le::same_passage("one\ntwo\n", "one\ntwo"));
  EXPECT_FALSE(le::same_passage("one two", "one\ntwo"));
  EXPECT_FALSE(le::same_passage("one  two", "one two"));
}

TEST(SoftLanded, LooserVerdict) {
  // A line break turned into a space: same words, other lines.
  EXPECT_EQ(le::soft_landed("Hi one two", "Hi ", "Hi ", "one\ntwo", ""), QString("differs"));
  EXPECT_EQ(le::soft_landed("Hi one\r\ntwo", "Hi ", "Hi ", "one\ntwo", ""), QString("same"));
  EXPECT_EQ(le::soft_landed("Hi ", "Hi ", "Hi ", "one two", ""), std::nullopt);
  EXPECT_EQ(le::soft_landed("Hi one two ", "Hi one two", "Hi ", "one two", ""), std::nullopt);
  EXPECT_EQ(le::soft_landed("Hi one", "Hi ", "Hi ", "one two", ""), std::nullopt);
  EXPECT_EQ(le::soft_landed("Hi  ", "Hi ", "Hi ", " ", ""), std::nullopt);
  // Precomputed expected words are used as given.
  EXPECT_EQ(le::soft_landed("Hi one two", "Hi ", "Hi ", "one\ntwo", "", QStringList{"Hi", "one"}), std::nullopt);
}

TEST(Shape, ContentFreeOutline) {
  EXPECT_EQ(le::shape(""), "-");
  EXPECT_EQ(le::shape("Hi there\n"), "x <0020> x <000A>");
  EXPECT_EQ(le::shape("a\u3000b\u200Dc" + OBJ), "x <cf> x <200D> x <FFFC>");
  QStringList hundred;
  for (int i = 0; i < 100; ++i) hundred.append("w");
  const QStringList tokens = le::shape(hundred.join(' ')).split(' ');
  ASSERT_EQ(tokens.size(), 61);
  EXPECT_EQ(tokens[30], QString("\u2026"));
  EXPECT_EQ(tokens.first(), "x");
  EXPECT_EQ(tokens.last(), "x");
  // A long text is read as its two ends.
  const QString long_text = QString(1500, 'a') + "\n" + QString(1500, 'b');
  EXPECT_EQ(le::shape(long_text), "x \u2026 x");
  EXPECT_EQ(le::shapes("a b", ""), " shape_wanted=[x <0020> x] shape_actual=[-]");
  // Nothing of the content survives.
  EXPECT_FALSE(le::shape("secret words").contains("secret"));
}
