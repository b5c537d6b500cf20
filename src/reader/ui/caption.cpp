/*
 * Turns a spoken sentence into caption markup and finds where a character of it lands on screen.
 * Words are cut by white space, and the markup is rebuilt from those words and the gaps between
 * them, so the text keeps its order. The label holds the plain sentence next to its markup, and
 * the position lookup needs both to describe the same text.
 */
#include "reader/ui/caption.h"

#include "core/unicode.h"
#include "surfaces/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextLine>

#include <algorithm>

namespace vesk::reader::ui {

namespace theme = surfaces::theme;

// Stripping shifts offsets but not word numbers: in "\n\nHello" the word spans 2 to 7, in the
// caption 0 to 5, and it is word 0 in both. Take spans from the text they will be used on.
QString caption_text(const QString& sentence) { return unicode::strip(sentence); }

// Works on UTF-32 so that an index is a code point: "Hi  you" gives 0 to 2 and 4 to 7.
std::vector<WordSpan> word_spans(const QString& text) {
  std::vector<WordSpan> spans;
  const std::u32string points = unicode::to_u32(text);
  const auto n = static_cast<qsizetype>(points.size());
  qsizetype i = 0;
  while (i < n) {
    while (i < n && unicode::is_space(points[i])) ++i;
    // Trailing white space ends here; without this test it would add an empty word.
    if (i >= n) break;
    const qsizetype start = i;
    while (i < n && !unicode::is_space(points[i])) ++i;
    spans.push_back({start, i, unicode::from_u32(std::u32string_view(points).substr(start, i - start))});
  }
  return spans;
}

// Each character is replaced once, so the ampersand of a new entity is not escaped again. Quotes
// stay as they are, which suits text between tags but not attribute values.
QString escape_caption(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '&': out += QLatin1String("&amp;"); break;
      case '<': out += QLatin1String("&lt;"); break;
      case '>': out += QLatin1String("&gt;"); break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Escaping must come first, or the angle brackets of the inserted break would be escaped as well.
QString gap(const QString& text) { return escape_caption(text).replace(QLatin1Char('\n'), QLatin1String("<br/>")); }

}  // namespace

QString sentence_highlight_html(const QString& text, qsizetype index) {
  const std::vector<WordSpan> spans = word_spans(text);
  if (spans.empty()) return escape_caption(text);
  static const QString plain = QStringLiteral("<span style=\"color: %1;\">").arg(theme::TEXT);
  static const QString current = QStringLiteral("<span style=\"background-color: %1; color: %2; border-radius: 4px;\">")
                                     .arg(theme::rgba(theme::CYAN, 56), theme::TEXT);
  static const QString unspoken = QStringLiteral("<span style=\"color: %1;\">").arg(theme::MUTED);
  QString out;
  qsizetype at = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const WordSpan& span = spans[i];
    out += gap(unicode::slice(text, at, span.start));
    const auto k = static_cast<qsizetype>(i);
    // For three words and index 1 the styles are plain, current, unspoken. An index past the last
    // word leaves them all plain, as a negative one does.
    const QString& open = index < 0 ? plain : k == index ? current : k < index ? plain : unspoken;
    out += open + escape_caption(span.word) + QLatin1String("</span>");
    at = span.end;
  }
  out += gap(unicode::slice(text, at));
  return out;
}

SentenceLabel::SentenceLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::RichText);
  setOpenExternalLinks(false);
}

// Calling setText directly would leave the stored sentence behind the display, and offsets into it
// would then point at the wrong words.
void SentenceLabel::set_plain(const QString& plain, const QString& html) {
  plain_ = plain;
  html_ = html;
  setText(html);
}

// Repeats the label's layout in a private document with the same font and width. An index equal to
// the length is allowed and means the position after the last character.
std::optional<QRect> plain_text_char_rect(const SentenceLabel& label, qsizetype index, const QString& html) {
  const QString& text = label.plain_text();
  const int width = label.width();
  if (text.isEmpty() || width <= 0 || index < 0 || index > unicode::length(text)) return std::nullopt;

  QTextDocument document;
  document.setDefaultFont(label.font());
  document.setDocumentMargin(0);
  document.setTextWidth(width);
  document.setHtml(html);
  document.size();  // lays the document out, so its blocks have their lines

  // The cursor counts UTF-16 units of the laid-out text.
  const int units = static_cast<int>(unicode::utf16_offset(text, index));
  // The character count includes the final paragraph mark, so the last valid cursor position is
  // one less.
  const int position = std::clamp(units, 0, std::max(0, document.characterCount() - 1));
  QTextCursor cursor(&document);
  cursor.setPosition(position);
  const QTextBlock block = cursor.block();
  if (!block.isValid() || block.layout() == nullptr) return std::nullopt;
  // Layout lines count from the start of their block, and their coordinates are relative to it,
  // hence the block's own position is added below.
  const int in_block = cursor.position() - block.position();
  const QTextLine line = block.layout()->lineForTextPosition(in_block);
  if (!line.isValid()) return std::nullopt;
  const double x = line.cursorToX(in_block);
  const QRectF bounds = document.documentLayout()->blockBoundingRect(block);
  return QRect(static_cast<int>(bounds.left() + x), static_cast<int>(bounds.top() + line.y()), 4,
               static_cast<int>(line.height()));
}

QString source_label(const QString& source, bool complete) {
  if (source == QLatin1String("point")) return QStringLiteral("From here on");
  if (source == QLatin1String("selection")) return QStringLiteral("Selected text");
  if (source == QLatin1String("accessible")) {
    return complete ? QStringLiteral("Full accessible content") : QStringLiteral("Accessible content");
  }
  // Any source not named above ends up here, as visual content.
  return complete ? QStringLiteral("Visual content") : QStringLiteral("Visible content only");
}

}  // namespace vesk::reader::ui
