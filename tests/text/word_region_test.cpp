// The Word region on the simulated Word: the separator, carriage returns, UTF-16 positions, only the
// differing tail rewritten, and refusals that touch nothing.
#include "region_fixture.h"

#include "text/word_region.h"

namespace le = vesk::live_edit;

namespace vesk::test {
namespace {

class WordRegionTest : public RegionTest {
 public:
  // Word in front: its window is the foreground window and has the focus.
  platform::Target word_in_front(const std::u16string& text, int start, int end) {
    // The document, selection and active window are set before capture(), so the target is taken
    // from the finished scene. Tests may call this again to start over with a new text.
    add_field(u"");
    word->set_running(true);
    word->open_document(u"C:\\Docs\\Letter.docx", text);
    word->set_selection(start, end);
    word->set_active_window(window);
    return capture();
  }
  // Includes the document's closing carriage return, so expected texts end in "\r".
  QString doc() { return QString::fromStdU16String(word->document_text()); }
};

TEST_F(WordRegionTest, SeparatorFollowsTheCharacterBeforeTheCaret) {
  struct Case {
    std::u16string text;
    int caret;
    QString separator;
  };
  // Of these carets only the one behind a letter asks for a space. Position 5 in "Dear\rAnna\r"
  // lies just after the carriage return, at the start of a paragraph, where none is wanted.
  const std::vector<Case> cases{
      {u"Dear Anna\r", 9, " "}, {u"Dear \r", 5, ""}, {u"Dear\rAnna\r", 5, ""}, {u"See (\r", 5, ""}, {u"\r", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QString::fromStdU16String(c.text).toStdString());
    le::WordRegion region(word_in_front(c.text, c.caret, c.caret));
    EXPECT_EQ(region.separator, c.separator);
    EXPECT_EQ(region.original, "");
    EXPECT_TRUE(region.valid());
    EXPECT_FALSE(region.pending);
  }
}

TEST_F(WordRegionTest, WritesParagraphsAsCarriageReturnsAndCountsUtf16) {
  le::WordRegion region(word_in_front(u"Dear Anna\r", 9, 9));
  const QString passage = QString::fromUtf8("thanks \xF0\x9F\x98\x80 for it.\n\nSee you");
  region.update(passage);
  // The separator found when the region was made becomes part of its text, and each line feed
  // turns into one carriage return, so the blank line gives two.
  const QString written = QString::fromUtf8(" thanks \xF0\x9F\x98\x80 for it.\r\rSee you");
  EXPECT_EQ(region.text, written);
  EXPECT_EQ(doc(), "Dear Anna" + written + "\r");
  // The smiley counts two positions.
  EXPECT_EQ(region.end, 9 + written.size());
  EXPECT_EQ(region.end - region.start, 27);  // 26 characters, the smiley two units
  // The caret has to end collapsed behind the written text, here at 9 + 27 = 36.
  EXPECT_EQ(word->selection(), std::make_pair(region.end, region.end));
  EXPECT_TRUE(region.valid());
  EXPECT_FALSE(region.pending);
}

TEST_F(WordRegionTest, GetOriginalRewritesOnlyTheTailAfterTheCommonHead) {
  le::WordRegion region(word_in_front(u"Note: \r", 6, 6));
  region.update(QString::fromUtf8("We \xF0\x9F\x98\x80 meet at noon, sharp."));
  region.update(QString::fromUtf8("We \xF0\x9F\x98\x80 meet at ten."));
  const auto writes = word->writes();
  ASSERT_EQ(writes.size(), 2u);
  // "We 😀 meet at " is 14 units (the smiley two): the second write starts after it.
  EXPECT_EQ(writes[1].start, 6 + 14);
  // The old passage is 26 units long, so the write replaces 20 to 32, and the unchanged head is
  // not touched.
  EXPECT_EQ(writes[1].end, 6 + static_cast<int>(QString::fromUtf8("We \xF0\x9F\x98\x80 meet at noon, sharp.").size()));
  EXPECT_EQ(QString::fromStdU16String(writes[1].text), "ten.");
  EXPECT_EQ(doc(), QString::fromUtf8("Note: We \xF0\x9F\x98\x80 meet at ten.\r"));
  EXPECT_EQ(region.text, QString::fromUtf8("We \xF0\x9F\x98\x80 meet at ten."));
  EXPECT_TRUE(region.valid());
}

TEST_F(WordRegionTest, AnyChangeSinceTheLastWriteRefusesWithoutWriting) {
  struct Case {
    const char* name;
    std::function<void(WordRegionTest&)> change;
  };
  const std::vector<Case> cases{
      {"owner clicked elsewhere", [](WordRegionTest& t) { t.word->set_selection(0, 0); }},
      {"owner typed", [](WordRegionTest& t) { t.word->owner_edit(0, 0, u"X"); }},
      {"another document", [](WordRegionTest& t) { t.word->open_document(u"C:\\Docs\\Other.docx", u"Hello\r"); }},
      {"another window in front", [](WordRegionTest& t) { t.desk->focus(t.add_other_window()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    le::WordRegion region(word_in_front(u"Dear Anna\r", 9, 9));
    // Counted after the region is made, so the comparison at the end covers just the refused
    // update. The simulated Word is shared by the cases, which is why the count is not expected to
    // be zero.
    const auto written = word->writes().size();
    c.change(*this);
    EXPECT_FALSE(region.valid());
    // A normal return reaches ADD_FAILURE, and an exception of another type leaves the block and
    // fails the test as well.
    try {
      region.update("words");
      ADD_FAILURE() << "written";
    } catch (const le::TargetChanged& refused) {
      EXPECT_EQ(refused.sentence(), "The cursor or document changed. Your words are ready to copy.");
    }
    EXPECT_EQ(word->writes().size(), written);
  }
}

TEST_F(WordRegionTest, MakingTheRegionFailsWhenWordIsNotInFrontOrNotRunning) {
  // Captured while Word is in front and reused below, so the later failures come from Word's
  // changed state and not from a bad target.
  const platform::Target target = word_in_front(u"Text\r", 4, 4);
  word->set_active_window(0x4321);
  try {
    le::WordRegion region(target);
    ADD_FAILURE() << "made";
  } catch (const le::TargetChanged& refused) {
    EXPECT_EQ(refused.sentence(), "Word is not the selected window");
  }
  // With Word gone the constructor lets the COM error through instead of a TargetChanged, so
  // callers have to expect both types.
  word->set_running(false);
  try {
    le::WordRegion region(target);
    ADD_FAILURE() << "made";
  } catch (const os::ComError& failure) {
    EXPECT_EQ(failure.hresult(), os::MK_E_UNAVAILABLE);
  }
  // A COM failure inside update after the check propagates unchanged.
  word->set_running(true);
  // The captured window must be active again, or the constructor would refuse before the write
  // could fail.
  word->set_active_window(target.hwnd);
  le::WordRegion region(target);
  // Set after the region is made, so that the error arises in update's write.
  word->fail("Range.SetText", os::RPC_E_CALL_REJECTED, 1);
  try {
    region.update("words");
    ADD_FAILURE() << "written";
  } catch (const os::ComError& failure) {
    // safe_error reads the exception being handled, so this call has to stay inside the catch
    // block.
    EXPECT_EQ(le::safe_error(std::current_exception()), "COMError: 0x80010001");
  }
}

TEST_F(WordRegionTest, SelectedWordsAreReplacedAndAnEmptySelectionReadsAsEmpty) {
  // Positions 5 to 9 select "Anna". The character before is a space, so no separator is added.
  le::WordRegion region(word_in_front(u"Dear Anna and Bo\r", 5, 9));
  EXPECT_EQ(region.original, "Anna");
  EXPECT_EQ(region.separator, "");
  region.update("Maria");
  EXPECT_EQ(doc(), "Dear Maria and Bo\r");
  // The start stays while the end follows the new length: five letters from 5 give 10, one more
  // than the old end.
  EXPECT_EQ(region.start, 5);
  EXPECT_EQ(region.end, 10);
}

}  // namespace
}  // namespace vesk::test
