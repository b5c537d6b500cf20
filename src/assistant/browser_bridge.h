#pragma once
// The application's end of the browser link: one authenticated message-mode named pipe serving one
// browser tab. Construction publishes a sealed locator record naming a fresh pipe and a fresh key,
// then a thread waits for exactly one host connection, which must prove the key, accept ours and
// send a hello naming the tab within the time-out. Requests then go one at a time, each answered
// within the time-out by a reply echoing its four identifiers. Any failure closes the bridge for
// good, so a request whose effect is in doubt is never sent twice.

#include "assistant/browser_framing.h"
#include "assistant/contracts.h"
#include "assistant/session.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vesk::os {
class PipeConnection;
class PipeListener;
}  // namespace vesk::os

namespace vesk::assistant {

inline const QString PIPE_PREFIX = QStringLiteral("\\\\.\\pipe\\vesk-assistant-");
inline constexpr double BRIDGE_TIMEOUT = 5.0;

// The hello the host sends first: exactly "type" ("hello"), "tab_id" and "window_id" (whole numbers,
// 0 or more, never truth values) and "connection_id" (1 to 160 characters). False for anything else.
bool valid_hello(const Json& hello);

class BrowserBridge {
 public:
  // Publishes the locator (at `locator`, or locator_path() when empty) and starts waiting for the
  // host. "extension_origin_required", "browser_bridge_already_registered",
  // "browser_owner_unavailable", "browser_locator_busy", "bridge_message_limit", or
  // "browser_bridge_unavailable" when the pipe, the folder, the sealing or the file fails.
  explicit BrowserBridge(const QStringList& origins, const QString& locator = {}, double timeout = BRIDGE_TIMEOUT);
  // Closes the bridge (a busy locator is then left for the next bridge's recovery) and joins its thread.
  ~BrowserBridge();
  BrowserBridge(const BrowserBridge&) = delete;
  BrowserBridge& operator=(const BrowserBridge&) = delete;

  const QString& id() const { return id_; }
  const QString& address() const { return address_; }
  double timeout() const { return timeout_; }
  const QString& locator() const { return locator_; }
  // Set once a valid hello has been accepted.
  bool ready() const { return ready_.load(); }
  // The accepted hello, or nothing before it.
  std::optional<Frozen> hello() const;
  bool closed() const { return closed_.load(); }

  // Sends `message` and returns the reply that echoes its "id", "connection_id", "tab_id" and
  // "window_id". "browser_bridge_busy" (the bridge stays open) while another request is in flight;
  // "browser_disconnected", "browser_binding_changed", "browser_reply_mismatch",
  // "browser_timeout_effect_unknown", the message codes, and Cancelled close the bridge for good.
  Frozen request(const Json& message, const CancelTokenPtr& cancel);

  // Closes the pipe and removes the locator record if it still holds this bridge's bytes;
  // "browser_locator_busy" (after the pipe is closed) when the locator's mutex is not obtained.
  void close();

 private:
  void accept_loop();
  void fail();  // marks the bridge closed and ends the connection

  QString id_;
  QString address_;
  double timeout_;
  QString locator_;
  QByteArray key_;
  QByteArray written_;  // the sealed locator bytes this bridge wrote
  std::unique_ptr<os::PipeListener> listener_;
  std::shared_ptr<os::PipeConnection> connection_;  // published under state_mutex_
  mutable std::mutex state_mutex_;
  std::optional<Frozen> hello_;
  std::mutex request_mutex_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> closed_{false};
  std::once_flag locator_removed_;
  std::thread accept_thread_;
};

}  // namespace vesk::assistant
