/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which reads
 * requests in a loop, records them, looks up a route and lets its handler answer through an
 * Exchange. The Exchange writes through closures over the connection's stream, and its flags then
 * tell the loop whether the connection can carry another request. Routes, recorded requests and
 * counters share one mutex, with one condition variable for waiting tests and sleeping handlers.
 * Stopping raises a flag, wakes the sleepers, joins the accept thread, then shuts the sockets down
 * so that blocked reads return and their threads can be joined.
 */
#include "support/https_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <thread>
#include <type_traits>

namespace vesk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // above 127 may be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives -1 for anything but a hex digit, which url_decode uses to tell a real escape from a stray
// percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, a slash. An escape that is cut short or not hex takes
      // the last branch instead and stays as written.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Splits on "&" and "=" before decoding, so an encoded separator stays inside its name or value.
// "a=1&&b" gives (a, 1) and (b, ""), and "a=b=c" gives (a, b=c).
HeaderList RecordedRequest::query_items() const {
  HeaderList items;
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      items.emplace_back(url_decode(part), "");
    } else {
      items.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
    }
  }
  return items;
}

struct HttpsServer::Impl {
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    // Guards `open`, so that `shut` from another thread never acts on a descriptor that has been
    // closed and perhaps reused.
    std::mutex mutex;
    bool open = true;
    std::thread thread;
    // Ends traffic both ways but keeps the descriptor, so a read blocked on the connection's
    // thread returns and that thread does the closing.
    void shut() {
      std::lock_guard lock(mutex);
      if (open) ::shutdown(socket.native_handle(), SHUT_RDWR);
    }
    void close() {
      std::lock_guard lock(mutex);
      if (!open) return;
      open = false;
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Null for plain http; the connection threads choose between TLS and the bare socket by it.
  std::shared_ptr<asio::ssl::context> ssl;
  // Atomic so loops can poll it without the mutex, yet set under the mutex for the sake of those
  // waiting on `changed`.
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> routes;
  std::vector<RecordedRequest> requests;
  int accepted = 0;
  int failed_handshakes = 0;
  // Entries stay after their connection has ended, because `stop` still has to join their threads.
  std::vector<std::shared_ptr<Connection>> connections;
  std::thread accept_thread;
  // Held for the whole of `stop`, so two callers never join the same thread at once.
  std::mutex stop_mutex;
};

HttpsServer::HttpsServer() : HttpsServer(Options{}) {}

HttpsServer::HttpsServer(Options options) : options_(options), impl_(std::make_unique<Impl>()) {
  if (options_.tls) impl_->ssl = (options_.ca != nullptr ? *options_.ca : TestCa::shared()).server_context();
  // Port 0 lets the system pick a free port, read back below once the socket is bound.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(64);
  // A client may vanish between the poll and the accept; a blocking accept would then hang and
  // keep `stop` waiting.
  impl_->acceptor.non_blocking(true);
  port_ = impl_->acceptor.local_endpoint().port();

  impl_->accept_thread = std::thread([this] {
    Impl& im = *impl_;
    while (!im.stopping.load()) {
      pollfd p{im.acceptor.native_handle(), POLLIN, 0};
      // The 20 ms limit bounds how long a stop request goes unnoticed when no client connects.
      if (::poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
      tcp::socket socket(im.io);
      boost::system::error_code ec;
      im.acceptor.accept(socket, ec);
      if (ec) continue;
      // The connection's thread relies on blocking reads and writes.
      socket.non_blocking(false, ec);
      socket.set_option(tcp::no_delay(true), ec);
      // Held until the connection is in the list, so its thread can't record a request before it
      // is listed.
      std::lock_guard lock(im.mutex);
      if (im.stopping.load()) break;
      auto connection = std::make_shared<Impl::Connection>(std::move(socket));
      const int id = ++im.accepted;
      connection->thread = std::thread([this, connection, id] {
        try {
          // Handlers get only the shutdown; the descriptor must outlive the stream that refers to
          // it and is closed at the end of the thread.
          auto close = [connection] { connection->shut(); };
          if (impl_->ssl) {
            asio::ssl::stream<tcp::socket&> stream(connection->socket, *impl_->ssl);
            boost::system::error_code hec;
            stream.handshake(asio::ssl::stream_base::server, hec);
            if (hec) {
              std::lock_guard l(impl_->mutex);
              ++impl_->failed_handshakes;
            } else {
              serve(stream, id, close);
            }
          } else {
            serve(connection->socket, id, close);
          }
        } catch (...) {
        }
        connection->close();
      });
      im.connections.push_back(connection);
      im.changed.notify_all();
    }
  });
}

HttpsServer::~HttpsServer() { stop(); }

std::string HttpsServer::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpsServer::url(std::string_view path_and_query) const { return base_url() + std::string(path_and_query); }

// An earlier handler for the same method and path is removed first, so at most one entry matches a
// request. Requests already being answered keep the handler they copied.
void HttpsServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  auto& routes = impl_->routes;
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [&](const auto& r) { return r.first.first == method && r.first.second == path; }),
               routes.end());
  routes.push_back({{method, path}, std::move(handler)});
}

