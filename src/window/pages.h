#pragma once
// What the pages after General stand on: the narrow views of the voice chooser and the browser link,
// the services a page asks the world for, the wrapping layout of chips and buttons, the Insights
// figures and their two painted widgets, the Words page's panels and the fix-a-word dialog.

#include <QDate>
#include <QDialog>
#include <QLayout>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class QGridLayout;

namespace vesk::text::vocabulary {
class Vocabulary;
}
namespace vesk::surfaces::theme {
class GlassCombo;
}

namespace vesk::window {

// ---------------------------------------------------------------- narrow views

// The reader's voice chooser as the Screen reader page sees it.
class VoiceChooser : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  virtual QString selected_voice() const = 0;
  virtual QString preview_language() const = 0;
  virtual void set_preview_enabled(bool enabled) = 0;
  // "idle", "loading" or "playing" for one voice, as the reader engine reports it.
  virtual void set_preview_state(const QString& voice, const QString& state) = 0;

 signals:
  void voice_selected(const QString& voice);
  void preview_language_changed(const QString& language);
  void preview_requested(const QString& voice, const QString& language);
};

// A plain chooser used until the reader's own is given: the voice, the preview language and a
// Preview button.
class BasicVoiceChooser final : public VoiceChooser {
  Q_OBJECT
 public:
  BasicVoiceChooser(const QString& voice, const QString& language, QWidget* parent = nullptr);
  QString selected_voice() const override;
  QString preview_language() const override;
  void set_preview_enabled(bool enabled) override;
  void set_preview_state(const QString& voice, const QString& state) override;
  bool preview_enabled() const;
  QString state_of(const QString& voice) const { return states_.value(voice, QStringLiteral("idle")); }

  surfaces::theme::GlassCombo* voices = nullptr;
  surfaces::theme::GlassCombo* languages = nullptr;
  QPushButton* preview = nullptr;

 private:
  QMap<QString, QString> states_;
};

// The assistant's browser link: `paired` stores and starts a valid extension id, `current` answers
// whether a browser tab is connected, `start` starts listening (or reports why it cannot).
class BrowserLink {
 public:
  virtual ~BrowserLink() = default;
  virtual void paired(const QString& extension_id) = 0;
  virtual bool current() const = 0;
  virtual void start() = 0;
};

// The non-modal browser setup dialog.
class BrowserSetupDialog : public QDialog {
  Q_OBJECT
 public:
  using QDialog::QDialog;
  virtual QLineEdit* extension_id() const = 0;
  virtual void set_connection_check(std::function<bool()> check) = 0;

 signals:
  void pairing_completed(const QString& extension_id);
};

// What the pages ask of the world; every member may be left empty for its default.
struct PageServices {
  // The spell-checker test (default: the system spell checker's).
  std::function<std::optional<bool>(const QString&)> is_real;
  // Puts a text on the clipboard, kept out of clipboard monitors, history and the cloud clipboard.
  std::function<void(const QString&)> copy_text;
  // Hands a folder's file address to the desktop shell (default: QDesktopServices::openUrl).
  std::function<bool(const QUrl&)> open_folder;
  // Makes the voice chooser (default: BasicVoiceChooser).
  std::function<VoiceChooser*(const QString& voice, const QString& language, std::function<bool()> reduced_motion)>
      voice_chooser;
  // Makes the browser setup dialog with the window as parent; without it there is none.
  std::function<BrowserSetupDialog*(QWidget* parent)> browser_setup;
};

// The system spell checker's answer for a text.
std::optional<bool> default_is_real(const QString& text);
// The clipboard writer of placement: the text and the three exclusion formats.
void default_copy_text(const QString& text);

// ---------------------------------------------------------------- flow layout

// Places widgets left to right and wraps them onto further lines; hidden items take no place.
class FlowLayout final : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int spacing = 6);
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  int spacing() const override { return spacing_; }

 private:
  int arrange(const QRect& rect, bool apply) const;
  QList<QLayoutItem*> items_;
  int spacing_;
};

// ---------------------------------------------------------------- words helpers

using IsReal = std::function<std::optional<bool>(const QString&)>;

// "⚠ “{heard}” is a real word: you could never write it".
QString real_word_warning(const QString& heard);
// One word, not empty, that the spell checker knows.
bool takes_a_word(const QString& heard, const IsReal& is_real);

// ---------------------------------------------------------------- insights

struct ShareRow {
  QString name;
  qint64 words = 0;
  double share = 0.0;
  bool operator==(const ShareRow&) const = default;
};

extern const std::vector<std::pair<QString, QString>> INSIGHT_PERIODS;
extern const QStringList LANGUAGE_HUES;

// "12,345" whatever the locale.
QString thousands(qint64 value);
QString minutes_text(double seconds);
std::vector<ShareRow> language_shares(const std::vector<std::pair<QString, qint64>>& words, int limit = 4);
std::vector<std::pair<double, double>> language_segments(const std::vector<ShareRow>& rows, double width,
                                                          double gap = 3.0, double minimum = 10.0);

class LanguageBar final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int BAR_HEIGHT = 14;
  static constexpr int BAR_GAP = 20;
  static constexpr int ROW_HEIGHT = 22;
  static constexpr int DOT = 9;
  static constexpr int COLUMN_GAP = 26;

  explicit LanguageBar(std::function<bool()> reduced_motion = {}, QWidget* parent = nullptr);
  void set_shares(const std::vector<ShareRow>& rows);
  QColor colour(int index) const;
  double grown(int index) const;
  int legend_rows(int width) const;

  std::vector<ShareRow> shares;
  double progress = 1.0;
  QVariantAnimation* growth = nullptr;
  std::function<bool()> reduced_motion;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Entry {
    QString title;
    QString tail;
    int x = 0;
    int y = 0;
  };
  std::vector<Entry> legend(int width) const;
  void fit_height();
};

