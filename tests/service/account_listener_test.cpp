// The sign-in loopback listener with real sockets: ports, answers, bounds and stopping.
#include "service/account_listener.h"

#include "service_fixture.h"
#include "support/port_lock.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using vesk::service::account::AuthError;
using vesk::service::account::LoopbackListener;
using vesk::test::connect_to;
using vesk::test::read_until_closed;
using vesk::test::send_text;

namespace {

// Sends one request on a new connection and returns the whole answer.
std::string fetch(int port, const std::string& request) {
  // The answer is complete when the server closes the connection, so this waits up to 3 s for
  // that. A refused connection gets a marker text of its own, which keeps it apart from an empty
  // answer.
  const int fd = connect_to(port);
  if (fd < 0) return "<refused>";
  send_text(fd, request);
  std::string answer = read_until_closed(fd, 3s);
  ::close(fd);
  return answer;
}

// The target goes into the request line as it stands, so a caller writes any percent-encoding
// itself.
std::string get(int port, const std::string& target) {
  return fetch(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Gives an empty string both for an empty body and for an answer whose headers never end; the
// callers check the status line separately.
std::string body_of(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Free for the next sign-in: a new listener can take the port (closed connections may still sit
// in TIME_WAIT, which a listener's address reuse allows, as every HTTP server's does).
bool port_is_free(int port) {
  // With a single port in its list the listener cannot fall through to another. It goes out of
  // scope on return, so the probe itself does not keep the port: the fetch after one such probe
  // expects a refusal.
  try {
    LoopbackListener next({port});
    return next.start() == port;
  } catch (const AuthError&) {
    return false;
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(LoopbackListener, FallsThroughItsThreePorts) {
  // Declared first and so destroyed last: the lock outlives the listeners in the test. The other
  // tests here do the same.
  const vesk::test::LoopbackPortsLock ports;
  // Never started, so it takes no port and can stay around while the real ones are tried.
  LoopbackListener defaults;
  EXPECT_EQ(defaults.ports(), (std::vector<int>{48731, 48732, 48733}));
  EXPECT_EQ(defaults.timeout(), 180.0);

  const int held_first = vesk::test::listen_on(48731);
  ASSERT_GE(held_first, 0) << "port 48731 is in use on this machine";
  {
    // The inner block ends the listener's life, which releases 48732 before the test takes that
    // port itself. Without the block the next listen_on would fail.
    LoopbackListener listener;
    EXPECT_EQ(listener.start(), 48732);
  }
  const int held_second = vesk::test::listen_on(48732);
  ASSERT_GE(held_second, 0);
  {
    LoopbackListener listener;
    EXPECT_EQ(listener.start(), 48733);
  }
  const int held_third = vesk::test::listen_on(48733);
  ASSERT_GE(held_third, 0);
  try {
    LoopbackListener listener;
    listener.start();
    // Reached if start() does not throw although all three ports are held.
    ADD_FAILURE() << "started with every port taken";
  } catch (const AuthError& e) {
    EXPECT_EQ(e.code(), "loopback");
    EXPECT_EQ(e.message(), "Vesk could not open a local port for sign-in. Use email and password instead.");
  }
  for (int fd : {held_first, held_second, held_third}) ::close(fd);
}

TEST(LoopbackListener, AnswersTheCallbackAndNothingElse) {
  const vesk::test::LoopbackPortsLock ports;
  LoopbackListener listener(vesk::test::free_ports(3));
  const int port = listener.start();

  // Each target misses in its own way: no code, an empty code, another path, a trailing slash or a
  // capital letter. They all get an empty 404, and the listener goes on to serve the real callback
  // afterwards.
  for (const char* target : {"/", "/callback", "/callback?code=", "/callback?state=x", "/other?code=abc",
                             "/callback/?code=abc", "/Callback?code=abc"}) {
    const std::string answer = get(port, target);
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << target;
    EXPECT_EQ(body_of(answer), "") << target;
  }
  // The path and the code would fit, so the 501 comes from the method alone.
  EXPECT_EQ(fetch(port, "POST /callback?code=abc HTTP/1.1\r\nContent-Length: 0\r\n\r\n").rfind("HTTP/1.1 501", 0), 0u);

  // Covers both decodings in a query: %2F becomes a slash and + a space, so wait() returns "4/0Ab
  // c" below.
  const std::string answer = get(port, "/callback?code=4%2F0Ab+c&scope=email");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(answer.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  const QByteArray& page = LoopbackListener::page();
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(body_of(answer), page.toStdString());
  EXPECT_TRUE(page.contains("<title>Vesk</title>"));
  EXPECT_TRUE(page.contains("You're signed in to Vesk"));
  EXPECT_TRUE(page.contains("You can close this tab and go back to the app."));

  // A second redirect still gets the page; the first code is the one returned.
  EXPECT_EQ(get(port, "/callback?code=second").rfind("HTTP/1.1 200", 0), 0u);
  // wait() is called after the callback has arrived, so the code must have been kept until then.
  // The port closes with the wait and not with the first answer.
  EXPECT_EQ(listener.wait(), QString("4/0Ab c"));
  EXPECT_TRUE(port_is_free(port)) << "the port is free after the wait";
  EXPECT_EQ(get(port, "/callback?code=late"), "<refused>");
}

TEST(LoopbackListener, BoundsItsConnections) {
  const vesk::test::LoopbackPortsLock ports;
  LoopbackListener listener(vesk::test::free_ports(3), 180.0, /*connection_limit=*/1.0);
  const int port = listener.start();
  // Looks at the socket without blocking or consuming. EAGAIN means open with nothing to read; a
  // connection closed by the other side makes recv return 0. MSG_PEEK leaves waiting bytes for the
  // later read.
  const auto still_open = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
  };

  std::vector<int> idle;
  for (int i = 0; i < LoopbackListener::MAX_CONNECTIONS; ++i) idle.push_back(connect_to(port));
  // Taken after the four connections are made, so their lifetime of 1 s is already running. The
  // check below therefore asks for 0.9 s and not the full second.
  const auto start = std::chrono::steady_clock::now();
  const int fifth = connect_to(port);
  ASSERT_GE(fifth, 0);
  bool closed = false;
  EXPECT_EQ(read_until_closed(fifth, 2s, &closed), "");
  EXPECT_TRUE(closed) << "the fifth connection is closed unanswered";
  // Shows that the fifth was closed for being over the limit: had the lifetime run out, this older
  // connection would be gone too.
  EXPECT_TRUE(still_open(idle[1])) << "closed at once, while the four are still held";
  ::close(fifth);

  // The four are still served within their lifetime ...
  send_text(idle[0], "GET /nothing HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_until_closed(idle[0], 2s).rfind("HTTP/1.1 404", 0), 0u);
  // ... and one that sends nothing is cut off when its lifetime ends.
  const std::string silent = read_until_closed(idle[1], 4s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(silent, "");
  EXPECT_GE(seconds_since(start), 0.9);
  for (int fd : idle) ::close(fd);

  // Stalled clients leave the listener working.
  EXPECT_EQ(get(port, "/callback?code=ok").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(listener.wait(), QString("ok"));
}

TEST(LoopbackListener, StopEndsTheWaitFromAnotherThread) {
  const vesk::test::LoopbackPortsLock ports;
  LoopbackListener listener(vesk::test::free_ports(3));
  const int port = listener.start();
  // Starts with a value so that the nullopt checked later must have come from wait().
  std::optional<QString> result = QString("unset");
  // Atomic because this thread reads it while the waiter may be writing. The result is a plain
  // optional, so it is read after join() and not before.
  std::atomic<bool> returned{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    result = listener.wait();
    returned = true;
  });
  get(port, "/callback");  // a 404 does not end the wait
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  EXPECT_FALSE(port_is_free(port)) << "held while listening";
  listener.stop();
  waiter.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_LT(seconds_since(start), 2.0);
  // A second stop has nothing left to end and must pass quietly.
  EXPECT_NO_THROW(listener.stop());
  EXPECT_TRUE(port_is_free(port));
  EXPECT_EQ(listener.port(), 0);
}

TEST(LoopbackListener, WaitEndsAtItsTimeout) {
  const vesk::test::LoopbackPortsLock ports;
  LoopbackListener listener(vesk::test::free_ports(3), /*timeout=*/0.2);
  const int port = listener.start();
  const int hanging = connect_to(port);  // an open connection does not hold the listener
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(listener.wait(), std::nullopt);
  // The margin of 0.01 s allows for small differences in timing. The upper bound of 2 s fails if
  // the open connection holds up the wait.
  EXPECT_GE(seconds_since(start), 0.19);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(port_is_free(port));
  ::close(hanging);
}
