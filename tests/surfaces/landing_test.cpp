// The landing line: the span from two carets, the timeline, the mapping of a physical point to the
// logical pixels of the screen that holds it (seams and ratios included), the sheet that takes no
// input, and three frames of one landing.
#include "surfaces/landing.h"

#include "core/clock.h"
#include "core/log.h"
#include "render.h"
#include "surface_desktop.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <gtest/gtest.h>

namespace landing = vesk::surfaces::landing;
using landing::Landing;
using landing::Span;
using vesk::platform::Caret;
using vesk::platform::Rect;

// The table pins landing_span case by case. No result at all means no landing: that comes only
// from the end caret, when it is missing, outside the window or of a refused height (0 and 251
// here). A bad or distant start caret is never fatal; the span then collapses to the end caret,
// with both x values equal.
TEST(LandingSpan, RunsAlongOneLineOrCollapsesToTheEndCaret) {
  // Rect holds edges, not a size: 900 and 700 are the right and bottom. A caret at x 950 is
  // therefore outside, while one exactly at (900, 700) still counts as inside.
  const Rect window{100, 100, 900, 700};
  const Caret end{400, 300, 20};
  struct Case {
    const char* what;
    std::optional<Caret> start;
    std::optional<Caret> end;
    std::optional<Span> span;
  };
  // Span reads start x, end x, y, height. Two thresholds are tested on both sides. Across, 3 px
  // collapses and 4 px runs. Down, the limit follows the end caret's height: with 20 a start 10 px
  // higher runs and 11 px collapses, but raising only the end's height to 22 lets the same 11 px
  // run. The result takes y and height from the end caret.
  const std::vector<Case> cases = {
      {"no end caret", Caret{300, 300, 20}, std::nullopt, std::nullopt},
      {"end outside the window", Caret{300, 300, 20}, Caret{950, 300, 20}, std::nullopt},
      {"end of height 0", std::nullopt, Caret{400, 300, 0}, std::nullopt},
      {"end of height 251", std::nullopt, Caret{400, 300, 251}, std::nullopt},
      {"on the window's edge", std::nullopt, Caret{900, 700, 20}, Span{900, 900, 700, 20}},
      {"no start", std::nullopt, end, Span{400, 400, 300, 20}},
      {"3 px away", Caret{397, 300, 20}, end, Span{400, 400, 300, 20}},
      {"4 px away", Caret{396, 300, 20}, end, Span{396, 400, 300, 20}},
      {"to the left", Caret{600, 300, 20}, end, Span{600, 400, 300, 20}},
      {"10 px higher", Caret{200, 290, 20}, end, Span{200, 400, 300, 20}},
      {"11 px higher", Caret{200, 289, 20}, end, Span{400, 400, 300, 20}},
      {"11 px higher, taller end", Caret{200, 289, 20}, Caret{400, 300, 22}, Span{200, 400, 300, 22}},
      {"start outside the window", Caret{50, 300, 20}, end, Span{400, 400, 300, 20}},
  };
  for (const Case& c : cases) EXPECT_EQ(landing::landing_span(c.start, c.end, window), c.span) << c.what;
}

TEST(LandingFrame, DrawsThenGlowsThenFades) {
  struct Case {
    double t, draw, glow, fade;
    bool done;
  };
  // The line eases out as 1 - (1 - t / 0.45)^3, so it is quick at first and whole at 0.45 s, when
  // the glow is full. Glow and fade hold until 0.5 s, are half gone at 0.75 s and reach zero at 1
  // s, which is also when done turns true. A negative time gives the frame of time 0.
  for (const Case& c : std::vector<Case>{{0, 0, 0, 1, false},
                                         {-1, 0, 0, 1, false},
                                         {0.1, 1 - std::pow(1 - 0.1 / 0.45, 3), 0, 1, false},
                                         {0.25, 1 - std::pow(1 - 0.25 / 0.45, 3), 0, 1, false},
                                         {0.45, 1, 1, 1, false},
                                         {0.5, 1, 1, 1, false},
                                         {0.75, 1, 0.5, 0.5, false},
                                         {1.0, 1, 0, 0, true}}) {
    const landing::Frame f = landing::landing_frame(c.t);
    EXPECT_NEAR(f.draw, c.draw, 1e-12) << c.t;
    EXPECT_NEAR(f.glow, c.glow, 1e-12) << c.t;
    EXPECT_NEAR(f.fade, c.fade, 1e-12) << c.t;
    EXPECT_EQ(f.done, c.done) << c.t;
  }
  // Plain numbers beside the table's formula, so a slip in the formula itself would show: at 0.1
  // s, 1 - 0.778^3 is about 0.53.
  EXPECT_NEAR(landing::landing_frame(0.1).draw, 0.53, 0.005);
  EXPECT_NEAR(landing::landing_frame(0.25).draw, 0.91, 0.005);
}

