// Point and range questions answered from a text pattern: a word processor's document with its
// paragraphs, hosts whose points, moves or first characters cannot be trusted, long documents, the
// browser's PDF viewer, and the map of a window's providers.
#include "core/unicode.h"
#include "reader/reader_text_map.h"
#include "reader_desktop.h"

namespace vesk::reader::text_map {
namespace {

using test::qs;
using test::us;

class TextMapTest : public test::ReaderDesktopTest {
 protected:
  sim::NodePtr word(const std::vector<QString>& paragraphs, bool quirk = false) {
    sim::TextLayout layout{100, 100, 8, 20, 1, true};
    layout.wrap = 60;
    layout.top_row_quirk = quirk;
    std::vector<std::u16string> list;
    for (const QString& p : paragraphs) list.push_back(us(p));
    document = sim::add_word_document(*desk, root, {0, 0, 1200, 900}, list, layout);
    return document;
  }
  TextProvider provider() {
    auto providers = find_text_providers(automation, automation->element_from_handle(window));
    EXPECT_EQ(providers.size(), 1u);
    return providers.front();
  }
  // The middle of the character `nth` occurrence of `needle` starts with.
  os::Point point_of(const QString& needle, int nth = 0) {
    std::u16string value;
    desk->edit([&] { value = document->spec.text->value; });
    std::size_t at = 0;
    for (int i = 0; i <= nth; ++i) at = value.find(us(needle), i == 0 ? 0 : at + 1);
    EXPECT_NE(at, std::u16string::npos) << needle.toStdString();
    std::optional<sim::CharBox> box;
    desk->edit([&] { box = sim::character_boxes(*document->spec.text)[at]; });
    return os::Point{static_cast<int>(box->left + box->width / 2), static_cast<int>(box->top + box->height / 2)};
  }
  std::optional<PointText> read(os::Point point, std::vector<PointText>* heads = nullptr) {
    return read_from(provider(), point, heads ? HeadCallback([heads](const PointText& h) { heads->push_back(h); }) : HeadCallback{});
  }

