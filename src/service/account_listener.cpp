/*
 * Runs a small HTTP server on the loopback address that waits for a browser to bring back a
 * sign-in code. start() binds the first usable port and spawns a serving thread, which gives each
 * accepted connection its own handler thread. A handler that finds a code sends the closing page
 * and then queues the code in Results, where wait() takes it. stop() queues an empty item to end a
 * wait, then shuts the sockets down and joins the threads in a fixed order. The server's mutex
 * guards its open sockets, handlers and closing mark; stop_mutex_ keeps start() and stop() apart.
 */
#include "service/account_listener.h"

#include "core/threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

namespace vesk::service::account {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Checked before each read, so a head can pass it by one buffer: up to 16384 + 2048 = 18432 bytes.
constexpr size_t MAX_REQUEST_HEAD = 16 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An incomplete or invalid escape is kept as it stands: "%2F" gives "/" (2 * 16 + 15 = 47), while
// "%2" and "%zz" come through unchanged.
std::string query_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The first non-empty value of `name` in a query string.
std::optional<std::string> first_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // With no "&" left, `amp` is npos and substr() takes the whole rest. For "code=&code=a%2Bb"
    // the first part is passed over as empty and the second gives "a+b".
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting comes before decoding, so an escaped "&" or "=" inside a value does not cut it
    // short.
    if (query_decode(part.substr(0, eq)) != name) continue;
    std::string value = query_decode(part.substr(eq + 1));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Never negative, because poll() takes a negative time-out as "wait for ever". Fractions are
// dropped, so with 0.4 ms left the result is 0, which callers treat as time over.
std::chrono::milliseconds left_until(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Returns true only when all the data has been handed to the socket before the deadline; a partial
// send goes round again with the rest.
bool send_all(int fd, std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int wait = static_cast<int>(left_until(deadline).count());
    if (wait <= 0 || ::poll(&p, 1, wait) <= 0 || (p.revents & POLLOUT) == 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT keeps a full send buffer from blocking past the deadline.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string empty_reply(int status, const char* reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

// Hands codes from the handler threads to wait(). Being a queue, it keeps a code that arrives
// before anyone waits.
struct LoopbackListener::Results {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<QString> items;  // "" means the wait is over without a code

  void put(const QString& item) {
    {
      std::lock_guard lock(mutex);
      items.push_back(item);
    }
    arrived.notify_all();
  }
  std::optional<QString> take(double timeout) {
    std::unique_lock lock(mutex);
    const auto bound = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(timeout));
    // The predicate is tested before sleeping and after each wake-up, so an item already queued
    // returns at once and a spurious wake-up does not end the wait.
    if (!arrived.wait_for(lock, bound, [&] { return !items.empty(); })) return std::nullopt;
    QString item = items.front();
    items.pop_front();
    if (item.isEmpty()) return std::nullopt;
    return item;
  }
};

// The bounded server: the listening socket, the open connections and the closing mark under one
// lock, and the handler threads (joined when they end or when the server closes).
struct LoopbackListener::Server {
  // -1 marks a descriptor that is not open. stop() sets it back after closing the socket, so that
  // the destructor does not close the same number twice.
  int listen_fd = -1;
  int wake_fd = -1;
  int port = 0;
  double connection_limit = 2.0;
  std::shared_ptr<Results> results;

  std::mutex mutex;
  bool closing = false;
  std::vector<int> open;  // accepted sockets still being served
  struct Handler {
    std::thread thread;
    // Shared with the handler's thread because the Handler itself moves when the vector grows or
    // is emptied, while the thread needs a fixed place to set its mark.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Handler> handlers;

  ~Server() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    const uint64_t one = 1;
    // The counter is not read back, so the descriptor stays readable and the serving thread's
    // poll() returns at once even if it starts after this write.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // Joins handler threads that have ended (called on the serving thread).
  void reap() {
    // Ended threads are moved out under the lock but joined after it is released, so handlers and
    // stop() are not held up. `done` is set as a handler's last act, which keeps each join short.
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex);
      for (auto it = handlers.begin(); it != handlers.end();) {
        if (it->done->load()) {
          ended.push_back(std::move(it->thread));
          it = handlers.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : ended) t.join();
  }

  static void serve(const std::shared_ptr<Server>& self) {
    while (true) {
      pollfd fds[2] = {{self->listen_fd, POLLIN, 0}, {self->wake_fd, POLLIN, 0}};
      ::poll(fds, 2, 100);  // the shut-down mark is looked at every 0.1 s at the latest
      {
        // The mark is read after poll() and before accepting, so a wake-up from stop() ends the
        // loop here.
        std::lock_guard lock(self->mutex);
        if (self->closing) return;
      }
      self->reap();
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(self->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The lock is held from the check of `closing` until the handler is recorded. stop()
      // therefore either finds the new socket in `open` and shuts it down, or has set the mark
      // first and the socket is closed here.
      std::lock_guard lock(self->mutex);
      if (self->closing || static_cast<int>(self->open.size()) >= MAX_CONNECTIONS) {
        ::close(fd);  // closed at once, unanswered
        continue;
      }
      self->open.push_back(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread thread = spawn_thread(QStringLiteral("Vesk sign-in listener"), [self, fd, done] {
        handle(self, fd);
        done->store(true);
      });
      self->handlers.push_back(Handler{std::move(thread), done});
    }
  }

  static void handle(const std::shared_ptr<Server>& self, int fd) {
    // A single deadline covers reading the request and sending the reply, so a client that sends
    // one byte at a time cannot hold its slot beyond the limit.
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(self->connection_limit));
    try {
      answer(self, fd, deadline);
    } catch (...) {
      // a failing handler is ignored; the listener goes on
    }
    // The socket leaves `open` and is closed under one lock. Otherwise stop() could shut down a
    // descriptor number that had already been reused for something else.
    std::lock_guard lock(self->mutex);
    std::erase(self->open, fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  static void answer(const std::shared_ptr<Server>& self, int fd, SteadyClock::time_point deadline) {
    std::string head;
    char buffer[2048];
    // Reads until the blank line that ends the headers, accepting bare line feeds too. A client
    // that closes, runs out of time or sends too much is dropped without a reply.
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
      if (head.size() > MAX_REQUEST_HEAD) return;
      pollfd p{fd, POLLIN, 0};
      const int wait = static_cast<int>(left_until(deadline).count());
      if (wait <= 0 || ::poll(&p, 1, wait) <= 0) return;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    // The views below point into `head`, which must not change from here on. In "GET
    // /callback?code=ab HTTP/1.1" the spaces are at 3 and 21, so the target is the 17 characters
    // from position 4.
    const std::string_view line = std::string_view(head).substr(0, head.find_first_of("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/", 0) != 0) {
      send_all(fd, empty_reply(400, "Bad Request"), deadline);
      return;
    }
    const std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method != "GET") {
      send_all(fd, empty_reply(501, "Not Implemented"), deadline);
      return;
    }
    target = target.substr(0, target.find('#'));
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    // Another path and a callback without a usable code both get 404 and leave the wait running,
    // so a browser's request for an icon does no harm.
    const std::optional<std::string> code = path == "/callback" ? first_value(query, "code") : std::nullopt;
    if (!code) {
      send_all(fd, empty_reply(404, "Not Found"), deadline);
      return;
    }
    const QByteArray& body = page();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                              std::string(body.constData(), static_cast<size_t>(body.size()));
    // The code is queued only after the whole page is sent, because it ends wait(), whose stop()
    // shuts down the sockets still open.
    if (send_all(fd, reply, deadline)) self->results->put(QString::fromUtf8(code->data(), static_cast<qsizetype>(code->size())));
  }
};

LoopbackListener::LoopbackListener(std::vector<int> ports, double timeout, double connection_limit)
    : ports_(std::move(ports)),
      timeout_(timeout),
      connection_limit_(connection_limit),
      results_(std::make_shared<Results>()) {}

// Needed even when wait() was not called: destroying a std::thread that is still joinable ends the
// program.
LoopbackListener::~LoopbackListener() { stop(); }

int LoopbackListener::port() const {
  std::lock_guard lock(stop_mutex_);
  return server_ ? server_->port : 0;
}

int LoopbackListener::start() {
  std::lock_guard lock(stop_mutex_);
  // A second call while running returns the port already bound and opens nothing new.
  if (server_) return server_->port;
  auto server = std::make_shared<Server>();
  server->connection_limit = connection_limit_;
  server->results = results_;
  for (const int port : ports_) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The range test comes before bind() because the cast above wraps: 70000 would become 4464.
    // Port 0 is refused too, as the system would then pick a port other than the one recorded.
    if (port > 0 && port <= 65535 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd, 16) == 0) {
      server->listen_fd = fd;
      server->port = port;
      break;
    }
    ::close(fd);
  }
  if (server->listen_fd < 0) throw AuthError(QStringLiteral("loopback"));
  server->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On this throw the local Server is destroyed, and its destructor closes the socket that was
  // already listening.
  if (server->wake_fd < 0) throw AuthError(QStringLiteral("loopback"));
  server_ = server;
  thread_ = spawn_thread(QStringLiteral("Vesk sign-in listener"), [server] { Server::serve(server); });
  return server->port;
}

// Blocks until a code arrives, the time runs out or stop() is called from another thread. The
// server is stopped in each case.
std::optional<QString> LoopbackListener::wait() {
  std::optional<QString> code = results_->take(timeout_);
  stop();
  return code;
}

void LoopbackListener::stop() {
  // Held through the joins below, so a second caller returns only once the first has finished.
  // Handlers do not take this mutex, so joining them under it cannot deadlock.
  std::lock_guard lock(stop_mutex_);
  std::shared_ptr<Server> server = std::move(server_);
  server_.reset();
  // Queued before the check for a server, so a waiting thread is released even when none is
  // running.
  results_->put(QString());
  if (!server) return;
  std::vector<Server::Handler> handlers;
  {
    std::lock_guard server_lock(server->mutex);
    server->closing = true;
    // Shutting a socket down wakes a handler blocked in poll(); closing it is left to that
    // handler, which still uses the descriptor.
    for (const int fd : server->open) ::shutdown(fd, SHUT_RDWR);
  }
  server->wake();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard server_lock(server->mutex);
    // Taken only after the serving thread has been joined, since it alone adds handlers. They are
    // joined outside the lock because each needs it to finish.
    handlers = std::move(server->handlers);
    server->handlers.clear();
  }
  for (auto& h : handlers) {
    if (h.thread.joinable()) h.thread.join();
  }
  ::close(server->listen_fd);
  server->listen_fd = -1;
}

// The page is fixed and contains nothing from the request, so the code is not echoed back to the
// browser.
const QByteArray& LoopbackListener::page() {
  static const QByteArray html = QByteArrayLiteral(
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Vesk</title>\n"
      "<style>\n"
      "html, body { height: 100%; margin: 0; }\n"
      "body { display: flex; align-items: center; justify-content: center; background: #0d1117; color: #e6edf3;"
      " font-family: \"Segoe UI\", sans-serif; font-size: 16px; line-height: 1.5; }\n"
      ".card { background: #161b22; border: 1px solid #30363d; border-radius: 18px; padding: 32px 40px;"
      " text-align: center; }\n"
      "h1 { font-size: 22px; font-weight: 600; margin: 0 0 8px; }\n"
      "p { margin: 0; color: #8b949e; }\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"card\">\n"
      "<h1>You're signed in to Vesk</h1>\n"
      "<p>You can close this tab and go back to the app.</p>\n"
      "</div>\n"
      "</body>\n"
      "</html>\n");
  return html;
}

}  // namespace vesk::service::account
