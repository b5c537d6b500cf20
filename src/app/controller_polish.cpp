// Polish within a dictation: the suggested style, the style chooser while recording, one Polish
// attempt with its own deadline once the passage is ready, the fall-back to the dictated words on
// any doubt, the usage record of every attempt that may have been charged, and the Get original
// pill that can put the dictated wording back after a polished placement.
#include "app/controller.h"
#include "app/controller_flows.h"
#include "app/controller_internal.h"

#include "app/app_constants.h"
#include "core/log.h"
#include "platform/placement.h"
#include "records/stats.h"
#include "text/polish_suggest.h"

#include <QGuiApplication>
#include <QScreen>

namespace vesk::app {

namespace polish = text::polish;

namespace {

QScreen* screen_or_primary(QScreen* screen) { return screen != nullptr ? screen : QGuiApplication::primaryScreen(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The style

std::optional<QString> Controller::compute_polish_suggestion() {
  if (!settings.polish_button || !polish_offered()) return std::nullopt;
  // A style remembered for this program wins.
  if (settings.app_memory && !app_name.isEmpty()) {
    const records::AppRow row = apps->get(app_name);
    if (row.polish && polish::is_style(*row.polish)) return row.polish;
  }
  // Otherwise a suggestion, when the owner wants them.
  if (!settings.polish_suggest) return std::nullopt;
  // The title is read in memory for this match alone, never kept, logged or sent.
  QString title;
  if (text::polish_suggest::BROWSERS().contains(app_name) && target) title = platform::window_title(target->hwnd);
  return options_.flows.suggest_style ? options_.flows.suggest_style(app_name, title)
                                      : text::polish_suggest::suggested_style(app_name, title);
}

PolishChooserView* Controller::polish_chooser_view() { return polish_chooser; }

void Controller::open_polish_chooser() {
  if (session.phase != Phase::RECORDING) return;
  if (language_chooser != nullptr) language_chooser->hide();
  PolishChooserView* chooser = polish_chooser_view();
  chooser->set_styles(polish_style, polish_suggestion);
  chooser->open_at(card_flows->chooser_anchor(), screen_or_primary(card_flows->live_screen()));
}

void Controller::polish_chosen(const std::optional<QString>& style) {
  if (session.phase != Phase::RECORDING) return;
  polish_style = style && polish::is_style(*style) ? style : std::nullopt;
  overlay->set_polish_style(polish_style);
  if (settings.app_memory && !app_name.isEmpty()) {
    try {
      apps->set(app_name, {{QStringLiteral("polish"),
                            polish_style ? json::Json(json::utf8(*polish_style)) : json::Json(nullptr)}});
      window->refresh_apps();
    } catch (...) {
      log::warning(QStringLiteral("apps: could not remember the style"));
    }
  }
  window->set_message(polish_style ? QStringLiteral("Polish: %1. Vesk rewrites it when you finish.")
                                         .arg(polish::STYLE_TITLES(*polish_style))
                                   : QStringLiteral("Polish is off for this dictation."));
}

void Controller::hide_polish_chooser() {
  if (polish_chooser != nullptr) polish_chooser->hide();
}

// ---------------------------------------------------------------------------------------------
// One attempt

void Controller::dispatch_polish() {
  // A new attempt: the text before Polish is kept to fall back on.
  polish_state = QStringLiteral("running");
  polish_original = desired;
  const int attempt = ++polish_attempt;
  const int generation = session.generation;
  _polish_generation = generation;
  polish_cancel = CancelEvent::make();
  // Polish writes in the language the text is in now (a translation's target).
  polish_language = ledger && ledger->target() ? *ledger->target() : language;
  // Terms from the word list that Polish must keep.
  polish_protected = polish::protected_terms(polish_original, vocabulary->terms());
  // The deadline grows with the length of the text.
  const int timeout = polish::polish_timeout(records::count_words(polish_original));
  polish_deadline = timeout + ATTEMPT_SLACK;
  // The card shows the work while it runs.
  finish_requested = true;
  finish_at = now();
  set_phase(Phase::TRANSCRIBING, QStringLiteral("Polishing…"));
  overlay->set_activity(QStringLiteral("Polishing…"));
  // The request runs on a worker with copies of what it needs.
  std::shared_ptr<polish::Polisher> client = polisher;
  const QString text = polish_original;
  const QString style = polish_style.value_or(QString());
  const QString lang = polish_language;
  const QStringList protected_ = polish_protected;
  const CancelEventPtr cancel = polish_cancel;
  run_job(
      [client, text, style, lang, protected_, timeout, cancel] {
        PolishOutcome outcome;
        try {
          outcome = client->polish(text, style, lang, protected_, timeout, cancel);
        } catch (const polish::PolishError& failure) {
          outcome = failure;
        }
        return std::any(outcome);
      },
      [this, generation, attempt](std::optional<std::any> result, const QString&) {
        PolishOutcome outcome;
        if (result) outcome = std::any_cast<PolishOutcome>(*result);
        polish_done(generation, attempt, outcome);
      });
}

void Controller::polish_done(int generation, int attempt, const PolishOutcome& outcome) {
  // The provider may have charged for it, whatever happens next.
  record_polish_usage(outcome);
  // A reply for an earlier dictation or attempt is ignored.
  if (generation != session.generation || attempt != polish_attempt || polish_state != QLatin1String("running")) return;
  // A result must pass the checks before it replaces the text.
  std::optional<QString> reason;
  if (const auto* result = std::get_if<polish::PolishResult>(&outcome)) {
    try {
      reason = polish::check_reply(polish_original, result->text, polish_style.value_or(QString()), polish_language,
                                   polish_protected);
    } catch (...) {
      reason = QStringLiteral("meaning");
    }
  } else if (const auto* failure = std::get_if<polish::PolishError>(&outcome)) {
    reason = failure->code();
  } else {
    reason = QStringLiteral("upstream");
  }
  // Any failure places the unpolished text with its reason.
  if (reason) {
    insert_unpolished(*reason);
    return;
  }
  // The polished text is placed.
  end_polish();
  desired = cut(std::get<polish::PolishResult>(outcome).text, MAX_TEXT);
  polish_note.clear();
  last_text = desired;
  insert_final();
}

void Controller::end_polish() {
  polish_cancel.reset();
  polish_deadline.reset();
  polish_state = QStringLiteral("done");
  overlay->set_activity(QString());
}

void Controller::insert_unpolished(const QString& code) {
  log::warning(QStringLiteral("polish: fell back code=%1").arg(code));
  end_polish();
  desired = polish_original;
  polish_note = QStringLiteral("Inserted without polish");
  last_text = desired;
  insert_final();
}

void Controller::record_polish_usage(const PolishOutcome& outcome) {
  // What the outcome tells of the call.
  QString request_id;
  QString status;
  std::optional<long long> input;
  std::optional<long long> output;
  bool estimated = false;
  if (const auto* result = std::get_if<polish::PolishResult>(&outcome)) {
    request_id = result->request_id;
    status = QStringLiteral("completed");
    input = result->input_tokens;
    output = result->output_tokens;
  } else if (const auto* failure = std::get_if<polish::PolishError>(&outcome); failure && failure->sent()) {
    request_id = failure->request_id();
    status = failure->code() == QLatin1String("cancelled") ? QStringLiteral("cancelled") : QStringLiteral("failed");
    input = failure->input_tokens();
    output = failure->output_tokens();
    estimated = failure->estimated();
  } else {
    return;
  }
  if (request_id.isEmpty()) return;
  // The usage record, then the running counts.
  try {
    records::usage::Call call;
    call.finished = true;
    call.category = QStringLiteral("polish");
    call.model = polish::MODEL;
    call.estimate_cost = polish::polish_cost(input ? std::optional<double>(static_cast<double>(*input)) : std::nullopt,
                                             output ? std::optional<double>(static_cast<double>(*output)) : std::nullopt);
    call.status = status;
    if (!estimated) call.metadata = json::Json{{"promptTokenCount", input.value_or(0)}, {"candidatesTokenCount", output.value_or(0)}};
    const double cost = usage->record(request_id, 0.0, call);
    refresh_cost(cost, true);
  } catch (...) {
    log::warning(QStringLiteral("polish: usage could not be recorded"));
  }
}

void Controller::polish_overdue() {
  if (polish_cancel) polish_cancel->set();
  ++polish_attempt;  // a late reply is dropped; its usage is still recorded
  insert_unpolished(QStringLiteral("overdue"));
}

void Controller::cancel_polish() {
  hide_polish_chooser();
  if (polish_cancel) polish_cancel->set();
  polish_cancel.reset();
  polish_deadline.reset();
  if (polish_state == QLatin1String("running")) polish_state.reset();
  overlay->set_activity(QString());
}

// ---------------------------------------------------------------------------------------------
// Get original

void Controller::offer_original(const std::shared_ptr<live_edit::Region>& placed) {
  // The offer to bring back the text before Polish.
  original_offer = original::make_offer(placed, target.value_or(platform::Target{}), polish_original, desired,
                                        polish_style.value_or(QString()), history_id, *clock_);
  // Docked along the bottom of the work area where the card docks.
  QScreen* screen = screen_or_primary(card_flows->live_screen());
  const QSize size = pill->size_hint();
  QPoint position;
  if (screen != nullptr) {
    const QRect area = screen->availableGeometry();
    namespace placement = platform::placement;
    const placement::Area available{double(area.left()), double(area.top()), double(area.right() + 1),
                                    double(area.bottom() + 1)};
    const double x = placement::docked_x(available, size.width(), placement::dock_anchor(settings.overlay_position));
    position = QPoint(int(x), int(available.bottom - placement::DOCK_MARGIN - size.height()));
  }
  // The pill shows, and the owner's input is watched while it does.
  pill->show_at(position, screen);
  const int started = ++_pill_watch;
  _pill_watching = true;
  pill_tick(started);
  watch_input = true;
  if (hotkeys) hotkeys->watch_input(true);
}

void Controller::pill_tick(int started) {
  // The 100 ms watch: a restart or an end of the offer voids the earlier chain.
  later(100, [this, started] {
    if (started != _pill_watch || !_pill_watching) return;
    watch_original();
    if (started == _pill_watch && _pill_watching) pill_tick(started);
  });
}

void Controller::watch_original() {
  if (!original_offer || original_offer->restoring) return;
  if (const std::optional<QString> reason = original::still_offered(*original_offer, now())) hide_original(*reason);
}

void Controller::input_seen(const QString& kind) {
  if (!original_offer || original_offer->restoring) return;
  if (kind == QLatin1String("click") && pill->under_mouse()) return;
  hide_original(QStringLiteral("input"));
}

void Controller::hide_original(const std::optional<QString>& reason) {
  if (!original_offer) return;
  if (original_offer->restoring) {
    const bool collapsed = original::collapse_selection(*original_offer);
    log::warning(QStringLiteral("polish: restore abandoned collapsed=%1").arg(log::truth(collapsed)));
  }
  original_offer.reset();
  ++_pill_watch;
  _pill_watching = false;
  watch_input = false;
  if (hotkeys) hotkeys->watch_input(false);
  pill->fade_out();
  if (reason) log::warning(QStringLiteral("polish: offer ended reason=%1").arg(*reason));
}

void Controller::restore_original() {
  if (!original_offer || original_offer->restoring) return;
  // The restore starts only while the placed text is still as it was.
  const std::optional<QString> reason = original::begin_restore(*original_offer, *clock_);
  if (reason == QLatin1String("update")) {
    restore_failed(QStringLiteral("update"));
    return;
  }
  if (reason) {
    hide_original(*reason);
    return;
  }
  settle_restore();
}

void Controller::restore_failed(const QString& reason) {
  if (!original_offer) return;
  const bool collapsed = original::collapse_selection(*original_offer);
  log::warning(QStringLiteral("polish: restore %1 collapsed=%2").arg(reason, log::truth(collapsed)));
  original_offer->restoring = false;
  hide_original(reason);
}

void Controller::settle_restore() {
  if (!original_offer) return;
  const std::optional<bool> settled = original::restore_settled(*original_offer, now());
  if (!settled) {
    const double shown = original_offer->shown_at;
    later(35, [this, shown] {
      if (original_offer && original_offer->shown_at == shown) settle_restore();
    });
    return;
  }
  if (!*settled) {
    restore_failed(QStringLiteral("unconfirmed"));
    return;
  }
  const QString original = original_offer->original;
  if (settings.keep_history && original_offer->history_id) {
    try {
      history->use_original(*original_offer->history_id);
      window->refresh_history();
    } catch (...) {
      log::warning(QStringLiteral("history: could not restore the original"));
    }
  }
  desired = original;
  last_text = original;
  enable_copy();
  log::warning(QStringLiteral("polish: restored"));
  original_offer.reset();
  ++_pill_watch;
  _pill_watching = false;
  watch_input = false;
  if (hotkeys) hotkeys->watch_input(false);
  pill->show_restored();
}

}  // namespace vesk::app
