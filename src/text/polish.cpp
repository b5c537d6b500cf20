/*
 * Sends one passage for rewriting and returns the new text with its token counts, or throws a
 * `PolishError`. `Polisher::polish` refuses bad input locally, builds the JSON body and headers,
 * hands them to the transport with a deadline, then judges the reply. The errors also carry usage:
 * none when nothing was sent, zero for a refusal made before the provider, the reported counts
 * when there are some, and otherwise an estimate from the text's length. The helpers above it
 * classify replies and do the arithmetic for timeouts and estimates.
 */
#include "text/polish.h"

#include "core/json.h"
#include "core/unicode.h"
#include "records/usage.h"
#include "text/hosted_frame.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk::text::polish {

namespace {

using json::Json;
using service::polish_exchange::ConnectionFailure;
using service::polish_exchange::ExchangeReply;
using service::polish_exchange::FailureKind;
using service::polish_exchange::NotSent;

bool ok_status(int status) { return status >= 200 && status <= 299; }

// A count of the reply's usage record, by the one rule of the hosted replies.
std::optional<long long> count_of(const Json& usage, const char* key) {
  // A reply without a usage object leaves `usage` null, so its counts come out empty, not zero.
  if (!usage.is_object()) return std::nullopt;
  const auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  return hosted::count_of(*it);
}

bool has_text(const Json& reply) {
  const auto it = reply.find("text");
  return it != reply.end() && it->is_string() && !unicode::is_blank(json::qstr(it->get<std::string>()));
}

bool version_one(const Json& reply) {
  const auto it = reply.find("version");
  // The type is tested before the value, so "1" as text is refused and not converted.
  return it != reply.end() && it->is_number_integer() && it->get<std::int64_t>() == VERSION;
}

}  // namespace

const MessageTable& MESSAGES() {
  static const MessageTable table(
      {
          {"signed_out", "Please sign in to Vesk."},
          {"waitlist", "You're on the list. We'll email you when your invite is ready."},
          {"rate", "Too many polish requests recently. Wait a few minutes and try again."},
          {"unsupported_language", "Vesk cannot polish that language yet."},
          {"too_large", "That passage is too long to polish in one go."},
          {"invalid_request", "The polish request could not be built."},
          {"timeout", "Polish took too long."},
          {"cancelled", "Polish was cancelled."},
          {"invalid_response", "The rewrite changed something it must keep, so Vesk didn't use it."},
          {"network", "Could not reach Vesk. Check your internet connection."},
          {"upstream", "Polish is unavailable right now."},
      },
      "upstream");
  return table;
}

QString BY_STATUS(int status) { return hosted::code_for_status(status); }

// Codes that mark an error reply as refused before any tokens were spent. "method" has no sentence
// in `MESSAGES`, so it serves this test while the thrown code comes from the status.
bool pre_provider_code(const QString& code) {
  static const QStringList codes = {"rate",       "method",          "waitlist",  "too_large",
                                    "signed_out", "invalid_request", "unsupported_language"};
  return codes.contains(code);
}

// The same test by status, for error replies whose code is absent or not in the list above. Other
// statuses, such as 500, fall through to reported or estimated usage.
bool pre_provider_status(int status) {
  switch (status) {
    case 400: case 401: case 403: case 404: case 405: case 413: case 429: return true;
    default: return false;
  }
}

// Code and sentence both go through `MESSAGES`. `sentence_` can call `message()` because the
// `CodedError` base is built before the members.
PolishError::PolishError(const QString& code, bool sent, QString request_id, std::optional<long long> input_tokens,
                         std::optional<long long> output_tokens, bool estimated)
    : CodedError(MESSAGES().known(code), MESSAGES().message(code)),
      sent_(sent),
      request_id_(std::move(request_id)),
      input_tokens_(input_tokens),
      output_tokens_(output_tokens),
      estimated_(estimated),
      sentence_(message().toStdString()) {}

TokenCounts estimated_tokens(const QString& text) {
  // Adding 2 rounds the division up: 9 characters give 3 and 10 give 4. The output is assumed to
  // be as long as the text, and the input adds the fixed prompt.
  const long long third = (static_cast<long long>(unicode::length(text)) + 2) / 3;
  return {PROMPT_TOKENS + third, third};
}

int polish_timeout(long long words) {
  const long long counted = std::max(0LL, words);
  // Three seconds plus one per full 150 words, capped at eight: 149 words give 3, 300 give 5, and
  // 750 or more give 8. A negative count is treated as 0.
  return static_cast<int>(std::min(8LL, 3 + counted / 150));
}

double polish_cost(std::optional<double> input_tokens, std::optional<double> output_tokens) {
  return records::usage::estimate_translation(input_tokens, output_tokens).cost;
}

Polisher::Polisher(std::shared_ptr<const service::backend::Backend> backend,
                   service::polish_exchange::Transport transport, std::shared_ptr<Clock> clock)
    : backend_(std::move(backend)), clock_(clock ? std::move(clock) : SystemClock::shared()) {
  // Built in the body, after `clock_` is set, so the default transport reads the same clock the
  // deadline is computed from. A null backend is accepted here and surfaces in `polish` as
  // "signed_out".
  transport_ = transport ? std::move(transport) : service::polish_exchange::transport({std::string(), clock_});
}

