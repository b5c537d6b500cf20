/*
 * Posts one JSON body over a new connection and returns the status and parsed JSON of the reply.
 * The URL and headers are checked and the whole request is built in memory before any socket
 * opens; then come resolving, connecting, the TLS handshake where needed, one write and the reads.
 * All network steps go through one loop that watches the clock and the cancel event, and they
 * share the connection's socket. Failures up to the end of the write are thrown as NotSent, while
 * failures in reading the reply are plain ConnectionFailure, so a caller can tell whether the
 * request had been written out.
 */
#include "service/polish_exchange.h"

#include "service/http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

namespace vesk::service::polish_exchange {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Applies to head and body together: receive compares it with the running count of bytes read, and
// also gives it to the parser as its limits.
constexpr std::size_t REPLY_BOUND = MAX_RESPONSE_BYTES + RESPONSE_SLACK_BYTES;

// Filled by split_url, which leaves port as a plain decimal number from 1 to 65535 even when the
// URL names none.
struct Target {
  bool tls = false;
  std::string host;       // without brackets, for connecting and certificate checks
  std::string authority;  // host and port as written, for the Host field
  std::string port;
  std::string path;       // path and query; "/" when empty
};

// Called while the URL is being taken apart, so a refused address costs no name lookup and no
// connection.
[[noreturn]] void not_reachable() { throw NotSent(QStringLiteral("network"), "address not allowed"); }

// Splits scheme, authority and tail by hand and throws NotSent for whatever it doesn't accept. For
// "[::1]:08080/v1?x=1#top" after the scheme, host is "::1", port is "8080", path is "/v1?x=1", and
// authority stays "[::1]:08080".
Target split_url(const QString& url) {
  const std::string text = url.toStdString();
  for (const unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) not_reachable();  // nothing outside printable ASCII may reach the head
  }
  const std::size_t sep = text.find("://");
  if (sep == std::string::npos) not_reachable();
  std::string scheme = text.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string rest = text.substr(sep + 3);
  // A query may follow the authority directly, so the authority ends at whichever of the three
  // characters comes first. With none of them, end is npos and substr takes everything.
  const std::size_t end = rest.find_first_of("/?#");
  Target t;
  t.authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? std::string() : rest.substr(end);
  // The fragment is cut off because it is not part of an HTTP request target.
  if (const std::size_t hash = tail.find('#'); hash != std::string::npos) tail.resize(hash);
  // The request line needs a path that starts with a slash, so "?x=1" becomes "/?x=1" and an empty
  // tail becomes "/".
  t.path = tail.empty() || tail.front() != '/' ? "/" + tail : tail;
  // User information before an "@" is refused, so the text up to the port is the host and nothing
  // else.
  if (t.authority.empty() || t.authority.find('@') != std::string::npos) not_reachable();

  std::string port;
  // An IPv6 address contains colons itself, so the port is looked for only after the closing
  // bracket; "[::1]8080" is refused because no colon follows it.
  if (t.authority.front() == '[') {
    const std::size_t close = t.authority.find(']');
    if (close == std::string::npos) not_reachable();
    t.host = t.authority.substr(1, close - 1);
    const std::string after = t.authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') not_reachable();
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = t.authority.rfind(':');
    t.host = t.authority.substr(0, colon);
    if (colon != std::string::npos) port = t.authority.substr(colon + 1);
  }
  if (t.host.empty()) not_reachable();

  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http" || !http::is_loopback_host(t.host)) {
    not_reachable();  // a bearer token never travels in the clear off this machine
  }
  // An empty port covers both a missing one and a bare colon at the end of the authority.
  if (port.empty()) {
    t.port = t.tls ? "443" : "80";
  } else {
    // Five digits at most keep stoi within range (99999 at worst), so it cannot throw; the range
    // check then turns away 0 and 65536.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      not_reachable();
    }
    const int number = std::stoi(port);
    if (number < 1 || number > 65535) not_reachable();
    t.port = std::to_string(number);
  }
  return t;
}

// A line break inside a name or value would start a new header line, and characters above 0xff
// have no Latin-1 form for compose to write.
bool fits_head(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == u'\r' || u == u'\n' || u == u'\0' || u > 0xff) return false;
  }
  return true;
}

