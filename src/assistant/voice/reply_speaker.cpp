/*
 * Speaks one reply at a time. `start` launches a worker that publishes growing audio into the
 * single slot of `Shared`; a queued wake brings `take_update` to the speaker's thread, which
 * empties the slot and feeds the player. The player's own signals end the reply through `finished`
 * or `error_step`, and both go through `stop`. Each `stop` raises the shared serial, so whatever
 * an older worker still publishes is dropped. The caller's `generation` is a separate number, kept
 * in `active_` and handed back in the signals.
 */
#include "assistant/voice/reply_speaker.h"

#include "assistant/contracts.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/unicode.h"
#include "records/usage.h"

#include <QMetaObject>

namespace vesk::assistant::voice {

namespace {

// One hand-over from worker to speaker. Absent audio means failure, while an empty byte array is a
// valid early piece, so the two must stay distinct.
struct Update {
  int serial = 0;
  std::optional<QByteArray> audio;  // nothing: a failure
  Json metadata = Json::object();
  bool complete = false;
};

}  // namespace

// What the synthesis thread and the UI thread share: the pending slot, the current serial and the
// speaker to wake (cleared when it goes).
struct ReplySpeaker::Shared {
  std::mutex mutex;
  // Raised by each `stop`, including the one inside `start`: the first reply gets serial 1, its
  // end moves the count to 2, and the next reply gets 3.
  int generation = 0;
  std::optional<Update> pending;
  ReplySpeaker* receiver = nullptr;

  // Under the lock: wakes the speaker's update step through its queue.
  void wake_locked() {
    // The queued call posts to the receiver's event loop, so the worker never runs speaker code
    // while it holds the lock.
    if (receiver) QMetaObject::invokeMethod(receiver, &ReplySpeaker::update_ready, Qt::QueuedConnection);
  }
};

ReplySpeaker::ReplySpeaker(reader::ReaderPlayer* player, Synthesize synthesize, std::shared_ptr<Clock> clock,
                           QObject* parent)
    : QObject(parent),
      player_(player),
      synthesize_(std::move(synthesize)),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      shared_(std::make_shared<Shared>()) {
  shared_->receiver = this;
  connect(this, &ReplySpeaker::update_ready, this, &ReplySpeaker::take_update, Qt::QueuedConnection);
  if (player_) {
    connect(player_, &reader::ReaderPlayer::started, this, [this](int) {
      if (active_) log_status("playback_requested", true);
    });
    connect(player_, &reader::ReaderPlayer::finished, this, [this] {
      if (!active_) return;
      // Copied first because `stop` empties `active_`. The signal goes out last, when the speaker
      // is already idle and a handler may start the next reply.
      const std::int64_t generation = *active_;
      log_status("finished", true);
      stop();
      emit finished(generation);
    });
    connect(player_, &reader::ReaderPlayer::error, this, [this](const QString&) {
      if (active_) error_step();
    });
  }
}

ReplySpeaker::~ReplySpeaker() {
  {
    // Clearing the receiver under the lock means a worker has either posted its wake already or
    // finds no receiver.
    std::lock_guard guard(shared_->mutex);
    shared_->receiver = nullptr;
    ++shared_->generation;
    shared_->pending.reset();
  }
  if (cancel_) cancel_->set();
  // Every reply's cancel flag is set, so each synthesis ends its stream promptly.
  for (Worker& w : threads_) {
    // The lock must be free here: a worker may still need it to publish or to report a failure,
    // and joining while holding it would deadlock.
    if (w.thread.joinable()) w.thread.join();
  }
}

int ReplySpeaker::serial() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->generation;
}

void ReplySpeaker::log_status(const char* status, bool with_seconds) {
  QString line = QStringLiteral("assistant reply status=") + QString::fromLatin1(status);
  if (with_seconds) line += QStringLiteral(" seconds=") + QString::number(clock_->monotonic() - started_at_, 'f', 3);
  log::warning(line);
}

