// The reader controller's construction, workers and mailbox, the chord and start, the transport, cancel and close.
#include "reader/reader_controller_internal.h"

#include "core/log.h"
#include "core/threads.h"
#include "core/unicode.h"
#include "records/languages.h"

#include <QMetaObject>

#include <algorithm>
#include <chrono>

namespace vesk::reader {

// --- the hosted clients as the controller calls them ---

Speak speak_with(std::shared_ptr<GeminiTTS> tts) {
  // The lambda owns a share of the client, so the client lives as long as any copy of the
  // callable, even one held by a worker in the middle of a call.
  return [tts](const QString& key, const QString& text, const QString& voice, const QString& language, int generation,
               const CancelEventPtr& cancel, const UsageCallback& usage, const GeminiTTS::PartialCallback& partial) {
    return tts->stream(key, text, voice, language, generation, cancel, usage, partial);
  };
}

See see_with(std::shared_ptr<VisualReader> visual) {
  return [visual](const QString& key, const std::vector<CaptureFrame>& frames, int generation,
                  const CancelEventPtr& cancel, const UsageCallback& usage,
                  const VisualReader::PartialCallback& partial) {
    return visual->extract(key, frames, generation, cancel, usage, partial);
  };
}

Align align_with(std::shared_ptr<alignment::GeminiAlignment> aligner) {
  return [aligner](const QString& key, const QString& text, const QByteArray& pcm, const Json& metadata,
                   const CancelEventPtr& cancel, const UsageCallback& usage) {
    return aligner->align(key, text, pcm, metadata, cancel, usage);
  };
}

Translate translate_with(std::shared_ptr<text::translation::Translator> translator) {
  return [translator](const text::translation::TextUnit& unit, const QString& target, const QString& context,
                      const CancelEventPtr& cancel) {
    // The unit travels as a list of one; "und" is the standard tag for an undetermined language.
    return translator->translate({unit}, QStringLiteral("reader"), QStringLiteral("und"), target, context, QString(),
                                 cancel);
  };
}

// --- the worker runner ---

struct WorkerRunner::Shared {
  // Guards the fields below. Each worker holds the whole struct by shared pointer, so a detached
  // one can still lock it after the runner is destroyed.
  std::mutex mutex;
  std::condition_variable idle;
  // Counts a job from before its thread is spawned until the worker's last locked step; close()
  // waits for 0.
  int running = 0;
  std::vector<std::thread> finished;  // threads whose job ended, joined at the next run or close
  std::map<std::thread::id, std::thread> threads;
};

WorkerRunner::WorkerRunner() : shared_(std::make_shared<Shared>()) {}

WorkerRunner::~WorkerRunner() { close(0.0); }

void WorkerRunner::run(Job job) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(shared_->mutex);
    done.swap(shared_->finished);
    ++shared_->running;
  }
  // The jobs of these threads have returned, so a join waits only for the thread's last steps. It
  // happens outside the lock, which other workers need in order to finish.
  for (std::thread& thread : done) thread.join();
  std::shared_ptr<Shared> shared = shared_;
  std::lock_guard lock(shared->mutex);  // the body waits for its own entry before it ends
  std::thread thread = spawn_thread(QStringLiteral("Vesk reader worker"), [shared, job = std::move(job)] {
    boundary([&] { job(); });
    std::lock_guard lock(shared->mutex);
    auto found = shared->threads.find(std::this_thread::get_id());
    // A thread cannot join itself, so it hands its handle to `finished` for the next run() or
    // close(). After close() has detached it the entry is gone, and only the count is left to
    // lower.
    if (found != shared->threads.end()) {
      shared->finished.push_back(std::move(found->second));
      shared->threads.erase(found);
    }
    --shared->running;
    shared->idle.notify_all();
  });
  // Read before the move, because a moved-from std::thread no longer carries its id.
  const auto id = thread.get_id();
  shared->threads.emplace(id, std::move(thread));
}

