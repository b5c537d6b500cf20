// What the glass and the pebble's mark keep between frames changes no pixel: a first paint (nothing
// cached), a second and a third (outlines, shadow image and stroked ribbon from the caches) and a
// paint on a worker thread (which never touches the caches) give the same images, bit for bit.
#include "core/clock.h"
#include "render.h"
#include "surfaces/audio_mark.h"
#include "surfaces/glass.h"
#include "surfaces/voice_ribbon.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace theme = vesk::surfaces::theme;
namespace pebble = vesk::surfaces::pebble;

namespace {

// The size is rounded up so that a fractional density still covers the whole logical area: 170
// logical rows at 1.25 are 212.5 device rows, and the image gets 213.
QImage blank(QSize logical, double dpr, const QColor& fill = Qt::transparent) {
  QImage image(static_cast<int>(std::ceil(logical.width() * dpr)), static_cast<int>(std::ceil(logical.height() * dpr)),
               QImage::Format_ARGB32_Premultiplied);
  // With the ratio set before a painter opens, the tests draw in logical coordinates at each
  // density and Qt scales them to device pixels.
  image.setDevicePixelRatio(dpr);
  image.fill(fill);
  return image;
}

// How many device pixels differ; 0 means the images are identical.
int differing(const QImage& a, const QImage& b) {
  // Images of another size or format give -1, so a check against 0 fails on them and the loop
  // below never reads past the smaller one.
  if (a.size() != b.size() || a.format() != b.format()) return -1;
  int count = 0;
  for (int y = 0; y < a.height(); ++y) {
    // The cast relies on 32-bit pixels, which holds for the ARGB32 premultiplied images that
    // blank() makes. The stored premultiplied values are compared, with no tolerance.
    const auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) count += pa[x] != pb[x] ? 1 : 0;
  }
  return count;
}

// One glass to paint, its rectangle in logical coordinates. The name goes into the failure trace.
struct GlassCase {
  const char* name;
  QRectF rect;
  theme::Glass glass;
};

// The order matters: other tests take the ribbon notch as element 1 and the glass without a notch
// as element 2. Add new cases at the end.
std::vector<GlassCase> glass_cases() {
  std::vector<GlassCase> cases;
  theme::Glass plain;
  cases.push_back({"default notch", QRectF(16, 22, 288, 120), plain});
  theme::Glass ribbon;  // as the voice card sets it: its corner, a notch placed and grown by the voice
  ribbon.radius = 34;
  // This is the one case that sets notch_x, and the density test uses that to pick the picture it
  // saves.
  ribbon.notch_x = 226.82;
  ribbon.notch_radius = 21.76 * 1.07;
  ribbon.mark_amps = {1.3, 0.8};
  cases.push_back({"ribbon notch", QRectF(16, 22, 288, 120), ribbon});
  theme::Glass no_notch;
  no_notch.notch = false;
  no_notch.alpha = 200;
  cases.push_back({"no notch", QRectF(12, 18, 200, 64), no_notch});
  theme::Glass off_grid;
  off_grid.radius = 19.3;
  // Fractional edges and sizes put the outline between device pixels, so even a slight shift in a
  // cached result would change the antialiased edge.
  cases.push_back({"off the pixel grid", QRectF(15.37, 21.81, 231.55, 76.4), off_grid});
  theme::Glass at_edge;  // the shadow runs past the image's left and top edges
  at_edge.radius = 12;
  cases.push_back({"at the image edge", QRectF(1.5, -3.25, 180, 60), at_edge});
  return cases;
}

// Paints one case on a fresh image. `prepare` runs before the glass is painted, so it can change
// the painter's state first, and `over_clear` replaces whatever the case holds.
QImage paint(const GlassCase& c, double dpr, bool over_clear, const QColor& backdrop = Qt::transparent,
             const std::function<void(QPainter&)>& prepare = nullptr) {
  QImage image = blank(QSize(320, 170), dpr, backdrop);
  QPainter p(&image);
  if (prepare) prepare(p);
  // The change goes to a copy, so the same case can be painted with either setting.
  theme::Glass glass = c.glass;
  glass.over_clear = over_clear;
  theme::paint_glass(p, c.rect, glass);
  return image;
}

}  // namespace

