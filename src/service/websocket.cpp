/*
 * Runs a blocking WebSocket client on Beast's asynchronous calls. WebSocket::open vets the
 * address, prepares TLS for wss and hands over to a Connection, whose connect resolves, connects,
 * secures and upgrades under one deadline. After that send_text, receive and close start an
 * operation and turn the private io_context in run_until until its handler has run or time is up.
 * Handlers that write to a caller's locals are drained before that frame unwinds; a read writes
 * only to members and may stay pending between calls. A lost connection leaves its kind in
 * failed_.
 */
#include "service/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <deque>
#include <functional>

namespace vesk::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Kind = WebSocketError::Kind;

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::Address: return "websocket address refused";
    case Kind::Handshake: return "websocket handshake refused";
    case Kind::Timeout: return "websocket timed out";
    case Kind::Closed: return "websocket closed";
    case Kind::TooLarge: return "websocket message too large";
    case Kind::Transport: break;
  }
  return "websocket transport failed";
}

// Counts on the steady clock, so a change of the wall time moves no deadline. A negative wait
// becomes 0, a deadline that has already passed.
Clock::time_point deadline_after(double seconds) {
  if (seconds < 0) seconds = 0;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The kind of a failed read or write on an open connection.
Kind failure_kind(const beast::error_code& ec) {
  if (ec == websocket::error::message_too_big) return Kind::TooLarge;
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::not_connected)
    return Kind::Closed;
  return Kind::Transport;
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
websocket::stream<Stream> make_stream(asio::io_context& io, asio::ssl::context* tls);
template <>
websocket::stream<PlainStream> make_stream<PlainStream>(asio::io_context& io, asio::ssl::context*) {
  return websocket::stream<PlainStream>(io);
}
template <>
websocket::stream<TlsStream> make_stream<TlsStream>(asio::io_context& io, asio::ssl::context* tls) {
  return websocket::stream<TlsStream>(io, *tls);
}

// One connection over a given stream type (plain TCP for loopback tests, TLS otherwise). All
// asynchronous work runs on this object's own io_context, driven by the calling thread only while it
// waits, so every wait has a deadline and nothing runs behind the caller's back.
template <class Stream>
class Connection final : public WebSocket {
 public:
  Connection(const WebSocketOptions& options, std::unique_ptr<asio::ssl::context> tls)
      : options_(options), tls_(std::move(tls)), ws_(make_stream<Stream>(*io_, tls_.get())) {}

  // close ends an open connection politely; abandon then runs what is left, above all a pending
  // read, whose handler holds this object's address.
  ~Connection() override {
    close();
    abandon();
  }

  asio::io_context& io() { return *io_; }
  websocket::stream<Stream>& ws() { return ws_; }

  // The deadline is set once for all steps: with an open_timeout of 10, a resolve that takes 4
  // seconds leaves 6 for TCP, `secure` and the upgrade. Each step resets `done` and waits for its
  // own handler, and open_ turns true only after the last one.
  void connect(const WebSocketAddress& address, std::function<void(std::function<void(beast::error_code)>)> secure) {
    const auto deadline = deadline_after(options_.open_timeout);
    tcp::resolver resolver(*io_);
    bool done = false;
    beast::error_code failure;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(address.host, address.port, [&](beast::error_code ec, tcp::resolver::results_type r) {
      failure = ec;
      endpoints = std::move(r);
      done = true;
    });
    if (!run_until([&] { return done; }, deadline)) {
      resolver.cancel();
      fail_open(Kind::Timeout);
    }
    if (failure) fail_open(Kind::Transport);

    done = false;
    beast::get_lowest_layer(ws_).async_connect(endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
      failure = ec;
      done = true;
    });
    wait_open(done, failure, deadline);

    if (secure) {
      done = false;
      secure([&](beast::error_code ec) {
        failure = ec;
        done = true;
      });
      wait_open(done, failure, deadline);
    }

    ws_.read_message_max(options_.max_message);
    ws_.auto_fragment(false);
    ws_.text(true);
    // An IPv6 host is stored without brackets and needs them back here, since its own colons would
    // run into the port: host ::1 with port 8080 gives [::1]:8080.
    const std::string host_header =
        (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) + ":" + address.port;
    websocket::response_type response;
    done = false;
    ws_.async_handshake(response, host_header, address.target, [&](beast::error_code ec) {
      failure = ec;
      done = true;
    });
    if (!run_until([&] { return done; }, deadline)) fail_open(Kind::Timeout);
    if (failure) {
      // The server answered, but not with 101, so `response` holds its status, for example 401.
      // fail_open cannot carry a status, hence the same closing and draining before this throw.
      if (failure == websocket::error::upgrade_declined) {
        shut();
        drain();
        throw WebSocketError(Kind::Handshake, static_cast<int>(response.result_int()));
      }
      fail_open(Kind::Transport);
    }
    open_ = true;
  }

  // Waits for the write to end because the buffer refers to `text` without copying it. The wait
  // also runs a read left over from receive, so a message can reach the inbox meanwhile. After a
  // time-out a frame may be half written, so the whole connection is given up.
  void send_text(const std::string& text) override {
    if (failed_) throw WebSocketError(*failed_);
    if (!open_) throw WebSocketError(Kind::Closed);
    bool done = false;
    beast::error_code failure;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](beast::error_code ec, std::size_t) {
      failure = ec;
      done = true;
    });
    if (!run_until([&] { return done; }, deadline_after(options_.send_timeout))) {
      lose(Kind::Timeout);
      throw WebSocketError(Kind::Timeout);
    }
    if (failure) {
      lose(failure_kind(failure));
      throw WebSocketError(*failed_);
    }
  }

  // Messages already in the inbox come first, even after a failure, so what arrived before the
  // connection broke is still delivered. A time-out returns nothing but leaves the read running,
  // and the next call picks it up instead of starting another.
  std::optional<std::string> receive(double timeout) override {
    if (!inbox_.empty()) return pop();
    if (failed_) throw WebSocketError(*failed_);
    if (!open_) throw WebSocketError(Kind::Closed);
    start_read();
    run_until([&] { return !inbox_.empty() || failed_.has_value(); }, deadline_after(timeout));
    if (!inbox_.empty()) return pop();
    if (failed_) throw WebSocketError(*failed_);
    return std::nullopt;
  }

  void close() noexcept override {
    try {
      if (!open_ || failed_) {
        shut();
        return;
      }
      open_ = false;
      bool done = false;
      ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
      run_until([&] { return done; }, deadline_after(options_.close_timeout));
      shut();
      // The close handler refers to `done`: let it finish before this frame goes.
      drain();
    } catch (...) {
    }
  }

  bool is_open() const noexcept override { return open_ && !failed_; }

 private:
  // Runs one handler at a time on the calling thread until `done` holds or the deadline passes.
  // `done` is asked before the clock, so a handler that finishes right at the deadline still
  // counts. False means a time-out or that no work is left.
  template <class Done>
  bool run_until(Done done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // A context that ran out of work stays stopped and would return 0 at once until it is
      // restarted.
      if (io_->stopped()) io_->restart();
      const std::size_t ran = io_->run_one_until(deadline);
      if (ran == 0 && io_->stopped() && !done()) {
        // No work is left that could ever finish the wait.
        return done();
      }
    }
    return true;
  }

  void wait_open(bool& done, beast::error_code& failure, Clock::time_point deadline) {
    if (!run_until([&] { return done; }, deadline)) fail_open(Kind::Timeout);
    if (failure) fail_open(Kind::Transport);
  }

  [[noreturn]] void fail_open(Kind kind) {
    shut();
    // Pending handlers refer to the caller's frame: finish them before it unwinds.
    drain();
    throw WebSocketError(kind);
  }

  void start_read() {
    // Beast allows one read at a time per stream, and one may still be pending from a receive that
    // timed out.
    if (reading_ || failed_) return;
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        // When lose closes the socket, the pending read ends as aborted; the kind that lose stored
        // before draining is the real cause and must stay. Any other error, or an abort with
        // nothing stored, sets the kind here.
        if (ec != asio::error::operation_aborted || !failed_) failed_ = failure_kind(ec);
        open_ = false;
        return;
      }
      inbox_.push_back(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
    });
  }

  std::string pop() {
    std::string message = std::move(inbox_.front());
    inbox_.pop_front();
    return message;
  }

  void lose(Kind kind) {
    failed_ = kind;
    open_ = false;
    shut();
    drain();
  }

  // Closes the TCP socket at once; pending operations then finish as aborted.
  void shut() noexcept {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    open_ = false;
  }

  // Runs the handlers of aborted operations so none is left referring to this object.
  void drain() noexcept {
    try {
      // run_for does nothing on a stopped context, hence the restart. It returns as soon as no
      // work is left; 500 ms is only the upper bound.
      io_->restart();
      io_->run_for(std::chrono::milliseconds(500));
    } catch (...) {
    }
  }

  void abandon() noexcept {
    shut();
    drain();
  }

  // Declared in this order: the stream is built on the context and the TLS context made first.
  WebSocketOptions options_;
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::unique_ptr<asio::ssl::context> tls_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
  std::optional<Kind> failed_;
  bool reading_ = false;
  bool open_ = false;
};

}  // namespace

