// The updater and its binding over real HTTPS: the download host's port 443 is mapped to the
// in-process server (libcurl connect-to) whose certificate the test CA made for the host's name.
#include "app/updater.h"
#include "updater_fixture.h"

#include "app/app_constants.h"
#include "core/log.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

using namespace std::chrono_literals;
namespace up = vesk::app::updater;
namespace http = vesk::service::http;
using up::UpdateText;
using Kind = up::UpdateText::Kind;
using vesk::json::Json;
using vesk::test::Exchange;
using vesk::test::host;
using vesk::test::HttpsServer;
using vesk::test::installer_bytes;
using vesk::test::release_fields;
using vesk::test::sha256_hex;
using vesk::test::signed_manifest;
using vesk::test::SigningKey;
using vesk::test::TestCa;
using vesk::test::wait_for;

namespace {

// The requests are compared with this whole string, so a change to the agent's prefix or its
// version part shows up as a failure here.
const std::string AGENT = std::string("Vesk-updater/") + vesk::VERSION;

// Built on first use and kept for the whole test program, so the server's certificate and the
// client's CA bundle come from one CA. The server options hold a pointer to it, which stays valid
// because the object is static.
const TestCa& host_ca() {
  static const TestCa ca("DNS:" + host());
  return ca;
}

// What the binding did to the outside: the row, the tray, the quit, the launcher, the browser.
struct Outside {
  // The busy hook reads this flag anew on each call. Setting it tells the binding nothing by
  // itself: a test calls sync() or clicked() for the binding to notice.
  bool busy = false;
  std::vector<UpdateText> shown;
  std::vector<std::pair<QString, QString>> notices;
  int quits = 0;
  std::vector<QString> launched;
  // Read from disk at the moment of the launch, so a test can compare what was really handed over
  // with what was served.
  QByteArray launched_bytes;
  std::vector<QString> opened;
  std::function<void(const QString&)> launcher;  // empty: note the start

