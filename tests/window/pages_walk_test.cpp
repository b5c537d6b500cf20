// Every page after General: Tab from its first control reaches each of its visible, enabled controls
// once, each named and showing its focus; and each page rendered at 860, 1080 and 1920 px wide.
#include "pages_fixture.h"

#include "core/features.h"
#include "surfaces/glass_widgets.h"

#include <QAccessible>
#include <QScrollBar>
#include <QSet>
#include <QSignalBlocker>

using vesk::test::PagesTest;
using namespace vesk::window;

namespace {

// Fills the records with sample data, opens the full window on them and goes through its pages in
// three ways: by Tab key, as saved pictures, and by selecting each entry of the content-sized
// boxes. fill() has to run before make_full(), which creates a record only where none exists yet
// and otherwise hands the filled one to the window. Names come from the accessibility interface,
// as a screen reader would get them, and a widget without such an interface counts as having an
// empty name.
QString name_of(QWidget* w) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
  return face != nullptr ? face->text(QAccessible::Name) : QString();
}

// Class name and accessible name together, so a failure message still identifies a control whose
// name is empty.
QString describe(QWidget* w) { return QString::fromLatin1(w->metaObject()->className()) + " '" + name_of(w) + "'"; }

}  // namespace

class PagesWalkTest : public PagesTest {
 protected:
  void fill() {
    history.add("A kept dictation.", "en-US", 2, "Written", "A kept dictashun.");
    history.add("Dear team, thanks.", "en-US", 2, "Written", "", "thanks team", "formal");
    stats = std::make_unique<vesk::records::Stats>(data.file("stats.json"), clock);
    // The same day the fixture sets on the manual clock, so the recordings lie in the 200 days up
    // to the window's today.
    const QDate today(2026, 12, 15);
    const QStringList langs = {"en-US", "he-IL", "de-DE", "fr-FR", "es-ES", "it-IT"};
    // One dictation on every third day, with a length that varies but is the same in each run: d =
    // 3 gives 20 + 111 = 131 words, d = 9 gives 20 + 333 % 300 = 53.
    for (int d = 0; d < 200; d += 3) {
      stats->record_dictation(QStringLiteral("word ").repeated(20 + (d * 37) % 300), 60 + d, langs[d % langs.size()],
                              QDateTime(today.addDays(-d), QTime(10, 0)));
    }
    stats->record_reading("some words read", 400, QDateTime(today, QTime(11, 0)));
    vocabulary = std::make_unique<vesk::text::vocabulary::Vocabulary>(data.file("vocabulary.json"), clock);
    vocabulary->add("Ravenna", "manual");
    vocabulary->add("fault", "fix", "fold");
    vocabulary->add("Okonkwo", "learned");
    // The simulated spell checker now answers yes for this word. A word in neither of its sets
    // gets a no.
    real.insert("fold");
    apps = std::make_unique<vesk::records::AppMemory>(data.file("apps.json"), clock);
    // This rule puts boxes for notepad.exe on the Dictation page; the test of box entries looks
    // for them by name.
    apps->set("notepad.exe", {{"cleanup_mode", "exact"}});
  }
};

TEST_F(PagesWalkTest, TabReachesEveryControlOfEveryPageOnce) {
  fill();
  MainWindow& w = make_full();
  w.resize(1080, 780);
  w.show();
  // QApplication::focusWidget() answers for the active window, so the walk needs this one to be
  // active.
  QApplication::setActiveWindow(&w);
  for (int index = 1; index < PAGES.size(); ++index) {
    const QString title = PAGES[index];
    if (title == "Assistant" && !vesk::features::ASSISTANT_AVAILABLE) continue;  // no rail entry leads to it
    w.navigate(index);
    QApplication::processEvents();
    QWidget* page = w.pages->widget(index);
    QList<QWidget*> expected;
    for (QWidget* child : page->findChildren<QWidget*>()) {
      // A widget with a focus proxy passes its focus on and is no stop of its own, so expecting it
      // would fail the walk. Hidden and disabled controls are skipped by Tab as well.
      if (child->isVisible() && child->isEnabled() && (child->focusPolicy() & Qt::TabFocus) && !child->focusProxy()) {
        expected << child;
      }
    }
    ASSERT_FALSE(expected.isEmpty()) << title.toStdString();
    // Start from the page's first control in the focus chain.
    QWidget* first = nullptr;
    // The focus chain is a ring, so coming back to the close button means that it has been
    // searched completely.
    for (QWidget* next = w.close_button->nextInFocusChain(); next != w.close_button; next = next->nextInFocusChain()) {
      if (expected.contains(next)) {
        first = next;
        break;
      }
    }
    ASSERT_NE(first, nullptr);
    first->setFocus(Qt::TabFocusReason);
    QList<QWidget*> reached;
    QList<QImage> looks;
    // The walk normally ends when focus leaves the page, and a control met twice fails at once;
    // 300 is an upper bound on the steps.
    for (int i = 0; i < 300; ++i) {
      QWidget* now = QApplication::focusWidget();
      ASSERT_NE(now, nullptr);
      if (!page->isAncestorOf(now)) break;
      ASSERT_FALSE(reached.contains(now)) << title.toStdString() << " twice: " << describe(now).toStdString();
      reached << now;
      QApplication::processEvents();
      // The control's look with focus, taken after pending events so that the change of focus has
      // been handled. It is compared with its look without focus further down.
      looks << now->grab().toImage();
      QTest::keyClick(now, Qt::Key_Tab);
    }
    for (QWidget* e : expected) {
      EXPECT_TRUE(reached.contains(e)) << title.toStdString() << " not reached: " << describe(e).toStdString();
    }
    // Focus goes to the rail before the second pictures, otherwise the control focused last could
    // still be drawn with its focus.
    w.rail->setFocus(Qt::OtherFocusReason);
    QApplication::processEvents();
    for (int i = 0; i < reached.size(); ++i) {
      EXPECT_FALSE(name_of(reached[i]).isEmpty()) << title.toStdString() << ": " << describe(reached[i]).toStdString();
      EXPECT_NE(reached[i]->grab().toImage(), looks[i])
          << title.toStdString() << ": focus does not show on " << describe(reached[i]).toStdString();
    }
  }
}

