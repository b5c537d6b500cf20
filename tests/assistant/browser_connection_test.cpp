// The browser connection through the stand-in native host and the test browser on real pipes: a tab
// bound to its one marked Chrome window and connected, and every way the verification fails (two
// marked windows, the marker too late, the browser not in front, a captcha, ...), the states each
// step emits, the late result of a closed connection, and no reconnection after a failure.
#include "browser_link_fixture.h"

#include "assistant/ui/browser_setup.h"
#include "records/storage.h"

#include <QSignalSpy>

#include <atomic>
#include <mutex>
#include <thread>

namespace vesk::assistant {
namespace {

using testing::BROWSER_ORIGIN;
using testing::CHROME;

// Adds to the simulated desktop what the tests here share: a recorder of emitted states and
// helpers that take a connection as far as a running verification. The recorder belongs to the
// fixture and connections are locals of the test bodies, so a connection is gone before the vector
// its signal writes to.
class Connection : public testing::BrowserLink {
 protected:
  // The values of `changed` in the order they came. A start emits "off" before "waiting", so
  // expected lists begin with "off". A new connection does not empty it; a test that makes several
  // has to clear it itself.
  std::vector<QString> states;

  // An empty `check` selects the fixture's real verification on its simulated clock; a test passes
  // its own to hold the verification at a chosen point. The recorder is attached before `start`,
  // so the first "off" is caught too.
  std::unique_ptr<BrowserConnection> connection(BrowserConnection::Verify check = {}) {
    auto c = std::make_unique<BrowserConnection>(factory(), check ? std::move(check) : verify());
    QObject::connect(c.get(), &BrowserConnection::changed, [this](const QString& s) { states.push_back(s); });
    return c;
  }
  // Starts, lets the host connect and send its hello, and starts the verification.
  void verifying(BrowserConnection& c) {
    c.start({BROWSER_ORIGIN});
    ASSERT_EQ(c.state(), "waiting");
    start_peer();
    ASSERT_TRUE(until([&] { return c.bridge() && c.bridge()->ready(); }));
    // Polling by hand moves "waiting" to "verifying" without waiting for a timer tick. No events
    // run between this call and the check below, so a queued result cannot change the state in
    // between.
    c.poll();
    ASSERT_EQ(c.state(), "verifying");
  }
  // Waits for the verification to end, whatever its outcome, so the caller still has to check the
  // state. The result comes through the event queue, which `until` keeps running; a plain sleep
  // would not see it.
  bool settled(BrowserConnection& c) {
    return until([&] { return c.state() != "verifying"; });
  }
  // The operation names in the order of the peer's request list. A request without one gives an
  // empty string, which makes a comparison fail instead of throwing.
  static std::vector<std::string> operations(const test::BrowserPeer& p) {
    std::vector<std::string> out;
    for (const Json& r : p.requests()) out.push_back(r.value("operation", ""));
    return out;
  }
};

TEST_F(Connection, TheTabIsBoundToItsMarkedWindowObservedOnceAndConnected) {
  test::BrowserPeer& p = peer();
  auto c = connection();
  EXPECT_FALSE(c->timer().isActive());
  verifying(*c);
  EXPECT_TRUE(c->timer().isActive());
  EXPECT_EQ(c->timer().interval(), 250);
  EXPECT_TRUE(c->checking());
  // The adapter is withheld until the verification has succeeded, although the bridge is already
  // up.
  EXPECT_EQ(c->current(), nullptr);
  ASSERT_TRUE(settled(*c));
  ASSERT_EQ(c->state(), "connected");
  EXPECT_TRUE(c->timer().isActive());
  EXPECT_EQ(states, (std::vector<QString>{"off", "waiting", "verifying", "connected"}));

  const std::shared_ptr<BrowserAdapter> adapter = c->current();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->target(), chrome_target());
  EXPECT_EQ(adapter->generation(), 1);
  EXPECT_EQ(adapter->binding(), BrowserBinding("conn-1", 7, 3));

