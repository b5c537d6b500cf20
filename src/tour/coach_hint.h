#pragma once
// What the guide card says and where it goes: pure functions of the step, the dictation's state and
// the rectangles, so the Controller asks them without any widget.

#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

namespace vesk::tour {

struct CoachHint {
  QString text;
  QString target;  // "pill", "translate" or "polish"
  bool operator==(const CoachHint&) const = default;
};

// What the card says and where it points, from the step and the dictation's state.
std::optional<CoachHint> coach_hint(const QString& step, const QString& phase, bool expanded,
                                    const std::optional<QString>& output_language = std::nullopt,
                                    const std::optional<QString>& style = std::nullopt,
                                    const QString& shortcut = QStringLiteral("Right Ctrl"));

struct CoachPlace {
  int x = 0;
  int y = 0;
  bool below = false;
  bool operator==(const CoachPlace&) const = default;
};
CoachPlace coach_position(const QRectF& target, QSizeF size, const QRectF& area, double gap = 12, double margin = 8);

}  // namespace vesk::tour