  // The hooks keep a pointer to this object. Declare it before the binding that uses them, so that
  // it is destroyed after the binding, and do not move or copy it in between.
  up::UpdateBinding::Hooks hooks() {
    up::UpdateBinding::Hooks h;
    h.busy = [this] { return busy; };
    h.show = [this](const UpdateText& text) { shown.push_back(text); };
    h.notify = [this](const QString& title, const QString& text) { notices.emplace_back(title, text); };
    h.quit = [this] { ++quits; };
    // The test's own launcher runs first. If it throws, the start is not noted and the exception
    // reaches the binding, which is how a refused start is played.
    h.launcher = [this](const QString& path) {
      if (launcher) launcher(path);
      launched.push_back(path);
      launched_bytes = vesk::test::read_bytes(path);
    };
    h.open_url = [this](const QString& url) { opened.push_back(url); };
    h.website = QStringLiteral("https://vesk.example/get");
    return h;
  }
};

// The flag decides what the row offers: true leads to a download on click, false to the website.
UpdateText available(bool packaged) { return {Kind::available, packaged, std::nullopt}; }
// Without a percentage this is the row right after the click, before the first chunk has been
// counted.
UpdateText downloading(std::optional<int> percent = std::nullopt) { return {Kind::downloading, false, percent}; }
// False means that nothing has been fetched yet, true that a checked installer lies on disk; both
// wait for the end of the busy time.
UpdateText waiting(bool ready) { return {Kind::waiting_to_install, ready, std::nullopt}; }
UpdateText failed_row() { return {Kind::failed, false, std::nullopt}; }

// Signals of an updater, counted.
struct Seen {
  // Seen stands beside the binding or replaces it, so a test can tell what the updater emitted
  // from what the row made of it. The connections capture this object's address, so it must stay
  // where it was built.
  std::vector<up::Release> available;
  std::vector<std::pair<qint64, qint64>> progress;
  std::vector<QString> ready;
  std::vector<QString> failed;
  int cancelled = 0;
  explicit Seen(up::Updater& u) {
    QObject::connect(&u, &up::Updater::available, [this](const up::Release& r) { available.push_back(r); });
    QObject::connect(&u, &up::Updater::progress, [this](qint64 a, qint64 b) { progress.emplace_back(a, b); });
    QObject::connect(&u, &up::Updater::ready, [this](const QString& p) { ready.push_back(p); });
    QObject::connect(&u, &up::Updater::failed, [this](const QString& r) { failed.push_back(r); });
    QObject::connect(&u, &up::Updater::cancelled, [this] { ++cancelled; });
  }
};

// Each test gets its own data folder, HTTPS server, signing key and clock. An updater made here
// differs from another one made in the same test only by the arguments given, so a second one can
// play a restart of the application.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    observer_ = vesk::log::add_observer([this](vesk::log::Level level, const QString& message) {
      // Lower levels are dropped, so logged().back() is the latest warning or error and not some
      // passing note.
      if (level < vesk::log::Level::Warning) return;
      // The lock allows messages to arrive on another thread than the one that reads them in
      // logged().
      std::lock_guard lock(log_mutex_);
      log_.push_back(message);
    });
    http::ClientOptions options;
    options.ca_bundle = host_ca().ca_path_utf8();
    options.connect_to = {host() + ":443:127.0.0.1:" + std::to_string(server.port())};
    client = std::make_shared<http::Client>(options);
  }
  // The observer captures the fixture, so it has to go before the fixture does.
  void TearDown() override { vesk::log::remove_observer(observer_); }

  // The key has three cases: nullopt takes the fixture's public key, a filled array replaces it,
  // and an empty array is passed on as it is, which stands for a build without a key.
  std::unique_ptr<up::Updater> make_updater(bool frozen = true, double read_timeout = up::CONNECT_TIMEOUT,
                                            std::optional<QByteArray> key = std::nullopt) {
    up::Updater::Options options;
    options.frozen = frozen;
    options.data_folder = data.path();
    options.public_key = key ? *key : signing.public_key();
    options.client = client;
    // The updater shares this clock with the test, so advance() in a test moves the time its
    // download deadline is measured by.
    options.clock = clock;
    options.read_timeout = read_timeout;
    return std::make_unique<up::Updater>(std::move(options));
  }

  // A release of `installer` as version 0.3.0, its manifest served and the installer too.
  up::Release serve_release(const QByteArray& installer, const std::string& version = "0.3.0") {
    // Size and digest are taken from the bytes given, so the release is consistent until a test
    // replaces the installer's route.
    const Json fields = release_fields(version, installer.size(), sha256_hex(installer));
    server.reply("GET", "/downloads/release.json", 200, signed_manifest(fields, signing).toStdString());
    server.reply("GET", "/downloads/VeskSetup-" + version + ".exe", 200, installer.toStdString(),
                 "application/octet-stream");
    // The returned release went through the real parser and signature check. A test can pass it to
    // install() or available() without running a check first, and the server then sees no manifest
    // request.
    return up::parse_release(signed_manifest(fields, signing), signing.public_key());
  }

  // Checks and waits for the check to end.
  void check(up::Updater& updater) {
    // A refused start fails here: check() returns false while a job runs, while an installer is
    // pending and after close(). An ASSERT in a helper leaves the helper only, so the calling test
    // goes on.
    ASSERT_TRUE(updater.check());
    ASSERT_TRUE(wait_for([&] { return !updater.busy(); }));
  }

  // Hands out a copy made under the lock, so the caller can walk through it while more messages
  // arrive.
  std::vector<QString> logged() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // Without a name this is the folder's own path, which the tests use to create, remove or link
  // the folder.
  QString updates(const QString& name = {}) const { return QDir(data.path() + "/updates").filePath(name); }
  QStringList update_files() const {
    QStringList names = QDir(data.path() + "/updates").entryList(QDir::Files | QDir::NoDotAndDotDot);
    // The order is by character code, capitals before small letters, so the expected lists do not
    // depend on the order or locale of the directory listing.
    std::sort(names.begin(), names.end());
    return names;
  }

  vesk::test::TempDataDir data;
  // Members are destroyed in reverse order: the server stops while the data folder still exists.
  HttpsServer server{HttpsServer::Options{true, &host_ca()}};
  SigningKey signing;
  std::shared_ptr<http::Client> client;
  // Time stands still until a test advances it, so a slow machine cannot run a download into its
  // deadline.
  std::shared_ptr<vesk::ManualClock> clock = std::make_shared<vesk::ManualClock>();

 private:
  int observer_ = 0;
  std::mutex log_mutex_;
  std::vector<QString> log_;
};

}  // namespace

