// Overlay placement: stored positions, caret trust, and the caret and docked positions.

#include "platform/placement.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesk::test {
namespace {

namespace pl = platform::placement;
using platform::Caret;

// A missing, empty or unknown value falls back to the bottom centre, and matching is exact down to
// letter case. "caret" stays as it is when normalized but still has an anchor, the centre.
TEST(Placement, StoredPositions) {
  struct Case {
    std::optional<QString> stored;
    QString anchor;
    QString normalized;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "center", "bottom-center"},
      {"", "center", "bottom-center"},
      {"caret", "center", "caret"},
      {"bottom", "center", "bottom-center"},
      {"bottom-left", "left", "bottom-left"},
      {"bottom-center", "center", "bottom-center"},
      {"bottom-right", "right", "bottom-right"},
      {"top-right", "center", "bottom-center"},
      {"Bottom-Left", "center", "bottom-center"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>").toStdString());
    EXPECT_EQ(pl::dock_anchor(c.stored), c.anchor);
    EXPECT_EQ(pl::normalize_position(c.stored), c.normalized);
  }
}

// Both edges of the window count as inside: x = 1920 and y = 1080 pass, 1921 and 1081 do not. The
// height must be from 1 to 250.
TEST(Placement, ValidCaret) {
  const platform::Rect window{0, 0, 1920, 1080};
  struct Case {
    std::optional<Caret> caret;
    bool valid;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},         {Caret{1000, 500, 20}, true},  {Caret{0, 0, 1}, true},
      {Caret{1920, 1080, 250}, true}, {Caret{1000, 500, 0}, false}, {Caret{1000, 500, 251}, false},
      {Caret{-1, 500, 20}, false},   {Caret{1921, 500, 20}, false}, {Caret{1000, 1081, 20}, false},
      {Caret{1000, -1, 20}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::valid_caret(c.caret, window), c.valid);
}

TEST(Placement, DockedX) {
  const pl::Area work{0, 0, 1919, 1039};
  // The default margin is 22: 1919 - 346 - 22 = 1551. With a margin of 18 the same sum gives 1555.
  // The centre ignores the margin, (1919 - 346) / 2 = 786.5, and an unknown anchor docks at the
  // left.
  EXPECT_DOUBLE_EQ(pl::docked_x(work, 346, "right"), 1551);
  EXPECT_DOUBLE_EQ(pl::docked_x(work, 346, "center"), 786.5);
  EXPECT_DOUBLE_EQ(pl::docked_x(work, 346, "left"), 22);
  EXPECT_DOUBLE_EQ(pl::docked_x(work, 346, "anything"), 22);
  EXPECT_DOUBLE_EQ(pl::docked_x(work, 346, "right", 18), 1555);
  EXPECT_DOUBLE_EQ(pl::docked_x({100, 0, 500, 0}, 100, "left", 18), 118);
}

TEST(Placement, Position) {
  const platform::Rect window{0, 0, 1920, 1080};
  const pl::Area work{0, 0, 1919, 1039};
  struct Case {
    const char* name;
    std::optional<Caret> caret;
    pl::Size size;
    QString anchor;
    std::pair<int, int> expected;
  };
  // An empty size stands for the default of 346 by 114, so a docked surface has y = 1039 - 114 -
  // 22 = 903. Near a caret the offsets are -27 and +8, as in 1000 - 27 = 973 and 500 + 8 = 508. At
  // y = 1000 the surface would end at 1008 + 114 = 1122, past 1039, so it goes above. Clamping on
  // the right gives 1919 - 346 = 1573, and a surface too large for the area keeps its left or top
  // edge in view.
  const std::vector<Case> cases = {
      {"below the caret", Caret{1000, 500, 20}, {}, "left", {973, 508}},
      {"flipped above the caret line", Caret{1000, 1000, 20}, {}, "left", {973, 874}},
      {"no caret, docked right", std::nullopt, {}, "right", {1551, 903}},
      {"no caret, docked centre (786.5 truncated)", std::nullopt, {}, "center", {786, 903}},
      {"no caret, docked left", std::nullopt, {}, "left", {22, 903}},
      {"a caret 0 high docks", Caret{1000, 500, 0}, {}, "right", {1551, 903}},
      {"a caret 251 high docks", Caret{1000, 500, 251}, {}, "right", {1551, 903}},
      {"a caret outside the window docks", Caret{2500, 500, 20}, {}, "center", {786, 903}},
      {"a surface wider than the work area sits at its left", std::nullopt, {2000, 114}, "right", {0, 903}},
      {"clamped into the work area on the left", Caret{10, 500, 20}, {}, "left", {0, 508}},
      {"clamped on the right", Caret{1900, 500, 20}, {}, "left", {1573, 508}},
      {"a surface taller than the work area sits at its top", std::nullopt, {346, 1200}, "left", {22, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero origins and a ratio of 1 make physical and logical coordinates equal, so this table
    // tests the placement rules without scaling.
    EXPECT_EQ(pl::position(c.caret, window, {0, 0}, {0, 0}, work, 1.0, c.size, c.anchor), c.expected);
  }
}

TEST(Placement, SecondMonitorWithScaling) {
  // Physical origin (1920, 0), logical origin (1920, 0), ratio 1.5: x = 2293 and y = 208 before clamping.
  const platform::Rect window{1920, 0, 3840, 1080};
  const pl::Area roomy{1920, 0, 4000, 2000};
  // Physical distances from the origin are divided by the ratio before the offsets are added: 1920
  // + 600 / 1.5 - 27 = 2293 and 300 / 1.5 + 8 = 208.
  EXPECT_EQ(pl::position(Caret{2520, 300, 30}, window, {1920, 0}, {1920, 0}, roomy, 1.5),
            (std::pair<int, int>{2293, 208}));
  // Its own work area (1280 x 720 logical) leaves the same point in place.
  EXPECT_EQ(pl::position(Caret{2520, 300, 30}, window, {1920, 0}, {1920, 0}, {1920, 0, 3199, 719}, 1.5),
            (std::pair<int, int>{2293, 208}));
}

TEST(Placement, ACaretAtTheFarEdgeOfTheCoordinateRangeIsClampedIntoTheWorkArea) {
  // Adding the surface's height of 114 to this y would overflow an int, so the sum needs a wider
  // type. The expected y is the lowest that fits, 1039 - 114 = 925.
  const int far = std::numeric_limits<int>::max() - 10;
  EXPECT_EQ(pl::position(Caret{1000, far, 20}, {0, 0, 1920, std::numeric_limits<int>::max()}, {0, 0}, {0, 0},
                         {0, 0, 1919, 1039}, 1.0),
            (std::pair<int, int>{973, 925}));
}

TEST(Placement, AScreenWithoutAPixelRatioDocks) {
  const platform::Rect window{0, 0, 1920, 1080};
  // A caret cannot be scaled by zero, a negative number or NaN, so a caret that is valid otherwise
  // is ignored and the surface docks at the left, the default anchor.
  for (const double ratio : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(pl::position(Caret{1000, 500, 20}, window, {0, 0}, {0, 0}, {0, 0, 1919, 1039}, ratio),
              (std::pair<int, int>{22, 903}))
        << ratio;
  }
}

// Only a negative half can tell truncation from rounding down, since 786.5 becomes 786 either way.
TEST(Placement, TruncatesTowardZero) {
  // A work area reaching left of the origin: the docked centre −100.5 becomes −100, not −101.
  const auto [x, y] = pl::position(std::nullopt, {}, {0, 0}, {0, 0}, {-201, 0, 146, 1039}, 1.0, {146, 114}, "center");
  EXPECT_EQ(x, -100);  // -201 + (347 - 146) / 2 = -100.5
  EXPECT_EQ(y, 903);
}

}  // namespace
}  // namespace vesk::test
