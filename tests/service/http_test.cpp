// The HTTP client against the in-process server: verification, the loopback rule, keep-alive, time
// and size bounds, streaming and aborting.
#include "service/http.h"

#include "service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
namespace http = vesk::service::http;
using vesk::test::Exchange;
using vesk::test::HttpsServer;
using vesk::test::TestCa;

namespace {

// Sends the request and returns the kind of the transport error; a reply, if one comes, is
// dropped. Exceptions of another type are not caught and fail the test.
http::FailureKind failure_of(http::Client& client, const http::Request& request) {
  try {
    client.send(request);
  } catch (const http::TransportError& e) {
    return e.kind();
  }
  // The recorded failure matters because the value returned next is a real kind: a test that
  // expects `io` would otherwise pass although the request had succeeded.
  ADD_FAILURE() << "no failure for " << request.url;
  return http::FailureKind::io;
}

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// span.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(HttpUrlPolicy, PlainHttpOnlyForLoopbackHosts) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com/functions/v1/me", true},
      {"https://127.0.0.1:9/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.200.3.4/x", true},
      {"http://localhost:1/x", true},
      {"http://LOCALHOST/x", true},
      {"http://[::1]:5/x", true},
      {"http://example.com/x", false},
      {"http://10.1.2.3/x", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://vesk-test.localhost/x", false},
      {"http://[::2]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"ws://127.0.0.1/x", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    // Starts as true because check_url reports permission by returning normally; only the handler
    // below clears it.
    bool allowed = true;
    try {
      http::check_url(c.url);
    } catch (const http::TransportError& e) {
      allowed = false;
      EXPECT_EQ(e.kind(), http::FailureKind::refused) << c.url;
    }
    EXPECT_EQ(allowed, c.allowed) << c.url;
  }
}

TEST(HttpClient, RefusesPlainHttpOffLoopbackBeforeSending) {
  // "*.localhost" names reach this machine's server if they were ever sent; they must not be.
  HttpsServer server(HttpsServer::Options{.tls = false});
  // The reply is in place so that a request slipping through would succeed, and failure_of would
  // then report the missing failure.
  server.reply("POST", "/x", 200, "{}");
  http::Client client;
  http::Request request;
  request.method = "POST";
  request.url = "http://vesk-test.localhost:" + std::to_string(server.port()) + "/x";
  request.body = R"({"secret": "body"})";
  EXPECT_EQ(failure_of(client, request), http::FailureKind::refused);
  // Stricter than the request count: not even a TCP connection may have been opened, so the URL is
  // checked before connecting.
  EXPECT_EQ(server.connections_accepted(), 0);
  EXPECT_EQ(server.request_count(), 0u);

  request.url = server.url("/x");  // plain http on 127.0.0.1 is fine
  EXPECT_EQ(client.send(request).status, 200);
}

// Three exchanges run one after another on a single client. Each reads its reply to the end before
// the next starts, which is what lets the one connection serve all three.
TEST(HttpClient, HttpsRoundTripKeepsTheConnectionAlive) {
  HttpsServer server;
  server.route("POST", "/echo", [](Exchange& ex) {
    // Sends the body and one request header back, so each round proves that its own data went both
    // ways and was not left over from the round before.
    ex.respond(201, ex.request().body, "application/json", {{"X-Seen", ex.request().header("X-Test").value_or("")}});
  });
  auto client = vesk::test::trusting_client();
  for (int i = 0; i < 3; ++i) {
    http::Request request;
    request.method = "POST";
    request.url = server.url("/echo?n=" + std::to_string(i));
    request.headers = {{"X-Test", "value " + std::to_string(i)}, {"Content-Type", "application/json"}};
    request.body = "{\"i\": " + std::to_string(i) + "}";
    const http::Response response = client->send(request);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, *request.body);
    // The header was sent as "X-Seen" and is looked up in lower case, since HTTP header names do
    // not depend on case.
    EXPECT_EQ(http::header_value(response.headers, "x-seen"), "value " + std::to_string(i));
  }
  const auto requests = server.requests();
  // Stops the test when the count is wrong, because the lines below index the third request.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/echo");
  EXPECT_EQ(requests[2].query, "n=2");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  // With an Expect header a client may hold back the body until the server answers with an interim
  // reply, which would slow small posts.
  EXPECT_FALSE(requests[2].has_header("Expect"));
  EXPECT_EQ(server.connections_accepted(), 1) << "the pooled connection is reused";
}

