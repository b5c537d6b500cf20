// The contacts import against an in-process Google: sign-in page, token endpoint and People API.
#include "text/contacts.h"

#if VESK_CONTACTS_AVAILABLE

#include "service/service_fixture.h"
#include "support/temp_dir.h"
#include "text/hosted_fixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <atomic>

namespace vesk::text::contacts {
namespace {

using nlohmann::json;

// Checks the contacts import from parsing one reply page to the full sign-in against a local HTTPS
// server. The first two tests call the name parsing and the client settings lookup directly. The
// fixture then plays Google and the browser: the import opens a loopback listener, the browser
// opener follows the sign-in redirect back to it with a code, the code is exchanged for an access
// token, and the connection pages are fetched with that token. The counters and recorded requests
// in the fixture let the tests show which steps ran and which did not.
TEST(ContactsNamesTest, OnePageOfConnections) {
  const auto reply = json::parse(R"({
    "connections": [
      {"names": [{"displayName": "Ada   Lovelace"}, {"displayName": "Countess"}]},
      {"names": [{"displayName": null, "givenName": "Grace", "familyName": "Hopper"}]},
      {"names": [{"familyName": "Turing"}]},
      {"names": [{"displayName": ""}, {"givenName": " Alan "}]},
      {"names": [{"displayName": "Ada Lovelace"}]},
      {"names": [{"displayName": "Q"}]},
      {"names": [{"displayName": 7, "givenName": "Seven"}]},
      {"names": null},
      {"emailAddresses": [{"value": "x@example.com"}]},
      {"names": [{"displayName": "null"}]},
      "not a person"
    ],
    "nextPageToken": "t"
  })");
  // The first usable entry wins, so "Countess" is ignored and the empty displayName falls through
  // to " Alan ". A null or numeric displayName falls back to the given and family names. Spaces
  // are collapsed before duplicates are dropped, which merges the two Adas; "Q" is too short; and
  // the string "null" is a real name, unlike a JSON null.
  EXPECT_EQ(names_from_google(reply),
            QStringList({"Ada Lovelace", "Grace Hopper", "Turing", "Alan", "Seven", "null"}));
  // A null list or a reply that is not an object yields no names instead of throwing.
  EXPECT_TRUE(names_from_google(json::parse(R"({"connections": null})")).isEmpty());
  EXPECT_TRUE(names_from_google(json::parse("[1]")).isEmpty());
  EXPECT_EQ(clean_text(json("  a \t\n b ")), "a b");
  EXPECT_EQ(clean_text(json(nullptr)), "");
  // "x" is dropped for its length and "a  b" becomes "a b" before comparison, so the fourth entry
  // is its duplicate. The order of first appearance is kept.
  EXPECT_EQ(dedupe({"x", "ab", "a  b", "a b", "ab"}), QStringList({"ab", "a b"}));
}

TEST(ContactsClientTest, TheFileReplacesWhatItNames) {
  test::TempDataDir dir;
  const QString path = dir.path() + "/google-oauth.json";
  GoogleSettings settings = GoogleSettings::from_build();
  EXPECT_EQ(settings.client_secret, "");  // never kept in the repository
  EXPECT_TRUE(settings.people_url.endsWith("/v1/people/me/connections?personFields=names&pageSize=1000"));
  // A recognisable build value, so the checks below can tell the fallback from a value read out of
  // the file.
  settings.client_id = "build-id";
  // Truncates on each call, and the QFile closes when the lambda returns, so the next lookup reads
  // the new bytes complete and without remains of a longer file.
  auto write = [&](const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  };
  EXPECT_EQ(google_client(settings, path), std::make_pair(QString("build-id"), QString()));
  write(R"({"client_id": "file-id", "client_secret": ""})");
  EXPECT_EQ(google_client(settings, path), std::make_pair(QString("file-id"), QString()));
  // An array is ignored as a whole, even though the object inside it has both keys.
  write(R"([{"client_id": "file-id", "client_secret": "s"}])");
  EXPECT_EQ(google_client(settings, path), std::make_pair(QString("build-id"), QString()));
  write("not json");
  EXPECT_EQ(google_client(settings, path), std::make_pair(QString("build-id"), QString()));
  // The two keys are judged separately: the numeric client_id falls back to the build's, while the
  // valid secret next to it is still used.
  write(R"({"client_secret": "file-secret", "client_id": 5})");
  EXPECT_EQ(google_client(settings, path), std::make_pair(QString("build-id"), QString("file-secret")));
}

class ContactsImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.client_id = "client-1";
    settings.client_secret = "secret-1";
    settings.scope = "https://www.googleapis.com/auth/contacts.readonly";
    // Sign-in, token and contacts addresses all point at the local server, so its request count
    // covers the entire exchange except the callback to the listener.
    settings.auth_url = QString::fromStdString(server.url("/o/oauth2/v2/auth"));
    settings.token_url = QString::fromStdString(server.url("/token"));
    settings.people_url =
        QString::fromStdString(server.url("/v1/people/me/connections?personFields=names&pageSize=1000"));
    // The sign-in page sends the browser back to the redirect address with a code.
    server.route("GET", "/o/oauth2/v2/auth", [](test::Exchange& exchange) {
      std::string redirect;
      for (const auto& [name, value] : exchange.request().query_items())
        if (name == "redirect_uri") redirect = value;
      exchange.respond(302, "", "text/html", {{"Location", redirect + "?code=code-1&scope=contacts"}});
    });
    server.reply("POST", "/token", 200, R"({"access_token": "access-g", "expires_in": 3599})");
  }

  // A browser: follows the sign-in page's redirect to the listener.
  BrowserOpener browser() {
    return [this](const QString& url) {
      ++opened;
      opened_url = url;
      service::http::Request request;
      // The Location header is read by hand and requested in a second call, as a browser would do.
      // If the page sent no redirect, the listener would simply get no callback.
      request.url = url.toStdString();
      const auto page = client->send(request);
      const auto location = service::http::header_value(page.headers, "Location");
      if (!location) return;
      request.url = *location;
      client->send(request);
    };
  }

  ListenerFactory listener(double timeout = 5.0) {
    return [this, timeout] {
      // Counted when the factory is called, so a test can show that no listener was made and
      // therefore no port taken.
      ++listeners;
      return std::make_unique<service::account::LoopbackListener>(test::free_ports(3), timeout);
    };
  }

  QStringList run() {
    // The client file is a path that doesn't exist in a fresh folder, so the settings set up here
    // decide the client id and secret.
    return import_google(browser(), listener(), service::transport_over(client), settings, missing_file());
  }
  QString missing_file() const { return dir.path() + "/google-oauth.json"; }

  // Pages of connections: one name each, "p<n>", and the next page's token while `pages` last.
  void serve_pages(int pages, int failing = 0, std::string failing_body = "{}", int failing_status = 500) {
    server.route("GET", "/v1/people/me/connections", [=](test::Exchange& exchange) {
      // The first request carries no token and means page 1. Later ones are read from the digits
      // after the dash, so "t+/=-2" gives 2.
      int n = 1;
      for (const auto& [name, value] : exchange.request().query_items())
        if (name == "pageToken") n = std::stoi(value.substr(value.find('-') + 1));
      // Pages are numbered from 1, so the default of 0 makes none of them fail.
      if (n == failing) {
        exchange.respond(failing_status, failing_body);
        return;
      }
      json page = {{"connections", {{{"names", {{{"displayName", "p" + std::to_string(n)}}}}}}}};
      // The plus, slash and equals signs change meaning in a query string unless encoded, so an
      // import that pastes the token in raw is caught.
      if (n < pages) page["nextPageToken"] = "t+/=-" + std::to_string(n + 1);
      exchange.respond(200, page.dump());
    });
  }

  template <class F>
  static QString sentence_of(F&& call) {
    // Returns an empty string when nothing is thrown, so a comparison with an expected sentence
    // then fails. Exceptions of other types pass through to the test.
    try {
      call();
    } catch (const ContactsError& failure) {
      return failure.sentence();
    }
    return {};
  }

  test::HttpsServer server;
  test::TempDataDir dir;
  std::shared_ptr<service::http::Client> client = test::client_trusting_test_ca();
  GoogleSettings settings;
  std::atomic<int> opened{0};
  std::atomic<int> listeners{0};
  QString opened_url;
};

