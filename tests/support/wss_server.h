#pragma once
// An in-process WebSocket server on 127.0.0.1 that plays the Live transcription service: it checks the
// request's path and its "access_token" query, records every frame, answers the setup message and
// replays scripted messages after the client's turn messages, with scripted delays. It can refuse the
// upgrade with an HTTP status, drop the connection without a closing handshake, or stay silent.
// With a TLS context it speaks wss, without one plain ws.

#include <boost/asio/ssl/context.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

inline constexpr const char* LIVE_PATH =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContentConstrained";

// One message the server sends, `delay` seconds (real time; keep it short) after the one before it.
struct WssReply {
  double delay = 0.0;
  std::string text;
  bool drop = false;  // instead of sending: close the TCP connection without a closing handshake
};

// What a rule answers: the setup message, the start or end of activity of turn `turn` (0-based,
// counted per connection), or the `audio`-th audio message (1-based) of turn `turn`.
enum class WssTrigger { Setup, ActivityStart, Audio, ActivityEnd };

struct WssRule {
  WssTrigger on = WssTrigger::ActivityEnd;
  int turn = 0;
  int audio = 1;
  std::vector<WssReply> replies;
};

// Service messages as the Live service writes them.
namespace live {
std::string interim(const std::string& text);
std::string final_text(const std::string& text);
std::string generation_complete();
std::string turn_complete();
std::string usage(int prompt_tokens);
std::string error();
}  // namespace live

struct WssFrame {
  int connection = 0;  // 0-based, in accept order
  std::string text;
  double at = 0.0;     // steady seconds when it arrived
};

class WssServer {
 public:
  struct Options {
    std::shared_ptr<boost::asio::ssl::context> tls;  // nullptr: plain ws
    std::string path = LIVE_PATH;
    int refuse_status = 0;  // answer every upgrade with this HTTP status instead
    // The answer to a setup message; nothing: never answer it.
    std::optional<std::string> setup_reply = std::string(R"({"setupComplete": {}})");
    std::vector<WssRule> rules;
  };

  explicit WssServer(Options options);
  WssServer() : WssServer(Options{}) {}
  ~WssServer();
  WssServer(const WssServer&) = delete;
  WssServer& operator=(const WssServer&) = delete;

  int port() const;
  // "ws://127.0.0.1:PORT" or "wss://localhost:PORT" (no path).
  std::string origin() const;
  std::string url() const;  // origin followed by the path

  // Replaces the rules for connections accepted from now on (and the current ones' later triggers).
  void set_rules(std::vector<WssRule> rules);
  // Sends a message on the newest connection now; drops it (no closing handshake).
  void send(const std::string& text);
  void drop();

  // Records.
  std::vector<WssFrame> frames() const;
  std::vector<std::string> texts() const;  // frame texts in arrival order
  std::vector<nlohmann::ordered_json> messages() const;  // the frames parsed (null for non-JSON)
  std::vector<std::string> targets() const;  // request targets (path and query), in accept order
  std::vector<std::string> tokens() const;   // the "access_token" query values, percent-decoded
  int connections() const;  // upgrades accepted
  int refused() const;      // upgrades refused (status or path/query check)
  int closed_by_client() const;  // closing handshakes received
  int disconnected() const;      // connections that have ended, however they ended
  std::optional<double> disconnected_at(int connection) const;

  // Waits (real time, bounded) until `ready` holds over the server; false when it timed out.
  bool wait_until(const std::function<bool(const WssServer&)>& ready, double timeout = 5.0) const;
  bool wait_frames(std::size_t count, double timeout = 5.0) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Percent-decoding of one query value ("%26" -> "&", "+" stays "+").
std::string percent_decode(const std::string& text);

}  // namespace vesk::test