TEST(HttpClient, UntrustedCertificateFailsBeforeAnyRequestLeaves) {
  const TestCa other;  // the client trusts a CA that did not sign the server's certificate
  HttpsServer server;
  // With a working reply registered, the wrong outcome would be a clean 200, which failure_of
  // reports as a missing failure.
  server.reply("POST", "/x", 200, "{}");
  auto client = vesk::test::trusting_client(other);
  http::Request request;
  request.method = "POST";
  request.url = server.url("/x");
  request.body = R"({"password": "hunter2"})";
  EXPECT_EQ(failure_of(*client, request), http::FailureKind::tls);
  EXPECT_EQ(server.request_count(), 0u);

  // The system's store does not know the test CA either.
  http::Client system_store;
  EXPECT_EQ(failure_of(system_store, request), http::FailureKind::tls);
  EXPECT_EQ(server.request_count(), 0u);
  // Shows that the client did reach the server and that the exchange ended in the handshake, not
  // in a failed connect.
  EXPECT_GE(server.handshakes_failed(), 1);
}

TEST(HttpClient, CertificateForAnotherHostFailsBeforeAnyRequestLeaves) {
  // A CA the client trusts, but a server certificate that names another host.
  const TestCa elsewhere("DNS:elsewhere.example");
  // The server keeps using the CA it is pointed to, so the CA is declared first and thus destroyed
  // after it.
  HttpsServer server(HttpsServer::Options{.ca = &elsewhere});
  server.reply("POST", "/x", 200, "{}");
  // Trusting the signing CA leaves the host name as the only thing wrong, which separates this
  // test from the one before.
  auto client = vesk::test::trusting_client(elsewhere);
  http::Request request;
  request.method = "POST";
  request.url = server.url("/x");
  request.body = R"({"password": "hunter2"})";
  EXPECT_EQ(failure_of(*client, request), http::FailureKind::tls);
  // The same server under its other loopback name; the certificate names neither, so both attempts
  // must fail.
  request.url = "https://localhost:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(failure_of(*client, request), http::FailureKind::tls);
  EXPECT_EQ(server.request_count(), 0u);
}

// Callers tell failures apart by kind, so each way a connection can go wrong is provoked on its
// own: nothing listening, a server that stays silent, and one that drops the exchange after
// accepting it.
TEST(HttpClient, ConnectionFailuresHaveTheirKinds) {
  auto client = vesk::test::trusting_client();
  HttpsServer server;
  server.route("GET", "/hang", [](Exchange& ex) { ex.hang(5s); });
  server.route("GET", "/drop", [](Exchange& ex) { ex.drop(); });

  http::Request refused;
  refused.url = "https://127.0.0.1:" + std::to_string(vesk::test::closed_port()) + "/";
  EXPECT_EQ(failure_of(*client, refused), http::FailureKind::connect);

  http::Request hang;
  hang.url = server.url("/hang");
  hang.timeout = 0.3;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(*client, hang), http::FailureKind::timeout);
  // The handler would hold on for 5 seconds, so ending within 2 shows that the 0.3 second timeout
  // took effect, with room for a slow machine.
  EXPECT_LT(seconds_since(start), 2.0);

  http::Request drop;
  drop.url = server.url("/drop");
  EXPECT_EQ(failure_of(*client, drop), http::FailureKind::io);
}

// The limit is inclusive: a reply of 5000 bytes fails at 4999 and passes at 5000. The second send
// also shows that the client remains usable after it has broken off a reply.
TEST(HttpClient, ReplyBodiesAreBounded) {
  HttpsServer server;
  const std::string big(5000, 'x');
  server.reply("GET", "/sized", 200, big, "text/plain");
  server.route("GET", "/chunked", [&](Exchange& ex) {
    ex.begin_stream(200, "text/plain");
    // Five pieces of 1000 bytes reach the same 5000 as the sized reply, but no single piece
    // exceeds the limit; the client has to add them up as they come.
    for (int i = 0; i < 5; ++i) ex.send(std::string(1000, 'y'));
    ex.end();
  });
  auto client = vesk::test::trusting_client();
  for (const char* path : {"/sized", "/chunked"}) {
    http::Request request;
    request.url = server.url(path);
    request.max_reply_bytes = 4999;
    EXPECT_EQ(failure_of(*client, request), http::FailureKind::too_large) << path;
    request.max_reply_bytes = 5000;
    EXPECT_EQ(client->send(request).body.size(), 5000u) << path;
  }
}

