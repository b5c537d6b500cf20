// The reader controller's speech pump and playback: the content's chunks, their audio requests and the player.
#include "reader/reader_controller_internal.h"

#include "core/log.h"
#include "core/unicode.h"
#include "reader/reader_diagnostics.h"

#include <QMetaObject>

#include <algorithm>

namespace vesk::reader {

// Splits the content into chunks, requests speech for them slightly ahead of playback and feeds
// the audio to the player. apply_content rebuilds the chunks, resets the ledger and calls pump,
// which starts requests; their answers arrive in on_partial and on_speech. As playback moves,
// on_playback_started and on_chunk_changed advance playing_index_ and pump again. The ledger of
// requested, completed and token entries is keyed by chunk index, so reset_ledger must follow a
// rebuild. With an output language, units_ and chunks_ run parallel, one chunk per unit.
void ReaderController::rebuild_chunks() {
  const QString text = content_ ? content_->text() : QString();
  source_units_ = translation::split_source_sentences(text);
  chunks_.clear();
  if (!output_language_) {
    units_.clear();
    chunks_ = o_.split(text);
    return;
  }
  units_ = translation::reading_units(source_units_, &translations_, output_language_);
  for (const auto& unit : units_) chunks_.push_back({unit.text});
}

// Appends later text to the sentence list and returns its chunks for the caller to add. Ids and
// offsets continue from the existing list: after 3 sentences ending at 120, a new one with id 0
// and range 0 to 40 becomes id 3, range 120 to 160. Ids must equal positions, since
// dispatch_translation uses them to index source_units_.
std::vector<ReadingChunk> ReaderController::extra_chunks(const QString& rest, bool run) {
  const int first_id = static_cast<int>(source_units_.size());
  const qsizetype offset = source_units_.empty() ? 0 : source_units_.back().end;
  std::vector<translation::SourceSentence> added = translation::split_source_sentences(rest);
  for (auto& sentence : added) {
    sentence.id += first_id;
    sentence.start += offset;
    sentence.end += offset;
    source_units_.push_back(sentence);
  }
  if (!output_language_) return run ? run_split_(rest) : o_.split(rest);
  std::vector<ReadingChunk> out;
  for (const auto& sentence : added) {
    // The empty text is a placeholder: pump will not go past it, and on_translation later swaps it
    // for the translated units.
    units_.push_back({sentence.id, 0, QString(), *output_language_});
    out.push_back({QString()});
  }
  // The caller appends the chunks before translations are scheduled, so indices line up.
  QPointer<ReaderController> self(this);
  QMetaObject::invokeMethod(
      this, [self] { if (self) self->schedule_translations(); }, Qt::QueuedConnection);
  return out;
}

void ReaderController::apply_content(const ReaderContent& content, bool keep_picker) {
  if (!is_active(session_.phase())) return;
  content_ = content;
  rebuild_chunks();
  // Content that yields no chunks ends here as an error, so the code below may call
  // chunks_.front() freely.
  if (chunks_.empty()) {
    report_error(NO_TEXT_REGION);
    return;
  }
  content_at_ = monotonic_now();
  first_audio_at_.reset();
  awaiting_rest_ = false;
  failed_chunk_.reset();
  vision_rest_failed_ = false;
  // Must come after the rebuild and before pump, or pump would take entries from the previous
  // chunk list for requests already made.
  reset_ledger(0);
  set_state(ReaderPhase::buffering);
  show_overlay(content_);
  if (overlay_) overlay_->set_sentence(chunks_.front().text);
  if (!keep_picker) dispose_picker();
  schedule_translations();
  pump();
  // The backlog is moved to a local list, so the loop is unaffected if append_filtered touches the
  // member. The clear() is there because a moved-from container has no guaranteed contents.
  auto backlog = std::move(filter_backlog_);
  filter_backlog_.clear();
  for (const auto& [text, candidate] : backlog) append_filtered(text, candidate);
}

// floor is the first chunk to be read: 0 for new content, or the anchor sentence's chunk after a
// language switch. Emptying request_token_ makes answers to earlier requests fail their owner
// test. The player is given the session's current generation, so the session must have moved to a
// new one before this call.
void ReaderController::reset_ledger(int floor) {
  alignment_pending_.clear();
  word_timings_.clear();
  media_ms_ = 0;
  alignment_anchor_ = floor;
  requested_.clear();
  completed_.clear();
  first_partial_seen_.clear();
  request_token_.clear();
  floor_ = floor;
  playing_index_ = -1;
  session_marked_ = false;
  player_->begin_generation(session_.generation(), floor);
}

// Can be called after any change, since it requests only what has not been requested yet.
void ReaderController::pump() {
  if (!is_active(session_.phase()) || chunks_.empty()) return;
  const int last = static_cast<int>(chunks_.size()) - 1;
  // Looks one chunk beyond the later of the playing chunk and the floor. Before playback with
  // floor 0 this is max(-1, 0) + 1 = 1, so chunks 0 and 1 are requested; while chunk 3 of 10
  // plays, the ceiling is 4.
  const int ceiling = std::min(std::max(playing_index_, floor_) + 1, last);
  for (int index = floor_; index <= ceiling; ++index) {
    // Counted afresh on each pass, because make_request adds to requested_ as the loop runs.
    int in_flight = 0;
    for (int requested : requested_)
      if (!completed_.count(requested)) ++in_flight;
    if (in_flight >= MAX_CONCURRENT_REQUESTS) break;
    // Stops instead of skipping, so speech is requested in reading order. on_translation pumps
    // again once the text is there.
    if (chunks_[index].text.isEmpty()) break;
    if (!requested_.count(index)) make_request(index);
  }
  // The player is told the session is complete only once, and not while more text may still be
  // appended. An untranslated placeholder is never in completed_, so it holds this back too.
  if (!session_marked_ && !awaiting_rest_ && !filter_pending()) {
    bool all = true;
    for (int index = floor_; index <= last; ++index) {
      if (!completed_.count(index)) {
        all = false;
        break;
      }
    }
    if (all) {
      session_marked_ = true;
      player_->mark_complete(session_.generation());
    }
  }
}

void ReaderController::make_request(int index) {
  const int generation = session_.generation();
  requested_.insert(index);
  // After refused audio the same chunk may be requested again under the same generation. The token
  // tells the two requests apart, so a late answer to the first is ignored.
  const int token = ++next_token_;
  request_token_[index] = token;
  const QString text = chunks_[index].text;
  const QString voice = o_.settings ? o_.settings->reader_voice : QStringLiteral("Kore");
  const QString language = tts_language();
  CancelEventPtr cancel = cancel_event_;
  auto speak = o_.tts;
  auto key = o_.key;
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  UsageCallback usage = usage_poster();
  run_reader_job([=] {
    std::optional<TTSChunk> audio;
    std::optional<TTSStreamError> failure;
    bool failed = false;
    try {
      if (!speak) throw TTSStreamError(TTS_UNAVAILABLE_MESSAGE);
      const QString token_text = key ? key() : QString();
      audio = speak(token_text, text, voice, language, generation, cancel, usage,
                    [mailbox, self, generation, index, token](const QByteArray& pcm, const Json& metadata) {
                      // Partial audio goes through the same mailbox as the final answer, so the
                      // job itself never touches the ledger or the player.
                      mailbox->post([self, generation, index, token, pcm, metadata] {
                        if (self) self->on_partial(generation, index, token, pcm, metadata);
                      });
                    });
    } catch (const TTSStreamError& error) {
      failure = error;
      failed = true;
    } catch (...) {
      failed = true;
    }
    mailbox->post([self, generation, index, token, audio, failure, failed] {
      if (self) self->on_speech(generation, index, token, audio, failure, failed);
    });
  });
}

void ReaderController::on_partial(int generation, int index, int token, const QByteArray& pcm, const Json& metadata) {
  if (!session_.accepts(generation) || index < 0 || index >= static_cast<int>(chunks_.size())) return;
  auto owner = request_token_.find(index);
  // A partial that arrives after its chunk was completed is dropped as well, since the full audio
  // has already been absorbed.
  if (owner == request_token_.end() || owner->second != token || completed_.count(index)) return;
  if (index == floor_ && !first_audio_at_) first_audio_at_ = monotonic_now();
  player_->absorb(index, pcm, metadata, generation, false, static_cast<int>(unicode::length(chunks_[index].text)));
  // insert().second is true only for the first piece of a chunk, so later pieces do not pump.
  if (first_partial_seen_.insert(index).second) pump();
}

void ReaderController::on_speech(int generation, int index, int token, std::optional<TTSChunk> audio,
                                  std::optional<TTSStreamError> failure, bool failed) {
  const bool valid = index >= 0 && index < static_cast<int>(chunks_.size());
  // Comes before the stale checks, so audio that arrives after its generation has passed still
  // gets a usage row, marked cancelled.
  if (!failed && audio) {
    const QString text = valid ? chunks_[index].text : QString();
    record_tts(*audio, text, session_.accepts(generation) ? QStringLiteral("completed") : QStringLiteral("cancelled"),
                QStringLiteral("tts"));
  }
  if (!session_.accepts(generation) || !valid) return;
  auto owner = request_token_.find(index);
  if (owner == request_token_.end() || owner->second != token) return;
  if (failed || !audio || audio->pcm.isEmpty()) {
    if (failure && failure->request_id) {
      diagnostics::Fields fields{{"generation", generation},     {"chunk", index},
                                 {"playing_chunk", playing_index_}, {"position_ms", media_ms_}};
      if (failure->status) fields.push_back({"status", *failure->status});
      if (failure->upstream_status) fields.push_back({"upstream_status", *failure->upstream_status});
      fields.push_back({"code", failure->code ? failure->code->toStdString() : std::string("unknown")});
      diagnostics::record(*failure->request_id, QStringLiteral("playback_failed"), fields);
    }
    report_error(speech_failure(failure, SPEECH_UNAVAILABLE));
    return;
  }
  if (completed_.count(index)) return;
  if (index == floor_ && !first_audio_at_) first_audio_at_ = monotonic_now();
  if (!player_->absorb(index, audio->pcm, audio->metadata, generation, true,
                       static_cast<int>(unicode::length(chunks_[index].text)))) {
    // Refused audio must not hold a slot for ever: an index already passed counts as done, any other
    // is asked for again once the scheduler reaches it.
    if (playing_index_ >= 0 && index < playing_index_) {
      completed_.insert(index);
    } else {
      requested_.erase(index);
      request_token_.erase(index);
      first_partial_seen_.erase(index);
    }
    return;
  }
  // Must precede pump, which counts requested but uncompleted chunks; otherwise this one would
  // still take up a slot.
  completed_.insert(index);
  pump();
  if (o_.aligner && o_.settings && o_.settings->reader_word_alignment) {
    alignment_pending_.push_back({index, *audio});
    pump_alignment();
  }
}

// Only codes that is_actionable_tts_code accepts get their own message; other failures show the
// caller's fallback.
QString ReaderController::speech_failure(const std::optional<TTSStreamError>& failure, const QString& fallback) const {
  if (failure && failure->code && is_actionable_tts_code(*failure->code)) return tts_message(*failure->code);
  return fallback;
}

void ReaderController::on_playback_started(int index) {
  // Previews use the same player, so their start is reported separately and leaves the session's
  // state alone.
  if (preview_active_) {
    emit preview_state(preview_target_.first, preview_target_.second, QStringLiteral("playing"));
    return;
  }
  if (session_.accepts(session_.generation()) && session_.phase() == ReaderPhase::buffering && index >= 0 &&
      index < static_cast<int>(chunks_.size())) {
    log_start_timing();
    playing_index_ = index;
    // Holds the first audio when the language chooser is open or the reader was not playing before
    // a switch. pump still runs, so the next chunk is fetched during the pause.
    if (chooser_open_ || !resume_after_switch_) {
      player_->pause();
      set_state(ReaderPhase::paused);
      set_overlay_phase(ReaderPhase::paused);
      set_overlay_sentence(index);
      pump();
      return;
    }
    set_state(ReaderPhase::reading);
    set_overlay_phase(ReaderPhase::reading);
    set_overlay_sentence(index);
    failed_chunk_.reset();
  }
  pump();
}

// Splits the wait since the pick into three spans. Picked at 10.0, text at 11.5, audio at 13.0 and
// playing at 13.2 logs 1.50, 1.50 and 0.20. Without a first audio time, the second span runs until
// now and the third is 0. Clearing picked_at_ at the end gives one line per pick.
void ReaderController::log_start_timing() {
  if (!picked_at_ || !content_at_) return;
  const double now = monotonic_now();
  const double pick_to_text = *content_at_ - *picked_at_;
  const double text_to_audio = (first_audio_at_ ? *first_audio_at_ : now) - *content_at_;
  const double audio_to_play = first_audio_at_ ? now - *first_audio_at_ : 0.0;
  const QString source = content_ ? upper_name(source_text(content_->source())) : QStringLiteral("?");
  log::warning(QString::asprintf(
      "reader timing: pick_to_text=%.2f text_to_audio=%.2f audio_to_play=%.2f source=%s chunks=%d chars=%d "
      "first_chars=%d rate=%.2f",
      pick_to_text, text_to_audio, audio_to_play, source.toUtf8().constData(), static_cast<int>(chunks_.size()),
      content_ ? static_cast<int>(unicode::length(content_->text())) : 0,
      chunks_.empty() ? 0 : static_cast<int>(unicode::length(chunks_.front().text)), player_->rate()));
  picked_at_.reset();
}

void ReaderController::on_chunk_changed(int index) {
  if (index >= 0 && index < static_cast<int>(chunks_.size())) {
    set_overlay_sentence(index);
    if (session_.accepts(session_.generation())) playing_index_ = index;
    // The anchor only moves forward here, and timings are kept for its direct neighbours: anchor 5
    // keeps chunks 4, 5 and 6. Erasing through the returned iterator keeps the loop valid.
    alignment_anchor_ = std::max(alignment_anchor_, index);
    for (auto it = word_timings_.begin(); it != word_timings_.end();) {
      if (it->first < alignment_anchor_ - 1 || it->first > alignment_anchor_ + 1) it = word_timings_.erase(it);
      else ++it;
    }
    pump_alignment();
    filter_progress(index);
  }
  pump();
}

}  // namespace vesk::reader
