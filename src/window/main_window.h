#pragma once
// The application's one main window: a frameless window with a navigation rail (wordmark, page
// buttons, the rail status card, the ready line, Help, version and quit), a stack of nine pages and
// a status line any part of the application may set. It is a view: it reports what the owner asks
// for through signals and the application core decides what happens.

#include "window/frame.h"
#include "window/page_kit.h"
#include "window/product_copy.h"

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <map>
#include <optional>
#include <variant>

class QLineEdit;
class QMessageBox;
class QDialog;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace vesk::records {
struct Settings;
class History;
class Stats;
class Usage;
class AppMemory;
}  // namespace vesk::records
namespace vesk::text::vocabulary {
class Vocabulary;
}
namespace vesk::surfaces::theme {
class GlassCombo;
class GlassSwitch;
class SurfacePanel;
}  // namespace vesk::surfaces::theme

namespace vesk::window {

class RailCard;
class StatusDot;

// The pages in stack order; a page's index in the stack is its index here and in `nav`.
extern const QStringList PAGES;
// Each page's accent token, by PAGES index; "" for a page without one (General).
extern const QStringList PAGE_ACCENTS;

// The window's style sheet: the base sheet followed by the main window's own rules.
QString window_style();

// The status line: every text change also emits `text_set`. QLabel::setText is not virtual, so the
// window holds it as a StatusText* and always sets texts through this class.
class StatusText final : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  void setText(const QString& text);

 signals:
  void text_set(const QString& text);
};

