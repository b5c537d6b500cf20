// The reader controller's voice previews and its usage rows for speech, previews and the other hosted calls.
#include "reader/reader_controller_internal.h"

#include "reader/reader_voices.h"
#include "core/wav_pcm.h"
#include "records/languages.h"

#include <QUuid>

#include <cmath>

namespace vesk::reader {

// Plays a short sample of a voice and writes usage rows for speech, previews and other hosted
// calls. A preview runs only while the session is inactive: preview() plays the stored sample if
// there is one, or starts a job whose answer comes back through the mailbox to on_preview_ready,
// which stores, records and plays it. preview_active_ and the preview generation tell a live
// preview from a cancelled or replaced one. Posted callbacks hold a QPointer, so an answer that
// outlives the controller is dropped.
bool ReaderController::preview(const QString& voice, const QString& language) {
  if (is_active(session_.phase())) return false;
  cancel_preview();
  const QString text = fixed_preview_text(language);
  const QString path = fixed_voice_preview_path(voice, language);
  // The counter is negated, so the first preview is generation -1 and the second -2.
  // on_preview_ready compares with the same negated counter and so ignores the answer to an
  // earlier preview.
  const int generation = -(++preview_generation_);
  preview_cancel_ = CancelEvent::make();
  preview_active_ = true;
  preview_target_ = {voice, language};
  emit state_changed(session_.phase());
  emit preview_state(voice, language, QStringLiteral("loading"));
  std::optional<QByteArray> cached;
  try {
    cached = load_voice_preview(path);
  } catch (...) {
    cached.reset();
  }
  if (cached) {
    // The stored sample is a WAV, and mid(44) skips its header so the player gets bare samples.
    // The rate is given as 24000, not read from that header. No usage row is written here, since
    // no request was made.
    player_->load({{cached->mid(44), Json{{"sample_rate", 24000}}}}, generation);
    player_->mark_complete(generation);
    player_->play();
    return true;
  }
  // The members are copied to locals because naming one inside the [=] lambda would capture this,
  // and the job may outlive the controller.
  auto speak = o_.tts;
  auto key = o_.key;
  CancelEventPtr cancel = preview_cancel_;
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  UsageCallback usage = usage_poster("preview");
  run_reader_job([=] {
    std::optional<TTSChunk> audio;
    std::optional<TTSStreamError> failure;
    bool failed = false;
    try {
      // Thrown inside the try so that an absent speech function takes the same failure route as a
      // failed request.
      if (!speak) throw TTSStreamError(TTS_UNAVAILABLE_MESSAGE);
      audio = speak(key ? key() : QString(), text, voice, language, generation, cancel, usage, {});
    } catch (const TTSStreamError& error) {
      failure = error;
      failed = true;
    } catch (...) {
      failed = true;
    }
    mailbox->post([self, generation, path, text, audio, failure, failed] {
      if (self) self->on_preview_ready(generation, path, text, audio, failure, failed);
    });
  });
  return true;
}

void ReaderController::on_preview_ready(int generation, const QString& path, const QString& text,
                                         std::optional<TTSChunk> audio, std::optional<TTSStreamError> failure,
                                         bool failed) {
  // Both tests are needed: cancel_preview clears the flag but leaves the counter alone, while a
  // newer preview sets the flag again under another generation.
  if (generation != -preview_generation_ || !preview_active_) return;
  if (failed || !audio || audio->pcm.isEmpty()) {
    finish_preview(speech_failure(failure, PREVIEW_UNAVAILABLE));
    return;
  }
  QByteArray wav;
  try {
    wav = wav_pcm(audio->pcm, audio->metadata);
  } catch (...) {
    finish_preview(PREVIEW_UNAVAILABLE);
    return;
  }
  try {
    store_voice_preview(path, wav);
  } catch (const std::invalid_argument&) {
    // A sample that fails validation is not played.
    finish_preview(PREVIEW_UNAVAILABLE);
    return;
  } catch (...) {
    // The cache could not be written: the sample still plays, it is only not kept.
  }
  // Recorded under "preview", which keeps the sample out of the reading statistics, as record_tts
  // adds those only for "tts".
  record_tts(*audio, text, QStringLiteral("completed"), QStringLiteral("preview"));
  try {
    player_->load({{audio->pcm, audio->metadata}}, generation);
    player_->mark_complete(generation);
    player_->play();
  } catch (...) {
    finish_preview(PREVIEW_UNAVAILABLE);
  }
}

void ReaderController::finish_preview(const QString& message) {
  // The first call wins and later ones do nothing, so the idle signal and the message are not
  // repeated. The flag drops before the signals, so a slot that calls back in finds the preview
  // already over.
  if (!preview_active_) return;
  preview_active_ = false;
  preview_cancel_.reset();
  emit preview_state(preview_target_.first, preview_target_.second, QStringLiteral("idle"));
  emit state_changed(session_.phase());
  if (!message.isEmpty()) o_.status(message);
}

// Sets the event for a running job, but stops the player only while a preview is active, because
// the same player also carries the reading. It emits no state_changed, unlike finish_preview.
void ReaderController::cancel_preview() {
  if (preview_cancel_) preview_cancel_->set();
  if (preview_active_) {
    player_->stop();
    emit preview_state(preview_target_.first, preview_target_.second, QStringLiteral("idle"));
  }
  preview_active_ = false;
}

// Assumes one channel of two-byte samples: 48000 bytes last 1.0 second at 24000, or 1.5 seconds at
// a given rate of 16000. A rate that is absent, not a number, not finite, zero or negative falls
// back to 24000, which also rules out division by zero.
double ReaderController::pcm_seconds(const QByteArray& pcm, const Json& metadata) {
  double rate = 24000;
  if (metadata.is_object() && metadata.contains("sample_rate") && metadata["sample_rate"].is_number() &&
      !metadata["sample_rate"].is_boolean()) {
    const double given = metadata["sample_rate"].get<double>();
    if (std::isfinite(given) && given > 0) rate = given;
  }
  return static_cast<double>(pcm.size()) / (2.0 * rate);
}

// The usage row and the reading statistics have separate try blocks, so a failure in one neither
// skips the other nor reaches playback. finished is true whatever the status, because callers come
// here only with audio in hand.
void ReaderController::record_tts(const TTSChunk& audio, const QString& text, const QString& status,
                                   const QString& category) {
  const double seconds = pcm_seconds(audio.pcm, audio.metadata);
  if (o_.usage) {
    try {
      records::usage::Call call;
      call.metadata = audio.metadata;
      call.finished = true;
      call.category = category;
      call.model = TTS_MODEL;
      call.estimate_cost = records::usage::estimate_tts(seconds, audio.metadata, text).cost;
      call.status = status;
      const double cost = o_.usage->record(usage_id(QStringLiteral("reader-")), seconds, call);
      emit usage_updated(cost);
    } catch (...) {
    }
  }
  if (o_.stats && status == QLatin1String("completed") && category == QLatin1String("tts")) {
    try {
      o_.stats->record_reading(text, seconds);
    } catch (...) {
    }
  }
}

// The category is copied into a std::string so the callback does not depend on the caller's
// pointer. A given category replaces the event's own; null or empty leaves the event as it came.
UsageCallback ReaderController::usage_poster(const char* category) {
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  const std::string named = category != nullptr ? category : "";
  return [mailbox, self, named](const Json& event) {
    Json copy = event;
    if (!named.empty() && copy.is_object()) copy["category"] = named;
    mailbox->post([self, copy] {
      if (self) self->record_usage(copy);
    });
  };
}

// Fields of the wrong type count as absent: the category becomes "visual" and the seconds 0.
// Without a status the call stays unfinished and its status field is left untouched.
void ReaderController::record_usage(const Json& event) {
  if (!o_.usage || !event.is_object()) return;
  try {
    auto text_of = [&](const char* name, const QString& fallback) {
      return event.contains(name) && event[name].is_string() ? QString::fromStdString(event[name].get<std::string>())
                                                             : fallback;
    };
    records::usage::Call call;
    call.metadata = event.contains("metadata") ? event["metadata"] : Json();
    const QString status = text_of("status", QString());
    call.finished = status == QLatin1String("completed");
    call.category = text_of("category", QStringLiteral("visual"));
    call.model = text_of("model", QString());
    if (event.contains("estimate_cost") && event["estimate_cost"].is_number())
      call.estimate_cost = event["estimate_cost"].get<double>();
    if (!status.isEmpty()) call.status = status;
    const double seconds =
        event.contains("seconds") && event["seconds"].is_number() ? event["seconds"].get<double>() : 0.0;
    const double cost = o_.usage->record(usage_id(QStringLiteral("reader-")), seconds, call);
    emit usage_updated(cost);
  } catch (...) {
  }
}

// Id128 gives 32 hex digits without braces or dashes, so the id is the prefix followed by plain
// hex.
QString ReaderController::usage_id(const QString& prefix) const {
  if (o_.random_hex) return prefix + o_.random_hex();
  return prefix + QUuid::createUuid().toString(QUuid::Id128);
}

void ReaderController::queue_usage(const Json& event) {
  QPointer<ReaderController> self(this);
  mailbox_->post([self, event] {
    if (self) self->record_usage(event);
  });
}

// The chosen output language wins, then the content's declared language unless it is "und" or
// cannot be normalized. The last resort is to work the language out from the text itself.
QString ReaderController::tts_language() const {
  if (output_language_) return *output_language_;
  if (content_ && content_->language() != QLatin1String("und")) {
    if (auto code = langs::normalize(content_->language())) return *code;
  }
  return language_of(content_ ? content_->text() : QString());
}

}  // namespace vesk::reader
