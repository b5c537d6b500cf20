// The guide card: what it says, where it goes, how it docks and that it never takes the keyboard.
#include "tour/tour_coach.h"

#include "render.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QScreen>

namespace vesk::tour {
namespace {

// Runs the hint function through step, phase, whether the pill is expanded, and the choice made so
// far. The second part of each expected hint names what the card should point at.
TEST(CoachHint, SaysWhatToDoNextOnlyWhileRecordingOnCoachedSteps) {
  using Hint = std::optional<CoachHint>;
  const QString rest = QStringLiteral("Rest the pointer on the pill to see its buttons.");
  struct Case {
    const char* step;
    const char* phase;
    bool expanded;
    std::optional<QString> language, style;
    Hint hint;
  };
  // Translate and polish move through three hints while recording: with the pill collapsed, rest
  // the pointer on it; once expanded, point at the button; after a choice, point back at the pill
  // and say how to finish. Friendly is lower-cased inside its sentence, while German keeps its
  // capital. Any phase other than recording gives no hint, even with a style already chosen.
  const Case cases[] = {
      {"dictate", "recording", false, {}, {}, CoachHint{"Say a sentence, then press F8 again.", "pill"}},
      {"dictate", "transcribing", false, {}, {}, std::nullopt},
      {"translate", "recording", false, {}, {}, CoachHint{rest, "pill"}},
      {"translate", "recording", true, {}, {}, CoachHint{"Press Translate and choose a language.", "translate"}},
      {"translate", "recording", true, QStringLiteral("German"), {},
       CoachHint{"Now speak. Vesk writes it in German. Press F8 to finish.", "pill"}},
      {"translate", "idle", true, {}, {}, std::nullopt},
      {"polish", "recording", false, {}, {}, CoachHint{rest, "pill"}},
      {"polish", "recording", true, {}, {}, CoachHint{"Press Polish and choose a style.", "polish"}},
      {"polish", "recording", true, {}, QStringLiteral("Friendly"),
       CoachHint{"Now speak. Vesk makes it friendly when you press F8.", "pill"}},
      {"polish", "success", true, {}, QStringLiteral("Friendly"), std::nullopt},
      {"welcome", "recording", true, {}, {}, std::nullopt},
      {"read", "recording", true, {}, {}, std::nullopt},
      {"anywhere", "recording", true, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.phase);
    EXPECT_EQ(coach_hint(QString::fromLatin1(c.step), QString::fromLatin1(c.phase), c.expanded, c.language, c.style,
                         QStringLiteral("F8")),
              c.hint);
  }
}

// The card sits 12 px from its target, centred on it, and keeps 8 px from the edges of the area.
TEST(CoachPosition, AboveBelowAndClampedToTheArea) {
  const QRectF area(0, 0, 1920, 1080);
  struct Case {
    const char* name;
    QRectF target;
    QSizeF size;
    QRectF area;
    CoachPlace place;
  };
  // In the first case x is 900 + 48 - 100 = 848 and y is 900 - 12 - 60 = 828. With the target at
  // 70 the top would be -2, less than 8, so the card goes below at 70 + 40 + 12 = 122; at 80 it is
  // exactly 8 and stays above. In the narrow area the right limit is 200 - 8 - 300 = -108, so the
  // left limit of 8 has to win. The last case shows that the limits move with the area's own
  // origin.
  const Case cases[] = {
      {"above, centred", {900, 900, 96, 40}, {200, 60}, area, {848, 828, false}},
      {"no room above", {900, 70, 96, 40}, {200, 60}, area, {848, 122, true}},
      {"exactly room above", {900, 80, 96, 40}, {200, 60}, area, {848, 8, false}},
      {"left edge", {0, 900, 40, 40}, {200, 60}, area, {8, 828, false}},
      {"right edge", {1900, 900, 20, 40}, {200, 60}, area, {1712, 828, false}},
      {"wider than the room: lower bound wins", {50, 900, 20, 40}, {300, 60}, QRectF(0, 0, 200, 1080), {8, 828, false}},
      {"area offset", {2900, 150, 96, 40}, {200, 60}, QRectF(1920, 100, 1920, 1080), {2848, 202, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(coach_position(c.target, c.size, c.area), c.place) << c.name;
}

// The coach asks for its hint through a callback that reads answer at each call, so a case changes
// answer and then calls refresh.
struct CoachFixture : ::testing::Test {
  // There are two ways to have nothing to show: no hint at all, or a hint whose target has no
  // rectangle.
  std::optional<std::pair<QString, std::optional<QRectF>>> answer;
  TourCoach coach{[this] { return answer; }};
  // Targets are placed relative to the available area, so a taskbar or a screen that does not
  // start at 0 does not shift the expected results.
  QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
};

TEST_F(CoachFixture, FollowsAboveThenFlipsBelowMovingTheTailsRoom) {
  const QRectF target(screen.left() + 900, screen.top() + 700, 96, 40);
  answer = std::make_pair(QStringLiteral("Say a sentence, then press Right Ctrl again."), target);
  coach.follow(true);
  EXPECT_TRUE(coach.following());
  ASSERT_TRUE(coach.isVisible());
  EXPECT_FALSE(coach.below());
  // The side facing the target has 20 px of margin instead of 12; the extra 8 make room for the
  // tail.
  EXPECT_EQ(coach.layout()->contentsMargins().bottom(), 20);
  EXPECT_EQ(coach.layout()->contentsMargins().top(), 12);
  // QRect::bottom() is the last row inside the rectangle, so 1 is added to get the edge that must
  // lie 12 px above the target.
  EXPECT_EQ(coach.geometry().bottom() + 1, int(target.top()) - 12);
  EXPECT_NEAR(coach.x() + coach.tail_x(), target.center().x(), 1.0) << "the tail points at the target's centre";
  const int height = coach.height();
  renders::render(&coach, QStringLiteral("coach-above"));

  // Only 20 px remain above the target now, less than the 12 px gap plus the 8 px edge margin and
  // any card height, so the card has to flip.
  answer->second = QRectF(screen.left() + 900, screen.top() + 20, 96, 40);
  coach.refresh();
  EXPECT_TRUE(coach.below());
  EXPECT_EQ(coach.layout()->contentsMargins().top(), 20);
  EXPECT_EQ(coach.layout()->contentsMargins().bottom(), 12);
  EXPECT_EQ(coach.y(), screen.top() + 20 + 40 + 12);
  EXPECT_EQ(coach.height(), height) << "only the tail's room moved";
  renders::render(&coach, QStringLiteral("coach-below"));

  // Near the left edge: 8 px inside the area, the tail's tip at least 22 px in.
  answer->second = QRectF(screen.left(), screen.top() + 700, 10, 40);
  coach.refresh();
  // The target's centre is 5 px from the screen's left edge, outside the card that starts at 8.
  // The tail cannot point at it and stops at its limit from the card's side.
  EXPECT_EQ(coach.x(), screen.left() + 8);
  EXPECT_GE(coach.tail_x(), 22.0);
  EXPECT_LE(coach.tail_x(), coach.width() - 22.0);
}

// Refreshing with an unchanged hint must not set the label again; the counter makes such needless
// sets visible.
TEST_F(CoachFixture, TextIsSetOnlyWhenItChangesAndNothingHidesIt) {
  answer = std::make_pair(QStringLiteral("Press Polish and choose a style."), QRectF(screen.left() + 500, screen.top() + 500, 40, 40));
  coach.follow(true);
  const int sets = coach.text_sets();
  for (int i = 0; i < 5; ++i) coach.refresh();
  EXPECT_EQ(coach.text_sets(), sets);
  answer.reset();
  coach.refresh();
  EXPECT_FALSE(coach.isVisible());
  answer = std::make_pair(QStringLiteral("x"), std::nullopt);
  coach.refresh();
  EXPECT_FALSE(coach.isVisible()) << "a hint without a rectangle hides the card";
}

// Docking fixes the card's text and place, so a hint that arrives through refresh must not move or
// reword it.
TEST_F(CoachFixture, DockedIgnoresRefreshButFollowOffHidesIt) {
  coach.dock(QStringLiteral("Open any app, click where you type, press Right Ctrl and say a sentence."),
             QRect(0, 0, 1920, 1040), QStringLiteral("right"));
  EXPECT_TRUE(coach.docked());
  EXPECT_TRUE(coach.action_row()->isVisible());
  // In this 1920 by 1040 area the card's edges lie at 1896 and 1016, 24 px in from the right and
  // the bottom.
  EXPECT_EQ(coach.geometry().right() + 1, 1920 - 24);
  EXPECT_EQ(coach.geometry().bottom() + 1, 1040 - 24);
  // A docked card points at nothing, so neither side keeps room for a tail.
  EXPECT_EQ(coach.layout()->contentsMargins().top(), 12);
  EXPECT_EQ(coach.layout()->contentsMargins().bottom(), 12);
  renders::render(&coach, QStringLiteral("coach-docked"));
  const QRect docked = coach.geometry();
  answer = std::make_pair(QStringLiteral("other"), QRectF(500, 500, 40, 40));
  coach.refresh();
  EXPECT_EQ(coach.geometry(), docked);
  EXPECT_NE(coach.text(), QStringLiteral("other"));
  // Docking again while docked replaces both the text and the side.
  coach.dock(QStringLiteral("left"), QRect(0, 0, 1920, 1040), QStringLiteral("left"));
  EXPECT_EQ(coach.x(), 24);
  coach.follow(false);
  EXPECT_FALSE(coach.isVisible());
  coach.undock();
  EXPECT_FALSE(coach.docked());
  // The card is already hidden, so isVisible() would be false for the row whatever undock did.
  // isHidden() reports the row's own state.
  EXPECT_TRUE(coach.action_row()->isHidden());
}

// The user is typing in another app while the card shows, so neither showing it nor clicking it
// may move the keyboard focus there.
TEST_F(CoachFixture, NeverTakesTheFocus) {
  EXPECT_TRUE(coach.windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(coach.windowFlags() & Qt::Tool);
  EXPECT_TRUE(coach.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(coach.focusPolicy(), Qt::NoFocus);
  // A click gives focus according to the policy of the child that was hit, so the card's own
  // NoFocus does not cover its buttons.
  for (QWidget* child : coach.action_row()->findChildren<QWidget*>()) EXPECT_EQ(child->focusPolicy(), Qt::NoFocus);
}

}  // namespace
}  // namespace vesk::tour
