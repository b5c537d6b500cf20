#include "text/formatting.h"

#include "core/log.h"
#include "core/threads.h"
#include "core/unicode.h"
#include "text/hosted_frame.h"
#include "text/scratch.h"

#include <unicode/uchar.h>

#include <QStringDecoder>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::text::formatting {

namespace {

bool is_blank_char(QChar c) { return c == u' ' || c == u'\t'; }

// is_whitespace with the ASCII answer first.
// A line break (the exported is_line_break), here where the per-character loops can inline it.
inline bool breaks_line(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}
inline bool ws(char32_t cp) { return cp < 0x80 ? (cp == 0x20 || (cp >= 0x09 && cp <= 0x0D)) : is_whitespace(cp); }
bool is_blank(char32_t cp) { return cp == U' ' || cp == U'\t'; }

// A text in which white space is only Layout's own.
struct Skeleton {
  std::u32string chars;                // every character but white space
  Boundaries boundaries;  // non-white-space characters before -> line breaks there, by offset
};

// The skeleton of `text` into `out`, whose storage is reused.
void skeleton_of(std::u32string_view text, Skeleton& out) {
  out.chars.resize(text.size());
  out.boundaries.clear();
  char32_t* chars = out.chars.data();
  std::size_t kept = 0;
  bool pending = false;
  int breaks = 0;
  char32_t previous = 0;
  for (char32_t cp : text) {
    if (ws(cp)) {
      if (kept != 0) {
        pending = true;
        if (breaks_line(cp) && !(cp == U'\n' && previous == U'\r')) ++breaks;
      }
    } else {
      if (pending) out.boundaries.emplace_back(static_cast<qsizetype>(kept), breaks);
      pending = false;
      breaks = 0;
      chars[kept++] = cp;
    }
    previous = cp;
  }
  out.chars.resize(kept);
}

qsizetype visible_count(std::u32string_view text) {
  return std::count_if(text.begin(), text.end(), [](char32_t cp) { return !ws(cp); });
}

// Whether anything but white space stands in the text: stops at the first such character.
bool has_visible(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t cp) { return !ws(cp); });
}

// Calls `each` with every line of a text split at every line break, a carriage return and line feed
// counting once.
template <class Each>
void for_each_line(std::u32string_view text, Each&& each) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t cp = text[i];
    if (!breaks_line(cp)) continue;
    each(text.substr(start, i - start));
    if (cp == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  each(text.substr(start));
}

// A list marker at the start of a line: where its own characters stand and where it ends (after the
// spaces and tabs behind it).
struct MarkerSpan {
  size_t begin = 0;  // the bullet or the first digit
  size_t end = 0;    // after the bullet, or after the "." or ")"
  size_t whole = 0;  // after the spaces and tabs that follow
  bool numbered = false;
};

std::optional<MarkerSpan> marker_of(std::u32string_view line) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && is_blank(line[i])) ++i;
  if (i >= n) return std::nullopt;
  MarkerSpan span;
  span.begin = i;
  const char32_t c = line[i];
  if (c == U'-' || c == 0x2022 || c == U'*') {
    ++i;
  } else {
    size_t digits = 0;
    while (i < n && digits < 4 && line[i] >= U'0' && line[i] <= U'9') {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3) return std::nullopt;
    if (i >= n || (line[i] != U'.' && line[i] != U')')) return std::nullopt;
    ++i;
    span.numbered = true;
  }
  span.end = i;
  if (i >= n || !is_blank(line[i])) return std::nullopt;
  while (i < n && is_blank(line[i])) ++i;
  span.whole = i;
  return span;
}

using Markers = std::map<qsizetype, QString>;

