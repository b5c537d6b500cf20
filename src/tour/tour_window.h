/*
 * Declares the tour's window class, which takes its state in through set_view, show_problem and
 * place and sends user actions out as signals. Signals bring no answer back, so the effect of a
 * click has to arrive with a later call. The view, the remembered step and the row and sheet keys
 * are optionals that start empty, and counters beside them start at zero. Read-only accessors hand
 * out the inner widgets as plain pointers, so a caller can change those widgets but can't replace
 * them.
 */
#pragma once
// The guided tour's own window: one page per step with its copy, numbered instructions with key
// caps, a practice area, a status line and the buttons that move on. It only displays a TourView and
// emits requests; the Controller decides what really happened.

#include "core/clock.h"
#include "records/storage.h"
#include "tour/practice_passage.h"
#include "tour/tour.h"
#include "tour/tour_paint.h"

#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

// Forward declarations are enough because the header only holds pointers to these types. Code that
// calls into a widget returned by an accessor has to include that widget's full header itself.
class QGraphicsOpacityEffect;
class QGridLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QVariantAnimation;
class QScreen;

namespace vesk::surfaces::theme {
class GlassCombo;
class GlassSwitch;
}  // namespace vesk::surfaces::theme

namespace vesk::tour {

// The tour window's style sheet: the base style followed by the tour's own rules.
QString tour_style();

// The plain-text box the dictation writes into during the practice steps.
class PracticeBoxEdit : public QPlainTextEdit {
 public:
  explicit PracticeBoxEdit(QWidget* parent = nullptr);

 protected:
  // Qt asks this before it accepts a paste or a drop, and passes the accepted data to
  // insertFromMimeData. The two overrides have to agree on which data they take.
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
};

class TourWindow : public QWidget {
  Q_OBJECT
 public:
  // Unlike the constexpr sizes below, a QStringList needs one definition in a source file and is
  // built at program start. Static initialisers in other source files can't rely on it being
  // filled yet.
  static const QStringList READER_CHORD;
  static constexpr int WIDTH = 780;
  static constexpr int HEIGHT = 640;

  // No member stores the settings or the microphone list, while the clock is shared and stays
  // alive as long as the window. Passing another clock replaces the system one.
  TourWindow(const records::Settings& settings, std::vector<std::pair<QString, QString>> microphones = {},
             Reduced reduced = {}, QWidget* parent = nullptr,
             std::shared_ptr<const Clock> clock = SystemClock::shared());

  // app_health has three cases: on, off and no value. A caller that leaves it out passes no value,
  // which isn't the same as passing false.
  void set_view(const TourView& view, const QString& shortcut = QStringLiteral("Right Ctrl"),
                std::optional<bool> app_health = std::nullopt, bool reader_off = false, bool animate = true);
  void show_problem(const QString& message);
  void place(QScreen* screen);
  // Returns a reference to the member, so a held reference sees later changes and is valid only
  // while the window lives. It is empty until a view has been stored, so test it before reading.
  const std::optional<TourView>& view() const { return view_; }

  PracticeBoxEdit* practice_box = nullptr;
  PracticePassage* passage = nullptr;

