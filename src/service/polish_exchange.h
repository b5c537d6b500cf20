#pragma once
// The Polish client's own HTTP/1.1 exchange over TLS: one POST on a socket of its own, bounded by
// one deadline on an injected monotonic clock, watching a cancel event at least every 0.05 s.
//
// Every network operation runs asynchronously on a private io_context in slices of at most 0.05 s;
// between slices the cancel event and the deadline are looked at, and either closes the socket at
// once (the server sees the connection end). The reply is parsed by Beast's response parser as its
// bytes arrive; more than MAX_RESPONSE_BYTES + 16384 bytes in all is a failure.
//
// A failure before the whole request was written is `NotSent` (the request never reached the
// server); any failure after it is a `ConnectionFailure` of kind timeout, aborted or failed. The
// failures carry fixed reasons only, never a library's message; nothing here logs.

#include "core/cancel.h"
#include "core/clock.h"
#include "core/json.h"
#include "service/account.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::service::polish_exchange {

inline constexpr std::size_t MAX_RESPONSE_BYTES = 262144;
inline constexpr std::size_t RESPONSE_SLACK_BYTES = 16384;
inline constexpr double CONNECT_TIMEOUT = 5.0;
inline constexpr double SLICE = 0.05;             // seconds; the longest wait between two looks
inline constexpr std::size_t RECEIVE_BYTES = 65536;  // the most taken by one receive

enum class FailureKind {
  timeout,  // the deadline passed
  aborted,  // the cancel event was set; the connection was closed
  failed,   // the connection broke, or the reply was malformed or too large
};

class ConnectionFailure : public std::runtime_error {
 public:
  ConnectionFailure(FailureKind kind, const char* reason) : std::runtime_error(reason), kind_(kind) {}
  FailureKind kind() const noexcept { return kind_; }

 private:
  FailureKind kind_;
};

// The request did not go out: "timeout", "network" or "cancelled" while connecting, during the TLS
// handshake or while sending; "network" also for a URL this client may not reach (anything but
// https, or http to a loopback host) and "invalid_request" for a header that would break the
// request's head. Both of the latter fail before a socket exists.
class NotSent : public ConnectionFailure {
 public:
  NotSent(const QString& code, const char* reason);
  const QString& code() const noexcept { return code_; }

 private:
  QString code_;
};

struct ExchangeReply {
  int status = 0;
  std::optional<json::Json> body;  // the body parsed as UTF-8 JSON; nothing when it is not JSON
};

// (URL, headers, JSON body, deadline on the clock's monotonic scale, cancel event) -> reply.
using Transport = std::function<ExchangeReply(const QString& url, const Headers& headers, const json::Json& body,
                                              double deadline, const CancelEventPtr& cancel)>;

struct ExchangeOptions {
  std::string ca_bundle;          // PEM file of trusted CAs; "": the system's store
  std::shared_ptr<Clock> clock;   // nullptr: the system clock
};

// One exchange.
ExchangeReply post(const ExchangeOptions& options, const QString& url, const Headers& headers,
                   const json::Json& body, double deadline, const CancelEventPtr& cancel);

// A transport doing `post` with these options.
Transport transport(ExchangeOptions options = {});

}  // namespace vesk::service::polish_exchange