  EXPECT_EQ(operations(p), (std::vector<std::string>{"identify", "inspect", "connection_status"}));
  const std::vector<Json> requests = p.requests();
  const std::string marker = requests[0]["args"]["marker"].get<std::string>();
  // 37 characters are the 5 of "VESK-" and 32 lower-case hex digits; the search below starts at
  // position 5 to skip the prefix, whose capitals and dash are not hex.
  EXPECT_EQ(marker.size(), 37u);
  EXPECT_EQ(marker.rfind("VESK-", 0), 0u);
  EXPECT_EQ(marker.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  for (const Json& r : requests) {
    // The same three values as in the adapter's binding above: connection "conn-1", tab 7, window
    // 3.
    EXPECT_EQ(r["connection_id"], "conn-1");
    EXPECT_EQ(r["tab_id"], 7);
    EXPECT_EQ(r["window_id"], 3);
    EXPECT_EQ(r["revision"], nullptr);
    EXPECT_EQ(r["id"].get<std::string>().size(), 32u);
  }
  EXPECT_NE(requests[0]["id"], requests[2]["id"]);
  EXPECT_EQ(requests[1]["args"], Json::object());
  EXPECT_EQ(requests[2]["args"], (Json{{"state", "connected"}}));

  // Connected, the timer only watches the bridge: a later poll sends nothing.
  c->poll();
  EXPECT_EQ(p.requests().size(), 3u);

  // The bridge ending for any reason: nothing is offered at once, "disconnected" at the next tick,
  // and nothing reconnects by itself.
  const QString record = c->bridge()->locator();
  c->bridge()->close();
  // Checked before the poll on purpose: the state is still to change, yet a closed bridge must
  // already offer no adapter.
  EXPECT_EQ(c->current(), nullptr);
  c->poll();
  EXPECT_EQ(c->state(), "disconnected");
  EXPECT_EQ(std::vector<QString>(states.end() - 2, states.end()), (std::vector<QString>{"off", "disconnected"}));
  EXPECT_FALSE(c->timer().isActive());
  EXPECT_EQ(c->bridge(), nullptr);
  EXPECT_FALSE(QFile::exists(record));
  c->poll();
  EXPECT_EQ(c->state(), "disconnected");
}

// Runs one table of failures through the same steps. The list of operations shows how far each
// got: identify, then inspect, then connection_status, with nothing sent after the step that
// failed.
TEST_F(Connection, EveryVerificationFailureEndsTheLinkAsVerificationFailed) {
  struct Case {
    const char* what;
    // Called after the peer is made and before it starts, so the changed replies, page or desktop
    // are in place before the first request.
    std::function<void(Connection&, test::BrowserPeer&)> arrange;
    std::vector<std::string> operations;  // what reached the tab
  };
  const std::vector<Case> cases = {
      {"two marked windows",
       [](Connection& t, test::BrowserPeer& p) {
         // A second Chrome process, 901 beside the fixture's 900. Both titles then carry the
         // marker, so it no longer singles out one window.
         const os::Hwnd second = t.window(901, u"Mail - Google Chrome");
         p.on_marker([&t, second](const QString& marker) {
           t.mark(t.chrome, marker);
           t.mark(second, marker);
         });
       },
       {"identify"}},
      {"the browser not in front",
       [](Connection& t, test::BrowserPeer&) {
         // The marker still appears in the Chrome title through the fixture's default handler;
         // what fails the case is that a window of another process has the foreground.
         t.desk->add_process({950, u"C:\\Windows\\System32\\notepad.exe"});
         sim::WindowSpec w;
         w.process_id = 950;
         w.thread_id = 9500;
         w.title = u"Notes";
         w.rect = {0, 0, 400, 300};
         t.desk->set_foreground(t.desk->add_window(w));
       },
       {"identify"}},
      {"a captcha in the tab",
       [](Connection&, test::BrowserPeer& p) {
         Json page = test::sample_page();
         page["challenge"] = "captcha";
         p.set_page(page);
       },
       {"identify", "inspect"}},
      {"a sign-in in the tab",
       [](Connection&, test::BrowserPeer& p) {
         Json page = test::sample_page();
         page["challenge"] = "authentication";
         p.set_page(page);
       },
       {"identify", "inspect"}},
      {"a page record that is not one",
       [](Connection&, test::BrowserPeer& p) {
         Json page = test::sample_page();
         // The page otherwise stays the valid sample, so the missing title alone is what gets it
         // refused.
         page.erase("title");
         p.set_page(page);
       },
       {"identify", "inspect"}},
      {"an identify reply with another marker",
       [](Connection&, test::BrowserPeer& p) {
         p.on_request([](const Json& r) -> std::optional<Json> {
           // Returning no value leaves a request to the peer's usual answer; only identify is
           // replaced.
           if (r["operation"] != "identify") return std::nullopt;
           // The ids and the status are right and the marker has the right prefix and length, so
           // the reply can fail only by the comparison with the marker that was sent.
           Json reply{{"id", r["id"]}, {"connection_id", r["connection_id"]}, {"tab_id", r["tab_id"]},
                      {"window_id", r["window_id"]}, {"status", "ok"}, {"marker", "VESK-" + std::string(32, '0')}};
           return reply;
         });
       },
       {"identify"}},
      {"the status refused",
       [](Connection&, test::BrowserPeer& p) {
         p.on_request([](const Json& r) -> std::optional<Json> {
           // Identify and inspect get their usual answers, so the link fails at its last step,
           // when window and page have already passed.
           if (r["operation"] != "connection_status") return std::nullopt;
           return Json{{"id", r["id"]}, {"connection_id", r["connection_id"]}, {"tab_id", r["tab_id"]},
                       {"window_id", r["window_id"]}, {"status", "unsupported"}};
         });
       },
       {"identify", "inspect", "connection_status"}},
      {"no marker within the second", [](Connection&, test::BrowserPeer& p) { p.on_marker({}); }, {"identify"}},
      {"no Chrome or Edge in the catalogue",
       [](Connection& t, test::BrowserPeer&) {
         // Chrome's window stays open and in front; only the installed program file is gone. The
         // file is written back at the end of the loop.
         t.apps->remove_file(CHROME);
       },
       {"identify"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The recorder outlives the connection of one case; without this the exact list below would
    // also hold the states of the cases before.
    states.clear();
    test::BrowserPeer& p = peer();
    k.arrange(*this, p);
    auto c = connection();
    verifying(*c);
    const QString record = c->bridge()->locator();
    ASSERT_TRUE(settled(*c));
    EXPECT_EQ(c->state(), "verification_failed");
    // The link is closed first, which emits "off", and the reason follows, so a listener sees the
    // reason last.
    EXPECT_EQ(states, (std::vector<QString>{"off", "waiting", "verifying", "off", "verification_failed"}));
    EXPECT_EQ(c->current(), nullptr);
    EXPECT_EQ(c->bridge(), nullptr);
    EXPECT_FALSE(c->timer().isActive());
    EXPECT_FALSE(QFile::exists(record));
    EXPECT_EQ(operations(p), k.operations);
    // No reconnection: only a new start makes a bridge.
    c->poll();
    EXPECT_EQ(c->state(), "verification_failed");
    c.reset();
    // A fresh desktop state for the next case.
    desk->set_title(chrome, u"Shop - Google Chrome");
    desk->set_foreground(chrome);
    apps->write_file(CHROME, "MZ");
  }
}

// The binding on its own clock: the marker in the title 900 ms after the reply is found; 1,100 ms is
// after the one second.
TEST_F(Connection, TheMarkerMustShowWithinOneSecond) {
  // Calls `bind_window` directly, without a connection or its timer, so the number of pauses
  // measures the time limit on the simulated clock and does not depend on the machine's speed.
  for (const double late : {0.9, 1.1}) {
    SCOPED_TRACE(late);
    test::BrowserPeer& p = peer(/*show_marker=*/false);
    std::mutex lock;
    QString marker;
    // The lock lets the marker arrive on one thread while the pause callback reads it on another.
    p.on_marker([&](const QString& m) {
      std::lock_guard guard(lock);
      marker = m;
    });
    bool shown = false;
    int pauses = 0;
    on_pause = [&](double now) {
      ++pauses;
      std::lock_guard guard(lock);
      // The clock is a sum of many small steps and may end a hair below 0.9, so the tolerance
      // keeps rounding from costing one more pause. An empty marker means the extension has not
      // been asked yet.
      if (!shown && now >= late - 1e-9 && !marker.isEmpty()) {
        mark(chrome, marker);
        shown = true;
      }
    };
    auto bridge = std::make_shared<BrowserBridge>(QStringList{BROWSER_ORIGIN}, locator, 2.0);
    start_peer();
    ASSERT_TRUE(until([&] { return bridge->ready(); }));
    const BrowserBinding binding("conn-1", 7, 3);
    const WindowsBrowserWindow platform({CHROME});
    std::string code;
    std::optional<Target> bound;
    try {
      bound = bind_window(bridge, binding, platform, CancelToken::make(), timing());
    } catch (const AssistantError& e) {
      code = e.code().toStdString();
    }
    if (late < 1.0) {
      ASSERT_TRUE(bound.has_value()) << code;
      EXPECT_EQ(*bound, chrome_target());
      // The pauses are about 20 ms each: 0.9 s takes 45 of them, and the full second below takes
      // 50. One either way is allowed for rounding.
      EXPECT_NEAR(pauses, 45, 1);
    } else {
      EXPECT_EQ(code, "browser_window_unverified");
      EXPECT_NEAR(pauses, 50, 1);
    }
    bridge->close();
    // The callback refers to locals of this loop pass, so it must be gone before they are.
    on_pause = nullptr;
    desk->set_title(chrome, u"Shop - Google Chrome");
  }
}

TEST_F(Connection, ALateResultAfterCloseIsDroppedAndTheThreadStops) {
  peer();
  std::atomic<bool> entered{false};
  auto c = connection([&](const BrowserBridgePtr&, const CancelTokenPtr& cancel) -> std::shared_ptr<BrowserAdapter> {
    entered = true;
    while (!cancel->cancelled()) QThread::msleep(2);
    return nullptr;
  });
  verifying(*c);
  // Without this wait the close could come before the check had begun, and the test would prove
  // nothing about a late result.
  ASSERT_TRUE(until([&] { return entered.load(); }));
  const std::int64_t epoch = c->epoch();
  // A spy records in the thread that emits, so it counts the result even while the connection's
  // own handling still waits in the queue.
  QSignalSpy late(c.get(), &BrowserConnection::result);
  c->close();
  EXPECT_EQ(c->state(), "off");
  EXPECT_EQ(c->epoch(), epoch + 1);
  EXPECT_FALSE(c->checking());
  // The close joined the verification: its result has been sent and waits in the event queue.
  ASSERT_EQ(late.count(), 1);
  // The result carries the epoch its verification began with. The close has raised the current
  // one, and that mismatch marks the result as out of date.
  EXPECT_EQ(late[0][0].value<qint64>(), epoch);
  QSignalSpy changed(c.get(), &BrowserConnection::changed);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(c->state(), "off");
}

// While a verification runs its result decides: a bridge that ends under it is a failed
// verification, never "disconnected".
TEST_F(Connection, ABridgeThatEndsDuringTheVerificationIsAFailedVerification) {
  test::BrowserPeer& p = peer();
  p.on_request([](const Json& r) -> std::optional<Json> {
    if (r["operation"] == "identify") return Json();  // no answer: the request waits
    return std::nullopt;
  });
  auto c = connection();
  verifying(*c);
  // Makes sure identify is already with the peer and unanswered, so the close hits a verification
  // that is waiting for a reply.
  ASSERT_TRUE(p.wait_requests(1, 5.0));
  c->bridge()->close();
  c->poll();
  EXPECT_EQ(c->state(), "verifying");
  ASSERT_TRUE(settled(*c));
  EXPECT_EQ(c->state(), "verification_failed");
  EXPECT_EQ(states, (std::vector<QString>{"off", "waiting", "verifying", "off", "verification_failed"}));
}

TEST_F(Connection, ABridgeThatCannotBeMadeIsUnavailableAndStartReplacesAnOpenOne) {
  // Holds the same locator, so the connection's own bridge cannot be made beside it.
  auto other = std::make_shared<BrowserBridge>(QStringList{BROWSER_ORIGIN}, locator, 2.0);
  auto c = connection();
  c->start({BROWSER_ORIGIN});
  EXPECT_EQ(c->state(), "unavailable");
  EXPECT_FALSE(c->timer().isActive());
  EXPECT_EQ(states, (std::vector<QString>{"off", "unavailable"}));
  other->close();
  // The other bridge is closed by now, so what is refused here is the origin itself, with its id
  // in capitals.
  c->start({QStringLiteral("chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/")});
  EXPECT_EQ(c->state(), "unavailable");

  c->start({BROWSER_ORIGIN});
  ASSERT_EQ(c->state(), "waiting");
  // Keeps the first bridge alive past its replacement, so it can still be asked whether it was
  // closed.
  const BrowserBridgePtr first = c->bridge();
  c->start({BROWSER_ORIGIN});
  EXPECT_TRUE(first->closed());
  EXPECT_NE(c->bridge(), first);
  EXPECT_EQ(c->state(), "waiting");
}

// The app's binding hands the connected tab's adapter to the assistant's tool worker: what it last saw
// on the UI thread, read from another thread, and nothing once the bridge has gone.
TEST_F(Connection, TheAppsBindingOffersTheConnectedAdapterToAnotherThread) {
  peer();
  auto c = connection();
  records::Settings settings;
  // Declared after the connection it points to, and therefore destroyed before it.
  AppBrowser browser(BrowserHost{[] { return true; }, [&settings]() -> records::Settings& { return settings; }, [] {},
                                 [] { return static_cast<window::BrowserSetupDialog*>(nullptr); }},
                     c.get());
  // Taken once, before anything is connected; the same callable has to follow the later changes
  // and still answer after `close`.
  const AppBrowser::Published published = browser.published();
  auto from_another_thread = [&published] {
    std::shared_ptr<BrowserAdapter> seen;
    std::thread([&] { seen = published(); }).join();
    return seen;
  };
  EXPECT_EQ(from_another_thread(), nullptr);
  verifying(*c);
  EXPECT_EQ(from_another_thread(), nullptr);
  ASSERT_TRUE(settled(*c));
  ASSERT_EQ(c->state(), "connected");
  const std::shared_ptr<BrowserAdapter> offered = from_another_thread();
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(offered, c->current());
  EXPECT_EQ(offered->target(), chrome_target());

  c->bridge()->close();
  c->poll();
  EXPECT_EQ(from_another_thread(), nullptr);
  browser.close();
  EXPECT_EQ(from_another_thread(), nullptr);
}

}  // namespace
}  // namespace vesk::assistant
