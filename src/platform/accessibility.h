#pragma once
// The bounded UI Automation calls dictation needs: the one loader of the automation binding, the
// focused element (with the WinUI host that embeds a WebView2 editor), the probe thread that answers
// within a bound which element has the focus, whether it is a password field and where its caret is,
// and the start-up self-check of the binding.

#include "platform/os/automation.h"
#include "platform/win32.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::platform::accessibility {

// The loader's failure: the binding is still incomplete after one regeneration.
class UiaModuleError : public std::runtime_error {
 public:
  UiaModuleError() : std::runtime_error("UI Automation module is incomplete") {}
};

// A value failure of the automation layer: a null interface, or a focus that cannot be resolved.
class ValueFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char NULL_POINTER[] = "NULL COM pointer access";
inline constexpr char NO_VERIFIABLE_EDITOR[] = "No verifiable focused editor in the embedded window";
inline constexpr char MORE_THAN_ONE_EDITOR[] = "More than one focused editor in the embedded window";
inline constexpr char NO_STABLE_EDITOR[] = "No stable focused editor in the embedded window";

inline constexpr char16_t UIA_LIBRARY[] = u"UIAutomationCore.dll";
// The two names under which the COM layer keeps the binding.
inline constexpr const char16_t* UIA_MODULES[] = {u"UIAutomationClient", u"_944DE083"};
inline constexpr char16_t WINUI_BRIDGE_CLASS[] = u"Microsoft.UI.Content.DesktopChildSiteBridge";

// One answer of the probe.
struct Focus {
  std::vector<std::int32_t> identity;
  bool password = false;
  std::optional<Caret> caret;
  friend bool operator==(const Focus&, const Focus&) = default;
};

// The complete binding, loaded under the process-wide loader lock; an incomplete one is forgotten and
// loaded once more. Fails with UiaModuleError, or with the COM layer's own failure.
os::TypeBindingPtr uia_module();

// The focused element. For a WinUI host, the one focused editor inside the native focus window.
// Fails with ValueFailure carrying one of the three sentences, or with the automation calls' failures.
os::ElementPtr focused_element(const os::AutomationPtr& automation, os::Hwnd native_focus);

// The focused element's identity, password flag and caret, for the probe's own automation object.
// COM and value failures propagate; the probe turns them into no answer.
Focus read_focus(const os::AutomationPtr& automation);

// The probe: one thread, "Vesk accessibility", that serves one request at a time, with room for one
// more waiting request.
class Probe {
 public:
  static std::shared_ptr<Probe> start();
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Offers a request and waits at most `timeout` seconds for its answer. None when the queue is
  // full, the probe is slow, or the request failed. A request whose asker stopped waiting is still
  // served and its answer dropped.
  std::optional<Focus> snapshot(double timeout = PROBE_TIMEOUT);
  // Whether the thread is still serving.
  bool alive() const;
  // Tells the thread to stop once it is free and waits for it at most `bound` seconds; a thread stuck
  // in a facility call past the bound is left to finish on its own (it holds only shared state).
  void retire(double bound = 1.0);

  struct Request {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::optional<Focus> result;
    void finish(std::optional<Focus> answer);
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Request>> waiting;  // at most one
    bool stop = false;
    std::atomic<bool> ended{false};
    std::condition_variable ended_signal;
  };

 private:
  Probe() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The module's probe, started when there is none or when the last one's thread has ended.
std::shared_ptr<Probe> warm();
// `warm`, then that probe's answer.
std::optional<Focus> snapshot(double timeout = PROBE_TIMEOUT);
// Stops the module's probe and forgets it (shut-down, and tests that start a new desktop).
void retire_probe(double bound = 1.0);

// Bounds of the self-check's waits.
struct SelfCheckBounds {
  double barrier_seconds = 10.0;
  double join_seconds = 30.0;
};

// "--uia-self-check": loads the binding from `lanes` new threads and the calling thread at the same
// moment, writes {"ok": ..., "results": [...], "cache": ...} to `path` and answers the exit code,
// 0 when every lane got a working automation object, else 1. Opens no log, takes no lock file and
// reads no settings, so it runs before anything else and beside a running instance.
int self_check(const QString& path, int lanes = 4, SelfCheckBounds bounds = {});

// The name a failure is reported under (the type's own name without its namespaces).
QString failure_name(std::exception_ptr failure);

}  // namespace vesk::platform::accessibility
