#pragma once
// The hosted "assistant" function played by the HTTPS test server: one route that answers each
// body by its "operation" from a script, in order, and keeps every body it was sent.

#include "assistant/executor.h"
#include "assistant/hosted.h"
#include "core/clock.h"
#include "service/service_fixture.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::assistant::testing {

class HostedScript {
 public:
  HostedScript() {
    server.route("POST", "/functions/v1/assistant", [this](test::Exchange& exchange) {
      const Json body = Json::parse(exchange.request().body, nullptr, false);
      const std::string operation = body.is_object() ? body.value("operation", "") : "";
      std::pair<int, std::string> reply{500, "{}"};
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(body);
        auto& queue = replies_[operation];
        if (!queue.empty()) {
          reply = queue.front();
          queue.pop_front();
        }
      }
      exchange.respond(reply.first, reply.second);
    });
    client = std::make_shared<service::backend::Backend>(
        QString::fromStdString(server.base_url()) + "/", "anon-key",
        [] { return std::optional<service::account::Session>(service::account::Session{"at-1", "rt-1", 1e12, "o@example.com"}); },
        transport.transport(), HOSTED_TIMEOUT, std::make_shared<ManualClock>(0.0, 1000.0));
  }
  void answer(const std::string& operation, const Json& reply, int status = 200) {
    std::lock_guard lock(mutex_);
    replies_[operation].emplace_back(status, reply.dump());
  }
  // A reply written as text, for numbers no JSON value can hold.
  void answer_text(const std::string& operation, std::string reply, int status = 200) {
    std::lock_guard lock(mutex_);
    replies_[operation].emplace_back(status, std::move(reply));
  }
  std::vector<Json> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const Json& b : bodies()) out.push_back(b.value("operation", ""));
    return out;
  }

  test::HttpsServer server;
  test::NotingTransport transport;
  BackendClient client;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> replies_;
  std::vector<Json> bodies_;
};

// A tool adapter that never looks or acts, and a look at one window, for the hosted clients' tests
// that need an observation and a registry but no desktop.
class InertAdapter : public ToolAdapter {
 public:
  Observation observe(const Target&, const CancelTokenPtr&) override { throw AssistantError("unused"); }
  void perform(const Action&, const Observation&, const CancelTokenPtr&) override {}
  bool verify(const Action&, const Observation&, const Observation&) override { return false; }
};

inline const Target LOOKED_AT{5, 50, 1.7e9};

inline Observation look_at(Json facts) {
  return Observation("look-1", 1, LOOKED_AT, 10.0, Json::array({0, 0, 10, 10}), 96, facts);
}

}  // namespace vesk::assistant::testing
