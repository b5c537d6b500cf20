// Element lines: where a viewer's text pattern is dead but it shows one Edit per rendered line.
#include "reader/reader_elements.h"
#include "reader_desktop.h"

namespace vesk::reader::elements {
namespace {

using test::qs;

Line line_of(const QString& text, os::Rect bounds) { return Line{text, bounds}; }

const QString ENGLISH = QStringLiteral("abcdefghij klmnopqrst uvwxyzabcd efghijklm");  // 43: cut below
const QString HEBREW_40 = QString::fromUtf16(u"אבגדהוזחטי כלמנסעפצקר שתאבגדהוזח טיכלמנס");

TEST(ElementLinesTest, TheCharacterUnderThePointerIsMeasuredFromTheLineStartOrFromTheRightForHebrew) {
  const QString english = ENGLISH.left(40);
  ASSERT_EQ(HEBREW_40.size(), 40);
  struct Row {
    double x;
    qsizetype english;
    qsizetype hebrew;
  };
  // A line of 40 characters, 400 px wide from x = 100.
  const Row rows[] = {{300, 20, 20}, {310, 21, 19}, {99, 0, 39}, {100, 0, 39}, {499, 39, 0}, {520, 39, 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(offset(line_of(english, {100, 10, 500, 30}), row.x), row.english) << row.x;
    EXPECT_EQ(offset(line_of(HEBREW_40, {100, 10, 500, 30}), row.x), row.hebrew) << row.x;
  }
  // Spans mirror on a Hebrew line.
  EXPECT_EQ(span_rect(line_of(english, {100, 10, 500, 30}), 0, 4), (Box{100, 10, 40, 20}));
  const Box mirrored = span_rect(line_of(HEBREW_40, {100, 10, 500, 30}), 0, 4);
  EXPECT_NEAR(mirrored.left, 460, 1e-9);
  EXPECT_NEAR(mirrored.width, 40, 1e-9);
}

TEST(ElementLinesTest, HitsWidenEachLineByTheSlackAndTheSmallestLineWins) {
  LineProvider p{{line_of("Outer edit text", {100, 100, 500, 140}), line_of("Inner", {200, 110, 300, 130}),
                  line_of("Same size", {100, 100, 500, 140})}};
  struct Row {
    os::Point point;
    std::optional<std::size_t> line;
  };
  const Row rows[] = {
      {{250, 120}, 1},  // the Text inside the Edit: smaller wins
      {{150, 120}, 0},  // equal areas: the earliest
      {{99, 120}, 0},   // 1 px outside still hits
      {{97, 120}, std::nullopt},  // 3 px outside does not
      {{501, 120}, 0},
      {{503, 120}, std::nullopt},
      {{300, 141}, 0},
      {{300, 143}, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(line_index(p, row.point), row.line) << row.point.x << "," << row.point.y;
  }
}

TEST(ElementLinesTest, SentencesStartOnTheClickedLineAndHeadsEndAtTheirLine) {
  // 10 px per character.
  LineProvider p{{line_of("Wow! It rose. Then", {0, 0, 180, 20}), line_of("it fell. More here.", {0, 20, 190, 40})}};
  // Directly on "!" (x 35: character 3): the prefix holds it, so the next sentence starts.
  auto at_mark = sentence_rects(p, {35, 10});
  ASSERT_TRUE(at_mark);
  EXPECT_EQ(at_mark->rects.front().left, 50);  // "It rose."
  // Directly on the full stop after "rose" (character 12): it ends the sentence that is read.
  auto at_stop = sentence_rects(p, {125, 10});
  ASSERT_TRUE(at_stop);
  EXPECT_EQ(at_stop->rects.front().left, 50);
  // "Then" at the end of the first line: the head ends at the line's end, the reading goes on.
  std::vector<PointText> heads;
  auto reading = read_from(p, {165, 10}, [&](const PointText& head) { heads.push_back(head); });
  ASSERT_TRUE(reading);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].text, "Then");
  EXPECT_FALSE(heads[0].complete);
  EXPECT_EQ(reading->text, "Then\nit fell. More here.");
  EXPECT_TRUE(reading->complete);
  EXPECT_TRUE(reading->text.startsWith(heads[0].text));
  // A sentence never starts on an earlier line: "it fell." starts at its own line's start.
  auto second = sentence_rects(p, {30, 30});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rects.size(), 1u);
  EXPECT_EQ(second->rects.front(), (Box{0, 20, 80, 20}));
}

TEST(ElementLinesTest, DragsSnapToWordsInLineOrderWhicheverWayTheyGo) {
  LineProvider p{{line_of("alpha beta gamma", {0, 0, 160, 20}), line_of("delta epsilon", {0, 20, 130, 40}),
                  line_of("zeta eta", {0, 40, 80, 60})}};
  const auto forward = range_between(p, {65, 10}, {15, 50}, true);
  const auto backward = range_between(p, {15, 50}, {65, 10}, true);
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward->text, "beta gamma\ndelta epsilon\nzeta");
  EXPECT_EQ(forward->rects.size(), 3u);
  const auto within = range_between(p, {62, 10}, {85, 10}, true);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->text, "beta");
  const auto drag = range_between(p, {62, 10}, {85, 10});
  EXPECT_TRUE(drag->text.isEmpty());
  EXPECT_EQ(drag->rects, within->rects);
}