class ActivityGrid final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int CELL = 12;
  static constexpr int GAP = 4;
  static constexpr int LEFT = 40;
  static constexpr int TOP = 18;

  explicit ActivityGrid(QWidget* parent = nullptr);
  void set_days(const std::map<QDate, qint64>& days);
  int columns() const;
  // The first day drawn (a Monday), or nothing without days.
  std::optional<QDate> first_day() const;
  // The month labels drawn above the columns: a column whose Monday starts a new month gets its month's
  // name, the first column always one, except that a label overlapping the one before it is left out,
  // and the first column's label gives way to the next month's when they would overlap.
  struct MonthLabel {
    int x = 0;
    QString text;
  };
  std::vector<MonthLabel> month_labels() const;

  std::map<QDate, qint64> days;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class StatGrid final : public QWidget {
  Q_OBJECT
 public:
  explicit StatGrid(const QList<QWidget*>& panels, QWidget* parent = nullptr);
  QList<QWidget*> panels;
  int columns = 0;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arrange(int columns);
  QGridLayout* grid_;
};

// ---------------------------------------------------------------- words panel

inline constexpr int SUGGESTIONS_SHOWN = 12;

class Chip final : public QWidget {
  Q_OBJECT
 public:
  Chip(const QString& term, bool suggestion, QWidget* parent = nullptr);
  QString term;
  QLabel* text = nullptr;
  QPushButton* remove_button = nullptr;
  QPushButton* add_button = nullptr;
  QPushButton* dismiss_button = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class ReplacementRow final : public QWidget {
  Q_OBJECT
 public:
  ReplacementRow(const QString& heard, const QString& term, bool warned, QWidget* parent = nullptr);
  QString heard;
  QString term;
  QPushButton* remove_button = nullptr;
  QLabel* warning = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class WordsPanel final : public QWidget {
  Q_OBJECT
 public:
  WordsPanel(text::vocabulary::Vocabulary& vocabulary, IsReal is_real = {}, QWidget* parent = nullptr);

  void refresh();
  void add_word();
  void save_replacement();
  void remove_word(const QString& term);
  void remove_replacement(const QString& heard, const QString& term);
  void keep(const QString& term);
  void dismiss(const QString& term);

  QMap<QString, Chip*> word_chips() const;
  QMap<QString, Chip*> suggestion_chips() const;
  QList<ReplacementRow*> replacement_rows() const { return rows_; }
  QStringList chip_order() const { return chip_order_; }
  QStringList suggestion_order() const { return suggestion_order_; }

  text::vocabulary::Vocabulary& vocabulary;
  IsReal is_real;

 signals:
  // A write of the word list failed (logged by type, said in the panel's notice).
  void write_failed();

 public:
  QLineEdit* word_entry = nullptr;
  QPushButton* add_word_button = nullptr;
  QLabel* word_notice = nullptr;
  QLabel* words_title = nullptr;
  QLabel* words_count = nullptr;
  QLabel* words_empty = nullptr;
  FlowLayout* words_flow = nullptr;
  QWidget* suggestions_card = nullptr;
  QLabel* suggestions_title = nullptr;
  QLabel* suggestions_count = nullptr;
  FlowLayout* suggestions_flow = nullptr;
  QPushButton* show_all_button = nullptr;
  QLineEdit* heard_entry = nullptr;
  QLineEdit* meant_entry = nullptr;
  QPushButton* save_replacement_button = nullptr;
  QLabel* replacement_notice = nullptr;
  QLabel* replacements_title = nullptr;
  QLabel* replacements_count = nullptr;
  QLabel* replacements_empty = nullptr;
  QWidget* ledger_head = nullptr;
  QVBoxLayout* rows_layout = nullptr;

 private:
  bool real_(const QString& heard);
  bool ordinary_(const QString& term);
  void reveal_all();
  void preview_replacement();
  void say(QLabel* notice, const QString& message);
  // Runs a write of the word list; a failure is logged by type and said in `notice`.
  template <class F>
  bool write_(QLabel* notice, F&& body);

  std::map<QString, bool> real_cache_;
  bool show_all_ = false;
  QMap<QString, Chip*> chips_;
  QMap<QString, Chip*> suggestions_;
  QStringList chip_order_;
  QStringList suggestion_order_;
  QList<ReplacementRow*> rows_;
};

// Sets the ledger columns on a grid: 0 and 1 stretch equally, 2 at least 26 px, 12 px between.
void ledger_columns(QGridLayout* grid);

// ---------------------------------------------------------------- fix a word

class FixWordDialog final : public QDialog {
  Q_OBJECT
 public:
  FixWordDialog(const QString& text, text::vocabulary::Vocabulary& vocabulary, QWidget* parent = nullptr,
                IsReal is_real = {});
  void accept() override;
  // Whether Save would store: a heard form, a correct form of 2+ characters, different under folding.
  bool can_save() const;
  bool stored() const { return stored_; }

  text::vocabulary::Vocabulary& vocabulary;
  IsReal is_real;
  QPlainTextEdit* text_view = nullptr;
  QLineEdit* heard = nullptr;
  QLineEdit* correct = nullptr;
  QLabel* consequence = nullptr;
  QLabel* warning = nullptr;
  QLabel* notice = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* save_button = nullptr;

 private:
  void selection_changed();
  void update_consequence();
  bool stored_ = false;
};

}  // namespace vesk::window
