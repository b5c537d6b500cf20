/*
 * Leads a spoken request from the microphone to the assistant and its reply back to the owner.
 * Audio callbacks and pump threads only post messages; handle runs them later on the controller's
 * thread and drops those of an earlier epoch. In a turn, on_start starts the transcriber,
 * on_transcription gives the final text to the audio state machine, its submit message starts a
 * run or feeds the streaming link, and on_completed speaks the reply and leads into the follow-up.
 * Two counters keep late events out: the epoch marks a session, the generation a turn within it.
 * Failures mostly end in stop() followed by fail().
 */
#include "assistant/ui/voice_controller.h"

#include "assistant/voice/request_log.h"
#include "core/log.h"
#include "core/unicode.h"

#include <QUuid>

#include <cmath>

namespace vesk::assistant::voice {

// The statuses that may appear in the log by name; on_completed writes any other as "unknown", so
// no unexpected text gets in.
const QStringList OUTCOME_STATUSES = {QStringLiteral("verified"),  QStringLiteral("blocked"),
                                      QStringLiteral("failed"),    QStringLiteral("cancelled"),
                                      QStringLiteral("uncertain"), QStringLiteral("awaiting_user")};

const QStringList OUTCOME_REASONS = {
    QStringLiteral("action_review_declined"),
    QStringLiteral("adapter_failure"),
    QStringLiteral("ambiguous_application_window"),
    QStringLiteral("application_changed"),
    QStringLiteral("application_needs_information"),
    QStringLiteral("application_visibility_unverified"),
    QStringLiteral("argument_choice"),
    QStringLiteral("argument_fields"),
    QStringLiteral("argument_range"),
    QStringLiteral("argument_size"),
    QStringLiteral("argument_type"),
    QStringLiteral("backend_network"),
    QStringLiteral("backend_rate"),
    QStringLiteral("backend_signed_out"),
    QStringLiteral("backend_upstream"),
    QStringLiteral("backend_waitlist"),
    QStringLiteral("cancelled"),
    QStringLiteral("candidate_binding"),
    QStringLiteral("completion_target_changed"),
    QStringLiteral("completion_uncertain"),
    QStringLiteral("decision_or_observation_failure"),
    QStringLiteral("duplicate_action"),
    QStringLiteral("execution_stopped"),
    QStringLiteral("executor_busy"),
    QStringLiteral("expired_observation"),
    QStringLiteral("goal_unverified"),
    QStringLiteral("goal_verified"),
    QStringLiteral("invalid_completion_evidence"),
    QStringLiteral("invalid_completion_review"),
    QStringLiteral("invalid_completion_value"),
    QStringLiteral("invalid_plan"),
    QStringLiteral("invalid_plan_action"),
    QStringLiteral("invalid_selection"),
    QStringLiteral("invalid_surface"),
    QStringLiteral("invalid_tool_data"),
    QStringLiteral("missing_completion_evidence"),
    QStringLiteral("missing_observation"),
    QStringLiteral("observation_generation"),
    QStringLiteral("postcondition_failed"),
    QStringLiteral("repeated_state"),
    QStringLiteral("route_binding_changed"),
    QStringLiteral("route_unavailable"),
    QStringLiteral("selector_needs_information"),
    QStringLiteral("stale_observation"),
    QStringLiteral("step_limit"),
    QStringLiteral("surface_handoff"),
    QStringLiteral("surface_not_foreground"),
    QStringLiteral("unavailable_plan_tool"),
    QStringLiteral("ungrounded_plan_element"),
    QStringLiteral("unknown_application"),
    QStringLiteral("verification_target_changed"),
    QStringLiteral("window_identity_or_visibility"),
    QStringLiteral("wrong_process"),
};

namespace {

// Serves both as the audio's state name and as the card's, so the two must stay the same word.
const QString LISTENING = QStringLiteral("listening");

// Id128 gives 32 hexadecimal digits without braces or hyphens.
QString fresh_request_id() { return QUuid::createUuid().toString(QUuid::Id128).toLower(); }

Json text_json(const QString& text) { return Json(text.toStdString()); }

}  // namespace

// Chooses the sentence to speak. None comes back for "failed", "cancelled" and any unknown status,
// which on_completed treats as the end of the session.
std::optional<QString> reply_for(const RunResult& result) {
  const QString status = QString::fromStdString(result.status);
  const QString reason = QString::fromStdString(result.reason);
  if (status != QLatin1String("verified") && status != QLatin1String("blocked") &&
      status != QLatin1String("awaiting_user") && status != QLatin1String("uncertain"))
    return std::nullopt;
  if (status == QLatin1String("verified")) {
    // An answer of white space alone would be refused by the speaker and fail a verified task.
    const QString answer = unicode::strip(QString::fromStdString(result.answer));
    return answer.isEmpty() ? VERIFIED_WITHOUT_ANSWER : answer;
  }
  if (status == QLatin1String("uncertain"))
    return QStringLiteral(
        "I could not verify what happened after the last action. Please check the result and tell me how to continue.");
  // Stands before the status test below, so that a handoff with the status "awaiting_user" gets
  // its own sentence and not the general question.
  if (reason == QLatin1String("surface_handoff"))
    return QStringLiteral("This page needs your attention. Please complete the step shown, then tell me to continue.");
  if (status == QLatin1String("awaiting_user"))
    return QStringLiteral("I need more information before continuing. Please clarify what you want me to do next.");
  // Only "blocked" gets this far. Its reason picks the sentence, and one without its own, such as
  // "step_limit", takes the last.
  if (reason == QLatin1String("backend_rate"))
    return QStringLiteral("The assistant service has reached its current usage limit. Please try again later.");
  if (reason == QLatin1String("backend_signed_out") || reason == QLatin1String("backend_waitlist"))
    return QStringLiteral("Please check your Vesk account access in Settings before trying again.");
  if (reason == QLatin1String("backend_network"))
    return QStringLiteral("I could not reach the assistant service. Please check your connection and try again.");
  return QStringLiteral(
      "I could not verify the full result. Completed changes remain in place. What would you like me to do next?");
}

// What the audio callbacks and the pump's threads share with the controller: the epoch, the level
// and the way to post a message, which goes nowhere once the controller is gone.
struct VoiceController::Shared {
  // Raised by start() and stop() and read by the audio side without a lock, hence atomic.
  std::atomic<std::int64_t> epoch{0};
  std::atomic<double> level{0.0};
  // Guards owner and is held during the emit, so the controller cannot be destroyed halfway
  // through a post.
  std::mutex mutex;
  VoiceController* owner = nullptr;

