// Tab from the rail through the title strip and the General page reaches every visible, enabled
// control once; each has a name and looks different while it has the focus.
#include "window_fixture.h"

#include "render.h"
#include "text/vocabulary.h"
#include "window/status_card.h"

#include <QAccessible>
#include <QPushButton>
#include <QSet>

using vesk::test::WindowTest;
using vesk::window::MainWindow;

namespace {

QString name_of(QWidget* w) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
  return face != nullptr ? face->text(QAccessible::Name) : QString();
}

QString describe(QWidget* w) { return QString::fromLatin1(w->metaObject()->className()) + " '" + name_of(w) + "'"; }

void walk_and_check(MainWindow& w, const QString& picture) {
  w.resize(1080, 780);
  w.show();
  QApplication::setActiveWindow(&w);
  QApplication::processEvents();
  w.rail->setFocus(Qt::OtherFocusReason);  // the window focuses its first control when shown
  w.nav[0]->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), w.nav[0]);

  QList<QWidget*> reached;
  QList<QImage> focused_looks;
  for (int i = 0; i < 200; ++i) {
    QWidget* now = QApplication::focusWidget();
    ASSERT_NE(now, nullptr);
    if (!reached.isEmpty() && now == reached.front()) break;
    ASSERT_FALSE(reached.contains(now)) << "reached twice: " << describe(now).toStdString();
    reached << now;
    QApplication::processEvents();
    focused_looks << now->grab().toImage();
    QTest::keyClick(now, Qt::Key_Tab);
  }
  EXPECT_FALSE(reached.contains(w.nav[7]));  // never the hidden Assistant

  // Everything a keyboard can reach is reached: every visible, enabled Tab stop of the window.
  QSet<QWidget*> expected;
  for (QWidget* child : w.findChildren<QWidget*>()) {
    if (child->isVisible() && child->isEnabled() && (child->focusPolicy() & Qt::TabFocus) && !child->focusProxy()) {
      expected.insert(child);
    }
  }
  for (QWidget* e : expected) EXPECT_TRUE(reached.contains(e)) << "not reached: " << describe(e).toStdString();
  EXPECT_EQ(reached.size(), expected.size());

  // The strip's buttons come right after the rail, before the page.
  const auto at = [&](QWidget* x) { return reached.indexOf(x); };
  EXPECT_LT(at(w.quit_button), at(w.minimize_button));
  EXPECT_EQ(at(w.minimize_button) + 1, at(w.maximize_button));
  EXPECT_EQ(at(w.maximize_button) + 1, at(w.close_button));
  EXPECT_LT(at(w.close_button), at(w.tour_button));
  // The rail card's controls are part of the rail, between the page buttons and Help.
  for (QWidget* in_card : {static_cast<QWidget*>(w.status_card->close_button), static_cast<QWidget*>(w.copy_last),
                           static_cast<QWidget*>(w.fix_last)}) {
    if (!reached.contains(in_card)) continue;
    EXPECT_GT(at(in_card), at(w.nav[6])) << describe(in_card).toStdString();
    EXPECT_LT(at(in_card), at(w.help_button)) << describe(in_card).toStdString();
  }

  // Each is named and looks different with the focus.
  w.rail->setFocus(Qt::OtherFocusReason);
  QWidget parking;
  parking.show();
  QApplication::setActiveWindow(&parking);
  QApplication::processEvents();
  for (int i = 0; i < reached.size(); ++i) {
    QWidget* r = reached[i];
    EXPECT_FALSE(name_of(r).isEmpty()) << describe(r).toStdString();
    EXPECT_NE(r->grab().toImage(), focused_looks[i]) << "focus does not show on " << describe(r).toStdString();
  }
  QApplication::setActiveWindow(&w);
  EXPECT_TRUE(vesk::test::save_grab(&w, picture));
}

}  // namespace

TEST_F(WindowTest, KeyboardWalkSignedOut) {
  MainWindow& w = make();
  walk_and_check(w, "keyboard_walk_signed_out");
}

TEST_F(WindowTest, KeyboardWalkSignedInWithTheRailCard) {
  vesk::text::vocabulary::Vocabulary words;
  MainWindow& w = make(&words);
  w.show_account(QStringLiteral("ada@example.com"));
  w.show_update(vesk::window::product_copy::update_available(true));
  w.copy_last->setEnabled(true);
  w.set_last_text(QStringLiteral("the last words"));
  walk_and_check(w, "keyboard_walk_signed_in");
}
