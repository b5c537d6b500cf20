// Night glass: the notch's numbers and outline, the painted glass at two densities, the dot, bar
// heights and bar colours, and a logo that fails while the glass keeps painting.
#include "surfaces/glass.h"

#include "core/log.h"
#include "render.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace theme = vesk::surfaces::theme;
namespace branding = vesk::surfaces::branding;

namespace {

QImage transparent(int w, int h, double dpr) {
  QImage image(static_cast<int>(std::ceil(w * dpr)), static_cast<int>(std::ceil(h * dpr)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  return image;
}

// The picture over a flat backdrop, for looking at.
QImage on_backdrop(QImage image, const QColor& backdrop = QColor(210, 216, 222)) {
  image.setDevicePixelRatio(1.0);  // device pixels one to one
  QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(backdrop);
  QPainter p(&out);
  p.drawImage(0, 0, image);
  return out;
}

QColor device_pixel(const QImage& image, QPointF logical) {
  const double dpr = image.devicePixelRatio();
  return image.pixelColor(static_cast<int>(logical.x() * dpr), static_cast<int>(logical.y() * dpr));
}

std::vector<double> rounded(const std::vector<double>& values) {
  std::vector<double> out;
  for (double v : values) out.push_back(std::round(v * 1e6) / 1e6);
  return out;
}

}  // namespace

TEST(GlassGeometry, NotchNumbers) {
  // A 76 px glass: r is capped at 17.
  const QRectF tall(0, 0, 300, 76);
  EXPECT_DOUBLE_EQ(theme::notch_radius_of(tall), 17.0);
  EXPECT_DOUBLE_EQ(theme::notch_depth(tall), 17.0);
  EXPECT_NEAR(theme::notch_half_width(tall), 21.2330, 1e-4);
  EXPECT_NEAR(theme::mark_size(tall), 12.24, 1e-9);
  EXPECT_NEAR(theme::notch_center(tall).y() - theme::mark_center(tall).y(), 2.04, 1e-9);

  // A 60 px glass: r = 0.23 h, the notch 85 % across (inside the clamp range).
  const QRectF sixty(10, 20, 400, 60);
  EXPECT_NEAR(theme::notch_radius_of(sixty), 13.8, 1e-12);
  EXPECT_NEAR(theme::notch_half_width(sixty), 13.8 * std::sqrt(1.56), 1e-12);
  EXPECT_NEAR(theme::notch_center(sixty).x(), 10 + 0.85 * 400, 1e-9);
  EXPECT_DOUBLE_EQ(theme::notch_center(sixty).y(), 20.0);

  // 85 % would land in the rounded corner: clamped clear of it.
  const QRectF wide(0, 0, 288, 80);
  const QPointF clamped = theme::notch_center(wide, std::nullopt, 21.76, 34.0);
  EXPECT_NEAR(theme::notch_half_width(wide, 21.76), 27.18, 0.005);
  EXPECT_NEAR(clamped.x(), 288 - 34 - 21.76 * std::sqrt(1.56), 1e-9);
  EXPECT_NEAR(clamped.x(), 226.82, 0.005);
  // A requested x left of the range is pulled in too.
  EXPECT_NEAR(theme::notch_center(wide, 3.0, 21.76, 34.0).x(), 34 + 21.76 * std::sqrt(1.56), 1e-9);

  // Too narrow for both shoulders and corners: the requested (or default) x stays.
  const QRectF narrow(0, 0, 80, 60);
  EXPECT_DOUBLE_EQ(theme::notch_center(narrow).x(), 68.0);
  EXPECT_DOUBLE_EQ(theme::notch_center(narrow, 5.0).x(), 5.0);
}

TEST(GlassGeometry, TheBiteIsAScoopWithRoundedLips) {
  const QRectF rect(0, 0, 240, 60);
  const QPointF c = theme::notch_center(rect);
  const double r = theme::notch_radius_of(rect);
  const double s = theme::notch_half_width(rect);
  const QPainterPath path = theme::glass_path(rect);
  EXPECT_FALSE(path.contains(QPointF(c.x(), r * 0.9)));      // inside the scoop
  EXPECT_TRUE(path.contains(QPointF(c.x(), r * 1.1)));       // just below it
  EXPECT_TRUE(path.contains(QPointF(c.x() - s - 1, 0.5)));   // the top edge beside the notch
  const double f = r * theme::FILLET;
  EXPECT_TRUE(path.contains(QPointF(c.x() - s + 0.5, 0.5)));   // the rounded lip
  EXPECT_FALSE(path.contains(QPointF(c.x() - s + f, 0.5)));    // past the lip's turn
  EXPECT_NEAR(path.boundingRect().top(), 0.0, 1e-9);
  EXPECT_TRUE(theme::glass_path(rect, std::nullopt, false).contains(QPointF(c.x(), r * 0.5)));
}

TEST(GlassPaint, RendersAtTwoDensitiesWithATransparentScoop) {
  for (const double dpr : {1.0, 1.5}) {
    QImage image = transparent(360, 110, dpr);
    const QRectF rect(20, 30, 320, 60);
    {
      QPainter p(&image);
      theme::paint_glass(p, rect);
    }
    const QString name = QStringLiteral("glass_notch_60px_dpr%1").arg(dpr == 1.0 ? "1" : "1_5");
    ASSERT_TRUE(vesk::test::save_render(on_backdrop(image), name));
    const QPointF c = theme::notch_center(rect);
    const double r = theme::notch_radius_of(rect);
    // The notch enlarged, to see its lips, scoop and mark.
    const QRect notch_area(static_cast<int>((c.x() - 2.2 * r) * dpr), static_cast<int>((rect.top() - 1.2 * r) * dpr),
                           static_cast<int>(4.4 * r * dpr), static_cast<int>(2.6 * r * dpr));
    ASSERT_TRUE(vesk::test::save_render(vesk::test::magnified(on_backdrop(image).copy(notch_area), 6), name + "_notch"));
    EXPECT_EQ(device_pixel(image, {c.x(), rect.top() + 0.85 * r}).alpha(), 0) << dpr;  // the scoop
    EXPECT_GT(device_pixel(image, {c.x(), rect.top() + 1.5 * r}).alpha(), 200) << dpr;  // the glass
    // The mark is drawn in its disc: a pixel of the mark colour near the mark's centre.
    const QPointF m = theme::mark_center(rect);
    bool mark_seen = false;
    for (double dx = -3; dx <= 3; dx += 0.5) {
      const QColor px = device_pixel(image, {m.x() + dx, m.y()});
      if (px.green() > 180 && px.blue() > 200 && px.red() < 120) mark_seen = true;
    }
    EXPECT_TRUE(mark_seen) << dpr;
  }
  // The corner case of the notch: 85 % lands in the corner and is pulled in.
  QImage corner = transparent(330, 120, 1.0);
  {
    QPainter p(&corner);
    theme::Glass glass;
    glass.radius = 34;
    glass.notch_radius = 21.76;
    theme::paint_glass(p, QRectF(20, 30, 288, 80), glass);
  }
  ASSERT_TRUE(vesk::test::save_render(on_backdrop(corner), "glass_notch_clamped_from_corner"));
}

TEST(GlassPaint, StatusDotHaloOnlyWithGlow) {
  for (const double glow : {0.0, -1.0, 1.0}) {
    QImage image = transparent(40, 40, 1.0);
    {
      QPainter p(&image);
      theme::paint_dot(p, {20, 20}, 4, QColor(theme::CYAN), glow);
    }
    EXPECT_EQ(image.pixelColor(20, 20).name().toUpper(), theme::CYAN);
    const int halo = image.pixelColor(26, 20).alpha();  // 6 px out: beyond the core, inside a full halo
    if (glow > 0) {
      EXPECT_GT(halo, 0);
    } else {
      EXPECT_EQ(halo, 0) << glow;
    }
  }
}

TEST(Bars, HeightsForEachPhase) {
  const struct {
    const char* phase;
    bool reduced;
    int count;
    std::vector<double> expected;
  } cases[] = {
      {"idle", false, 5, {0.35, 0.6, 0.85, 0.6, 0.35}},
      {"recording", false, 5, {0.25, 0.425, 0.6, 0.425, 0.25}},
      {"error", false, 5, {0.25, 0.425, 0.6, 0.425, 0.25}},
      {"transcribing", true, 5, {0.2, 0.35, 0.5, 0.35, 0.2}},
      {"inserting", true, 5, {0.2, 0.35, 0.5, 0.35, 0.2}},
      {"success", false, 5, {0.18, 0.18, 0.18, 0.18, 0.18}},
      {"idle", false, 3, {0.35, 0.85, 0.35}},
      {"recording", false, 3, {0.25, 0.6, 0.25}},
      {"idle", false, 7, {0.35, 0.35 + 0.5 / 3, 0.35 + 1.0 / 3, 0.85, 0.35 + 1.0 / 3, 0.35 + 0.5 / 3, 0.35}},
      {"idle", false, 1, {0.85}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rounded(theme::bar_heights(c.phase, 0.9, 3.0, c.reduced, c.count)), rounded(c.expected))
        << c.phase << " " << c.count;
  }
  // Moving: the travel follows the time, bar by bar; the level never matters.
  const auto moving = theme::bar_heights("transcribing", 0.0, 0.7, false, 7);
  for (int i = 0; i < 7; ++i) {
    const double s = 1 - std::abs(i - 3.0) / 3.0;
    EXPECT_NEAR(moving[i], std::clamp(0.2 + 0.6 * s * (0.5 + 0.5 * std::sin(4 * 0.7 - 0.8 * i)), 0.05, 1.0), 1e-12);
  }
  EXPECT_EQ(moving, theme::bar_heights("transcribing", 1.0, 0.7, false, 7));
}

TEST(Bars, CyanRowsShadeOutwardsOtherColoursPaintFlat) {
  const auto paint = [](const QString& color, const std::vector<double>& heights) {
    QImage image = transparent(60, 30, 1.0);
    QPainter p(&image);
    theme::paint_bars(p, 10, 15.5, heights, 20, 3, 4, color);
    p.end();
    return image;
  };
  const QImage cyan = paint(theme::CYAN, {1, 1, 1, 1, 1});
  const QImage coral = paint(theme::CORAL, {1, 0.5, 0, 0.05, 1});
  ASSERT_TRUE(vesk::test::save_render(vesk::test::magnified(on_backdrop(cyan, Qt::black), 6), "bars_cyan_row"));
  ASSERT_TRUE(vesk::test::save_render(vesk::test::magnified(on_backdrop(coral, Qt::black), 6), "bars_coral_row"));
  const QString expected[] = {theme::CYAN_DIM, theme::CYAN_DEEP, theme::CYAN, theme::CYAN_DEEP, theme::CYAN_DIM};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(cyan.pixelColor(11 + 7 * i, 15).name().toUpper(), expected[i]) << i;
    EXPECT_EQ(coral.pixelColor(11 + 7 * i, 15).name().toUpper(), theme::CORAL) << i;
  }
  // A height of 0 still draws a 3 px bar; a full one spans max_height.
  const auto column = [](const QImage& image, int x) {
    int painted = 0;
    for (int y = 0; y < image.height(); ++y) painted += image.pixelColor(x, y).alpha() > 0 ? 1 : 0;
    return painted;
  };
  EXPECT_EQ(column(coral, 11 + 14), 3);  // rows 14..16
  EXPECT_EQ(column(coral, 11 + 21), 3);
  EXPECT_EQ(column(coral, 11), 21);      // 5.5..25.5
}

TEST(Colours, MixRoundsDownAndClampsTheRatio) {
  EXPECT_EQ(theme::mix("#000000", "#FFFFFF", 0.5), QColor(127, 127, 127));
  EXPECT_EQ(theme::mix(theme::CYAN_DEEP, theme::CYAN, -3), QColor(theme::CYAN_DEEP));
  EXPECT_EQ(theme::mix(theme::CYAN_DEEP, theme::CYAN, 7), QColor(theme::CYAN));
  EXPECT_EQ(theme::mix("#000000", "#0A0A0A", 0.99).red(), 9);
  EXPECT_EQ(theme::tint(theme::CYAN, 33), QColor(92, 225, 242, 33));
}

TEST(GlassPaint, AMissingLogoLeavesOutOnlyTheMarkLogsOnceAndRetriesLater) {
  QTemporaryDir dir;
  const QString path = QDir(dir.path()).filePath("vesk-logo.svg");
  branding::MarkSource mark(path);
  vesk::ManualClock clock;
  int lines = 0;
  const int observer = vesk::log::add_observer([&](vesk::log::Level, const QString& m) {
    if (m.startsWith("glass mark unavailable")) {
      ++lines;
      EXPECT_EQ(m, "glass mark unavailable logo_missing");
    }
  });
  const QRectF rect(20, 30, 240, 60);
  const auto paint = [&] {
    QImage image = transparent(300, 110, 1.0);
    QPainter p(&image);
    theme::Glass glass;
    glass.mark = &mark;
    glass.clock = &clock;
    EXPECT_NO_THROW(theme::paint_glass(p, rect, glass));
    p.end();
    return image;
  };
  const QPointF m = theme::mark_center(rect);
  const auto mark_drawn = [&](const QImage& image) {
    for (double dx = -3; dx <= 3; dx += 0.5) {
      const QColor px = device_pixel(image, {m.x() + dx, m.y()});
      if (px.green() > 180 && px.blue() > 200 && px.red() < 120) return true;
    }
    return false;
  };

  const QImage without = paint();
  ASSERT_TRUE(vesk::test::save_render(on_backdrop(without), "glass_without_logo"));
  EXPECT_FALSE(mark_drawn(without));
  EXPECT_GT(device_pixel(without, {m.x(), rect.top() + 1.5 * theme::notch_radius_of(rect)}).alpha(), 200);
  EXPECT_EQ(device_pixel(without, m).name().toUpper(), theme::GLASS_TOP);  // the disc is still there

  // The logo arrives; within the retry spacing it is not read again.
  ASSERT_TRUE(QFile::copy(QStringLiteral(VESK_TEST_SOURCE_DIR "/assets/vesk-logo.svg"), path));
  clock.advance(1.0);
  EXPECT_FALSE(mark_drawn(paint()));
  clock.advance(branding::MARK_RETRY_SECONDS);
  EXPECT_TRUE(mark_drawn(paint()));
  vesk::log::remove_observer(observer);
  EXPECT_EQ(lines, 1);
}
