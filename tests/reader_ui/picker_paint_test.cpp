// The picker's strokes as recorded: the start marker's bar and underline (place, direction, length,
// alphas and their cap), the line underline, the region outline with its brackets, that every helper
// leaves the painter as it found it, and the blur's sizes.
#include "reader/ui/picker_paint.h"

#include "recording_device.h"
#include "surfaces/render.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace ui = vesk::reader::ui;
using vesk::test::RecordingDevice;
using vesk::test::Stroke;

namespace {

// The inner block ends the painter before the strokes are read and before the device it paints on
// goes away.
std::vector<Stroke> record(const std::function<void(QPainter&)>& paint) {
  RecordingDevice device;
  {
    QPainter p(&device);
    paint(p);
  }
  return device.strokes();
}

// Paint order is kept, so the tests can address a stroke by its index: for the start marker 0 to 2
// are the halo, 3 the core and 4 the underline.
std::vector<Stroke> lines_of(const std::vector<Stroke>& strokes) {
  std::vector<Stroke> out;
  for (const Stroke& s : strokes) {
    if (s.kind == Stroke::line) out.push_back(s);
  }
  return out;
}

}  // namespace

// The bar stands 4.25 px outside the edge where reading starts: 100 - 4.25 = 95.75 from the left,
// or 400 + 4.25 = 404.25 from the right. The underline begins at the bar and runs over the text,
// so its end is 160 px to the right or to the left.
TEST(StartMarker, StandsBeforeTheFirstLetterAndRunsInTheReadingDirection) {
  struct Case {
    bool rtl;
    double bar_x;
    double underline_end;
  };
  const QRectF line(100, 50, 300, 20);  // 20 px high: a 160 px underline
  for (const Case& c : {Case{false, 95.75, 95.75 + 160}, Case{true, 404.25, 404.25 - 160}}) {
    const auto lines = lines_of(record([&](QPainter& p) { ui::paint_start_marker(p, line, c.rtl); }));
    ASSERT_EQ(lines.size(), 5u) << "three halo strokes, the core and the underline";
    // Halo and core share one segment, from 53.2 to 69.2 for this line, and differ in width and
    // alpha alone.
    for (int i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(lines[i].segment.x1(), c.bar_x) << c.rtl;
      EXPECT_DOUBLE_EQ(lines[i].segment.y1(), 50 + 0.16 * 20);
      EXPECT_DOUBLE_EQ(lines[i].segment.y2(), 50 + 0.96 * 20);
      EXPECT_EQ(lines[i].pen.capStyle(), Qt::RoundCap);
    }
    const Stroke& underline = lines[4];
    EXPECT_DOUBLE_EQ(underline.segment.x1(), c.bar_x);
    EXPECT_DOUBLE_EQ(underline.segment.y1(), 50 + 0.96 * 20 + 1) << "1 px below the bar";
    EXPECT_DOUBLE_EQ(underline.segment.x2(), c.underline_end);
    EXPECT_DOUBLE_EQ(underline.width(), 2.0);
    // The underline is drawn with a gradient, so its strength is read from the colour stops, not
    // from the pen's colour.
    const QGradientStops stops = underline.stops();
    ASSERT_EQ(stops.size(), 2);
    EXPECT_EQ(stops.front().second.alpha(), 220);
    EXPECT_EQ(stops.back().second.alpha(), 0) << "it fades out along its length";
  }
}

// Strength multiplies the unrounded alphas, and the fraction is cut afterwards. At 1.7 the outer
// halo is 63, which the already truncated 37 could not give (37 × 1.7 = 62.9). The core would
// reach 399 and the underline 374, so both stop at 255.
TEST(StartMarker, AlphasFollowTheStrengthTruncatedAndCapped) {
  struct Case {
    double strength;
    std::vector<int> bar;  // halo outer to inner, then the core
    int underline;
  };
  for (const Case& c : {Case{1.0, {37, 75, 127, 235}, 220}, Case{0.6, {22, 45, 76, 141}, 132},
                        Case{1.7, {63, 127, 216, 255}, 255}}) {
    const auto lines = lines_of(record([&](QPainter& p) { ui::paint_start_marker(p, QRectF(10, 10, 200, 30), false, c.strength); }));
    ASSERT_EQ(lines.size(), 5u);
    const std::vector<double> widths = {9.5, 7, 4.5, 2.5};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(lines[i].alpha(), c.bar[i]) << c.strength << " stroke " << i;
      EXPECT_DOUBLE_EQ(lines[i].width(), widths[i]);
      // The mask drops the alpha byte, leaving the one colour that the four strokes share.
      EXPECT_EQ(lines[i].pen.color().rgb() & 0xFFFFFF, 0x5CE1F2u);
    }
    EXPECT_EQ(lines[4].stops().front().second.alpha(), c.underline) << c.strength;
  }
}

