// The simulated monitor's painting of a text pattern: each character stands whole in the cell the
// pattern reports for it, in a monospaced font fitted to the cell, so the text reads as the host
// shows it and the reader's rectangles frame exactly the letters they name.
#include "platform/sim/desktop.h"
#include "platform/sim/monitor_painter.h"
#include "support/sim_screens.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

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

// How much darker than the paper a band is, added up over its pixels.
int ink(const QImage& image, int paper, int left, int right, int top, int bottom) {
  int sum = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) sum += std::max(0, paper - qGray(image.pixel(x, y)));
  }
  return sum;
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

// The cell font's every printable letter stands inside a cell, and is not so small that it cannot
// be read: either it fills most of the cell's width or it is as high as the cell lets it be.
TEST_P(MonitorPainterTest, TheCellFontsLettersFitTheCell) {
  const Cells cells = GetParam();
  const QFont font = cell_font(cells.char_width, cells.line_height);
  const QFontMetricsF metrics(font);
  EXPECT_TRUE(font.fixedPitch()) << cells.what;
  EXPECT_LE(metrics.height(), cells.line_height) << cells.what;
  for (char16_t c = 0x21; c < 0x7F; ++c) {
    EXPECT_LE(metrics.boundingRect(QChar(c)).width(), cells.char_width) << cells.what << ": " << char(c);
  }
  EXPECT_TRUE(metrics.horizontalAdvance(QLatin1Char('M')) >= 0.75 * cells.char_width ||
              font.pixelSize() == static_cast<int>(cells.line_height * 0.7))
      << cells.what << ": " << font.pixelSize() << " px";
}

// Wide letters between spaces, painted on the monitor: each one whole in its own cell (as much ink as
// the same letter drawn alone and unclipped), the spaces clean.
TEST_P(MonitorPainterTest, EachLetterIsPaintedWholeInItsOwnCell) {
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
  const int width = static_cast<int>(cells.char_width);
  const int height = static_cast<int>(cells.line_height);
  const QColor paper = QColor::fromRgb(monitor.pixel(80, 150));  // the window's own background
  const int grey = qGray(paper.rgb());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int left = 100 + static_cast<int>(i) * width;
    if (text[i] == u' ') {
      EXPECT_GE(darkest(monitor, left, left + width, 200, 200 + height), DARK) << cells.what << ": ink in space " << i;
      continue;
    }
    // The same letter alone, on the same paper, with room around it and nothing to clip it.
    const int margin = 3 * width;
    QImage alone(width + 2 * margin, height + 2 * margin, monitor.format());
    alone.fill(paper);
    {
      QPainter painter(&alone);
      painter.setPen(QColor(20, 20, 20));
      painter.setFont(cell_font(cells.char_width, cells.line_height));
      painter.drawText(QRectF(margin, margin, width, height), Qt::AlignCenter | Qt::TextDontClip, QString(QChar(text[i])));
    }
    const int whole = ink(alone, grey, 0, alone.width(), 0, alone.height());
    ASSERT_GT(whole, 0) << cells.what;
    EXPECT_EQ(ink(alone, grey, margin, margin + width, margin, margin + height), whole) << cells.what << ": letter " << i;
    EXPECT_NEAR(ink(monitor, grey, left, left + width, 200, 200 + height), whole, whole * 0.02) << cells.what << ": letter " << i;
    EXPECT_GE(inked_columns(monitor, left, left + width, 200, 200 + height), width / 2) << cells.what << ": letter " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MonitorPainterTest,
                         ::testing::Values(Cells{"an editor's 8 by 20 cells", 8, 20},
                                           Cells{"a letter's 11 by 30 cells", 11, 30},
                                           Cells{"a page's 14 by 36 cells", 14, 36},
                                           Cells{"narrow, tall cells", 6, 40}),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace vesk::sim