// Joins only workers that have set `done`, so the wait is short. A cancelled worker that is still
// running stays in the list for a later `start` or the destructor.
void ReplySpeaker::join_finished_threads() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void ReplySpeaker::start(std::int64_t generation, const QString& text) {
  if (text.isEmpty() || unicode::is_blank(text) || unicode::length(text) > REPLY_TEXT_LIMIT)
    throw AssistantError(QStringLiteral("reply_limit"));
  // Must come before `serial()` is read: it retires the old reply and yields the number that
  // belongs to this one.
  stop();
  join_finished_threads();
  active_ = generation;
  started_at_ = clock_->monotonic();
  first_audio_ = false;
  log_status("synthesizing", false);
  const int serial = this->serial();
  auto cancel = CancelEvent::make();
  cancel_ = cancel;
  if (player_) player_->begin_generation(serial, 0);

  // The worker gets copies and never captures `this`, so it shares only what `Shared` guards.
  std::shared_ptr<Shared> shared = shared_;
  Synthesize synthesize = synthesize_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [shared, synthesize, text, serial, cancel, done] {
    auto final_seen = std::make_shared<bool>(false);
    const Publish publish = [shared, serial, cancel, final_seen](const QByteArray& pcm, const Json& metadata,
                                                                 bool complete) {
      if (pcm.size() > REPLY_AUDIO_LIMIT) throw AssistantError(QStringLiteral("reply_audio_limit"));
      if (complete && pcm.isEmpty()) throw AssistantError(QStringLiteral("empty_reply_audio"));
      if (complete) *final_seen = true;
      std::lock_guard guard(shared->mutex);
      // `stop` sets the flag and raises the serial under this same lock, so a stale piece cannot
      // slip in after it.
      if (cancel->is_set() || serial != shared->generation) return;
      // One wake serves a filled slot. If three pieces arrive before the speaker's thread runs,
      // one wake is posted and `take_update` sees only the third, which contains the other two.
      const bool was_empty = !shared->pending.has_value();
      shared->pending = Update{serial, pcm, metadata.is_object() ? metadata : Json::object(), complete};
      if (was_empty) shared->wake_locked();
    };
    try {
      synthesize(text, serial, cancel, publish);
      // A synthesis that returns without a complete piece counts as failed; otherwise the player
      // would wait for an end that never comes.
      if (!cancel->is_set() && !*final_seen) throw AssistantError(QStringLiteral("incomplete_reply_audio"));
    } catch (...) {
      const auto failure = std::current_exception();
      std::lock_guard guard(shared->mutex);
      if (!cancel->is_set() && serial == shared->generation) {
        // Replaces even an unplayed piece. The wake is unconditional; if an earlier one is still
        // queued, the second finds the slot empty and returns.
        shared->pending = Update{serial, std::nullopt, Json::object(), true};
        log_failure(QStringLiteral("reply_synthesis"), failure);
        shared->wake_locked();
      }
    }
    done->store(true);
  };
  try {
    threads_.push_back({spawn_thread(QStringLiteral("Vesk reply synthesis"), body), done});
  } catch (...) {
    // A thread that cannot start takes the ordinary failure path, so `failed` is emitted from
    // within `start`.
    error_step();
  }
}

void ReplySpeaker::stop() {
  {
    std::lock_guard guard(shared_->mutex);
    if (cancel_) cancel_->set();
    ++shared_->generation;
    shared_->pending.reset();
    active_.reset();
  }
  // Called after the lock is released and with `active_` already empty, so a `finished` or `error`
  // signal raised by stopping is ignored.
  if (player_) player_->stop();
}

void ReplySpeaker::error_step() {
  if (!active_) return;
  const std::int64_t generation = *active_;
  log_status("failed", true);
  stop();
  emit failed(generation);
}