// Builds the complete request as one string, so an unusable header is reported before connecting.
// A name listed twice in headers goes out as two lines.
std::string compose(const Target& target, const Headers& headers, const json::Json& body) {
  for (const auto& [name, value] : headers) {
    if (!fits_head(name) || !fits_head(value)) {
      throw NotSent(QStringLiteral("invalid_request"), "header not allowed");
    }
  }
  // Invalid UTF-8 in a string is replaced rather than making dump throw. The text is made first
  // because Content-Length must count its bytes, not its characters.
  const std::string payload = body.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  std::string head = "POST " + target.path + " HTTP/1.1\r\n";
  head += "Host: " + target.authority + "\r\n";
  head += "Content-Type: application/json\r\n";
  head += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
  // Each connection carries a single exchange, so the server is told not to keep it open.
  head += "Connection: close\r\n";
  for (const auto& [name, value] : headers) {
    const QByteArray line = (name + QStringLiteral(": ") + value).toLatin1();
    head.append(line.constData(), static_cast<std::size_t>(line.size()));
    head += "\r\n";
  }
  head += "\r\n";
  return head + payload;
}

// Expects an IPv6 address without brackets, as Target::host holds it.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// How a waited-for operation ended.
enum class Wait { done, cancelled, timed_out };

// Owns the socket and the optional TLS layer of one exchange, and turns asynchronous operations
// into blocking calls that can be cancelled. Destroying it closes the socket, also when an
// exception leaves post.
class Connection {
 public:
  Connection(const ExchangeOptions& options, const CancelEventPtr& cancel)
      : clock_(options.clock ? options.clock : SystemClock::shared()), cancel_(cancel) {}

  ~Connection() { close(); }

  // Without a cancel event the exchange can end only by itself or by its deadline.
  bool cancelled() const { return cancel_ && cancel_->is_set(); }
  // Deadlines are points in time on this clock, not durations, so they must come from the same
  // clock that the options name.
  double now() const { return clock_->monotonic(); }

  // Starts `start(done)` and runs the io_context in slices until `done` has been called, the cancel
  // event is set or `until` has passed on the clock; in the latter two cases the socket is closed
  // and the aborted handler is drained before returning.
  template <class Start>
  Wait run(double until, Start&& start, const std::function<void()>& on_stop = {}) {
    // The completion handler writes to this local through a reference, which is why an abandoned
    // operation is drained before run returns.
    bool finished = false;
    start([&finished] { finished = true; });
    while (!finished) {
      std::optional<Wait> stop;
      double left = until - now();
      // Cancelling is looked at before the time limit, so it wins when both apply.
      if (cancelled()) {
        stop = Wait::cancelled;
      } else if (!(left > 0.0)) {
        stop = Wait::timed_out;
      }
      if (stop) {
        // What has already completed counts: a request whose last byte left before the cancel
        // was sent, even when its handler had not run yet.
        io_.restart();
        // Runs only handlers that are already due, without waiting. This also lets an operation
        // that completes at once succeed when its limit has already passed.
        io_.poll();
        if (finished) break;
        if (on_stop) on_stop();
        close();
        drain(finished);
        return *stop;
      }
      // An io_context that ran out of work or was stopped returns at once from later runs until it
      // is restarted.
      io_.restart();
      // A slice bounds how long a cancel can go unnoticed, and taking the smaller value keeps the
      // wait from running past the limit.
      io_.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::min(SLICE, left))));
    }
    return Wait::done;
  }

  // May be called repeatedly, since a closed socket is skipped; run closes it early and the
  // destructor calls this again. Errors are dropped because nothing more is done with the socket.
  void close() {
    error_code ec;
    if (socket_.is_open()) {
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
  }

  // The order of these four members matters: they are destroyed in reverse, so the TLS stream goes
  // before the context and socket it uses, and the socket before its io_context.
  asio::io_context io_;
  tcp::socket socket_{io_};
  std::unique_ptr<asio::ssl::context> context_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;

 private:
  void drain(const bool& finished) {
    // Closing the socket completes the pending operation with an error; its handler must run
    // before the stream and the buffers it refers to go away.
    for (int i = 0; i < 100 && !finished; ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
  }

  std::shared_ptr<Clock> clock_;
  CancelEventPtr cancel_;
};

// Asks the connection about cancelling as well, so an operation that failed by itself just as the
// event was set is still reported as cancelled.
[[noreturn]] void fail_not_sent(Wait wait, const Connection& c, const char* reason) {
  if (wait == Wait::cancelled || c.cancelled()) throw NotSent(QStringLiteral("cancelled"), "cancelled");
  if (wait == Wait::timed_out) throw NotSent(QStringLiteral("timeout"), "timed out before sending");
  throw NotSent(QStringLiteral("network"), reason);
}

// Must run between the TCP connect and the handshake: the stream wraps the connected socket, and
// the checks set here take effect during the handshake.
void setup_tls(Connection& c, const ExchangeOptions& options, const Target& target) {
  c.context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  auto& context = *c.context_;
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  error_code ec;
  // A given CA bundle takes the place of the system's store; the two are not combined.
  if (options.ca_bundle.empty()) {
    context.set_default_verify_paths(ec);
  } else {
    context.load_verify_file(options.ca_bundle, ec);
  }
  if (ec) throw NotSent(QStringLiteral("network"), "trust store unavailable");
  // Set before the stream is created, because an SSL object copies its verify mode from the
  // context at that moment.
  context.set_verify_mode(asio::ssl::verify_peer);
  c.tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.socket_, context);
  SSL* ssl = c.tls_->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Certificates list IP addresses and DNS names as different kinds of entry, so the expected peer
  // must be set through the matching call. Peer verification alone would check the chain but not
  // whom the certificate belongs to.
  const bool ip = is_ip_literal(target.host);
  const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
  if (set != 1) throw NotSent(QStringLiteral("network"), "host name not usable");
  // A wildcard must stand for a whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Server name indication carries names only, never an address.
  if (!ip && SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) {
    throw NotSent(QStringLiteral("network"), "host name not usable");
  }
}

