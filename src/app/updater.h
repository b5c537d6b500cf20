#pragma once
// The signed updater. Once a day a small release manifest is fetched from the download host; it is
// accepted only when its Ed25519 signature verifies against the public key shipped in
// "assets/update-key.json" and every field passes its rule. A newer version is offered in the main
// window's update row (and once ever in a tray notice); on the owner's click the installer is
// downloaded into "updates" in the data folder, its exact size and SHA-256 digest are checked, and
// a private copy made and checked through one open descriptor is started with "/SILENT" and
// "/NORESTART" before the program quits.
//
// `Updater` checks and downloads on background threads and reports through one queued signal that
// carries a generation, so the results of an abandoned check or download are dropped.
// `UpdateBinding` is the state machine on the UI thread that turns those reports and the owner's
// clicks into update-row texts, the hand-off and the quit.
//
// No account data and no private content ever enters an update request.
//
// Wiring (by the Controller): build the `Updater` with the data folder and whether this is the
// packaged build, then the `UpdateBinding` over it with the settings and the hooks below; connect
// the main window's `update_requested` to `UpdateBinding::clicked` and its `settings_changed` to
// `UpdateBinding::settings_changed`; call `sync` whenever a dictation or a reading starts or stops
// and `close` at shut-down. The binding connects the updater's five signals itself and calls
// `settings_changed` once when built.

#include "core/cancel.h"
#include "core/clock.h"
#include "core/json.h"
#include "records/storage.h"
#include "service/http.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::app::updater {

inline constexpr qint64 MAX_MANIFEST = 65'536;
inline constexpr qint64 MAX_INSTALLER = 209'715'200;
inline constexpr qint64 MIN_INSTALLER = 1'048'576;
inline constexpr int MAX_NOTES = 1'000;
inline constexpr double MANIFEST_TIMEOUT = 10.0;
inline constexpr double CONNECT_TIMEOUT = 30.0;  // also the longest wait for one read
inline constexpr double DOWNLOAD_DEADLINE = 600.0;  // seconds of unpaused downloading
inline constexpr std::size_t READ_SIZE = 65'536;
inline constexpr int FIRST_CHECK_MS = 30'000;
inline constexpr int CHECK_INTERVAL_MS = 86'400'000;
inline constexpr int MAX_REDIRECTS = 5;
inline constexpr double PAUSE_STEP = 0.1;

inline constexpr const char* TIMED_OUT = "Download timed out";
inline constexpr const char* NOT_SAVED = "Download could not be verified or saved";
inline constexpr const char* NOTICE_TITLE = "Vesk update";

// The download host, a setting of the build (a host name).
QString download_host();
// "https://" + the download host + "/downloads/release.json".
QString manifest_url();
// "Vesk-updater/" + the version.
std::string user_agent(const QString& version);

// An accepted manifest.
struct Release {
  QString version;
  QString filename;
  QString url;
  qint64 bytes = 0;
  QString sha256;  // lower case
  QString notes;
  bool operator==(const Release&) const = default;
};

// The failures of checks and downloads. Only the type name ever reaches the log.
class UpdateFailure : public std::runtime_error {
 public:
  UpdateFailure(const char* type_name, const std::string& detail);
  const char* type_name() const noexcept { return type_name_; }

 private:
  const char* type_name_;
};
struct InvalidManifest : UpdateFailure {
  explicit InvalidManifest(const std::string& rule) : UpdateFailure("InvalidManifest", rule) {}
};
struct UntrustedAddress : UpdateFailure {
  UntrustedAddress() : UpdateFailure("UntrustedAddress", "address outside the download host") {}
};
struct BadStatus : UpdateFailure {
  explicit BadStatus(long status) : UpdateFailure("BadStatus", "status " + std::to_string(status)) {}
};
struct DownloadTimeout : UpdateFailure {
  DownloadTimeout() : UpdateFailure("DownloadTimeout", "download took too long") {}
};
struct TooManyBytes : UpdateFailure {
  TooManyBytes() : UpdateFailure("TooManyBytes", "more bytes than the manifest declares") {}
};
struct NotVerified : UpdateFailure {
  NotVerified() : UpdateFailure("NotVerified", "size or digest differs") {}
};
struct UnsafeFolder : UpdateFailure {
  explicit UnsafeFolder(const std::string& why) : UpdateFailure("UnsafeFolder", why) {}
};
struct FileFailure : UpdateFailure {
  explicit FileFailure(const std::string& what) : UpdateFailure("FileFailure", what) {}
};

