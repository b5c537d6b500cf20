#pragma once
// A synchronous WebSocket client over TLS. One thread uses a connection at a time; every wait is
// bounded (opening, sending, receiving, closing) and every incoming message is bounded in size.
// Only "wss" addresses are accepted, and plain "ws" for loopback hosts (how tests reach their
// in-process servers). Certificates and host names are always verified.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::service {

// A failure of the connection. Its text is fixed per kind: a library's own message never leaves here.
class WebSocketError : public std::runtime_error {
 public:
  enum class Kind {
    Address,    // not a wss address (or ws to a host that is not loopback)
    Handshake,  // the opening handshake was answered with an HTTP status other than 101
    Timeout,    // opening, sending or closing took longer than allowed
    Closed,     // the peer closed the connection or it was lost
    TooLarge,   // an incoming message was larger than allowed
    Transport,  // anything else: name resolution, TCP, TLS (certificate, host name), protocol
  };
  explicit WebSocketError(Kind kind, int status = 0);
  Kind kind() const noexcept { return kind_; }
  // The HTTP status of a refused handshake, 0 otherwise.
  int status() const noexcept { return status_; }

 private:
  Kind kind_;
  int status_;
};

struct WebSocketOptions {
  double open_timeout = 10.0;   // resolving, TCP, TLS and the opening handshake together
  double close_timeout = 1.0;   // the closing handshake
  double send_timeout = 10.0;   // one message written
  std::size_t max_message = 1048576;  // largest incoming message accepted, in bytes
  // PEM trust anchors to verify the server with; empty means the system's store.
  std::string trusted_ca_pem;
};

class WebSocket {
 public:
  // Opens a connection to `url` ("wss://host[:port]/path?query"); the query goes out as given.
  // Throws WebSocketError.
  static std::unique_ptr<WebSocket> open(const std::string& url, const WebSocketOptions& options = {});
  virtual ~WebSocket() = default;

  // Sends one text message. Throws WebSocketError.
  virtual void send_text(const std::string& text) = 0;
  // Waits at most `timeout` seconds for one message; nothing when none arrived in time. Throws
  // WebSocketError (Closed when the peer has closed the connection).
  virtual std::optional<std::string> receive(double timeout) = 0;
  // The closing handshake, bounded by the close time-out; never throws. Later calls do nothing.
  virtual void close() noexcept = 0;
  virtual bool is_open() const noexcept = 0;
};

// Parts of a WebSocket address, exposed for tests.
struct WebSocketAddress {
  bool secure = true;
  std::string host;    // without brackets for IPv6
  std::string port;    // "443" / "80" when absent
  std::string target;  // path and query, "/" at least
};
// Throws WebSocketError(Address) for anything but wss, or ws to a loopback host.
WebSocketAddress parse_websocket_address(const std::string& url);
bool is_loopback_host(const std::string& host);

}  // namespace vesk::service
