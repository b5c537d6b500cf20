/*
 * Keeps one token minted ahead for one language, so that a caller can take it without waiting for
 * the network. `ensure` starts a thread running `run_mint`, which stores a usable token in the
 * shared `State`; `take_record` moves it out and calls `ensure` for the next. The mutex in `State`
 * guards the token, the flags and the thread handle, while minting, discarding and joining happen
 * outside it. The mint thread shares ownership of `State`, so it can outlive the reserve.
 */
#include "assistant/voice/voice_token.h"

#include "core/threads.h"
#include "service/backend.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vesk::assistant::voice {

PreparedVoiceToken::PreparedVoiceToken(QString value, double expires, QString usage_id)
    : value_(std::move(value)), expires_(expires), usage_id_(std::move(usage_id)) {}

QString PreparedVoiceToken::debug() const {
  // The two-argument `arg` fills both places in one pass, so a "%1" inside the usage id is not
  // substituted again.
  return QStringLiteral("PreparedVoiceToken(value=[REDACTED], expires=%1, usage_id=%2)")
      .arg(QString::number(expires_, 'f', 3), usage_id_.isEmpty() ? QStringLiteral("none") : usage_id_);
}

struct VoiceTokenReserve::State {
  Mint mint;
  Discard discard;
  std::shared_ptr<Clock> clock;
  double margin = TOKEN_MARGIN;
  double retry_seconds = TOKEN_RETRY_SECONDS;

  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::optional<PreparedVoiceToken> token;
  std::thread thread;
  bool minting = false;
  bool closed = false;
  double retry_at = 0;
  bool failed = false;

  // The comparison is strict: with a margin of 5 and the clock at 100, a token expiring at 105 is
  // refused and one at 105.1 accepted.
  bool usable(const PreparedVoiceToken& candidate) const {
    return !candidate.value().isEmpty() && candidate.expires() > clock->monotonic() + margin;
  }

  // Call this without holding `mutex`: `discard` is the caller's code, may be slow, and would
  // deadlock if it called back into the reserve.
  void drop(const std::optional<PreparedVoiceToken>& token) const {
    if (!token || !discard) return;
    try {
      discard(*token);
    } catch (...) {
      // A failing discard changes nothing about the reserve.
    }
  }
};

namespace {

// The body of one mint: the network call and the discard happen without the lock.
void run_mint(const std::shared_ptr<VoiceTokenReserve::State>& state, const QString& language) {
  std::optional<PreparedVoiceToken> candidate;
  try {
    candidate = state->mint(language);
  } catch (...) {
    candidate.reset();  // a failed mint counts as no token
  }
  std::optional<PreparedVoiceToken> unused;
  {
    std::lock_guard lock(state->mutex);
    const bool usable = candidate && state->usable(*candidate);
    // The closed flag is read under the same lock that publishes, so a token arriving after
    // `close` is dropped instead of stored.
    if (state->closed || !usable) unused = std::move(candidate);
    if (!state->closed) {
      if (usable) state->token = std::move(candidate);
      state->failed = !usable;
      // A mint failing at 200 with a 5 s delay holds `ensure` back until 205; a success clears the
      // delay, so a token taken at once can be replaced at once.
      state->retry_at = usable ? 0.0 : state->clock->monotonic() + state->retry_seconds;
    }
  }
  state->drop(unused);
  {
    // Cleared only after the discard, so `wait_idle` answering true also means that the mint's own
    // discard has ended.
    std::lock_guard lock(state->mutex);
    state->minting = false;
  }
  state->idle.notify_all();
}

}  // namespace

VoiceTokenReserve::VoiceTokenReserve(Mint mint, QString language, std::shared_ptr<Clock> clock, double margin,
                                     double retry_seconds, Discard discard)
    : language_(std::move(language)), state_(std::make_shared<State>()) {
  state_->mint = std::move(mint);
  state_->discard = std::move(discard);
  state_->clock = clock ? std::move(clock) : SystemClock::shared();
  state_->margin = margin;
  state_->retry_seconds = retry_seconds;
}

