// The Words page and the fix-a-word dialog: notices, chips, suggestions and the ledger; one spell
// answer per text; terms shown as text, never as markup; the dialog's Save only for what it can
// store, and a refusal that keeps the dialog open. The flow layout's wrapping.
#include "pages_fixture.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <set>

using vesk::test::PagesTest;
using namespace vesk::window;

// The widgets are never shown on screen, so the wrap is checked purely from fixed sizes: 100 by 20
// each, a gap of 6, and a width of 250.
TEST(FlowLayoutWrap, TwoOnTheFirstLineOneOnTheNextAndHiddenItemsTakeNoPlace) {
  QWidget holder;
  auto* flow = new FlowLayout(&holder, 6);
  QList<QWidget*> items;
  for (int i = 0; i < 4; ++i) {
    auto* w = new QWidget();
    w->setFixedSize(100, 20);
    flow->addWidget(w);
    items << w;
  }
  items[1]->hide();
  // Three visible items count. Two take 100 + 6 + 100 = 206, a third would need 312 and so wraps,
  // giving 20 + 6 + 20 = 46. If the hidden item took a place, the last line would hold two items
  // and the positions below would shift.
  EXPECT_EQ(flow->heightForWidth(250), 46);
  flow->setGeometry(QRect(0, 0, 250, 100));
  EXPECT_EQ(items[0]->geometry(), QRect(0, 0, 100, 20));
  EXPECT_EQ(items[2]->geometry(), QRect(106, 0, 100, 20));
  EXPECT_EQ(items[3]->geometry(), QRect(0, 26, 100, 20));
  // Out-of-range indexes must answer null, because Qt walks a layout's items by counting up until
  // it gets a null.
  EXPECT_EQ(flow->itemAt(9), nullptr);
  EXPECT_EQ(flow->takeAt(-1), nullptr);
  // The hint is the size of one item, not of a whole row, so the layout can be squeezed down to a
  // single column.
  EXPECT_EQ(flow->sizeHint(), QSize(100, 20));
  EXPECT_EQ(flow->expandingDirections(), Qt::Orientations());
}

TEST(WordsHelpers, WarningAndWhatTakesAWord) {
  EXPECT_EQ(real_word_warning("fold"), QStringLiteral("\u26A0 \u201Cfold\u201D is a real word: you could never write it"));
  // Three answers are possible: a real word, not a real word, and no answer at all. Only a
  // definite yes may lead to a warning, so "hmm" counts as harmless.
  const IsReal known = [](const QString& t) -> std::optional<bool> {
    if (t == "fold") return true;
    if (t == "hmm") return std::nullopt;
    return false;
  };
  // The text is trimmed before the checker sees it: the lookup here matches "fold" exactly and
  // would miss it with the blanks left on.
  EXPECT_TRUE(takes_a_word("  fold ", known));
  EXPECT_FALSE(takes_a_word("red line", known));
  EXPECT_FALSE(takes_a_word("hmm", known));
  EXPECT_FALSE(takes_a_word("  ", known));
  EXPECT_FALSE(takes_a_word("Ravenna", known));
}

