/*
 * Turns calls on the hosted backend into JSON POSTs, and the replies into values or a
 * `BackendError`. A signed-in call runs from its public method through `post` to `post_reply`,
 * which builds the headers from the current session, lets `send` run the transport and then judges
 * the status. `app_ping` goes straight to `send`, since it needs no session. The token cache is
 * separate from the requests: `live_token` does not store what it mints, so a caller files it with
 * `store` and later removes it with `take`. `cache_mutex_` guards the cache alone and is not held
 * during a request.
 */
#include "service/backend.h"

#include "core/term_digest.h"
#include "vesk/build_config.h"

#include <system_error>

namespace vesk::service::backend {

namespace {

// Strips every trailing slash, not just one, because `url` adds its own: a base ending in "//"
// would otherwise give a path that starts with three.
QString without_trailing_slash(QString url) {
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return url;
}

std::string utf8(const QString& s) { return s.toStdString(); }

// A redirect such as 302 is outside the range and so counts as a refusal.
bool ok_status(int status) { return status >= 200 && status <= 299; }

}  // namespace

const MessageTable& MESSAGES() {
  static const MessageTable table(
      {
          {"signed_out", "Please sign in to Vesk."},
          {"network", "Could not reach Vesk. Check your internet connection."},
          {"upstream", "The service is unavailable. Try again."},
          {"bad_request", "The service rejected the request. Try again."},
          {"waitlist", "You're on the list. We'll email you when your invite is ready."},
          {"rate", "Too many dictations recently. Wait a few minutes and try again."},
          {"report_busy", "Still sending. Try again in a minute."},
          {"report_rate", "You have sent several reports recently. Try again later."},
          {"report_capacity", "Reports are busy right now. Try again later."},
          {"report_disabled", "This account cannot send reports."},
          {"report_no_email", "Your account has no confirmed email address to reply to."},
      },
      "upstream");
  return table;
}

// Statuses without a case, such as 302, 404 or 500, share "upstream".
QString CODES(int status) {
  switch (status) {
    case 400: return QStringLiteral("bad_request");
    case 401: return QStringLiteral("signed_out");
    case 403: return QStringLiteral("waitlist");
    case 429: return QStringLiteral("rate");
    default: return QStringLiteral("upstream");
  }
}

// Both statics live as long as the program, so the returned reference stays valid. A status
// without a row, such as 500, gets the empty list, and `post_reply` then ignores any code the
// reply names.
const std::vector<QString>& ERROR_CODES(int status) {
  static const std::map<int, std::vector<QString>> table{
      {400, {QStringLiteral("bad_request")}},
      {401, {QStringLiteral("signed_out")}},
      {403, {QStringLiteral("waitlist"), QStringLiteral("report_disabled"), QStringLiteral("reauthentication_required")}},
      {409, {QStringLiteral("report_busy"), QStringLiteral("report_no_email")}},
      {429, {QStringLiteral("rate"), QStringLiteral("report_rate")}},
      {502, {QStringLiteral("upstream")}},
      {503, {QStringLiteral("upstream"), QStringLiteral("deletion_failed"), QStringLiteral("report_capacity")}},
  };
  static const std::vector<QString> none;
  auto it = table.find(status);
  return it == table.end() ? none : it->second;
}

// An empty result tells `delete_account` to keep the original error. Neither code handled here has
// a row in `MESSAGES`, so without these sentences the user would read the general one of
// "upstream".
QString NOT_DELETED(const QString& code, const QString& support_address) {
  if (code == QLatin1String("deletion_failed")) {
    return QStringLiteral("Your account was not deleted. Retry deletion or contact %1.").arg(support_address);
  }
  if (code == QLatin1String("reauthentication_required")) {
    return QStringLiteral(
        "Your account was not deleted. For your security, sign out and sign in again, then retry Delete account "
        "within 10 minutes.");
  }
  return {};
}

BackendError::BackendError(const QString& code, const QString& message)
    : CodedError(code, !message.isEmpty() ? message : MESSAGES().message(code)) {}

// Empty arguments get working defaults, because calling an empty `std::function` throws: no
// session provider means permanently signed out, no transport means `make_request`, and a null
// clock means the shared system clock.
Backend::Backend(QString base_url, QString api_key, SessionProvider session, Transport transport, double timeout,
                 std::shared_ptr<Clock> clock, QString support_address)
    : base_url_(without_trailing_slash(std::move(base_url))),
      api_key_(std::move(api_key)),
      session_(session ? std::move(session) : SessionProvider([] { return std::optional<account::Session>(); })),
      transport_(transport ? std::move(transport) : Transport(make_request)),
      timeout_(timeout),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      support_address_(support_address.isEmpty() ? QString::fromUtf8(vesk::build::SUPPORT_ADDRESS)
                                                 : std::move(support_address)) {}

// `name` comes without a leading slash: "me" gives the base followed by "/functions/v1/me".
QString Backend::url(const QString& name) const { return base_url_ + QStringLiteral("/functions/v1/") + name; }

Headers Backend::headers_for(const account::Session& session) const {
  return {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + session.access_token},
          {QStringLiteral("apikey"), api_key_}};
}

