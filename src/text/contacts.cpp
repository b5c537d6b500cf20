/*
 * Signs the owner in to Google through the browser and turns the pages of their connections into
 * one list of names. The client is settled first, then a loopback listener waits for the code,
 * which is exchanged for an access token that authorises each page request. Replies go through
 * tolerant parsing, where a missing or wrongly typed member reads as empty, while a failed request
 * in the sign-in or paging ends the import with an exception. No state is held between calls; the
 * verifier, redirect and token live only as long as one import.
 */
#include "text/contacts.h"

#if VESK_CONTACTS_AVAILABLE

#include "core/unicode.h"
#include "records/storage.h"
#include "vesk/contacts_config.h"

#include <QSet>

namespace vesk::text::contacts {

namespace {

// Percent-encoding of a query value: everything but the unreserved characters.
QString percent_encoded(const QString& value) {
  // Page tokens may hold characters with a meaning in a query: "a+b=" becomes "a%2Bb%3D", so the
  // plus is not read as a space.
  return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

QString text_member(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return json::qstr(it->get<std::string>());
}

// The name of one name entry: its display name, else the given and family names joined.
QString name_of(const json::Json& entry) {
  if (!entry.is_object()) return {};
  // A display name that is blank or not a string does not end the search; the name is then built
  // from its parts.
  if (const auto it = entry.find("displayName"); it != entry.end()) {
    const QString display = clean_text(*it);
    if (!display.isEmpty()) return display;
  }
  // Only parts with text are joined, so an entry with a family name alone gets no leading space.
  QStringList parts;
  for (const char* key : {"givenName", "familyName"}) {
    if (const auto it = entry.find(key); it != entry.end()) {
      const QString part = clean_text(*it);
      if (!part.isEmpty()) parts << part;
    }
  }
  return parts.join(QLatin1Char(' '));
}

}  // namespace

GoogleSettings GoogleSettings::from_build() {
  namespace b = vesk::build::contacts;
  // The values are matched to the fields by position and all are QString, so a swapped pair would
  // still compile; keep the order of the struct.
  return {QString::fromUtf8(b::GOOGLE_CLIENT_ID), QString::fromUtf8(b::GOOGLE_CLIENT_SECRET),
          QString::fromUtf8(b::GOOGLE_SCOPE),     QString::fromUtf8(b::GOOGLE_AUTH),
          QString::fromUtf8(b::GOOGLE_TOKEN),     QString::fromUtf8(b::PEOPLE_URL)};
}

QString clean_text(const json::Json& value) {
  if (!value.is_string()) return {};
  return unicode::collapse_space(json::qstr(value.get<std::string>()));
}

QStringList dedupe(const QStringList& names) {
  QStringList out;
  QSet<QString> seen;
  for (const QString& name : names) {
    const QString clean = unicode::collapse_space(name);
    // The length is taken after cleaning, so " A " counts as one character and is dropped. Case
    // matters: "Ana" and "ana" both stay.
    if (unicode::length(clean) < 2 || seen.contains(clean)) continue;
    seen.insert(clean);
    out << clean;
  }
  return out;
}

QStringList names_from_google(const json::Json& reply) {
  QStringList names;
  if (!reply.is_object()) return names;
  const auto connections = reply.find("connections");
  // A page without connections gives an empty list, not an error, so the caller can still follow
  // its page token.
  if (connections == reply.end() || !connections->is_array()) return names;
  for (const json::Json& person : *connections) {
    if (!person.is_object()) continue;
    const auto entries = person.find("names");
    if (entries == person.end() || !entries->is_array()) continue;
    for (const json::Json& entry : *entries) {
      const QString name = name_of(entry);
      if (!name.isEmpty()) {
        names << name;
        // One name per person: the first entry that yields text wins, and empty ones before it are
        // passed over.
        break;
      }
    }
  }
  return dedupe(names);
}

std::pair<QString, QString> google_client(const GoogleSettings& settings, const QString& path) {
  QString id = settings.client_id;
  QString secret = settings.client_secret;
  const auto stored = json::read_file(path.isEmpty() ? records::data_path(QStringLiteral("google-oauth.json")) : path);
  if (stored && stored->is_object()) {
    if (const QString value = text_member(*stored, "client_id"); !value.isEmpty()) id = value;
    if (const QString value = text_member(*stored, "client_secret"); !value.isEmpty()) secret = value;
  }
  return {id, secret};
}

QStringList import_google(const BrowserOpener& open_browser, ListenerFactory listener_factory,
                          service::Transport transport, const GoogleSettings& settings, const QString& oauth_path) {
  // Nothing is opened and no port is taken without a client.
  const auto [client_id, client_secret] = google_client(settings, oauth_path);
  if (client_id.isEmpty() || client_secret.isEmpty()) throw ContactsError(NOT_CONFIGURED);
  // The default argument covers only an omitted transport; an empty function passed explicitly
  // would throw when called.
  if (!transport) transport = service::make_request;

  // The sign-in page, with a code bound to this verifier (PKCE), so the redirect carries no state to check: a
  // code that reaches the listener from elsewhere cannot be exchanged without it.
  const auto [verifier, challenge] = service::account::pkce_pair();
  std::unique_ptr<service::account::LoopbackListener> listener = listener_factory();
  // Started before the browser opens, because the redirect needs the port and the code needs
  // something listening for it.
  const int port = listener->start();
  const QString redirect = QStringLiteral("http://127.0.0.1:%1/callback").arg(port);
  const QByteArray query = service::form_encode(std::vector<std::pair<QString, QString>>{
      {QStringLiteral("client_id"), client_id},
      {QStringLiteral("redirect_uri"), redirect},
      {QStringLiteral("response_type"), QStringLiteral("code")},
      {QStringLiteral("scope"), settings.scope},
      {QStringLiteral("code_challenge"), challenge},
      {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
      {QStringLiteral("access_type"), QStringLiteral("online")},
      {QStringLiteral("prompt"), QStringLiteral("consent")},
  });
  open_browser(settings.auth_url + QLatin1Char('?') + QString::fromLatin1(query));

  // The code the browser brings back.
  const std::optional<QString> code = listener->wait();
  listener.reset();
  if (!code) throw ContactsError(SIGN_IN_CANCELLED);

  // The code is exchanged for an access token.
  json::Json form = json::Json::object();
  form["client_id"] = client_id.toStdString();
  form["client_secret"] = client_secret.toStdString();
  form["code"] = code->toStdString();
  form["code_verifier"] = verifier.toStdString();
  // Must be the same string as in the sign-in query, or the exchange is refused.
  form["redirect_uri"] = redirect.toStdString();
  form["grant_type"] = "authorization_code";
  const service::Reply token_reply =
      transport(QStringLiteral("POST"), settings.token_url, {}, form, REQUEST_TIMEOUT, true);
  const QString access_token = text_member(token_reply.body, "access_token");
  if (token_reply.status != 200 || !token_reply.object || access_token.isEmpty()) throw ContactsError(NOT_ACCEPTED);

  // All pages or nothing.
  const service::Headers headers{{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + access_token}};
  QStringList names;
  QString url = settings.people_url;
  for (int page = 0; page < MAX_PAGES; ++page) {
    const service::Reply reply = transport(QStringLiteral("GET"), url, headers, std::nullopt, REQUEST_TIMEOUT, false);
    if (reply.status != 200 || !reply.object) throw ContactsError(NOT_READ);
    names += names_from_google(reply.body);
    const QString next = text_member(reply.body, "nextPageToken");
    if (next.isEmpty()) break;
    // Built from the base address each time, so page tokens do not pile up. The "&" relies on
    // people_url already having a query.
    url = settings.people_url + QStringLiteral("&pageToken=") + percent_encoded(next);
  }
  // Each page is already free of repeats, but the same name can occur on two pages.
  return dedupe(names);
}

}  // namespace vesk::text::contacts

#endif  // VESK_CONTACTS_AVAILABLE
