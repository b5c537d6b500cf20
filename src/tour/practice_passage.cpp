/*
 * Lays out one fixed text inside the widget and answers which words and screen rectangles lie
 * under global points. query maps the points to widget coordinates, position_at turns them into
 * character positions, and either the sentence spans or a widening to whole words gives the range
 * whose rectangles go back in global coordinates. The spans are fixed in the constructor, while
 * the layout is built on demand for the current width. Hit testing, rectangles and painting share
 * that layout and origin(), which keeps answers lined up with the drawn text.
 */
#include "tour/practice_passage.h"

#include "surfaces/theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QRegularExpression>
#include <QTextLine>

#include <algorithm>
#include <cmath>

namespace vesk::tour {

const QString PracticePassage::TEXT = QStringLiteral(
    "Vesk can read any text on your screen aloud. Click a sentence and it starts right there, reading on to "
    "the end. Drag across a few words to hear only those, and press Escape whenever you want it to stop.");

namespace {

// The band of a line reaches this far above and below it.
constexpr double BAND = 4.0;

// The size is set in pixels, so only the other font properties follow the widget. The layout and
// the line gap are both computed from this font.
QFont passage_font(const QWidget* widget) {
  QFont font = widget->font();
  font.setPixelSize(PracticePassage::PIXEL_SIZE);
  return font;
}

}  // namespace

// Each match takes the white space after its closing punctuation, so the spans adjoin without
// gaps: the first is [0, 45), 44 characters of sentence and one space. A position on a space
// between sentences therefore still has an owner.
PracticePassage::PracticePassage(QWidget* parent) : QWidget(parent) {
  static const QRegularExpression sentence(QStringLiteral("[^.!?]+[.!?]+\\s*"));
  int last = 0;
  auto it = sentence.globalMatch(TEXT);
  while (it.hasNext()) {
    const auto match = it.next();
    spans_.emplace_back(static_cast<int>(match.capturedStart()), static_cast<int>(match.capturedEnd()));
    last = static_cast<int>(match.capturedEnd());
  }
  // Text after the last closing mark would get a span of its own; a text that ends in a full stop
  // adds nothing here.
  if (last < TEXT.size()) spans_.emplace_back(last, static_cast<int>(TEXT.size()));
  setAccessibleName(QStringLiteral("Reading practice: public example"));
  setAccessibleDescription(TEXT);
  setMinimumHeight(118);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

PracticePassage::~PracticePassage() = default;

// Every reader of layout_ or block_height_ has to come through here first. The members are mutable
// so that const queries can rebuild them after a change of width.
void PracticePassage::ensure_layout() const {
  if (layout_ && laid_width_ == width()) return;
  laid_width_ = width();
  // A width of 560 leaves 524 for the lines; a very narrow widget still wraps at 80.
  const double line_width = std::max(80, width() - 2 * PAD);
  const QFont font = passage_font(this);
  layout_ = std::make_unique<QTextLayout>(TEXT, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout_->setTextOption(option);
  const double leading = 0.45 * QFontMetricsF(font).height();
  layout_->beginLayout();
  double y = 0;
  double bottom = 0;
  for (QTextLine line = layout_->createLine(); line.isValid(); line = layout_->createLine()) {
    // The width must be set before the height is read and the next line is created, because it
    // decides how much text this line takes.
    line.setLineWidth(line_width);
    line.setPosition(QPointF(0, y));
    // bottom leaves out the gap after the line, so the block height ends at the last line and
    // centring is not shifted by a trailing gap.
    bottom = y + line.height();
    y = bottom + leading;
  }
  layout_->endLayout();
  block_height_ = bottom;
}

QPointF PracticePassage::origin() const {
  ensure_layout();
  // Centres the block vertically but never starts it above 14: with height 132, a block of 60
  // starts at 36, and one of 120 at 14 instead of 6.
  return {double(PAD), std::max(double(PAD - 4), (height() - block_height_) / 2.0)};
}

// Only the vertical position chooses the line. A point beside the text gets the nearest position
// on that line, so the side padding answers too.
std::optional<int> PracticePassage::position_at(const QPointF& local, bool clamp) const {
  ensure_layout();
  const QPointF p = local - origin();
  const int count = layout_->lineCount();
  if (count == 0) return std::nullopt;
  auto caret = [&](const QTextLine& line) { return line.xToCursor(p.x(), QTextLine::CursorBetweenCharacters); };
  for (int i = 0; i < count; ++i) {
    const QTextLine line = layout_->lineAt(i);
    if (p.y() >= line.y() - BAND && p.y() <= line.y() + line.height() + BAND) return caret(line);
  }
  // Without clamping, a point between two bands or beyond the block has no answer; the rest serves
  // the loose end of a drag.
  if (!clamp) return std::nullopt;
  const QTextLine first = layout_->lineAt(0);
  if (p.y() < first.y()) return caret(first);
  const QTextLine last = layout_->lineAt(count - 1);
  if (p.y() > last.y() + last.height()) return caret(last);
  // In the gap between two bands: the nearer of the two lines.
  for (int i = 0; i + 1 < count; ++i) {
    const QTextLine above = layout_->lineAt(i);
    const QTextLine below = layout_->lineAt(i + 1);
    if (p.y() > above.y() + above.height() && p.y() < below.y()) {
      // Distances run from the facing edges of the two lines, and a tie goes to the line above.
      const double to_above = p.y() - (above.y() + above.height());
      const double to_below = below.y() - p.y();
      return caret(to_above <= to_below ? above : below);
    }
  }
  return caret(last);
}

// Spans are half-open, so position 44, the space after the first sentence, gives sentence 0 and
// position 45 gives sentence 1.
std::optional<int> PracticePassage::sentence_at(const QPointF& local) const {
  const auto position = position_at(local, false);
  if (!position) return std::nullopt;
  for (int i = 0; i < int(spans_.size()); ++i) {
    if (*position >= spans_[i].first && *position < spans_[i].second) return i;
  }
  // The position just after the last character belongs to the last span.
  if (!spans_.empty() && *position == spans_.back().second) return int(spans_.size()) - 1;
  return std::nullopt;
}

std::vector<QRectF> PracticePassage::range_rects(int start, int end) const {
  ensure_layout();
  std::vector<QRectF> out;
  const QPointF at = origin();
  for (int i = 0; i < layout_->lineCount(); ++i) {
    const QTextLine line = layout_->lineAt(i);
    // Clips the range to this line; a line it does not reach ends up with from >= to and is
    // skipped.
    int from = std::max(start, line.textStart());
    int to = std::min(end, line.textStart() + line.textLength());
    if (from >= to) continue;
    while (to > from && TEXT.at(to - 1).isSpace()) --to;
    // Trailing spaces were dropped so that a rectangle ends at the last visible character; a share
    // made only of spaces gets none.
    if (to <= from) continue;
    const double left = line.cursorToX(from);
    const double right = line.cursorToX(to);
    out.emplace_back(at.x() + left, at.y() + line.y(), right - left, line.height());
  }
  return out;
}

std::vector<QRectF> PracticePassage::sentence_rects(int index) const {
  if (index < 0 || index >= int(spans_.size())) return {};
  return range_rects(spans_[index].first, spans_[index].second);
}

QStringList PracticePassage::sentences() const {
  QStringList out;
  for (const auto& [start, end] : spans_) out.append(TEXT.mid(start, end - start));
  return out;
}

bool PracticePassage::claims(const QPointF& global) const {
  if (!isVisible()) return false;
  const QPointF local = mapFromGlobal(global);
  return QRectF(rect()).contains(local);
}

std::vector<QRectF> PracticePassage::to_global(const std::vector<QRectF>& rects) const {
  std::vector<QRectF> out;
  out.reserve(rects.size());
  // Only the corner is mapped; the size is carried over unchanged.
  for (const QRectF& r : rects) out.emplace_back(mapToGlobal(r.topLeft()), r.size());
  return out;
}

// With to_end the text runs on to the end of the passage, but the rectangles still cover just the
// sentence under the point.
std::optional<PassageAnswer> PracticePassage::sentence_answer(const QPointF& local, bool to_end) const {
  const auto index = sentence_at(local);
  if (!index) return std::nullopt;
  const int start = spans_[*index].first;
  const int end = to_end ? spans_.back().second : spans_[*index].second;
  PassageAnswer answer;
  answer.text = TEXT.mid(start, end - start).trimmed();
  answer.rects = to_global(sentence_rects(*index));
  return answer;
}

std::optional<PassageAnswer> PracticePassage::query(const QString& kind, const std::vector<QPointF>& points) const {
  if (kind == QStringLiteral("hover") || kind == QStringLiteral("read_from")) {
    // Only the first point counts for these kinds; further ones are ignored, while a drag or range
    // needs exactly two.
    if (points.empty()) return std::nullopt;
    return sentence_answer(mapFromGlobal(points.front()), kind == QStringLiteral("read_from"));
  }
  if (kind != QStringLiteral("drag") && kind != QStringLiteral("range")) return std::nullopt;
  if (points.size() != 2) return std::nullopt;
  // The first point must hit a line's band, but the second is clamped, so a drag has to begin on
  // the text and may end anywhere.
  const auto first = position_at(mapFromGlobal(points[0]), false);
  if (!first) return std::nullopt;
  const auto second = position_at(mapFromGlobal(points[1]), true);
  if (!second) return std::nullopt;
  // Ordering the ends makes a backward drag equal a forward one. Positions 6 and 11 then widen to
  // [5, 13), "can read"; two equal positions inside a word select that word.
  int start = std::min(*first, *second);
  int end = std::max(*first, *second);
  // Widen to whole words; punctuation attached to a word belongs to it.
  while (start > 0 && !TEXT.at(start - 1).isSpace()) --start;
  while (end < TEXT.size() && !TEXT.at(end).isSpace()) ++end;
  while (start < end && TEXT.at(start).isSpace()) ++start;
  PassageAnswer answer;
  answer.text = TEXT.mid(start, end - start).trimmed();
  if (answer.text.isEmpty()) return std::nullopt;
  answer.rects = to_global(range_rects(start, end));
  return answer;
}

void PracticePassage::paintEvent(QPaintEvent*) {
  ensure_layout();
  QPainter painter(this);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
  painter.setPen(QColor(surfaces::theme::TEXT));
  // Must draw at origin(), the same offset that position_at subtracts and range_rects adds.
  layout_->draw(&painter, origin());
}

}  // namespace vesk::tour
