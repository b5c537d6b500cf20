// The translation reveal: its timing curves, the light band's painter, the widget's states on an
// injected clock, and two renders of a caption (the waiting light and a sweep half way down).
#include "surfaces/translation_reveal.h"

#include "core/clock.h"
#include "render.h"
#include "surfaces/theme.h"
#include "surfaces/translation_motion.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace motion = vesk::surfaces::translation_motion;
using vesk::surfaces::translation_reveal::paint_beam;
using vesk::surfaces::translation_reveal::TranslationReveal;

TEST(TranslationMotion, CurvesMatchTheirFormulas) {
  EXPECT_EQ(motion::smootherstep(-1), 0.0);
  EXPECT_EQ(motion::smootherstep(0), 0.0);
  EXPECT_DOUBLE_EQ(motion::smootherstep(0.5), 0.5);
  EXPECT_EQ(motion::smootherstep(1), 1.0);
  EXPECT_EQ(motion::smootherstep(3), 1.0);

  EXPECT_DOUBLE_EQ(motion::wipe_edge(260, 100), 50.0);
  EXPECT_DOUBLE_EQ(motion::wipe_edge(0, 100), -13.0);
  EXPECT_DOUBLE_EQ(motion::wipe_edge(520, 100), 113.0);
  EXPECT_DOUBLE_EQ(motion::wipe_edge(900, 100), 113.0);
  EXPECT_DOUBLE_EQ(motion::wipe_edge(520, -40), 13.0) << "a negative height counts as 0";

  // Exactly 0 at both ends, although sin(pi) is not 0 in floating point.
  EXPECT_EQ(motion::wipe_alpha(0), 0.0);
  EXPECT_EQ(motion::wipe_alpha(520), 0.0);
  EXPECT_EQ(motion::wipe_alpha(800), 0.0);
  EXPECT_DOUBLE_EQ(motion::wipe_alpha(260), 0.34);
  EXPECT_NEAR(motion::wipe_alpha(130), 0.2714, 1e-4);
  EXPECT_NEAR(motion::wipe_alpha(390), 0.2714, 1e-4);
  EXPECT_EQ(motion::wipe_progress(10, 0), 1.0);
  EXPECT_EQ(motion::wipe_progress(10, -5), 1.0);
  EXPECT_EQ(motion::wipe_alpha(10, 0), 0.0);
  EXPECT_FALSE(motion::wipe_done(519.9));
  EXPECT_TRUE(motion::wipe_done(520));

  // 130 ms into a sweep over 200 px, written out from the formulas.
  const double t = 130.0 / 520.0;
  const double s = t * t * t * (t * (6 * t - 15) + 10);
  EXPECT_DOUBLE_EQ(motion::wipe_progress(130), s);
  EXPECT_DOUBLE_EQ(motion::wipe_edge(130, 200), -13 + 226 * s);
  EXPECT_DOUBLE_EQ(motion::wipe_alpha(130), 0.34 * std::pow(std::sin(std::numbers::pi * t), 0.65));
  const double phase = 130.0 / 1500.0;
  const double sp = phase * phase * phase * (phase * (6 * phase - 15) + 10);
  const auto [top, bottom] = motion::shimmer_span(130, 200);
  EXPECT_DOUBLE_EQ(top, -64 + 328 * sp - 32);
  EXPECT_DOUBLE_EQ(bottom, -64 + 328 * sp + 32);

  // The waiting light over a 100 px text: from wholly above it to wholly below it, without a seam.
  EXPECT_EQ(motion::shimmer_span(0, 100), std::make_pair(-96.0, -32.0));
  const auto late = motion::shimmer_span(1499.999, 100);
  EXPECT_NEAR(late.first, 132, 1e-6);
  EXPECT_NEAR(late.second, 196, 1e-6);
  EXPECT_EQ(motion::shimmer_span(1500, 100), std::make_pair(-96.0, -32.0));
  EXPECT_EQ(motion::shimmer_span(200, 100, 0), std::make_pair(0.0, 100.0));
}

namespace {
QImage blank(QSize size, double dpr) {
  QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  return image;
}
}  // namespace

