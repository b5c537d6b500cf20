#pragma once
// The application's long-lived link to one paired browser tab, on the UI thread: it makes a bridge
// for the paired extension, waits for the host's hello, then, on a thread of its own, proves which
// Chrome or Edge window shows the tab (the helper writes a one-use marker into the tab's title and
// exactly one browser window must carry it, in front), observes the page once and tells the helper
// that the tab is connected. Only then is the verified adapter offered. A link that fails is closed
// for good; a new `start` is needed, nothing reconnects by itself.

#include "assistant/browser_adapter.h"
#include "assistant/session.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::assistant {

inline constexpr double BIND_SECONDS = 1.0;
inline constexpr double BIND_POLL_SECONDS = 0.02;
inline constexpr int CONNECTION_POLL_MS = 250;

// The Windows side of the window search: the eligible top-level windows of the given browser
// executables, and the check every browser observation repeats.
class WindowsBrowserWindow {
 public:
  explicit WindowsBrowserWindow(std::vector<QString> executables);
  const std::vector<QString>& executables() const { return executables_; }
  // Each eligible window (once) whose title contains the marker, topmost first per executable.
  std::vector<Target> matching_windows(const std::string& marker) const;
  // The window in front, not minimised, the same process, visible ("browser_not_foreground"), with a
  // DPI ("browser_dpi_unavailable"): its target, rectangle and DPI.
  static BrowserWindowState window_state(const Target& target);

 private:
  std::vector<QString> executables_;
};

// Time for the binding: the monotonic seconds and the pause between searches.
struct BindTiming {
  std::function<double()> clock;        // empty: the monotonic clock
  std::function<void(double)> pause;    // empty: sleep
};

// The marker "VESK-" + 32 lowercase hexadecimal digits.
std::string fresh_marker();

// Binds the tab to its one marked browser window: "browser_identity_reply",
// "browser_window_unverified", "browser_window_changed", the window check's codes, or Cancelled.
Target bind_window(const BrowserBridgePtr& bridge, const BrowserBinding& binding, const WindowsBrowserWindow& platform,
                   const CancelTokenPtr& cancel, const BindTiming& timing = {});

// The whole verification of a ready bridge, on the verification thread: the binding, the window,
// one observation without a challenge ("browser_attention_required"), and the "connection_status"
// the helper shows ("browser_feedback_unavailable").
std::shared_ptr<BrowserAdapter> verify_bridge(const BrowserBridgePtr& bridge, const CancelTokenPtr& cancel,
                                              const BindTiming& timing = {});

class BrowserConnection : public QObject {
  Q_OBJECT
 public:
  using BridgeFactory = std::function<BrowserBridgePtr(const QStringList& origins)>;
  using Verify = std::function<std::shared_ptr<BrowserAdapter>(const BrowserBridgePtr&, const CancelTokenPtr&)>;

  // Empty collaborators take the real bridge and `verify_bridge`.
  explicit BrowserConnection(BridgeFactory bridge_factory = {}, Verify verify = {}, QObject* parent = nullptr);
  ~BrowserConnection() override;

  void start(const QStringList& origins);
  void poll();
  std::shared_ptr<BrowserAdapter> current() const;
  void close();

  const QString& state() const { return state_; }
  std::int64_t epoch() const { return epoch_; }
  bool checking() const { return checking_; }
  const BrowserBridgePtr& bridge() const { return bridge_; }
  QTimer& timer() { return timer_; }

 signals:
  void changed(const QString& state);
  void result(qint64 epoch, std::shared_ptr<vesk::assistant::BrowserAdapter> adapter);

 private:
  void set_state(const QString& state);
  void on_result(qint64 epoch, std::shared_ptr<BrowserAdapter> adapter);
  void join_verification();

  BridgeFactory bridge_factory_;
  Verify verify_;
  BrowserBridgePtr bridge_;
  std::shared_ptr<BrowserAdapter> adapter_;
  CancelTokenPtr cancel_;
  std::int64_t epoch_ = 0;
  bool checking_ = false;
  QString state_ = QStringLiteral("off");
  QTimer timer_;
  std::thread verification_;
};

}  // namespace vesk::assistant

Q_DECLARE_METATYPE(std::shared_ptr<vesk::assistant::BrowserAdapter>)
