/*
 * Runs a WebSocket server inside the test program, on one thread of its own, that records what
 * clients send and answers from scripted rules. A connection is accepted, does its TLS handshake
 * if there is one, and has its HTTP request checked; it is then refused or upgraded to a loop that
 * reads frames. Each frame is recorded, then matched against the rules, whose replies are sent
 * after their delays. Sessions work only on the server thread: the test thread posts sends and
 * drops to it, and reads the records under a mutex. Pending handlers hold shared pointers, which
 * keep a session alive.
 */
#include "support/wss_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vesk::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

// Frames and disconnects are stamped by this same clock, so their times can be subtracted;
// wall-clock changes do not affect it.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string dump(const Json& value) { return value.dump(); }

}  // namespace

namespace live {
// A nested pair that begins with a string becomes an object member: interim("hi") gives
// {"serverContent":{"interimInputTranscription":{"text":"hi"}}}.
std::string interim(const std::string& text) {
  return dump(Json{{"serverContent", Json{{"interimInputTranscription", Json{{"text", text}}}}}});
}
std::string final_text(const std::string& text) {
  return dump(Json{{"serverContent", Json{{"inputTranscription", Json{{"text", text}}}}}});
}
std::string generation_complete() { return dump(Json{{"serverContent", Json{{"generationComplete", true}}}}); }
std::string turn_complete() { return dump(Json{{"serverContent", Json{{"turnComplete", true}}}}); }
std::string usage(int prompt_tokens) {
  return dump(Json{{"usageMetadata", Json{{"promptTokenCount", prompt_tokens}, {"totalTokenCount", prompt_tokens}}}});
}
std::string error() { return dump(Json{{"error", Json{{"code", 400}, {"message", "rejected"}}}}); }
}  // namespace live

