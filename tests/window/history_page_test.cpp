// The History page: meta lines and the buttons each kind of row offers, copies that carry the
// exclusion formats, Delete from the row's own button, Clear all, the empty states and the caption.
#include "pages_fixture.h"

#include <QLabel>
#include <QPushButton>

using vesk::test::PagesTest;
using namespace vesk::window;
using vesk::os::ClipFormat;

namespace {

// The History page's rows, top to bottom.
QList<QWidget*> history_rows(MainWindow& w) {
  // Looks at direct children only and filters by object name, so labels of the empty state are
  // left out. The order is that in which the rows were added to the list. The pointers go stale
  // once the page rebuilds its list, so callers fetch them again after a change.
  QList<QWidget*> rows;
  for (QWidget* child : w.history_list->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (child->objectName() == "historyRow") rows << child;
  }
  return rows;
}

// Searches the whole row, and the texts come back in the order of the widget tree, which the
// expected lists below rely on.
QStringList buttons_of(QWidget* row) {
  QStringList texts;
  for (QPushButton* b : row->findChildren<QPushButton*>()) texts << b->text();
  return texts;
}

// Returns the first match, or null if the row has none; the tests use the result unchecked, so a
// missing label ends in a crash and not a failed expectation.
QLabel* labelled(QWidget* row, const QString& object_name) {
  for (QLabel* l : row->findChildren<QLabel*>()) {
    if (l->objectName() == object_name) return l;
  }
  return nullptr;
}

// Matches the whole text, so "Copy" does not find "Copy original".
QPushButton* button_of(QWidget* row, const QString& text) {
  for (QPushButton* b : row->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

}  // namespace

// Adds five stored dictations to the fixture, one for each kind of row the page tells apart.
class HistoryPageTest : public PagesTest {
 protected:
  // Has to run before the window is made, so that the page finds the rows when it is built.
  void fill() {
    // Added oldest first: the page lists newest first.
    arabic = history.add(QString::fromUtf8("\u0645\u0631\u062D\u0628\u0627"), "ar-SA", 2, "Written");
    // The live draft equals the final text, so this row must not offer "Copy live draft".
    draft_same = history.add("same as draft", "en-US", 2, "Ready to copy", "same as draft");
    unknown_style = history.add("styled", "xx-YY", 2, "Written", "", "plain", "baroque");
    restored = history.add("Dear team, the plan is ready.", "en-US", 3, "Written", "", "the plan is ready", "formal");
    // Switches the row back to its original text, after which it offers the polished version
    // instead of the original.
    history.use_original(restored);
    // Carries a draft and an original that both differ from the text, so it shows the fullest set
    // of buttons.
    polished = history.add("Dear Ada, thank you.", "en-US", 3, "Written", "thanks ada", "thanks ada", "formal");
  }
  // Ids returned by history.add(), empty until fill() has run.
  QString arabic, draft_same, unknown_style, restored, polished;
};

TEST_F(HistoryPageTest, MetaLinesAndButtonsByKindOfRow) {
  fill();
  MainWindow& w = make_full();
  w.navigate("History");
  const QList<QWidget*> rows = history_rows(w);
  // Stops here on a wrong count, since the loop below uses the same index for rows and cases.
  ASSERT_EQ(rows.size(), 5);
  struct Case {
    QString meta;
    QStringList buttons;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("EN \u00B7 Written \u00B7 Polished: Formal"),
       {"Copy", "Fix a word", "Copy original", "Copy live draft", "Delete"}},
      {QStringLiteral("EN \u00B7 Written \u00B7 Original restored"), {"Copy", "Fix a word", "Copy polished", "Delete"}},
      {QStringLiteral("?? \u00B7 Written \u00B7 Polished: "), {"Copy", "Fix a word", "Copy original", "Delete"}},
      {QStringLiteral("EN \u00B7 Ready to copy"), {"Copy", "Fix a word", "Delete"}},
      {QStringLiteral("AR \u00B7 Written"), {"Copy", "Fix a word", "Delete"}},
  };
  for (int i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(labelled(rows[i], "small")->text(), cases[i].meta) << i;
    EXPECT_EQ(buttons_of(rows[i]), cases[i].buttons) << i;
  }
  // Time with two spaces for the "T"; only the text of the Arabic row runs right to left.
  QString time = history.rows()[0].time;
  // replace() changes the string in place, which is why the time is copied out of the history's
  // row first.
  EXPECT_EQ(labelled(rows[0], "rowTitle")->text(), time.replace("T", "  "));
  EXPECT_EQ(labelled(rows[4], "value")->layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(labelled(rows[4], "small")->layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(labelled(rows[0], "value")->layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(labelled(rows[0], "value")->textFormat(), Qt::PlainText);
  // Accessible names carry the first six characters of the id.
  EXPECT_EQ(button_of(rows[0], "Fix a word")->accessibleName(), "Fix a word in dictation " + polished.left(6));
  EXPECT_EQ(button_of(rows[0], "Copy original")->accessibleName(), "Copy original of dictation " + polished.left(6));
  EXPECT_EQ(button_of(rows[1], "Copy polished")->accessibleName(), "Copy polished of dictation " + restored.left(6));
  EXPECT_EQ(w.history_caption->text(), "Last 100 dictations, kept on this computer.");
  EXPECT_TRUE(render_page("History", 1080, "history_rows_1080"));
}

TEST_F(HistoryPageTest, LiveDraftOnlyWhenItDiffersAndNoFixWithoutAWordList) {
  history.add("final words", "en-US", 2, "Written", "final wurds");
  history.add("kept", "en-US", 2, "Written", "kept");
  // The second argument leaves out the word list, and with it "Fix a word" on every row.
  MainWindow& w = make_full(true, false);
  const QList<QWidget*> rows = history_rows(w);
  ASSERT_EQ(rows.size(), 2);
  // The newer row comes first; its draft is the same as its text, so only the older row offers the
  // draft.
  EXPECT_EQ(buttons_of(rows[0]), (QStringList{"Copy", "Delete"}));
  EXPECT_EQ(buttons_of(rows[1]), (QStringList{"Copy", "Copy live draft", "Delete"}));
  EXPECT_EQ(button_of(rows[1], "Copy live draft")->toolTip(), "Recover the last live text before final cleanup.");
}

TEST_F(HistoryPageTest, CopiesCarryTheTextAndTheExclusionFormats) {
  fill();
  MainWindow& w = make_full();
  const QList<QWidget*> rows = history_rows(w);
  button_of(rows[0], "Copy original")->click();
  EXPECT_EQ(clipboard->text(), std::u16string(u"thanks ada"));
  // Registered clipboard formats get their numbers at run time, so they are looked up by name.
  const ClipFormat exclude = clipboard->format_of(vesk::os::EXCLUDE_FROM_MONITORS);
  const ClipFormat history_format = clipboard->format_of(vesk::os::CAN_INCLUDE_IN_HISTORY);
  const ClipFormat cloud = clipboard->format_of(vesk::os::CAN_UPLOAD_TO_CLOUD);
  std::map<ClipFormat, vesk::os::Blob> formats;
  for (const auto& [format, blob] : clipboard->contents()) formats[format] = blob;
  // For this format only its presence is checked, not its content.
  EXPECT_EQ(formats.count(exclude), 1u);
  // Four zero bytes are a DWORD of 0, which tells Windows to keep the text out of the clipboard
  // history; the same value below keeps it from being synced to the cloud. If a format were
  // missing, the lookup would give an empty blob and still fail.
  EXPECT_EQ(formats[history_format], (vesk::os::Blob{0, 0, 0, 0}));
  EXPECT_EQ(formats[cloud], (vesk::os::Blob{0, 0, 0, 0}));
  button_of(rows[0], "Copy")->click();
  EXPECT_EQ(clipboard->text(), std::u16string(u"Dear Ada, thank you."));
  // No clipboard: the copy fails quietly.
  vesk::os::install<vesk::os::Clipboard>(nullptr);
  button_of(rows[1], "Copy polished")->click();
}

TEST_F(HistoryPageTest, DeleteFromItsOwnButtonThenClearAllWithoutAQuestion) {
  fill();
  MainWindow& w = make_full();
  // A QPointer turns null when its widget is destroyed, so it can show that the old list really
  // goes away.
  QPointer<QWidget> old_list = w.history_list;
  button_of(history_rows(w)[0], "Delete")->click();  // the button's own list is rebuilt under it
  EXPECT_EQ(history.rows().size(), 4u);
  EXPECT_EQ(history.rows()[0].id, restored);
  // The old list is deleted later and not at once, since the clicked button inside it is still
  // handling its click. The test never returns to the main loop, so it has to deliver the pending
  // deletions itself.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old_list.isNull());
  EXPECT_EQ(history_rows(w).size(), 4);
  EXPECT_TRUE(w.history_clear->isEnabled());
  // One click empties the whole history; a confirmation dialog would block here.
  w.history_clear->click();
  EXPECT_TRUE(history.rows().empty());
  // Nothing is left to clear.
  EXPECT_FALSE(w.history_clear->isEnabled());
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList texts;
  for (QLabel* l : w.history_list->findChildren<QLabel*>()) texts << l->text();
  EXPECT_EQ(texts, (QStringList{"No dictations saved yet.", "Finish a dictation and it will appear here."}));
  EXPECT_EQ(vesk::records::History().rows().size(), 0u);  // written at once
}

// The setting decides the caption and the text of the empty state, while the rows present decide
// what is listed and whether Clear all is enabled.
TEST_F(HistoryPageTest, HistoryOffKeepsEarlierRowsAndSaysSo) {
  settings.keep_history = false;
  MainWindow& w = make_full();
  EXPECT_EQ(w.history_caption->text(), "History is off. Turn it on under Privacy & usage.");
  QStringList texts;
  for (QLabel* l : w.history_list->findChildren<QLabel*>()) texts << l->text();
  EXPECT_EQ(texts, (QStringList{"Your history stays off.",
                                "Your words are not saved here. You can choose to keep history in Privacy & usage."}));
  EXPECT_FALSE(w.history_clear->isEnabled());
  // A row kept before history was turned off still shows, and can still be cleared.
  history.add("kept before", "en-US", 1, "Written");
  // The row was added directly to the history, so the test asks the page to read it again.
  w.refresh_history();
  EXPECT_EQ(history_rows(w).size(), 1);
  EXPECT_TRUE(w.history_clear->isEnabled());
}
