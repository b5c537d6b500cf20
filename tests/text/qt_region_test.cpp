// The practice-box region on a real QPlainTextEdit (offscreen): cursor positions in UTF-16, the
// selection replaced exactly, and refusals once the box lost the focus or changed.
#include "region_fixture.h"

#include "text/qt_region.h"
#include "tour/practice_box.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidget>

namespace le = vesk::live_edit;

namespace vesk::test {
namespace {

// Joins two separate worlds: real Qt widgets hold the text and the keyboard focus, while the
// simulated desktop from RegionTest supplies what capture() sees. A test has to set up both sides,
// since changing one leaves the other as it was.
class QtRegionTest : public RegionTest {
 public:
  void SetUp() override {
    RegionTest::SetUp();
    add_field(u"");  // the tour window in front, as the desktop sees it
    auto* layout = new QVBoxLayout(&window_widget);
    box = new QPlainTextEdit(&window_widget);
    other = new QPlainTextEdit(&window_widget);
    layout->addWidget(box);
    layout->addWidget(other);
    window_widget.resize(400, 300);
    window_widget.show();
    QApplication::setActiveWindow(&window_widget);
    box->setFocus();
    // Activation and focus changes arrive as events, so they are delivered here before a test
    // relies on box->hasFocus().
    QApplication::processEvents();
    practice = std::make_shared<tour::PlainTextPracticeBox>(box);
  }
  // Positions count UTF-16 units. Setting the anchor first and then moving with KeepAnchor selects
  // the span between them; equal values give a bare caret.
  void set_box(const QString& text, int anchor, int position) {
    box->setPlainText(text);
    QTextCursor cursor = box->textCursor();
    cursor.setPosition(anchor);
    cursor.setPosition(position, QTextCursor::KeepAnchor);
    box->setTextCursor(cursor);
  }

  // Parent of both editors and the layout, so it deletes them; the raw pointers below own nothing.
  QWidget window_widget;
  QPlainTextEdit* box = nullptr;
  QPlainTextEdit* other = nullptr;
  std::shared_ptr<tour::PlainTextPracticeBox> practice;
};

TEST_F(QtRegionTest, WritesAfterTheCaretWithTheSeparatorAndTracksThePassage) {
  ASSERT_TRUE(box->hasFocus());
  const QString smiley = QString::fromUtf8("\xF0\x9F\x98\x80");
  // The caret sits at the end: 6 units for "Hello ", 2 for the surrogate pair and 1 for "x" make
  // 9.
  set_box("Hello " + smiley + "x", 9, 9);
  le::QtRegion region(practice, capture());
  EXPECT_EQ(region.separator, " ");
  EXPECT_EQ(region.start, 9);
  EXPECT_TRUE(region.valid());
  region.update("one\ntwo " + smiley);
  EXPECT_EQ(box->toPlainText(), "Hello " + smiley + "x one\ntwo " + smiley);
  EXPECT_EQ(region.text, " one\ntwo " + smiley);
  // Start 9, separator 1, "one\ntwo " 8 and the surrogate pair 2 give 20.
  EXPECT_EQ(region.end, 9 + 1 + 8 + 2);
  EXPECT_EQ(box->textCursor().position(), region.end);
  EXPECT_FALSE(box->textCursor().hasSelection());
  EXPECT_FALSE(region.pending);
  EXPECT_TRUE(region.valid());

  // A second update replaces exactly the tracked passage.
  region.update("three");
  EXPECT_EQ(box->toPlainText(), "Hello " + smiley + "x three");
  // " three" is 6 units with its separator, so the end moves back from 20 to 15.
  EXPECT_EQ(region.end, 9 + 6);
}

TEST_F(QtRegionTest, SelectionIsReplacedAndRefusalsTouchNothing) {
  set_box("Say hello there", 4, 9);
  le::QtRegion region(practice, capture());
  EXPECT_EQ(region.original, "hello");
  EXPECT_EQ(region.separator, "");
  region.update("goodbye");
  EXPECT_EQ(box->toPlainText(), "Say goodbye there");

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"lost the focus", [&] { other->setFocus(); }},
      {"cursor moved", [&] {
         QTextCursor c = box->textCursor();
         c.setPosition(0);
         box->setTextCursor(c);
       }},
      {"text edited", [&] { box->insertPlainText("!"); }},
      {"another window in front", [&] { desk->focus(add_other_window()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case: text and selection, then Qt focus, then a simulated field in front
    // again. The region must be captured after this and before the change.
    set_box("Say hello there", 4, 9);
    box->setFocus();
    QApplication::processEvents();
    add_field(u"");
    le::QtRegion fresh(practice, capture());
    c.change();
    QApplication::processEvents();
    // Read after the change, because the "text edited" case itself turns the selected "hello" into
    // "!"; only a write by update() may make a difference.
    const QString before = box->toPlainText();
    EXPECT_FALSE(fresh.valid());
    try {
      fresh.update("words");
      ADD_FAILURE() << "written";
    } catch (const le::TargetChanged& refused) {
      EXPECT_EQ(refused.sentence(), "The cursor or document changed. Your words are ready to copy.");
    }
    EXPECT_EQ(box->toPlainText(), before);
  }
}

TEST_F(QtRegionTest, CreateRegionTakesThePracticeBoxOnlyWithTheFocus) {
  set_box("Practice", 8, 8);
  auto chosen = le::create_region(capture(), practice, env);
  auto* qt = dynamic_cast<le::QtRegion*>(chosen.get());
  ASSERT_NE(qt, nullptr);
  EXPECT_EQ(qt->editor->editor(), box);
  other->setFocus();
  QApplication::processEvents();
  // The cast also yields null for an empty result, so this shows only that no QtRegion was chosen.
  EXPECT_EQ(dynamic_cast<le::QtRegion*>(le::create_region(capture(), practice, env).get()), nullptr);
}

}  // namespace
}  // namespace vesk::test