// The provider is asked anew for each request, so a sign-in or sign-out takes effect with the next
// call.
Headers Backend::headers() const {
  const std::optional<account::Session> session = session_();
  if (!session) throw BackendError(QStringLiteral("signed_out"));
  return headers_for(*session);
}

// The lambda holds its own copy of the session, so a later change in this client's provider does
// not reach the bound client.
std::shared_ptr<Backend> Backend::bind_session(const account::Session& session) const {
  return std::make_shared<Backend>(
      base_url_, api_key_, [session] { return std::optional<account::Session>(session); }, transport_, timeout_,
      clock_, support_address_);
}

// The new client starts with an empty cache: tokens stored here cannot be taken there.
std::shared_ptr<Backend> Backend::with_timeout(double timeout) const {
  return std::make_shared<Backend>(base_url_, api_key_, session_, transport_, timeout, clock_, support_address_);
}

// Returns the reply whatever its status; judging that is left to the caller.
Reply Backend::send(const QString& name, const Headers& headers, const Json& body, double timeout) const {
  try {
    Reply reply = transport_(QStringLiteral("POST"), url(name), headers, body, timeout, false);
    // Callers search the body by key, so anything but an object is replaced by an empty one.
    // `object` records the replacement, and `post_text` reads it.
    if (!reply.body.is_object()) {
      reply.body = Json::object();
      reply.object = false;
      reply.text.clear();
    }
    return reply;
  } catch (const http::TransportError&) {
    throw BackendError(QStringLiteral("network"));
  } catch (const std::system_error&) {
    throw BackendError(QStringLiteral("network"));
  }
}

Json Backend::post(const QString& name, const Json& body, std::optional<double> timeout) const {
  return post_reply(name, body, timeout).body;
}

std::string Backend::post_text(const QString& name, const Json& body, std::optional<double> timeout) const {
  const Reply reply = post_reply(name, body, timeout);
  if (!reply.object) return "{}";
  return reply.text.empty() ? json::compact(reply.body) : reply.text;
}

// The headers come first, so a call without a session throws "signed_out" before anything is sent.
Reply Backend::post_reply(const QString& name, const Json& body, std::optional<double> timeout) const {
  const Headers h = headers();
  Reply reply = send(name, h, body, timeout.value_or(timeout_));
  if (ok_status(reply.status)) return reply;
  QString code = CODES(reply.status);
  // The reply may refine the status's code, but only to one listed for that status: 403 naming
  // "report_disabled" yields that code, while 403 naming "rate" stays "waitlist".
  if (auto it = reply.body.find("code"); it != reply.body.end() && it->is_string()) {
    const QString named = json::qstr(it->get<std::string>());
    for (const QString& allowed : ERROR_CODES(reply.status)) {
      if (allowed == named) code = named;
    }
  }
  throw BackendError(code);
}

// Makes one request without terms, and at most two with them. `fell_back` tells the caller that
// the token knows nothing of the word list.
LiveToken Backend::live_token(const QString& language, const QString& mode, const QStringList& terms) const {
  Json body = {{"language", utf8(language)}, {"mode", utf8(mode)}};
  bool fell_back = false;
  Json reply;
  if (terms.isEmpty()) {
    reply = post(QStringLiteral("live-token"), body);
  } else {
    // The list goes into a copy, so `body` stays ready for the attempt without it.
    Json with_terms = body;
    Json list = Json::array();
    for (const QString& term : terms) list.push_back(utf8(term));
    with_terms["vocabulary"] = std::move(list);
    try {
      reply = post(QStringLiteral("live-token"), with_terms);
    } catch (const BackendError& e) {
      // The speech provider refused a term: mint once more without the word list.
      if (e.code() != QLatin1String("upstream") && e.code() != QLatin1String("bad_request")) throw;
      // An error from this second attempt goes to the caller; there is no third.
      reply = post(QStringLiteral("live-token"), body);
      fell_back = true;
    }
  }
  // `send` guarantees an object here, so a reply that was not JSON simply lacks the members and
  // ends as `MalformedReply`.
  auto token = reply.find("token");
  auto usage = reply.find("usage_id");
  auto expires = reply.find("new_session_expires");
  if (token == reply.end() || !token->is_string() || usage == reply.end() || !usage->is_string() ||
      expires == reply.end() || !expires->is_number()) {
    throw MalformedReply();
  }
  LiveToken out;
  out.token = json::qstr(token->get<std::string>());
  out.usage_id = json::qstr(usage->get<std::string>());
  out.new_session_expires = expires->get<double>();
  out.language = language;
  out.mode = mode;
  // After a fall-back the token is filed under the empty digest, so the cache does not present it
  // as one minted with these terms.
  out.digest = fell_back ? QString() : vocabulary_digest(terms);
  out.fell_back = fell_back;
  return out;
}