// The reference is painted with over_clear off, which keeps no shadow image. The backdrop is
// transparent in both runs, so turning over_clear on may change how the shadow is produced but not
// one pixel of it.
TEST(GlassCache, CachedOutlinesAndShadowPaintTheSamePixelsAtEveryDensity) {
  for (const GlassCase& c : glass_cases()) {
    for (const double dpr : {1.0, 1.25, 1.5, 2.0}) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << dpr);
      // Emptying the cache for each case and density makes the exact counts below belong to this
      // combination alone.
      theme::clear_glass_cache();
      const QImage reference = paint(c, dpr, false);  // built afresh, layer by layer
      EXPECT_EQ(theme::glass_cache_size().shapes, 1);
      EXPECT_EQ(differing(paint(c, dpr, false), reference), 0) << "outlines from the cache";
      EXPECT_EQ(theme::glass_cache_size().shadows, 0) << "no shadow image unless the glass is over clear pixels";

      theme::clear_glass_cache();
      // Nothing is cached for this paint. Three paints are needed because the shadow image is made
      // on the second, so the third is the first that can reuse it. The count staying at 1 shows
      // that the third added no other image.
      const QImage first = paint(c, dpr, true);
      const QImage second = paint(c, dpr, true);  // renders the shadow image
      EXPECT_EQ(theme::glass_cache_size().shadows, 1);
      const QImage third = paint(c, dpr, true);  // blends the image kept from the second
      EXPECT_EQ(theme::glass_cache_size().shadows, 1);
      EXPECT_EQ(differing(first, reference), 0);
      EXPECT_EQ(differing(second, reference), 0);
      EXPECT_EQ(differing(third, reference), 0);
      // notch_x is optional and set for one case, so a single picture is saved from the whole
      // loop.
      if (c.glass.notch_x && dpr == 1.5) {  // the ribbon's glass
        EXPECT_TRUE(vesk::test::save_render(third, QStringLiteral("glass_cached_shadow_1_5x")));
      }
    }
  }
}

TEST(GlassCache, PainterStatesTheImageCannotReproduceAreAlwaysPaintedLayerByLayer) {
  const GlassCase c = glass_cases()[1];
  // Each state is applied before the glass is painted. Even a move by whole logical pixels belongs
  // here: (3, 2) at density 1.5 is 4.5 by 3 device pixels, and at density 1.0, where it stays
  // whole, no shadow image is expected either.
  const std::vector<std::pair<const char*, std::function<void(QPainter&)>>> states = {
      {"half opacity", [](QPainter& p) { p.setOpacity(0.5); }},
      {"moved off the grid", [](QPainter& p) { p.translate(0.3, 0.7); }},
      {"moved by whole pixels", [](QPainter& p) { p.translate(3, 2); }},
      {"clipped", [](QPainter& p) { p.setClipRect(QRectF(40, 30, 150.5, 90)); }},
      {"rotated", [](QPainter& p) { p.rotate(2); }},
  };
  for (const auto& [name, prepare] : states) {
    for (const double dpr : {1.0, 1.5}) {
      SCOPED_TRACE(testing::Message() << name << " at " << dpr);
      theme::clear_glass_cache();
      // The reference is painted under the same painter state, so the comparison covers the way
      // the shadow is made and not the effect of the state.
      const QImage reference = paint(c, dpr, false, Qt::transparent, prepare);
      // Over clear pixels the second paint would normally make the shadow image and the third
      // would use it, so three paints give a wrongly kept image the chance to show.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(differing(paint(c, dpr, true, Qt::transparent, prepare), reference), 0);
      EXPECT_EQ(theme::glass_cache_size().shadows, 0);
    }
  }
}

