/*
 * Plays the browser extension against a real host process: one thread reads framed requests from
 * the host's output, records them and writes replies to its input. A request goes first to the
 * test's reply hook, and the built-in answer, which may change the stored page, runs only when the
 * hook gives none. The page, the recorded requests and the hooks are shared with the test's thread
 * under one mutex, which is held during the built-in answer but not during the reply hook.
 */
#include "support/browser_peer.h"

#include "assistant/browser_framing.h"
#include "platform/os/child_process.h"
#include "platform/sim/child_process.h"
#include "platform/sim/desktop.h"

#include <chrono>

namespace vesk::test {
namespace {

using assistant::ByteStream;

// The host's standard output and input as one byte stream.
class ChildStream final : public ByteStream {
 public:
  explicit ChildStream(os::ChildProcess& child) : child_(child) {}
  qsizetype read(char* into, qsizetype size) override {
    // Refills only when the buffer is empty, so what a small read leaves over waits for the next
    // one: taking 4 bytes of 100 keeps 96.
    if (buffer_.isEmpty()) buffer_ = child_.read(64 * 1024);
    if (buffer_.isEmpty()) return 0;
    const qsizetype n = std::min(size, buffer_.size());
    std::memcpy(into, buffer_.constData(), static_cast<std::size_t>(n));
    buffer_.remove(0, n);
    return n;
  }
  bool write(const char* from, qsizetype size) override { return child_.write(QByteArray(from, size)); }

 private:
  os::ChildProcess& child_;
  QByteArray buffer_;
};

std::string text_arg(const Json& request, const char* key) {
  const Json& args = request.contains("args") ? request["args"] : Json();
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return {};
  return args[key].get<std::string>();
}

// The next revision name: "rev-1" becomes "rev-2"; anything else gains "-2".
std::string next_revision(const Json& page) {
  const std::string current = page.value("revision", std::string("rev-0"));
  const auto dash = current.rfind('-');
  if (dash != std::string::npos) {
    try {
      // A suffix that is no number, or too large for one, throws and falls through to the last
      // line: "rev-9" gives "rev-10", "rev-x" gives "rev-x-2".
      return current.substr(0, dash + 1) + std::to_string(std::stoll(current.substr(dash + 1)) + 1);
    } catch (...) {
    }
  }
  return current + "-2";
}

// The result points into the given page, so it must not be used after that page or its element
// list is replaced.
Json* element(Json& page, const std::string& id) {
  if (!page.contains("elements") || !page["elements"].is_array()) return nullptr;
  for (Json& row : page["elements"]) {
    if (row.is_object() && row.value("id", std::string()) == id) return &row;
  }
  return nullptr;
}

}  // namespace

std::function<void(const QString&)> marker_in_title(std::shared_ptr<sim::Desktop> desktop, os::Hwnd window,
                                                    const QString& title) {
  // The original title is captured, so a second marker replaces the first instead of piling up in
  // front of it.
  return [desktop = std::move(desktop), window, title](const QString& marker) {
    desktop->set_title(window, (marker + u' ' + title).toStdU16String());
  };
}

QString browser_host_program() { return QStringLiteral(VESK_BROWSER_HOST); }

Json sample_page(const QString& url) {
  return Json{
      {"url", url.toStdString()},
      {"text", "Checkout\nName\nCountry\nPlace order"},
      {"title", "Checkout"},
      {"elements",
       Json::array({
           Json{{"id", "name"}, {"name", "Name"}, {"role", "textbox"}, {"value", ""}, {"editable", true}},
           Json{{"id", "country"},
                {"name", "Country"},
                {"role", "combobox"},
                {"value", "fr"},
                {"editable", true},
                {"options", Json::array({Json{{"label", "France"}, {"value", "fr"}, {"enabled", true}},
                                         Json{{"label", "Deutschland"}, {"value", "de"}, {"enabled", true}}})}},
           Json{{"id", "order"}, {"name", "Place order"}, {"role", "button"}, {"value", ""}, {"editable", false}},
       })},
      {"revision", "rev-1"},
      {"challenge", "none"},
  };
}

BrowserPeer::BrowserPeer(Options options) : options_(std::move(options)), page_(sample_page()) {}

BrowserPeer::~BrowserPeer() {
  stopping_ = true;
  if (host_) {
    host_->close_input();  // the browser going away ends the host
    if (!host_->wait(3.0)) host_->terminate();
    host_->close_output();
  }
  if (thread_.joinable()) thread_.join();
  // Only the peer's thread adds marker threads, so after its join the list is final. They are
  // joined without the mutex, because a marker callback that calls into the peer would need it.
  std::vector<std::thread> markers;
  {
    std::lock_guard guard(mutex_);
    markers.swap(marker_threads_);
  }
  for (std::thread& t : markers) t.join();
}

void BrowserPeer::start() {
  QStringList arguments{options_.origin};
  if (!options_.locator.isEmpty()) arguments << QStringLiteral("--locator") << options_.locator;
  if (!options_.key_dir.isEmpty()) arguments << QStringLiteral("--key-dir") << options_.key_dir;
  if (!options_.pipe_dir.isEmpty()) arguments << QStringLiteral("--pipe-dir") << options_.pipe_dir;
  arguments << options_.host_arguments;
  // The host must exist before the thread starts, since run() uses it at once. Call start() only
  // once: assigning to a thread that is still joinable ends the program.
  host_ = sim::ChildProcessesSim().start(browser_host_program(), arguments);
  thread_ = std::thread([this] { run(); });
}

void BrowserPeer::set_page(Json page) {
  std::lock_guard guard(mutex_);
  page_ = std::move(page);
}

Json BrowserPeer::page() const {
  std::lock_guard guard(mutex_);
  return page_;
}

// The effect runs with the mutex held, so it must work on the page it is given; calling page() or
// set_page() from it would deadlock.
void BrowserPeer::on_invoke(std::function<void(Json&, const std::string&)> effect) {
  std::lock_guard guard(mutex_);
  invoke_effect_ = std::move(effect);
}

void BrowserPeer::on_marker(std::function<void(const QString&)> show, std::chrono::milliseconds delay) {
  std::lock_guard guard(mutex_);
  show_marker_ = std::move(show);
  marker_delay_ = delay;
}

// The hook runs on the peer's thread without the mutex, so it may call page() or set_page(). When
// it gives a reply, the built-in answer and its page change are skipped.
void BrowserPeer::on_request(std::function<std::optional<Json>(const Json&)> reply) {
  std::lock_guard guard(mutex_);
  reply_hook_ = std::move(reply);
}

std::vector<Json> BrowserPeer::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

// A request counts as soon as it is recorded, before its reply is built, so the page may not show
// its change yet when this returns true.
bool BrowserPeer::wait_requests(std::size_t count, double seconds) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= count; });
}