// The coral "1" on the General rail entry.
class Badge final : public QLabel {
  Q_OBJECT
 public:
  explicit Badge(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The central widget: fills itself with WINDOW_BG (the base style sheet leaves "root" transparent).
class Root final : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The account card's avatar: the e-mail's first letter in a cyan-tinted disc, "?" for none.
class Avatar final : public QWidget {
  Q_OBJECT
 public:
  explicit Avatar(QWidget* parent = nullptr);
  void set_email(const std::optional<QString>& email);
  QString initial;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// What the window needs of the world beyond its records. Every member may be left empty.
struct WindowServices {
  // Attaches the taskbar identity to the window once its native window exists (the application
  // core passes one that makes a WindowIdentity; nothing is attached when empty).
  std::function<void(QWidget*)> identity;
  // The names of the connected microphones; empty means the speech module's listing. May throw.
  std::function<QStringList()> microphones;
  // Whether Windows animates client areas; empty means the platform's answer.
  std::function<bool()> animations_enabled;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(records::Settings& settings, records::History& history, records::Stats* stats = nullptr,
             records::Usage* usage = nullptr, text::vocabulary::Vocabulary* vocabulary = nullptr,
             records::AppMemory* apps = nullptr, WindowServices services = {}, QWidget* parent = nullptr);
  ~MainWindow() override;

  // ---- called from outside
  void show_progress(const QString& text);
  void hold_status();
  QString shortcut_name() const;
  QString idle_message() const;
  void refresh_idle_message();
  void set_last_text(const std::optional<QString>& text);
  void set_last_app(const std::optional<QString>& name);
  void refresh_microphones();
  void navigate(int index);
  void navigate(const QString& title);
  bool confirm_delete_account();
  void confirm_reset();
  void refresh_cost(double current, double month, bool finished = false, const QVariantMap& categories = {});
  void set_sign_in_state(const QString& state, const QString& message = {});
  void show_account(const std::optional<QString>& email, const QString& status = QStringLiteral("active"));
  void show_account_notice(const QString& message);
  void set_reader_filter_available(bool available);
  void refresh_ready(bool is_ready = false);
  void show_update(const QString& title, const QString& detail = {}, const QString& button = QStringLiteral("Update"));
  void show_update(const product_copy::UpdateTexts& texts) { show_update(texts.title, texts.detail, texts.button); }
  void toggle_maximized();
  // Runs a dialog modal to this window only (the reader's picker and the floating cards stay usable).
  int run_dialog(QDialog* dialog);
  // Stores the page controls in the settings, writes them and emits settings_changed; nothing before
  // the window is built.
  void save_settings();
  int saves() const { return saves_; }

  // ---- the page kit, bound to this window's stack
  Page page(const QString& title, const std::optional<QString>& subtitle = std::nullopt);
  bool built() const { return built_; }
  bool progress_raised() const { return progress_; }
  const QString& last_text() const { return last_text_; }
  const QString& last_app() const { return last_app_; }
  const FrameOverlays& frame() const { return frame_; }
  // The owner's reduced_motion setting, or Windows client-area animations off.
  bool rail_reduced_motion() const;
  std::function<bool()> reduced_motion_test() const;

  // ---- fields used from outside
  // Set by the application core (and the render mode) before it quits; until then closing hides.
  bool quitting = false;
  int microphones_connected = 0;

  QStackedWidget* pages = nullptr;
  QList<QPushButton*> nav;
  Badge* setup_badge = nullptr;
  QWidget* rail = nullptr;
  QWidget* rail_state = nullptr;
  StatusDot* status_dot = nullptr;
  QLabel* rail_status = nullptr;
  QPushButton* help_button = nullptr;
  QPushButton* quit_button = nullptr;
  QLabel* version_label = nullptr;
  StatusText* message = nullptr;
  QPushButton* copy_last = nullptr;
  QPushButton* fix_last = nullptr;
  RailCard* status_card = nullptr;
  QPushButton* minimize_button = nullptr;
  QPushButton* maximize_button = nullptr;
  QPushButton* close_button = nullptr;

  // General page
  QScrollArea* settings_scroll = nullptr;
  surfaces::theme::SurfacePanel* update_row = nullptr;
  QLabel* update_title = nullptr;
  QLabel* update_detail = nullptr;
  QPushButton* update_button = nullptr;
  QPushButton* tour_button = nullptr;
  surfaces::theme::GlassCombo* shortcut = nullptr;
  surfaces::theme::GlassCombo* microphone = nullptr;
  surfaces::theme::GlassCombo* language = nullptr;
  surfaces::theme::GlassSwitch* launch_at_login = nullptr;
  surfaces::theme::GlassSwitch* sounds = nullptr;

  // Sign-in and account card
  surfaces::theme::SurfacePanel* sign_in = nullptr;
  QLabel* sign_in_title = nullptr;
  QWidget* account_box = nullptr;
  Avatar* account_avatar = nullptr;
  QLabel* account_email = nullptr;
  QPushButton* sign_out_button = nullptr;
  QLabel* sign_in_message = nullptr;
  QPushButton* google_button = nullptr;
  QLabel* email_divider = nullptr;
  QLineEdit* email_field = nullptr;
  QLineEdit* password_field = nullptr;
  QLineEdit* password_confirm_field = nullptr;
  QLineEdit* code_field = nullptr;
  QPushButton* email_button = nullptr;
  QPushButton* code_button = nullptr;
  QPushButton* password_save_button = nullptr;
  QPushButton* cancel_sign_in_button = nullptr;
  QPushButton* create_link = nullptr;
  QPushButton* forgot_link = nullptr;
  QLabel* account_notice = nullptr;
  QWidget* account_actions = nullptr;
  QPushButton* refresh_account_button = nullptr;
  QPushButton* delete_account_button = nullptr;
  QString sign_in_state = QStringLiteral("idle");
  QString pending_kind = QStringLiteral("signup");

  // Built by the Screen reader page; the account details show or hide them.
  QPointer<QWidget> reader_skip_row;
  QPointer<QWidget> reader_skip_divider;

 signals:
  void help_requested();
  void tour_requested();
  void app_health_changed(bool on);
  void refresh_account_requested();
  void delete_account_requested();
  void update_requested();
  void google_sign_in_requested();
  void email_sign_in_requested(const QString& email, const QString& password);
  void email_sign_up_requested(const QString& email, const QString& password);
  void code_requested(const QString& email, const QString& code, const QString& kind);
  void recover_requested(const QString& email);
  void password_requested(const QString& password, const QString& confirmation);
  void sign_out_requested();
  void cancel_sign_in_requested();
  void settings_changed();
  void preview_requested();
  void voice_preview_requested(const QString& voice, const QString& language);
  void quit_requested();
  void reset_requested();
  void contacts_import_requested(const QString& provider);
  void contacts_remove_requested();
  void app_rule_requested();
  // Connected by the application core to its dictation toggle; no control of the window emits it.
  void toggle_requested();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool nativeEvent(const QByteArray& event_type, void* message, qintptr* result) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_rail();
  void build_status();
  void build_status_card();
  void build_general();
  void build_sign_in(QVBoxLayout* body);
  // The other pages, in stack order after General.
  void build_dictation();
  void build_reader();  // Screen reader and Appearance
  void build_insights();
  void build_history();
  void build_privacy();
  void build_assistant();
  void build_words();
  void status_changed(const QString& text);
  QString email_() const;
  void email_clicked();
  void password_clicked();
  void code_clicked();
  void create_clicked();

  records::Settings& settings_;
  records::History& history_;
  records::Stats* stats_;
  records::Usage* usage_;
  text::vocabulary::Vocabulary* vocabulary_;
  records::AppMemory* apps_;
  WindowServices services_;

  QString last_text_;
  QString last_app_;
  bool built_ = false;
  QString idle_message_;
  bool progress_ = false;
  int saves_ = 0;
  FrameOverlays frame_;
  QVBoxLayout* rail_layout_ = nullptr;
  int card_slot_ = 0;
};

}  // namespace vesk::window