TEST(GlassCache, StaysSmallAndOffTheUiThreadIsNeverTouched) {
  theme::clear_glass_cache();
  GlassCase c = glass_cases()[1];
  // Twenty radii, from 21.76 up to 21.76 * 1.19, give twenty different outlines, far more than the
  // six allowed below. Density 1.0 is painted twice per radius so that a shadow image can come
  // into being, with 1.5 in between.
  for (int i = 0; i < 20; ++i) {  // a voice growing the notch frame after frame
    c.glass.notch_radius = 21.76 * (1 + 0.01 * i);
    paint(c, 1.0, true);
    paint(c, 1.5, true);
    paint(c, 1.0, true);
  }
  const theme::GlassCacheSize held = theme::glass_cache_size();
  EXPECT_LE(held.shapes, 6);
  // Two densities are painted, so each outline may hold up to two shadow images.
  EXPECT_LE(held.shadows, 2 * held.shapes);

  // A worker paints without the caches (no notch, so no logo is read there) and gets the same picture.
  const GlassCase plain = glass_cases()[2];
  // Two paints here put this glass into the caches before the sizes are noted, so the later
  // comparison starts from a settled state.
  const QImage on_ui = paint(plain, 1.5, true);
  const QImage again_on_ui = paint(plain, 1.5, true);
  const theme::GlassCacheSize before = theme::glass_cache_size();
  QImage on_worker;
  std::thread worker([&] { on_worker = paint(plain, 1.5, true); });
  // The join must come before on_worker is read, because the thread writes it through a reference.
  worker.join();
  EXPECT_EQ(differing(on_worker, on_ui), 0);
  EXPECT_EQ(differing(on_worker, again_on_ui), 0);
  EXPECT_EQ(theme::glass_cache_size().shapes, before.shapes);
  EXPECT_EQ(theme::glass_cache_size().shadows, before.shadows);
}

// The card reads its time from a manual clock that is not advanced between frames, so its
// animation stands still and any difference must come from how the frame was painted.
TEST(GlassCache, AFloatingCardRendersTheSameFrameAfterFrame) {
  auto clock = std::make_shared<vesk::ManualClock>();
  vesk::surfaces::visuals::VoiceRibbon card(nullptr, true, true, clock);
  card.set_state("recording", QString("en-US"));
  card.set_transcript(QString("Thanks for the notes. I moved the review to Thursday"), QString("and asked"));
  card.displayed_bars = {0.2, 0.3, 0.38, 0.3, 0.2};
  clock->advance(1);
  for (const double dpr : {1.0, 1.5}) {
    SCOPED_TRACE(dpr);
    theme::clear_glass_cache();
    std::vector<QImage> frames;
    for (int i = 0; i < 3; ++i) {
      QImage image = blank(card.size(), dpr);
      // DrawChildren without DrawWindowBackground leaves out the widget's background, so the card
      // is painted over the clear pixels of blank().
      card.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
      frames.push_back(image);
    }
    EXPECT_GE(theme::glass_cache_size().shadows, 1) << "the card's shadow came from the cache";
    EXPECT_EQ(differing(frames[1], frames[0]), 0);
    EXPECT_EQ(differing(frames[2], frames[0]), 0);
    if (dpr == 1.5) {
      EXPECT_TRUE(vesk::test::save_render(frames[2], QStringLiteral("ribbon_card_cached_1_5x")));
    }
  }
}

namespace {

// The inputs of one mark. The envelope may be null, which stands for a mark drawn without one.
struct MarkCase {
  const char* name;
  double energy;
  double phase;
  double morph;
  pebble::Envelope envelope;
};

// Only the first case has a morph of 0, and the test expects no cached ribbon for it. The others
// include a negative and a large phase, and an envelope that jumps from 0 to 1 halfway.
std::vector<MarkCase> mark_cases() {
  return {
      {"resting", 0.0, 0.0, 0.0, nullptr},
      {"half morphed", 0.5, 1.3, 0.6, nullptr},
      {"full ribbon with an envelope", 0.9, -2.7, 1.0, [](double u) { return 0.3 + 0.6 * u; }},
      {"quiet, barely morphed", 0.05, 40.0, 0.1, [](double u) { return u < 0.5 ? 0.0 : 1.0; }},
  };
}

// Compares element by element with exact doubles, since QPainterPath's own == lets small
// differences pass. The fill rule is not compared.
bool same_path(const QPainterPath& a, const QPainterPath& b) {
  if (a.elementCount() != b.elementCount()) return false;
  for (int i = 0; i < a.elementCount(); ++i) {
    const QPainterPath::Element ea = a.elementAt(i), eb = b.elementAt(i);
    if (ea.type != eb.type || ea.x != eb.x || ea.y != eb.y) return false;  // exact
  }
  return true;
}

}  // namespace

