// Browser pages read in reading order: the repair's pure pieces, pages built by the simulated
// desktop with mixed-direction lines, the character under the pointer, object marks and blank-space
// clicks, the provider's cache, page walks, the filter walk with a recording sink, drags and the
// PDF viewer, and the same questions asked through the pointer lane. Pictures of hovered sentences
// on mixed-direction pages go to artefacts/reader.
#include "platform/sim/chromium_page.h"
#include "platform/sim/monitor_painter.h"
#include "platform/sim/scene.h"
#include "core/json.h"
#include "reader/reader_chromium.h"
#include "reader_desktop.h"

#include <QDir>
#include <QPainter>

#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

namespace vesk::reader::chromium {
namespace {

using test::qs;
using test::us;

// --- the pure pieces ---

TEST(ChromiumAlign, PiecesAreMatchedLongestFirstAndNeverReused) {
  // The map holds one entry per character of raw, giving that character's index in logical. Raw
  // "two 22, one" opens with a "t" that stands at 8 in "one 22, two", so its map opens 8, 9, 10.
  struct Row {
    const char16_t* raw;
    const char16_t* logical;
    std::vector<int> map;
  };
  // In "b a a" against "a b a" the longest common piece is "b a", placed at 2 to 4. That leaves
  // the logical "a " at 0 and 1, so the closing raw space takes 1 and the last raw "a" takes 0.
  // "go go now" works the same way: "go go" goes to 4 through 8, and the space before "now" gets
  // the one place left between the words, 3.
  const Row rows[] = {
      {u"two 22, one", u"one 22, two", {8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2}},
      {u"b a a", u"a b a", {2, 3, 4, 1, 0}},
      {u"same text", u"same text", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      // A repeated word: the second raw "go" takes the occurrence the first left free.
      {u"go go now", u"now go go", {4, 5, 6, 7, 8, 3, 0, 1, 2}},
      // Texts that differ: a character found nowhere maps to 0, a used one to its first place.
      {u"xa", u"ab", {0, 0}},
      // A right-to-left line wrapping after a Latin word, painted as its runs: the line's closing space
      // on the left, the word, then the Hebrew. Matching pieces alone would give the first raw space the
      // place of the space before the word.
      {u" Newשלום עולם ", u"שלום עולם New ", {13, 10, 11, 12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // Two lines of one leaf, each painted as its runs, with a repeated word across them.
      {u" Newשלום  Newשלום ", u"שלום New שלום New ", {8, 5, 6, 7, 0, 1, 2, 3, 4, 17, 14, 15, 16, 9, 10, 11, 12, 13}},
  };
  // The raw text is printed on a failure because the rows carry no name of their own.
  for (const Row& row : rows) EXPECT_EQ(align(qs(row.raw), qs(row.logical)), row.map) << qs(row.raw).toStdString();
}

// Each pair handed to build() is one leaf: its text in reading order first, then the same
// characters as they stand in the raw text. The second halves joined must give the raw body, and
// the two halves must hold the same characters, or build() answers nothing.
TEST(ChromiumParagraph, BuildsMappingsAndRunsOrRefusesTextsThatDoNotAccountForTheBody) {
  const auto p = Paragraph::build(u"two 22, one\r\n"_qs, {{u"one 22, two"_qs, u"two 22, one"_qs}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body(), u"two 22, one"_qs);
  // The raw text ended in a carriage return and a line feed. Both are kept out of the body, and
  // the tail holds a single line feed.
  EXPECT_EQ(p->tail(), u"\n"_qs);
  // to_logical is indexed by raw position and to_raw by reading position, so each undoes the
  // other. They come out equal here only because swapping two three-letter words around a fixed
  // middle is its own inverse.
  EXPECT_EQ(p->to_logical, (std::vector<int>{8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2}));
  EXPECT_EQ(p->to_raw, (std::vector<int>{8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2}));
  // A run is a half-open range over which the mapping climbs by one at each step. The mapping 8 9
  // 10, 3 to 7, 0 1 2 breaks twice, which gives three runs.
  EXPECT_EQ(p->runs, (std::vector<std::pair<int, int>>{{0, 3}, {3, 8}, {8, 11}}));
  // Reading positions 0 to 5 are "one 2". "one" lies at raw 8 to 11 and " 2" at raw 3 to 5, so the
  // spans come back in reading order and not sorted by raw position.
  EXPECT_EQ(p->raw_spans(0, 5), (std::vector<std::pair<int, int>>{{8, 11}, {3, 5}}));
  // Plain text is one run mapped onto itself; two leaves shift by their starts.
  const auto plain = Paragraph::build(u"ab cd\n"_qs, {{u"ab "_qs, u"ab "_qs}, {u"cd"_qs, u"cd"_qs}});
  // The second leaf's own positions start at 0, so "cd" has to be shifted by the three characters
  // of "ab " before it. The shifted mapping goes on without a break, and both leaves fall into the
  // one run 0 to 5.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->runs, (std::vector<std::pair<int, int>>{{0, 5}}));
  EXPECT_EQ(plain->raw_spans(1, 4), (std::vector<std::pair<int, int>>{{1, 4}}));

  // Each row breaks a single condition: a raw mark that no leaf supplies, raw text left over after
  // the last leaf, a raw "d" that the reading-order text "ab ce" does not have, and a body whose
  // characters all match but are all spaces.
  struct Refusal {
    const char* why;
    QString raw;
    std::vector<std::pair<QString, QString>> pieces;
  };
  const Refusal refusals[] = {
      {"object mark inside", u"ab \uFFFC cd\n"_qs, {{u"ab "_qs, u"ab "_qs}, {u" cd"_qs, u" cd"_qs}}},
      {"missing leaf", u"ab cd\n"_qs, {{u"ab "_qs, u"ab "_qs}}},
      {"different characters", u"ab cd\n"_qs, {{u"ab ce"_qs, u"ab cd"_qs}}},
      {"blank body", u"  \n"_qs, {{u"  "_qs, u"  "_qs}}},
  };
  for (const Refusal& r : refusals) EXPECT_FALSE(Paragraph::build(r.raw, r.pieces)) << r.why;
}

TEST(ChromiumParagraph, RawSpansKeepTheFirst64AndWordsSplitAtWhitespace) {
  // Every other character reversed: each logical character is a span of its own.
  QString logical, raw;
  // The letters repeat after 26, so the whole text would match ambiguously. The leaves below are
  // two characters long and hold two different letters each, which leaves one possible mapping.
  for (int i = 0; i < 100; ++i) logical += QChar(u'a' + i % 26);
  std::vector<std::pair<QString, QString>> pieces;
  // Swapping within each pair sends reading position 0 to raw 1, 1 to raw 0, 2 to raw 3 and 3 to
  // raw 2. No two neighbours in reading order are raw neighbours in rising order, so no spans can
  // join.
  for (int i = 0; i < 100; i += 2) pieces.emplace_back(logical.mid(i, 2), QString(logical[i + 1]) + logical[i]);
  for (const auto& piece : pieces) raw += piece.second;
  const auto p = Paragraph::build(raw, pieces);
  ASSERT_TRUE(p);
  const auto spans = p->raw_spans(0, 100);
  // A hundred characters would give a hundred spans; the list stops at 64. The last one kept is
  // reading position 63, which stands at raw 62, hence the span 62 to 63 below.
  ASSERT_EQ(spans.size(), 64u);
  EXPECT_EQ(spans.front(), std::make_pair(1, 2));
  EXPECT_EQ(spans.back(), std::make_pair(62, 63));

  const auto words = Paragraph::build(u"one  two\n"_qs, {{u"one  two"_qs, u"one  two"_qs}});
  // In "one  two" both spaces are words of their own, one character wide, so offset 3 gives 3 to 4
  // and offset 4 gives 4 to 5. Offsets outside the text are drawn to the nearest end: -5 answers
  // the first word and 99 the last.
  struct Row {
    int offset;
    std::pair<int, int> word;
  };
  for (const Row& row : {Row{0, {0, 3}}, Row{2, {0, 3}}, Row{3, {3, 4}}, Row{4, {4, 5}}, Row{6, {5, 8}},
                         Row{-5, {0, 3}}, Row{99, {5, 8}}}) {
    EXPECT_EQ(words->word_at(row.offset), row.word) << row.offset;
  }
}

TEST(ChromiumLines, BoxesMergeByTopAndPhantomsGoUnlessAlone) {
  // A Box is left, top, width and height. In the first row the tops differ by 9, less than half of
  // the height 20, so the boxes join from left 10 to right 60 and from top 100 to bottom 129,
  // giving a width of 50 and a height of 29. In the second row the tops differ by exactly 10, and
  // the boxes stay apart.
  struct Row {
    const char* what;
    std::vector<Box> in;
    std::vector<Box> out;
  };
  const Row rows[] = {
      {"tops within half the taller height merge", {{10, 100, 20, 20}, {40, 109, 20, 20}}, {{10, 100, 50, 29}}},
      {"tops half a height apart do not", {{10, 100, 20, 20}, {40, 110, 20, 20}}, {{10, 100, 20, 20}, {40, 110, 20, 20}}},
      {"a phantom beside text is dropped", {{10, 100, 20, 20}, {30, 100, 1, 20}}, {{10, 100, 20, 20}}},
      {"a phantom alone is kept", {{30, 100, 1.5, 20}}, {{30, 100, 1.5, 20}}},
      {"sorted by top, stable", {{10, 130, 20, 20}, {50, 100, 20, 20}, {10, 100, 20, 20}},
       {{10, 100, 60, 20}, {10, 130, 20, 20}}},
  };
  // Boxes on one line merge even with a gap between them, as 10 to 30 and 40 to 60 do in the first
  // row. painted_pieces() further down keeps such pieces apart, so the two functions are not
  // interchangeable.
  for (const Row& row : rows) EXPECT_EQ(line_rects(row.in), row.out) << row.what;
  // A marker is text made of bullet signs, with or without a space after them. Blank text has no
  // bullet, and a bullet followed by words is content, so both are refused.
  EXPECT_TRUE(is_marker(u"\u2022 "_qs));
  EXPECT_TRUE(is_marker(u"\u25E6\u25AA"_qs));
  EXPECT_FALSE(is_marker(u"  "_qs));
  EXPECT_FALSE(is_marker(u"\u2022 item"_qs));
}

// --- pages ---

struct Recording final : text_map::FilterSink {
  // What clicked() answers. With false the reader keeps the whole reading to itself, unfiltered,
  // and calls neither paragraph() nor finished().
  bool accept = true;
  int stop_after = -1;  // stopped() answers true after this many calls
  struct Paragraph {
    QString text;
    RawFacts facts;
    // True for a paragraph that an unfiltered reading from the same click would not have reached,
    // such as text after the end of an embedded frame.
    bool beyond;
  };
  QString title, text, rest;
  RawFacts start;
  std::vector<Paragraph> paragraphs;
  // A list and not a flag, so that a walk reporting its end twice, or not at all, fails the
  // comparison with a single value.
  std::vector<bool> finishes;
  int clicks = 0, polls = 0;
  bool taken = false;
  bool clicked(const QString& t, const QString& x, const QString& r, const RawFacts& f) override {
    // The arguments are kept whether or not the reading is accepted. From an accepting call on,
    // used() answers true, which tells the reader that this sink already has part of the document.
    ++clicks;
    title = t, text = x, rest = r, start = f;
    taken = accept;
    return accept;
  }
  void paragraph(const QString& t, const RawFacts& f, bool beyond) override { paragraphs.push_back({t, f, beyond}); }
  void finished(bool complete) override { finishes.push_back(complete); }
  // With stop_after at 2 the first two calls answer false and the third true. At -1 the test ends
  // before the increment, so polls stays 0.
  bool stopped() override { return stop_after >= 0 && ++polls > stop_after; }
  bool used() const override { return taken; }
};

class ChromiumTest : public test::ReaderDesktopTest {
 protected:
  // Puts one page into the fixture's window and finds its text provider, so desk, root, window and
  // automation must be set before the call. Whatever rectangle the spec carried is overwritten,
  // since save_marked() paints a monitor of the same 1200 by 900.
  void build(sim::ChromiumPageSpec spec) {
    spec.rect = {0, 0, 1200, 900};
    page = sim::add_chromium_page(*desk, root, spec, &places);
    auto providers = text_map::find_text_providers(automation, automation->element_from_handle(window));
    ASSERT_EQ(providers.size(), 1u);
    provider = providers.front();
    // Without this flag the questions would be answered by another path, and the tests would say
    // nothing about the repair.
    ASSERT_TRUE(provider.chromium);
    desk->edit([&] {
      // Both are copies taken at this moment. A test that changes the page's text or boxes
      // afterwards has to copy them again, or at() and centre() point at the old places.
      raw = page->spec.text->value;
      boxes = page->spec.text->char_rects;
    });
  }
  // Looks in the host's text, which is in painted order. The needle must therefore stand unbroken
  // there, and the first occurrence is the one taken; right-to-left tests search for a single word
  // for this reason. k moves on by raw characters.
  int at(const char16_t* needle, int k = 0) const {
    const auto found = raw.find(needle);
    EXPECT_NE(found, std::u16string::npos) << qs(needle).toStdString();
    return static_cast<int>(found) + k;
  }
  os::Point centre(int index) const {
    // The index must belong to a character that has a box. at() throws for an index past the end,
    // but an entry without a box is not checked here, so callers that loop over raw text skip
    // those first.
    const auto& b = *boxes.at(index);
    return os::Point{static_cast<int>(b.left + b.width / 2), static_cast<int>(b.top + b.height / 2)};
  }
  std::optional<PointText> read(os::Point p, Recording* sink = nullptr, std::vector<PointText>* heads = nullptr) {
    // The callback stays empty unless heads is given. That changes more than the recording: with
    // no callback, the rest passed to the sink's clicked() is an empty string.
    text_map::HeadCallback head;
    if (heads) head = [heads](const PointText& h) { heads->push_back(h); };
    return text_map::read_from(provider, p, head, sink);
  }

  // The page as the monitor shows it with `marked` outlined, saved as `file` under the artefacts,
  // cut to `crop` when one is given.
  void save_marked(const std::vector<Box>& marked, const char* file, QRect crop = {}) {
    // The monitor must match the rectangle build() gives the page, so that the page's box
    // coordinates are also the picture's pixels and can be drawn without shifting.
    sim::MonitorSpec monitor;
    monitor.device = u"\\\\.\\DISPLAY1";
    monitor.rect = monitor.work = {0, 0, 1200, 900};
    monitor.primary = true;
    desk->add_monitor(monitor);
    QImage picture = sim::paint_monitor(*desk, monitor.device);
    ASSERT_FALSE(picture.isNull());
    {
      // The painter lives in a block of its own because it has to finish with the image before the
      // image is copied or saved.
      QPainter painter(&picture);
      painter.setPen(QPen(QColor(230, 40, 40), 2));
      for (const Box& b : marked) painter.drawRect(QRectF(b.left, b.top, b.width, b.height));
    }
    // A default QRect is null and means the whole monitor is kept.
    if (!crop.isNull()) picture = picture.copy(crop);
    QDir().mkpath(VESK_ARTEFACTS_DIR);
    EXPECT_TRUE(picture.save(QStringLiteral(VESK_ARTEFACTS_DIR "/") + QString::fromUtf8(file)));
  }

  // The page's document node. Its spec.text holds the host's text and character boxes, and its
  // children are the paragraph groups with their leaves.
  sim::NodePtr page;
  // One entry per character of raw, naming the paragraph it came from and its offset there in
  // reading order. A negative paragraph marks a character that belongs to none. It is the tests'
  // own record of the right order, independent of the repair.
  std::vector<sim::PagePlace> places;
  TextProvider provider;
  // The page's text as the host gives it, with right-to-left lines out of reading order and a line
  // feed ending each paragraph.
  std::u16string raw;
  // Runs parallel to raw. A character that is not painted has no box, and a space at a wrap may
  // have one no wider than PHANTOM_WIDTH.
  std::vector<std::optional<sim::CharBox>> boxes;
};

// The closing space belongs to this string, so the two joined are the paragraph in reading order.
// It is 39 characters long and the second sentence 25, so with a wrap at 50 the second sentence
// begins on the first line and cannot end there.
constexpr char16_t HEBREW_1[] = u"הדוח של שנת 2024 נכתב בעזרת Vesk החדש. ";
constexpr char16_t HEBREW_2[] = u"המחיר עלה ב 35 אחוז השנה.";

sim::ChromiumPageSpec mixed_page(int point_offset = 0) {
  sim::ChromiumPageSpec spec;
  spec.title = u"Mixed";
  spec.wrap = 50;  // the second sentence wraps onto the second line
  spec.point_offset = point_offset;
  // The two Hebrew sentences are separate leaves of one paragraph. A sentence start and a leaf
  // start thus coincide here, while the line break falls inside the second leaf.
  spec.body = {sim::page_paragraph({u"An English heading line."}), sim::page_paragraph({HEBREW_1, HEBREW_2}, true),
               sim::page_paragraph({u"A closing English paragraph."})};
  return spec;
}

TEST_F(ChromiumTest, ARightToLeftParagraphComesBackScrambledAndEveryWordMarksItsOwnSentence) {
  build(mixed_page());
  const QString logical = qs(HEBREW_1) + qs(HEBREW_2);
  // The heading is the first paragraph, so the Hebrew one begins right after the first line feed.
  const auto start = raw.find(u"\n") + 1;
  const QString body = qs(raw.substr(start, logical.size()));
  // If the simulated host gave the text in reading order, every check below would pass without any
  // repair.
  ASSERT_NE(body, logical) << "the host's text should be out of reading order";
  // Two painted lines.
  std::set<double> tops;
  for (std::size_t i = start; i < start + logical.size(); ++i) {
    if (boxes[i]) tops.insert(boxes[i]->top);
  }
  // Counting different tops counts painted lines. Two are needed for the check on the second
  // sentence's marker further down.
  ASSERT_EQ(tops.size(), 2u);

  // Keyed 1 and 2 for the two sentences. The first word met in a sentence stores its boxes, and
  // each later word of that sentence must answer the same ones.
  std::map<int, std::vector<Box>> marker_of_sentence;
  for (const QString& word : logical.split(u' ', Qt::SkipEmptyParts)) {
    const int index = at(us(word).c_str());
    const auto answer = text_map::sentence_rects(provider, centre(index));
    ASSERT_TRUE(answer) << word.toStdString();
    EXPECT_TRUE(answer->rtl) << word.toStdString();
    const os::Point p = centre(index);
    // Equal boxes for all words would not show that they lie in the right place, so one of them
    // must also contain the point that was asked about. The right and bottom edges are outside the
    // box.
    EXPECT_TRUE(std::any_of(answer->rects.begin(), answer->rects.end(), [&](const Box& b) {
      return p.x >= b.left && p.x < b.left + b.width && p.y >= b.top && p.y < b.top + b.height;
    })) << "the marker misses its word " << word.toStdString();
    // HEBREW_1 counts its closing space, so reading positions 0 to 38 belong to the first sentence
    // and 39 onward to the second.
    const int sentence = logical.indexOf(word) < qs(HEBREW_1).size() ? 1 : 2;
    auto& seen = marker_of_sentence[sentence];
    if (seen.empty()) seen = answer->rects;
    EXPECT_EQ(answer->rects, seen) << word.toStdString();
  }
  ASSERT_EQ(marker_of_sentence.size(), 2u);
  EXPECT_EQ(marker_of_sentence[1].size(), 1u);
  EXPECT_EQ(marker_of_sentence[2].size(), 2u) << "one box per painted line";

  // A click reads in reading order from the clicked sentence.
  std::vector<PointText> heads;
  const auto reading = read(centre(at(u"אחוז")), nullptr, &heads);
  ASSERT_TRUE(reading);
  // The head is the clicked sentence alone, handed over once, before the full reading is returned.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].text, qs(HEBREW_2));
  EXPECT_TRUE(heads[0].rtl);
  // The reading starts at the clicked sentence, not at the paragraph, so neither the first Hebrew
  // sentence nor the heading is in it. Paragraphs are joined by a line feed, with none after the
  // last one walked to.
  EXPECT_EQ(reading->text, qs(HEBREW_2) + u"\nA closing English paragraph."_qs);
  EXPECT_TRUE(reading->complete);

  // The picture: the page as the monitor shows it, the hovered sentence's boxes outlined.
  save_marked(marker_of_sentence[2], "chromium-mixed-direction-hover.png");
}

TEST_F(ChromiumTest, AClickLandsOnTheCharacterUnderThePointerThoughTheHostNamesAnother) {
  // The host's own hit test now answers three characters away from the pointer, so an offset taken
  // from it directly would fail here.
  build(mixed_page(3));
  const auto start = static_cast<int>(raw.find(u"\n") + 1);
  const int end = static_cast<int>(raw.find(u"\n", start));
  // The larger top is the paragraph's lower line. The checks keep to that line, so a hit found by
  // its column alone, on the line above, would be noticed.
  double second_top = 0;
  for (int i = start; i < end; ++i) {
    if (boxes[i]) second_top = std::max(second_top, boxes[i]->top);
  }
  int checked = 0;
  for (int i = start; i < end; ++i) {
    if (!boxes[i] || boxes[i]->top != second_top || boxes[i]->width <= PHANTOM_WIDTH) continue;
    const auto located = locate_point(provider, centre(i));
    ASSERT_TRUE(located) << i;
    // to_raw counts from the start of the paragraph and i from the start of the document, hence
    // the subtraction.
    EXPECT_EQ(located->paragraph->to_raw[located->offset], i - start) << "raw index " << i;
    ++checked;
  }
  // Guards against a loop that skipped every character and so checked nothing.
  EXPECT_GT(checked, 10);

  // On a left-to-right line the left half of a character hits it, the right half the next one.
  const int w = at(u"English heading", 0);
  const auto& box = *boxes[w];
  const int y = static_cast<int>(box.top + box.height / 2);
  const auto left = locate_point(provider, {static_cast<int>(box.left + 2), y});
  const auto right = locate_point(provider, {static_cast<int>(box.left + box.width - 2), y});
  // Two pixels inside the left edge of "E" gives "E"; two pixels inside its right edge gives the
  // "n" that follows. The place found is a caret position, rounded to the nearer edge of the
  // character.
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->paragraph->logical[left->offset], u'E');
  EXPECT_EQ(right->paragraph->logical[right->offset], u'n');
}

TEST_F(ChromiumTest, ObjectMarksAtTheEdgesAreTrimmedAndBlankSpaceClicksSnapOnlyWhenFiltered) {
  sim::ChromiumPageSpec spec;
  spec.wrap = 40;
  sim::PageNode marked = sim::page_paragraph({u"Text after an image."});
  marked.object_before = true;
  sim::PageNode after = sim::page_paragraph({u"Text before an image."});
  after.object_after = true;
  spec.body = {marked, after,
               sim::page_paragraph({u"Alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu."})};
  build(spec);
  for (const char16_t* text : {u"Text after", u"Text before"}) {
    const os::Point p = centre(at(text, 2));
    // Asks the repair itself, by its namespace, and not text_map, whose other path could still
    // answer for this paragraph.
    EXPECT_FALSE(chromium::sentence_rects(provider, p)) << "an untrimmed paragraph with a mark does not repair";
    // The third argument says the reading is a filtered one, which allows edge marks to be trimmed
    // and blank-space clicks to snap.
    const auto located = locate_point(provider, p, true);
    ASSERT_TRUE(located) << qs(text).toStdString();
    // The click was on the third letter. Offset 2 shows that positions are counted from the first
    // letter, not from the object mark that stood before it.
    EXPECT_EQ(located->offset, 2);
    EXPECT_EQ(located->paragraph->body(), located->paragraph->logical);
  }

  // The last paragraph wraps onto a short last line.
  const int last = at(u"mu.", 2);
  // The last line is "theta iota kappa lambda mu.", 27 characters. The point 30 pixels past its
  // full stop lies about 30 columns in, where nothing is painted, but still left of the first
  // line's right edge at column 39.
  const auto& end_box = *boxes[last];
  const int y_last = static_cast<int>(end_box.top + end_box.height / 2);
  const os::Point beside_last{static_cast<int>(end_box.left + end_box.width + 30), y_last};
  const auto snapped = locate_point(provider, beside_last, true);
  ASSERT_TRUE(snapped);
  // The click snaps to the paragraph's last character, so what remains from there on is the full
  // stop alone.
  EXPECT_EQ(snapped->paragraph->logical.mid(snapped->offset), u"."_qs);
  EXPECT_FALSE(locate_point(provider, beside_last, false)) << "only a filtered reading snaps";
  const auto& first_box = *boxes[at(u"Alpha")];
  // With a wrap at 40 the first line ends after "eta", which makes 39 characters of 10 pixels
  // each; "theta" would no longer fit.
  const int widest = static_cast<int>(first_box.left + 10 * 39);  // the first line's right edge
  // Snapping has its limits even in a filtered reading: beyond the right edge of the widest line
  // nothing is found.
  EXPECT_FALSE(locate_point(provider, {widest + 50, static_cast<int>(first_box.top + 10)}, true));
}

TEST_F(ChromiumTest, TheCacheIsEmptiedWholeWhenANewParagraphFindsItFull) {
  sim::ChromiumPageSpec spec;
  // Thirty-two paragraphs fill the cache, the next one finds it full, and the last is kept for the
  // repair that has to fail.
  for (int k = 0; k < 34; ++k) spec.body.push_back(sim::page_paragraph({u"Paragraph number " + us(QString::number(k)) + u"."}));
  build(spec);
  std::vector<os::ElementPtr> leaves;
  desk->edit([&] {});
  std::vector<sim::NodePtr> nodes;
  desk->edit([&] {
    // Each child of the page is a paragraph group, and its first child is the leaf that serves as
    // the seed for the repair.
    for (const auto& group : page->children) nodes.push_back(group->children.front());
  });
  for (const auto& node : nodes) leaves.push_back(element(node));
  // Builds a new range on each call, so two calls with the same k show that the cache compares the
  // text covered by a range and not the range object.
  const auto range_of = [&](int k) {
    auto r = provider.pattern->range_from_child(leaves[k]);
    r->expand_to_enclosing_unit(os::TextUnit_Paragraph);
    return r;
  };
  for (int k = 0; k < 32; ++k) ASSERT_TRUE(cached_paragraph(provider, range_of(k), leaves[k]));
  EXPECT_EQ(provider.cache->size(), 32u);
  const auto fresh = cached_paragraph(provider, range_of(32), leaves[32]);
  ASSERT_TRUE(fresh);
  // The newcomer does not push out a single old entry: all 32 go, and it is stored alone.
  EXPECT_EQ(provider.cache->size(), 1u);
  // A stored paragraph answers whatever the seed; a failed repair is not stored.
  EXPECT_EQ(cached_paragraph(provider, range_of(32), leaves[0]), fresh);
  // The seed lies in paragraph 0 and the range covers paragraph 33. The leaves found from that
  // seed cannot account for the text, so the repair fails, and the size checked next shows that
  // nothing was stored for it.
  EXPECT_FALSE(cached_paragraph(provider, range_of(33), leaves[0]));
  EXPECT_EQ(provider.cache->size(), 1u);
}

// Arabic lines, and lines of one direction holding words of the other, wrapped or not: a click or
// a hover on a word gives the sentence holding it, read in reading order.
TEST_F(ChromiumTest, ArabicAndMixedDirectionLinesAnswerTheSentenceUnderTheWord) {
  // rtl is used twice: it sets the direction of the paragraph and is the direction expected for
  // the sentence. A row therefore needs a sentence whose first strong character agrees with its
  // paragraph.
  struct Row {
    const char* what;
    const char16_t* text;
    bool rtl;
    int wrap;
    const char16_t* word;
    const char16_t* sentence;
  };
  const Row rows[] = {
      {"an Arabic line with two sentences", u"ارتفع السعر. افتتح مركز جديد.", true, 60, u"مركز", u"افتتح مركز جديد."},
      {"its first sentence", u"ارتفع السعر. افتتح مركز جديد.", true, 60, u"السعر", u"ارتفع السعر."},
      {"a wrapped Arabic paragraph, the sentence on its second line",
       u"ارتفع السعر في السوق اليوم. افتتح مركز جديد في المدينة.", true, 30, u"المدينة",
       u"افتتح مركز جديد في المدينة."},
      {"an Arabic sentence with a number and a Latin word", u"ارتفع السعر بنسبة 12.5% حسب Vesk اليوم. افتتح مركز.",
       true, 60, u"اليوم", u"ارتفع السعر بنسبة 12.5% حسب Vesk اليوم."},
      {"the number itself", u"ارتفع السعر بنسبة 12.5% حسب Vesk اليوم. افتتح مركز.", true, 60, u"12.5%",
       u"ارتفع السعر بنسبة 12.5% حسب Vesk اليوم."},
      {"a Hebrew word inside a wrapped English line", u"The price rose. We met שלום עולם at noon in the city.", false,
       22, u"noon", u"We met שלום עולם at noon in the city."},
      {"the Hebrew word", u"The price rose. We met שלום עולם at noon in the city.", false, 22, u"עולם",
       u"We met שלום עולם at noon in the city."},
      {"an English phrase inside a wrapped Hebrew line", u"המחיר עלה השנה. פגשנו את New York בצהריים היום.", true, 26,
       u"York", u"פגשנו את New York בצהריים היום."},
      {"a Hebrew word after it", u"המחיר עלה השנה. פגשנו את New York בצהריים היום.", true, 26, u"בצהריים",
       u"פגשנו את New York בצהריים היום."},
      {"Arabic-Indic digits inside an Arabic sentence", u"ارتفع السعر بنسبة ١٢٫٥٪ في السوق. افتتح مركز.", true, 60,
       u"١٢٫٥٪", u"ارتفع السعر بنسبة ١٢٫٥٪ في السوق."},
      {"extended Arabic-Indic digits", u"افتتح مركز. في العام ۱۴۰۳ ارتفع السعر ۲۵ مرة.", true, 60, u"۱۴۰۳",
       u"في العام ۱۴۰۳ ارتفع السعر ۲۵ مرة."},
      {"an Arabic line opening with digits", u"٢٠٢٤ عام جديد في المدينة. افتتح مركز.", true, 60, u"٢٠٢٤",
       u"٢٠٢٤ عام جديد في المدينة."},
      {"an English line opening with Arabic-Indic digits", u"١٢ apples are on the table. Then more.", false, 60,
       u"١٢ apples", u"١٢ apples are on the table."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row gets a new desktop with a single window, and the fixture's desk, window, root and
    // automation are all replaced, because build() reads them from there and expects exactly one
    // provider.
    desk = sim::Desktop::create();
    sim::install_desktop(desk);
    desk->add_process({4242, u"C:\\Program Files\\Browser\\browser.exe"});
    sim::WindowSpec w;
    w.process_id = 4242;
    w.thread_id = 7001;
    w.rect = {0, 0, 1200, 900};
    window = desk->add_window(w);
    root = desk->window_element(window);
    automation = platform::accessibility::uia_module()->create_automation();
    sim::ChromiumPageSpec spec;
    spec.wrap = row.wrap;
    spec.body = {sim::page_paragraph({row.text}, row.rtl), sim::page_paragraph({u"After."})};
    build(spec);
    const QString text = qs(row.text);
    const QString word = qs(row.word);
    // Every character of the word, at its painted place.
    for (int k = 0; k < word.size(); ++k) {
      // The place is looked up through the page's own record and not with at(), since a word such
      // as "12.5%" need not stand in the host's text in the order it is read.
      const int logical = static_cast<int>(text.indexOf(word)) + k;
      int raw_index = -1;
      for (std::size_t r = 0; r < places.size(); ++r) {
        if (places[r].paragraph == 0 && places[r].offset == logical) raw_index = static_cast<int>(r);
      }
      ASSERT_GE(raw_index, 0);
      std::vector<PointText> heads;
      const auto reading = read(centre(raw_index), nullptr, &heads);
      ASSERT_TRUE(reading);
      ASSERT_EQ(heads.size(), 1u);
      EXPECT_EQ(heads[0].text, qs(row.sentence));
      // The reading runs from the start of the clicked sentence through the rest of its paragraph
      // and on into the next one.
      EXPECT_EQ(reading->text, text.mid(text.indexOf(qs(row.sentence))) + u"\nAfter."_qs);
      const auto hover = text_map::sentence_rects(provider, centre(raw_index));
      ASSERT_TRUE(hover);
      // A hover and a click on the same point must outline the same boxes, though they are asked
      // through different functions.
      EXPECT_EQ(hover->rects, heads[0].rects);
      EXPECT_EQ(hover->rtl, row.rtl) << "the sentence runs as its first strong character";
    }
  }
}

// The boxes of a reading-order span as painted: one per run of characters side by side on a line. A
// wrap's phantom space counts where it touches its line's last character and not on its own.
std::vector<Box> painted_pieces(const std::vector<std::optional<sim::CharBox>>& painted, const std::vector<int>& raw_of,
                                int start, int end) {
  // Gathers the boxes of the reading-order span [start, end), where raw_of turns a reading
  // position into an index of painted. Each raw_of entry in the span must be filled in; -1 would
  // index outside the vector. Characters without a box add nothing.
  std::vector<Box> chars;
  for (int c = start; c < end; ++c) {
    const auto& b = painted[static_cast<std::size_t>(raw_of[static_cast<std::size_t>(c)])];
    if (b) chars.push_back(Box{b->left, b->top, b->width, b->height});
  }
  // The merge below compares a box only with the last piece, so the boxes must come line by line
  // and from left to right. Reading order would not do: in a right-to-left run the boxes come from
  // right to left.
  std::sort(chars.begin(), chars.end(), [](const Box& a, const Box& b) {
    return a.top != b.top ? a.top < b.top : a.left < b.left;
  });
  std::vector<Box> pieces;
  for (const Box& b : chars) {
    // Half a pixel of slack absorbs rounding. A character at 110 joins a piece that runs from 100
    // to 110, while one at 130 on the same line starts a new piece.
    if (!pieces.empty() && pieces.back().top == b.top && b.left <= pieces.back().left + pieces.back().width + 0.5) {
      Box& piece = pieces.back();
      // The wider right edge wins, so a narrow box lying inside the piece does not shorten it.
      piece.width = std::max(piece.left + piece.width, b.left + b.width) - piece.left;
      continue;
    }
    pieces.push_back(b);
  }
  // Done after the merge on purpose: a phantom space touching its neighbour is already part of a
  // wider piece, and only one standing alone is dropped.
  std::erase_if(pieces, [](const Box& piece) { return piece.width <= PHANTOM_WIDTH; });
  return pieces;
}

TEST_F(ChromiumTest, AnEnglishSentenceEndingAWrappedRightToLeftParagraphIsMarkedAsTheClickReadsIt) {
  sim::ChromiumPageSpec spec;
  spec.x = 90;
  spec.y = 60;
  spec.char_width = 8;
  spec.line_height = 18;
  spec.wrap = 34;
  spec.body = {sim::page_paragraph({u"דרך 2025 מרכז 50% ", u"(1.5) ", u"הממשלה על ", u"השמש אחוז PDF הם",
                                    u" كل? See you at 10:30!"},
                                   true)};
  build(spec);
  // Reading position to raw index for the only paragraph of the page. The -1 entries would remain
  // for a position the page did not place.
  std::vector<int> raw_of(places.size(), -1);
  for (std::size_t r = 0; r < places.size(); ++r) {
    if (places[r].paragraph == 0) raw_of[static_cast<std::size_t>(places[r].offset)] = static_cast<int>(r);
  }
  // The same characters as the five leaves above joined. The two have to be kept in step, since
  // the sentence is located in this string.
  const QString text = u"דרך 2025 מרכז 50% (1.5) הממשלה על השמש אחוז PDF הם كل? See you at 10:30!"_qs;
  const QString sentence = u"See you at 10:30!"_qs;
  const int start = static_cast<int>(text.indexOf(sentence)), end = start + static_cast<int>(sentence.size());
  const std::vector<Box> own = painted_pieces(boxes, raw_of, start, end);
  // The second line holds 31 characters in 34 columns and is set against the right, so its left
  // end, where the English begins, is at 90 + 3 * 8 = 114; "See you at" is 10 * 8 = 80 wide.
  // "10:30!" opens the third line at the right edge, 90 + 34 * 8 = 362, less 6 * 8 = 48, which
  // gives 314. The tops are 60 + 18 and 60 + 36.
  ASSERT_EQ(own, (std::vector<Box>{{114, 78, 80, 18}, {314, 96, 48, 18}}));
  // Every painted character of the sentence: the click reads from it and the hover marks exactly it.
  for (int c = start; c < end; ++c) {
    const auto& b = boxes[static_cast<std::size_t>(raw_of[static_cast<std::size_t>(c)])];
    if (!b || b->width <= PHANTOM_WIDTH) continue;
    SCOPED_TRACE(c);
    const os::Point p{static_cast<int>(b->left + b->width / 2), static_cast<int>(b->top + b->height / 2)};
    std::vector<PointText> heads;
    const auto reading = read(p, nullptr, &heads);
    ASSERT_TRUE(reading);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].text, sentence);
    // The sentence ends the page's only paragraph, and the clicked paragraph keeps its own closing
    // line feed.
    EXPECT_EQ(reading->text, sentence + u"\n"_qs);
    const auto hover = text_map::sentence_rects(provider, p);
    ASSERT_TRUE(hover);
    EXPECT_EQ(hover->rects, own);
    EXPECT_EQ(heads[0].rects, own);
  }

  // The picture: the paragraph as the monitor shows it, the marker over "See you at 10:30!".
  const auto hover = text_map::sentence_rects(provider, {150, 87});
  ASSERT_TRUE(hover);
  // The hovered point, 150 by 87, lies in the sentence's box on the second line. The cut keeps the
  // whole paragraph, which spans 90 to 362 across and 60 to 114 down, with some margin.
  save_marked(hover->rects, "chromium-english-sentence-hover.png", QRect(0, 0, 460, 140));
}

TEST_F(ChromiumTest, ANodeWhoseCharactersNoPaintingOrdersStillAnswersTheClick) {
  std::u16string text;
  // The six equal sentences give every stretch several possible places, which makes the search for
  // an order long. The closing sentence has no full stop, so it ends with its paragraph.
  for (int k = 0; k < 6; ++k) text += u"In 2024 the price rose by 35 percent, the report says. ";
  text += u"The long paragraph ends";
  sim::ChromiumPageSpec spec;
  spec.wrap = 60;
  spec.body = {sim::page_paragraph({text}), sim::page_paragraph({u"After."})};
  build(spec);
  // The host gives the node's last two characters swapped, boxes and all.
  desk->edit([&] {
    std::u16string& value = page->spec.text->value;
    const auto end = value.find(u'\n');
    // Turns "ends" into "ensd". The boxes are swapped along with the letters, so each letter keeps
    // its own painted place and only the order of the text is wrong, an order that no sequence of
    // painted runs would give.
    std::swap(value[end - 1], value[end - 2]);
    std::swap(page->spec.text->char_rects[end - 1], page->spec.text->char_rects[end - 2]);
    // The copies made by build() are out of date after the swap.
    raw = value;
    boxes = page->spec.text->char_rects;
  });
  std::vector<PointText> heads;
  const auto reading = read(centre(at(u"long paragraph")), nullptr, &heads);
  ASSERT_TRUE(reading);
  // The search for stretches gave up at its bound, a few times the leaf, and matched pieces instead.
  const long bound = ALIGN_TRIED_PER_CHARACTER * static_cast<long>(text.size()) + ALIGN_TRIED_LEAST;
  // Going over the bound proves that the search gave up and did not succeed early. The second
  // check limits how far it may run past it: the leaf has 6 * 55 + 23 = 353 characters, so at most
  // 354 further tries.
  EXPECT_GT(last_walk_counts().align_tried, bound);
  EXPECT_LE(last_walk_counts().align_tried, bound + static_cast<long>(text.size()) + 1);
  ASSERT_EQ(heads.size(), 1u);
  // The swapped letters are back in place in the head, so matching by pieces was enough to restore
  // the sentence.
  EXPECT_EQ(heads[0].text, u"The long paragraph ends"_qs);
  EXPECT_EQ(reading->text, u"The long paragraph ends\nAfter."_qs);
  const auto earlier = read(centre(at(u"report says", 2)));
  ASSERT_TRUE(earlier);
  // A click in the first of the six equal sentences must read from that one and not from a later
  // copy; the text going on with another "In 2024" shows that copies follow, though not how many.
  EXPECT_TRUE(earlier->text.startsWith(u"In 2024 the price rose by 35 percent, the report says. In 2024"_qs));
}

TEST_F(ChromiumTest, AnArabicLineInThePdfViewerAnswersNothing) {
  sim::ChromiumPageSpec spec;
  spec.pdf = true;
  spec.body = {sim::page_paragraph({u"An English line."}), sim::page_paragraph({u"ارتفع السعر اليوم."}, true)};
  build(spec);
  ASSERT_TRUE(provider.pdf);
  EXPECT_FALSE(text_map::sentence_rects(provider, centre(at(u"السعر"))));
  EXPECT_FALSE(read(centre(at(u"السعر"))));
  // The hover on the English line still answers, since it needs only the sentence under the
  // pointer.
  EXPECT_TRUE(text_map::sentence_rects(provider, centre(at(u"English"))));
}

// --- walks ---

TEST_F(ChromiumTest, AClickReadsOnThroughListsAndSkipsBulletsAndNamelessLeaves) {
  sim::ChromiumPageSpec spec;
  sim::PageNode list = sim::page_paragraph({u"Bullet item text."});
  // The bullet is a leaf of its own in front of the item's text, so leaving it out means skipping
  // a leaf and not trimming text.
  list.leaves.insert(list.leaves.begin(), sim::PageLeaf{u"\u2022 ", false, true});
  sim::PageNode last = sim::page_paragraph({u"Last ", u"", u"paragraph."});
  // A leaf without a readable name in the middle of a paragraph that the walk comes to later. It
  // is passed over, and the text on both sides joins into one paragraph.
  last.leaves[1].nameless = true;
  spec.body = {sim::page_paragraph({u"First sentence here. ", u"Second sentence here."}),
               sim::page_container(u"list", {list}), last};
  build(spec);
  std::vector<PointText> heads;
  const auto reading = read(centre(at(u"Second", 1)), nullptr, &heads);
  ASSERT_TRUE(reading);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].text, u"Second sentence here."_qs);
  // The head is marked incomplete because the walk goes on after it; the reading returned at the
  // end carries the final state.
  EXPECT_FALSE(heads[0].complete);
  EXPECT_EQ(reading->text, u"Second sentence here.\nBullet item text.\nLast paragraph."_qs);
  EXPECT_TRUE(reading->complete);
  EXPECT_EQ(reading->rects, heads[0].rects);
}

TEST_F(ChromiumTest, AWalkStopsAt800LeavesAndAtTheEndOfAFrame) {
  sim::ChromiumPageSpec spec;
  spec.body.push_back(sim::page_paragraph({u"Clicked here."}));
  // More leaves than a walk may take, so that the limit and not the end of the page ends it.
  for (int k = 0; k < 900; ++k) spec.body.push_back(sim::page_paragraph({u"Leaf " + us(QString::number(k)) + u"."}));
  build(spec);
  const auto reading = read(centre(at(u"Clicked")));
  ASSERT_TRUE(reading);
  EXPECT_FALSE(reading->complete);
  const auto lines = reading->text.split(u'\n');
  // The clicked paragraph does not count toward the limit: its line and 800 walked leaves make
  // 801. Numbering starts at 0, so the last one is "Leaf 799.".
  ASSERT_EQ(lines.size(), 801);
  EXPECT_EQ(lines.back(), u"Leaf 799."_qs);
}

TEST_F(ChromiumTest, AnUnfilteredReadingEndsAtItsFramesEnd) {
  sim::ChromiumPageSpec spec;
  sim::PageNode frame;
  frame.kind = sim::PageNode::Kind::Frame;
  frame.children = {sim::page_paragraph({u"Inside the frame."}), sim::page_paragraph({u"Still inside."})};
  spec.body = {frame, sim::page_paragraph({u"After the frame."})};
  build(spec);
  const auto reading = read(centre(at(u"Inside")));
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->text, u"Inside the frame.\nStill inside."_qs);
  // Ending at the frame's edge counts as a complete reading, unlike ending at the leaf limit.
  EXPECT_TRUE(reading->complete);
}

sim::ChromiumPageSpec filtered_page() {
  sim::ChromiumPageSpec spec;
  spec.title = u"Daily paper";
  sim::PageNode links;  // 100 characters, 40 of them in links
  // The lengths are 30, 40 and 29 characters plus a full stop, 100 in all. With the middle leaf as
  // the link, the share of linked text is exactly 0.4.
  links.leaves = {sim::PageLeaf{QString(30, u'a').toStdU16String()}, sim::PageLeaf{QString(40, u'b').toStdU16String(), true},
                  sim::PageLeaf{QString(29, u'c').toStdU16String() + u"."}};
  sim::PageNode heading = sim::page_paragraph({u"A heading"});
  heading.role = u"heading";
  sim::PageNode frame;
  frame.kind = sim::PageNode::Kind::Frame;
  frame.children = {sim::page_paragraph({u"Framed text."})};
  sim::PageNode nav = sim::page_container(u"navigation", {sim::page_paragraph({u"Home News Sport"})}, u"nav-bar");
  nav.unreadable_id = true;  // its facts are still read, under an identity of its own
  // Everything sits inside "main", so each paragraph's facts must show that container after its
  // own nearer ones.
  spec.body = {sim::page_container(u"main",
                                   {sim::page_paragraph({u"Intro text. ", u"More intro here."}), nav,
                                    links, heading, frame, sim::page_paragraph({u"After the frame."})},
                                   u"content")};
  return spec;
}

TEST_F(ChromiumTest, TheFilteredWalkHandsEachParagraphOnWithItsFacts) {
  build(filtered_page());
  Recording sink;
  std::vector<PointText> heads;
  const auto reading = read(centre(at(u"Intro")), &sink, &heads);
  ASSERT_TRUE(reading);
  // In a filtered reading the returned text stops at the end of the clicked paragraph. What
  // follows reaches the caller through the sink, one paragraph at a time.
  EXPECT_EQ(reading->text, u"Intro text. More intro here."_qs);
  EXPECT_TRUE(reading->complete);
  ASSERT_EQ(sink.clicks, 1);
  EXPECT_EQ(sink.title, u"Daily paper"_qs);
  EXPECT_EQ(sink.text, u"Intro text. More intro here."_qs);
  // What is left of the clicked paragraph after the head sentence, with the space between the two
  // still at its front.
  EXPECT_EQ(sink.rest, u" More intro here."_qs);
  EXPECT_EQ(sink.start.roles, (std::vector<QString>{u"main"_qs}));
  EXPECT_EQ(sink.start.classes, (std::vector<QString>{u"content"_qs}));
  EXPECT_TRUE(sink.start.x.has_value());
  // The navigation, the links, the heading, the framed text and the text after the frame, in page
  // order. The clicked paragraph is not among them, since clicked() already had it.
  ASSERT_EQ(sink.paragraphs.size(), 5u);
  const auto& nav = sink.paragraphs[0];
  EXPECT_EQ(nav.text, u"Home News Sport"_qs);
  // Roles and classes run from the innermost container outward, so their order matters here.
  EXPECT_EQ(nav.facts.roles, (std::vector<QString>{u"navigation"_qs, u"main"_qs}));
  EXPECT_EQ(nav.facts.classes, (std::vector<QString>{u"nav-bar"_qs, u"content"_qs}));
  EXPECT_DOUBLE_EQ(sink.paragraphs[1].facts.link_share, 0.4);
  EXPECT_TRUE(sink.paragraphs[2].facts.heading);
  // A heading is reported by its flag; its role is not added to the list of containers.
  EXPECT_EQ(sink.paragraphs[2].facts.roles, (std::vector<QString>{u"main"_qs}));
  EXPECT_TRUE(sink.paragraphs[3].facts.in_frame);
  EXPECT_FALSE(sink.paragraphs[3].beyond);
  EXPECT_EQ(sink.paragraphs[4].text, u"After the frame."_qs);
  EXPECT_TRUE(sink.paragraphs[4].beyond) << "past the frame the unfiltered walk had stopped";
  EXPECT_FALSE(sink.paragraphs[4].facts.in_frame);
  EXPECT_EQ(sink.finishes, std::vector<bool>{true});

  // Without a head the rest offered is empty.
  Recording headless;
  ASSERT_TRUE(read(centre(at(u"Intro")), &headless));
  EXPECT_EQ(headless.rest, QString());
}

TEST_F(ChromiumTest, AFilteredWalkEndsWhenStoppedOnAFailureOrNotAtAllWhenDeclined) {
  build(filtered_page());
  Recording stopping;
  // The walk may ask twice and go on; the third question stops it.
  stopping.stop_after = 2;
  ASSERT_TRUE(read(centre(at(u"Intro")), &stopping));
  // Two steps: the navigation paragraph is handed on when the next one opens; that one is not.
  ASSERT_EQ(stopping.paragraphs.size(), 1u) << "the open paragraph is not handed on";
  EXPECT_EQ(stopping.paragraphs[0].text, u"Home News Sport"_qs);
  EXPECT_EQ(stopping.finishes, std::vector<bool>{false});

  Recording declining;
  // The sink still sees clicked(), but the reading then behaves as if there were no sink. It goes
  // to the end of the frame and stops before "After the frame.", as an unfiltered one does.
  declining.accept = false;
  const auto whole = read(centre(at(u"Intro")), &declining);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->text.endsWith(u"Framed text."_qs)) << "declined: read unfiltered to the page's end";
  EXPECT_TRUE(declining.paragraphs.empty());
  EXPECT_TRUE(declining.finishes.empty());