// With an expiry of 1000 and the margin of 300, a token is fresh at 699 but no longer at 700.
bool Backend::fresh(const LiveToken& token) const { return token.new_session_expires - STALE_MARGIN > clock_->wall(); }

// Keeps one token per language and mode: entries with any digest are removed first, so a token for
// an earlier word list does not linger beside the new one.
void Backend::store(const LiveToken& token) {
  std::lock_guard lock(cache_mutex_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (std::get<0>(it->first) == token.language && std::get<1>(it->first) == token.mode) {
      // `erase` returns the next entry, so the loop must not advance again here.
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
  cache_[Key{token.language, token.mode, token.digest}] = token;
}

// Removes the entry even when it turns out stale, so one stored token is handed out at most once.
std::optional<LiveToken> Backend::take(const QString& language, const QString& mode, const QString& digest) {
  std::optional<LiveToken> token;
  {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(Key{language, mode, digest});
    if (it == cache_.end()) return std::nullopt;
    token = std::move(it->second);
    cache_.erase(it);
  }
  if (!fresh(*token)) return std::nullopt;
  return token;
}

void Backend::clear() {
  std::lock_guard lock(cache_mutex_);
  cache_.clear();
}

// Lists the languages for which `take` would return nothing now. It changes nothing and reserves
// nothing: stale entries stay, and a language given twice can appear twice.
std::vector<std::pair<QString, QString>> Backend::needed(const QStringList& languages, const QString& mode,
                                                         const QString& digest) const {
  std::vector<std::pair<QString, QString>> out;
  std::lock_guard lock(cache_mutex_);
  for (const QString& language : languages) {
    auto it = cache_.find(Key{language, mode, digest});
    if (it == cache_.end() || !fresh(it->second)) out.emplace_back(language, mode);
  }
  return out;
}

// The reply's content is dropped, but a refusal still throws.
void Backend::finish_dictation(const QString& usage_id, double seconds, long long words, const QString& status) const {
  const Json body = {{"usage_id", utf8(usage_id)}, {"seconds", seconds}, {"words", words}, {"status", utf8(status)}};
  post(QStringLiteral("dictation-finish"), body);
}

// An empty id is left out of the body rather than sent as an empty string.
Json Backend::me(const QString& install_id) const {
  Json body = Json::object();
  if (!install_id.isEmpty()) body["install_id"] = utf8(install_id);
  return post(QStringLiteral("me"), body);
}

Json Backend::account_details(const QString& install_id) const { return me(install_id); }

void Backend::app_ping(const Json& body) const {
  const Headers h{{QStringLiteral("apikey"), api_key_}};
  const Reply reply = send(QStringLiteral("app-ping"), h, body, APP_PING_TIMEOUT);
  // The code comes from the status alone, and even a 200 throws, as "upstream".
  if (reply.status != 204) throw BackendError(CODES(reply.status));
}

Json Backend::support_report(const QString& report_id, const QString& message, const QString& diagnostics) const {
  Json body = {{"report_id", utf8(report_id)}, {"message", utf8(message)}};
  if (!diagnostics.isEmpty()) body["diagnostics"] = utf8(diagnostics);
  // Uses the 30 s limit of reports in place of the client's own time-out.
  return post(QStringLiteral("support-report"), body, REPORT_TIMEOUT);
}

Json Backend::delete_account() const {
  try {
    return post(QStringLiteral("account-delete"), Json{{"confirm", true}});
  } catch (const BackendError& e) {
    const QString sentence = NOT_DELETED(e.code(), support_address_);
    if (sentence.isEmpty()) throw;
    // The code stays the same and only the sentence changes, so callers can still branch on
    // `code()`.
    throw BackendError(e.code(), sentence);
  }
}

}  // namespace vesk::service::backend
