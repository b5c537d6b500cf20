#pragma once
// The program's HTTP client, on libcurl. HTTPS always verifies the server's certificate and host
// name (against the system's trust store, or a CA bundle the client is given); plain http is
// accepted only for loopback hosts and any other URL is refused before anything is sent. Redirects
// are never followed. Every exchange is bounded in time and in reply size, can be aborted from
// another thread and can be read as it streams in, one chunk at a time. Each client keeps a small
// pool of transfer handles whose connections stay open between requests (keep-alive).
//
// Failures are `TransportError`s that carry a kind and libcurl's code, never its message.

#include "core/cancel.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::service::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, compared without regard to letter case.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

enum class FailureKind {
  refused,    // the URL is not one this client may reach (scheme, or plain http off loopback)
  resolve,    // the host name did not resolve
  connect,    // no connection (refused, unreachable)
  tls,        // the TLS handshake or the certificate check failed
  timeout,    // the exchange, the connection or the wait for data took too long
  too_large,  // the reply passed its size bound
  aborted,    // aborted from another thread
  io,         // the connection broke while sending or reading
};
const char* kind_name(FailureKind kind);

class TransportError : public std::runtime_error {
 public:
  TransportError(FailureKind kind, int curl_code);
  FailureKind kind() const noexcept { return kind_; }
  int curl_code() const noexcept { return curl_code_; }

 private:
  FailureKind kind_;
  int curl_code_;
};

// A switch that aborts the exchanges it is given to, from any thread; once thrown it stays thrown.
class Abort {
 public:
  void abort();
  bool aborted() const noexcept { return aborted_.load(); }

 private:
  friend class Client;
  void attach(void* multi);
  void detach(void* multi);
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;
  std::vector<void*> running_;
};

// The status line and headers of a reply, known before its body.
struct Head {
  long status = 0;
  Headers headers;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // nothing: no body
  double timeout = 10.0;            // seconds for the whole exchange; <= 0: no bound (streams)
  double connect_timeout = 10.0;    // seconds to connect and finish the TLS handshake
  double idle_timeout = 0.0;        // seconds without any byte of the reply; <= 0: no bound
  std::size_t max_reply_bytes = 0;  // 0: the client's bound
  std::shared_ptr<Abort> abort;
  // A new connection, closed when the exchange ends: it neither reuses a pooled connection nor
  // leaves its own in the pool.
  bool fresh_connection = false;
  // A new connection in place of any pooled one; unlike `fresh_connection` it is kept afterwards.
  bool replace_connection = false;
  // Reuse a pooled connection when there is one, but close the connection when the exchange ends.
  bool close_after = false;
  // Seconds from the start of the exchange until the reply's head must have arrived; <= 0: no bound
  // of its own. While it runs, `idle_timeout` waits for the head's end: the per-read bound then only
  // counts once the head is in.
  double head_timeout = 0.0;
  // A pooled connection idle for longer than this many seconds is closed instead of reused (whole
  // seconds, at least 1); <= 0: libcurl's own bound.
  double max_idle_age = 0.0;
  // Looked at every 50 ms or sooner while the exchange runs, a blocked read included; once set, the
  // exchange ends as `aborted`.
  std::shared_ptr<const CancelEvent> cancel;
  // Called once, when the reply's head has arrived; false stops the exchange (the reply is then
  // `stopped`).
  std::function<bool(const Head&)> on_head;
  // When set, the body is handed over piece by piece as it arrives instead of being collected;
  // false stops reading.
  std::function<bool(std::string_view)> on_chunk;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;      // empty when the body was streamed to `on_chunk`
  bool stopped = false;  // a callback ended the exchange early
};

struct ClientOptions {
  std::string ca_bundle;                   // PEM file of trusted CAs; "": the system's store
  std::size_t max_reply_bytes = 8u << 20;  // the default bound of a reply's body
  std::size_t max_idle_handles = 4;        // pooled transfers kept with their open connections
  // Connection mappings in libcurl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" form. The request
  // keeps its address (so the certificate is still checked for HOST); only where it connects
  // changes, straight and never through a proxy. Tests map a real host's port 443 to an in-process
  // server on loopback this way; nothing else sets them.
  std::vector<std::string> connect_to;
};

// True for "localhost", any IPv4 address in 127.0.0.0/8 and "::1" (with or without brackets).
bool is_loopback_host(std::string_view host);

// Cuts a streamed body into lines at "\n" (a "\r" before it is dropped), for the event-stream and
// NDJSON readers alike. A line longer than `max_line` bytes (its line break not counted) is never
// handed on: the splitter stops and `overflowed` says why.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  // Hands every line that `piece` completes to `on_line`; false when `on_line` asked to stop or a
  // line passed the bound (nothing is handed on after that).
  bool feed(std::string_view piece, const std::function<bool(std::string_view)>& on_line);
  // The unterminated last line, when there is one; false as for `feed`.
  bool finish(const std::function<bool(std::string_view)>& on_line);
  bool overflowed() const { return overflowed_; }

 private:
  std::size_t max_line_;
  std::string pending_;
  bool overflowed_ = false;
  bool stopped_ = false;
};
// Throws `TransportError` (refused) unless `url` is https, or http to a loopback host.
void check_url(const std::string& url);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and returns the reply, whatever its status; throws `TransportError`. Safe to
  // call from any number of threads at once.
  Response send(const Request& request);

  const ClientOptions& options() const { return options_; }

  // The process's client, trusting the system's store.
  static std::shared_ptr<Client> shared();

 private:
  struct Channel;
  std::unique_ptr<Channel> take_channel();
  void give_back(std::unique_ptr<Channel> channel);

  ClientOptions options_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Channel>> idle_;
};

}  // namespace vesk::service::http