  // A leaf whose name cannot be read, after the sink took the reading.
  desk->edit([&] {
    // Searches the tree with an explicit stack for the leaf by its name and makes reading that
    // name fail. This comes last in the test because the page stays broken afterwards.
    std::vector<sim::NodePtr> stack{page};
    while (!stack.empty()) {
      auto node = stack.back();
      stack.pop_back();
      if (node->spec.name == u"Framed text.") node->spec.failing.insert("CurrentName");
      for (auto& c : node->children) stack.push_back(c);
    }
  });
  Recording failing;
  // Once the sink has taken the reading, a failure gives no answer at all. Falling back to another
  // path would read out text the sink was already given.
  EXPECT_FALSE(read(centre(at(u"Intro")), &failing)) << "no second reading of the whole document";
  EXPECT_EQ(failing.finishes, std::vector<bool>{false});
  // The navigation and the links were closed by the paragraph after each of them. The heading
  // would have been closed by the framed leaf, the one that cannot be read.
  EXPECT_EQ(failing.paragraphs.size(), 2u) << "the heading was still open when the walk failed";
}

TEST_F(ChromiumTest, ADragOverFourParagraphsGivesTheSameStretchesBothWays) {
  sim::ChromiumPageSpec spec;
  spec.body = {sim::page_paragraph({u"One alpha two."}), sim::page_paragraph({u"Middle first."}),
               sim::page_paragraph({u"Middle ", u"second."}), sim::page_paragraph({u"Last delta end."})};
  build(spec);
  // Both points lie inside a word, on purpose: the stretch is widened to whole words at both ends,
  // giving "alpha" and "delta" in full.
  const os::Point from = centre(at(u"alpha", 2)), to = centre(at(u"delta", 1));
  const auto forward = text_map::range_between(provider, from, to, true);
  const auto backward = text_map::range_between(provider, to, from, true);
  ASSERT_TRUE(forward && backward);
  EXPECT_EQ(forward->text, u"alpha two.\nMiddle first.\nMiddle second.\nLast delta"_qs);
  EXPECT_EQ(*forward, *backward);
  // One box for each paragraph, as each fits on a single line.
  EXPECT_EQ(forward->rects.size(), 4u);
  // With the last argument false, only the boxes are worked out and the text stays empty.
  const auto moving = text_map::range_between(provider, from, to, false);
  ASSERT_TRUE(moving);
  EXPECT_TRUE(moving->text.isEmpty());
  EXPECT_EQ(moving->rects, forward->rects);
  // Inside one paragraph: the two words and what lies between.
  const auto inside = text_map::range_between(provider, centre(at(u"two")), from, true);
  ASSERT_TRUE(inside);
  // The drag runs backward here, from "two" to "alpha". The full stop is included because words
  // are split at whitespace only, so "two." is one word.
  EXPECT_EQ(inside->text, u"alpha two."_qs);
}