void HttpsServer::reply(const std::string& method, const std::string& path, int status, std::string body,
                        std::string content_type, HeaderList extra) {
  route(method, path, [status, body = std::move(body), content_type = std::move(content_type),
                       extra = std::move(extra)](Exchange& ex) { ex.respond(status, body, content_type, extra); });
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// Requests are counted before their handler runs, so true doesn't mean that they have been
// answered.
bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->requests.size() >= count; });
}

int HttpsServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int HttpsServer::handshakes_failed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failed_handshakes;
}

bool HttpsServer::stopping() const { return impl_->stopping.load(); }

// New requests and connections also signal `changed`, but the predicate sends the wait back to
// sleep until the server stops or the time is up.
bool HttpsServer::wait_unless_stopping(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  return !impl_->changed.wait_for(lock, wait, [&] { return impl_->stopping.load(); });
}

// Must not be called from a handler, since it joins the handler's own thread. A repeated call
// finds nothing left to join.
void HttpsServer::stop() {
  std::lock_guard stop_lock(impl_->stop_mutex);
  {
    // Without the lock, a waiter that had just checked the flag but was not yet asleep could miss
    // the notification.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping.store(true);
  }
  impl_->changed.notify_all();
  // Joined before the list is copied, so no connection can be added afterwards.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  std::vector<std::shared_ptr<Impl::Connection>> connections;
  {
    std::lock_guard lock(impl_->mutex);
    // Copied so the mutex is free during the joins; the finishing threads may need it.
    connections = impl_->connections;
  }
  // Every socket is shut before the first join, so the connections wind down together rather than
  // one after another.
  for (auto& c : connections) c->shut();
  for (auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
  }
}

template <class Stream>
void HttpsServer::serve(Stream& stream, int connection, std::function<void()> close) {
  int fd = -1;
  if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket&>>) {
    fd = stream.next_layer().native_handle();
  } else {
    fd = stream.native_handle();
  }
  // Outlives each request because a read may already take in the start of the next one.
  beast::flat_buffer buffer;
  while (!impl_->stopping.load()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options_.max_body);
    parser.header_limit(64 * 1024);
    boost::system::error_code ec;
    bhttp::read(stream, buffer, parser, ec);
    // Covers a client that left, malformed input and a passed size limit alike: the connection
    // ends with no answer and nothing recorded.
    if (ec) return;
    const auto& req = parser.get();

    RecordedRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    const size_t q = record.target.find('?');
    record.path = record.target.substr(0, q);
    record.query = q == std::string::npos ? std::string() : record.target.substr(q + 1);
    for (const auto& field : req) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    record.body = req.body();
    record.connection = connection;
    const bool keep_alive = req.keep_alive();

    Handler handler;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->requests.push_back(record);
      for (const auto& [key, h] : impl_->routes) {
        // Copied so it runs without the mutex, which it may need itself, for example through
        // `delay`.
        if (key.first == record.method && key.second == record.path) handler = h;
      }
    }
    impl_->changed.notify_all();

    auto write = [&stream](std::string_view data) {
      boost::system::error_code wec;
      asio::write(stream, asio::buffer(data.data(), data.size()), wec);
      return !wec;
    };
    std::function<bool()> ticket;
    if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket&>>) {
      ticket = [&stream] {
        SSL* ssl = stream.native_handle();
        if (SSL_version(ssl) != TLS1_3_VERSION || SSL_new_session_ticket(ssl) != 1) return false;
        // The pending ticket goes out with the next handshake step; true only when its record was written.
        const auto written = BIO_number_written(SSL_get_wbio(ssl));
        boost::system::error_code tec;
        stream.handshake(asio::ssl::stream_base::server, tec);
        return !tec && BIO_number_written(SSL_get_wbio(ssl)) > written;
      };
    }
    Exchange exchange(*this, std::move(record), write, close, keep_alive, std::move(ticket), fd);
    if (handler) {
      try {
        handler(exchange);
      } catch (...) {
        // A handler that throws becomes a 500 only while nothing has been sent; a started reply
        // can't be replaced.
        if (!exchange.answered_ && !exchange.dropped_) exchange.respond(500, "", "text/plain");
      }
    } else {
      exchange.respond(404, "", "text/plain");
    }
    // After raw bytes the loop can't know where the answer ended, so the connection isn't reused.
    if (exchange.dropped_ || exchange.raw_) return;
    if (exchange.streaming_ && !exchange.finished_) exchange.end();
    if (!exchange.answered_) exchange.respond(500, "", "text/plain");
    // A stream without chunked coding is delimited by the close, so it can't be followed by
    // another reply.
    if (!keep_alive || (exchange.streaming_ && !exchange.chunked_)) return;
  }
}