TEST_F(ContactsImportTest, SignInAndTwoPages) {
  serve_pages(2);
  EXPECT_EQ(run(), QStringList({"p1", "p2"}));
  EXPECT_EQ(opened.load(), 1);

  const QUrl auth(opened_url);
  const QUrlQuery query(auth);
  const QStringList order = [&] {
    QStringList names;
    for (const auto& item : query.queryItems()) names << item.first;
    return names;
  }();
  EXPECT_EQ(order, QStringList({"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                "code_challenge_method", "access_type", "prompt"}));
  EXPECT_EQ(query.queryItemValue("client_id"), "client-1");
  EXPECT_EQ(query.queryItemValue("access_type"), "online");
  // The address is percent-encoded inside the sign-in URL. It is decoded fully here because the
  // token form is later compared with it.
  const QString redirect = query.queryItemValue("redirect_uri", QUrl::FullyDecoded);
  EXPECT_TRUE(redirect.startsWith("http://127.0.0.1:") && redirect.endsWith("/callback")) << redirect.toStdString();

  const auto requests = server.requests();
  const auto token = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/token"; });
  ASSERT_NE(token, requests.end());
  // A form body has the same syntax as a query string, so placing it in the query field lets
  // query_items split and decode it.
  test::RecordedRequest form;
  form.query = token->body;
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : form.query_items()) fields[name] = value;
  EXPECT_EQ(fields["client_id"], "client-1");
  EXPECT_EQ(fields["client_secret"], "secret-1");
  EXPECT_EQ(fields["code"], "code-1");
  EXPECT_EQ(fields["grant_type"], "authorization_code");
  EXPECT_EQ(QString::fromStdString(fields["redirect_uri"]), redirect);
  // The verifier sent is the one the challenge was made from.
  const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(fields["code_verifier"]), QCryptographicHash::Sha256);
  // This is the S256 method of PKCE: the challenge is the SHA-256 of the verifier in URL-safe
  // base64 without padding. A padded or ordinary base64 value would not match.
  EXPECT_EQ(query.queryItemValue("code_challenge"),
            QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));

  int pages = 0;
  for (const auto& r : requests) {
    if (r.path != "/v1/people/me/connections") continue;
    ++pages;
    EXPECT_EQ(r.header("Authorization"), "Bearer access-g");
    if (pages == 2) {
      // The page token arrives intact, "+", "/" and "=" included.
      std::string page_token;
      for (const auto& [name, value] : r.query_items())
        if (name == "pageToken") page_token = value;
      EXPECT_EQ(page_token, "t+/=-2");
      // Requiring position 0 shows that the token is appended to the configured address and that
      // its own parameters stay in front, unchanged.
      EXPECT_TRUE(r.query.find("personFields=names&pageSize=1000&pageToken=") == 0) << r.query;
    }
  }
  EXPECT_EQ(pages, 2);
}

