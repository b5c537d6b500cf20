/*
 * Sends HTTP requests through libcurl, one blocking `Client::send` each, and allows plain http to
 * loopback hosts only. `send` checks the URL and headers, borrows a `Channel` from the idle pool
 * and drives its multi handle in a loop; curl calls `on_header`, `on_body` and `on_progress` from
 * within that loop, and they share one `Transfer`. After the loop the channel goes back to the
 * pool, and the flags in the `Transfer` decide between a reply and a `TransportError`. Another
 * thread can end a request through `Abort`, which sets a flag and wakes the attached multi
 * handles. `LineSplitter` is independent of all this and cuts streamed pieces into lines.
 */
#include "service/http.h"

#include "vesk/build_config.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace vesk::service::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Must run before other curl calls. Threads that arrive during the first call wait for it to
// finish.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The casts matter: `tolower` is undefined for a negative `char`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The back also loses "\r" and "\n", since curl hands over header lines with their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The explicit length 3 keeps the NUL in the set. A line break would let a value begin a header of
// its own, and a NUL would cut the C string given to curl.
bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
};

// curl allocates the value, so it is copied and then released with `curl_free`. A part that is
// absent gives "".
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// Parses and checks `text`; returns whether the host is a loopback host.
bool parse_checked(CURLU* url, const std::string& text) {
  // Without flags curl rejects a text that has no scheme, so no scheme is ever assumed.
  if (url == nullptr || curl_url_set(url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    throw TransportError(FailureKind::refused, CURLE_URL_MALFORMAT);
  }
  std::string scheme = url_part(url, CURLUPART_SCHEME);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool loopback = is_loopback_host(url_part(url, CURLUPART_HOST));
  if (scheme == "https" || (scheme == "http" && loopback)) return loopback;
  throw TransportError(FailureKind::refused, CURLE_UNSUPPORTED_PROTOCOL);
}

// Codes not listed become `io`. That includes the write error curl reports when a callback returns
// 0, which is why `send` looks at the flags of the `Transfer` first.
FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FailureKind::refused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::resolve;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return FailureKind::too_large;
    case CURLE_ABORTED_BY_CALLBACK:
      return FailureKind::aborted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return FailureKind::tls;
    default:
      return FailureKind::io;
  }
}

// The state of one request, shared by `send` and the curl callbacks. It lives on the stack of
// `send`, which also owns the request it points to by reference.
struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  Response response;
  std::size_t limit = 0;
  std::size_t received = 0;
  bool head_done = false;
  bool stopped = false;
  bool too_large = false;
  // Starts at construction, so an idle limit also covers the wait for the first byte.
  SteadyClock::time_point last_byte = SteadyClock::now();

  // Asks `on_head` once, whichever comes first: the blank line after the headers, the first body
  // bytes or the end of `send`. Returns false when the caller wants no more.
  bool finish_head() {
    if (head_done) return true;
    head_done = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    if (request->on_head) {
      bool go_on = false;
      try {
        go_on = request->on_head(Head{response.status, response.headers});
      } catch (...) {
        // An exception must not travel through curl's C code, so it counts as a refusal to go on.
        go_on = false;
      }
      if (!go_on) {
        stopped = true;
        return false;
      }
    }
    return true;
  }
};

// curl calls this once per header line. Returning anything but `n` makes it end the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_byte = SteadyClock::now();
  std::string_view line(data, n);
  if (t->request->abort && t->request->abort->aborted()) return 0;
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new status line (after an interim 1xx reply)
    return n;
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim reply such as 100 also ends in a blank line, but must not count as the head of
    // the real one.
    if (status >= 200 && !t->finish_head()) return 0;
    return n;
  }
  // A line that starts with a blank continues the previous header: "a" followed by " b" becomes "a
  // b".
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    t->response.headers.back().second += " ";
    t->response.headers.back().second += trim(line);
    return n;
  }
  // Splits at the first colon, so a value like "12:30" stays whole. A line without a colon is
  // skipped.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_byte = SteadyClock::now();
  if (t->request->abort && t->request->abort->aborted()) return 0;
  if (!t->finish_head()) return 0;
  // Subtracting avoids the overflow that `received + n` could have. With a limit of 100 and 90
  // received, 10 more bytes pass and 11 do not; the test comes before the bytes are stored or
  // passed on.
  if (n > t->limit - std::min(t->limit, t->received)) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  // With `on_chunk` set the bytes go to the caller alone and `response.body` stays empty, but they
  // still count towards the limit.
  if (t->request->on_chunk) {
    bool go_on = false;
    try {
      go_on = t->request->on_chunk(std::string_view(data, n));
    } catch (...) {
      go_on = false;
    }
    if (!go_on) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

bool cancelled(const Request& request) { return request.cancel && request.cancel->is_set(); }

// A result other than 0 makes curl end the transfer with `CURLE_ABORTED_BY_CALLBACK`.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return ((t->request->abort && t->request->abort->aborted()) || cancelled(*t->request)) ? 1 : 0;
}

