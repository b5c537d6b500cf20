#pragma once
// The practice passage of the tour's "read" step: one fixed public text laid out by the widget
// itself, so it can say which sentence, which words and which rectangles lie under any point without
// UI Automation or a screen capture. It is the one part of the program's own windows the reader reads.

#include "tour/tour.h"

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QWidget>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::tour {

class PracticePassage : public QWidget {
  Q_OBJECT
 public:
  static const QString TEXT;
  static constexpr int PAD = 18;
  static constexpr int PIXEL_SIZE = 17;

  explicit PracticePassage(QWidget* parent = nullptr);
  ~PracticePassage() override;

  // Whether a global point lies inside the widget (padding included); false while hidden.
  bool claims(const QPointF& global) const;
  // One of "hover", "read_from", "drag", "range" with its global points.
  std::optional<PassageAnswer> query(const QString& kind, const std::vector<QPointF>& points) const;
  QStringList sentences() const;
  // The sentence spans [start, end) of TEXT.
  const std::vector<std::pair<int, int>>& spans() const { return spans_; }
  std::vector<QRectF> sentence_rects(int index) const;
  std::optional<int> sentence_at(const QPointF& local) const;
  // The character position under a widget-local point; with clamping, the nearest line answers.
  std::optional<int> position_at(const QPointF& local, bool clamp) const;
  // Widget-local rectangles of [start, end), one per line touched.
  std::vector<QRectF> range_rects(int start, int end) const;
  // Where the laid-out block begins in the widget.
  QPointF origin() const;

  QSize sizeHint() const override { return {560, 132}; }
  QSize minimumSizeHint() const override { return {80, 118}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void ensure_layout() const;
  std::optional<PassageAnswer> sentence_answer(const QPointF& local, bool to_end) const;
  std::vector<QRectF> to_global(const std::vector<QRectF>& rects) const;

  std::vector<std::pair<int, int>> spans_;
  mutable std::unique_ptr<QTextLayout> layout_;
  mutable int laid_width_ = -1;
  mutable double block_height_ = 0;
};

}  // namespace vesk::tour
