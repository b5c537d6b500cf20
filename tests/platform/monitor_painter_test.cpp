// The simulated monitor's painting of a text pattern: each character stands whole in the cell the
// pattern reports for it, so the text reads as the host shows it and the reader's rectangles frame
// exactly the letters they name.
#include "platform/sim/desktop.h"
#include "platform/sim/monitor_painter.h"
#include "support/sim_screens.h"

#include <QImage>

#include <gtest/gtest.h>

#include <string>

namespace vesk::sim {
namespace {

constexpr int DARK = 160;  // a pixel of a letter's stroke, not of its faint smoothing

// The darkest pixel of a column range of one row band.
int darkest(const QImage& image, int left, int right, int top, int bottom) {
  int least = 255;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) least = std::min(least, qGray(image.pixel(x, y)));
  }
  return least;
}

// Columns of the band holding a stroke pixel.
int inked_columns(const QImage& image, int left, int right, int top, int bottom) {
  int columns = 0;
  for (int x = left; x < right; ++x) columns += darkest(image, x, x + 1, top, bottom) < DARK;
  return columns;
}

struct Cells {
  const char* what;
  double char_width;
  double line_height;
};

class MonitorPainterTest : public ::testing::TestWithParam<Cells> {};

// Wide letters between spaces: a letter painted in a proportional font at the cell's height runs
// over into the cells beside it; fitted to the cell, each stays inside its own.
TEST_P(MonitorPainterTest, EachLetterStandsWholeInItsOwnCell) {
  const Cells cells = GetParam();
  auto desk = Desktop::create();
  test::sync_monitors(*desk, test::standard_screens());
  WindowSpec window;
  window.process_id = 500;
  window.thread_id = 501;
  window.title = u"Letter";
  window.rect = {50, 50, 950, 450};
  const Hwnd hwnd = desk->add_window(window);
  const std::u16string text = u"m w M W @ m";
  ElementSpec field;
  field.control_type = os::UIA_DocumentControlTypeId;
  field.rect = {60, 90, 940, 440};
  TextSpec pattern;
  pattern.value = text;
  pattern.layout.x = 100;
  pattern.layout.y = 200;
  pattern.layout.char_width = cells.char_width;
  pattern.layout.line_height = cells.line_height;
  field.text = pattern;
  desk->add_element(desk->window_element(hwnd), field);

  const QImage monitor = paint_monitor(*desk, u"\\\\.\\DISPLAY1");
  ASSERT_EQ(monitor.size(), QSize(1920, 1080));
  const int top = 200;
  const int bottom = 200 + static_cast<int>(cells.line_height);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int left = static_cast<int>(100 + i * cells.char_width);
    const int right = static_cast<int>(100 + (i + 1) * cells.char_width);
    if (text[i] == u' ') {
      EXPECT_GE(darkest(monitor, left, right, top, bottom), DARK) << cells.what << ": ink in the space at " << i;
    } else {
      // The letter fills most of its cell's width: large enough to read.
      EXPECT_GE(inked_columns(monitor, left, right, top, bottom), static_cast<int>(cells.char_width * 0.5))
          << cells.what << ": letter " << i;
    }
  }
  // Nothing is painted before the first cell or after the last.
  EXPECT_GE(darkest(monitor, 90, 100, top, bottom), DARK) << cells.what;
  const int end = static_cast<int>(100 + text.size() * cells.char_width);
  EXPECT_GE(darkest(monitor, end, end + 10, top, bottom), DARK) << cells.what;
}

INSTANTIATE_TEST_SUITE_P(Layouts, MonitorPainterTest,
                         ::testing::Values(Cells{"an editor's 8 by 20 cells", 8, 20},
                                           Cells{"a letter's 11 by 30 cells", 11, 30},
                                           Cells{"a page's 14 by 36 cells", 14, 36},
                                           Cells{"narrow, tall cells", 6, 40}),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace vesk::sim
