// The second half of one dictation: placing the passage into the field it started in, the landing
// line, the fail-closed stop every failure and cancel goes through, the card's notices after a stop,
// recording a finished dictation, the 60 ms tick, Copy, the card preview and the failure notes.
#include "app/controller.h"
#include "tour/help_ui.h"
#include "app/controller_internal.h"

#include "app/app_constants.h"
#include "core/crash_log.h"
#include <QAction>
#include <QCoreApplication>
#include "core/log.h"
#include "core/unicode.h"
#include "platform/unchecked.h"
#include "text/accessible_region.h"
#include "text/qt_region.h"
#include "text/word_region.h"

#include <QRegularExpression>
#include <QScreen>
#include <QStringList>

#include <cmath>
#include <typeinfo>

namespace vesk::app {
namespace {

const QStringList& failure_stages() {
  static const QStringList stages = {"too-long", "field-lost", "text-pattern", "logical-range", "focus",
                                     "range",    "insert",     "confirm",      "unknown",       "identity",
                                     "password", "selection",  "automation"};
  return stages;
}

QString stored_stage(const QString& stage) {
  return failure_stages().contains(stage) ? stage : QStringLiteral("unknown");
}

int stored_control(std::optional<int> control) { return control && *control >= 0 ? *control : 0; }

QString region_type(const live_edit::Region* region) {
  if (region == nullptr) return QStringLiteral("None");
  if (dynamic_cast<const live_edit::AccessibleRegion*>(region) != nullptr) return QStringLiteral("AccessibleRegion");
  if (dynamic_cast<const live_edit::WordRegion*>(region) != nullptr) return QStringLiteral("WordRegion");
  if (dynamic_cast<const live_edit::QtRegion*>(region) != nullptr) return QStringLiteral("QtRegion");
  return QStringLiteral("Region");
}

}  // namespace

QString cut(const QString& text, int limit) {
  if (text.size() <= limit) return text;
  int units = 0;
  int points = 0;
  while (units < text.size() && points < limit) {
    units += (text.at(units).isHighSurrogate() && units + 1 < text.size() && text.at(units + 1).isLowSurrogate()) ? 2 : 1;
    ++points;
  }
  return text.left(units);
}

// ---------------------------------------------------------------------------------------------
// Placement

QString Controller::field_lost(const platform::Target& start, const platform::Target& now_target) const {
  try {
    QStringList failed;
    if (now_target.hwnd == 0) failed << QStringLiteral("no-window");
    if (now_target.focus == 0) failed << QStringLiteral("no-focus");
    if (now_target.password) failed << QStringLiteral("password");
    if (now_target.hwnd != start.hwnd) failed << QStringLiteral("hwnd");
    if (now_target.focus != start.focus) failed << QStringLiteral("focus");
    if (start_by_automation_) {
      if (start.identity.empty()) {
        failed << QStringLiteral("no-identity");
      } else if (now_target.identity != start.identity) {
        failed << QStringLiteral("identity");
      }
    }
    if (failed.isEmpty()) return {};
    return QStringLiteral("field-lost: ") + failed.join(',');
  } catch (...) {
    return QStringLiteral("field-lost: unknown");
  }
}

void Controller::insert_final() {
  if (desired.isEmpty()) {
    nothing_heard();
    return;
  }
  // The same field as at the start. A Word or practice-box placement is judged by its window,
  // its focus and its own validity; a UI Automation one also by the identity.
  const platform::Target start_target = target.value_or(platform::Target{});
  const platform::Target now_target = platform::capture_target(true);
  const QString lost = field_lost(start_target, now_target);
  if (!lost.isEmpty()) {
    freeze(FIELD_CHANGED_MESSAGE, lost, true, QStringLiteral("dictation_field_lost"));
    return;
  }
  // The field as it is now is the one written to.
  target = now_target;
  // Open the live-edit region in it.
  std::shared_ptr<live_edit::Region> opened;
  try {
    opened = live_edit::create_region(*target, practice_editor(), options_.region_env);
    set_phase(Phase::INSERTING, PLACING);
    opened->update(desired);
  } catch (const live_edit::RegionRefused& refused) {
    note_failed_control(opened.get(), refused.stage(), refused.control_type());
    freeze(CANNOT_PLACE, QStringLiteral("insert ") + live_edit::safe_error(refused.failure()));
    return;
  } catch (...) {
    note_failed_control(opened.get(), opened ? opened->stage : QString(), std::nullopt);
    freeze(CANNOT_PLACE, QStringLiteral("insert ") + live_edit::safe_error(std::current_exception()));
    return;
  }
  region = opened;
  finish_insert();
}

void Controller::finish_insert() {
  if (!region) return;
  if (region->error) {
    freeze(CANNOT_PLACE, region->invalid_reason.value_or(QStringLiteral("error: ") + *region->error));
    return;
  }
  // Still confirming: the tick calls again.
  if (region->pending) return;
  // The time from the last words to the placement, logged.
  if (ended_at) {
    QString line = QStringLiteral("inserted: after_final=%1 chars=%2 region=%3")
                       .arg(QString::asprintf("%.2f", now() - *ended_at))
                       .arg(unicode::length(desired))
                       .arg(region_type(region.get()));
    if (region->confirmed_after) line += QString::asprintf(" confirm=%.2f", *region->confirmed_after);
    log::warning(line);
  }
  const bool polished = is_polished();
  // Remembered as written, counted, and told to the tour.
  remember(QStringLiteral("Written"));
  health_count(QStringLiteral("dictation_inserted"));
  tour_inserted();
  const QString note = polish_note;
  const bool relaid = region->layout == QLatin1String("differs");
  // The card says what happened, with the note that qualifies it.
  set_phase(Phase::SUCCESS, !note.isEmpty() ? QString::fromUtf8(WITHOUT_POLISH)
                            : relaid        ? QString::fromUtf8(LAYOUT_DIFFERS)
                                            : PLACED);
  // A notice stays on the card a while before it lands.
  const int generation = session.generation;
  if (!note.isEmpty() || relaid) {
    overlay->set_notice(!note.isEmpty() ? note : QString::fromUtf8(LAYOUT_DIFFERS));
    if (relaid) overlay->set_copy_available(true);
    later(NOTICE_MS, [this, generation] { settle(generation); });
  } else {
    later(1000, [this, generation] { settle(generation); });
  }
  land();
  // Get original, for a polished passage in a range the region tracks.
  if (polished && region && region->tracked && !desired.isEmpty()) offer_original(region);
}

bool Controller::is_polished() const {
  return polish_state == QLatin1String("done") && polish_note.isEmpty() && !polish_original.isEmpty() &&
         desired != polish_original;
}

void Controller::land() {
  try {
    const platform::Target now_target = platform::capture_target(true);
    std::optional<platform::Caret> start_caret;
    if (target && target->hwnd == now_target.hwnd) start_caret = target->caret;
    if (!now_target.caret) return;
    const std::optional<LandingView::Span> span = landing->landing_span(start_caret, *now_target.caret, now_target.rect);
    if (!span) return;
    const LandingView::Logical from = landing->to_logical(span->from_x, span->top, span->height);
    const LandingView::Logical to = landing->to_logical(span->to_x, span->top, span->height);
    const double ratio = from.screen != nullptr ? from.screen->devicePixelRatio() : 1.0;
    landing->play(from.x, to.x, from.y, from.height, ratio, from.screen);
  } catch (...) {
    log::warning("landing: skipped\n" + crash_log::describe(std::current_exception()));
  }
}

// ---------------------------------------------------------------------------------------------
// The fail-closed stop

void Controller::freeze(const QString& message, const QString& reason, bool notify,
                        const std::optional<QString>& outcome) {
  // What the health counts learn of this end.
  if (outcome) {
    health_count(*outcome);
  } else if (!desired.isEmpty()) {
    health_count(QStringLiteral("dictation_copy_fallback"));
  }
  // Only the placement messages keep a failure record and offer Report.
  const bool insertion_failed = notify && (message.startsWith(QLatin1String("Vesk could not place the text.")) ||
                                           message.startsWith(QLatin1String("The writing field changed.")));
  if (insertion_failed) {
    const QString stage = message.startsWith(QLatin1String("The writing field changed.")) ? QStringLiteral("field-lost")
                          : _failed_stage                                                 ? *_failed_stage
                          : region                                                        ? QStringLiteral("confirm")
                                                                                          : QStringLiteral("insert");
    const std::optional<int> control = region && region->control_type ? region->control_type : _failed_control;
    record_insertion_failure(stage, control,
                              !reason.isEmpty() ? reason : (region ? region->invalid_reason.value_or(QString()) : QString()));
  }
  // The failure is logged with its reason and region.
  _failed_stage.reset();
  const QString logged_reason = !reason.isEmpty() ? reason : (region ? region->invalid_reason.value_or(QString()) : QString());
  log::warning(QStringLiteral("freeze: %1 | reason=%2 | region=%3 | %4")
                   .arg(message, logged_reason, region_type(region.get()),
                        field_note(region ? region->control_type : std::nullopt, true)));
  // Everything in flight.
  cancel_translations();
  cancel_polish();
  _translation_failed = false;
  card_flows->set_translation_failed(false);
  if (segments_queue) segments_queue->cancel();
  token_slots_->close(token_slot_);
  token_slot_.reset();
  engine->cancel();
  // The words are kept as ready to copy.
  remember(QStringLiteral("Ready to copy"), !notify);
  session.cancel();
  set_phase(Phase::ERROR, message);
  // The window and the tour hold the message too.
  if (notify) {
    window->hold_status();
    tour_problem(message);
  }
  // The card shows the message, with Copy when there are words.
  if (notify && overlay->isVisible()) {
    overlay->set_notice(message);
    overlay->set_copy_available(!desired.isEmpty());
    overlay->set_report_available(insertion_failed);
    const int generation = session.generation;
    later(NOTICE_MS, [this, generation] { end_notice(generation); });
    _notice_up = true;
    set_escape_active();
  } else {
    overlay->dismiss();
  }
  // Nothing of this dictation's placement outlives it.
  region.reset();
  std::lock_guard lock(pass->_pass_lock);
  pass->applied.clear();
}

void Controller::end_notice(int generation) {
  if (generation != session.generation || session.phase != Phase::ERROR) return;
  if (overlay->underMouse()) {
    later(NOTICE_HOLD_MS, [this, generation] { end_notice(generation); });
    return;
  }
  close_notice();
}

void Controller::close_notice() {
  _notice_up = false;
  overlay->dismiss();
  set_escape_active();
}

void Controller::cancel() {
  // The translation-failed state closes as ready to copy.
  if (_translation_failed) {
    leave_translation_failed();
    close_notice();
    set_phase(Phase::IDLE);
    return;
  }
  if (active()) {
    freeze(CANCELLED, QString(), false, QStringLiteral("dictation_cancelled"));
    return;
  }
  if (_notice_up) {
    close_notice();
    return;
  }
  if (assistant_binding != nullptr && assistant_binding->active()) {
    assistant_binding->stop();
    return;
  }
  if (reader->active() || reader->phase() != QLatin1String("idle")) {
    reader->cancel();
    reader_busy();
  }
}

// ---------------------------------------------------------------------------------------------
// Recording a finished dictation

void Controller::remember(const QString& status, bool cancelled) {
  record_layout_runs();
  const double seconds = now() - started;
  const QString spoken = !source_text.isEmpty() ? source_text : desired;
  // The history entry, when history is kept.
  if (settings.keep_history && !desired.isEmpty()) {
    try {
      const bool rewrite = is_polished();
      history_id = history->add(desired, language, seconds, status, draft, rewrite ? polish_original : QString(),
                                rewrite ? polish_style.value_or(QString()) : QString());
    } catch (...) {
      log::warning(QStringLiteral("history: could not add the dictation"));
    }
  }
  // The statistics count the spoken words.
  if (!spoken.isEmpty()) {
    try {
      stats->record_dictation(spoken, seconds, language);
    } catch (...) {
      log::warning(QStringLiteral("stats: could not record dictation"));
    }
  }
  if (!desired.isEmpty()) last_text = desired;
  enable_copy();
  // The end of the Live session. The owner's own stop reports "cancelled".
  if (usage_id) {
    const QString id = *usage_id;
    usage_id.reset();
    const double rounded = QString::number(seconds, 'f', 1).toDouble();
    const long long words = spoken.isEmpty() ? 0 : records::count_words(spoken);
    const bool kept = status == QLatin1String("Written") || status == QLatin1String("Ready to copy");
    const QString outcome = kept && !cancelled ? QStringLiteral("completed") : QStringLiteral("cancelled");
    const int account_generation = _account_generation;
    std::shared_ptr<service::backend::Backend> client = backend;
    run_job(
        [client, id, rounded, words, outcome] {
          client->finish_dictation(id, rounded, words, outcome);
          return std::any(true);
        },
        [this, account_generation](std::optional<std::any> result, const QString&) {
          if (result) refresh_account_after_usage(account_generation);
        });
  }
  // Words the owner corrected are learnt from a dictation that was kept.
  const bool kept = status == QLatin1String("Written") || status == QLatin1String("Ready to copy");
  if (!spoken.isEmpty() && settings.learn_words && kept) {
    try {
      vocabulary->learn_from(spoken);
    } catch (...) {
      log::warning(QStringLiteral("vocab: could not learn from dictation"));
    }
  }
  // The corrections applied in this dictation are logged and their terms marked as used.
  std::vector<std::pair<QString, QString>> pairs;
  {
    std::lock_guard lock(pass->_pass_lock);
    pairs.swap(pass->applied);
  }
  if (!pairs.empty() && kept) {
    log::warning(QStringLiteral("correct: applied=%1").arg(pairs.size()));
    for (const auto& [heard, term] : pairs) {
      try {
        vocabulary->touch(term);
      } catch (...) {
      }
    }
  }
  // The warm tokens and the pre-connection for the next dictation.
  if (kept && !_rewarm_running) warm_tokens();
  if (kept) preconnect_next();
}

void Controller::enable_copy() {
  window->set_copy_enabled(!last_text.isEmpty());
  if (tray_copy != nullptr) tray_copy->setEnabled(!last_text.isEmpty());
  window->set_last_text(last_text);
}

// ---------------------------------------------------------------------------------------------
// The tick, settling, Copy and the preview

void Controller::tick() {
  // An insertion failure older than its lifetime is let go.
  const double t = now();
  const bool held = insertion_failure.has_value();
  if (insertion_failure && insertion_failure->expired(t)) insertion_failure.reset();
  // Help dialogs lose the failure facts within a second of their expiry: the Controller's own Help
  // dialog, and any the window keeps.
  std::vector<HelpDialogView*> dialogs = window->help_dialogs();
  if (held || !dialogs.empty() || _help_dialog) {
    const auto second = static_cast<qint64>(std::floor(t));
    if (second != _failure_scan) {
      _failure_scan = second;
      if (_help_dialog && _help_dialog->failure_expires_at && *_help_dialog->failure_expires_at <= t)
        _help_dialog->clear_insertion_failure();
      for (HelpDialogView* dialog : dialogs) {
        const std::optional<double> expires = dialog->failure_expires_at();
        if (expires && *expires <= t) dialog->clear_insertion_failure();
      }
    }
  }
  // The rest concerns a dictation under way.
  if (session.phase != Phase::RECORDING && session.phase != Phase::TRANSCRIBING && session.phase != Phase::INSERTING)
    return;
  const double elapsed = t - started;
  overlay->set_elapsed(elapsed);
  // Recording ends at the longest allowed dictation.
  if (session.phase == Phase::RECORDING) {
    if (elapsed > settings.max_seconds) stop();
    return;
  }
  // A finish that takes too long fails, or falls back to the unpolished text.
  if (session.phase == Phase::TRANSCRIBING) {
    if (finish_requested && t - finish_at > finish_deadline()) {
      if (polish_state == QLatin1String("running")) {
        polish_overdue();
      } else {
        freeze(TOO_SLOW);
      }
    }
    return;
  }
  // Inserting: the region is placed or confirmed on each tick.
  try {
    finish_insert();
  } catch (...) {
    freeze(CANNOT_PLACE, QStringLiteral("exception ") + live_edit::safe_error(std::current_exception()));
  }
}

void Controller::settle(int generation) {
  if (generation != session.generation || session.phase != Phase::SUCCESS) return;
  overlay->dismiss();
  set_phase(Phase::IDLE);
}

void Controller::copy_last() {
  if (!last_text.isEmpty()) options_.set_clipboard(last_text);
}

void Controller::preview() {
  if (active()) return;
  const platform::Target here = platform::capture_target(false);
  const QString position = settings.overlay_position == QLatin1String("caret") ? QStringLiteral("bottom-center")
                                                                                : settings.overlay_position;
  overlay->place(here, position);
  overlay->set_state(QStringLiteral("recording"), QStringLiteral("he"));
  overlay->set_transcript(QStringLiteral("שלום, זאת הדגמה קצרה של Vesk"), QStringLiteral("עם עברית ו-English יחד"),
                          QStringLiteral("he"));
  overlay->seed_meter({0.15, 0.45, 0.75, 0.5, 0.6, 0.35, 0.55});
  overlay->set_smoothed(0.55);
  overlay->show();
  later(2500, [this] {
    if (!active()) overlay->dismiss();
  });
}

// ---------------------------------------------------------------------------------------------
// Failure notes: none of them lets a failure of its own reach the dictation.

QString Controller::failure_app() const {
  try {
    if (!target) return {};
    const QString focused = target->focus != 0 ? platform::process_name(target->focus) : QString();
    return !focused.isEmpty() ? focused : platform::process_name(target->hwnd);
  } catch (...) {
    return {};
  }
}

void Controller::unchecked_shadow(const QString& stage, std::optional<int> control) {
  try {
    const platform::Verdict verdict =
        platform::unchecked_verdict(target, stage, control ? QVariant(*control) : QVariant(), QVariant(failure_app()));
    log::warning(QStringLiteral("unchecked: would %1 stage=%2 control=%3 app=%4 reason=%5 lines=unknown")
                     .arg(verdict.action, stored_stage(stage))
                     .arg(stored_control(control))
                     .arg(platform::executable_name(QVariant(failure_app())), verdict.reason));
  } catch (...) {
    log::warning(QStringLiteral("unchecked: would refuse stage=unknown control=0 app=other reason=diagnostics lines=unknown"));
  }
}

void Controller::record_insertion_failure(const QString& stage, std::optional<int> control, const QString& reason) {
  // The record keeps the executable's name, the control type, the stage and the allowlisted trace
  // tokens of the reason; the reason itself is dropped here.
  insertion_failure = InsertionFailure::capture(QVariant(failure_app()),
                                                control ? QVariant(*control) : QVariant(), QVariant(stage),
                                                QVariant(reason), now());
}

QString Controller::field_note(std::optional<int> control, bool failed) {
  if (failed) {
    if (!control) control = _failed_control;
    _failed_control.reset();
  }
  const QString app = failure_app();
  return QStringLiteral("app=%1 control=%2")
      .arg(app.isEmpty() ? QStringLiteral("-") : app, control ? QString::number(*control) : QStringLiteral("-"));
}

void Controller::note_failed_control(const live_edit::Region* failed_region, const QString& stage,
                                      std::optional<int> control) {
  _failed_control = failed_region && failed_region->control_type ? failed_region->control_type : control;
  _failed_stage = stage.isEmpty() ? std::nullopt : std::optional<QString>(stage);
}

void Controller::health_count(const QString& code) {
  if (code.isEmpty()) return;
  outcomes << code;
  // Counting never reaches a dictation.
  try {
    if (health != nullptr) health->count(code);
  } catch (...) {
    log::warning("health: count failed\n" + crash_log::describe(std::current_exception()));
  }
}

void Controller::tour_inserted() {
  if (!tour_running || !region) return;
  try {
    tour::Inserted passage;
    if (const auto* practice = dynamic_cast<const live_edit::QtRegion*>(region.get())) {
      // The tour's own practice box, or another practice editor of the program.
      const void* editor = practice->editor ? practice->editor->editor() : nullptr;
      const bool ours = tour_window != nullptr && editor != nullptr && editor == tour_window->practice_editor();
      passage.where = ours ? QStringLiteral("tour") : QStringLiteral("app");
    } else {
      // A field of this process is the program's own; any other process is elsewhere.
      const platform::Target& field = region->target;
      const platform::Handle owner = field.focus != 0 ? field.focus : field.hwnd;
      const auto process = platform::window_process_id(owner);
      passage.where = process != 0 && process == static_cast<std::uint32_t>(QCoreApplication::applicationPid())
                          ? QStringLiteral("app")
                          : QStringLiteral("elsewhere");
    }
    passage.translated = ledger && ledger->target().has_value();
    passage.polished = polish_style.has_value();
    // A style was chosen but the placed words are not its rewrite: fell back, unfinished, or equal.
    passage.kept = passage.polished && !is_polished();
    tour->inserted(passage);
  } catch (...) {
    log::warning(QStringLiteral("tour: could not report a placed passage"));
  }
}

}  // namespace vesk::app
