/*
 * Serves one host over a named pipe and carries its requests and replies. The constructor opens
 * the pipe, writes the sealed locator record and starts accept_loop, which takes one connection,
 * tests its proof and its hello, and then publishes both for request. closed_ is a one-way switch
 * that the wait loops read and that failures set. state_mutex_ guards connection_ and hello_,
 * while request_mutex_ admits one exchange at a time; code that needs both takes request_mutex_
 * first. Callers must wait for ready(), because a request that finds no connection closes the
 * bridge for good.
 */
#include "assistant/browser_bridge.h"

#include "assistant/browser_locator.h"
#include "assistant/browser_proof.h"
#include "core/threads.h"
#include "platform/os/data_protection.h"
#include "platform/os/named_pipe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>

namespace vesk::assistant {
namespace {

[[noreturn]] void fail_with(const char* code) { throw AssistantError(QString::fromLatin1(code)); }

// The longest single wait on the pipe, so the loops look at closed_, the token and the deadline
// between short waits.
constexpr int SLICE_MS = 20;
const char* const ECHOED[] = {"id", "connection_id", "tab_id", "window_id"};
// Leaves out "id", which a hello does not have; replies are compared on ECHOED, which includes it.
const char* const BOUND[] = {"connection_id", "tab_id", "window_id"};

// A random version-4 UUID as 32 lower-case hexadecimal digits.
QString random_id() {
  QByteArray bytes = secure_random(16);
  // Keeps the low four bits and sets the high four to version 4, so 0xE7 becomes 0x47. The next
  // line sets the top two bits to binary 10 in the same way, so 0xF7 becomes 0xB7.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  return QString::fromLatin1(bytes.toHex());
}

std::chrono::steady_clock::time_point after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// A key missing from either side counts as a difference, so two records that both lack it do not
// match.
bool same_member(const Json& a, const Json& b, const char* key) {
  const auto x = a.find(key);
  const auto y = b.find(key);
  return x != a.end() && y != b.end() && same_json(*x, *y);
}

}  // namespace

bool valid_hello(const Json& hello) {
  // The size test together with the four key tests refuses extra members: a fifth key gives size 5
  // and fails here.
  if (!hello.is_object() || hello.size() != 4) return false;
  for (const char* key : {"type", "tab_id", "window_id", "connection_id"}) {
    if (!hello.contains(key)) return false;
  }
  if (hello["type"] != "hello") return false;
  try {
    integer(hello["tab_id"], 0);     // whole numbers of 0 or more; a truth value is no number
    integer(hello["window_id"], 0);
    identifier(hello["connection_id"]);  // 1 to 160 characters
  } catch (const AssistantError&) {
    return false;
  }
  return true;
}

BrowserBridge::BrowserBridge(const QStringList& origins, const QString& locator, double timeout)
    : timeout_(timeout), locator_(locator.isEmpty() ? locator_path() : locator) {
  if (origins.isEmpty()) fail_with("extension_origin_required");
  for (const QString& origin : origins) {
    if (!valid_origin(origin)) fail_with("extension_origin_required");
  }
  id_ = random_id();
  address_ = PIPE_PREFIX + id_;
  key_ = secure_random(LINK_KEY_BYTES);

  const std::shared_ptr<os::NamedPipes> pipes = os::named_pipes();
  // The pipe listens before the record is written, so a host that reads the record finds its
  // address already served.
  long error = 0;
  if (pipes) listener_ = pipes->listen(address_, &error);
  if (!listener_) fail_with("browser_bridge_unavailable");
  try {
    if (!QDir().mkpath(QFileInfo(locator_).absolutePath())) fail_with("browser_bridge_unavailable");
    Json record = Json::object();
    record["id"] = id_.toStdString();
    record["address"] = address_.toStdString();
    record["authkey"] = key_.toHex().toStdString();
    Json allowed = Json::array();
    for (const QString& origin : origins) allowed.push_back(origin.toStdString());
    record["origins"] = allowed;
    {
      // Held over recovery, the existence test and the write, so another holder of this lock
      // cannot publish in between.
      LocatorLock lock(locator_);
      recover_stale(locator_);
      if (QFileInfo::exists(locator_)) fail_with("browser_bridge_already_registered");
      record["owner"] = current_owner();
      // Encoded while the record still holds the real key; overwriting authkey first would seal a
      // record that the host could not use.
      QByteArray plain = encode(record);
      record["authkey"] = std::string(64, '0');
      const std::shared_ptr<os::DataProtection> protection = os::data_protection();
      std::optional<QByteArray> sealed;
      if (protection) sealed = protection->protect(plain, LOCATOR_DESCRIPTION);
      // Wiped before the result is tested, so the plain bytes also go when sealing returns
      // nothing.
      plain.fill('\0');
      if (!sealed) fail_with("browser_bridge_unavailable");
      // A new file only: one that appeared meanwhile is never overwritten.
      QFile file(locator_);
      if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) fail_with("browser_bridge_already_registered");
      if (file.write(*sealed) != sealed->size() || !file.flush()) {
        file.close();
        file.remove();
        fail_with("browser_bridge_unavailable");
      }
      file.close();
      // Set only after a complete write. A non-empty written_ therefore tells the handler below
      // that a record was published and has to be taken back.
      written_ = *sealed;
    }
    // Started last, when the members that accept_loop reads are already set.
    accept_thread_ = spawn_thread(QStringLiteral("Vesk browser bridge"), [this] { accept_loop(); });
  } catch (...) {
    // A constructor that throws gets no destructor call, so the listener, the key and the record
    // are undone here.
    closed_ = true;
    listener_->shutdown();
    key_.fill('\0');
    if (!written_.isEmpty()) {
      // The thread could not start after the record was published: take our record back.
      try {
        LocatorLock lock(locator_);
        QFile file(locator_);
        if (file.open(QIODevice::ReadOnly) && file.read(written_.size() + 1) == written_) {
          file.close();
          QFile::remove(locator_);
        }
      } catch (...) {
      }
    }
    throw;
  }
}

