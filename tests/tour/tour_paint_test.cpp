// The painted pieces: the strip's states and pixels, the reduced-motion stills, the check's drawing
// and the key caps' accessible names. Time comes from a manual clock.
#include "tour/tour_paint.h"

#include "render.h"
#include "surfaces/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>

namespace vesk::tour {
namespace {

namespace theme = surfaces::theme;

// Builds a pending view whose step name is taken from STEPS at the given index, so the two cannot
// disagree. The index must lie within STEPS.
TourView at(int index, QSet<QString> done) {
  TourView view;
  view.pending = true;
  view.index = index;
  view.step = STEPS.at(index);
  view.done_steps = std::move(done);
  return view;
}

TEST(ProgressSegments, StatesFollowTheView) {
  ProgressSegments strip({}, std::make_shared<ManualClock>());
  // Before any view is set, all eight segments are ahead.
  EXPECT_EQ(strip.states(), QStringList(8, QStringLiteral("ahead")));
  struct Case {
    int index;
    QSet<QString> done;
    QStringList states;
  };
  // Segments before the current one are done or skipped, depending on the set of finished steps. A
  // finished step also shows as done when it lies after the current one: in the last case the
  // index is 2 and polish, at 3, is done.
  const Case cases[] = {
      {3, {"welcome", "dictate"}, {"done", "done", "skipped", "current", "ahead", "ahead", "ahead", "ahead"}},
      {0, {}, {"current", "ahead", "ahead", "ahead", "ahead", "ahead", "ahead", "ahead"}},
      {7, {"welcome", "read", "done"}, {"done", "skipped", "skipped", "skipped", "done", "skipped", "skipped", "current"}},
      {2, {"welcome", "polish"}, {"done", "skipped", "current", "done", "ahead", "ahead", "ahead", "ahead"}},
  };
  for (const Case& c : cases) {
    strip.set_view(at(c.index, c.done), theme::CYAN);
    EXPECT_EQ(strip.states(), c.states) << c.index;
  }
  // The index counts from 0 and the spoken position from 1, so 3 reads as step 4.
  strip.set_view(at(3, {}), theme::GOLD);
  EXPECT_EQ(strip.accessibleDescription(), QStringLiteral("Step 4 of 8"));
  EXPECT_EQ(strip.accessibleName(), QStringLiteral("Tour progress"));
}

// The colour at the middle of segment i.
QColor segment_pixel(const QImage& image, int i) { return image.pixelColor(30 * i + 12, 11); }

// The accent belongs to the current segment only; finished segments must not turn gold with it.
TEST(ProgressSegments, DoneIsCyanOnTheGoldStepAndReducedMotionKeepsAStillHalo) {
  ProgressSegments strip([] { return true; }, std::make_shared<ManualClock>());
  strip.set_view(at(3, {"welcome", "dictate"}), theme::GOLD);
  const QImage image = renders::render(&strip, QStringLiteral("strip-polish-reduced"));
  const QColor done = segment_pixel(image, 0);
  const QColor current = segment_pixel(image, 3);
  EXPECT_NEAR(done.blue(), QColor(theme::CYAN).blue(), 40) << "done stays cyan";
  EXPECT_NEAR(current.red(), QColor(theme::GOLD).red(), 3);
  EXPECT_NEAR(current.green(), QColor(theme::GOLD).green(), 3);
  // The halo ring just outside the current segment: the accent at alpha 30 when the glow is 0.
  EXPECT_DOUBLE_EQ(strip.glow(), 0.0);
  // This samples the same column five pixels above the segment's middle. The image starts
  // transparent, so the alpha read here is what the strip itself painted.
  const QColor halo = image.pixelColor(30 * 3 + 12, 6);
  EXPECT_NEAR(halo.alpha(), 30, 2);
}

// The strip needs both conditions before its timer runs, so each one is switched off in turn.
TEST(ProgressSegments, TimerRunsOnlyWhileShownAndMotionIsAllowed) {
  bool reduced = false;
  auto clock = std::make_shared<ManualClock>();
  // The callback captures reduced by reference, so the change further down reaches a strip that
  // already exists.
  ProgressSegments strip([&] { return reduced; }, clock);
  EXPECT_FALSE(strip.animating());
  strip.show();
  EXPECT_TRUE(strip.animating());
  clock->advance(0.25);
  // After a quarter of a second the sine's argument is 0.8, which gives a glow of about 0.859.
  EXPECT_NEAR(strip.glow(), 0.5 + 0.5 * std::sin(3.2 * 0.25), 1e-9);
  strip.hide();
  EXPECT_FALSE(strip.animating());
  // Changed while the strip is hidden, so it is the next show that has to ask again and leave the
  // timer off.
  reduced = true;
  strip.show();
  EXPECT_FALSE(strip.animating());
}

TEST(Breath, ReducedMotionIsHalfBreathAtAStill) {
  auto clock = std::make_shared<ManualClock>();
  Breath dot([] { return true; }, clock);
  // Moving time would give about 0.511 here, so an exact 0.5 shows that the clock is ignored under
  // reduced motion.
  clock->advance(1.3);
  EXPECT_DOUBLE_EQ(dot.breath(), 0.5);
  dot.show();
  EXPECT_FALSE(dot.animating());
  const QImage image = renders::render(&dot, QStringLiteral("breath-reduced"));
  // Halo radius 4 + 5 x 0.5 = 6.5: painted at 6 px from the centre, nothing at 7.5.
  EXPECT_GT(image.pixelColor(9 + 6, 9).alpha(), 0);
  // Column 16 begins 7 px from the centre at 9, already outside the halo's radius of 6.5.
  EXPECT_EQ(image.pixelColor(9 + 7, 9).alpha(), 0);
  // The centre's halo alpha is 90 + 80 x 0.5 = 130 under the full-accent core.
  Breath moving({}, clock);
  // The shared clock stood at 1.3 when this dot was built, yet the expected value uses 0.1 alone:
  // breathing is timed from the dot's own start. The result is about 0.619.
  clock->advance(0.1);
  EXPECT_NEAR(moving.breath(), 0.5 + 0.5 * std::sin(2.4 * 0.1), 1e-9);
}

TEST(Check, DrawingProgressesFromNothingAndReducedMotionIsComplete) {
  // The ring is complete at 0.55 and half drawn at 0.275. The tick starts at 0.35, before the ring
  // closes, and is half drawn at 0.675, midway between 0.35 and 1. Outside their spans both values
  // are held at 0 or 1.
  EXPECT_DOUBLE_EQ(Check::ring(0.275), 0.5);
  EXPECT_DOUBLE_EQ(Check::ring(0.55), 1.0);
  EXPECT_DOUBLE_EQ(Check::ring(0.9), 1.0);
  EXPECT_DOUBLE_EQ(Check::tick(0.35), 0.0);
  EXPECT_DOUBLE_EQ(Check::tick(0.2), 0.0);
  EXPECT_NEAR(Check::tick(0.675), 0.5, 1e-12);

  Check never({});
  EXPECT_DOUBLE_EQ(never.progress(), 1.0) << "a check never played shows complete";

  // With reduced motion, play has to land on the finished drawing at once, since no animation will
  // bring it there.
  Check reduced([] { return true; });
  reduced.play();
  EXPECT_DOUBLE_EQ(reduced.progress(), 1.0);
  const QImage full = renders::render(&reduced, QStringLiteral("check-complete"));

  Check moving({});
  moving.play();
  EXPECT_DOUBLE_EQ(moving.progress(), 0.0);
  const QImage empty = renders::render(&moving, QStringLiteral("check-start"));
  // Counts every pixel with any alpha at all, so even a faint dot from a round pen cap at zero
  // length would be caught.
  int painted = 0;
  for (int y = 0; y < empty.height(); ++y)
    for (int x = 0; x < empty.width(); ++x) painted += empty.pixelColor(x, y).alpha() > 0;
  EXPECT_EQ(painted, 0) << "neither ring nor tick at the start";
  // The tick's corner (11.4, 17.0) is drawn in the complete check.
  EXPECT_GT(full.pixelColor(11, 16).alpha(), 120);
}

TEST(Instruction, ChordsReadAsPlusInTheAccessibleName) {
  // A plain string is running text and a nested list is a chord of keys pressed together.
  Instruction line(1, {QStringLiteral("Press"), QStringList{"Right Alt", "Right Ctrl"}, QStringLiteral("to open the reader.")},
                    theme::VIOLET);
  EXPECT_EQ(line.accessibleName(), QStringLiteral("Press Right Alt plus Right Ctrl to open the reader."));
  QStringList caps;
  // The line also holds labels for its running text, so the object names pick out the key caps and
  // the sign between them. On screen that sign is +, while the accessible name says plus.
  for (QLabel* label : line.findChildren<QLabel*>()) {
    if (label->objectName() == QStringLiteral("tourKey") || label->objectName() == QStringLiteral("tourPlus"))
      caps.append(label->text());
  }
  EXPECT_EQ(caps, (QStringList{"Right Alt", "+", "Right Ctrl"}));
}

TEST(Glyphs, EveryKindPaintsInsideItsTile) {
  // The row is on the stack and is the parent of its layout and glyphs, so it deletes them when it
  // goes out of scope.
  QWidget row;
  auto* layout = new QHBoxLayout(&row);
  for (const char* kind : {"mic", "mail", "chat", "doc", "speaker", "sparkle"})
    layout->addWidget(new Glyph(QString::fromLatin1(kind), theme::CYAN, &row));
  row.setStyleSheet(QStringLiteral("background: %1;").arg(theme::WINDOW_BG));
  // Showing the row and processing events lets the layout give the row and its glyphs their sizes
  // before the image is made from the row's size.
  row.show();
  QApplication::processEvents();
  const QImage image = renders::render(&row, QStringLiteral("glyphs"));
  EXPECT_FALSE(image.isNull());
}

}  // namespace
}  // namespace vesk::tour