// Resolving and connecting share one CONNECT_TIMEOUT and the handshake gets another, each cut
// short by the deadline. With ample time left, the three steps together may therefore take up to
// twice CONNECT_TIMEOUT.
void connect(Connection& c, const ExchangeOptions& options, const Target& target, double deadline) {
  if (!(deadline - c.now() > 0.0)) throw NotSent(QStringLiteral("timeout"), "deadline passed");
  const double connect_until = c.now() + std::min(CONNECT_TIMEOUT, deadline - c.now());

  tcp::resolver resolver(c.io_);
  tcp::resolver::results_type endpoints;
  error_code ec;
  Wait wait = c.run(
      connect_until,
      [&](auto done) {
        // The port is already a number, so no service name has to be looked up.
        resolver.async_resolve(target.host, target.port, tcp::resolver::numeric_service,
                               [&, done](const error_code& e, tcp::resolver::results_type results) {
                                 ec = e;
                                 endpoints = std::move(results);
                                 done();
                               });
      },
      [&resolver] { resolver.cancel(); });
  if (wait != Wait::done || ec) fail_not_sent(wait, c, "host not found");

  wait = c.run(connect_until, [&](auto done) {
    // Tries the resolved addresses in turn until one accepts, all within the same limit.
    asio::async_connect(c.socket_, endpoints, [&, done](const error_code& e, const tcp::endpoint&) {
      ec = e;
      done();
    });
  });
  if (wait != Wait::done || ec) fail_not_sent(wait, c, "connect failed");
  // Failing to set this option is harmless, so the error is not looked at.
  c.socket_.set_option(tcp::no_delay(true), ec);

  if (target.tls) {
    setup_tls(c, options, target);
    const double handshake_until = c.now() + std::min(CONNECT_TIMEOUT, deadline - c.now());
    wait = c.run(handshake_until, [&](auto done) {
      c.tls_->async_handshake(asio::ssl::stream_base::client, [&, done](const error_code& e) {
        ec = e;
        done();
      });
    });
    if (wait != Wait::done || ec) fail_not_sent(wait, c, "handshake failed");
  }
}

// The request string must outlive the write, because asio::buffer only refers to it; post keeps
// it.
void send(Connection& c, const std::string& request, double deadline) {
  if (c.cancelled()) throw NotSent(QStringLiteral("cancelled"), "cancelled");
  // The write gets at least one SLICE, even if connecting used up the time before the deadline.
  const double send_until = c.now() + std::max(SLICE, deadline - c.now());
  error_code ec;
  const Wait wait = c.run(send_until, [&](auto done) {
    auto handler = [&, done](const error_code& e, std::size_t) {
      ec = e;
      done();
    };
    if (c.tls_) {
      asio::async_write(*c.tls_, asio::buffer(request), handler);
    } else {
      asio::async_write(c.socket_, asio::buffer(request), handler);
    }
  });
  if (wait != Wait::done || ec) fail_not_sent(wait, c, "send failed");
}