TEST(PaintBeam, TapersAtBothEndsAndPaintsAtThePixelRatio) {
  for (const double dpr : {1.0, 1.5, 2.0}) {
    QImage image = blank(QSize(200, 100), dpr);
    {
      QPainter p(&image);
      paint_beam(p, QRect(0, 0, 200, 100), 20, 60, 1.0, dpr);
    }
    const auto alpha_at = [&](double x, double y) { return qAlpha(image.pixel(int(x * dpr), int(y * dpr))); };
    EXPECT_GT(alpha_at(100, 40), 240) << dpr;  // the middle of the band, full strength
    EXPECT_EQ(alpha_at(100, 10), 0) << "above the band";
    EXPECT_EQ(alpha_at(100, 70), 0) << "below the band";
    EXPECT_LT(alpha_at(0.2, 40), 10) << "the left end tapers";
    EXPECT_LT(alpha_at(199.6, 40), 10) << "the right end tapers";
    EXPECT_NEAR(alpha_at(12, 40), alpha_at(100, 40) * 0.5, 25) << "half way up the taper";
    const QColor middle = QColor::fromRgba(image.pixel(int(100 * dpr), int(40 * dpr)));
    EXPECT_NEAR(middle.red(), QColor(vesk::surfaces::theme::CYAN).red(), 8);
    EXPECT_NEAR(middle.blue(), QColor(vesk::surfaces::theme::CYAN).blue(), 8);
  }

  // Nothing for a zero or negative alpha, or a band that misses the rectangle; clipped to it.
  for (const auto& [top, bottom, alpha] : std::vector<std::tuple<double, double, double>>{
           {20, 60, 0.0}, {20, 60, -0.5}, {140, 180, 1.0}, {-80, -40, 1.0}}) {
    QImage image = blank(QSize(200, 100), 1.0);
    QPainter p(&image);
    paint_beam(p, QRect(0, 0, 200, 100), top, bottom, alpha);
    p.end();
    EXPECT_EQ(image, blank(QSize(200, 100), 1.0)) << top << " " << alpha;
  }
  QImage image = blank(QSize(200, 100), 1.0);
  {
    QPainter p(&image);
    paint_beam(p, QRect(0, 0, 200, 50), 30, 70, 1.0);
  }
  EXPECT_GT(qAlpha(image.pixel(100, 45)), 0);
  EXPECT_EQ(qAlpha(image.pixel(100, 52)), 0) << "clipped to the rectangle";
}

namespace {

// A caption bubble as the pebble holds one: a dark rounded frame with a scroll area of words.
struct Caption {
  explicit Caption(std::function<bool()> reduced = {}) {
    host.resize(340, 120);
    host.setStyleSheet("background: #112230;");
    bubble = new QFrame(&host);
    bubble->setGeometry(10, 10, 320, 100);
    bubble->setStyleSheet("QFrame { background: #11222E; border-radius: 15px; }");
    scroll = new QScrollArea(bubble);
    scroll->setGeometry(20, 13, 280, 74);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet("background: transparent;");
    label = new QLabel("I'll send the figures over this afternoon, and we can talk them through on Monday.");
    label->setWordWrap(true);
    label->setStyleSheet("font-size: 14px; color: #EEF6FA; background: transparent;");
    scroll->setWidget(label);
    reveal = new TranslationReveal(bubble, scroll, std::move(reduced), clock);
    reveal->setGeometry(bubble->rect());
    host.show();
  }
  QImage picture() {
    QImage image(host.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(0xC9, 0xD1, 0xD9));
    host.render(&image);
    return image;
  }
  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();
  QWidget host;
  QFrame* bubble = nullptr;
  QScrollArea* scroll = nullptr;
  QLabel* label = nullptr;
  TranslationReveal* reveal = nullptr;
};

}  // namespace