bool WorkerRunner::close(double timeout) {
  std::vector<std::thread> done;
  bool idle = false;
  {
    std::unique_lock lock(shared_->mutex);
    // A timeout of zero or less still tests the count once, so an idle runner returns true without
    // waiting.
    idle = shared_->idle.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout)),
                                  [&] { return shared_->running == 0; });
    // Destroying a joinable std::thread terminates the process, so finished handles are taken out
    // to be joined and the rest are detached before the map is cleared.
    done.swap(shared_->finished);
    // Jobs still running hold only their own shared state; they end by themselves.
    for (auto& [id, thread] : shared_->threads) thread.detach();
    shared_->threads.clear();
  }
  for (std::thread& thread : done) thread.join();
  return idle;
}

int WorkerRunner::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

// The lock spans both the test and the queuing, so once close() has returned no worker can reach
// the receiver. Calls queued earlier are dropped by Qt when the receiver is destroyed.
void Mailbox::post(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (receiver_) QMetaObject::invokeMethod(receiver_, std::move(call), Qt::QueuedConnection);
}

void Mailbox::close() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
}

// --- construction ---

ReaderController::ReaderController(Options options)
    : QObject(options.parent), o_(std::move(options)), clock_(o_.clock ? o_.clock : SystemClock::shared()) {
  qRegisterMetaType<vesk::reader::ReaderPhase>("vesk::reader::ReaderPhase");
  mailbox_ = std::make_shared<Mailbox>(this);
  if (!o_.split) {
    o_.split = [](const QString& text) { return split_reading(text); };
    run_split_ = [](const QString& text) { return split_reading(text, 550, 550); };
  } else {
    run_split_ = o_.split;
  }
  // Fills in empty options so that later code can call them without a test. Settings, target,
  // capture and selector_factory may stay empty; start() tests those itself.
  if (!o_.accessibility) o_.accessibility = std::make_shared<accessibility::ReaderAccessibility>();
  if (!o_.status) o_.status = [](const QString&) {};
  if (!o_.process_of) o_.process_of = [](os::Hwnd window) { return platform::process_name(window); };
  if (!o_.keyboard_language)
    o_.keyboard_language = [] { return langs::language_for_layout(platform::foreground_layout()); };
  player_ = o_.player ? o_.player : new ReaderPlayer(nullptr, {}, this);
  connect(player_, &ReaderPlayer::chunk_changed, this, &ReaderController::on_chunk_changed);
  connect(player_, &ReaderPlayer::waiting_changed, this, &ReaderController::on_waiting_changed);
  connect(player_, &ReaderPlayer::started, this, &ReaderController::on_playback_started);
  connect(player_, &ReaderPlayer::media_position, this, &ReaderController::on_media_position);
  connect(player_, &ReaderPlayer::audio_level, this, &ReaderController::on_audio_level);
  connect(player_, &ReaderPlayer::finished, this, &ReaderController::playback_finished);
  connect(player_, &ReaderPlayer::error, this, &ReaderController::player_error);
  if (!o_.scheduler) o_.scheduler = live_edit::qt_scheduler();
}

ReaderController::~ReaderController() {
  // Closed first, so a worker that ends during the teardown cannot post to a controller that is
  // going away. The runner's zero timeout below detaches running jobs instead of holding up the UI
  // thread.
  mailbox_->close();
  for (auto& card : retiring_) card->destroy();
  if (overlay_) overlay_->destroy();
  if (selection_) selection_->dispose();
  runner_.close(0.0);
}

// A voice preview counts as active too, so start() refuses a reading until the preview has ended.
bool ReaderController::active() const { return preview_active_ || is_active(session_.phase()); }

void ReaderController::run_reader_job(Job job) {
  if (o_.work) o_.work(std::move(job));
  else runner_.run(std::move(job));
}

void ReaderController::run_alignment(Job job) {
  if (o_.alignment_work) o_.alignment_work(std::move(job));
  else run_reader_job(std::move(job));
}

bool ReaderController::uses_reduced_motion() const {
  try {
    return o_.reduced_motion && o_.reduced_motion();
  } catch (...) {
    return false;
  }
}

QString ReaderController::language_of(const QString& text) const {
  return langs::language_of_text(text, keyboard_language_);
}

