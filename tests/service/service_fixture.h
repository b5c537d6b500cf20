#pragma once
// Shared pieces of the service tests: a client that trusts the test CA, a transport that notes what
// it was asked before sending for real, ports that nothing listens on, and raw loopback sockets.

#include "service/account.h"
#include "service/http.h"
#include "support/https_server.h"
#include "support/test_ca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

inline std::shared_ptr<service::http::Client> trusting_client(const TestCa& ca = TestCa::shared()) {
  service::http::ClientOptions options;
  options.ca_bundle = ca.ca_path_utf8();
  return std::make_shared<service::http::Client>(options);
}

// What a transport was asked; the exchange itself goes over the real HTTP client.
struct TransportCall {
  QString method;
  QString url;
  service::Headers headers;
  double timeout = 0.0;
  bool form = false;
};

class NotingTransport {
 public:
  explicit NotingTransport(std::shared_ptr<service::http::Client> client = trusting_client())
      : client_(std::move(client)) {}
  service::Transport transport() {
    return [this](const QString& method, const QString& url, const service::Headers& headers,
                  const std::optional<service::Json>& body, double timeout, bool form) {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({method, url, headers, timeout, form});
      }
      return service::request_with(*client_, method, url, headers, body, timeout, form);
    };
  }
  std::vector<TransportCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::shared_ptr<service::http::Client> client_;
  mutable std::mutex mutex_;
  std::vector<TransportCall> calls_;
};

// A loopback TCP socket bound to `port` (0: any) and listening; -1 when the port is taken.
inline int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Like the listener itself: a connection of an earlier test still in TIME_WAIT does not hold the
  // port, a listening socket does.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A loopback port on which nothing listens (connections to it are refused).
inline int closed_port() {
  const int fd = listen_on(0);
  const int port = port_of(fd);
  ::close(fd);
  return port;
}

// Ports that were free a moment ago.
inline std::vector<int> free_ports(int count) {
  std::vector<int> fds;
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    fds.push_back(listen_on(0));
    ports.push_back(port_of(fds.back()));
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

// A raw client connection to 127.0.0.1:port; -1 when refused.
inline int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until the peer closes or `bound` passes; `closed` tells which.
inline std::string read_until_closed(int fd, std::chrono::milliseconds bound, bool* closed = nullptr) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + bound;
  if (closed != nullptr) *closed = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return out;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace vesk::test
