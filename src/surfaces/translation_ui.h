#pragma once
// The language chooser: the one panel in which the owner picks the language a dictation is written
// in or the reader reads in. It hangs above a pebble, never takes the keyboard (no field, no keys),
// and reports a choice or a dismissal by signal; the application core decides what a choice means.
//
// `ChooserPanel` is what it shares with the Polish chooser: the non-activating window, the night
// glass, and closing without a choice (`dismiss`, `dismissed`) on a deactivation or on a press in any
// other of the program's windows.

#include "surfaces/chooser_rows.h"

#include <QPoint>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QScreen;
class QScrollArea;
class QVBoxLayout;

namespace vesk::surfaces {

namespace translation_ui {
// The panel's style sheet; the Polish chooser puts its own rules after it.
extern const QString CHOOSER_STYLE;
}  // namespace translation_ui

class ChooserPanel : public QWidget {
  Q_OBJECT

 public:
  explicit ChooserPanel(QWidget* parent = nullptr);
  ~ChooserPanel() override;

  // Hides a visible panel and emits `dismissed`; nothing when hidden. The core also calls it when it
  // sees a click outside the program.
  void dismiss();

 signals:
  void dismissed();

 protected:
  // Sizes the panel (fixed `width`, `height`), moves it by clamp_to_screen on `screen` (the primary
  // when null or gone), shows and raises it.
  void open_sized(QPoint anchor, QScreen* screen, int width, int height);
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  bool watching_ = false;
};

// A row of the language chooser: a checkable button carrying its target.
class Row : public QPushButton {
  Q_OBJECT
 public:
  Row(const std::optional<QString>& tag, const QString& label, bool active, QWidget* parent = nullptr);
  std::optional<QString> tag;
};

class TranslationChooser : public ChooserPanel {
  Q_OBJECT

 public:
  explicit TranslationChooser(bool reduced_motion = false, QWidget* parent = nullptr);

  void set_note(const QString& text);
  // Rebuilds the rows from chooser_rows. `active` comes before `supported`, so a target can never be
  // taken for the supported set.
  void set_languages(const QStringList& stored, const std::optional<QString>& active = std::nullopt,
                     const std::optional<QSet<QString>>& supported = std::nullopt);
  void set_languages(const json::Json& stored, const std::optional<QString>& active = std::nullopt,
                     const std::optional<QSet<QString>>& supported = std::nullopt);
  // `anchor` is the global top centre of the pebble's controls; `screen` the pebble's (null: primary).
  void open_at(QPoint anchor, QScreen* screen = nullptr);

  bool reduced_motion = false;
  std::vector<Row*> rows;
  std::optional<QString> active;
  QLabel* title = nullptr;
  QLabel* note = nullptr;
  QScrollArea* scroll = nullptr;
  QWidget* list = nullptr;
  QVBoxLayout* list_layout = nullptr;

 signals:
  // The row's code, or null for "Original language"; sent after the panel has hidden itself.
  void target_selected(const std::optional<QString>& target);

 private:
  void choose(const std::optional<QString>& target);
  void rebuild(const std::vector<ChooserRow>& triples);
};

}  // namespace vesk::surfaces
