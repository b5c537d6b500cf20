#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 for tests, speaking TLS with the test CA's server
// certificate (or plain http when asked). Each test scripts its routes; every request is recorded
// (method, target, path, query, headers in order, body, and the connection that carried it). A
// handler can answer at once, stream (chunked, or delimited by closing: SSE and NDJSON alike), wait,
// drop the connection or hang silently for a bounded time. Connections are kept alive between
// requests as the client asks. `stop` (also run by the destructor) ends every connection at once.

#include "support/test_ca.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // without "?"; "" when none
  HeaderList headers;  // names as sent, in order
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on

  // The first value of a header (names compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // The query's name/value pairs, percent-decoded ("+" is a space).
  HeaderList query_items() const;
};

// Percent-decodes a query component ("+" is a space).
std::string url_decode(std::string_view text);

class HttpsServer;

// One request being answered, handed to the route's handler on the connection's thread.
class Exchange {
 public:
  const RecordedRequest& request() const { return request_; }

  // A whole reply with a Content-Length.
  void respond(int status, std::string_view body = {}, std::string_view content_type = "application/json",
               const HeaderList& extra = {});

  // A streamed reply: chunked transfer coding, or (chunked = false) a body that ends when the
  // server closes the connection.
  void begin_stream(int status, std::string_view content_type, bool chunked = true, const HeaderList& extra = {});
  // Sends one piece of the stream; false when the client has gone.
  bool send(std::string_view data);
  // One server-sent event ("event:" when given, one "data:" line per line of `data`, a blank line).
  bool sse(std::string_view data, std::string_view event = {});
  // One NDJSON line (a line feed is added).
  bool ndjson(std::string_view line);
  // Ends the stream (the last chunk, or closing the connection).
  void end();

  // Writes `bytes` exactly as given, as the whole answer (no head or framing is added); the
  // connection closes when the handler returns.
  void raw(std::string_view bytes);
  // Sends a TLS 1.3 NewSessionTicket now, a record that carries no reply data; false without TLS 1.3.
  bool push_session_ticket();

  // Waits until the client closes the connection (true) or `bound` passes (false); whatever it sent
  // meanwhile is discarded.
  bool wait_for_close(std::chrono::milliseconds bound);

  // Waits; returns early (false) when the server is stopping.
  bool delay(std::chrono::milliseconds wait);
  // Closes the connection without a (further) answer.
  void drop();
  // Holds the connection silent until `bound` passes or the server stops, then drops it.
  void hang(std::chrono::milliseconds bound);

  bool answered() const { return answered_; }

 private:
  friend class HttpsServer;
  Exchange(HttpsServer& server, RecordedRequest request, std::function<bool(std::string_view)> write,
           std::function<void()> close, bool keep_alive, std::function<bool()> ticket = {}, int fd = -1);
  std::string head_text(int status, std::string_view content_type, const HeaderList& extra, std::string_view framing);

  HttpsServer& server_;
  RecordedRequest request_;
  std::function<bool(std::string_view)> write_;
  std::function<void()> close_;
  std::function<bool()> ticket_;
  int fd_ = -1;
  bool keep_alive_;
  bool answered_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool dropped_ = false;
  bool raw_ = false;
};

using Handler = std::function<void(Exchange&)>;

class HttpsServer {
 public:
  struct Options {
    bool tls = true;
    const TestCa* ca = nullptr;  // nullptr: TestCa::shared()
    std::size_t max_body = 8u << 20;
  };

  HttpsServer();
  explicit HttpsServer(Options options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" ("http://" without TLS); `url` appends a path and query.
  std::string base_url() const;
  std::string url(std::string_view path_and_query) const;

  // Routes are matched on the method and the exact path (the query is not part of it). A request
  // without a route gets 404 with an empty body.
  void route(const std::string& method, const std::string& path, Handler handler);
  // A route that always answers with `body`.
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json", HeaderList extra = {});

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits (at most `bound`) until at least `count` requests have been recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const;
  int connections_accepted() const;
  int handshakes_failed() const;

  void stop();
  bool stopping() const;

 private:
  friend class Exchange;
  struct Impl;
  template <class Stream>
  void serve(Stream& stream, int connection, std::function<void()> close);
  // Waits until the server stops or `wait` passes; true when it passed.
  bool wait_unless_stopping(std::chrono::milliseconds wait);

  Options options_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vesk::test
