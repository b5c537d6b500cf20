// The caption's text: words in code points, the escaped rich text with the spoken word marked, the
// label that answers with the plain sentence, where a character lies after an astral character, and
// the source texts.
#include "reader/ui/caption.h"

#include "surfaces/render.h"

#include <QFontMetrics>
#include <QImage>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace ui = vesk::reader::ui;
using ui::WordSpan;

// A span is a half-open range plus the word itself. In "  Hello   world\n" the first word fills
// positions 2 to 6, so its end is 7, and the separators belong to no span.
TEST(Caption, WordsAreRunsOfNonSpaceCountedInCodePoints) {
  struct Case {
    QString text;
    std::vector<WordSpan> spans;
  };
  const QString astral = QString::fromUcs4(U"\U0001D49C");  // one code point, two UTF-16 units
  // The astral row tells the two ways of counting apart: "b" is code point 2 but UTF-16 unit 3, so
  // its span {2, 3} comes out only when the surrogate pair counts as one.
  for (const Case& c : std::vector<Case>{
           {"  Hello   world\n", {{2, 7, "Hello"}, {10, 15, "world"}}},
           {"", {}},
           {"  \t\n ", {}},
           {astral + " b\u00A0c", {{0, 1, astral}, {2, 3, "b"}, {4, 5, "c"}}},  // no-break space is white space
           {"one\u2028two", {{0, 3, "one"}, {4, 7, "two"}}},
       }) {
    EXPECT_EQ(ui::word_spans(c.text), c.spans) << c.text.toStdString();
  }
}

// The caption may lose white space at both ends, but a word index found in the sentence must still
// pick the same word in the caption.
TEST(Caption, TheCaptionShowsTheSentenceWithoutTheBreaksAroundItAndTheSameWords) {
  const QString hebrew = QString::fromUtf8("המכירות עלו ברבעון השלישי.");
  struct Case {
    QString sentence, shown;
  };
  for (const Case& c : std::vector<Case>{
           {"\n" + hebrew, hebrew},
           {"\r\n\n" + hebrew + "\n\n", hebrew},
           {"\u2029First line\nsecond line. ", "First line\nsecond line."},  // a break inside stays
           {"Plain.", "Plain."},
           {"\n\n", ""},
       }) {
    const QString shown = ui::caption_text(c.sentence);
    EXPECT_EQ(shown, c.shown) << c.sentence.toStdString();
    // Word indexes are the sentence's own: the same words in the same order.
    std::vector<QString> before, after;
    // Just the words are compared, not whole spans, because cutting a leading break moves the
    // positions: the first Hebrew word starts at 1 in the sentence and at 0 in the caption.
    for (const WordSpan& w : ui::word_spans(c.sentence)) before.push_back(w.word);
    for (const WordSpan& w : ui::word_spans(shown)) after.push_back(w.word);
    EXPECT_EQ(before, after);
  }
}

// Words before the index are plain, the word at it is current and later ones are muted. With -1 or
// an index past the end there is no current word and the whole text is plain. White space stays
// outside the spans, and a line feed becomes a break tag.
TEST(Caption, RichTextEscapesTheSentenceAndMarksTheSpokenWord) {
  const QString current = "<span style=\"background-color: rgba(92, 225, 242, 56); color: #F1F6FA; border-radius: 4px;\">";
  const QString plain = "<span style=\"color: #F1F6FA;\">";
  const QString muted = "<span style=\"color: #8FA7BA;\">";
  struct Case {
    QString text;
    qsizetype index;
    QString html;
  };
  for (const Case& c : std::vector<Case>{
           {"One two three", 0, current + "One</span> " + muted + "two</span> " + muted + "three</span>"},
           {"One two three", 2, plain + "One</span> " + plain + "two</span> " + current + "three</span>"},
           {"One two three", -1, plain + "One</span> " + plain + "two</span> " + plain + "three</span>"},
           {"One two", 9, plain + "One</span> " + plain + "two</span>"},  // past the end: all spoken
           {"<b>", -1, plain + "&lt;b&gt;</span>"},
           {"a & \"b\"", -1, plain + "a</span> " + plain + "&amp;</span> " + plain + "\"b\"</span>"},
           {"up\ndown ", 1, plain + "up</span><br/>" + current + "down</span> "},
           {"  ", 0, "  "},
           {"<&>", -1, plain + "&lt;&amp;&gt;</span>"},
       }) {
    EXPECT_EQ(ui::sentence_highlight_html(c.text, c.index), c.html) << c.text.toStdString() << " @" << c.index;
  }
  // Laid out, the markup shows the characters themselves and a line break where the line feed was.
  QTextDocument doc;
  // toRawText keeps the line separator U+2028 that a break tag turns into, where toPlainText would
  // give an ordinary newline.
  doc.setHtml(ui::sentence_highlight_html("<b>x</b>\ny", -1));
  EXPECT_EQ(doc.toRawText(), QString("<b>x</b>\u2028y"));
}