// Decodes "a%2Fb" to "a/b": at i = 1 the digits "2F" give one byte, and i moves past them. A '%'
// without two hex digits after it is copied as it stands, and '+' stays a plus.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex = text.substr(i + 1, 2);
      if (hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The mutex guards the records, next_id and options.rules. The other options and the port are set
// before the thread starts and then only read. The two hooks belong to the server thread until it
// has been joined.
struct WssServer::State : std::enable_shared_from_this<WssServer::State> {
  // Owned apart so the destructor can end them: pending handlers hold sessions, and sessions hold
  // this state.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  // Refers to the io_context, so it must be destroyed first.
  std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
  Options options;
  int port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<WssFrame> frames;
  std::vector<std::string> targets;
  std::vector<std::string> tokens;
  // Counts completed upgrades, while next_id numbers every TCP connection from 0, refused ones
  // included; a connection's number can therefore be higher than this count suggests.
  int accepted = 0;
  int next_id = 0;
  int refused = 0;
  int closed_by_client = 0;
  int disconnected = 0;
  std::map<int, double> disconnected_at;

  // The newest session's hooks, run on the server thread.
  std::function<void(const std::string&)> send_newest;
  std::function<void()> drop_newest;

  // The change runs with the mutex held, so it must not call anything that locks it again. Waiters
  // are woken after the unlock, so they do not run straight into a held lock.
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
  // Returns a copy, so set_rules can replace the list while a session walks through it.
  std::vector<WssRule> rules() {
    std::lock_guard lock(mutex);
    return options.rules;
  }
  void start_accept();
};

namespace {

// One class serves plain and TLS connections. Its fields need no lock because its handlers all run
// on the server thread.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<WssServer::State> state, Stream stream, int id)
      : state_(std::move(state)), stream_(std::move(stream)), id_(id) {}

  void begin() {
    // Decided at compile time, because a plain stream has no async_handshake to call.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->ended();
        self->read_request();
      });
    } else {
      read_request();
    }
  }

 private:
  void read_request() {
    http::async_read(stream_, buffer_, request_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->ended();
      self->check_request();
    });
  }

  // Accepts a request only with the right path and exactly one query parameter, a non-empty
  // access_token. "/x?access_token=a%2Fb" gives the path "/x" and the token "a/b".
  void check_request() {
    const std::string target(request_.target());
    const std::size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    std::string token;
    int tokens = 0;
    bool other = false;
    if (q != std::string::npos) {
      std::string query = target.substr(q + 1);
      std::size_t start = 0;
      // The <= allows one last empty piece after a trailing '&'; empty pieces are skipped, so they
      // do not count as other parameters.
      while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (pair.rfind("access_token=", 0) == 0) {
          // 13 is the length of "access_token=".
          token = percent_decode(pair.substr(13));
          ++tokens;
        } else if (!pair.empty()) {
          other = true;
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }
    // Recorded before the verdict, so tests can also see the target and token of a refused
    // request.
    state_->note([&] {
      state_->targets.push_back(target);
      state_->tokens.push_back(token);
    });
    // The first reason found wins, since later checks need status to be 0: the configured refusal,
    // then 404, 401 and 400.
    int status = state_->options.refuse_status;
    if (status == 0 && path != state_->options.path) status = 404;
    if (status == 0 && (tokens != 1 || token.empty() || other)) status = 401;
    if (status == 0 && !websocket::is_upgrade(request_)) status = 400;
    if (status != 0) return refuse(status);

    // The stream moves into the WebSocket here, so stream_ must not be used afterwards; refuse,
    // which writes to it, has already been ruled out.
    ws_.emplace(std::move(stream_));
    // A message over 4 MiB makes the read fail, which ends the session.
    ws_->read_message_max(4 * 1024 * 1024);
    ws_->async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->ended();
      self->state_->note([&] { ++self->state_->accepted; });
      // The state stores these hooks and the session holds the state, so a strong pointer would be
      // a cycle that never frees either. A later connection replaces the hooks, and send and drop
      // then reach that one.
      std::weak_ptr<Session> weak = self;
      self->state_->send_newest = [weak](const std::string& text) {
        if (auto s = weak.lock()) s->queue(text);
      };
      self->state_->drop_newest = [weak] {
        if (auto s = weak.lock()) s->drop();
      };
      self->read_frame();
    });
  }

  void refuse(int status) {
    state_->note([&] { ++state_->refused; });
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    response->set(http::field::content_type, "text/plain");
    response->body() = "refused";
    response->prepare_payload();
    response->keep_alive(false);
    // The handler holds the response because the write uses it until it completes. A refused
    // connection also passes through ended, so it counts as disconnected too.
    http::async_write(stream_, *response, [self = this->shared_from_this(), response](beast::error_code, std::size_t) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
      self->ended();
    });
  }

  void read_frame() {
    ws_->async_read(frames_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        // This error means a closing handshake took place; a connection that just breaks gives
        // another error and counts only as disconnected.
        if (ec == websocket::error::closed) self->state_->note([&] { ++self->state_->closed_by_client; });
        return self->ended();
      }
      const std::string text = beast::buffers_to_string(self->frames_.data());
      // Reads append to the buffer, so without this the next frame's text would begin with this
      // one.
      self->frames_.consume(self->frames_.size());
      // Recorded before react, so a client that has the reply can rely on the frame being in the
      // records.
      self->state_->note([&] { self->state_->frames.push_back(WssFrame{self->id_, text, steady_seconds()}); });
      self->react(text);
      self->read_frame();
    });
  }

  // Works out the trigger and its position. Turns count from 0 and audio messages from 1 within a
  // turn: the third audio after the second activityStart is turn 1, audio 3. Audio before any
  // start has turn -1. Text that is not a JSON object is ignored, because parse is told not to
  // throw.
  void react(const std::string& text) {
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    std::optional<WssTrigger> trigger;
    int turn = 0;
    int audio = 0;
    if (message.contains("setup")) {
      trigger = WssTrigger::Setup;
      if (state_->options.setup_reply) queue(*state_->options.setup_reply);
    } else if (message.contains("realtimeInput") && message["realtimeInput"].is_object()) {
      const Json& input = message["realtimeInput"];
      if (input.contains("activityStart")) {
        trigger = WssTrigger::ActivityStart;
        turn = starts_++;
        audio_in_turn_ = 0;
      } else if (input.contains("audio")) {
        trigger = WssTrigger::Audio;
        turn = starts_ - 1;
        audio = ++audio_in_turn_;
      } else if (input.contains("activityEnd")) {
        trigger = WssTrigger::ActivityEnd;
        turn = ends_++;
      }
    }
    if (!trigger) return;
    // Every matching rule plays, each on its own timers, so the replies of two rules can
    // interleave. For Setup the turn is not compared.
    for (const WssRule& rule : state_->rules()) {
      if (rule.on != *trigger) continue;
      if (*trigger != WssTrigger::Setup && rule.turn != turn) continue;
      if (*trigger == WssTrigger::Audio && rule.audio != audio) continue;
      play(std::make_shared<std::vector<WssReply>>(rule.replies), 0);
    }
  }

  // Sends one reply and then starts the next one's timer, so delays add up: 0.1 and 0.2 arrive
  // about 0.1 and 0.3 seconds after the trigger.
  void play(std::shared_ptr<std::vector<WssReply>> replies, std::size_t index) {
    if (index >= replies->size() || dropped_) return;
    const WssReply& reply = (*replies)[index];
    auto timer = std::make_shared<asio::steady_timer>(*state_->io);
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(reply.delay)));
    // The handler holds its own timer; destroying the timer early would cancel the wait.
    timer->async_wait([self = this->shared_from_this(), replies, index, timer](beast::error_code ec) {
      if (ec || self->dropped_) return;
      const WssReply& r = (*replies)[index];
      // A drop ends the script: this reply's text and the replies after it are not sent.
      if (r.drop) return self->drop();
      self->queue(r.text);
      self->play(replies, index + 1);
    });
  }

  void queue(const std::string& text) {
    if (dropped_ || !ws_) return;
    outbox_.push_back(text);
    // A WebSocket stream allows one write at a time. The text being written stays at the front, so
    // a size of 1 means that nothing was in progress.
    if (outbox_.size() == 1) write_next();
  }

  void write_next() {
    if (outbox_.empty() || dropped_) return;
    ws_->text(true);
    // The buffer refers to the front string, which is popped only once the write is done;
    // push_back on a deque leaves it in place.
    ws_->async_write(asio::buffer(outbox_.front()), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->outbox_.pop_front();
      self->write_next();
    });
  }

  // Cuts the TCP connection without a close frame, so the client sees a lost connection. The
  // pending read then fails and reports the end through ended. Needs ws_, which exists by the time
  // the hooks and rules can call this.
  void drop() {
    if (dropped_) return;
    dropped_ = true;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void ended() {
    // Makes a session count once, however many paths lead here.
    if (ended_) return;
    ended_ = true;
    state_->note([&] {
      ++state_->disconnected;
      state_->disconnected_at[id_] = steady_seconds();
    });
  }

  std::shared_ptr<WssServer::State> state_;
  Stream stream_;
  int id_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  // Empty until the request has passed its checks.
  std::optional<websocket::stream<Stream>> ws_;
  beast::flat_buffer frames_;
  std::deque<std::string> outbox_;
  int starts_ = 0;
  int ends_ = 0;
  int audio_in_turn_ = 0;
  bool dropped_ = false;
  bool ended_ = false;
};

}  // namespace