TEST_F(ChromiumTest, HebrewInThePdfViewerAnswersNothing) {
  sim::ChromiumPageSpec spec;
  spec.pdf = true;
  spec.body = {sim::page_paragraph({u"An English line."}), sim::page_paragraph({u"שורה בעברית."}, true)};
  build(spec);
  // The refusals below belong to the PDF viewer, so the page has to be recognised as one first.
  ASSERT_TRUE(provider.pdf);
  EXPECT_FALSE(text_map::sentence_rects(provider, centre(at(u"בעברית"))));
  EXPECT_FALSE(read(centre(at(u"בעברית"))));
  EXPECT_FALSE(read(centre(at(u"English")))) << "the page after the click holds Hebrew";
  EXPECT_TRUE(text_map::sentence_rects(provider, centre(at(u"English"))));
}

TEST_F(ChromiumTest, AScenesBrowserPageIsRepairedLikeOneBuiltInCode) {
  desk = sim::Desktop::create();
  sim::install_desktop(desk);
  // The scene replaces the fixture's desktop. Its page nests a container, a right-to-left
  // paragraph with a link leaf and a frame, so the loader's handling of each is tested together
  // with the repair.
  const sim::SceneNames names = sim::load_scene(*desk, *json::parse(std::string(R"({
    "processes": [{"pid": 4243, "image": "C:\\Program Files\\Browser\\browser.exe"}],
    "windows": [{"name": "browser", "pid": 4243, "rect": [0, 0, 1200, 900], "elements": [
      {"build": "chromium_page", "id": "page", "rect": [0, 0, 1200, 900], "title": "News",
       "layout": {"x": 100, "y": 100, "char_width": 10, "line_height": 20, "wrap": 30},
       "body": [{"children": [
         {"leaves": ["המחיר עלה ב 35 אחוז ", {"text": "לפי Vesk", "link": true}, " השנה."], "rtl": true},
         {"frame": [{"leaves": ["Framed."]}]}], "role": "main"}]}]}]})")));
  automation = platform::accessibility::uia_module()->create_automation();
  // The names given in the scene are the way back to its window and page; the fixture's own window
  // belonged to the desktop just replaced.
  window = names.windows.at("browser");
  page = names.elements.at("page");
  auto providers = text_map::find_text_providers(automation, automation->element_from_handle(window));
  ASSERT_EQ(providers.size(), 1u);
  provider = providers.front();
  desk->edit([&] {
    raw = page->spec.text->value;
    boxes = page->spec.text->char_rects;
  });
  ASSERT_EQ(raw.find(u"המחיר עלה ב 35 אחוז לפי Vesk השנה."), std::u16string::npos) << "the host's order is painted";
  const auto reading = read(centre(at(u"אחוז")));
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->text, u"המחיר עלה ב 35 אחוז לפי Vesk השנה.\nFramed."_qs);

  // A misspelt or unknown key in a scene must be an error that names the key, and must not be
  // passed over in silence. A separate desktop keeps the rejected scene away from the one under
  // test.
  auto fresh = sim::Desktop::create();
  try {
    sim::load_scene(*fresh, *json::parse(std::string(
        R"({"windows": [{"elements": [{"build": "chromium_page", "body": [{"leaves": ["a"], "colour": 1}]}]}]})")));
    ADD_FAILURE() << "accepted";
  } catch (const sim::SceneError& failure) {
    EXPECT_NE(std::string(failure.what()).find("colour"), std::string::npos) << failure.what();
  }
}

