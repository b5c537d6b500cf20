// The reader controller's card: its screen, phase, sentence and level, and the word timings that mark the spoken word.
#include "reader/reader_controller_internal.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace vesk::reader {

// The card is built on the first call and kept until hide_overlay moves it out, so a later call
// only refreshes it. Without content it shows the extracting phase, as when picked calls it before
// any text is known; with content it shows buffering.
void ReaderController::show_overlay(const std::optional<ReaderContent>& content) {
  if (!overlay_ && o_.overlay_factory) {
    overlay_ = o_.overlay_factory(uses_reduced_motion());
    if (overlay_) {
      // The callbacks are stored in the card, so they test this QPointer first: a button pressed
      // after the controller is gone does nothing.
      QPointer<ReaderController> self(this);
      overlay_->on_previous = [self] { if (self) self->player_->previous(); };
      overlay_->on_pause = [self] { if (self) self->pause(); };
      overlay_->on_resume = [self] { if (self) self->resume(); };
      overlay_->on_play = [self] { if (self) self->replay(); };
      overlay_->on_next = [self] { if (self) self->player_->next(); };
      overlay_->on_stop = [self] { if (self) self->cancel(); };
      overlay_->on_speed = [self](double rate) { if (self) self->set_speed(rate); };
      overlay_->on_language = [self] { if (self) emit self->language_chooser_requested(); };
    }
  }
  if (!overlay_) return;
  overlay_->set_content(content);
  bool available = false;
  // A check that throws counts as no translation, and the card is still shown.
  try {
    available = o_.translation_available && o_.translation_available();
  } catch (...) {
  }
  overlay_->set_translation_available(available);
  overlay_->set_output_language(output_language_);
  overlay_->set_voice(o_.settings ? o_.settings->reader_voice : QStringLiteral("Kore"));
  overlay_->set_text_visible(o_.settings ? o_.settings->show_reader_text : true);
  const double speed = o_.settings ? o_.settings->reader_speed : 1.0;
  player_->set_rate(speed);
  overlay_->set_speed(speed);
  overlay_->set_phase(content ? ReaderPhase::buffering : ReaderPhase::extracting, QString());
  if (QScreen* screen = overlay_screen()) overlay_->place_on_screen(screen);
  overlay_->show();
}

// The screens are tried in order: the picker's by name, the target's, the one under the cursor,
// then the primary. A name that matches no connected screen, or a target lookup that throws, moves
// on to the next.
QScreen* ReaderController::overlay_screen() const {
  if (selection_) {
    const QString name = selection_->snapshot().screen_name;
    for (QScreen* screen : QGuiApplication::screens())
      if (screen->name() == name) return screen;
  }
  try {
    if (o_.target) {
      if (QScreen* screen = capture::screen_for_target(o_.target())) return screen;
    }
  } catch (...) {
  }
  if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) return screen;
  return QGuiApplication::primaryScreen();
}

void ReaderController::set_overlay_phase(ReaderPhase phase, const QString& message) {
  if (overlay_) overlay_->set_phase(phase, message);
}

void ReaderController::set_overlay_sentence(int index) {
  // Reset even when the index is out of range. on_alignment marks a word from this value, so a
  // position left from the sentence before would mark the wrong word.
  media_ms_ = 0;
  if (overlay_ && index >= 0 && index < static_cast<int>(chunks_.size())) {
    overlay_->set_sentence(chunks_[index].text);
    overlay_->set_word(-1);
  }
}

void ReaderController::hide_overlay(bool animated) {
  // The card leaves overlay_ before its dismissal starts, so a show_overlay meanwhile builds a new
  // one. During the animation retiring_ owns it.
  std::shared_ptr<Card> card = std::move(overlay_);
  overlay_.reset();
  if (card) {
    retiring_.push_back(card);
    if (animated) {
      QPointer<ReaderController> self(this);
      // The callback is handed to the card itself, so it holds the card weakly; a strong pointer
      // kept there could keep the card alive through its own callback.
      std::weak_ptr<Card> weak = card;
      card->dismiss([self, weak] {
        if (!self) return;
        auto retired = weak.lock();
        auto found = std::find(self->retiring_.begin(), self->retiring_.end(), retired);
        // finish_retiring_overlays may have destroyed the card already. Only the side that takes
        // it out of retiring_ destroys it.
        if (retired && found != self->retiring_.end()) {
          self->retiring_.erase(found);
          retired->destroy();
        }
      });
    }
  }
  if (!animated) finish_retiring_overlays();  // hides and deletes this card and every one still retiring
}

