// The practice passage answers the reader's pointer questions from its own layout: every expected
// rectangle and point here comes from that layout, never from pixel numbers of another font.
#include "tour/practice_passage.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTextLayout>

namespace vesk::tour {
namespace {

struct PassageFixture : ::testing::Test {
  QWidget window;
  PracticePassage* passage = new PracticePassage(&window);
  PassageFixture() {
    window.resize(600, 220);
    passage->setGeometry(0, 20, 560, 180);
    window.move(100, 80);
    window.show();
    QApplication::processEvents();
  }
  QPointF global(QPointF local) const { return passage->mapToGlobal(local); }
  // The middle of a sentence's first line.
  QPointF in_sentence(int index) const { return passage->sentence_rects(index).front().center(); }
  std::vector<QRectF> global_rects(const std::vector<QRectF>& local) const {
    std::vector<QRectF> out;
    for (const QRectF& r : local) out.emplace_back(passage->mapToGlobal(r.topLeft()), r.size());
    return out;
  }
  std::vector<QRectF> lines() const {
    // Each line's full band rectangle: the union of the rects of every sentence on it.
    std::vector<QRectF> out = passage->range_rects(0, int(PracticePassage::TEXT.size()));
    return out;
  }
  std::optional<PassageAnswer> ask(const QString& kind, std::vector<QPointF> local) const {
    for (QPointF& p : local) p = global(p);
    return passage->query(kind, local);
  }
};

TEST_F(PassageFixture, SpansAreTheThreeSentencesWithTheirSpaces) {
  ASSERT_EQ(PracticePassage::TEXT.size(), 202);
  const std::vector<std::pair<int, int>> expected = {{0, 45}, {45, 112}, {112, 202}};
  EXPECT_EQ(passage->spans(), expected);
  EXPECT_EQ(passage->sentences().at(1), QStringLiteral("Click a sentence and it starts right there, reading on to the end. "));
  EXPECT_EQ(passage->accessibleName(), QStringLiteral("Reading practice: public example"));
  EXPECT_EQ(passage->accessibleDescription(), PracticePassage::TEXT);
}

TEST_F(PassageFixture, LayoutKeepsItsPaddingLeadingAndTopOffset) {
  const QPointF origin = passage->origin();
  EXPECT_EQ(origin.x(), PracticePassage::PAD);
  EXPECT_GE(origin.y(), 14.0);
  const auto all = lines();
  ASSERT_GE(all.size(), 2u);
  QFont font = passage->font();
  font.setPixelSize(17);
  const double leading = 0.45 * QFontMetricsF(font).height();
  // A text layout keeps line positions in 64ths of a pixel, so the gap is the leading to that step.
  EXPECT_NEAR(all[1].top() - all[0].bottom(), leading, 1.0 / 64);
  // Centred vertically in the height it is given.
  const double block = all.back().bottom() - all.front().top();
  EXPECT_NEAR(origin.y(), std::max(14.0, (passage->height() - block) / 2.0), 0.01);
  // A short widget never puts the text closer than 14 px to its top.
  passage->setFixedHeight(40);
  EXPECT_DOUBLE_EQ(passage->origin().y(), 14.0);
}

TEST_F(PassageFixture, HoverAndReadFromAnswerTheSentenceUnderThePoint) {
  const auto second = passage->sentence_rects(1);
  struct Case {
    const char* kind;
    int sentence;
    QString text;
  };
  const QString s1 = QStringLiteral("Vesk can read any text on your screen aloud.");
  const QString s2 = QStringLiteral("Click a sentence and it starts right there, reading on to the end.");
  const QString s3 = QStringLiteral(
      "Drag across a few words to hear only those, and press Escape whenever you want it to stop.");
  const Case cases[] = {
      {"hover", 0, s1},
      {"hover", 1, s2},
      {"hover", 2, s3},
      {"read_from", 0, s1 + QLatin1Char(' ') + s2 + QLatin1Char(' ') + s3},
      {"read_from", 1, s2 + QLatin1Char(' ') + s3},
      {"read_from", 2, s3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.sentence));
    // Every rectangle of the sentence answers the same; its rects stay the clicked sentence's.
    for (const QRectF& r : passage->sentence_rects(c.sentence)) {
      const auto answer = ask(QString::fromLatin1(c.kind), {r.center()});
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->text, c.text);
      EXPECT_EQ(answer->rects, global_rects(passage->sentence_rects(c.sentence)));
      EXPECT_TRUE(answer->complete);
      EXPECT_FALSE(answer->rtl);
    }
  }
  // The read_from text begins with the hover text for the same point.
  const auto hover = ask(QStringLiteral("hover"), {second.front().center()});
  const auto click = ask(QStringLiteral("read_from"), {second.front().center()});
  EXPECT_TRUE(click->text.startsWith(hover->text));
}

