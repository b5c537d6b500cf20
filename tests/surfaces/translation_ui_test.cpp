// The language chooser: its rows from a stored recent list, its placement on a screen, its signals
// (a choice after the panel has hidden, a dismissal on deactivation or a press elsewhere), and that
// it never takes the keyboard from the field being written in.
#include "surfaces/translation_ui.h"

#include "render.h"
#include "surface_desktop.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using vesk::surfaces::chooser_rows;
using vesk::surfaces::ChooserRow;
using vesk::surfaces::clamp_to_screen;
using vesk::surfaces::TranslationChooser;
namespace json = vesk::json;

TEST(ChooserRows, RecentCodesFollowTheOriginalAndNeverRepeat) {
  // Bad and repeated codes: "fr" is fr-FR, which then repeats; a number, "", an unknown code go.
  const json::Json stored = json::Json::parse(R"(["fr", "fr-FR", 7, "", "he-IL", "xx-YY", "de-DE", "it-IT"])");
  const auto rows = chooser_rows(stored, std::nullopt, QString("he-IL"));
  ASSERT_EQ(rows.size(), 85u) << "the original language and the table's 84, each once";
  EXPECT_EQ(rows[0], (ChooserRow{std::nullopt, "Original language", false}));
  EXPECT_EQ(rows[1], (ChooserRow{QString("fr-FR"), "French · Français", false}));
  EXPECT_EQ(rows[2], (ChooserRow{QString("he-IL"), "Hebrew · עברית", true}));
  EXPECT_EQ(rows[3], (ChooserRow{QString("de-DE"), "German · Deutsch", false}));
  EXPECT_EQ(rows[4].target, QString("af-ZA")) << "then the rest by English name";
  EXPECT_EQ(rows[4].label, "Afrikaans");
  int active = 0;
  QSet<QString> seen;
  for (const ChooserRow& row : rows) {
    active += row.active;
    if (row.target) {
      EXPECT_FALSE(seen.contains(*row.target)) << row.target->toStdString();
    }
    if (row.target) seen.insert(*row.target);
  }
  EXPECT_EQ(active, 1);
  EXPECT_EQ(std::find_if(rows.begin(), rows.end(), [](const ChooserRow& r) { return r.target == QString("en-GB"); })->label,
            "English (UK)");

  // No list, or nothing usable: the original language is active when nothing is in force.
  const auto plain = chooser_rows(json::Json(), std::nullopt, std::nullopt);
  ASSERT_EQ(plain.size(), 85u);
  EXPECT_TRUE(plain[0].active);
  EXPECT_EQ(plain[1].label, "Afrikaans");

  // A supported set narrows both parts; an active code outside it marks no row.
  const auto narrow = chooser_rows(QStringList{"fr-FR", "he-IL"}, QSet<QString>{"he-IL", "ja-JP"}, QString("fr-FR"));
  ASSERT_EQ(narrow.size(), 3u);
  EXPECT_EQ(narrow[1].target, QString("he-IL"));
  EXPECT_EQ(narrow[2].target, QString("ja-JP"));
  for (const ChooserRow& row : narrow) EXPECT_FALSE(row.active);
}

TEST(ChooserPlacement, ClampsToTheOneAndAHalfScreen) {
  QScreen* wide = vesk::test::ScreenSet::screen(vesk::test::DISPLAY2);
  ASSERT_NE(wide, nullptr);
  const QRect area = wide->availableGeometry();
  ASSERT_EQ(area, QRect(1920, 0, 1280, 720));
  const QSize size(248, 200);
  // Hangs 8 above the anchor, centred on it.
  EXPECT_EQ(clamp_to_screen({2500, 600}, size, area), QPoint(2376, 392));
  // The far left and far right edges: 8 inside the area (its right being the last pixel, 3199).
  EXPECT_EQ(clamp_to_screen({1925, 600}, size, area), QPoint(1928, 392));
  EXPECT_EQ(clamp_to_screen({3199, 600}, size, area), QPoint(3199 - 248 - 8, 392));
  // No room above: 8 below the anchor, or as low as 8 above the bottom allows.
  EXPECT_EQ(clamp_to_screen({2500, 150}, size, area), QPoint(2376, 158));
  EXPECT_EQ(clamp_to_screen({2500, 215}, size, area), QPoint(2376, 223)) << "7 above is less than the margin";
  EXPECT_EQ(clamp_to_screen({2500, 216}, size, area), QPoint(2376, 8)) << "just room above";
  EXPECT_EQ(clamp_to_screen({2500, 150}, QSize(248, 700), area), QPoint(2376, 719 - 700 - 8))
      << "taller than the room below: as low as 8 above the bottom allows";
  EXPECT_EQ(clamp_to_screen({2500, 150}, QSize(248, 715), area), QPoint(2376, 8)) << "never above the top margin";
}