namespace {
// The same names label the test screens and key the monitor maps, so a map entry reaches its
// screen only when both are spelled alike.
const QString PRIMARY = QStringLiteral("\\\\.\\DISPLAY1");
const QString RIGHT = QStringLiteral("\\\\.\\DISPLAY2");
}  // namespace

TEST(ToLogical, MapsToTheScreenThatHoldsThePointAtItsRatio) {
  // A 1920 × 1080 monitor at 125 % to the right of the primary: logical 1536 × 864 at (1920, 0).
  vesk::test::ScreenSet set({{PRIMARY, 0, 0, 1920, 1080, 1.0}, {RIGHT, 1920, 0, 1536, 864, 1.25}});
  QScreen* left = vesk::test::ScreenSet::screen(PRIMARY);
  QScreen* right = vesk::test::ScreenSet::screen(RIGHT);
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  const std::map<QString, Rect> none;
  const std::map<QString, Rect> monitors{{PRIMARY, Rect{0, 0, 1920, 1080}}, {RIGHT, Rect{1920, 0, 3840, 1080}}};

  // The offset inside the monitor is divided by the ratio and added to the screen's logical
  // origin: (2220 - 1920) / 1.25 = 240, 500 / 1.25 = 400, and the height 30 / 1.25 = 24.
  auto [screen, p] = landing::to_logical({2220, 500, 30}, std::nullopt, monitors);
  EXPECT_EQ(screen, right);
  EXPECT_EQ(p, (landing::Point{1920 + 240, 400, 24}));

  // The seam: the right monitor's first column is its own, not a tie won by the monitor to its left.
  std::tie(screen, p) = landing::to_logical({1920, 100, 30}, std::nullopt, monitors);
  EXPECT_EQ(screen, right);
  EXPECT_EQ(p, (landing::Point{1920, 80, 24}));
  std::tie(screen, p) = landing::to_logical({1919, 100, 30}, std::nullopt, monitors);
  EXPECT_EQ(screen, left);
  EXPECT_EQ(p, (landing::Point{1919, 100, 30}));

  // Below both: the nearer one; each coordinate rounded to the nearest whole number.
  std::tie(screen, p) = landing::to_logical({3000, 1300, 30}, std::nullopt, monitors);
  EXPECT_EQ(screen, right);
  std::tie(screen, p) = landing::to_logical({1922, 5, 5}, std::nullopt, monitors);
  EXPECT_EQ(p, (landing::Point{1922, 4, 4})) << "1921.6 → 1922, 4.0, 4.0";

  // The monitor map, when it names the screen, gives the physical bounds.
  const std::map<QString, Rect> moved{{RIGHT, Rect{2000, 0, 3920, 1080}}};
  std::tie(screen, p) = landing::to_logical({2300, 100, 30}, std::nullopt, moved);
  EXPECT_EQ(screen, right);
  EXPECT_EQ(p.x, 1920 + 240);
  std::tie(screen, p) = landing::to_logical({1950, 100, 30}, std::nullopt, moved);
  EXPECT_EQ(screen, left) << "in the gap before the moved monitor, nearer the primary's edge";
  std::tie(screen, p) = landing::to_logical({1990, 100, 30}, std::nullopt, moved);
  EXPECT_EQ(screen, right) << "in the gap, nearer the moved monitor";

  // Without a monitor map, the bounds come from the logical geometry times the ratio.
  std::tie(screen, p) = landing::to_logical({100, 120, 30}, std::nullopt, none);
  EXPECT_EQ(screen, left);
  EXPECT_EQ(p, (landing::Point{100, 120, 30}));

  // An empty list differs from std::nullopt, which the calls above pass and still get a screen.
  // Catching by hand, not with EXPECT_THROW, lets the message be checked too.
  try {
    landing::to_logical({10, 10, 10}, std::vector<QScreen*>{}, none);
    FAIL() << "no screen must fail";
  } catch (const landing::LandingError& e) {
    EXPECT_EQ(e.message(), "No screen is available for the landing");
  }
}

