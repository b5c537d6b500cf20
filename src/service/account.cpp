/*
 * Turns sign-in actions into JSON requests to an authentication service and keeps the resulting
 * session on disk. The network actions of AuthClient go through call(), which sends over a
 * replaceable Transport and turns failures and non-2xx statuses into AuthError or AuthRefusal;
 * those that yield a session pass the reply on to session_from(). Browser sign-in needs one
 * pkce_pair() throughout: the challenge goes into google_url(), the verifier into exchange_code().
 * E-mailed codes need sign_up() or recover() first, then verify_code(). AuthClient does not touch
 * the session file, so its caller must save and clear through SessionStore.
 */
#include "service/account.h"

#include "core/log.h"
#include "core/unicode.h"
#include "records/storage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace vesk::service {

namespace {

// HTTP header names are case-insensitive, so "content-type" has to match "Content-Type" both in
// lookups and when request_with() merges headers.
bool same_name(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// The body as a record, and whether it was a JSON object at all.
std::pair<Json, bool> decode_record(const std::string& body) {
  if (body.empty()) return {Json::object(), false};
  QStringDecoder decoder(QStringDecoder::Utf8);
  // The text itself is not used: the decoder works lazily, and it is the conversion to QString
  // that runs it and lets hasError() report malformed UTF-8. The parser below gets the original
  // bytes.
  const QString text = decoder(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
  if (decoder.hasError()) return {Json::object(), false};
  std::optional<Json> parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return {Json::object(), false};
  return {std::move(*parsed), true};
}

// Works on UTF-8 bytes, not characters, so one letter can give several escapes: "é" is the bytes
// C3 A9 and becomes "%C3%A9".
void append_form_part(QByteArray& out, const QByteArray& utf8) {
  static const char hex[] = "0123456789ABCDEF";
  for (const char ch : utf8) {
    // Without the cast a byte above 0x7F could be negative where char is signed, and the shift
    // below would index before the table. For 0xC3 the two halves are 12 and 3, giving "C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.append(static_cast<char>(c));
    } else if (c == ' ') {
      out.append('+');
    } else {
      out.append('%');
      out.append(hex[c >> 4]);
      out.append(hex[c & 0x0F]);
    }
  }
}

}  // namespace

std::optional<QString> header_value(const Headers& headers, const QString& name) {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

QByteArray form_encode(const std::vector<std::pair<QString, QString>>& pairs) {
  QByteArray out;
  for (const auto& [name, value] : pairs) {
    // Testing the output is enough to place the separators: each pair adds at least its "=", so
    // the output is no longer empty after the first pair, even if its name and value are.
    if (!out.isEmpty()) out.append('&');
    append_form_part(out, name.toUtf8());
    out.append('=');
    append_form_part(out, value.toUtf8());
  }
  return out;
}

// A record that is not an object encodes to nothing. Strings go in without JSON quotes; other
// values use their JSON text, so 5 gives "5", true gives "true" and null gives "null".
QByteArray form_encode(const Json& record) {
  std::vector<std::pair<QString, QString>> pairs;
  if (record.is_object()) {
    for (auto it = record.begin(); it != record.end(); ++it) {
      const QString value = it->is_string() ? json::qstr(it->get<std::string>()) : json::qstr(json::compact(*it));
      pairs.emplace_back(json::qstr(it.key()), value);
    }
  }
  return form_encode(pairs);
}

Reply request_with(http::Client& client, const QString& method, const QString& url, const Headers& headers,
                   const std::optional<Json>& body, double timeout, bool form) {
  http::Request request;
  request.method = method.toStdString();
  request.url = url.toStdString();
  request.timeout = timeout;
  // The same limit is set for connecting as for the request, so an unreachable host cannot hold
  // the caller under a longer connect limit.
  request.connect_timeout = timeout;
  Headers all{{QStringLiteral("Content-Type"),
               form ? QStringLiteral("application/x-www-form-urlencoded") : QStringLiteral("application/json")}};
  // A caller's header overwrites the value in place and keeps the existing spelling and position:
  // "content-type: text/plain" is sent as "Content-Type: text/plain", still first. If the caller
  // gives one name twice, the later value wins and a single header is sent.
  for (const auto& [name, value] : headers) {
    bool replaced = false;
    for (auto& [have, old] : all) {
      if (same_name(have, name)) {
        old = value;
        replaced = true;
      }
    }
    if (!replaced) all.emplace_back(name, value);
  }
  for (const auto& [name, value] : all) request.headers.emplace_back(name.toStdString(), value.toStdString());
  // No body and an empty record differ here: the first leaves the request body unset, the second
  // sends "{}" as JSON or an empty string as a form.
  if (body) {
    if (form) {
      const QByteArray encoded = form_encode(*body);
      request.body = std::string(encoded.constData(), static_cast<size_t>(encoded.size()));
    } else {
      request.body = json::compact(*body);
    }
  }
  const http::Response response = client.send(request);
  auto [record, object] = decode_record(response.body);
  // The raw text is kept only for an object, so the `text` of a Reply made here is empty whenever
  // `object` is false.
  return Reply{static_cast<int>(response.status), std::move(record), object, object ? response.body : std::string()};
}

Reply make_request(const QString& method, const QString& url, const Headers& headers, const std::optional<Json>& body,
               double timeout, bool form) {
  return request_with(*http::Client::shared(), method, url, headers, body, timeout, form);
}

Transport transport_over(std::shared_ptr<http::Client> client) {
  // The lambda holds a share of the client, which therefore lives as long as any copy of the
  // transport.
  return [client = std::move(client)](const QString& method, const QString& url, const Headers& headers,
                                      const std::optional<Json>& body, double timeout, bool form) {
    return request_with(*client, method, url, headers, body, timeout, form);
  };
}

namespace account {

namespace {

// The paths given to call() begin with "/", so a slash left on the base would be doubled.
// "/base//" becomes "/base".
QString without_trailing_slash(QString url) {
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return url;
}

// Applied to the address in sign-in, sign-up, verification and recovery alike, so that an address
// typed with other capitals or stray spaces still names the same account in each step.
QString clean_email(const QString& email) { return unicode::lower(unicode::strip(email)); }

std::string utf8(const QString& s) { return s.toStdString(); }

// Null, false, zero, "", [] and {} count as empty. refusal_code() relies on this to pass over a
// field that is present but says nothing.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

// The failure code a refusal names: `error_code`, else `code`, else `error`, the first present and
// not empty. Only a text can name a row of the table, so anything else is "unknown".
QString refusal_code(const Json& reply) {
  for (const char* key : {"error_code", "code", "error"}) {
    auto it = reply.find(key);
    // Only an empty field lets the search go on; a non-empty one that is not text ends it.
    // {"error_code": "", "code": "otp_expired"} gives "otp_expired", but {"code": 400, "error":
    // "otp_expired"} gives "unknown", because 400 is found first.
    if (it == reply.end() || !truthy(*it)) continue;
    return it->is_string() ? json::qstr(it->get<std::string>()) : QStringLiteral("unknown");
  }
  return QStringLiteral("unknown");
}

// A token taken as text; nothing when it is missing or null.
std::optional<QString> token_text(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return json::qstr(it->get<std::string>());
  return json::qstr(json::compact(*it));
}

bool is_number(const Json& v) { return v.is_number(); }  // JSON true/false are not numbers here

}  // namespace

// The table is built on the first call and shared afterwards. "network" and "unknown" are raised
// by this code and "loopback" by the listener; a refusal's code is looked up as the service
// spelled it, so these keys must keep the service's spelling.
const MessageTable& MESSAGES() {
  static const MessageTable table(
      {
          {"invalid_credentials", "Wrong email or password."},
          {"email_not_confirmed", "Enter the code we emailed you to finish creating your account."},
          {"user_already_exists", "An account with this email already exists. Sign in instead."},
          {"otp_expired", "That code has expired. Request a new one."},
          {"otp_disabled", "That code is not valid. Check it and try again."},
          {"weak_password", "Choose a longer password (at least 8 characters)."},
          {"over_email_send_rate_limit", "Too many emails sent. Wait a minute and try again."},
          {"over_request_rate_limit", "Too many attempts. Wait a minute and try again."},
          {"validation_failed", "Check the email address and try again."},
          {"network", "Could not reach the sign-in service. Check your internet connection."},
          {"loopback", "Vesk could not open a local port for sign-in. Use email and password instead."},
          {"cancelled", "Sign-in was cancelled."},
          {"unknown", "Sign-in failed. Please try again."},
      },
      "unknown");
  return table;
}

std::pair<QString, QString> pkce_pair() {
  QByteArray random(48, '\0');
  // fillRange() counts 32-bit words, not bytes: 48 / 4 = 12 words fill the array exactly. The
  // array size must stay a multiple of four, or the last bytes would remain zero.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
  const auto options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
  const QByteArray verifier = random.toBase64(options);
  // The hash is taken over the encoded verifier text, not over the random bytes, because that text
  // is what exchange_code() sends and what the service hashes to compare with the challenge.
  const QByteArray challenge = QCryptographicHash::hash(verifier, QCryptographicHash::Sha256).toBase64(options);
  return {QString::fromLatin1(verifier), QString::fromLatin1(challenge)};
}

// Runs wherever a session is built, loaded or saved, before it is handed on, so that later log
// lines can be redacted.
void register_secrets(const Session& session) {
  log::add_secret(session.access_token);
  log::add_secret(session.refresh_token);
  log::add_secret(session.email);
}

// A null transport or clock falls back to the shared default, since calling an empty std::function
// would throw and call() and session_from() use both without a check.
AuthClient::AuthClient(QString base_url, QString api_key, Transport transport, double timeout,
                       std::shared_ptr<Clock> clock)
    : base_url_(without_trailing_slash(std::move(base_url))),
      api_key_(std::move(api_key)),
      transport_(transport ? std::move(transport) : Transport(make_request)),
      timeout_(timeout),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {}

// The one way out to the service. It returns an object for any 2xx status and throws otherwise;
// `session` is null for requests that need no signed-in user, and then no Authorization header is
// sent.
Json AuthClient::call(const QString& method, const QString& path, const std::optional<Json>& body,
                       const Session* session) const {
  Headers headers{{QStringLiteral("apikey"), api_key_}};
  if (session != nullptr) headers.emplace_back(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + session->access_token);
  Reply reply;
  try {
    reply = transport_(method, base_url_ + path, headers, body, timeout_, false);
  } catch (const http::TransportError&) {
    throw AuthError(QStringLiteral("network"));
  } catch (const std::system_error&) {
    throw AuthError(QStringLiteral("network"));
  }
  // A transport supplied from outside may hand back something other than an object. Replacing it
  // here lets refusal_code() and session_from() look up fields without checking first.
  if (!reply.body.is_object()) reply.body = Json::object();
  // Redirects count as refusals as well: a 302 with no error field throws AuthRefusal("unknown",
  // 302).
  if (reply.status < 200 || reply.status > 299) throw AuthRefusal(refusal_code(reply.body), reply.status);
  return reply.body;
}

// Both tokens are required, and a reply lacking either is an error even with a 2xx status. The
// user's e-mail is optional and stays empty when it is not there as text.
Session AuthClient::session_from(const Json& reply) const {
  const std::optional<QString> access = token_text(reply, "access_token");
  const std::optional<QString> refresh = token_text(reply, "refresh_token");
  if (!access || !refresh) throw AuthError(QStringLiteral("unknown"));
  // A missing lifetime means one hour, while one that is present but not a number, null included,
  // is an error.
  double expires_in = 3600.0;
  if (auto it = reply.find("expires_in"); it != reply.end()) {
    if (!is_number(*it)) throw AuthError(QStringLiteral("unknown"));
    expires_in = it->get<double>();
  }
  Session session;
  session.access_token = *access;
  session.refresh_token = *refresh;
  // The relative lifetime becomes an absolute time by the wall clock, so it still holds after a
  // restart. At 1000 with a lifetime of 3600 the session expires at 4600, and expiring() with its
  // default margin of 60 is true from 4540 on.
  session.expires_at = clock_->wall() + expires_in;
  if (auto user = reply.find("user"); user != reply.end() && user->is_object()) {
    if (auto email = user->find("email"); email != user->end() && email->is_string()) {
      session.email = unicode::lower(json::qstr(email->get<std::string>()));
    }
  }
  register_secrets(session);
  return session;
}

// `port` must be the one the listener really bound, and the path must stay "/callback", the only
// one it accepts. Encoding keeps the nested address a single parameter: ":48731/callback" becomes
// "%3A48731%2Fcallback".
QString AuthClient::google_url(int port, const QString& challenge) const {
  const QByteArray query = form_encode(std::vector<std::pair<QString, QString>>{
      {QStringLiteral("provider"), QStringLiteral("google")},
      {QStringLiteral("redirect_to"), QStringLiteral("http://127.0.0.1:%1/callback").arg(port)},
      {QStringLiteral("code_challenge"), challenge},
      {QStringLiteral("code_challenge_method"), QStringLiteral("s256")},
  });
  return base_url_ + QStringLiteral("/auth/v1/authorize?") + QString::fromLatin1(query);
}

// The verifier must come from the same pkce_pair() call as the challenge in the address that
// produced this code, or the service cannot match them.
Session AuthClient::exchange_code(const QString& code, const QString& verifier) const {
  const Json body = {{"auth_code", utf8(code)}, {"code_verifier", utf8(verifier)}};
  return session_from(call(QStringLiteral("POST"), QStringLiteral("/auth/v1/token?grant_type=pkce"), body, nullptr));
}

// Only the e-mail is normalised. The password goes out exactly as typed, as spaces and capitals
// are part of it.
Session AuthClient::sign_in(const QString& email, const QString& password) const {
  const Json body = {{"email", utf8(clean_email(email))}, {"password", utf8(password)}};
  return session_from(
      call(QStringLiteral("POST"), QStringLiteral("/auth/v1/token?grant_type=password"), body, nullptr));
}

// A normal return means only that the service accepted the request; no session comes of it. The
// e-mailed code then goes to verify_code() with kind "signup".
void AuthClient::sign_up(const QString& email, const QString& password) const {
  const Json body = {{"email", utf8(clean_email(email))}, {"password", utf8(password)}};
  call(QStringLiteral("POST"), QStringLiteral("/auth/v1/signup"), body, nullptr);
}

Session AuthClient::verify_code(const QString& email, const QString& code, const QString& kind) const {
  // Checked before anything is sent. It throws std::invalid_argument, which handlers of AuthError
  // do not catch.
  if (kind != QLatin1String("signup") && kind != QLatin1String("recovery")) {
    throw std::invalid_argument("verify_code: kind must be signup or recovery");
  }
  const Json body = {{"type", utf8(kind)}, {"email", utf8(clean_email(email))}, {"token", utf8(unicode::strip(code))}};
  return session_from(call(QStringLiteral("POST"), QStringLiteral("/auth/v1/verify"), body, nullptr));
}

// First step of a password reset: verify_code() with kind "recovery" then gives the session that
// set_password() needs.
void AuthClient::recover(const QString& email) const {
  const Json body = {{"email", utf8(clean_email(email))}};
  call(QStringLiteral("POST"), QStringLiteral("/auth/v1/recover"), body, nullptr);
}

void AuthClient::set_password(const Session& session, const QString& password) const {
  const Json body = {{"password", utf8(password)}};
  call(QStringLiteral("PUT"), QStringLiteral("/auth/v1/user"), body, &session);
}

// Sends no access token, so it also works once that has expired. The result is built from the
// reply alone: its e-mail is empty if the reply names no user, and the caller has to save it in
// place of the old session.
Session AuthClient::refresh(const Session& session) const {
  const Json body = {{"refresh_token", utf8(session.refresh_token)}};
  return session_from(
      call(QStringLiteral("POST"), QStringLiteral("/auth/v1/token?grant_type=refresh_token"), body, nullptr));
}

// Catching AuthError covers refusals and network failures alike. The saved file is left alone;
// SessionStore::clear() removes it.
void AuthClient::sign_out(const Session& session) const {
  try {
    call(QStringLiteral("POST"), QStringLiteral("/auth/v1/logout"), Json::object(), &session);
  } catch (const AuthError&) {
  }
}

// --- the session file ---

SessionStore::SessionStore(QString path, std::shared_ptr<os::DataProtection> protection)
    : path_(path.isEmpty() ? records::data_path(QStringLiteral("session.dpapi")) : std::move(path)),
      protection_(std::move(protection)) {}

// Looked up at each use, not in the constructor, so a store made before the protection was
// installed still finds it. The result may be null: load() then reports no session and save()
// throws.
std::shared_ptr<os::DataProtection> SessionStore::protection() const {
  return protection_ ? protection_ : os::data_protection();
}

std::optional<Session> SessionStore::load() const {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray blob = file.readAll();
  file.close();
  const std::shared_ptr<os::DataProtection> dp = protection();
  if (!dp) return std::nullopt;
  const std::optional<QByteArray> plain = dp->unprotect(blob);
  if (!plain) return std::nullopt;
  const std::optional<Json> data = json::parse(*plain);
  if (!data || !data->is_object()) return std::nullopt;
  const Json& d = *data;
  // Types are checked before the reads below, because get() throws on a mismatch and a damaged
  // file should simply count as no session. Expiry is not checked here; an expired session is
  // returned too.
  for (const char* key : {"access_token", "refresh_token", "email"}) {
    if (!d.contains(key) || !d.at(key).is_string()) return std::nullopt;
  }
  if (!d.contains("expires_at") || !d.at("expires_at").is_number()) return std::nullopt;
  Session session;
  session.access_token = json::qstr(d.at("access_token").get<std::string>());
  session.refresh_token = json::qstr(d.at("refresh_token").get<std::string>());
  session.expires_at = d.at("expires_at").get<double>();
  session.email = json::qstr(d.at("email").get<std::string>());
  register_secrets(session);
  return session;
}

void SessionStore::save(const Session& session) const {
  // Registered before the first step that can throw, so a failed save leaves the tokens known to
  // the redaction.
  register_secrets(session);
  Json data = Json::object();
  data["access_token"] = utf8(session.access_token);
  data["refresh_token"] = utf8(session.refresh_token);
  data["expires_at"] = session.expires_at;
  data["email"] = utf8(session.email);
  const std::string text = json::compact(data);
  // Sealing comes before any file is opened, so a failure here leaves the earlier session file as
  // it was.
  const std::shared_ptr<os::DataProtection> dp = protection();
  if (!dp) throw std::runtime_error("session: no data protection");
  const std::optional<QByteArray> blob =
      dp->protect(QByteArray(text.data(), static_cast<qsizetype>(text.size())), QString::fromLatin1(DESCRIPTION));
  if (!blob) throw std::runtime_error("session: protection failed");

  const QFileInfo info(path_);
  // Only the last suffix is replaced: "session.dpapi" gives "session.tmp" and "a.b.c" gives
  // "a.b.tmp". The temporary file stays in the target's folder because rename() cannot cross file
  // systems.
  const QString stem = info.completeSuffix().isEmpty() ? info.fileName() : info.completeBaseName();
  const QByteArray tmp = QFile::encodeName(info.dir().filePath(stem + QStringLiteral(".tmp")));
  const QByteArray target = QFile::encodeName(path_);
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the data is not
  // written to wherever it points.
  const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("session: cannot write");
  // The mode given to open() applies only to a newly created file; a leftover temporary file would
  // keep its old permissions without this.
  bool ok = ::fchmod(fd, 0600) == 0;
  qsizetype put = 0;
  // write() may take only part of the data. If 100 of 260 bytes go out, the next round starts at
  // offset 100 with 160 left; an interrupted call is repeated.
  while (ok && put < blob->size()) {
    const ssize_t n = ::write(fd, blob->constData() + put, static_cast<size_t>(blob->size() - put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else put += n;
  }
  // The data must reach the disk before the rename, or a crash could leave the session's name on
  // an incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close() stands first so that it runs even after an earlier failure; swapping the operands
  // would leak the descriptor then.
  ok = (::close(fd) == 0) && ok;
  // rename() replaces the target in one step, so a reader finds either the old session or the new
  // one. On failure the old file stays and the temporary one is removed.
  if (!ok || std::rename(tmp.constData(), target.constData()) != 0) {
    ::unlink(tmp.constData());
    throw std::runtime_error("session: cannot write");
  }
}

void SessionStore::clear() const {
  // Only a missing file counts as cleared: a session left behind would sign the owner in again.
  if (::unlink(QFile::encodeName(path_).constData()) == 0 || errno == ENOENT) return;
  throw std::runtime_error("session: cannot delete");
}

}  // namespace account
}  // namespace vesk::service