using vesk::surfaces::Row;
namespace {
Row* row_of(TranslationChooser& chooser, const QString& code) {
  for (Row* row : chooser.rows) {
    if (row->tag == code) return row;
  }
  return nullptr;
}
}  // namespace

TEST(TranslationChooserPanel, RowsAreWideEnoughRightToLeftAndNamedForTheirState) {
  TranslationChooser chooser;
  chooser.set_languages(QStringList{"he-IL", "fr-FR"}, QString("fr-FR"));
  ASSERT_EQ(chooser.rows.size(), 85u);
  EXPECT_EQ(chooser.rows[1]->tag, QString("he-IL"));
  EXPECT_EQ(chooser.rows[2]->tag, QString("fr-FR"));
  EXPECT_EQ(chooser.list_layout->count(), 86) << "the rows and exactly one stretch below them";
  chooser.set_languages(QStringList{"he-IL", "fr-FR"}, QString("fr-FR"));
  EXPECT_EQ(chooser.list_layout->count(), 86) << "a rebuild leaves one stretch";
  for (Row* row : chooser.rows) {
    EXPECT_GE(row->minimumHeight(), 34);
    EXPECT_EQ(row->objectName(), "languageRow");
    EXPECT_EQ(row->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(row->isCheckable());
  }
  for (const char* code : {"he-IL", "ar-SA", "fa-IR", "ps-AF", "ur-PK"}) {
    EXPECT_EQ(row_of(chooser, code)->layoutDirection(), Qt::RightToLeft) << code;
  }
  EXPECT_EQ(row_of(chooser, "de-DE")->layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(row_of(chooser, "fr-FR")->accessibleName(), "French · Français (selected)");
  EXPECT_TRUE(row_of(chooser, "fr-FR")->isChecked());
  EXPECT_EQ(row_of(chooser, "he-IL")->accessibleName(), "Hebrew · עברית");
  EXPECT_EQ(chooser.rows[0]->accessibleName(), "Original language");
  EXPECT_EQ(chooser.focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(chooser.scroll->focusPolicy(), Qt::NoFocus);

  // Every language: the panel stops at 360; a short supported list is at least 120 high.
  chooser.open_at(QPoint(960, 900));
  EXPECT_EQ(chooser.size(), QSize(248, 360));
  EXPECT_EQ(chooser.pos(), QPoint(960 - 124, 900 - 360 - 8));
  chooser.hide();
  chooser.set_languages(QStringList{}, std::nullopt, QSet<QString>{"ja-JP"});
  chooser.open_at(QPoint(960, 900));
  EXPECT_GE(chooser.height(), 120);
  EXPECT_LT(chooser.height(), 360);
  EXPECT_EQ(chooser.width(), 248);
}

TEST(TranslationChooserPanel, AChoiceHidesFirstAndADismissalComesOnlyWithoutOne) {
  TranslationChooser chooser;
  chooser.set_note("Applies to the whole dictation");
  chooser.set_languages(QStringList{"he-IL"}, std::nullopt);
  QSignalSpy chosen(&chooser, &TranslationChooser::target_selected);
  QSignalSpy dismissed(&chooser, &TranslationChooser::dismissed);
  bool hidden_when_chosen = false;
  std::optional<QString> got;
  QObject::connect(&chooser, &TranslationChooser::target_selected, [&](const std::optional<QString>& target) {
    hidden_when_chosen = !chooser.isVisible();
    got = target;
    // The core rebuilds the rows from inside the click: the clicked row must outlive it.
    chooser.set_languages(QStringList{"he-IL", "de-DE"}, target);
  });

  chooser.open_at(QPoint(960, 900));
  ASSERT_TRUE(chooser.isVisible());
  row_of(chooser, "he-IL")->click();
  EXPECT_EQ(chosen.count(), 1);
  EXPECT_TRUE(hidden_when_chosen);
  EXPECT_EQ(got, QString("he-IL"));
  QEvent deactivate(QEvent::WindowDeactivate);
  QCoreApplication::sendEvent(&chooser, &deactivate);
  EXPECT_EQ(dismissed.count(), 0) << "a row click never emits dismissed, nor does a hidden panel's deactivation";

  chooser.open_at(QPoint(960, 900));
  chooser.rows[0]->click();
  EXPECT_EQ(got, std::nullopt) << "Original language is null";

  chooser.open_at(QPoint(960, 900));
  QCoreApplication::sendEvent(&chooser, &deactivate);
  EXPECT_FALSE(chooser.isVisible());
  EXPECT_EQ(dismissed.count(), 1);

  chooser.open_at(QPoint(960, 900));
  chooser.hide();
  EXPECT_EQ(dismissed.count(), 1) << "a direct hide emits nothing";
  chooser.dismiss();
  EXPECT_EQ(dismissed.count(), 1) << "dismiss on a hidden panel does nothing";

  // The panel was never activated, so no deactivation comes: a press in another of the program's
  // windows closes it all the same; a press inside it does not.
  QWidget other;
  other.resize(200, 100);
  other.show();
  chooser.open_at(QPoint(960, 900));
  QTest::mousePress(chooser.rows[3], Qt::LeftButton);
  EXPECT_TRUE(chooser.isVisible());
  QTest::mouseRelease(chooser.rows[3], Qt::LeftButton, {}, QPoint(-50, -50));  // released off the row
  QTest::mousePress(&other, Qt::LeftButton);
  EXPECT_FALSE(chooser.isVisible());
  EXPECT_EQ(dismissed.count(), 2);
  QTest::mousePress(&other, Qt::LeftButton);
  EXPECT_EQ(dismissed.count(), 2);
  EXPECT_EQ(chosen.count(), 2);
}

using ChooserOnDesktop = vesk::test::SurfaceDesktopTest;

TEST_F(ChooserOnDesktop, OpensWithoutTakingTheFocusAndRendersItsRows) {
  const vesk::platform::Target before = vesk::platform::capture_target();
  ASSERT_EQ(before.focus, field);
  TranslationChooser chooser;
  const auto id = static_cast<vesk::os::Hwnd>(chooser.winId());
  const auto calls = desk->set_window_long_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().window, id);
  EXPECT_TRUE(calls.front().value & vesk::os::WS_EX_NOACTIVATE);
  EXPECT_TRUE(calls.front().value & vesk::os::WS_EX_TOOLWINDOW);
  EXPECT_FALSE(desk->is_window_visible(id));

  chooser.set_note("Applies to the whole dictation");
  chooser.set_languages(QStringList{"he-IL", "fr-FR", "ar-SA"}, QString("fr-FR"));
  chooser.open_at(QPoint(2500, 600), vesk::test::ScreenSet::screen(vesk::test::DISPLAY2));
  EXPECT_TRUE(desk->is_window_visible(id));
  EXPECT_EQ(vesk::platform::capture_target(), before);
  EXPECT_EQ(chooser.pos(), QPoint(2376, 600 - 360 - 8));

  QImage image(chooser.size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(QColor(0xC9, 0xD1, 0xD9));
  chooser.render(&image);
  ASSERT_TRUE(vesk::test::save_render(image, "language_chooser"));
  // The active row's fill is lighter than a plain row's (the fractional alphas took).
  const auto fill_at = [&](QWidget* row) {
    const QPoint p = row->mapTo(&chooser, QPoint(row->width() - 6, row->height() / 2)) * 2;
    return QColor(image.pixel(p)).lightness();
  };
  EXPECT_GT(fill_at(row_of(chooser, "fr-FR")), fill_at(row_of(chooser, "he-IL")) + 8);
}