TEST_F(PassageFixture, PaddingEndOfTextAndGapsBetweenBands) {
  const auto all = lines();
  const QPointF origin = passage->origin();
  // Right of the very last character: the position after it belongs to the last sentence.
  const QRectF last = all.back();
  EXPECT_EQ(passage->sentence_at({last.right() + 10, last.center().y()}), 2);
  // In the left padding, level with the first line: the sentence at that line's start.
  EXPECT_EQ(passage->sentence_at({4, all.front().center().y()}), 0);
  // Below the last band and in the gap between two bands: absent, while the widget still claims.
  const QPointF below(last.center().x(), last.bottom() + 4.5);
  EXPECT_FALSE(passage->sentence_at(below));
  EXPECT_TRUE(passage->claims(global(below)));
  const double gap_middle = (all[0].bottom() + all[1].top()) / 2.0;
  if (all[1].top() - all[0].bottom() > 8.0) {
    EXPECT_FALSE(passage->sentence_at({all[0].center().x(), gap_middle}));
  }
  // Just inside a band: 4 px below a line still answers.
  EXPECT_TRUE(passage->sentence_at({all[0].center().x(), all[0].bottom() + 3.5}));
  EXPECT_FALSE(ask(QStringLiteral("hover"), {below}));
  EXPECT_GT(origin.y(), 0);
}

TEST_F(PassageFixture, DragsWidenToWholeWordsInEitherDirection) {
  const QString text = PracticePassage::TEXT;
  const auto all = lines();
  // A point inside a character: the layout's own x for a position, moved half a character in.
  auto point_in = [&](int position) {
    // Find the line and its x through the passage's own rectangles of [position, position + 1).
    const auto rects = passage->range_rects(position, position + 1);
    return rects.front().center();
  };
  const int escape = int(text.indexOf(QStringLiteral("Escape")));
  const int words = int(text.indexOf(QStringLiteral("words")));
  const int end = int(text.indexOf(QStringLiteral("end.")));
  struct Case {
    const char* name;
    QPointF from, to;
    std::optional<QString> text;
  };
  const Case cases[] = {
      {"inside one word", point_in(escape + 1), point_in(escape + 3), QStringLiteral("Escape")},
      {"right to left", point_in(words + 3), point_in(escape + 2),
       text.mid(words, escape + 6 - words)},
      {"left to right", point_in(escape + 2), point_in(words + 3), text.mid(words, escape + 6 - words)},
      {"punctuation stays with its word", point_in(end + 1), point_in(end + 2), QStringLiteral("end.")},
      {"start on no line", QPointF(all.front().center().x(), all.back().bottom() + 30), point_in(escape),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* kind : {"drag", "range"}) {
      const auto answer = ask(QString::fromLatin1(kind), {c.from, c.to});
      ASSERT_EQ(answer.has_value(), c.text.has_value());
      if (answer) {
        EXPECT_EQ(answer->text, *c.text);
      }
    }
  }
  // A drag that ends below the passage ends on the last line, at the position nearest its x.
  const QRectF last = all.back();
  const auto below = ask(QStringLiteral("range"), {point_in(escape + 1), QPointF(last.right() + 5, last.bottom() + 40)});
  ASSERT_TRUE(below);
  EXPECT_TRUE(below->text.startsWith(QStringLiteral("Escape")));
  EXPECT_TRUE(below->text.endsWith(QStringLiteral("stop.")));
  // A drag ending in the gap between two lines ends on the nearer one.
  const double near_first = all[0].bottom() + 4.6;
  if (all[1].top() - all[0].bottom() > 9.2) {
    const auto gap = ask(QStringLiteral("drag"), {point_in(0), QPointF(all[0].right(), near_first)});
    ASSERT_TRUE(gap);
    const int first_line_end = int(passage->range_rects(0, 1).size());
    EXPECT_EQ(first_line_end, 1);
    EXPECT_EQ(ask(QStringLiteral("drag"), {point_in(0), QPointF(all[0].right(), all[0].center().y())})->text,
              gap->text);
  }
  // Rects of a range cover exactly the words, one per line touched, in global pixels.
  const auto two_lines = ask(QStringLiteral("range"), {point_in(0), point_in(words)});
  ASSERT_TRUE(two_lines);
  EXPECT_EQ(two_lines->rects, global_rects(passage->range_rects(0, words + 5)));
}

TEST_F(PassageFixture, OtherQuestionsAndHiddenPassageAnswerNothing) {
  EXPECT_FALSE(ask(QStringLiteral("point"), {in_sentence(0)}));
  EXPECT_FALSE(ask(QStringLiteral("drag"), {in_sentence(0)}));
  EXPECT_FALSE(ask(QStringLiteral("range"), {in_sentence(0), in_sentence(1), in_sentence(2)}));
  EXPECT_TRUE(passage->claims(global({2, 2})));
  EXPECT_FALSE(passage->claims(global({-2, 2})));
  passage->hide();
  EXPECT_FALSE(passage->claims(global(in_sentence(0))));
}

}  // namespace
}  // namespace vesk::tour
