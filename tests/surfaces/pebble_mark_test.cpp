// The pebble's drawing vocabulary: the resting mark that morphs into the audio ribbon, its painter
// with the loading light, the mode and transport buttons, and the check on remembered screens.
#include "surfaces/audio_mark.h"
#include "surfaces/live_screen.h"
#include "surfaces/pebble_buttons.h"

#include "render.h"
#include "support/screen_set.h"
#include "surfaces/theme.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScreen>

#include <gtest/gtest.h>

#include <cmath>

namespace pebble = vesk::surfaces::pebble;
namespace theme = vesk::surfaces::theme;

namespace {

// Turns a path back into its list of points, so that a drawn outline can be compared with a
// contour one by one. A closed path ends on a copy of its first point; without dropping that copy
// the count would be one more than the contour's.
std::vector<QPointF> points_of(const QPainterPath& path) {
  std::vector<QPointF> out;
  for (int i = 0; i < path.elementCount(); ++i) out.push_back(path.elementAt(i));
  if (out.size() > 1 && out.back() == out.front()) out.pop_back();  // the closing element
  return out;
}

// Projects p onto the line through a and b, then clamps to the segment, so a point beyond an end
// is measured to that end. With a (0, 0), b (2, 0) and p (5, 4), t is 10 / 4 = 2.5, clamped to 1,
// and the distance is 5. A segment of no length takes t = 0, which avoids dividing by zero.
double distance_to_segment(QPointF p, QPointF a, QPointF b) {
  const QPointF d = b - a;
  const double len2 = QPointF::dotProduct(d, d);
  const double t = len2 > 0 ? std::clamp(QPointF::dotProduct(p - a, d) / len2, 0.0, 1.0) : 0.0;
  const QPointF q = a + d * t;
  return std::hypot(p.x() - q.x(), p.y() - q.y());
}

// The ribbon's centre line in mark widths, as the morph defines it.
std::vector<QPointF> centre_line(double energy, double phase) {
  std::vector<QPointF> out;
  for (int i = 0; i <= 64; ++i) {
    const double u = i / 64.0;
    // Energy stretches the line and phase enters the sine alone, so phase moves the waves without
    // changing the length. At energy 1, x runs from -0.675 to 0.675. The sine makes two full
    // waves, lower at the ends, where the last factor falls to 0.65.
    out.emplace_back((u - 0.5) * (1 + 0.35 * energy),
                     std::sin(4 * M_PI * u - 3 * phase) * (0.12 + 0.12 * energy) * (0.65 + 0.35 * std::sin(M_PI * u)));
  }
  return out;
}

// The fill is opaque and the size, centre and the values 0.6 and 0.8 are fixed, so pictures differ
// by morph and loading light alone.
QImage mark_picture(double morph, double loading = 0, std::optional<double> sweep = std::nullopt) {
  QImage image(200, 170, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(17, 34, 46));
  QPainter p(&image);
  pebble::paint_audio_mark(p, QPointF(100, 85), 110, 0.6, 0.8, morph, loading, sweep);
  return image;
}

// Pixels that differ by more than a few levels in any channel.
int differing(const QImage& a, const QImage& b) {
  // One more than the pixel count of a, so that images of unequal size cannot pass an upper limit
  // on differing pixels.
  if (a.size() != b.size()) return a.width() * a.height() + 1;
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
      // A pixel counts once however many channels differ, and a difference of exactly 8 still
      // counts as equal.
      if (std::abs(p.red() - q.red()) > 8 || std::abs(p.green() - q.green()) > 8 || std::abs(p.blue() - q.blue()) > 8 ||
          std::abs(p.alpha() - q.alpha()) > 8)
        ++n;
    }
  return n;
}

}  // namespace

