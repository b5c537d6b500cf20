#pragma once
// The mutual proof of the browser link's key, run on a freshly connected pipe before any other
// message. Each end sends a fresh random challenge of CHALLENGE_BYTES and the other answers with the
// HMAC-SHA-256 of a label naming its direction followed by the challenge; an answer is compared in
// constant time and acknowledged with an acceptance or a refusal. The application (the listening
// end) challenges first; then the host challenges the application. The labels differ by direction,
// so an answer reflected back to its sender never passes. Keys and answers exist only in memory.

#include "platform/os/named_pipe.h"

#include <QByteArray>

#include <chrono>
#include <functional>

namespace vesk::assistant {

inline constexpr int LINK_KEY_BYTES = 32;
inline constexpr int CHALLENGE_BYTES = 32;

// `count` bytes from the cryptographically secure generator; "browser_random_unavailable" when it fails.
QByteArray secure_random(int count);

// When a proof step gives up: a steady-clock deadline and a test that says to stop early (the
// bridge closing). Waits run in 20 ms slices.
struct ProofLimits {
  std::chrono::steady_clock::time_point deadline;
  std::function<bool()> stop;
};

// The application's side. True when the client proved `key` and accepted our proof.
bool prove_as_listener(os::PipeConnection& connection, const QByteArray& key, const ProofLimits& limits);
// The host's side: answers with `key` and checks the application's answer against `check_key`
// (the same key, except in tests of a host that holds another). True when both proofs passed.
bool prove_as_client(os::PipeConnection& connection, const QByteArray& key, const QByteArray& check_key,
                     const ProofLimits& limits);

}  // namespace vesk::assistant
