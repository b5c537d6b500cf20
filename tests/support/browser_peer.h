#pragma once
// A test browser that plays the extension's side of the browser link. It starts the test native
// host (tests/tools/browser_host) as the browser would, with the extension's origin as its argument
// and native-messaging frames on its standard input and output, sends the tab's hello first, and
// then answers every request the host relays, one at a time:
// - "identify": replies with the marker and then shows it in a window's title (through
//   `on_marker`, by default after `marker_delay`);
// - "connection_status": replies "ok";
// - "inspect": replies with the current page record;
// - "fill", "select", "navigate", "invoke": changes the page (value, selected value, url, the
//   invoked element's effect) with a new revision and replies with it.
// A test may replace any reply through `on_request`, or stop answering. Everything runs on real
// processes and pipes; the peer's thread is joined when it is destroyed.

#include "core/json.h"
#include "platform/os/windows.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vesk::os {
class ChildProcess;
}
namespace vesk::sim {
class Desktop;
}

namespace vesk::test {

using json::Json;

// The built test host program.
QString browser_host_program();

// A page record as "inspect" answers it: url, text, title, elements, revision, challenge.
Json sample_page(const QString& url = QStringLiteral("https://shop.example/"));

// What the extension does with a marker in a simulated browser window: the tab's title, and so the
// window's, starts with it ("VESK-… Checkout - Google Chrome" for the title "Checkout - Google Chrome").
std::function<void(const QString& marker)> marker_in_title(std::shared_ptr<sim::Desktop> desktop,
                                                           os::Hwnd window, const QString& title);

class BrowserPeer {
 public:
  struct Options {
    QString origin;            // the extension's origin, the host's first argument
    QString locator;           // the locator file the host reads
    QString key_dir;           // the data protection key folder the host uses
    QString pipe_dir;          // the pipe folder the host uses
    QStringList host_arguments;  // more arguments for the host (its test behaviours)
    // The first frame, relayed by the host as the hello; null sends none.
    Json hello = Json{{"type", "hello"}, {"tab_id", 7}, {"window_id", 3}, {"connection_id", "conn-1"}};
  };

  explicit BrowserPeer(Options options);
  ~BrowserPeer();
  BrowserPeer(const BrowserPeer&) = delete;
  BrowserPeer& operator=(const BrowserPeer&) = delete;

  // Starts the host and the peer's thread.
  void start();

  // The page the extension shows (thread-safe).
  void set_page(Json page);
  Json page() const;
  // What "invoke" does to the page; by default it only gets a new revision.
  void on_invoke(std::function<void(Json& page, const std::string& element)> effect);
  // Called with the marker of every "identify" after `delay` (the extension writing it into the title).
  void on_marker(std::function<void(const QString& marker)> show, std::chrono::milliseconds delay = {});
  // Replaces the reply to a request when it answers something; an answer of null sends no reply.
  void on_request(std::function<std::optional<Json>(const Json& request)> reply);

  // Every request that arrived, in order.
  std::vector<Json> requests() const;
  // Waits up to `seconds` for `count` requests to have arrived.
  bool wait_requests(std::size_t count, double seconds) const;
  // Waits up to `seconds` for the host to end (the link closed).
  bool wait_host_exit(double seconds);

 private:
  void run();
  Json answer(const Json& request);

  Options options_;
  std::unique_ptr<os::ChildProcess> host_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  Json page_;
  std::vector<Json> requests_;
  std::function<void(Json&, const std::string&)> invoke_effect_;
  std::function<void(const QString&)> show_marker_;
  std::chrono::milliseconds marker_delay_{0};
  std::function<std::optional<Json>(const Json&)> reply_hook_;
  std::vector<std::thread> marker_threads_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vesk::test