// The proposal with its new list markers cut out (into `text`, whose storage is reused), and those
// markers by skeleton offset; nothing when a new marker is misused (a wrong number, nothing after it).
std::optional<Markers> without_new_markers(std::u32string_view proposal, const std::u32string& input_chars,
                                           std::u32string& text) {
  Markers markers;
  text.clear();
  qsizetype position = 0;
  char32_t block_delimiter = 0;  // 0: no numbered block open
  int block_last = 0;
  bool first = true;
  bool misused = false;
  for_each_line(proposal, [&](std::u32string_view line) {
    if (misused) return;
    bool new_marker = false;
    if (const auto span = marker_of(line)) {
      const std::u32string_view own = line.substr(span->begin, span->end - span->begin);
      const bool dictated = static_cast<size_t>(position) <= input_chars.size() &&
                            std::u32string_view(input_chars).substr(static_cast<size_t>(position), own.size()) == own;
      if (!dictated) {
        new_marker = true;
        const std::u32string_view rest = line.substr(span->whole);
        if (!has_visible(rest)) {
          misused = true;
          return;
        }
        if (span->numbered) {
          const char32_t delimiter = own.back();
          int number = 0;
          for (char32_t d : own.substr(0, own.size() - 1)) number = number * 10 + static_cast<int>(d - U'0');
          const int expected = block_delimiter == delimiter ? block_last + 1 : 1;
          if (number != expected) {
            misused = true;
            return;
          }
          markers[position] = QString::number(number) + QStringLiteral(". ");
          block_delimiter = delimiter;
          block_last = number;
        } else {
          markers[position] = QStringLiteral("- ");
          block_delimiter = 0;
        }
        line = rest;
      }
    }
    const qsizetype visible = visible_count(line);
    if (!new_marker && visible > 0) block_delimiter = 0;
    position += visible;
    if (!first) text.push_back(U'\n');
    text += line;
    first = false;
  });
  if (misused) return std::nullopt;
  return markers;
}

bool is_decimal_digit(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

// Text below U+0300 is already in NFC.
bool plainly_nfc(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t cp) { return cp < 0x300; });
}

// NFC of one word.
std::u32string nfc_of(std::u32string_view word) {
  if (plainly_nfc(word)) return std::u32string(word);
  return unicode::to_u32(unicode::nfc(unicode::from_u32(word)));
}

// The NFC of `text` as code points, into `out`, whose storage is reused.
void nfc_text(const QString& text, std::u32string& out) {
  unicode::to_u32(text, out);
  if (!plainly_nfc(out)) unicode::to_u32(unicode::nfc(text), out);
}

std::u32string separator_of(int breaks) { return breaks >= 2 ? std::u32string(U"\n\n") : std::u32string(U"\n"); }

std::atomic<int> running_attempts{0};

}  // namespace