bool BrowserPeer::wait_host_exit(double seconds) { return host_ && host_->wait(seconds); }

void BrowserPeer::run() {
  ChildStream stream(*host_);
  try {
    if (!options_.hello.is_null()) assistant::write_message(stream, options_.hello);
    while (!stopping_.load()) {
      const std::optional<assistant::Frozen> frame = assistant::read_message(stream);
      if (!frame) break;
      const Json request = frame->json();
      std::function<std::optional<Json>(const Json&)> hook;
      {
        std::lock_guard guard(mutex_);
        requests_.push_back(request);
        hook = reply_hook_;
      }
      arrived_.notify_all();
      std::optional<Json> reply;
      if (hook) reply = hook(request);
      if (!reply) reply = answer(request);
      if (reply->is_null()) continue;  // the extension says nothing
      assistant::write_message(stream, *reply);
    }
  } catch (const std::exception&) {
    // A broken host pipe or frame ends the peer, as a browser would drop the port.
  }
  // Also reached after an error, so the host sees its input end however the loop stopped.
  host_->close_input();
}

Json BrowserPeer::answer(const Json& request) {
  Json reply = Json::object();
  for (const char* key : {"id", "connection_id", "tab_id", "window_id"}) {
    if (request.contains(key)) reply[key] = request[key];
  }
  reply["status"] = "ok";
  const std::string operation = request.value("operation", std::string());
  std::lock_guard guard(mutex_);
  if (operation == "identify") {
    const QString marker = QString::fromStdString(text_arg(request, "marker"));
    reply["marker"] = marker.toStdString();
    if (show_marker_) {
      // The title changes after the reply, as the page's script writes it.
      auto show = show_marker_;
      const auto delay = marker_delay_;
      // Sleeps on its own thread so that the delay does not hold up the reply. It works on copies,
      // so a later on_marker() affects only later requests.
      marker_threads_.emplace_back([show, delay, marker] {
        std::this_thread::sleep_for(delay);
        show(marker);
      });
    }
    return reply;
  }
  if (operation == "connection_status") return reply;
  if (operation == "fill" || operation == "select") {
    // The value is stored as given, without looking at the row's "editable" or "options"; a test
    // that needs a refusal supplies it through on_request().
    Json* row = element(page_, text_arg(request, "element"));
    if (row == nullptr) {
      reply["status"] = "element_not_found";
      return reply;
    }
    (*row)["value"] = text_arg(request, operation == "fill" ? "text" : "value");
    page_["revision"] = next_revision(page_);
  } else if (operation == "navigate") {
    page_["url"] = text_arg(request, "url");
    page_["revision"] = next_revision(page_);
  } else if (operation == "invoke") {
    if (element(page_, text_arg(request, "element")) == nullptr) {
      reply["status"] = "element_not_found";
      return reply;
    }
    // The effect runs before the revision moves on, so a revision it sets is counted up as well:
    // "rev-5" goes out as "rev-6".
    if (invoke_effect_) invoke_effect_(page_, text_arg(request, "element"));
    page_["revision"] = next_revision(page_);
  } else if (operation != "inspect") {
    reply["status"] = "unsupported";
    return reply;
  }
  reply["page"] = page_;
  return reply;
}

}  // namespace vesk::test