TEST(RibbonCache, TheMarkIsTheSameFromTheCacheAsStrokedAfresh) {
  for (const MarkCase& c : mark_cases()) {
    SCOPED_TRACE(c.name);
    pebble::clear_ribbon_cache();
    const QPainterPath first = pebble::audio_mark(QPointF(30, 20), 26, c.energy, c.phase, c.morph, c.envelope);
    EXPECT_EQ(pebble::ribbon_cache_size(), c.morph > 0 ? 1 : 0) << "a resting mark strokes no ribbon";
    const QPainterPath cached = pebble::audio_mark(QPointF(30, 20), 26, c.energy, c.phase, c.morph, c.envelope);
    EXPECT_TRUE(same_path(first, cached));

    // The contour is fetched on this thread and handed to the overload that takes one, so the
    // worker does not have to ask for it.
    const pebble::Contour& resting = pebble::resting_contour();
    QPainterPath on_worker;
    std::thread worker([&] {
      on_worker = pebble::audio_mark(resting, QPointF(30, 20), 26, c.energy, c.phase, c.morph, c.envelope);
    });
    worker.join();
    EXPECT_TRUE(same_path(first, on_worker));

    for (const double dpr : {1.0, 1.5}) {
      // With the cache emptied for each density, frame 0 strokes the ribbon afresh and frame 1 can
      // take it from the cache.
      pebble::clear_ribbon_cache();
      std::vector<QImage> frames;
      for (int i = 0; i < 2; ++i) {
        QImage image = blank(QSize(60, 40), dpr);
        QPainter p(&image);
        pebble::paint_audio_mark(p, QPointF(30, 20), 26, c.energy, c.phase, c.morph, 0.7, 700.0, c.envelope);
        p.end();
        frames.push_back(image);
      }
      EXPECT_EQ(differing(frames[1], frames[0]), 0) << "at " << dpr;
    }
  }
}

TEST(RibbonCache, KeepsOnlyTheLastFewRibbonsAndANearlyEqualOneIsStillExact) {
  pebble::clear_ribbon_cache();
  // Twelve phases from 0 to 1.1 give twelve different ribbons, three times the number that may be
  // kept.
  for (int i = 0; i < 12; ++i) pebble::audio_mark(QPointF(0, 0), 26, 0.5, 0.1 * i, 0.8);
  EXPECT_LE(pebble::ribbon_cache_size(), 4);

  // A phase one step of a double away gives what stroking it afresh gives.
  const double phase = 1.3;
  // The next double above 1.3 is about 2.2e-16 away. A cache that matched phases with a tolerance
  // would hand back the ribbon of 1.3 here, and the exact path comparison could tell.
  const double next = std::nextafter(phase, 2.0);
  pebble::clear_ribbon_cache();
  pebble::audio_mark(QPointF(0, 0), 26, 0.5, phase, 0.8);
  const QPainterPath near_cached = pebble::audio_mark(QPointF(0, 0), 26, 0.5, next, 0.8);
  pebble::clear_ribbon_cache();
  const QPainterPath near_fresh = pebble::audio_mark(QPointF(0, 0), 26, 0.5, next, 0.8);
  EXPECT_TRUE(same_path(near_cached, near_fresh));
}

// ---- wide-pen strokes under the pebble's surfaces

namespace {

// The pens share one faint colour and narrow from 10 to 2 px, so the ink builds up towards the
// outline. Where all three overlap, three layers of alpha 12 give about 34 of 255.
const std::vector<QPen>& surface_pens() {
  static const std::vector<QPen> pens = {QPen(QColor(0, 7, 12, 12), 10.0), QPen(QColor(0, 7, 12, 12), 6.0),
                                         QPen(QColor(0, 7, 12, 12), 2.0)};
  return pens;
}

// The corner radius is half of the 44 px height, which makes the ends half circles.
QPainterPath pill_path(const QRectF& rect) {
  QPainterPath pill;
  pill.addRoundedRect(rect, 22, 22);
  return pill;
}

// The strokes drawn pen by pen, the plain way, after `prepare`.
QImage stroked(const QPainterPath& path, double dpr, bool cached, const std::function<void(QPainter&)>& prepare,
               const std::function<void(QImage&)>& backdrop = nullptr) {
  QImage image = blank(QSize(360, 150), dpr);
  // The backdrop runs before the painter below is opened, because several backdrops open a painter
  // of their own and an image can have only one active at a time.
  if (backdrop) backdrop(image);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  if (prepare) prepare(p);
  if (cached) {
    theme::paint_strokes(p, path, surface_pens());
  } else {
    p.setBrush(Qt::NoBrush);
    for (const QPen& pen : surface_pens()) {
      p.setPen(pen);
      p.drawPath(path);
    }
  }
  return image;
}

}  // namespace