void ReaderController::set_state(ReaderPhase phase) {
  session_.transition(phase);
  emit state_changed(session_.phase());
}

void ReaderController::dispose_picker() {
  if (selection_) {
    // Taken out of selection_ before dispose(), so a callback fired during the disposal finds that
    // its picker is no longer current and does nothing. The local pointer keeps the object alive
    // until dispose() returns.
    auto picker = std::move(selection_);
    selection_.reset();
    picker->dispose();
  }
}

// --- the chord ---

bool ReaderController::toggle() {
  switch (session_.phase()) {
    case ReaderPhase::selecting: return cancel();
    case ReaderPhase::reading: pause(); return true;
    case ReaderPhase::paused: resume(); return true;
    // Phases without a case of their own, such as buffering, land here too; start() refuses by
    // itself while active() is true.
    default: return start();
  }
}

bool ReaderController::start() {
  if (o_.settings && !o_.settings->reader_enabled) {
    o_.status(DISABLED);
    return false;
  }
  if (active()) return false;
  // What a previous reading left goes first, the card without animation so the capture misses it.
  dispose_picker();
  hide_overlay(false);
  player_->stop();
  cancel_event_->set();
  cancel_translations();
  // Jobs of the previous reading keep the old event, which stays set. Without a fresh one the new
  // reading would begin already cancelled.
  cancel_event_ = CancelEvent::make();
  content_.reset();
  chunks_.clear();
  units_.clear();
  source_units_.clear();
  failed_chunk_.reset();
  close_filter();

  // Read once per reading; language_of() passes it along with each text. An empty answer or an
  // exception gives en-US.
  try {
    keyboard_language_ = o_.keyboard_language();
    if (keyboard_language_.isEmpty()) keyboard_language_ = QStringLiteral("en-US");
  } catch (...) {
    keyboard_language_ = QStringLiteral("en-US");
  }

  std::optional<accessibility::AccessibilityResult> highlight;
  // The highlighted selection is optional: a blank text or a failed lookup leaves it empty and the
  // start goes on.
  try {
    auto found = o_.accessibility->focused_selection(0.25);
    if (found && !blank(found->text)) highlight = std::move(found);
  } catch (...) {
  }

  platform::Target target;
  capture::MonitorSnapshot snapshot;
  try {
    // Missing functions take the same path as a failed capture: one log entry, one status message
    // and false.
    if (!o_.target || !o_.capture) throw capture::CaptureError(capture::NO_SCREEN);
    target = o_.target();
    snapshot = o_.capture(target);
  } catch (...) {
    log::warning(QStringLiteral("reader start failed ") + describe_current());
    o_.status(CAPTURE_FAILED);
    return false;
  }

  // If the mapping fails, only the rectangles are lost; the highlighted text is still kept.
  std::vector<QRectF> highlight_rects;
  if (highlight && !highlight->rects.empty()) {
    try {
      highlight_rects = capture::to_overlay_rects(snapshot, highlight->rects);
    } catch (...) {
      highlight_rects.clear();
    }
  }

  // The session moves only once the capture has succeeded. The failure return above leaves its
  // phase alone, though the previous reading's content is already cleared by then.
  extraction_generation_ = session_.begin_selecting();
  reset_translation_state();
  emit state_changed(session_.phase());

  highlight_ = std::move(highlight);
  target_ = target;
  pick_.reset();
  region_frame_.reset();
  picked_at_.reset();
  content_at_.reset();
  first_audio_at_.reset();
  awaiting_rest_ = false;

  if (o_.selector_factory) {
    // The flag and the rectangles are separate because a highlight can have text but no rectangles
    // that could be mapped.
    PickerRequest request{snapshot, target, highlight_.has_value(), highlight_rects, uses_reduced_motion()};
    selection_ = o_.selector_factory(request);
  }
  if (selection_) {
    // The picker's callbacks hold a weak reference to it: they act only while it is the current one.
    std::weak_ptr<Picker> weak = selection_;
    // Holding a shared pointer here would make the picker own itself through its callbacks.
    // Comparing with selection_ also silences an old picker that something else still keeps alive.
    auto current = [this, weak] {
      auto picker = weak.lock();
      return picker && picker == selection_;
    };
    selection_->on_picked = [this, current](const ReaderPick& pick) {
      if (current()) picked(pick);
    };
    selection_->on_cancelled = [this, current] {
      if (current()) cancel();
    };
    selection_->on_hovered = [this, current](QPoint point) {
      if (current()) pointer_hovered(point);
    };
    selection_->on_dragged = [this, current](QPoint from, QPoint to) {
      if (current()) dragged(from, to);
    };
    selection_->show();
  }

  o_.accessibility->open_text_map(target.hwnd, session_.generation(), [](bool) {});
  if (filter_wanted() && o_.filter_warm) {
    // The job gets a copy of the function and so never refers to the controller. A failed warm-up
    // is ignored, as start() does not depend on its result.
    auto warm = o_.filter_warm;
    run_reader_job([warm] {
      try {
        warm();
      } catch (...) {
      }
    });
  }
  if (o_.visual_warm) {
    auto warm = o_.visual_warm;
    run_reader_job([warm] {
      try {
        warm();
      } catch (...) {
      }
    });
  }
  return true;
}

