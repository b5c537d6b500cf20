// The Polish chooser and the Get original pill: the style rows, where the pill docks, the pill's
// fades stepped by hand, its one "restored" timer, and that neither takes the focus.
#include "surfaces/polish_ui.h"

#include "render.h"
#include "surface_desktop.h"

#include <QEvent>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace polish_ui = vesk::surfaces::polish_ui;
using polish_ui::OriginalPill;
using polish_ui::pill_dock_position;
using polish_ui::PolishChooser;
using polish_ui::StyleRow;
using vesk::platform::placement::Area;

// style_rows takes the style in use, then the suggested one. With no arguments the style in use is
// nullopt, which is the value Off carries, so Off is active. Rows are addressed by position below,
// so their order is part of the contract.
TEST(StyleRows, OffFirstThenTheFourWithTheirSuggestion) {
  const auto plain = polish_ui::style_rows();
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_EQ(plain[0], (StyleRow{std::nullopt, "Off", "", true, false}));
  EXPECT_EQ(plain[1], (StyleRow{QString("clearer"), "Clearer", "Same tone, tighter sentences.", false, false}));
  EXPECT_EQ(plain[2].style, QString("formal"));
  EXPECT_EQ(plain[3].style, QString("friendly"));
  EXPECT_EQ(plain[4], (StyleRow{QString("shorter"), "Shorter", "Same message in fewer words.", false, false}));

  const auto formal = polish_ui::style_rows(QString("formal"), QString("formal"));
  EXPECT_FALSE(formal[0].active);
  EXPECT_TRUE(formal[2].active);
  EXPECT_TRUE(formal[2].suggested);

  const auto friendly = polish_ui::style_rows(std::nullopt, QString("friendly"));
  EXPECT_TRUE(friendly[0].active);
  EXPECT_FALSE(friendly[0].suggested) << "Off is never suggested";
  EXPECT_TRUE(friendly[3].suggested);
  EXPECT_FALSE(friendly[3].active);

  // Off is active only for nullopt. It is no fallback for a name that matches no row, so "poetic"
  // leaves all five rows unmarked.
  const auto unknown = polish_ui::style_rows(QString("poetic"), QString("poetic"));
  for (const StyleRow& row : unknown) {
    EXPECT_FALSE(row.active);
    EXPECT_FALSE(row.suggested);
  }
}

TEST(PillDock, DocksOnTheCardsSideAboveTheBottom) {
  // Area holds the last pixel, not the size: 1919 and 1039 describe a 1920 by 1040 work area. The
  // pill keeps 22 px from the edges: y is 1039 - 36 - 22 = 981, the right-hand x is 1919 - 120 -
  // 22 = 1777, and the centre is (1919 - 120) / 2 = 899.5 before rounding.
  const Area full_hd{0, 0, 1919, 1039};
  EXPECT_EQ(pill_dock_position({120, 36}, full_hd, "center"), QPoint(900, 981)) << "899.5 goes to the even 900";
  EXPECT_EQ(pill_dock_position({120, 36}, full_hd, "left"), QPoint(22, 981));
  EXPECT_EQ(pill_dock_position({120, 36}, full_hd, "right"), QPoint(1777, 981));
  EXPECT_EQ(pill_dock_position({100, 30}, {0, 0, 1279, 719}, "center"), QPoint(590, 667)) << "589.5 goes to 590";

  // The 150 % screen: its available geometry in logical pixels with the native origin.
  QScreen* wide = vesk::test::ScreenSet::screen(vesk::test::DISPLAY2);
  ASSERT_NE(wide, nullptr);
  const QRect g = wide->availableGeometry();
  // QRect::right() is left + width - 1, and bottom() works the same way, which matches the
  // inclusive edges Area expects. Here left is 1920 and right is 3199, so the centred 100 px pill
  // comes to 1920 + 589.5.
  const Area work{double(g.left()), double(g.top()), double(g.right()), double(g.bottom())};
  EXPECT_EQ(pill_dock_position({100, 30}, work, "center"), QPoint(2510, 667)) << "2509.5 goes to 2510";
  // One pixel more in width makes the centre whole, 1920 + (1279 - 101) / 2 = 2509, so no rounding
  // takes part.
  EXPECT_EQ(pill_dock_position({101, 30}, work, "center"), QPoint(2509, 667));
  EXPECT_EQ(pill_dock_position({100, 30}, work, "left"), QPoint(1942, 667));
  EXPECT_EQ(pill_dock_position({100, 30}, work, "right"), QPoint(3077, 667));

  // Wider than the work area: pinned at its left; shorter than the pill: at its top.
  EXPECT_EQ(pill_dock_position({1400, 30}, work, "right"), QPoint(1920, 667));
  // The formula gives 520 - 30 - 22 = 468, above the area's top, so y is raised to 500. The pill
  // then runs past the bottom edge instead of the top one.
  EXPECT_EQ(pill_dock_position({100, 30}, {0, 500, 1279, 520}, "left"), QPoint(22, 500));
}