TEST_F(ChromiumTest, ThePointerLaneAnswersFromTheRepairOrFromThePlainPathWhereItDeclines) {
  sim::ChromiumPageSpec spec = mixed_page();
  sim::PageNode object = sim::page_paragraph({u"Before ", u"", u" after."});
  // The nameless leaf leaves an object mark in the middle of the paragraph. Marks there cannot be
  // trimmed, so the repair declines when this paragraph is clicked.
  object.leaves[1].nameless = true;
  spec.body.push_back(object);
  build(spec);
  accessibility::ReaderAccessibility lanes(accessibility::AutomationFactory{}, accessibility::AutomationFactory{}, accessibility::AutomationFactory{});
  // The lanes create their automation objects on threads of their own. This waits for the count of
  // creations to reach four, for about a second at most, and goes on either way.
  for (int i = 0; i < 200 && desk->calls("CoCreateInstance") < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto ask = [&](os::Point p) {
    // The answer comes through a callback, and the promise turns it into a return value. The
    // future may be taken after the query, since a value set earlier is kept for it.
    std::promise<std::optional<PointText>> answer;
    EXPECT_TRUE(lanes.pointer_query("read_from", 1, window, {p}, [&](auto a) { answer.set_value(a); }));
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  };
  const auto repaired = ask(centre(at(u"אחוז")));
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(repaired->text.startsWith(qs(HEBREW_2)));
  const auto plain = ask(centre(at(u"after", 1)));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->text.contains(QChar(0xFFFC))) << "the host's own text, read by the plain path";
  EXPECT_TRUE(lanes.close());
}