// --- transport ---

void ReaderController::pause() {
  if (session_.phase() != ReaderPhase::reading) return;
  player_->pause();
  set_state(ReaderPhase::paused);
  set_overlay_phase(ReaderPhase::paused);
}

void ReaderController::resume() {
  // Set before the phase test, so a resume asked for outside the paused phase is still remembered
  // although nothing plays at once.
  resume_after_switch_ = true;
  if (session_.phase() != ReaderPhase::paused) return;
  player_->play();
  set_state(ReaderPhase::reading);
  set_overlay_phase(ReaderPhase::reading);
}

void ReaderController::retry() {
  // failed_chunk_ is set only when an error finds chunks to speak, so an error that came before
  // any text cannot be retried here.
  if (session_.phase() != ReaderPhase::error || !failed_chunk_) return;
  cancel_event_->set();
  cancel_event_ = CancelEvent::make();
  resume_after_switch_ = true;
  session_.begin_buffering();
  reset_ledger(*failed_chunk_);
  emit state_changed(session_.phase());
  set_overlay_phase(ReaderPhase::buffering);
  schedule_translations();
  // Comes last, once the new cancel event, phase and ledger are in place.
  pump();
}

// After an error this continues from the failed chunk. After success it goes back to chunk 0 using
// the chunks still held, without another capture.
void ReaderController::replay() {
  if (session_.phase() == ReaderPhase::error) {
    retry();
    return;
  }
  if (session_.phase() != ReaderPhase::success) return;
  player_->stop();
  cancel_event_->set();
  cancel_event_ = CancelEvent::make();
  session_.begin_buffering();
  failed_chunk_.reset();
  reset_ledger(0);
  emit state_changed(session_.phase());
  set_overlay_phase(ReaderPhase::buffering);
  if (overlay_ && !chunks_.empty()) overlay_->set_sentence(chunks_.front().text);
  pump();
}

void ReaderController::set_speed(double rate) {
  // A rate the player refuses is not stored. If save() throws, the new rate still holds in the
  // player and in the settings in memory.
  if (!player_->set_rate(rate)) return;
  if (o_.settings) {
    o_.settings->reader_speed = rate;
    try {
      o_.settings->save();
    } catch (...) {
    }
  }
}

// Previews and readings share one player and its signals, so preview_active_ decides whose end
// this is.
void ReaderController::playback_finished() {
  if (preview_active_) {
    finish_preview(QString());
    return;
  }
  on_finished();
}

void ReaderController::on_finished() {
  const ReaderPhase phase = session_.phase();
  // An end reported in any other phase, for instance after a cancel, must not turn into a success.
  if (phase != ReaderPhase::reading && phase != ReaderPhase::paused) return;
  set_state(ReaderPhase::success);
  // Stops whatever jobs of this reading still run. The event stays set, which is why replay()
  // makes a new one before it pumps.
  cancel_event_->set();
  clear_alignment();
  // A vision rest that failed after the head ends the reading with what was heard, and says why.
  set_overlay_phase(ReaderPhase::success, vision_rest_failed_ ? QString(VISION_FAILED) : QString());
  if (vision_rest_failed_) o_.status(VISION_FAILED);
}

