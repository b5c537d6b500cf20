// The paragraph filter session against an in-process "reader-filter" function over real HTTPS:
// batches that follow the voice, "expired" and "order" with the fall-back, closing during a hung
// reply, and the facts of the wire format.
#include "reader/reader_filter.h"

#include "core/log.h"
#include "reader/reader_client_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>

using namespace std::chrono_literals;

namespace vesk::reader::filter {
namespace {

using test::Exchange;
using test::HttpsServer;

// Records what a session emits so the test thread can wait for it and count it. The list is
// touched only under the mutex, and the sink holds a plain pointer to this object, so an Events
// must outlive the session that emits into it.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<QString, Json>> list;

  FilterSession::Emit sink() {
    return [this](const QString& kind, const Json& payload) {
      {
        std::lock_guard lock(mutex);
        list.emplace_back(kind, payload);
      }
      // Notified after the inner block has released the mutex, so a woken waiter does not run
      // straight into a held lock.
      cv.notify_all();
    };
  }
  // Waits for an "end" event and returns its payload, or nullopt when the bound runs out. The
  // predicate scans the whole list, so an end recorded before the call is found at once. If there
  // were several, the last would win; tests that care about duplicates check count("end").
  std::optional<Json> wait_end(std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex);
    std::optional<Json> end;
    cv.wait_for(lock, bound, [&] {
      for (const auto& [k, p] : list) {
        if (k == "end") end = p;
      }
      return end.has_value();
    });
    return end;
  }
  int count(const QString& kind) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const auto& e) { return e.first == kind; }));
  }
  // Paragraphs the function's answers judged so far: once it reaches what was sent, the session
  // has handled every reply and is back to choosing what to send next.
  int judged() {
    std::lock_guard lock(mutex);
    int total = 0;
    for (const auto& [k, p] : list) {
      if (k == "judged") total += p.get<int>();
    }
    return total;
  }
  // Joins the appended texts with nothing between them, so each newline in an expected string was
  // put there by the session itself.
  QString appended() {
    std::lock_guard lock(mutex);
    QString out;
    for (const auto& [k, p] : list) {
      if (k == "append") out += QString::fromStdString(p["text"].get<std::string>());
    }
    return out;
  }
};

// Answers every paragraph of a request with `read`, then the summary.
void approve_all(Exchange& ex, const char* reading = "r1") {
  const auto body = json::parse(ex.request().body);
  ex.begin_stream(200, "application/x-ndjson");
  // Decisions echo the indices in the order they were sent; the session treats a gap in that order
  // as a failure.
  for (const Json& p : (*body)["paragraphs"]) ex.ndjson(Json{{"i", p["i"]}, {"read", true}}.dump());
  // A blank line in the stream, which the session has to pass over without taking it for a
  // decision or the summary.
  ex.ndjson("");
  // The summary reports one call per paragraph, so the totals in the final payload can be checked
  // against the number of paragraphs sent.
  ex.ndjson(Json{{"reading", reading}, {"calls", (*body)["paragraphs"].size()}, {"cost_usd", 0.001}, {"stop", nullptr}}.dump());
  ex.end();
}

// Sums over every request received, so a batch that is sent twice counts twice.
int paragraphs_sent(const HttpsServer& server) {
  int total = 0;
  for (const auto& r : server.requests()) total += static_cast<int>((*json::parse(r.body))["paragraphs"].size());
  return total;
}