bool is_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_line_break(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool is_break_after(char32_t cp) {
  switch (cp) {
    case 0x3002: case 0xFF0E: case 0xFF01: case 0xFF1F: case 0xFF1B: case 0xFF1A: case 0x3001: case 0xFF0C:
    case 0x300D: case 0x300F: case 0xFF09: case 0x3011: case 0x3009: case 0x300B:
      return true;
    default:
      return false;
  }
}

// Matches LIST_MARKER by hand: the pattern is small and this runs on every join.
bool is_list_item(QStringView line) {
  qsizetype i = 0;
  const qsizetype n = line.size();
  while (i < n && is_blank_char(line[i])) ++i;
  if (i >= n) return false;
  const QChar c = line[i];
  if (c == u'-' || c == QChar(0x2022) || c == u'*') {
    ++i;
  } else {
    qsizetype digits = 0;
    while (i < n && digits < 4 && line[i] >= u'0' && line[i] <= u'9') {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3) return false;
    if (i >= n || (line[i] != u'.' && line[i] != u')')) return false;
    ++i;
  }
  return i < n && is_blank_char(line[i]);
}

namespace {

// What one lock and rebuild work in, kept by the thread between calls.
struct LayoutBuffers {
  std::u32string input;     // the text to rebuild, as code points
  std::u32string proposal;  // the proposed layout, in NFC
  std::u32string nfc;       // the input in NFC, when it is not already
  std::u32string cut;       // the proposal without its new markers
  std::u32string out;
  Skeleton before;
  Skeleton after;  // of `cut`: its boundaries are the lock's
};

// The lock for `before` (given also as its code points, `before_cps`) and `after`: true with the
// output's boundaries in `buffers.after` and the new markers in `markers`, or false when it refuses.
bool lock_in(const QString& before, const std::u32string& before_cps, const QString& after, LayoutBuffers& buffers,
             Markers& markers) {
  nfc_text(after, buffers.proposal);
  if (!has_visible(buffers.proposal)) return false;
  if (plainly_nfc(before_cps)) {
    skeleton_of(before_cps, buffers.before);
  } else {
    nfc_text(before, buffers.nfc);
    skeleton_of(buffers.nfc, buffers.before);
  }
  const Skeleton& input = buffers.before;
  auto cut = without_new_markers(buffers.proposal, input.chars, buffers.cut);
  if (!cut) return false;
  skeleton_of(buffers.cut, buffers.after);
  const Skeleton& output = buffers.after;
  if (output.chars != input.chars) return false;
  // Both lists are sorted by offset: every input boundary must be in the output's, and every other
  // output boundary must be a new line after a full-width mark, not before a digit.
  size_t k = 0;
  const size_t kept = input.boundaries.size();
  for (const auto& [offset, breaks] : output.boundaries) {
    if (k < kept && input.boundaries[k].first < offset) return false;  // an input boundary went
    if (k < kept && input.boundaries[k].first == offset) {
      ++k;
      continue;
    }
    if (breaks < 1) return false;
    if (!is_break_after(output.chars[static_cast<size_t>(offset - 1)])) return false;
    if (is_decimal_digit(output.chars[static_cast<size_t>(offset)])) return false;
  }
  if (k < kept) return false;
  markers = std::move(*cut);
  return true;
}

}  // namespace

std::optional<Lock> accepted_layout_lock(const QString& before, const QString& after) {
  LayoutBuffers& buffers = thread_scratch<LayoutBuffers>();
  unicode::to_u32(before, buffers.input);
  Markers markers;
  if (!lock_in(before, buffers.input, after, buffers, markers)) return std::nullopt;
  return Lock{buffers.after.boundaries, std::move(markers)};
}

std::optional<QString> layout_rebuild(const QString& before, const QString& after) {
  LayoutBuffers& buffers = thread_scratch<LayoutBuffers>();
  unicode::to_u32(before, buffers.input);
  const std::u32string& input = buffers.input;
  Markers markers;
  if (!lock_in(before, input, after, buffers, markers)) return std::nullopt;
  std::u32string& out = buffers.out;
  out.clear();
  out.reserve(input.size() + 16);
  auto write_marker = [&](qsizetype offset) {
    if (markers.empty()) return;
    if (const auto it = markers.find(offset); it != markers.end()) out += unicode::to_u32(it->second);
  };

  qsizetype offset = 0;  // in the NFC skeleton
  const Boundaries& boundaries = buffers.after.boundaries;
  size_t next = 0;  // the first boundary not yet written
  bool first = true;
  size_t i = 0;
  const size_t n = input.size();
  while (i < n) {
    const size_t space_start = i;
    while (i < n && ws(input[i])) ++i;
    if (i >= n) break;  // white space at the end makes no word
    const size_t word_start = i;
    while (i < n && !ws(input[i])) ++i;
    const std::u32string_view space(input.data() + space_start, word_start - space_start);
    const std::u32string_view word(input.data() + word_start, i - word_start);

    if (!first) {
      while (next < boundaries.size() && boundaries[next].first < offset) ++next;
      if (next == boundaries.size() || boundaries[next].first != offset) return std::nullopt;
      const int breaks = boundaries[next++].second;
      if (breaks >= 1) {
        out += separator_of(breaks);
      } else if (std::none_of(space.begin(), space.end(), breaks_line)) {
        out += space;
      } else {
        out.push_back(U' ');
      }
    }
    first = false;
    write_marker(offset);

    const bool plain = plainly_nfc(word);
    const qsizetype length = plain ? static_cast<qsizetype>(word.size()) : static_cast<qsizetype>(nfc_of(word).size());
    if (next == boundaries.size() || boundaries[next].first >= offset + length) {
      out += word;
    } else {
      // Cut the word after its full-width marks where the lock accepted new lines.
      const std::u32string whole = nfc_of(word);
      std::vector<std::pair<size_t, qsizetype>> cuts;  // (index in the word, NFC offset there)
      qsizetype nfc_so_far = 0;
      size_t piece_start = 0;
      for (size_t k = 1; k < word.size(); ++k) {
        const std::u32string mark = nfc_of(word.substr(k - 1, 1));
        if (mark.size() != 1 || !is_break_after(mark.front())) continue;
        nfc_so_far += static_cast<qsizetype>(nfc_of(word.substr(piece_start, k - piece_start)).size());
        piece_start = k;
        cuts.emplace_back(k, offset + nfc_so_far);
      }
      struct Cut {
        size_t index;      // in the word
        qsizetype offset;  // in the skeleton
        int breaks;
      };
      std::vector<Cut> chosen;
      for (; next < boundaries.size() && boundaries[next].first < offset + length; ++next) {
        const qsizetype wanted = boundaries[next].first;
        const auto at = std::find_if(cuts.begin(), cuts.end(), [&](const auto& c) { return c.second == wanted; });
        if (at == cuts.end()) return std::nullopt;
        chosen.push_back({at->first, wanted, boundaries[next].second});
      }
      std::u32string joined;
      size_t from = 0;
      for (const Cut& cut : chosen) {
        joined += nfc_of(word.substr(from, cut.index - from));
        from = cut.index;
      }
      joined += nfc_of(word.substr(from));
      if (joined != whole) return std::nullopt;
      from = 0;
      for (const Cut& cut : chosen) {
        out += word.substr(from, cut.index - from);
        out += separator_of(cut.breaks);
        write_marker(cut.offset);
        from = cut.index;
      }
      out += word.substr(from);
    }
    offset += length;
  }
  if (out.empty()) return std::nullopt;
  return unicode::from_u32(out);
}

namespace {

std::optional<json::Json> parse_body(const std::string& body) {
  if (body.empty()) return std::nullopt;
  QStringDecoder decoder(QStringDecoder::Utf8);
  (void)decoder(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
  if (decoder.hasError()) return std::nullopt;
  return json::parse(body);
}

LayoutReply post_with(service::http::Client& client, const QString& url, const json::Json& body, double timeout,
                      const service::Headers& headers) {
  namespace http = service::http;
  http::Request request;
  request.method = "POST";
  request.url = url.toStdString();
  request.headers.emplace_back("Content-Type", "application/json");
  for (const auto& [name, value] : headers) {
    if (name.compare(QStringLiteral("Content-Type"), Qt::CaseInsensitive) == 0) continue;
    request.headers.emplace_back(name.toStdString(), value.toStdString());
  }
  request.body = json::compact(body);
  request.timeout = std::max(timeout, 0.001);
  request.connect_timeout = request.timeout;
  request.max_reply_bytes = MAX_REPLY_BYTES;
  long status = 0;
  request.on_head = [&status](const http::Head& head) {
    status = head.status;
    return true;
  };
  http::Response response;
  try {
    response = client.send(request);
  } catch (const http::TransportError& failure) {
    // Too large: read as nothing, with the status the head carried (it is handed on before the
    // bound stops the exchange).
    if (failure.kind() != http::FailureKind::too_large) throw;
    response.status = status;
    response.body.clear();
  }
  std::optional<json::Json> parsed = parse_body(response.body);
  if (response.status >= 400) return {static_cast<int>(response.status), parsed ? std::move(*parsed) : json::Json::object()};
  return {static_cast<int>(response.status), std::move(parsed)};
}

// One attempt's state, shared by the caller and the attempt thread, which may outlive the call.
struct Attempt {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool sent = false;
  bool abandoned = false;
  bool transport_failed = false;
  std::optional<LayoutReply> reply;
};

using SteadyClock = std::chrono::steady_clock;

}  // namespace

LayoutReply post(const QString& url, const json::Json& body, double timeout, const service::Headers& headers) {
  return post_with(*service::http::Client::shared(), url, body, timeout, headers);
}

LayoutTransport post_over(std::shared_ptr<service::http::Client> client) {
  return [client = std::move(client)](const QString& url, const json::Json& body, double timeout,
                                      const service::Headers& headers) {
    return post_with(*client, url, body, timeout, headers);
  };
}

int attempts_running() { return running_attempts.load(); }

LayoutResult format_layout(const QString& text, const QString& language, const QString& url, HeadersSource headers,
                           LayoutTransport transport, double timeout) {
  const QString request_id = hosted::new_request_id();
  try {
    if (visible_count(unicode::to_u32(text)) == 0 || unicode::length(text) > MAX_CHARS)
      return LayoutResult{text, QStringLiteral("skipped")};

    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(std::max(timeout, 0.0)));
    json::Json body = json::Json::object();
    body["version"] = 1;
    body["request_id"] = request_id.toStdString();
    body["text"] = text.toStdString();
    body["language"] = language.isEmpty() ? std::string("und") : language.toStdString();

    auto attempt = std::make_shared<Attempt>();
    ++running_attempts;
    std::thread thread;
    try {
      thread = spawn_thread(QStringLiteral("Vesk layout"), [attempt, headers = std::move(headers),
                                                            transport = std::move(transport), url, body = std::move(body),
                                                            deadline] {
        struct Running {
          ~Running() { --running_attempts; }
        } running;
        service::Headers built;
        try {
          built = headers();
        } catch (...) {
          std::lock_guard lock(attempt->mutex);
          attempt->done = true;
          attempt->done_cv.notify_all();
          return;
        }
        {
          std::lock_guard lock(attempt->mutex);
          if (attempt->abandoned) return;  // the caller has given up: the request never leaves
          attempt->sent = true;
        }
        const double left =
            std::max(0.001, std::chrono::duration<double>(deadline - SteadyClock::now()).count());
        std::optional<LayoutReply> reply;
        bool failed = false;
        try {
          reply = transport(url, body, left, built);
        } catch (...) {
          failed = true;
        }
        std::lock_guard lock(attempt->mutex);
        attempt->reply = std::move(reply);
        attempt->transport_failed = failed;
        attempt->done = true;
        attempt->done_cv.notify_all();
      });
    } catch (...) {
      --running_attempts;
      throw;
    }
    thread.detach();

    std::unique_lock lock(attempt->mutex);
    attempt->done_cv.wait_until(lock, deadline, [&] { return attempt->done; });
    if (!attempt->done) {
      attempt->abandoned = true;
      if (!attempt->sent) return LayoutResult{text, QStringLiteral("skipped")};
      return LayoutResult{text, QStringLiteral("cancelled"), false, request_id};
    }
    if (!attempt->sent) return LayoutResult{text, QStringLiteral("skipped")};
    if (attempt->transport_failed || !attempt->reply) return LayoutResult{text, QStringLiteral("cancelled"), false, request_id};
    const LayoutReply reply = std::move(*attempt->reply);
    lock.unlock();

    const auto& [status, reply_body] = reply;
    const hosted::UsageCounts counts = reply_body ? hosted::usage_of(*reply_body) : hosted::UsageCounts{};
    LayoutResult result{text, QStringLiteral("failed"), false, request_id, counts.input.value_or(0),
                        counts.output.value_or(0)};
    if (status != 200 || !reply_body || !reply_body->is_object()) return result;
    const auto proposal = reply_body->find("text");
    if (proposal == reply_body->end() || !proposal->is_string()) return result;
    std::optional<QString> rebuilt;
    try {
      rebuilt = layout_rebuild(text, json::qstr(proposal->get<std::string>()));
    } catch (...) {
      log::warning(QStringLiteral("layout: rebuild failed"));
      return result;
    }
    result.status = QStringLiteral("completed");
    if (rebuilt) {
      result.text = *rebuilt;
      result.accepted = true;
    }
    return result;
  } catch (...) {
    log::warning(QStringLiteral("layout: failed unexpectedly"));
    return LayoutResult{text, QStringLiteral("failed"), false, request_id};
  }
}

}  // namespace vesk::text::formatting