// --- generated pages ---

// Paragraphs written from a fixed seed: Hebrew, Arabic, and English with Hebrew or Arabic words,
// with numbers (Arabic-Indic ones in Arabic), Latin words and links inside sentences, whole English
// sentences between right-to-left ones, each wrapped over two to five lines.
enum class Kind { Hebrew, Arabic, Mixed };

// Where the lines of a paragraph open as the page builder wraps it.
std::vector<int> line_starts(const std::u16string& text, int wrap) {
  // The first entry is the start of the paragraph, so the size is the number of lines and the real
  // wraps begin at index 1.
  std::vector<int> starts;
  for (const auto& line : sim::wrapped_lines(text, wrap)) starts.push_back(line.first);
  return starts;
}

struct Written {
  std::u16string text;                        // the paragraph in reading order
  std::vector<std::pair<int, int>> sentences;  // each sentence's [start, end), through its mark
  // The same text cut into leaves, ready to be put on a page.
  sim::PageNode node;
  // The shapes where equal characters lie on different lines of one leaf: a wrapped English sentence
  // opening or ending a right-to-left paragraph, two equal sentences in a row, a leaf ending at a wrap.
  bool english_edge_wrapped = false;
  bool repeated = false;
  bool leaf_ends_at_wrap = false;
};

