/*
 * Seals and opens byte blobs with AES-256-GCM under a per-user key that is kept in a file. Sealing
 * and opening both start from key(), which on first use checks the folder, reads the key file or
 * makes one, and then keeps the key in memory under the mutex. The blob's header (magic, version,
 * description) goes through the cipher as associated data, so opening fails if a bit of it has
 * changed. Failures come back as an empty optional, never as a partial result.
 */
#include "platform/sim/data_protection.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vesk::sim {

namespace {

// An array without a terminating NUL, so sizeof MAGIC is exactly the 4 bytes that are written and
// compared.
constexpr char MAGIC[] = {'V', 'S', 'D', 'P'};
constexpr unsigned char VERSION = 1;
constexpr int KEY_BYTES = 32;
constexpr int NONCE_BYTES = 12;
constexpr int TAG_BYTES = 16;
// Magic, version and the two length bytes: 7 bytes before the description starts.
constexpr int HEADER_FIXED = 4 + 1 + 2;
const char* const KEY_FILE = "user.key";

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// Makes the folder (and its parents) and checks that it is a real folder of the current user with
// no access for anyone else; a wider mode is narrowed to 0700.
bool prepare_folder(const QString& dir) {
  if (dir.isEmpty() || !QDir().mkpath(dir)) return false;
  struct stat st {};
  // lstat looks at the last path component itself, so a symbolic link to a folder fails the
  // S_ISDIR test below.
  if (::lstat(native(dir).constData(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 0777) != 0700 && ::chmod(native(dir).constData(), 0700) != 0) return false;
  return true;
}

// Keeps "no file yet" apart from "a file that can't be used": key() makes a new key only on
// missing, so an unreadable or odd key file is never replaced.
enum class ReadResult { ok, missing, failed };

ReadResult read_key(const QString& path, QByteArray& out) {
  // With O_NOFOLLOW a symbolic link in place of the key file makes open fail with something other
  // than ENOENT, which counts as failed rather than missing.
  const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::failed;
  struct stat st {};
  ReadResult result = ReadResult::failed;
  // The checks use the open descriptor, so they describe the very file that is read below. A size
  // other than 32 bytes is refused, and a mode other than 0600 is corrected or the read fails.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size == KEY_BYTES &&
      ((st.st_mode & 0777) == 0600 || ::fchmod(fd, 0600) == 0)) {
    QByteArray key(KEY_BYTES, '\0');
    qsizetype got = 0;
    // read may return fewer bytes than asked for or be interrupted by a signal, so it repeats
    // until 32 bytes are in; end of file or an error leaves the result at failed.
    while (got < KEY_BYTES) {
      const ssize_t n = ::read(fd, key.data() + got, static_cast<size_t>(KEY_BYTES - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    if (got == KEY_BYTES) {
      out = key;
      result = ReadResult::ok;
    }
  }
  ::close(fd);
  return result;
}

// Writes a new random key next to `path` and links it into place; when another process made the
// key first, its key wins.
bool make_key(const QString& path) {
  QByteArray key(KEY_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), KEY_BYTES) != 1) return false;
  // The temporary file sits in the key's own folder because a hard link can't cross file systems;
  // process id and random number keep concurrent makers apart.
  const QString tmp = path + QStringLiteral(".%1.%2.tmp")
                                 .arg(::getpid())
                                 .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
  const int fd = ::open(native(tmp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open is reduced by the umask, so it is set again explicitly.
  bool ok = ::fchmod(fd, 0600) == 0;
  qsizetype put = 0;
  while (ok && put < KEY_BYTES) {
    const ssize_t n = ::write(fd, key.constData() + put, static_cast<size_t>(KEY_BYTES - put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else put += n;
  }
  // The content is flushed before the final name exists, so key_path() doesn't name a half-written
  // key.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
  // link refuses to replace an existing name, which rename would do. EEXIST therefore means that
  // another maker was first, and counts as success.
  if (ok && ::link(native(tmp).constData(), native(path).constData()) != 0 && errno != EEXIST) ok = false;
  ::unlink(native(tmp).constData());
  // True says that a key file stands at `path`, not that it holds the bytes generated here; the
  // caller has to read it back.
  return ok;
}

// Frees the cipher context on each early return. ctx is null when the allocation failed, so users
// test it first.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }
unsigned char* bytes(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }

}  // namespace

SimDataProtection::SimDataProtection(QString key_dir)
    : key_dir_(key_dir.isEmpty() ? default_key_dir() : std::move(key_dir)) {}

QString SimDataProtection::default_key_dir() {
  if (const char* dir = std::getenv("VESK_SIM_KEY_DIR"); dir != nullptr && *dir != '\0') {
    return QFile::decodeName(dir);
  }
  // Only an absolute XDG_CONFIG_HOME counts; a relative one falls through to the home folder.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return QDir(QFile::decodeName(xdg)).filePath(QStringLiteral("vesk-sim"));
  }
  return QDir(QDir::homePath()).filePath(QStringLiteral(".config/vesk-sim"));
}

QString SimDataProtection::key_path() const { return QDir(key_dir_).filePath(QString::fromLatin1(KEY_FILE)); }

// The lock is held across reading and making the file, so threads sharing this object make one key
// at most. A failure isn't remembered: the next call tries again.
std::optional<QByteArray> SimDataProtection::key() {
  std::lock_guard lock(mutex_);
  if (key_) return key_;
  if (!prepare_folder(key_dir_)) return std::nullopt;
  QByteArray key;
  ReadResult read = read_key(key_path(), key);
  // Reads the file again after making it, because the key that won may be another process's.
  if (read == ReadResult::missing && make_key(key_path())) read = read_key(key_path(), key);
  if (read != ReadResult::ok) return std::nullopt;
  key_ = key;
  return key_;
}

std::optional<QByteArray> SimDataProtection::protect(const QByteArray& data, const QString& description) {
  const QByteArray desc = description.toUtf8();
  // The length field has two bytes, so 65535 bytes of UTF-8 is the longest description.
  if (desc.size() > 0xFFFF) return std::nullopt;
  const std::optional<QByteArray> k = key();
  if (!k) return std::nullopt;

  QByteArray header;
  header.append(MAGIC, sizeof MAGIC);
  header.append(static_cast<char>(VERSION));
  // High byte first: a description of 300 bytes is stored as 0x01, 0x2C.
  header.append(static_cast<char>((desc.size() >> 8) & 0xFF));
  header.append(static_cast<char>(desc.size() & 0xFF));
  header.append(desc);

  // A new nonce for each call: GCM loses its protection when a nonce repeats under the same key.
  QByteArray nonce(NONCE_BYTES, '\0');
  if (RAND_bytes(bytes(nonce), NONCE_BYTES) != 1) return std::nullopt;

  CipherContext c;
  QByteArray cipher(data.size() + 16, '\0');
  QByteArray tag(TAG_BYTES, '\0');
  int len = 0;
  int total = 0;
  // The order matters: cipher, nonce length, then key and nonce, then the header with a null
  // output (which marks it as associated data), and the payload last.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(*k), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(header), static_cast<int>(header.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, bytes(cipher), &len, bytes(data), static_cast<int>(data.size())) != 1) {
    return std::nullopt;
  }
  total = len;
  if (EVP_EncryptFinal_ex(c.ctx, bytes(cipher) + total, &len) != 1) return std::nullopt;
  total += len;
  // The tag exists only after EncryptFinal has run.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag.data()) != 1) return std::nullopt;
  cipher.truncate(total);
  // A 5-byte description and 10 bytes of data give 7 + 5 + 12 + 10 + 16 = 50 bytes.
  return header + nonce + cipher + tag;
}

std::optional<QByteArray> SimDataProtection::unprotect(const QByteArray& blob, QString* description) {
  // The smallest possible blob, with empty description and data, is 7 + 12 + 16 = 35 bytes. This
  // also makes the fixed offsets read below valid.
  if (blob.size() < HEADER_FIXED + NONCE_BYTES + TAG_BYTES) return std::nullopt;
  if (std::memcmp(blob.constData(), MAGIC, sizeof MAGIC) != 0 || static_cast<unsigned char>(blob[4]) != VERSION) {
    return std::nullopt;
  }
  // The casts to unsigned char stop bytes from 0x80 up from being sign-extended into a negative
  // length.
  const int desc_len = (static_cast<unsigned char>(blob[5]) << 8) | static_cast<unsigned char>(blob[6]);
  const qsizetype header_len = HEADER_FIXED + desc_len;
  // Checked again with the stated description length, so that the cipher text's length below can't
  // become negative.
  if (blob.size() < header_len + NONCE_BYTES + TAG_BYTES) return std::nullopt;
  const std::optional<QByteArray> k = key();
  if (!k) return std::nullopt;

  const QByteArray header = blob.left(header_len);
  const QByteArray nonce = blob.mid(header_len, NONCE_BYTES);
  const QByteArray cipher = blob.mid(header_len + NONCE_BYTES, blob.size() - header_len - NONCE_BYTES - TAG_BYTES);
  QByteArray tag = blob.right(TAG_BYTES);

  CipherContext c;
  QByteArray plain(cipher.size() + 16, '\0');
  int len = 0;
  int total = 0;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(*k), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(header), static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, bytes(plain), &len, bytes(cipher), static_cast<int>(cipher.size())) != 1) {
    return std::nullopt;
  }
  total = len;
  // The expected tag must be set before DecryptFinal, which does the comparison. Until it succeeds
  // the bytes in `plain` are unverified, so they are wiped and not returned.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, bytes(plain) + total, &len) != 1) {
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    return std::nullopt;
  }
  total += len;
  plain.truncate(total);
  // Written only after the tag has matched; on failure the caller's string stays as it was.
  if (description != nullptr) *description = QString::fromUtf8(blob.constData() + HEADER_FIXED, desc_len);
  return plain;
}

std::shared_ptr<SimDataProtection> install_data_protection(const QString& key_dir) {
  auto protection = std::make_shared<SimDataProtection>(key_dir);
  os::install<os::DataProtection>(protection);
  return protection;
}

}  // namespace vesk::sim
