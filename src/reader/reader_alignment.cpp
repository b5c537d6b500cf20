#include "reader/reader_alignment.h"

#include "core/unicode.h"
#include "reader/reader_audio.h"
#include "core/wav_pcm.h"

#include <cmath>
#include <optional>
#include <regex>

namespace vesk::reader::alignment {

namespace {

struct Heard {
  QString text;
  std::string start;
  std::string end;
};

// The chunk text's white-space tokens.
QStringList tokens_of(const QString& text) {
  QStringList out;
  QString current;
  for (char32_t cp : unicode::to_u32(text)) {
    if (unicode::is_space(cp)) {
      if (!current.isEmpty()) out.push_back(current);
      current.clear();
    } else {
      current += unicode::from_code_point(cp);
    }
  }
  if (!current.isEmpty()) out.push_back(current);
  return out;
}

// Seconds written as digits, optionally a point and digits, then "s".
std::optional<double> seconds_of(const std::string& value) {
  static const std::regex form("^[0-9]+(\\.[0-9]+)?s$");
  if (!std::regex_match(value, form)) return std::nullopt;
  return std::strtod(value.c_str(), nullptr);
}

// The heard words of a reply, or nothing when its shape is wrong.
std::optional<std::vector<Heard>> heard_words(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  std::vector<Heard> out;
  const auto list = [](const Json& object, const char* key) -> std::optional<const Json*> {
    static const Json empty = Json::array();
    const auto it = object.find(key);
    if (it == object.end()) return &empty;
    if (!it->is_array()) return std::nullopt;
    return &*it;
  };
  const auto steps = list(reply, "steps");
  if (!steps) return std::nullopt;
  for (const Json& step : **steps) {
    if (!step.is_object()) return std::nullopt;
    const auto content = list(step, "content");
    if (!content) return std::nullopt;
    for (const Json& item : **content) {
      if (!item.is_object()) return std::nullopt;
      const auto annotations = list(item, "annotations");
      if (!annotations) return std::nullopt;
      for (const Json& note : **annotations) {
        if (!note.is_object()) return std::nullopt;
        if (note.value("type", Json()) != Json("word_info")) continue;
        const auto t = note.find("text");
        const auto s = note.find("start_offset");
        const auto e = note.find("end_offset");
        if (t == note.end() || !t->is_string() || s == note.end() || !s->is_string() || e == note.end() ||
            !e->is_string()) {
          return std::nullopt;
        }
        out.push_back({QString::fromStdString(t->get<std::string>()), s->get<std::string>(), e->get<std::string>()});
      }
    }
  }
  return out;
}

std::optional<double> token_count(const Json& usage, const char* key) {
  const auto it = usage.find(key);
  if (it == usage.end() || it->is_boolean() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

}  // namespace

QString normalized(const QString& word) {
  QString out;
  for (char32_t cp : unicode::to_u32(unicode::fold(unicode::nfkd(word)))) {
    if (unicode::is_alnum(cp)) out += unicode::from_code_point(cp);
  }
  return out;
}

std::vector<std::pair<int, int>> certain_matches(const QStringList& source, const QStringList& heard) {
  const int n = static_cast<int>(source.size());
  const int m = static_cast<int>(heard.size());
  if (n > MAX_WORDS || m > MAX_WORDS || n == 0 || m == 0) return {};
  const int w = m + 1;
  std::vector<int> fwd(static_cast<std::size_t>((n + 1) * w));
  std::vector<int> bwd(static_cast<std::size_t>((n + 1) * w));
  const auto F = [&](int i, int j) -> int& { return fwd[static_cast<std::size_t>(i * w + j)]; };
  const auto B = [&](int i, int j) -> int& { return bwd[static_cast<std::size_t>(i * w + j)]; };
  const auto cost = [&](int i, int j) { return source[i] == heard[j] ? 0 : 1; };
  for (int i = 0; i <= n; ++i) F(i, 0) = i;
  for (int j = 0; j <= m; ++j) F(0, j) = j;
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= m; ++j) {
      F(i, j) = std::min({F(i - 1, j) + 1, F(i, j - 1) + 1, F(i - 1, j - 1) + cost(i - 1, j - 1)});
    }
  }
  for (int i = n; i >= 0; --i) B(i, m) = n - i;
  for (int j = m; j >= 0; --j) B(n, j) = m - j;
  for (int i = n - 1; i >= 0; --i) {
    for (int j = m - 1; j >= 0; --j) {
      B(i, j) = std::min({B(i + 1, j) + 1, B(i, j + 1) + 1, B(i + 1, j + 1) + cost(i, j)});
    }
  }
  const int best = F(n, m);
  std::vector<std::pair<int, int>> matches;
  for (int i = 0; i < n; ++i) {
    int paired = -1;
    bool doubt = false;
    for (int j = 0; j <= m && !doubt; ++j) {
      if (F(i, j) + 1 + B(i + 1, j) == best) doubt = true;  // dropped in some best alignment
      if (j < m && F(i, j) + cost(i, j) + B(i + 1, j + 1) == best) {
        if (cost(i, j) != 0 || (paired >= 0 && paired != j)) doubt = true;
        paired = j;
      }
    }
    if (!doubt && paired >= 0) matches.emplace_back(i, paired);
  }
  const int larger = std::max(n, m);
  if (static_cast<int>(matches.size()) * 10 < MIN_MATCH_TENTHS * larger) return {};
  return matches;
}

std::vector<Timing> align_words(const QString& text, const Json& reply, double duration_ms) {
  const QStringList tokens = tokens_of(text);
  QStringList source;
  std::vector<int> token_of_source;
  for (int t = 0; t < tokens.size(); ++t) {
    const QString form = normalized(tokens[t]);
    if (form.isEmpty()) continue;
    source.push_back(form);
    token_of_source.push_back(t);
  }
  const auto words = heard_words(reply);
  if (!words || source.isEmpty() || words->empty()) return {};
  QStringList heard;
  for (const Heard& h : *words) heard.push_back(normalized(h.text));
  std::vector<int> token_of_heard(words->size(), -1);
  for (const auto& [s, h] : certain_matches(source, heard)) token_of_heard[static_cast<std::size_t>(h)] = token_of_source[s];

  std::vector<Timing> out;
  double previous_end = 0.0;
  for (std::size_t k = 0; k < words->size(); ++k) {
    const auto start_s = seconds_of((*words)[k].start);
    const auto end_s = seconds_of((*words)[k].end);
    if (!start_s || !end_s) return {};
    const double start = *start_s * 1000.0;
    const double end = *end_s * 1000.0;
    if (!std::isfinite(start) || !std::isfinite(end) || start < previous_end || end < start || end > duration_ms) {
      return {};
    }
    if (token_of_heard[k] >= 0 && start < end) out.push_back({token_of_heard[k], start, end});
    previous_end = end;
  }
  return out;
}

double alignment_cost(double seconds, const Json* reply) {
  if (reply != nullptr && reply->is_object()) {
    const auto usage = reply->find("usage");
    if (usage != reply->end() && usage->is_object()) {
      const auto input = token_count(*usage, "total_input_tokens");
      const auto output = token_count(*usage, "total_output_tokens");
      if (input && output) return (*input * 2.0 + *output * 12.0) / 1'000'000.0;
    }
  }
  return std::max(0.0, seconds) / 60.0 * 0.005;
}

int word_at(const std::vector<Timing>& timings, double position) {
  for (const Timing& t : timings) {
    if (t.start <= position && position < t.end) return t.token;
  }
  return -1;
}

GeminiAlignment::GeminiAlignment(QString url, HeaderSource headers, service::Transport transport)
    : url_(std::move(url)), headers_(std::move(headers)), transport_(std::move(transport)) {}

std::vector<Timing> GeminiAlignment::align(const QString& key, const QString& text, const QByteArray& pcm,
                                           const Json& metadata, const CancelEventPtr& cancelled,
                                           const std::function<void(const Json&)>& usage_callback) const {
  const auto is_cancelled = [&] { return cancelled && cancelled->is_set(); };
  if (is_cancelled()) return {};
  const double duration_ms = pcm_duration_ms(pcm, metadata);
  const QByteArray wav = wav_pcm(pcm, metadata);  // refused metadata fails the call here
  Json body = Json::object();
  body["model"] = MODEL;
  body["store"] = false;
  body["input"] = Json::array({{{"type", "audio"}, {"mime_type", "audio/wav"}, {"data", wav.toBase64().toStdString()}}});
  body["generation_config"] = {
      {"transcription_config",
       {{"mode", {{"type", "verbatim"}, {"timestamp_granularities", Json::array({"word"})}}}}}};
  service::Headers headers;
  try {
    headers = headers_ ? headers_(key) : service::Headers{};
  } catch (...) {
    return {};
  }
  if (is_cancelled()) return {};

  const double seconds = duration_ms / 1000.0;
  std::optional<service::Reply> reply;
  try {
    reply = transport_("POST", url_, headers, body, REQUEST_TIMEOUT, false);
  } catch (...) {
    reply.reset();
  }
  const bool completed = reply && reply->status >= 200 && reply->status <= 299 && reply->object;
  std::vector<Timing> timings;
  if (completed && !is_cancelled()) timings = align_words(text, reply->body, duration_ms);
  if (usage_callback) {
    try {
      const Json* body_seen = reply && reply->object ? &reply->body : nullptr;
      usage_callback(Json{{"category", "alignment"},
                          {"model", MODEL},
                          {"seconds", seconds},
                          {"estimate_cost", alignment_cost(seconds, body_seen)},
                          {"status", is_cancelled() ? "cancelled" : (completed ? "completed" : "failed")}});
    } catch (...) {
      // A failing usage callback changes nothing here.
    }
  }
  if (is_cancelled()) return {};
  return timings;
}

}  // namespace vesk::reader::alignment