TEST(AudioMark, ArcsAndWinding) {
  // A hexagon listed clockwise on screen, starting off the tips.
  const std::vector<QPointF> hex{{0, -1}, {2, -1}, {3, 0}, {2, 1}, {0, 1}, {-1, 0}};
  // The arcs part at the leftmost and rightmost points, here index 5 at (-1, 0) and index 2 at (3,
  // 0). Both arcs contain both tips, and the first one wraps past the end of the list.
  const auto [first, second] = pebble::arcs(hex);
  EXPECT_EQ(first.indices, (std::vector<int>{5, 0, 1, 2}));
  EXPECT_EQ(second.indices, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_DOUBLE_EQ(first.fractions.front(), 0.0);
  EXPECT_DOUBLE_EQ(first.fractions.back(), 1.0);
  const double leg = std::sqrt(2.0);
  // Fractions measure length along the arc, not point count: the legs are 1.414, 2 and 1.414 long,
  // so the second point sits at 1.414 / 4.828, about 0.293.
  EXPECT_NEAR(first.fractions[1], leg / (2 * leg + 2), 1e-12);
  // The sign tells the direction on screen, where y grows downwards: positive for clockwise,
  // negative for the same points reversed.
  EXPECT_GT(pebble::winding(hex), 0);
  std::vector<QPointF> reversed(hex.rbegin(), hex.rend());
  EXPECT_LT(pebble::winding(reversed), 0);
}

// Pins both ends of the morph: at 0 the outline is the resting contour, scaled and moved, and at 1
// it is the edge of the stroked ribbon. The point count is the same at both ends, which is what
// lets each point travel from one shape to the other.
TEST(AudioMark, RestsAsTheBrandMarkAndMorphsOntoTheRibbonOutline) {
  const pebble::Contour& rest = pebble::resting_contour();
  ASSERT_GE(rest.points.size(), 3u);
  double min_x = 1e9, max_x = -1e9;
  for (const QPointF& p : rest.points) {
    min_x = std::min(min_x, p.x());
    max_x = std::max(max_x, p.x());
  }
  EXPECT_NEAR(max_x - min_x, 1.0, 1e-12) << "normalised to one unit wide";
  EXPECT_NEAR(max_x + min_x, 0.0, 1e-12);

  const QPointF c(50, 40);
  const auto resting = points_of(pebble::audio_mark(c, 26, 0.7, 1.3, 0.0));
  ASSERT_EQ(resting.size(), rest.points.size());
  for (std::size_t i = 0; i < resting.size(); ++i) {
    // Both axes scale by the mark width, which keeps the proportions: a contour x of 0.5 lands at
    // 50 + 0.5 * 26 = 63.
    EXPECT_EQ(resting[i], QPointF(c.x() + rest.points[i].x() * 26, c.y() + rest.points[i].y() * 26));
  }

  // At full morph every point lies on the stroked ribbon: half the stroke width from its centre line.
  for (const double energy : {0.0, 0.5, 1.0}) {
    for (const double phase : {0.0, 0.9, 4.2}) {
      SCOPED_TRACE(testing::Message() << "energy " << energy << " phase " << phase);
      // Centre (0, 0) and width 1 put the outline in mark widths, the unit centre_line uses, so
      // the two compare directly.
      const auto full = points_of(pebble::audio_mark(QPointF(0, 0), 1.0, energy, phase, 1.0));
      ASSERT_EQ(full.size(), rest.points.size());
      const auto line = centre_line(energy, phase);
      for (const QPointF& p : full) {
        // A NaN would leave nearest at 1e9, because std::min keeps its first argument when the
        // comparison is false; this check reports the real cause.
        ASSERT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y()));
        double nearest = 1e9;
        for (std::size_t k = 1; k < line.size(); ++k) nearest = std::min(nearest, distance_to_segment(p, line[k - 1], line[k]));
        // Half the stroke is 29.44 / 256 / 2 = 0.0575 mark widths. The tolerance of 0.004 is about
        // 7 percent of that.
        EXPECT_NEAR(nearest, 29.44 / 256 / 2, 0.004);
      }
    }
  }
}

