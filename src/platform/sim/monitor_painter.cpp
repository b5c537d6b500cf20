/*
 * Draws one simulated monitor into an image by walking the desktop's windows from back to front,
 * so that nearer ones cover farther ones. Each window is first offered to the caller's painter, if
 * there is one; when that declines, a panel with a title bar is drawn and the window's element
 * tree is walked over it, parents before children. Character fonts are scaled from one measurement
 * of the fixed font, shared by all paintings, and cached by cell size for a single painting.
 */
#include "platform/sim/monitor_painter.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace vesk::sim {

namespace {

QString q(const std::u16string& text) { return QString::fromStdU16String(text); }

QRectF box_of(const Rect& r) { return QRectF(r.left, r.top, r.right - r.left, r.bottom - r.top); }

// The monospaced font at a reference size, and how wide and high its widest letter stands.
struct Monospaced {
  static constexpr int REFERENCE = 100;
  QFont font;
  double width = 1;
  double height = 1;
  Monospaced() : font(QFontDatabase::systemFont(QFontDatabase::FixedFont)) {
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(REFERENCE);
    const QFontMetricsF metrics(font);
    // A letter's ink may reach past its advance: the widest of the advance and the printable
    // characters' ink decides the width.
    width = metrics.horizontalAdvance(QLatin1Char('M'));
    // Starts after the space, which has no ink, and ends at 0x7E.
    for (char16_t c = 0x21; c < 0x7F; ++c) width = std::max(width, metrics.boundingRect(QChar(c)).width());
    height = std::max(1.0, metrics.height());
    width = std::max(1.0, width);
  }
};

const Monospaced& monospaced() {
  // Measured on the first call, not at program start, because Qt's font database needs a
  // QGuiApplication.
  static const Monospaced font;
  return font;
}

// The cell fonts of one painting, by cell size (in quarter pixels), and the proportional font of
// titles, values and names.
class CellFonts {
 public:
  explicit CellFonts(QFont plain) : plain_(std::move(plain)) {}

  QFont plain(int pixel_size) const {
    QFont font = plain_;
    font.setPixelSize(pixel_size);
    return font;
  }

  const QFont& fitted(double width, double height) {
    // Sizes that round to the same quarter pixel share a font: widths 8.0 and 8.1 both give 32.
    // The first such cell decides the font.
    const auto key = std::make_pair(static_cast<int>(std::lround(width * 4)), static_cast<int>(std::lround(height * 4)));
    auto found = fonts_.find(key);
    if (found == fonts_.end()) found = fonts_.emplace(key, cell_font(width, height)).first;
    // The reference outlives later insertions, since a std::map doesn't move its entries.
    return found->second;
  }

 private:
  QFont plain_;
  std::map<std::pair<int, int>, QFont> fonts_;
};

// Once an element's text pattern has painted its characters, the names of the elements under it
// (which repeat that text) are not painted again.
void paint_node(QPainter& painter, CellFonts& fonts, const NodePtr& node, bool top, bool covered) {
  // A dead element takes its whole subtree with it.
  if (!node->alive) return;
  const ElementSpec& spec = node->spec;
  const bool leaf = node->children.empty();
  // Tested first, so that the element's own text or value is not drawn; the eight bullets don't
  // tell the real length.
  if (spec.is_password) {
    painter.setPen(QColor(40, 40, 40));
    painter.setFont(fonts.plain(14));
    painter.drawText(box_of(spec.rect).adjusted(4, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QString(8, QChar(0x2022)));
  } else if (spec.text && !spec.text->dead && spec.text->pattern && !top) {
    // This is the call's own copy: the mark reaches descendants, not siblings.
    covered = true;
    const auto boxes = character_boxes(*spec.text);
    painter.setPen(QColor(20, 20, 20));
    // Boxes and UTF-16 units share the index, so there must be no more boxes than units.
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const char16_t c = spec.text->value[i];
      if (!boxes[i] || c == u' ' || c == u'\r' || c == u'\n') continue;
      // A character beyond the basic plane is painted whole in its first unit's cell.
      std::size_t units = 1;
      if (QChar::isHighSurrogate(c) && i + 1 < spec.text->value.size() && QChar::isLowSurrogate(spec.text->value[i + 1]))
        units = 2;
      painter.setFont(fonts.fitted(boxes[i]->width, boxes[i]->height));
      painter.drawText(QRectF(boxes[i]->left, boxes[i]->top, boxes[i]->width, boxes[i]->height), Qt::AlignCenter,
                       QString::fromUtf16(spec.text->value.data() + i, static_cast<qsizetype>(units)));
      // Together with the loop's own step this passes over the low surrogate.
      i += units - 1;
    }
  } else if (leaf && !top && !covered && (spec.value || !spec.name.empty())) {
    const QRectF area = box_of(spec.rect);
    // A 20 pixel high area gives 13 pixel text; an 8 pixel one would give 5 and is raised to 6.
    painter.setFont(fonts.plain(std::max(6, static_cast<int>(area.height() * 0.65))));
    painter.setPen(QColor(20, 20, 20));
    // An empty value falls back to the name.
    const std::u16string& text = spec.value && !spec.value->empty() ? *spec.value : spec.name;
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, q(text));
  }
  for (const NodePtr& child : node->children) paint_node(painter, fonts, child, false, covered);
}

}  // namespace