TEST(HttpClient, StreamsChunksAsTheyArrive) {
  HttpsServer server;
  server.route("POST", "/ndjson", [](Exchange& ex) {
    ex.begin_stream(200, "application/x-ndjson");
    ex.ndjson(R"({"n": 1})");
    // The pause keeps the two lines from being read together, which the later check on the number
    // of pieces relies on.
    ex.delay(20ms);
    ex.ndjson(R"({"n": 2})");
    ex.end();
  });
  server.route("GET", "/sse", [](Exchange& ex) {
    // Covers a stream sent without chunked framing, next to the chunked one above.
    ex.begin_stream(200, "text/event-stream", /*chunked=*/false);
    ex.sse("one", "note");
    // A line break inside the data becomes a second "data:" line, as the expected text further
    // down shows.
    ex.sse("two\nlines");
    ex.end();
  });
  auto client = vesk::test::trusting_client();

  std::vector<std::string> pieces;
  long status_at_head = 0;
  http::Request ndjson;
  ndjson.method = "POST";
  ndjson.url = server.url("/ndjson");
  ndjson.body = "{}";
  // The pieces must still be empty here, which proves that the status is known before the first
  // part of the body is handed over. Returning true lets the exchange go on.
  ndjson.on_head = [&](const http::Head& head) {
    status_at_head = head.status;
    EXPECT_TRUE(pieces.empty());
    return true;
  };
  ndjson.on_chunk = [&](std::string_view piece) {
    // Copies the bytes into a string of its own, so nothing depends on the view once the callback
    // has returned.
    pieces.emplace_back(piece);
    return true;
  };
  const http::Response response = client->send(ndjson);
  EXPECT_EQ(status_at_head, 200);
  EXPECT_EQ(response.status, 200);
  // With a chunk callback set, the body goes there only and is not collected a second time in the
  // response.
  EXPECT_TRUE(response.body.empty());
  std::string joined;
  for (const auto& p : pieces) joined += p;
  // Compared after joining, since the network decides where the pieces are cut; only the order and
  // the bytes are fixed.
  EXPECT_EQ(joined, "{\"n\": 1}\n{\"n\": 2}\n");
  EXPECT_GE(pieces.size(), 2u) << "the delayed line arrives as its own chunk";

  http::Request sse;
  sse.url = server.url("/sse");
  EXPECT_EQ(client->send(sse).body, "event: note\ndata: one\n\ndata: two\ndata: lines\n\n");

  // A reader that has seen enough stops the exchange; that is no failure.
  http::Request early = ndjson;
  // The copied head callback expects `pieces` to be empty, which no longer holds after the first
  // exchange, so it has to be cleared.
  early.on_head = nullptr;
  // Returning false on the first piece ends the exchange; send then returns normally with
  // `stopped` set instead of throwing.
  early.on_chunk = [](std::string_view) { return false; };
  EXPECT_TRUE(client->send(early).stopped);
}

