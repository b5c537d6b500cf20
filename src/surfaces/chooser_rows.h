#pragma once
// The pure rules of the language chooser, beside its recent lists: the panel's rows (the original
// language, the recent targets, then every other language by English name), a row's label, and
// where a chooser panel goes on its screen (also used by the Polish chooser). No widgets.

#include "core/json.h"
#include "records/recent_targets.h"

#include <QPoint>
#include <QRect>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vesk::surfaces {

namespace translation_ui {
inline constexpr int MAX_RECENT = 3;
inline constexpr int PANEL_WIDTH = 248;
inline constexpr int PANEL_MAX_HEIGHT = 360;
inline constexpr int PANEL_MIN_HEIGHT = 120;
// The gap between a panel and its anchor, and its least distance from the screen's available edges.
inline constexpr int MARGIN = 8;
inline constexpr int ROW_HEIGHT = 34;
inline const QString ORIGINAL_LABEL = QStringLiteral("Original language");
}  // namespace translation_ui

// One row of the panel: its target (null for no translation), its label and whether it is the
// target now in force.
struct ChooserRow {
  std::optional<QString> target;
  QString label;
  bool active = false;
  friend bool operator==(const ChooserRow&, const ChooserRow&) = default;
};

// "Original language", then the recent codes within the supported set (every table code when none
// is given) newest first, then the other supported codes by case-folded English name. A row is
// active only where its code equals `active` exactly (the first row when `active` is null).
std::vector<ChooserRow> chooser_rows(const json::Json& stored,
                                     const std::optional<QSet<QString>>& supported = std::nullopt,
                                     const std::optional<QString>& active = std::nullopt);
std::vector<ChooserRow> chooser_rows(const QStringList& stored,
                                     const std::optional<QSet<QString>>& supported = std::nullopt,
                                     const std::optional<QString>& active = std::nullopt);

// The English name, and " · " and the native name when that is non-empty and differs ("Hebrew ·
// עברית", "Afrikaans").
QString language_label(const QString& tag);

// The panel's top-left for a panel of `size` hanging from the global point `anchor` on a screen
// whose available geometry is `available` (right and bottom the last pixel, as the toolkit's): above
// the anchor with a gap of 8, below it when there is no room above, and 8 inside the area's edges.
QPoint clamp_to_screen(QPoint anchor, QSize size, const QRect& available);

}  // namespace vesk::surfaces