void ReaderController::finish_retiring_overlays() {
  // The list is moved out first, so a dismiss callback that runs during hide or destroy finds
  // retiring_ empty and cannot change the vector this loop walks.
  auto cards = std::move(retiring_);
  retiring_.clear();
  for (auto& card : cards) {
    card->hide();
    card->destroy();
  }
}

void ReaderController::on_audio_level(double level) {
  if (preview_active_ || !overlay_) return;
  // Outside the reading phase a level is passed on as 0.0 instead of being dropped, so the card
  // does not keep the last one.
  overlay_->set_audio_level(session_.phase() == ReaderPhase::reading ? level : 0.0);
}

void ReaderController::on_media_position(int index, double ms) {
  if (preview_active_ || !overlay_ || session_.phase() != ReaderPhase::reading || index != playing_index_) return;
  media_ms_ = ms;
  const bool on = o_.settings && o_.settings->reader_word_alignment;
  auto found = word_timings_.find(index);
  overlay_->set_word(on && found != word_timings_.end() ? alignment::word_at(found->second, ms) : -1);
}

void ReaderController::pump_alignment() {
  if (!o_.aligner || !o_.settings || !o_.settings->reader_word_alignment) {
    alignment_pending_.clear();
    return;
  }
  while (!alignment_pending_.empty()) {
    auto& [index, audio] = alignment_pending_.front();
    // Audio more than one sentence behind the anchor is no longer worth aligning: with the anchor
    // at 5, sentence 3 is dropped and 4 is kept.
    if (index < std::max(0, alignment_anchor_ - 1) || !session_.accepts(session_.generation())) {
      alignment_pending_.erase(alignment_pending_.begin());
      continue;
    }
    if (alignment_jobs_.size() >= MAX_CONCURRENT_REQUESTS) break;
    // index and audio refer into the front entry, so what the job needs is copied before the erase
    // below destroys that entry.
    const int generation = session_.generation();
    const int chunk = index;
    const int token = request_token_.count(chunk) ? request_token_[chunk] : 0;
    const TTSChunk taken = audio;
    alignment_pending_.erase(alignment_pending_.begin());
    alignment_jobs_.insert({generation, chunk, token});
    const QString text = chunks_[chunk].text;
    auto align = o_.aligner;
    auto key = o_.key;
    CancelEventPtr cancel = cancel_event_;
    MailboxPtr mailbox = mailbox_;
    QPointer<ReaderController> self(this);
    UsageCallback usage = usage_poster();
    run_alignment([=] {
      std::vector<alignment::Timing> timings;
      try {
        timings = align(key ? key() : QString(), text, taken.pcm, taken.metadata, cancel, usage);
      } catch (...) {
        // A failure is posted as empty timings, because on_alignment must run for the job's slot
        // to be freed.
        timings.clear();
      }
      mailbox->post([self, generation, chunk, token, timings] {
        if (self) self->on_alignment(generation, chunk, token, timings);
      });
    });
  }
}

void ReaderController::on_alignment(int generation, int index, int token, std::vector<alignment::Timing> timings) {
  auto job = alignment_jobs_.find({generation, index, token});
  if (job == alignment_jobs_.end()) return;
  // The slot is freed before the result is judged, so a stale result also makes room for the next
  // job.
  alignment_jobs_.erase(job);
  const bool on = o_.settings && o_.settings->reader_word_alignment;
  // The timings are kept only if the sentence still has the token the job started with and lies
  // within one of the anchor. With the anchor at 5 that is 4 to 6, or 5 to 6 when floor_ is 5.
  auto owner = request_token_.find(index);
  if (on && session_.accepts(generation) && owner != request_token_.end() && owner->second == token &&
      index >= std::max(floor_, alignment_anchor_ - 1) && index <= alignment_anchor_ + 1) {
    word_timings_[index] = timings;
    if (index == playing_index_ && overlay_) overlay_->set_word(alignment::word_at(timings, media_ms_));
  }
  pump_alignment();
}

// Running jobs stay in alignment_jobs_ and count towards the limit until their results arrive.
void ReaderController::clear_alignment() {
  alignment_pending_.clear();
  word_timings_.clear();
}

}  // namespace vesk::reader
