// Colour tokens, the rgba text and the two base style sheets.
#include "surfaces/theme.h"

#include "render.h"

#include <QApplication>
#include <QLineEdit>
#include <QRegularExpression>
#include <QWidget>

#include <gtest/gtest.h>

namespace theme = vesk::surfaces::theme;

// Three kinds of input go through `rgba`: theme tokens, named colours and text that is no colour.
// A token's hex pairs come out as decimal, so TEXT, #F1F6FA, gives 241, 246, 250. Text that can't
// be read falls back to black but keeps its own alpha.
TEST(Theme, RgbaKeepsAlphaAndReadsTokensAndNames) {
  struct Case {
    QString color;
    // A plain int, so that 300 and -1 reach `rgba` unchanged and show that it doesn't clamp.
    int alpha;
    const char* expected;
  };
  const Case cases[] = {
      {theme::CYAN, 80, "rgba(92, 225, 242, 80)"},
      {theme::MINT, 33, "rgba(127, 220, 180, 33)"},
      {"steelblue", 255, "rgba(70, 130, 180, 255)"},
      {"#12345", 90, "rgba(0, 0, 0, 90)"},        // five digits: not a colour
      {"not a colour", 7, "rgba(0, 0, 0, 7)"},
      {theme::TEXT, 300, "rgba(241, 246, 250, 300)"},  // the alpha is written as given
      {theme::TEXT, -1, "rgba(241, 246, 250, -1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(theme::rgba(c.color, c.alpha), c.expected) << c.color.toStdString();
  // FIELD is finished rgba text rather than a hex token, so it is checked here and left out of the
  // hex list below. The same text returns as the combo box background in the overlay sheet.
  EXPECT_EQ(theme::FIELD, "rgba(9, 20, 31, 150)");
}

TEST(Theme, TokensAreUpperCaseHex) {
  // The list is kept by hand: a new token is checked only once it is added here.
  const QString tokens[] = {theme::GLASS_TOP, theme::GLASS_BOTTOM, theme::OUTLINE, theme::CYAN, theme::CYAN_DEEP,
                            theme::CYAN_DIM, theme::TEXT, theme::MUTED, theme::FAINT, theme::NIGHT, theme::CORAL,
                            theme::VIOLET, theme::ROSE, theme::INDIGO, theme::MINT, theme::GOLD, theme::ACCENT_INK,
                            theme::WINDOW_BG, theme::WINDOW_RAIL, theme::CARD, theme::RAISED, theme::RAISED_HOVER,
                            theme::RAISED_PRESSED, theme::EDGE, theme::LINE, theme::FIELD_BG, theme::TRACK,
                            theme::NAV_ON, theme::W_MUTED, theme::W_FAINT, theme::CYAN_HOVER};
  // Both anchors matter: short forms such as #FFF, an added alpha pair and lower-case digits all
  // fail. The border test below compares tokens with upper-cased pixel names, which relies on this
  // form.
  const QRegularExpression hex("^#[0-9A-F]{6}$");
  for (const auto& token : tokens) EXPECT_TRUE(hex.match(token).hasMatch()) << token.toStdString();
  EXPECT_EQ(theme::WINDOW_RAIL, "#20252C");
}

namespace {

// One line of a sheet. A selector list with commas stays whole, so "QDialog, QInputDialog" counts
// as one rule.
struct Rule {
  QString selector;
  QString declarations;
};

// Each line of a sheet is "selector { declarations }".
std::vector<Rule> parse(const QString& sheet) {
  // A line that doesn't match fails the test but is skipped, so later rules move down one index
  // and the callers' size checks fail too.
  std::vector<Rule> rules;
  // The first group is lazy and ends at the first " { "; the second runs to the closing " }".
  // "QLabel { color: red; }" gives "QLabel" and "color: red;". An empty line, such as a trailing
  // newline would leave, doesn't match.
  const QRegularExpression line("^(.+?) \\{ (.*) \\}$");
  for (const auto& text : sheet.split('\n')) {
    const auto m = line.match(text);
    EXPECT_TRUE(m.hasMatch()) << text.toStdString();
    if (m.hasMatch()) rules.push_back({m.captured(1), m.captured(2)});
  }
  return rules;
}

}  // namespace

// Order is part of the behaviour: between style sheet rules of equal specificity the later one
// wins. QLineEdit:focus stands last, after QLineEdit:hover, so a field with both states takes the
// focus border.
TEST(Theme, AppStyleHasItsRulesInTableOrder) {
  const QStringList selectors = {
      "QWidget", "QMainWindow, QWidget#root", "QWidget#rail", "QLabel", "QLabel#brand", "QLabel#title",
      "QLabel#sectionTitle", "QLabel#muted", "QLabel#small", "QLabel#chip", "QPushButton", "QPushButton:hover",
      "QPushButton:pressed", "QPushButton:focus", "QPushButton:disabled", "QPushButton#primary",
      "QPushButton#primary:hover", "QPushButton#primary:focus", "QPushButton#primary:disabled", "QPushButton#nav",
      "QPushButton#nav:checked", "QPushButton#nav:hover", "QPushButton#quiet", "QPushButton#link",
      "QPushButton#link:hover", "QPushButton#quiet:hover", "QFrame#paper", "QFrame#setup",
      "QTextEdit", "QTextEdit:focus", "QComboBox", "QComboBox:hover", "QComboBox:focus", "QComboBox::drop-down",
      "QComboBox::down-arrow", "QComboBox QAbstractItemView", "QCheckBox", "QCheckBox::indicator",
      "QCheckBox::indicator:checked", "QCheckBox::indicator:focus", "QProgressBar", "QProgressBar::chunk",
      "QScrollArea", "QScrollBar:vertical", "QScrollBar::handle:vertical", "QScrollBar::handle:vertical:hover",
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical",
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical", "QToolTip", "QMenu", "QMenu::item",
      "QMenu::item:selected", "QDialog, QInputDialog", "QMessageBox", "QLineEdit", "QLineEdit:hover",
      "QWidget#wordRow", "QWidget#wordRow:hover", "QPushButton#rowAction", "QPushButton#rowAction:hover",
      "QPushButton#rowAction:focus", "QPushButton#rowRemove", "QPushButton#rowRemove:hover",
      "QPushButton#rowRemove:focus", "QPushButton#keep", "QPushButton#keep:hover", "QWidget#wordChip",
      "QWidget#wordChip:hover", "QWidget#suggestChip", "QWidget#suggestChip:hover", "QPushButton#chipAdd",
      "QPushButton#chipAdd:hover", "QPushButton#chipAdd:focus", "QPushButton#wordAction",
      "QPushButton#wordAction:hover", "QPushButton#wordAction:focus", "QLabel#questionTitle", "QLabel#wordSection",
      "QWidget#ledgerRow", "QWidget#ledgerRowWarn", "QLabel#replacementHeard", "QLabel#replacementTerm",
      "QLabel#wordWarning", "QLineEdit:focus"};
  // Both sizes are asserted, not just expected, because the loop and the fixed indices below would
  // otherwise read past the end.
  ASSERT_EQ(selectors.size(), 84);
  const auto rules = parse(theme::APP_STYLE);
  ASSERT_EQ(rules.size(), 84u);
  for (int i = 0; i < 84; ++i) EXPECT_EQ(rules[i].selector, selectors[i]) << "rule " << i + 1;

  // A few rules whole, including the rgba ones and the font of the base rule.
  EXPECT_EQ(rules[0].declarations, "font-family: 'Segoe UI'; font-size: 14px; color: #F1F6FA;");
  EXPECT_EQ(rules[2].declarations, "background: #20252C; border: none;");
  EXPECT_EQ(rules[21].declarations, "background: rgba(241, 246, 250, 10);");
  EXPECT_EQ(rules[54].declarations, "background: #313947; border: 1px solid #4A5361; border-radius: 6px; "
                                    "padding: 8px 10px; color: #F1F6FA; selection-background-color: "
                                    "rgba(92, 225, 242, 80);");
  EXPECT_EQ(rules[62].declarations, "color: #F2A58F; background: rgba(242, 165, 143, 30);");
  EXPECT_EQ(rules[83].declarations, "border: 1px solid #5CE1F2;");
  // Tokens stand as themselves: no lower-case hexadecimal anywhere.
  EXPECT_FALSE(QRegularExpression("#[0-9A-Fa-f]*[a-f][0-9A-Fa-f]*\\b").match(theme::APP_STYLE).hasMatch());

  // The overlay sheet must have the same one-rule-per-line form, but only its count and a few
  // samples are pinned, not its whole order.
  const auto overlay = parse(theme::OVERLAY_STYLE);
  ASSERT_EQ(overlay.size(), 12u);
  EXPECT_EQ(overlay[8].selector, "QComboBox");
  EXPECT_EQ(overlay[8].declarations, "background: rgba(9, 20, 31, 150); border: 1px solid #6F93AC; "
                                     "border-radius: 10px; padding: 6px 26px 6px 10px; color: #F1F6FA;");
  EXPECT_EQ(overlay[11].declarations, "background: #1B2F48; border: 1px solid #6F93AC; selection-background-color: "
                                      "rgba(92, 225, 242, 55); color: #F1F6FA; outline: none;");
}

// Two fields are put in the hover state and only one gets the focus, so the focus alone can
// account for different borders in the grabbed image.
TEST(Theme, FocusedLineEditUnderThePointerShowsTheCyanBorder) {
  QWidget window;
  // The leading newline keeps the added rule on a line of its own. Its id selector outranks the
  // plain QWidget rule, which gives the window a known background.
  window.setStyleSheet(theme::APP_STYLE + "\nQWidget#host { background: " + theme::WINDOW_BG + "; }");
  window.setObjectName("host");
  window.resize(260, 120);
  auto* hovered = new QLineEdit("focused and hovered", &window);
  hovered->setGeometry(20, 16, 220, 40);
  auto* plain = new QLineEdit("hovered only", &window);
  plain->setGeometry(20, 66, 220, 40);
  window.show();
  // A widget has the keyboard focus only while its window is active, so this comes before the
  // focus is set.
  QApplication::setActiveWindow(&window);
  hovered->setFocus(Qt::OtherFocusReason);
  // The attribute stands in for a real pointer, which could not be over both fields at once.
  hovered->setAttribute(Qt::WA_UnderMouse, true);
  plain->setAttribute(Qt::WA_UnderMouse, true);
  // Without the focus the picture would only show hover, so the test stops here.
  ASSERT_TRUE(hovered->hasFocus());

  const QImage image = window.grab().toImage();
  // Saved before the colours are compared, so the picture is there to look at when they differ.
  ASSERT_TRUE(vesk::test::save_render(image, "theme_line_edit_focus_beats_hover"));
  // The middle of each field's top border.
  EXPECT_EQ(image.pixelColor(130, 16).name(QColor::HexRgb).toUpper(), theme::CYAN);
  // x is 20 + 220 / 2 = 130 and y is the field's top row, 66. This field shows that the hover
  // state really took effect; otherwise the cyan above would not prove that focus beats it.
  EXPECT_EQ(image.pixelColor(130, 66).name(QColor::HexRgb).toUpper(), theme::W_FAINT);
}
