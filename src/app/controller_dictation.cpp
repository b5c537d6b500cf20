// The first half of one dictation: the shortcut's toggle, every refusal of a start, the capture of
// the field and the dry run of its region, the card while recording, the Live token, the launch of
// the speech worker, the stop, a dictation that heard nothing, and the one function through which
// the phase changes.
#include "app/controller.h"
#include "app/controller_internal.h"

#include "app/app_constants.h"
#include "core/crash_log.h"
#include "core/log.h"
#include "records/languages.h"
#include "text/accessible_region.h"

namespace vesk::app {
namespace {

QString handle_text(platform::Handle handle) { return QString::number(static_cast<qulonglong>(handle)); }

}  // namespace

void Controller::toggle() {
  log::warning(QStringLiteral("dictation: shortcut phase=%1 generation=%2")
                   .arg(phase_value(session.phase))
                   .arg(session.generation));
  switch (session.phase) {
    case Phase::RECORDING:
      stop();
      return;
    case Phase::INSERTING:
      log::warning(QStringLiteral("shortcut ignored while placing the words"));
      return;
    case Phase::TRANSCRIBING:
      return;
    default:
      start();
  }
}

void Controller::reader_toggle() {
  if (active()) {
    window->set_message(QStringLiteral("Finish dictation before using the screen reader."));
    return;
  }
  if (!ready()) {
    show_window();
    window->set_message(not_ready_message());
    return;
  }
  hide_original(QStringLiteral("reader"));
  reader->toggle();
  reader_busy();
}

std::shared_ptr<live_edit::PracticeBox> Controller::practice_editor() {
  return tour_window != nullptr ? tour_window->practice_box() : nullptr;
}

void Controller::start() {
  // A translation-failed dictation still shown ends as ready to copy; a Get original offer ends.
  leave_translation_failed();
  hide_original(QStringLiteral("dictation"));
  // A reading runs.
  if (reader->active()) {
    log::warning(QStringLiteral("dictation: start refused reason=reader-active"));
    window->set_message(QStringLiteral("Stop reading before starting dictation."));
    return;
  }
  // A finished or failed reading is still shown.
  if (reader->phase() != QLatin1String("idle")) reader->cancel();
  // No ready account.
  if (!ready()) {
    log::warning(QStringLiteral("dictation: start refused reason=account-not-ready"));
    show_window();
    window->set_message(not_ready_message());
    return;
  }
  // The last connection is still closing.
  if (engine->busy()) {
    log::warning(QStringLiteral("dictation: start refused reason=engine-closing"));
    window->set_message(QStringLiteral("The last connection is closing. Try again in a moment."));
    return;
  }
  // The field, with its identity and password flag.
  target = platform::capture_target(true);
  const platform::Target& t = *target;
  QString executable = t.focus != 0 ? platform::process_name(t.focus) : QString();
  if (executable.isEmpty()) executable = platform::process_name(t.hwnd);
  log::warning(QStringLiteral("dictation: target app=%1 hwnd=%2 focus=%3 identity=%4 password=%5 caret=%6")
                   .arg(executable.isEmpty() ? QStringLiteral("None") : executable, handle_text(t.hwnd),
                        handle_text(t.focus), log::truth(!t.identity.empty()), log::truth(t.password),
                        log::truth(t.caret.has_value())));
  // No window, no focused control, or a password field.
  if (t.hwnd == 0 || t.focus == 0 || t.password) {
    const QString reason = t.hwnd == 0   ? QStringLiteral("no window")
                           : t.focus == 0 ? QStringLiteral("no focused control")
                                          : QStringLiteral("password field");
    refuse_start(CLICK_FIELD, reason, std::nullopt,
                  t.password && t.hwnd != 0 && t.focus != 0 ? QStringLiteral("password") : QStringLiteral("focus"));
    return;
  }
  // The dry run. A capture without an identity that would be written through UI Automation can
  // never pass the same-field check at placement, so it is refused here rather than after speaking.
  try {
    std::shared_ptr<live_edit::Region> dry = live_edit::create_region(t, practice_editor(), options_.region_env);
    const bool automation = std::dynamic_pointer_cast<live_edit::AccessibleRegion>(dry) != nullptr;
    start_by_automation_ = automation;
    if (automation && t.identity.empty()) {
      refuse_start(NO_SAFE_RANGE, QStringLiteral("no-identity stage=identity"), dry->control_type,
                    QStringLiteral("identity"));
      return;
    }
  } catch (const live_edit::RegionRefused& refused) {
    QString reason = live_edit::safe_error(refused.failure());
    if (!refused.stage().isEmpty()) reason += QStringLiteral(" stage=") + refused.stage();
    refuse_start(NO_SAFE_RANGE, reason, refused.control_type(), refused.stage());
    return;
  } catch (...) {
    refuse_start(NO_SAFE_RANGE, live_edit::safe_error(std::current_exception()), std::nullopt, QString());
    return;
  }
  // Cleanup mode and Layout: the app's own, else the settings'.
  app_name = executable.toLower();
  if (settings.app_memory && !app_name.isEmpty()) {
    std::tie(cleanup_mode, prose) = apps->resolve(app_name, settings);
  } else {
    cleanup_mode = settings.cleanup_mode;
    prose = settings.format_prose;
  }
  // The language: a forced one wins; "auto" follows the field's keyboard layout.
  language = records::languages::language_for_layout(t.layout, settings.language);
  // Polish fields.
  polish_style.reset();
  polish_state.reset();
  polish_original.clear();
  polish_note.clear();
  history_id.reset();
  polish_deadline.reset();
  polish_cancel.reset();
  polish_suggestion = compute_polish_suggestion();
  // Wake listening pauses while the dictation holds the microphone.
  if (assistant_binding != nullptr) assistant_binding->suspend();
  // A new generation.
  session.begin();
  log::warning(QStringLiteral("dictation: started generation=%1 app=%2 language=%3 mode=%4")
                   .arg(session.generation)
                   .arg(app_name.isEmpty() ? QStringLiteral("None") : app_name, language, cleanup_mode));
  // The dictation's fields.
  started = now();
  desired.clear();
  committed.clear();
  partial.clear();
  source_text.clear();
  _open_committed.clear();
  _open_text.clear();
  draft.clear();
  ledger = std::make_unique<speech::SegmentLedger>(session.generation);
  segments_queue = std::make_shared<speech::SegmentAudioQueue>();
  translation_target.reset();
  translation_attempts.clear();
  translation_cancels.clear();
  _translation_failed = false;
  voiced = 0;
  waiting_shown = false;
  levels_seen = 0;
  muted_notice = false;
  foreign_notice = false;
  region.reset();
  finish_requested = false;
  ended_at.reset();
  _notice_up = false;
  // Recording starts; a failure to start is a failed dictation.
  try {
    begin_recording();
  } catch (...) {
    log::warning("dictation start failed " + crash_log::describe(std::current_exception()));
    freeze(NOT_STARTED);
  }
}

void Controller::refuse_start(const QString& message, const QString& reason, std::optional<int> control,
                               const QString& stage) {
  // The shadow verdict (logged only) and the failure record for Help.
  unchecked_shadow(stage, control);
  record_insertion_failure(stage, control, reason);
  log::warning(QStringLiteral("dictation not started: %1 | reason=%2 | %3").arg(message, reason, field_note(control)));
  session.cancel();
  set_phase(Phase::ERROR, message);
  // The card at the field.
  overlay->set_transcript(QString(), QString(), language);
  overlay->set_copy_available(false);
  overlay->set_notice(message);
  if (target && target->hwnd != 0) overlay->place(*target, settings.overlay_position);
  overlay->show();
  // Closed after NOTICE_MS; Escape closes it sooner without being taken from other programs.
  const int generation = session.generation;
  later(NOTICE_MS, [this, generation] { end_notice(generation); });
  _notice_up = true;
  set_escape_active();
}

void Controller::begin_recording() {
  set_phase(Phase::RECORDING,
            settings.show_live_transcript
                ? QStringLiteral("Listening. Your words appear here as you speak. Tap the shortcut again to finish.")
                : QStringLiteral("Listening. Tap the shortcut again to finish."));
  // The card.
  overlay->set_transcript(QString(), QString(), language);
  overlay->set_output_language(std::nullopt);
  overlay->set_polish_style(std::nullopt);
  refresh_translation_capability();
  if (target) overlay->place(*target, settings.overlay_position);
  overlay->show();
  // The connection flags and the slow notice.
  connected = false;
  slow_notice = false;
  connection_start = now();
  const int generation = session.generation;
  later(SLOW_CONNECT_MS, [this, generation] { connect_slow(generation); });
  // No corrections from an earlier dictation are carried over.
  {
    std::lock_guard lock(pass->_pass_lock);
    pass->applied.clear();
  }
  const QStringList terms = vocabulary_terms();
  // A warm token, else one minted without the word list.
  const QString live = mode();
  std::optional<service::backend::LiveToken> token = backend->take(language, live, vocabulary_digest());
  if (!token && !terms.isEmpty()) token = backend->take(language, live, QString());
  discard_preconnect();
  if (token) {
    launch(token, nullptr);
    return;
  }
  // Fetch one. The worker starts now with the token pending, so the microphone already fills the
  // capture stream; the token follows when it arrives.
  log::warning(QStringLiteral("connect: no warm token, fetching one"));
  window->show_progress(QStringLiteral("Connecting…"));
  token_slots_->close(token_slot_);
  token_slot_ = token_slots_->open(generation);
  launch(std::nullopt, token_slot_);
  if (session.generation != generation || session.phase != Phase::RECORDING) return;  // the launch froze
  const int account_generation = _account_generation;
  std::shared_ptr<service::backend::Backend> client = backend;
  const QString lang = language;
  run_job([client, lang, live, terms] { return std::any(client->live_token(lang, live, terms)); },
          [this, generation, account_generation](std::optional<std::any> result, const QString& message) {
            std::optional<service::backend::LiveToken> token;
            if (result) token = std::any_cast<service::backend::LiveToken>(*result);
            on_token_ready(generation, account_generation, token, message);
          });
}

void Controller::connect_slow(int generation) {
  if (generation != session.generation || session.phase != Phase::RECORDING || connected) return;
  slow_notice = true;
  log::warning(QStringLiteral("connect: slow notice shown"));
  overlay->set_notice(QString::fromUtf8(SLOW_CONNECT_MESSAGE));
}

void Controller::give_back(const service::backend::LiveToken& token, int account_generation) {
  // A token of an ended dictation goes back to the cache while it is fresh and the account unchanged.
  try {
    if (account_generation == _account_generation && backend->fresh(token)) backend->store(token);
  } catch (...) {
  }
}

void Controller::on_token_ready(int generation, int account_generation,
                                 std::optional<service::backend::LiveToken> token, const QString& message) {
  // A token of the current dictation is still used after the stop: the words captured meanwhile
  // wait in the capture stream for it.
  const bool current = generation == session.generation && account_generation == _account_generation &&
                       (session.phase == Phase::RECORDING || session.phase == Phase::TRANSCRIBING) &&
                       token_slot_ != nullptr;
  if (!current) {
    if (token) give_back(*token, account_generation);
    return;
  }
  if (!token) {
    freeze(message.isEmpty() ? NO_SESSION : message);
    return;
  }
  usage_id = token->usage_id;
  token_slot_->give(token->token);
}

void Controller::launch(std::optional<service::backend::LiveToken> token, const std::shared_ptr<TokenSlot>& slot) {
  usage_id = token ? std::optional<QString>(token->usage_id) : std::nullopt;
  // The start options of the Live session.
  speech::gemini::StartOptions start_options;
  start_options.refine = build_refine();
  // The word list goes only with a token minted with it; a token still being fetched is asked
  // for with the word list.
  start_options.vocabulary = token ? (token->digest.isEmpty() ? QStringList() : vocabulary_terms()) : vocabulary_terms();
  start_options.microphone = settings.microphone;
  start_options.smart = cleanup_mode == QLatin1String("smart");
  start_options.segments = segments_queue;
  try {
    engine->start(token ? token->token : slot->key, session.generation, language, std::move(start_options));
  } catch (const speech::gemini::UserFacingError& refusal) {
    // The previous connection still closing, or the microphone leased by another mode.
    freeze(refusal.message());
    return;
  } catch (...) {
    log::warning("dictation launch failed " + crash_log::describe(std::current_exception()));
    freeze(NOT_STARTED);
    return;
  }
  // The program last dictated into, remembered.
  last_app = app_name;
  window->set_last_app(last_app);
  if (settings.app_memory && !app_name.isEmpty()) {
    for (const auto& [name, row] : apps->rows()) {
      if (name == app_name) {
        try {
          apps->touch(app_name);
          window->refresh_apps();
        } catch (...) {
          log::warning(QStringLiteral("apps: could not touch the app row"));
        }
        break;
      }
    }
  }
}

void Controller::stop() {
  if (session.phase != Phase::RECORDING) return;
  log::warning(QStringLiteral("dictation: stop requested generation=%1").arg(session.generation));
  finish_requested = true;
  finish_at = now();
  set_phase(Phase::TRANSCRIBING, QStringLiteral("Finishing the last words…"));
  engine->stop();
}

void Controller::nothing_heard() {
  if (muted_notice) {
    freeze(QString::fromUtf8(MUTED_FINISH), QStringLiteral("microphone_muted"));
    return;
  }
  session.cancel();
  region.reset();
  overlay->dismiss();
  set_phase(Phase::IDLE, QStringLiteral("No speech recognized. Nothing was written."));
}

void Controller::set_phase(Phase phase, const std::optional<QString>& message) {
  // The phase last set here: `begin` moves the state to recording by itself, so the first call
  // of a dictation is compared with the phase that held before it and counts as a change.
  const Phase before = shown_phase_;
  const bool changed = phase != before;
  if (changed) {
    log::warning(QStringLiteral("dictation: phase=%1->%2 generation=%3")
                     .arg(phase_value(before), phase_value(phase))
                     .arg(session.generation));
  }
  session.phase = phase;
  shown_phase_ = phase;
  // With no dictation left, wake listening resumes.
  if (assistant_binding != nullptr && !active()) assistant_binding->resume();
  // The Polish chooser goes once recording is over.
  if (phase != Phase::RECORDING) hide_polish_chooser();
  // The cues.
  if (changed && phase == Phase::RECORDING) cues->play(QStringLiteral("start"));
  if (changed && phase == Phase::SUCCESS) cues->play(QStringLiteral("finish"));
  // The card's state.
  overlay->set_state(phase_value(phase), language);
  // Escape and the reader's refusal follow the phase.
  set_escape_active();
  reader_busy();
  // The window's status line.
  if (message) {
    const bool progress = (phase == Phase::RECORDING || phase == Phase::TRANSCRIBING || phase == Phase::INSERTING ||
                           phase == Phase::SUCCESS) &&
                          *message != QLatin1String(WITHOUT_POLISH);
    show_status(*message, progress);
  }
}

void Controller::show_status(const QString& message, bool progress) {
  if (progress) {
    window->show_progress(message);
  } else {
    window->set_message(message);
  }
}

}  // namespace vesk::app
