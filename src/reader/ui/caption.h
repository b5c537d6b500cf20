#pragma once
// The text side of the reader card's caption: a sentence cut into words, the rich text that shows
// which word the voice is on, where a character of that text lies once laid out (so the caption can
// scroll to the spoken word), the label that shows the rich text while answering with the plain
// sentence, and the short text that tells where the words came from.
//
// Offsets are code points, as everywhere the system counts text; the toolkit's text cursor counts
// UTF-16 units, so offsets are converted at that boundary. The caption is the card's one rich-text
// label: every piece of the sentence goes through `sentence_highlight_html`, which escapes it.

#include <QLabel>
#include <QRect>
#include <QString>

#include <optional>
#include <vector>

namespace vesk::reader::ui {

struct WordSpan {
  qsizetype start = 0;  // code points into the sentence
  qsizetype end = 0;    // exclusive
  QString word;
  friend bool operator==(const WordSpan&, const WordSpan&) = default;
};

// The sentence as the caption shows it: without the line breaks and other white space around it
// (a sentence that follows a paragraph break arrives with that break). Only white space goes, so the
// words and their order are the sentence's own and a word index names the same word in both.
QString caption_text(const QString& sentence);

// One span per maximal run of characters that are not white space, in order.
std::vector<WordSpan> word_spans(const QString& text);

// The ampersand and the angle brackets as entities; nothing else changes.
QString escape_caption(const QString& text);

// The rich-text body of `text` with the word at `index` current, those before it spoken and those
// after it unspoken; an index below 0 marks nothing. Line feeds between words become "<br/>".
QString sentence_highlight_html(const QString& text, qsizetype index);

class SentenceLabel : public QLabel {
  Q_OBJECT
 public:
  explicit SentenceLabel(QWidget* parent = nullptr);
  // Keeps the plain sentence and shows its markup.
  void set_plain(const QString& plain, const QString& html);
  // The sentence as spoken, never the markup (QLabel::text is not virtual, so it has its own name).
  const QString& plain_text() const { return plain_; }
  const QString& html() const { return html_; }

 private:
  QString plain_;
  QString html_;
};

// The rectangle, in the label's coordinates, of the character at code-point offset `index` of the
// label's plain text as the label lays out `html` at its current width; absent when it cannot be
// found (no text, no width yet, an index outside the text).
std::optional<QRect> plain_text_char_rect(const SentenceLabel& label, qsizetype index, const QString& html);

// Where the card's words came from: `source` is a reading source's text value.
QString source_label(const QString& source, bool complete);

}  // namespace vesk::reader::ui