// The length is eight times the line height, held between 90 and 260. A height of 10 would give 80
// and is raised to 90, and 40 would give 320 and is cut to 260. The heights 11.25 and 32.5 meet
// the bounds exactly.
TEST(StartMarker, UnderlineLengthFollowsTheLineHeightWithinItsBounds) {
  for (const auto& [height, length] : {std::pair{10.0, 90.0}, std::pair{20.0, 160.0}, std::pair{40.0, 260.0},
                                       std::pair{5.0, 90.0}, std::pair{11.25, 90.0}, std::pair{32.5, 260.0}}) {
    EXPECT_DOUBLE_EQ(ui::marker_underline_length(height), length) << height;
    // The line is just 50 px wide, so an underline of 90 px or more shows that the length does not
    // depend on the width of the text.
    const auto lines = lines_of(record([&](QPainter& p) { ui::paint_start_marker(p, QRectF(300, 0, 50, height), false); }));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_DOUBLE_EQ(lines[4].segment.length(), length) << height;
  }
}

// Both helpers take an optional rectangle, so a caller without a line can pass nullopt. The record
// must be wholly empty: a stroke with alpha 0 would still be recorded and fail here.
TEST(MarksOnText, NothingIsPaintedWithoutStrengthOrALine) {
  const std::optional<QRectF> line = QRectF(10, 10, 100, 20);
  struct Case {
    const char* what;
    std::optional<QRectF> rect;
    double strength;
  };
  for (const Case& c : {Case{"strength 0", line, 0.0}, Case{"negative strength", line, -1.0},
                        Case{"no rectangle", std::nullopt, 1.0}, Case{"empty rectangle", QRectF(10, 10, 0, 20), 1.0}}) {
    EXPECT_TRUE(record([&](QPainter& p) { ui::paint_start_marker(p, c.rect, false, c.strength); }).empty()) << c.what;
    EXPECT_TRUE(record([&](QPainter& p) { ui::paint_line_underline(p, c.rect, c.strength); }).empty()) << c.what;
  }
}

// The line ends at y = 30 + 18 = 48, so the strokes lie at 50 and span the line's full width.
// Alphas scale and truncate: 24 × 1.7 = 40.8 gives 40, and at strength 4 the last two, 280 and
// 520, are capped at 255.
TEST(LineUnderline, ThreeGlowStrokesAndACoreTwoPixelsUnderTheLine) {
  for (const auto& [strength, alphas] : {std::pair{1.0, std::vector<int>{24, 40, 70, 130}},
                                         std::pair{1.7, std::vector<int>{40, 68, 119, 221}},
                                         std::pair{4.0, std::vector<int>{96, 160, 255, 255}}}) {
    const auto lines = lines_of(record([&](QPainter& p) { ui::paint_line_underline(p, QRectF(20, 30, 200, 18), strength); }));
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<double> widths = {7, 4.5, 2.2, 1.6};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(lines[i].alpha(), alphas[i]) << strength << " stroke " << i;
      EXPECT_DOUBLE_EQ(lines[i].width(), widths[i]);
      EXPECT_EQ(lines[i].segment, QLineF(20, 50, 220, 50));
    }
  }
}

TEST(RegionOutline, GlowsWidestFirstThenTheLineThenOneBentPathPerCorner) {
  const QRectF region(100, 100, 300, 200);
  const auto strokes = record([&](QPainter& p) { ui::paint_selection_frame(p, region); });
  std::vector<std::pair<double, int>> outlines;
  std::vector<Stroke> corners;
  for (const Stroke& s : strokes) {
    // Brackets are told from outlines by shape and pen: a path with a 3 px pen is a bracket. One
    // glow is 3 px wide too, so it counts as an outline just as long as it is drawn as a
    // rectangle.
    if (s.kind == Stroke::rect || (s.kind == Stroke::path && s.pen.widthF() != 3.0)) {
      outlines.emplace_back(s.width(), s.alpha());
      EXPECT_EQ(s.brush.style(), Qt::NoBrush);
    } else if (s.kind == Stroke::path) {
      corners.push_back(s);
    }
  }
  // Pairs of width and alpha in paint order. The wide, faint glows come first so that the opaque
  // 1.4 px line lies on top of them.
  const std::vector<std::pair<double, int>> expected = {{9, 10}, {7, 16}, {5, 24}, {3, 34}, {1.4, 255}};
  EXPECT_EQ(outlines, expected);
  ASSERT_EQ(corners.size(), 4u);
  for (const Stroke& c : corners) {
    EXPECT_EQ(c.alpha(), 255);
    EXPECT_EQ(c.pen.capStyle(), Qt::RoundCap);
    EXPECT_EQ(c.pen.joinStyle(), Qt::RoundJoin);
    EXPECT_TRUE(region.contains(c.bounds)) << "nothing pokes outside the corner";
    EXPECT_DOUBLE_EQ(c.bounds.width(), 16);
    EXPECT_DOUBLE_EQ(c.bounds.height(), 16);
  }
  // The region's far corner is (400, 300), and a 16 px square ending there starts at (384, 284).
  // The order of the brackets matters here, since the bottom-right one is expected last.
  EXPECT_EQ(corners[3].bounds, QRectF(384, 284, 16, 16)) << "the bottom-right bracket ends on the corner";
}

