// Source sentences, playback units and translation parts of a read-aloud translation.
#include "reader/reader_translation.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace vesk::reader::translation {
namespace {

// Drops ids and offsets so one comparison of string lists covers the split itself. The loop in the
// test below checks the numbering and the offsets on the full sentences.
QStringList texts(const std::vector<SourceSentence>& sentences) {
  QStringList out;
  for (const auto& s : sentences) out << s.text;
  return out;
}

TEST(SourceSentences, EndAtMarksWithTheirSpaceAtBlankLinesAndNeverAtOneLineFeed) {
  struct Case {
    QString text;
    QStringList sentences;
  };
  // A mark ends a sentence only where the text allows it: the point in 3.14 has a digit after it,
  // and the leading "1." stays with its item. In "Wow!?" each mark closes a sentence, so the
  // second one is a lone "?".
  const std::vector<Case> cases = {
      {"Pi is 3.14 today. Next.", {"Pi is 3.14 today. ", "Next."}},
      {"1. First item. Second.", {"1. First item. ", "Second."}},
      {"Title\n\nBody text here.", {"Title\n\n", "Body text here."}},
      {"Two lines\njoined here.", {"Two lines\njoined here."}},
      {"Wow!?", {"Wow!", "?"}},
      {"שלום עולם. מה שלומך?", {"שלום עולם. ", "מה שלומך?"}},
      {"No end", {"No end"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const auto sentences = split_source_sentences(c.text);
    EXPECT_EQ(texts(sentences), c.sentences) << c.text.toStdString();
    // Lossless, numbered in order, with offsets that tile the text.
    QString joined;
    // Holds where the previous sentence ended. Each start must equal it, so a gap or an overlap
    // fails at the sentence that causes it. Empty text skips the loop and still has to match the
    // empty join.
    qsizetype at = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      EXPECT_EQ(sentences[i].id, static_cast<int>(i));
      EXPECT_EQ(sentences[i].start, at);
      at = sentences[i].end;
      joined += sentences[i].text;
    }
    EXPECT_EQ(joined, c.text);
  }
}

TEST(TranslationParts, LongSentencesAreCutAfterTheirLastSpaceWithinTheBound) {
  // The fields are id, start, end and text. A sentence that fits in one part keeps its bare id
  // "3", while a cut one gets suffixes from "-0".
  SourceSentence short_one{3, 0, 5, "Hello"};
  EXPECT_EQ(translation_parts(short_one), (std::vector<std::pair<QString, QString>>{{"3", "Hello"}}));

  // The 8200 characters have their one space at index 7990. Cutting after it gives parts of 7991
  // and 209 characters, and the space stays with the first, so joining them restores the text.
  const QString spaced = QString(7990, 'a') + " " + QString(209, 'b');
  const auto parts = translation_parts({7, 0, spaced.size(), spaced});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "7-0");
  EXPECT_EQ(parts[1].first, "7-1");
  EXPECT_TRUE(parts[0].second.endsWith(' '));
  EXPECT_LE(parts[0].second.size(), MAX_TRANSLATION_PART);
  EXPECT_EQ(parts[0].second + parts[1].second, spaced);

  // With no space to cut at, the part is filled to the bound: 8000 characters, then the remaining
  // 200.
  const QString solid(8200, 'x');
  const auto cut = translation_parts({7, 0, solid.size(), solid});
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].second.size(), 8000);
  EXPECT_EQ(cut[1].second.size(), 200);
}

TEST(ReadingUnits, UnderATargetUntranslatedSentencesArePlaceholdersAndTheFirstUnitIsShort) {
  const auto sentences = split_source_sentences("One. Two. Three.");
  // Only sentence 1 has a translation, so sentences 0 and 2 must come out as units with empty text
  // that still hold their place in the order.
  const Translations some = {{1, QString(400, 'z')}};
  const auto units = reading_units(sentences, &some, QStringLiteral("fr-FR"));
  ASSERT_EQ(units.size(), 1u + 2u + 1u);  // a placeholder, 160 and 240 characters of the translation, a placeholder
  EXPECT_TRUE(units[0].text.isEmpty());
  EXPECT_EQ(units[1].source_id, 1);
  EXPECT_LE(units[1].text.size(), 160);
  EXPECT_EQ(units[2].part_index, 1);
  EXPECT_EQ(units.back().source_id, 2);
  // The units belong to sources 0, 1, 1 and 2, so source 2 is first met at index 3. An id without
  // units gives no index.
  EXPECT_EQ(first_unit_of_source(units, 2), 3);
  EXPECT_EQ(first_unit_of_source(units, 9), std::nullopt);
  // Without a target every sentence speaks as itself.
  const auto plain = reading_units(sentences, nullptr, std::nullopt);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].text, "One. ");
}

}  // namespace
}  // namespace vesk::reader::translation