  // The pieces tests and the Controller look at.
  QLabel* eyebrow() const { return eyebrow_; }
  QLabel* title_label() const { return title_; }
  QLabel* body_label() const { return body_; }
  QLabel* tip_label() const { return tip_; }
  QLabel* success_label() const { return success_line_; }
  QLabel* problem_label() const { return problem_text_; }
  QWidget* waiting_group() const { return waiting_; }
  QWidget* success_group() const { return success_; }
  QWidget* problem_group() const { return problem_; }
  QWidget* instructions() const { return instructions_; }
  QPushButton* primary() const { return primary_; }
  QPushButton* skip_step_button() const { return skip_step_; }
  QPushButton* skip_tour_button() const { return skip_tour_; }
  QPushButton* reader_button() const { return reader_button_; }
  QPushButton* keep_off() const { return keep_off_; }
  QPushButton* keep_100() const { return keep_100_; }
  QLabel* history_result() const { return history_result_; }
  QWidget* health_row() const { return health_row_; }
  surfaces::theme::GlassSwitch* health_switch() const { return health_switch_; }
  surfaces::theme::GlassCombo* microphones() const { return combo_; }
  ProgressSegments* progress() const { return progress_; }
  Check* check() const { return check_; }
  QStackedWidget* pages() const { return pages_; }
  QWidget* page_area() const { return page_area_; }
  QGraphicsOpacityEffect* page_opacity() const { return opacity_; }
  int row_builds() const { return row_builds_; }
  int sheet_fills() const { return sheet_fills_; }
  int slides() const { return slides_; }
  QWidget* sheet() const { return sheet_panel_; }

 signals:
  void start_requested();
  void continue_requested();
  void skip_step_requested();
  void skip_tour_requested();
  void finish_requested();
  void pause_requested();
  void anywhere_requested();
  void history_choice_requested(bool keep);
  void app_health_requested(bool on);
  void microphone_changed(const QString& device);
  void reader_enable_requested();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* build_practice_page();
  QWidget* build_passage_page();
  QWidget* build_welcome_page(const records::Settings& settings,
                              const std::vector<std::pair<QString, QString>>& microphones);
  QWidget* build_choices_page();
  QWidget* build_sheet_page();
  QWidget* build_apps_page();
  void primary_clicked();
  void set_slide(double value);

  Reduced reduced_;
  std::shared_ptr<const Clock> clock_;
  std::optional<TourView> view_;
  // An empty optional equals no QString, not even an empty one, so a comparison with the first
  // step's key reports a difference.
  std::optional<QString> shown_step_;
  bool shown_completed_ = false;
  // The pair matches only when both halves do: ("a", "b") and ("a", "c") count as different keys.
  std::optional<std::pair<QString, QString>> rows_for_;
  std::optional<QString> sheet_for_;
  int row_builds_ = 0;
  int sheet_fills_ = 0;
  int slides_ = 0;

  // These raw pointers own nothing. Members such as view_ and clock_ are destroyed before the
  // QWidget base deletes its child widgets, so a child's teardown must not read them.
  Background* background_ = nullptr;
  ProgressSegments* progress_ = nullptr;
  QWidget* page_area_ = nullptr;
  QVBoxLayout* page_layout_ = nullptr;
  QGraphicsOpacityEffect* opacity_ = nullptr;
  QVariantAnimation* slide_ = nullptr;
  QLabel* eyebrow_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* body_ = nullptr;
  QWidget* instructions_ = nullptr;
  QVBoxLayout* instruction_rows_ = nullptr;
  QWidget* instruction_gap_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QLabel* tip_ = nullptr;
  QWidget* waiting_ = nullptr;
  Breath* waiting_dot_ = nullptr;
  QWidget* success_ = nullptr;
  Check* check_ = nullptr;
  QLabel* success_line_ = nullptr;
  QWidget* problem_ = nullptr;
  QLabel* problem_text_ = nullptr;
  QPushButton* reader_button_ = nullptr;
  QPushButton* skip_tour_ = nullptr;
  QPushButton* skip_step_ = nullptr;
  QPushButton* primary_ = nullptr;
  QPushButton* keep_off_ = nullptr;
  QPushButton* keep_100_ = nullptr;
  QLabel* history_result_ = nullptr;
  QWidget* health_row_ = nullptr;
  QWidget* health_divider_ = nullptr;
  surfaces::theme::GlassSwitch* health_switch_ = nullptr;
  surfaces::theme::GlassCombo* combo_ = nullptr;
  QWidget* sheet_panel_ = nullptr;
  QGridLayout* sheet_grid_ = nullptr;
};

}  // namespace vesk::tour
