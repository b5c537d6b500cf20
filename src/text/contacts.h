#pragma once
// A one-shot import of the display names of the owner's Google contacts into the word list: names
// only, no addresses, numbers, photos or tokens are kept. A pure parser of the People API's reply
// and a thin shell around Google's sign-in for installed applications (PKCE with a loopback
// redirect) and the list of connections. Nothing is written to disk and nothing is logged here.
// Exists only with the build switch CONTACTS_AVAILABLE.

#include "core/features.h"

#if VESK_CONTACTS_AVAILABLE

#include "core/json.h"
#include "service/account.h"
#include "service/account_listener.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace vesk::text::contacts {

inline constexpr int MAX_PAGES = 20;
inline constexpr double REQUEST_TIMEOUT = 20.0;

// The Google client and its endpoints, as one set of settings.
struct GoogleSettings {
  QString client_id;
  QString client_secret;
  QString scope;       // ".../auth/contacts.readonly"
  QString auth_url;    // ".../o/oauth2/v2/auth"
  QString token_url;   // ".../token"
  QString people_url;  // ".../v1/people/me/connections?personFields=names&pageSize=1000"

  // The build's values (the client id and secret are empty unless given at configure time).
  static GoogleSettings from_build();
};

inline const QString NOT_CONFIGURED = QStringLiteral("Google contacts import is not configured in this build.");
inline const QString SIGN_IN_CANCELLED = QStringLiteral("Google sign-in was cancelled or timed out.");
inline const QString NOT_ACCEPTED = QStringLiteral("Google did not accept the sign-in.");
inline const QString NOT_READ = QStringLiteral("Could not read Google contacts.");

// A failure carrying one of the fixed sentences above.
class ContactsError : public std::runtime_error {
 public:
  explicit ContactsError(const QString& sentence) : std::runtime_error(sentence.toStdString()), sentence_(sentence) {}
  const QString& sentence() const noexcept { return sentence_; }

 private:
  QString sentence_;
};

// A JSON string with every run of white space made one space, trimmed; "" for any other value.
QString clean_text(const json::Json& value);
// The cleaned names of at least 2 characters, each once (exact comparison), in first-seen order.
QStringList dedupe(const QStringList& names);

// The names of one page of connections, cleaned and without repeats.
QStringList names_from_google(const json::Json& reply);

// (client id, client secret): the build's values, each replaced by the text member of the same name
// in "google-oauth.json" (`path` empty: in the data folder) when that is present and not empty.
std::pair<QString, QString> google_client(const GoogleSettings& settings = GoogleSettings::from_build(),
                                          const QString& path = {});

using BrowserOpener = std::function<void(const QString& url)>;
using ListenerFactory = std::function<std::unique_ptr<service::account::LoopbackListener>()>;

// The whole sign-in and the pages of connections; blocks for up to the listener's time and belongs
// on a background thread. Throws ContactsError, the listener's AuthError, or the transport's
// network failure; a failure imports nothing.
QStringList import_google(const BrowserOpener& open_browser,
                          ListenerFactory listener_factory = [] {
                            return std::make_unique<service::account::LoopbackListener>();
                          },
                          service::Transport transport = service::make_request,
                          const GoogleSettings& settings = GoogleSettings::from_build(),
                          const QString& oauth_path = {});

}  // namespace vesk::text::contacts

#endif  // VESK_CONTACTS_AVAILABLE