// Morph and energy are clamped to 0..1, so 3.0 draws as 1.0 and -2.0 as 0.0. Equal arguments must
// give equal paths, which rules out state kept between calls.
TEST(AudioMark, ClampsIsDeterministicAndThePhaseKeepsTheLength) {
  const QPointF c(0, 0);
  EXPECT_EQ(pebble::audio_mark(c, 40, 0.5, 1, 3.0), pebble::audio_mark(c, 40, 0.5, 1, 1.0));
  EXPECT_EQ(pebble::audio_mark(c, 40, 0.5, 1, -2.0), pebble::audio_mark(c, 40, 0.5, 1, 0.0));
  EXPECT_EQ(pebble::audio_mark(c, 40, 7.0, 1, 0.6), pebble::audio_mark(c, 40, 1.0, 1, 0.6));
  EXPECT_EQ(pebble::audio_mark(c, 40, -1.0, 1, 0.6), pebble::audio_mark(c, 40, 0.0, 1, 0.6));
  EXPECT_EQ(pebble::audio_mark(c, 40, 0.3, 2, 0.6), pebble::audio_mark(c, 40, 0.3, 2, 0.6));
  // The optional last argument is a function along the ribbon. A constant 1 changes nothing, while
  // one that varies with u must change the outline.
  EXPECT_EQ(pebble::audio_mark(c, 40, 0.3, 2, 0.8), pebble::audio_mark(c, 40, 0.3, 2, 0.8, [](double) { return 1.0; }));
  EXPECT_NE(pebble::audio_mark(c, 40, 0.3, 2, 0.8), pebble::audio_mark(c, 40, 0.3, 2, 0.8, [](double u) { return u; }));
  const QRectF a = pebble::audio_mark(c, 100, 0.4, 0.0, 1.0).boundingRect();
  const QRectF b = pebble::audio_mark(c, 100, 0.4, 2.5, 1.0).boundingRect();
  EXPECT_NEAR(a.width(), b.width(), 1.0) << "the waves move sideways, the ribbon keeps its length";
  EXPECT_NE(pebble::audio_mark(c, 100, 0.4, 0.0, 1.0), pebble::audio_mark(c, 100, 0.4, 2.5, 1.0));
}

TEST(AudioMark, ARestingContourWithRepeatedPointsStillMorphs) {
  pebble::Contour square;
  // Six entries but four distinct corners: the repeats make segments of no length, where dividing
  // by the length would give NaN.
  square.points = {{-0.5, -0.2}, {0.5, -0.2}, {0.5, -0.2}, {0.5, 0.2}, {-0.5, 0.2}, {-0.5, 0.2}};
  // A contour carries its two arcs beside its points, so a contour built by hand needs both filled
  // from the same list.
  auto [first, second] = pebble::arcs(square.points);
  square.first = first;
  square.second = second;
  for (const double morph : {0.0, 0.4, 1.0}) {
    const auto pts = points_of(pebble::audio_mark(square, QPointF(0, 0), 10, 0.5, 0.3, morph));
    ASSERT_GE(pts.size(), 4u);  // a path drops a line to the point it stands on
    for (const QPointF& p : pts) EXPECT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y()));
  }
}

TEST(AudioMark, TheLoadingLightSweepsPastBothTips) {
  // One sweep lasts 1600 ms and runs from -0.8 to 0.8. The mark spans -0.5 to 0.5, so the light
  // starts and ends 0.3 mark widths beyond the tips, and the jump back at 1600 ms happens off the
  // mark.
  EXPECT_DOUBLE_EQ(pebble::loading_sweep(0), -0.8);
  EXPECT_NEAR(pebble::loading_sweep(800), 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(pebble::loading_sweep(1600), -0.8);
  // A negative time stays at the start; wrapped into the period it would be 1300 ms, well past the
  // middle.
  EXPECT_DOUBLE_EQ(pebble::loading_sweep(-300), -0.8);
  EXPECT_NEAR(pebble::loading_sweep(1599.999), 0.8, 1e-6);
  EXPECT_LT(pebble::loading_sweep(400), pebble::loading_sweep(1200));
}

TEST(AudioMark, PaintsFullDimmedAndLitAndLeavesThePainterAsItWas) {
  QImage image(80, 60, QImage::Format_ARGB32_Premultiplied);
  // Paints one mark and returns the highest alpha in the image with the colour of the first pixel
  // that has it. The image is shared between calls, hence the clearing at the start of each.
  const auto strongest = [&](double loading, std::optional<double> sweep) {
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setOpacity(1.0);
    pebble::paint_audio_mark(p, QPointF(40, 30), 60, 0, 0, 0, loading, sweep);
    EXPECT_EQ(p.opacity(), 1.0);
    EXPECT_FALSE(p.hasClipping());
    EXPECT_EQ(p.pen().style(), QPen().style());
    p.end();
    int alpha = 0;
    QColor at;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y).alpha() > alpha) {
          alpha = image.pixelColor(x, y).alpha();
          at = image.pixelColor(x, y);
        }
    return std::make_pair(alpha, at);
  };
  const auto [full, full_colour] = strongest(0.0, 500.0);
  EXPECT_EQ(full, 255);
  EXPECT_EQ(full_colour.rgb(), QColor::fromString(theme::CYAN).rgb()) << "no light at loading 0";
  const auto [dim, dim_colour] = strongest(1.0, std::nullopt);
  // Full loading dims the mark to 45 percent: 0.45 * 255 = 114.75, with 2 levels allowed for
  // rounding.
  EXPECT_NEAR(dim, 0.45 * 255, 2);
  // 800 is the time at which loading_sweep gives 0, the middle of the mark.
  const auto [lit, lit_colour] = strongest(1.0, 800.0);
  EXPECT_GT(lit, dim);
  EXPECT_GT(lit_colour.red(), QColor::fromString(theme::CYAN).red()) << "the light whitens the middle";

  for (const double morph : {0.0, 0.3, 0.7, 1.0}) {
    ASSERT_TRUE(vesk::test::save_render(mark_picture(morph), QString("pebble_mark_morph_%1").arg(morph)));
  }
  ASSERT_TRUE(vesk::test::save_render(mark_picture(0.0, 1.0, 1000.0), "pebble_mark_loading_sweep"));
}