using LandingOnDesktop = vesk::test::SurfaceDesktopTest;

TEST_F(LandingOnDesktop, MapsOnTheDesktopsOwnMonitors) {
  QScreen* right = vesk::test::ScreenSet::screen(RIGHT);
  // Given the caret alone, the mapping has to find screens and monitors itself. At 150 % the
  // offset of 300 px becomes 200, giving x 2120, and the height 30 becomes 20.
  const auto [screen, p] = landing::to_logical({2220, 300, 30});
  EXPECT_EQ(screen, right);
  EXPECT_EQ(p, (landing::Point{2120, 200, 20}));
}

TEST(LandingSheet, TakesNoInputAndRunsOneSecond) {
  // Time moves only when the test advances this clock, and no event loop runs here, so frames
  // change only through the direct calls to advance().
  auto clock = std::make_shared<vesk::ManualClock>();
  Landing sheet(nullptr, clock);
  EXPECT_TRUE(sheet.windowFlags() & Qt::WindowTransparentForInput);
  EXPECT_TRUE(sheet.windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(sheet.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(sheet.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(sheet.span, Span{});
  EXPECT_EQ(sheet.frame.draw, 0.0);

  sheet.play(Span{300.5, 200, 400, 20});
  EXPECT_TRUE(sheet.isVisible());
  // The sheet is the span plus 28 px on each side: left 200 - 28 = 172, top 400 - 28 = 372, height
  // 20 + 56 = 76. The width 100.5 + 56 = 156.5 ends as a whole 156.
  EXPECT_EQ(sheet.geometry(), QRect(172, 372, 156, 76));
  EXPECT_EQ(sheet.span, (Span{128.5, 28, 28, 20})) << "leftwards, in the sheet's coordinates";
  EXPECT_TRUE(sheet.timer.isActive());
  EXPECT_EQ(sheet.timer.interval(), 16);
  clock->advance(0.5);
  sheet.advance();
  EXPECT_EQ(sheet.frame.glow, 1.0);
  EXPECT_TRUE(sheet.isVisible());
  // This brings the total to 1 s, the first time at which the frame is done, so the sheet must
  // hide and stop its timer by itself.
  clock->advance(0.5);
  sheet.advance();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_FALSE(sheet.timer.isActive());

  sheet.play(Span{300, 200, 400, 20});
  sheet.hide();
  EXPECT_FALSE(sheet.timer.isActive()) << "any hide stops the timer";

  sheet.reduced = true;
  sheet.play(Span{300, 200, 400, 20});
  EXPECT_FALSE(sheet.isVisible()) << "reduced motion draws nothing";
}

TEST(LandingSheet, AFailureIsLoggedAndGoesNoFurther) {
  QStringList lines;
  const int observer = vesk::log::add_observer([&](vesk::log::Level, const QString& m) { lines << m; });
  Landing sheet;
  const bool played = landing::land(sheet, Caret{300, 300, 20}, Caret{400, 300, 20}, Rect{0, 0, 1000, 800},
                                    std::vector<QScreen*>{});
  // The observer writes to the local list by reference, so it has to go before the test returns
  // and the list is destroyed.
  vesk::log::remove_observer(observer);
  EXPECT_FALSE(played);
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_TRUE(lines.contains("landing skipped: no_screen")) << lines.join("\n").toStdString();
  EXPECT_FALSE(landing::land(sheet, std::nullopt, std::nullopt, Rect{0, 0, 1000, 800})) << "no end caret: no landing";
}

TEST_F(LandingOnDesktop, PlaysOnTheCaretsScreenWithoutTakingTheFocusAndRendersThreeFrames) {
  const vesk::platform::Target before = vesk::platform::capture_target();
  auto clock = std::make_shared<vesk::ManualClock>();
  Landing sheet(nullptr, clock);
  // Asking for winId() makes Qt create the native window now, so the no-activate style can be
  // checked before the sheet is ever shown.
  const auto id = static_cast<vesk::os::Hwnd>(sheet.winId());
  ASSERT_FALSE(desk->set_window_long_calls().empty());
  EXPECT_EQ(desk->set_window_long_calls().front().window, id);
  EXPECT_TRUE(desk->set_window_long_calls().front().value & vesk::os::WS_EX_NOACTIVATE);

  // Carets on the 150 % monitor, the run 300 physical px long: 200 logical.
  ASSERT_TRUE(landing::land(sheet, Caret{2220, 300, 30}, Caret{2520, 300, 30}, Rect{2000, 100, 3600, 1000}));
  EXPECT_EQ(sheet.geometry(), QRect(2120 - 28, 200 - 28, 200 + 56, 20 + 56));
  EXPECT_EQ(sheet.screen(), vesk::test::ScreenSet::screen(RIGHT));
  EXPECT_EQ(vesk::platform::capture_target(), before);

  for (const auto& [t, name] : std::vector<std::pair<double, QString>>{
           {0.2, "landing_0.2s"}, {0.5, "landing_0.5s"}, {0.8, "landing_0.8s"}}) {
    // Setting the frame directly makes each picture independent of the clock and timer: the line
    // still growing, the full glow, then the fade.
    sheet.frame = landing::landing_frame(t);
    QImage image(sheet.size() * 3, QImage::Format_ARGB32_Premultiplied);
    // With three device pixels per logical one, the painting below keeps the sheet's logical
    // coordinates while the picture comes out three times larger.
    image.setDevicePixelRatio(3);
    image.fill(QColor(0xFA, 0xFA, 0xF7));
    {
      // The inner scope ends this painter before render() opens its own on the same image; an
      // image takes only one painter at a time. The words and the caret bar use the sheet's
      // coordinates, where the 200 px run goes from 28 to 228.
      QPainter p(&image);
      QFont font("DejaVu Sans");
      font.setPixelSize(14);
      p.setFont(font);
      p.setPen(QColor(0x22, 0x22, 0x22));
      p.drawText(QRectF(28, 28, 200, 20), Qt::AlignVCenter | Qt::AlignLeft, "the words just placed");
      p.fillRect(QRectF(228, 28, 1, 20), QColor(0x22, 0x22, 0x22));
    }
    // DrawChildren without DrawWindowBackground keeps the sheet from filling over the words
    // already painted.
    sheet.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    ASSERT_TRUE(vesk::test::save_render(image, name));
  }
  // A collapsed span draws no line, only the glow from 0.45 s.
  sheet.play(Span{500, 500, 400, 20});
  // At 0.3 s a real run would already be drawn to 1 - (1/3)^3, about 0.96, so a blank picture
  // shows that the collapse, not an early frame, suppresses the line.
  sheet.frame = landing::landing_frame(0.3);
  QImage quiet(sheet.size(), QImage::Format_ARGB32_Premultiplied);
  quiet.fill(Qt::transparent);
  sheet.render(&quiet, QPoint(), QRegion(), QWidget::DrawChildren);
  QImage empty(sheet.size(), QImage::Format_ARGB32_Premultiplied);
  empty.fill(Qt::transparent);
  EXPECT_EQ(quiet, empty);
}
