#pragma once
// Sign-in to the hosted authentication API and the saved session.
//
// `make_request` is the program's one plain HTTP call (JSON or form body, JSON reply); `AuthClient`
// signs in with e-mail and password, signs up and recovers with e-mailed codes, exchanges a Google
// authorization code (PKCE), refreshes and signs out; `SessionStore` keeps the session in
// "session.dpapi", sealed by the user's data protection. Every call blocks and belongs on a
// background thread. Tokens and e-mail addresses are registered with the log's redaction as soon
// as they are known and are never logged or stored in the clear.

#include "core/clock.h"
#include "core/coded_error.h"
#include "core/json.h"
#include "platform/os/data_protection.h"
#include "service/http.h"

#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::service {

using Json = json::Json;
using Headers = std::vector<std::pair<QString, QString>>;

// The first value of a header in `headers`, names compared without regard to case.
std::optional<QString> header_value(const Headers& headers, const QString& name);

// A reply: the HTTP status and the body as a JSON record (empty when the body is empty, not UTF-8
// JSON, or JSON that is not an object; `object` then tells the two apart).
struct Reply {
  int status = 0;
  Json body = Json::object();
  bool object = true;  // false when the body was not a JSON object
  // The body's text as it arrived, when it was a JSON object (empty otherwise, and from a transport
  // that hands over only the decoded body): numbers as they were written, before any parser judged
  // them.
  std::string text;
};

// (method, URL, headers, body or nothing, time-out in seconds, form) -> reply. A failure to connect,
// send or read (the time-out included) is thrown as `http::TransportError`.
using Transport = std::function<Reply(const QString& method, const QString& url, const Headers& headers,
                                      const std::optional<Json>& body, double timeout, bool form)>;

// Sends over the process's HTTP client: the body as compact JSON ("application/json", non-ASCII
// escaped) or, with `form`, form-encoded ("application/x-www-form-urlencoded", UTF-8). The
// "Content-Type" header is sent also without a body; the caller's headers follow it (and replace
// one of the same name). Error statuses are returned like any other.
Reply make_request(const QString& method, const QString& url, const Headers& headers, const std::optional<Json>& body,
               double timeout, bool form = false);
// The same call over a given client (one that trusts another CA bundle, for instance).
Reply request_with(http::Client& client, const QString& method, const QString& url, const Headers& headers,
                   const std::optional<Json>& body, double timeout, bool form = false);
// A transport that sends through `client`.
Transport transport_over(std::shared_ptr<http::Client> client);

// "application/x-www-form-urlencoded" of name/value pairs, UTF-8, space as "+".
QByteArray form_encode(const std::vector<std::pair<QString, QString>>& pairs);
// The same for the members of a record (text as it is, other values in their JSON form).
QByteArray form_encode(const Json& record);

namespace account {

// The ports of the sign-in loopback listener, tried in this order.
inline constexpr std::array<int, 3> LOOPBACK_PORTS{48731, 48732, 48733};

struct Session {
  QString access_token;
  QString refresh_token;
  double expires_at = 0.0;  // epoch seconds
  QString email;            // lower case; "" when the service gave none

  // True when `now` (the wall clock when not given) plus `margin` is at or after `expires_at`.
  bool expiring(std::optional<double> now = std::nullopt, double margin = 60.0) const {
    return now.value_or(SystemClock::shared()->wall()) + margin >= expires_at;
  }
  bool operator==(const Session&) const = default;
};

const MessageTable& MESSAGES();
VESK_CODED_ERROR(AuthError, MESSAGES)

// A refusal by the service itself, with the HTTP status it answered with.
class AuthRefusal : public AuthError {
 public:
  AuthRefusal(const QString& code, int status) : AuthError(code), status_(status) {}
  int status() const noexcept { return status_; }
  // The service refused what was sent (a 4xx other than a rate limit), as opposed to failing.
  bool refused() const noexcept {
    return status_ >= 400 && status_ < 500 && status_ != 429 && code() != QLatin1String("over_request_rate_limit") &&
           code() != QLatin1String("over_email_send_rate_limit");
  }

 private:
  int status_;
};

// (verifier, challenge): 48 random bytes from the system's secure source in URL-safe base64 without
// padding (64 characters), and the URL-safe base64 of the verifier's SHA-256 without padding (43).
std::pair<QString, QString> pkce_pair();

class AuthClient {
 public:
  AuthClient(QString base_url, QString api_key, Transport transport = make_request, double timeout = 10.0,
             std::shared_ptr<Clock> clock = SystemClock::shared());

  // The browser address of a Google sign-in that redirects to the listener's port.
  QString google_url(int port, const QString& challenge) const;
  Session exchange_code(const QString& code, const QString& verifier) const;
  Session sign_in(const QString& email, const QString& password) const;
  void sign_up(const QString& email, const QString& password) const;
  // `kind` is "signup" or "recovery"; anything else is a programming error (std::invalid_argument).
  Session verify_code(const QString& email, const QString& code, const QString& kind) const;
  void recover(const QString& email) const;
  void set_password(const Session& session, const QString& password) const;
  Session refresh(const Session& session) const;
  // Revokes the session; every failure is swallowed.
  void sign_out(const Session& session) const;

  const QString& base_url() const { return base_url_; }
  double timeout() const { return timeout_; }

 private:
  Json call(const QString& method, const QString& path, const std::optional<Json>& body,
             const Session* session) const;
  Session session_from(const Json& reply) const;

  QString base_url_;
  QString api_key_;
  Transport transport_;
  double timeout_;
  std::shared_ptr<Clock> clock_;
};

// Registers a session's tokens and e-mail with the log's redaction.
void register_secrets(const Session& session);

class SessionStore {
 public:
  static constexpr const char* DESCRIPTION = "Vesk session";

  // `path` empty: "session.dpapi" in the data folder. `protection` null: the installed one.
  explicit SessionStore(QString path = {}, std::shared_ptr<os::DataProtection> protection = {});

  // The saved session; nothing when there is none or it cannot be opened or read.
  std::optional<Session> load() const;
  // Seals and writes the session through "session.tmp"; throws std::runtime_error on failure.
  void save(const Session& session) const;
  // Deletes the file; a missing file is no failure, any other failure throws std::runtime_error.
  void clear() const;

  const QString& path() const { return path_; }

 private:
  std::shared_ptr<os::DataProtection> protection() const;

  QString path_;
  std::shared_ptr<os::DataProtection> protection_;
};

}  // namespace account
}  // namespace vesk::service