// Polls every 5 ms until the condition holds or the bound passes. The last check after the loop
// catches a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Server, events and cancel event belong to the fixture, while each test holds its session as a
// local. The session is therefore destroyed first, and its sink and transport never outlive what
// they point to.
struct FilterTest : ::testing::Test {
  HttpsServer server;
  Events events;
  CancelEventPtr cancel = CancelEvent::make();
  std::unique_ptr<FilterSession> session(const std::string& path = "/functions/v1/reader-filter") {
    auto transport = std::make_shared<HttpTransport>(
        QString::fromStdString(server.url(path)), [] { return service::Headers{{"Authorization", "Bearer t"}}; },
        LINE_TIMEOUT, IDLE_REUSE, test::reader_client());
    FilterSession::Options o;
    o.emit_ = events.sink();
    o.cancel = cancel;
    o.transport = transport;
    return std::make_unique<FilterSession>(o);
  }
  // Feeds numbered paragraphs and then reports the end of the walk. Numbering starts at 1, so the
  // default flagged value of 0 marks no paragraph.
  static void walk(FilterSession& s, int count, int flagged = 0) {
    for (int i = 1; i <= count; ++i) s.paragraph(QString("Paragraph %1.").arg(i), RawFacts{}, i == flagged);
    s.finished(true);
  }
};

TEST(FilterFacts, WireFactsAndEligibility) {
  RawFacts start;
  start.x = 100;
  start.width = 500;
  RawFacts p;
  // Shares are rounded to two decimals, 0.456 becoming 0.46. The lists are cut as well: seven
  // roles to six, six classes to five, and a class name of 50 characters to 40.
  p.link_share = 0.456;
  p.roles = {"a", "b", "c", "d", "e", "f", "g"};
  p.classes = {QString(50, 'k'), "2", "3", "4", "5", "6"};
  p.x = 540;
  p.width = 200;  // centre 640: 40 px right of the start's right edge
  Json f = vab_facts(p, start);
  EXPECT_EQ(f["share_of_text_in_links"], 0.46);
  EXPECT_EQ(f["containers"].size(), 6u);
  EXPECT_EQ(f["css_classes"].size(), 5u);
  EXPECT_EQ(f["css_classes"][0].get<std::string>().size(), 40u);
  EXPECT_EQ(f["same_column_as_article_start"], true);
  // One pixel further moves the centre to 641, which is 41 from the right edge at 600, so the 40
  // px tolerance is shown to be inclusive.
  p.x = 541;
  EXPECT_EQ(vab_facts(p, start)["same_column_as_article_start"], false);
  // A share above 1 is clamped to 1.0. With the width reset below, the centre is x itself.
  p.link_share = 3;
  p.x = 20;
  p.width.reset();  // centre 20: within 40 px left of 100? no
  EXPECT_EQ(vab_facts(p, start)["share_of_text_in_links"], 1.0);
  EXPECT_EQ(vab_facts(p, start)["same_column_as_article_start"], false);
  // Exactly 40 px left of the start's left edge at 100, the inclusive limit on that side.
  p.x = 60;
  EXPECT_EQ(vab_facts(p, start)["same_column_as_article_start"], true);
  // Without a usable width for the start there is no column to compare with, so the fact is null,
  // meaning unknown, and not false.
  start.width = 0;
  EXPECT_TRUE(vab_facts(p, start)["same_column_as_article_start"].is_null());

  EXPECT_TRUE(eligible_process(QString("MSEDGE.EXE")));
  EXPECT_FALSE(eligible_process(QString("firefox.exe")));
  EXPECT_FALSE(eligible_process(QString()));
  EXPECT_FALSE(eligible_process(std::nullopt));
  RawFacts aside;
  aside.roles = {"complementary"};
  EXPECT_TRUE(is_comment(aside));
  RawFacts comments;
  comments.classes = {"main", "Article-Comments"};
  EXPECT_TRUE(is_comment(comments));
}