// Accepts one connection and then calls itself for the next; an error, such as the acceptor being
// closed, ends the chain.
void WssServer::State::start_accept() {
  acceptor->async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    int number = 0;
    {
      std::lock_guard lock(self->mutex);
      number = self->next_id++;
    }
    if (self->options.tls) {
      using S = beast::ssl_stream<beast::tcp_stream>;
      std::make_shared<Session<S>>(self, S(beast::tcp_stream(std::move(socket)), *self->options.tls), number)->begin();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(self, beast::tcp_stream(std::move(socket)), number)->begin();
    }
    self->start_accept();
  });
}

WssServer::WssServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // Port 0 lets the system pick a free one, read back below, so servers can run side by side.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor->open(endpoint.protocol());
  state_->acceptor->set_option(asio::socket_base::reuse_address(true));
  state_->acceptor->bind(endpoint);
  state_->acceptor->listen();
  state_->port = state_->acceptor->local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when there is no work.
  state_->start_accept();
  state_->thread = std::thread([state = state_] { state->io->run(); });
}

// Closing is posted so that sockets are touched on their own thread. After the join nothing runs
// any more, so the hooks can be cleared here. Resetting io destroys the handlers still pending
// and, with them, the sessions they held.
WssServer::~WssServer() {
  asio::post(*state_->io, [state = state_] {
    beast::error_code ignored;
    state->acceptor->close(ignored);
    if (state->drop_newest) state->drop_newest();
    state->io->stop();
  });
  state_->thread.join();
  state_->send_newest = nullptr;
  state_->drop_newest = nullptr;
  state_->acceptor.reset();
  state_->io.reset();
}