TEST_F(PagesWalkTest, EveryPageAtThreeWidths) {
  fill();
  MainWindow& w = make_full();
  for (int index = 1; index < PAGES.size(); ++index) {
    QString slug = PAGES[index].toLower();
    // The ampersand with its spaces goes first, so "A & B" becomes a_b; replacing single spaces
    // first would leave a_&_b.
    slug.replace(" & ", "_").replace(' ', '_');
    for (int width : {860, 1080, 1920}) {
      EXPECT_TRUE(render_page(PAGES[index], width, QStringLiteral("page_%1_%2").arg(slug).arg(width), 1200));
    }
  }
  // The foot of the Dictation page: the per-app card with its rule.
  render_page("Dictation", 1080, "page_dictation_scrolled", 900);
  QScrollArea* scroll = scroll_of("Dictation");
  // render_page has let the layout settle, so the scroll bar's maximum is that of the finished
  // page.
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  QApplication::processEvents();
  EXPECT_TRUE(vesk::test::save_grab(&w, "page_dictation_per_app_1080"));
}

// Every box on every page that is sized to its contents shows each of its entries whole, at the
// narrowest window and a usual one; only a box held to a fixed width may cut an entry.
TEST_F(PagesWalkTest, EveryBoxSizedToItsContentsShowsEachEntryWhole) {
  fill();
  MainWindow& w = make_full();
  w.show();
  QSet<QString> checked;
  for (int width : {860, 1080}) {
    w.resize(width, 780);
    for (int index = 0; index < PAGES.size(); ++index) {
      if (PAGES[index] == "Assistant" && !vesk::features::ASSISTANT_AVAILABLE) continue;
      w.navigate(index);
      QApplication::processEvents();
      QWidget* page = w.pages->widget(index);
      for (auto* box : page->findChildren<vesk::surfaces::theme::GlassCombo*>()) {
        // Equal minimum and maximum width marks a box held to a fixed width, which may cut its
        // entries.
        if (!box->isVisibleTo(page) || box->minimumWidth() == box->maximumWidth()) continue;
        const QString where = PAGES[index] + " at " + QString::number(width) + ": " + box->accessibleName();
        checked.insert(box->accessibleName());
        const int kept = box->currentIndex();
        {
          const QSignalBlocker quiet(box);  // looking changes no setting
          for (int i = 0; i < box->count(); ++i) {
            box->setCurrentIndex(i);
            // The shown text differs from the entry's own text as soon as the box has to shorten
            // it.
            EXPECT_EQ(box->shown_text(), box->itemText(i))
                << where.toStdString() << " is " << box->width() << " px wide; the entry measures "
                << box->fontMetrics().horizontalAdvance(box->itemText(i));
          }
          // Put back while signals are still blocked, so the restoring is as silent as the
          // looking.
          box->setCurrentIndex(kept);
        }
      }
    }
  }
  // The per-app boxes of the Dictation page, and the Assistant's shortcut where it is built in.
  QStringList expected = {"Words for notepad.exe", "Layout for notepad.exe"};
  if constexpr (vesk::features::ASSISTANT_AVAILABLE) expected << "Assistant voice shortcut";
  // Without this check the test would also pass if the loops had skipped these boxes.
  for (const QString& name : expected)
    EXPECT_TRUE(checked.contains(name)) << name.toStdString() << " among "
                                        << QStringList(checked.values()).join(", ").toStdString();
}