// Follows the limit on paragraphs sent ahead of the voice. Batches of 1, 32 and 7 make up the
// first 40; reading ten frees a fourth batch of ten. The remaining 50 of the 100 are never sent
// because the session is closed.
TEST_F(FilterTest, SendingFollowsTheVoice) {
  server.route("POST", "/functions/v1/reader-filter", [](Exchange& ex) { approve_all(ex); });
  auto s = session();
  ASSERT_TRUE(s->clicked("Title", "The clicked paragraph.", "Rest of it.", RawFacts{}));
  EXPECT_TRUE(s->used());
  walk(*s, 100);
  // Waits for judged paragraphs and not for sent ones: once all 40 are answered the session has
  // had its chance to send more, so the count below would expose an overrun.
  ASSERT_TRUE(eventually([&] { return events.judged() == 40; }));
  EXPECT_EQ(paragraphs_sent(server), 40) << "never more than 40 owed";
  const auto requests = server.requests();
  EXPECT_EQ((*json::parse(requests[0].body))["paragraphs"].size(), 1u) << "the first request carries one";
  EXPECT_TRUE((*json::parse(requests[0].body))["reading"].is_null());
  EXPECT_EQ((*json::parse(requests[1].body))["paragraphs"].size(), 32u);
  // The id given in the first answer is carried by the next request, which ties the batches into
  // one reading.
  EXPECT_EQ((*json::parse(requests[1].body))["reading"], "r1");
  EXPECT_EQ((*json::parse(requests[1].body))["before"], Json::array({"Paragraph 1."}));
  EXPECT_EQ(requests[1].connection, requests[0].connection) << "one kept connection serves the batches";

  s->progress(10);
  ASSERT_TRUE(eventually([&] { return events.judged() == 50; }));
  EXPECT_EQ(paragraphs_sent(server), 50) << "ten paragraphs read free ten more";
  EXPECT_TRUE(events.appended().startsWith("Rest of it.\nParagraph 1."));

  s->close();
  const auto end = events.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["status"], "cancelled");
  EXPECT_EQ((*end)["reason"], "cancelled");
  EXPECT_EQ((*end)["calls"], 50);
  EXPECT_TRUE(s->join(1.0));
  // The session has ended: what reached the function is final. Exactly the ten the voice freed went
  // out after the first forty, in one request starting at paragraph 41.
  const auto all = server.requests();
  EXPECT_EQ(paragraphs_sent(server), 50);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ((*json::parse(all[3].body))["paragraphs"][0]["i"], 41);
  EXPECT_EQ((*json::parse(all[3].body))["paragraphs"].size(), 10u);
  EXPECT_FALSE(s->end_now()) << "the end was given already";
  EXPECT_EQ(events.count("end"), 1);
}

// The first answer opens reading "r1" and every later request gets a 410. The session retries the
// same paragraphs once with a null reading, and the second 410 ends it as failed. Paragraphs 2 and
// 3 are then appended without a verdict.
TEST_F(FilterTest, ExpiredResendsOnceThenFallsBack) {
  std::atomic<int> calls{0};
  server.route("POST", "/functions/v1/reader-filter", [&](Exchange& ex) {
    // The counter is atomic because the handler runs while the test thread is busy elsewhere. The
    // post-increment yields 0 for the first request only.
    if (calls++ == 0) {
      approve_all(ex);
      return;
    }
    ex.respond(410, R"({"code": "expired"})");
  });
  auto s = session();
  ASSERT_TRUE(s->clicked("Title", "Clicked.", "", RawFacts{}));
  walk(*s, 3);
  const auto end = events.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["status"], "failed");
  EXPECT_EQ((*end)["reason"], "expired");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const Json second = *json::parse(requests[1].body);
  const Json third = *json::parse(requests[2].body);
  EXPECT_EQ(second["reading"], "r1");
  EXPECT_TRUE(third["reading"].is_null());
  EXPECT_EQ(second["paragraphs"], third["paragraphs"]);
  EXPECT_EQ(events.count("note"), 1);
  EXPECT_EQ(events.appended(), "\nParagraph 1.\nParagraph 2.\nParagraph 3.") << "the fall-back reads the rest";
}

