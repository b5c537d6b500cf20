// The reader controller's read-aloud translation: the output language and the sentences translated ahead.
#include "reader/reader_controller_internal.h"

#include "core/log.h"
#include "core/unicode.h"
#include "records/languages.h"

#include <algorithm>

namespace vesk::reader {

// Switches the reading to another language and translates sentences a little ahead of the voice.
// set_output_language cancels running work, starts a new language in the session and rebuilds the
// chunks around the anchor sentence. schedule_translations then picks sentences,
// dispatch_translation runs each in a job, and on_translation puts the result in place of its
// placeholder chunk, schedules more and pumps speech. Chunk indices change with the language, so
// positions are carried over as sentence ids, which source_at and index_of_source convert.
int ReaderController::source_at(int index) const {
  if (!units_.empty()) {
    if (index >= 0 && index < static_cast<int>(units_.size())) return units_[index].source_id;
    return 0;
  }
  // Without units the chunk is located by its text offset. For chunks of 30, 20 and 40 characters,
  // index 2 starts at 50, and the first sentence ending after 50 is the answer. This relies on
  // chunk lengths adding up to the offsets the sentences use.
  qsizetype before = 0;
  for (int i = 0; i < std::max(0, index) && i < static_cast<int>(chunks_.size()); ++i)
    before += unicode::length(chunks_[i].text);
  for (const auto& sentence : source_units_)
    if (sentence.end > before) return sentence.id;
  return source_units_.empty() ? 0 : source_units_.back().id;
}

int ReaderController::index_of_source(int id) const {
  if (!units_.empty()) return translation::first_unit_of_source(units_, id).value_or(0);
  if (chunks_.empty()) return 0;
  const translation::SourceSentence* sentence = nullptr;
  for (const auto& candidate : source_units_)
    if (candidate.id == id) sentence = &candidate;
  if (!sentence) return 0;
  // The reverse search: with the same 30, 20 and 40, a sentence starting at 50 passes totals 30
  // and 50 and stops at 90, giving index 2. A start beyond the total gives the last chunk.
  qsizetype total = 0;
  for (int i = 0; i < static_cast<int>(chunks_.size()); ++i) {
    total += unicode::length(chunks_[i].text);
    if (total > sentence->start) return i;
  }
  return static_cast<int>(chunks_.size()) - 1;
}

void ReaderController::open_language_chooser() {
  if (chooser_open_) return;
  chooser_open_ = true;
  // Taken as a sentence id, because the chunk index will mean something else after a switch.
  // Before playback, -1 is raised to 0.
  anchor_ = source_at(std::max(0, playing_index_));
  const ReaderPhase phase = session_.phase();
  // Must be read before the pause below changes the phase. Buffering counts as wanting to play,
  // though there is nothing to pause yet.
  play_intent_ = phase == ReaderPhase::reading || phase == ReaderPhase::buffering;
  if (phase == ReaderPhase::reading) {
    player_->pause();
    set_state(ReaderPhase::paused);
    set_overlay_phase(ReaderPhase::paused);
  }
}

void ReaderController::dismiss_language_chooser() {
  if (!chooser_open_) return;
  chooser_open_ = false;
  // A reader that was already paused when the chooser opened stays paused.
  if (play_intent_ && session_.phase() == ReaderPhase::paused) resume();
}

void ReaderController::set_output_language(const std::optional<QString>& target) {
  if (target == output_language_) {
    dismiss_language_chooser();
    return;
  }
  chooser_open_ = false;
  // With no sentences there is nothing to stop or rebuild, so the choice is only kept for the next
  // content.
  if (source_units_.empty()) {
    output_language_ = target;
    return;
  }
  const int anchor = anchor_;
  resume_after_switch_ = play_intent_;
  cancel_translations();
  player_->stop();
  // Running speech jobs hold the old event, so later requests need a fresh one or they would start
  // out cancelled.
  cancel_event_->set();
  cancel_event_ = CancelEvent::make();
  // The order matters from here: rebuild_chunks reads the new language and the emptied
  // translations, and reset_ledger passes the player the generation left by begin_language and
  // needs the new chunks to find the anchor.
  output_language_ = target;
  translations_.clear();
  session_.begin_language();
  rebuild_chunks();
  failed_chunk_.reset();
  reset_ledger(index_of_source(anchor));
  emit state_changed(session_.phase());
  set_overlay_phase(ReaderPhase::buffering,
                     target ? QStringLiteral("Translating to ") + langs::english_name(*target) + QStringLiteral("…")
                            : QString());
  if (overlay_) overlay_->begin_translation_reveal();
  schedule_translations();
  pump();
}

// Emptying the attempts makes late answers fail the lookup in on_translation.
// translation_next_attempt_ is not reset, so an old answer cannot match a newer attempt at the
// same sentence.
void ReaderController::cancel_translations() {
  if (overlay_) overlay_->cancel_translation_reveal();
  for (auto& [id, flag] : translation_cancels_) flag->set();
  translation_cancels_.clear();
  translation_attempts_.clear();
}

void ReaderController::reset_translation_state() {
  // Must return to true, because on_playback_started pauses the first audio while it is false.
  resume_after_switch_ = true;
  output_language_.reset();
  translations_.clear();
  chooser_open_ = false;
}

// Picks up to two sentences from the reading position that are neither translated nor in progress.
// With sentence 4 translated and being read and 5 in progress, it picks 6 and 7. Any that exceed
// the request limit are left for a later call.
void ReaderController::schedule_translations() {
  if (!output_language_ || !o_.translator || !session_.accepts(session_.generation())) return;
  const int start = source_at(std::max(floor_, playing_index_));
  std::vector<int> chosen;
  for (const auto& sentence : source_units_) {
    if (chosen.size() >= 2) break;
    if (sentence.id < start || translations_.count(sentence.id) || translation_cancels_.count(sentence.id)) continue;
    if (blank(sentence.text)) {
      // A blank sentence serves as its own translation: it costs no request and does not count
      // towards the two.
      translations_[sentence.id] = sentence.text;
      continue;
    }
    chosen.push_back(sentence.id);
  }
  for (int id : chosen) {
    if (translation_cancels_.size() >= MAX_CONCURRENT_REQUESTS) break;
    dispatch_translation(id);
  }
}

void ReaderController::dispatch_translation(int id) {
  const int attempt = ++translation_next_attempt_;
  CancelEventPtr flag = CancelEvent::make();
  translation_cancels_[id] = flag;
  translation_attempts_[id] = attempt;
  const int generation = session_.generation();
  const QString target = *output_language_;
  auto translate = o_.translator;
  const translation::SourceSentence sentence = source_units_[id];
  const auto parts = translation::translation_parts(sentence);
  // The previous source sentence is context for the first part; after that, each part gets the
  // source text of the part before it.
  const QString context = id > 0 ? source_units_[id - 1].text : QString();
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  run_reader_job([=] {
    QStringList kept;
    std::optional<QString> code;
    QString before = context;
    for (const auto& [part_id, part_text] : parts) {
      // Checked before each part, so a cancelled sentence makes no further requests. Leaving here
      // also skips the failure row below, as no call was made.
      if (flag->is_set()) {
        code = QStringLiteral("cancelled");
        break;
      }
      try {
        const auto result = translate({part_id, part_text}, target, before, flag);
        // Posted before the result is checked, so the tokens of an answer without units are still
        // recorded.
        mailbox->post([self, generation, result] {
          if (self) self->record_translation_usage(generation, result);
        });
        if (result.units.empty()) throw text::translation::TranslationError(QStringLiteral("invalid_response"));
        kept << unicode::strip(result.units.front().text);
        before = part_text;
      } catch (const text::translation::TranslationError& error) {
        code = error.code();
      } catch (...) {
        code = QStringLiteral("upstream");
      }
      if (code) {
        Json event = {{"category", "translation"},
                      {"model", text::translation::MODEL.toStdString()},
                      {"status", flag->is_set() ? "cancelled" : "failed"}};
        mailbox->post([self, event] {
          if (self) self->record_usage(event);
        });
        break;
      }
    }
    std::optional<QString> result;
    // Set only when every part succeeded, so a half-translated sentence is never passed on.
    if (!code) result = kept.join(QLatin1Char(' '));
    mailbox->post([self, generation, id, attempt, result, code] {
      if (self) self->on_translation(generation, id, attempt, result, code);
    });
  });
}

void ReaderController::on_translation(int generation, int id, int attempt, std::optional<QString> result,
                                       std::optional<QString> code) {
  if (!session_.accepts(generation)) return;
  auto current = translation_attempts_.find(id);
  // Accepts only the latest attempt at a sentence that has no translation yet.
  if (current == translation_attempts_.end() || current->second != attempt || translations_.count(id)) return;
  // Released before the failure check, so a failed sentence does not keep its request slot.
  translation_attempts_.erase(current);
  translation_cancels_.erase(id);
  if (!result || code) {
    log::warning(QString::asprintf("reader translate: sentence=%d failed=%s", id,
                                   (code ? *code : QStringLiteral("upstream")).toUtf8().constData()));
    report_error(TRANSLATION_FAILED);
    return;
  }
  translations_[id] = *result;
  const auto placeholder = translation::first_unit_of_source(units_, id);
  if (placeholder && *placeholder < static_cast<int>(chunks_.size()) && chunks_[*placeholder].text.isEmpty()) {
    const int at = *placeholder;
    std::vector<translation::SourceSentence> one;
    for (const auto& sentence : source_units_)
      if (sentence.id == id) one.push_back(sentence);
    // One sentence may grow into several units: a placeholder at 2 with three units fills 2, 3 and
    // 4, and the old chunk 3 moves to 5. pump does not pass an empty chunk, so the chunks that
    // move have not been requested yet. units_ and chunks_ must change together.
    auto grown = translation::reading_units(one, &translations_, output_language_);
    if (grown.empty()) grown.push_back({id, 0, *result, *output_language_});
    units_.erase(units_.begin() + at);
    chunks_.erase(chunks_.begin() + at);
    for (std::size_t i = 0; i < grown.size(); ++i) {
      units_.insert(units_.begin() + at + static_cast<long>(i), grown[i]);
      chunks_.insert(chunks_.begin() + at + static_cast<long>(i), ReadingChunk{grown[i].text});
    }
    if (at == floor_ && overlay_) overlay_->set_sentence(grown.front().text);
  }
  // A slot is now free and a chunk has its text, so both the translator and the speech pump may
  // have new work.
  schedule_translations();
  pump();
}

// Tokens spent for a generation the session no longer accepts are still recorded, as cancelled. A
// failed write is only logged, so it cannot interrupt the reading.
void ReaderController::record_translation_usage(int generation, const text::translation::TranslationResult& result) {
  if (!o_.usage) return;
  try {
    records::usage::Call call;
    call.metadata = nullptr;
    call.finished = true;
    call.category = QStringLiteral("translation");
    call.model = text::translation::MODEL;
    call.estimate_cost = text::translation::translation_cost(result.input_tokens, result.output_tokens);
    call.status = session_.accepts(generation) ? QStringLiteral("completed") : QStringLiteral("cancelled");
    o_.usage->record(QStringLiteral("translate-") + result.request_id, 0, call);
  } catch (...) {
    log::warning(QStringLiteral("reader: could not record translation usage"));
  }
}

}  // namespace vesk::reader
