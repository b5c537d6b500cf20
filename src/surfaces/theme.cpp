/*
 * Builds the program's Qt style-sheet texts once, during static initialisation, and keeps them as
 * constants. Two builder functions each fill a table of selector and declaration pairs from the
 * colour tokens in the header, turning a token into a translucent colour where a rule needs one,
 * and a shared joiner flattens the table into text. Colours are copied in as plain text, so a
 * finished sheet holds no link back to its tokens. The order of rules within a table and the order
 * of the constants at the end both matter.
 */
#include "surfaces/theme.h"

#include <QColor>
#include <QStringList>

#include <utility>
#include <vector>

namespace vesk::surfaces::theme {

// Reads the colour through QColor, then writes its three components in decimal with the alpha
// beside them. For example, "#5CE1F2" with alpha 30 gives "rgba(92, 225, 242, 30)". Alpha is on
// the 0 to 255 scale that Qt style sheets take for whole numbers, not the 0 to 1 of web CSS, so 30
// is about 12 percent. Any alpha carried by `color` itself is dropped, since just red, green and
// blue are read.
QString rgba(const QString& color, int alpha) {
  const QColor parsed = QColor::fromString(color);
  // These zeros stand when the parse fails, so a mistyped token still gives a well-formed
  // declaration, in black at the requested alpha, and the rest of the sheet keeps parsing.
  int r = 0, g = 0, b = 0;
  if (parsed.isValid()) {
    r = parsed.red();
    g = parsed.green();
    b = parsed.blue();
  }
  // Each arg() call fills the lowest-numbered marker still left, so the calls must stay in the
  // order red, green, blue, alpha.
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(r).arg(g).arg(b).arg(alpha);
}

namespace {

using Rules = std::vector<std::pair<QString, QString>>;

// One rule per line, in the order given, so that of two equal rules the later wins.
QString sheet(const Rules& rules) {
  QStringList lines;
  // QStringList counts in the signed qsizetype and std::vector in an unsigned type, hence the
  // cast.
  lines.reserve(static_cast<qsizetype>(rules.size()));
  for (const auto& [selector, declarations] : rules) {
    // The braces are added here, so table entries hold a bare selector and bare declarations:
    // {"QLabel", "background: transparent;"} becomes "QLabel { background: transparent; }".
    // Nothing is checked or escaped, and a stray brace in an entry can make Qt reject the sheet as
    // a whole.
    lines << selector + QStringLiteral(" { ") + declarations + QStringLiteral(" }");
  }
  // The newline goes between rules and not after the last; an empty table gives an empty string.
  return lines.join(QLatin1Char('\n'));
}

// Selectors with an object name outrank those with a type and a state, whatever their order. A
// named button that sets its own background therefore ignores the plain QPushButton:hover fill,
// which is why names such as #primary and #keep bring their own hover rule. A new named button
// needs its own rule for each state that must override what its base rule sets.
QString app_style() {
  // Used where a token must be translucent; opaque tokens are joined in directly. a(TEXT, 10)
  // gives "rgba(241, 246, 250, 10)", a tint of about 4 percent that lets the surface beneath show
  // through.
  const auto a = [](const QString& token, int alpha) { return rgba(token, alpha); };
  // State rules of equal weight depend on their order here. A checked #nav button under the
  // pointer takes its background from :hover, which comes later, but keeps the text colour of
  // :checked. QLineEdit:focus must stay below QLineEdit:hover, or a focused field would lose its
  // cyan border while hovered. The combo's right padding of 30px exceeds its 28px drop-down,
  // keeping the text clear of it. The plain literals need QString's implicit conversion from char
  // text, so QT_NO_CAST_FROM_ASCII cannot be defined for this code.
  const Rules rules = {
      // Window, labels and buttons.
      {"QWidget", "font-family: 'Segoe UI'; font-size: 14px; color: " + TEXT + ";"},
      {"QMainWindow, QWidget#root", "background: transparent;"},
      {"QWidget#rail", "background: " + WINDOW_RAIL + "; border: none;"},
      {"QLabel", "background: transparent;"},
      {"QLabel#brand", "font-size: 22px; font-weight: 650; color: " + TEXT + ";"},
      {"QLabel#title", "font-size: 30px; font-weight: 600; color: " + TEXT + ";"},
      {"QLabel#sectionTitle", "font-size: 18px; font-weight: 600; color: " + TEXT + ";"},
      {"QLabel#muted", "color: " + W_MUTED + ";"},
      {"QLabel#small", "color: " + W_FAINT + "; font-size: 12px;"},
      {"QLabel#chip", "background: " + RAISED + "; color: " + CYAN +
                          "; border: none; border-radius: 6px; padding: 5px 10px; font-size: 12px;"},
      {"QPushButton", "border: 1px solid " + EDGE + "; border-radius: 6px; background: " + RAISED + "; color: " +
                          TEXT + "; padding: 8px 16px; font-weight: 500;"},
      {"QPushButton:hover", "background: " + RAISED_HOVER + ";"},
      {"QPushButton:pressed", "background: " + RAISED_PRESSED + ";"},
      {"QPushButton:focus", "border: 1px solid " + CYAN + ";"},
      {"QPushButton:disabled", "color: " + W_FAINT + "; background: " + CARD + "; border-color: " + LINE + ";"},
      {"QPushButton#primary", "background: " + CYAN + "; color: " + ACCENT_INK + "; border: 1px solid " + CYAN +
                                  "; padding: 10px 20px; font-weight: 600;"},
      {"QPushButton#primary:hover", "background: " + CYAN_HOVER + "; border-color: " + CYAN_HOVER + ";"},
      {"QPushButton#primary:focus", "border: 1px solid " + TEXT + ";"},
      {"QPushButton#primary:disabled",
       "background: " + RAISED + "; color: " + W_FAINT + "; border-color: " + EDGE + ";"},
      {"QPushButton#nav", "text-align: left; background: transparent; border: none; border-radius: 6px; "
                          "padding: 13px 18px; color: " + W_MUTED + ";"},
      {"QPushButton#nav:checked", "background: " + NAV_ON + "; color: " + TEXT + ";"},
      {"QPushButton#nav:hover", "background: " + a(TEXT, 10) + ";"},
      {"QPushButton#quiet", "background: transparent; border: none; color: " + W_MUTED + "; padding: 8px;"},
      {"QPushButton#link", "background: transparent; border: none; color: " + CYAN + "; padding: 6px 8px;"},
      {"QPushButton#link:hover", "text-decoration: underline;"},
      {"QPushButton#quiet:hover", "color: " + TEXT + ";"},
      {"QFrame#paper", "background: transparent; border: none;"},
      {"QFrame#setup", "background: transparent; border: none;"},
      // Editors, lists, scroll bars, menus and dialogs.
      {"QTextEdit", "background: transparent; border: none; border-radius: 6px; padding: 8px; font-size: 16px; "
                    "color: " + TEXT + "; selection-background-color: " + a(CYAN, 80) + ";"},
      {"QTextEdit:focus", "border: none;"},
      {"QComboBox", "background: " + FIELD_BG + "; border: 1px solid " + EDGE +
                        "; border-radius: 6px; padding: 8px 30px 8px 12px; min-height: 20px; color: " + TEXT + ";"},
      {"QComboBox:hover", "border-color: " + W_FAINT + ";"},
      {"QComboBox:focus", "border-color: " + CYAN + ";"},
      {"QComboBox::drop-down", "border: none; width: 28px;"},
      {"QComboBox::down-arrow", "image: none; width: 0; height: 0;"},
      {"QComboBox QAbstractItemView", "background: " + CARD + "; border: 1px solid " + EDGE +
                                          "; selection-background-color: " + NAV_ON + "; color: " + TEXT +
                                          "; padding: 4px; outline: none;"},
      {"QCheckBox", "spacing: 10px; padding: 7px 0; color: " + TEXT + ";"},
      {"QCheckBox::indicator", "width: 18px; height: 18px; border: 1px solid " + EDGE +
                                   "; border-radius: 4px; background: " + FIELD_BG + ";"},
      {"QCheckBox::indicator:checked", "background: " + CYAN + "; border: 4px solid " + FIELD_BG + ";"},
      {"QCheckBox::indicator:focus", "border-color: " + CYAN + ";"},
      {"QProgressBar", "border: none; background: " + TRACK + "; border-radius: 3px; height: 6px; max-height: 6px;"},
      {"QProgressBar::chunk", "background: " + CYAN + "; border-radius: 3px;"},
      {"QScrollArea", "border: none; background: transparent;"},
      {"QScrollBar:vertical", "background: transparent; width: 8px; margin: 0;"},
      {"QScrollBar::handle:vertical", "background: " + EDGE + "; border-radius: 4px; min-height: 30px;"},
      {"QScrollBar::handle:vertical:hover", "background: " + W_FAINT + ";"},
      {"QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical", "height: 0;"},
      {"QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical", "background: transparent;"},
      {"QToolTip", "background: " + CARD + "; color: " + TEXT + "; border: 1px solid " + EDGE + "; padding: 6px 8px;"},
      {"QMenu", "background: " + CARD + "; color: " + TEXT + "; border: 1px solid " + EDGE +
                    "; border-radius: 6px; padding: 4px;"},
      {"QMenu::item", "padding: 6px 20px; border-radius: 4px;"},
      {"QMenu::item:selected", "background: " + NAV_ON + ";"},
      {"QDialog, QInputDialog", "background: " + WINDOW_BG + ";"},
      {"QMessageBox", "background: " + WINDOW_BG + ";"},
      {"QLineEdit", "background: " + FIELD_BG + "; border: 1px solid " + EDGE +
                        "; border-radius: 6px; padding: 8px 10px; color: " + TEXT +
                        "; selection-background-color: " + a(CYAN, 80) + ";"},
      {"QLineEdit:hover", "border-color: " + W_FAINT + ";"},
      // Rows, chips and word-list labels.
      {"QWidget#wordRow", "background: " + a(TEXT, 6) + "; border: none; border-radius: 6px;"},
      {"QWidget#wordRow:hover", "background: " + a(TEXT, 12) + ";"},
      {"QPushButton#rowAction", "background: transparent; border: none; color: " + W_FAINT +
                                    "; padding: 4px 8px; font-size: 12px; font-weight: 400;"},
      {"QPushButton#rowAction:hover", "color: " + CYAN + ";"},
      {"QPushButton#rowAction:focus", "border: 1px solid " + CYAN + "; border-radius: 4px;"},
      {"QPushButton#rowRemove", "background: transparent; border: none; color: " + W_FAINT +
                                    "; border-radius: 4px; min-width: 24px; max-width: 24px; min-height: 24px; "
                                    "padding: 0; font-size: 16px;"},
      {"QPushButton#rowRemove:hover", "color: " + CORAL + "; background: " + a(CORAL, 30) + ";"},
      {"QPushButton#rowRemove:focus", "border: 1px solid " + CYAN + ";"},
      {"QPushButton#keep", "background: " + CYAN + "; border: none; border-radius: 6px; color: " + ACCENT_INK +
                               "; padding: 3px 12px; font-size: 12px; font-weight: 600;"},
      {"QPushButton#keep:hover", "background: " + CYAN_HOVER + ";"},
      {"QWidget#wordChip", "background: " + a(CYAN, 30) + "; border: 1px solid " + a(CYAN, 110) +
                               "; border-radius: 6px;"},
      {"QWidget#wordChip:hover", "background: " + a(CYAN, 48) + ";"},
      {"QWidget#suggestChip", "background: transparent; border: 1px dashed " + a(INDIGO, 150) +
                                  "; border-radius: 6px;"},
      {"QWidget#suggestChip:hover", "background: " + a(INDIGO, 24) + ";"},
      {"QPushButton#chipAdd", "background: transparent; border: none; color: " + INDIGO +
                                  "; padding: 2px 6px; font-size: 12px; font-weight: 600;"},
      {"QPushButton#chipAdd:hover", "color: " + TEXT + ";"},
      {"QPushButton#chipAdd:focus", "border: 1px solid " + CYAN + "; border-radius: 4px;"},
      {"QPushButton#wordAction", "background: " + CYAN + "; border: 1px solid " + CYAN +
                                     "; border-radius: 6px; color: " + ACCENT_INK +
                                     "; padding: 7px 16px; font-size: 13px; font-weight: 600;"},
      {"QPushButton#wordAction:hover", "background: " + CYAN_HOVER + "; border-color: " + CYAN_HOVER + ";"},
      {"QPushButton#wordAction:focus", "border: 1px solid " + TEXT + ";"},
      {"QLabel#questionTitle", "color: " + TEXT + "; font-size: 19px; font-weight: 600;"},
      {"QLabel#wordSection", "color: " + TEXT + "; font-size: 13px; font-weight: 600;"},
      {"QWidget#ledgerRow", "background: " + a(TEXT, 6) + "; border-radius: 6px;"},
      {"QWidget#ledgerRowWarn", "background: " + a(GOLD, 22) + "; border-radius: 6px;"},
      {"QLabel#replacementHeard", "color: " + CORAL + "; font-size: 14px;"},
      {"QLabel#replacementTerm", "color: " + TEXT + "; font-size: 14px; font-weight: 600;"},
      {"QLabel#wordWarning", "color: " + GOLD + "; font-size: 12px;"},
      {"QLineEdit:focus", "border: 1px solid " + CYAN + ";"},
  };
  return sheet(rules);
}

// Reads FIELD as well as the header's tokens, so it must not run until FIELD has been constructed.
// It sets no font family or size, leaving those to the widgets the sheet is applied to.
QString overlay_style() {
  const auto a = [](const QString& token, int alpha) { return rgba(token, alpha); };
  // A button's fill strengthens from alpha 10 at rest to 22 hovered and 30 pressed. A pressed
  // button is normally hovered too, so :pressed has to follow :hover or the 22 would win. #primary
  // outranks the plain :focus rule, so its 1.5px border stays in place of the 2px one.
  const Rules rules = {
      {"QLabel", "background: transparent; color: " + TEXT + ";"},
      {"QPushButton", "background: " + a(TEXT, 10) + "; color: " + TEXT + "; border: 1px solid " + OUTLINE +
                          "; border-radius: 14px; padding: 7px 14px; font-weight: 500;"},
      {"QPushButton:hover", "background: " + a(TEXT, 22) + "; border-color: " + CYAN + ";"},
      {"QPushButton:pressed", "background: " + a(TEXT, 30) + ";"},
      {"QPushButton:disabled",
       "color: " + FAINT + "; border-color: " + a(OUTLINE, 40) + "; background: transparent;"},
      {"QPushButton:focus", "border: 2px solid " + CYAN + ";"},
      {"QPushButton#primary", "background: " + a(CYAN, 45) + "; border: 1.5px solid " + CYAN + "; color: " + TEXT +
                                  "; font-weight: 600;"},
      {"QPushButton#primary:hover", "background: " + a(CYAN, 70) + ";"},
      {"QComboBox", "background: " + FIELD + "; border: 1px solid " + OUTLINE +
                        "; border-radius: 10px; padding: 6px 26px 6px 10px; color: " + TEXT + ";"},
      {"QComboBox::drop-down", "border: none; width: 24px;"},
      {"QComboBox::down-arrow", "image: none; width: 0; height: 0;"},
      {"QComboBox QAbstractItemView", "background: " + NIGHT + "; border: 1px solid " + OUTLINE +
                                          "; selection-background-color: " + a(CYAN, 55) + "; color: " + TEXT +
                                          "; outline: none;"},
  };
  return sheet(rules);
}

}  // namespace

// Comes out as "rgba(9, 20, 31, 150)", about 59 percent opaque. It has to stay above
// OVERLAY_STYLE: constants in one source file are initialised from top to bottom, and
// overlay_style() would otherwise read it before its construction. The header's tokens are inline
// variables defined ahead of this point, so they are ready by now.
const QString FIELD = rgba(QStringLiteral("#09141F"), 150);
// Built during static initialisation, normally before main() has created the application object,
// so the builders must keep to strings and QColor values, which need none. The text ends with a
// closed rule, so further rules can be appended directly, and at equal weight the appended ones
// win.
const QString APP_STYLE = app_style();
// The language sets no order between this and the static objects of other source files, so their
// initialisers must not read these three constants; code that runs after start-up can.
const QString OVERLAY_STYLE = overlay_style();

}  // namespace vesk::surfaces::theme
