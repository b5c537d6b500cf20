#pragma once
// Help ("Help & feedback") and its report dialog ("Report a problem"). Neither sends nor decides
// anything: the Controller builds the diagnostics text, sends a report and hands back the outcome.

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace vesk::tour {

// Puts text on the clipboard; the dialogs take it from their maker so tests can watch it.
using ClipboardWriter = std::function<void(const QString&)>;
ClipboardWriter system_clipboard();

// The help dialogs' style sheet: the base style followed by rules keyed by object name.
QString help_style();

// The most characters a report message may have once trimmed, and the length from which the
// counter shows.
inline constexpr int REPORT_LIMIT = 4000;
inline constexpr int COUNT_FROM = 3500;

// The troubleshooting topics as (title, text), in order.
const std::vector<std::pair<QString, QString>>& help_topics();

class ReportDialog : public QDialog {
  Q_OBJECT
 public:
  ReportDialog(const QString& diagnostics, const std::optional<QString>& account_email, QWidget* parent = nullptr,
               ClipboardWriter clipboard = {});

  void sent();
  void failed(const QString& message);
  // The diagnostics text loses its failure block (see HelpDialog::clear_insertion_failure).
  void cut_failure();

  QString report_id() const { return report_id_; }
  QString diagnostics() const { return diagnostics_; }
  bool sending() const { return sending_; }
  bool is_sent() const { return sent_; }

  // The pieces tests look at.
  QPlainTextEdit* message_field() const { return message_; }
  QLabel* counter() const { return counter_; }
  QCheckBox* include_diagnostics() const { return include_; }
  QPushButton* whats_included() const { return whats_included_; }
  QPlainTextEdit* preview() const { return preview_; }
  QLabel* note() const { return note_; }
  QLabel* status() const { return status_; }
  QPushButton* copy_button() const { return copy_; }
  QPushButton* cancel_button() const { return cancel_; }
  QPushButton* close_button() const { return close_; }
  QPushButton* send_button() const { return send_; }

  // Sends as the Send button does.
  void send();

 signals:
  // Report id, trimmed message, and the diagnostics or nothing.
  void send_requested(const QString& report_id, const QString& message, const std::optional<QString>& diagnostics);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void set_status(const QString& text, const QString& tone);
  QString trimmed_message() const;
  std::optional<QString> chosen_diagnostics() const;

  QString diagnostics_;
  std::optional<QString> account_email_;
  ClipboardWriter clipboard_;
  QString report_id_;
  std::optional<std::pair<QString, std::optional<QString>>> attempt_;
  bool sending_ = false;
  bool sent_ = false;

  QPlainTextEdit* message_ = nullptr;
  QLabel* counter_ = nullptr;
  QCheckBox* include_ = nullptr;
  QPushButton* whats_included_ = nullptr;
  QPlainTextEdit* preview_ = nullptr;
  QLabel* note_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* send_ = nullptr;
};

class HelpDialog : public QDialog {
  Q_OBJECT
 public:
  HelpDialog(const QString& diagnostics, QWidget* parent = nullptr,
             const std::optional<QString>& account_email = std::nullopt, const QString& version = {},
             ClipboardWriter clipboard = {});

  // Makes the report dialog on first use, then shows, raises and activates it.
  void open_report();
  // Drops the insertion-failure block from the diagnostics text here and in the report dialog.
  void clear_insertion_failure();
  void report_sent();
  void report_failed(const QString& message);

  QString diagnostics() const { return diagnostics_; }
  std::optional<QString> account_email() const { return account_email_; }
  ReportDialog* report() const { return report_; }
  // Monotonic seconds at which the failure block must leave the text, or nothing.
  std::optional<double> failure_expires_at;

 signals:
  void tour_requested();
  void report_requested(const QString& report_id, const QString& message, const std::optional<QString>& diagnostics);

 private:
  QString diagnostics_;
  std::optional<QString> account_email_;
  ClipboardWriter clipboard_;
  ReportDialog* report_ = nullptr;
};

}  // namespace vesk::tour
