/*
 * Appends one Stroke to a vector for each primitive a QPainter draws. The painter reports its pen,
 * brush, opacity, composition mode and transform through updateState, which caches them; a draw
 * call then copies that cache into a new Stroke and adds the geometry mapped to device
 * coordinates. The device owns the engine, so strokes stay readable after the painter has ended,
 * and they add up over several painters until clear is called.
 */
#pragma once
// A paint device that keeps what was drawn on it instead of pixels: each stroke or fill with the pen
// (width, colour, gradient stops) and brush the painter held, in order. Tests of painting helpers read
// the strokes, so a wrong alpha, width, position or order shows as itself, not as a blended pixel.

#include <QGradient>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainterPath>
#include <QPen>

#include <memory>
#include <vector>

namespace vesk::test {

struct Stroke {
  enum Kind { line, path, rect, image, text, polygon, ellipse } kind = line;
  QPen pen;
  QBrush brush;
  double opacity = 1.0;
  QLineF segment;   // lines
  QRectF bounds;    // every kind: the drawn geometry's bounding rectangle
  // Filled for path strokes only, in device coordinates; for the other kinds it stays empty.
  QPainterPath shape;
  QPainter::CompositionMode mode = QPainter::CompositionMode_SourceOver;

  // The pen colour's own alpha, from 0 to 255. Painter opacity is not multiplied in: alpha 128
  // drawn at opacity 0.5 still gives 128.
  int alpha() const { return pen.color().alpha(); }
  // The width as set on the pen; a painter scaled by 2 doubles the recorded geometry but not this
  // number.
  double width() const { return pen.widthF(); }
  // The first and last stop of a gradient pen.
  QGradientStops stops() const {
    // gradient() is null for a plain colour pen, which therefore gives an empty list.
    const QGradient* g = pen.brush().gradient();
    return g != nullptr ? g->stops() : QGradientStops();
  }
};

class RecordingEngine final : public QPaintEngine {
 public:
  // Claiming all features keeps QPainter from emulating gradients, opacity or transforms, so the
  // engine gets the state as the painter holds it.
  RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState& state) override {
    if (state.state() & DirtyPen) pen_ = state.pen();
    if (state.state() & DirtyBrush) brush_ = state.brush();
    if (state.state() & DirtyOpacity) opacity_ = state.opacity();
    if (state.state() & DirtyCompositionMode) mode_ = state.compositionMode();
    // Geometry reaches the draw calls untransformed, so each of them has to apply this itself.
    if (state.state() & DirtyTransform) transform_ = state.transform();
  }
  void drawLines(const QLineF* lines, int count) override {
    for (int i = 0; i < count; ++i) {
      Stroke s = make(Stroke::line);
      s.segment = transform_.map(lines[i]);
      // A line drawn leftwards or upwards would give a negative size: (10, 5) to (2, 5) becomes x
      // 2, width 8, height 0.
      s.bounds = QRectF(s.segment.p1(), s.segment.p2()).normalized();
      strokes.push_back(s);
    }
  }
  void drawLines(const QLine* lines, int count) override {
    for (int i = 0; i < count; ++i) {
      const QLineF l(lines[i]);
      drawLines(&l, 1);
    }
  }
  void drawPath(const QPainterPath& path) override {
    Stroke s = make(Stroke::path);
    s.shape = transform_.map(path);
    s.bounds = s.shape.boundingRect();
    strokes.push_back(s);
  }
  void drawRects(const QRectF* rects, int count) override {
    for (int i = 0; i < count; ++i) {
      Stroke s = make(Stroke::rect);
      // mapRect returns the upright box around the result, so under a rotation the bounds are
      // larger than the rectangle drawn.
      s.bounds = transform_.mapRect(rects[i]);
      strokes.push_back(s);
    }
  }
  void drawRects(const QRect* rects, int count) override {
    for (int i = 0; i < count; ++i) {
      const QRectF r(rects[i]);
      drawRects(&r, 1);
    }
  }
  void drawEllipse(const QRectF& r) override {
    Stroke s = make(Stroke::ellipse);
    s.bounds = transform_.mapRect(r);
    strokes.push_back(s);
  }
  void drawPolygon(const QPointF* points, int count, PolygonDrawMode) override {
    Stroke s = make(Stroke::polygon);
    QPolygonF polygon;
    for (int i = 0; i < count; ++i) polygon << points[i];
    s.bounds = transform_.map(polygon).boundingRect();
    strokes.push_back(s);
  }
  void drawPixmap(const QRectF& r, const QPixmap&, const QRectF&) override {
    Stroke s = make(Stroke::image);
    s.bounds = transform_.mapRect(r);
    strokes.push_back(s);
  }
  void drawImage(const QRectF& r, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {
    Stroke s = make(Stroke::image);
    s.bounds = transform_.mapRect(r);
    strokes.push_back(s);
  }
  void drawTextItem(const QPointF& p, const QTextItem&) override {
    Stroke s = make(Stroke::text);
    // Only the text's origin is recorded. A default QSizeF is -1 by -1, so read the top left
    // corner of these bounds and not their size.
    s.bounds = QRectF(transform_.map(p), QSizeF());
    strokes.push_back(s);
  }
  Type type() const override { return QPaintEngine::User; }

  std::vector<Stroke> strokes;

 private:
  Stroke make(Stroke::Kind kind) const {
    Stroke s;
    s.kind = kind;
    s.pen = pen_;
    s.brush = brush_;
    s.opacity = opacity_;
    s.mode = mode_;
    return s;
  }
  QPen pen_;
  QBrush brush_;
  double opacity_ = 1.0;
  QPainter::CompositionMode mode_ = QPainter::CompositionMode_SourceOver;
  QTransform transform_;
};

class RecordingDevice final : public QPaintDevice {
 public:
  // The size feeds the metrics only; strokes outside it are recorded too.
  explicit RecordingDevice(QSize size = QSize(800, 600)) : size_(size) {}
  ~RecordingDevice() override = default;
  QPaintEngine* paintEngine() const override { return engine_.get(); }
  const std::vector<Stroke>& strokes() const { return engine_->strokes; }
  void clear() { engine_->strokes.clear(); }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      case PdmWidthMM: return size_.width() / 4;
      case PdmHeightMM: return size_.height() / 4;
      case PdmNumColors: return 0x7fffffff;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY: return 96;
      case PdmDevicePixelRatio: return 1;
      // Qt expects the ratio multiplied by this factor, so the bare factor means exactly 1.0 and
      // agrees with the unscaled ratio above.
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
      default: return 0;
    }
  }

 private:
  QSize size_;
  std::unique_ptr<RecordingEngine> engine_ = std::make_unique<RecordingEngine>();
};

}  // namespace vesk::test
