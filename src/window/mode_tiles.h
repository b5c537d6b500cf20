#pragma once
// The cleanup mode tiles of the Dictation page: "You say" with one spoken example line, and three
// static cards showing what "smart", "exact" and "raw" write for it. One exclusive radio group with
// roving focus: only the chosen card is a Tab stop, the arrows move the focus round the group, and a
// click, Space or Enter chooses.

#include <QButtonGroup>
#include <QLabel>
#include <QMap>
#include <QRadioButton>
#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

class QBoxLayout;
class QFrame;

namespace vesk::window {

struct SpokenWord {
  QString word;
  QString role;  // "filler", "correction" or empty
};

extern const std::vector<SpokenWord> SPOKEN;
extern const QMap<QString, QString> TITLES;
extern const QMap<QString, QString> SENTENCES;
extern const QMap<QString, QStringList> WRITTEN;

inline constexpr int WRAP_BELOW = 640;
inline constexpr int GAP = 14;
inline constexpr int TILE_RADIUS = 8;
inline constexpr int GLOW = 12;
inline constexpr const char* DIM_INK = "#C9D6E0";
inline constexpr const char* SERIF = "'Georgia', serif";

QString spoken_text();
QString written_text(const QString& mode);
// The spoken line inside curly quotes, each run of words the modes act on dimmed. Words are escaped.
QString spoken_html(const std::vector<SpokenWord>& words = SPOKEN);

class Tile final : public QRadioButton {
  Q_OBJECT
 public:
  Tile(const QString& mode, bool recommended, QWidget* parent = nullptr);
  QString mode;
  QLabel* result;
  QLabel* name;
  QLabel* sentence;
  QLabel* chip = nullptr;
  QFrame* divider;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  void restyle_result();

 protected:
  bool hitButton(const QPoint& pos) const override;
  void paintEvent(QPaintEvent* event) override;
};

class ModeTiles final : public QWidget {
  Q_OBJECT
 public:
  explicit ModeTiles(const QString& mode, QWidget* parent = nullptr);

  QString mode() const;
  void set_mode(const QString& mode);
  QSize minimumSizeHint() const override;

  QLabel* said_label;
  QLabel* said;
  QButtonGroup* group;
  QBoxLayout* box;
  QMap<QString, Tile*> cards;

 signals:
  void chosen(const QString& mode);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void choose(const QString& mode);
  void apply_focus_rule();
  void arrange();
  void align_results();
};

}  // namespace vesk::window
