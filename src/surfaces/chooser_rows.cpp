/*
 * Works out what a language chooser lists and where its panel goes, from the arguments and the
 * language table alone. Both `chooser_rows` forms end in the JSON one, so stored lists of either
 * kind pass the same filter.
 */
#include "surfaces/chooser_rows.h"

#include "core/unicode.h"
#include "records/languages.h"

#include <algorithm>

namespace vesk::surfaces {

namespace languages = records::languages;

std::vector<ChooserRow> chooser_rows(const json::Json& stored, const std::optional<QSet<QString>>& supported,
                                     const std::optional<QString>& active) {
  QSet<QString> allowed;
  // An empty set is not the same as none: none allows the whole table, while an empty set adds no
  // other languages.
  if (supported) {
    allowed = *supported;
  } else {
    for (const auto& language : languages::LANGUAGES) allowed.insert(language.code);
  }
  const QStringList recent = records::recent_targets(stored, allowed);

  std::vector<ChooserRow> rows;
  rows.push_back({std::nullopt, translation_ui::ORIGINAL_LABEL, !active.has_value()});
  const auto is_active = [&](const QString& code) { return active.has_value() && *active == code; };
  for (const QString& code : recent) rows.push_back({code, language_label(code), is_active(code)});

  std::vector<std::pair<QString, QString>> others;  // (folded English name, code)
  for (const QString& code : allowed) {
    if (!recent.contains(code)) others.emplace_back(unicode::fold(languages::english_name(code)), code);
  }
  // The set has no fixed order, so the sort decides it; the code settles equal names.
  std::sort(others.begin(), others.end());
  for (const auto& [name, code] : others) rows.push_back({code, language_label(code), is_active(code)});
  return rows;
}

std::vector<ChooserRow> chooser_rows(const QStringList& stored, const std::optional<QSet<QString>>& supported,
                                     const std::optional<QString>& active) {
  json::Json list = json::Json::array();
  for (const QString& code : stored) list.push_back(json::utf8(code));
  return chooser_rows(list, supported, active);
}

QString language_label(const QString& tag) {
  const QString english = languages::english_name(tag);
  const QString native = languages::display_name(tag);
  if (!native.isEmpty() && native != english) return english + QStringLiteral(" \u00B7 ") + native;
  return english;
}

QPoint clamp_to_screen(QPoint anchor, QSize size, const QRect& available) {
  using translation_ui::MARGIN;
  const int width = size.width();
  const int height = size.height();
  // Integer division rounding down, also for a negative anchor.
  const int half = width >= 0 ? width / 2 : -((-width + 1) / 2);
  int left = anchor.x() - half;
  // The left limit is applied last, so a panel too wide for the area keeps its left edge visible.
  left = std::max(available.left() + MARGIN, std::min(left, available.right() - width - MARGIN));
  int top = anchor.y() - height - MARGIN;
  // For a panel 200 high in an area from 0 to 1039, an anchor at y 300 gives top 92. An anchor at
  // y 100 would give -108, so the panel goes below, at 108.
  if (top < available.top() + MARGIN) top = std::min(anchor.y() + MARGIN, available.bottom() - height - MARGIN);
  top = std::max(available.top() + MARGIN, top);
  return {left, top};
}

}  // namespace vesk::surfaces