// The server sends one event and then goes silent. Two ways out are tested: a switch thrown from
// another thread, and a bound on the time between reads.
TEST(HttpClient, AbortAndIdleTimeEndAStalledStream) {
  HttpsServer server;
  server.route("GET", "/stall", [](Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    ex.sse("first");
    ex.hang(5s);
  });
  auto client = vesk::test::trusting_client();

  auto abort = std::make_shared<http::Abort>();
  // Written by the chunk callback and read by the aborting thread, hence atomic.
  std::atomic<bool> first{false};
  http::Request request;
  request.url = server.url("/stall");
  request.timeout = 0;  // a stream has no overall bound
  request.abort = abort;
  request.on_chunk = [&](std::string_view) {
    first = true;
    return true;
  };
  std::thread aborter([&] {
    // Waits until the stream has started, so that the abort hits a running exchange. The wait is
    // limited to 400 rounds of 5 ms, about 2 seconds, after which the abort comes anyway and the
    // test cannot hang here.
    for (int i = 0; i < 400 && !first; ++i) std::this_thread::sleep_for(5ms);
    abort->abort();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(*client, request), http::FailureKind::aborted);
  aborter.join();
  EXPECT_TRUE(first);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(failure_of(*client, request), http::FailureKind::aborted) << "a thrown switch stays thrown";

  http::Request idle;
  idle.url = server.url("/stall");
  idle.timeout = 0;
  // With the overall timeout turned off, only this bound can end the exchange before the server's
  // 5 seconds are over.
  idle.idle_timeout = 0.2;
  idle.on_chunk = [](std::string_view) { return true; };
  const auto idle_start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(*client, idle), http::FailureKind::timeout);
  EXPECT_LT(seconds_since(idle_start), 2.0);
}

// The mapping changes only where the connection goes. The Host header and the certificate check
// keep the name from the URL, so a local server can stand in for a named host if its certificate
// carries that name.
TEST(HttpClient, AConnectToMappingReachesALoopbackServerUnderTheHostsOwnName) {
  const TestCa named("DNS:downloads.vesk.test");
  HttpsServer server(HttpsServer::Options{.ca = &named});
  server.reply("GET", "/downloads/release.json", 200, "{}");
  // Reads as host, port, target host, target port. The URL gives no port, so the 443 on the left
  // is the https default that the mapping has to match.
  const std::string mapping = "downloads.vesk.test:443:127.0.0.1:" + std::to_string(server.port());
  http::ClientOptions options;
  options.ca_bundle = named.ca_path_utf8();
  options.connect_to = {mapping};
  http::Client client(options);
  http::Request request;
  request.url = "https://downloads.vesk.test/downloads/release.json";
  EXPECT_EQ(client.send(request).status, 200);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "downloads.vesk.test");

  // The certificate is still checked for the name asked, not for where the connection went.
  HttpsServer loopback_only;
  http::ClientOptions other = options;
  // The client now trusts the CA behind the second server, so the failure can only come from the
  // name: the URL asks for downloads.vesk.test, and that certificate does not carry it.
  other.ca_bundle = TestCa::shared().ca_path_utf8();
  other.connect_to = {"downloads.vesk.test:443:127.0.0.1:" + std::to_string(loopback_only.port())};
  http::Client mistaken(other);
  EXPECT_EQ(failure_of(mistaken, request), http::FailureKind::tls);
  EXPECT_EQ(loopback_only.request_count(), 0u);
}

TEST(HttpClient, FreshAndClosingExchangesLeaveNoConnectionInThePool) {
  HttpsServer server;
  server.reply("GET", "/x", 200, "{}");
  auto client = vesk::test::trusting_client();
  // Returns the server's number for the connection that carried the request, so the checks below
  // can tell reuse from a new connection without looking into the client.
  auto send = [&](bool fresh, bool close_after) {
    http::Request request;
    request.url = server.url("/x");
    request.fresh_connection = fresh;
    request.close_after = close_after;
    EXPECT_EQ(client->send(request).status, 200);
    return server.requests().back().connection;
  };
  const int pooled = send(false, false);
  const int fresh = send(true, false);
  EXPECT_NE(fresh, pooled) << "a fresh exchange never takes the pooled connection";
  EXPECT_EQ(send(false, false), pooled) << "nor does it replace the pooled one";
  EXPECT_EQ(send(false, true), pooled) << "closing after reuse still takes the kept connection";
  const int after_close = send(false, false);
  EXPECT_NE(after_close, pooled) << "the connection closed after its exchange is not kept";
  // The three are the pooled one, the fresh one, and the one opened after the pooled one had been
  // closed.
  EXPECT_EQ(server.connections_accepted(), 3);

  // A replacing exchange opens a new connection, and that one is kept.
  http::Request replacing;
  replacing.url = server.url("/x");
  replacing.replace_connection = true;
  // A second client has a pool of its own, so its first exchange cannot pick up the connection the
  // first client still holds.
  auto other = vesk::test::trusting_client();
  other->send(replacing);
  const int replaced = server.requests().back().connection;
  EXPECT_NE(replaced, after_close);
  other->send(replacing);
  EXPECT_NE(server.requests().back().connection, replaced) << "it never reuses";
  const int kept = server.requests().back().connection;
  http::Request plain;
  plain.url = server.url("/x");
  other->send(plain);
  // Both connections opened by the replacing exchanges are accepted here, as the test does not fix
  // which of them the pool hands out. The total of five then proves that the plain request opened
  // none: three before, two replacing.
  EXPECT_TRUE(server.requests().back().connection == kept || server.requests().back().connection == replaced)
      << "but what it opened stays for the next exchange";
  EXPECT_EQ(server.connections_accepted(), 5);
}