TEST(TranslationRevealWidget, LetsInputThroughAndRunsOnlyWhileArmed) {
  Caption c;
  TranslationReveal& r = *c.reveal;
  EXPECT_TRUE(r.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(r.focusPolicy(), Qt::NoFocus);
  EXPECT_TRUE(r.accessibleName().isEmpty());
  EXPECT_FALSE(r.isVisible());
  EXPECT_FALSE(r.pulse_tick.isActive());

  r.play();  // the reader card calls it on every sentence
  EXPECT_FALSE(r.armed);
  EXPECT_FALSE(r.isVisible());
  r.snapshot();
  EXPECT_FALSE(r._snapshot) << "no image unless armed";

  r.arm();
  EXPECT_TRUE(r.armed);
  EXPECT_TRUE(r.isVisible());
  EXPECT_TRUE(r.pulse_tick.isActive());
  ASSERT_TRUE(r._snapshot);
  EXPECT_EQ(r._offset, QPoint(20, 13)) << "where the scroll area sits in the bubble";
  EXPECT_EQ(r.text_rect(), QRectF(20, 13, 280, 74));

  // A sweep with more to come ends in the waiting light with a fresh image of the translated caption.
  c.label->setText("Te enviaré las cifras esta tarde y podemos comentarlas el lunes.");
  r.play(true);
  EXPECT_TRUE(r._wiping);
  const QImage before = r._snapshot->toImage();
  c.clock->advance(0.519);
  r.on_tick();
  EXPECT_TRUE(r._wiping);
  c.clock->advance(0.002);
  r.on_tick();
  EXPECT_FALSE(r._wiping);
  EXPECT_FALSE(r._more);
  EXPECT_TRUE(r.armed);
  EXPECT_TRUE(r.pulse_tick.isActive());
  ASSERT_TRUE(r._snapshot);
  EXPECT_NE(r._snapshot->toImage(), before) << "the fresh image shows the translation";
  EXPECT_NEAR(r.elapsed_ms(), 0.0, 1e-6) << "the waiting light starts again from the top";

  // A last sweep hides the reveal and drops its image.
  r.play();
  c.clock->advance(0.6);
  r.on_tick();
  EXPECT_FALSE(r.armed);
  EXPECT_FALSE(r.isVisible());
  EXPECT_FALSE(r._snapshot);
  EXPECT_FALSE(r.pulse_tick.isActive());

  // Disarm and the host's hide each put it away at once.
  r.arm();
  r.disarm();
  EXPECT_FALSE(r._snapshot);
  EXPECT_FALSE(r.pulse_tick.isActive());
  r.arm();
  ASSERT_TRUE(r._snapshot);
  c.host.hide();
  EXPECT_FALSE(r.armed);
  EXPECT_FALSE(r._snapshot);
  EXPECT_FALSE(r.pulse_tick.isActive());

  // Armed while the caption is hidden: no image, so a play disarms instead of sweeping.
  c.host.show();
  c.scroll->hide();
  r.arm();
  EXPECT_FALSE(r._snapshot);
  r.play();
  EXPECT_FALSE(r.armed);
}

TEST(TranslationRevealWidget, ReducedMotionNeverArmsAndDisarmsAPlay) {
  bool reduced = true;
  Caption c([&] { return reduced; });
  c.reveal->arm();
  EXPECT_FALSE(c.reveal->armed);
  EXPECT_FALSE(c.reveal->isVisible());

  reduced = false;
  c.reveal->arm();
  ASSERT_TRUE(c.reveal->armed);
  reduced = true;
  c.reveal->play();
  EXPECT_FALSE(c.reveal->armed);
  EXPECT_FALSE(c.reveal->_snapshot);
}

TEST(TranslationRevealWidget, RendersTheWaitingLightAndAHalfWaySweep) {
  Caption c;
  c.reveal->arm();
  c.clock->advance(0.75);  // half a pass: the light over the middle of the text
  const QImage waiting = c.picture();
  ASSERT_TRUE(vesk::test::save_render(waiting, "reveal_waiting"));

  c.label->setText("Te enviaré las cifras esta tarde y podemos comentarlas el lunes.");
  c.reveal->play();
  c.clock->advance(0.26);
  const QImage sweep = c.picture();
  ASSERT_TRUE(vesk::test::save_render(sweep, "reveal_mid_sweep"));
  // Above the edge the new wording shows; under the dissolve the old image still covers the caption.
  const double edge = 13 + motion::wipe_edge(260, 74) + 10;  // in the host: bubble at 10
  EXPECT_NEAR(edge, 60, 0.5);
  QImage plain_new = QImage();
  c.reveal->disarm();
  plain_new = c.picture();
  int differ_above = 0, differ_glow = 0;
  for (int x = 30; x < 310; ++x) {
    for (int y = 23; y < 40; ++y) differ_above += sweep.pixel(x, y) != plain_new.pixel(x, y);
    differ_glow += sweep.pixel(x, 60) != plain_new.pixel(x, 60);
  }
  EXPECT_EQ(differ_above, 0) << "nothing is painted above the edge's light";
  EXPECT_GT(differ_glow, 100) << "the edge's light lies across the caption";
}