  void post(VoiceMessage m) {
    std::lock_guard lock(mutex);
    // The controller's own connection to this signal is queued, so its handler does not run under
    // the lock. A directly connected slot that posted again would lock the same mutex twice.
    if (owner) emit owner->message(m);
  }
  void post_now(const QString& kind, std::int64_t generation = 0, std::shared_ptr<speech::AudioFeed> feed = nullptr,
                const QString& text = {}, const QString& state = {}) {
    VoiceMessage m;
    // Takes the epoch of the moment of posting. A sender that belongs to a particular session has
    // to fill in the epoch it was given, as the pump's failure callback does, or its late message
    // would pass for a current one.
    m.epoch = epoch.load();
    m.kind = kind;
    m.generation = generation;
    m.feed = std::move(feed);
    m.text = text;
    m.state = state;
    post(std::move(m));
  }
};

VoiceController::VoiceController(Options options, QObject* parent)
    : VoiceControl(parent),
      shared_(std::make_shared<Shared>()),
      transcriber_(std::move(options.transcriber)),
      assistant_(options.assistant),
      prepared_token_(std::move(options.prepared_token)),
      capture_target_(std::move(options.capture_target)),
      language_(options.language),
      microphone_(options.microphone),
      pump_factory_(std::move(options.pump_factory)),
      speaker_(options.speaker),
      streaming_factory_(std::move(options.streaming_factory)) {
  qRegisterMetaType<VoiceMessage>();
  shared_->owner = this;
  // The callbacks hold this shared part and not the controller, so one that comes late finds a
  // null owner and does nothing.
  std::shared_ptr<Shared> shared = shared_;
  ConversationAudio::Callbacks callbacks;
  callbacks.start_transcription = [shared](std::int64_t generation, std::shared_ptr<speech::AudioFeed> feed) {
    shared->post_now(QStringLiteral("start"), generation, std::move(feed));
  };
  callbacks.cancel_transcription = [shared] { shared->post_now(QStringLiteral("cancel")); };
  callbacks.submit = [shared](std::int64_t generation, const QString& command) {
    shared->post_now(QStringLiteral("submit"), generation, nullptr, command);
  };
  callbacks.changed = [shared](const QString& state) { shared->post_now(QStringLiteral("state"), 0, nullptr, {}, state); };
  std::shared_ptr<Clock> clock = options.clock ? options.clock : SystemClock::shared();
  audio_ = std::make_shared<ConversationAudio>(options.owner, options.detector, std::move(callbacks), clock);

  // Queued even on the same thread, so a message is not handled inside the audio call that posted
  // it.
  connect(this, &VoiceController::message, this, &VoiceController::handle, Qt::QueuedConnection);
  if (transcriber_)
    connect(transcriber_.get(), &speech::Gemini::event, this, &VoiceController::on_transcription, Qt::QueuedConnection);
  if (assistant_) {
    connect(assistant_, &ui::AssistantController::completed, this, &VoiceController::on_completed);
    connect(assistant_, &ui::AssistantController::halted, this, &VoiceController::on_halted);
    if (ui::AssistantCard* card = assistant_->card()) {
      // The session is already stopped when listeners hear card_stopped.
      connect(card, &ui::AssistantCard::stopped, this, [this] {
        stop();
        emit card_stopped();
      });
      connect(card, &ui::AssistantCard::followup_extended, this, [this] { audio_->extend_followup(); });
      connect(card, &ui::AssistantCard::followup_ended, this, [this] { audio_->end_followup(); });
    }
  }
  if (speaker_) {
    connect(speaker_, &ReplySpeaker::finished, this, &VoiceController::on_reply_finished);
    connect(speaker_, &ReplySpeaker::failed, this, &VoiceController::on_reply_failed);
  }
  feedback_timer_.setInterval(100);
  connect(&feedback_timer_, &QTimer::timeout, this, &VoiceController::feedback_step);
}

VoiceController::~VoiceController() {
  {
    // Comes first: waits for a post under way and silences later ones. Then the pump is closed
    // before the audio it feeds.
    std::lock_guard lock(shared_->mutex);
    shared_->owner = nullptr;
  }
  if (pump_) pump_->close();
  pump_.reset();
  try {
    // A destructor must not let an exception out.
    audio_->close();
  } catch (...) {
  }
}

std::int64_t VoiceController::epoch() const { return shared_->epoch.load(); }
double VoiceController::level() const { return shared_->level.load(); }
std::int64_t VoiceController::run_id() const { return assistant_ ? assistant_->run_id() : 0; }

void VoiceController::post(const QString& kind) { shared_->post_now(kind); }

// Takes the epoch from the caller, so an interruption reported for a session that has ended is
// dropped in handle.
void VoiceController::post_stream_interrupted(std::int64_t epoch) {
  VoiceMessage m;
  m.epoch = epoch;
  m.kind = QStringLiteral("stream_interrupted");
  shared_->post(std::move(m));
}

void VoiceController::show_listening(const QString& detail) {
  if (assistant_ && assistant_->card()) assistant_->card()->update_state(run_id(), LISTENING, detail);
}

void VoiceController::target_changed(const Target& target) {
  if (assistant_) emit assistant_->target_changed(target);
}

std::shared_ptr<ToolWorker> VoiceController::tool_worker() const {
  return assistant_ ? assistant_->worker() : nullptr;
}

void VoiceController::show_card() {
  if (assistant_ && assistant_->card()) assistant_->card()->show();
}

// An existing pump is the sign of a running session, for which a start that is not manual changes
// nothing. Otherwise the session is built from the audio outwards, and the pump starts last so
// that its first block finds the audio enabled.
void VoiceController::start(bool manual) {
  if (pump_) {
    // A running session only opens a turn at once for a manual request.
    if (manual) {
      try {
        audio_->activate_manually();
      } catch (...) {
        log_failure(QStringLiteral("voice_start"), std::current_exception());
        stop();
        fail(MICROPHONE_UNAVAILABLE);
      }
    }
    return;
  }
  // Raised before anything can post, so the new session's messages carry the new number; the two
  // pump callbacks below keep their own copy.
  const std::int64_t epoch = ++shared_->epoch;
  try {
    audio_->enable();
    if (manual) audio_->activate_manually();
    std::shared_ptr<Shared> shared = shared_;
    std::shared_ptr<ConversationAudio> audio = audio_;
    MicrophonePump::Consume consume = [shared, audio, epoch](const QByteArray& block, double rms) {
      // A block still on its way when the session ended must not reach the audio of the next one.
      if (shared->epoch.load() != epoch) return;
      audio->consume(block, rms);
      // Outside listening the level is zero, so the card's meter rests while a reply is spoken or
      // a request is carried out.
      shared->level.store(audio->state() == LISTENING ? rms : 0.0);
    };
    // The pump's own text is ignored. The message makes handle throw on the controller's thread,
    // which takes the common way through stop() and fail().
    MicrophonePump::Failed failed = [shared, epoch](const QString&) {
      VoiceMessage m;
      m.epoch = epoch;
      m.kind = QStringLiteral("failure");
      shared->post(std::move(m));
    };
    pump_ = pump_factory_ ? pump_factory_(std::move(consume), std::move(failed), microphone_)
                          : std::make_unique<MicrophonePump>(std::move(consume), std::move(failed), microphone_);
    pump_->start();
    feedback_timer_.start();
  } catch (...) {
    log_failure(QStringLiteral("voice_start"), std::current_exception());
    // The pump is stored before it is started, so stop() also clears away a session that came up
    // only in part.
    stop();
    fail(MICROPHONE_UNAVAILABLE);
  }
}

// May be called at any time and more than once: each part is tested first, and a further call only
// raises the epoch again. Nearly every error path runs through here.
void VoiceController::stop() {
  // Recorded before the id is dropped, as the line would otherwise belong to no request.
  if (request_id_) {
    request_log::record(request_id_, QStringLiteral("voice_stopped"));
    request_id_.reset();
  }
  // Goes ahead of closing the parts, so messages already queued and blocks under way are outdated
  // before their receivers go. A message posted in epoch 4 is ignored once this makes it 5.
  ++shared_->epoch;
  drop_streaming();
  feedback_timer_.stop();
  shared_->level.store(0.0);
  target_.reset();
  action_run_.reset();
  if (assistant_) assistant_->stop();
  if (transcriber_) transcriber_->cancel();
  if (speaker_) speaker_->stop();
  if (pump_) pump_->close();
  pump_.reset();
  try {
    audio_->close();
  } catch (...) {
    // Only logged, so that a caller handling another error can still go on to show its sentence.
    log_failure(QStringLiteral("voice_stop"), std::current_exception());
  }
}

// stop() merely cancels the transcriber, which a later start() uses again; here it is closed as
// well.
void VoiceController::close() {
  stop();
  if (transcriber_) transcriber_->close();
}

void VoiceController::drop_streaming() {
  if (!streaming_) return;
  // The member is emptied before the cancel, so a call back into the controller meanwhile finds no
  // link, while the local pointer keeps the link alive until the cancel returns.
  std::shared_ptr<StreamingLink> streaming = std::move(streaming_);
  streaming_.reset();
  try {
    streaming->cancel();
  } catch (...) {
    log_failure(QStringLiteral("streaming_turn"), std::current_exception());
  }
}

// Only reports and stops nothing; its callers run stop() first. Without a card the signal alone
// carries the sentence.
void VoiceController::fail(const QString& sentence) {
  emit failed(sentence);
  if (assistant_ && assistant_->card()) {
    assistant_->card()->update_state(run_id(), QStringLiteral("failed"), sentence);
    assistant_->card()->show();
  }
}

void VoiceController::handle(const VoiceMessage& m) {
  if (m.epoch != shared_->epoch.load()) return;
  // Whatever the handlers below throw ends the session with one sentence, so they may throw
  // freely.
  try {
    if (m.kind == QLatin1String("start")) {
      on_start(m);
    } else if (m.kind == QLatin1String("cancel")) {
      // Followed only while the audio is still off. In any other state a newer turn may already be
      // using the transcriber.
      if (audio_->state() == QLatin1String("off") && transcriber_) transcriber_->cancel();
    } else if (m.kind == QLatin1String("submit")) {
      on_submit(m);
    } else if (m.kind == QLatin1String("stream_interrupted")) {
      on_halted(INTERVENTION);
    } else if (m.kind == QLatin1String("failure")) {
      throw AssistantError(QStringLiteral("audio_pipeline_stopped"));
    } else if (m.kind == QLatin1String("state")) {
      on_state(m.state);
    }
  } catch (...) {
    log_failure(QStringLiteral("voice_handoff"), std::current_exception());
    stop();
    fail(HANDOFF_FAILED);
  }
}

void VoiceController::on_start(const VoiceMessage& m) {
  // The turn may have moved on while the message was queued. Nobody will read its audio then, so
  // the feed is cleared.
  if (m.generation != audio_->generation() || audio_->state() == QLatin1String("off")) {
    if (m.feed) m.feed->clear();
    return;
  }
  const std::optional<QString> token = prepared_token_ ? prepared_token_(language_) : std::nullopt;
  // Made before the token is checked, so a turn that fails for want of a token still leaves its
  // records under an id.
  request_id_ = fresh_request_id();
  request_log::record(request_id_, QStringLiteral("listening"));
  if (!token || token->isEmpty()) throw AssistantError(QStringLiteral("voice_token_unavailable"));
  // Taken when the turn begins and kept until the submit, so the request applies to this target
  // even if another window comes forward while the owner is speaking.
  target_ = capture_target_ ? capture_target_() : std::nullopt;
  if (assistant_ && assistant_->card()) assistant_->card()->set_target(target_);
  // A link left from the turn before is cancelled before its successor is made.
  drop_streaming();
  if (streaming_factory_) {
    // The link cannot start a run itself; it gets continue_request for that.
    streaming_ = streaming_factory_(*this, target_, [this](const QString& request, const std::optional<Target>& target,
                                                           const std::vector<Json>& history) {
      continue_request(request, target, history);
    });
  }
  if (!transcriber_) throw AssistantError(QStringLiteral("transcriber_unavailable"));
  speech::gemini::StartOptions options;
  options.smart = false;
  options.audio_source = m.feed;
  // The generation comes back with each event, which lets on_transcription tell this turn's text
  // from an older one's.
  transcriber_->start(*token, m.generation, language_, std::move(options));
}

void VoiceController::on_submit(const VoiceMessage& m) {
  // Only the current turn, and only while it is acting, may start a run; a submit that arrives
  // late is dropped.
  if (m.generation != audio_->generation() || audio_->state() != QLatin1String("acting")) return;
  log::warning(QStringLiteral("assistant execution submitted"));
  request_log::record(request_id_, QStringLiteral("submitted"), {{QStringLiteral("text"), text_json(m.text)}});
  if (streaming_) {
    // The link decides what becomes of the text. No run is noted here; action_run_ is set only if
    // the link calls continue_request.
    streaming_->on_final(m.text);
    return;
  }
  if (!assistant_) throw AssistantError(QStringLiteral("assistant_unavailable"));
  // The run's number is kept so that on_completed answers for this run and ignores those started
  // elsewhere.
  action_run_ = assistant_->start(m.text, target_, {}, request_id_.value_or(QString()));
}

void VoiceController::continue_request(const QString& request, const std::optional<Target>& target,
                                       const std::vector<Json>& history) {
  // The link may call after the turn has ended; then no run is started.
  if (audio_->state() != QLatin1String("acting") || !assistant_) return;
  try {
    action_run_ = assistant_->start(request, target, history, request_id_.value_or(QString()));
  } catch (...) {
    // Handled here, since the link's call need not come from inside handle and its catch.
    log_failure(QStringLiteral("voice_handoff"), std::current_exception());
    stop();
    fail(HANDOFF_FAILED);
  }
}

void VoiceController::on_state(const QString& state) {
  // The message was queued and the audio may have moved on. If "acting" has already followed
  // "transcribing", the outdated message must not change the card.
  if (audio_->state() != state) return;
  ui::AssistantCard* card = assistant_ ? assistant_->card() : nullptr;
  if (!card) {
    if (state == QLatin1String("wake")) {
      target_.reset();
      action_run_.reset();
    }
    return;
  }
  const std::int64_t id = run_id();
  if (state == LISTENING) {
    card->begin(id);
    card->update_state(id, LISTENING, QStringLiteral("Listening…"));
    card->show();
  } else if (state == QLatin1String("transcribing")) {
    card->begin(id);
    // The card keeps its listening state during transcription; only the sentence changes.
    card->update_state(id, LISTENING, QStringLiteral("Finishing your request…"));
    card->show();
  } else if (state == QLatin1String("speaking")) {
    card->update_state(id, QStringLiteral("speaking"), QStringLiteral("Speaking the result."));
  } else if (state == QLatin1String("followup")) {
    card->update_state(id, LISTENING, QStringLiteral("Anything else? You can speak without saying Vesk."));
    // Shows the countdown at once, without waiting up to 100 ms for the next tick.
    feedback_step();
  } else if (state == QLatin1String("wake")) {
    card->update_state(id, QStringLiteral("idle"), QStringLiteral("Say Vesk followed by your request."));
    // Back at the wake word the exchange is over: target, run and conversation are dropped, so the
    // next request does not build on them.
    target_.reset();
    action_run_.reset();
    assistant_->conversation().clear();
  }
}

// Takes the transcriber's events for the current turn. Partial text only feeds the streaming link;
// the final text goes to the audio, which judges whether it is a request and, if so, comes back
// with a submit message.
void VoiceController::on_transcription(const QVariantMap& event) {
  if (event.value(QStringLiteral("generation")).toLongLong() != audio_->generation() ||
      audio_->state() == QLatin1String("off"))
    return;
  const QString type = event.value(QStringLiteral("type")).toString();
  try {
    if (type == QLatin1String("partial") || type == QLatin1String("ended")) {
      const QString text = event.value(QStringLiteral("text")).toString();
      request_log::record(request_id_, QStringLiteral("transcript_") + type, {{QStringLiteral("text"), text_json(text)}});
      if (type == QLatin1String("partial")) {
        if (streaming_) streaming_->on_partial(command_text(text));
        return;
      }
      bool submitted = false;
      try {
        submitted = audio_->transcript(event.value(QStringLiteral("generation")).toLongLong(), text);
      } catch (const AssistantError& error) {
        // Only a request that ran too long is dealt with here: the turn's data are dropped and the
        // card asks again, but the session stays open. Other errors go to the outer catch, which
        // stops it.
        if (error.code() != QLatin1String("request_duration_limit")) throw;
        drop_streaming();
        target_.reset();
        action_run_.reset();
        if (transcriber_) transcriber_->cancel();
        if (assistant_) {
          assistant_->conversation().clear();
          if (ui::AssistantCard* card = assistant_->card()) {
            card->update_state(run_id(), QStringLiteral("awaiting_user"), REQUEST_TOO_LONG);
            card->show();
          }
        }
        return;
      }
      // The link may have worked on partial text, but no final text will follow for it.
      if (!submitted) drop_streaming();
    } else if (type == QLatin1String("error")) {
      stop();
      fail(RECOGNITION_UNAVAILABLE);
    }
  } catch (...) {
    log_failure(QStringLiteral("voice_transcript"), std::current_exception());
    stop();
    fail(TRANSCRIPT_UNREADABLE);
  }
}

void VoiceController::on_completed(const RunResult& result) {
  // Runs that this controller did not start, or that a newer run has replaced, get no spoken
  // reply.
  if (!action_run_ || !assistant_ || *action_run_ != assistant_->run_id()) return;
  const QString status = QString::fromStdString(result.status);
  const QString reason = QString::fromStdString(result.reason);
  log::warning(QStringLiteral("assistant outcome status=%1 reason=%2")
                   .arg(OUTCOME_STATUSES.contains(status) ? status : QStringLiteral("unknown"),
                        OUTCOME_REASONS.contains(reason) ? reason : QStringLiteral("other")));
  const std::optional<QString> reply = reply_for(result);
  if (!reply) {
    stop();
    fail(TASK_UNVERIFIED);
    return;
  }
  try {
    if (!speaker_) {
      // Without a speaker nothing is said, and the turn goes straight to the follow-up.
      audio_->ready_for_followup();
      return;
    }
    // An audio failure may have closed the turn meanwhile: then nothing is spoken.
    if (audio_->state() != QLatin1String("acting")) return;
    // Has to come before the speaker starts, because the two reply handlers act only in the
    // "speaking" state.
    audio_->playback_started();
  } catch (...) {
    log_failure(QStringLiteral("voice_reply"), std::current_exception());
    return;
  }
  const std::int64_t generation = audio_->generation();
  try {
    speaker_->start(generation, *reply);
  } catch (...) {
    log::warning(QStringLiteral("assistant reply status=failed reason=reply_start_failed"));
    // A reply that cannot be started ends in the same way as one that breaks off.
    on_reply_failed(generation);
  }
}

void VoiceController::on_reply_finished(std::int64_t generation) {
  // A signal of an earlier reply must not open the follow-up of the present turn.
  if (generation != audio_->generation() || audio_->state() != QLatin1String("speaking")) return;
  audio_->ready_for_followup();
}

void VoiceController::on_reply_failed(std::int64_t generation) {
  if (generation != audio_->generation() || audio_->state() != QLatin1String("speaking")) return;
  log::warning(QStringLiteral("assistant reply status=failed reason=reply_unavailable"));
  stop();
  fail(REPLY_UNPLAYABLE);
}

void VoiceController::on_halted(const QString& sentence) {
  // The sentence serves as the code: this exact text means that the owner stepped in, and any
  // other counts as a stopped executor, whatever it says.
  const bool intervention = sentence == INTERVENTION;
  log::warning(QStringLiteral("assistant halted intervention=%1").arg(log::truth(intervention)));
  stop();
  // An intervention is not a failure: the card waits for the owner, and the failed signal is not
  // sent.
  if (intervention) {
    if (assistant_ && assistant_->card()) {
      assistant_->card()->update_state(run_id(), QStringLiteral("awaiting_user"), INTERVENTION);
      assistant_->card()->show();
    }
    return;
  }
  fail(EXECUTOR_STOPPED);
}

// Runs every 100 ms during a session, and once directly when the follow-up opens. It drives the
// streaming link, the level meter and the follow-up countdown.
void VoiceController::feedback_step() {
  if (streaming_) {
    try {
      streaming_->poll();
    } catch (...) {
      log_failure(QStringLiteral("streaming_turn"), std::current_exception());
      stop();
      fail(HANDOFF_FAILED);
      // The session is stopped by now, so there is nothing left to show.
      return;
    }
  }
  ui::AssistantCard* card = assistant_ ? assistant_->card() : nullptr;
  // Speech has a small RMS value, so it is raised for the meter: 0.05 is passed on as 0.4.
  if (card && audio_->state() == LISTENING) card->set_level(run_id(), shared_->level.load() * 8.0);
  if (const std::optional<double> left = audio_->followup_remaining()) {
    // The follow-up ends on a tick, so it may last up to one interval longer than its time. It
    // ends without a card too.
    if (*left <= 0.0) {
      audio_->end_followup();
    } else if (card) {
      card->set_followup(run_id(), *left);
    }
  }
}

}  // namespace vesk::assistant::voice
