#include "platform/sim/monitor_painter.h"

#include <QFont>
#include <QPainter>
#include <QString>

#include <algorithm>

namespace vesk::sim {

namespace {

QString q(const std::u16string& text) { return QString::fromStdU16String(text); }

QRectF box_of(const Rect& r) { return QRectF(r.left, r.top, r.right - r.left, r.bottom - r.top); }

// Once an element's text pattern has painted its characters, the names of the elements under it
// (which repeat that text) are not painted again.
void paint_node(QPainter& painter, const NodePtr& node, bool top, bool covered) {
  if (!node->alive) return;
  const ElementSpec& spec = node->spec;
  const bool leaf = node->children.empty();
  if (spec.is_password) {
    painter.setPen(QColor(40, 40, 40));
    painter.drawText(box_of(spec.rect).adjusted(4, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QString(8, QChar(0x2022)));
  } else if (spec.text && !spec.text->dead && spec.text->pattern && !top) {
    covered = true;
    const auto boxes = character_boxes(*spec.text);
    painter.setPen(QColor(20, 20, 20));
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const char16_t c = spec.text->value[i];
      if (!boxes[i] || c == u' ' || c == u'\r' || c == u'\n') continue;
      QFont font = painter.font();
      font.setPixelSize(std::max(6, static_cast<int>(boxes[i]->height * 0.7)));
      painter.setFont(font);
      painter.drawText(QRectF(boxes[i]->left, boxes[i]->top, boxes[i]->width, boxes[i]->height), Qt::AlignCenter,
                       QString(QChar(c)));
    }
  } else if (leaf && !top && !covered && (spec.value || !spec.name.empty())) {
    const QRectF area = box_of(spec.rect);
    QFont font = painter.font();
    font.setPixelSize(std::max(6, static_cast<int>(area.height() * 0.65)));
    painter.setFont(font);
    painter.setPen(QColor(20, 20, 20));
    const std::u16string& text = spec.value && !spec.value->empty() ? *spec.value : spec.name;
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, q(text));
  }
  for (const NodePtr& child : node->children) paint_node(painter, child, false, covered);
}

}  // namespace

QImage paint_monitor(Desktop& desktop, const std::u16string& device, const WindowPainter& paint_window) {
  const auto monitors = desktop.monitors();
  const auto monitor = std::find_if(monitors.begin(), monitors.end(), [&](const MonitorSpec& m) { return m.device == device; });
  if (monitor == monitors.end()) return QImage();
  const Rect area = monitor->rect;
  QImage image(area.right - area.left, area.bottom - area.top, QImage::Format_RGB32);
  image.fill(QColor(58, 90, 120));
  QPainter painter(&image);
  painter.translate(-area.left, -area.top);
  painter.setRenderHint(QPainter::Antialiasing, false);
  std::vector<Hwnd> order = desktop.windows_front_to_back();
  std::reverse(order.begin(), order.end());
  for (const Hwnd hwnd : order) {
    Rect r{};
    if (!desktop.window_rect(hwnd, &r)) continue;
    if (paint_window) {
      painter.save();
      const bool painted = paint_window(painter, hwnd, QRect(r.left, r.top, r.right - r.left, r.bottom - r.top));
      painter.restore();
      if (painted) continue;
    }
    const QRectF frame = box_of(r);
    painter.fillRect(frame, QColor(250, 250, 248));
    painter.setPen(QColor(120, 120, 120));
    painter.drawRect(frame.adjusted(0, 0, -1, -1));
    char16_t title[256] = {};
    const int length = desktop.window_text(hwnd, title, 256);
    const QRectF bar(frame.left(), frame.top(), frame.width(), std::min(30.0, frame.height()));
    painter.fillRect(bar, QColor(228, 230, 235));
    QFont font = painter.font();
    font.setPixelSize(14);
    painter.setFont(font);
    painter.setPen(QColor(30, 30, 30));
    painter.drawText(bar.adjusted(10, 0, -10, 0), Qt::AlignVCenter | Qt::AlignLeft,
                     QString::fromUtf16(title, std::max(0, length)));
    painter.save();
    painter.setClipRect(frame);
    desktop.edit([&] {
      if (const NodePtr element = desktop.window_element(hwnd)) paint_node(painter, element, true, false);
    });
    painter.restore();
  }
  return image;
}

}  // namespace vesk::sim