  sim::NodePtr document;
};

TEST_F(TextMapTest, SentencesStartAfterTheLastRealBoundaryBeforeTheClickedWord) {
  word({"Intro line here.", "It rose 3.14 percent. Then it fell."});
  struct Row {
    const char* click;
    const char* starts;
  };
  const Row rows[] = {{"fell", "Then it fell."}, {"percent", "It rose 3.14 percent."}, {"It rose", "It rose 3.14 percent."},
                      {"Intro", "Intro line here."}, {"14", "It rose 3.14 percent."}};
  for (const Row& row : rows) {
    std::vector<PointText> heads;
    const auto reading = read(point_of(row.click), &heads);
    ASSERT_TRUE(reading) << row.click;
    ASSERT_EQ(heads.size(), 1u) << row.click;
    EXPECT_EQ(heads[0].text, row.starts) << row.click;
    EXPECT_FALSE(heads[0].complete);
    EXPECT_TRUE(reading->text.startsWith(heads[0].text));
    EXPECT_TRUE(reading->complete);
    EXPECT_FALSE(reading->text.contains(QChar(u'\r')));  // cleaned to line feeds
  }
  // The marker covers the sentence from its first character, row by row.
  const auto marker = sentence_rects(provider(), point_of("fell"));
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->text.isEmpty());
  EXPECT_FALSE(marker->rects.empty());
  EXPECT_FALSE(marker->rtl);
}

TEST_F(TextMapTest, UntrustworthyHostsFallBackToTheClickedWord) {
  QString filler;
  while (filler.size() < 4100) filler += QStringLiteral(" filler");
  word({"First one. Second one here.", "Start" + filler + " clicked tail."});
  struct Row {
    const char* quirk;
    const char* click;
    int nth;
    const char* starts;
  };
  const Row rows[] = {
      {"none", "one", 1, "Second one here."},
      {"a prefix of 4,000 characters or more", "clicked", 0, "clicked tail."},
      {"a short move", "one", 1, "one here."},
      {"a move landing elsewhere", "one", 1, "one here."},
  };
  for (const Row& row : rows) {
    desk->edit([&] {
      document->spec.text->move_shortfall = std::string(row.quirk) == "a short move" ? 1 : 0;
      document->spec.text->move_drift = std::string(row.quirk) == "a move landing elsewhere" ? 1 : 0;
    });
    std::vector<PointText> heads;
    ASSERT_TRUE(read(point_of(row.click, row.nth), &heads)) << row.quirk;
    ASSERT_EQ(heads.size(), 1u) << row.quirk;
    EXPECT_EQ(heads[0].text, row.starts) << row.quirk;
  }
  // The prefix is asked for with a bound, never whole.
  for (int bound : desk->text_bounds()) {
    EXPECT_GE(bound, 0);
    EXPECT_LE(bound, 2 * (accessibility::MAX_TEXT + 1));
  }
}

TEST_F(TextMapTest, ARangeAtThePointThatLandsOffStaysInItsParagraphAndStillReads) {
  word({"Alpha beta. Gamma delta.", "Next paragraph."});
  desk->edit([&] { document->spec.text->point_offset = 3; });
  std::vector<PointText> heads;
  ASSERT_TRUE(read(point_of("Gamma"), &heads));
  EXPECT_EQ(heads.at(0).text, "Gamma delta.");  // three off is still inside "Gamma"
}

TEST_F(TextMapTest, AFirstCharacterThatCannotBeMeasuredGivesNoMarkerButStillReads) {
  word({"Top sentence at the viewport. Later words.", "Second paragraph here."}, true);
  EXPECT_EQ(sentence_rects(provider(), point_of("sentence")), std::nullopt);
  std::vector<PointText> heads;
  const auto reading = read(point_of("sentence"), &heads);
  ASSERT_TRUE(reading);
  EXPECT_TRUE(heads.at(0).rects.empty());
  EXPECT_TRUE(reading->text.startsWith("Top sentence at the viewport."));
  // A sentence lower down whose first character reports no rectangle.
  std::u16string value;
  desk->edit([&] {
    value = document->spec.text->value;
    document->spec.text->layout.top_row_quirk = false;
    document->spec.text->unmeasured = {static_cast<int>(value.find(u"Second"))};
  });
  EXPECT_EQ(sentence_rects(provider(), point_of("paragraph")), std::nullopt);
  EXPECT_TRUE(sentence_rects(provider(), point_of("Later")).has_value());
}

TEST_F(TextMapTest, ReadingPastTwoHundredThousandCharactersIsCutAndNeverFetchedWhole) {
  QString longest = QStringLiteral("Head sentence here.");
  while (longest.size() < 250000) longest += QStringLiteral(" more words follow");
  word({longest});
  desk->clear_text_bounds();
  std::vector<PointText> heads;
  const auto reading = read(point_of("sentence"), &heads);
  ASSERT_TRUE(reading);
  EXPECT_EQ(unicode::length(reading->text), accessibility::MAX_TEXT);
  EXPECT_FALSE(reading->complete);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].text, "Head sentence here.");
  EXPECT_TRUE(reading->text.startsWith(heads[0].text));
  for (int bound : desk->text_bounds()) {
    EXPECT_GE(bound, 0) << "a whole text was asked for";
    EXPECT_LE(bound, 2 * (accessibility::MAX_TEXT + 1));
  }
}

TEST_F(TextMapTest, DragsAreWordSnappedInDocumentOrderWhicheverWayTheyGo) {
  word({"One two three four.", "Five six seven."});
  const auto forward = range_between(provider(), point_of("two"), point_of("six"), true);
  const auto backward = range_between(provider(), point_of("six"), point_of("two"), true);
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward->text, "two three four.\nFive six ");
  EXPECT_EQ(forward->rects.size(), 2u);
  const auto drag = range_between(provider(), point_of("six"), point_of("two"));
  ASSERT_TRUE(drag);
  EXPECT_TRUE(drag->text.isEmpty());
  EXPECT_EQ(drag->rects, forward->rects);
}