class PageWriter {
 public:
  // The remainder of the generator's raw output is used, with no library distribution, because the
  // standard fixes the sequence of mt19937 and leaves the distributions' algorithms open. Every
  // draw moves the sequence on, so adding, dropping or reordering one changes all the pages after
  // it.
  explicit PageWriter(unsigned seed) : rng_(seed) {}

  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  bool chance(int percent) { return pick(100) < percent; }
  template <class List>
  std::u16string any(const List& list) {
    return list[static_cast<std::size_t>(pick(static_cast<int>(std::size(list))))];
  }

  // Gives the words without a closing mark, except for the fixed English sentences, whose last
  // word carries one. paragraph() relies on this when it decides whether to add a full stop. An
  // entry may itself hold a space, as "New York" does, and still counts as one word for links.
  std::vector<std::u16string> sentence(Kind kind) {
    static const std::u16string hebrew[] = {u"המחיר", u"עלה", u"השנה", u"הדוח", u"נכתב", u"בעזרת", u"החדש",
                                            u"המינימום", u"והכוכבים", u"ירד", u"בשוק", u"הגדול", u"שלום", u"מחר",
                                            u"היום", u"הספר", u"העיר", u"נפתח", u"מרכז", u"של", u"על", u"עם"};
    static const std::u16string arabic[] = {u"ارتفع", u"السعر", u"افتتح", u"مركز", u"جديد", u"المدينة",
                                            u"اليوم", u"الكتاب", u"الطلاب", u"المدرسة", u"في", u"من", u"على",
                                            u"كبير", u"السوق", u"العام", u"التقرير", u"بنسبة"};
    static const std::u16string english[] = {u"the", u"price", u"rose", u"we", u"met", u"at", u"noon", u"market",
                                             u"report", u"city", u"new", u"centre", u"opened", u"today", u"with",
                                             u"of", u"and", u"a", u"big", u"school", u"students", u"year"};
    static const std::u16string latin[] = {u"Vesk", u"New York", u"Chrome", u"PDF", u"Tel Aviv"};
    static const std::u16string numbers[] = {u"2024", u"12.5%", u"35", u"3.14", u"1,200"};
    // Arabic-Indic and extended Arabic-Indic digits, with the Arabic decimal and thousands marks.
    static const std::u16string indic[] = {u"٢٠٢٤", u"١٢٫٥٪", u"٣٥", u"١٬٢٠٠", u"۱۴۰۳", u"۲۵"};
    // Whole English sentences, their own mark ending them.
    static const std::vector<std::u16string> english_sentences[] = {
        {u"See", u"you", u"at", u"10:30!"}, {u"The", u"report", u"is", u"ready."}, {u"Is", u"it", u"3.14?"}};
    if (kind != Kind::Mixed && chance(15)) return english_sentences[pick(static_cast<int>(std::size(english_sentences)))];
    std::vector<std::u16string> words;
    // Three to seven words, before numbers or foreign words are put in.
    const int count = 3 + pick(5);
    for (int k = 0; k < count; ++k) {
      words.push_back(kind == Kind::Hebrew ? any(hebrew) : kind == Kind::Arabic ? any(arabic) : any(english));
    }
    const auto insert = [&](std::u16string word) {
      // The + 1 lets the new word go after the last one as well as before any other.
      words.insert(words.begin() + pick(static_cast<int>(words.size()) + 1), std::move(word));
    };
    if (chance(35)) insert(kind == Kind::Arabic && chance(60) ? any(indic) : any(numbers));
    if (kind == Kind::Mixed) {
      // The capital is set before the foreign phrase goes in, so the phrase may still land in
      // front of it and open the English sentence.
      words.front()[0] = QChar(words.front()[0]).toUpper().unicode();
      if (chance(70)) {
        const bool hebrew_words = chance(50);
        std::u16string phrase = hebrew_words ? any(hebrew) : any(arabic);
        if (chance(40)) phrase += u" " + (hebrew_words ? any(hebrew) : any(arabic));
        insert(phrase);
      }
    } else if (chance(35)) {
      insert(any(latin));
    }
    return words;
  }