// The flag has to wake a read that is already waiting; checking it only between pieces would leave
// the client blocked until the next byte or the idle bound.
TEST(HttpClient, ACancelFlagEndsABlockedReadAtOnce) {
  HttpsServer server;
  server.route("GET", "/stall", [](Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    ex.sse("first");
    ex.hang(5s);
  });
  auto client = vesk::test::trusting_client();

  auto cancel = vesk::CancelEvent::make();
  std::atomic<bool> first{false};
  http::Request request;
  request.url = server.url("/stall");
  request.timeout = 0;
  // Longer than the server's 5 second stall, so the idle bound cannot be what ends the exchange.
  request.idle_timeout = 20;
  request.cancel = cancel;
  request.on_chunk = [&](std::string_view) {
    first = true;
    return true;
  };
  std::chrono::steady_clock::time_point set_at;
  std::thread setter([&] {
    for (int i = 0; i < 400 && !first; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(30ms);  // the client is now blocked waiting for the next byte
    set_at = std::chrono::steady_clock::now();
    cancel->set();
  });
  EXPECT_EQ(failure_of(*client, request), http::FailureKind::aborted);
  const double after_set = seconds_since(set_at);
  setter.join();
  EXPECT_TRUE(first);
  // A tenth of a second is far below both the stall and the idle bound, so only the flag explains
  // an end this early.
  EXPECT_LT(after_set, 0.1);

  // A flag set before the exchange sends nothing at all.
  const std::size_t before = server.request_count();
  // The request still carries the flag set above, and so it fails before anything is sent.
  EXPECT_EQ(failure_of(*client, request), http::FailureKind::aborted);
  EXPECT_EQ(server.request_count(), before);
}

// Three time bounds are kept apart: the overall one is off, one covers the wait for the head, and
// one covers each read after it. The first route is slow to begin, the second falls silent after
// beginning.
TEST(HttpClient, TheHeadHasABoundOfItsOwnApartFromEachRead) {
  HttpsServer server;
  server.route("GET", "/late-head", [](Exchange& ex) {
    ex.delay(400ms);
    ex.begin_stream(200, "text/plain");
    for (int i = 0; i < 3; ++i) {
      ex.delay(150ms);
      ex.send("piece\n");
    }
    ex.end();
  });
  server.route("GET", "/stall-after-head", [](Exchange& ex) {
    ex.begin_stream(200, "text/plain");
    ex.hang(5s);
  });
  auto client = vesk::test::trusting_client();
  http::Request request;
  request.url = server.url("/late-head");
  request.timeout = 0;
  request.idle_timeout = 0.3;  // shorter than the head's delay, longer than the gaps between pieces

  // The head comes after 400 ms, so a bound of 200 ms must fail. The check below allows 0.39
  // seconds, just under the server's delay.
  request.head_timeout = 0.2;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(*client, request), http::FailureKind::timeout);
  EXPECT_LT(seconds_since(start), 0.39) << "the head bound ended it, not the server";

  request.head_timeout = 2.0;  // the per-read bound does not count while the head is awaited
  // The head takes 400 ms, longer than the 300 ms idle bound, and still passes. The pieces are 150
  // ms apart and stay within that bound, although together they take longer than it.
  EXPECT_EQ(client->send(request).body, "piece\npiece\npiece\n");

  // Here the head comes at once, so the 2 second head bound is met and the 300 ms read bound has
  // to end the silence.
  request.url = server.url("/stall-after-head");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(*client, request), http::FailureKind::timeout);
  EXPECT_LT(seconds_since(start), 2.0) << "after the head, each read has its own bound";
}

