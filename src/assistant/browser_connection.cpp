/*
 * Turns a ready bridge into a verified adapter for one browser tab and reports each state on the
 * way. A timer polls the bridge; once it is ready, a worker thread runs the verification, which
 * finds the window by a marker in its title, observes the page and tells the helper that it is
 * connected. The outcome returns as a queued signal to on_result. The members have no lock, so
 * start, poll and close belong on the object's own thread, while the worker uses copies. epoch_
 * ties each result to the connection that launched it.
 */
#include "assistant/browser_connection.h"

#include "assistant/accessibility.h"
#include "assistant/applications.h"
#include "assistant/browser_bridge.h"
#include "core/threads.h"
#include "platform/os/windows.h"

#include <QFileInfo>
#include <QSignalBlocker>

#include <chrono>
#include <set>

namespace vesk::assistant {

namespace {

AssistantError error(const char* code) { return AssistantError(QString::fromLatin1(code)); }

[[maybe_unused]] const Json& as_json(const Json& value) { return value; }
const Json& as_json(const Frozen& value) { return value.json(); }
// The result refers into the argument, so callers keep the reply or hello in a named variable for
// as long as they use it. An empty optional gives a static null value, which outlives the call.
template <class T>
const Json& as_json(const std::optional<T>& value) {
  static const Json none;
  return value ? as_json(*value) : none;
}

void check(const CancelTokenPtr& cancel) {
  if (cancel) cancel->check();
}

std::u16string title_of(std::uintptr_t hwnd) {
  auto w = os::get<os::WindowSystem>();
  if (!w) return {};
  const int length = w->window_text_length(hwnd);
  if (length <= 0) return {};
  std::u16string buffer(static_cast<std::size_t>(length) + 1, u'\0');
  const int copied = w->window_text(hwnd, buffer.data(), length + 1);
  // The title may change between the two calls. If 10 units were announced and 7 copied, 7 remain;
  // a failed copy of 0 leaves an empty title.
  buffer.resize(static_cast<std::size_t>(std::clamp(copied, 0, length)));
  return buffer;
}

Json message_for(const BrowserBinding& binding, const std::string& id, const char* operation, const Json& args) {
  Json message = Json::object();
  message["id"] = id;
  message["connection_id"] = binding.connection_id();
  message["tab_id"] = binding.tab_id();
  message["window_id"] = binding.window_id();
  message["operation"] = operation;
  // Neither identify nor connection_status acts on an observed page, so there is no revision to
  // carry.
  message["revision"] = nullptr;
  message["args"] = args;
  return message;
}

bool echoes(const Json& reply, const Json& message) {
  for (const char* key : {"id", "connection_id", "tab_id", "window_id"})
    if (!same_json(member(reply, key), member(message, key))) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- the window side

WindowsBrowserWindow::WindowsBrowserWindow(std::vector<QString> executables) : executables_(std::move(executables)) {}

std::vector<Target> WindowsBrowserWindow::matching_windows(const std::string& marker) const {
  const std::u16string wanted = QString::fromStdString(marker).toStdU16String();
  WindowsApplications apps;
  std::vector<Target> out;
  std::set<std::int64_t> seen;
  for (const QString& executable : executables_) {
    for (const Target& window : apps.windows(executable)) {
      // Two entries in executables_ can list the same window. Counting it twice would make
      // bind_window see two matches and refuse a good one.
      if (seen.count(window.hwnd()) != 0) continue;
      // Searches the whole title, since the marker may stand beside other text.
      if (title_of(static_cast<std::uintptr_t>(window.hwnd())).find(wanted) == std::u16string::npos) continue;
      seen.insert(window.hwnd());
      out.push_back(window);
    }
  }
  return out;
}

// Also handed to BrowserAdapter as its window check, so the same conditions hold after binding:
// the window must be visible and in the foreground.
BrowserWindowState WindowsBrowserWindow::window_state(const Target& target) {
  auto w = os::get<os::WindowSystem>();
  const auto hwnd = static_cast<os::Hwnd>(target.hwnd());
  if (!w || !WindowsApplications().foreground(target.window()) || !w->is_window_visible(hwnd))
    throw error("browser_not_foreground");
  const std::uint32_t dpi = w->dpi_for_window(hwnd);
  if (dpi == 0) throw error("browser_dpi_unavailable");
  os::Rect rect{};
  // The window can vanish after the foreground test, so a missing rectangle is reported with the
  // same code.
  if (!w->window_rect(hwnd, &rect)) throw error("browser_not_foreground");
  return BrowserWindowState{target.window(), Bounds{rect.left, rect.top, rect.right, rect.bottom},
                            static_cast<std::int64_t>(dpi)};
}

// ---------------------------------------------------------------- binding and verification

std::string fresh_marker() { return "VESK-" + fresh_hex_id(); }

// Ties the tab to a desktop window: the helper is asked to show a fresh random marker, and the one
// window whose title contains it is taken. The clock and the pause can be replaced through timing;
// the default clock is steady, so changes to the system time do not move the deadline.
Target bind_window(const BrowserBridgePtr& bridge, const BrowserBinding& binding, const WindowsBrowserWindow& platform,
                   const CancelTokenPtr& cancel, const BindTiming& timing) {
  const auto now = timing.clock ? timing.clock : [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const auto pause = timing.pause ? timing.pause : [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  const std::string marker = fresh_marker();
  check(cancel);
  const Json message = message_for(binding, fresh_hex_id(), "identify", Json{{"marker", marker}});
  const auto reply_value = bridge->request(message, cancel);
  const Json& reply = as_json(reply_value);
  check(cancel);
  if (!echoes(reply, message) || member(reply, "status") != "ok" || member(reply, "marker") != marker)
    throw error("browser_identity_reply");
  // Starts after the reply, so time spent on the exchange does not shorten the search. The
  // deadline is tested after each search, so at least one search runs.
  const double deadline = now() + BIND_SECONDS;
  for (;;) {
    check(cancel);
    const std::vector<Target> found = platform.matching_windows(marker);
    // No match means the title may not have changed yet, so polling goes on; several matches fail
    // at once. Counts of 0, 0, 1 bind on the third search, while 0, 2 fail on the second.
    if (found.size() == 1) {
      const BrowserWindowState state = WindowsBrowserWindow::window_state(found.front());
      if (!(state.target == found.front().window())) throw error("browser_window_changed");
      return state.target;
    }
    if (found.size() > 1 || now() >= deadline) throw error("browser_window_unverified");
    pause(BIND_POLL_SECONDS);
  }
}

// Runs on the worker thread and returns an adapter only if every step succeeds; each failure
// leaves as an exception. The order matters: the page is observed only through a bound window, and
// the helper hears "connected" only after the page was accepted.
std::shared_ptr<BrowserAdapter> verify_bridge(const BrowserBridgePtr& bridge, const CancelTokenPtr& cancel,
                                              const BindTiming& timing) {
  const auto hello_value = bridge->hello();
  const Json& hello = as_json(hello_value);
  const BrowserBinding binding(member(hello, "connection_id"), member(hello, "tab_id"), member(hello, "window_id"));
  std::vector<QString> executables;
  for (const Application& app : installed_applications()) {
    // Unifies separators and case before comparing, so "C:\Tools\MSEdge.exe" is compared as
    // "msedge.exe".
    const QString name = QFileInfo(QString(app.executable).replace(QChar('\\'), QChar('/'))).fileName().toLower();
    if (name == QLatin1String("chrome.exe") || name == QLatin1String("msedge.exe")) executables.push_back(app.executable);
  }
  const WindowsBrowserWindow platform(std::move(executables));
  const Target target = bind_window(bridge, binding, platform, cancel, timing);
  auto adapter = std::make_shared<BrowserAdapter>(bridge, binding, target, 1, &WindowsBrowserWindow::window_state);
  const Observation first = adapter->observe(target, cancel);
  check(cancel);
  // A page without a "challenge" member reads as null here and is refused too.
  if (first.facts().at("page").value("challenge", Json()) != "none") throw error("browser_attention_required");
  const Json status = message_for(binding, fresh_hex_id(), "connection_status", Json{{"state", "connected"}});
  const auto reply_value = bridge->request(status, cancel);
  const Json& reply = as_json(reply_value);
  check(cancel);
  if (!echoes(reply, status) || member(reply, "status") != "ok") throw error("browser_feedback_unavailable");
  return adapter;
}

// ---------------------------------------------------------------- the connection

BrowserConnection::BrowserConnection(BridgeFactory bridge_factory, Verify verify, QObject* parent)
    : QObject(parent), bridge_factory_(std::move(bridge_factory)), verify_(std::move(verify)) {
  // A queued signal stores its arguments until delivery, so Qt must know this type at run time.
  qRegisterMetaType<std::shared_ptr<BrowserAdapter>>();
  if (!bridge_factory_)
    bridge_factory_ = [](const QStringList& origins) { return std::make_shared<BrowserBridge>(origins); };
  if (!verify_) verify_ = [](const BrowserBridgePtr& bridge, const CancelTokenPtr& cancel) {
    return verify_bridge(bridge, cancel);
  };
  timer_.setInterval(CONNECTION_POLL_MS);
  // Exceptions are stopped here because they must not travel through the Qt event loop.
  connect(&timer_, &QTimer::timeout, this, [this] {
    try {
      poll();
    } catch (...) {
      log_failure(QStringLiteral("browser_poll"), std::current_exception());
    }
  });
  // Queued so that on_result runs on this object's thread. It joins the worker that emitted the
  // signal, and a thread cannot join itself.
  connect(this, &BrowserConnection::result, this, &BrowserConnection::on_result, Qt::QueuedConnection);
}

BrowserConnection::~BrowserConnection() {
  // close() reports "off" through changed(); blocked here so that no receiver is called during
  // destruction.
  const QSignalBlocker quiet(this);
  close();
}

void BrowserConnection::set_state(const QString& state) {
  state_ = state;
  emit changed(state_);
}

void BrowserConnection::join_verification() {
  if (verification_.joinable()) verification_.join();
}

void BrowserConnection::start(const QStringList& origins) {
  close();
  // close() has cancelled the previous token for good, so each start needs a new one.
  cancel_ = CancelToken::make();
  try {
    bridge_ = bridge_factory_(origins);
  } catch (...) {
    bridge_.reset();
  }
  if (!bridge_) {
    set_state(QStringLiteral("unavailable"));
    return;
  }
  set_state(QStringLiteral("waiting"));
  timer_.start();
}

// Does one step per timer tick: notices a closed bridge, or launches the verification once the
// bridge is ready and no adapter exists yet.
void BrowserConnection::poll() {
  if (!bridge_) return;
  // While a verification runs its result decides: a bridge that fails under it is a failed
  // verification, which the result reports.
  if (checking_) return;
  if (bridge_->closed()) {
    close();
    // Set after close(), which ends with "off"; listeners therefore see "off" and then
    // "disconnected". In the opposite order "off" would be the state that remains.
    set_state(QStringLiteral("disconnected"));
    return;
  }
  if (adapter_ || !bridge_->ready()) return;
  checking_ = true;
  set_state(QStringLiteral("verifying"));
  // Assigning to a std::thread that is still joinable ends the process, so the previous one is
  // joined first.
  join_verification();
  // Copied for the worker because close() changes these members while it may still be running; its
  // shared pointer also keeps the bridge alive.
  const std::int64_t epoch = epoch_;
  BrowserBridgePtr bridge = bridge_;
  CancelTokenPtr cancel = cancel_;
  Verify verify = verify_;
  verification_ = spawn_thread(QStringLiteral("Vesk browser window verification"), [this, epoch, bridge, cancel, verify] {
    std::shared_ptr<BrowserAdapter> adapter;
    try {
      adapter = verify(bridge, cancel);
      check(cancel);
    } catch (...) {
      // Cancellation and every other failure become an empty adapter, so a result is still emitted
      // and checking_ does not stay set.
      adapter.reset();
    }
    emit result(epoch, adapter);
  });
}

std::shared_ptr<BrowserAdapter> BrowserConnection::current() const {
  // The bridge can close between two polls, so it is asked directly instead of relying on adapter_
  // being cleared.
  if (!bridge_ || bridge_->closed()) return nullptr;
  return adapter_;
}

void BrowserConnection::on_result(qint64 epoch, std::shared_ptr<BrowserAdapter> adapter) {
  // Drops a result from an earlier connection: a verification launched at epoch 4 is ignored once
  // close() has made it 5, even if a new bridge is already waiting.
  if (epoch != epoch_ || !bridge_) return;
  checking_ = false;
  join_verification();
  if (!adapter || bridge_->closed()) {
    close();
    set_state(QStringLiteral("verification_failed"));
    return;
  }
  adapter_ = std::move(adapter);
  set_state(QStringLiteral("connected"));
}

// Cancels the token and closes the bridge before joining, since a join placed first would wait for
// the verification to run its course. The caller is blocked until the worker ends. It may be
// called with nothing open, and still reports "off".
void BrowserConnection::close() {
  ++epoch_;
  if (cancel_) cancel_->cancel();
  timer_.stop();
  adapter_.reset();
  checking_ = false;
  BrowserBridgePtr bridge = std::move(bridge_);
  bridge_.reset();
  if (bridge) {
    try {
      bridge->close();
    } catch (...) {
      // The pipe is closed already; only the locator record could not be removed now (the next
      // bridge's stale recovery removes it once this process is gone).
      log_failure(QStringLiteral("browser_close"), std::current_exception());
    }
  }
  // The verification stops at its next look at the cancelled token or the closed bridge.
  join_verification();
  set_state(QStringLiteral("off"));
}

}  // namespace vesk::assistant
