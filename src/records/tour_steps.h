#pragma once
// The guided tour's steps and version. They live with the records because the settings loader checks
// the stored tour keys against them; the tour itself uses them through tour/tour_steps.h.

#include <QString>
#include <QStringList>

namespace vesk::records {

// The tour is pending while the stored tour_version is below this.
inline constexpr int CURRENT_TOUR_VERSION = 1;

// The steps in order (the window numbers them 1 to 8).
inline const QStringList TOUR_STEPS = {
    QStringLiteral("welcome"), QStringLiteral("dictate"), QStringLiteral("translate"), QStringLiteral("polish"),
    QStringLiteral("read"),    QStringLiteral("choices"), QStringLiteral("anywhere"),  QStringLiteral("done"),
};

}  // namespace vesk::records
