#pragma once
// The Live transcription socket: where it is, how the access token travels, and opening one.

#include "service/websocket.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace vesk::speech {

inline constexpr const char* LIVE_PATH =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContentConstrained";
// Opening bound, closing bound and largest incoming message of a Live socket.
inline constexpr double LIVE_OPEN_TIMEOUT = 10.0;
inline constexpr double LIVE_CLOSE_TIMEOUT = 1.0;
inline constexpr std::size_t LIVE_MAX_MESSAGE = 1048576;

using LiveSocket = service::WebSocket;
// Opens a socket for a token text; nothing is sent on it yet.
using Connector = std::function<std::unique_ptr<LiveSocket>(const QString& token)>;

// Where the Live service is: its wss address without the query, and whom to trust (empty: the
// system's store). Tests point it at an in-process server.
struct LiveEndpoint {
  std::string url;
  std::string trusted_ca_pem;
};

// The hosted endpoint for ephemeral tokens: "wss://" + the build's Live host + LIVE_PATH.
std::string constrained_url();
LiveEndpoint default_live_endpoint();

// RFC 3986 percent-encoding of UTF-8 (everything but letters, digits and "-._~").
std::string percent_encode(const QString& text);
// The endpoint's address with "?access_token=" and the encoded token. Never log it.
std::string live_address(const LiveEndpoint& endpoint, const QString& token);

std::unique_ptr<LiveSocket> connect_live(const LiveEndpoint& endpoint, const QString& token);
// An open socket to the hosted endpoint (10 s to open, 1 s to close, 1 MiB messages).
std::unique_ptr<LiveSocket> idle_connection(const QString& token);

}  // namespace vesk::speech