TEST(PolishChooserPanel, RowsNeverTakeFocusAndNameThemselves) {
  PolishChooser chooser;
  chooser.set_styles(QString("formal"), QString("formal"));
  ASSERT_EQ(chooser.rows.size(), 5u);
  for (auto* row : chooser.rows) {
    EXPECT_EQ(row->objectName(), "languageRow");
    EXPECT_EQ(row->focusPolicy(), Qt::NoFocus);
    // The labels carry the visible words and the button's own text stays empty, so a screen reader
    // depends on the accessible name checked below.
    EXPECT_TRUE(row->text().isEmpty());
    // The labels lie on top of the button. This attribute passes the mouse through them, so a
    // press on the words still reaches the row.
    EXPECT_TRUE(row->title->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(row->suggested->testAttribute(Qt::WA_TransparentForMouseEvents));
    // A row without a note has a null pointer here, so check it before use. Such a row may be 34
    // px high, one with a note needs 44.
    if (row->note) {
      EXPECT_TRUE(row->note->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
    EXPECT_EQ(row->minimumHeight(), row->note ? 44 : 34);
    EXPECT_GE(row->sizeHint().height(), row->minimumHeight());
  }
  EXPECT_EQ(chooser.rows[0]->accessibleName(), "Off");
  // The name joins title, note and suggestion with full stops, drops the last full stop, and
  // appends the selected mark at the end.
  EXPECT_EQ(chooser.rows[2]->accessibleName(),
            "Formal. Polite and professional, for email and documents. Suggested for this app (selected)");
  EXPECT_EQ(chooser.rows[1]->accessibleName(), "Clearer. Same tone, tighter sentences");
  // isVisibleTo asks whether the label would show if its row did. The chooser has not been opened
  // yet, so isVisible would be false for both rows.
  EXPECT_FALSE(chooser.rows[1]->suggested->isVisibleTo(chooser.rows[1]));
  EXPECT_TRUE(chooser.rows[2]->suggested->isVisibleTo(chooser.rows[2]));
  chooser.set_styles();
  EXPECT_EQ(chooser.rows[0]->accessibleName(), "Off (selected)");
  // set_styles has now run twice. A count of 5 instead of 10 shows that the earlier rows left the
  // layout.
  EXPECT_EQ(chooser.list_layout->count(), 5);

  // A click hides first, then tells the style; a deactivation dismisses; a direct hide says nothing.
  QSignalSpy chosen(&chooser, &PolishChooser::style_selected);
  QSignalSpy dismissed(&chooser, &PolishChooser::dismissed);
  bool hidden_first = false;
  // The slot runs inside click(), so it sees the chooser exactly as it is when the style is told.
  // Rebuilding there checks that the rows can be replaced while one of them is still delivering
  // its click.
  QObject::connect(&chooser, &PolishChooser::style_selected, [&](const std::optional<QString>& style) {
    hidden_first = !chooser.isVisible();
    chooser.set_styles(style);  // rebuilt from inside the click
  });
  chooser.open_at(QPoint(960, 900));
  EXPECT_EQ(chooser.width(), 288);
  // The given point is the middle of the chooser's lower side, with an 8 px gap: x is 960 less
  // half of 288, which is 816.
  EXPECT_EQ(chooser.pos(), QPoint(960 - 144, 900 - chooser.height() - 8));
  // This is a lower bound of 190 px, counting each row at the 34 px of one without a note.
  EXPECT_GE(chooser.height(), 10 + 5 * 34 + 10) << "every row fits, no scroll area";
  chooser.rows[4]->click();
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_TRUE(hidden_first);
  EXPECT_EQ(chosen[0][0].value<std::optional<QString>>(), QString("shorter"));
  // rows is read again here because the slot rebuilt the list. The check mark comes from the style
  // passed to set_styles.
  EXPECT_TRUE(chooser.rows[4]->isChecked());

  chooser.open_at(QPoint(960, 900));
  chooser.rows[0]->click();
  EXPECT_EQ(chosen[1][0].value<std::optional<QString>>(), std::nullopt);
  // Choosing a style also hides the chooser, yet must not count as a dismissal, so a listener
  // hears one signal or the other.
  EXPECT_EQ(dismissed.count(), 0);

  chooser.open_at(QPoint(960, 900));
  QEvent deactivate(QEvent::WindowDeactivate);
  // sendEvent delivers before it returns, so the outcome can be checked at once and does not
  // depend on a window manager.
  QCoreApplication::sendEvent(&chooser, &deactivate);
  EXPECT_FALSE(chooser.isVisible());
  EXPECT_EQ(dismissed.count(), 1);
  chooser.open_at(QPoint(960, 900));
  chooser.hide();
  EXPECT_EQ(dismissed.count(), 1);
}

namespace {
QImage picture(QWidget& w, double dpr = 2.0) {
  QImage image(w.size() * dpr, QImage::Format_ARGB32_Premultiplied);
  // The ratio has to be set before rendering, so that the widget's logical size fills the doubled
  // pixel size. The opaque fill replaces the image's uninitialised memory and shows through
  // wherever the widget paints nothing.
  image.setDevicePixelRatio(dpr);
  image.fill(QColor(0xC9, 0xD1, 0xD9));
  w.render(&image);
  return image;
}
}  // namespace

TEST(OriginalPillFades, FadesLinearlyAndOnlyAFadeOutHides) {
  OriginalPill pill;
  QSignalSpy restore(&pill, &OriginalPill::restore_requested);
  EXPECT_EQ(pill.button->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(pill.button->accessibleName(), "Get original: put back your words from before Polish");

  pill.show_at(QPoint(300, 900));
  EXPECT_TRUE(pill.isVisible());
  EXPECT_EQ(pill.pos(), QPoint(300, 900));
  EXPECT_EQ(pill.windowOpacity(), 0.0);
  ASSERT_EQ(pill.fade->state(), QAbstractAnimation::Running);
  // Setting the time moves the animation by hand, without an event loop: 40 of 160 ms is a quarter
  // of the way. Qt stores window opacity in steps of 1/255, hence the tolerance.
  pill.fade->setCurrentTime(40);
  EXPECT_NEAR(pill.windowOpacity(), 0.25, 0.01) << "linear";
  // Reaching the full 160 ms stops the animation as a natural end would. Both directions end this
  // way, so leaving() has to tell whether the pill should hide.
  pill.fade->setCurrentTime(160);
  EXPECT_EQ(pill.fade->state(), QAbstractAnimation::Stopped);
  EXPECT_TRUE(pill.isVisible()) << "the end of a fade-in hides nothing";
  EXPECT_NEAR(pill.windowOpacity(), 1.0, 0.01);
  pill.button->click();
  EXPECT_EQ(restore.count(), 1);

  pill.fade_out();
  EXPECT_TRUE(pill.leaving());
  pill.fade->setCurrentTime(80);
  pill.fade_out();  // a second call does not start the fade again
  EXPECT_EQ(pill.fade->currentTime(), 80);
  EXPECT_NEAR(pill.windowOpacity(), 0.5, 0.01);
  pill.fade->setCurrentTime(160);
  EXPECT_FALSE(pill.isVisible());
  pill.fade_out();  // on a hidden pill: nothing
  EXPECT_EQ(pill.fade->state(), QAbstractAnimation::Stopped);

  // A new offer during a fade-out starts over as showing.
  pill.show_at(QPoint(300, 900));
  pill.fade->setCurrentTime(160);
  pill.fade_out();
  pill.fade->setCurrentTime(60);
  // If the leaving state survived this call, the end of the new fade-in would hide the pill that
  // was just offered.
  pill.show_at(QPoint(320, 900));
  EXPECT_FALSE(pill.leaving());
  EXPECT_TRUE(pill.button->isEnabled());
  pill.fade->setCurrentTime(160);
  EXPECT_TRUE(pill.isVisible());
}

TEST(OriginalPillFades, ANewOfferStopsTheRestoredTimer) {
  OriginalPill pill;
  pill.show_at(QPoint(300, 900));
  pill.fade->setCurrentTime(160);
  pill.show_restored();
  EXPECT_EQ(pill.button->text(), "Original restored");
  EXPECT_FALSE(pill.button->isEnabled());
  EXPECT_TRUE(pill.restored.isActive());
  EXPECT_EQ(pill.restored.interval(), 1200);
  EXPECT_TRUE(pill.restored.isSingleShot());

  // Left running, the old timer would fade the new offer out 1,200 ms after the restore.
  pill.show_at(QPoint(300, 900));
  // show_at must undo all three effects of show_restored: the running timer, the changed text and
  // the disabled button.
  EXPECT_FALSE(pill.restored.isActive());
  EXPECT_EQ(pill.button->text(), "Get original");
  EXPECT_TRUE(pill.button->isEnabled());

  pill.show_restored();
  pill.fade_out();
  EXPECT_FALSE(pill.restored.isActive()) << "a fade stops it too";
}

TEST(OriginalPillFades, ReducedMotionShowsAndHidesWithoutOpacityChange) {
  // The callable tells whether motion is reduced. When it returns true, show and hide take effect
  // inside the call and opacity stays at exactly 1.
  OriginalPill pill([] { return true; });
  pill.show_at(QPoint(300, 900));
  EXPECT_TRUE(pill.isVisible());
  EXPECT_EQ(pill.windowOpacity(), 1.0);
  EXPECT_EQ(pill.fade->state(), QAbstractAnimation::Stopped);
  pill.fade_out();
  EXPECT_FALSE(pill.isVisible());
  EXPECT_EQ(pill.windowOpacity(), 1.0);
}

TEST(OriginalPillFades, ContainsTheInjectedCursorOnlyWhileShown) {
  QPoint pointer(310, 910);
  // The lambda reads pointer by reference, so assigning to it moves the cursor without touching
  // the real one.
  OriginalPill pill({}, nullptr, [&] { return pointer; });
  EXPECT_FALSE(pill.contains_cursor()) << "a hidden pill never contains the cursor";
  pill.show_at(QPoint(300, 900));
  EXPECT_TRUE(pill.contains_cursor());
  // The right edge is exclusive: the pill covers x from 300 to 300 + width - 1, and the last check
  // takes the bottom right pixel.
  pointer = QPoint(300 + pill.width(), 910);
  EXPECT_FALSE(pill.contains_cursor()) << "one past the right edge";
  pointer = QPoint(300 + pill.width() - 1, 900 + pill.height() - 1);
  EXPECT_TRUE(pill.contains_cursor());
}

using PolishOnDesktop = vesk::test::SurfaceDesktopTest;

TEST_F(PolishOnDesktop, NoActivateBeforeTheFirstShowAndTheFocusStays) {
  const vesk::platform::Target before = vesk::platform::capture_target();
  ASSERT_EQ(before.focus, field);
  OriginalPill pill;
  // winId() creates the native window without showing it. The extended styles must be in place by
  // then, because a first show without WS_EX_NOACTIVATE could take the focus from the field.
  const auto id = static_cast<vesk::os::Hwnd>(pill.winId());
  auto calls = desk->set_window_long_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].window, id);
  EXPECT_TRUE(calls[0].value & vesk::os::WS_EX_NOACTIVATE);
  EXPECT_TRUE(calls[0].value & vesk::os::WS_EX_TOOLWINDOW);
  EXPECT_FALSE(desk->is_window_visible(id));
  pill.show_at(QPoint(900, 1000));
  EXPECT_EQ(desk->set_window_long_calls().size(), 2u) << "again on every show";
  EXPECT_TRUE(desk->is_window_visible(id));
  // The captured target must equal the one taken before the pill existed, so showing it changed
  // nothing about where text would go.
  EXPECT_EQ(vesk::platform::capture_target(), before);
  pill.fade->setCurrentTime(160);
  ASSERT_TRUE(vesk::test::save_render(picture(pill), "pill_get_original"));
  pill.show_restored();
  ASSERT_TRUE(vesk::test::save_render(picture(pill), "pill_restored"));

  PolishChooser chooser;
  chooser.set_styles(std::nullopt, QString("friendly"));
  chooser.open_at(QPoint(2500, 600), vesk::test::ScreenSet::screen(vesk::test::DISPLAY2));
  EXPECT_TRUE(desk->is_window_visible(static_cast<vesk::os::Hwnd>(chooser.winId())));
  EXPECT_EQ(vesk::platform::capture_target(), before);
  ASSERT_TRUE(vesk::test::save_render(picture(chooser), "polish_chooser_suggested"));
}
