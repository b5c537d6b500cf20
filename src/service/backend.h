#pragma once
// The client of the hosted backend's edge functions: their addresses, the two headers of a
// signed-in request, the one request routine that turns every refusal into a `BackendError` with a
// code from a closed table and a fixed sentence (the backend's own text never reaches anyone), the
// minting of Live tokens with its fall-back without the word list, and the cache of warm Live
// tokens. Every call blocks and belongs on a background thread. Nothing here logs.

#include "core/clock.h"
#include "core/coded_error.h"
#include "service/account.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace vesk::service::backend {

inline constexpr double STALE_MARGIN = 300.0;
inline constexpr double DEFAULT_TIMEOUT = 10.0;
inline constexpr double REPORT_TIMEOUT = 30.0;
inline constexpr double APP_PING_TIMEOUT = 3.0;

const MessageTable& MESSAGES();
// The code of an HTTP status when the reply names no acceptable code ("upstream" for the rest).
QString CODES(int status);
// The codes a refusal's own `code` member may choose for `status`.
const std::vector<QString>& ERROR_CODES(int status);
// The sentences that replace the table's message when an account deletion is refused
// ("deletion_failed" names the support address); "" for any other code.
QString NOT_DELETED(const QString& code, const QString& support_address);

// A refusal: the code as given (also when the table has no row for it) and the given message, else
// the code's sentence, else the sentence of "upstream".
class BackendError : public CodedError {
 public:
  explicit BackendError(const QString& code, const QString& message = {});
};

// A success reply of "live-token" that lacks what a token needs; not a `BackendError`, so the
// caller's generic sentence applies.
class MalformedReply : public std::runtime_error {
 public:
  MalformedReply() : std::runtime_error("malformed live-token reply") {}
};

struct LiveToken {
  QString token;
  QString usage_id;
  double new_session_expires = 0.0;  // epoch seconds
  QString language;
  QString mode;    // "SMART" or "VERBATIM"
  QString digest;  // of the word-list terms sent with it; "" when none were sent
  bool fell_back = false;
};

using SessionProvider = std::function<std::optional<account::Session>()>;

class Backend {
 public:
  // `base_url` and `api_key` are the build's settings; `support_address` is named in the sentence of
  // a failed account deletion (empty: the build's support address).
  Backend(QString base_url, QString api_key, SessionProvider session, Transport transport = make_request,
          double timeout = DEFAULT_TIMEOUT, std::shared_ptr<Clock> clock = SystemClock::shared(),
          QString support_address = {});

  QString url(const QString& name) const;
  // "Authorization" (bearer) and "apikey"; `BackendError` "signed_out" without a session.
  Headers headers() const;
  // A client whose provider always returns `session`, with the same transport, time-out, clock and
  // settings and an empty cache of its own.
  std::shared_ptr<Backend> bind_session(const account::Session& session) const;
  // A second client on the same session provider, transport, clock and settings with its own
  // request time-out (the assistant's hosted calls wait longer than the rest).
  std::shared_ptr<Backend> with_timeout(double timeout) const;

  Json post(const QString& name, const Json& body, std::optional<double> timeout = std::nullopt) const;
  // `post` answering the success reply's own text, for a caller that judges its numbers as they were
  // written: "{}" where `post` would answer an empty object for a reply that was no JSON object, and
  // the decoded body written out where the transport kept no text.
  std::string post_text(const QString& name, const Json& body, std::optional<double> timeout = std::nullopt) const;

  LiveToken live_token(const QString& language, const QString& mode, const QStringList& terms = {}) const;
  void store(const LiveToken& token);
  std::optional<LiveToken> take(const QString& language, const QString& mode, const QString& digest = {});
  void clear();
  std::vector<std::pair<QString, QString>> needed(const QStringList& languages, const QString& mode,
                                                  const QString& digest = {}) const;
  // A token is fresh while more than `STALE_MARGIN` seconds remain before `new_session_expires`.
  bool fresh(const LiveToken& token) const;

  void finish_dictation(const QString& usage_id, double seconds, long long words, const QString& status) const;
  Json me(const QString& install_id = {}) const;
  Json account_details(const QString& install_id = {}) const;
  // "app-ping" with only the "apikey" header; only 204 is a success.
  void app_ping(const Json& body) const;
  Json support_report(const QString& report_id, const QString& message, const QString& diagnostics = {}) const;
  Json delete_account() const;

  const SessionProvider& session() const { return session_; }
  const Transport& transport() const { return transport_; }
  double timeout() const { return timeout_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  Headers headers_for(const account::Session& session) const;
  // Sends and returns the reply; a transport failure becomes "network".
  Reply send(const QString& name, const Headers& headers, const Json& body, double timeout) const;
  // The signed-in request of `post`: the success reply, or the `BackendError` of a refusal.
  Reply post_reply(const QString& name, const Json& body, std::optional<double> timeout) const;

  QString base_url_;
  QString api_key_;
  SessionProvider session_;
  Transport transport_;
  double timeout_;
  std::shared_ptr<Clock> clock_;
  QString support_address_;

  using Key = std::tuple<QString, QString, QString>;  // language, mode, digest
  mutable std::mutex cache_mutex_;
  std::map<Key, LiveToken> cache_;
};

}  // namespace vesk::service::backend