TEST_F(TextMapTest, TheDirectionIsTheFirstStrongCharacterOfTheFirstSentence) {
  struct Row {
    const char16_t* text;
    bool rtl;
  };
  const Row rows[] = {
      {u"An English sentence.\nשלום עולם", false},
      {u"12 שלום עולם.", true},
      {u"Привет, мир, שלום.", false},
      {u"× ÷ 3 مرحبا.", true},
      {u"...", false},
      {u"١٢ apples are here. שלום", false},
      {u"٢٠٢٤ عام جديد.", true},
  };
  for (const Row& row : rows) EXPECT_EQ(sentence_direction(QString::fromUtf16(row.text)), row.rtl);
  // The first strong character goes by its bidirectional class: digits (Arabic-Indic ones too),
  // combining marks and lone surrogates are passed over; the right-to-left mark is strong. "Holds" is
  // any character of the Hebrew and Arabic blocks, or a right-to-left letter of another script: the
  // invisible marks and the embedding, override and isolate controls hold no text. A surrogate pair
  // is one character.
  struct Script {
    const char16_t* text;
    bool holds;
    std::optional<bool> first;
  };
  const Script scripts[] = {
      {u"Hello שלום", true, false},
      {u"مرحبا", true, true},
      {u"12.5% ݐ", true, true},       // Arabic Supplement
      {u"- ࢠ", true, true},           // Arabic Extended-A
      {u"ﭐ and more", true, true},    // Arabic presentation forms
      {u"ﻻ", true, true},
      {u"שׁ", true, true},             // Hebrew presentation forms
      {u"2024, 12.5% ...", false, std::nullopt},
      {u"Привет", false, false},
      {u"١٢ apples", true, false},             // Arabic-Indic digits
      {u"۱۴۰۳ مرحبا", true, true},             // extended Arabic-Indic digits, then Arabic
      {u"\u05B8\u0651 Hello", true, false},  // Hebrew and Arabic combining marks
      {u"12 ܫܠܡܐ", true, true},                // Syriac
      {u"ދިވެހި", true, true},                 // Thaana
      {u"ߒߞߏ", true, true},                    // N'Ko
      {u"English\u200F text", false, false},  // a right-to-left mark in English
      {u"\u200F12 apples", false, true},  // ... which is strong when first
      {u"Hello\u061C", true, false},  // the Arabic letter mark: Arabic block
      {u"\u202BHi\u202C \u202E\u202Dabc\u202C\u202A", false, false},  // embeddings and overrides
      {u"\u2067\u2066\u2068Hi\u2069", false, false},  // isolates
      {u"\xD800שלום", true, true},  // a lone high surrogate before Hebrew
      {u"(\xDC00 12) ܫܠܡܐ", true, true},  // a lone low surrogate before Syriac
      {u"\xDC00\xD800", false, std::nullopt},  // halves in the wrong order
      {u"\U0001E900\U0001E922 Hello", true, true},  // Adlam, beyond the basic plane
      {u"\U0001F600 שלום", true, true},  // an emoji is neutral
      {u"\U000205D0 שלום", true, false},  // CJK, its low bits in the Hebrew block
      {u"\U0001D400 1", false, false},  // a mathematical letter
  };
  for (const Script& row : scripts) {
    EXPECT_EQ(is_rtl(QString::fromUtf16(row.text)), row.holds) << QString::fromUtf16(row.text).toStdString();
    EXPECT_EQ(first_strong_rtl(QString::fromUtf16(row.text)), row.first) << QString::fromUtf16(row.text).toStdString();
  }
}