// The unqualified type name of a failure ("InvalidManifest", "TransportError", "bad_alloc").
QString failure_type_name(std::exception_ptr failure);

// The 32-byte key of "public_key" (64 hexadecimal digits) in the JSON file at `path`; empty when the
// file is missing or unreadable or the value is not exactly that.
QByteArray read_public_key(const QString& path);
// The key of "update-key.json" in the assets folder, read once (empty when unusable: then no
// manifest ever verifies).
const QByteArray& public_key();

// The signed bytes: the canonical form of `manifest` without its "signature" member. Throws
// InvalidManifest when the manifest holds a number that is not finite.
std::string canonical_manifest(const json::Json& manifest);
// https, the download host (any case), no port or 443, no user or password, no query, no fragment,
// no backslash anywhere; an address that does not parse is not trusted.
bool trusted_url(const QString& address, const QString& host = download_host());
// Accepts a manifest or throws InvalidManifest.
Release parse_release(const QByteArray& bytes, const QByteArray& key = public_key());
// Both read as three numbers separated by "." (a suffix from "-" or "+" on is ignored) and the
// candidate's numbers are greater, first number first.
bool is_newer(const QString& candidate, const QString& current);
// "VeskSetup-" + three digit runs separated by "." + ".exe"; with `partial`, ".part" may follow.
bool is_installer_name(const QString& name, bool partial = false);
// Not a symbolic link, `bytes` long and of the digest `sha256`; any file error gives false.
bool verify_installer(const QString& path, const Release& release);
// The installer to start: the file at `path` is read through one descriptor that refuses links,
// its name is freed and a new private file (owner only) is made in its place from that descriptor
// while hashing. The new file's path when its size and digest match, else nothing (and nothing is
// left at `path`). A file changed on disk after its check therefore never starts.
std::optional<QString> copy_verified_installer(const QString& path, const Release& release);
// Starts the installer with "/SILENT" and "/NORESTART" in its own folder, without any of the
// program's handles, and does not wait for it. Throws std::system_error when it cannot start.
void launch_installer(const QString& path);

// The "updates" folder of `data_folder`, made safe: not a symbolic link, created when missing, and
// its real location directly inside the data folder's real location. Throws UnsafeFolder.
QString safe_download_folder(const QString& data_folder);

class Updater : public QObject {
  Q_OBJECT

 public:
  struct Fetched {
    QByteArray body;  // at most MAX_MANIFEST + 1 bytes
    QString final_url;
  };
  // Gets the manifest; throws on failure. `abort` is thrown when the updater closes.
  using ManifestFetcher =
      std::function<Fetched(const QString& url, const std::shared_ptr<service::http::Abort>& abort)>;
  // Opens the release's address and streams its body: `opened` is called with the final address
  // before the first byte (it throws to refuse), `chunk` with each piece as it arrives (false stops
  // reading). Returns when the body has ended or `stop` is set; throws on failure.
  using DownloadOpener = std::function<void(const QString& url, const std::function<void(const QString&)>& opened,
                                            const std::function<bool(std::string_view)>& chunk,
                                            const CancelEventPtr& stop)>;
  // Runs a job off the UI thread.
  using JobRunner = std::function<void(std::function<void()> job)>;

  struct Options {
    QString current_version;                        // "": the program's version
    bool frozen = false;                            // the packaged build
    QString data_folder;                            // "": the data folder
    std::optional<QByteArray> public_key;           // nothing: the shipped key
    std::shared_ptr<service::http::Client> client;  // null: the process's client
    ManifestFetcher fetch_manifest;                 // empty: HTTPS over `client`
    DownloadOpener open_download;                   // empty: HTTPS over `client`
    JobRunner run_job;                              // empty: a new thread per job
    std::shared_ptr<Clock> clock;                   // the download deadline's clock; null: the system's
    double read_timeout = CONNECT_TIMEOUT;          // the longest wait for one read, in real seconds
  };

  explicit Updater(Options options, QObject* parent = nullptr);
  ~Updater() override;

