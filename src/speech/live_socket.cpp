/*
 * Builds the service address from the build's host and opens a WebSocket on it, with the access
 * token travelling percent-encoded in the query. `idle_connection` runs the whole path: default
 * endpoint, `live_address`, then `WebSocket::open` with the time and size bounds of the header.
 */
#include "speech/live_socket.h"

#include "vesk/build_config.h"

namespace vesk::speech {

std::string constrained_url() { return std::string("wss://") + build::LIVE_HOST + LIVE_PATH; }

LiveEndpoint default_live_endpoint() { return LiveEndpoint{constrained_url(), {}}; }

std::string percent_encode(const QString& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text.toUtf8()) {
    // The unsigned cast matters where `char` is signed: a UTF-8 byte such as 0xC3 would be
    // negative there and index `hex` out of range. Here it becomes "%C3".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0x0F]);
    }
  }
  return out;
}

std::string live_address(const LiveEndpoint& endpoint, const QString& token) {
  return endpoint.url + "?access_token=" + percent_encode(token);
}

std::unique_ptr<LiveSocket> connect_live(const LiveEndpoint& endpoint, const QString& token) {
  service::WebSocketOptions options;
  options.open_timeout = LIVE_OPEN_TIMEOUT;
  options.close_timeout = LIVE_CLOSE_TIMEOUT;
  options.max_message = LIVE_MAX_MESSAGE;
  options.trusted_ca_pem = endpoint.trusted_ca_pem;
  return service::WebSocket::open(live_address(endpoint, token), options);
}

std::unique_ptr<LiveSocket> idle_connection(const QString& token) { return connect_live(default_live_endpoint(), token); }

}  // namespace vesk::speech
