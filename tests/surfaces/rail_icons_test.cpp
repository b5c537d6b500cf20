// The rail's glyphs: stroke snapping by scale, poses, the sheet of every glyph, and the icon's motion
// stepped on a manual clock.
#include "surfaces/rail_icons.h"

#include "render.h"
#include "surfaces/theme.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace rail = vesk::surfaces::rail_icons;
namespace theme = vesk::surfaces::theme;

namespace {

// Draws one glyph in its 18 by 18 logical box on a clear ground, so alpha equals the ink laid
// down. The size is rounded up to keep a partly covered last pixel: 18 × 1.25 = 22.5 gives 23.
// With the ratio set before the painter opens, paint_icon works in logical units.
QImage icon_image(const QString& kind, double t, double scale, bool active = false,
                  std::optional<QColor> hover = std::nullopt, const QString& color = theme::W_MUTED) {
  QImage image(static_cast<int>(std::ceil(18 * scale)), static_cast<int>(std::ceil(18 * scale)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  QPainter p(&image);
  rail::paint_icon(p, kind, t, QColor::fromString(color), active, hover);
  return image;
}

// Takes logical coordinates and truncates to the device pixel that holds them: at scale 4, (8.2,
// 11.1) reads pixel (32, 44).
int alpha_at(const QImage& image, double x, double y) {
  const double s = image.devicePixelRatio();
  return image.pixelColor(static_cast<int>(x * s), static_cast<int>(y * s)).alpha();
}

}  // namespace

TEST(RailGrid, StrokeWidthAndSnapByScale) {
  const struct {
    double px;
    int device;
    double width;
    double snapped;
  } rows[] = {{1.0, 2, 2.0, 9.0}, {1.25, 2, 1.6, 8.8}, {1.5, 2, 4.0 / 3, 28.0 / 3}, {1.75, 3, 3 / 1.75, 15.5 / 1.75},
              {2.0, 3, 1.5, 9.25}, {0.2, 1, 2.0, 9.0}};
  for (const auto& r : rows) {
    const rail::Grid g = rail::Grid::at(r.px);
    EXPECT_EQ(g.device_width, r.device) << r.px;
    EXPECT_NEAR(g.width, r.width, 1e-12) << r.px;
    EXPECT_NEAR(g.snap(9.0), r.snapped, 1e-12) << r.px;
  }
  // Scales under 0.5 are raised to 0.5. This is why the 0.2 row expects a width of 1 / 0.5 = 2.0
  // and a snap of 4.5 / 0.5 = 9.0.
  EXPECT_EQ(rail::Grid::at(0.2).px, 0.5);
}

TEST(RailGrid, SnappedStrokesSitOnWholeDevicePixels) {
  // The chart's first bar stands at x = snap(3). At 100 % a 2 px stroke on a pixel boundary covers
  // columns 2 and 3; at 200 % a 3 px stroke centred on a pixel covers columns 5, 6 and 7.
  const QImage one = icon_image("chart", 0, 1.0);
  const QImage two = icon_image("chart", 0, 2.0);
  // Both rows lie at logical height 13, so the two scales are read at the same place on the bar.
  // Exact 0 and 255 rule out a half-covered, blurred edge column.
  const int y1 = 13, y2 = 26;
  EXPECT_EQ(one.pixelColor(1, y1).alpha(), 0);
  EXPECT_EQ(one.pixelColor(2, y1).alpha(), 255);
  EXPECT_EQ(one.pixelColor(3, y1).alpha(), 255);
  EXPECT_EQ(one.pixelColor(4, y1).alpha(), 0);
  EXPECT_EQ(two.pixelColor(4, y2).alpha(), 0);
  for (int x = 5; x <= 7; ++x) EXPECT_EQ(two.pixelColor(x, y2).alpha(), 255) << x;
  EXPECT_EQ(two.pixelColor(8, y2).alpha(), 0);
}

TEST(RailIcons, SheetOfEveryGlyphAtThreeScales) {
  // The order is checked first because the accents below are matched to the kinds by row number. A
  // new glyph needs an entry in both lists and a larger row count.
  ASSERT_EQ(rail::kinds(), QStringList({"sliders", "mic", "book", "eye", "sparkle", "popup", "chart", "clock",
                                        "shield", "help", "power"}));
  const QString accents[] = {theme::W_MUTED, theme::CYAN, theme::GOLD, theme::VIOLET, theme::VIOLET, theme::ROSE,
                             theme::INDIGO, theme::INDIGO, theme::MINT, theme::W_MUTED, theme::W_MUTED};
  for (const double scale : {1.0, 1.25, 1.75}) {
    // A cell is the 18 px glyph with 4 px on either side, which is where the offset of 4 in the
    // translation comes from.
    const int cell = 26;
    QImage sheet(static_cast<int>(std::ceil(4 * cell * scale)), static_cast<int>(std::ceil(11 * cell * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(scale);
    sheet.fill(QColor::fromString(theme::WINDOW_RAIL));
    QPainter p(&sheet);
    for (int row = 0; row < 11; ++row) {
      const QString kind = rail::kinds()[row];
      const std::optional<QColor> hover =
          kind == "power" ? std::optional<QColor>(QColor::fromString(theme::CORAL)) : std::nullopt;
      // The first three columns are the motion's start, middle and end; the last is the active
      // glyph at rest.
      const struct {
        double t;
        bool active;
      } columns[] = {{0, false}, {0.5, false}, {1, false}, {0, true}};
      for (int col = 0; col < 4; ++col) {
        // Without save and restore the translations would add up and push later glyphs off the
        // sheet.
        p.save();
        p.translate(col * cell + 4, row * cell + 4);
        rail::paint_icon(p, kind, columns[col].t, QColor::fromString(accents[row]), columns[col].active, hover);
        p.restore();
      }
    }
    // The painter must let go of the sheet before the image is saved and magnified.
    p.end();
    const QString name = QStringLiteral("rail_sheet_%1").arg(static_cast<int>(scale * 100));
    ASSERT_TRUE(vesk::test::save_render(sheet, name));
    ASSERT_TRUE(vesk::test::save_render(vesk::test::magnified(sheet, scale == 1.0 ? 4 : 3), name + "_zoom"));
  }
}

TEST(RailIcons, PosesBodiesAndEnds) {
  // An active shield shows its whole check at rest; an inactive one none.
  EXPECT_GT(alpha_at(icon_image("shield", 0, 4, true), 8.2, 11.1), 200);
  EXPECT_EQ(alpha_at(icon_image("shield", 0, 4, false), 8.2, 11.1), 0);
  // At full progress an inactive shield draws the check as well, so both progress and the active
  // state can bring it out.
  EXPECT_GT(alpha_at(icon_image("shield", 1, 4, false), 8.2, 11.1), 200);
  // An active mic tints its capsule and shows no level.
  EXPECT_NEAR(alpha_at(icon_image("mic", 0, 4, true), 9, 6), 48, 2);
  EXPECT_EQ(alpha_at(icon_image("mic", 0, 4, false), 9, 6), 0);
  EXPECT_GT(alpha_at(icon_image("mic", 1, 4, false), 9, 8), 100);  // the level risen inside
  // Sliders, chart and power have no body: an empty spot stays empty when active.
  EXPECT_EQ(alpha_at(icon_image("sliders", 0, 4, true), 9, 6.5), 0);
  EXPECT_EQ(alpha_at(icon_image("chart", 0, 4, true), 5, 12), 0);
  EXPECT_EQ(alpha_at(icon_image("power", 0, 4, true), 6, 11), 0);
  // t outside 0 … 1 paints the nearer end.
  for (const QString& kind : rail::kinds()) {
    // Whole images are compared, so one differing pixel would show that progress is not clamped.
    EXPECT_EQ(icon_image(kind, -0.7, 2), icon_image(kind, 0, 2)) << kind.toStdString();
    EXPECT_EQ(icon_image(kind, 3.0, 2), icon_image(kind, 1, 2)) << kind.toStdString();
  }
  // The ink lifts towards white, or towards the hover colour when one is given; active rests halfway.
  const auto ink = [](const QImage& image) { return image.pixelColor(static_cast<int>(9 * 4), static_cast<int>(6 * 4)); };
  // The sample point must lie fully on the power glyph's ink. name() leaves alpha out and the
  // comparison is in upper case, so the theme constants have to be upper-case hex colours.
  EXPECT_EQ(ink(icon_image("power", 0, 4)).name().toUpper(), theme::W_MUTED);
  EXPECT_EQ(ink(icon_image("power", 1, 4, false, QColor::fromString(theme::CORAL))).name().toUpper(), theme::CORAL);
  const QColor rest = QColor::fromString(theme::W_MUTED);
  // Without a hover colour, full progress moves each channel 30 % of the way to white: 55 becomes
  // 55 + 200 × 0.3 = 115. With one, the ink arrives at that colour completely. nearbyint must
  // match the painter's rounding, or a channel could be off by one.
  const QColor lifted(static_cast<int>(std::nearbyint(rest.red() + (255 - rest.red()) * 0.3)),
                      static_cast<int>(std::nearbyint(rest.green() + (255 - rest.green()) * 0.3)),
                      static_cast<int>(std::nearbyint(rest.blue() + (255 - rest.blue()) * 0.3)));
  EXPECT_EQ(ink(icon_image("power", 1, 4)), lifted);

  QImage image(4, 4, QImage::Format_ARGB32);
  QPainter dummy(&image);
  // A try block is used in place of EXPECT_THROW so that the message can be checked too.
  try {
    rail::paint_icon(dummy, "x", 0, Qt::white);
    ADD_FAILURE() << "an unknown kind painted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown rail icon 'x'");
  }
}

TEST(RailIcon, UnknownKindFailsBeforeAnyWidgetExists) {
  QWidget parent;
  try {
    rail::RailIcon::create("x", std::nullopt, {}, std::nullopt, &parent);
    ADD_FAILURE() << "an unknown kind made an icon";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown rail icon 'x'");
  }
  // The kind is checked before construction, so a failed create leaves no half-made child in the
  // parent.
  EXPECT_TRUE(parent.findChildren<QWidget*>().isEmpty());
  // With no parent given, the caller owns the icon, hence the unique_ptr. In the fixture below the
  // button is the parent and owns it.
  std::unique_ptr<rail::RailIcon> icon(rail::RailIcon::create("mic"));
  EXPECT_EQ(icon->size(), QSize(18, 18));
  EXPECT_TRUE(icon->testAttribute(Qt::WA_TransparentForMouseEvents));
}

namespace {

// Member order matters. The button is destroyed first and takes the icon with it, while the flag
// and the clock that the icon uses still exist. The lambda captures this, so a Fixture must stay
// where it was built.
struct Fixture {
  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();
  bool reduced = false;
  QPushButton button{"General"};
  rail::RailIcon* icon = nullptr;

  Fixture() {
    icon = rail::RailIcon::create("sliders", std::nullopt, [this] { return reduced; }, std::nullopt, &button, clock);
    icon->follow(&button);
  }
  QTimer* timer() const { return icon->findChild<QTimer*>(); }
  // Calls the icon's filter directly, without involving the button. The cast goes through QObject,
  // where eventFilter is public. A false result lets the button handle the event as usual.
  void send(QEvent::Type type) {
    QEvent event(type);
    EXPECT_FALSE(static_cast<QObject*>(icon)->eventFilter(&button, &event));  // never consumed
  }
  void focus(Qt::FocusReason reason) {
    QFocusEvent event(QEvent::FocusIn, reason);
    QCoreApplication::sendEvent(&button, &event);
  }
  // The clock counts in seconds. step() is called by hand after each advance, so the tests need
  // neither the timer's ticks nor real waiting.
  void run_ms(double ms) {
    clock->advance(ms / 1000.0);
    icon->step();
  }
};

}  // namespace

TEST(RailIcon, MotionIsSteppedOnTheClockAndReversesFromWhereItIs) {
  Fixture f;
  ASSERT_NE(f.timer(), nullptr);
  EXPECT_FALSE(f.timer()->isActive());  // idle: no timer
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QCoreApplication::sendEvent(&f.button, &enter);
  EXPECT_TRUE(f.icon->animating());
  // The whole way forward takes 340 ms and the whole way back 280. A motion that starts in between
  // gets the share of time that matches the distance left, and progress is linear: 170 of 340 ms
  // is 0.5.
  EXPECT_EQ(f.icon->motion_ms(), 340);
  EXPECT_TRUE(f.timer()->isActive());
  f.run_ms(170);
  EXPECT_NEAR(f.icon->progress(), 0.5, 1e-9);
  // Leaving halfway: back from 0.5 in 280 × 0.5 ms.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&f.button, &leave);
  EXPECT_EQ(f.icon->motion_ms(), 140);
  f.run_ms(70);
  EXPECT_NEAR(f.icon->progress(), 0.25, 1e-9);
  // Entering again at 0.25: forward for 255 ms; a second Enter leaves the running motion alone.
  QCoreApplication::sendEvent(&f.button, &enter);
  // From 0.25 there is 0.75 left to go, and 340 × 0.75 = 255.
  EXPECT_EQ(f.icon->motion_ms(), 255);
  f.run_ms(100);
  QCoreApplication::sendEvent(&f.button, &enter);
  // After 100 of the 255 ms a restart would have shortened the motion to about 155. An unchanged
  // 255 shows that the repeated Enter was ignored, and the remaining 155 ms then end it exactly.
  EXPECT_EQ(f.icon->motion_ms(), 255);
  f.run_ms(155);
  EXPECT_DOUBLE_EQ(f.icon->progress(), 1.0);
  EXPECT_FALSE(f.icon->animating());
  EXPECT_FALSE(f.timer()->isActive());
  // Hovered and already there: nothing to run.
  QCoreApplication::sendEvent(&f.button, &enter);
  EXPECT_FALSE(f.icon->animating());
  // The button hides: at rest at once.
  f.button.show();
  // The button is shown first because hiding a widget that was never shown sends no hide event for
  // the icon to react to.
  f.button.hide();
  EXPECT_EQ(f.icon->progress(), 0.0);
  EXPECT_FALSE(f.icon->animating());
  EXPECT_FALSE(f.timer()->isActive());
}

TEST(RailIcon, KeyboardFocusAnimatesAClickDoesNot) {
  Fixture f;
  f.focus(Qt::MouseFocusReason);
  EXPECT_FALSE(f.icon->animating());
  EXPECT_EQ(f.icon->progress(), 0.0);
  f.focus(Qt::OtherFocusReason);
  EXPECT_FALSE(f.icon->animating());
  // These reasons come from the keyboard. Each pass returns to 0, so the next one starts from rest
  // and again gets the full 340 ms.
  for (const auto reason : {Qt::TabFocusReason, Qt::BacktabFocusReason, Qt::ShortcutFocusReason}) {
    f.focus(reason);
    EXPECT_TRUE(f.icon->animating()) << reason;
    EXPECT_EQ(f.icon->motion_ms(), 340);
    f.run_ms(340);
    EXPECT_EQ(f.icon->progress(), 1.0);
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(&f.button, &out);
    EXPECT_EQ(f.icon->motion_ms(), 280);
    f.run_ms(280);
    EXPECT_EQ(f.icon->progress(), 0.0);
  }
}

TEST(RailIcon, ReducedMotionJumpsToTheEnds) {
  Fixture f;
  f.reduced = true;
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QCoreApplication::sendEvent(&f.button, &enter);
  EXPECT_EQ(f.icon->progress(), 1.0);
  EXPECT_FALSE(f.icon->animating());
  EXPECT_FALSE(f.timer()->isActive());
  // Asked on every change: motion comes back as soon as it is allowed.
  f.reduced = false;
  f.send(QEvent::Leave);
  EXPECT_TRUE(f.icon->animating());
  f.reduced = true;
  // The Leave above had started a motion. With reduced motion back on, Enter must end that motion
  // as well as jump to 1.
  f.send(QEvent::Enter);
  EXPECT_EQ(f.icon->progress(), 1.0);
  EXPECT_FALSE(f.icon->animating());
  f.send(QEvent::Leave);
  EXPECT_EQ(f.icon->progress(), 0.0);
}

TEST(RailIcon, FollowsACheckableButton) {
  QPushButton page("Dictation");
  page.setCheckable(true);
  page.setChecked(true);
  std::unique_ptr<rail::RailIcon> icon(rail::RailIcon::create("mic", QColor::fromString(theme::CYAN)));
  // follow returns the icon itself, so it can be chained to create. It copies the checked state at
  // once, since no toggle signal would report a state that was set earlier.
  EXPECT_EQ(icon->follow(&page), icon.get());
  EXPECT_TRUE(icon->active());  // the present state at once
  page.setChecked(false);
  EXPECT_FALSE(icon->active());
  // click() toggles the checkable page back on, so changes made by code and by the user both reach
  // the icon.
  page.click();
  EXPECT_TRUE(icon->active());
  // Its own hide puts it at rest too.
  icon->show();
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  // The icon is not a child of the page here. The event still reaches it, so following does not
  // depend on parentage.
  QCoreApplication::sendEvent(&page, &enter);
  EXPECT_TRUE(icon->animating());
  icon->hide();
  EXPECT_FALSE(icon->animating());
  EXPECT_EQ(icon->progress(), 0.0);
}