TEST_F(FilterTest, DecisionsOutOfOrderFallBackUpToTheUnfilteredStop) {
  std::vector<QString> logged;
  std::mutex log_mutex;
  const int observer = log::add_observer([&](log::Level level, const QString& m) {
    std::lock_guard lock(log_mutex);
    if (level >= log::Level::Warning) logged.push_back(m);
  });
  std::atomic<int> calls{0};
  server.route("POST", "/functions/v1/reader-filter", [&](Exchange& ex) {
    if (calls++ == 0) {
      approve_all(ex);
      return;
    }
    ex.begin_stream(200, "application/x-ndjson");
    // Approves 2, skips 3, then jumps to 5 while 4 is still due, which breaks the order. The
    // verdicts before the gap stand, so 3 stays out; 4 and 5 come from the fall-back, which halts
    // before the flagged paragraph 6.
    for (int i : {2, 3, 5}) ex.ndjson(Json{{"i", i}, {"read", i != 3}}.dump());
    ex.ndjson(R"({"reading": "r2", "calls": 4, "cost_usd": 0.1})");
    ex.end();
  });
  auto s = session();
  ASSERT_TRUE(s->clicked("Title", "Clicked.", "", RawFacts{}));
  walk(*s, 7, /*flagged=*/6);
  const auto end = events.wait_end();
  // Removed ahead of the assertions below, since a failing ASSERT returns from the test and the
  // observer refers to locals of this function.
  log::remove_observer(observer);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["status"], "failed");
  EXPECT_EQ((*end)["reason"], "order");
  EXPECT_EQ(events.appended(), "\nParagraph 1.\nParagraph 2.\nParagraph 4.\nParagraph 5.");
  EXPECT_TRUE(s->stopped());
  std::lock_guard lock(log_mutex);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "reader filter failed: order (status None)"), logged.end());
}

TEST_F(FilterTest, CloseDuringAHungReplyReturnsAtOnceAndEndsCancelled) {
  server.route("POST", "/functions/v1/reader-filter", [](Exchange& ex) {
    ex.begin_stream(200, "application/x-ndjson");
    ex.hang(10s);
  });
  auto s = session();
  ASSERT_TRUE(s->clicked("Title", "Clicked.", "", RawFacts{}));
  walk(*s, 3);
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  // The request has arrived, but the session may not be reading the reply yet; the pause makes it
  // likely that close() meets a blocked read.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  s->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms) << "close never waits";
  const auto end = events.wait_end(2s);
  ASSERT_TRUE(end);
  // Far below the server's 10 s hang, so the end can only come from the read being interrupted,
  // not from the reply finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ((*end)["status"], "cancelled");
  EXPECT_EQ((*end)["reason"], "cancelled");
  // No summary arrived to state a cost, so the single paragraph of the first batch is charged at
  // the estimated price per question.
  EXPECT_NEAR((*end)["cost"].get<double>(), PRICE_PER_QUESTION, 1e-12) << "the batch in flight is costed";
  EXPECT_EQ(events.count("note"), 0);
  EXPECT_TRUE(s->join(1.0));
}

