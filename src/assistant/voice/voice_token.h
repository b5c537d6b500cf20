#pragma once
// The assistant's Live tokens: one ready, one-use token per language, minted ahead of time on the
// thread "Vesk voice token" so that opening a turn never waits for the network. A token's value is
// a credential: it is never printed, logged or shown; its debug form names it redacted.

#include "core/clock.h"

#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vesk::service::backend {
class Backend;
}

namespace vesk::assistant::voice {

// One minted Live token: its value, its expiry on the monotonic clock (seconds) and the backend's
// usage id minted with it (empty when none). Deliberately without a stream operator.
class PreparedVoiceToken {
 public:
  PreparedVoiceToken(QString value, double expires, QString usage_id = {});

  const QString& value() const { return value_; }
  double expires() const { return expires_; }
  const QString& usage_id() const { return usage_id_; }
  // "PreparedVoiceToken(value=[REDACTED], expires=…, usage_id=…)": never the value.
  QString debug() const;

 private:
  QString value_;
  double expires_ = 0;
  QString usage_id_;
};

inline constexpr double TOKEN_MARGIN = 5.0;
inline constexpr double TOKEN_RETRY_SECONDS = 5.0;
inline constexpr const char* TOKEN_THREAD = "Vesk voice token";

class VoiceTokenReserve {
 public:
  // (language) → a token; runs only on the reserve's own thread; a failure (exception) or nothing
  // counts as no token.
  using Mint = std::function<std::optional<PreparedVoiceToken>(const QString& language)>;
  // Told of every token dropped unused; its failures are ignored.
  using Discard = std::function<void(const PreparedVoiceToken& token)>;

  explicit VoiceTokenReserve(Mint mint, QString language = QStringLiteral("en"),
                             std::shared_ptr<Clock> clock = SystemClock::shared(), double margin = TOKEN_MARGIN,
                             double retry_seconds = TOKEN_RETRY_SECONDS, Discard discard = {});
  // Closes the reserve without waiting: a mint still on the network finishes on its own, holding
  // only the reserve's shared state and its copies of `mint` and `discard`, and hands its token to
  // `discard`. Whatever those two callables reach must therefore be shared, not borrowed.
  ~VoiceTokenReserve();
  VoiceTokenReserve(const VoiceTokenReserve&) = delete;
  VoiceTokenReserve& operator=(const VoiceTokenReserve&) = delete;

  // Not closed and holding a token that expires more than `margin` seconds from now.
  bool ready() const;
  // The last mint gave no usable token (until the next successful one).
  bool failed() const;
  bool closed() const;
  bool minting() const;
  const QString& language() const { return language_; }

  // Starts a background mint unless closed, ready, minting, or before the retry time; an expired
  // token held now is discarded first.
  void ensure();
  // Another language or a closed reserve: nothing (the token stays). Otherwise the token leaves the
  // reserve: returned while ready, else discarded; then the next mint starts.
  std::optional<PreparedVoiceToken> take_record(const QString& language);
  std::optional<QString> take(const QString& language);
  // Closed for good; the held token (and one still being minted, when it arrives) is discarded.
  void close();

  // Waits up to `seconds` of real time until no mint runs; answers whether none does.
  bool wait_idle(double seconds) const;

  struct State;

 private:
  QString language_;
  std::shared_ptr<State> state_;
};

// The service's mint over the hosted backend: a "VERBATIM" Live token for the language, its
// wall-clock expiry turned into the monotonic clock (now plus the remaining seconds, never
// negative), with the usage id minted with it. Blocks; a refusal raises the backend's failure.
VoiceTokenReserve::Mint backend_mint(std::shared_ptr<const service::backend::Backend> backend,
                                     std::shared_ptr<Clock> clock = SystemClock::shared());

}  // namespace vesk::assistant::voice