VoiceTokenReserve::~VoiceTokenReserve() {
  close();
  std::thread thread;
  bool idle = false;
  {
    std::lock_guard lock(state_->mutex);
    thread = std::move(state_->thread);
    idle = !state_->minting;
  }
  if (!thread.joinable()) return;
  // A mint still on the network finishes on its own: it holds only the shared state, and finding
  // the reserve closed it hands its token to `discard`.
  if (idle) {
    // With `minting` false the thread has only its notification left, so this join is short.
    thread.join();
  } else {
    thread.detach();
  }
}

bool VoiceTokenReserve::ready() const {
  std::lock_guard lock(state_->mutex);
  return !state_->closed && state_->token && state_->usable(*state_->token);
}

bool VoiceTokenReserve::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

bool VoiceTokenReserve::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool VoiceTokenReserve::minting() const {
  std::lock_guard lock(state_->mutex);
  return state_->minting;
}

void VoiceTokenReserve::ensure() {
  std::optional<PreparedVoiceToken> expired;
  std::thread finished;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->minting) return;
    if (state_->token && state_->usable(*state_->token)) return;
    if (state_->clock->monotonic() < state_->retry_at) return;
    expired = std::move(state_->token);
    // A moved-from optional still counts as holding a value, so it needs the reset.
    state_->token.reset();
    finished = std::move(state_->thread);  // the previous mint has ended; joined below
    // Set under the lock, this turns away other `ensure` calls while the join and the discard
    // below run unlocked.
    state_->minting = true;
  }
  if (finished.joinable()) finished.join();
  // The expired token goes before the next mint starts.
  state_->drop(expired);
  // The thread gets copies of the state pointer and the language, never `this`.
  auto state = state_;
  std::thread thread = spawn_thread(QString::fromLatin1(TOKEN_THREAD),
                                    [state, language = language_] { run_mint(state, language); });
  std::lock_guard lock(state_->mutex);
  state_->thread = std::move(thread);
}

std::optional<PreparedVoiceToken> VoiceTokenReserve::take_record(const QString& language) {
  std::optional<PreparedVoiceToken> held;
  bool usable = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || language != language_) return std::nullopt;
    held = std::move(state_->token);
    state_->token.reset();
    usable = held && state_->usable(*held);
  }
  if (!usable) {
    state_->drop(held);
    held.reset();
  }
  // Must run after the lock above is released, since `ensure` takes the same non-recursive mutex.
  ensure();
  return held;
}

std::optional<QString> VoiceTokenReserve::take(const QString& language) {
  auto record = take_record(language);
  if (!record) return std::nullopt;
  return record->value();
}

void VoiceTokenReserve::close() {
  std::optional<PreparedVoiceToken> held;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    held = std::move(state_->token);
    state_->token.reset();
  }
  state_->drop(held);
}

bool VoiceTokenReserve::wait_idle(double seconds) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked first, so an idle reserve answers at once; on timeout its last value
  // is the answer.
  return state_->idle.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !state_->minting; });
}

VoiceTokenReserve::Mint backend_mint(std::shared_ptr<const service::backend::Backend> backend,
                                     std::shared_ptr<Clock> clock) {
  if (!clock) clock = SystemClock::shared();
  return [backend = std::move(backend), clock = std::move(clock)](const QString& language)
             -> std::optional<PreparedVoiceToken> {
    const auto token = backend->live_token(language, QStringLiteral("VERBATIM"));
    // With the wall clock at 1000, an expiry of 1060 and a monotonic time of 50, the token expires
    // at 110. One already past expires now, which the default margin makes unusable.
    const double remaining = std::max(0.0, token.new_session_expires - clock->wall());
    return PreparedVoiceToken(token.token, clock->monotonic() + remaining, token.usage_id);
  };
}

}  // namespace vesk::assistant::voice