// Each case approves paragraph 1 at a cost of 0.001 and lets the second request, carrying
// paragraphs 2 and 3, end the session. Limits and streaks count as completed; a provider failure
// or a missing summary counts as failed.
TEST_F(FilterTest, TheFunctionsStopsEndTheSession) {
  struct Case {
    const char* name;
    int status;
    std::string reply;  // the second request's answer; the first approves its one paragraph
    const char* end_status;
    const char* reason;
    double cost;
  };
  // The expected costs build on that first 0.001. A refusal or a summary without a cost adds
  // nothing, and a negative cost of -1 is ignored. The provider failure adds its 0.5, giving
  // 0.501. A reply cut off before its summary is estimated at two questions.
  const Case cases[] = {
      {"limit refusal", 429, R"({"code": "limit"})", "completed", "limit", 0.001},
      {"limit stop", 200, R"({"i": 2, "read": false})" "\n" R"({"reading": "", "calls": 1, "cost_usd": -1, "stop": "limit"})",
       "completed", "limit", 0.001},
      {"streak stop", 200, R"({"reading": null, "stop": "streak"})", "completed", "streak", 0.001},
      {"provider failure", 200, R"({"reading": "r2", "cost_usd": 0.5, "stop": "failed"})", "failed", "provider", 0.501},
      {"no summary", 200, R"({"i": 2})", "failed", "truncated", 0.001 + 2 * PRICE_PER_QUESTION},
  };
  for (const Case& c : cases) {
    // A new server and counter per case, so "first request" means the same in each. They and the
    // event list are declared before the session and so outlive it.
    HttpsServer own;
    std::atomic<int> calls{0};
    own.route("POST", "/f", [&](Exchange& ex) {
      if (calls++ == 0) {
        approve_all(ex);
      } else if (c.status != 200) {
        ex.respond(c.status, c.reply);
      } else {
        ex.respond(200, c.reply, "application/x-ndjson");
      }
    });
    Events local;
    FilterSession::Options o;
    o.emit_ = local.sink();
    o.transport = std::make_shared<HttpTransport>(QString::fromStdString(own.url("/f")), [] { return service::Headers{}; },
                                                  LINE_TIMEOUT, IDLE_REUSE, test::reader_client());
    FilterSession s(o);
    ASSERT_TRUE(s.clicked("T", "Clicked.", "", RawFacts{}));
    walk(s, 3);
    const auto end = local.wait_end();
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ((*end)["status"], c.end_status) << c.name;
    EXPECT_EQ((*end)["reason"], c.reason) << c.name;
    EXPECT_NEAR((*end)["cost"].get<double>(), c.cost, 1e-12) << c.name;
    // Holds for the completed cases as well as for the failed ones.
    EXPECT_TRUE(s.stopped()) << c.name;
    EXPECT_TRUE(s.join(2.0));
  }
}

TEST_F(FilterTest, RunsAreHandedOnAtTheirLengthAndAtEverySkip) {
  server.route("POST", "/functions/v1/reader-filter", [](Exchange& ex) {
    const auto body = json::parse(ex.request().body);
    ex.begin_stream(200, "application/x-ndjson");
    for (const Json& p : (*body)["paragraphs"]) ex.ndjson(Json{{"i", p["i"]}, {"read", p["i"] != 4}}.dump());
    ex.ndjson(R"({"reading": "r", "calls": 1, "cost_usd": 0})");
    ex.end();
  });
  auto s = session();
  ASSERT_TRUE(s->clicked("T", "Clicked.", "", RawFacts{}));
  // Each paragraph is 300 characters and is appended with a leading newline, hence 301 for one and
  // 602 for two.
  for (int i = 1; i <= 6; ++i) s->paragraph(QString(300, QChar('a' + i)), RawFacts{}, false);
  // Two judged events mean that both batches, paragraph 1 and then 2 to 6, are answered. Finishing
  // the walk sooner could let a batch carry the end, and no separate closing request would be
  // needed.
  ASSERT_TRUE(eventually([&] { return events.count("judged") == 2; }));
  s->finished(true);  // the walk ends after everything was sent: a closing request follows
  ASSERT_TRUE(events.wait_end());
  std::vector<std::pair<int, int>> appends;  // (characters, last paragraph)
  {
    // The list is read directly here, so the lock that the helper methods normally take must be
    // held.
    std::lock_guard lock(events.mutex);
    for (const auto& [k, p] : events.list) {
      if (k == "append") appends.emplace_back(QString::fromStdString(p["text"].get<std::string>()).size(), p["paragraph"].get<int>());
    }
  }
  // 1 alone (its batch ends), 2 and 3 together (602 characters), 4 skipped hands on nothing new, 5 and 6 together.
  const std::vector<std::pair<int, int>> expected = {{301, 1}, {602, 3}, {602, 6}};
  EXPECT_EQ(appends, expected);
  const auto last = *json::parse(server.requests().back().body);
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_TRUE(last["paragraphs"].empty()) << "a closing request ends a reading the function knows";
  EXPECT_TRUE(last["before"].empty());
  EXPECT_EQ(last["reading"], "r");
  EXPECT_EQ(last["last"], true);
}

