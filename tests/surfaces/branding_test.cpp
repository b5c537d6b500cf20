// The brand mark read out of the logo, its outline, and the wordmark.
#include "surfaces/branding.h"

#include "render.h"
#include "surfaces/theme.h"
#include "surfaces/visuals.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace branding = vesk::surfaces::branding;
namespace theme = vesk::surfaces::theme;

namespace {

// Checks how a contour is read from an SVG logo, how that contour is scaled and bent into a
// painter path, and how a widget paints the logo. The parser tests write small files into a
// temporary directory and compare the points, or an error's code and text joined into one string.
// The later tests use the program's own logo asset and check geometry with worked numbers, then
// look at rendered pixels row by row. Some renderings are also saved as pictures for a person to
// look at.
const char* const SVG_OPEN = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 694 187\">";

// GoogleTest builds a new fixture for each test, so each starts with an empty directory that goes
// away with it.
class Logos : public ::testing::Test {
 protected:
  QString write(const QByteArray& content, const QString& name = "logo.svg") {
    const QString path = QDir(dir_.path()).filePath(name);
    QFile file(path);
    // An ASSERT cannot be used here because it returns without a value, and this function returns
    // the path.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The local QFile closes, and so flushes, when the function returns, before a caller parses
    // the path.
    file.write(content);
    return path;
  }
  // Each call overwrites the same logo.svg, so a test must read one case before it writes the
  // next.
  QString with_d(const QByteArray& d) {
    return write(QByteArray(SVG_OPEN) + "<path d=\"" + d + "\"/></svg>");
  }
  static QString code_of(const QString& path) {
    try {
      branding::read_mark(path);
    } catch (const branding::LogoError& e) {
      return e.code() + ": " + e.what();
    }
    // Reached only when nothing was thrown. It matches no expected error text, so a file that is
    // wrongly accepted fails the comparison.
    return "read";
  }
  QTemporaryDir dir_;
};

const QString UNSUPPORTED = "logo_unsupported_contour: Unsupported Vesk logo contour";

}  // namespace

TEST_F(Logos, TheFirstContourOfTheFirstSvgPath) {
  const branding::Points expected = {{0, 0}, {10, 0}, {10, 5}};
  EXPECT_EQ(branding::read_mark(with_d("M0 0 L10 0 L10 5 Z M20 20 L21 21 Z")), expected);
  EXPECT_EQ(branding::read_mark(with_d("M0 0 L10 0 L10 5 L7 Z")), expected);  // an odd last number is dropped
  // Leading blanks, a newline with a tab, a minus sign and decimals are all accepted.
  EXPECT_EQ(branding::read_mark(with_d("  M-1.5 0\n\tL10 0 L10 5.25 Z")), (branding::Points{{-1.5, 0}, {10, 0}, {10, 5.25}}));
  // Nested at any depth, after a path of another namespace, which does not count.
  EXPECT_EQ(branding::read_mark(write(QByteArray(SVG_OPEN) +
                                      "<x:path xmlns:x=\"urn:other\" d=\"M5 5 L6 6 L7 5 Z\"/>"
                                      "<g><g><path d=\"M0 0 L10 0 L10 5 Z\"/></g></g>"
                                      "<path d=\"M1 1 L2 2 L3 1 Z\"/></svg>")),
            expected);
}