// How often a cancel flag is looked at while a transfer waits for bytes.
constexpr int CANCEL_POLL_MS = 50;

// Whether the connection may be reused and kept, and how old an idle pooled one may be.
void apply_connection_rules(CURL* easy, const Request& request) {
  // A fresh connection neither takes a kept one nor leaves one behind. The other two flags each
  // cover one half: `replace_connection` may leave its new one for later, and `close_after` may
  // use an old one but closes it.
  if (request.fresh_connection) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  } else {
    if (request.replace_connection) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    if (request.close_after) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (request.max_idle_age > 0) {
    // curl takes whole seconds here, so 0.5 becomes 1 and 2.2 becomes 3.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max(1.0, std::ceil(request.max_idle_age))));
  }
}

// True when the reply's head has not come within its bound; otherwise shortens the wait to it.
bool head_expired(const Transfer& t, const Request& request, SteadyClock::time_point started, int* wait_ms) {
  if (request.head_timeout <= 0 || t.head_done) return false;
  const auto end = started + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(request.head_timeout));
  const auto now = SteadyClock::now();
  if (now >= end) return true;
  // The cast cuts fractions, so 0.4 ms left would become 0 and the loop would spin; adding 1 makes
  // it wait past the end instead.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
  *wait_ms = static_cast<int>(std::min<long long>(*wait_ms, left));
  return false;
}

// Frees the list on every way out of `send`, exceptions included.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // On failure curl returns null and leaves the old list intact, so `list` is replaced only
    // after the check and can still be freed.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw TransportError(FailureKind::io, CURLE_OUT_OF_MEMORY);
    list = next;
  }
};

// At least 1, because curl does not read 0 as an immediate time-out: it means no limit or the
// built-in default.
long millis(double seconds) { return static_cast<long>(std::max(1.0, seconds * 1000.0)); }

}  // namespace

// Names match in any case, and the first of several equal headers wins.
std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

const char* kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::refused: return "refused";
    case FailureKind::resolve: return "resolve";
    case FailureKind::connect: return "connect";
    case FailureKind::tls: return "tls";
    case FailureKind::timeout: return "timeout";
    case FailureKind::too_large: return "too_large";
    case FailureKind::aborted: return "aborted";
    case FailureKind::io: return "io";
  }
  return "io";
}

// The text holds only the kind and curl's number, as in "transport failure: timeout (28)", and so
// reveals nothing of the URL or headers.
TransportError::TransportError(FailureKind kind, int curl_code)
    : std::runtime_error(std::string("transport failure: ") + kind_name(kind) + " (" + std::to_string(curl_code) + ")"),
      kind_(kind),
      curl_code_(curl_code) {}