TEST_F(PagesTest, WordsNoticesChipsAndTheLedger) {
  MainWindow& w = make_full();
  WordsPanel& p = *w.words_panel;
  EXPECT_FALSE(p.words_empty->isHidden());
  EXPECT_TRUE(p.suggestions_card->isHidden());
  EXPECT_TRUE(p.ledger_head->isHidden());

  // Length is judged after trimming, so " q " counts as one character, while the entry keeps
  // exactly what was typed for correction.
  p.word_entry->setText(" q ");
  p.add_word_button->click();
  EXPECT_EQ(p.word_notice->text(), "A word needs at least two characters.");
  EXPECT_EQ(p.word_entry->text(), " q ");
  QTest::keyClick(p.word_entry, Qt::Key_Backspace);  // an edit by the owner clears the notice
  EXPECT_TRUE(p.word_notice->isHidden());

  p.word_entry->setText("Ravenna");
  p.add_word_button->click();
  // A word that differs only in case is taken as already present: the entry empties without a
  // notice, and the chip keeps the first spelling.
  p.word_entry->setText("ravenna");
  QTest::keyClick(p.word_entry, Qt::Key_Return);
  EXPECT_TRUE(p.word_entry->text().isEmpty());
  EXPECT_TRUE(p.word_notice->isHidden());
  EXPECT_EQ(p.chip_order(), QStringList{"Ravenna"});
  EXPECT_EQ(p.words_count->text(), "1");

  // One character over the limit. This notice differs from the one for short words, and the long
  // text stays in the entry.
  p.word_entry->setText(QString(101, QChar('a')));
  p.add_word_button->click();
  EXPECT_EQ(p.word_notice->text(), QStringLiteral("That word could not be added (2\u2013100 characters)."));
  EXPECT_EQ(p.word_entry->text().size(), 101);

  // Replacements.
  p.heard_entry->setText("STRASSE");
  p.meant_entry->setText(QStringLiteral("stra\u00DFe"));
  p.save_replacement_button->click();
  EXPECT_EQ(p.replacement_notice->text(), "The two sides are the same word.");
  p.heard_entry->setText("");
  p.save_replacement_button->click();
  EXPECT_EQ(p.replacement_notice->text(), "Fill in both: what Vesk writes, and what you meant.");
  p.heard_entry->setText("teh");
  p.meant_entry->setText("x");
  p.save_replacement_button->click();
  EXPECT_EQ(p.replacement_notice->text(), "What you meant needs at least two characters.");
  p.meant_entry->setText(QString(101, QChar('b')));  // the list refuses it: both entries stay
  p.save_replacement_button->click();
  EXPECT_EQ(p.replacement_notice->text(), QStringLiteral("That replacement could not be saved (2\u2013100 characters)."));
  EXPECT_EQ(p.heard_entry->text(), "teh");
  EXPECT_EQ(p.meant_entry->text().size(), 101);
  EXPECT_TRUE(vocabulary->replacements().empty());

  // The checker has to know the word before the entry receives it, since the answer is asked for
  // once per text and then reused.
  real.insert("fold");
  p.heard_entry->setText("fold");
  EXPECT_EQ(p.replacement_notice->text(), real_word_warning("fold"));  // warned while typing
  p.meant_entry->setText("fault");
  // Return in the second entry saves just as the button does.
  QTest::keyClick(p.meant_entry, Qt::Key_Return);
  ASSERT_EQ(p.replacement_rows().size(), 1);
  ReplacementRow* row = p.replacement_rows()[0];
  EXPECT_EQ(row->objectName(), "ledgerRowWarn");
  EXPECT_FALSE(row->warning->isHidden());
  EXPECT_EQ(row->warning->text(), real_word_warning("fold"));
  EXPECT_TRUE(p.heard_entry->text().isEmpty());
  EXPECT_FALSE(p.ledger_head->isHidden());
  p.heard_entry->setText("red line");
  p.meant_entry->setText("redline");
  p.save_replacement_button->click();
  ASSERT_EQ(p.replacement_rows().size(), 2);
  EXPECT_EQ(p.replacement_rows()[1]->objectName(), "ledgerRow");
  EXPECT_TRUE(p.replacement_rows()[1]->warning->isHidden());
  EXPECT_EQ(p.replacements_count->text(), "2");
  // Saving a replacement also adds the meant side to the words, which is why "fault" and "redline"
  // follow "Ravenna" in the order they were saved.
  EXPECT_EQ(p.chip_order(), (QStringList{"Ravenna", "fault", "redline"}));

  // One spell answer per distinct text, however often the panel rebuilds.
  for (int i = 0; i < 3; ++i) p.refresh();
  // Typing, saving and every rebuild since then share a single answer, so refreshing the page
  // costs no further spell checks.
  EXPECT_EQ(spell_calls["fold"], 1);
  EXPECT_EQ(spell_calls.count("red line"), 0u);  // a phrase never asks

  // Removing a ledger row keeps the word; removing the word takes its rows.
  p.replacement_rows()[1]->remove_button->click();
  EXPECT_EQ(p.replacement_rows().size(), 1);
  EXPECT_TRUE(p.chip_order().contains("redline"));
  // The link runs one way: the remaining row, "fold" to "fault", cannot outlive the word it
  // writes.
  p.word_chips()["fault"]->remove_button->click();
  EXPECT_TRUE(p.replacement_rows().isEmpty());
  EXPECT_TRUE(p.ledger_head->isHidden());
  // No event loop runs in this test, so pending deferred deletions are delivered by hand while the
  // panel still exists.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(PagesTest, SuggestionsShowTwelveCountWhatIsSuggestedAndLeaveOrdinaryWordsOut) {
  // The word list is filled before the window is made, so the panel's first build already has the
  // learned words in front of it.
  vocabulary = std::make_unique<vesk::text::vocabulary::Vocabulary>(data.file("vocabulary.json"), clock);
  // Makes "Nameax" to "Nameox", fifteen made-up names the checker does not know. Being "learned"
  // makes them suggestions rather than chips among the words.
  for (int i = 0; i < 15; ++i) vocabulary->add(QStringLiteral("Name%1x").arg(QChar('a' + i)), "learned");
  vocabulary->add("River", "learned");
  real.insert("river");
  real.insert("River");  // the checker knows the capitalised form too: only the lower case tells
  MainWindow& w = make_full();
  WordsPanel& p = *w.words_panel;
  EXPECT_EQ(p.suggestion_order().size(), 12);
  // Sixteen words were learned, but "River" is dropped before counting, so both the count and the
  // button say 15 while only 12 chips are shown.
  EXPECT_EQ(p.suggestions_count->text(), "15");
  EXPECT_EQ(p.show_all_button->text(), "Show all (15)");
  EXPECT_FALSE(p.show_all_button->isHidden());
  EXPECT_FALSE(p.suggestion_order().contains("River"));
  // The lower-case form is the one asked about. Asking for "River" would prove little, as checkers
  // accept names in capitals.
  EXPECT_EQ(spell_calls["river"], 1);
  EXPECT_EQ(spell_calls.count("River"), 0u);
  EXPECT_TRUE(render_page("Words", 1080, "words_suggestions_1080", 1000));
  p.show_all_button->click();
  EXPECT_EQ(p.suggestion_order().size(), 15);
  EXPECT_TRUE(p.show_all_button->isHidden());
  // Add and dismiss from the chip's own buttons.
  p.suggestion_chips()["Nameax"]->add_button->click();
  EXPECT_TRUE(p.chip_order().contains("Nameax"));
  p.suggestion_chips()["Namebx"]->dismiss_button->click();
  EXPECT_TRUE(vocabulary->dismissed().contains("Namebx"));
  // Adding one and dismissing another each take a suggestion away: 15 - 1 - 1 = 13.
  EXPECT_EQ(p.suggestions_count->text(), "13");
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The rebuilds after adding and dismissing reuse the first answer for "river".
  EXPECT_EQ(spell_calls["river"], 1);
}