TEST(PickerStrokes, EveryHelperLeavesThePainterAsItFoundIt) {
  QImage image(400, 300, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  // Width, style, cap and join all differ from a default QPen, so a helper that put back defaults
  // instead of the caller's pen would be caught.
  const QPen pen(QColor(1, 2, 3, 4), 11, Qt::DashLine, Qt::FlatCap, Qt::MiterJoin);
  const QBrush brush(QColor(5, 6, 7));
  p.setPen(pen);
  p.setBrush(brush);
  // Plus is not the painter's default mode either, for the same reason as the pen.
  p.setCompositionMode(QPainter::CompositionMode_Plus);
  const std::vector<std::pair<const char*, std::function<void()>>> helpers = {
      {"corner ticks", [&] { ui::paint_corner_ticks(p, QRectF(10, 10, 100, 80)); }},
      {"selection frame", [&] { ui::paint_selection_frame(p, QRectF(10, 10, 100, 80)); }},
      {"glowing line", [&] { ui::paint_glowing_vline(p, 40, 10, 60); }},
      {"fading underline", [&] { ui::paint_fading_underline(p, 40, 70, -1, 30); }},
      {"start marker", [&] { ui::paint_start_marker(p, QRectF(50, 50, 100, 20), true, 1.7); }},
      {"line underline", [&] { ui::paint_line_underline(p, QRectF(50, 50, 100, 20), 0.6); }},
  };
  // The helpers share one painter and the checks do not stop the loop, so after a leak later names
  // may fail as well. The first name reported is the one to look at.
  for (const auto& [name, paint] : helpers) {
    paint();
    EXPECT_EQ(p.pen(), pen) << name;
    EXPECT_EQ(p.brush(), brush) << name;
    EXPECT_EQ(p.compositionMode(), QPainter::CompositionMode_Plus) << name;
  }
}

TEST(PickerFont, SegoeUiAtAPixelSize) {
  const QFont f = ui::picker_font(13, QFont::DemiBold);
  // family() returns the family that was asked for, not the font that was matched, so this holds
  // on a machine without Segoe UI.
  EXPECT_EQ(f.family(), "Segoe UI");
  EXPECT_EQ(f.pixelSize(), 13);
  EXPECT_EQ(f.weight(), QFont::DemiBold);
  EXPECT_EQ(ui::picker_font(11).weight(), QFont::Normal);
}

TEST(Blur, KeepsTheSizeAndSoftensAnEdge) {
  // The sizes go down to a single pixel, where a step that shrinks the image could end at zero,
  // and include 37 × 5, which is odd both ways.
  for (const QSize size : {QSize(2, 2), QSize(1, 1), QSize(1920, 1080), QSize(37, 5)}) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    EXPECT_EQ(ui::blurred(image).size(), size);
  }
  // A white half next to a black half: the blur leaves greys across the edge.
  QImage sharp(360, 90, QImage::Format_RGB32);
  sharp.fill(Qt::black);
  // The temporary painter ends with this statement, so the image is free again for the calls
  // below.
  QPainter(&sharp).fillRect(QRect(180, 0, 180, 90), Qt::white);
  // Set after the fill: on an image with a ratio of 1.5 the painter would scale the rectangle, and
  // the edge would no longer be at pixel 180.
  sharp.setDevicePixelRatio(1.5);
  const QImage soft = ui::blurred(sharp);
  EXPECT_DOUBLE_EQ(soft.devicePixelRatio(), 1.5);
  // Column 178 lies two pixels inside the black half, so a grey there must have come across the
  // edge. Column 5 is 175 px away and stays nearly black.
  const int at_edge = qGray(soft.pixel(178, 45));
  EXPECT_GT(at_edge, 20);
  EXPECT_LT(at_edge, 235);
  EXPECT_LT(qGray(soft.pixel(5, 45)), 10) << "far from the edge it stays dark";
  EXPECT_TRUE(vesk::test::save_render(soft, "blurred edge"));
}