TEST(ElementLinesTest, RegionsTakeOnlyLinesTheyOverlapWithArea) {
  LineProvider p{{line_of("one", {0, 0, 100, 20}), line_of("two", {0, 20, 100, 40}), line_of("three", {0, 40, 100, 60})}};
  EXPECT_EQ(lines_in(p, {10, 20, 50, 40}), "two");     // touching the edges of one and three
  EXPECT_EQ(lines_in(p, {10, 19, 50, 41}), "one\ntwo\nthree");
  EXPECT_EQ(lines_in(p, {100, 0, 200, 60}), "");       // touches only their right edges
  EXPECT_EQ(lines_in(p, {10, 30, 10, 30}), "");        // no area
}

class FindLinesTest : public test::ReaderDesktopTest {};

TEST_F(FindLinesTest, ViewerLinesAreGatheredSkippingPasswordsBlankEditsAndThisProgramsElements) {
  const sim::NodePtr viewer = sim::add_line_viewer(
      *desk, root, {0, 0, 800, 600},
      {{u"  First\r\nline  ", {10, 10, 300, 30}}, {u"   ", {10, 40, 300, 60}}, {u"שלום עולם", {10, 70, 300, 90}}});
  sim::ElementSpec named;
  named.control_type = os::UIA_TextControlTypeId;
  named.name = u"Named text";
  named.rect = {10, 100, 300, 120};
  desk->add_element(viewer, named);
  sim::ElementSpec flat = named;
  flat.name = u"No height";
  flat.rect = {10, 130, 300, 130};
  desk->add_element(viewer, flat);
  sim::ElementSpec failing = named;
  failing.name = u"No rectangle";
  failing.failing = {"CurrentBoundingRectangle"};
  desk->add_element(viewer, failing);
  const sim::NodePtr secret = sim::add_password_field(*desk, viewer, {10, 140, 300, 160}, u"hunter2");
  sim::ElementSpec under_secret = named;
  under_secret.name = u"Under the password";
  desk->add_element(secret, under_secret);
  sim::ElementSpec own = named;
  own.name = u"Our own";
  sim::add_own_element(*desk, viewer, own);

  const auto lines = find_lines(automation, automation->element_from_handle(window));
  ASSERT_TRUE(lines);
  std::vector<QString> texts;
  for (const Line& line : lines->lines) texts.push_back(line.text);
  EXPECT_EQ(texts, (std::vector<QString>{"First line", QString::fromUtf16(u"שלום עולם"), "Named text"}));
  EXPECT_EQ(lines->lines[0].bounds, (os::Rect{10, 10, 300, 30}));

  // The walk stops after 600 elements, skipped ones counted.
  const sim::NodePtr bulk = desk->add_element(root, sim::ElementSpec{});
  for (int i = 0; i < 700; ++i) {
    sim::ElementSpec e = named;
    e.name = u"Line " + QString::number(i).toStdU16String();
    desk->add_element(bulk, e);
  }
  const auto bounded = find_lines(automation, element(bulk));
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->lines.size(), 599u);  // the container itself is the first of the 600
  EXPECT_EQ(find_lines(automation, element(desk->add_element(root, sim::ElementSpec{}))), std::nullopt);
}

}  // namespace
}  // namespace vesk::reader::elements