TEST_F(PagesTest, TermsAreShownAsTextNeverAsMarkup) {
  vocabulary = std::make_unique<vesk::text::vocabulary::Vocabulary>(data.file("vocabulary.json"), clock);
  // The third argument is the heard side, so this one call gives both a word chip and a ledger
  // row.
  vocabulary->add("<b>Ada</b>", "fix", "<i>ada</i>");
  vocabulary->add("<b>Bo</b>x", "learned");
  MainWindow& w = make_full();
  WordsPanel& p = *w.words_panel;
  Chip* chip = p.word_chips()["<b>Ada</b>"];
  ASSERT_NE(chip, nullptr);
  // A QLabel left on automatic format would read these tags as markup and show a bold "Ada"
  // without them.
  EXPECT_EQ(chip->text->textFormat(), Qt::PlainText);
  EXPECT_EQ(chip->remove_button->accessibleName(), "Remove <b>Ada</b>");
  // Tooltips are rich text, unlike the accessible name above, so the term must be escaped here and
  // only here.
  EXPECT_EQ(chip->remove_button->toolTip(), QStringLiteral("<p>Remove \u201C&lt;b&gt;Ada&lt;/b&gt;\u201D.</p>"));
  // Rendering the tooltip as HTML shows what the owner would read: the escaped tags come back as
  // literal characters.
  QTextDocument shown;
  shown.setHtml(chip->remove_button->toolTip());
  EXPECT_EQ(shown.toPlainText(), QStringLiteral("Remove \u201C<b>Ada</b>\u201D."));
  EXPECT_EQ(p.word_chips()["<b>Ada</b>"], chip);
  EXPECT_EQ(p.replacement_rows()[0]->remove_button->toolTip().startsWith("<p>Stop replacing"), true);
  EXPECT_EQ(p.suggestion_chips()["<b>Bo</b>x"]->text->textFormat(), Qt::PlainText);
  ASSERT_EQ(p.replacement_rows().size(), 1);
  for (QLabel* l : p.replacement_rows()[0]->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  EXPECT_EQ(p.word_notice->textFormat(), Qt::PlainText);
  EXPECT_EQ(p.replacement_notice->textFormat(), Qt::PlainText);
  EXPECT_TRUE(render_page("Words", 860, "words_markup_860", 900));
}

class FixWordTest : public PagesTest {
 protected:
  // Runs `steps` on the dialog once fix_word has opened it.
  void fix(MainWindow& w, const QString& text, std::function<void(FixWordDialog&)> steps) {
    // Queued before fix_word is called, because that call runs the dialog's own event loop and
    // returns only after the dialog closes. The steps must therefore end by closing it, or the
    // test hangs.
    QTimer::singleShot(0, &w, [&w, steps] {
      ASSERT_FALSE(w.last_fix_dialog.isNull());
      steps(*w.last_fix_dialog);
    });
    w.fix_word(text);
  }
  static void select(FixWordDialog& d, int from, int to) {
    // textCursor() gives a copy, so the selection takes effect only when it is handed back with
    // setTextCursor. The first setPosition places the anchor, and KeepAnchor then stretches the
    // selection to the end.
    QTextCursor cursor = d.text_view->textCursor();
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    d.text_view->setTextCursor(cursor);
  }
};

TEST_F(FixWordTest, SelectionFillsHeardAndSaveStoresOnlyWhatItCan) {
  MainWindow& w = make_full();
  w.show();
  // Set by the last step, so a failed assertion that leaves the steps early, or steps that never
  // ran, cannot pass unnoticed.
  bool checked = false;
  real.insert("fold");
  fix(w, "first fold\nsecond line", [&](FixWordDialog& d) {
    EXPECT_TRUE(d.isModal() || d.windowModality() == Qt::WindowModal);
    EXPECT_FALSE(d.save_button->isEnabled());  // nothing heard yet
    // Positions 6 to 9 are "fold", 10 is the line break and 11 to 16 are "second". The break must
    // become a plain blank in the heard entry.
    select(d, 6, 17);                           // "fold", the break, "second"
    EXPECT_EQ(d.heard->text(), "fold second");
    select(d, 5, 6);  // only a blank: heard stays
    EXPECT_EQ(d.heard->text(), "fold second");
    d.heard->setText("fold");
    EXPECT_FALSE(d.warning->isHidden());
    EXPECT_EQ(d.warning->text(), real_word_warning("fold"));
    d.correct->setText("f");
    EXPECT_FALSE(d.save_button->isEnabled());  // one character
    d.correct->setText("FOLD");
    EXPECT_FALSE(d.save_button->isEnabled());  // the same under folding
    d.correct->setText("fault");
    EXPECT_EQ(d.consequence->text(), QStringLiteral("Every time Vesk writes \u201Cfold\u201D it will write \u201Cfault\u201D instead."));
    // A term the list refuses: the dialog stays open and says so.
    d.correct->setText(QString(101, QChar('z')));
    // Save checks for a missing, too short or identical term but not for the upper limit, so 101
    // characters reach the word list and its refusal.
    ASSERT_TRUE(d.save_button->isEnabled());
    d.save_button->click();
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(d.stored());
    EXPECT_EQ(d.notice->text(), QStringLiteral("That replacement could not be saved (2\u2013100 characters)."));
    d.correct->setText("fault");
    d.save_button->click();
    EXPECT_TRUE(d.stored());
    checked = true;
  });
  EXPECT_TRUE(checked);
  ASSERT_EQ(vocabulary->replacements().size(), 1u);
  EXPECT_EQ(vocabulary->replacements()[0], std::make_pair(QString("fold"), QString("fault")));
  EXPECT_EQ(w.words_panel->replacement_rows().size(), 1);  // the Words page followed
  EXPECT_TRUE(w.last_fix_dialog.isNull());
}

TEST_F(FixWordTest, AnExistingTermStoresItsNewFormAndCancelStoresNothing) {
  vocabulary = std::make_unique<vesk::text::vocabulary::Vocabulary>(data.file("vocabulary.json"), clock);
  vocabulary->add("Ravenna", "manual");
  MainWindow& w = make_full();
  w.show();
  fix(w, "I live in Revenna", [&](FixWordDialog& d) {
    d.heard->setText("Revenna");
    d.correct->setText("ravenna");
    d.save_button->click();  // add answers false for an existing term, yet the pair is stored
    EXPECT_TRUE(d.stored());
  });
  ASSERT_EQ(vocabulary->replacements().size(), 1u);
  // The pair takes the spelling already in the list, not the "ravenna" typed in the dialog.
  EXPECT_EQ(vocabulary->replacements()[0].second, "Ravenna");

  // The pair is removed directly from the word list, so the panel is refreshed by hand to start
  // the cancel check with an empty ledger.
  vocabulary->remove_replacement("Revenna", "Ravenna");
  w.words_panel->refresh();
  fix(w, "some words", [&](FixWordDialog& d) {
    d.heard->setText("some");
    d.correct->setText("sum");
    d.cancel_button->click();
  });
  EXPECT_TRUE(vocabulary->replacements().empty());
  EXPECT_TRUE(w.words_panel->replacement_rows().isEmpty());
  // Without a word list, or with no text, nothing opens.
  w.fix_word("");
  EXPECT_TRUE(w.last_fix_dialog.isNull());
}

TEST_F(PagesTest, FailingWritesOfWordsHistoryAndRulesAreSaidAndGoNoFurther) {
  history.add("one dictation", "en-US", 1, "Written");
  MainWindow& w = make_full();
  w.set_last_app(QString("notepad.exe"));
  for (const char* name : {"vocabulary.json", "history.json", "apps.json"}) {
    // The file has to go first, as a folder cannot be made under its name. The inner folder keeps
    // the blocking one from being empty, so it cannot simply be replaced.
    QFile::remove(data.file(name));
    ASSERT_TRUE(QDir().mkpath(data.file(name) + "/held"));  // a folder where the file must go
  }
  w.words_panel->word_entry->setText("Ravenna");
  w.words_panel->add_word_button->click();
  EXPECT_EQ(w.message->text(), "Could not save this change.");
  EXPECT_EQ(w.words_panel->word_notice->text(), "Could not save this change.");
  EXPECT_EQ(w.words_panel->word_entry->text(), "Ravenna");  // kept for another try

  // Cleared before each further action, so the text left by the previous failure cannot satisfy
  // the next check.
  w.message->setText("");
  w.clear_history();
  EXPECT_EQ(w.message->text(), "Could not save this change.");

  w.message->setText("");
  QSignalSpy rule(&w, &MainWindow::app_rule_requested);
  w.remember_app->click();
  EXPECT_EQ(w.message->text(), "Could not save this change.");
  // The rule is still announced once although it could not be written to disk.
  EXPECT_EQ(rule.count(), 1);
  for (const char* name : {"vocabulary.json", "history.json", "apps.json"}) QDir(data.file(name)).removeRecursively();
}

TEST_F(FixWordTest, TheRailCardsFixAWordOpensTheDialogOnTheLastText) {
  MainWindow& w = make_full();
  w.show();
  w.set_last_text(QString("we met in Revenna"));
  // A click on a disabled button does nothing, so the dialog would never open and the queued steps
  // would find none.
  ASSERT_TRUE(w.fix_last->isEnabled());
  QString shown;
  QTimer::singleShot(0, &w, [&] {
    ASSERT_FALSE(w.last_fix_dialog.isNull());
    // Copied out while the dialog is open, since it is gone by the time the click returns.
    shown = w.last_fix_dialog->text_view->toPlainText();
    w.last_fix_dialog->reject();
  });
  w.fix_last->click();
  EXPECT_EQ(shown, "we met in Revenna");
  EXPECT_TRUE(vocabulary->replacements().empty());
}

// The two panels' entry lines stay level at every window width, also where one panel's question or
// line wraps to more lines than the other's; the taller opening keeps its own space above its entry.
TEST_F(PagesTest, TheTwoEntryLinesStayLevelWhereverAnOpeningWraps) {
  MainWindow& w = make_full();
  WordsPanel& p = *w.words_panel;
  const QList<QLabel*> questions = p.findChildren<QLabel*>("questionTitle");
  const QList<QLabel*> lines = p.findChildren<QLabel*>("rowSub");
  ASSERT_GE(questions.size(), 2);
  ASSERT_GE(lines.size(), 2);
  // The lookups go by position, so the texts are checked to make sure that index 0 is the left
  // panel and index 1 the right.
  ASSERT_EQ(questions[0]->text(), QString::fromUtf8("It doesn\u2019t know a name or term"));
  ASSERT_EQ(questions[1]->text(), "It always writes one thing wrong");
  // The labels may sit in different parents, so their lower edges are mapped into the panel's
  // coordinates before being compared.
  const auto bottom = [&](QLabel* l) { return l->mapTo(&p, QPoint(0, l->height())).y(); };
  int uneven = 0;
  std::set<int> gaps;
  for (const int width : {860, 960, 1080, 1280, 1600}) {
    // Lays the page out at this width, so it must come before any position or height is read.
    ASSERT_TRUE(render_page("Words", width, QStringLiteral("words-level-%1").arg(width)));
    const int left_entry = p.word_entry->mapTo(&p, QPoint(0, 0)).y();
    const int right_entry = p.heard_entry->mapTo(&p, QPoint(0, 0)).y();
    EXPECT_EQ(left_entry, right_entry) << "at " << width;
    const int left_open = questions[0]->height() + lines[0]->height();
    const int right_open = questions[1]->height() + lines[1]->height();
    if (left_open != right_open) ++uneven;
    // Under the taller opening the space is always the same.
    gaps.insert(left_entry - std::max(bottom(lines[0]), bottom(lines[1])));
  }
  // Guards against an empty success: if both openings were equally tall at all five widths, level
  // entries would prove nothing.
  EXPECT_GT(uneven, 0) << "no width made the openings differ, so nothing was levelled";
  // A set keeps distinct values only, so a size of one means the same gap at each width.
  EXPECT_EQ(gaps.size(), 1u);
}
