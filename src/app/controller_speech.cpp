// The speech side of one dictation: the per-segment pass handed to the speech worker, the
// bookkeeping of what it did (shared with the worker under one lock), every speech event turned
// into changes of the text, the card, the ledger, the usage records and the window, the finish gate
// and the caption, and the word list sent with a Live token.
#include "app/controller.h"
#include "app/controller_internal.h"

#include "app/app_constants.h"
#include "core/log.h"
#include "core/term_digest.h"
#include "core/unicode.h"
#include "records/languages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSystemTrayIcon>

#include <cmath>

namespace vesk::app {
namespace {

// Speech events enter through on_event, which records usage at any time but drops everything else
// that belongs to an older generation. A partial event repaints the open segment, while a final
// one moves its words into the ledger, schedules translations and asks maybe_finish whether the
// dictation can end. The function built by build_refine works on copies and on the PassLists
// object, whose lock guards the corrections and Layout results it leaves there. record_layout_runs
// later takes those results out and books them. The caption is rebuilt from the ledger plus the
// open words on each change.
json::Json to_json(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return json::Json();
  const QJsonValue v = QJsonValue::fromVariant(value);
  // A QJsonDocument holds an array or an object, not a bare value, so the value travels inside a
  // one-element array. The number 5 becomes the text [5], and at(0) takes the 5 out again.
  QJsonArray wrapper{v};
  const QByteArray text = QJsonDocument(wrapper).toJson(QJsonDocument::Compact);
  try {
    return json::Json::parse(text.toStdString()).at(0);
  } catch (...) {
    return json::Json();
  }
}

// A missing key or a value of another type gives an empty string. Nothing is converted, so a
// number 12 yields no text rather than "12".
QString text_of(const QVariantMap& event, const char* key) {
  const QVariant v = event.value(QString::fromLatin1(key));
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The per-segment pass

speech::gemini::Refine Controller::build_refine() {
  // Layout results left by earlier segments are booked before a new pass can add more to the same
  // list. This happens even when the new pass turns out to be empty.
  record_layout_runs();
  // What the refining pass needs, read now on the UI thread.
  const text::vocabulary::Aliases aliases = vocabulary->aliases();
  const bool exact = cleanup_mode == QLatin1String("exact");
  const bool layout = prose;
  // With no aliases, no exact mode and no prose there is nothing to do to a segment, so an empty
  // function is returned instead of one that copies text.
  if (aliases.empty() && !exact && !layout) return {};
  // Copies for the worker's thread: the pass never reaches the Controller itself.
  {
    // The list is shared with the worker's pass, so even clearing it needs the lock. From here on
    // it collects corrections for the new pass.
    std::lock_guard lock(pass->_pass_lock);
    pass->applied.clear();
  }
  const QString url = layout ? backend->url(QStringLiteral("format")) : QString();
  std::shared_ptr<service::backend::Backend> client = backend;
  // The shared pointer keeps the backend alive for as long as the returned function exists.
  // Headers are asked for when the callable is invoked, not frozen now.
  std::function<service::Headers()> headers = [client] { return client->headers(); };
  std::shared_ptr<PassLists> lists = pass;
  const TextPasses passes = options_.passes;
  // The pass itself, on the worker: aliases, the tidy of exact mode, then Layout for prose.
  return [aliases, exact, layout, url, headers, lists, passes](const QString& text,
                                                                const QString& lang) -> std::variant<speech::Refined, QString> {
    QString out = text;
    if (!aliases.empty()) {
      // The alias correction returns both the new text and the pairs it replaced. The lock is
      // taken after the correction, so it covers just the append.
      auto [corrected, pairs] = passes.correct(out, aliases);
      out = corrected;
      std::lock_guard lock(lists->_pass_lock);
      lists->applied.insert(lists->applied.end(), pairs.begin(), pairs.end());
    }
    // The spoken form is taken after the aliases but before the tidy and Layout. The ledger thus
    // receives the corrected words separately from their final shape.
    const QString spoken = out;
    if (exact) out = passes.tidy(out, lang);
    bool laid_out = false;
    if (layout) {
      const LayoutResult result = passes.format_layout(out, lang, url, headers);
      {
        std::lock_guard lock(lists->_pass_lock);
        // The result is stored whether or not it was accepted, because a refused attempt may still
        // have used tokens that record_layout_runs has to book.
        lists->layout_runs.push_back(result);
      }
      laid_out = result.accepted && result.text != out;
      if (result.accepted && !result.text.isEmpty()) out = result.text;
    }
    return speech::Refined{spoken, out, laid_out};
  };
}

// Swapping the list out under the lock empties it in one step, so no run is booked twice. The
// slower usage writes then happen without holding up the worker.
void Controller::record_layout_runs() {
  std::vector<LayoutResult> runs;
  {
    std::lock_guard lock(pass->_pass_lock);
    runs.swap(pass->layout_runs);
  }
  bool written = false;
  for (const LayoutResult& run : runs) {
    if (run.status == QLatin1String("skipped")) continue;
    // Each run has its own try, so one failed write does not lose the runs after it.
    try {
      records::usage::Call call;
      // Token counts that were not reported are booked as 0.
      call.metadata = json::Json{{"promptTokenCount", run.input_tokens.value_or(0)},
                                 {"candidatesTokenCount", run.output_tokens.value_or(0)}};
      call.finished = true;
      call.category = QStringLiteral("format");
      call.model = QStringLiteral("gemini-3.5-flash-lite");
      call.status = run.status;
      // The prefix turns a request id such as "ab1" into "format-ab1", which sets the entry apart
      // from the speech sessions booked under their plain session id.
      usage->record(QStringLiteral("format-") + run.request_id, 0.0, call);
      written = true;
    } catch (...) {
      log::warning(QStringLiteral("usage: could not record a Layout attempt"));
    }
  }
  // One refresh covers the whole batch, and none happens when nothing was written.
  if (written) refresh_cost(0.0, true);
}

// ---------------------------------------------------------------------------------------------
// Speech events

void Controller::on_event(const QVariantMap& event) {
  const QString type = event.value(QStringLiteral("type")).toString();
  // Usage is handled ahead of the generation check on purpose: the session was consumed even if
  // its dictation has since been cancelled. It also lets cleanup book the last usage events when
  // it processes pending events.
  if (type == QLatin1String("usage")) {
    try {
      records::usage::Call call;
      call.metadata = to_json(event.value(QStringLiteral("metadata")));
      call.finished = event.value(QStringLiteral("finished"), false).toBool();
      const QString begun = event.value(QStringLiteral("started")).toString();
      if (!begun.isEmpty()) call.started = QDateTime::fromString(begun, Qt::ISODateWithMs);
      const double cost = usage->record(event.value(QStringLiteral("session_id")).toString(),
                                        event.value(QStringLiteral("seconds")).toDouble(), call);
      refresh_cost(cost, call.finished);
    } catch (...) {
      log::warning(QStringLiteral("usage: could not record the speech session"));
    }
    return;
  }
  // Late results end here. An event stamped with generation 4 is ignored once the session has
  // moved to 5, so it cannot alter the text of the next dictation.
  if (!active() || event.value(QStringLiteral("generation")).toLongLong() != session.generation) return;

  if (type == QLatin1String("listening")) {
    connected = true;
    if (connection_start) {
      log::warning(QStringLiteral("connect: listening after=%1").arg(QString::asprintf("%.2f", now() - *connection_start)));
    }
    // The flag records that the slow-connection notice is the one that was raised. Without the
    // check, this event would also wipe a notice set for another reason.
    if (slow_notice) {
      slow_notice = false;
      overlay->set_notice(QString());
    }
  } else if (type == QLatin1String("partial")) {
    const QString text = text_of(event, "text");
    _open_text = text;
    if (foreign_notice && !text.isEmpty()) {
      foreign_notice = false;
      overlay->set_notice(QString());
    }
    // An event without a draft key leaves the former draft standing, while a key holding no string
    // clears it.
    if (event.contains(QStringLiteral("draft"))) draft = text_of(event, "draft");
    _open_committed = text_of(event, "committed");
    partial = text_of(event, "partial");
    // The text is cut to MAX_TEXT before the tidy, so the tidy has a bounded input.
    desired = cut(text, MAX_TEXT);
    if (tidies_live()) desired = options_.passes.tidy(desired, language);
    last_text = desired;
    enable_copy();
    show_segments();
  } else if (type == QLatin1String("segment_final")) {
    // The key joins the generation and the segment number, so segment 0 of one dictation is
    // distinct from segment 0 of the next.
    const speech::SegmentKey key{session.generation, event.value(QStringLiteral("segment"), 0).toInt()};
    const QVariant spoken = event.value(QStringLiteral("spoken"));
    const QVariant laid_out = event.value(QStringLiteral("laid_out"));
    try {
      // Optional fields are checked by type: a missing spoken form is passed as absent rather than
      // as empty text, and laid_out counts only when it is a true boolean.
      ledger->finalize_source(key, text_of(event, "text"),
                              spoken.typeId() == QMetaType::QString ? std::optional<QString>(spoken.toString())
                                                                     : std::nullopt,
                              laid_out.typeId() == QMetaType::Bool && laid_out.toBool());
    } catch (const speech::CaptureError& refusal) {
      freeze(refusal.message(), QStringLiteral("segment_final"));
      return;
    }
    // These words now live in the ledger. They must be cleared before show_segments, or the
    // caption would show them twice.
    _open_committed.clear();
    _open_text.clear();
    partial.clear();
    source_text = ledger->assembled_spoken();
    const QString assembled = ledger->assembled_source();
    if (!assembled.isEmpty()) last_text = assembled;
    enable_copy();
    show_segments();
    // Translations are scheduled before the gate is asked, since the gate reads how many are in
    // flight.
    schedule_translations();
    maybe_finish();
  } else if (type == QLatin1String("capture_ended")) {
    ended_at = now();
    // maybe_finish returns at once until this mark is set. Final segments that came earlier
    // therefore finish here, and later ones finish from their own event.
    ledger->mark_capture_ended();
    log::warning(QStringLiteral("ended: language=%1 segments=%2 chars=%3")
                     .arg(language)
                     .arg(ledger->segments().size())
                     .arg(unicode::length(ledger->assembled_source())));
    maybe_finish();
  } else if (type == QLatin1String("level")) {
    const QVariant raw = event.value(QStringLiteral("level"));
    bool number = false;
    double level = raw.toDouble(&number);
    // Qt would convert the string "0.5" or the value true to a number, so both are turned away by
    // type.
    if (!number || raw.typeId() == QMetaType::QString || raw.typeId() == QMetaType::Bool) return;
    // std::clamp does not repair NaN, so it becomes 0 first. Other values are limited, for example
    // 1.7 to 1.0.
    level = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
    overlay->set_level(level);
    ++levels_seen;
    // The counter has just been raised, so subtracting 1 makes the very first level trigger a
    // check, followed by one every MUTE_CHECK_LEVELS levels. An unknown mute state neither raises
    // nor clears the notice.
    if (session.phase == Phase::RECORDING && (levels_seen - 1) % MUTE_CHECK_LEVELS == 0) {
      const std::optional<bool> muted = options_.microphone_muted(settings.microphone);
      if (muted == true && !muted_notice) {
        muted_notice = true;
        overlay->set_notice(QString::fromUtf8(MUTED_MESSAGE));
      } else if (muted == false && muted_notice) {
        muted_notice = false;
        overlay->set_notice(QString());
      }
    }
    // Loud levels are counted in total, not in a row. The fifteenth one with no words yet brings
    // up the waiting sign, and waiting_shown keeps it from being raised again.
    if (level >= 0.05) ++voiced;
    if (session.phase == Phase::RECORDING && settings.show_live_transcript && !waiting_shown && committed.isEmpty() &&
        partial.isEmpty() && voiced >= 15) {
      waiting_shown = true;
      overlay->set_waiting(true);
    }
  } else if (type == QLatin1String("foreign")) {
    if (session.phase != Phase::RECORDING) return;
    foreign_notice = true;
    const QVariant script = event.value(QStringLiteral("script"));
    overlay->set_notice(records::languages::mismatch_message(
        language, script.typeId() == QMetaType::QString ? std::optional<QString>(script.toString()) : std::nullopt));
  } else if (type == QLatin1String("error")) {
    QString text = text_of(event, "error");
    if (text.isEmpty()) text = STOPPED_ERROR;
    // A failure of the open segment keeps the words of the segments already closed with its own, so
    // they stay ready to copy.
    if (ledger && !ledger->assembled_source().isEmpty()) {
      // If no segment has closed with text, this step is skipped and last_text stays as the latest
      // partial left it.
      desired = cut(speech::join_passage({ledger->assembled_source(), _open_text}), MAX_TEXT);
      last_text = desired;
    }
    freeze(cut(text, 400));
    const QString title = QStringLiteral("Vesk needs attention");
    if (tray != nullptr) tray->showMessage(title, window->message());
    emit tray_message(title, window->message());
  }
}

// ---------------------------------------------------------------------------------------------
// The caption and the finish gate

QString Controller::segment_display(const speech::Segment& segment) const {
  // A finished output wins over the recognized source, so a segment shows its source until the
  // output arrives.
  if (segment.output) return *segment.output;
  if (segment.source) return *segment.source;
  return {};
}

// With a translation target the tidy is left out of the live text, even in exact mode.
bool Controller::tidies_live() const { return cleanup_mode == QLatin1String("exact") && !translation_target; }

void Controller::show_segments() {
  // Both lists grow together, so each text keeps the same index as its layout for join_passage.
  std::vector<std::optional<QString>> parts;
  std::vector<std::optional<QString>> layouts;
  if (ledger) {
    for (const speech::Segment& segment : ledger->segments()) {
      if (!segment.speech()) continue;
      parts.emplace_back(segment_display(segment).trimmed());
      layouts.push_back(segment.layout());
    }
  }
  const QString head = speech::join_passage(parts, layouts);
  // The layout of the last closed segment goes along with the joined head, so the join to the open
  // words can take it into account. The open words have no layout yet.
  const std::optional<QString> last = layouts.empty() ? std::nullopt : layouts.back();
  committed = speech::join_passage({head, _open_committed}, std::vector<std::optional<QString>>{last, std::nullopt});
  if (settings.show_live_transcript) {
    const bool tidy = tidies_live();
    // The tidy applies to what the card shows; the stored committed and partial texts stay
    // untidied.
    overlay->set_transcript(tidy ? options_.passes.tidy(committed, language) : committed,
                            tidy ? options_.passes.tidy(partial, language) : partial, language);
  }
}

// Called after each closed segment, at the end of capture and possibly again, so every early
// return must leave a state from which a later call can continue. The order matters: pending
// translations, then failed ones, then the assembled output.
void Controller::maybe_finish() {
  if (!ledger || !ledger->capture_ended()) return;
  hide_polish_chooser();
  // Translations still in flight.
  if (translations_in_flight() > 0) {
    if (session.phase != Phase::TRANSCRIBING) set_phase(Phase::TRANSCRIBING, translating_message());
    return;
  }
  // The translation-failed state: retry, or copy the recognized original.
  if (!ledger->failures().empty()) {
    // The failure state is entered once; repeated calls leave the card as it is.
    if (_translation_failed) return;
    _translation_failed = true;
    set_phase(Phase::ERROR, QStringLiteral("Translation couldn't finish. Retry translation, or copy the original."));
    const QString original = cut(ledger->assembled_source(), MAX_TEXT);
    if (!original.isEmpty()) last_text = original;
    enable_copy();
    card_flows->set_translation_failed(true);
    return;
  }
  // Every segment is in: the assembled output.
  const std::optional<QString> output = ledger->assembled_output();
  // No output means that some segment is not complete yet, and the gate waits for another call.
  if (!output) return;
  source_text = cut(ledger->assembled_spoken(), MAX_TEXT);
  desired = cut(*output, MAX_TEXT);
  if (!desired.isEmpty()) last_text = desired;
  partial.clear();
  show_segments();
  if (desired.isEmpty()) {
    nothing_heard();
    return;
  }
  if (polish_style) {
    // A set polish_state means Polish was already dispatched, so a repeated call does not send the
    // text twice.
    if (!polish_state) dispatch_polish();
    return;
  }
  insert_final();
}

double Controller::finish_deadline() const {
  // While Polish runs, its own deadline.
  if (polish_state == QLatin1String("running") && polish_deadline) return *polish_deadline;
  // Otherwise the later of 15 s after finishing began and one attempt's time-out plus 2 s after the
  // newest dispatch still in flight, so the allowance never drops below the time already spent.
  double deadline = FINISH_DEADLINE;
  if (translations_in_flight() > 0) {
    // Times count from finish_at. If the attempt time-out were 8 s, a dispatch 10 s after
    // finishing began would give 10 + 8 + 2 = 20 s, while one at 1 s would give 11 and leave the
    // 15 s standing.
    deadline = std::max(deadline, _last_dispatch - finish_at + text::translation::ATTEMPT_TIMEOUT + 2.0);
  }
  return deadline;
}

// ---------------------------------------------------------------------------------------------
// The word list sent with a Live token

QStringList Controller::vocabulary_terms() const {
  {
    std::lock_guard lock(_account_lock);  // the mint jobs set the refused digest
    // A word list whose digest was refused is withheld, and changing the words changes the digest,
    // so the new list can be sent.
    if (vocabulary->digest() == _rejected_digest) return {};
  }
  if (!settings.send_vocabulary) return {};
  return vocabulary->terms();
}

// The digest is of the terms actually sent. With sending switched off or the list refused, it is
// the digest of an empty list.
QString Controller::vocabulary_digest() const { return vesk::vocabulary_digest(vocabulary_terms()); }

}  // namespace vesk::app