  // One to four sentences cut into leaves: links inside sentences, sometimes a lone space before a
  // link, sometimes a text node ending at a sentence's end or where a line wraps; sometimes a
  // sentence said twice.
  Written paragraph(Kind kind, int wrap) {
    Written out;
    // Positions in out.text where a new leaf begins. They are collected in any order and with
    // repeats; both are put right just before the leaves are made.
    std::vector<int> cuts;
    std::vector<std::pair<int, int>> links;
    const int count = 1 + pick(4);
    std::vector<std::u16string> last;
    for (int s = 0; s < count; ++s) {
      if (s > 0) {
        out.text += u' ';
        // The cut falls after the space, so the space ends the earlier leaf and the new one begins
        // with its sentence.
        if (chance(30)) cuts.push_back(static_cast<int>(out.text.size()));
      }
      // The previous words are used again unchanged, so two neighbouring sentences are equal
      // character for character and can be told apart only by where they are painted.
      const auto words = s > 0 && chance(20) ? last : sentence(kind);
      last = words;
      const int start = static_cast<int>(out.text.size());
      const int link_at = chance(35) ? pick(static_cast<int>(words.size())) : -1;
      const int link_words = 1 + pick(2);
      int link_start = -1;
      for (std::size_t w = 0; w < words.size(); ++w) {
        if (w > 0) out.text += u' ';
        if (static_cast<int>(w) == link_at) {
          link_start = static_cast<int>(out.text.size());
          // The link's own start is also a cut, so cutting one character earlier leaves the space
          // as a leaf by itself.
          if (w > 0 && chance(30)) cuts.push_back(link_start - 1);  // the space before it a node of its own
        }
        out.text += words[w];
        // A link of two words that starts on the last word is closed at the end of the sentence,
        // so links stay inside one sentence.
        if (link_start >= 0 && (static_cast<int>(w) == link_at + link_words - 1 || w + 1 == words.size())) {
          links.emplace_back(link_start, static_cast<int>(out.text.size()));
          link_start = -1;
        }
      }
      // A fixed English sentence ends in its own mark and gets no second one. "12.5%" as the last
      // word does get a full stop, since "%" ends no sentence.
      if (const char16_t last = out.text.back(); last != u'!' && last != u'?' && last != u'.') out.text += u'.';
      out.sentences.emplace_back(start, static_cast<int>(out.text.size()));
    }
    for (const auto& [a, b] : links) cuts.insert(cuts.end(), {a, b});
    // The wraps can be found only now that the text is finished; any later change to it would move
    // them.
    const std::vector<int> starts = line_starts(out.text, wrap);
    for (std::size_t l = 1; l < starts.size(); ++l) {
      if (chance(25)) cuts.push_back(starts[l]);
    }
    const auto line_of = [&](int at) {
      // Counts the line starts at or before the position, so lines are numbered from 1. The number
      // is only compared with another one.
      return static_cast<int>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin());
    };
    for (std::size_t k = 0; k < out.sentences.size(); ++k) {
      const auto [a, b] = out.sentences[k];
      const bool edge = k == 0 || k + 1 == out.sentences.size();
      // The range spans the Hebrew and Arabic blocks, including the Arabic-Indic digits, so a
      // sentence with none of these characters counts as English.
      const bool english = std::none_of(out.text.begin() + a, out.text.begin() + b,
                                        [](char16_t c) { return c >= 0x0590 && c <= 0x06FF; });
      // b is one past the sentence, so b - 1 is its closing mark. Different lines for first and
      // last character mean the sentence wraps.
      if (kind != Kind::Mixed && edge && english && line_of(a) != line_of(b - 1)) out.english_edge_wrapped = true;
      if (k > 0) {
        const auto [pa, pb] = out.sentences[k - 1];
        if (out.text.compare(a, b - a, out.text, pa, pb - pa) == 0) out.repeated = true;
      }
    }
    cuts.push_back(0);
    cuts.push_back(static_cast<int>(out.text.size()));
    std::sort(cuts.begin(), cuts.end());
    // A link's end can fall on a wrap or a sentence start. Without dropping the repeats, such a
    // place would give an empty leaf.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    out.node.rtl = kind != Kind::Mixed;
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
      // The search leaves out the first line start, which is the paragraph's beginning and not a
      // wrap. It needs both lists in order, which they are at this point.
      if (c > 0 && std::binary_search(starts.begin() + 1, starts.end(), cuts[c])) out.leaf_ends_at_wrap = true;
      sim::PageLeaf leaf{out.text.substr(cuts[c], cuts[c + 1] - cuts[c])};
      leaf.link = std::any_of(links.begin(), links.end(), [&](const auto& l) { return l.first == cuts[c]; });
      out.node.leaves.push_back(std::move(leaf));
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

// hover and click are counted separately to show which of the two went wrong. both also requires
// the two to outline the same boxes, so it can be lower than either.
struct KindRates {
  int points = 0, hover = 0, click = 0, both = 0;
  std::vector<std::string> misses;
};

TEST_F(ChromiumTest, GeneratedPagesAnswerTheSentenceUnderEveryPaintedCharacterInReadingOrder) {
  // One writer serves all three kinds, so the later pages depend on every draw made for the
  // earlier ones.
  PageWriter writer(46);
  const std::pair<Kind, const char*> kinds[] = {{Kind::Hebrew, "Hebrew"}, {Kind::Arabic, "Arabic"}, {Kind::Mixed, "mixed"}};
  constexpr int PAGES = 3;
  // Summed over all kinds and checked at the end, so that a change of seed or rates cannot quietly
  // remove the hard shapes from the test.
  int english_edges = 0, repeats = 0, wrapped_leaves = 0;
  for (const auto& [kind, label] : kinds) {
    KindRates rates;
    for (int number = 0; number < PAGES; ++number) {
      sim::ChromiumPageSpec spec;
      spec.rect = {0, 0, 1200, 900};
      spec.wrap = 32 + writer.pick(20);
      spec.point_offset = number % 2 == 0 ? 0 : 3;  // the host's own hit test lands off the character
      std::vector<Written> written;
      double y = spec.y;
      while (true) {
        Written next = writer.paragraph(kind, spec.wrap);
        const int lines = static_cast<int>(line_starts(next.text, spec.wrap).size());
        // A paragraph of one line, or of more than five, is thrown away and another is written. y
        // has not moved yet, so it takes up no room.
        if (lines < 2 || lines > 5) continue;
        y += lines * spec.line_height + spec.paragraph_gap;
        // The paragraph that would pass the bottom is dropped, which keeps every probed character
        // on the page and inside the window.
        if (y > spec.rect.bottom - 20) break;
        spec.body.push_back(next.node);
        english_edges += next.english_edge_wrapped;
        repeats += next.repeated;
        wrapped_leaves += next.leaf_ends_at_wrap;
        written.push_back(std::move(next));
      }
      sim::WindowSpec w;
      w.process_id = 4242;
      w.thread_id = 7001;
      w.title = u"Browser";
      w.rect = spec.rect;
      // Each page gets a window of its own, and its provider is looked up through that window, so
      // pages made earlier stay on the desktop without being asked.
      const os::Hwnd hwnd = desk->add_window(w);
      std::vector<sim::PagePlace> places;
      const sim::NodePtr document = sim::add_chromium_page(*desk, desk->window_element(hwnd), spec, &places);
      std::vector<std::optional<sim::CharBox>> painted;
      desk->edit([&] { painted = document->spec.text->char_rects; });
      auto providers = text_map::find_text_providers(automation, automation->element_from_handle(hwnd));
      ASSERT_EQ(providers.size(), 1u);
      const TextProvider host = providers.front();
      // Each paragraph's characters in reading order, by their place in the host's text.
      std::vector<std::vector<int>> raw_of(written.size());
      // Filled with -1 so that a character the page did not place can be told from one at raw
      // position 0.
      for (std::size_t p = 0; p < written.size(); ++p) raw_of[p].assign(written[p].text.size(), -1);
      for (std::size_t r = 0; r < places.size(); ++r) {
        if (places[r].paragraph >= 0) raw_of[places[r].paragraph][places[r].offset] = static_cast<int>(r);
      }
      for (std::size_t p = 0; p < written.size(); ++p) {
        const Written& para = written[p];
        // A missing place is reported here and the paragraph skipped, since the loop below uses
        // these entries as indices without checking them.
        const auto unplaced = std::find(raw_of[p].begin(), raw_of[p].end(), -1);
        if (unplaced != raw_of[p].end()) {
          ADD_FAILURE() << "the page left character " << (unplaced - raw_of[p].begin()) << " of paragraph \""
                        << qs(para.text).toStdString() << "\" unplaced";
          continue;
        }
        for (int i = 0; i < static_cast<int>(para.text.size()); ++i) {
          const auto& box = painted[raw_of[p][i]];
          if (!box || box->width <= PHANTOM_WIDTH) continue;  // a wrap's phantom space is not painted
          const os::Point at{static_cast<int>(box->left + box->width / 2), static_cast<int>(box->top + box->height / 2)};
          // The space just after a sentence's mark goes with that sentence after a full stop (which ends
          // a sentence only when a space follows it) and with the next one after "!" or "?".
          std::size_t k = 0;
          const auto past = [&](std::size_t j) {
            const int end = para.sentences[j].second;
            // With a sentence ending at 12, the space at 12 stays with it after a full stop and
            // counts as past it after "!".
            return i > end || (i == end && para.text[end - 1] != u'.');
          };
          while (k + 1 < para.sentences.size() && past(k)) ++k;
          // A space between sentences is in no sentence's boxes, so the hover there has to give
          // the right marker but need not cover the point.
          const bool gap = std::any_of(para.sentences.begin(), para.sentences.end(),
                                       [&](const auto& sentence) { return i == sentence.second; });
          const auto [s, e] = para.sentences[k];
          const QString sentence = qs(para.text.substr(s, e - s));
          // From the start of the sentence to the end of the paragraph; the later paragraphs of
          // the page are added next, each after a line feed.
          QString expected = qs(para.text.substr(s));
          for (std::size_t later = p + 1; later < written.size(); ++later) expected += u'\n' + qs(written[later].text);
          // A click reads its own paragraph's mark as a line feed; the walk after it gives none for the last.
          if (p + 1 == written.size()) expected += u'\n';
          // The sentence's marker: the painted boxes of its characters, one per run side by side.
          const std::vector<Box> own = painted_pieces(painted, raw_of[p], s, e);

          const auto hover = text_map::sentence_rects(host, at);
          std::vector<PointText> heads;
          const auto click = text_map::read_from(host, at, [&](const PointText& h) { heads.push_back(h); });
          const auto covers = [&](const std::vector<Box>& rects) {
            return std::any_of(rects.begin(), rects.end(), [&](const Box& b) {
              return at.x >= b.left && at.x < b.left + b.width && at.y >= b.top && at.y < b.top + b.height;
            });
          };
          // Comparing with the page's own painted boxes is the strict part: a marker that covers
          // the point but is too long or too short counts as wrong.
          const bool hover_ok = hover && (gap || covers(hover->rects)) && hover->rects == own;
          const bool click_ok = click && heads.size() == 1 && heads[0].text == sentence && click->text == expected;
          const bool same = hover && heads.size() == 1 && hover->rects == heads[0].rects;
          ++rates.points;
          rates.hover += hover_ok;
          rates.click += click_ok;
          rates.both += hover_ok && click_ok && same;
          // Only the first six misses of a kind are described, though all of them count in the
          // rates.
          if (!(hover_ok && click_ok && same) && rates.misses.size() < 6) {
            rates.misses.push_back("paragraph \"" + qs(para.text).toStdString() + "\" at " + std::to_string(i) + " '" +
                                   qs(para.text.substr(i, 1)).toStdString() + "': hover " + (hover_ok ? "ok" : "wrong") +
                                   ", head \"" + (heads.empty() ? std::string("-") : heads[0].text.toStdString()) +
                                   "\", wanted \"" + sentence.toStdString() + "\"" +
                                   (click && heads.size() == 1 && heads[0].text == sentence && click->text != expected
                                        ? ", read out of order" : "") + (same ? "" : ", hover differs from head") +
                                   (click && click->text != expected ? " read differs at " + [&] {
                                     // Finds the first character at which the two readings part.
                                     // The message then shows thirty characters of each, starting
                                     // ten before that place, because whole readings run to the
                                     // end of the page.
                                     qsizetype d = 0;
                                     while (d < click->text.size() && d < expected.size() && click->text[d] == expected[d]) ++d;
                                     return std::to_string(d) + " \"" + click->text.mid(std::max<qsizetype>(0, d - 10), 30).toStdString() + "\" vs \"" + expected.mid(std::max<qsizetype>(0, d - 10), 30).toStdString() + "\"";
                                   }() : std::string()) +
                                   (hover ? " marker " + std::to_string(hover->rects.size()) + " boxes, first " +
                                                std::to_string(hover->rects.empty() ? 0 : hover->rects[0].left) + "+" +
                                                std::to_string(hover->rects.empty() ? 0 : hover->rects[0].width) +
                                                " wanted " + std::to_string(own.size()) + " first " +
                                                std::to_string(own.empty() ? 0 : own[0].left) + "+" +
                                                std::to_string(own.empty() ? 0 : own[0].width)
                                          : std::string()));
          }
        }
      }
    }
    // With no points the rate is 0 and the check below fails, so a kind that produced nothing
    // cannot pass.
    const double rate = rates.points ? double(rates.both) / rates.points : 0;
    std::printf("%s pages: %d points, hover %.1f %%, click %.1f %%, both %.1f %%\n", label, rates.points,
                100.0 * rates.hover / rates.points, 100.0 * rates.click / rates.points, 100.0 * rate);
    for (const std::string& miss : rates.misses) std::printf("  %s\n", miss.c_str());
    // One miss in a thousand points is tolerated: 5000 points may hold 5. The examples are printed
    // first, so they can be read even when the check passes.
    EXPECT_GE(rate, 0.999) << label << " pages";
  }
  std::printf("shapes: %d wrapped English sentences at a right-to-left paragraph's edge, %d sentences said twice, "
              "%d leaves ending at a wrap\n", english_edges, repeats, wrapped_leaves);
  // A good rate means little if these shapes did not occur, so each must have turned up at least
  // once.
  EXPECT_GT(english_edges, 0);
  EXPECT_GT(repeats, 0);
  EXPECT_GT(wrapped_leaves, 0);
}

}  // namespace
}  // namespace vesk::reader::chromium