PolishResult Polisher::polish(const QString& text, const QString& style, const QString& language,
                              const QStringList& protected_, double timeout, CancelEventPtr cancel) const {
  // The budget counts from here, so building the headers (a session refresh) is part of it.
  const double budget = std::isfinite(timeout) && timeout > 0.0 ? timeout : 0.0;
  // An absolute time on `clock_`. A NaN, infinite or negative timeout gives a budget of 0, so the
  // deadline is already now.
  const double deadline = clock_->monotonic() + budget;
  // With an event of its own, the later checks and the transport need no null test.
  if (!cancel) cancel = CancelEvent::make();

  // Local refusals: nothing is opened or sent.
  if (!is_style(style) || unicode::is_blank(text)) throw PolishError(QStringLiteral("invalid_request"));
  if (unicode::length(text) > MAX_CHARS) throw PolishError(QStringLiteral("too_large"));
  if (cancel->is_set()) throw PolishError(QStringLiteral("cancelled"));

  // The request.
  const QString request_id = hosted::new_request_id();
  Json terms = Json::array();
  // Terms beyond `MAX_PROTECTED` are left out without an error; the first ones are kept.
  for (qsizetype i = 0; i < protected_.size() && i < MAX_PROTECTED; ++i) terms.push_back(json::utf8(protected_[i]));
  Json body = Json::object();
  body["version"] = VERSION;
  body["request_id"] = json::utf8(request_id);
  body["style"] = json::utf8(style);
  body["language"] = json::utf8(language);
  body["text"] = json::utf8(text);
  body["protected"] = std::move(terms);
  body["timeout_ms"] = static_cast<long long>(std::llround(budget * 1000.0));

  service::Headers headers;
  QString url;
  try {
    if (!backend_) throw std::runtime_error("no backend");
    url = backend_->url(ENDPOINT);
    headers = backend_->headers();
  } catch (...) {
    // Any failure to get the address or headers ends here, and nothing was sent, so no usage is
    // attached.
    throw PolishError(QStringLiteral("signed_out"), false, request_id);
  }

  const TokenCounts estimate = estimated_tokens(text);
  // For failures once the request may have left: usage is unknown, so the estimate stands in and
  // is flagged as one.
  auto sent_failure = [&](const QString& code) {
    return PolishError(code, true, request_id, estimate.input, estimate.output, true);
  };

  // The exchange.
  ExchangeReply reply;
  try {
    reply = transport_(url, headers, body, deadline, cancel);
  } catch (const NotSent& e) {
    // The transport states that nothing went out, so its own code is passed on without tokens.
    throw PolishError(e.code(), false, request_id);
  } catch (const ConnectionFailure& e) {
    // Cancelling can break the connection, so the event is checked first; otherwise the user's own
    // cancel would be reported as a network fault or a timeout.
    if (cancel->is_set()) throw sent_failure(QStringLiteral("cancelled"));
    throw sent_failure(e.kind() == FailureKind::timeout ? QStringLiteral("timeout") : QStringLiteral("network"));
  } catch (...) {
    throw sent_failure(cancel->is_set() ? QStringLiteral("cancelled") : QStringLiteral("network"));
  }

  // What the reply says about itself.
  const bool is_object = reply.body && reply.body->is_object();
  Json usage;
  QString code;
  if (is_object) {
    if (const auto it = reply.body->find("usage"); it != reply.body->end() && it->is_object()) usage = *it;
    if (const auto it = reply.body->find("code"); it != reply.body->end() && it->is_string()) {
      code = json::qstr(it->get<std::string>());
    }
  }
  // Needs an error status as well: a 503 with code "rate" is a refusal, a 200 with the same code
  // is not.
  const bool refusal = !ok_status(reply.status) && (pre_provider_code(code) || pre_provider_status(reply.status));
  const std::optional<long long> input = count_of(usage, "input_tokens");
  const std::optional<long long> output = count_of(usage, "output_tokens");
  // A refusal costs zero whatever the reply says. With neither count reported the estimate is
  // used; with just one, the other stays empty and nothing is estimated.
  auto failure = [&](const QString& failure_code) {
    if (refusal) return PolishError(failure_code, true, request_id, 0, 0, false);
    if (!input && !output) return sent_failure(failure_code);
    return PolishError(failure_code, true, request_id, input, output, false);
  };

  // A cancel that came while the reply arrived wins.
  if (cancel->is_set()) throw failure(QStringLiteral("cancelled"));
  // Error replies.
  if (!ok_status(reply.status)) throw failure(MESSAGES().has(code) ? code : BY_STATUS(reply.status));
  // A success must be version 1 with a text; this is never a refusal before the provider.
  if (!is_object || !version_one(*reply.body) || !has_text(*reply.body)) {
    throw failure(QStringLiteral("invalid_response"));
  }
  PolishResult result;
  result.request_id = request_id;
  result.text = json::qstr(reply.body->at("text").get<std::string>());
  // Either count may be empty on a success, since a reply without usage is still accepted.
  result.input_tokens = input;
  result.output_tokens = output;
  result.thinking_tokens = count_of(usage, "thinking_tokens");
  return result;
}

}  // namespace vesk::text::polish
