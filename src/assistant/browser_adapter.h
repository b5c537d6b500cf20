#pragma once
// The tool adapter of one verified browser tab. The page is never scripted: every effect is one named
// operation ("fill", "select", "navigate", "invoke") that the browser helper performs on an element
// it listed itself, carrying the page revision the task observed, and every result is read back from
// a fresh "inspect". Page records from the helper are checked exactly before they become evidence;
// their content never grants anything. Tool worker thread only (the generation is set there too).

#include "assistant/executor.h"
#include "assistant/runtime.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::assistant {

class BrowserBridge;
using BrowserBridgePtr = std::shared_ptr<BrowserBridge>;

inline constexpr int PAGE_TEXT_LIMIT = 24000;
inline constexpr int PAGE_ELEMENT_LIMIT = 200;
inline constexpr int PAGE_OPTION_LIMIT = 200;
inline constexpr int PAGE_OPTION_LABEL_LIMIT = 512;
inline constexpr int URL_LIMIT = 4096;

// A fresh id of 32 lowercase hexadecimal digits (a random version-4 UUID without hyphens).
std::string fresh_hex_id();

// The tab a bridge serves: "invalid_browser_binding" unless the connection id is text of 1 to 160
// characters and both numbers are whole numbers of 0 or more (truth values refused).
class BrowserBinding {
 public:
  BrowserBinding(const Json& connection_id, const Json& tab_id, const Json& window_id);
  const std::string& connection_id() const { return connection_id_; }
  std::int64_t tab_id() const { return tab_id_; }
  std::int64_t window_id() const { return window_id_; }
  friend bool operator==(const BrowserBinding&, const BrowserBinding&) = default;

 private:
  std::string connection_id_;
  std::int64_t tab_id_ = 0;
  std::int64_t window_id_ = 0;
};

// The text unchanged when it is an absolute http or https address with a host, without user name or
// password, of at most 4,096 characters; otherwise "invalid_browser_url".
std::string http_url(const Json& text);

// What the window check answers for a browser window: the target, its rectangle and its DPI.
struct BrowserWindowState {
  Target target;
  Bounds bounds;
  std::int64_t dpi = 0;
};
using BrowserWindowCheck = std::function<BrowserWindowState(const Target& target)>;

// The page record of an "inspect" reply, checked exactly: "invalid_browser_observation",
// "invalid_browser_url", "browser_text_limit", "invalid_browser_element", "invalid_browser_options".
void validate_page(const Json& page);

class BrowserAdapter final : public ToolAdapter {
 public:
  BrowserAdapter(BrowserBridgePtr connection, BrowserBinding binding, Target target, std::int64_t generation,
                 BrowserWindowCheck window_state, std::shared_ptr<Clock> clock = SystemClock::shared());

  static const std::vector<std::string>& TOOLS();
  void register_tools(ToolRegistry& registry, const std::shared_ptr<BrowserAdapter>& self) const;

  // One exchange with the helper; the reply's "page".
  Json request(const std::string& operation, const Json& args, const Json& revision, const CancelTokenPtr& cancel);

  Observation observe(const Target& target, const CancelTokenPtr& cancel) override;
  void perform(const Action& action, const Observation& observed, const CancelTokenPtr& cancel) override;
  bool verify(const Action& action, const Observation& before, const Observation& after) override;

  const BrowserBridgePtr& connection() const { return connection_; }
  const BrowserBinding& binding() const { return binding_; }
  const Target& target() const { return target_; }
  std::int64_t generation() const { return generation_.load(); }
  void set_generation(std::int64_t generation) { generation_.store(generation); }

 private:
  BrowserBridgePtr connection_;
  BrowserBinding binding_;
  Target target_;
  std::atomic<std::int64_t> generation_;
  BrowserWindowCheck window_state_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace vesk::assistant
