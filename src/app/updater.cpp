/*
 * Checks for a newer signed release, downloads its installer, verifies it and can launch it. A
 * timer starts check(), whose worker fetches and parses the manifest; install() starts a
 * DownloadJob that writes a partial file, hashes it and renames it. Workers hold the Shared block
 * instead of the Updater and send results through Shared::post, which a queued signal delivers to
 * receive() on the updater's thread. A generation number, raised by install() and cancel(), makes
 * late results recognisable, and busy_ keeps a second job from starting before the first has
 * reported its end.
 */
#include "app/updater.h"

#include "app/app.h"
#include "app/app_constants.h"
#include "core/canonical_json.h"
#include "core/log.h"
#include "core/threads.h"
#include "records/storage.h"
#include "vesk/build_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

extern char** environ;

namespace vesk::app::updater {

namespace http = service::http;

namespace {

// ---- small helpers ------------------------------------------------------------------------------

QString hex_of(const unsigned char* data, std::size_t size) {
  // Lower-case digits matter: verify_installer compares this text with a lower-cased digest. The
  // byte 0xAF becomes "af".
  static const char digits[] = "0123456789abcdef";
  QString out;
  out.reserve(static_cast<qsizetype>(size * 2));
  for (std::size_t i = 0; i < size; ++i) {
    out.append(QLatin1Char(digits[data[i] >> 4]));
    out.append(QLatin1Char(digits[data[i] & 0x0F]));
  }
  return out;
}

// Both letter cases pass, so a caller that compares the text later has to bring it to one case, as
// parse_release does.
bool is_hex(const QString& text, qsizetype length) {
  if (text.size() != length) return false;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) return false;
  }
  return true;
}

// Strict standard base64: the alphabet, a length that is a multiple of four and "=" only as the
// last one or two characters.
std::optional<std::string> strict_base64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Counts the trailing "=" so that the loop stops before them: "QUI=" has one, "QQ==" has two. An
  // "=" in another place reaches the loop, finds no value and refuses the text.
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    if (value < 0) return std::nullopt;
    // Six bits enter per character and a byte leaves once eight are there. For "QUI=" the values
    // 16, 20 and 8 give 18 bits, which yield the bytes "AB" and leave two bits unused.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

bool ed25519_verify(const QByteArray& key, const std::string& signature, const std::string& message) {
  // An empty key, which is what read_public_key gives on failure, ends here, so without a usable
  // key no manifest verifies.
  if (key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.constData()), 32);
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  // Ed25519 hashes the message itself, so no digest is named and the message goes in whole with a
  // single EVP_DigestVerify call.
  if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// A running SHA-256 whose OpenSSL failures surface as FileFailure. hex() finalises the context, so
// it is called once, after the last add().
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw FileFailure("digest");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_, data, size) != 1) throw FileFailure("digest");
  }
  QString hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1) throw FileFailure("digest");
    return hex_of(digest, size);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number, and the second close could hit a file opened in between. reset() closes early where
