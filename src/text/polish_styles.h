#pragma once
// The four Polish styles with the title and one-line note that the style chooser, the dictation
// card, the main window's Polish card and the per-app rules show. The styles are the settings'
// `POLISH_STYLES`, one list, and every table here follows its order.

#include "records/storage.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace vesk::text::polish {

struct StyleRow {
  QString style;
  QString title;
  QString note;
};

// "clearer", "formal", "friendly", "shorter": the settings' list itself.
inline const QStringList& STYLES() { return records::POLISH_STYLES; }

// One row per style, in the order of `STYLES`.
inline const std::vector<StyleRow>& STYLE_ROWS() {
  static const std::vector<StyleRow> rows = [] {
    const std::vector<StyleRow> known = {
        {QStringLiteral("clearer"), QStringLiteral("Clearer"), QStringLiteral("Same tone, tighter sentences.")},
        {QStringLiteral("formal"), QStringLiteral("Formal"),
         QStringLiteral("Polite and professional, for email and documents.")},
        {QStringLiteral("friendly"), QStringLiteral("Friendly"), QStringLiteral("Warm and relaxed, for chat.")},
        {QStringLiteral("shorter"), QStringLiteral("Shorter"), QStringLiteral("Same message in fewer words.")},
    };
    std::vector<StyleRow> ordered;
    for (const QString& style : STYLES()) {
      for (const StyleRow& row : known) {
        if (row.style == style) ordered.push_back(row);
      }
    }
    return ordered;
  }();
  return rows;
}

// The title ("Formal") and the note of a style; "" for anything that is not a style.
inline QString STYLE_TITLES(const QString& style) {
  for (const StyleRow& row : STYLE_ROWS()) {
    if (row.style == style) return row.title;
  }
  return {};
}
inline QString STYLE_NOTES(const QString& style) {
  for (const StyleRow& row : STYLE_ROWS()) {
    if (row.style == style) return row.note;
  }
  return {};
}

inline bool is_style(const QString& style) { return STYLES().contains(style); }

}  // namespace vesk::text::polish