WebSocketError::WebSocketError(Kind kind, int status) : std::runtime_error(kind_text(kind)), kind_(kind), status_(status) {}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

WebSocketAddress parse_websocket_address(const std::string& url) {
  WebSocketAddress out;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    out.secure = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    out.secure = false;
    rest = url.substr(5);
  } else {
    throw WebSocketError(Kind::Address);
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  out.target = end == std::string::npos ? "/" : rest.substr(end);
  if (!out.target.empty() && out.target[0] == '?') out.target = "/" + out.target;
  if (out.target.find('#') != std::string::npos) out.target.erase(out.target.find('#'));
  if (authority.empty() || authority.find('@') != std::string::npos) throw WebSocketError(Kind::Address);
  std::string port;
  // Brackets mark an IPv6 literal, whose colons do not separate a port: [::1]:8080 gives host ::1
  // and port 8080. Without brackets the first colon ends the host, so a bare ::1 leaves it empty
  // and is refused.
  if (authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw WebSocketError(Kind::Address);
    out.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw WebSocketError(Kind::Address);
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) throw WebSocketError(Kind::Address);
  if (!port.empty()) {
    // The length and digit checks come first, so std::stoi sees at most five digits and cannot
    // throw. 70000 passes them and falls to the range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535)
      throw WebSocketError(Kind::Address);
    out.port = port;
  } else {
    out.port = out.secure ? "443" : "80";
  }
  // The target goes into the request line, where a space or line break would end it early. Without
  // the cast, a byte of 0x80 or more would be negative where char is signed and be refused as
  // well.
  for (const char c : out.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw WebSocketError(Kind::Address);
  if (!out.secure && !is_loopback_host(out.host)) throw WebSocketError(Kind::Address);
  return out;
}

std::unique_ptr<WebSocket> WebSocket::open(const std::string& url, const WebSocketOptions& options) {
  const WebSocketAddress address = parse_websocket_address(url);
  if (!address.secure) {
    auto connection = std::make_unique<Connection<PlainStream>>(options, nullptr);
    connection->connect(address, nullptr);
    return connection;
  }

  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  // Given anchors take the place of the system's store; they are not added to it.
  if (options.trusted_ca_pem.empty()) {
    tls->set_default_verify_paths(ec);
  } else {
    tls->add_certificate_authority(asio::buffer(options.trusted_ca_pem), ec);
  }
  if (ec) throw WebSocketError(Kind::Transport);
  tls->set_verify_mode(asio::ssl::verify_peer);

  auto connection = std::make_unique<Connection<TlsStream>>(options, std::move(tls));
  auto& stream = connection->ws().next_layer();
  // Must be in place before the handshake that connect starts: the chain check alone would accept
  // a valid certificate issued for another host.
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(address.host));
  // Server name indication carries host names only, never address literals.
  boost::system::error_code not_address;
  asio::ip::make_address(address.host, not_address);
  if (not_address && !SSL_set_tlsext_host_name(stream.native_handle(), address.host.c_str()))
    throw WebSocketError(Kind::Transport);
  connection->connect(address, [&stream](std::function<void(beast::error_code)> done) {
    stream.async_handshake(asio::ssl::stream_base::client, [done](beast::error_code e) { done(e); });
  });
  return connection;
}

}  // namespace vesk::service