// end_now() hands the end payload to the caller, and the session must then not emit an end of its
// own. The server never answers, so the session is still busy when the end is claimed.
TEST_F(FilterTest, EndNowBeforeTheThreadsEndSuppressesIt) {
  server.route("POST", "/functions/v1/reader-filter", [](Exchange& ex) { ex.hang(10s); });
  auto s = session();
  EXPECT_FALSE(s->end_now()) << "an unused session has no end";
  ASSERT_TRUE(s->clicked("T", "Clicked.", "", RawFacts{}));
  walk(*s, 2);
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  const auto payload = s->end_now();
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["status"], "cancelled");
  EXPECT_EQ((*payload)["reason"], "cancelled");
  // Claiming the end is followed by a close to break off the hung request. Joining before the
  // count matters: after it, no late "end" can slip in unseen.
  s->close();
  EXPECT_TRUE(s->join(1.0));
  EXPECT_EQ(events.count("end"), 0);
}

// Both warm-ups share one client, yet must arrive on different connections. The requests are
// inspected directly afterwards, so warm() has to have finished its exchange when it returns.
TEST_F(FilterTest, WarmingSendsOneOptionsRequestOnAConnectionOfItsOwn) {
  server.route("OPTIONS", "/functions/v1/reader-filter", [](Exchange& ex) {
    ex.respond(200, std::string(4096, 'x'), "text/plain");  // more than the warm-up reads
  });
  auto client = test::reader_client();
  const QString url = QString::fromStdString(server.url("/functions/v1/reader-filter"));
  const auto start = std::chrono::steady_clock::now();
  warm(url, 3.0, client);
  warm(url, 3.0, client);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "OPTIONS");
  EXPECT_NE(requests[0].connection, requests[1].connection) << "each warm-up connection is closed";
  // It returns nothing to check; the test passes as long as no exception escapes.
  warm("https://127.0.0.1:1/x", 0.5, client);  // a failure is ignored
}

TEST_F(FilterTest, ServerCodesAreMappedAndUnsafeAddressesRefused) {
  // The code in the reply is not one the session knows, so the reason becomes the fixed word
  // "upstream" and the server's own text is not passed on.
  server.reply("POST", "/functions/v1/reader-filter", 500, R"({"code": "<provider text>"})");
  auto s = session();
  ASSERT_TRUE(s->clicked("Title", "Clicked.", "", RawFacts{}));
  walk(*s, 1);
  auto end = events.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["reason"], "upstream");

  // Plain http off loopback would carry the bearer token and page text in the clear.
  HttpTransport transport("http://example.com/functions/v1/reader-filter", [] { return service::Headers{}; });
  try {
    transport.post(Json::object(), [](const Json&) { return true; });
    // Reached only if post() returns normally, which would mean the address had been accepted.
    ADD_FAILURE();
  } catch (const FilterError& e) {
    EXPECT_EQ(e.code, "network");
  }

  // A comment area is declined: no thread, no end.
  Events other;
  FilterSession::Options o;
  o.emit_ = other.sink();
  o.url = QString::fromStdString(server.url("/x"));
  FilterSession declined(o);
  RawFacts facts;
  facts.classes = {"article-comments"};
  // The refusal comes before anything is emitted: even the rest of the clicked paragraph is not
  // appended, and end_now() has no payload to give.
  EXPECT_FALSE(declined.clicked("T", "C", "rest", facts));
  EXPECT_TRUE(declined.declined());
  EXPECT_FALSE(declined.end_now());
  EXPECT_EQ(other.count("append"), 0);
}

}  // namespace
}  // namespace vesk::reader::filter
