#pragma once
// The pebble's own controls: the style sheet every pebble host carries, the glyph button of the
// collapsed pebble (a microphone for dictation, a speaker for the reader) and the vector transport
// button of the reader card's control row.

#include <QPushButton>
#include <QString>

namespace vesk::surfaces::pebble {

// Styles a pebble host's labels, buttons, combo boxes and scroll areas; one rule per line.
extern const QString POPUP_STYLE;

class ModeButton : public QPushButton {
  Q_OBJECT
 public:
  // "dictation" paints a microphone, any other mode a speaker.
  explicit ModeButton(QString mode = QStringLiteral("dictation"), QWidget* parent = nullptr);
  QString mode;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class TransportButton : public QPushButton {
  Q_OBJECT
 public:
  // `kind` is "play", "previous" or "next". A "play" button's text decides its glyph: "Pause" two
  // bars, "Resume" a triangle, any other text shows as text.
  explicit TransportButton(const QString& text, QString kind, QWidget* parent = nullptr);
  QString kind;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace vesk::surfaces::pebble