// A peer that closes the connection without the TLS closing message is treated like an ordinary
// end of stream; receive then asks the parser whether the reply was complete.
bool connection_ended(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Reads until the parser has a whole reply, which may be before the server closes. The status is
// handed on without being judged, so an error status does not throw here.
ExchangeReply receive(Connection& c, double deadline) {
  bhttp::response_parser<bhttp::string_body> parser;
  // Lets one put call go on from the head into the body instead of stopping after each part.
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(REPLY_BOUND));
  parser.body_limit(REPLY_BOUND);
  beast::flat_buffer pending;
  std::array<char, RECEIVE_BYTES> chunk{};
  std::size_t total = 0;

  // Bytes the parser can't use yet, such as half a header line, stay in pending and are offered
  // again together with the next read.
  auto feed = [&] {
    while (pending.size() > 0 && !parser.is_done()) {
      error_code ec;
      const std::size_t used = parser.put(pending.data(), ec);
      pending.consume(used);
      if (ec == bhttp::error::need_more) return;
      // A declared length above the limit fails here, without waiting for the body to arrive.
      if (ec == bhttp::error::bad_content_length || ec == bhttp::error::body_limit) {
        throw ConnectionFailure(FailureKind::failed, "bad length");
      }
      if (ec) throw ConnectionFailure(FailureKind::failed, "malformed reply");
      // Without progress the loop would offer the same bytes forever.
      if (used == 0) return;
    }
  };

  while (!parser.is_done()) {
    error_code ec;
    std::size_t got = 0;
    const Wait wait = c.run(deadline, [&](auto done) {
      auto handler = [&, done](const error_code& e, std::size_t n) {
        ec = e;
        got = n;
        done();
      };
      // A TLS record that carries no reply data (a session ticket, say) is taken in by the TLS
      // layer and the read goes on waiting; it never looks like the end of the reply.
      if (c.tls_) {
        c.tls_->async_read_some(asio::buffer(chunk), handler);
      } else {
        c.socket_.async_read_some(asio::buffer(chunk), handler);
      }
    });
    if (wait == Wait::cancelled) throw ConnectionFailure(FailureKind::aborted, "cancelled");
    if (wait == Wait::timed_out) throw ConnectionFailure(FailureKind::timeout, "no reply in time");
    // Data is parsed before the error is looked at, so bytes delivered along with an error still
    // count.
    if (got > 0) {
      total += got;
      if (total > REPLY_BOUND) throw ConnectionFailure(FailureKind::failed, "reply too large");
      const auto room = pending.prepare(got);
      std::memcpy(room.data(), chunk.data(), got);
      pending.commit(got);
      feed();
    }
    // Once the reply is complete, an error that came with its last bytes no longer matters.
    if (parser.is_done()) break;
    if (ec) {
      if (!connection_ended(ec)) throw ConnectionFailure(FailureKind::failed, "connection lost");
      if (!parser.got_some()) throw ConnectionFailure(FailureKind::failed, "connection closed mid-reply");
      error_code eof;
      // A reply without a length ends when the connection closes, and only this call completes it.
      // If 100 bytes were declared and 60 arrived, it reports an error instead.
      parser.put_eof(eof);
      if (eof || !parser.is_done()) throw ConnectionFailure(FailureKind::failed, "connection closed mid-reply");
    }
  }
  ExchangeReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = json::parse(parser.get().body());
  return reply;
}

}  // namespace

// The kind is coarser than the code: "network" and "invalid_request" both become failed, and code_
// keeps them apart.
NotSent::NotSent(const QString& code, const char* reason)
    : ConnectionFailure(code == QLatin1String("timeout")     ? FailureKind::timeout
                        : code == QLatin1String("cancelled") ? FailureKind::aborted
                                                             : FailureKind::failed,
                        reason),
      code_(code) {}

ExchangeReply post(const ExchangeOptions& options, const QString& url, const Headers& headers, const json::Json& body,
                   double deadline, const CancelEventPtr& cancel) {
  const Target target = split_url(url);
  const std::string request = compose(target, headers, body);
  Connection connection(options, cancel);
  connect(connection, options, target, deadline);
  send(connection, request, deadline);
  return receive(connection, deadline);
}

// The returned function owns its copy of the options and opens a new connection on each call.
Transport transport(ExchangeOptions options) {
  return [options = std::move(options)](const QString& url, const Headers& headers, const json::Json& body,
                                        double deadline, const CancelEventPtr& cancel) {
    return post(options, url, headers, body, deadline, cancel);
  };
}

}  // namespace vesk::service::polish_exchange