TEST_F(TextMapTest, ThePdfViewerRefusesHebrewSoVisionReadsTheScreen) {
  sim::TextLayout layout{50, 200, 10, 20, 1, true};
  sim::add_pdf_viewer(*desk, root, {0, 0, 1200, 900}, {u"English line here.", u"שלום עולם יפה."}, layout);
  const auto providers = find_text_providers(automation, automation->element_from_handle(window));
  ASSERT_EQ(providers.size(), 1u);
  const TextProvider& pdf = providers.front();
  EXPECT_TRUE(pdf.chromium);
  EXPECT_TRUE(pdf.pdf);
  EXPECT_EQ(sentence_rects(pdf, {85, 230}), std::nullopt);   // on the Hebrew line
  EXPECT_EQ(read_from(pdf, {85, 230}), std::nullopt);        // the reading from there holds Hebrew
  EXPECT_THROW(refuse_pdf_hebrew(pdf, QString::fromUtf16(u"שלום")), Refused);
  EXPECT_NO_THROW(refuse_pdf_hebrew(pdf, QString::fromUtf16(u"English\u200F line here.")));
  // English from the first line: its marker is the line element's box (no range rectangles here).
  const auto marker = sentence_rects(pdf, {85, 210});
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->rects, (std::vector<Box>{{50, 200, 180, 20}}));
}

TEST_F(TextMapTest, TheMapFindsLiveProvidersAndTheSmallestContainingOneAnswers) {
  sim::ElementSpec pane;
  pane.rect = {0, 0, 1200, 900};
  const sim::NodePtr holder = desk->add_element(root, pane);
  sim::ElementSpec big;
  big.control_type = os::UIA_EditControlTypeId;
  big.rect = {0, 0, 600, 600};
  big.name = u"big";
  big.text = sim::TextSpec{};
  big.text->value = u"Big field.";
  sim::ElementSpec small = big;
  small.rect = {100, 100, 300, 300};
  small.name = u"small";
  sim::ElementSpec dead = big;
  dead.rect = {0, 0, 1200, 900};
  dead.text->dead = true;
  desk->add_element(holder, big);
  desk->add_element(holder, small);
  desk->add_element(holder, dead);
  sim::add_password_field(*desk, holder, {700, 700, 800, 730}, u"secret");
  const auto providers = find_text_providers(automation, automation->element_from_handle(window));
  ASSERT_EQ(providers.size(), 2u);  // neither the dead pattern nor the password field
  struct Row {
    os::Point point;
    const char16_t* name;
  };
  const Row rows[] = {{{150, 150}, u"small"}, {{50, 50}, u"big"}, {{100, 100}, u"small"}, {{300, 150}, u"big"}};
  for (const Row& row : rows) {
    const TextProvider* chosen = choose_provider(providers, row.point);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->element->current_name(), row.name) << row.point.x;
  }
  EXPECT_EQ(choose_provider(providers, {900, 900}), nullptr);
}

TEST_F(TextMapTest, TheMapWalkIsBoundedAndStopsAtADocument) {
  const sim::NodePtr page = word({"A document."});
  sim::ElementSpec inner;
  inner.rect = {10, 10, 100, 40};
  inner.text = sim::TextSpec{};
  inner.text->value = u"Inside the document";
  desk->add_element(page, inner);  // covered by the document's own pattern
  EXPECT_EQ(find_text_providers(automation, automation->element_from_handle(window)).size(), 1u);
  desk->remove_element(page);
  // 600 elements are taken, skipped ones counted: a password field, this program's elements and
  // plain panes, then a field the walk never reaches.
  const sim::NodePtr holder = desk->add_element(root, sim::ElementSpec{});
  sim::add_password_field(*desk, holder, {0, 0, 10, 10}, u"secret");
  sim::ElementSpec own = inner;
  sim::add_own_element(*desk, holder, own);
  for (int i = 0; i < 595; ++i) desk->add_element(holder, sim::ElementSpec{});
  sim::ElementSpec last = inner;
  last.text->value = u"Field 599";
  desk->add_element(holder, last);
  last.text->value = u"Field 600";
  desk->add_element(holder, last);
  const auto providers = find_text_providers(automation, automation->element_from_handle(window));
  ASSERT_EQ(providers.size(), 1u);  // the window, the holder and 597 children before it: 600th taken
  EXPECT_EQ(accessibility::document_text(providers[0].element), "Field 599");
}

}  // namespace
}  // namespace vesk::reader::text_map