BrowserBridge::~BrowserBridge() {
  try {
    close();
  } catch (...) {
    // A busy locator stays for the next bridge's stale recovery.
  }
  // The key is wiped only after the join, because accept_loop reads it during the proof.
  if (accept_thread_.joinable()) accept_thread_.join();
  key_.fill('\0');
}

std::optional<Frozen> BrowserBridge::hello() const {
  std::lock_guard guard(state_mutex_);
  return hello_;
}

void BrowserBridge::accept_loop() {
  std::shared_ptr<os::PipeConnection> connection;
  try {
    connection = listener_->accept();
    // One connection per bridge: nobody else may reach the pipe from here on.
    listener_->shutdown();
    if (!connection || closed_.load()) {
      if (connection) connection->close();
      closed_ = true;
      return;
    }
    const auto stopped = [this] { return closed_.load(); };
    if (!prove_as_listener(*connection, key_, ProofLimits{after(timeout_), stopped})) {
      connection->close();
      closed_ = true;
      return;
    }
    // The hello must follow within the time-out.
    const auto deadline = after(timeout_);
    while (!connection->wait(SLICE_MS)) {
      if (closed_.load() || std::chrono::steady_clock::now() >= deadline) {
        connection->close();
        closed_ = true;
        return;
      }
    }
    const std::optional<QByteArray> message = connection->receive(MAX_MESSAGE + 1);
    std::optional<Frozen> hello;
    if (message) hello = decode(*message);
    if (!hello || !valid_hello(hello->json())) {
      connection->close();
      closed_ = true;
      return;
    }
    // While this is held, a request gets "browser_bridge_busy" and leaves the bridge open, instead
    // of finding a half-published connection.
    std::lock_guard request(request_mutex_);
    if (closed_.load()) {
      connection->close();
      return;
    }
    {
      std::lock_guard guard(state_mutex_);
      connection_ = connection;
      hello_ = hello;
    }
    // Set after both members are stored, so whoever sees ready() as true also finds the hello.
    ready_ = true;
    // A close that ran while the connection was being published found none to end: end it here.
    if (closed_.load()) connection->close();
  } catch (...) {
    // A hello that is no bounded JSON object, or the random source failing: the bridge is done.
    if (connection) connection->close();
    closed_ = true;
  }
}

void BrowserBridge::fail() {
  // Set before connection_ is read. Either this call finds the published connection, or
  // accept_loop sees closed_ after publishing and closes it.
  closed_ = true;
  std::shared_ptr<os::PipeConnection> connection;
  {
    std::lock_guard guard(state_mutex_);
    connection = connection_;
  }
  if (connection) connection->close();
}

// Being busy is reported outside the try block and changes nothing. An exception from inside it,
// cancellation before sending included, passes through fail() and ends the bridge.
Frozen BrowserBridge::request(const Json& message, const CancelTokenPtr& cancel) {
  std::unique_lock lock(request_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) fail_with("browser_bridge_busy");  // the bridge stays open
  try {
    if (cancel) cancel->check();
    std::shared_ptr<os::PipeConnection> connection;
    std::optional<Frozen> hello;
    {
      std::lock_guard guard(state_mutex_);
      connection = connection_;
      hello = hello_;
    }
    if (closed_.load() || !connection || !hello) fail_with("browser_disconnected");
    const Frozen sent = freeze(message);
    if (!sent.is_object()) fail_with("bridge_message_shape");
    // Compared before sending, so a message for another tab never reaches the pipe, though it
    // still closes the bridge.
    for (const char* key : BOUND) {
      if (!same_member(sent.json(), hello->json(), key)) fail_with("browser_binding_changed");
    }
    const QByteArray bytes = encode(sent.json());
    if (!connection->send(bytes)) fail_with("browser_disconnected");
    const auto deadline = after(timeout_);
    while (std::chrono::steady_clock::now() < deadline) {
      if (cancel) cancel->check();
      if (closed_.load()) fail_with("browser_disconnected");
      // An empty slice returns to the deadline test; with 5.0 seconds and slices of 20 ms that is
      // about 250 rounds. The first message received decides: a mismatch is an error, not a reason
      // to wait for another.
      if (!connection->wait(SLICE_MS)) continue;
      const std::optional<QByteArray> received = connection->receive(MAX_MESSAGE + 1);
      if (!received || closed_.load()) fail_with("browser_disconnected");
      const Frozen reply = decode(*received);
      for (const char* key : ECHOED) {
        if (!same_member(reply.json(), sent.json(), key)) fail_with("browser_reply_mismatch");
      }
      return reply;
    }
    fail_with("browser_timeout_effect_unknown");
  } catch (...) {
    // Whatever the page did with it, this request is never sent again: the bridge is done.
    fail();
    throw;
  }
}

void BrowserBridge::close() {
  closed_ = true;
  fail();
  if (listener_) listener_->shutdown();
  // Repeated calls are allowed. If the lock throws, the flag stays unset, so a later close(), such
  // as the destructor's, tries the removal again.
  std::call_once(locator_removed_, [this] {
    LocatorLock lock(locator_);
    QFile file(locator_);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return;
    // Asks for one byte more than was written, so a longer file cannot match: with 300 bytes
    // written it asks for 301, and a 301-byte file differs.
    const QByteArray bytes = file.read(written_.size() + 1);
    file.close();
    // Only this bridge's own record goes; another bridge's stays.
    if (bytes == written_) QFile::remove(locator_);
  });
}

}  // namespace vesk::assistant