TEST(StrokeCache, StrokesFromTheImageAreTheStrokesPaintedPenByPen) {
  struct Case {
    const char* name;
    QPainterPath path;
    std::function<void(QPainter&)> prepare;
  };
  // The second case is painted again after the loop for the saved picture, so its place matters.
  // Its painter is moved by a fraction of a pixel, yet one kept image is still expected, unlike
  // for the glass shadow.
  const std::vector<Case> cases = {
      {"pill", pill_path(QRectF(20, 30, 300, 44)).translated(0, 2), nullptr},
      {"off the grid, shifted", pill_path(QRectF(20.37, 31.6, 287.45, 44.2)).translated(0, 2),
       [](QPainter& p) { p.translate(0, 3.35); }},
      {"past the image's edge", pill_path(QRectF(-4.5, -2.25, 200, 44)), nullptr},
  };
  for (const Case& c : cases) {
    for (const double dpr : {1.0, 1.25, 1.5, 2.0}) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << dpr);
      theme::clear_stroke_cache();
      const QImage expected = stroked(c.path, dpr, false, c.prepare);
      for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(differing(stroked(c.path, dpr, true, c.prepare), expected), 0) << frame;
      EXPECT_EQ(theme::stroke_cache_size(), 1) << "the second frame keeps an image";
      // Releasing drops the images, and the next paint must still give the right strokes with none
      // at hand.
      theme::release_stroke_images();  // as a surface that stops showing does
      EXPECT_EQ(theme::stroke_cache_size(), 0);
      EXPECT_EQ(differing(stroked(c.path, dpr, true, c.prepare), expected), 0) << "after the release";
    }
  }
  // Over white and enlarged, so the faint strokes can be seen.
  const QImage strokes = stroked(cases[1].path, 1.5, true, cases[1].prepare);
  QImage shown(strokes.size(), QImage::Format_ARGB32_Premultiplied);
  shown.fill(Qt::white);
  QPainter(&shown).drawImage(QPoint(0, 0), strokes);
  EXPECT_TRUE(vesk::test::save_render(vesk::test::magnified(shown, 2), QStringLiteral("stroke_cache_pill_at_1.5")));
}

TEST(StrokeCache, AnythingBehindOrAPainterStateTheImageCannotGiveIsStrokedPenByPen) {
  const QPainterPath path = pill_path(QRectF(20.37, 31.6, 287.45, 44.2)).translated(0, 2);
  struct Case {
    const char* name;
    std::function<void(QPainter&)> prepare;
    std::function<void(QImage&)> backdrop;
  };
  // The outline's top edge is at 31.6 + 2 = 33.6, so the 10 px pen inks from 28.6 to 38.6. The
  // band ending at 32.3 cuts through that ink but stops short of the 2 px pen, which starts at
  // 32.6. The single red pixel lies about 3.8 px outside the rounded corner, under the widest pen
  // alone.
  const std::vector<Case> cases = {
      {"over a filled backdrop", nullptr, [](QImage& image) { image.fill(QColor(40, 60, 80, 200)); }},
      {"over one pixel under the strokes",
       nullptr, [](QImage& image) { image.setPixelColor(static_cast<int>(30 * image.devicePixelRatio()),
                                                         static_cast<int>(33 * image.devicePixelRatio()), QColor(255, 0, 0)); }},
      // Rows with something in them are stroked, the clear rows come from the image.
      {"over a band across the strokes' top", nullptr,
       [](QImage& image) { QPainter(&image).fillRect(QRectF(0, 20, 360, 12.3), QColor(17, 34, 46, 249)); }},
      {"over a rounded surface above, as the caption stands over the pill", nullptr,
       [](QImage& image) {
         QPainter q(&image);
         q.setRenderHint(QPainter::Antialiasing);
         q.setBrush(QColor(17, 34, 46, 249));
         q.setPen(QPen(QColor(0x49, 0x66, 0x75), 0.8));
         q.drawRoundedRect(QRectF(60.4, 2.2, 200, 30.5), 15, 15);
       }},
      {"over bands above, inside and below", nullptr,
       [](QImage& image) {
         // The three bands test different rows: the first ends at 28.5, just above the ink, the
         // second lies inside the pill where only its sides are stroked, and the third starts at
         // 78.7, within the bottom ink that spans 72.8 to 82.8.
         QPainter q(&image);
         q.fillRect(QRectF(0, 25.5, 50, 3), QColor(200, 0, 0, 128));
         q.fillRect(QRectF(100, 50, 20, 1), QColor(0, 200, 0));
         q.fillRect(QRectF(300, 78.7, 60, 20), QColor(0, 0, 200, 30));
       }},
      {"faded", [](QPainter& p) { p.setOpacity(0.6); }, nullptr},
      {"clipped", [](QPainter& p) { p.setClipRect(QRectF(40, 0, 120.5, 150)); }, nullptr},
      {"another composition", [](QPainter& p) { p.setCompositionMode(QPainter::CompositionMode_Plus); }, nullptr},
      {"rotated", [](QPainter& p) { p.rotate(3); }, nullptr},
  };
  for (const Case& c : cases) {
    for (const double dpr : {1.0, 1.5}) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << dpr);
      theme::clear_stroke_cache();
      // The same strokes were painted before over clear pixels, so an image of them exists.
      stroked(path, dpr, true, nullptr);
      // The second paint is needed because the first one does not yet keep an image.
      stroked(path, dpr, true, nullptr);
      const QImage expected = stroked(path, dpr, false, c.prepare, c.backdrop);
      for (int frame = 0; frame < 3; ++frame)
        EXPECT_EQ(differing(stroked(path, dpr, true, c.prepare, c.backdrop), expected), 0) << frame;
    }
  }
}

