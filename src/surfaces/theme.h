#pragma once
// The one source of the system's look: colour tokens, the constants of the notch and of the level
// meter, the style-sheet text of a colour with alpha, and the two base style sheets.
//
// Two families of surface take their colours from here: night glass (the floating surfaces over other
// programs, painted by glass.h) and slate (the main window and its dialogs, which apply APP_STYLE plus
// rules of their own by object name). CYAN is the one accent of both.

#include <QString>

namespace vesk::surfaces::theme {

// Night glass and the shared inks.
inline const QString GLASS_TOP = QStringLiteral("#1A3244");
inline const QString GLASS_BOTTOM = QStringLiteral("#13283A");
inline const QString OUTLINE = QStringLiteral("#6F93AC");
inline const QString CYAN = QStringLiteral("#5CE1F2");
inline const QString CYAN_DEEP = QStringLiteral("#2BB3CB");
inline const QString CYAN_DIM = QStringLiteral("#1F7F93");
inline const QString TEXT = QStringLiteral("#F1F6FA");
inline const QString MUTED = QStringLiteral("#8FA7BA");
inline const QString FAINT = QStringLiteral("#5F7A8E");
inline const QString NIGHT = QStringLiteral("#1B2F48");

// Accents.
inline const QString CORAL = QStringLiteral("#F2A58F");
inline const QString VIOLET = QStringLiteral("#B7A2FF");
inline const QString ROSE = QStringLiteral("#EE9FCB");
inline const QString INDIGO = QStringLiteral("#93AAFF");
inline const QString MINT = QStringLiteral("#7FDCB4");
inline const QString GOLD = QStringLiteral("#F1C685");
inline const QString ACCENT_INK = QStringLiteral("#0C1B27");

// Slate.
inline const QString WINDOW_BG = QStringLiteral("#232931");
inline const QString WINDOW_RAIL = QStringLiteral("#20252C");
inline const QString CARD = QStringLiteral("#2E3540");
inline const QString RAISED = QStringLiteral("#3A4250");
inline const QString RAISED_HOVER = QStringLiteral("#444D5C");
inline const QString RAISED_PRESSED = QStringLiteral("#343B48");
inline const QString EDGE = QStringLiteral("#4A5361");
inline const QString LINE = QStringLiteral("#262C35");
inline const QString FIELD_BG = QStringLiteral("#313947");
inline const QString TRACK = QStringLiteral("#3E4755");
inline const QString NAV_ON = QStringLiteral("#343C49");
inline const QString W_MUTED = QStringLiteral("#A9B3C0");
inline const QString W_FAINT = QStringLiteral("#7D8896");
inline const QString CYAN_HOVER = QStringLiteral("#7BE8F6");

// The notch (glass.h): shoulder radius as a share of the notch radius, the mark's design box and
// its visible glyph height in the artwork's units, and the mark's horizontal stretch.
inline constexpr double FILLET = 0.28;
inline constexpr double MARK_BOX = 40.0;
inline constexpr double MARK_GLYPH_HEIGHT = 23.0;
inline constexpr double MARK_STRETCH = 1.0;

// The level meter (level_meter.h), times in seconds.
inline constexpr double METER_ATTACK = 0.04;
inline constexpr double METER_RELEASE = 0.18;
inline constexpr double METER_FLOOR_WINDOW = 2.0;
inline constexpr int METER_FLOOR_MIN_SAMPLES = 3;
inline constexpr int METER_HISTORY = 5;

// "rgba(R, G, B, A)": the components of `color` (a token or a colour name the toolkit knows; 0, 0, 0
// for text it cannot read) and `alpha` written as given, unclamped.
QString rgba(const QString& color, int alpha);

// The combo field of OVERLAY_STYLE: "#09141F" at alpha 150.
extern const QString FIELD;

// The base sheet of the slate windows, 84 rules one per line; each window appends its own rules.
extern const QString APP_STYLE;
// Standard controls on night glass, 12 rules one per line.
extern const QString OVERLAY_STYLE;

}  // namespace vesk::surfaces::theme