TEST_F(Logos, RefusesWhatIsNotAPlainClosedContour) {
  const struct {
    QByteArray d;
    const char* why;
  } refused[] = {
      {"M0 0 L1e1 0 L10 5 Z", "an exponent"},
      {"m0 0 L10 0 L10 5 Z", "a relative move"},
      {"M0 0 l10 0 L10 5 Z", "a relative line"},
      {"M0 0 Q10 0 10 5 Z", "a curve"},
      {"M0 0 C1 1 2 2 10 0 L10 5 Z", "a cubic"},
      {"M0,0 L10,0 L10,5 Z", "commas"},
      {"M0 0 L10 0 L10 5 z", "closed only by a lower-case z"},
      {"M0 0 L10 0 L10 5", "not closed"},
      {"M5 0 L5 10 L5 20 Z", "a single x value"},
      {"M0 0 L10 0 L0 0 Z", "fewer than three distinct points"},
      {"M0 0 Z", "one point"},
      {"Z", "nothing before the Z"},
  };
  // All of these share one code and text, so the reason is added to tell which row failed.
  for (const auto& c : refused) EXPECT_EQ(code_of(with_d(c.d)), UNSUPPORTED) << c.why;

  EXPECT_EQ(code_of(QDir(dir_.path()).filePath("absent.svg")), "logo_missing: Vesk logo not found");
  EXPECT_EQ(code_of(write("<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=")), "logo_not_xml: Vesk logo is not XML");
  // Without the xmlns attribute the element is not in the SVG namespace, so a good contour still
  // counts as no path.
  EXPECT_EQ(code_of(write("<svg><path d=\"M0 0 L10 0 L10 5 Z\"/></svg>")), "logo_no_path: Vesk logo has no path");
  EXPECT_EQ(code_of(write(QByteArray(SVG_OPEN) + "<path/></svg>")), "logo_no_contour: Vesk logo path has no contour");
  QByteArray huge = QByteArray(SVG_OPEN) + "<path d=\"M0 0 L10 0 L10 5 Z\"/><!--";
  // The padding sits inside an XML comment, so the file stays well formed with a valid contour and
  // size is the only ground for refusal. The filler alone equals the limit and the markup takes
  // the total past it.
  huge += QByteArray(branding::LOGO_SIZE_LIMIT, 'x') + "--></svg>";
  EXPECT_EQ(code_of(write(huge)), "logo_too_large: Vesk logo too large");
}

TEST_F(Logos, ASourceHoldsOnlyASuccess) {
  const QString path = QDir(dir_.path()).filePath("held.svg");
  // The file does not exist yet: building the source does not throw, only asking for points does.
  branding::MarkSource source(path);
  EXPECT_THROW(source.points(), branding::LogoError);
  // Writes the logo under its usual name and confirms where it went, so that the rename below
  // moves the right file.
  ASSERT_EQ(with_d("M0 0 L10 0 L10 5 Z"), QDir(dir_.path()).filePath("logo.svg"));
  ASSERT_TRUE(QFile::rename(QDir(dir_.path()).filePath("logo.svg"), path));
  const branding::Points& first = source.points();  // read now that it exists
  ASSERT_EQ(first.size(), 3u);
  ASSERT_TRUE(QFile::remove(path));
  // Comparing addresses shows the same stored object comes back. With the file removed, a second
  // read would have thrown.
  EXPECT_EQ(&source.points(), &first);  // held: the file is not read again
}