QFont cell_font(double width, double height) {
  const Monospaced& mono = monospaced();
  const double by_width = width * Monospaced::REFERENCE / mono.width;
  const double by_height = std::min(height * 0.7, height * Monospaced::REFERENCE / mono.height);
  QFont font = mono.font;
  // With a widest letter of 60 and a height of 120 at the reference size, an 8 by 16 cell allows
  // 13.3 by width and 11.2 by height, giving 11. Rounding down keeps letters inside; in tiny cells
  // the minimum of 6 wins.
  font.setPixelSize(std::max(6, static_cast<int>(std::floor(std::min(by_width, by_height)))));
  return font;
}

QImage paint_monitor(Desktop& desktop, const std::u16string& device, const WindowPainter& paint_window) {
  const auto monitors = desktop.monitors();
  const auto monitor = std::find_if(monitors.begin(), monitors.end(), [&](const MonitorSpec& m) { return m.device == device; });
  if (monitor == monitors.end()) return QImage();
  const Rect area = monitor->rect;
  QImage image(area.right - area.left, area.bottom - area.top, QImage::Format_RGB32);
  image.fill(QColor(58, 90, 120));
  QPainter painter(&image);
  // Everything below uses desktop coordinates: on a monitor whose left edge is 1920, x 1930 lands
  // in column 10.
  painter.translate(-area.left, -area.top);
  painter.setRenderHint(QPainter::Antialiasing, false);
  CellFonts fonts(painter.font());
  std::vector<Hwnd> order = desktop.windows_front_to_back();
  std::reverse(order.begin(), order.end());
  for (const Hwnd hwnd : order) {
    Rect r{};
    if (!desktop.window_rect(hwnd, &r)) continue;
    if (paint_window) {
      // Keeps the callback's changes to pen, clip or transform from reaching later drawing.
      painter.save();
      const bool painted = paint_window(painter, hwnd, QRect(r.left, r.top, r.right - r.left, r.bottom - r.top));
      painter.restore();
      if (painted) continue;
    }
    const QRectF frame = box_of(r);
    painter.fillRect(frame, QColor(250, 250, 248));
    painter.setPen(QColor(120, 120, 120));
    // A one pixel outline reaches a pixel past its rectangle on the right and bottom, hence the
    // smaller one.
    painter.drawRect(frame.adjusted(0, 0, -1, -1));
    char16_t title[256] = {};
    const int length = desktop.window_text(hwnd, title, 256);
    const QRectF bar(frame.left(), frame.top(), frame.width(), std::min(30.0, frame.height()));
    painter.fillRect(bar, QColor(228, 230, 235));
    painter.setFont(fonts.plain(14));
    painter.setPen(QColor(30, 30, 30));
    painter.drawText(bar.adjusted(10, 0, -10, 0), Qt::AlignVCenter | Qt::AlignLeft,
                     QString::fromUtf16(title, std::max(0, length)));
    painter.save();
    // Elements reaching beyond their window are cut at its frame; the restore lifts the clip
    // before the next window.
    painter.setClipRect(frame);
    desktop.edit([&] {
      if (const NodePtr element = desktop.window_element(hwnd)) paint_node(painter, fonts, element, true, false);
    });
    painter.restore();
  }
  return image;
}

}  // namespace vesk::sim
