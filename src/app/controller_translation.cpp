// Translation during dictation: the shared language chooser, aiming the dictation at another
// language mid-speech, translating finished segments on background jobs (at most two at a time),
// the caption as translations land, the translation-failed state and its two actions.
//
// The UI thread owns the ledger, the flights and the attempts; a job shares only its cancel flag and
// reports through a queued result that is applied only while its generation and attempt are current.
#include "app/controller.h"
#include "app/controller_flows.h"
#include "app/controller_internal.h"

#include "app/app_constants.h"
#include "core/log.h"
#include "records/languages.h"
#include "records/recent_targets.h"

#include <QGuiApplication>
#include <QScreen>

#include <set>

namespace vesk::app {

namespace translation = text::translation;

namespace {

QScreen* screen_or_primary(QScreen* screen) { return screen != nullptr ? screen : QGuiApplication::primaryScreen(); }

}  // namespace

bool Controller::refresh_translation_capability() {
  // Memory only: never the session provider, which could refresh over the network.
  const bool available = ready();
  overlay->set_translation_available(available);
  overlay->set_polish_available(available && settings.polish_button && polish_offered());
  return available;
}

// ---------------------------------------------------------------------------------------------
// The shared chooser

ChooserView* Controller::chooser_view() { return language_chooser; }

void Controller::rewire_chooser(std::function<void(const std::optional<QString>&)> selected,
                                 std::function<void()> dismissed) {
  // Exactly the connections made for the last feature, never a blanket disconnect.
  for (const QMetaObject::Connection& connection : _chooser_wiring) QObject::disconnect(connection);
  _chooser_wiring.clear();
  ChooserView* chooser = chooser_view();
  _chooser_wiring.push_back(connect(chooser, &ChooserView::target_selected, this, std::move(selected)));
  if (dismissed) _chooser_wiring.push_back(connect(chooser, &ChooserView::dismissed, this, std::move(dismissed)));
}

void Controller::open_language_chooser() {
  if (session.phase != Phase::RECORDING) return;
  hide_polish_chooser();
  // The chooser's choice goes to this dictation.
  rewire_chooser([this](const std::optional<QString>& code) { dictation_target_chosen(code); }, nullptr);
  ChooserView* chooser = chooser_view();
  chooser->set_note(QStringLiteral("Applies to the whole dictation"));
  chooser->set_rows(records::recent_targets(settings.translation_recent_dictation),
                    ledger ? ledger->target() : std::nullopt);
  chooser->open_at(card_flows->chooser_anchor(), screen_or_primary(card_flows->live_screen()));
}

void Controller::dictation_target_chosen(const std::optional<QString>& code) {
  settings.translation_recent_dictation =
      records::remember_target(settings.translation_recent_dictation, code.value_or(QString()));
  try {
    settings.save();
  } catch (...) {
    log::warning(QStringLiteral("settings: could not save"));
  }
  set_output_language(code);
  overlay->set_output_language(code);
}

void Controller::open_reader_language_chooser() {
  if (!reader_flows->has_card()) return;
  rewire_chooser([this](const std::optional<QString>& code) { reader_target_chosen(code); },
                  [flows = reader_flows] { flows->dismiss_language_chooser(); });
  reader_flows->open_language_chooser();
  ChooserView* chooser = chooser_view();
  chooser->set_note(QStringLiteral("Reading continues from the current sentence"));
  chooser->set_rows(records::recent_targets(settings.translation_recent_reader), reader_flows->output_language());
  chooser->open_at(reader_flows->chooser_anchor(), screen_or_primary(reader_flows->live_screen()));
}

void Controller::reader_target_chosen(const std::optional<QString>& code) {
  settings.translation_recent_reader =
      records::remember_target(settings.translation_recent_reader, code.value_or(QString()));
  try {
    settings.save();
  } catch (...) {
    log::warning(QStringLiteral("settings: could not save"));
  }
  reader_flows->set_output_language(code);
}

// ---------------------------------------------------------------------------------------------
// Aiming the dictation

void Controller::set_output_language(const std::optional<QString>& code) {
  if (session.phase != Phase::RECORDING || !ledger || code == ledger->target()) return;
  // The boundary first, so every frame already captured belongs to the turn that was open.
  try {
    engine->set_output_language(code);
    ledger->switch_(code);
  } catch (const speech::CaptureError& refusal) {
    freeze(refusal.message(), QStringLiteral("switch"));
    return;
  }
  // Translations for the old target are void.
  cancel_translations();
  translation_target = code;
  show_segments();
  card_flows->start_translation_reveal();
  schedule_translations();
  window->set_message(code ? QStringLiteral("Writing this in %1.").arg(records::languages::english_name(*code))
                           : QStringLiteral("Back to your original language."));
}

// ---------------------------------------------------------------------------------------------
// Flights

void Controller::schedule_translations() {
  if (!ledger) return;
  for (const speech::PendingTranslation& owed : ledger->pending_translations()) {
    if (translations_in_flight() >= MAX_TRANSLATIONS) return;
    if (translation_cancels.count(owed.key) != 0) continue;
    dispatch_translation(owed);
  }
}

void Controller::dispatch_translation(const speech::PendingTranslation& owed) {
  // A new attempt for this segment, with its own cancel.
  const int attempt = ++translation_next_attempt;
  translation_attempts[owed.key] = attempt;
  CancelEventPtr cancel = CancelEvent::make();
  translation_cancels[owed.key] = cancel;
  _last_dispatch = now();
  // The translation runs on a worker.
  const std::vector<translation::TextUnit> units{
      {QStringLiteral("segment-%1").arg(owed.key.segment_id), owed.source}};
  std::shared_ptr<translation::Translator> client = translator;
  const QString target_language = owed.target;
  const speech::SegmentKey key = owed.key;
  run_job(
      [client, units, target_language, cancel] {
        TranslationOutcome outcome;
        try {
          outcome = client->translate(units, QStringLiteral("dictation"), QStringLiteral("und"), target_language, {},
                                      {}, cancel);
        } catch (const translation::TranslationError& failure) {
          outcome = failure;
        }
        return std::any(outcome);
      },
      // Its outcome comes back here.
      [this, key, attempt](std::optional<std::any> result, const QString&) {
        TranslationOutcome outcome;
        if (result) outcome = std::any_cast<TranslationOutcome>(*result);
        translation_done(key, attempt, outcome);
      });
}

void Controller::translation_done(const speech::SegmentKey& key, int attempt, const TranslationOutcome& outcome) {
  // A sent attempt may have been charged: its cost is booked whether or not the result is used.
  if (const auto* failure = std::get_if<translation::TranslationError>(&outcome); failure && failure->sent()) {
    record_translation_cost(failure->request_id(), failure->input_tokens(), failure->output_tokens(),
                             failure->code() == QLatin1String("cancelled") ? QStringLiteral("cancelled")
                                                                           : QStringLiteral("failed"));
  }
  // A stale outcome (another dictation or a later attempt) is ignored.
  auto recorded = translation_attempts.find(key);
  if (!ledger || key.generation != session.generation || recorded == translation_attempts.end() ||
      recorded->second != attempt) {
    if (const auto* result = std::get_if<translation::TranslationResult>(&outcome)) {
      record_translation_cost(result->request_id, result->input_tokens, result->output_tokens,
                               QStringLiteral("completed"));
    }
    return;
  }
  translation_cancels.erase(key);
  bool success = false;
  try {
    if (const auto* result = std::get_if<translation::TranslationResult>(&outcome); result && !result->units.empty()) {
      // A translation completes its segment and is costed.
      ledger->complete_output(key, result->units.front().text);
      record_translation_cost(result->request_id, result->input_tokens, result->output_tokens,
                               QStringLiteral("completed"));
      success = true;
    } else {
      // A failure marks the segment failed with its code.
      QString code = QStringLiteral("upstream");
      if (const auto* failure = std::get_if<translation::TranslationError>(&outcome); failure && !failure->code().isEmpty()) {
        code = failure->code();
      }
      log::warning(QStringLiteral("translate: segment=%1 failed=%2").arg(key.segment_id).arg(code));
      ledger->fail_output(key, code);
    }
  } catch (const speech::CaptureError&) {
    return;
  }
  // The card follows.
  show_segments();
  const bool outstanding = !ledger->pending_translations().empty() || translations_in_flight() > 0;
  if (success) {
    card_flows->play_translation_reveal(outstanding);
  } else if (!outstanding) {
    card_flows->cancel_translation_reveal();
  }
  // The next translations, and the finish once nothing is owed.
  schedule_translations();
  maybe_finish();
}

void Controller::record_translation_cost(const QString& request_id, std::optional<qint64> input,
                                          std::optional<qint64> output, const QString& status) {
  if (request_id.isEmpty()) return;
  try {
    records::usage::Call call;
    call.finished = true;
    call.category = QStringLiteral("translation");
    call.model = translation::MODEL;
    call.estimate_cost = translation::translation_cost(input, output);
    call.status = status;
    call.metadata = json::Json{{"promptTokenCount", input.value_or(0)}, {"candidatesTokenCount", output.value_or(0)}};
    const double cost = usage->record(request_id, 0.0, call);
    refresh_cost(cost, true);
  } catch (...) {
    log::warning(QStringLiteral("translate: usage could not be recorded"));
  }
}

QString Controller::translating_message() const {
  std::set<QString> targets;
  if (ledger) {
    for (const speech::Segment& segment : ledger->segments()) {
      if (translation_cancels.count(segment.key) != 0 && segment.target) targets.insert(*segment.target);
    }
  }
  if (targets.size() == 1) {
    return QStringLiteral("Translating to %1…").arg(records::languages::english_name(*targets.begin()));
  }
  return QStringLiteral("Translating…");
}

void Controller::cancel_translations() {
  if (language_chooser != nullptr) language_chooser->hide();
  card_flows->cancel_translation_reveal();
  for (auto& [key, flag] : translation_cancels) flag->set();
  translation_cancels.clear();
  translation_attempts.clear();
}

// ---------------------------------------------------------------------------------------------
// The translation-failed state

void Controller::retry_translation() {
  if (!_translation_failed || !ledger) return;
  ledger->clear_failures();
  if (ledger->pending_translations().empty()) return;
  _translation_failed = false;
  card_flows->set_translation_failed(false);
  finish_requested = true;
  finish_at = now();
  set_phase(Phase::TRANSCRIBING, QStringLiteral("Translating…"));
  schedule_translations();
}

void Controller::copy_original() {
  if (!_translation_failed || !ledger) return;
  const QString original = cut(ledger->assembled_source(), MAX_TEXT);
  if (original.isEmpty()) return;
  last_text = original;
  enable_copy();
  options_.set_clipboard(original);
  window->set_message(QStringLiteral("The original is on the clipboard."));
}

void Controller::leave_translation_failed() {
  if (!_translation_failed) return;
  _translation_failed = false;
  card_flows->set_translation_failed(false);
  cancel_translations();
  // The owner leaves with the words as recognized, kept as ready to copy.
  desired = ledger ? cut(ledger->assembled_source(), MAX_TEXT) : QString();
  if (ledger) source_text = cut(ledger->assembled_spoken(), MAX_TEXT);
  remember(QStringLiteral("Ready to copy"));
  // A new generation: nothing of the failed dictation is applied any more.
  session.cancel();
}

}  // namespace vesk::app