void Abort::abort() {
  // The flag is set before the list is walked: a request that attaches too late to be woken still
  // sees the flag before it waits.
  aborted_.store(true);
  std::lock_guard lock(mutex_);
  for (void* multi : running_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void Abort::attach(void* multi) {
  std::lock_guard lock(mutex_);
  running_.push_back(multi);
}

void Abort::detach(void* multi) {
  std::lock_guard lock(mutex_);
  running_.erase(std::remove(running_.begin(), running_.end(), multi), running_.end());
}

// Judges the text alone, without a name lookup, so another name that resolves to this machine is
// not loopback.
bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  std::string h(host);
  // curl gives an IPv6 host in brackets, which `inet_pton` does not accept.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  // The whole 127.x.x.x range counts, hence the test of the top byte only. For IPv6 it is ::1
  // alone.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// Passes each complete line to `on_line`, empty ones included. The view is valid only during that
// call, since `pending_` is cleared afterwards. Once stopped or overflowed, the splitter refuses
// all further input.
bool LineSplitter::feed(std::string_view piece, const std::function<bool(std::string_view)>& on_line) {
  if (stopped_ || overflowed_) return false;
  while (!piece.empty()) {
    const size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    // The bound counts the line without its break; a "\r" before the break may sit one past it.
    if (pending_.size() + part.size() > max_line_ + 1) {
      overflowed_ = true;
      pending_.clear();
      return false;
    }
    if (end == std::string_view::npos) {
      // No break yet: the rest waits for the next piece or for `finish`.
      pending_.append(part);
      return true;
    }
    pending_.append(part);
    piece.remove_prefix(end + 1);
    std::string_view line(pending_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first check let one extra byte through for a "\r". With a bound of 100, 100 bytes plus
    // "\r" pass, while 101 other bytes are caught here.
    if (line.size() > max_line_) {
      overflowed_ = true;
      pending_.clear();
      return false;
    }
    const bool go_on = on_line(line);
    pending_.clear();
    if (!go_on) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

// Delivers a last line that came without a break. Call it once the input has ended; unlike `feed`
// it passes on no empty line.
bool LineSplitter::finish(const std::function<bool(std::string_view)>& on_line) {
  if (stopped_ || overflowed_) return false;
  std::string last = std::move(pending_);
  pending_.clear();
  if (!last.empty() && last.back() == '\r') last.pop_back();
  if (last.size() > max_line_) {
    overflowed_ = true;
    return false;
  }
  if (last.empty()) return true;
  if (!on_line(last)) {
    stopped_ = true;
    return false;
  }
  return true;
}

// Applies the same URL rules as `Client::send`, with the same exceptions, but sends nothing.
void check_url(const std::string& url) {
  global_init();
  UrlHandle parsed;
  parse_checked(parsed.url, url);
}

// One pooled transfer: an easy handle inside a multi handle of its own, whose connection cache keeps
// the connection open for the next request.
struct Client::Channel {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Channel() : easy(curl_easy_init()), multi(curl_multi_init()) {
    if (easy == nullptr || multi == nullptr) {
      // The destructor does not run when a constructor throws, so the handle that was created must
      // be released here.
      cleanup();
      throw TransportError(FailureKind::io, CURLE_FAILED_INIT);
    }
  }
  ~Channel() { cleanup(); }
  void cleanup() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) { global_init(); }

// Defined here because destroying pooled channels needs the complete `Channel` type.
Client::~Client() = default;

std::shared_ptr<Client> Client::shared() {
  static const std::shared_ptr<Client> client = std::make_shared<Client>();
  return client;
}

std::unique_ptr<Client::Channel> Client::take_channel() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_.empty()) {
      // Takes the channel returned last, whose connection is the likeliest to be still open.
      auto channel = std::move(idle_.back());
      idle_.pop_back();
      return channel;
    }
  }
  return std::make_unique<Channel>();
}

void Client::give_back(std::unique_ptr<Channel> channel) {
  std::lock_guard lock(pool_mutex_);
  // A channel beyond the limit is destroyed on return, which closes its connection.
  if (idle_.size() < options_.max_idle_handles) idle_.push_back(std::move(channel));
}

// Blocks until the reply is complete, a callback stops it or it fails. An HTTP status such as 500
// is a normal reply here, not an exception. The channel belongs to this call alone while it runs,
// so several threads can send at once.
Response Client::send(const Request& request) {
  UrlHandle parsed;
  const bool loopback = parse_checked(parsed.url, request.url);

  HeaderList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
      throw TransportError(FailureKind::refused, CURLE_BAD_FUNCTION_ARGUMENT);
    }
    if (iequals(name, "Content-Type")) has_content_type = true;
    // To curl "Name:" means removing the header; "Name;" is its form for sending one with an empty
    // value.
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Lines without a value suppress headers curl would add itself: "Expect", which can delay larger
  // uploads, and the form content type of a POST.
  headers.add("Expect:");
  if (!has_content_type) headers.add("Content-Type:");

  if (request.abort && request.abort->aborted()) throw TransportError(FailureKind::aborted, CURLE_ABORTED_BY_CALLBACK);

  std::unique_ptr<Channel> channel = take_channel();
  CURL* easy = channel->easy;
  // Clears what the previous request set, so every option must be set again below. Open
  // connections survive it.
  curl_easy_reset(easy);

  if (request.cancel && request.cancel->is_set()) {
    give_back(std::move(channel));
    throw TransportError(FailureKind::aborted, CURLE_ABORTED_BY_CALLBACK);
  }
  Transfer t;
  t.request = &request;
  t.easy = easy;
  t.limit = request.max_reply_bytes > 0 ? request.max_reply_bytes : options_.max_reply_bytes;

  // Sends with the very handle that was checked. curl does not copy it, so `parsed` must outlive
  // the transfer.
  curl_easy_setopt(easy, CURLOPT_CURLU, parsed.url);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as a plain reply, so it cannot lead to a URL that `parse_checked` has
  // not seen.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options_.ca_bundle.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_bundle.c_str());
    // Clears the default certificate directory, so the given bundle replaces it rather than adding
    // to it.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  HeaderList connect_to;
  for (const std::string& mapping : options_.connect_to) connect_to.add(mapping);
  if (connect_to.list != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.list);
  // An empty string also overrides proxies from the environment, which must not receive loopback
  // or remapped requests.
  if (loopback || connect_to.list != nullptr) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  const std::string agent = std::string("Vesk/") + vesk::build::VERSION;
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // curl calls `on_progress` only when this is 0.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  // Ends a transfer early when the announced size is too large; `on_body` catches replies that
  // announce none.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
  if (request.timeout > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millis(request.timeout));
  double connect = request.connect_timeout > 0 ? request.connect_timeout : 10.0;
  // Connecting may not outlast the whole request: with a total of 3 s the default of 10 s shrinks
  // to 3 s.
  if (request.timeout > 0) connect = std::min(connect, request.timeout);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millis(connect));
  apply_connection_rules(easy, request);

  const std::string& method = request.method;
  // curl keeps this pointer without copying, so the body must stay unchanged until the transfer
  // ends. The empty string stands in for no body, as a null pointer would make curl read the data
  // from a callback.
  const char* body = request.body ? request.body->data() : "";
  const curl_off_t body_size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
  if (method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the method word; the fields below still make curl send the body.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
    }
  }

  CURLM* multi = channel->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    throw TransportError(FailureKind::io, CURLE_FAILED_INIT);
  }
  if (request.abort) request.abort->attach(multi);

  const auto started = SteadyClock::now();
  CURLcode result = CURLE_OK;
  bool done = false;
  bool idle_expired = false;
  // Each round moves the transfer on, looks for its result, checks the flags and limits, and only
  // then waits.
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (request.abort && request.abort->aborted()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (cancelled(request)) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Nothing wakes the loop for a cancel flag, so it is polled every 50 ms. An `Abort` wakes the
    // loop itself, so 1 s is enough without one.
    int wait_ms = request.cancel ? CANCEL_POLL_MS : 1000;
    if (head_expired(t, request, started, &wait_ms)) {
      idle_expired = true;
      break;
    }
    // While a head limit is set, the idle limit waits for the head: with 30 s for the head and 5 s
    // idle, a head that takes 20 s is still accepted.
    if (request.idle_timeout > 0 && !(request.head_timeout > 0 && !t.head_done)) {
      const auto idle_end = t.last_byte + std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(request.idle_timeout));
      const auto now = SteadyClock::now();
      if (now >= idle_end) {
        idle_expired = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_end - now).count() + 1;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  // Must come before `give_back`, or a late abort would wake a channel that another request
  // already uses.
  if (request.abort) request.abort->detach(multi);
  curl_multi_remove_handle(multi, easy);
  // These options point at locals that are freed on return, while the handle lives on in the pool.
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
  const bool aborted = (request.abort && request.abort->aborted()) || cancelled(request);
  give_back(std::move(channel));

  // Comes first because the loop left without a result from curl: `result` is still `CURLE_OK` and
  // would pass for success.
  if (idle_expired) throw TransportError(FailureKind::timeout, CURLE_OPERATION_TIMEDOUT);
  // A stop by a callback makes curl report an error, but for the caller it is a reply cut short on
  // purpose. A simultaneous abort takes precedence and throws below.
  if (t.stopped && !aborted) {
    t.response.stopped = true;
    return std::move(t.response);
  }
  if (t.too_large) throw TransportError(FailureKind::too_large, CURLE_FILESIZE_EXCEEDED);
  if (aborted) throw TransportError(FailureKind::aborted, CURLE_ABORTED_BY_CALLBACK);
  if (result != CURLE_OK) throw TransportError(kind_of(result), static_cast<int>(result));
  // Asks `on_head` now if no blank line or body byte led to it during the transfer.
  if (!t.finish_head()) {
    t.response.stopped = true;
  }
  return std::move(t.response);
}

}  // namespace vesk::service::http