void ReplySpeaker::take_update() {
  std::optional<Update> update;
  {
    std::lock_guard guard(shared_->mutex);
    update = std::move(shared_->pending);
    // A moved-from optional still holds a value. Without this reset the slot would look full and
    // `publish` would post no further wake.
    shared_->pending.reset();
    if (!update || update->serial != shared_->generation || !cancel_ || cancel_->is_set()) return;
  }
  if (!active_) return;
  if (!update->audio) {
    error_step();
    return;
  }
  if (!first_audio_) {
    first_audio_ = true;
    log_status("audio_received", true);
  }
  try {
    // The pointer turns null when the player is destroyed; the reply then fails instead of going
    // silent.
    if (!player_) throw AssistantError(QStringLiteral("playback_failed"));
    player_->absorb(0, *update->audio, update->metadata, update->serial, update->complete);
    if (update->complete) player_->mark_complete(update->serial);
  } catch (...) {
    log_failure(QStringLiteral("reply_playback"), std::current_exception());
    error_step();
  }
}

GeminiReplySynthesis::GeminiReplySynthesis(std::shared_ptr<reader::GeminiTTS> tts, std::function<QString()> credential,
                                           QString voice, QString language,
                                           std::function<void(const Json&)> usage_callback)
    : tts_(std::move(tts)),
      credential_(std::move(credential)),
      voice_(std::move(voice)),
      language_(std::move(language)),
      usage_callback_(std::move(usage_callback)) {}

void GeminiReplySynthesis::set_language(const QString& language) {
  std::lock_guard guard(mutex_);
  // The synthesis thread reads the language once per reply, so a change applies from the next
  // reply on.
  language_ = language;
}

QString GeminiReplySynthesis::language() const {
  std::lock_guard guard(mutex_);
  return language_;
}

void GeminiReplySynthesis::operator()(const QString& text, int serial, const CancelEventPtr& cancel,
                                      const Publish& publish) const {
  const auto usage = usage_callback_;
  // The client's own records (failed or cancelled requests) are the assistant's.
  const reader::UsageCallback recategorised = [usage](const Json& event) {
    if (!usage) return;
    Json copy = event;
    if (copy.is_object()) copy["category"] = "assistant_tts";
    usage(copy);
  };
  const reader::TTSChunk chunk = tts_->stream(
      credential_ ? credential_() : QString(), text, voice_, language(), serial, cancel, recategorised,
      [&publish](const QByteArray& pcm, const Json& metadata) { publish(pcm, metadata, false); });
  int rate = 24000;
  if (chunk.metadata.is_object() && chunk.metadata.contains("sample_rate") && chunk.metadata["sample_rate"].is_number_integer() &&
      chunk.metadata["sample_rate"].get<int>() > 0)
    rate = chunk.metadata["sample_rate"].get<int>();
  // Two bytes per mono sample: 480,000 bytes at 24,000 samples per second are 10 s.
  const double seconds = static_cast<double>(chunk.pcm.size()) / (2.0 * rate);
  const records::usage::Estimate estimate = records::usage::estimate_tts(seconds, chunk.metadata, text);
  const Json metadata = chunk.metadata.is_object() && chunk.metadata.contains("usageMetadata") &&
                                chunk.metadata["usageMetadata"].is_object()
                            ? chunk.metadata["usageMetadata"]
                            : Json::object();
  if (usage) {
    Json record = Json::object();
    record["generation"] = serial;
    record["category"] = "assistant_tts";
    record["model"] = reader::TTS_MODEL;
    record["metadata"] = metadata;
    record["seconds"] = seconds;
    record["estimate_cost"] = estimate.cost;
    record["basis"] = estimate.basis.toStdString();
    // A reply cancelled after its stream returned is still recorded, since its audio was already
    // produced.
    record["status"] = cancel->is_set() ? "cancelled" : "completed";
    usage(record);
  }
  if (!cancel->is_set()) publish(chunk.pcm, chunk.metadata, true);
}

}  // namespace vesk::assistant::voice