  // Switches the daily check on or off (off also cancels a download).
  void start(bool enabled);
  // Starts a check; false when closed, busy or holding a pending installer.
  bool check();
  // Starts downloading `release`; false when closed, busy, not the packaged build or the file name
  // is not an installer's.
  bool install(const Release& release);
  // A download waits while paused.
  void pause(bool paused);
  // Drops the running job's reports, stops its download and the pending installer.
  void cancel();
  // For good: stops the timer and cancels.
  void close();
  // Deletes the leftover installers and partial files of the download folder (nothing else). Throws
  // UnsafeFolder.
  void clean();

  QString current_version() const { return current_version_; }
  bool frozen() const { return frozen_; }
  QString data_folder() const { return data_folder_; }
  QString download_folder() const;
  bool enabled() const { return enabled_; }
  bool closed() const { return closed_; }
  bool busy() const { return busy_; }
  quint64 generation() const { return generation_; }
  std::optional<QString> pending_installer() const { return pending_; }
  const QTimer& timer() const { return timer_; }
  // True while a download waits for `pause(false)`.
  bool download_waiting() const;

  // The timer's slot: checks, and while still enabled waits a day for the next check.
  void timer_fired();

 signals:
  void available(const vesk::app::updater::Release& release);
  void progress(qint64 received, qint64 total);
  void ready(const QString& path);
  void failed(const QString& reason);
  void cancelled();
  // The jobs' one way back to the UI thread (queued): "checked" (a Release or nothing), "progress"
  // (received, total), "ready" (the path), "failed" (the reason) and "finished".
  void report(quint64 generation, const QString& kind, const QVariant& value);

 public:
  // What the jobs share with the updater (its liveness and the resume gate); internal.
  struct Shared;

 private:
  void receive(quint64 generation, const QString& kind, const QVariant& value);
  void run(std::function<void()> job);

  QString current_version_;
  bool frozen_;
  QString data_folder_;
  QByteArray key_;
  std::shared_ptr<service::http::Client> client_;
  ManifestFetcher fetch_manifest_;
  DownloadOpener open_download_;
  JobRunner run_job_;
  std::shared_ptr<Clock> clock_;
  double read_timeout_;
  QTimer timer_;

  bool enabled_ = false;
  bool closed_ = false;
  quint64 generation_ = 0;
  bool busy_ = false;
  std::set<QString> announced_;
  CancelEventPtr stop_;
  std::optional<QString> pending_;
  std::shared_ptr<Shared> shared_;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

// What the update row should say; the Controller turns it into the row's texts (the main window's
// update texts) and calls `show_update`.
struct UpdateText {
  enum class Kind { available, downloading, waiting_to_install, failed };
  Kind kind = Kind::available;
  bool flag = false;           // available: the packaged build; waiting_to_install: the installer is ready
  std::optional<int> percent;  // downloading: the whole percentage received, when known
  bool operator==(const UpdateText&) const = default;
};

class UpdateBinding : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<bool()> busy;                                            // a dictation or a reading is active
    std::function<void(const UpdateText&)> show;                           // the update row
    std::function<void(const QString& title, const QString& text)> notify;  // a tray notice
    std::function<void()> quit;                                            // the Controller's quit
    std::function<void(const QString& path)> launcher;                     // empty: launch_installer
    std::function<void(const QString& url)> open_url;                      // empty: the default browser
    QString website;                                                       // the maker's website
  };

  UpdateBinding(records::Settings& settings, Updater& updater, Hooks hooks, QObject* parent = nullptr);

  // "idle", "available", "downloading", "ready", "failed" or "launched".
  QString state() const { return state_; }
  std::optional<Release> release() const { return release_; }
  std::optional<QString> installer_path() const { return path_; }

 public slots:
  void settings_changed();
  void sync();
  void close();
  void available(const vesk::app::updater::Release& release);
  void progress(qint64 received, qint64 total);
  void ready(const QString& path);
  void failed(const QString& reason = {});
  void cancelled();
  void clicked();

 private:
  bool busy() const;
  void show(UpdateText text);
  void hand_off();

  records::Settings& settings_;
  Updater& updater_;
  Hooks hooks_;
  std::optional<Release> release_;
  std::optional<QString> path_;
  QString state_ = QStringLiteral("idle");
};

}  // namespace vesk::app::updater

Q_DECLARE_METATYPE(vesk::app::updater::Release)