TEST_F(ContactsImportTest, AtMostTwentyPages) {
  // Two pages more than the limit, so a token is still on offer when the import stops. Each page
  // holds one name, which makes the number of names equal the number of pages read.
  serve_pages(22);
  const QStringList names = run();
  EXPECT_EQ(names.size(), MAX_PAGES);
  EXPECT_EQ(names.last(), "p20");
  // One sign-in page, one token request and twenty contact pages, so page 21 was not even asked
  // for.
  EXPECT_EQ(server.request_count(), 2u + MAX_PAGES);
}

TEST_F(ContactsImportTest, AFailedPageImportsNothing) {
  // Page 1 has already delivered "p1" when page 2 fails. The import throws instead of returning
  // that partial list.
  serve_pages(3, /*failing=*/2);
  EXPECT_EQ(sentence_of([&] { run(); }), NOT_READ);
  serve_pages(3, /*failing=*/2, R"([{"names": []}])", 200);  // an array is not a page
  EXPECT_EQ(sentence_of([&] { run(); }), NOT_READ);
  // Here two good pages come before a reply with status 200 that cannot be parsed, so success by
  // status alone isn't enough.
  serve_pages(3, /*failing=*/3, "not json", 200);
  EXPECT_EQ(sentence_of([&] { run(); }), NOT_READ);
}

TEST_F(ContactsImportTest, ARefusedSignIn) {
  serve_pages(1);
  server.reply("POST", "/token", 400, R"({"error": "invalid_grant"})");
  EXPECT_EQ(sentence_of([&] { run(); }), NOT_ACCEPTED);
  // A 200 reply with an empty token, and below it one that is an array, count as refusals just
  // like the 400. Going on would send contact requests without a usable token.
  server.reply("POST", "/token", 200, R"({"access_token": ""})");
  EXPECT_EQ(sentence_of([&] { run(); }), NOT_ACCEPTED);
  server.reply("POST", "/token", 200, R"(["access_token"])");
  EXPECT_EQ(sentence_of([&] { run(); }), NOT_ACCEPTED);
}

TEST_F(ContactsImportTest, UnconfiguredOpensNothingAndTakesNoPort) {
  // With no client file to fall back on, clearing the secret leaves the client incomplete, and
  // that has to be noticed before any visible step.
  settings.client_secret.clear();
  EXPECT_EQ(sentence_of([&] { run(); }), NOT_CONFIGURED);
  EXPECT_EQ(opened.load(), 0);
  EXPECT_EQ(listeners.load(), 0);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ContactsImportTest, AShortListenerBoundIsACancelledSignIn) {
  // Counts the call but requests nothing, like a tab closed at once, so the listener waits in vain
  // until its 0.2 s are over.
  const BrowserOpener closed_tab = [this](const QString&) { ++opened; };
  EXPECT_EQ(sentence_of([&] {
              import_google(closed_tab, listener(0.2), service::transport_over(client), settings, missing_file());
            }),
            SIGN_IN_CANCELLED);
  EXPECT_EQ(opened.load(), 1);
  // Without a code there is nothing to exchange, so the token address must not be contacted.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace vesk::text::contacts

#endif  // VESK_CONTACTS_AVAILABLE
