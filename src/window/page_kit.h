#pragma once
// What every page of the main window is built from: a scrolling page with a title, cards of rows
// whose control drops below the text when the row is narrow, key caps, the control makers, and the
// option tables the pages share.

#include <QBoxLayout>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QMargins>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QFrame;
class QScrollArea;
class QStackedWidget;

namespace vesk::surfaces::theme {
class GlassCombo;
class GlassSwitch;
}  // namespace vesk::surfaces::theme

namespace vesk::window {

// ---- option tables and shared sentences

extern const std::vector<std::pair<int, QString>> MAX_LENGTHS;     // longest recording, seconds
extern const std::vector<std::pair<int, QString>> HISTORY_LIMITS;  // dictations kept
extern const std::vector<std::pair<QString, QString>> STYLE_ACCENTS;  // Polish style -> accent token

extern const QString LAYOUT_SENTENCE;
extern const QString WAITLIST_MESSAGE;
extern const QString SIGN_IN_IDLE;  // the sign-in intro, taken once when the module loads

// ---- small makers

// A label with the text, the object name when given, and word wrap when asked.
QLabel* label(const QString& text, const QString& object_name = {}, bool wrap = false);
// A 2 px LINE rule (object name "divider").
QFrame* divider();

// ---- the responsive strip

// Lays whole controls side by side when there is room and stacks them otherwise; never clips or
// shrinks their text.
class ResponsiveStrip final : public QWidget {
  Q_OBJECT
 public:
  ResponsiveStrip(const QList<QWidget*>& widgets, int breakpoint = 600, QMargins margins = {0, 0, 0, 0},
                  QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;
  int breakpoint() const;
  void set_breakpoint(int breakpoint);
  // The breakpoint becomes `row_breakpoint(control)`, as `set_breakpoint` would make it now, but the
  // control is measured (which shapes all its texts) only once the strip is first measured, laid out
  // or asked about; nobody sees the difference.
  void set_breakpoint_from(const QWidget* control);
  QBoxLayout* box() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply_direction(int width, bool tell);
  // Makes the direction choice the breakpoint's setting left pending.
  void settle() const;

  QList<QWidget*> widgets_;
  mutable int breakpoint_;
  mutable QPointer<const QWidget> measure_;  // the control still to be measured, if any
  mutable std::optional<int> pending_width_;  // the width at which a direction is still to be chosen
  QBoxLayout* box_;
};

// ---- the scaffolding

struct Page {
  QScrollArea* scroll = nullptr;
  QVBoxLayout* body = nullptr;
};

// A page appended to `pages`: clear of the title strip above and the right grip beside, its content
// at most 1280 px wide and centred; the title, the subtitle when given and not empty, 4 px.
Page page(QStackedWidget* pages, const QString& title, const std::optional<QString>& subtitle = std::nullopt);
// A card of rows added to a page body; its rows layout is returned.
QVBoxLayout* card(QVBoxLayout* body, const std::optional<QString>& heading = std::nullopt);
// A row in a card: a divider before every row but the first; the title, a description label when one
// is given (even an empty one); the control on the right, below the text when the row is narrow.
QWidget* row(QVBoxLayout* rows, const QString& title, const std::optional<QString>& description = std::nullopt,
             QWidget* control = nullptr);
// Key caps joined by "+".
QWidget* keys(const QStringList& names);
// The breakpoint of a row holding `control`: max(360, 260 + its size-hint width).
int row_breakpoint(const QWidget* control);

surfaces::theme::GlassCombo* combo();
surfaces::theme::GlassSwitch* switch_(const QString& text = {});

// Gives every switch of page i whose accent is unset the accent of `accents[i]` (CYAN for none).
void apply_page_accents(QStackedWidget* pages, const QStringList& accents);

}  // namespace vesk::window