TEST(Branding, ThePlaceholderLogoParsesAndTheOutlineScales) {
  const QString logo = branding::asset_path("vesk-logo.svg");
  EXPECT_TRUE(logo.endsWith(QDir::toNativeSeparators("assets/vesk-logo.svg")));
  const branding::Points points = branding::read_mark(logo);
  ASSERT_GE(points.size(), 3u);
  EXPECT_EQ(branding::mark_points(), points);

  // size 40 is 20 wide whatever the artwork's units, centred on the point.
  const QRectF box = branding::mark_outline(QPointF(50, 50), 40).boundingRect();
  EXPECT_NEAR(box.width(), 20.0, 1e-9);
  EXPECT_NEAR(box.center().x(), 50.0, 1e-9);
  EXPECT_NEAR(box.center().y(), 50.0, 1e-9);
  // The mark's visible height is 23/40 of its size: the glyph fills its design box.
  EXPECT_NEAR(box.height() / 40.0, theme::MARK_GLYPH_HEIGHT / theme::MARK_BOX, 0.01);
  // The fourth argument multiplies the size: 20 px wide becomes 40.
  EXPECT_NEAR(branding::mark_outline(QPointF(0, 0), 40, 2.0).boundingRect().width(), 40.0, 1e-9);

  // amps (1, -1): the left end keeps its shape, the right end is mirrored about the centre line.
  const branding::Points square = {{0, 0}, {10, 0}, {10, 4}, {0, 8}};
  const QPainterPath bent = branding::mark_outline(square, QPointF(0, 0), 40, 1.0, {1.0, -1.0});
  const QPainterPath flat = branding::mark_outline(square, QPointF(0, 0), 40, 1.0, {0.0, 0.0});
  const double scale = 2.0;  // 20 px over 10 units
  // The box of the points is 10 by 8 with its centre at (5, 4). Point (0, 0) becomes ((0 - 5) × 2,
  // (0 - 4) × 2) = (-10, -8). Point (10, 0) would also land at -8, but the amp of -1 turns it to
  // 8.
  EXPECT_EQ(bent.elementAt(0), QPointF(-10, -4 * scale));   // left: as drawn
  EXPECT_EQ(bent.elementAt(1), QPointF(10, 4 * scale));     // right: flipped
  EXPECT_EQ(bent.elementAt(2), QPointF(10, 0));
  EXPECT_EQ(bent.elementAt(3), QPointF(-10, 4 * scale));
  EXPECT_EQ(flat.boundingRect(), QRectF(-10, 0, 20, 0));  // amps 0 lay the mark flat

  // The whole logo, for looking at.
  QSvgRenderer renderer(logo);
  ASSERT_TRUE(renderer.isValid());
  EXPECT_EQ(renderer.viewBoxF(), QRectF(0, 0, 694, 187));
  QImage image(694, 187, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor::fromString(theme::WINDOW_RAIL));
  QPainter p(&image);
  renderer.render(&p);
  p.end();
  ASSERT_TRUE(vesk::test::save_render(image, "logo_placeholder"));
}

TEST(Wordmark, FixedSizeNamedAndBlankWithoutALogo) {
  vesk::surfaces::visuals::Wordmark mark;
  EXPECT_EQ(mark.size(), QSize(105, 37));
  EXPECT_EQ(mark.minimumSize(), mark.maximumSize());
  EXPECT_EQ(mark.accessibleName(), "Vesk");
  EXPECT_TRUE(mark.has_logo());
  const auto render = [](QWidget& w) {
    // Four image pixels for each widget pixel: 105 × 37 gives 420 × 148, which makes the row
    // checks below finer than one widget pixel.
    QImage image(w.size() * 4, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(4);
    image.fill(QColor::fromString(theme::WINDOW_RAIL));
    // Only DrawChildren is passed, so the widget's background is not drawn and unpainted pixels
    // keep the fill colour that row_painted compares with.
    w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
  };
  const QImage drawn = render(mark);
  ASSERT_TRUE(vesk::test::save_render(drawn, "wordmark_x4"));
  // The logo's height is 105 × 187 / 694 ≈ 28.29 px, centred: nothing above 4.35 px from the top.
  const auto row_painted = [](const QImage& image, int y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y) != QColor::fromString(theme::WINDOW_RAIL)) return true;
    }
    return false;
  };
  // The logo starts at 4.35 × 4 = 17.4 in image rows, so row 15 must be empty. It ends near 32.65
  // × 4 = 130.6, so row 133 must be too.
  EXPECT_FALSE(row_painted(drawn, 4 * 4 - 1));
  EXPECT_FALSE(row_painted(drawn, 4 * 33 + 1));
  // Without this check a widget that painted nothing would pass the two above.
  bool any = false;
  for (int y = 0; y < drawn.height(); ++y) any = any || row_painted(drawn, y);
  EXPECT_TRUE(any);

  QTemporaryDir dir;
  vesk::surfaces::visuals::Wordmark missing(nullptr, QDir(dir.path()).filePath("vesk-logo.svg"));
  // The size does not depend on the file being there, so a missing logo does not shift a layout.
  EXPECT_EQ(missing.size(), QSize(105, 37));
  EXPECT_FALSE(missing.has_logo());
  const QImage blank = render(missing);
  for (int y = 0; y < blank.height(); ++y) EXPECT_FALSE(row_painted(blank, y)) << y;
}