TEST(Caption, TheLabelAnswersWithThePlainSentence) {
  ui::SentenceLabel label;
  EXPECT_EQ(label.textFormat(), Qt::RichText);
  EXPECT_FALSE(label.openExternalLinks());
  const QString sentence = "Fish & <chips>";
  const QString html = ui::sentence_highlight_html(sentence, 1);
  // The sentence and its markup go in together, so that the label can show one and answer with the
  // other.
  label.set_plain(sentence, html);
  EXPECT_EQ(label.plain_text(), sentence);
  EXPECT_EQ(label.html(), html);
  EXPECT_EQ(label.text(), html) << "the label itself shows the markup";
}

TEST(Caption, CharacterRectanglesCountCodePointsAcrossAnAstralCharacter) {
  ui::SentenceLabel label;
  label.setStyleSheet("font-size: 14px;");
  const QString astral = QString::fromUcs4(U"\U0001D49C");
  const QString sentence = astral + " bold words";
  const QString html = ui::sentence_highlight_html(sentence, 1);
  label.set_plain(sentence, html);
  label.resize(0, 40);
  EXPECT_FALSE(ui::plain_text_char_rect(label, 2, html)) << "no width yet";
  label.resize(400, 40);
  // The style sheet's font reaches the label when it is polished, so this must come before the
  // metrics are taken from label.font().
  label.ensurePolished();

  const QFontMetricsF metrics(label.font());
  // The units are astral (two), space, "b". Index 2 read as a UTF-16 offset would land on the
  // space, one advance too far left.
  const auto rect = ui::plain_text_char_rect(label, 2, html);  // the "b", third code point
  ASSERT_TRUE(rect);
  EXPECT_NEAR(rect->x(), metrics.horizontalAdvance(astral + " "), 1.0);
  EXPECT_GT(rect->x(), metrics.horizontalAdvance(astral) + 0.5) << "not the space, which is the third UTF-16 unit";
  EXPECT_EQ(rect->width(), 4);
  EXPECT_GT(rect->height(), 0);
  EXPECT_EQ(rect->y(), 0);

  // The sentence has 12 code points, so -1 and 13 are refused while 12, the place after the last
  // letter, still has a rectangle.
  for (const qsizetype bad : {qsizetype(-1), ui::word_spans(sentence).back().end + 1}) {
    EXPECT_FALSE(ui::plain_text_char_rect(label, bad, html)) << bad;
  }
  EXPECT_TRUE(ui::plain_text_char_rect(label, ui::word_spans(sentence).back().end, html)) << "the end itself";

  // A narrow label wraps: the last word stands on a lower line.
  label.resize(static_cast<int>(metrics.horizontalAdvance(astral + " bold words")) - 8, 80);
  const auto wrapped = ui::plain_text_char_rect(label, 7, html);
  ASSERT_TRUE(wrapped);
  EXPECT_GT(wrapped->y(), 0);
  EXPECT_EQ(wrapped->x(), 0);
}

// The complete flag changes the text for "accessible" and "visual" but not for "point". An unknown
// source gets the same text as an incomplete visual one.
TEST(Caption, SourceTextsNameWhereTheWordsCameFrom) {
  struct Case {
    const char* source;
    bool complete;
    const char* text;
  };
  for (const Case& c : {Case{"point", true, "From here on"}, Case{"point", false, "From here on"},
                        Case{"selection", false, "Selected text"}, Case{"accessible", true, "Full accessible content"},
                        Case{"accessible", false, "Accessible content"}, Case{"visual", true, "Visual content"},
                        Case{"visual", false, "Visible content only"}, Case{"elsewhere", false, "Visible content only"}}) {
    EXPECT_EQ(ui::source_label(c.source, c.complete), c.text) << c.source << c.complete;
  }
}