// Follows one update from check to quit. The steps depend on each other: the check brings the
// release to the binding, the first click downloads it, and the launch and the quit follow without
// a second click.
TEST_F(UpdaterTest, ANewerReleaseIsOfferedDownloadedCheckedAndHandedOver) {
  const QByteArray installer = installer_bytes(up::MIN_INSTALLER + 70'000);
  serve_release(installer);
  vesk::records::Settings settings = vesk::records::Settings::fresh();
  auto updater = make_updater();
  Outside outside;
  // Building the binding on fresh settings is enough to arm the timer; make_updater() alone leaves
  // it off.
  up::UpdateBinding binding(settings, *updater, outside.hooks());
  EXPECT_TRUE(updater->enabled());
  EXPECT_TRUE(updater->timer().isActive());
  EXPECT_EQ(updater->timer().interval(), up::FIRST_CHECK_MS);

  // Started by hand, since the timer's first check would be far too long to wait for.
  check(*updater);
  EXPECT_EQ(binding.state(), "available");
  EXPECT_EQ(outside.shown, std::vector<UpdateText>{available(true)});
  ASSERT_EQ(outside.notices.size(), 1u);
  EXPECT_EQ(outside.notices[0], std::make_pair(QString("Vesk update"), QString("Vesk 0.3.0 is ready")));
  EXPECT_EQ(settings.update_seen, "0.3.0");
  // Loading the settings again shows that the version was saved to disk and not just set in
  // memory.
  EXPECT_EQ(vesk::records::Settings::load().update_seen, "0.3.0");

  // The request carries the updater's agent and nothing of the owner's.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/downloads/release.json");
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].header("User-Agent"), AGENT);
  EXPECT_EQ(requests[0].header("Host"), host());
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_FALSE(requests[0].has_header("apikey"));
  EXPECT_FALSE(requests[0].has_header("Cookie"));

  // A file elsewhere, hard-linked under the partial name, is never written through.
  vesk::test::write_bytes(data.file("outside.bin"), "keep");
  // Both names now lead to the same file, so opening the partial file for writing in place would
  // destroy "keep". The link has to be made after the check, because a check cleans away partial
  // installers.
  ASSERT_EQ(::link(data.file("outside.bin").toUtf8().constData(), updates("VeskSetup-0.3.0.exe.part").toUtf8().constData()), 0);

  binding.clicked();
  EXPECT_EQ(binding.state(), "downloading");
  EXPECT_EQ(outside.shown.back(), downloading());
  // The quit comes after the launch, so once it is counted the launcher's notes can be read
  // without another wait.
  ASSERT_TRUE(wait_for([&] { return outside.quits == 1; }));
  EXPECT_EQ(vesk::test::read_bytes(data.file("outside.bin")), "keep");
  EXPECT_EQ(binding.state(), "launched");
  ASSERT_EQ(outside.launched, std::vector<QString>{updates("VeskSetup-0.3.0.exe")});
  EXPECT_EQ(outside.launched_bytes, installer);
  // 0 %, …, 100 %: chunks of 65,536 bytes; the row never shows a percentage past 100.
  std::vector<int> percents;
  // The first downloading row carries no percentage and is skipped; the others come from the
  // chunks.
  for (const UpdateText& t : outside.shown) {
    if (t.kind == Kind::downloading && t.percent) percents.push_back(*t.percent);
  }
  // The division rounds up, one row for each chunk. For example, 70,000 bytes give 135,535 /
  // 65,536 = 2 chunks, one of 65,536 bytes and one of 4,464.
  ASSERT_EQ(percents.size(), static_cast<std::size_t>((installer.size() + 65'535) / 65'536));
  // The percentage is cut, not rounded: with 1,000,000 bytes the first chunk would give 6,553,600
  // / 1,000,000 = 6.
  EXPECT_EQ(percents.front(), static_cast<int>(65'536 * 100 / installer.size()));
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(update_files(), QStringList{"VeskSetup-0.3.0.exe"});  // no partial file
  EXPECT_EQ(server.requests().back().header("User-Agent"), AGENT);
}

// Two memories are at work. The updater itself remembers what it announced during a run, while
// update_seen in the saved settings keeps the tray quiet across runs.
TEST_F(UpdaterTest, AVersionIsAnnouncedOncePerRunAndGetsOneTrayNoticeEver) {
  serve_release(installer_bytes(up::MIN_INSTALLER));
  vesk::records::Settings settings = vesk::records::Settings::fresh();
  {
    // The block is the first run: updater and binding are gone before the second pair is built
    // from the settings on disk.
    auto updater = make_updater();
    Seen seen(*updater);
    Outside outside;
    up::UpdateBinding binding(settings, *updater, outside.hooks());
    check(*updater);
    // The second check finds the same valid release, yet the signal count stays at one, so the
    // repeat is held back in the updater and not in the binding.
    check(*updater);
    EXPECT_EQ(seen.available.size(), 1u);
    EXPECT_EQ(outside.notices.size(), 1u);
    EXPECT_EQ(outside.shown, std::vector<UpdateText>{available(true)});
  }
  // After a restart the row shows again, the tray stays quiet.
  vesk::records::Settings restarted = vesk::records::Settings::load();
  auto updater = make_updater();
  Outside outside;
  up::UpdateBinding binding(restarted, *updater, outside.hooks());
  check(*updater);
  EXPECT_EQ(outside.shown, std::vector<UpdateText>{available(true)});
  EXPECT_TRUE(outside.notices.empty());

  // The version in use, or an older one, is never offered.
  serve_release(installer_bytes(up::MIN_INSTALLER), "0.2.11");
  auto same = make_updater();
  Seen seen(*same);
  check(*same);
  EXPECT_TRUE(seen.available.empty());
}

// A redirect counts as acceptable when it stays on the same host, over https, on the default port.
// The four targets are one that keeps to this and three that each break a single part of it.
TEST_F(UpdaterTest, RedirectsAreFollowedByHandAndOnlyToTrustedAddresses) {
  const QByteArray installer = installer_bytes(up::MIN_INSTALLER);
  const QByteArray manifest = signed_manifest(release_fields("0.3.0", installer.size(), sha256_hex(installer)), signing);
  // Picks the target by index and is changed between checks while the route stays in place; atomic
  // because the server's handler reads it.
  std::atomic<int> mode{0};
  const std::vector<std::string> to = {"/downloads/moved.json", "https://elsewhere.example/downloads/release.json",
                                       "http://" + host() + "/downloads/moved.json",
                                       "https://" + host() + ":8443/downloads/moved.json"};
  server.route("GET", "/downloads/release.json", [&mode, to](Exchange& ex) {
    ex.respond(302, "", "text/plain", {{"Location", to[static_cast<std::size_t>(mode.load())]}});
  });
  server.reply("GET", "/downloads/moved.json", 200, manifest.toStdString());

  auto updater = make_updater();
  Seen seen(*updater);
  check(*updater);
  ASSERT_EQ(seen.available.size(), 1u);
  auto requests = server.requests();
  // One request for the manifest and one for its new place. The agent is looked at again on the
  // second, since a redirect followed by hand builds a new request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/downloads/moved.json");
  EXPECT_EQ(requests[1].header("User-Agent"), AGENT);

  for (int m = 1; m <= 3; ++m) {
    mode = m;
    // A fresh updater each time: the first one has already announced 0.3.0 and would stay silent
    // even if it accepted the manifest.
    auto other = make_updater();
    Seen other_seen(*other);
    const std::size_t before = server.request_count();
    check(*other);
    EXPECT_TRUE(other_seen.available.empty()) << m;
    EXPECT_EQ(server.request_count(), before + 1) << m;  // the untrusted address is never asked
    // The request count alone would not settle it, as these three targets are not mapped to this
    // server. The logged type shows that the address was refused before a connection was tried.
    EXPECT_EQ(logged().back(), "update check: UntrustedAddress") << m;
  }
}

// A failed check, unlike a failed download, leaves no trace in the row: the state stays idle and
// nothing is shown. The log gets one line with the type of the failure.
TEST_F(UpdaterTest, AnInvalidManifestIsNoManifestAndOnlyItsFailureTypeIsLogged) {
  const QByteArray installer = installer_bytes(up::MIN_INSTALLER);
  // A second valid key pair. Its manifest is well formed and correctly signed, just not by the key
  // the updater holds.
  SigningKey stranger;
  const Json fields = release_fields("0.3.0", installer.size(), sha256_hex(installer));
  const struct {
    const char* name;
    std::function<void()> serve;
    // nullopt stands for the fixture's key, so the case without a key has to give an empty array
    // explicitly.
    std::optional<QByteArray> key;
    const char* logged;
  } cases[] = {
      {"signed by another key", [&] { server.reply("GET", "/downloads/release.json", 200, signed_manifest(fields, stranger).toStdString()); },
       std::nullopt, "update check: InvalidManifest"},
      {"no key shipped", [&] { server.reply("GET", "/downloads/release.json", 200, signed_manifest(fields, signing).toStdString()); },
       QByteArray(), "update check: InvalidManifest"},
      {"too large", [&] { server.reply("GET", "/downloads/release.json", 200, std::string(70'000, ' ') + "{}"); },
       std::nullopt, "update check: InvalidManifest"},
      {"not found", [&] { server.reply("GET", "/downloads/release.json", 404, "{}"); }, std::nullopt,
       "update check: BadStatus"},
      {"dropped", [&] { server.route("GET", "/downloads/release.json", [](Exchange& ex) { ex.drop(); }); },
       std::nullopt, "update check: TransportError"},
  };
  for (const auto& c : cases) {
    // Replaces the route of the case before, so the cases can share one server.
    c.serve();
    vesk::records::Settings settings = vesk::records::Settings::fresh();
    auto updater = make_updater(true, up::CONNECT_TIMEOUT, c.key);
    Outside outside;
    up::UpdateBinding binding(settings, *updater, outside.hooks());
    check(*updater);
    EXPECT_TRUE(outside.shown.empty()) << c.name;
    EXPECT_EQ(binding.state(), "idle") << c.name;
    EXPECT_EQ(logged().back(), c.logged) << c.name;
  }
  // The first two manifests name version 0.3.0, so a log line that quoted content from a rejected
  // manifest would be caught here.
  for (const QString& line : logged()) EXPECT_FALSE(line.contains("0.3.0")) << line.toStdString();
}

// A check also cleans the updates folder, which is what removes the files here. The names that
// must go have a three-part version and end in .exe or .exe.part, with numbers of any length as in
// 10.20.30.
TEST_F(UpdaterTest, CleaningTouchesOnlyInstallerNamesAndRefusesALinkedFolder) {
  serve_release(installer_bytes(up::MIN_INSTALLER));
  QDir().mkpath(updates());
  for (const char* name : {"VeskSetup-0.1.0.exe", "VeskSetup-0.1.0.exe.part", "VeskSetup-10.20.30.exe", "notes.txt",
                           "VeskSetup-0.1.exe", "VeskSetup-0.1.0.exe.bak", "vesksetup-0.1.0.exe"}) {
    vesk::test::write_bytes(updates(name), "x");
  }
  QDir().mkpath(updates("VeskSetup-0.2.0.exe"));  // a folder of that name is left alone
  auto updater = make_updater();
  check(*updater);
  // The four that stay each miss the pattern in one way: an extra ending, a two-part version,
  // another name altogether, small letters.
  EXPECT_EQ(update_files(), (QStringList{"VeskSetup-0.1.0.exe.bak", "VeskSetup-0.1.exe", "notes.txt", "vesksetup-0.1.0.exe"}));
  EXPECT_TRUE(QFileInfo(updates("VeskSetup-0.2.0.exe")).isDir());

  // "updates" as a link: nothing behind it is touched, the check and the download both fail.
  vesk::test::TempDataDir elsewhere;
  vesk::test::write_bytes(elsewhere.file("VeskSetup-0.1.0.exe"), "keep");
  // The folder has to be gone first, because symlink() fails when the name is taken.
  ASSERT_TRUE(QDir(updates()).removeRecursively());
  ASSERT_EQ(::symlink(elsewhere.path().toUtf8().constData(), updates().toUtf8().constData()), 0);
  auto linked = make_updater();
  Seen seen(*linked);
  check(*linked);
  EXPECT_TRUE(seen.available.empty());
  EXPECT_EQ(logged().back(), "update check: UnsafeFolder");
  // Called directly, clean() lets the exception out; inside a check the same failure ends up as a
  // log line.
  EXPECT_THROW(linked->clean(), up::UnsafeFolder);
  const up::Release release = serve_release(installer_bytes(up::MIN_INSTALLER));
  ASSERT_TRUE(linked->install(release));
  ASSERT_TRUE(wait_for([&] { return !linked->busy(); }));
  // The release is valid and its installer is served, so the failure comes from the linked folder
  // alone.
  EXPECT_EQ(seen.failed, std::vector<QString>{up::NOT_SAVED});
  EXPECT_EQ(vesk::test::read_bytes(elsewhere.file("VeskSetup-0.1.0.exe")), "keep");
  // One file as before: neither a partial nor a finished installer was written through the link.
  EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::Files).size(), 1);
}

TEST_F(UpdaterTest, AnInstallerOfTheWrongSizeOrDigestFailsAndLeavesNothing) {
  // Ten bytes above the smallest size, so the copy that is one byte short still has MIN_INSTALLER
  // + 9 bytes and fails for its difference from the manifest.
  const QByteArray installer = installer_bytes(up::MIN_INSTALLER + 10);
  const up::Release release = serve_release(installer);
  const struct {
    const char* name;
    QByteArray served;
  } cases[] = {
      {"one byte too many", installer + "!"},
      {"one byte too few", installer.left(installer.size() - 1)},
      {"one byte changed", [&] {
         QByteArray b = installer;
         // One bit is flipped and the length stays right, so the digest is what gives this file
         // away.
         b[9] = static_cast<char>(b[9] ^ 0x20);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    // Replaces the installer's route only; the release parsed above keeps the right size and
    // digest.
    server.reply("GET", "/downloads/VeskSetup-0.3.0.exe", 200, c.served.toStdString(), "application/octet-stream");
    vesk::records::Settings settings = vesk::records::Settings::fresh();
    auto updater = make_updater();
    Outside outside;
    up::UpdateBinding binding(settings, *updater, outside.hooks());
    binding.available(release);
    binding.clicked();
    ASSERT_TRUE(wait_for([&] { return !updater->busy(); })) << c.name;
    EXPECT_EQ(binding.state(), "failed") << c.name;
    EXPECT_EQ(outside.shown.back(), failed_row()) << c.name;
    EXPECT_TRUE(outside.launched.empty()) << c.name;
    EXPECT_TRUE(update_files().isEmpty()) << c.name;
    // A surplus byte is noticed by counting. A missing or changed byte is found when the finished
    // file is compared with the manifest.
    EXPECT_EQ(logged().back(), c.served.size() > installer.size() ? "update download: TooManyBytes"
                                                                   : "update download: NotVerified")
        << c.name;
  }
}

namespace {

// An installer route that sends the first 65,536 bytes, then waits until `go_on` before the rest.
void serve_in_two_parts(HttpsServer& server, const QByteArray& installer, std::atomic<bool>& go_on) {
  // The route copies the installer but refers to go_on and the server, so both must outlive the
  // request. The wait also ends when the server stops, so a test that fails early does not hang in
  // tear-down. The installer must hold at least 65,536 bytes.
  server.route("GET", "/downloads/VeskSetup-0.3.0.exe", [&server, installer, &go_on](Exchange& ex) {
    ex.begin_stream(200, "application/octet-stream", true);
    // Exactly one chunk of the download, so the test sees one progress signal and then a stream
    // that stands still.
    ex.send(std::string_view(installer.constData(), 65'536));
    while (!go_on.load() && !server.stopping()) ex.delay(5ms);
    ex.send(std::string_view(installer.constData() + 65'536, static_cast<std::size_t>(installer.size() - 65'536)));
    ex.end();
  });
}

}  // namespace

// The clock moves 700 seconds in the first part, of which 100 count, and the download succeeds. In
// the second part 600.5 seconds all count, and it fails.
TEST_F(UpdaterTest, PausedTimeDoesNotCountTowardsTheDeadlineButUnpausedTimeDoes) {
  const QByteArray installer = installer_bytes(up::MIN_INSTALLER);
  const up::Release release = serve_release(installer);
  {
    std::atomic<bool> go_on{false};
    serve_in_two_parts(server, installer, go_on);
    auto updater = make_updater();
    Seen seen(*updater);
    ASSERT_TRUE(updater->install(release));
    // The first progress proves that the download has begun; time added to the clock before that
    // would not count against it.
    ASSERT_TRUE(wait_for([&] { return !seen.progress.empty(); }));
    clock->advance(100.0);  // unpaused
    // Paused before the rest is sent, so the download meets the pause when the second part
    // arrives.
    updater->pause(true);
    go_on = true;
    // The ten minutes may pass only once the download is really waiting, or they would not be sure
    // to count as paused time.
    ASSERT_TRUE(wait_for([&] { return updater->download_waiting(); }));
    clock->advance(10 * 60.0);  // ten minutes paused
    updater->pause(false);
    ASSERT_TRUE(wait_for([&] { return !updater->busy(); }));
    EXPECT_TRUE(seen.failed.empty());
    EXPECT_EQ(seen.ready, std::vector<QString>{updates("VeskSetup-0.3.0.exe")});
    EXPECT_EQ(updater->pending_installer(), updates("VeskSetup-0.3.0.exe"));
    EXPECT_EQ(seen.progress.back(), std::make_pair(installer.size(), installer.size()));
    EXPECT_FALSE(updater->check());  // an installer is pending: no check may clean it away
  }
  {
    // The first part left its installer behind. Without it, the empty folder at the end speaks for
    // the failed download alone.
    ASSERT_TRUE(QFile::remove(updates("VeskSetup-0.3.0.exe")));
    std::atomic<bool> go_on{false};
    serve_in_two_parts(server, installer, go_on);
    auto updater = make_updater();
    Seen seen(*updater);
    ASSERT_TRUE(updater->install(release));
    ASSERT_TRUE(wait_for([&] { return !seen.progress.empty(); }));
    clock->advance(600.5);  // past the deadline without a pause
    go_on = true;
    ASSERT_TRUE(wait_for([&] { return !updater->busy(); }));
    EXPECT_EQ(seen.failed, std::vector<QString>{up::TIMED_OUT});
    EXPECT_TRUE(seen.ready.empty());
    EXPECT_TRUE(update_files().isEmpty());
    EXPECT_EQ(logged().back(), "update download: DownloadTimeout");
  }
}

TEST_F(UpdaterTest, AReadThatWaitsTooLongTimesTheDownloadOut) {
  const QByteArray installer = installer_bytes(up::MIN_INSTALLER);
  const up::Release release = serve_release(installer);
  std::atomic<bool> go_on{false};
  serve_in_two_parts(server, installer, go_on);
  // These 0.3 seconds are real time. The manual clock is not moved here, so the overall deadline
  // plays no part, yet the user gets the same TIMED_OUT text.
  auto updater = make_updater(true, 0.3);
  Seen seen(*updater);
  ASSERT_TRUE(updater->install(release));
  ASSERT_TRUE(wait_for([&] { return !updater->busy(); }));
  // Lets the server's handler finish; the download itself has already ended.
  go_on = true;
  EXPECT_EQ(seen.failed, std::vector<QString>{up::TIMED_OUT});
  EXPECT_TRUE(update_files().isEmpty());
}

// Cancelling has two stages. State and signal change at once with the click, while the job ends
// later and keeps the updater busy until then, so no second job can start beside it.
TEST_F(UpdaterTest, CancelDropsTheRunningDownloadWhichStillHoldsBusyUntilItEnds) {
  const QByteArray installer = installer_bytes(up::MIN_INSTALLER);
  const up::Release release = serve_release(installer);
  std::atomic<bool> go_on{false};
  serve_in_two_parts(server, installer, go_on);
  vesk::records::Settings settings = vesk::records::Settings::fresh();
  auto updater = make_updater();
  Seen seen(*updater);
  Outside outside;
  up::UpdateBinding binding(settings, *updater, outside.hooks());
  binding.available(release);
  binding.clicked();
  ASSERT_TRUE(wait_for([&] { return !seen.progress.empty(); }));
  outside.busy = true;  // a dictation starts: the download waits inside its job
  // sync() carries the busy flag into the updater as a pause. It comes before go_on, so the next
  // chunk is where the job stops to wait.
  binding.sync();
  go_on = true;
  ASSERT_TRUE(wait_for([&] { return updater->download_waiting(); }));
  binding.clicked();  // "Cancel download", also while busy
  EXPECT_EQ(seen.cancelled, 1);
  EXPECT_EQ(binding.state(), "available");
  EXPECT_EQ(outside.shown.back(), available(true));
  EXPECT_TRUE(updater->busy());
  EXPECT_FALSE(updater->check());
  // The pause is still on at this point, so the waiting job must notice the cancel without being
  // resumed.
  ASSERT_TRUE(wait_for([&] { return !updater->busy(); }));
  EXPECT_TRUE(seen.ready.empty());
  EXPECT_TRUE(seen.failed.empty());
  EXPECT_TRUE(update_files().isEmpty());
  EXPECT_FALSE(updater->pending_installer());
  outside.busy = false;
  binding.sync();
  // The updater accepts work again once the cancelled job is gone.
  EXPECT_TRUE(updater->check());
  ASSERT_TRUE(wait_for([&] { return !updater->busy(); }));
}

// Busy is met at three moments: at the click, at the end of the download and before the hand-off.
// The installer is compared with the release once more right before it starts, since it may have
// lain on disk for a long time.
TEST_F(UpdaterTest, AFinishedDownloadWaitsWhileBusyAndAnInstallerChangedOnDiskNeverStarts) {
  const QByteArray installer = installer_bytes(up::MIN_INSTALLER + 1);
  const up::Release release = serve_release(installer);
  vesk::records::Settings settings = vesk::records::Settings::fresh();
  auto updater = make_updater();
  Outside outside;
  up::UpdateBinding binding(settings, *updater, outside.hooks());
  binding.available(release);

  outside.busy = true;
  binding.clicked();
  EXPECT_EQ(outside.shown.back(), waiting(false));
  // A click while busy only notes the wish in the row; not a byte is asked for.
  EXPECT_EQ(server.request_count(), 0u);

  outside.busy = false;
  binding.clicked();
  // Set without sync(), so the download is not paused: it runs to its end and finds the
  // application busy there.
  outside.busy = true;  // a dictation starts as the download ends
  ASSERT_TRUE(wait_for([&] { return binding.state() == "ready"; }));
  EXPECT_EQ(outside.shown.back(), waiting(true));
  EXPECT_TRUE(outside.launched.empty());

  // Changed on disk after its check, before the hand-off.
  QByteArray changed = installer;
  // Same length, one bit different, so a look at the size would not notice it.
  changed[100] = static_cast<char>(changed[100] ^ 1);
  vesk::test::write_bytes(*binding.installer_path(), changed);
  outside.busy = false;
  binding.clicked();
  EXPECT_TRUE(outside.launched.empty());
  EXPECT_EQ(outside.quits, 0);
  EXPECT_EQ(binding.state(), "failed");
  EXPECT_EQ(outside.shown.back(), failed_row());
  // The binding forgets the path and the file is deleted, so a further click cannot offer the
  // changed installer again.
  EXPECT_FALSE(binding.installer_path());
  EXPECT_TRUE(update_files().isEmpty());

  // "Try download again" starts a fresh download, and a start the system refuses is a failure.
  outside.launcher = [](const QString&) { throw std::system_error(EACCES, std::generic_category()); };
  binding.clicked();
  EXPECT_EQ(binding.state(), "downloading");
  // Nothing is busy now, so the launch follows the download by itself and fails when the launcher
  // throws. The application must not quit then, as no installer is running.
  ASSERT_TRUE(wait_for([&] { return binding.state() == "failed"; }));
  EXPECT_EQ(outside.quits, 0);
  EXPECT_EQ(logged().back(), "update install: system_error");
}

TEST_F(UpdaterTest, SchedulingChecksAfterThirtySecondsThenDailyAndSwitchingOffCancels) {
  const QByteArray installer = installer_bytes(up::MIN_INSTALLER);
  const up::Release release = serve_release(installer);
  auto updater = make_updater();
  Seen seen(*updater);
  EXPECT_FALSE(updater->timer().isActive());
  updater->start(true);
  EXPECT_TRUE(updater->timer().isActive());
  EXPECT_EQ(updater->timer().interval(), up::FIRST_CHECK_MS);
  // The timer does not repeat by itself: timer_fired() sets the next interval.
  EXPECT_TRUE(updater->timer().isSingleShot());

  // Called directly in place of waiting for the timer to run out.
  updater->timer_fired();
  EXPECT_TRUE(updater->busy());  // the check started
  EXPECT_EQ(updater->timer().interval(), up::CHECK_INTERVAL_MS);
  ASSERT_TRUE(wait_for([&] { return !updater->busy(); }));
  EXPECT_EQ(seen.available.size(), 1u);
  updater->timer_fired();  // busy or not, the next day is set
  EXPECT_EQ(updater->timer().interval(), up::CHECK_INTERVAL_MS);
  ASSERT_TRUE(wait_for([&] { return !updater->busy(); }));

  std::atomic<bool> go_on{false};
  serve_in_two_parts(server, installer, go_on);
  ASSERT_TRUE(updater->install(release));
  ASSERT_TRUE(wait_for([&] { return !seen.progress.empty(); }));
  // Switching off stops the timer and also cancels the running download, not just later checks.
  updater->start(false);
  EXPECT_FALSE(updater->timer().isActive());
  EXPECT_EQ(seen.cancelled, 1);
  go_on = true;
  ASSERT_TRUE(wait_for([&] { return !updater->busy(); }));
  EXPECT_TRUE(seen.ready.empty());
  EXPECT_TRUE(update_files().isEmpty());
  updater->start(true);
  // Switching on again begins with the short first delay, not with the daily one.
  EXPECT_EQ(updater->timer().interval(), up::FIRST_CHECK_MS);

  updater->close();
  EXPECT_FALSE(updater->timer().isActive());
  EXPECT_FALSE(updater->check());
  EXPECT_FALSE(updater->install(release));
  // After close() even start(true) has no effect: closing is final, unlike switching off.
  updater->start(true);
  EXPECT_FALSE(updater->timer().isActive());
}

// An unpackaged build may look for releases but not install them: install() refuses and a click
// opens the website. The state stays available, so the row can be clicked again.
TEST_F(UpdaterTest, OutsideThePackagedBuildTheRowOffersTheWebsiteAndNothingDownloads) {
  const up::Release release = serve_release(installer_bytes(up::MIN_INSTALLER));
  vesk::records::Settings settings = vesk::records::Settings::fresh();
  settings.check_updates = false;
  auto updater = make_updater(false);
  Outside outside;
  up::UpdateBinding binding(settings, *updater, outside.hooks());
  EXPECT_FALSE(updater->enabled());
  EXPECT_FALSE(updater->timer().isActive());
  check(*updater);  // the owner's switch governs the timer only
  EXPECT_EQ(outside.shown, std::vector<UpdateText>{available(false)});
  binding.clicked();
  EXPECT_EQ(outside.opened, std::vector<QString>{"https://vesk.example/get"});
  EXPECT_EQ(binding.state(), "available");
  EXPECT_FALSE(updater->install(release));
  // The single request is the manifest's; the installer was not asked for.
  EXPECT_EQ(server.request_count(), 1u);

  settings.check_updates = true;
  // The binding refers to this settings object, so it sees the changed switch once it is told to
  // look.
  binding.settings_changed();
  EXPECT_TRUE(updater->timer().isActive());
  binding.close();
  EXPECT_TRUE(updater->closed());
}

TEST_F(UpdaterTest, ALateResultOfACancelledCheckIsDropped) {
  std::atomic<bool> go_on{false};
  const QByteArray installer = installer_bytes(up::MIN_INSTALLER);
  const QByteArray body = signed_manifest(release_fields("0.3.0", installer.size(), sha256_hex(installer)), signing);
  server.route("GET", "/downloads/release.json", [&, body](Exchange& ex) {
    while (!go_on.load() && !server.stopping()) ex.delay(5ms);
    ex.respond(200, body.toStdString());
  });
  auto updater = make_updater();
  Seen seen(*updater);
  ASSERT_TRUE(updater->check());
  // The cancel must hit a check whose request is already with the server, or there would be no
  // late result to drop.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  updater->cancel();
  go_on = true;
  ASSERT_TRUE(wait_for([&] { return !updater->busy(); }));
  EXPECT_TRUE(seen.available.empty());
  check(*updater);
  // The dropped result did not count as announced, so the next check still offers the same
  // version.
  EXPECT_EQ(seen.available.size(), 1u);
}

// The real start is used here. The script blocks on the named pipe, which lets the test prove that
// the application quits while its installer is still running.
TEST_F(UpdaterTest, TheInstallerStartsSilentlyInItsFolderWithNoHandlesAndIsNotAwaited) {
  // A stand-in installer: a script, padded to the smallest size, that waits on a pipe before it
  // writes what it was given.
  const QString out = data.file("started.txt");
  const QString fifo = data.file("go");
  ASSERT_EQ(::mkfifo(fifo.toUtf8().constData(), 0600), 0);
  const QString marker = data.file("secret-marker.txt");
  vesk::test::write_bytes(marker, "x");
  // The script reports its arguments, its working folder and its open descriptors. It writes to a
  // .tmp name and renames it, so the report appears under its final name only when complete.
  QByteArray script = "#!/bin/sh\nread line < '" + fifo.toUtf8() + "'\n{ echo \"$1 $2 $#\"; pwd; ls -l /proc/$$/fd; } > '" +
                      out.toUtf8() + ".tmp'\nmv '" + out.toUtf8() + ".tmp' '" + out.toUtf8() + "'\nexit 0\n";
  // The comment sign and the newline are the 2 taken off, so the script is exactly MIN_INSTALLER
  // bytes long. The padding follows "exit 0" and is never run.
  script += "#" + QByteArray(up::MIN_INSTALLER - script.size() - 2, 'p') + "\n";
  const up::Release release = serve_release(script);

  // However the test ends, the script is let go.
  struct Release {
    QByteArray path;
    ~Release() {
      // With O_NONBLOCK the open fails at once when nobody reads the pipe, so the clean-up cannot
      // hang if the script has ended or never started.
      const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        [[maybe_unused]] const auto n = ::write(fd, "go\n", 3);
        ::close(fd);
      }
    }
  } let_go{fifo.toUtf8()};
  // A child would normally inherit this descriptor, and its listing would then show the marker's
  // file name.
  const int inherited = ::open(marker.toUtf8().constData(), O_RDONLY);  // not close-on-exec
  ASSERT_GE(inherited, 0);
  vesk::records::Settings settings = vesk::records::Settings::fresh();
  auto updater = make_updater();
  Outside outside;
  up::UpdateBinding::Hooks hooks = outside.hooks();
  // An empty launcher makes the binding start the file itself.
  hooks.launcher = {};  // the real start
  up::UpdateBinding binding(settings, *updater, hooks);
  binding.available(release);
  binding.clicked();
  ASSERT_TRUE(wait_for([&] { return outside.quits == 1; }));  // started and not awaited: it still waits on the pipe
  EXPECT_EQ(binding.state(), "launched");
  EXPECT_FALSE(QFileInfo::exists(out));
  ::close(inherited);

  // This open blocks until the script has opened the pipe for reading, so it also proves that the
  // script is running.
  const int writer = ::open(fifo.toUtf8().constData(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "go\n", 3), 3);
  ::close(writer);
  ASSERT_TRUE(wait_for([&] { return QFileInfo::exists(out); }, 10000));
  const QString report = QString::fromUtf8(vesk::test::read_bytes(out));
  const QStringList lines = report.split('\n');
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(lines[0], "/SILENT /NORESTART 2");
  // Canonical paths are compared because the temporary folder may be reached through a link.
  EXPECT_EQ(QFileInfo(lines[1]).canonicalFilePath(), QFileInfo(updates()).canonicalFilePath());
  EXPECT_FALSE(report.contains("secret-marker")) << report.toStdString();
  // Client and server live in this same process, so their sockets would show up in the listing if
  // they were passed on.
  EXPECT_FALSE(report.contains("socket:")) << report.toStdString();
}