// Rows with something behind the strokes, frame after frame: what lies there changes now and then
// (another colour, one pixel, nothing at all, the same again), and every frame is what stroking pen
// by pen gives over it.
TEST(StrokeCache, StrokesOverWhatChangesBehindThemFollowIt) {
  const QPainterPath path = pill_path(QRectF(20.37, 31.6, 287.45, 44.2)).translated(0, 2);
  // The order is the test: a repeat lets a kept result be reused, and each change after it must be
  // noticed. The last backdrop equals the first, so the second round begins with another repeat.
  const std::vector<std::function<void(QImage&)>> backdrops = {
      [](QImage& image) { QPainter(&image).fillRect(QRectF(0, 20, 360, 12.3), QColor(17, 34, 46, 249)); },
      [](QImage& image) { QPainter(&image).fillRect(QRectF(0, 20, 360, 12.3), QColor(17, 34, 46, 249)); },
      [](QImage& image) { QPainter(&image).fillRect(QRectF(0, 20, 360, 12.3), QColor(60, 34, 46, 200)); },
      [](QImage& image) {
        // This differs from the frame before by one pixel, at y = 24, above the ink that begins at
        // 28.6 but within the filled band.
        QPainter(&image).fillRect(QRectF(0, 20, 360, 12.3), QColor(60, 34, 46, 200));
        image.setPixelColor(static_cast<int>(100 * image.devicePixelRatio()), static_cast<int>(24 * image.devicePixelRatio()),
                            QColor(255, 255, 255));
      },
      nullptr,
      [](QImage& image) { QPainter(&image).fillRect(QRectF(0, 20, 360, 12.3), QColor(17, 34, 46, 249)); },
      [](QImage& image) { QPainter(&image).fillRect(QRectF(0, 70, 360, 30), QColor(17, 34, 46, 249)); },
      [](QImage& image) { QPainter(&image).fillRect(QRectF(0, 20, 360, 12.3), QColor(17, 34, 46, 249)); },
  };
  for (const double dpr : {1.0, 1.5}) {
    SCOPED_TRACE(testing::Message() << "at " << dpr);
    // The cache is emptied once per density and not per round, so the second round meets whatever
    // the first one left behind.
    theme::clear_stroke_cache();
    for (int round = 0; round < 2; ++round) {
      for (std::size_t frame = 0; frame < backdrops.size(); ++frame) {
        const QImage expected = stroked(path, dpr, false, nullptr, backdrops[frame]);
        EXPECT_EQ(differing(stroked(path, dpr, true, nullptr, backdrops[frame]), expected), 0) << round << " " << frame;
      }
    }
  }
}