Exchange::Exchange(HttpsServer& server, RecordedRequest request, std::function<bool(std::string_view)> write,
                   std::function<void()> close, bool keep_alive, std::function<bool()> ticket, int fd)
    : server_(server), request_(std::move(request)), write_(std::move(write)), close_(std::move(close)),
      ticket_(std::move(ticket)), fd_(fd), keep_alive_(keep_alive) {}

// Also marks the exchange as answered, which makes later `respond`, `begin_stream` and `raw` calls
// do nothing.
std::string Exchange::head_text(int status, std::string_view content_type, const HeaderList& extra,
                                std::string_view framing) {
  answered_ = true;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  head += framing;
  if (!keep_alive_) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

void Exchange::respond(int status, std::string_view body, std::string_view content_type, const HeaderList& extra) {
  if (answered_ || dropped_) return;
  const std::string framing = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  write_(head_text(status, content_type, extra, framing) + std::string(body));
}

void Exchange::begin_stream(int status, std::string_view content_type, bool chunked, const HeaderList& extra) {
  if (answered_ || dropped_) return;
  streaming_ = true;
  chunked_ = chunked;
  // Must come before the head is built, which adds "Connection: close" from this flag.
  if (!chunked) keep_alive_ = false;
  write_(head_text(status, content_type, extra, chunked ? "Transfer-Encoding: chunked\r\n" : ""));
}

bool Exchange::send(std::string_view data) {
  if (!streaming_ || finished_ || dropped_) return false;
  // An empty piece is skipped because a chunk of size zero would end the chunked body.
  if (data.empty()) return true;
  if (!chunked_) return write_(data);
  char size[32];
  // The chunk size is in hex: 26 bytes are announced as "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return write_(size + std::string(data) + "\r\n");
}

bool Exchange::sse(std::string_view data, std::string_view event) {
  std::string text;
  if (!event.empty()) text += "event: " + std::string(event) + "\n";
  std::string_view rest = data;
  // Runs at least once, so empty data still gives one "data:" line. "a\nb" gives two lines, while
  // a line feed at the very end adds none.
  do {
    const size_t nl = rest.find('\n');
    text += "data: " + std::string(rest.substr(0, nl)) + "\n";
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  } while (!rest.empty());
  text += "\n";
  return send(text);
}

bool Exchange::ndjson(std::string_view line) { return send(std::string(line) + "\n"); }

void Exchange::end() {
  if (!streaming_ || finished_ || dropped_) return;
  finished_ = true;
  if (chunked_) {
    write_("0\r\n\r\n");
  } else {
    // With no length or chunks sent, the close is what tells the client that the body is complete.
    close_();
  }
}

void Exchange::raw(std::string_view bytes) {
  if (answered_ || dropped_) return;
  answered_ = true;
  raw_ = true;
  write_(bytes);
}

// `ticket_` is empty on a plain http connection, which gives false.
bool Exchange::push_session_ticket() { return ticket_ && !dropped_ && ticket_(); }

bool Exchange::wait_for_close(std::chrono::milliseconds bound) {
  if (fd_ < 0 || dropped_) return false;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!server_.stopping()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waits in slices of at most 20 ms so that a stopping server is noticed well before a long
    // `bound` passes.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
    if (ready <= 0) continue;
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
    char sink[4096];
    // Reads the socket beneath any TLS layer, so a TLS closing record is discarded like other
    // bytes and only the end of the TCP stream counts as closed.
    const ssize_t got = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

bool Exchange::delay(std::chrono::milliseconds wait) { return server_.wait_unless_stopping(wait); }

// The flag turns every later write on this exchange into a no-op and makes the serving loop leave.
void Exchange::drop() {
  if (dropped_) return;
  dropped_ = true;
  close_();
}

void Exchange::hang(std::chrono::milliseconds bound) {
  server_.wait_unless_stopping(bound);
  drop();
}

}  // namespace vesk::test