TEST(HttpClient, AKeptConnectionIdleTooLongIsReplaced) {
  HttpsServer server;
  server.reply("GET", "/x", 200, "{}");
  auto client = vesk::test::trusting_client();
  http::Request request;
  request.url = server.url("/x");
  // Counted in seconds: the two sends in a row fall well within it, and the pause of 2.1 seconds
  // is more than twice as long.
  request.max_idle_age = 1;
  client->send(request);
  client->send(request);
  EXPECT_EQ(server.connections_accepted(), 1) << "a fresh kept connection is reused";
  std::this_thread::sleep_for(2100ms);
  client->send(request);
  EXPECT_EQ(server.connections_accepted(), 2) << "one idle past its age is not";
}

// A server may close a kept connection at any time, and the client learns of it only when it wants
// to use it again. The caller must not notice: the second send succeeds over a new connection.
TEST(HttpClient, ADroppedKeptConnectionIsRetriedOnANewOne) {
  HttpsServer server;
  // The first reply promises keep-alive, then the server closes the connection anyway.
  server.route("GET", "/x", [](Exchange& ex) {
    if (ex.request().connection == 1) {
      // HTTP/1.1 keeps a connection open unless told otherwise, and this head has no Connection
      // header, so the client has reason to keep it. The Content-Length of 2 matches the body,
      // which makes the reply complete.
      ex.raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}");
    } else {
      ex.respond(200, "{}");
    }
  });
  auto client = vesk::test::trusting_client();
  http::Request request;
  request.url = server.url("/x");
  EXPECT_EQ(client->send(request).status, 200);
  std::this_thread::sleep_for(50ms);  // the close reaches the client first
  EXPECT_EQ(client->send(request).status, 200);
  EXPECT_EQ(server.connections_accepted(), 2);
  // The request that was answered last came in on the second connection, so the reply was not
  // taken from the first.
  EXPECT_EQ(server.requests().back().connection, 2);
}

// Pieces may be cut anywhere, even between the two characters of a line break, and the splitter
// has to carry the rest over. The bound applies to a line as a whole, however many pieces it is
// spread over.
TEST(HttpLineSplitter, CutsPiecesIntoBoundedLines) {
  struct Case {
    std::vector<std::string> pieces;
    std::size_t bound;
    std::vector<std::string> lines;
    bool overflowed;
  };
  // In the second row the carriage return ends one piece and the line feed starts the next, yet
  // the line comes out without either; "data: [DONE]" is exactly 12 characters and just fits. In
  // the fourth row 4 and 5 characters join to 9, over the bound of 8, and the later "after" is not
  // delivered either.
  const Case cases[] = {
      {{"a\nb", "c\r\n", "\n", "last"}, 8, {"a", "bc", "", "last"}, false},
      {{"da", "ta: {}\r", "\ndata: [DONE]\n"}, 12, {"data: {}", "data: [DONE]"}, false},
      {{"12345678\r\n"}, 8, {"12345678"}, false},  // the bound counts the line without its break
      {{"1234", "56789\n", "after\n"}, 8, {}, true},
      {{"ok\n", "123456789"}, 8, {"ok"}, true},  // an unterminated last line is bounded too
      {{"123456789\r\n"}, 8, {}, true},
  };
  for (const Case& c : cases) {
    http::LineSplitter splitter(c.bound);
    std::vector<std::string> lines;
    auto on_line = [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    };
    for (const std::string& piece : c.pieces) splitter.feed(piece, on_line);
    // Hands over a last line that had no line break, such as "last" in the first row.
    splitter.finish(on_line);
    EXPECT_EQ(lines, c.lines) << c.pieces[0];
    EXPECT_EQ(splitter.overflowed(), c.overflowed) << c.pieces[0];
  }

  // A reader that has what it needs stops the splitter.
  http::LineSplitter splitter(100);
  int seen = 0;
  // The callback returns true for "a" and false for "b", so feed returns false and "c" is not
  // delivered.
  EXPECT_FALSE(splitter.feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  // A stop asked for by the reader must not look like an overlong line, since both cut the input
  // short.
  EXPECT_FALSE(splitter.overflowed());
}