void ReaderController::player_error(const QString& message) {
  // The player's fixed code is replaced by a sentence for the user, and other messages pass
  // unchanged. An error that arrives with neither a preview nor a reading active is dropped.
  const bool coded = message == QLatin1String(PLAYBACK_FAILED_CODE);
  if (preview_active_) {
    finish_preview(coded ? QString(PREVIEW_UNAVAILABLE) : message);
    return;
  }
  if (active()) report_error(coded ? QString(SPEECH_UNAVAILABLE) : message);
}

// Ends the reading in the error phase but keeps content_ and chunks_, which retry() needs to go
// on.
void ReaderController::report_error(const QString& message) {
  // The later of the two is where retry() starts: floor_ 0 with nothing played yet (-1) gives 0,
  // while floor_ 2 with chunk 5 playing gives 5.
  if (!chunks_.empty()) failed_chunk_ = std::max(floor_, playing_index_);
  cancel_event_->set();
  cancel_translations();
  player_->stop();
  // Written before pick_ is cleared and the phase changes, because the entry names both. It
  // records the length of the text, never the text itself.
  log::warning(QString::asprintf(
      "reader error: %s | pick=%s phase=%s source=%s chars=%d", message.toUtf8().constData(),
      pick_ ? upper_name(pick_text(pick_->kind)).toUtf8().constData() : "-",
      upper_name(phase_text(session_.phase())).toUtf8().constData(),
      content_ ? upper_name(source_text(content_->source())).toUtf8().constData() : "-",
      content_ ? static_cast<int>(unicode::length(content_->text())) : 0));
  dispose_picker();
  highlight_.reset();
  pick_.reset();
  region_frame_.reset();
  awaiting_rest_ = false;
  // A second error skips the transition, but the card and the status still receive the new
  // message.
  if (session_.phase() != ReaderPhase::error) session_.fail();
  clear_alignment();
  emit state_changed(session_.phase());
  set_overlay_phase(ReaderPhase::error, message);
  o_.status(message);
}

// Runs in full from any phase and returns true even when there was nothing to stop; close() calls
// it without a test. The cancel event is left set, and start() makes the next one.
bool ReaderController::cancel() {
  cancel_event_->set();
  cancel_translations();
  cancel_preview();
  session_.cancel();
  emit state_changed(session_.phase());
  player_->stop();
  content_.reset();
  chunks_.clear();
  source_units_.clear();
  units_.clear();
  translations_.clear();
  output_language_.reset();
  chooser_open_ = false;
  failed_chunk_.reset();
  highlight_.reset();
  pick_.reset();
  region_frame_.reset();
  awaiting_rest_ = false;
  vision_rest_failed_ = false;
  close_filter();
  // Pointer answers come back with the number they were asked under, so raising it makes those
  // still on their way stale.
  ++pointer_request_;
  o_.accessibility->forget_text_map();
  reset_ledger(0);
  dispose_picker();
  hide_overlay(true);
  return true;
}

void ReaderController::close() {
  cancel();
  // One deadline covers the filter sessions and the workers together. If the joins take 0.7 s of
  // the 1.0 s, the runner gets 0.3 s; once the time is used up, the waits are 0.
  const double deadline = monotonic_now() + CLOSE_FILTERS_S;
  auto closing = std::move(filters_closing_);
  filters_closing_.clear();
  for (auto& session : closing) {
    try {
      session->join(std::max(0.0, deadline - monotonic_now()));
      // Usage of a session that has not yet reported its end is recorded here. An exception skips
      // that session only, and the others are still closed.
      if (auto end = session->end_now()) record_filter_usage(*end);
    } catch (...) {
    }
  }
  finish_retiring_overlays();
  runner_.close(std::max(0.0, deadline - monotonic_now()));
  o_.accessibility->close();
}

}  // namespace vesk::reader
