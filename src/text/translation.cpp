/*
 * Turns one batch of text units into a single POST and hands back translations only when the reply
 * answers exactly the units asked for. Translator::translate checks the input, builds the JSON
 * body, takes the session headers from the backend and passes all of it to a replaceable transport
 * function, which by default runs post_with on the shared HTTP client. The transport yields a
 * status and perhaps a parsed body; a status outside 200 to 299 becomes an error code, and other
 * replies are checked field by field. Errors raised after the transport call carry the request id,
 * so a caller can still account for the request. A Translator changes none of its members during a
 * call.
 */
#include "text/translation.h"

#include "core/unicode.h"
#include "records/usage.h"
#include "text/hosted_frame.h"

#include <QSet>
#include <QStringDecoder>

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <system_error>

namespace vesk::text::translation {

namespace http = service::http;

// The table is built on the first call and then shared. Its second argument names the entry that
// stands in for a code missing from the list.
const MessageTable& MESSAGES() {
  static const MessageTable table(
      {
          {"signed_out", "Please sign in to Vesk."},
          {"waitlist", "You're on the list. We'll email you when your invite is ready."},
          {"rate", "Too many translations recently. Wait a few minutes and try again."},
          {"unsupported_language", "Vesk cannot translate into that language yet."},
          {"too_large", "That passage is too long to translate in one go."},
          {"invalid_request", "The translation request could not be built. Try again."},
          {"timeout", "Translation took too long. Try again."},
          {"cancelled", "Translation was cancelled."},
          {"invalid_response", "The translation came back incomplete, so Vesk didn't use it."},
          {"network", "Could not reach Vesk. Check your internet connection."},
          {"upstream", "Translation is unavailable right now. Try again."},
      },
      "upstream");
  return table;
}

QString BY_STATUS(int status) { return hosted::code_for_status(status); }

TranslationError::TranslationError(const QString& code, bool sent, QString request_id,
                                   std::optional<qint64> input_tokens, std::optional<qint64> output_tokens)
    : CodedError(MESSAGES().known(code), MESSAGES().message(code)),
      sent_(sent),
      request_id_(std::move(request_id)),
      input_tokens_(input_tokens),
      output_tokens_(output_tokens) {}

namespace {

std::optional<json::Json> parse_body(const std::string& body) {
  // With no body the result is empty, and a refusal is then judged by its status alone.
  if (body.empty()) return std::nullopt;
  QStringDecoder decoder(QStringDecoder::Utf8);
  (void)decoder(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
  if (decoder.hasError()) return std::nullopt;
  return json::parse(body);
}

// Shared by post and post_over, which differ only in the client they supply. Every HTTP status,
// error statuses included, comes back as a value; exceptions are kept for exchanges that gave no
// usable reply.
TranslateReply post_with(http::Client& client, const QString& url, const service::Headers& headers,
                         const json::Json& body, double connect_timeout, double read_timeout) {
  const std::string target = url.toStdString();
  http::check_url(target);  // refused before anything is sent
  http::Request request;
  request.method = "POST";
  request.url = target;
  request.headers.emplace_back("Content-Type", "application/json");
  for (const auto& [name, value] : headers) {
    // The JSON content type is already in the list, so a caller's own one is dropped in whatever
    // letter case it is written. Otherwise the request would carry the header twice.
    if (name.compare(QStringLiteral("Content-Type"), Qt::CaseInsensitive) == 0) continue;
    request.headers.emplace_back(name.toStdString(), value.toStdString());
  }
  request.body = json::compact(body);
  request.connect_timeout = connect_timeout;
  request.idle_timeout = read_timeout;
  // With the default time-outs of 5 and 20 seconds the whole exchange may last 25 seconds, even if
  // bytes keep arriving often enough to satisfy the idle limit.
  request.timeout = connect_timeout + read_timeout;
  request.max_reply_bytes = MAX_RESPONSE_BYTES;
  long status = 0;
  // The status is saved as soon as the head arrives, because send throws on an oversized body and
  // then leaves no response to read it from.
  request.on_head = [&status](const http::Head& head) {
    status = head.status;
    return true;
  };
  http::Response response;
  try {
    response = client.send(request);
  } catch (const http::TransportError& failure) {
    // The URL passed the check above, so an unsupported protocol here is a reply that is not HTTP.
    if (failure.curl_code() == CURLE_WEIRD_SERVER_REPLY || failure.curl_code() == CURLE_UNSUPPORTED_PROTOCOL)
      throw NotHttpReply();
    // Only an oversized body is turned into a reply; other transport failures go on to the caller.
    // A 200 with too large a body therefore returns 200 with no body, which translate reports as
    // "invalid_response", while a 500 is still handled as a refusal.
    if (failure.kind() != http::FailureKind::too_large) throw;
    return {static_cast<int>(status), std::nullopt};
  }
  return {static_cast<int>(response.status), parse_body(response.body)};
}

// The server's "code" is used only if the message table has it, so a body naming "rate" gives
// "rate". An unknown name, a value that is not a string or a body that is not an object falls back
// to the status.
QString code_of_refusal(int status, const std::optional<json::Json>& body) {
  if (body && body->is_object()) {
    if (const auto it = body->find("code"); it != body->end() && it->is_string()) {
      const QString named = json::qstr(it->get<std::string>());
      if (MESSAGES().has(named)) return named;
    }
  }
  return BY_STATUS(status);
}

}  // namespace

TranslateReply post(const QString& url, const service::Headers& headers, const json::Json& body,
                     double connect_timeout, double read_timeout) {
  return post_with(*http::Client::shared(), url, headers, body, connect_timeout, read_timeout);
}

TranslateTransport post_over(std::shared_ptr<http::Client> client) {
  // The lambda shares ownership of the client, so the client lives as long as any copy of the
  // transport.
  return [client = std::move(client)](const QString& url, const service::Headers& headers, const json::Json& body,
                                      double connect_timeout, double read_timeout) {
    return post_with(*client, url, headers, body, connect_timeout, read_timeout);
  };
}

double translation_cost(std::optional<qint64> input_tokens, std::optional<qint64> output_tokens) {
  // A missing count stays missing through the conversion rather than becoming zero here.
  const auto as_double = [](std::optional<qint64> n) {
    return n ? std::optional<double>(static_cast<double>(*n)) : std::nullopt;
  };
  return records::usage::estimate_translation(as_double(input_tokens), as_double(output_tokens)).cost;
}

// An empty transport function is replaced by post, so transport_ can always be called. The backend
// has no such substitute: translate dereferences it, so it must not be null.
Translator::Translator(std::shared_ptr<const service::backend::Backend> backend, TranslateTransport transport,
                       double connect_timeout, double timeout)
    : backend_(std::move(backend)),
      transport_(transport ? std::move(transport) : TranslateTransport(post)),
      connect_timeout_(connect_timeout),
      timeout_(timeout) {}

TranslationResult Translator::translate(const std::vector<TextUnit>& units, const QString& purpose,
                                        const QString& source_language, const QString& target_language,
                                        const QString& context_before, const QString& context_after,
                                        CancelEventPtr cancel) const {
  // A null event is replaced by a fresh one, so the later is_set calls need no null check.
  if (!cancel) cancel = CancelEvent::make();
  // The server's bounds, checked here so that a request it would refuse is never sent.
  if (!PURPOSES.contains(purpose)) throw TranslationError(QStringLiteral("invalid_request"));
  if (target_language.isEmpty()) throw TranslationError(QStringLiteral("unsupported_language"));
  if (units.empty() || units.size() > static_cast<size_t>(MAX_UNITS))
    throw TranslationError(QStringLiteral("invalid_request"));
  QSet<QString> ids;
  qsizetype source_chars = 0;
  for (const TextUnit& unit : units) {
    // Ids must be unique and not empty because the reply is matched to the request by id alone.
    if (unit.id.isEmpty() || ids.contains(unit.id) || unit.text.isEmpty())
      throw TranslationError(QStringLiteral("invalid_request"));
    ids.insert(unit.id);
    source_chars += unicode::length(unit.text);
  }
  // The limit applies to the sum over all units and is inclusive: eight units of length 1000 pass,
  // and one character more is refused.
  if (source_chars > MAX_SOURCE_CHARS) throw TranslationError(QStringLiteral("too_large"));
  if (cancel->is_set()) throw TranslationError(QStringLiteral("cancelled"));
  // The request body.
  const QString request_id = hosted::new_request_id();
  const qsizetype before_length = unicode::length(context_before);
  json::Json body = json::Json::object();
  body["version"] = VERSION;
  body["request_id"] = request_id.toStdString();
  body["purpose"] = purpose.toStdString();
  // "und" is the standard language tag for an undetermined language, so an empty source language
  // is allowed while an empty target is not.
  body["source_language"] = source_language.isEmpty() ? std::string("und") : source_language.toStdString();
  body["target_language"] = target_language.toStdString();
  json::Json list = json::Json::array();
  for (const TextUnit& unit : units) list.push_back({{"id", unit.id.toStdString()}, {"text", unit.text.toStdString()}});
  body["units"] = std::move(list);
  // The end of the preceding context is kept, since it is nearest the units: a length of 1500
  // starts at 500 and keeps the last 1000. For a length of 300 the difference is negative, and the
  // maximum with 0 keeps everything. The following context is cut the other way, keeping its
  // beginning.
  body["context_before"] =
      unicode::slice(context_before, std::max<qsizetype>(0, before_length - MAX_CONTEXT_CHARS)).toStdString();
  body["context_after"] = unicode::left(context_after, MAX_CONTEXT_CHARS).toStdString();
  // The headers; without a session nothing is sent.
  service::Headers headers;
  try {
    headers = backend_->headers();
  } catch (const service::backend::BackendError&) {
    // The error keeps its default of not sent, so the caller has no cost to book.
    throw TranslationError(QStringLiteral("signed_out"));
  }
  // From here the server may have the request, and may charge for it.
  TranslateReply reply;
  try {
    reply = transport_(backend_->url(ENDPOINT), headers, body, connect_timeout_, timeout_);
  } catch (const NotHttpReply&) {
    throw TranslationError(cancel->is_set() ? QStringLiteral("cancelled") : QStringLiteral("upstream"), true, request_id);
  } catch (const http::TransportError& failure) {
    const bool timed_out = failure.kind() == http::FailureKind::timeout;
    // Of the transport failures only a refused one is reported as not sent. It still gets the code
    // "network", unless the call was cancelled.
    const bool never_sent = failure.kind() == http::FailureKind::refused;
    throw TranslationError(cancel->is_set() ? QStringLiteral("cancelled")
                           : timed_out      ? QStringLiteral("timeout")
                                            : QStringLiteral("network"),
                           !never_sent, request_id);
  } catch (const TranslationError&) {
    // An error the transport has already classified passes through with its own code, sent flag
    // and counts.
    throw;
  } catch (const std::exception&) {
    throw TranslationError(cancel->is_set() ? QStringLiteral("cancelled") : QStringLiteral("network"), true, request_id);
  }
  const auto& [status, reply_body] = reply;
  // The counts are read before any check of the reply, so that cancelled, refused and invalid
  // replies also report the tokens they name.
  const hosted::UsageCounts counts = reply_body ? hosted::usage_of(*reply_body) : hosted::UsageCounts{};
  const auto fail = [&](const QString& code) {
    return TranslationError(code, true, request_id, counts.input, counts.output);
  };
  // The caller no longer wants the text.
  if (cancel->is_set()) throw fail(QStringLiteral("cancelled"));
  // A refusal carries its code.
  if (status < 200 || status > 299) throw fail(code_of_refusal(status, reply_body));
  // The reply, checked whole.
  const QString invalid = QStringLiteral("invalid_response");
  if (!reply_body || !reply_body->is_object()) throw fail(invalid);
  const json::Json& object = *reply_body;
  const auto version = object.find("version");
  // The version must be a JSON integer: 1 passes, while 1.0 and "1" are rejected.
  if (version == object.end() || !version->is_number_integer() || version->get<std::int64_t>() != VERSION)
    throw fail(invalid);
  const auto returned = object.find("units");
  if (returned == object.end() || !returned->is_array()) throw fail(invalid);
  std::map<QString, QString> by_id;
  qsizetype translated_chars = 0;
  for (const json::Json& item : *returned) {
    if (!item.is_object()) throw fail(invalid);
    const auto id = item.find("id");
    const auto text = item.find("text");
    if (id == item.end() || !id->is_string() || text == item.end() || !text->is_string()) throw fail(invalid);
    const QString unit_id = json::qstr(id->get<std::string>());
    const QString unit_text = json::qstr(text->get<std::string>());
    // One empty text or repeated id rejects the whole reply; partial results are never returned.
    if (unit_text.isEmpty() || by_id.count(unit_id)) throw fail(invalid);
    translated_chars += unicode::length(unit_text);
    if (translated_chars > MAX_TRANSLATED_CHARS) throw fail(invalid);
    by_id.emplace(unit_id, unit_text);
  }
  // Equal sizes together with the presence of each requested id prove that both sets are the same.
  // If a and b were asked for and a and c came back, the sizes agree but the loop fails on b.
  if (by_id.size() != static_cast<size_t>(ids.size())) throw fail(invalid);
  for (const QString& id : ids) {
    if (!by_id.count(id)) throw fail(invalid);
  }
  TranslationResult result;
  result.request_id = request_id;
  result.target_language = target_language;
  // The reply's own request id and target language replace the values sent; if either is absent or
  // not a string, the sent value stays.
  if (const auto it = object.find("request_id"); it != object.end() && it->is_string())
    result.request_id = json::qstr(it->get<std::string>());
  if (const auto it = object.find("target_language"); it != object.end() && it->is_string())
    result.target_language = json::qstr(it->get<std::string>());
  // The reply may list its units in any order, so the result is rebuilt from the request. The
  // lookup cannot fail after the id check above.
  for (const TextUnit& unit : units) result.units.push_back({unit.id, by_id.at(unit.id)});
  result.input_tokens = counts.input;
  result.output_tokens = counts.output;
  return result;
}

}  // namespace vesk::text::translation