// a later step needs the file closed.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// lstat examines the name itself instead of what it points to. A missing path or a failed call
// counts as not a link, so callers still need their own check when they open it.
bool is_symlink(const QString& path) {
  struct stat st {};
  return ::lstat(native(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// write() may take fewer bytes than offered, so the view shrinks by what was taken until it is
// empty; a call interrupted by a signal is repeated.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileFailure("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- addresses ----------------------------------------------------------------------------------

struct Url {
  // May be null when curl cannot allocate it, so users of Url test it before setting an address.
  CURLU* handle = curl_url();
  Url() = default;
  ~Url() { curl_url_cleanup(handle); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  std::optional<std::string> part(CURLUPart which) const {
    char* value = nullptr;
    // curl reports an absent part as an error, which turns into nullopt here. That is how callers
    // tell a missing port or user from one that is present.
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  }
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The path of a trusted address exactly as written, or nothing when the address is not trusted.
std::optional<std::string> trusted_path(const QString& address, const QString& host) {
  const std::string text = address.toStdString();
  // These characters are looked for in the raw text, before curl parses it, so the decision does
  // not depend on how the parser treats a backslash or an empty query.
  if (text.find_first_of("\\?#") != std::string::npos) return std::nullopt;
  // No user information at all, also an empty one ("https://@host/").
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::size_t authority_begin = scheme_end + 3;
  const std::size_t authority_end = text.find('/', authority_begin);
  const std::string authority = text.substr(authority_begin, authority_end == std::string::npos
                                                                 ? std::string::npos
                                                                 : authority_end - authority_begin);
  if (authority.find('@') != std::string::npos) return std::nullopt;

  Url url;
  // PATH_AS_IS stops curl from collapsing "/../" and "/./", so parse_release compares the path as
  // it was written.
  if (url.handle == nullptr || curl_url_set(url.handle, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto scheme = url.part(CURLUPART_SCHEME);
  if (!scheme || !iequals(*scheme, "https")) return std::nullopt;
  const auto url_host = url.part(CURLUPART_HOST);
  if (!url_host || host.isEmpty() || !iequals(*url_host, host.toStdString())) return std::nullopt;
  if (const auto port = url.part(CURLUPART_PORT); port && std::strtol(port->c_str(), nullptr, 10) != 443) {
    return std::nullopt;
  }
  if (url.part(CURLUPART_USER) || url.part(CURLUPART_PASSWORD) || url.part(CURLUPART_OPTIONS)) return std::nullopt;
  if (url.part(CURLUPART_QUERY) || url.part(CURLUPART_FRAGMENT)) return std::nullopt;
  return url.part(CURLUPART_PATH).value_or("/");
}

// `location` resolved against `base`; nothing when it does not parse.
std::optional<QString> resolve(const QString& base, const std::string& location) {
  Url url;
  const std::string base_text = base.toStdString();
  if (url.handle == nullptr || curl_url_set(url.handle, CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  if (curl_url_set(url.handle, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto full = url.part(CURLUPART_URL);
  if (!full) return std::nullopt;
  return QString::fromStdString(*full);
}

// Other 3xx replies, such as 304, are not followed; they go to on_final like a final reply.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET of the updater: the User-Agent of the updater and nothing else, redirects followed by hand
// and only to trusted addresses, each address checked before anything is sent to it. `on_final`
// gets the final reply's head (throw to refuse); `on_chunk` its body.
void get_trusted(http::Client& client, const QString& url, const std::string& agent, double timeout,
                 double connect_timeout, std::size_t max_bytes, const std::shared_ptr<http::Abort>& abort,
                 const std::function<void(const QString& final_url, long status)>& on_final,
                 const std::function<bool(std::string_view)>& on_chunk) {
  using Steady = std::chrono::steady_clock;
  // The timeout is one budget for the whole chain of redirects, measured from here. With 20
  // seconds allowed and 3 spent on the first address, the second gets 17. A timeout of 0 is passed
  // on as 0, leaving the time limit to the caller.
  const auto started = Steady::now();
  QString current = url;
  for (int redirects = 0;; ++redirects) {
    if (!trusted_url(current)) throw UntrustedAddress();
    http::Request request;
    request.url = current.toStdString();
    request.headers = {{"User-Agent", agent}};
    if (timeout > 0) {
      const double left = timeout - std::chrono::duration<double>(Steady::now() - started).count();
      if (left <= 0) throw http::TransportError(http::FailureKind::timeout, CURLE_OPERATION_TIMEDOUT);
      request.timeout = left;
    } else {
      request.timeout = 0;
    }
    request.connect_timeout = connect_timeout;
    request.max_reply_bytes = max_bytes;
    request.abort = abort;
    // An exception from on_final is parked here and rethrown after send() returns, so it does not
    // have to travel through the HTTP client.
    std::exception_ptr refused;
    bool redirect = false;
    request.on_head = [&](const http::Head& head) {
      if (is_redirect(head.status)) {
        // Stopping at the head keeps a redirect from reaching on_final, which would take its
        // status for the final one.
        redirect = true;
        return false;
      }
      try {
        on_final(current, head.status);
      } catch (...) {
        refused = std::current_exception();
        return false;
      }
      return true;
    };
    request.on_chunk = on_chunk;
    const http::Response response = client.send(request);
    if (refused) std::rethrow_exception(refused);
    if (!redirect) return;
    const auto location = http::header_value(response.headers, "Location");
    // The count starts at 0, so a limit of 3 would follow three redirects and refuse the fourth. A
    // redirect without a Location is refused in the same way, with its own status.
    if (!location || redirects >= MAX_REDIRECTS) throw BadStatus(response.status);
    const auto next = resolve(current, *location);
    if (!next) throw UntrustedAddress();
    current = *next;
  }
}

// ---- the resume gate ----------------------------------------------------------------------------

class Gate {
 public:
  // The flag changes under the lock, so a waiter cannot test it, miss the change and then sleep
  // through the notification.
  void set(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    cv_.notify_all();
  }
  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  // Returns when the gate opens or the time is up, without saying which. The download loop uses
  // the limit to look at its stop event between waits.
  void wait_open(double seconds) const {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return open_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool open_ = true;
};

// \A and \z hold the pattern to the whole name; "$" would also accept a name ending in a newline.
// The partial form takes "VeskSetup-1.2.3.exe" as well as "VeskSetup-1.2.3.exe.part".
const QRegularExpression& installer_pattern(bool partial) {
  static const QRegularExpression exact(QStringLiteral("\\AVeskSetup-[0-9]+\\.[0-9]+\\.[0-9]+\\.exe\\z"));
  static const QRegularExpression leftover(QStringLiteral("\\AVeskSetup-[0-9]+\\.[0-9]+\\.[0-9]+\\.exe(\\.part)?\\z"));
  return partial ? leftover : exact;
}

// Removes installers and partial files by name pattern and leaves other entries alone. check()
// does not start this while a job is busy or an installer is pending, since it would delete the
// file in use. Throws UnsafeFolder when the folder is refused.
void clean_folder(const QString& data_folder) {
  const QString folder = safe_download_folder(data_folder);
  const QDir dir(folder);
  const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& name : names) {
    if (!is_installer_name(name, true)) continue;
    ::unlink(native(dir.filePath(name)).constData());  // a folder of that name stays; errors are ignored
  }
}

}  // namespace

// ---- free functions ------------------------------------------------------------------------------

QString download_host() { return QString::fromUtf8(build::DOWNLOAD_HOST); }

QString manifest_url() { return QStringLiteral("https://") + download_host() + QStringLiteral("/downloads/release.json"); }

std::string user_agent(const QString& version) { return "Vesk-updater/" + version.toStdString(); }

UpdateFailure::UpdateFailure(const char* type_name, const std::string& detail)
    : std::runtime_error(detail), type_name_(type_name) {}

// Gives a short type name for the log, without the exception's message. An UpdateFailure carries
// its own name; other exceptions have their namespace cut off.
QString failure_type_name(std::exception_ptr failure) {
  if (!failure) return QStringLiteral("?");
  try {
    std::rethrow_exception(failure);
  } catch (const UpdateFailure& e) {
    return QString::fromUtf8(e.type_name());
  } catch (...) {
  }
  QString name = exception_type_name(failure);
  const qsizetype angle = name.indexOf(QLatin1Char('<'));
  // Searching backwards from the "<" keeps a "::" inside template arguments from counting:
  // "a::Foo<std::string>" becomes "Foo<std::string>".
  const qsizetype colon = name.lastIndexOf(QLatin1String("::"), angle < 0 ? -1 : angle);
  if (colon >= 0) name = name.mid(colon + 2);
  return name;
}

// A missing file, bad JSON or a wrong length gives an empty key instead of an exception. A good
// one has 64 hex digits, which make 32 bytes.
QByteArray read_public_key(const QString& path) {
  try {
    const auto data = json::read_file(path);
    if (!data || !data->is_object()) return {};
    const auto it = data->find("public_key");
    if (it == data->end() || !it->is_string()) return {};
    const QString hex = QString::fromStdString(it->get<std::string>());
    if (!is_hex(hex, 64)) return {};
    return QByteArray::fromHex(hex.toLatin1());
  } catch (...) {
    return {};
  }
}

const QByteArray& public_key() {
  // Read once per process, so replacing the file takes effect after a restart.
  static const QByteArray key = read_public_key(asset_path(QStringLiteral("update-key.json")));
  return key;
}

std::string canonical_manifest(const json::Json& manifest) {
  json::Json signed_part = manifest;
  // The signature cannot cover itself, so it is taken out of a copy. Other fields, including ones
  // parse_release does not read, stay in and are covered.
  if (signed_part.is_object()) signed_part.erase("signature");
  auto bytes = json::canonical(signed_part);
  if (!bytes) throw InvalidManifest("a number is not finite");
  return *bytes;
}

bool trusted_url(const QString& address, const QString& host) {
  try {
    return trusted_path(address, host).has_value();
  } catch (...) {
    return false;
  }
}

// Turns manifest bytes into a Release or throws InvalidManifest. The order matters: size before
// parsing, then the signature over the canonical form, and the remaining fields after it has
// verified.
Release parse_release(const QByteArray& bytes, const QByteArray& key) {
  if (bytes.size() > MAX_MANIFEST) throw InvalidManifest("too large");
  // Repeated names are refused because readers may differ on which of the two values counts, and
  // then the signed meaning would be unclear.
  const auto parsed = json::parse_unique(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!parsed) throw InvalidManifest("not JSON, or a repeated name");
  const json::Json& m = *parsed;
  if (!m.is_object()) throw InvalidManifest("not an object");

  const auto text = [&m](const char* name) -> QString {
    const auto it = m.find(name);
    if (it == m.end() || !it->is_string()) throw InvalidManifest(std::string(name) + " is not text");
    return QString::fromStdString(it->get<std::string>());
  };

  const auto signature = strict_base64(text("signature").toStdString());
  if (!signature) throw InvalidManifest("signature is not base64");
  if (!ed25519_verify(key, *signature, canonical_manifest(m))) throw InvalidManifest("signature does not verify");

  Release release;
  release.version = text("version");
  static const QRegularExpression version_rule(QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+\\z"));
  if (!version_rule.match(release.version).hasMatch()) throw InvalidManifest("version");
  release.filename = text("filename");
  // Version, filename and address have to agree. Version "1.4.0" requires the filename
  // "VeskSetup-1.4.0.exe" and an address whose path is "/downloads/VeskSetup-1.4.0.exe" on the
  // download host.
  if (release.filename != QStringLiteral("VeskSetup-") + release.version + QStringLiteral(".exe")) {
    throw InvalidManifest("filename");
  }
  release.url = text("url");
  const auto path = trusted_path(release.url, download_host());
  if (!path || *path != "/downloads/" + release.filename.toStdString()) throw InvalidManifest("url");
  const auto size = m.find("bytes");
  if (size == m.end() || !(size->is_number_integer() || size->is_number_unsigned())) throw InvalidManifest("bytes");
  if (size->is_number_unsigned()) {
    const auto value = size->get<json::Json::number_unsigned_t>();
    // Compared while still unsigned: a value above the range of qint64 could turn negative in the
    // cast below.
    if (value > static_cast<json::Json::number_unsigned_t>(MAX_INSTALLER)) throw InvalidManifest("bytes");
    release.bytes = static_cast<qint64>(value);
  } else {
    release.bytes = size->get<json::Json::number_integer_t>();
  }
  if (release.bytes < MIN_INSTALLER || release.bytes > MAX_INSTALLER) throw InvalidManifest("bytes");
  const QString digest = text("sha256");
  if (!is_hex(digest, 64)) throw InvalidManifest("sha256");
  // Lower case matches what Sha256::hex() produces.
  release.sha256 = digest.toLower();
  if (m.contains("notes")) {
    release.notes = text("notes");
    // Counted in code points, so an emoji that takes two UTF-16 units counts as one.
    if (release.notes.toUcs4().size() > MAX_NOTES) throw InvalidManifest("notes");
  }
  return release;
}

// Compares three numeric parts from left to right and ignores a suffix after "-" or "+", so
// "1.2.3-beta" and "1.2.3" are not newer than each other. A version that does not fit the pattern
// on either side gives false, which means no update is offered.
bool is_newer(const QString& candidate, const QString& current) {
  static const QRegularExpression rule(QStringLiteral("\\A([0-9]+)\\.([0-9]+)\\.([0-9]+)(?:[-+].*)?\\z"),
                                       QRegularExpression::DotMatchesEverythingOption);
  const auto a = rule.match(candidate);
  const auto b = rule.match(current);
  if (!a.hasMatch() || !b.hasMatch()) return false;
  for (int i = 1; i <= 3; ++i) {
    // Compared as numbers of any length: leading zeros dropped, then the longer is greater.
    QString x = a.captured(i);
    QString y = b.captured(i);
    while (x.size() > 1 && x.front() == QLatin1Char('0')) x.remove(0, 1);
    while (y.size() > 1 && y.front() == QLatin1Char('0')) y.remove(0, 1);
    // For "1.10.0" against "1.9.3" the second parts are "10" and "9", and the longer wins. Parts
    // of equal length compare as text, which for digits is the numeric order. No conversion to an
    // integer means no overflow.
    if (x.size() != y.size()) return x.size() > y.size();
    if (x != y) return x > y;
  }
  return false;
}

bool is_installer_name(const QString& name, bool partial) { return installer_pattern(partial).match(name).hasMatch(); }

bool verify_installer(const QString& path, const Release& release) {
  try {
    if (is_symlink(path)) return false;
    // O_NOFOLLOW repeats the link test at the moment of opening, since the name could have changed
    // after is_symlink. From here on the size and the bytes come from the same descriptor.
    Fd fd(::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return false;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != release.bytes) return false;
    Sha256 sha;
    qint64 total = 0;
    std::vector<char> buffer(READ_SIZE);
    while (true) {
      const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      sha.add(buffer.data(), static_cast<std::size_t>(n));
      total += n;
    }
    // The bytes read are counted again because the file could have grown or shrunk after fstat.
    return total == release.bytes && sha.hex() == release.sha256.toLower();
  } catch (...) {
    return false;
  }
}

// Rewrites the installer under its own name while hashing it, and returns the path if size and
// digest match. The bytes hashed are the bytes written to the new file. After the old name has
// been unlinked, a failure leaves no installer behind.
std::optional<QString> copy_verified_installer(const QString& path, const Release& release) {
  try {
    const QByteArray name = native(path);
    Fd source(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (source.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(source.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Free the name, then make a new file of our own in its place: nobody else's file can stand there.
    if (::unlink(name.constData()) != 0) return std::nullopt;
    // The old contents stay readable through the source descriptor although their name is gone.
    // O_EXCL fails if something has taken the name meanwhile, and mode 0700 lets the owner run the
    // copy.
    Fd copy(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (copy.fd < 0) return std::nullopt;
    bool ok = st.st_size == release.bytes;
    Sha256 sha;
    qint64 total = 0;
    std::vector<char> buffer(READ_SIZE);
    while (ok) {
      const ssize_t n = ::read(source.fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      total += n;
      // Stops before writing more than the release declares, in case the source grows during the
      // copy.
      if (total > release.bytes) {
        ok = false;
        break;
      }
      sha.add(buffer.data(), static_cast<std::size_t>(n));
      write_all(copy.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ok = ok && ::fsync(copy.fd) == 0;
    ok = ok && total == release.bytes && sha.hex() == release.sha256.toLower();
    // Closed before the path is handed back, because Linux refuses to execute a file that is still
    // open for writing.
    copy.reset();
    if (!ok) {
      ::unlink(name.constData());
      return std::nullopt;
    }
    return path;
  } catch (...) {
    ::unlink(native(path).constData());
    return std::nullopt;
  }
}

// Starts the installer in its own folder and returns without waiting for it. A step that fails
// while the start is being prepared, or the spawn itself, is thrown as a system_error.
void launch_installer(const QString& path) {
  const QByteArray file = native(QFileInfo(path).absoluteFilePath());
  const QByteArray folder = native(QFileInfo(path).absolutePath());
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // The posix_spawn family returns its error number instead of setting errno, so rc is what gets
  // thrown. Later steps run while rc is 0, which keeps the first error for the end.
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) throw std::system_error(rc, std::generic_category());
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::system_error(rc, std::generic_category());
  }
  // Nothing of the program's is handed over: standard streams from /dev/null, every other descriptor
  // closed, default signal handling, a session of its own.
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child inherits the blocked signals of the thread that spawns it, so an empty mask is given
  // to it.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and the default handlers set above take effect just because their flags are named
  // here; SETSID puts the child in a session of its own.
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (rc == 0) {
    // argv takes pointers to writable characters, hence the arrays and the copy of the path
    // instead of literals.
    char silent[] = "/SILENT";
    char no_restart[] = "/NORESTART";
    QByteArray program = file;
    char* argv[] = {program.data(), silent, no_restart, nullptr};
    rc = posix_spawn(&pid, file.constData(), &actions, &attributes, argv, environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "installer");
  // Not awaited: a reaper collects its exit whenever it comes, so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    // waitpid is repeated after an interrupting signal. The thread holds nothing but the pid, so
    // it does not depend on an Updater.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Returns the "updates" folder inside the data folder, creating it if needed, or throws
// UnsafeFolder. The data folder itself has to exist already.
QString safe_download_folder(const QString& data_folder) {
  const QByteArray data_native = native(data_folder);
  char* data_real = ::realpath(data_native.constData(), nullptr);
  if (data_real == nullptr) throw UnsafeFolder("no data folder");
  const QString data_resolved = QFile::decodeName(data_real);
  std::free(data_real);

  const QString folder = QDir(data_folder).filePath(QStringLiteral("updates"));
  const QByteArray folder_native = native(folder);
  struct stat st {};
  // lstat sees a link as a link. After creating the folder it is looked at again, so the checks
  // below judge what is really there.
  if (::lstat(folder_native.constData(), &st) != 0) {
    if (errno != ENOENT || !QDir().mkpath(folder)) throw UnsafeFolder("cannot create");
    if (::lstat(folder_native.constData(), &st) != 0) throw UnsafeFolder("cannot create");
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) throw UnsafeFolder("a link or not a folder");
  char* real = ::realpath(folder_native.constData(), nullptr);
  if (real == nullptr) throw UnsafeFolder("cannot resolve");
  const QString resolved = QFile::decodeName(real);
  std::free(real);
  // Both paths are resolved before the comparison, so a data folder reached through a link still
  // passes. With data at "/home/u/d" the result has to be exactly "/home/u/d/updates".
  if (QFileInfo(resolved).path() != data_resolved || QFileInfo(resolved).fileName() != QStringLiteral("updates")) {
    throw UnsafeFolder("outside the data folder");
  }
  return folder;
}

// ---- Updater ------------------------------------------------------------------------------------

struct Updater::Shared {
  // Guards owner. Jobs keep this block alive through a shared_ptr, while the gate, the waiting
  // flag and the abort are used without this lock.
  std::mutex mutex;
  Updater* owner = nullptr;  // null once the updater is gone
  Gate resume;               // open while not paused
  std::atomic<bool> waiting{false};
  std::shared_ptr<http::Abort> closing = std::make_shared<http::Abort>();

  // The lock is held across the emit, so the destructor cannot clear owner and go on destroying
  // the updater halfway through. The signal is queued to receive(), so no updater code runs under
  // the lock.
  void post(quint64 generation, const QString& kind, const QVariant& value = {}) {
    std::lock_guard lock(mutex);
    if (owner != nullptr) emit owner->report(generation, kind, value);
  }
};

namespace {

// The default download opener: HTTPS over `client` with a watch that aborts the exchange when the
// stop event is set or a read waits longer than `read_timeout` (time spent inside `chunk`, which is
// where a paused download waits, is not a read).
void download_over(http::Client& client, const std::string& agent, double read_timeout, const QString& url,
                   const std::function<void(const QString&)>& opened, const std::function<bool(std::string_view)>& chunk,
                   const CancelEventPtr& stop, std::size_t max_bytes) {
  using Steady = std::chrono::steady_clock;
  // Shared by the transfer and the watch thread; aborting it is how the watch ends a blocked read.
  auto abort = std::make_shared<http::Abort>();
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool in_chunk = false;
  bool timed_out = false;
  auto last = Steady::now();
  std::thread watch = spawn_thread(QStringLiteral("Vesk update watch"), [&] {
    std::unique_lock lock(mutex);
    while (!done) {
      // Wakes about every 50 ms to look at the stop event and the read time, or at once when
      // finish() notifies.
      cv.wait_for(lock, std::chrono::milliseconds(50));
      if (done) break;
      if (stop && stop->is_set()) {
        abort->abort();
        break;
      }
      if (!in_chunk && std::chrono::duration<double>(Steady::now() - last).count() > read_timeout) {
        // Set before the abort, so that the code below can tell a timeout from a cancel when the
        // transfer fails.
        timed_out = true;
        abort->abort();
        break;
      }
    }
  });
  // Has to run on both ways out: the watch refers to locals of this function, so it must be joined
  // before they go.
  const auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
    watch.join();
  };
  try {
    get_trusted(
        client, url, agent, 0.0, CONNECT_TIMEOUT, max_bytes, abort,
        [&](const QString& final_url, long status) {
          // Refused at the head, so opened() is not called and no partial file is created for an
          // error reply.
          if (status != 200) throw BadStatus(status);
          opened(final_url);
        },
        [&](std::string_view data) {
          {
            std::lock_guard lock(mutex);
            in_chunk = true;
          }
          // Called without the lock, because a paused download can stay in here for long and the
          // watch must still be able to see the stop event.
          const bool go_on = chunk(data);
          std::lock_guard lock(mutex);
          in_chunk = false;
          // The read clock restarts after the chunk is handled. If writing and pausing took 90
          // seconds, those do not count towards read_timeout.
          last = Steady::now();
          return go_on;
        });
  } catch (...) {
    finish();
    if (timed_out) throw DownloadTimeout();
    // A cancelled download returns normally; the job looks at the stop event itself. timed_out
    // needs no lock here because finish() has joined the watch.
    if (stop && stop->is_set()) return;
    throw;
  }
  finish();
  if (timed_out) throw DownloadTimeout();
}

// Covers both sources of a timeout: DownloadTimeout from the watch or the job's deadline, and the
// transport's own. The answer picks the message sent with "failed".
bool is_timeout(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DownloadTimeout&) {
    return true;
  } catch (const http::TransportError& e) {
    return e.kind() == http::FailureKind::timeout;
  } catch (...) {
    return false;
  }
}

// Carries its own copies of what the download needs and reaches the updater through Shared, so it
// has no pointer to the Updater that could dangle.
struct DownloadJob {
  std::shared_ptr<Updater::Shared> shared;
  quint64 generation = 0;
  Release release;
  CancelEventPtr stop;
  QString data_folder;
  Updater::DownloadOpener open;
  std::shared_ptr<Clock> clock;

  void operator()() const;
};

}  // namespace

// Fills in defaults for options left empty and builds the two network functions unless the caller
// supplied them. Those functions capture the client and plain values, not this, since they run on
// worker threads.
Updater::Updater(Options options, QObject* parent)
    : QObject(parent),
      current_version_(options.current_version.isEmpty() ? QString::fromUtf8(VERSION) : options.current_version),
      frozen_(options.frozen),
      data_folder_(options.data_folder.isEmpty() ? records::data_dir() : options.data_folder),
      key_(options.public_key ? *options.public_key : public_key()),
      client_(options.client ? options.client : http::Client::shared()),
      fetch_manifest_(std::move(options.fetch_manifest)),
      open_download_(std::move(options.open_download)),
      run_job_(std::move(options.run_job)),
      clock_(options.clock ? options.clock : SystemClock::shared()),
      read_timeout_(options.read_timeout),
      shared_(std::make_shared<Shared>()) {
  qRegisterMetaType<Release>();
  shared_->owner = this;
  const std::string agent = user_agent(current_version_);
  if (!fetch_manifest_) {
    fetch_manifest_ = [client = client_, agent](const QString& url, const std::shared_ptr<http::Abort>& abort) {
      Fetched fetched;
      std::string body;
      get_trusted(
          *client, url, agent, MANIFEST_TIMEOUT, MANIFEST_TIMEOUT, 4 * MAX_MANIFEST, abort,
          [&fetched](const QString& final_url, long status) {
            if (status != 200) throw BadStatus(status);
            fetched.final_url = final_url;
          },
          [&body](std::string_view data) {
            // At most one byte more than a manifest may have: enough to tell it is too large.
            const std::size_t room = static_cast<std::size_t>(MAX_MANIFEST) + 1 - body.size();
            body.append(data.substr(0, room));
            // Reading stops at MAX_MANIFEST + 1 bytes, a length parse_release refuses as too
            // large.
            return body.size() <= static_cast<std::size_t>(MAX_MANIFEST);
          });
      fetched.body = QByteArray(body.data(), static_cast<qsizetype>(body.size()));
      return fetched;
    };
  }
  if (!open_download_) {
    open_download_ = [client = client_, agent, read_timeout = read_timeout_](
                         const QString& url, const std::function<void(const QString&)>& opened,
                         const std::function<bool(std::string_view)>& chunk, const CancelEventPtr& stop) {
      // The client's limit lies above the largest installer, so the job's own count against
      // release.bytes, which is at most MAX_INSTALLER, trips first.
      download_over(*client, agent, read_timeout, url, opened, chunk, stop,
                    static_cast<std::size_t>(MAX_INSTALLER) + 2 * READ_SIZE);
    };
  }
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &Updater::timer_fired);
  // report is emitted on worker threads, and the queued connection moves receive() to the
  // updater's thread. That is why busy_, pending_ and generation_ need no lock.
  connect(this, &Updater::report, this, &Updater::receive, Qt::QueuedConnection);
}

Updater::~Updater() {
  {
    // Clearing owner first turns later posts into no-ops. The lock is released before the joins,
    // because a worker inside post() needs it to finish.
    std::lock_guard lock(shared_->mutex);
    shared_->owner = nullptr;
  }
  closed_ = true;
  timer_.stop();
  // The stop event ends a download, a paused one after at most one more PAUSE_STEP of waiting, and
  // the abort below ends a manifest fetch. Both come before the joins so that those do not wait
  // for the network's own limits.
  if (stop_) stop_->set();
  shared_->closing->abort();
  for (Worker& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

QString Updater::download_folder() const { return QDir(data_folder_).filePath(QStringLiteral("updates")); }

// Hands the job to the injected runner if there is one, otherwise to a new thread. Finished
// threads are joined and dropped first, so workers_ does not grow with each check.
void Updater::run(std::function<void()> job) {
  if (run_job_) {
    run_job_(std::move(job));
    return;
  }
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({spawn_thread(QStringLiteral("Vesk updater"),
                                   [job = std::move(job), done] {
                                     // Sets done from a destructor, so the thread becomes
                                     // collectable whether the job returns or throws.
                                     struct Mark {
                                       std::shared_ptr<std::atomic<bool>> done;
                                       ~Mark() { done->store(true); }
                                     } mark{done};
                                     job();
                                   }),
                      done});
}

void Updater::start(bool enabled) {
  // Calling it again with the same value changes nothing, so a running timer is not restarted.
  // Turning it off also cancels a download and forgets a pending installer.
  if (closed_ || enabled == enabled_) return;
  enabled_ = enabled;
  if (enabled) {
    timer_.start(FIRST_CHECK_MS);
  } else {
    timer_.stop();
    cancel();
  }
}

void Updater::timer_fired() {
  check();
  // The timer is single-shot and is set again even when check() declined, so a busy moment costs
  // one check and not the schedule.
  if (enabled_ && !closed_) timer_.start(CHECK_INTERVAL_MS);
}

// Returns whether a job was started, not whether an update exists. It declines during another job
// and while a verified installer is pending, because the job begins by cleaning the folder.
bool Updater::check() {
  if (closed_ || busy_ || pending_) return false;
  busy_ = true;
  const quint64 generation = generation_;
  run([shared = shared_, generation, data_folder = data_folder_, key = key_, fetch = fetch_manifest_] {
    // Stays invalid if something below throws. "checked" is posted all the same, since receive()
    // needs it to clear busy_.
    QVariant value;
    try {
      clean_folder(data_folder);
      const Fetched fetched = fetch(manifest_url(), shared->closing);
      // Looked at again here because fetch may have been supplied through the options and need not
      // go through get_trusted.
      if (!trusted_url(fetched.final_url)) throw UntrustedAddress();
      value = QVariant::fromValue(parse_release(fetched.body, key));
    } catch (...) {
      log::warning(QStringLiteral("update check: ") + failure_type_name(std::current_exception()));
    }
    shared->post(generation, QStringLiteral("checked"), value);
  });
  return true;
}

bool Updater::install(const Release& release) {
  if (closed_ || busy_ || !frozen_ || !is_installer_name(release.filename)) return false;
  busy_ = true;
  pending_.reset();
  // Results still queued from before this call now carry an old number and are dropped by
  // receive().
  ++generation_;
  // A new event for each download, because cancel() leaves the previous one set. The job gets its
  // own reference and is unaffected when stop_ is replaced.
  stop_ = CancelEvent::make();
  run(DownloadJob{shared_, generation_, release, stop_, data_folder_, open_download_, clock_});
  return true;
}

// Downloads to a ".part" file in blocks, verifies it from disk, and renames it to the final name.
// Every way out posts either "ready" or "finished", and one of them is needed to clear busy_.
void DownloadJob::operator()() const {
  const QString folder_hint = QDir(data_folder).filePath(QStringLiteral("updates"));
  const QString partial = QDir(folder_hint).filePath(release.filename + QStringLiteral(".part"));
  const QString final_path = QDir(folder_hint).filePath(release.filename);
  bool succeeded = false;
  bool stopped = false;
  try {
    safe_download_folder(data_folder);
    if (is_symlink(partial) || is_symlink(final_path)) throw UnsafeFolder("installer name is a link");

    Fd file;
    std::string buffer;
    qint64 arrived = 0;
    qint64 received = 0;
    // Limits the whole download, next to the limit on single reads that the default opener
    // applies. Time spent paused is added back in take, so a pause of 40 seconds moves the
    // deadline by 40 seconds.
    double deadline = clock->monotonic() + DOWNLOAD_DEADLINE;
    std::exception_ptr failure;

    // One chunk of READ_SIZE bytes (the last one may be shorter). False when stopped.
    const auto take = [&](std::string_view piece) -> bool {
      if (!shared->resume.is_open()) {
        const double began = clock->monotonic();
        shared->waiting.store(true);
        while (!shared->resume.is_open() && !stop->is_set()) shared->resume.wait_open(PAUSE_STEP);
        shared->waiting.store(false);
        deadline += clock->monotonic() - began;
      }
      if (stop->is_set()) return false;
      // Tested before the block is written, and after the deadline has been moved for a pause.
      if (clock->monotonic() > deadline) throw DownloadTimeout();
      received += static_cast<qint64>(piece.size());
      if (received > release.bytes) throw TooManyBytes();
      write_all(file.fd, piece);
      shared->post(generation, QStringLiteral("progress"), QVariantList{received, release.bytes});
      return true;
    };

    open(
        release.url,
        [&](const QString& final_url) {
          // The opener can be replaced through the options, so the address it ended at is checked
          // here before a file is made.
          if (!trusted_url(final_url)) throw UntrustedAddress();
          // A new file of our own: whatever stood under the partial name (a leftover, a hard link)
          // is never written through.
          ::unlink(native(partial).constData());
          file.fd = ::open(native(partial).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
          if (file.fd < 0) throw FileFailure("cannot create the partial file");
        },
        [&](std::string_view data) -> bool {
          try {
            if (file.fd < 0) throw FileFailure("no partial file");
            arrived += static_cast<qint64>(data.size());
            // Counts bytes on arrival, so an oversized reply is refused before it is buffered;
            // received counts them as the blocks are written.
            if (arrived > release.bytes) throw TooManyBytes();
            buffer.append(data);
            std::size_t used = 0;
            // Network pieces come in odd sizes and are regrouped. If READ_SIZE were 4, arrivals of
            // 3 and 6 bytes would write two blocks and keep one byte for later.
            while (buffer.size() - used >= READ_SIZE) {
              if (!take(std::string_view(buffer).substr(used, READ_SIZE))) return false;
              used += READ_SIZE;
            }
            buffer.erase(0, used);
            return !stop->is_set();
          } catch (...) {
            // Kept and rethrown after open() returns, so the real cause survives whatever the
            // opener makes of a refused chunk.
            failure = std::current_exception();
            return false;
          }
        },
        stop);
    if (failure) std::rethrow_exception(failure);
    if (stop->is_set()) {
      stopped = true;
    } else {
      // No descriptor means the opener came back without calling opened.
      if (file.fd < 0) throw FileFailure("no body");
      // Writes the tail that is shorter than READ_SIZE. take can still find a pause or a cancel
      // here.
      if (!buffer.empty() && !take(buffer)) stopped = true;
    }
    if (!stopped) {
      // Flushed and closed before verification, so the final name is given to a file whose
      // contents have reached the disk.
      if (::fsync(file.fd) != 0) throw FileFailure("cannot flush");
      file.reset();
      if (!verify_installer(partial, release)) throw NotVerified();
      // Both names are in the same folder, so the rename replaces an older file in one step and a
      // half-written installer does not appear under the final name.
      if (::rename(native(partial).constData(), native(final_path).constData()) != 0) throw FileFailure("rename");
      // A cancel may have come during verification; then the finished file is removed and "ready"
      // is not posted.
      if (stop->is_set()) {
        ::unlink(native(final_path).constData());
        stopped = true;
      } else {
        shared->post(generation, QStringLiteral("ready"), final_path);
        succeeded = true;
      }
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // A failure after a cancel is not reported, because cancel() has already told listeners.
    if (!stop->is_set()) {
      log::warning(QStringLiteral("update download: ") + failure_type_name(failure));
      shared->post(generation, QStringLiteral("failed"),
                   QString::fromUtf8(is_timeout(failure) ? TIMED_OUT : NOT_SAVED));
    }
  }
  ::unlink(native(partial).constData());
  // "ready" clears busy_ itself; a failed or stopped job needs this extra message, as "failed"
  // does not clear it.
  if (!succeeded) shared->post(generation, QStringLiteral("finished"));
}

void Updater::receive(quint64 generation, const QString& kind, const QVariant& value) {
  // Done before the generation test: a cancelled job's end carries an old number, yet it must
  // still free the updater for the next job.
  if (kind == QLatin1String("checked") || kind == QLatin1String("ready") || kind == QLatin1String("finished")) {
    busy_ = false;
  }
  if (closed_ || generation != generation_) return;
  if (kind == QLatin1String("checked")) {
    // A failed check delivers an invalid value and ends quietly here.
    if (value.metaType() != QMetaType::fromType<Release>()) return;
    const Release release = value.value<Release>();
    if (!is_newer(release.version, current_version_)) return;
    // A version is announced once in the life of this object, although the timer finds it again on
    // later checks.
    if (!announced_.insert(release.version).second) return;
    emit available(release);
  } else if (kind == QLatin1String("progress")) {
    const QVariantList pair = value.toList();
    if (pair.size() == 2) emit progress(pair[0].toLongLong(), pair[1].toLongLong());
  } else if (kind == QLatin1String("ready")) {
    // Holds off further checks, whose cleaning would delete this installer, until install() or
    // cancel() clears it.
    pending_ = value.toString();
    emit ready(*pending_);
  } else if (kind == QLatin1String("failed")) {
    emit failed(value.toString());
  }
}

// Acts between blocks of a download, which then waits inside take; a manifest check does not look
// at the gate.
void Updater::pause(bool paused) { shared_->resume.set(!paused); }

bool Updater::download_waiting() const { return shared_->waiting.load(); }

// Raises the generation first, so that reports already queued are ignored. busy_ stays set until
// the job posts its end, so install() may still decline right after this. The signal is emitted
// even if nothing was running.
void Updater::cancel() {
  ++generation_;
  if (stop_) stop_->set();
  pending_.reset();
  emit cancelled();
}

void Updater::close() {
  // Set before cancel(), so a listener on cancelled that calls check() or install() is turned
  // down. The worker threads are joined later, in the destructor.
  closed_ = true;
  timer_.stop();
  cancel();
}

// Runs on the caller's thread and passes UnsafeFolder on, whereas check() catches and logs it.
void Updater::clean() { clean_folder(data_folder_); }

}  // namespace vesk::app::updater
