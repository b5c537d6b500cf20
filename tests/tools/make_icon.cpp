// Makes the program's icon "vesk.ico" from its logo: the wave mark of "vesk-logo.svg" (the logo's
// first contour, cut out of the artwork by a square view box) in cyan on a night-glass rounded
// square, at 16, 20, 24, 32, 40, 48, 64 and 256 pixels. Qt's SVG renderer draws each size; Qt's ICO
// writer encodes each image, and the single-image files it writes are joined into one icon file.
//
//   vesk_make_icon LOGO.svg OUT.ico
//
// assets/vesk.ico is this program's output, committed so that every run of the program and its
// tests finds it; run it again after the logo changes.
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>
#include <vector>

namespace {

constexpr int SIZES[] = {16, 20, 24, 32, 40, 48, 64, 256};
// The mark's square in the logo's own units: centred on the first contour (x 16 to 146, y 18.5 to
// 168.5), wide enough for the whole wave and clear of the lettering, which begins right of x 186.
const QRectF MARK_BOX(81.0 - 88.0, 93.5 - 88.0, 176.0, 176.0);

QImage draw(QSvgRenderer& logo, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The night-glass tile, with the glass's outline.
  const QRectF tile = QRectF(0, 0, size, size).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(tile, size * 0.22, size * 0.22);
  painter.fillPath(shape, QColor(17, 34, 46));
  painter.setPen(QPen(QColor(0x49, 0x66, 0x75), std::max(1.0, size / 32.0)));
  painter.drawPath(shape);
  // The mark, inset so that it reads at 16 pixels.
  const double inset = size * 0.12;
  const QRectF mark(inset, inset, size - 2 * inset, size - 2 * inset);
  logo.setViewBox(MARK_BOX);
  painter.setClipRect(mark);  // the renderer draws what lies outside its view box too: the lettering
  logo.render(&painter, mark);
  painter.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

// One image in Qt's ICO encoding: the directory entry (16 bytes) and the image data it points at.
bool encode(const QImage& image, QByteArray* entry, QByteArray* data) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "ico");
  if (!writer.write(image)) return false;
  const QByteArray file = buffer.data();
  if (file.size() < 22 || qFromLittleEndian<quint16>(file.constData() + 4) != 1) return false;
  *entry = file.mid(6, 16);
  const quint32 size = qFromLittleEndian<quint32>(file.constData() + 6 + 8);
  const quint32 offset = qFromLittleEndian<quint32>(file.constData() + 6 + 12);
  if (offset + size > static_cast<quint32>(file.size())) return false;
  *data = file.mid(static_cast<qsizetype>(offset), static_cast<qsizetype>(size));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: vesk_make_icon LOGO.svg OUT.ico\n");
    return 2;
  }
  QSvgRenderer logo(QString::fromLocal8Bit(argv[1]));
  if (!logo.isValid()) {
    std::fprintf(stderr, "vesk_make_icon: the logo cannot be read\n");
    return 1;
  }
  std::vector<QByteArray> entries;
  std::vector<QByteArray> images;
  for (const int size : SIZES) {
    QByteArray entry;
    QByteArray data;
    if (!encode(draw(logo, size), &entry, &data)) {
      std::fprintf(stderr, "vesk_make_icon: the %d px image cannot be encoded\n", size);
      return 1;
    }
    entries.push_back(entry);
    images.push_back(data);
  }
  // The icon directory, then every entry with the offset of its image, then the images.
  QByteArray out(6, '\0');
  qToLittleEndian<quint16>(0, out.data());
  qToLittleEndian<quint16>(1, out.data() + 2);
  qToLittleEndian<quint16>(static_cast<quint16>(entries.size()), out.data() + 4);
  quint32 offset = static_cast<quint32>(6 + 16 * entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    QByteArray entry = entries[i];
    qToLittleEndian<quint32>(static_cast<quint32>(images[i].size()), entry.data() + 8);
    qToLittleEndian<quint32>(offset, entry.data() + 12);
    out += entry;
    offset += static_cast<quint32>(images[i].size());
  }
  for (const QByteArray& image : images) out += image;
  QFile file(QString::fromLocal8Bit(argv[2]));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(out) != out.size()) {
    std::fprintf(stderr, "vesk_make_icon: the icon cannot be written\n");
    return 1;
  }
  return 0;
}
