#pragma once
// The one-shot loopback listener that receives the redirect of a browser sign-in. It listens on
// 127.0.0.1 on the first free port of its list, answers "GET /callback?code=..." with a short
// success page and hands the first code to the one caller waiting in `wait`; every other request
// gets an empty 404 (a method other than GET gets 501). A stray or hostile local client cannot hold
// it: at most 4 connections are served at once (one more is closed unanswered) and each connection
// lives at most 2 s. There is no state to check on the redirect: the code is worthless without the
// PKCE verifier the caller keeps.

#include "service/account.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vesk::service::account {

class LoopbackListener {
 public:
  static constexpr int MAX_CONNECTIONS = 4;

  // `timeout`: how long `wait` waits for a code; `connection_limit`: the socket time-out and the
  // lifetime of one connection (both 2 s).
  explicit LoopbackListener(std::vector<int> ports = {LOOPBACK_PORTS.begin(), LOOPBACK_PORTS.end()},
                            double timeout = 180.0, double connection_limit = 2.0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Binds the first free port, starts serving and returns the port; `AuthError` "loopback" when
  // none can be bound.
  int start();
  // The first code, or nothing after the time-out or a `stop`; the listener is stopped either way.
  std::optional<QString> wait();
  // Shuts the listener down and wakes `wait` with nothing. Safe more than once, from any thread.
  void stop();

  const std::vector<int>& ports() const { return ports_; }
  double timeout() const { return timeout_; }
  // The port in use, 0 before `start` and after `stop`.
  int port() const;

  // The success page (UTF-8 HTML).
  static const QByteArray& page();

 private:
  struct Results;
  struct Server;

  std::vector<int> ports_;
  double timeout_;
  double connection_limit_;
  std::shared_ptr<Results> results_;
  mutable std::mutex stop_mutex_;
  std::shared_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace vesk::service::account
