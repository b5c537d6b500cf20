#pragma once
// Two small floating surfaces of Polish. The Polish chooser hangs above the dictation card like the
// language chooser and offers "Off" and the four styles, one of them perhaps suggested for the
// program being written in. The Get original pill docks at the bottom of the card's work area for a
// few seconds after a polished passage was placed, and its one button puts back the words as they
// were dictated. Both are non-activating views: they report a click by signal and nothing more.

#include "platform/placement.h"
#include "surfaces/non_activating.h"
#include "surfaces/translation_ui.h"

#include <QPoint>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPropertyAnimation;
class QScreen;
class QVBoxLayout;

namespace vesk::surfaces::polish_ui {

inline constexpr int PANEL_WIDTH = 288;
inline constexpr int RESTORED_MS = 1200;
inline constexpr int FADE_MS = 160;
inline constexpr int ROW_HEIGHT_WITH_NOTE = 44;
inline constexpr int ROW_HEIGHT = 34;

extern const QString POLISH_STYLE;

using surfaces::non_activating;

// One row of the chooser: the style (null for Off), its title and note, whether it is in force and
// whether it is suggested for the program being written in.
struct StyleRow {
  std::optional<QString> style;
  QString title;
  QString note;
  bool active = false;
  bool suggested = false;
  friend bool operator==(const StyleRow&, const StyleRow&) = default;
};

// "Off" first, then the four styles in the settings' order.
std::vector<StyleRow> style_rows(const std::optional<QString>& active = std::nullopt,
                                 const std::optional<QString>& suggested = std::nullopt);

// The pill's top-left on the work area (left, top, right, bottom with the toolkit's last-pixel right
// and bottom): docked 22 above the bottom on the card's side ("left", "center" or "right").
QPoint pill_dock_position(QSize size, const platform::placement::Area& work, const QString& anchor = QStringLiteral("center"));

class StyleButton : public QPushButton {
  Q_OBJECT
 public:
  explicit StyleButton(const StyleRow& row, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  std::optional<QString> style_name;
  QLabel* title = nullptr;
  QLabel* suggested = nullptr;
  QLabel* note = nullptr;
};

class PolishChooser : public ChooserPanel {
  Q_OBJECT

 public:
  explicit PolishChooser(QWidget* parent = nullptr);

  void set_styles(const std::optional<QString>& active = std::nullopt,
                  const std::optional<QString>& suggested = std::nullopt);
  void open_at(QPoint anchor, QScreen* screen = nullptr);

  std::vector<StyleButton*> rows;
  QVBoxLayout* list_layout = nullptr;

 signals:
  // The style, or null for Off (a code that is not a style counts as Off); after the panel has hidden.
  void style_selected(const std::optional<QString>& style);

 private:
  void choose(const std::optional<QString>& style);
};

class OriginalPill : public QWidget {
  Q_OBJECT

 public:
  // `reduced_motion` is asked at each show and fade (never reduced when empty); `cursor` gives the
  // pointer's global position (the system pointer when empty).
  explicit OriginalPill(std::function<bool()> reduced_motion = {}, QWidget* parent = nullptr,
                        std::function<QPoint()> cursor = {});
  ~OriginalPill() override;

  void show_at(QPoint point);
  void show_restored();
  void fade_out();
  bool contains_cursor() const;
  bool leaving() const { return leaving_; }

  QPushButton* button = nullptr;
  std::function<bool()> reduced_motion;
  QPropertyAnimation* fade = nullptr;
  // The one timer of "Original restored": a new offer or a fade stops it.
  QTimer restored;

 signals:
  void restore_requested();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool is_reduced() const;
  std::function<QPoint()> cursor_;
  bool leaving_ = false;
};

}  // namespace vesk::surfaces::polish_ui
