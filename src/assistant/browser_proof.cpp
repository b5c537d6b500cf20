#include "assistant/browser_proof.h"

#include "core/assistant_error.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <thread>

namespace vesk::assistant {
namespace {

// The markers of the exchange, and the labels that bind each answer to its direction.
const QByteArray CHALLENGE_MARK = QByteArrayLiteral("#VESK-CHALLENGE#");
const QByteArray ACCEPTED = QByteArrayLiteral("#VESK-ACCEPTED#");
const QByteArray REFUSED = QByteArrayLiteral("#VESK-REFUSED#");
const QByteArray HOST_ANSWER_LABEL = QByteArrayLiteral("vesk browser link: host answers application\n");
const QByteArray APP_ANSWER_LABEL = QByteArrayLiteral("vesk browser link: application answers host\n");
constexpr int DIGEST_BYTES = 32;
constexpr int SLICE_MS = 20;
// The longest message of the exchange, plus one to see a longer one.
constexpr qsizetype PROOF_MESSAGE_LIMIT = 64 + CHALLENGE_BYTES;

QByteArray answer(const QByteArray& key, const QByteArray& label, const QByteArray& challenge) {
  const QByteArray data = label + challenge;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (key.size() != LINK_KEY_BYTES ||
      HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.constData()), static_cast<std::size_t>(data.size()), digest,
           &size) == nullptr ||
      size != DIGEST_BYTES) {
    return {};
  }
  QByteArray out(reinterpret_cast<const char*>(digest), DIGEST_BYTES);
  OPENSSL_cleanse(digest, sizeof digest);
  return out;
}

bool same_digest(const QByteArray& a, const QByteArray& b) {
  return a.size() == DIGEST_BYTES && b.size() == DIGEST_BYTES && CRYPTO_memcmp(a.constData(), b.constData(), DIGEST_BYTES) == 0;
}

// The next message, waited for in 20 ms slices until the deadline or a stop; nothing then, at the
// end of the connection, or for a message longer than any of the exchange.
std::optional<QByteArray> next(os::PipeConnection& connection, const ProofLimits& limits) {
  while (!connection.wait(SLICE_MS)) {
    if ((limits.stop && limits.stop()) || std::chrono::steady_clock::now() >= limits.deadline) return std::nullopt;
  }
  if (limits.stop && limits.stop()) return std::nullopt;
  std::optional<QByteArray> message = connection.receive(PROOF_MESSAGE_LIMIT + 1);
  if (!message || message->size() > PROOF_MESSAGE_LIMIT) return std::nullopt;
  return message;
}

// Challenges the other end and checks its answer made with `key` under `label`; tells it the verdict.
bool challenge(os::PipeConnection& connection, const QByteArray& key, const QByteArray& label,
               const ProofLimits& limits) {
  const QByteArray fresh = secure_random(CHALLENGE_BYTES);
  if (!connection.send(CHALLENGE_MARK + fresh)) return false;
  const std::optional<QByteArray> reply = next(connection, limits);
  const QByteArray expected = answer(key, label, fresh);
  const bool passed = reply && !expected.isEmpty() && same_digest(*reply, expected);
  connection.send(passed ? ACCEPTED : REFUSED);
  return passed;
}

// Answers the other end's challenge with `key` under `label` and waits for its verdict.
bool respond(os::PipeConnection& connection, const QByteArray& key, const QByteArray& label,
             const ProofLimits& limits) {
  const std::optional<QByteArray> message = next(connection, limits);
  if (!message || message->size() != CHALLENGE_MARK.size() + CHALLENGE_BYTES || !message->startsWith(CHALLENGE_MARK)) {
    return false;
  }
  const QByteArray digest = answer(key, label, message->mid(CHALLENGE_MARK.size()));
  if (digest.isEmpty() || !connection.send(digest)) return false;
  const std::optional<QByteArray> verdict = next(connection, limits);
  return verdict && *verdict == ACCEPTED;
}

}  // namespace

QByteArray secure_random(int count) {
  QByteArray bytes(count, Qt::Uninitialized);
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) {
    throw AssistantError(QStringLiteral("browser_random_unavailable"));
  }
  return bytes;
}

bool prove_as_listener(os::PipeConnection& connection, const QByteArray& key, const ProofLimits& limits) {
  return challenge(connection, key, HOST_ANSWER_LABEL, limits) &&
         respond(connection, key, APP_ANSWER_LABEL, limits);
}

bool prove_as_client(os::PipeConnection& connection, const QByteArray& key, const QByteArray& check_key,
                     const ProofLimits& limits) {
  return respond(connection, key, HOST_ANSWER_LABEL, limits) &&
         challenge(connection, check_key, APP_ANSWER_LABEL, limits);
}

}  // namespace vesk::assistant