int WssServer::port() const { return state_->port; }

std::string WssServer::origin() const {
  return (state_->options.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(state_->port);
}

std::string WssServer::url() const { return origin() + state_->options.path; }

// Applies from the next message on; scripts already playing keep their own copy of the replies.
void WssServer::set_rules(std::vector<WssRule> rules) {
  std::lock_guard lock(state_->mutex);
  state_->options.rules = std::move(rules);
}

// Returns before the text is sent, and does nothing if no client has completed its upgrade.
void WssServer::send(const std::string& text) {
  asio::post(*state_->io, [state = state_, text] {
    if (state->send_newest) state->send_newest(text);
  });
}

void WssServer::drop() {
  asio::post(*state_->io, [state = state_] {
    if (state->drop_newest) state->drop_newest();
  });
}

std::vector<WssFrame> WssServer::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::vector<std::string> WssServer::texts() const {
  std::vector<std::string> out;
  for (const auto& f : frames()) out.push_back(f.text);
  return out;
}

std::vector<nlohmann::ordered_json> WssServer::messages() const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& f : frames()) {
    auto parsed = nlohmann::ordered_json::parse(f.text, nullptr, false);
    // Text that does not parse becomes null, so indexes still match those of frames().
    out.push_back(parsed.is_discarded() ? nlohmann::ordered_json() : parsed);
  }
  return out;
}

std::vector<std::string> WssServer::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

std::vector<std::string> WssServer::tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens;
}

int WssServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

int WssServer::refused() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

int WssServer::closed_by_client() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed_by_client;
}

int WssServer::disconnected() const {
  std::lock_guard lock(state_->mutex);
  return state_->disconnected;
}

// Empty while the connection is open, and for a number that was never given out.
std::optional<double> WssServer::disconnected_at(int connection) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->disconnected_at.find(connection);
  if (it == state_->disconnected_at.end()) return std::nullopt;
  return it->second;
}

// Tests the condition on every change until it holds or the time is up.
bool WssServer::wait_until(const std::function<bool(const WssServer&)>& ready, double timeout) const {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
  std::unique_lock lock(state_->mutex);
  while (true) {
    // The condition calls accessors that lock this mutex, so it must run unlocked.
    lock.unlock();
    const bool ok = ready(*this);
    lock.lock();
    if (ok) return true;
    // A change made while the mutex was released could be missed; waiting at most 20 ms at a time
    // has the condition tested again soon anyway.
    if (state_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      // One last test catches a change that came just before the deadline.
      return ready(*this);
    }
  }
}

bool WssServer::wait_frames(std::size_t count, double timeout) const {
  return wait_until([count](const WssServer& s) { return s.frames().size() >= count; }, timeout);
}

}  // namespace vesk::test