TEST(PebbleButtons, EveryLook) {
  QWidget host;
  host.setStyleSheet(pebble::POPUP_STYLE);
  host.setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(&host);
  auto* mic = new pebble::ModeButton("dictation");
  auto* speaker = new pebble::ModeButton("reader");
  auto* pause = new pebble::TransportButton("Pause", "play");
  pause->setObjectName("primary");
  auto* resume = new pebble::TransportButton("Resume", "play");
  auto* replay = new pebble::TransportButton("Replay", "play");
  auto* previous = new pebble::TransportButton("Previous", "previous");
  auto* next = new pebble::TransportButton("Next", "next");
  auto* off = new pebble::TransportButton("Next", "next");
  off->setEnabled(false);
  auto* mute = new pebble::ModeButton("dictation");
  mute->setEnabled(false);
  auto* plain = new QPushButton("Replay");
  previous->setFixedSize(40, 30);
  next->setFixedSize(40, 30);
  replay->setFixedSize(80, 30);
  plain->setFixedSize(80, 30);
  // Adding a button to the row makes host its parent, so host deletes them all at the end of the
  // test.
  for (QWidget* w : std::initializer_list<QWidget*>{mic, speaker, pause, resume, replay, previous, next, off, mute, plain}) row->addWidget(w);
  EXPECT_EQ(mic->size(), QSize(38, 36));
  host.resize(host.sizeHint());
  host.ensurePolished();
  QImage image(host.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(17, 34, 46));
  host.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  ASSERT_TRUE(vesk::test::save_render(vesk::test::magnified(image, 2), "pebble_buttons"));

  // "Replay" shows its text; the glyph buttons draw no text: compare one glyph's pixels to its mirror.
  const QImage prev = previous->grab().toImage();
  const QImage nxt = next->grab().toImage();
  ASSERT_EQ(prev.size(), nxt.size());
  // At 40 by 30 pixels the limit is 1200 / 50 = 24 pixels, enough for small differences in edge
  // smoothing.
  EXPECT_LE(differing(prev.mirrored(true, false), nxt), prev.width() * prev.height() / 50) << "previous is next mirrored";
  EXPECT_EQ(replay->grab().toImage(), plain->grab().toImage()) << "Replay paints as a plain text button";
  const QImage triangle = resume->grab().toImage();
  // The button was built as "Resume"; changing the text later must change the drawing too, so the
  // glyph cannot be settled once at construction.
  resume->setText("Pause");
  EXPECT_GT(differing(resume->grab().toImage(), triangle), 20) << "the text decides the glyph";
  EXPECT_TRUE(pebble::POPUP_STYLE.contains("QPushButton#speedChip:checked { background: #28515F;"));
}

TEST(LiveScreen, AnUnpluggedScreenReadsNull) {
  EXPECT_EQ(vesk::surfaces::live_screen(nullptr), nullptr);
  QPointer<QScreen> primary = QGuiApplication::primaryScreen();
  EXPECT_EQ(vesk::surfaces::live_screen(primary), primary.data());
  vesk::test::ScreenSet set;
  QPointer<QScreen> second = vesk::test::ScreenSet::screen(QStringLiteral("\\\\.\\DISPLAY2"));
  // The screen must be found before it is removed, or the null at the end would prove nothing.
  ASSERT_FALSE(second.isNull());
  ASSERT_TRUE(set.remove(QStringLiteral("\\\\.\\DISPLAY2")));
  EXPECT_EQ(vesk::surfaces::live_screen(second), nullptr);
}
