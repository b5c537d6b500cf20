#pragma once
// Shared pieces of the tests of the hosted text passes: a client that trusts the test CA, the
// headers of a signed-in owner, and a bounded wait.

#include "service/account.h"
#include "service/http.h"
#include "support/https_server.h"
#include "support/test_ca.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace vesk::test {

inline std::shared_ptr<service::http::Client> client_trusting_test_ca() {
  service::http::ClientOptions options;
  options.ca_bundle = TestCa::shared().ca_path_utf8();
  return std::make_shared<service::http::Client>(options);
}

inline service::Headers signed_in_headers() {
  return {{QStringLiteral("Authorization"), QStringLiteral("Bearer access-1")}, {QStringLiteral("apikey"), QStringLiteral("key-1")}};
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline nlohmann::json body_of(const RecordedRequest& request) { return nlohmann::json::parse(request.body); }

}  // namespace vesk::test
