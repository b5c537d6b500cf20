#pragma once
// A label for text that comes from outside (transcripts, sentences, names): shown as plain text,
// with no links, never selectable and never focused.

#include <QLabel>
#include <QString>

namespace vesk::surfaces {

inline QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setOpenExternalLinks(false);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  l->setFocusPolicy(Qt::NoFocus);
  return l;
}

}  // namespace vesk::surfaces
