// The Controller as the owner of Help: the snapshot of live state behind the diagnostics, the Help
// dialog (one at a time), the card's Report, and sending a report under the account it was asked under.

#include "app/controller.h"
#include "app/controller_flows.h"
#include "app/controller_internal.h"
#include "core/log.h"
#include "tour/help_ui.h"

#include <QGuiApplication>
#include <QScreen>

namespace vesk::app {

using service::backend::BackendError;

tour::support::DiagnosticSnapshot Controller::diagnostic_snapshot() const {
  tour::support::DiagnosticSnapshot snapshot;
  {
    std::lock_guard lock(_account_lock);
    snapshot.account_state = account ? account_status : QStringLiteral("signed-out");
  }
  snapshot.dictation_phase = phase_value(session.phase);
  snapshot.reader_phase = reader != nullptr ? reader->phase() : QStringLiteral("idle");
  for (QScreen* screen : QGuiApplication::screens()) snapshot.screen_scales << screen->devicePixelRatio();
  snapshot.history_entries = history ? static_cast<qlonglong>(history->rows().size()) : 0;
  snapshot.packaged = options_.updater_options.frozen;
  if (const std::optional<int> count = window->microphone_count()) snapshot.microphone_count = *count;
  return snapshot;
}

void Controller::show_help() {
  const tour::support::DiagnosticSnapshot snapshot = diagnostic_snapshot();
  // One Help dialog at a time: the old one goes, with its report dialog.
  if (_help_dialog) {
    _help_dialog->close();
    _help_dialog->deleteLater();
    _help_dialog.clear();
  }
  std::optional<QString> email;
  {
    std::lock_guard lock(_account_lock);
    if (account && !account->email.isEmpty()) email = account->email;
  }
  const double t = now();
  const QString diagnostics = tour::support::build_diagnostics(settings, snapshot, {}, std::nullopt, insertion_failure, t);
  tour::ClipboardWriter clipboard;
  if (options_.set_clipboard) clipboard = options_.set_clipboard;
  auto* dialog = new tour::HelpDialog(diagnostics, window->dialog_parent(), email, {}, clipboard);
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  if (insertion_failure) dialog->failure_expires_at = insertion_failure->captured_at + tour::support::FAILURE_LIFETIME;
  _help_dialog = dialog;
  QPointer<tour::HelpDialog> asking(dialog);
  connect(dialog, &tour::HelpDialog::tour_requested, this, [this, asking] {
    tour_slot("open", [this] { open_tour(true); });
    // Help steps aside once the tour is open.
    if (asking) asking->close();
  });
  connect(dialog, &tour::HelpDialog::report_requested, this,
          [this, asking](const QString& id, const QString& message, const std::optional<QString>& diagnostics) {
            send_report(asking, id, message, diagnostics);
          });
  // Not modal: the owner can keep using the main window beside it.
  dialog->show();
}

void Controller::report_insertion() {
  show_help();
  if (_help_dialog) _help_dialog->open_report();
}

void Controller::send_report(QPointer<tour::HelpDialog> dialog, const QString& report_id, const QString& message,
                             const std::optional<QString>& diagnostics) {
  // The report goes under the account signed in now, and only while it stays signed in.
  const int generation = account_generation();
  std::weak_ptr<Liveness> alive = alive_;
  run_job(
      [alive, generation, report_id, message, diagnostics] {
        std::shared_ptr<service::backend::Backend> bound = guarded_client(alive, generation);
        return std::any(bound->support_report(report_id, message, diagnostics.value_or(QString())));
      },
      [this, dialog](std::optional<std::any> result, const QString& sentence) {
        on_report_done(dialog, result.has_value(), sentence);
      });
}

void Controller::on_report_done(QPointer<tour::HelpDialog> dialog, bool ok, const QString& sentence) {
  // A result for a Help dialog that was replaced (or closed for good) meanwhile is dropped.
  if (!dialog || dialog != _help_dialog) return;
  if (ok) {
    dialog->report_sent();
  } else {
    dialog->report_failed(sentence.isEmpty() ? QStringLiteral("Something went wrong. Please try again.") : sentence);
  }
}

}  // namespace vesk::app
